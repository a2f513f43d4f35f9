#include "session/rider_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "core/file_function.h"
#include "core/folder_function.h"
#include "core/mdvr_debug.h"
#include "core/settings.h"
#include "core/sql_info_device.h"
#include "core/update_time.h"
#include "core/variable_mdvr.h"
#include "qor_clock.h"
#include "qor_root.h"
#include "session/backend_client.h"
#include "session/current_session_files.h"
#include "session/session_db.h"
#include "session/session_lock.h"
#include "session/session_paths.h"

namespace {

auto& http = http_info;

std::string fmt(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

std::string fmt_long(long v) {
  char b[32];
  std::snprintf(b, sizeof b, "%ld", v);
  return b;
}

int today() {
  return time_rtc.get().tm_mday;
}

// The student's running counters from the cache, with "timeIn24H" restarted
// on the first session of a new day.
void load_student_counters(const std::string& code) {
  std::string folder;
  if (user_cache_folder(code.c_str(), &folder) != 0) return;
  std::string db = folder + "/" SESSION_DB_NAME;
  if (!file_exists(db)) return;
  auto value = [&](const char* name) {
    char buf[64];
    if (read_database_get_value_by_para(db.c_str(), USER_CACHE_TABLE, name, buf, sizeof buf) != 0)
      buf[0] = '\0';
    return std::string(buf);
  };
  auto& cur = http.start_rider_session.respone;
  cur.nightTime = static_cast<float>(std::atof(value("nightTime").c_str()));
  cur.fromNightTime = static_cast<uint16_t>(std::atoi(value("fromNightTime").c_str()));
  cur.toNightTime = static_cast<uint16_t>(std::atoi(value("toNightTime").c_str()));
  cur.automaticTransmissionTime =
      static_cast<float>(std::atof(value("automaticTransmissionTime").c_str()));
  cur.totalAutomaticTransmissionTime =
      static_cast<float>(std::atof(value("totalAutomaticTransmissionTime").c_str()));
  cur.timeIn24H = static_cast<float>(std::atof(value("timeIn24H").c_str()));
  int day = today();
  if (std::atoi(value("lastDay").c_str()) != day) {
    cur.timeIn24H = 0;
    for (auto [name, v] : {std::pair<const char*, std::string>{"timeIn24H", "0"},
                           {"lastDay", std::to_string(day)}}) {
      add_database_row_if_not_exist(db.c_str(), USER_CACHE_TABLE, name, v.c_str());
      update_database_row(db.c_str(), USER_CACHE_TABLE, name, v.c_str());
    }
  }
}

void store_student_counters(const std::string& code) {
  std::string folder;
  if (user_cache_folder(code.c_str(), &folder) != 0) return;
  std::string db = folder + "/" SESSION_DB_NAME;
  creat_folder(folder.c_str());
  creat_sql_database(db.c_str(), USER_CACHE_TABLE);
  const auto& cur = http.start_rider_session.respone;
  std::pair<const char*, std::string> rows[] = {
      {"nightTime", fmt("%f", cur.nightTime)},
      {"fromNightTime", std::to_string(cur.fromNightTime.load())},
      {"toNightTime", std::to_string(cur.toNightTime.load())},
      {"automaticTransmissionTime", fmt("%f", cur.automaticTransmissionTime)},
      {"totalAutomaticTransmissionTime", fmt("%f", cur.totalAutomaticTransmissionTime)},
      {"timeIn24H", fmt("%f", cur.timeIn24H)},
      {"lastDay", std::to_string(today())},
  };
  for (const auto& [name, v] : rows) {
    add_database_row_if_not_exist(db.c_str(), USER_CACHE_TABLE, name, v.c_str());
    update_database_row(db.c_str(), USER_CACHE_TABLE, name, v.c_str());
  }
}

const char* start_refusal(const std::string& teacher, const std::string& student,
                          const std::string& picture) {
  if (!http.start_rider_session.respone.sessionId.empty()) return MSG_START_IN_SESSION;
  if (gps_info.status == 0) return MSG_START_NO_GPS;
  if (gps_info.vehicle_stop != 1) return MSG_START_NOT_STOPPED;
  if (teacher.empty()) return MSG_START_NO_TEACHER;
  if (student.empty()) return MSG_START_NO_STUDENT;
  if (!file_exists(picture)) return MSG_START_NO_FACE;
  if (http.device_status.server != 1) return MSG_START_OFFLINE;
  return nullptr;
}

const char* finish_refusal(int mode, const std::string& student, const std::string& picture) {
  if (mode != 1) {
    if (gps_info.status == 0) return MSG_FINISH_NO_GPS;
    if (gps_info.vehicle_stop != 1) return MSG_FINISH_NOT_STOPPED;
    if (student.empty()) return MSG_FINISH_NO_STUDENT;
    if (!file_exists(picture)) return MSG_FINISH_NO_FACE;
  }
  if (http.device_status.server != 1) return MSG_FINISH_OFFLINE;
  return nullptr;
}

// The folder of the current session, created, with the picture copied in as
// `name` ("cp -p") and the snapshot removed. False when no folder can be named.
bool file_session_picture(const std::string& student, const std::string& session_id,
                          const std::string& picture, const char* name, std::string* folder) {
  std::string login_date = http.start_rider_session.respone.loginDate.str();
  if (session_folder_path(login_date.c_str(), student.c_str(), session_id.c_str(), folder) != 0) {
    QLOG_RED("Không tạo được thư mục phiên học (mã không hợp lệ)\n");
    unlink(qor_path(LOGINOUT_PICTURE).c_str());
    return false;
  }
  creat_folder(folder->c_str());
  // Whole or not at all: a full card leaves no cut login/logout picture.
  static write_fault_state fault;
  const std::string kept = *folder + "/" + name;
  write_fault_note(fault, kept.c_str(),
                   copy_picture_file(picture.c_str(), kept.c_str()) == 0 ? 0 : errno);
  unlink(qor_path(LOGINOUT_PICTURE).c_str());
  return true;
}

}  // namespace

namespace {

// The session the backend opened, on the device: counters, index, folder
// with the login picture, "start" table. 1, or 0 when the id or date cannot
// name the session folder (nothing is kept then).
int open_on_device(const std::string& student, const std::string& teacher,
                   const std::string& picture, const std::string& lat_text,
                   const std::string& lng_text, bool earlier_unknown) {
  auto& cur = http.start_rider_session.respone;
  const std::string session_id = cur.sessionId.str(), login_date = cur.loginDate.str();
  std::string folder_check;
  if (session_folder_path(login_date.c_str(), student.c_str(), session_id.c_str(), &folder_check) !=
      0) {
    // No folder, index row or start table could be made, and every record of
    // the session would be dropped: the device does not run such a session.
    QLOG_RED("Mở phiên học lỗi: mã phiên học hoặc ngày đăng nhập không hợp lệ\n");
    cur.sessionId.set("");
    cur.loginDate.set("");
    cur.message.set(MSG_START_BAD_SESSION);
    if (!earlier_unknown) current_session_clear_opening();
    unlink(picture.c_str());
    return 0;
  }

  store_student_counters(student);
  std::string day_folder;
  if (session_student_day_path(login_date.c_str(), student.c_str(), &day_folder) == 0 &&
      session_code_valid(session_id.c_str())) {
    creat_folder((qor_path(QOR_STORAGE_DIR) + "/qor").c_str());
    std::string index = session_index_path();
    save_database_all_session_info(index.c_str(), SESSION_INDEX_TABLE, session_id.c_str(),
                                   day_folder.c_str(), 1, 2);
  }
  std::string folder;
  if (file_session_picture(student, session_id, picture, "login.jpg", &folder)) {
    std::string seconds = fmt_long(static_cast<long>(parse_iso8601_to_unix_v2(login_date.c_str())));
    session_kv rows[] = {
        {"code", student},
        {"lat", lat_text},
        {"lng", lng_text},
        {"loginType", "1"},
        {"time", seconds},
        {"teacherCode", teacher},
        {"latTeacherLogin", lat_text},
        {"lngTeacherLogin", lng_text},
        {"teacherLoginType", "1"},
        {"teacherLoginTime", seconds},
        {"internet", "0"},
    };
    session_write_kv_table(folder, SESSION_TABLE_START, rows, sizeof rows / sizeof rows[0]);
  }
  return 1;
}

// An earlier opening of this device for this student whose answer never came
// (its record is on file) may have opened a session at the backend all the
// same: the backend is asked which session is open for the student, and one of
// this device with this teacher becomes the opening's answer. 1 adopted, 0
// none, -1 no usable answer.
int adopt_unanswered_opening(const std::string& student, const std::string& teacher) {
  std::string rec_student, rec_teacher;
  if (current_session_opening_exists() != 1 ||
      current_session_read_opening(&rec_student, &rec_teacher) != 0 || rec_student != student)
    return 0;
  int r = http_check_user_in_session();
  if (r != 1) return r == 0 ? 0 : -1;
  const auto& s = http.check_user_in_session.respone.session;
  if (s.id.empty() || s.loginDate.empty() || !(s.seri.empty() || s.seri.equals(data_config.seri)) ||
      !(s.teacherCode.empty() || s.teacherCode.equals(teacher.c_str())))
    return 0;
  QLOG_YELLOW("Phiên học %s đã được mở trên máy chủ bởi lần mở trước chưa có phản hồi -> dùng "
              "phiên học này\n",
              s.id.str().c_str());
  auto& cur = http.start_rider_session.respone;
  cur.status = 1;
  cur.message.set(http.check_user_in_session.respone.message.str());
  cur.sessionId.set(s.id.str());
  cur.loginDate.set(s.loginDate.str());
  cur.fromNightTime = s.fromNightTime.load();
  cur.toNightTime = s.toNightTime.load();
  cur.automaticTransmissionTime = s.automaticTransmissionTime.load();
  cur.totalAutomaticTransmissionTime = s.totalAutomaticTransmissionTime.load();
  cur.timeIn24H = s.timeIn24H.load();  // the night time came with the check
  return 1;
}

}  // namespace

int http_start_rider_session() {
  std::lock_guard<std::recursive_mutex> lock(session_lock());
  QLOG_GREEN("Start rider session\n");
  auto& q = http.start_rider_session.request;
  auto& cur = http.start_rider_session.respone;
  const std::string student = http.get_user_info.respone.student_user.code.str();
  const std::string teacher = http.get_user_info.respone.teacher_user.code.str();
  const std::string picture = qor_path(LOGINOUT_PICTURE);

  load_student_counters(student);

  if (const char* why = start_refusal(teacher, student, picture)) {
    cur.message.set(why);
    return 0;
  }

  const std::string lat_text = gps_info.lat.str(), lng_text = gps_info.lon.str();
  // Before another request: the backend may hold the session an earlier,
  // unanswered one opened (a second request would be refused, or open another).
  if (adopt_unanswered_opening(student, teacher) == 1)
    return open_on_device(student, teacher, picture, lat_text, lng_text, true);

  const float lat = static_cast<float>(std::atof(lat_text.c_str()));
  const float lng = static_cast<float>(std::atof(lng_text.c_str()));
  q.username.set(settings().backend_username);
  q.currentUserId.set(settings().backend_caller_id);
  q.seri.set(data_config.seri);
  q.code.set(student);
  q.lat = lat;
  q.lng = lng;
  q.loginType = 1;
  q.time = qor_time_now();
  q.teacherCode.set(teacher);
  q.latTeacherLogin = lat;
  q.lngTeacherLogin = lng;
  q.teacherLoginType = 1;
  q.teacherLoginTime = http.check_login.respone.teacherLoginTime.load();
  q.version.set(get_device_config.version.str());
  q.imei.set("string");
  q.simReal.set("string");
  q.internet = 0;

  if (http_upload_image_authen(picture.c_str(), data_config.seri, student.c_str()) != 1) {
    cur.message.setf(MSG_START_UPLOAD_FAILED,
                     http.upload_image_authen.respone.message.str().c_str());
    return -1;
  }
  q.path.set(http.upload_image_authen.respone.filePath.str());

  // Recorded before the request: a restart that finds this record without the
  // session's own files asks the backend what became of the opening. An
  // earlier attempt whose answer never came keeps its record even when this
  // one is refused (the refusal may be that earlier session).
  const bool earlier_unknown = current_session_opening_exists() == 1;
  current_session_mark_opening(student.c_str(), teacher.c_str());
  int status = backend_start_rider_session();
  if (status == 0 && !earlier_unknown) current_session_clear_opening();
  if (status != 1) return status;
  return open_on_device(student, teacher, picture, lat_text, lng_text, earlier_unknown);
}

int http_adopt_rider_session() {
  std::lock_guard<std::recursive_mutex> lock(session_lock());
  auto& cur = http.start_rider_session.respone;
  const std::string student = http.get_user_info.respone.student_user.code.str();
  const std::string teacher = http.get_user_info.respone.teacher_user.code.str();
  const std::string picture = qor_path(LOGINOUT_PICTURE);
  if (start_refusal(teacher, student, picture) != nullptr) return 0;
  const std::string message = cur.message.str();
  if (adopt_unanswered_opening(student, teacher) != 1) {
    cur.message.set(message);  // the last attempt's reason stands
    return 0;
  }
  return open_on_device(student, teacher, picture, gps_info.lat.str(), gps_info.lon.str(), true);
}

int http_finish_rider_session(int mode) {
  QLOG_GREEN("Finish rider session\n");
  auto& q = http.finish_rider_session.request;
  auto& r = http.finish_rider_session.respone;
  const std::string student = http.get_user_info.respone.student_user.code.str();
  std::string session_id = http.start_rider_session.respone.sessionId.str();
  if (session_id.empty()) session_id = http.check_user_in_session.respone.session.id.str();
  q.code.set(student);
  q.sessionId.set(session_id);
  std::string picture = qor_path(LOGINOUT_PICTURE);

  if (const char* why = finish_refusal(mode, student, picture)) {
    r.message.set(why);
    return 0;
  }

  const std::string lat_text = gps_info.lat.str(), lng_text = gps_info.lon.str();
  float lat = static_cast<float>(std::atof(lat_text.c_str()));
  float lng = static_cast<float>(std::atof(lng_text.c_str()));
  const time_t now = qor_time_now();
  q.seri.set(data_config.seri);
  q.time = now;
  q.isSentGeneral.set("true");
  q.coverReSend.set("false");

  if (mode == 1) {
    // The session's own last position and picture, not the present ones.
    std::string folder;
    std::string login_date = http.start_rider_session.respone.loginDate.str();
    bool have_folder =
        session_folder_path(login_date.c_str(), student.c_str(), session_id.c_str(), &folder) == 0;
    float last_lat = 0, last_lng = 0;
    std::string db = folder + "/" SESSION_DB_NAME;
    if (have_folder && file_exists(db) &&
        get_latest_data_row(db.c_str(), SESSION_TABLE_GPS, &last_lat, &last_lng) == 0) {
      lat = last_lat;
      lng = last_lng;
      QLOG_GREEN("Đóng phiên học: Lấy tọa độ cuối cùng: Lat: %.7f - Lng: %.7f\n", lat, lng);
    } else {
      QLOG_RED("Đóng phiên học: Lấy tọa độ cuối cùng lỗi\n");
    }
    char latest[1024];
    // An empty picture (cut by a full card) is no verification picture.
    if (have_folder && get_latest_file((folder + "/image").c_str(), latest, sizeof latest) == 0 &&
        size_of_file_v2(latest) > 0) {
      picture = latest;
      QLOG_GREEN("Đóng phiên học: Lấy ảnh xác thực cuối cùng: %s", latest);
    } else {
      QLOG_RED("Đóng phiên học: Lấy ảnh xác thực cuối cùng lỗi\n");
      // Without a verification picture or a fresh snapshot the session's own
      // login picture goes, or the close could never be sent.
      if (!file_exists(picture) && have_folder && file_exists(folder + "/login.jpg"))
        picture = folder + "/login.jpg";
    }
  }
  q.lat = lat;
  q.lng = lng;

  // An automatic close with no picture at all (a power cut right after the
  // opening, a session folder gone) goes without a photo: with nothing to
  // upload it could never be sent.
  const bool no_picture = mode == 1 && size_of_file_v2(picture.c_str()) <= 0;
  if (no_picture) {
    QLOG_RED("Đóng phiên học: không có ảnh nào, đóng phiên học không kèm ảnh\n");
    q.path.set("");
  } else if (http_upload_image_authen(picture.c_str(), data_config.seri, student.c_str()) != 1) {
    r.message.setf(MSG_FINISH_UPLOAD_FAILED,
                   http.upload_image_authen.respone.message.str().c_str());
    return -1;
  } else {
    q.path.set(http.upload_image_authen.respone.filePath.str());
  }

  int status = backend_finish_rider_session();
  if (status < 0) return status;
  if (status != 1 && (r.message.equals(MSG_FINISH_SESSION_NOT_FOUND) ||
                      r.message.equals(MSG_FINISH_SESSION_ALREADY_CLOSED))) {
    // Closed at the backend already (an earlier close whose answer was lost):
    // the device closes it too instead of asking for ever.
    QLOG_YELLOW("Phiên học đã đóng trên máy chủ, đóng phiên học trên thiết bị\n");
    status = 1;
  }
  if (status != 1) return status;
  // Only a close the backend accepted counts as closed online: a refused one
  // is still open there and is closed (or re-sent) later.
  session_index_mark_finished(session_id.c_str());

  std::string folder;
  bool have_folder = false;
  if (no_picture) {
    std::string login_date = http.start_rider_session.respone.loginDate.str();
    have_folder =
        session_folder_path(login_date.c_str(), student.c_str(), session_id.c_str(), &folder) == 0;
    if (have_folder) creat_folder(folder.c_str());
  } else {
    have_folder = file_session_picture(student, session_id, picture, "logout.jpg", &folder);
  }
  if (have_folder) {
    const auto& totals = http.fetch_rider_session.respone;
    session_kv rows[] = {
        {"code", student},
        {"name", http.get_user_info.respone.student_user.name.str()},
        {"plate", http.get_objects_linked_qor.response.vehicle.plate.str()},
        {"sessionId", session_id},
        {"lat", lat_text},
        {"lng", lng_text},
        {"seri", data_config.seri},
        {"teacherCode", http.get_user_info.respone.teacher_user.code.str()},
        {"totalTime", fmt("%f", totals.totalTime)},
        {"totalDis", fmt("%f", totals.totalDis)},
        {"time", fmt_long(static_cast<long>(now))},
        {"isSentGeneral", "true"},
        {"coverReSend", "false"},
    };
    session_write_kv_table(folder, SESSION_TABLE_FINISH, rows, sizeof rows / sizeof rows[0]);
  }
  return status;
}
