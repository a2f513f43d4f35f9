// Backend API client: every call the device makes to the training operator's
// backend, with its request fields in order, its time limit, its answer buffer,
// the answer keys it reads into the mirrors of http_info and its result.
//
// Results: the backend's "status" number (1 = success), 0 when the answer has
// no numeric status, -1 when no usable answer came (see each function).
// Calls that fill the same mirror are serialised, so the later call's values
// win as a whole; different calls run in parallel.
#pragma once

#include <string>
#include <vector>

// Backend paths.
#define API_GET_USER_INFO "api/User/v2024/v1/get_by_idCard"
#define API_CHECK_LOGIN "api/User/v2024/check_login"
#define API_UPLOAD_AUTH "api/Resource/v2024/upload_auth"
#define API_START_RIDER_SESSION "api/Session/v2024/v1/start-rider-session"
#define API_FINISH_RIDER_SESSION "api/Session/v2024/v335/finish-rider-session"
#define API_DELETE_SESSION "api/Session/delete-session"
#define API_CHECK_USER_IN_SESSION "api/User/v2024/check-user-in-session"
#define API_FETCH_CURRENT_SESSION "api/Session/v2024/fetch-current-session"
#define API_CHECK_MISSDATA_SESSION "api/Session/check-missdata-session"
#define API_GET_OBJECTS_LINKED "api/device/v2024/get_by_seri_v3"
#define API_CHECK_DEVICE_VERSION_CODE "api/Device/v2024/check_device_version_code"
#define API_UPDATE_DEVICE_INFO "api/Device/v2024/updatedeviceinfo"
#define API_GET_VERSION_QOR "api/Device/get-version-qor"
#define API_UPLOAD_FILES_LOG "api/Device/v2024/upload_files_log"
#define API_GET_LINK_IMAGE "api/Resource/v2024/get_link_image"
#define API_GET_LINK_IMAGE_RESIZE "api/Resource/v2024/get_link_image_resize"
#define API_GET_LIST_SESSION "api/Session/qor-get-list-session"
#define API_UPDATE_AVATAR "api/User/v2024/v1/update_avatar"

// The answer to an empty or near-empty reply of the start, finish and session check.
#define MSG_SERVER_NO_ANSWER "Máy chủ không phản hồi, vui lòng thử lại"

// ---- calls complete here ----------------------------------------------------

// Raw user lookup for the device API: the answer (at most len-1 bytes) in buf. 0.
int http_get_user_info_from_server(const char* codeOrIdNo, char* buf, unsigned len);

// Sample identifiers of a person: "message" into message (message_size bytes),
// up to `count` (at most 6) "user"."authenImages" strings into images. The
// backend status (0 without one), -1 when the answer is not JSON.
int http_get_sample_avatar_on_server(const char* userCode, char* message, unsigned message_size,
                                     char images[][128], unsigned count);

// Login permission of the teacher (mode 0) or the student (mode 1): fills
// check_login.respone.canLogin ("true"/"false") and message. 0 after a JSON
// answer, -1 otherwise.
int http_check_login(int mode);

// Multipart upload of a login, logout or verification picture. Fills
// upload_image_authen; the backend status, 0 without one, -1 when not JSON or
// when the picture is empty or missing (not sent).
int http_upload_image_authen(const char* File, const char* Seri, const char* UserCode);

// Asks the backend to delete a session; the raw answer in buf. 0.
int http_delete_session(const char* sessionId, char* buf, unsigned len);

// The backend's view of the student's session (check_user_in_session). -1
// without a reachable backend (no request made), on an empty or non-JSON answer;
// else the status.
int http_check_user_in_session();

// Session totals, every 10 s in a session (2 s limit). 0 after a JSON answer;
// -1 otherwise, after adding the local estimate (last record's distance, 10 s).
int http_fetch_rider_session();

// The device's sessions as the backend lists them (for the display unit).
// Empty members are left out of the body; the others go in this order:
// limit, page, sendGeneral, startTime, endTime, then seri.
struct backend_list_session_query {
  const char* limit = "";        // decimal digits only, sent as a number
  const char* page = "";         // same
  const char* sendGeneral = "";  // "true" or "false", sent bare
  const char* startTime = "";    // text
  const char* endTime = "";      // text
};

