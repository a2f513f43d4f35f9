/*
 * Makes the device's backend calls. Each call builds a JSON body (or a multipart form, or a GET
 * query), posts it through backend_post_json or backend_perform into a fixed-size answer buffer,
 * parses the reply with cJSON and copies the recognised members into the shared http_info mirrors.
 * Some values also go into rfid_info or SQLite rows. Each call that writes a mirror holds its own
 * mutex for the whole call. The take_* helpers write a field only when the member is present with
 * the right type, so an absent member keeps the old value unless the call cleared it first. Most
 * calls return -1 when the reply is not JSON, and otherwise the "status" or 0.
 */
#include "session/backend_client.h"

#include <cjson/cJSON.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/convert_data_type.h"
#include "core/device_para.h"
#include "core/file_function.h"
#include "core/mdvr_debug.h"
#include "core/settings.h"
#include "core/sql_info_device.h"
#include "core/variable_mdvr.h"
#include "qor_root.h"
#include "session/backend_body.h"
#include "session/backend_http.h"
#include "session/session_paths.h"

namespace {

// Calls that write the same mirror take turns.
std::mutex m_user_info, m_check_login, m_upload, m_start, m_finish, m_check_session, m_fetch,
    m_missdata, m_linked, m_device_config;

// The same constant also goes into max_time_s for the device-config GET, so these limits are in
// seconds: 15 for most calls, 5 for device calls and 2 for the periodic session fetch.
constexpr int kLimit15 = 15;
constexpr int kLimit5 = 5;
constexpr int kLimit2 = 2;

// A heap answer buffer of the call's documented size.
struct answer {
  // The buffer is zero-filled, so an answer the call never writes reads as empty text. Parsing
  // empty text yields a null root, and the caller returns -1.
  explicit answer(unsigned n) : buf(n, '\0') {}
  char* data() { return buf.data(); }
  unsigned size() const { return static_cast<unsigned>(buf.size()); }
  const char* text() const { return buf.data(); }
  std::vector<char> buf;
};

struct json_doc {
  // root is null when the text is not valid JSON. Every caller checks it before reading members.
  // Copying is disabled so the tree is deleted exactly once.
  explicit json_doc(const char* text) : root(cJSON_Parse(text)) {}
  ~json_doc() { cJSON_Delete(root); }
  json_doc(const json_doc&) = delete;
  json_doc& operator=(const json_doc&) = delete;
  cJSON* root;
};

const cJSON* item(const cJSON* o, const char* key) {
  // Accepts a null object, so lookups can be chained, as in item(item(root, "user"),
  // "authenImages"), when an outer member is missing. Key matching is case-sensitive.
  return o != nullptr ? cJSON_GetObjectItemCaseSensitive(o, key) : nullptr;
}

const char* text_of(const cJSON* o, const char* key) {
  const cJSON* it = item(o, key);
  // The pointer belongs to the parse tree and is valid only while its json_doc lives, so values
  // are copied into the mirrors before returning.
  return cJSON_IsString(it) && it->valuestring != nullptr ? it->valuestring : nullptr;
}

// An identifier from the backend (sample, avatar) names files and URLs here:
// only a non-empty text of letters, digits, "_" and "-" is one. Anything else
// is missing (logged when it was there but unusable).
const char* identifier_value(const cJSON* it, const char* what) {
  // A missing member, a JSON null and an empty string are all quietly "missing". Only a present
  // but unusable value (not a string, or failing session_code_valid) is logged.
  if (it == nullptr || cJSON_IsNull(it)) return nullptr;
  const char* s = cJSON_IsString(it) ? it->valuestring : nullptr;
  if (s != nullptr && s[0] == '\0') return nullptr;
  if (s == nullptr || session_code_valid(s) == 0) {
    QLOG_RED("Mã định danh không hợp lệ từ máy chủ: %s\n", what);
    return nullptr;
  }
  return s;
}

const char* backend_identifier(const cJSON* o, const char* key) {
  return identifier_value(item(o, key), key);
}

template <size_t N>
void take_str(const cJSON* o, const char* key, sync_text<N>& dst) {
  // A member that is missing or not a string leaves dst unchanged.
  if (const char* s = text_of(o, key)) dst.set(s);
}

// Integer value ("valueint") into any numeric field.
template <typename T>
void take_int(const cJSON* o, const char* key, std::atomic<T>& dst) {
  const cJSON* it = item(o, key);
  // cJSON's valueint is the number truncated to int, so 12.7 arrives as 12. Use take_real where
  // fractions matter.
  if (cJSON_IsNumber(it)) dst.store(static_cast<T>(it->valueint));
}

template <typename T>
void take_real(const cJSON* o, const char* key, std::atomic<T>& dst) {
  const cJSON* it = item(o, key);
  // valuedouble keeps fractions, so 12.7 arrives as 12.7.
  if (cJSON_IsNumber(it)) dst.store(static_cast<T>(it->valuedouble));
}

void take_bool(const cJSON* o, const char* key, std::atomic<bool>& dst) {
  const cJSON* it = item(o, key);
  // Only a JSON true or false is taken. A 0 or 1 number leaves dst unchanged.
  if (cJSON_IsBool(it)) dst.store(cJSON_IsTrue(it));
}

// The "status" number, 0 when missing or not a number.
int status_of(const cJSON* root) {
  const cJSON* it = item(root, "status");
  return cJSON_IsNumber(it) ? it->valueint : 0;
}

// The "status" as above, also when sent as a number in a string ("1").
int status_number_of(const cJSON* root) {
  const cJSON* it = item(root, "status");
  if (cJSON_IsString(it) && it->valuestring != nullptr) {
    char* end = nullptr;
    long v = std::strtol(it->valuestring, &end, 10);
    // Accepts only a string that is wholly a number: "1" gives 1, while "1a" (end stops at 'a')
    // and "" (end never moves) give 0. strtol also skips leading spaces, so " 1" gives 1.
    return end != it->valuestring && *end == '\0' ? static_cast<int>(v) : 0;
  }
  return status_of(root);
}

const qor_settings& cfg() {
  return settings();
}

std::string student_code() {
  return rfid_info.studentCode.str();
}

// Inserted when missing, then updated, so the row holds the latest answer.
void store_row(const char* db_fixed, const char* table, const char* name, const char* value) {
  const std::string db = qor_path(db_fixed);
  // Creating the database and table, inserting when missing and then updating leaves the row
  // holding the newest value, whether or not it existed before.
  creat_sql_database(db.c_str(), table);
  add_database_row_if_not_exist(db.c_str(), table, name, value);
  update_database_row(db.c_str(), table, name, value);
}

void copy_bounded(char* out, unsigned out_size, const char* s) {
  if (out == nullptr || out_size == 0) return;
  // snprintf truncates to out_size-1 bytes and always terminates. A null source gives an empty
  // string.
  std::snprintf(out, out_size, "%s", s != nullptr ? s : "");
}

// The idCard and seriCard fields always carry the literal text "string".
std::string user_lookup_body(const char* code) {
  return backend_body()
      .str("username", cfg().backend_username)
      .str("currentUserId", cfg().backend_caller_id)
      .str("seri", data_config.seri)
      .str("codeOrIdNo", code)
      .str("idCard", "string")
      .str("seriCard", "string")
      .text();
}

// The multipart upload of one file with its text fields ("--speed-limit").
int upload_form(const char* path, std::vector<backend_form_part> form, char* out, unsigned size) {
  // The form is moved into the call, and the call runs with speed_limit set. Callers ignore the
  // returned result and go by the answer text.
  backend_call c;
  c.url = backend_url(path);
  c.form = std::move(form);
  c.speed_limit = true;
  return backend_perform(c, out, size);
}

}  // namespace

