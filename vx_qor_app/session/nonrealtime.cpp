#include "session/nonrealtime.h"

#include <sqlite3.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/convert_data_type.h"
#include "core/mdvr_debug.h"
#include "core/qor_thread.h"
#include "core/sql_info_device.h"
#include "core/sqlite_conn.h"
#include "core/update_time.h"
#include "core/variable_mdvr.h"
#include "qor_clock.h"
#include "qor_root.h"
#include "session/backend_client.h"
#include "session/current_session_files.h"
#include "session/rider_session.h"
#include "session/session_db.h"
#include "session/session_finish.h"
#include "session/session_lock.h"
#include "session/session_paths.h"
#include "session/timer_process.h"
#include "session/user_login.h"
#include "telemetry/rabbitmq_publish.h"

namespace {

auto& http = http_info;
std::atomic<int> g_backup_attempts{NONREALTIME_BACKUP_ATTEMPTS};

bool file_exists(const std::string& p) {
  return access(p.c_str(), F_OK) == 0;
}

std::string col_text(sqlite3_stmt* st, int i) {
  const unsigned char* t = sqlite3_column_text(st, i);
  return t != nullptr ? reinterpret_cast<const char*>(t) : "";
}

float col_float(sqlite3_stmt* st, int i) {
  return static_cast<float>(std::atof(col_text(st, i).c_str()));
}

// One stored row of "gps" or "auth" in the documented column order.
struct stored_row {
  time_t Time = 0;
  std::string user, teacher, status, file;
  float dis = 0, lat = 0, lng = 0, vel = 0;
  int gps_status = 0, gsm_status = 0;
};

stored_row read_row(sqlite3_stmt* st, bool gps) {
  stored_row r;
  r.Time = static_cast<time_t>(sqlite3_column_int64(st, 1));
  r.user = col_text(st, 2);
  r.dis = col_float(st, 3);
  r.lat = col_float(st, 4);
  r.lng = col_float(st, 5);
  r.vel = col_float(st, 6);
  if (gps) {
    r.gps_status = sqlite3_column_int(st, 7);
    r.gsm_status = sqlite3_column_int(st, 8);
  } else {
    r.status = col_text(st, 7);
    r.file = col_text(st, 8);
  }
  r.teacher = col_text(st, 9);
  return r;
}

// Publishes one stored row again (Status "0001", Dir "null", Sent 0). 0, -1,
// or RABBITMQ_RESEND_UPLOAD_FAILED when a verification photo could not reach
// the backend. A photo already at the backend is not uploaded again: its
// server path is kept with the row.
int publish_row(bool gps, const stored_row& r, const std::string& folder, const char* sid) {
  if (gps)
    return RabbitMQ_Backup_Gps(r.Time, "0001", r.user.c_str(), "null", r.dis, r.lat, r.lng, r.vel,
                               r.gps_status, r.gsm_status, data_config.seri, 0, r.teacher.c_str(),
                               sid);
  // A row stored without its picture has no photo, not the session folder.
  std::string photo = r.file.empty() ? std::string() : folder + "/" + r.file;
  const std::string db = folder + "/" SESSION_DB_NAME;
  std::string server;
  session_db_upload_of(db.c_str(), r.Time, &server);
  bool uploaded = false;
  int rc = rabbitmq_resend_auth(r.Time, data_config.seri, r.user.c_str(), r.status.c_str(), r.lat,
                                r.lng, r.dis, r.teacher.c_str(), sid, photo.c_str(), r.vel,
                                &server, &uploaded);
  if (uploaded) session_db_keep_upload(db.c_str(), r.Time, server.c_str());
  return rc;
}

bool set_sent(sqlite3* db, const char* table, time_t Time, int sent) {
  std::string sql = std::string("UPDATE ") + table + " SET Sent=? WHERE Time=?;";
  sqlite3_stmt* st = nullptr;
  bool ok = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK;
  if (ok) {
    sqlite3_bind_int(st, 1, sent);
    sqlite3_bind_int64(st, 2, static_cast<long long>(Time));
    ok = sqlite3_step(st) == SQLITE_DONE;
  }
  sqlite3_finalize(st);
  return ok;
}

// The range back-up of one table; *stopped when a row could not be delivered.
int backup_range(bool gps, const char* path, const char* sid, const char* table, const char* from,
                 const char* to, bool* stopped) {
  if (path == nullptr || sid == nullptr || table == nullptr || !sql_is_identifier(table)) return -1;
  std::string db_path = std::string(path) + "/" SESSION_DB_NAME;
  sqlite_conn c(db_path.c_str(), sqlite_mode::existing);
  if (!c) return -1;
  bool bounded = from != nullptr && to != nullptr && from[0] != '\0' && to[0] != '\0';
  std::string sql =
      std::string("SELECT * FROM ") + table + (bounded ? " WHERE TimeGMT BETWEEN ? AND ?;" : ";");
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(c.db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    if (!gps) QLOG_RED("Lỗi database %s: %s\n", db_path.c_str(), sqlite3_errmsg(c.db));
    return -1;
  }
  if (bounded) {
    sqlite3_bind_text(st, 1, from, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, to, -1, SQLITE_TRANSIENT);
  }
  std::vector<stored_row> rows;
  while (sqlite3_step(st) == SQLITE_ROW) rows.push_back(read_row(st, gps));
  sqlite3_finalize(st);

  const int attempts = g_backup_attempts.load();
  for (size_t i = 0; i < rows.size(); ++i) {
    bool sent = false;
    for (int a = 0; a < attempts && !sent; ++a) {
      if (a > 0) qor_sleep_ms(100);
      sent = publish_row(gps, rows[i], path, sid) == 0;
    }
    if (sent) {
      set_sent(c.db, table, rows[i].Time, 1);
      continue;
    }
    // The broker is not taking records: the rest goes with the per-pass
    // re-send, which takes the rows still marked unsent.
    for (size_t j = i; j < rows.size(); ++j) set_sent(c.db, table, rows[j].Time, 0);
    QLOG_RED("Back up dữ liệu %s dừng: %u bản ghi để gửi lại sau\n", gps ? "GPS" : "Auth",
             static_cast<unsigned>(rows.size() - i));
    if (stopped != nullptr) *stopped = true;
    break;
  }
  return 0;
}

// ISO "%Y-%m-%dT%H:%M:%S" text that names a real date.
bool valid_iso(const std::string& t) {
  struct tm tm {};
  if (t.size() < 19) return false;
  const char* end = strptime(t.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  return end != nullptr && tm.tm_year >= 100;
}

// The folder of the session named in the missing-data request: from its
// loginDate when that is given and valid, else from the session index.
bool missdata_folder(const std::string& sid, const std::string& student, const std::string& time,
                     std::string* folder) {
  if (valid_iso(time) &&
      session_folder_path(time.c_str(), student.c_str(), sid.c_str(), folder) == 0 &&
      file_exists(*folder + "/" SESSION_DB_NAME))
    return true;
  std::string index = session_index_path();
  sqlite_conn c(index.c_str(), sqlite_mode::read_only, false);
  if (!c) return false;
  sqlite3* db = c.db;
  std::string day;
  sqlite3_stmt* st = nullptr;
  const char* sql =
      "SELECT FullPath FROM " SESSION_INDEX_TABLE " WHERE SessionId=? ORDER BY rowid DESC LIMIT 1;";
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
    sqlite3_bind_text(st, 1, sid.c_str(), -1, SQLITE_TRANSIENT);
    if (sqlite3_step(st) == SQLITE_ROW) day = col_text(st, 0);
  }
  sqlite3_finalize(st);
  // Only a folder of that student under the storage root.
  std::string base = qor_path(QOR_STORAGE_DIR) + "/qor/";
  std::string tail = "/" + student;
  if (day.compare(0, base.size(), base) != 0 || day.find("/..") != std::string::npos ||
      day.size() < tail.size() || day.compare(day.size() - tail.size(), tail.size(), tail) != 0)
    return false;
  *folder = day + "/" + sid;
  return file_exists(*folder + "/" SESSION_DB_NAME);
}

// The open session's id and folder (empty when none can be named).
std::string open_session_id() {
  std::string sid = http.start_rider_session.respone.sessionId.str();
  if (sid.empty()) sid = http.check_user_in_session.respone.session.id.str();
  return sid;
}

std::string open_session_folder() {
  std::string login = http.start_rider_session.respone.loginDate.str();
  if (login.empty()) login = http.check_user_in_session.respone.session.loginDate.str();
  std::string folder;
  if (session_folder_path(login.c_str(), rfid_info.studentCode.str().c_str(),
                          open_session_id().c_str(), &folder) != 0)
    folder.clear();
  return folder;
}

bool session_on_device() {
  return http.fetch_rider_session.session_created.load() == 1 ||
         !http.start_rider_session.respone.sessionId.empty();
}

bool backend_reachable() {
  return http.device_status.server.load() == 1;
}

// The automatic close the backend keeps refusing: the device closes alone.
void close_locally(nonrealtime_state* st) {
  std::lock_guard<std::recursive_mutex> g(session_lock());
  std::string sid = open_session_id();
  QLOG_RED("Máy chủ từ chối đóng phiên học %d lần (%s): đóng phiên học %s trên thiết bị\n",
           st->close_refusals, http.finish_rider_session.respone.message.str().c_str(),
           sid.c_str());
  auto& q = http.finish_rider_session.request;
  q.sessionId.set(sid);
  q.code.set(http.get_user_info.respone.student_user.code.str());
  if (q.code.empty()) q.code.set(rfid_info.studentCode.str());
  remove_current_session_data();
  http.fetch_rider_session.session_created.store(0);
  http.finish_rider_session.finish_abnormal.store(0);
  session_finish_keep_missdata_request(sid.c_str(), q.code.str().c_str(),
                                       http.start_rider_session.respone.loginDate.str().c_str());
  http.check_missdata_session.call_api.store(1);
  st->closed_ids.insert(sid);
  st->close_refusals = 0;
}

// The first unsent row of `table` (not being published live, not given up).
// 1 delivered, -1 failed, 0 nothing to send.
int resend_one(nonrealtime_state* st, const std::string& folder, const std::string& sid, bool gps,
               bool live) {
  const char* table = gps ? SESSION_TABLE_GPS : SESSION_TABLE_AUTH;
  std::string db_path = folder + "/" SESSION_DB_NAME;
  if (!file_exists(db_path)) return 0;
  stored_row row;
  std::string key;
  bool found = false;
  {
    sqlite_conn c(db_path.c_str(), sqlite_mode::existing, false);
    if (!c) return 0;
    // One row at a time from the unsent index (made here for an older
    // database), after the rows passed over: a pass never reads the sent ones.
    std::string sql = std::string("SELECT * FROM ") + table + " INDEXED BY " + table +
                      "_Unsent WHERE " SESSION_DB_UNSENT " AND Time > ? ORDER BY Time LIMIT 1;";
    sqlite3_stmt* q = nullptr;
    if (sqlite3_prepare_v2(c.db, sql.c_str(), -1, &q, nullptr) != SQLITE_OK &&
        (session_db_unsent_index(c.db, table) != 0 ||
         sqlite3_prepare_v2(c.db, sql.c_str(), -1, &q, nullptr) != SQLITE_OK))
      return 0;
    sqlite3_int64 after = INT64_MIN;
    for (;;) {
      sqlite3_bind_int64(q, 1, after);
      if (sqlite3_step(q) != SQLITE_ROW) break;
      time_t t = static_cast<time_t>(sqlite3_column_int64(q, 1));
      // Read once the row is seen: the publisher marks a record before filing it.
      time_t inflight = live ? rabbitmq_inflight_time(gps ? 0 : 1) : 0;
      std::string k = db_path + "|" + table + "|" + std::to_string(static_cast<long long>(t));
      if ((inflight != 0 && t == inflight) || st->resend_skipped.count(k) != 0) {
        after = sqlite3_column_int64(q, 1);
        sqlite3_reset(q);
        continue;
      }
      row = read_row(q, gps);
      key = k;
      found = true;
      break;
    }
    sqlite3_finalize(q);
  }
  if (!found) return 0;
  const int rc = publish_row(gps, row, folder, sid.c_str());
  if (rc == 0) {
    session_db_mark_sent(db_path.c_str(), table, row.Time);
    st->resend_failures.erase(key);
    if (live) {
      auto& c = http.data_transmission_status;
      (gps ? c.successGpsCounter : c.successVerifyCounter).fetch_add(1);
    }
    return 1;
  }
  // A photo upload without an answer is the backend away, never the row's
  // fault: a backend outage gives no row up.
  if (rc == RABBITMQ_RESEND_UPLOAD_FAILED) return -1;
  // Counted only when other records reached the broker since this row's last
  // try: a broker or network that is down is no fault of the row.
  nonrealtime_failure& f = st->resend_failures[key];
  unsigned long long delivered = rabbitmq_delivered_count();
  if (f.tried && delivered > f.delivered) ++f.count;
  f.delivered = delivered;
  f.tried = true;
  if (f.count >= NONREALTIME_RESEND_SKIP_AFTER) {
    st->resend_skipped.insert(key);
    st->resend_failures.erase(key);
    QLOG_RED("Bỏ qua gửi lại bản ghi %s Time %ld của phiên %s sau %d lần thất bại\n", table,
             static_cast<long>(row.Time), sid.c_str(), NONREALTIME_RESEND_SKIP_AFTER);
  }
  return -1;
}

// The session folder's last component is its id.
std::string folder_session_id(const std::string& folder) {
  size_t p = folder.find_last_of('/');
  return p == std::string::npos ? folder : folder.substr(p + 1);
}

void remember_closed(nonrealtime_state* st, const std::string& folder) {
  if (folder.empty()) return;
  for (const std::string& f : st->closed_folders)
    if (f == folder) return;
  st->closed_folders.push_back(folder);
}

}  // namespace

