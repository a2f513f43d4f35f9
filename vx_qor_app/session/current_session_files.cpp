/*
 * Saves the live session figures to two JSON files in the current session folder, loads them back
 * on resume, and keeps a small opening marker holding the student code, teacher code and a time.
 * The writers read shared state (gps_info, http_info, get_device_config) and build text through
 * json_writer; the readers parse each file with cJSON and set a field only when its key is present
 * with the right type and, for numbers, fits the field. read_current_session_data applies the
 * realtime file first and derives the check timers from its restored transmit times before reading
 * the second file. Student times in the file are 60 times the in-memory fields, so each direction
 * converts by 60.
 */
#include "session/current_session_files.h"

#include <cjson/cJSON.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <type_traits>

#include "core/file_function.h"
#include "core/json_file.h"
#include "core/folder_function.h"
#include "core/mdvr_debug.h"
#include "core/variable_mdvr.h"
#include "qor_clock.h"
#include "session/session_paths.h"

namespace {

const char* kRealtimeName = "realtimedata.json";
const char* kNonRealtimeName = "nonrealtimedata.json";

// The documented layout (two-space indent, one key per line) written by hand,
// with cJSON doing the string escaping so any text stays valid JSON.
class json_writer {
 public:
  // Call order is open, the section's keys, close, repeated, then text(); sep and item place the
  // commas so none trails, using first_object_ for sections and first_key_ for keys within the
  // current section.
  json_writer() { out_ = "{\n"; }
  void open(const char* name) {
    sep();
    out_ += "  ";
    quoted(name);
    out_ += ": {\n";
    first_key_ = true;
  }
  void close() {
    // Only the closing brace is written here; the comma before the next section comes from sep.
    out_ += "\n  }";
    first_object_ = false;
  }
  // JSON has no NaN or infinity, so such values are written as 0; fmt is a printf format taking
  // one double, e.g. "%.7f" turns 10.5 into 10.5000000.
  void num(const char* key, const char* fmt, double v) {
    if (!std::isfinite(v)) v = 0;
    char b[64];
    std::snprintf(b, sizeof b, fmt, v);
    raw(key, b);
  }
  void integer(const char* key, long long v) { raw(key, std::to_string(v).c_str()); }
  void boolean(const char* key, bool v) { raw(key, v ? "true" : "false"); }
  void str(const char* key, const std::string& v) {
    item(key);
    quoted(v.c_str());
  }
  // Appends the outer closing brace to a copy, so the writer itself is left unchanged.
  std::string text() const { return out_ + "\n}\n"; }

