/*
 * Defines the two shared exchange records and clears or copies their members one field at a time.
 * A small set of overloaded zero_one helpers clears one field by its kind: texts through clear(),
 * atomics by storing a zero value, arrays element by element and nested records through their own
 * zero_fill. zero_all applies zero_one to each field it is given, and each public zero_fill lists
 * the fields of one record. copy_one and copy_record copy broker records the same way, because
 * records holding mutexes and atomics cannot be assigned or memset as a whole.
 */
#include "core/variable_http.h"

var_http_api http_info;
var_rabbitmq rabbitmq_info;

namespace {

template <size_t N>
void zero_one(sync_text<N>& t) {
  t.clear();
}
template <typename T>
void zero_one(std::atomic<T>& a) {
  // Relaxed ordering: each field is cleared on its own, with no ordering against the other fields.
  a.store(T{}, std::memory_order_relaxed);
}
template <typename T, size_t N>
void zero_one(T (&arr)[N]) {
  // Arrays recurse element by element, so authenImages[6] has each of its six texts cleared.
  for (auto& x : arr) zero_one(x);
}
// Nested records go through their own zero_fill.
template <typename T>
auto zero_one(T& rec) -> decltype(zero_fill(rec)) {
  zero_fill(rec);
}

// The comma fold clears the fields left to right in the order the caller lists them.
template <typename... F>
void zero_all(F&... f) {
  (zero_one(f), ...);
}

template <size_t N>
void copy_one(sync_text<N>& d, const sync_text<N>& s) {
  // The source text is read out whole with str() and then written with set(), so each side is
  // locked separately and never both at once.
  d.set(s.str());
}
template <typename T>
void copy_one(std::atomic<T>& d, const std::atomic<T>& s) {
  // Each number or flag is copied as a single relaxed load and store; another thread may see the
  // destination half-copied.
  d.store(s.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // namespace

void zero_fill(var_rfid_s& r) {
  // The two login codes are cleared together with the card request and data fields.
  zero_all(r.teacherLoginByRfid, r.teacherCode, r.studentLoginByRfid, r.studentCode, r.writeRequest,
           r.writeData, r.readData);
}

void zero_fill(var_http_api_get_user_info_request_s& r) {
  zero_all(r.username, r.currentUserId, r.seri, r.codeOrIdNo, r.idCard, r.seriCard);
}

void zero_fill(var_http_api_get_user_info_respone_user_s& r) {
  zero_all(r.id, r.loginDate, r.name, r.birthDay, r.code, r.avatarId, r.gender, r.phoneNumber,
           r.address, r.courseCode, r.driverLicense, r.driverNo, r.userType, r.idCard, r.totalTime,
           r.totalDis, r.totalCourseTime, r.totalCourseDis, r.authenImages);
}

void zero_fill(var_http_api_get_user_info_respone_s& r) {
  // teacher_user and student_user go through their own zero_fill, which also clears the six
  // authenImages texts.
  zero_all(r.status, r.message, r.isStudent, r.teacher_user, r.student_user);
}

void zero_fill(var_http_api_get_user_info_s& r) {
  zero_all(r.request, r.respone);
}

void zero_fill(var_http_api_check_login_s& r) {
  // The request and answer parts of this record have no zero_fill of their own, so their fields
  // are named here one by one.
  zero_all(r.request.seri, r.request.userCode, r.respone.canLogin, r.respone.message,
           r.respone.teacherLoginTime);
}

void zero_fill(var_http_api_start_rider_session_request_s& r) {
  zero_all(r.username, r.currentUserId, r.seri, r.code, r.lat, r.lng, r.loginType, r.time, r.path,
           r.teacherCode, r.latTeacherLogin, r.lngTeacherLogin, r.teacherLoginType,
           r.teacherLoginTime, r.version, r.imei, r.simReal, r.internet);
}

void zero_fill(var_http_api_start_rider_session_respone_s& r) {
  zero_all(r.status, r.message, r.sessionId, r.nightTime, r.fromNightTime, r.toNightTime,
           r.automaticTransmissionTime, r.totalAutomaticTransmissionTime, r.timeIn24H, r.loginDate);
}

void zero_fill(var_http_api_start_rider_session_s& r) {
  zero_all(r.request, r.respone);
}

void zero_fill(var_http_api_finish_rider_session_s& r) {
  auto& q = r.request;
  // finish_abnormal is cleared as well, so a pending automatic close request is dropped.
  zero_all(r.finish_abnormal, q.code, q.sessionId, q.lat, q.lng, q.seri, q.path, q.time,
           q.isSentGeneral, q.coverReSend, q.imei, r.respone.status, r.respone.message);
}

void zero_fill(var_http_api_check_user_in_session_session_s& r) {
  zero_all(r.id, r.studentCode, r.plateSlug, r.seri, r.teacherCode, r.teacherName, r.totalDis,
           r.totalTime, r.totalVerifyCounter, r.successVerifyCounter, r.loginDate, r.nightTime,
           r.fromNightTime, r.toNightTime, r.automaticTransmissionTime,
           r.totalAutomaticTransmissionTime, r.timeIn24H, r.lastAuthenTime, r.totalGps,
           r.totalAuthen);
}

void zero_fill(var_http_api_check_user_in_session_s& r) {
  zero_all(r.request.usercode, r.respone.status, r.respone.message, r.respone.session);
}

void zero_fill(var_http_api_upload_image_authen_s& r) {
  auto& q = r.request;
  zero_all(q.File, q.Seri, q.UserCode, q.Confidence, q.Username, q.CurrentUserId, r.respone.status,
           r.respone.message, r.respone.filePath);
}

void zero_fill(var_http_api_data_transmission_status_s& r) {
  zero_all(r.totalVerifyCounter, r.successVerifyCounter, r.lastTimeVerify, r.totalGpsCounter,
           r.successGpsCounter, r.lastTimeGps);
}

void zero_fill(var_http_api_auth_status_s& r) {
  zero_all(r.check_auth_success_cnt, r.check_auth_first_time, r.check_auth_timer,
           r.totalVerifyCounter, r.successVerifyCounter, r.lastVerifyResult,
           r.recognitionCurrentValue);
}

void zero_fill(var_http_api_fetch_rider_session_s& r) {
  auto& q = r.request;
  auto& a = r.respone;
  // Clearing session_created marks that no session is open.
  zero_all(r.session_created, q.username, q.currentUserId, q.sessionId, q.code, a.status, a.message,
           a.totalDis, a.totalTime, a.totalTimeIn24h);
}

void zero_fill(var_http_api_check_missdata_session_s& r) {
  auto& q = r.request;
  // Both call_api and the mode-2 request text are dropped, cancelling any pending missing-data
  // check.
  zero_all(r.call_api, r.buffer, q.username, q.currentUserId, q.sessionId, q.studentCode, q.time);
}

void zero_fill(var_http_api_warning_type_info_s& r) {
  zero_all(r.status, r.timer);
}

void zero_fill(var_rabbit_mq_gps_s& r) {
  zero_all(r.timer, r.call_api, r.Time, r.Status, r.UserCode, r.Dir, r.Dis, r.Lat, r.Lng, r.Vel,
           r.GpsStatus, r.GsmStatus, r.Seri, r.Sent, r.TeacherCode, r.SessionId);
}

void zero_fill(var_rabbit_mq_auth_s& r) {
  zero_all(r.timer, r.call_api, r.Time, r.Seri, r.UserCode, r.Status, r.FilePath, r.Lat, r.Lng,
           r.Dis, r.TeacherCode, r.SessionId, r.Sent, r.FilePathLocal, r.Speed);
}

void reset_session_exchange() {
  // Members not listed here, such as check_login, auth_status, device_status and warning_status,
  // keep their values.
  zero_fill(rfid_info);
  zero_fill(http_info.get_user_info);
  zero_fill(http_info.start_rider_session);
  zero_fill(http_info.check_user_in_session);
  zero_fill(http_info.fetch_rider_session);
  zero_fill(http_info.finish_rider_session);
}

void copy_record(var_rabbit_mq_gps_s& d, const var_rabbit_mq_gps_s& s) {
  // The timer and call_api request flag are copied along with the data, so the storage copy
  // carries the live record's state.
  copy_one(d.timer, s.timer);
  copy_one(d.call_api, s.call_api);
  copy_one(d.Time, s.Time);
  copy_one(d.Status, s.Status);
  copy_one(d.UserCode, s.UserCode);
  copy_one(d.Dir, s.Dir);
  copy_one(d.Dis, s.Dis);
  copy_one(d.Lat, s.Lat);
  copy_one(d.Lng, s.Lng);
  copy_one(d.Vel, s.Vel);
  copy_one(d.GpsStatus, s.GpsStatus);
  copy_one(d.GsmStatus, s.GsmStatus);
  copy_one(d.Seri, s.Seri);
  copy_one(d.Sent, s.Sent);
  copy_one(d.TeacherCode, s.TeacherCode);
  copy_one(d.SessionId, s.SessionId);
}

void copy_record(var_rabbit_mq_auth_s& d, const var_rabbit_mq_auth_s& s) {
  // Fields are copied in the same order as in the gps overload, so the storage copy is filled the
  // same way.
  copy_one(d.timer, s.timer);
  copy_one(d.call_api, s.call_api);
  copy_one(d.Time, s.Time);
  copy_one(d.Seri, s.Seri);
  copy_one(d.UserCode, s.UserCode);
  copy_one(d.Status, s.Status);
  copy_one(d.FilePath, s.FilePath);
  copy_one(d.Lat, s.Lat);
  copy_one(d.Lng, s.Lng);
  copy_one(d.Dis, s.Dis);
  copy_one(d.TeacherCode, s.TeacherCode);
  copy_one(d.SessionId, s.SessionId);
  copy_one(d.Sent, s.Sent);
  copy_one(d.FilePathLocal, s.FilePathLocal);
  copy_one(d.Speed, s.Speed);
}
