#include "telemetry/rabbitmq_publish.h"

#include <atomic>
#include <cstdlib>
#include <string>

#include "core/mdvr_debug.h"
#include "core/qor_thread.h"
#include "core/update_time.h"
#include "core/variable_mdvr.h"
#include "positioning/gps_distance.h"
#include "qor_clock.h"
#include "qor_root.h"
#include "session/backend_client.h"
#include "session/data_storage.h"
#include "session/session_paths.h"
#include "telemetry/backup_image_authen.h"
#include "telemetry/rabbitmq_api.h"
#include "telemetry/rabbitmq_body.h"

namespace {

constexpr int kGpsCycle = 10;
constexpr int kAuthCycle = 300;
constexpr size_t kFilePathMax = 255;

// The previous published point of one publisher. It belongs to a session: the
// first record of a new session measures from that session's first point.
struct prev_point {
  bool valid = false;
  float lat = 0;
  float lng = 0;
  std::string session;
};

prev_point g_gps_prev;   // GNSS publisher thread only
prev_point g_auth_prev;  // verification publisher thread only

std::atomic<unsigned long long> g_delivered{0};
std::atomic<time_t> g_inflight_gps{0};
std::atomic<time_t> g_inflight_auth{0};

int publish(const char* key, const std::string& body) {
  if (rabbitmq_publish_data(key, body.c_str()) != 0) return -1;
  g_delivered.fetch_add(1);
  return 0;
}

// The session's distance starts at its first fix: before it the receiver's
// position is no place at all (0, 0), and measuring from it would add
// thousands of kilometres.
float step_distance(prev_point& p, float lat, float lng, bool fix, const std::string& session) {
  if (p.session != session) {
    p.valid = false;
    p.session = session;
  }
  if (!p.valid) {
    if (!fix) return 0.0f;
    p.valid = true;
    p.lat = lat;
    p.lng = lng;
  }
  float dis = fix ? static_cast<float>(haversine_distance(p.lat, p.lng, lat, lng)) : 0.0f;
  // Also without a fix: the receiver keeps its last position meanwhile.
  p.lat = lat;
  p.lng = lng;
  return dis;
}

// The open session's id: the one opened here, else the one resumed from the backend.
std::string session_id() {
  std::string sid = http_info.start_rider_session.respone.sessionId.str();
  if (sid.empty()) sid = http_info.check_user_in_session.respone.session.id.str();
  return sid;
}

// The time the one-second timer asked for the record (`asked`, 0: now),
// snapped to the grid of `cycle` seconds that starts at the session's start.
// The tick's own time, not the publisher's: a publisher running late near the
// middle between two grid points would put two records on one point.
time_t record_time(int cycle, time_t asked) {
  time_t now = asked > 0 ? asked : get_local_unix_time();
  std::string start = http_info.start_rider_session.respone.loginDate.str();
  if (start.empty()) start = http_info.check_user_in_session.respone.session.loginDate.str();
  if (start.empty()) return now;
  return sync_time_to_cycle(now, parse_iso8601_to_unix_v2(start.c_str()), cycle);
}

// The student a record of the open session carries: the logged-in one, or,
// after a student logout during the session, the session's own student, so
// the record still reaches the broker with a code and is stored in the
// session's folder.
std::atomic<bool> g_logout_noted{false};

std::string record_student() {
  std::string code = rfid_info.studentCode.str();
  if (!code.empty()) {
    g_logout_noted.store(false);
    return code;
  }
  code = http_info.get_user_info.respone.student_user.code.str();
  if (code.empty()) code = http_info.check_user_in_session.respone.session.studentCode.str();
  if (!g_logout_noted.exchange(true))
    QLOG_YELLOW("Học viên đã đăng xuất trong phiên học: bản ghi được gửi và lưu với mã học viên "
                "của phiên (%s)\n",
                code.c_str());
  return code;
}

float text_value(const sync_text<16>& t) {
  return static_cast<float>(std::atof(t.str().c_str()));
}

bool backend_reachable() {
  return http_info.device_status.server.load() == 1;
}

void* rabbitmq_publish_gps_process(void*) {
  for (;;) {
    rabbitmq_publish_gps_duty();
    qor_sleep_ms(1000);
  }
  return nullptr;
}

void* rabbitmq_publish_auth_process(void*) {
  for (;;) {
    rabbitmq_publish_auth_duty();
    qor_sleep_ms(1000);
  }
  return nullptr;
}

}  // namespace