 private:
  void sep() {
    if (!first_object_) out_ += ",\n";
  }
  void item(const char* key) {
    if (!first_key_) out_ += ",\n";
    first_key_ = false;
    out_ += "    ";
    quoted(key);
    out_ += ": ";
  }
  void raw(const char* key, const char* text) {
    item(key);
    out_ += text;
  }
  // cJSON does the escaping of quotes, backslashes and control characters; if it yields nothing,
  // an empty string literal keeps the output valid JSON.
  void quoted(const char* s) {
    cJSON* j = cJSON_CreateString(s);
    char* p = j != nullptr ? cJSON_PrintUnformatted(j) : nullptr;
    out_ += p != nullptr ? p : "\"\"";
    cJSON_free(p);
    cJSON_Delete(j);
  }
  std::string out_;
  bool first_object_ = true;
  bool first_key_ = true;
};

auto& http = http_info;

// Returns null for a missing or non-regular file, an empty read or text that does not parse; the
// caller must cJSON_Delete the result. At most 1 MiB is read, so a larger file is cut and will
// usually fail to parse.
cJSON* parse_file(const std::string& path) {
  // The files are small; anything past 1 MiB is not ours. The buffer is sized to
  // the file (not the bound) since a resume reads several of them.
  constexpr off_t kMaxFile = 1 << 20;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  std::string buf(static_cast<size_t>(std::min<off_t>(st.st_size, kMaxFile)) + 1, '\0');
  int n = read_text_file(path.c_str(), buf.data(), static_cast<unsigned>(buf.size()));
  if (n <= 0) return nullptr;
  return cJSON_ParseWithLength(buf.data(), static_cast<size_t>(n));
}

// Null-tolerant so that a missing section makes every key inside it read as absent.
const cJSON* member(const cJSON* obj, const char* key) {
  return obj != nullptr ? cJSON_GetObjectItemCaseSensitive(obj, key) : nullptr;
}

// *v is left unchanged when the key is missing or not a number.
bool get_num(const cJSON* obj, const char* key, double* v) {
  const cJSON* j = member(obj, key);
  if (!cJSON_IsNumber(j)) return false;
  *v = j->valuedouble;
  return true;
}

// Whether a stored number converts to T: an integer out of T's range has no
// defined conversion, so a broken or edited file's number is refused instead.
template <typename T>
bool fits(double v) {
  // The bounds are open at min-1 and max+1 because the conversion truncates toward zero: for
  // int16_t, 32767.9 is accepted and becomes 32767, while 32768 is refused.
  if constexpr (std::is_floating_point_v<T>) {
    return true;
  } else {
    return v > static_cast<double>(std::numeric_limits<T>::min()) - 1.0 &&
           v < static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
  }
}

// A must expose value_type, as std::atomic does; a missing, non-numeric or out-of-range value
// leaves the field as it was.
template <typename A>
void apply_num(const cJSON* obj, const char* key, A& field) {
  double v;
  if (get_num(obj, key, &v) && fits<typename A::value_type>(v))
    field = static_cast<typename A::value_type>(v);
}

void apply_bool(const cJSON* obj, const char* key, std::atomic<bool>& field) {
  const cJSON* j = member(obj, key);
  if (cJSON_IsBool(j)) field = cJSON_IsTrue(j);
}

template <size_t N>
void apply_str(const cJSON* obj, const char* key, sync_text<N>& field) {
  const cJSON* j = member(obj, key);
  if (cJSON_IsString(j) && j->valuestring != nullptr) field.set(j->valuestring);
}

// Every key is optional, so a partial file updates only what it contains. Coordinates are held as
// text and are re-formatted here with "%f".
void apply_realtime(const cJSON* root) {
  const cJSON* gnss = member(root, "gnss");
  double v;
  if (get_num(gnss, "lat", &v)) gps_info.lat.setf("%f", v);
  if (get_num(gnss, "lon", &v)) gps_info.lon.setf("%f", v);

  const cJSON* authen = member(root, "authen");
  auto& as = http.auth_status;
  apply_num(authen, "totalVerifyCounter", as.totalVerifyCounter);
  apply_num(authen, "successVerifyCounter", as.successVerifyCounter);
  apply_num(authen, "lastVerifyResult", as.lastVerifyResult);
  apply_bool(authen, "faceDetectionStatus", http.face_recog_status.faceDetectionStatus);
  apply_bool(authen, "faceRecognitionStatus", http.face_recog_status.faceRecognitionStatus);
  // The threshold is held as text, so it is checked against int and formatted with "%d"; 72.9 is
  // stored as "72".
  if (get_num(authen, "recognitionThreshold", &v) && fits<int>(v))
    get_device_config.threshRecog.setf("%d", static_cast<int>(v));
  apply_num(authen, "recognitionCurrentValue", as.recognitionCurrentValue);

  const cJSON* transmit = member(root, "transmit");
  auto& ts = http.data_transmission_status;
  apply_num(transmit, "totalTransmitVerifyCounter", ts.totalVerifyCounter);
  apply_num(transmit, "successTransmitVerifyCounter", ts.successVerifyCounter);
  apply_num(transmit, "lastTimeTransmitVerify", ts.lastTimeVerify);
  apply_num(transmit, "totalTransmitGpsCounter", ts.totalGpsCounter);
  apply_num(transmit, "successTransmitGpsCounter", ts.successGpsCounter);
  apply_num(transmit, "lastTimeTransmitGps", ts.lastTimeGps);

  const cJSON* session = member(root, "session");
  apply_num(session, "totalDis", http.fetch_rider_session.respone.totalDis);
  apply_num(session, "totalTime", http.fetch_rider_session.respone.totalTime);
  // Goes into the start-session field only; the writer falls back to the check-in value whenever
  // this one is not positive.
  apply_num(session, "totalTimeIn24h", http.start_rider_session.respone.timeIn24H);

  const cJSON* warning = member(root, "warning");
  apply_num(warning, "status", http.warning_status.status);
  apply_str(warning, "message", http.warning_status.message);
}

// Restores the student, session and teacher details; each code is also copied into rfid_info so
// both places agree.
void apply_nonrealtime(const cJSON* root) {
  auto& student = http.get_user_info.respone.student_user;
  auto& teacher = http.get_user_info.respone.teacher_user;
  auto& cur = http.start_rider_session.respone;

  if (const cJSON* s = member(root, "student")) {
    apply_str(s, "name", student.name);
    apply_str(s, "birthDay", student.birthDay);
    apply_str(s, "code", student.code);
    const cJSON* code = member(s, "code");
    if (cJSON_IsString(code)) rfid_info.studentCode.set(code->valuestring);
    // Missing numbers count as 0 in the derived course figures.
    double total_time = 0, total_dis = 0, remaining_time = 0, remaining_dis = 0, v = 0;
    bool has_time = get_num(s, "totalTime", &total_time) && fits<long long>(total_time);
    bool has_dis = get_num(s, "totalDis", &total_dis) && fits<long long>(total_dis);
    bool has_remaining_time = get_num(s, "totalRemainingTime", &remaining_time);
    bool has_remaining_dis = get_num(s, "totalRemainingDis", &remaining_dis);
    // Truncates, then divides as integers: 125.9 becomes 125, then 2 minutes.
    if (has_time) student.totalTime = static_cast<float>(static_cast<long long>(total_time) / 60);
    if (has_dis) student.totalDis = static_cast<float>(static_cast<long long>(total_dis));
    if (get_num(s, "totalNightTime", &v)) cur.nightTime = static_cast<float>(v);
    if (get_num(s, "totalAutomaticCarTime", &v))
      cur.automaticTransmissionTime = static_cast<float>(v);
    // Course totals are done plus remaining using the untruncated total: totalTime 150 with
    // totalRemainingTime 30 gives a course time of 3.0 while totalTime becomes 2.
    if (has_remaining_time)
      student.totalCourseTime = static_cast<float>((total_time + remaining_time) / 60.0);
    if (has_remaining_dis) student.totalCourseDis = static_cast<float>(total_dis + remaining_dis);
    apply_str(s, "courseCode", student.courseCode);
    apply_str(s, "driverLicense", student.driverLicense);
  }
  if (const cJSON* s = member(root, "session")) {
    apply_str(s, "id", cur.sessionId);
    apply_str(s, "loginDate", cur.loginDate);
  }
  if (const cJSON* t = member(root, "teacher")) {
    apply_str(t, "name", teacher.name);
    apply_str(t, "birthDay", teacher.birthDay);
    apply_str(t, "code", teacher.code);
    const cJSON* code = member(t, "code");
    if (cJSON_IsString(code)) rfid_info.teacherCode.set(code->valuestring);
  }
}

}  // namespace