// ---- user lookup -------------------------------------------------------------

int backend_get_user_info(int mode, backend_user_answer* out) {
  // mode 1 looks up the student code and any other value the teacher code. The mutex keeps two
  // lookups from mixing their answers in the same mirror.
  std::lock_guard<std::mutex> g(m_user_info);
  backend_user_answer local;
  // With a null out, a local record takes the flags, so the mirror update still happens.
  backend_user_answer& a = out != nullptr ? *out : local;
  a = backend_user_answer{};
  {
    // Cleared before every lookup: an answer without a member must not leave
    // the previous person's value (or the previous verdict) in its place.
    auto& r = http_info.get_user_info.respone;
    r.status = 0;
    r.message.set("");
    r.isStudent = mode == 1;
    zero_fill(mode == 1 ? r.student_user : r.teacher_user);
  }

  QLOG_GREEN("HTTP get user info\n");
  auto& q = http_info.get_user_info.request;
  q.username.set(cfg().backend_username);
  q.currentUserId.set(cfg().backend_caller_id);
  q.seri.set(data_config.seri);
  q.codeOrIdNo.set(mode == 0 ? rfid_info.teacherCode.str() : rfid_info.studentCode.str());
  q.idCard.set("string");
  q.seriCard.set("string");

  // Returns -1 for a reply that is not JSON. Otherwise it returns 0, even when the reply is not a
  // complete answer; the flags in a tell which parts came.
  answer ans(8192);
  backend_post_json(API_GET_USER_INFO, user_lookup_body(q.codeOrIdNo.str().c_str()), kLimit15,
                    ans.data(), ans.size());
  QLOG_PLAIN("HTTP get user info response: %s\n", ans.text());

  json_doc doc(ans.text());
  if (doc.root == nullptr) return -1;
  auto& r = http_info.get_user_info.respone;
  // status_given is true only for a numeric status. A string status leaves it false and the mirror
  // status at 0.
  a.status_given = cJSON_IsNumber(item(doc.root, "status"));
  take_int(doc.root, "status", r.status);
  take_str(doc.root, "message", r.message);
  const cJSON* is = item(doc.root, "isStudent");
  // Without a boolean isStudent, the user member is ignored entirely and the cleared slot stays
  // empty.
  if (!cJSON_IsBool(is)) return 0;
  a.is_student_given = true;
  a.is_student = cJSON_IsTrue(is);
  r.isStudent = a.is_student;

  const cJSON* user = item(doc.root, "user");
  auto& u = a.is_student ? r.student_user : r.teacher_user;
  // Nothing of the person looked up before may stay in a member this answer lacks.
  if (a.is_student != (mode == 1)) zero_fill(u);
  // The code names the person's folder and goes into later requests: one
  // that cannot is no code, and the answer carries no person.
  const char* code = backend_identifier(user, "code");
  // user_given needs both an object and a usable code. A user whose code fails the check counts as
  // no person, although its other members are still copied.
  a.user_given = cJSON_IsObject(user) && code != nullptr;
  take_str(user, "id", u.id);
  take_str(user, "loginDate", u.loginDate);
  take_str(user, "name", u.name);
  take_str(user, "birthDay", u.birthDay);
  // A usable code also replaces the RFID code of the kind returned, so later calls (login check,
  // sessions) send the backend's code.
  if (code != nullptr) {
    u.code.set(code);
    (a.is_student ? rfid_info.studentCode : rfid_info.teacherCode).set(code);
  }
  if (const char* avatar = backend_identifier(user, "avatarId")) {
    u.avatarId.set(avatar);
    if (!a.is_student) std::printf("avatarId: %s\n", avatar);
  }
  take_str(user, "gender", u.gender);
  take_str(user, "courseCode", u.courseCode);
  // Driver data and totals are read only for students. The teacher slot keeps these members as
  // cleared.
  if (a.is_student) {
    take_str(user, "driverLicense", u.driverLicense);
    take_str(user, "driverNo", u.driverNo);
  }
  take_str(user, "userType", u.userType);
  take_str(user, "idCard", u.idCard);
  if (a.is_student) {
    take_int(user, "totalTime", u.totalTime);
    take_int(user, "totalDis", u.totalDis);
    take_real(user, "totalCourseTime", u.totalCourseTime);
    take_real(user, "totalCourseDis", u.totalCourseDis);
  }
  const cJSON* images = item(user, "authenImages");
  if (cJSON_IsArray(images)) {
    a.images_given = true;
    int i = 0;
    // At most 6 entries are read. An unusable entry still takes its index as an empty slot, so
    // positions match the backend's array, and only usable ones count in image_count. Example:
    // ["a1", 5, "b2"] gives "a1", "", "b2" with image_count 2. Slots past the array's end stay as
    // cleared.
    for (const cJSON* e = images->child; e != nullptr && i < 6; e = e->next, ++i) {
      const char* id = identifier_value(e, "authenImages");
      u.authenImages[i].set(id != nullptr ? id : "");  // not usable: missing
      if (id != nullptr) ++a.image_count;
    }
  }
  return 0;
}

