/*
 * Files GNSS and verification records into each session's database on the storage card, over two
 * paths. The request path has data_storage_store_gps/auth copy the live record into
 * gps_save/auth_save while call_api is 1, and retry the insert. The publisher path has
 * data_storage_file_gps/auth build a pending_record, and file_record inserts it at once or keeps
 * it in g_pending under g_pending_mu. data_storage_pass runs once a second: it drains the kept
 * records, serves the requests, then writes the current-session files every tenth pass while
 * session_created is 1. Lookups and sent-marking search the kept queue before the database, so a
 * waiting record behaves like a filed row.
 */
#include "session/data_storage.h"

#include <cerrno>
#include <cstdio>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

#include "core/file_function.h"
#include "core/folder_function.h"
#include "core/mdvr_debug.h"
#include "core/qor_thread.h"
#include "core/variable_mdvr.h"
#include "qor_clock.h"
#include "qor_root.h"
#include "session/current_session_files.h"
#include "session/session_db.h"
#include "session/session_lock.h"
#include "session/session_paths.h"

namespace {

// The verification pictures of the session folders: a card that stays full is
// reported once, not at every record.
write_fault_state g_picture_fault;

// Every storing path checks this first; only status 1 counts as usable.
bool card_usable() {
  return sd_card[0].flag_sd_card_status == 1;
}

// Tries `insert` until it succeeds, the card goes away or the attempts run out.
template <typename F>
int insert_with_retry(F insert, int max_attempts, const char* fail_text, const char* ok_text) {
  // With the default 50 attempts this makes up to 50 inserts with 49 pauses (about 4.9 s) before
  // giving up. The card is rechecked only between attempts, since the caller checked it before the
  // first. A count of 0 or less inserts nothing and returns STORAGE_PENDING.
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    if (attempt > 0) {
      qor_sleep_ms(100);
      if (!card_usable()) return STORAGE_PENDING;
    }
    if (insert() == 0) {
      QLOG_GREEN("%s", ok_text);
      return STORAGE_STORED;
    }
    QLOG_RED("%s", fail_text);
  }
  return STORAGE_PENDING;
}

// The session folder of a stored record, created. False when the record names
// no valid folder (no open session, or a code that is not a valid name).
bool record_folder(const char* user_code, const char* session_id, std::string* folder) {
  // Only start_rider_session's loginDate is used here, with no fallback to check_user_in_session
  // as file_record has.
  std::string login_date = http_info.start_rider_session.respone.loginDate.str();
  if (session_folder_path(login_date.c_str(), user_code, session_id, folder) != 0) return false;
  creat_folder(folder->c_str());
  return true;
}

// The documented fields of the live record, one tear-free field at a time; the
// request flag and the timer stay as they are (only this thread clears the flag).
void copy_fields(var_rabbit_mq_gps_s& d, const var_rabbit_mq_gps_s& s) {
  d.Time = s.Time.load();
  d.Status.set(s.Status.str());
  d.UserCode.set(s.UserCode.str());
  d.Dir.set(s.Dir.str());
  d.Dis = s.Dis.load();
  d.Lat = s.Lat.load();
  d.Lng = s.Lng.load();
  d.Vel = s.Vel.load();
  d.GpsStatus = s.GpsStatus.load();
  d.GsmStatus = s.GsmStatus.load();
  d.Seri.set(s.Seri.str());
  d.Sent = s.Sent.load();
  d.TeacherCode.set(s.TeacherCode.str());
  d.SessionId.set(s.SessionId.str());
}

void copy_fields(var_rabbit_mq_auth_s& d, const var_rabbit_mq_auth_s& s) {
  d.Time = s.Time.load();
  d.UserCode.set(s.UserCode.str());
  d.Dis = s.Dis.load();
  d.Lat = s.Lat.load();
  d.Lng = s.Lng.load();
  d.Speed = s.Speed.load();
  d.Status.set(s.Status.str());
  d.Sent = s.Sent.load();
  d.TeacherCode.set(s.TeacherCode.str());
  d.SessionId.set(s.SessionId.str());
}

}  // namespace