// ---- 1. resume -----------------------------------------------------------------

namespace {

// An opening recorded before a restart, without the session's own files: ask
// the backend; a session it holds open for this device is closed as abnormal.
int resolve_opening() {
  std::string student, teacher;
  if (current_session_read_opening(&student, &teacher) != 0 ||
      !session_code_valid(student.c_str())) {
    current_session_clear_opening();
    return 0;
  }
  if (!backend_reachable()) return -1;
  // A late answer to that request may still open the session: only once it
  // can no longer come is the backend asked (closing earlier would leave the
  // late one open, unknown here).
  const time_t asked = current_session_opening_time();
  const time_t now = qor_time_now();
  if (asked > 0 && now >= asked && now - asked < CURRENT_SESSION_OPENING_SETTLE_S) return -1;
  rfid_info.studentCode.set(student);
  rfid_info.teacherCode.set(teacher);
  int r = http_check_user_in_session();
  const auto& s = http.check_user_in_session.respone.session;
  if (r == 1 && (s.seri.empty() || s.seri.equals(data_config.seri)) && !s.id.empty()) {
    QLOG_YELLOW("Phiên học %s mở trên máy chủ nhưng không có trên thiết bị -> đóng bất thường\n",
                s.id.str().c_str());
    http_get_user_info(0);
    http_get_user_info(1);
    http.start_rider_session.respone.sessionId.set(s.id.str());
    http.start_rider_session.respone.loginDate.set(s.loginDate.str());
    http.finish_rider_session.finish_abnormal.store(1);
    return 2;
  }
  if (r == 0 || r == 1) {
    // Nothing of this device open at the backend: the opening came to nothing.
    current_session_clear_opening();
    zero_fill(rfid_info);
    return 0;
  }
  return -1;
}

}  // namespace

