/*
 * Closes the current session under the session lock: the id comes from the start answer or,
 * failing that, the user-in-session check, and an empty id or the id closed last is refused
 * without asking the backend. Otherwise the backend close is tried up to SESSION_FINISH_TRIES
 * times, and the result goes to the callback before anything else. A successful close then removes
 * the current-session files, clears session_created, adds the session to the student's totals and
 * user cache, exports the report and writes the missing-data request. The three request helpers at
 * the end keep that request as a small JSON file so the check survives a restart.
 */
#include "session/session_finish.h"

#include <cstdio>
#include <mutex>
#include <string>

#include <cjson/cJSON.h>
#include <unistd.h>

#include "core/file_function.h"
#include "core/json_file.h"
#include "core/folder_function.h"
#include "core/mdvr_debug.h"
#include "core/sql_info_device.h"
#include "core/update_time.h"
#include "core/variable_mdvr.h"
#include "qor_root.h"
#include "session/current_session_files.h"
#include "session/excel_writer.h"
#include "session/rider_session.h"
#include "session/session_lock.h"
#include "session/session_paths.h"

namespace {

// Every function here reads and writes the shared http_info record through this alias.
auto& http = http_info;

// The session closed last: a second close of it is refused without asking the
// backend again (its records stay until the missing-data check clears them).
std::string& closed_session() {
  // Function-local static, so it is empty at process start; until the first successful close only
  // an empty id counts as nothing open.
  static std::string id;
  return id;
}

std::string session_to_close() {
  // The start answer wins. The check answer is used only when the start answer has no id, and both
  // empty gives an empty id.
  std::string id = http.start_rider_session.respone.sessionId.str();
  if (id.empty()) id = http.check_user_in_session.respone.session.id.str();
  return id;
}

// "%f" always gives six decimals, e.g. 12.5 becomes "12.500000"; snprintf truncates anything
// longer than 63 characters.
std::string fmt_f(double v) {
  char b[64];
  std::snprintf(b, sizeof b, "%f", v);
  return b;
}

// The student's totals after the session, in memory and in the user cache.
void add_session_to_totals() {
  auto& student = http.get_user_info.respone.student_user;
  auto& cur = http.start_rider_session.respone;
  const auto& session = http.fetch_rider_session.respone;
  // The session's totalTime is in seconds. The student total gets minutes (seconds / 60, so 5400 s
  // adds 90), while timeIn24H gets the raw seconds.
  const float seconds = session.totalTime;

  student.totalTime = student.totalTime + seconds / 60;
  student.totalDis = student.totalDis + session.totalDis;
  const std::string login = cur.loginDate.str();
  // Night seconds between the session's login and now inside the configured night window; a
  // negative result is clamped to 0 before it is added.
  time_t night = calc_night_seconds(parse_iso8601_to_unix_v2(login.c_str()), get_local_unix_time(),
                                    cur.fromNightTime, cur.toNightTime);
  if (night < 0) night = 0;
  cur.nightTime = cur.nightTime + static_cast<float>(night);
  cur.timeIn24H = cur.timeIn24H + seconds;

  std::string folder;
  // With an invalid student code the totals are only updated in memory; nothing is written to the
  // cache.
  if (user_cache_folder(student.code.str().c_str(), &folder) != 0) return;
  const std::string db = folder + "/" SESSION_DB_NAME;
  creat_sql_database(db.c_str(), USER_CACHE_TABLE);
  const std::pair<const char*, std::string> rows[] = {
      {"totalTime", fmt_f(student.totalTime)},
      {"totalDis", fmt_f(student.totalDis)},
      {"nightTime", fmt_f(cur.nightTime)},
      {"timeIn24H", fmt_f(cur.timeIn24H)},
  };
  // Insert-if-missing followed by update leaves exactly the new value in the row, whether or not
  // the cache already had it. Return codes are not checked.
  for (const auto& [name, value] : rows) {
    add_database_row_if_not_exist(db.c_str(), USER_CACHE_TABLE, name, value.c_str());
    update_database_row(db.c_str(), USER_CACHE_TABLE, name, value.c_str());
  }
}

void export_session_report(const std::string& session_id) {
  std::string folder;
  const std::string login = http.start_rider_session.respone.loginDate.str();
  const std::string student = http.get_user_info.respone.student_user.code.str();
  // The folder needs a readable loginDate and a valid student code and session id; any of them
  // failing means no report.
  if (session_folder_path(login.c_str(), student.c_str(), session_id.c_str(), &folder) != 0) {
    QLOG_RED("Xuất báo cáo thất bại\n");
    return;
  }
  QLOG_PLAIN("Xuất báo cáo: %s\n", folder.c_str());
  // The export result is only logged; a failed report does not change the close's result.
  if (export_excel_report(folder.c_str()) == 0)
    QLOG_GREEN("Xuất báo cáo thành công\n");
  else
    QLOG_RED("Xuất báo cáo thất bại\n");
}

}  // namespace