int data_storage_store_gps(int max_attempts) {
  auto& rec = rabbitmq_info.gps_save;
  // Checking before the copy leaves call_api set, so a later pass copies whatever the live record
  // holds then.
  if (!card_usable()) return STORAGE_PENDING;
  copy_fields(rec, rabbitmq_info.gps);
  std::string user = rec.UserCode.str(), teacher = rec.TeacherCode.str();
  std::string session = rec.SessionId.str();
  std::string folder;
  if (!record_folder(user.c_str(), session.c_str(), &folder)) {
    QLOG_RED("Bản ghi GPS không thuộc phiên học hợp lệ, bỏ qua\n");
    // Clearing the request drops the record for good; otherwise a record with no valid folder
    // would be retried on every pass.
    rec.call_api = 0;
    return STORAGE_DROPPED;
  }
  std::string db = folder + "/" SESSION_DB_NAME;
  // The fields are read once into plain locals, so every retry of the lambda inserts the same
  // values.
  time_t t = rec.Time;
  float dis = rec.Dis, lat = rec.Lat, lng = rec.Lng, vel = rec.Vel;
  int gps_status = rec.GpsStatus, gsm_status = rec.GsmStatus, sent = rec.Sent;
  int rc = insert_with_retry(
      [&] {
        return save_database_gps(db.c_str(), SESSION_TABLE_GPS, t, dis, lat, lng, vel, user.c_str(),
                                 gps_status, gsm_status, teacher.c_str(), sent);
      },
      max_attempts, "Lưu dữ liệu GPS của phiên học thất bại, thử lại...\n",
      "Lưu dữ liệu GPS của phiên học thành công\n");
  // STORAGE_PENDING leaves call_api at 1, so the next pass copies the live record again and
  // retries.
  if (rc == STORAGE_STORED) rec.call_api = 0;
  return rc;
}

int data_storage_store_auth(int max_attempts) {
  auto& rec = rabbitmq_info.auth_save;
  if (!card_usable()) return STORAGE_PENDING;
  copy_fields(rec, rabbitmq_info.auth);
  std::string user = rec.UserCode.str(), teacher = rec.TeacherCode.str();
  std::string session = rec.SessionId.str(), status = rec.Status.str();
  std::string folder;
  if (!record_folder(user.c_str(), session.c_str(), &folder)) {
    QLOG_RED("Bản ghi xác thực không thuộc phiên học hợp lệ, bỏ qua\n");
    rec.call_api = 0;
    return STORAGE_DROPPED;
  }
  // The cycle's picture, named after the display clock.
  creat_folder((folder + "/image").c_str());
  // The display clock 09:05:03 gives "090503" and image/090503.jpg; the % 100 keeps each field at
  // two digits inside name[16].
  struct tm now = time_rtc.get();
  char name[16];
  std::snprintf(name, sizeof name, "%02d%02d%02d", now.tm_hour % 100, now.tm_min % 100,
                now.tm_sec % 100);
  std::string picture = folder + "/image/" + name + ".jpg";
  // A picture that could not be copied whole is not named in the record.
  if (copy_picture_file(qor_path(QOR_TMP_DIR "/auth.jpg").c_str(), picture.c_str()) == 0) {
    write_fault_note(g_picture_fault, picture.c_str(), 0);
    rec.FilePathLocal.setf("image/%s.jpg", name);
  } else {
    // errno is read straight after the failed copy; a 0 after success reports that the fault has
    // ended.
    write_fault_note(g_picture_fault, picture.c_str(), errno);
    rec.FilePathLocal.set("");
  }
  // This is empty when the copy failed, so the row names no picture.
  std::string local = rec.FilePathLocal.str();

  std::string db = folder + "/" SESSION_DB_NAME;
  time_t t = rec.Time;
  float dis = rec.Dis, lat = rec.Lat, lng = rec.Lng, speed = rec.Speed;
  int sent = rec.Sent;
  int rc = insert_with_retry(
      [&] {
        return save_database_auth(db.c_str(), SESSION_TABLE_AUTH, t, dis, lat, lng, speed,
                                  user.c_str(), status.c_str(), local.c_str(), teacher.c_str(),
                                  sent);
      },
      max_attempts, "Lưu dữ liệu Xác thực của phiên học thất bại, thử lại...\n",
      "Lưu dữ liệu Xác thực của phiên học thành công\n");
  if (rc == STORAGE_STORED) rec.call_api = 0;
  return rc;
}