// The compact body is built by hand, and the raw answer goes into the caller's buffer unparsed.
// Returns 0 whatever came back.
int http_get_user_info_from_server(const char* codeOrIdNo, char* buf, unsigned len) {
  QLOG_GREEN("HTTP get user info from server\n");
  std::string body = "{\"username\":\"" + json_escape(cfg().backend_username.c_str()) +
                     "\",\"currentUserId\":\"" + json_escape(cfg().backend_caller_id.c_str()) +
                     "\",\"seri\":\"" + json_escape(data_config.seri) + "\",\"codeOrIdNo\":\"" +
                     json_escape(codeOrIdNo) + "\",\"idCard\":\"string\",\"seriCard\":\"string\"}";
  backend_post_json(API_GET_USER_INFO, body, kLimit15, buf, len);
  QLOG_PLAIN("Get user info from server response: %s\n", buf != nullptr && len > 0 ? buf : "");
  return 0;
}

int http_get_sample_avatar_on_server(const char* userCode, char* message, unsigned message_size,
                                     char images[][128], unsigned count) {
  QLOG_GREEN("HTTP get sample avatar on server\n");
  // The answer buffer is 100 KiB. n is at most min(count, 6), and each slot is emptied first, so a
  // missing or unusable entry leaves an empty string at its index. A missing message leaves the
  // caller's buffer untouched. Returns the numeric status, or -1 for non-JSON.
  answer ans(102400);
  backend_post_json(API_GET_USER_INFO, user_lookup_body(userCode), kLimit15, ans.data(),
                    ans.size());
  json_doc doc(ans.text());
  if (doc.root == nullptr) return -1;
  if (const char* m = text_of(doc.root, "message")) copy_bounded(message, message_size, m);
  const cJSON* list = item(item(doc.root, "user"), "authenImages");
  if (images != nullptr) {
    unsigned n = count < 6 ? count : 6;
    for (unsigned i = 0; i < n; ++i) images[i][0] = '\0';  // missing unless given
    const cJSON* e = cJSON_IsArray(list) ? list->child : nullptr;
    for (unsigned i = 0; e != nullptr && i < n; e = e->next, ++i)
      if (const char* id = identifier_value(e, "authenImages")) copy_bounded(images[i], 128, id);
  }
  return status_of(doc.root);
}

int http_check_login(int mode) {
  std::lock_guard<std::mutex> g(m_check_login);
  QLOG_GREEN("HTTP check login\n");
  auto& q = http_info.check_login.request;
  q.seri.set(data_config.seri);
  q.userCode.set(mode == 0 ? rfid_info.teacherCode.str() : rfid_info.studentCode.str());
  std::string body =
      backend_body().str("seri", q.seri.str()).str("userCode", q.userCode.str()).text();
  answer ans(2048);
  backend_post_json(API_CHECK_LOGIN, body, kLimit15, ans.data(), ans.size());
  QLOG_PLAIN("HTTP check login response: %s\n", ans.text());
  json_doc doc(ans.text());
  if (doc.root == nullptr) return -1;
  auto& r = http_info.check_login.respone;
  const cJSON* can = item(doc.root, "canLogin");
  // canLogin is kept as the text "true" or "false". A non-boolean member leaves the previous text.
  // Returns 0 for any JSON reply, whatever canLogin says.
  if (cJSON_IsBool(can)) r.canLogin.set(cJSON_IsTrue(can) ? "true" : "false");
  take_str(doc.root, "message", r.message);
  return 0;
}