namespace {

// The live GNSS record built in rabbitmq_info.gps (Sent 0).
void build_gps_record() {
  QLOG_PLAIN("CGNSSINFO: %s\n", gps_info.at_response.str().c_str());
  auto& g = rabbitmq_info.gps;
  g.Time.store(record_time(kGpsCycle, http_info.data_transmission_status.lastTimeGps.load()));
  g.Status.set("0001");
  g.UserCode.set(record_student());
  g.Dir.set("null");
  float lat = text_value(gps_info.lat);
  float lng = text_value(gps_info.lon);
  g.Lat.store(lat);
  g.Lng.store(lng);
  g.Vel.store(text_value(gps_info.speed));
  int fix = gps_info.status.load();
  std::string sid = session_id();
  g.Dis.store(step_distance(g_gps_prev, lat, lng, fix != 0, sid));
  g.GpsStatus.store(fix);
  g.GsmStatus.store(-1);
  g.Seri.set(data_config.seri);
  g.Sent.store(0);
  g.TeacherCode.set(rfid_info.teacherCode.str());
  g.SessionId.set(sid);
}

// Publishes the record as built; Sent = 1 on the broker's confirmation.
int publish_gps_record() {
  auto& g = rabbitmq_info.gps;
  std::string body =
      rabbitmq_gps_body(g.Time.load(), g.Status.str().c_str(), g.UserCode.str().c_str(),
                        g.Dir.str().c_str(), g.Dis.load(), g.Lat.load(), g.Lng.load(), g.Vel.load(),
                        g.GpsStatus.load(), g.GsmStatus.load(), g.Seri.str().c_str(), g.Sent.load(),
                        g.TeacherCode.str().c_str(), g.SessionId.str().c_str());
  QLOG_PLAIN("Dữ liệu GPS đẩy RabbitMQ: %s\n", body.c_str());

  if (backend_reachable() && publish(RABBITMQ_KEY_GPS, body) == 0) {
    QLOG_GREEN("Đẩy GPS lên RabbitMQ thành công\n");
    g.Sent.store(1);
    return 0;
  }
  QLOG_RED("Đẩy GPS lên RabbitMQ thất bại\n");
  return -1;
}

// The live verification record built in rabbitmq_info.auth (Sent 0, no
// server path yet).
void build_auth_record() {
  auto& a = rabbitmq_info.auth;
  a.Time.store(record_time(kAuthCycle, http_info.data_transmission_status.lastTimeVerify.load()));
  a.Seri.set(data_config.seri);
  a.UserCode.set(record_student());
  a.Status.setf("%d", static_cast<int>(http_info.auth_status.lastVerifyResult.load()));
  a.FilePath.set("");
  float lat = text_value(gps_info.lat);
  float lng = text_value(gps_info.lon);
  a.Lat.store(lat);
  a.Lng.store(lng);
  a.Speed.store(text_value(gps_info.speed));
  std::string sid = session_id();
  a.Dis.store(step_distance(g_auth_prev, lat, lng, gps_info.status.load() != 0, sid));
  a.TeacherCode.set(rfid_info.teacherCode.str());
  a.SessionId.set(sid);
  a.Sent.store(0);
  a.FilePathLocal.set(std::string(QOR_TMP_DIR) + "/auth.jpg");
}

// Uploads the photo and publishes the record as built; Sent = 1 on the
// broker's confirmation.
int publish_auth_record() {
  auto& a = rabbitmq_info.auth;
  std::string student = a.UserCode.str();
  // The board path goes into the record; the upload reads the file under the root.
  std::string photo = std::string(QOR_TMP_DIR) + "/auth.jpg";
  int upload = http_upload_image_authen(qor_path(photo).c_str(), data_config.seri, student.c_str());
  // Only this upload's answer names the photo; a failed one must not leave the
  // path of an earlier picture in the record.
  a.FilePath.set(upload == 1 ? http_info.upload_image_authen.respone.filePath.str()
                             : std::string());

  std::string body = rabbitmq_auth_body(
      false, a.Time.load(), a.Seri.str().c_str(), a.UserCode.str().c_str(), a.Status.str().c_str(),
      a.FilePath.str().c_str(), a.Lat.load(), a.Lng.load(), a.Dis.load(),
      a.TeacherCode.str().c_str(), a.SessionId.str().c_str(), a.Sent.load(),
      a.FilePathLocal.str().c_str(), a.Speed.load());
  QLOG_PLAIN("Dữ liệu Xác thực đẩy RabbitMQ: %s\n", body.c_str());

  if (upload == 1 && backend_reachable() && publish(RABBITMQ_KEY_AUTHEN, body) == 0) {
    QLOG_GREEN("Đẩy dữ liệu Xác thực lên RabbitMQ thành công\n");
    a.Sent.store(1);
    return 0;
  }
  QLOG_RED("Đẩy dữ liệu Xác thực lên RabbitMQ thất bại\n");
  return -1;
}

}  // namespace

