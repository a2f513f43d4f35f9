// Session endpoints: start, check, finish, report export, list and delete.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/mdvr_debug.h"
#include "core/update_time.h"
#include "core/variable_mdvr.h"
#include "device_api/api_login_session.h"
#include "qor_clock.h"
#include "session/backend_body.h"
#include "session/backend_client.h"
#include "session/current_session_files.h"
#include "session/excel_writer.h"
#include "session/rider_session.h"
#include "session/session_finish.h"
#include "session/session_lock.h"
#include "session/session_paths.h"
#include "session/timer_process.h"

namespace {

// Short alias for the shared http_info state that the handlers here read and update.
auto& http = http_info;

std::string esc(const std::string& s) {
  return json_escape(s.c_str());
}

// A number of at most `max_digits` decimal digits (and nothing else).
bool digits(const char* s, size_t max_digits, int* out) {
  // Empty text, more than max_digits characters or any non-digit fails without touching *out; a
  // max_digits of 4 keeps v at most 9999, far from overflow.
  size_t n = std::strlen(s);
  if (n == 0 || n > max_digits) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

int days_in_month(int year, int month) {
  // month must be 1..12, which callers check first; 2024 gives 29 for February, while 2100 would
  // give 28 since a century year is leap only when divisible by 400.
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

void start_reply(api_request& req, int status) {
  // The reply reads the cached start response (message, session id, times, login date) whatever
  // the status, so a failed start reports whatever the cache holds.
  const auto& cur = http.start_rider_session.respone;
  api_body_printf(req,
                  "{\n  \"status\": %d,\n  \"message\": \"%s\",\n  \"sessionId\": \"%s\",\n"
                  "  \"nightTime\": %f,\n  \"automaticTransmissionTime\": %f,\n"
                  "  \"timeIn24H\": %f,\n  \"currentDate\": \"%s\"\n}\n",
                  status, esc(cur.message.str()).c_str(), esc(cur.sessionId.str()).c_str(),
                  static_cast<double>(cur.nightTime),
                  static_cast<double>(cur.automaticTransmissionTime),
                  static_cast<double>(cur.timeIn24H), esc(cur.loginDate.str()).c_str());
}

// Zeroes the transmission and verification tallies; lastVerifyResult goes to -1 rather than 0.
void reset_session_counters() {
  auto& t = http.data_transmission_status;
  t.totalVerifyCounter = 0;
  t.successVerifyCounter = 0;
  t.lastTimeVerify = 0;
  t.totalGpsCounter = 0;
  t.successGpsCounter = 0;
  t.lastTimeGps = 0;
  auto& a = http.auth_status;
  a.totalVerifyCounter = 0;
  a.successVerifyCounter = 0;
  a.lastVerifyResult = -1;
}

void api_start_rider_session(api_request& req) {
  // Held across the backend calls and every state change below.
  std::lock_guard<std::recursive_mutex> g(session_lock());
  auto& cur = http.start_rider_session.respone;
  cur.message.set("");
  int result = 0;
  // With a session already running, result stays 0: the reply carries status 0 with
  // MSG_START_IN_SESSION, the warning goes to -1 and the files are untouched.
  if (http.fetch_rider_session.session_created == 1) {
    // The running session's files and counters stay as they are.
    cur.message.set(MSG_START_IN_SESSION);
  } else {
    // Up to API_START_TRIES attempts, stopping at the first that returns 1.
    for (int i = 0; i < API_START_TRIES; ++i) {
      result = http_start_rider_session();
      if (result == 1) break;
    }
    // The last request's answer may be lost while an earlier one opened the
    // session after all: asked once more before the display unit is told.
    if (result != 1 && http_adopt_rider_session() == 1) result = 1;
  }
  start_reply(req, result);
  if (result != 1) {
    http.warning_status.type.start_rider_session = -1;
    return;
  }
  // A new session: the files of an earlier one go, its counters start again.
  remove_current_session_data();
  reset_session_counters();
  http.auth_status.check_auth_timer = 290;
  http.auth_status.check_auth_first_time = 1;
  // The GPS recording phase starts from the backend's login date converted to Unix time, paired
  // with the device's current time.
  gps_record_phase(parse_iso8601_to_unix_v2(cur.loginDate.str().c_str()), qor_time_now());
  http.warning_status.type.start_rider_session = 1;
  http.fetch_rider_session.session_created = 1;
  // The session's own files at once (the opening record went with the old
  // files): a restart from here on resumes it instead of forgetting a session
  // the backend holds open.
  write_current_session_data();
}

void api_check_user_in_session(api_request& req) {
  int status = 0;
  std::string message;
  // A session open on this device takes precedence over the cached backend check result.
  if (http.fetch_rider_session.session_created == 1) {
    status = 1;
    message = MSG_SESSION_CHECK_IN_SESSION;
  } else {
    status = http.check_user_in_session.respone.status;
    message = http.check_user_in_session.respone.message.str();
  }
  api_body_printf(req, "{\n   \"status\": %d,\n   \"message\": \"%s\"\n}\n", status,
                  esc(message).c_str());
}

// The display unit gets its answer before the totals, the report and the sync.
void answer_finish(int result, void* ctx) {
  // ctx is the request handed over by api_finish_rider_session; api_reply_now closes the
  // connection and marks it replied, so nothing later can answer again.
  api_request& req = *static_cast<api_request*>(ctx);
  api_body_status_message(req, result, http.finish_rider_session.respone.message.str().c_str());
  api_reply_now(req);
}

void api_finish_rider_session(api_request& req) {
  char mode[32];
  api_param(req, "mode", mode, sizeof mode);
  // Only mode=abnormal selects 1; any other value, or none, finishes as a normal session (0).
  session_finish(std::strcmp(mode, "abnormal") == 0 ? 1 : 0, answer_finish, &req);
}

void api_export_report(api_request& req) {
  char year[8], month[4], day[4], code[64], session_id[64];
  api_param(req, "year", year, sizeof year);
  api_param(req, "month", month, sizeof month);
  api_param(req, "day", day, sizeof day);
  api_param(req, "code", code, sizeof code);
  api_param(req, "sessionID", session_id, sizeof session_id);
  std::string folder;
  // api_report_folder refuses anything that is not a real calendar day in 2000..2099 before a path
  // is built.
  if (api_report_folder(year, month, day, code, session_id, &folder) != 0) {
    QLOG_RED("Xuất báo cáo thất bại\n");
    api_body_status(req, 0);
    return;
  }
  QLOG_PLAIN("Xuất báo cáo: %s\n", folder.c_str());
  int rc = export_excel_report(folder.c_str());
  if (rc == 0)
    QLOG_GREEN("Xuất báo cáo thành công\n");
  else
    QLOG_RED("Xuất báo cáo thất bại\n");
  // export_excel_report's 0 becomes status 1; any other return becomes status 0.
  api_body_status(req, rc == 0 ? 1 : 0);
}

void api_list_session(api_request& req) {
  char limit[8], page[8], general[8], start[32], end[32];
  api_param(req, "limit", limit, sizeof limit);
  api_param(req, "page", page, sizeof page);
  api_param(req, "sendGeneral", general, sizeof general);
  api_param(req, "startTime", start, sizeof start);
  api_param(req, "endTime", end, sizeof end);
  backend_list_session_query q;
  q.limit = limit;
  q.page = page;
  q.sendGeneral = general;
  q.startTime = start;
  q.endTime = end;
  const char* bad = nullptr;
  // On success the backend listing is written straight into the reply body; on failure bad may
  // name the rejected parameter, shown empty when null.
  if (http_qor_get_list_session(q, req.json, static_cast<unsigned>(req.json_size), &bad) != 0) {
    char message[64];
    std::snprintf(message, sizeof message, MSG_LIST_BAD_PARAMETER, bad != nullptr ? bad : "");
    api_body_status_message(req, 0, message);
  }
}

void api_delete_session(api_request& req) {
  char session_id[64];
  api_param(req, "sessionId", session_id, sizeof session_id);
  // 5120 bytes for the backend's answer, which is logged and returned verbatim; passing it through
  // %s keeps any % sign in it literal.
  std::vector<char> buf(5120, '\0');
  http_delete_session(session_id, buf.data(), static_cast<unsigned>(buf.size()));
  QLOG_PLAIN("%s\n", buf.data());
  api_body_printf(req, "%s", buf.data());
}

}  // namespace

int api_report_folder(const char* year, const char* month, const char* day, const char* code,
                      const char* session_id, std::string* out) {
  if (out == nullptr) return -1;
  // Cleared first, so every early failure leaves it empty.
  out->clear();
  int y = 0, m = 0, d = 0;
  // Year takes at most 4 digits, month and day at most 2, so "2024", "03", "7" pass while "2024a"
  // or "" fail.
  if (!digits(year, 4, &y) || !digits(month, 2, &m) || !digits(day, 2, &d)) return -1;
  if (y < 2000 || y > 2099 || m < 1 || m > 12 || d < 1 || d > days_in_month(y, m)) return -1;
  char date[32];
  // For 2024, 3, 7 the date is "2024-03-07T00:00:00"; session_folder_path's return is passed back
  // as is.
  std::snprintf(date, sizeof date, "%04d-%02d-%02dT00:00:00", y, m, d);
  return session_folder_path(date, code, session_id, out);
}

// Fills rows 20 to 25 of the endpoint table, using its 1-based numbering.
void api_session_routes(api_handler* rows) {
  rows[20] = api_start_rider_session;
  rows[21] = api_check_user_in_session;
  rows[22] = api_finish_rider_session;
  rows[23] = api_export_report;
  rows[24] = api_list_session;
  rows[25] = api_delete_session;
}