// Seconds from last to now, clamped to 0..65535 to fit the 16-bit timers it feeds; a clock that
// moved backwards gives 0, and 70000 s apart gives 65535.
unsigned current_session_elapsed(time_t now, time_t last) {
  if (now <= last) return 0;
  long long d = static_cast<long long>(now) - static_cast<long long>(last);
  return d > 65535 ? 65535u : static_cast<unsigned>(d);
}

// Every section and key is always written, from current values or defaults, so the reader finds a
// complete file.
std::string current_session_realtime_text() {
  json_writer w;
  w.open("gnss");
  // Coordinates are held as text; atof gives 0 for empty or non-numeric text.
  w.num("lat", "%.7f", std::atof(gps_info.lat.str().c_str()));
  w.num("lon", "%.7f", std::atof(gps_info.lon.str().c_str()));
  w.close();

  const auto& as = http.auth_status;
  // Both counters are read once so the ratio uses the same pair; it is a whole percent, e.g. 7 of
  // 9 gives 77, and 0 when nothing was counted.
  uint32_t total = as.totalVerifyCounter, success = as.successVerifyCounter;
  w.open("authen");
  w.integer("totalVerifyCounter", total);
  w.integer("successVerifyCounter", success);
  w.integer("lastVerifyResult", as.lastVerifyResult.load());
  w.integer("successVerifyRatio", total == 0 ? 0 : static_cast<long long>(success) * 100 / total);
  w.boolean("faceDetectionStatus", http.face_recog_status.faceDetectionStatus);
  w.boolean("faceRecognitionStatus", http.face_recog_status.faceRecognitionStatus);
  w.integer("recognitionThreshold", get_device_config.threshRecog.as_int());
  w.integer("recognitionCurrentValue", as.recognitionCurrentValue.load());
  w.close();

  const auto& ts = http.data_transmission_status;
  w.open("transmit");
  w.integer("totalTransmitVerifyCounter", ts.totalVerifyCounter.load());
  w.integer("successTransmitVerifyCounter", ts.successVerifyCounter.load());
  w.integer("lastTimeTransmitVerify", static_cast<long long>(ts.lastTimeVerify.load()));
  w.integer("totalTransmitGpsCounter", ts.totalGpsCounter.load());
  w.integer("successTransmitGpsCounter", ts.successGpsCounter.load());
  w.integer("lastTimeTransmitGps", static_cast<long long>(ts.lastTimeGps.load()));
  w.close();

  float in24h = http.start_rider_session.respone.timeIn24H;
  // !(x > 0) also catches NaN, so a zero, negative or NaN start-session value falls back to the
  // check-in value.
  if (!(in24h > 0)) in24h = http.check_user_in_session.respone.session.timeIn24H;
  w.open("session");
  w.num("totalDis", "%f", http.fetch_rider_session.respone.totalDis);
  w.num("totalTime", "%f", http.fetch_rider_session.respone.totalTime);
  w.num("totalTimeIn24h", "%f", in24h);
  w.close();

  w.open("warning");
  w.integer("status", http.warning_status.status.load());
  w.str("message", http.warning_status.message.str());
  w.close();
  return w.text();
}

