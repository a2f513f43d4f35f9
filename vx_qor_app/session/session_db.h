// Session databases on the storage card and the session index.
//
// Each call opens the database, writes and closes it, so the storage thread,
// the re-send and the device API can share a file; SQLite's locks (with a
// busy wait) serialise them. Values are always bound; table names come from
// the constants of session_paths.h.
#pragma once

#include <sqlite3.h>

#include <ctime>
#include <string>

// One GNSS row (TimeGMT = now, Dis/Lat/Lng "%.7f", Vel "%.1f"). A table holds
// one row per Time: filing a Time again keeps the row and raises its Sent to
// the higher of the two. 0 or -1.
int save_database_gps(const char* path, const char* table, time_t Time, float Dis, float Lat,
                      float Lng, float Vel, const char* UserCode, int GpsStatus, int GsmStatus,
                      const char* TeacherCode, int Sent);

// One verification row (Speed "%.1f"), one per Time as above. 0 or -1.
int save_database_auth(const char* path, const char* table, time_t Time, float Dis, float Lat,
                       float Lng, float Speed, const char* UserCode, const char* Status,
                       const char* FilePathLocal, const char* TeacherCode, int Sent);

// One row of the session index. 0 or -1.
int save_database_all_session_info(const char* path, const char* table, const char* SessionId,
                                   const char* FullPath, int StartOnline, int FinishOnline);

// Marks the session closed online in the index (FinishOnline = 1). 0 or -1.
int session_index_mark_finished(const char* sessionId);

// Writes the key/value rows of a parameter table ("start", "finish") in the
// session folder's database: each inserted when missing, then updated, all in
// one transaction. 0 or -1 (nothing written).
struct session_kv {
  const char* para;
  std::string value;
};
int session_write_kv_table(const std::string& folder, const char* table, const session_kv* rows,
                           unsigned count);

// Marks the row of `Time` in `table` as delivered (Sent = 1) in an existing
// session database (never creates one). 0 or -1.
int session_db_mark_sent(const char* path, const char* table, time_t Time);

// The rows still to deliver, as the unsent index of a GNSS or verification
// table is defined (a query names it exactly so to use the index).
#define SESSION_DB_UNSENT "Sent <= 0"

// Index "<table>_Unsent" of the rows still to deliver, ordered by Time: the
// re-send takes its next row from it without reading the sent ones. Made with
// the table; databases made before it get it on their first re-send. 0 or -1.
int session_db_unsent_index(sqlite3* db, const char* table);

// 1 when `table` of the session database holds a row of `Time`, 0 when it
// does not (or the database or table does not exist yet), -1 on an error.
int session_db_has_time(const char* path, const char* table, time_t Time);

// The backend's path of a verification photo already uploaded, kept in the
// session database (table SESSION_TABLE_AUTH_UPLOAD beside "auth", created on
// first use; older databases simply have none) so that a record is re-sent
// without uploading its photo again. Keep: 0 or -1 (never creates a database).
// Look-up: 1 with the path, 0 when none is kept.
int session_db_keep_upload(const char* path, time_t Time, const char* file_path);
int session_db_upload_of(const char* path, time_t Time, std::string* file_path);