int nonrealtime_resume_duty(nonrealtime_state* st) {
  if (http.fetch_rider_session.session_created.load() == 1 ||
      http.finish_rider_session.finish_abnormal.load() == 1)
    return 0;
  // An opening or closing under way on the device API goes first.
  std::unique_lock<std::recursive_mutex> lock(session_lock(), std::try_to_lock);
  if (!lock.owns_lock()) return 0;
  if (read_current_session_data() != 0) {
    if (current_session_opening_exists() == 1 && http.start_rider_session.respone.sessionId.empty())
      return resolve_opening();
    return 0;
  }
  std::string sid = http.start_rider_session.respone.sessionId.str();
  if (st->closed_ids.count(sid) != 0) {
    // Closed by this process already; the files are left-overs.
    remove_current_session_data();
    return 0;
  }
  QLOG_YELLOW("Có dữ liệu phiên đang học dở -> Tự động gọi API check user in session\n");
  http_get_user_info(0);
  http_get_user_info(1);
  int r = http_check_user_in_session();
  if (r == 1) {
    const auto& s = http.check_user_in_session.respone.session;
    auto& a = http.auth_status;
    a.totalVerifyCounter.store(s.totalVerifyCounter.load());
    a.successVerifyCounter.store(s.successVerifyCounter.load());
    if (s.totalVerifyCounter.load() == 0) a.lastVerifyResult.store(-1);
    std::string login = http.start_rider_session.respone.loginDate.str();
    if (login.empty()) login = s.loginDate.str();
    gps_record_phase(parse_iso8601_to_unix_v2(login.c_str()), qor_time_now());
    http.fetch_rider_session.session_created.store(1);
    return 1;
  }
  if (r == 0 && http.check_user_in_session.respone.message.equals(MSG_NOT_IN_SESSION)) {
    http.finish_rider_session.finish_abnormal.store(1);
    return 2;
  }
  return -1;
}