std::string current_session_nonrealtime_text() {
  const auto& student = http.get_user_info.respone.student_user;
  const auto& teacher = http.get_user_info.respone.teacher_user;
  const auto& cur = http.start_rider_session.respone;
  const auto& checked = http.check_user_in_session.respone.session;

  float night = cur.nightTime;
  if (!(night > 0)) night = checked.nightTime;
  float automatic = cur.automaticTransmissionTime;
  if (!(automatic > 0)) automatic = checked.automaticTransmissionTime;
  float total_time = student.totalTime, total_dis = student.totalDis;

  json_writer w;
  w.open("student");
  w.str("name", student.name.str());
  w.str("birthDay", student.birthDay.str());
  w.str("code", student.code.str());
  w.str("courseCode", student.courseCode.str());
  w.str("driverLicense", student.driverLicense.str());
  // Undoes the reader's division by 60: an in-memory 2.5 is written as 150.
  w.num("totalTime", "%f", total_time * 60);
  w.num("totalDis", "%f", total_dis);
  w.num("totalNightTime", "%f", night);
  w.num("totalAutomaticCarTime", "%f", automatic);
  // Remaining is course minus done: course 3.0 and done 2.0 give 60 in the file.
  w.num("totalRemainingTime", "%f", (student.totalCourseTime - total_time) * 60);
  w.num("totalRemainingDis", "%f", student.totalCourseDis - total_dis);
  w.close();

  w.open("session");
  w.str("id", cur.sessionId.str());
  w.str("loginDate", cur.loginDate.str());
  w.close();

  w.open("teacher");
  w.str("name", teacher.name.str());
  w.str("birthDay", teacher.birthDay.str());
  w.str("code", teacher.code.str());
  w.close();
  return w.text();
}

// The second file is written even when the first fails; -1 if either write failed.
int write_current_session_data() {
  QLOG_GREEN("Write current session data\n");
  std::string folder = current_session_folder();
  creat_folder(folder.c_str());
  int rc = 0;
  if (safe_write_json((folder + "/" + kRealtimeName).c_str(),
                      current_session_realtime_text().c_str()) != 0)
    rc = -1;
  if (safe_write_json((folder + "/" + kNonRealtimeName).c_str(),
                      current_session_nonrealtime_text().c_str()) != 0)
    rc = -1;
  return rc;
}