// ---- records filed by their publisher --------------------------------------

namespace {

// A record that could not be filed when it was made (card not usable, insert
// failed): kept here, with its picture, until the card takes it.
struct pending_record {
  // gps picks the table and the fields. For an auth record vel holds Speed. folder holds the
  // session id until file_record replaces it with the folder path.
  bool gps = true;
  std::string folder;
  time_t Time = 0;
  // picture holds the bytes read at filing time, so a later cycle that overwrites auth.jpg cannot
  // change a kept record.
  std::string user, teacher, status, picture_name, picture;
  float dis = 0, lat = 0, lng = 0, vel = 0;
  int gps_status = 0, gsm_status = 0, sent = 0;
};

std::mutex g_pending_mu;
std::deque<pending_record> g_pending;  // oldest first

int insert_pending(const pending_record& r) {
  // r.folder is already the resolved session folder here, never a session id.
  std::string db = r.folder + "/" SESSION_DB_NAME;
  creat_folder(r.folder.c_str());
  if (r.gps)
    return save_database_gps(db.c_str(), SESSION_TABLE_GPS, r.Time, r.dis, r.lat, r.lng, r.vel,
                             r.user.c_str(), r.gps_status, r.gsm_status, r.teacher.c_str(), r.sent);
  // Only a picture written whole is named in the row: no path to an empty or
  // cut file is ever stored.
  std::string local;
  if (!r.picture.empty()) {
    creat_folder((r.folder + "/image").c_str());
    const std::string name = "image/" + r.picture_name + ".jpg";
    const std::string path = r.folder + "/" + name;
    // An empty picture writes no file and leaves local "".
    if (safe_write_file(path.c_str(), r.picture.data(), r.picture.size()) == 0) {
      write_fault_note(g_picture_fault, path.c_str(), 0);
      local = name;
    } else {
      write_fault_note(g_picture_fault, path.c_str(), errno);
    }
  }
  // The auth row takes r.vel as its speed.
  return save_database_auth(db.c_str(), SESSION_TABLE_AUTH, r.Time, r.dis, r.lat, r.lng, r.vel,
                            r.user.c_str(), r.status.c_str(), local.c_str(), r.teacher.c_str(),
                            r.sent);
}

void keep_pending(pending_record r) {
  std::lock_guard<std::mutex> g(g_pending_mu);
  // At STORAGE_PENDING_MAX (2048) the oldest is dropped before the push, so the 2049th kept record
  // evicts the first.
  if (g_pending.size() >= STORAGE_PENDING_MAX) g_pending.pop_front();
  g_pending.push_back(std::move(r));
}

std::string read_file_bytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  // A missing or unreadable file gives an empty string, which later stores no picture.
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

int file_record(pending_record r, std::string* folder_out, const char* ok_text,
                const char* fail_text) {
  std::string login_date = http_info.start_rider_session.respone.loginDate.str();
  // When start_rider_session has no loginDate, the one from check_user_in_session names the
  // folder.
  if (login_date.empty())
    login_date = http_info.check_user_in_session.respone.session.loginDate.str();
  if (folder_out != nullptr) folder_out->clear();
  // The id is copied because session_folder_path writes the folder into r.folder, which held the
  // id.
  const std::string session = r.folder;
  if (session_folder_path(login_date.c_str(), r.user.c_str(), session.c_str(), &r.folder) != 0)
    return STORAGE_DROPPED;
  if (folder_out != nullptr) *folder_out = r.folder;
  // There is one try and no retry here: an unusable card or a failed insert keeps the record for
  // the storage thread's pass.
  if (card_usable() && insert_pending(r) == 0) {
    QLOG_GREEN("%s", ok_text);
    return STORAGE_STORED;
  }
  QLOG_RED("%s", fail_text);
  // The record is kept with its folder already resolved, so filing it later does not depend on
  // loginDate.
  keep_pending(std::move(r));
  return STORAGE_PENDING;
}

}  // namespace