int http_upload_image_authen(const char* File, const char* Seri, const char* UserCode) {
  std::lock_guard<std::mutex> g(m_upload);
  QLOG_GREEN("HTTP upload image authen\n");
  auto& q = http_info.upload_image_authen.request;
  q.File.set(File);
  q.Seri.set(Seri);
  q.UserCode.set(UserCode);
  q.Confidence.set("string");
  q.Username.set(cfg().backend_username);
  q.CurrentUserId.set(cfg().backend_caller_id);
  // The answer is this upload's own: a failure never shows the previous
  // upload's message or path.
  auto& r = http_info.upload_image_authen.respone;
  // Cleared before the file check, so a refused upload also leaves an empty answer, while the
  // request mirror already names the refused file.
  r.status = 0;
  r.message.clear();
  r.filePath.clear();
  // An empty (or missing) picture is no evidence: it is not sent.
  if (File == nullptr || size_of_file_v2(File) <= 0) {
    QLOG_RED("HTTP upload image authen: ảnh rỗng hoặc không có, không gửi: %s\n",
             File != nullptr ? File : "");
    return -1;
  }
  answer ans(2048);
  upload_form(API_UPLOAD_AUTH,
              {{"File", File != nullptr ? File : "", true},
               {"Seri", Seri != nullptr ? Seri : "", false},
               {"UserCode", UserCode != nullptr ? UserCode : "", false},
               {"Confidence", "string", false},
               {"Username", cfg().backend_username, false},
               {"CurrentUserId", cfg().backend_caller_id, false}},
              ans.data(), ans.size());
  QLOG_PLAIN("HTTP upload image authen response: %s\n", ans.text());
  json_doc doc(ans.text());
  if (doc.root == nullptr) return -1;
  take_int(doc.root, "status", r.status);
  take_str(doc.root, "message", r.message);
  if (const char* p = text_of(doc.root, "filePath")) {
    // The path is converted in a local copy, not in the cJSON tree, and then stored.
    std::string path = p;
    replaceBackslashWithSlash(path.data());
    r.filePath.set(path);
  }
  return status_of(doc.root);
}

// ---- sessions ----------------------------------------------------------------

namespace {

// The start, finish and session check treat a reply this short as none.
bool no_answer(const char* text) {
  // Example: "", "{}", "null" and "false" (5 characters) all count as no answer and store the
  // fixed no-answer message.
  return std::strlen(text) <= 5;
}

}  // namespace

// The body comes entirely from the request mirror, which callers fill beforehand. Returns the
// status, whether sent as a number or a numeric string, or -1 with no answer or non-JSON.
int backend_start_rider_session() {
  std::lock_guard<std::mutex> g(m_start);
  auto& q = http_info.start_rider_session.request;
  auto& r = http_info.start_rider_session.respone;
  std::string body = backend_body()
                         .str("username", q.username.str())
                         .str("currentUserId", q.currentUserId.str())
                         .str("seri", q.seri.str())
                         .str("code", q.code.str())
                         .real("lat", q.lat.load())
                         .real("lng", q.lng.load())
                         .num("loginType", q.loginType.load())
                         .num_long("time", static_cast<long>(q.time.load()))
                         .str("path", q.path.str())
                         .str("teacherCode", q.teacherCode.str())
                         .real("latTeacherLogin", q.latTeacherLogin.load())
                         .real("lngTeacherLogin", q.lngTeacherLogin.load())
                         .num("teacherLoginType", q.teacherLoginType.load())
                         .num_long("teacherLoginTime", static_cast<long>(q.teacherLoginTime.load()))
                         .str("version", q.version.str())
                         .str("imei", q.imei.str())
                         .str("simReal", q.simReal.str())
                         .num("internet", q.internet.load())
                         .text();
  answer ans(5120);
  backend_post_json(API_START_RIDER_SESSION, body, kLimit15, ans.data(), ans.size());
  QLOG_GREEN("Start rider session response: %s\n", ans.text());
  if (no_answer(ans.text())) {
    r.message.set(MSG_SERVER_NO_ANSWER);
    return -1;
  }
  json_doc doc(ans.text());
  if (doc.root == nullptr) return -1;
  // Read as the finish reads it: an opening the backend carried out must not
  // be taken for a refusal (the session would stay open there, unknown here).
  const int status = status_number_of(doc.root);
  // The mirror status changes only when the member is present, while the return value is 0 for a
  // missing one.
  if (item(doc.root, "status") != nullptr) r.status.store(static_cast<char>(status));
  take_str(doc.root, "message", r.message);
  // Only a success names the session: an id kept from a refusal would block
  // every later opening. A session id longer than its field would be cut into
  // another id: it is kept empty, so the opening is refused rather than run
  // under a wrong name.
  if (const char* id = status == 1 ? text_of(doc.root, "sessionId") : nullptr)
    r.sessionId.set(std::strlen(id) < std::remove_reference_t<decltype(r.sessionId)>::capacity ? id
                                                                                            : "");
  take_real(doc.root, "nightTime", r.nightTime);
  take_int(doc.root, "fromNightTime", r.fromNightTime);
  take_int(doc.root, "toNightTime", r.toNightTime);
  take_int(doc.root, "automaticTransmissionTime", r.automaticTransmissionTime);
  take_int(doc.root, "totalAutomaticTransmissionTime", r.totalAutomaticTransmissionTime);
  take_int(doc.root, "timeIn24H", r.timeIn24H);
  // currentDate becomes the login date only for a successful opening.
  if (status == 1) take_str(doc.root, "currentDate", r.loginDate);
  return status;
}