// A missing realtime file returns -1 with nothing changed, but a missing non-realtime file returns
// -1 after the realtime values and timers were already applied.
int read_current_session_data() {
  std::string folder = current_session_folder();
  cJSON* rt = parse_file(folder + "/" + kRealtimeName);
  if (rt == nullptr) return -1;
  apply_realtime(rt);
  cJSON_Delete(rt);

  // Where the cycles stand now, as if the application had kept running. A
  // session that has not closed a cycle yet (no stored time) is in its first
  // cycle: resume it at 290 s so the first check comes at once and no missed
  // cycles are counted.
  time_t now = qor_time_now();
  time_t last_verify = http.data_transmission_status.lastTimeVerify;
  // Example: a last check 120 s ago sets the timer to 120; after a very long stop
  // current_session_elapsed caps it at 65535.
  http.auth_status.check_auth_timer =
      static_cast<uint16_t>(last_verify > 0 ? current_session_elapsed(now, last_verify) : 290);
  // Any value from 10 on means "a record is due"; keep it at 10 so the tick
  // fires at once after a long stop.
  time_t last_gps = http.data_transmission_status.lastTimeGps;
  unsigned gps_elapsed = last_gps > 0 ? current_session_elapsed(now, last_gps) : 10;
  // Example: a last GPS record 4 s ago gives 4, and 300 s ago gives 10.
  rabbitmq_info.gps.timer = static_cast<uint16_t>(gps_elapsed > 10 ? 10 : gps_elapsed);

  cJSON* nrt = parse_file(folder + "/" + kNonRealtimeName);
  if (nrt == nullptr) return -1;
  apply_nonrealtime(nrt);
  cJSON_Delete(nrt);
  return 0;
}

int remove_current_session_data() {
  std::string folder = current_session_folder();
  // A missing folder counts as nothing to remove and returns 0.
  if (access(folder.c_str(), F_OK) != 0) return 0;
  return clear_folder(folder.c_str());
}

namespace {

std::string opening_path() {
  return current_session_folder() + "/opening.json";
}

}  // namespace

// Records which student and teacher opened the session and when; a null code is stored as an empty
// string. Returns -1 if cJSON cannot print the object.
int current_session_mark_opening(const char* studentCode, const char* teacherCode) {
  creat_folder(current_session_folder().c_str());
  cJSON* o = cJSON_CreateObject();
  cJSON_AddStringToObject(o, "student", studentCode != nullptr ? studentCode : "");
  cJSON_AddStringToObject(o, "teacher", teacherCode != nullptr ? teacherCode : "");
  cJSON_AddNumberToObject(o, "time", static_cast<double>(qor_time_now()));
  char* text = cJSON_Print(o);
  int rc = text != nullptr ? safe_write_json(opening_path().c_str(), text) : -1;
  cJSON_free(text);
  cJSON_Delete(o);
  return rc;
}

// Returns 0 only when both codes are strings; a null object, or a code missing or not a string,
// gives -1 and leaves both outputs unchanged.
int current_session_read_opening(std::string* studentCode, std::string* teacherCode) {
  cJSON* o = read_small_json_file(opening_path().c_str());
  const cJSON* st = cJSON_GetObjectItemCaseSensitive(o, "student");
  const cJSON* te = cJSON_GetObjectItemCaseSensitive(o, "teacher");
  int rc = cJSON_IsString(st) && cJSON_IsString(te) ? 0 : -1;
  if (rc == 0) {
    if (studentCode != nullptr) *studentCode = st->valuestring;
    if (teacherCode != nullptr) *teacherCode = te->valuestring;
  }
  cJSON_Delete(o);
  return rc;
}

int current_session_opening_exists() {
  return access(opening_path().c_str(), F_OK) == 0 ? 1 : 0;
}

int current_session_clear_opening() {
  std::string p = opening_path();
  // An absent marker counts as already cleared and returns 0.
  if (access(p.c_str(), F_OK) != 0) return 0;
  return unlink(p.c_str()) == 0 ? 0 : -1;
}

// 0 when the marker or its time is missing or not a number; a stored fraction is cut to whole
// seconds.
time_t current_session_opening_time() {
  cJSON* o = read_small_json_file(opening_path().c_str());
  const cJSON* t = cJSON_GetObjectItemCaseSensitive(o, "time");
  time_t v = cJSON_IsNumber(t) ? static_cast<time_t>(t->valuedouble) : 0;
  cJSON_Delete(o);
  return v;
}