// ---- 2. session watch ----------------------------------------------------------

int nonrealtime_session_watch_duty(nonrealtime_state* st) {
  if (rfid_info.studentCode.empty()) {
    st->session_check_counter = 0;
    http.check_user_in_session.respone.status.store(0);
    http.check_user_in_session.respone.message.set(MSG_NO_STUDENT_LOGGED_IN);
    return 0;
  }
  if (++st->session_check_counter <= 15) return 0;
  st->session_check_counter = 1;
  int r = http_check_user_in_session();
  if (http.fetch_rider_session.session_created.load() == 1 && r == 0 &&
      http.check_user_in_session.respone.message.equals(MSG_NOT_IN_SESSION))
    http.finish_rider_session.finish_abnormal.store(1);
  return 1;
}

// ---- 3. automatic close --------------------------------------------------------

int nonrealtime_auto_close_duty(nonrealtime_state* st) {
  auto& flag = http.finish_rider_session.finish_abnormal;
  if (flag.load() != 1) {
    st->close_refusals = 0;
    return 0;
  }
  if (!session_on_device()) {
    // Closed meanwhile (by the display unit, or an earlier pass): nothing to do.
    flag.store(0);
    st->close_refusals = 0;
    return 0;
  }
  QLOG_YELLOW("Kết thúc phiên học bất thường\n");
  std::string sid = open_session_id();
  int r = session_finish(1);
  if (r == 1) {
    flag.store(0);
    st->close_refusals = 0;
    st->closed_ids.insert(sid);
    return 1;
  }
  // Refused by the backend (a JSON answer), not for want of a network.
  if (r == 0 && !http.finish_rider_session.respone.message.equals(MSG_FINISH_OFFLINE) &&
      ++st->close_refusals >= NONREALTIME_CLOSE_REFUSALS)
    close_locally(st);
  return r;
}