// The two flags are emitted bare: exactly "true" gives true, and anything else, including empty,
// gives false. Unlike the opening, the status is stored even when missing, as 0.
int backend_finish_rider_session() {
  std::lock_guard<std::mutex> g(m_finish);
  auto& q = http_info.finish_rider_session.request;
  auto& r = http_info.finish_rider_session.respone;
  std::string body = backend_body()
                         .str("code", q.code.str())
                         .str("sessionId", q.sessionId.str())
                         .real("lat", q.lat.load())
                         .real("lng", q.lng.load())
                         .str("seri", q.seri.str())
                         .str("path", q.path.str())
                         .num_long("time", static_cast<long>(q.time.load()))
                         .raw("isSentGeneral", q.isSentGeneral.equals("true") ? "true" : "false")
                         .raw("coverReSend", q.coverReSend.equals("true") ? "true" : "false")
                         .text();
  answer ans(2048);
  backend_post_json(API_FINISH_RIDER_SESSION, body, kLimit15, ans.data(), ans.size());
  QLOG_GREEN("Finish rider session response: %s\n", ans.text());
  if (no_answer(ans.text())) {
    r.message.set(MSG_SERVER_NO_ANSWER);
    return -1;
  }
  json_doc doc(ans.text());
  if (doc.root == nullptr) return -1;
  // A close the backend accepted must not be taken for a refusal.
  int status = status_number_of(doc.root);
  r.status.store(static_cast<char>(status));
  take_str(doc.root, "message", r.message);
  return status;
}

int http_check_user_in_session() {
  std::lock_guard<std::mutex> g(m_check_session);
  QLOG_GREEN("Check user in session\n");
  // Returns -1 without a request unless the device status shows the backend reachable (server ==
  // 1).
  if (http_info.device_status.server.load() != 1) return -1;
  auto& r = http_info.check_user_in_session.respone;
  auto& q = http_info.check_user_in_session.request;
  q.usercode.set(student_code());
  std::string body = backend_body().str("usercode", q.usercode.str()).text();
  answer ans(5120);
  backend_post_json(API_CHECK_USER_IN_SESSION, body, kLimit15, ans.data(), ans.size());
  QLOG_PLAIN("Check user in session response: %s\n", ans.text());
  if (no_answer(ans.text())) {
    r.message.set(MSG_SERVER_NO_ANSWER);
    return -1;
  }
  json_doc doc(ans.text());
  if (doc.root == nullptr) return -1;
  take_int(doc.root, "status", r.status);
  take_str(doc.root, "message", r.message);
  // A missing session member makes every lookup below null, so all session fields keep their
  // previous values.
  const cJSON* s = item(doc.root, "session");
  auto& m = r.session;
  take_str(s, "id", m.id);
  take_str(s, "studentCode", m.studentCode);
  take_str(s, "plateSlug", m.plateSlug);
  take_str(s, "seri", m.seri);
  take_str(s, "teacherCode", m.teacherCode);
  take_str(s, "teacherName", m.teacherName);
  take_str(s, "loginDate", m.loginDate);
  take_str(s, "lastAuthenTime", m.lastAuthenTime);
  take_real(s, "totalDis", m.totalDis);
  take_real(s, "totalTime", m.totalTime);
  take_real(s, "timeIn24H", m.timeIn24H);
  take_int(s, "totalVerifyCounter", m.totalVerifyCounter);
  take_int(s, "successVerifyCounter", m.successVerifyCounter);
  take_int(s, "fromNightTime", m.fromNightTime);
  take_int(s, "toNightTime", m.toNightTime);
  take_int(s, "automaticTransmissionTime", m.automaticTransmissionTime);
  take_int(s, "totalAutomaticTransmissionTime", m.totalAutomaticTransmissionTime);
  // The night time belongs to the current session record.
  take_real(s, "nightTime", http_info.start_rider_session.respone.nightTime);
  int status = status_of(doc.root);
  // A success replaces the backend's message with a fixed one.
  if (status == 1) r.message.set("Thành công");
  return status;
}

// The session id comes from the last opening, or, when that is empty, from the last in-session
// check.
int http_fetch_rider_session() {
  std::lock_guard<std::mutex> g(m_fetch);
  auto& q = http_info.fetch_rider_session.request;
  auto& r = http_info.fetch_rider_session.respone;
  q.username.set(cfg().backend_username);
  q.currentUserId.set(cfg().backend_caller_id);
  std::string sid = http_info.start_rider_session.respone.sessionId.str();
  if (sid.empty()) sid = http_info.check_user_in_session.respone.session.id.str();
  q.sessionId.set(sid);
  q.code.set(student_code());
  std::string body = backend_body()
                         .str("username", q.username.str())
                         .str("currentUserId", q.currentUserId.str())
                         .str("sessionId", q.sessionId.str())
                         .str("code", q.code.str())
                         .text();
  answer ans(102400);
  // The 2 s limit keeps this periodic call short. On failure the totals move by the latest GPS
  // distance and 10 time units. Example: totalDis 5.0 with Dis 0.3 gives 5.3, and totalTime 120
  // gives 130.
  backend_post_json(API_FETCH_CURRENT_SESSION, body, kLimit2, ans.data(), ans.size());
  json_doc doc(ans.text());
  if (doc.root == nullptr) {
    // No answer: carry the totals on locally until the backend is back.
    r.totalDis.store(r.totalDis.load() + rabbitmq_info.gps.Dis.load());
    r.totalTime.store(r.totalTime.load() + 10.0f);
    return -1;
  }
  take_int(doc.root, "status", r.status);
  take_str(doc.root, "message", r.message);
  take_real(doc.root, "totalDis", r.totalDis);
  take_real(doc.root, "totalTime", r.totalTime);
  take_real(doc.root, "totalTimeIn24h", r.totalTimeIn24h);
  return 0;
}