int RabbitMQ_Publish_Gps() {
  build_gps_record();
  return publish_gps_record();
}

int RabbitMQ_Publish_Auth() {
  build_auth_record();
  return publish_auth_record();
}

int RabbitMQ_Backup_Gps(time_t Time, const char* Status, const char* UserCode, const char* Dir,
                        float Dis, float Lat, float Lng, float Vel, int GpsStatus, int GsmStatus,
                        const char* Seri, uint8_t Sent, const char* TeacherCode,
                        const char* SessionId) {
  std::string body = rabbitmq_gps_body(Time, Status, UserCode, Dir, Dis, Lat, Lng, Vel, GpsStatus,
                                       GsmStatus, Seri, Sent, TeacherCode, SessionId);
  QLOG_PLAIN("Dữ liệu GPS đẩy lại RabbitMQ: %s\n", body.c_str());
  if (backend_reachable() && publish(RABBITMQ_KEY_GPS, body) == 0) {
    QLOG_GREEN("Đẩy lại dữ liệu GPS lên RabbitMQ thành công\n");
    return 0;
  }
  QLOG_RED("Đẩy lại dữ liệu GPS lên RabbitMQ thất bại\n");
  return -1;
}

int rabbitmq_resend_auth(time_t Time, const char* Seri, const char* UserCode, const char* Status,
                         float Lat, float Lng, float Dis, const char* TeacherCode,
                         const char* SessionId, const char* FilePathLocal, float Speed,
                         std::string* server_path, bool* uploaded) {
  std::string local_path;
  std::string& file_path = server_path != nullptr ? *server_path : local_path;
  if (uploaded != nullptr) *uploaded = false;
  int upload = 1;
  if (file_path.empty()) {
    upload = backup_image_authen_upload(FilePathLocal, UserCode, &file_path);
    if (upload == 1 && uploaded != nullptr) *uploaded = true;
  }
  if (upload != 1) {
    backup_photo_state state = backup_photo_check(FilePathLocal, nullptr);
    if (state == backup_photo_state::missing) {
      // The photo is gone: the record itself still goes out, without a server
      // path rather than with another record's.
      upload = 1;
      file_path.clear();
    } else if (state == backup_photo_state::refused) {
      // A path this device may not send from is no success: the record stays
      // unsent on the card.
      QLOG_RED("Đẩy lại dữ liệu Xác thực: đường dẫn ảnh không hợp lệ, không gửi bản ghi\n");
      return -1;
    }
  }
  if (file_path.size() > kFilePathMax) file_path.resize(kFilePathMax);

  std::string body =
      rabbitmq_auth_body(true, Time, Seri, UserCode, Status, file_path.c_str(), Lat, Lng, Dis,
                         TeacherCode, SessionId, 0, FilePathLocal, Speed);  // always sent as 0
  QLOG_PLAIN("Dữ liệu Xác thực đẩy lại RabbitMQ: %s\n", body.c_str());
  if (upload == 1 && backend_reachable() && publish(RABBITMQ_KEY_AUTHEN, body) == 0) {
    QLOG_GREEN("Đẩy lại dữ liệu Xác thực lên RabbitMQ thành công\n");
    return 0;
  }
  QLOG_RED("Đẩy lại dữ liệu Xác thực lên RabbitMQ thất bại\n");
  // No usable answer to the upload: the backend is away, not the record at fault.
  return upload == -1 ? RABBITMQ_RESEND_UPLOAD_FAILED : -1;
}