// ---- 4. configuration and re-send ----------------------------------------------

int nonrealtime_config_duty(nonrealtime_state* st) {
  if (!backend_reachable()) return 0;
  if (st->config_counter++ < 60) return 0;
  st->config_counter = 1;
  if (http_get_device_config_qor() == 1) {
    QLOG_GREEN("Cập nhật thời gian theo thời gian của server\n");
    std::string now = http.get_device_config.response.currentDate.str();
    if (update_system_time_from_iso8601(now.c_str()) == 0) update_time_rtc();
  }
  http_get_objects_linked_qor();
  return 1;
}

int nonrealtime_resend_duty(nonrealtime_state* st) {
  if (!backend_reachable()) return 0;
  // The open session first, then closed sessions with rows still unsent.
  struct target {
    std::string folder, sid;
    bool live;
  };
  std::vector<target> targets;
  if (http.fetch_rider_session.session_created.load() == 1) {
    std::string f = open_session_folder();
    if (!f.empty()) targets.push_back({f, open_session_id(), true});
  }
  for (const std::string& f : st->closed_folders)
    if (targets.empty() || f != targets.front().folder)
      targets.push_back({f, folder_session_id(f), false});

  int delivered = 0;
  bool gps_done = false, auth_done = false;
  std::vector<std::string> finished;
  for (const target& t : targets) {
    int g = gps_done ? -2 : resend_one(st, t.folder, t.sid, true, t.live);
    int a = auth_done ? -2 : resend_one(st, t.folder, t.sid, false, t.live);
    gps_done = gps_done || g != 0;
    auth_done = auth_done || a != 0;
    delivered += (g == 1) + (a == 1);
    if (!t.live && g == 0 && a == 0) finished.push_back(t.folder);
    if (gps_done && auth_done) break;
  }
  for (const std::string& f : finished)
    for (auto it = st->closed_folders.begin(); it != st->closed_folders.end(); ++it)
      if (*it == f) {
        st->closed_folders.erase(it);
        break;
      }
  return delivered;
}