// The request body, or "" when a member is malformed (its name in *bad).
std::string backend_list_session_body(const backend_list_session_query& q, const char** bad);

// The raw answer (at most len-1 bytes, 15 s limit) in buf. 0 after the call;
// -1 without a request when a member is malformed (its name in *bad).
int http_qor_get_list_session(const backend_list_session_query& q, char* buf, unsigned len,
                              const char** bad = nullptr);

// Raw missing-data report of a session into buf. 0.
int http_check_missdata_session(const char* sessionId, const char* studentCode, char* buf,
                                unsigned len);

// Linked vehicle and training centre: mirrors and the parameter database. 0
// after a JSON answer, -1 otherwise.
int http_get_objects_linked_qor();

// Backend device configuration (query call): mirrors and the rows "active" and
// "threshRecog". The status, 0 without one, -1 when not JSON.
int http_get_device_config_qor();

// Reports both firmware version codes. The status, 0 without one, -1 when not JSON.
int http_update_device_info(const char* SSRVersion, const char* SSDVersion);

// Newest firmware version text (at most len-1 characters; emptied when absent).
// 1 or 0 from versionApps[0].status, -1 when the answer, array or status is missing.
int http_get_version_qor(char* version, unsigned len);

// Uploads one log or report file. The status, 0 without one, -1 when not JSON.
int http_upload_files_log(const char* path);

// ---- exchanges that the login and session modules build on -----------------

// What a user lookup answer contained.
struct backend_user_answer {
  bool status_given = false;      // "status" was a number
  bool is_student_given = false;  // "isStudent" was a boolean, so the person was read
  bool user_given = false;        // "user" was an object with a text "code"
  bool is_student = false;
  bool images_given = false;  // "user"."authenImages" was an array
  int image_count = 0;        // non-empty identifiers among the first 6
};

// User lookup request and answer for the teacher (mode 0, rfid_info.teacherCode)
// or the student (mode 1): fills get_user_info (request, status, message,
// isStudent, the person, its sample identifiers) and the code in rfid_info.
// Before the request the verdict and the looked-up person's record are
// cleared; sample and avatar identifiers that are not valid codes are missing.
// 0 after a JSON answer, -1 otherwise (the offline path is the caller's).
int backend_get_user_info(int mode, backend_user_answer* answer);

// Sends start_rider_session.request as filled by the caller and reads the answer
// into start_rider_session.respone ("currentDate" into loginDate on status 1).
// The caller logs the start line "Start rider session\n" (it comes before its
// preconditions); the answer line is logged here.
// The status, 0 without one, -1 on an answer of 5 characters or fewer (message
// MSG_SERVER_NO_ANSWER) or one that is not JSON.
int backend_start_rider_session();

// Same for finish_rider_session (start line "Finish rider session\n" by the
// caller); here a status sent as a number in a string ("1") counts as that number.
int backend_finish_rider_session();

// One range of a missing-data answer. An element lacking either key is
// skipped; a bound that is present but not text (or empty) is "".
struct backend_miss_range {
  std::string fromTime;
  std::string toTime;
};

// The missing-data check of a finished session (request in
// check_missdata_session.request). 0 after a JSON answer, -1 otherwise.
int backend_check_missdata_ranges(const char* sessionId, const char* studentCode,
                                  std::vector<backend_miss_range>* auth,
                                  std::vector<backend_miss_range>* gps);

// Picture downloads: a face sample ("get_link_image") or an avatar
// ("get_link_image_resize") by identifier into `dest`. 0 or -1 (no file left).
int backend_download_sample_image(const char* image_id, const char* dest);
int backend_download_avatar(const char* avatar_id, const char* dest);

// ---- face sample photos (device API) ----------------------------------------

// Uploads one sample photo of a person to API_UPDATE_AVATAR (multipart:
// "Files" = the file at `path`, Seri, UserCode, Replace "false", Confidence
// "string", Username, CurrentUserId; speed limit). Fills
// upload_recog_avatar.request and reads "status" and "message" into
// upload_recog_avatar.respone. Up to out_size-1 bytes of the answer are left in
// `out` for the caller's log line. The backend status, 0 without one, -1 when
// the answer is not JSON.
int http_upload_sample_avatar(const char* path, const char* userCode, char* out, unsigned out_size);