// Takes no mutex and does not parse: the raw answer goes to the caller, and the result is always
// 0.
int http_delete_session(const char* sessionId, char* buf, unsigned len) {
  std::string body = "{\"username\":\"" + json_escape(cfg().backend_username.c_str()) +
                     "\",\"currentUserId\":\"" + json_escape(cfg().backend_caller_id.c_str()) +
                     "\",\"sessionId\":\"" + json_escape(sessionId) + "\"}";
  backend_post_json(API_DELETE_SESSION, body, kLimit15, buf, len);
  QLOG_PLAIN("Delete session response: %s\n", buf != nullptr && len > 0 ? buf : "");
  return 0;
}

// ---- session list --------------------------------------------------------------

namespace {

// A count as JSON wants it: digits only, without leading zeros.
bool list_number(const char* s, std::string* out) {
  // At most 9 digits, so the value always fits. strtol and to_string drop leading zeros: "007"
  // gives "7" and "000" gives "0". Empty or non-digit text is refused.
  size_t n = std::strlen(s);
  if (n == 0 || n > 9) return false;
  for (size_t i = 0; i < n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  *out = std::to_string(std::strtol(s, nullptr, 10));
  return true;
}

}  // namespace

// Empty fields are left out. The first invalid field's name goes to *bad, and the body is then "".
// Example: limit "010" with page "" gives {"limit": 10, "seri": ...}, with limit bare. seri is
// always added.
std::string backend_list_session_body(const backend_list_session_query& q, const char** bad) {
  const char* unused = nullptr;
  const char** why = bad != nullptr ? bad : &unused;
  *why = nullptr;
  backend_body b;
  std::string v;
  struct {
    const char* name;
    const char* value;
  } numbers[] = {{"limit", q.limit}, {"page", q.page}};
  for (const auto& n : numbers) {
    const char* value = n.value != nullptr ? n.value : "";
    if (value[0] == '\0') continue;
    if (!list_number(value, &v)) {
      *why = n.name;
      return "";
    }
    b.raw(n.name, v.c_str());
  }
  const char* general = q.sendGeneral != nullptr ? q.sendGeneral : "";
  if (general[0] != '\0') {
    // Only exact lowercase "true" or "false" is accepted, and it is sent bare as a JSON boolean.
    if (std::strcmp(general, "true") != 0 && std::strcmp(general, "false") != 0) {
      *why = "sendGeneral";
      return "";
    }
    b.raw("sendGeneral", general);
  }
  if (q.startTime != nullptr && q.startTime[0] != '\0') b.str("startTime", q.startTime);
  if (q.endTime != nullptr && q.endTime[0] != '\0') b.str("endTime", q.endTime);
  b.str("seri", data_config.seri);
  return b.text();
}

int http_qor_get_list_session(const backend_list_session_query& q, char* buf, unsigned len,
                              const char** bad) {
  // The buffer is emptied first, so a refused query also leaves empty text. Returns -1 without a
  // request when a field is invalid, otherwise 0 whatever the backend answered.
  if (buf != nullptr && len > 0) buf[0] = '\0';
  const char* why = nullptr;
  std::string body = backend_list_session_body(q, &why);
  if (bad != nullptr) *bad = why;
  if (why != nullptr) return -1;
  QLOG_GREEN("HTTP qor get list session\n");
  backend_post_json(API_GET_LIST_SESSION, body, kLimit15, buf, len);
  return 0;
}

// ---- missing data ------------------------------------------------------------

int http_check_missdata_session(const char* sessionId, const char* studentCode, char* buf,
                                unsigned len) {
  // The body is built by hand and the answer goes back raw. Returns 0 always.
  QLOG_GREEN("HTTP check missdata session\n");
  std::string body = "{\"username\":\"" + json_escape(cfg().backend_username.c_str()) +
                     "\",\"currentUserId\":\"" + json_escape(cfg().backend_caller_id.c_str()) +
                     "\",\"sessionId\":\"" + json_escape(sessionId) + "\",\"studentCode\":\"" +
                     json_escape(studentCode) + "\"}";
  backend_post_json(API_CHECK_MISSDATA_SESSION, body, kLimit15, buf, len);
  QLOG_PLAIN("Check missdata session response: %s\n", buf != nullptr && len > 0 ? buf : "");
  return 0;
}

namespace {

// Results are appended, so the caller's vectors keep earlier content. An entry needs both members
// present. A time that is not a string is kept as an empty string, and an entry missing either
// member is skipped.
void read_ranges(const cJSON* list, std::vector<backend_miss_range>* out) {
  if (out == nullptr || !cJSON_IsArray(list)) return;
  for (const cJSON* e = list->child; e != nullptr; e = e->next) {
    const cJSON* from = item(e, "fromTime");
    const cJSON* to = item(e, "toTime");
    if (from == nullptr || to == nullptr) continue;
    backend_miss_range r;
    if (const char* s = text_of(e, "fromTime")) r.fromTime = s;
    if (const char* s = text_of(e, "toTime")) r.toTime = s;
    out->push_back(std::move(r));
  }
}

}  // namespace

// The two lists are read independently: a missing or non-array member simply adds nothing to its
// vector. Returns 0 for any JSON reply.
int backend_check_missdata_ranges(const char* sessionId, const char* studentCode,
                                  std::vector<backend_miss_range>* auth,
                                  std::vector<backend_miss_range>* gps) {
  std::lock_guard<std::mutex> g(m_missdata);
  QLOG_GREEN("HTTP check missdata session and backup\n");
  auto& q = http_info.check_missdata_session.request;
  q.username.set(cfg().backend_username);
  q.currentUserId.set(cfg().backend_caller_id);
  q.sessionId.set(sessionId);
  q.studentCode.set(studentCode);
  std::string body = backend_body()
                         .str("username", q.username.str())
                         .str("currentUserId", q.currentUserId.str())
                         .str("sessionId", q.sessionId.str())
                         .str("studentCode", q.studentCode.str())
                         .text();
  answer ans(8192);
  backend_post_json(API_CHECK_MISSDATA_SESSION, body, kLimit15, ans.data(), ans.size());
  QLOG_PLAIN("Dữ liệu bị thiếu của phiên học: %s\n", ans.text());
  json_doc doc(ans.text());
  if (doc.root == nullptr) return -1;
  read_ranges(item(doc.root, "listMissDataAuthen"), auth);
  read_ranges(item(doc.root, "listMissDataGps"), gps);
  return 0;
}

// ---- device ------------------------------------------------------------------

int http_get_objects_linked_qor() {
  std::lock_guard<std::mutex> g(m_linked);
  QLOG_GREEN("Get objects linked qor\n");
  auto& q = http_info.get_objects_linked_qor.request;
  q.username.set(cfg().backend_username);
  q.currentUserId.set(cfg().backend_caller_id);
  q.seri.set(data_config.seri);
  q.version.set(get_device_config.version.str());
  std::string body = backend_body()
                         .str("username", q.username.str())
                         .str("currentUserId", q.currentUserId.str())
                         .str("seri", q.seri.str())
                         .str("version", q.version.str())
                         .text();
  answer ans(5120);
  backend_post_json(API_GET_OBJECTS_LINKED, body, kLimit5, ans.data(), ans.size());
  json_doc doc(ans.text());
  if (doc.root == nullptr) return -1;
  auto& r = http_info.get_objects_linked_qor.response;
  // Each vehicle and training-centre value goes both into the mirror and into its database row,
  // and only when present with the right type. Returns 0 for any JSON reply, not the status.
  take_int(doc.root, "status", r.status);
  take_str(doc.root, "message", r.message);
  const cJSON* v = item(doc.root, "vehicle");
  if (const char* s = text_of(v, "plate")) {
    r.vehicle.plate.set(s);
    store_row(DB_OBJECTS_LINKED, TABLE_VEHICLE, "plate", s);
  }
  const cJSON* at = item(v, "isAutomaticTransmission");
  if (cJSON_IsBool(at)) {
    r.vehicle.isAutomaticTransmission = cJSON_IsTrue(at) ? 1 : 0;
    store_row(DB_OBJECTS_LINKED, TABLE_VEHICLE, "isAutomaticTransmission",
              cJSON_IsTrue(at) ? "1" : "0");
  }
  if (const char* s = text_of(v, "licenseExpiryDate")) {
    r.vehicle.licenseExpiryDate.set(s);
    store_row(DB_OBJECTS_LINKED, TABLE_VEHICLE, "licenseExpiryDate", s);
  }
  const cJSON* tc = item(doc.root, "trainingCenter");
  if (const char* s = text_of(tc, "id")) {
    r.trainingCenter.id.set(s);
    store_row(DB_OBJECTS_LINKED, TABLE_TRAINING_CENTER, "id", s);
  }
  if (const char* s = text_of(tc, "name")) {
    r.trainingCenter.name.set(s);
    store_row(DB_OBJECTS_LINKED, TABLE_TRAINING_CENTER, "name", s);
  }
  return 0;
}

int http_get_device_config_qor() {
  std::lock_guard<std::mutex> g(m_device_config);
  auto& q = http_info.get_device_config.request;
  // The IMEI and ICCID come from the modem thread and are empty until it has read them. Every
  // query value is URL-escaped.
  q.Seri.set(data_config.seri);
  q.VersionCode.set(get_device_config.versionCode.str());
  q.Imei.set(module_4g_info.module_id.str());
  q.SimReal.set(module_4g_info.sim_iccid.str());
  backend_call c;
  c.post = false;
  c.url = backend_url(API_CHECK_DEVICE_VERSION_CODE) +
          "?Seri=" + backend_url_escape(q.Seri.str().c_str()) +
          "&VersionCode=" + backend_url_escape(q.VersionCode.str().c_str()) +
          "&Imei=" + backend_url_escape(q.Imei.str().c_str()) +
          "&SimReal=" + backend_url_escape(q.SimReal.str().c_str());
  c.max_time_s = kLimit5;
  answer ans(5120);
  backend_perform(c, ans.data(), ans.size());
  QLOG_PLAIN("Get device config response: %s\n", ans.text());
  json_doc doc(ans.text());
  if (doc.root == nullptr) return -1;
  auto& r = http_info.get_device_config.response;
  take_int(doc.root, "status", r.status);
  take_str(doc.root, "message", r.message);
  take_str(doc.root, "currentDate", r.currentDate);
  const cJSON* active = item(doc.root, "active");
  if (cJSON_IsBool(active)) {
    r.active = cJSON_IsTrue(active);
    // active and threshRecog are persisted as decimal text ("1"/"0", or the number). The three
    // offline flags are kept only in memory.
    store_row(DB_DEVICE_CONFIG, TABLE_COMMON, "active", cJSON_IsTrue(active) ? "1" : "0");
  }
  take_bool(doc.root, "offlineMode", r.offlineMode);
  take_bool(doc.root, "offlineStartSession", r.offlineStartSession);
  take_bool(doc.root, "offlineFinishSession", r.offlineFinishSession);
  const cJSON* th = item(doc.root, "threshRecog");
  if (cJSON_IsNumber(th)) {
    r.threshRecog = th->valueint;
    char t[16];
    std::snprintf(t, sizeof t, "%d", th->valueint);
    store_row(DB_DEVICE_CONFIG, TABLE_COMMON, "threshRecog", t);
  }
  return status_of(doc.root);
}

int http_update_device_info(const char* SSRVersion, const char* SSDVersion) {
  // Takes no mutex and updates no mirror. Both version texts are escaped and sent together in the
  // versionAppQor field. Returns the status, or -1 for non-JSON.
  backend_call c;
  c.url = backend_url(API_UPDATE_DEVICE_INFO);
  c.headers = {"accept: text/plain", "Content-Type: application/json"};
  c.body = "{\"username\":\"" + json_escape(cfg().backend_username.c_str()) +
           "\",\"currentUserId\":\"" + json_escape(cfg().backend_caller_id.c_str()) +
           "\",\"seri\":\"" + json_escape(data_config.seri) + "\",\"imei1\":\"" +
           json_escape(module_4g_info.module_id.str().c_str()) +
           "\",\"imei2\":\"string\",\"simReal\":\"" +
           json_escape(module_4g_info.sim_iccid.str().c_str()) + "\",\"versionAppQor\":\"" +
           json_escape(SSRVersion) + json_escape(SSDVersion) + "\"}";
  c.speed_limit = true;
  answer ans(3072);
  backend_perform(c, ans.data(), ans.size());
  QLOG_PLAIN("Update device info: %s\n", ans.text());
  json_doc doc(ans.text());
  if (doc.root == nullptr) return -1;
  return status_of(doc.root);
}

int http_get_version_qor(char* version, unsigned len) {
  // The version is emptied first. Only the first versionApps entry is read. Its version is copied
  // even when its status is missing, and then the result is -1. Otherwise it is 1 or 0 from that
  // boolean.
  if (version != nullptr && len > 0) version[0] = '\0';
  backend_call c;
  c.post = false;
  c.url = backend_url(API_GET_VERSION_QOR);
  c.speed_limit = true;
  answer ans(20480);
  backend_perform(c, ans.data(), ans.size());
  json_doc doc(ans.text());
  if (doc.root == nullptr) return -1;
  const cJSON* apps = item(doc.root, "versionApps");
  const cJSON* first = cJSON_IsArray(apps) ? cJSON_GetArrayItem(apps, 0) : nullptr;
  if (first == nullptr) return -1;
  if (const char* v = text_of(first, "version")) {
    copy_bounded(version, len, v);
    QLOG_PLAIN("Get version qor: \"version\": \"%s\"\n", version != nullptr ? version : v);
  }
  const cJSON* st = item(first, "status");
  if (!cJSON_IsBool(st)) return -1;
  return cJSON_IsTrue(st) ? 1 : 0;
}

int http_upload_files_log(const char* path) {
  // A file that cannot be read would go out as a cut form: nothing is sent.
  if (path == nullptr || access(path, R_OK) != 0) {
    QLOG_RED("Upload files log: không có tệp %s\n", path != nullptr ? path : "");
    return -1;
  }
  // The log file goes as the "Files" part, alongside the device serial. Returns the status, or -1
  // for non-JSON.
  answer ans(1024);
  upload_form(API_UPLOAD_FILES_LOG,
              {{"Files", path != nullptr ? path : "", true}, {"Seri", data_config.seri, false}},
              ans.data(), ans.size());
  QLOG_PLAIN("Upload files log: %s\n", ans.text());
  json_doc doc(ans.text());
  if (doc.root == nullptr) return -1;
  return status_of(doc.root);
}

// ---- pictures ----------------------------------------------------------------

int backend_download_sample_image(const char* image_id, const char* dest) {
  // The two downloads differ only in the backend path that is passed with the id.
  return backend_download(API_GET_LINK_IMAGE, image_id, dest);
}

int backend_download_avatar(const char* avatar_id, const char* dest) {
  return backend_download(API_GET_LINK_IMAGE_RESIZE, avatar_id, dest);
}

// ---- face sample photos (device API) ------------------------------------------

namespace {
// Kept apart from the authentication-upload mutex, so a sample upload and an authentication upload
// can run at the same time.
std::mutex m_upload_sample;
}  // namespace

int http_upload_sample_avatar(const char* path, const char* userCode, char* out,
                              unsigned out_size) {
  std::lock_guard<std::mutex> g(m_upload_sample);
  auto& q = http_info.upload_recog_avatar.request;
  q.Seri.set(data_config.seri);
  q.UserCode.set(userCode);
  q.Confidence.set("string");
  q.Username.set(cfg().backend_username);
  q.CurrentUserId.set(cfg().backend_caller_id);
  answer local(5120);
  // Without a caller buffer, a local 5 KiB one takes the answer, so the status can still be parsed
  // and stored.
  if (out == nullptr || out_size == 0) {
    out = local.data();
    out_size = local.size();
  }
  // Sent with Replace set to false. The answer is parsed from whichever buffer took it, and the
  // status, or -1 for non-JSON, is returned.
  upload_form(API_UPDATE_AVATAR,
              {{"Files", path != nullptr ? path : "", true},
               {"Seri", data_config.seri, false},
               {"UserCode", userCode != nullptr ? userCode : "", false},
               {"Replace", "false", false},
               {"Confidence", "string", false},
               {"Username", cfg().backend_username, false},
               {"CurrentUserId", cfg().backend_caller_id, false}},
              out, out_size);
  json_doc doc(out);
  if (doc.root == nullptr) return -1;
  auto& r = http_info.upload_recog_avatar.respone;
  take_int(doc.root, "status", r.status);
  take_str(doc.root, "message", r.message);
  return status_of(doc.root);
}