// ---- 5. missing-data check -----------------------------------------------------

int http_check_missdata_session_and_backup() {
  auto& q = http.check_missdata_session.request;
  const std::string sid = q.sessionId.str(), student = q.studentCode.str(), time = q.time.str();
  if (!session_code_valid(sid.c_str()) || !session_code_valid(student.c_str())) {
    QLOG_RED("Yêu cầu kiểm tra dữ liệu thiếu không hợp lệ (sessionId, studentCode)\n");
    return -1;
  }
  std::vector<backend_miss_range> auth, gps;
  if (backend_check_missdata_ranges(sid.c_str(), student.c_str(), &auth, &gps) != 0) return -1;
  std::string folder;
  if (!missdata_folder(sid, student, time, &folder)) {
    if (!auth.empty() || !gps.empty())
      QLOG_RED("Không tìm thấy dữ liệu phiên học %s\n", sid.c_str());
    return 0;
  }
  bool stopped = false;
  for (const auto& r : auth) {
    if (stopped) break;
    backup_range(false, folder.c_str(), sid.c_str(), SESSION_TABLE_AUTH, r.fromTime.c_str(),
                 r.toTime.c_str(), &stopped);
    QLOG_GREEN("Back up dữ liệu Auth từ %s đến %s xong\n", r.fromTime.c_str(), r.toTime.c_str());
  }
  for (const auto& r : gps) {
    if (stopped) break;
    backup_range(true, folder.c_str(), sid.c_str(), SESSION_TABLE_GPS, r.fromTime.c_str(),
                 r.toTime.c_str(), &stopped);
    QLOG_GREEN("Back up dữ liệu GPS từ %s đến %s xong\n", r.fromTime.c_str(), r.toTime.c_str());
  }
  return 0;
}

int read_and_backup_database_gps(const char* path, const char* SessionId, const char* table,
                                 const char* from_time, const char* to_time) {
  return backup_range(true, path, SessionId, table, from_time, to_time, nullptr);
}

int read_and_backup_database_auth(const char* path, const char* SessionId, const char* table,
                                  const char* from_time, const char* to_time) {
  return backup_range(false, path, SessionId, table, from_time, to_time, nullptr);
}

void nonrealtime_set_backup_attempts(int attempts) {
  g_backup_attempts.store(attempts > 0 ? attempts : 1);
}

