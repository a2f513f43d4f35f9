// Where a session and a user live on the device.
//
// Codes and identifiers from cards, the display unit and the backend become
// folder and file names here, so each one is checked first: only letters,
// digits, "_" and "-", 1 to 63 characters. A path is never built from anything
// else (an empty code would otherwise name the parent folder).
#pragma once

#include <string>

// 1 when `code` may be used as one path component, else 0.
int session_code_valid(const char* code);

// Session folder "<storage>/qor/<year>/<month>/<day>/<student>/<session>" from
// the session's loginDate (ISO text), the student code and the session id.
// Months and days are not zero-padded. 0, or -1 (out emptied) when the date
// cannot be read or a code is not valid.
int session_folder_path(const char* loginDate, const char* studentCode, const char* sessionId,
                        std::string* out);

// The student's folder of that day (the session folder without the session id),
// as stored in the session index. 0 or -1 as above.
int session_student_day_path(const char* loginDate, const char* studentCode, std::string* out);

// The session index "<storage>/qor/all_session_info.db".
std::string session_index_path();

// Per-user cache folder "<app dir>/qor/<code>" (no trailing slash). 0 or -1.
int user_cache_folder(const char* code, std::string* out);

// The current-session folder "<app dir>/qor/current_session".
std::string current_session_folder();

// Table names of the session databases and the index.
#define SESSION_DB_NAME "database.db"
#define SESSION_TABLE_GPS "gps"
#define SESSION_TABLE_AUTH "auth"
// Beside "auth": the backend path of each uploaded verification photo.
#define SESSION_TABLE_AUTH_UPLOAD "auth_upload"
#define SESSION_TABLE_START "start"
#define SESSION_TABLE_FINISH "finish"
#define SESSION_INDEX_TABLE "common"
#define USER_CACHE_TABLE "common"
