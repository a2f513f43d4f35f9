#include "session/data_storage.h"

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "core/file_function.h"
#include "core/folder_function.h"
#include "core/mdvr_debug.h"
#include "core/variable_mdvr.h"
#include "qor_root.h"
#include "session/current_session_files.h"
#include "session/session_db.h"
#include "session/session_lock.h"
#include "session/session_paths.h"

namespace {

bool card_usable() {
  return sd_card[0].flag_sd_card_status == 1;
}

// Tries `insert` until it succeeds, the card goes away or the attempts run out.
template <typename F>
int insert_with_retry(F insert, int max_attempts, const char* fail_text, const char* ok_text) {
  for (int attempt = 0; attempt < max_attempts; ++attempt) {
    if (attempt > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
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
  if (!card_usable()) return STORAGE_PENDING;
  copy_fields(rec, rabbitmq_info.gps);
  std::string user = rec.UserCode.str(), teacher = rec.TeacherCode.str();
  std::string session = rec.SessionId.str();
  std::string folder;
  if (!record_folder(user.c_str(), session.c_str(), &folder)) {
    QLOG_RED("Bản ghi GPS không thuộc phiên học hợp lệ, bỏ qua\n");
    rec.call_api = 0;
    return STORAGE_DROPPED;
  }
  std::string db = folder + "/" SESSION_DB_NAME;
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
  struct tm now = time_rtc.get();
  char name[16];
  std::snprintf(name, sizeof name, "%02d%02d%02d", now.tm_hour % 100, now.tm_min % 100,
                now.tm_sec % 100);
  std::string picture = folder + "/image/" + name + ".jpg";
  copy_file_preserve(qor_path(QOR_TMP_DIR "/auth.jpg").c_str(), picture.c_str());
  rec.FilePathLocal.setf("image/%s.jpg", name);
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

void data_storage_pass(int* session_file_counter) {
  if (card_usable()) {
    if (rabbitmq_info.gps_save.call_api == 1) data_storage_store_gps();
    if (rabbitmq_info.auth_save.call_api == 1) data_storage_store_auth();
  }
  if (session_file_counter == nullptr) return;
  if (http_info.fetch_rider_session.session_created == 1) {
    if (*session_file_counter >= 10) {
      // A close removes the files and clears session_created under the session
      // lock, so the files are written only while the session is still open.
      // A close in progress (it may take long) makes this pass skip the write.
      std::unique_lock<std::recursive_mutex> g(session_lock(), std::try_to_lock);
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
  int counter = 10;
  while (bExit == 0 && (stop_flag == nullptr || *stop_flag == 0)) {
    data_storage_pass(&counter);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return nullptr;
}

int create_data_storage_thread() {
  pthread_t tid;
  int rc = pthread_create(&tid, nullptr, data_storage_process, nullptr);
  if (rc == 0) pthread_detach(tid);
  return rc;
}