int nonrealtime_missdata_duty(nonrealtime_state* st) {
  auto& m = http.check_missdata_session;
  const uint8_t mode = m.call_api.load();
  auto& q = m.request;
  if (mode == 0 && st->missdata_on_file) {
    // A close's check the previous process never ran.
    st->missdata_on_file = false;
    std::string sid, student, time;
    if (session_finish_read_missdata_request(&sid, &student, &time) != 0) {
      session_finish_clear_missdata_request();
      return 0;
    }
    QLOG_GREEN("Check dữ liệu phiên học bị thiếu khi kết thúc phiên\n");
    q.sessionId.set(sid);
    q.studentCode.set(student);
    q.time.set(time);
    http_check_missdata_session_and_backup();
    std::string folder;
    if (session_code_valid(sid.c_str()) && missdata_folder(sid, student, time, &folder) &&
        folder != open_session_folder())
      remember_closed(st, folder);
    session_finish_clear_missdata_request();
    return 1;
  }
  if (mode == 0) return 0;
  if (mode == 1) {
    QLOG_GREEN("Check dữ liệu phiên học bị thiếu khi kết thúc phiên\n");
    std::lock_guard<std::recursive_mutex> g(session_lock());
    q.sessionId.set(http.finish_rider_session.request.sessionId.str());
    q.studentCode.set(http.finish_rider_session.request.code.str());
    q.time.set(http.start_rider_session.respone.loginDate.str());
    // The closed session ends its life on the device here; a session opened
    // since (it cannot be, while its id is set) is left alone.
    if (http.fetch_rider_session.session_created.load() != 1) reset_session_exchange();
  } else {
    QLOG_GREEN("Check dữ liệu phiên học bị thiếu khi có yêu cầu\n");
    std::string text = m.buffer.str();
    char v[64];
    for (auto [name, field] : {std::pair<const char*, sync_text<64>*>{"sessionId", &q.sessionId},
                               {"studentCode", &q.studentCode},
                               {"time", &q.time}}) {
      v[0] = '\0';
      if (get_api_param_value(text.c_str(), name, v, sizeof v) == nullptr) v[0] = '\0';
      field->set(v);
    }
  }
  if (mode == 1) release_recogniser();  // the closed session's student is gone
  http_check_missdata_session_and_backup();
  // Whatever the back-up left unsent goes on with the per-pass re-send.
  std::string folder;
  if (session_code_valid(q.sessionId.str().c_str()) &&
      missdata_folder(q.sessionId.str(), q.studentCode.str(), q.time.str(), &folder) &&
      folder != open_session_folder())
    remember_closed(st, folder);
  if (mode == 1) {
    session_finish_clear_missdata_request();
    st->missdata_on_file = false;
  }
  m.call_api.store(0);
  return 1;
}

bool nonrealtime_restore_missdata_request(nonrealtime_state* st) {
  st->missdata_on_file = session_finish_read_missdata_request(nullptr, nullptr, nullptr) == 0;
  return st->missdata_on_file;
}

void nonrealtime_seed_closed_sessions(nonrealtime_state* st) {
  std::string index = session_index_path();
  sqlite_conn c(index.c_str(), sqlite_mode::read_only, false);
  if (!c) return;
  sqlite3* db = c.db;
  std::vector<std::pair<std::string, std::string>> rows;
  sqlite3_stmt* q = nullptr;
  const char* sql =
      "SELECT SessionId, FullPath FROM " SESSION_INDEX_TABLE " ORDER BY rowid DESC LIMIT 5;";
  if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) == SQLITE_OK)
    while (sqlite3_step(q) == SQLITE_ROW) rows.emplace_back(col_text(q, 0), col_text(q, 1));
  sqlite3_finalize(q);
  std::string base = qor_path(QOR_STORAGE_DIR) + "/qor/";
  for (const auto& [sid, day] : rows) {
    if (!session_code_valid(sid.c_str()) || day.compare(0, base.size(), base) != 0 ||
        day.find("/..") != std::string::npos)
      continue;
    std::string folder = day + "/" + sid;
    if (file_exists(folder + "/" SESSION_DB_NAME)) remember_closed(st, folder);
  }
}

// ---- the thread ----------------------------------------------------------------

void nonrealtime_pass(nonrealtime_state* st) {
  nonrealtime_resume_duty(st);
  nonrealtime_session_watch_duty(st);
  nonrealtime_auto_close_duty(st);
  nonrealtime_config_duty(st);
  nonrealtime_resend_duty(st);
  nonrealtime_missdata_duty(st);
}

void* http_call_server_api_nonrealtime_process(void* stop) {
  const flag_t* stop_flag = static_cast<const flag_t*>(stop);
  nonrealtime_state st;
  nonrealtime_seed_closed_sessions(&st);
  nonrealtime_restore_missdata_request(&st);
  qor_sleep_ms(3000);
  while (bExit == 0 && (stop_flag == nullptr || *stop_flag == 0)) {
    nonrealtime_pass(&st);
    qor_sleep_ms(1000);
  }
  return nullptr;
}

int create_call_server_api_nonrealtime_thread() {
  return qor_thread_start("nonrealtime", http_call_server_api_nonrealtime_process);
}