int RabbitMQ_Backup_Auth(time_t Time, const char* Seri, const char* UserCode, const char* Status,
                         float Lat, float Lng, float Dis, const char* TeacherCode,
                         const char* SessionId, uint8_t /*Sent*/, const char* FilePathLocal,
                         float Speed) {
  return rabbitmq_resend_auth(Time, Seri, UserCode, Status, Lat, Lng, Dis, TeacherCode, SessionId,
                              FilePathLocal, Speed, nullptr, nullptr) == 0
             ? 0
             : -1;
}

int rabbitmq_publish_gps_duty() {
  if (http_info.fetch_rider_session.session_created.load() != 1 ||
      rabbitmq_info.gps.call_api.load() != 1)
    return 0;
  auto& counters = http_info.data_transmission_status;
  auto& g = rabbitmq_info.gps;
  build_gps_record();
  // Marked in flight before it is filed, so the re-send never finds the row
  // without the mark. Filed (Sent 0) before it leaves: a record at the broker
  // is always on the card.
  g_inflight_gps.store(g.Time.load());
  std::string folder;
  data_storage_file_gps(g, &folder);
  if (publish_gps_record() == 0) {
    counters.successGpsCounter.fetch_add(1);
    data_storage_mark_sent(SESSION_TABLE_GPS, folder, g.Time.load());
  }
  g_inflight_gps.store(0);
  counters.totalGpsCounter.fetch_add(1);
  g.call_api.store(0);
  http_fetch_rider_session();
  return 1;
}

int rabbitmq_publish_auth_duty() {
  if (http_info.fetch_rider_session.session_created.load() != 1 ||
      rabbitmq_info.auth.call_api.load() != 1)
    return 0;
  auto& counters = http_info.data_transmission_status;
  auto& a = rabbitmq_info.auth;
  build_auth_record();
  // One verdict per cycle slot: a cycle closed again in a slot that already
  // has its record (a restart recovered inside it) makes no second one.
  if (data_storage_has_record(SESSION_TABLE_AUTH, a.UserCode.str(), a.SessionId.str(),
                              a.Time.load())) {
    QLOG_YELLOW("Chu kỳ xác thực %ld đã có kết quả, không tạo bản ghi thứ hai\n",
                static_cast<long>(a.Time.load()));
    a.call_api.store(0);
    return 1;
  }
  // In flight before it is filed (as the GNSS record); the cycle's verdict is
  // on the card before the photo upload and the publish.
  g_inflight_auth.store(a.Time.load());
  std::string folder;
  data_storage_file_auth(a, &folder);
  if (publish_auth_record() == 0) {
    counters.successVerifyCounter.fetch_add(1);
    data_storage_mark_sent(SESSION_TABLE_AUTH, folder, a.Time.load());
  }
  // The photo is at the backend: a later re-send publishes without uploading it again.
  data_storage_keep_upload(folder, a.Time.load(), a.FilePath.str());
  g_inflight_auth.store(0);
  counters.totalVerifyCounter.fetch_add(1);
  a.call_api.store(0);
  return 1;
}

unsigned long long rabbitmq_delivered_count() {
  return g_delivered.load();
}

time_t rabbitmq_inflight_time(int auth) {
  return auth != 0 ? g_inflight_auth.load() : g_inflight_gps.load();
}

int create_rabbitmq_publish_gps_thread() {
  return qor_thread_start("rmq_gps", rabbitmq_publish_gps_process) == 0 ? 0 : -1;
}

int create_rabbitmq_publish_auth_thread() {
  return qor_thread_start("rmq_auth", rabbitmq_publish_auth_process) == 0 ? 0 : -1;
}