int session_finish(int mode, session_finish_answer answer, void* ctx) {
  // Recursive, so code already holding the session lock can close without deadlocking.
  std::lock_guard<std::recursive_mutex> g(session_lock());
  auto& r = http.finish_rider_session.respone;
  // Cleared first, so a message from an earlier close is never shown with this one.
  r.message.set("");

  const std::string session_id = session_to_close();
  int result = 0;
  const bool nothing_open = session_id.empty() || session_id == closed_session();
  if (nothing_open) {
    r.message.set(MSG_FINISH_NO_SESSION);
  } else {
    // Stops at the first 1. Otherwise `result` is the last try's answer (0 or -1).
    for (int i = 0; i < SESSION_FINISH_TRIES; ++i) {
      result = http_finish_rider_session(mode != 0 ? 1 : 0);
      if (result == 1) break;
    }
  }
  // Called before the tail below, with the same value this function returns.
  if (answer != nullptr) answer(result, ctx);

  if (result != 1) {
    // A finish with nothing open (a repeated one) failed at nothing: no prompt.
    if (!nothing_open) http.warning_status.type.finish_rider_session = -1;
    return result;
  }
  // Recorded before the tail, so a second close arriving while this one runs is refused as nothing
  // open.
  closed_session() = session_id;
  // Together under the lock: the storage thread writes the files only while
  // session_created is 1, and only holding the same lock.
  remove_current_session_data();
  http.fetch_rider_session.session_created = 0;

  add_session_to_totals();
  export_session_report(session_id);
  // The check survives a restart from here on (the records it reads do not).
  session_finish_keep_missdata_request(
      http.finish_rider_session.request.sessionId.str().c_str(),
      http.finish_rider_session.request.code.str().c_str(),
      http.start_rider_session.respone.loginDate.str().c_str());
  sync_all();
  // Hands the check to the thread that reads call_api, once the request is on file and synced.
  http.check_missdata_session.call_api = 1;
  http.warning_status.type.finish_rider_session = 1;
  return result;
}

// ---- the missing-data check asked for by a close ----------------------------

namespace {

std::string missdata_request_path() {
  return qor_path(QOR_APP_DIR "/qor/" SESSION_FINISH_MISSDATA_FILE);
}

}  // namespace

int session_finish_keep_missdata_request(const char* sessionId, const char* studentCode,
                                         const char* loginDate) {
  cJSON* o = cJSON_CreateObject();
  // A null argument becomes an empty string, so the file always has all three keys.
  cJSON_AddStringToObject(o, "sessionId", sessionId != nullptr ? sessionId : "");
  cJSON_AddStringToObject(o, "studentCode", studentCode != nullptr ? studentCode : "");
  cJSON_AddStringToObject(o, "time", loginDate != nullptr ? loginDate : "");
  char* text = cJSON_Print(o);
  // The folder is made first because safe_write_json needs it. Its own result is ignored; a
  // failure shows up as the write's rc.
  creat_folder(qor_path(QOR_APP_DIR "/qor").c_str());
  // -1 when cJSON_Print could not build the text. cJSON_free and cJSON_Delete below run either
  // way.
  int rc = text != nullptr ? safe_write_json(missdata_request_path().c_str(), text) : -1;
  cJSON_free(text);
  cJSON_Delete(o);
  return rc;
}

int session_finish_read_missdata_request(std::string* sessionId, std::string* studentCode,
                                         std::string* loginDate) {
  // A missing or unreadable file gives null. cJSON lookups on null return null, so rc becomes -1
  // below.
  cJSON* o = read_small_json_file(missdata_request_path().c_str());
  const cJSON* sid = cJSON_GetObjectItemCaseSensitive(o, "sessionId");
  const cJSON* code = cJSON_GetObjectItemCaseSensitive(o, "studentCode");
  const cJSON* time = cJSON_GetObjectItemCaseSensitive(o, "time");
  // All three keys must be strings. On -1 the output strings are left untouched.
  int rc = cJSON_IsString(sid) && cJSON_IsString(code) && cJSON_IsString(time) ? 0 : -1;
  if (rc == 0) {
    if (sessionId != nullptr) *sessionId = sid->valuestring;
    if (studentCode != nullptr) *studentCode = code->valuestring;
    if (loginDate != nullptr) *loginDate = time->valuestring;
  }
  cJSON_Delete(o);
  return rc;
}

int session_finish_clear_missdata_request() {
  std::string p = missdata_request_path();
  // A file that is already absent counts as cleared (0).
  if (access(p.c_str(), F_OK) != 0) return 0;
  return unlink(p.c_str()) == 0 ? 0 : -1;
}