int data_storage_file_gps(const var_rabbit_mq_gps_s& rec, std::string* folder) {
  pending_record r;
  r.gps = true;
  r.folder = rec.SessionId.str();  // the session id until the folder is named
  r.Time = rec.Time.load();
  r.user = rec.UserCode.str();
  r.teacher = rec.TeacherCode.str();
  r.dis = rec.Dis.load();
  r.lat = rec.Lat.load();
  r.lng = rec.Lng.load();
  r.vel = rec.Vel.load();
  r.gps_status = rec.GpsStatus.load();
  r.gsm_status = rec.GsmStatus.load();
  r.sent = rec.Sent.load();
  return file_record(std::move(r), folder, "Lưu dữ liệu GPS của phiên học thành công\n",
                     "Lưu dữ liệu GPS của phiên học thất bại, giữ lại để lưu sau\n");
}

int data_storage_file_auth(const var_rabbit_mq_auth_s& rec, std::string* folder) {
  pending_record r;
  r.gps = false;
  r.folder = rec.SessionId.str();
  r.Time = rec.Time.load();
  r.user = rec.UserCode.str();
  r.teacher = rec.TeacherCode.str();
  r.status = rec.Status.str();
  r.dis = rec.Dis.load();
  r.lat = rec.Lat.load();
  r.lng = rec.Lng.load();
  r.vel = rec.Speed.load();
  r.sent = rec.Sent.load();
  struct tm now = time_rtc.get();
  char name[16];
  std::snprintf(name, sizeof name, "%02d%02d%02d", now.tm_hour % 100, now.tm_min % 100,
                now.tm_sec % 100);
  r.picture_name = name;
  // The picture is read now, while auth.jpg still belongs to this cycle.
  r.picture = read_file_bytes(qor_path(QOR_TMP_DIR "/auth.jpg"));
  return file_record(std::move(r), folder, "Lưu dữ liệu Xác thực của phiên học thành công\n",
                     "Lưu dữ liệu Xác thực của phiên học thất bại, giữ lại để lưu sau\n");
}

bool data_storage_has_record(const char* table, const std::string& user,
                             const std::string& session, time_t Time) {
  std::string login_date = http_info.start_rider_session.respone.loginDate.str();
  if (login_date.empty())
    login_date = http_info.check_user_in_session.respone.session.loginDate.str();
  std::string folder;
  // The folder is named as file_record names it, so the folder and Time compare equal to a kept
  // record's.
  if (session_folder_path(login_date.c_str(), user.c_str(), session.c_str(), &folder) != 0)
    return false;
  // Any table name other than the GPS table is treated as auth.
  const bool gps = std::string(table) == SESSION_TABLE_GPS;
  {
    std::lock_guard<std::mutex> g(g_pending_mu);
    for (const pending_record& r : g_pending)
      if (r.gps == gps && r.folder == folder && r.Time == Time) return true;
  }
  std::string db = folder + "/" SESSION_DB_NAME;
  // The result is true only when session_db_has_time returns 1; an error reads as absent.
  return session_db_has_time(db.c_str(), table, Time) == 1;
}

int data_storage_keep_upload(const std::string& folder, time_t Time, const std::string& path) {
  // Only the database row is updated; a record still kept in memory is not touched here.
  if (folder.empty() || path.empty() || !card_usable()) return -1;
  std::string db = folder + "/" SESSION_DB_NAME;
  return session_db_keep_upload(db.c_str(), Time, path.c_str());
}

int data_storage_mark_sent(const char* table, const std::string& folder, time_t Time) {
  if (folder.empty()) return -1;
  bool gps = std::string(table) == SESSION_TABLE_GPS;
  {
    std::lock_guard<std::mutex> g(g_pending_mu);
    // The first matching kept record takes Sent 1 and the database is not consulted;
    // data_storage_file_pending carries the mark into the row.
    for (pending_record& r : g_pending) {
      if (r.gps == gps && r.folder == folder && r.Time == Time) {
        r.sent = 1;
        return 0;
      }
    }
  }
  std::string db = folder + "/" SESSION_DB_NAME;
  return session_db_mark_sent(db.c_str(), table, Time);
}

int data_storage_file_pending() {
  int filed = 0;
  while (card_usable()) {
    pending_record r;
    {
      std::lock_guard<std::mutex> g(g_pending_mu);
      if (g_pending.empty()) break;
      // The front is copied and inserted outside the lock, so publishers are not blocked by a slow
      // insert.
      r = g_pending.front();
    }
    // Stopping at the first failure keeps that record at the front and preserves the oldest-first
    // order.
    if (insert_pending(r) != 0) break;
    {
      // Marked sent meanwhile? Then the row is raised to Sent 1 as well.
      std::lock_guard<std::mutex> g(g_pending_mu);
      // The front is compared again because keep_pending may have evicted it at capacity, or a
      // clear may have run, during the insert. Only the same record is popped; an evicted one is
      // already inserted.
      if (!g_pending.empty() && g_pending.front().folder == r.folder &&
          g_pending.front().Time == r.Time && g_pending.front().gps == r.gps) {
        // The copy was taken before a mark_sent that set the kept record's Sent to 1, so the row
        // just inserted still has 0.
        if (g_pending.front().sent > r.sent) {
          std::string db = r.folder + "/" SESSION_DB_NAME;
          session_db_mark_sent(db.c_str(), r.gps ? SESSION_TABLE_GPS : SESSION_TABLE_AUTH, r.Time);
        }
        g_pending.pop_front();
      }
    }
    ++filed;
  }
  if (filed > 0) QLOG_GREEN("Đã lưu %d bản ghi phiên học còn chờ thẻ nhớ\n", filed);
  return filed;
}

size_t data_storage_pending_count() {
  std::lock_guard<std::mutex> g(g_pending_mu);
  return g_pending.size();
}

void data_storage_pending_clear() {
  std::lock_guard<std::mutex> g(g_pending_mu);
  g_pending.clear();
}

void data_storage_pass(int* session_file_counter) {
  if (card_usable()) {
    // Kept records are filed before the requested ones, so older records reach the database first.
    data_storage_file_pending();
    if (rabbitmq_info.gps_save.call_api == 1) data_storage_store_gps();
    if (rabbitmq_info.auth_save.call_api == 1) data_storage_store_auth();
  }
  if (session_file_counter == nullptr) return;
  if (http_info.fetch_rider_session.session_created == 1) {
    // The counter is held at 10 while no session is open, so the first pass with a session writes
    // at once. It is then reset to 0 and raised to 1, and the write comes again when a pass starts
    // at 10, ten passes (about 10 s) later.
    if (*session_file_counter >= 10) {
      // A close removes the files and clears session_created under the session
      // lock, so the files are written only while the session is still open.
      // A close in progress (it may take long) makes this pass skip the write.
      std::unique_lock<std::recursive_mutex> g(session_lock(), std::try_to_lock);
      // Returning before the increment leaves the counter at 10 or more, so the next pass tries
      // the write again.
      if (!g.owns_lock()) return;
      if (http_info.fetch_rider_session.session_created != 1) return;
      write_current_session_data();
      *session_file_counter = 0;
    }
    ++*session_file_counter;
  } else {
    *session_file_counter = 10;
  }
}

void* data_storage_process(void* stop) {
  const flag_t* stop_flag = static_cast<const flag_t*>(stop);
  // Starting at 10 writes the files on the first pass when a session is already open.
  int counter = 10;
  while (bExit == 0 && (stop_flag == nullptr || *stop_flag == 0)) {
    data_storage_pass(&counter);
    qor_sleep_ms(1000);
  }
  return nullptr;
}

int create_data_storage_thread() {
  return qor_thread_start("data_storage", data_storage_process);
}
