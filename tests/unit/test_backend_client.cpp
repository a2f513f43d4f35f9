// Backend client against the stand-in backend (sim/backend.py): request bodies,
// headers, answer rules, time limits, downloads.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/device_para.h"
#include "core/sql_info_device.h"
#include "core/variable_mdvr.h"
#include "qor_root.h"
#include "session/backend_body.h"
#include "session/backend_client.h"
#include "session/backend_http.h"
#include "sim_backend.h"
#include "test_root.h"

namespace {

// Caller id expected as currentUserId (and CurrentUserId in forms) in every body; start_session
// also writes it into the start request, while the other calls shown supply it without the test
// setting it.
const char kCaller[] = "0db38a91-6199-8373-a9ea-1b542e31dbc5";

// One fixed answer for every call (backend_set_answer_source).
std::string& canned_answer() {
  // A function-local static, so the one string outlives each call and canned_source always returns
  // whatever the test assigned last.
  static std::string text;
  return text;
}
// Answer source for backend_set_answer_source: it ignores which call is being made, hands back
// canned_answer() as the body with HTTP code 200 and returns 0, so a test can feed the client
// exact answer texts.
int canned_source(const backend_call&, std::string* body, long* code) {
  *body = canned_answer();
  *code = 200;
  return 0;
}
// Device serial: SetUp copies it into data_config.seri, and the tests expect it back as "seri" in
// bodies, "Seri" in forms and queries, and inside the uploaded picture's server path.
const char kSeri[] = "QOR2-SIM-000000000001";

// Fixture for the tests that talk to the backend held by sim_ (from backend_suite); root_ gives
// the file paths the tests write pictures and logs to.
class BackendClient : public backend_suite<> {
 protected:
  // Order matters: the backend must be up before reset, and the mirrors are cleared before the
  // fixed device identity is set. server = 1 is required by http_check_user_in_session (see
  // SessionCheckNeedsAReachableBackend). version feeds the linked-objects body, versionCode the
  // config query, module_id the imei1/Imei values and sim_iccid the simReal/SimReal values.
  void SetUp() override {
    ASSERT_TRUE(sim_->ok()) << "sim/backend.py did not start";
    sim_->reset();
    std::snprintf(data_config.seri, sizeof data_config.seri, "%s", kSeri);
    reset_session_exchange();
    zero_fill(http_info.check_login);
    zero_fill(http_info.upload_image_authen);
    http_info.device_status.server = 1;
    get_device_config.version.set("3.3.5_37");
    get_device_config.versionCode.set("5335");
    module_4g_info.module_id.set("860000000000001");
    module_4g_info.sim_iccid.set("8984000000000000001");
  }

  // http_info is global, so the reachability flag raised in SetUp is lowered again for whatever
  // runs next.
  void TearDown() override { http_info.device_status.server = 0; }

  // The last recorded request to `path` (a copy; free with cJSON_Delete), or null.
  static cJSON* last(const char* path) {
    // requests() hands back an owned array. The scan keeps overwriting found, so the last matching
    // entry wins. The match is duplicated before the array is freed so the caller gets an object
    // of its own.
    cJSON* all = sim_->requests();
    cJSON* found = nullptr;
    cJSON* e = nullptr;
    cJSON_ArrayForEach(e, all) {
      if (str_of(e, "path") == path) found = e;
    }
    cJSON* copy = found != nullptr ? cJSON_Duplicate(found, 1) : nullptr;
    cJSON_Delete(all);
    return copy;
  }
  // "<no request>" makes a missing request show up as a readable mismatch in EXPECT_EQ;
  // cJSON_Delete does nothing when r is null.
  static std::string last_body(const char* path) {
    cJSON* r = last(path);
    std::string b = r != nullptr ? str_of(r, "body") : "<no request>";
    cJSON_Delete(r);
    return b;
  }
  // The comparison yields a bool, so each matching entry adds exactly 1.
  static int count(const char* path) {
    cJSON* all = sim_->requests();
    int n = 0;
    cJSON* e = nullptr;
    cJSON_ArrayForEach(e, all) n += str_of(e, "path") == path;
    cJSON_Delete(all);
    return n;
  }

  // Opens a session for HV001 at the backend through the start exchange.
  static int start_session() {
    auto& q = http_info.start_rider_session.request;
    q.username.set("string");
    q.currentUserId.set(kCaller);
    q.seri.set(kSeri);
    q.code.set("HV001");
    q.teacherCode.set("GV001");
    return backend_start_rider_session();
  }

  // Maps device paths such as "/tmp/a.jpg" to the paths the tests actually write and read.
  test_root root_;
};

// ---- request bodies ------------------------------------------------------------

TEST(BackendBody, LayoutAndEscaping) {
  std::string t = backend_body()
                      .str("a", "x\"y\\z\n\t\x01é")
                      .num("n", -3)
                      .num_long("t", 1760000000L)
                      .real("f", 21.5)
                      .raw("b", "true")
                      .text();
  EXPECT_EQ(t,
            "{\n  \"a\": \"x\\\"y\\\\z\\n\\t\\u0001é\",\n  \"n\": -3,\n  \"t\": 1760000000,\n"
            "  \"f\": 21.500000,\n  \"b\": true\n}\n");
  // Even with no members the braces stay on separate lines.
  EXPECT_EQ(backend_body().text(), "{\n}\n");
}

// With type 0 the lookup sends teacherCode as codeOrIdNo. username, currentUserId, seri, idCard
// and seriCard come from the client, not from rfid_info. The keys must appear in this exact order,
// and the request is a POST with a JSON content type.
TEST_F(BackendClient, UserLookupBodyInOrder) {
  rfid_info.teacherCode.set("GV001");
  backend_user_answer a;
  EXPECT_EQ(backend_get_user_info(0, &a), 0);
  EXPECT_EQ(last_body(API_GET_USER_INFO),
            std::string("{\n  \"username\": \"string\",\n  \"currentUserId\": \"") + kCaller +
                "\",\n  \"seri\": \"" + kSeri +
                "\",\n  \"codeOrIdNo\": \"GV001\",\n  \"idCard\": \"string\",\n  \"seriCard\": "
                "\"string\"\n}\n");
  cJSON* r = last(API_GET_USER_INFO);
  const cJSON* h = cJSON_GetObjectItemCaseSensitive(r, "headers");
  EXPECT_EQ(str_of(h, "Content-Type"), "application/json");
  EXPECT_EQ(str_of(r, "method"), "POST");
  cJSON_Delete(r);
}

TEST_F(BackendClient, StringsAreEscapedInBodies) {
  // Type 1 takes studentCode as codeOrIdNo, so quote, backslash and newline must come out escaped
  // in the indented body.
  rfid_info.studentCode.set("A\"B\\C\n");
  backend_get_user_info(1, nullptr);
  EXPECT_NE(last_body(API_GET_USER_INFO).find("\"codeOrIdNo\": \"A\\\"B\\\\C\\n\""),
            std::string::npos);
  char buf[2048];
  // The inline lookup builds its body differently; checking the parsed "json" field proves the
  // quote was escaped there too.
  http_get_user_info_from_server("x\"y", buf, sizeof buf);
  cJSON* r = last(API_GET_USER_INFO);
  const cJSON* js = cJSON_GetObjectItemCaseSensitive(r, "json");
  EXPECT_EQ(str_of(js, "codeOrIdNo"), "x\"y");  // still one valid JSON text
  cJSON_Delete(r);
}

// The login check body carries only seri and userCode; with type 1 userCode is studentCode. The
// call returns 0, and the answer's canLogin and message land in check_login.respone.
TEST_F(BackendClient, LoginCheckBody) {
  rfid_info.studentCode.set("HV001");
  EXPECT_EQ(http_check_login(1), 0);
  EXPECT_EQ(last_body(API_CHECK_LOGIN),
            std::string("{\n  \"seri\": \"") + kSeri + "\",\n  \"userCode\": \"HV001\"\n}\n");
  EXPECT_TRUE(http_info.check_login.respone.canLogin.equals("true"));
  EXPECT_EQ(http_info.check_login.respone.message.str(), "Được phép đăng nhập");
}

// Every field of the start request is set so the whole body can be compared. Floats go out with
// six decimals, times as plain integers, and a successful opening returns 1.
TEST_F(BackendClient, StartAndFinishBodiesInOrder) {
  auto& q = http_info.start_rider_session.request;
  q.username.set("string");
  q.currentUserId.set(kCaller);
  q.seri.set(kSeri);
  q.code.set("HV001");
  q.lat = 21.5f;
  q.lng = 105.75f;
  q.loginType = 1;
  q.time = 1760000000;
  q.path.set("Uploads/Auth/a.jpg");
  q.teacherCode.set("GV001");
  q.latTeacherLogin = 21.5f;
  q.lngTeacherLogin = 105.75f;
  q.teacherLoginType = 1;
  q.teacherLoginTime = 1759999000;
  q.version.set("3.3.5_37");
  q.imei.set("string");
  q.simReal.set("string");
  q.internet = 0;
  EXPECT_EQ(backend_start_rider_session(), 1);
  EXPECT_EQ(
      last_body(API_START_RIDER_SESSION),
      std::string("{\n  \"username\": \"string\",\n  \"currentUserId\": \"") + kCaller +
          "\",\n  \"seri\": \"" + kSeri +
          "\",\n  \"code\": \"HV001\",\n  \"lat\": 21.500000,\n  \"lng\": 105.750000,\n"
          "  \"loginType\": 1,\n  \"time\": 1760000000,\n  \"path\": \"Uploads/Auth/a.jpg\",\n"
          "  \"teacherCode\": \"GV001\",\n  \"latTeacherLogin\": 21.500000,\n"
          "  \"lngTeacherLogin\": 105.750000,\n  \"teacherLoginType\": 1,\n"
          "  \"teacherLoginTime\": 1759999000,\n  \"version\": \"3.3.5_37\",\n"
          "  \"imei\": \"string\",\n  \"simReal\": \"string\",\n  \"internet\": 0\n}\n");
  // The start answer fills respone: a non-empty sessionId, the night-time window 18 and 5, and
  // loginDate copied from the 19-character currentDate.
  auto& r = http_info.start_rider_session.respone;
  std::string sid = r.sessionId.str();
  EXPECT_FALSE(sid.empty());
  EXPECT_EQ(r.fromNightTime.load(), 18);
  EXPECT_EQ(r.toNightTime.load(), 5);
  EXPECT_EQ(r.loginDate.str().size(), 19u);  // "currentDate"
  EXPECT_EQ(r.message.str(), "Mở phiên học thành công");

  // The finish request reuses the id from the start answer so it closes the session the backend
  // just opened; a successful close also returns 1.
  auto& f = http_info.finish_rider_session.request;
  f.code.set("HV001");
  f.sessionId.set(sid);
  f.lat = 21.5f;
  f.lng = 105.75f;
  f.seri.set(kSeri);
  f.path.set("Uploads/Auth/b.jpg");
  f.time = 1760003600;
  // These are set as the texts "true" and "false" but go out as bare JSON booleans, not quoted
  // strings.
  f.isSentGeneral.set("true");
  f.coverReSend.set("false");
  EXPECT_EQ(backend_finish_rider_session(), 1);
  EXPECT_EQ(last_body(API_FINISH_RIDER_SESSION),
            "{\n  \"code\": \"HV001\",\n  \"sessionId\": \"" + sid +
                "\",\n  \"lat\": 21.500000,\n  \"lng\": 105.750000,\n  \"seri\": \"" + kSeri +
                "\",\n  \"path\": \"Uploads/Auth/b.jpg\",\n  \"time\": 1760003600,\n"
                "  \"isSentGeneral\": true,\n  \"coverReSend\": false\n}\n");
  EXPECT_EQ(http_info.finish_rider_session.respone.message.str(), "Đóng phiên học thành công");
}

// One opened session serves four calls in turn: in-session check, totals fetch, missing-data check
// and linked objects.
TEST_F(BackendClient, SessionCheckTotalsMissingDataAndLinkedBodies) {
  rfid_info.studentCode.set("HV001");
  ASSERT_EQ(start_session(), 1);
  std::string sid = http_info.start_rider_session.respone.sessionId.str();

  // nightTime is poisoned with 777 so the check can be seen overwriting it from the session answer
  // with 0.
  http_info.start_rider_session.respone.nightTime = 777.0f;
  EXPECT_EQ(http_check_user_in_session(), 1);
  // This body uses the lowercase key "usercode", unlike the other bodies.
  EXPECT_EQ(last_body(API_CHECK_USER_IN_SESSION), "{\n  \"usercode\": \"HV001\"\n}\n");
  auto& cs = http_info.check_user_in_session.respone;
  EXPECT_EQ(cs.message.str(), "Thành công");
  EXPECT_EQ(cs.session.id.str(), sid);
  EXPECT_EQ(cs.session.teacherName.str(), "Nguyễn Văn An");
  EXPECT_EQ(cs.session.plateSlug.str(), "29A-123.45");
  EXPECT_EQ(http_info.start_rider_session.respone.nightTime.load(),
            0.0f);  // the session's night time
  EXPECT_EQ(cs.session.nightTime.load(), 0.0f);

  // The totals fetch reports success as 0, unlike start and the in-session check, which return 1.
  EXPECT_EQ(http_fetch_rider_session(), 0);
  EXPECT_EQ(last_body(API_FETCH_CURRENT_SESSION),
            std::string("{\n  \"username\": \"string\",\n  \"currentUserId\": \"") + kCaller +
                "\",\n  \"sessionId\": \"" + sid + "\",\n  \"code\": \"HV001\"\n}\n");
  EXPECT_EQ(http_info.fetch_rider_session.respone.message.str(), "Thành công");

  std::vector<backend_miss_range> auth, gps;
  // The range vectors are outputs; here only the request body is checked.
  EXPECT_EQ(backend_check_missdata_ranges(sid.c_str(), "HV001", &auth, &gps), 0);
  EXPECT_EQ(last_body(API_CHECK_MISSDATA_SESSION),
            std::string("{\n  \"username\": \"string\",\n  \"currentUserId\": \"") + kCaller +
                "\",\n  \"sessionId\": \"" + sid + "\",\n  \"studentCode\": \"HV001\"\n}\n");

  // The linked-objects body takes its version from get_device_config.version, as set in SetUp.
  EXPECT_EQ(http_get_objects_linked_qor(), 0);
  EXPECT_EQ(last_body(API_GET_OBJECTS_LINKED),
            std::string("{\n  \"username\": \"string\",\n  \"currentUserId\": \"") + kCaller +
                "\",\n  \"seri\": \"" + kSeri + "\",\n  \"version\": \"3.3.5_37\"\n}\n");
}

TEST_F(BackendClient, InlineBodies) {
  // The inline calls send compact JSON with no spaces or newlines, unlike backend_body. They copy
  // the raw answer text into the caller's buffer, which is why the backend's own "isStudent": true
  // spacing is searched for.
  char buf[5120];
  EXPECT_EQ(http_get_user_info_from_server("HV001", buf, sizeof buf), 0);
  EXPECT_EQ(last_body(API_GET_USER_INFO),
            std::string("{\"username\":\"string\",\"currentUserId\":\"") + kCaller +
                "\",\"seri\":\"" + kSeri +
                "\",\"codeOrIdNo\":\"HV001\",\"idCard\":\"string\",\"seriCard\":\"string\"}");
  EXPECT_NE(std::string(buf).find("\"isStudent\": true"), std::string::npos);

  // Delete returns 0 and its raw answer, including "status": 0, comes back in buf.
  EXPECT_EQ(http_delete_session("sess-1", buf, sizeof buf), 0);
  EXPECT_EQ(last_body(API_DELETE_SESSION),
            std::string("{\"username\":\"string\",\"currentUserId\":\"") + kCaller +
                "\",\"sessionId\":\"sess-1\"}");
  EXPECT_NE(std::string(buf).find("\"status\": 0"), std::string::npos);

  EXPECT_EQ(http_check_missdata_session("sess-1", "HV001", buf, sizeof buf), 0);
  EXPECT_EQ(last_body(API_CHECK_MISSDATA_SESSION),
            std::string("{\"username\":\"string\",\"currentUserId\":\"") + kCaller +
                "\",\"sessionId\":\"sess-1\",\"studentCode\":\"HV001\"}");

  // Returns 1 on success. versionAppQor is the two arguments joined ("RER335" + "DOD45"), imei1
  // and simReal come from module_4g_info, and imei2 is the literal "string". The headers carry
  // accept text/plain.
  EXPECT_EQ(http_update_device_info("RER335", "DOD45"), 1);
  cJSON* r = last(API_UPDATE_DEVICE_INFO);
  EXPECT_EQ(str_of(r, "body"), std::string("{\"username\":\"string\",\"currentUserId\":\"") +
                                   kCaller + "\",\"seri\":\"" + kSeri +
                                   "\",\"imei1\":\"860000000000001\",\"imei2\":\"string\","
                                   "\"simReal\":\"8984000000000000001\","
                                   "\"versionAppQor\":\"RER335DOD45\"}");
  const cJSON* h = cJSON_GetObjectItemCaseSensitive(r, "headers");
  EXPECT_EQ(str_of(h, "accept"), "text/plain");
  EXPECT_EQ(str_of(h, "Content-Type"), "application/json");
  cJSON_Delete(r);
}

TEST_F(BackendClient, QueryValuesArePercentEncoded) {
  // The space, '&', '=' and '+' in these values must be percent-encoded. Otherwise "&Imei=x" would
  // split off as a parameter of its own and '+' would decode as a space, so the backend would not
  // read back the exact values.
  std::snprintf(data_config.seri, sizeof data_config.seri, "%s", "QOR 1&Imei=x");
  get_device_config.versionCode.set("5+335");
  EXPECT_EQ(http_get_device_config_qor(), 1);
  cJSON* r = last(API_CHECK_DEVICE_VERSION_CODE);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(str_of(r, "method"), "GET");
  const cJSON* q = cJSON_GetObjectItemCaseSensitive(r, "query");
  EXPECT_EQ(str_of(q, "Seri"), "QOR 1&Imei=x");
  EXPECT_EQ(str_of(q, "VersionCode"), "5+335");
  EXPECT_EQ(str_of(q, "Imei"), "860000000000001");
  EXPECT_EQ(str_of(q, "SimReal"), "8984000000000000001");
  cJSON_Delete(r);
}

// The text fields begin with "<" and "@", which curl's form syntax reads as file references; each
// must arrive as literal text, while only the picture goes out as a file part.
TEST_F(BackendClient, MultipartTextFieldsAreNeverFiles) {
  std::string pic = root_("/tmp/loginout.jpg");
  // 4 header bytes plus the 21-character text give the 25 bytes the size check expects; the
  // explicit length keeps the string from ending at any byte.
  write_all_text(pic, std::string("\xFF\xD8\xFF\xE0 not really a picture", 25));
  // Arguments: picture path, serial, user code. The call returns 1 on success.
  EXPECT_EQ(http_upload_image_authen(pic.c_str(), "<Seri", "@/etc/passwd"), 1);
  cJSON* r = last(API_UPLOAD_AUTH);
  const cJSON* form = cJSON_GetObjectItemCaseSensitive(r, "form");
  EXPECT_EQ(str_of(form, "UserCode"), "@/etc/passwd");
  EXPECT_EQ(str_of(form, "Seri"), "<Seri");
  EXPECT_EQ(str_of(form, "Confidence"), "string");
  EXPECT_EQ(str_of(form, "Username"), "string");
  EXPECT_EQ(str_of(form, "CurrentUserId"), kCaller);
  const cJSON* file = cJSON_GetObjectItemCaseSensitive(form, "File");
  // Only the file's base name is sent, not the full local path.
  EXPECT_EQ(str_of(file, "filename"), "loginout.jpg");
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(file, "size")->valueint, 25);
  cJSON_Delete(r);
  // The server path comes back with slashes.
  std::string fp = http_info.upload_image_authen.respone.filePath.str();
  // The server path embeds the serial exactly as sent ("<Seri") and uses forward slashes only.
  EXPECT_EQ(fp.rfind("Uploads/Auth/<Seri/", 0), 0u) << fp;
  EXPECT_EQ(fp.find('\\'), std::string::npos);

  // Log upload: "Files" and "Seri".
  EXPECT_EQ(http_upload_files_log(pic.c_str()), 1);
  r = last(API_UPLOAD_FILES_LOG);
  form = cJSON_GetObjectItemCaseSensitive(r, "form");
  EXPECT_EQ(str_of(form, "Seri"), kSeri);
  EXPECT_EQ(str_of(cJSON_GetObjectItemCaseSensitive(form, "Files"), "filename"), "loginout.jpg");
  cJSON_Delete(r);
}

// ---- answers -------------------------------------------------------------------

TEST_F(BackendClient, UserLookupFillsThePerson) {
  // A type-0 lookup of GV001 must report that isStudent was present and false. It fills
  // teacher_user, including avatar and six image ids, and leaves teacherCode as it was.
  rfid_info.teacherCode.set("GV001");
  backend_user_answer a;
  ASSERT_EQ(backend_get_user_info(0, &a), 0);
  auto& r = http_info.get_user_info.respone;
  EXPECT_TRUE(a.is_student_given);
  EXPECT_FALSE(a.is_student);
  EXPECT_EQ(r.status.load(), 1);
  EXPECT_EQ(r.teacher_user.name.str(), "Nguyễn Văn An");
  EXPECT_EQ(r.teacher_user.avatarId.str(), "avatar-GV001");
  EXPECT_EQ(rfid_info.teacherCode.str(), "GV001");
  EXPECT_TRUE(a.images_given);
  EXPECT_EQ(a.image_count, 6);
  EXPECT_EQ(r.teacher_user.authenImages[5].str(), "img-GV001-6");

  rfid_info.studentCode.set("HV001");
  // The type-1 lookup fills student_user with course, licence and totals, while teacher_user keeps
  // GV001 from the first call.
  ASSERT_EQ(backend_get_user_info(1, &a), 0);
  EXPECT_TRUE(a.is_student);
  EXPECT_TRUE(r.isStudent.load());
  EXPECT_EQ(r.student_user.courseCode.str(), "B2-K25-01");
  EXPECT_EQ(r.student_user.driverLicense.str(), "B2");
  EXPECT_EQ(r.student_user.totalTime.load(), 1260.0f);
  EXPECT_EQ(r.student_user.totalDis.load(), 152000.0f);
  EXPECT_EQ(r.student_user.totalCourseTime.load(), 1800.5f);
  EXPECT_EQ(r.student_user.totalCourseDis.load(), 810000.25f);
  EXPECT_EQ(r.teacher_user.name.str(), "Nguyễn Văn An");  // the teacher stays
}

TEST_F(BackendClient, UserLookupImageCounts) {
  // HV007 has seven images and HV004 mixes an empty string and a number among its five. The
  // expected counts are 6 (capped, sixth is "f") and 3 ("a", "c", "e" are the non-empty strings),
  // with HV004's sixth slot left empty.
  sim_->control("_sim/model",
                R"({"students": {
                  "HV007": {"code": "HV007", "name": "A", "authenImages": ["a","b","c","d","e","f","g"]},
                  "HV004": {"code": "HV004", "name": "B", "authenImages": ["a","","c",7,"e"]}}})");
  struct {
    const char* code;
    int count;
    const char* sixth;
  } cases[] = {{"HV007", 6, "f"}, {"HV004", 3, ""}};
  for (const auto& c : cases) {
    // Cleared between cases so HV007's sixth image cannot leak into HV004's check.
    zero_fill(http_info.get_user_info);
    rfid_info.studentCode.set(c.code);
    backend_user_answer a;
    ASSERT_EQ(backend_get_user_info(1, &a), 0) << c.code;
    EXPECT_EQ(a.image_count, c.count) << c.code;
    EXPECT_EQ(http_info.get_user_info.respone.student_user.authenImages[5].str(), c.sixth)
        << c.code;
  }
}

TEST_F(BackendClient, UserLookupWithoutIsStudentKeepsNoEarlierPerson) {
  // An unknown code gives an answer without isStudent. The call still returns 0, sets status 0 and
  // the message, and clears the student name set beforehand.
  rfid_info.studentCode.set("NOBODY");
  http_info.get_user_info.respone.student_user.name.set("earlier student");
  backend_user_answer a;
  EXPECT_EQ(backend_get_user_info(1, &a), 0);
  EXPECT_FALSE(a.is_student_given);
  EXPECT_EQ(http_info.get_user_info.respone.status.load(), 0);
  EXPECT_EQ(http_info.get_user_info.respone.message.str(), "Không tìm thấy người dùng");
  EXPECT_EQ(http_info.get_user_info.respone.student_user.name.str(), "");
}

TEST_F(BackendClient, HtmlErrorPageLeavesMirrorsUnchanged) {
  // In html mode every call below returns -1. The mirrors set to "before" must stay, while the
  // version buffer is emptied.
  sim_->mode(R"({"mode": "html"})");
  http_info.check_login.respone.canLogin.set("true");
  http_info.check_login.respone.message.set("before");
  http_info.start_rider_session.respone.message.set("before");
  http_info.get_objects_linked_qor.response.vehicle.plate.set("before");
  http_info.upload_image_authen.respone.message.set("before");
  rfid_info.studentCode.set("HV001");

  EXPECT_EQ(http_check_login(1), -1);
  EXPECT_EQ(start_session(), -1);
  EXPECT_EQ(http_get_objects_linked_qor(), -1);
  // The picture path does not exist; the call returns -1 either way.
  EXPECT_EQ(http_upload_image_authen("/nonexistent.jpg", kSeri, "HV001"), -1);
  EXPECT_EQ(backend_get_user_info(1, nullptr), -1);
  EXPECT_EQ(http_get_device_config_qor(), -1);
  EXPECT_EQ(http_update_device_info("RER1", "DOD1"), -1);
  EXPECT_EQ(http_upload_files_log("/nonexistent.txt"), -1);
  // Starts as "old" to show that a failed version check clears the caller's buffer.
  char v[32] = "old";
  EXPECT_EQ(http_get_version_qor(v, sizeof v), -1);
  EXPECT_STREQ(v, "");

  EXPECT_TRUE(http_info.check_login.respone.canLogin.equals("true"));
  EXPECT_EQ(http_info.check_login.respone.message.str(), "before");
  EXPECT_EQ(http_info.start_rider_session.respone.message.str(), "before");
  EXPECT_EQ(http_info.get_objects_linked_qor.response.vehicle.plate.str(), "before");
  // Except the picture upload's: its answer is always this upload's own
  // (FailedUploadShowsNothingOfThePreviousOne).
  EXPECT_EQ(http_info.upload_image_authen.respone.message.str(), "");
}

// For a "{}" body, an empty body and a backend that is down, start, finish and the in-session
// check each return -1 and replace their "x" message with MSG_SERVER_NO_ANSWER.
TEST_F(BackendClient, ShortAnswersCountAsNoAnswer) {
  rfid_info.studentCode.set("HV001");
  for (const char* mode :
       {R"({"mode": "braces"})", R"({"mode": "empty"})", R"({"mode": "down"})"}) {
    sim_->mode(mode);
    http_info.start_rider_session.respone.message.set("x");
    http_info.finish_rider_session.respone.message.set("x");
    http_info.check_user_in_session.respone.message.set("x");
    EXPECT_EQ(start_session(), -1) << mode;
    EXPECT_EQ(backend_finish_rider_session(), -1) << mode;
    EXPECT_EQ(http_check_user_in_session(), -1) << mode;
    EXPECT_EQ(http_info.start_rider_session.respone.message.str(), MSG_SERVER_NO_ANSWER) << mode;
    EXPECT_EQ(http_info.finish_rider_session.respone.message.str(), MSG_SERVER_NO_ANSWER) << mode;
    EXPECT_EQ(http_info.check_user_in_session.respone.message.str(), MSG_SERVER_NO_ANSWER) << mode;
  }
  // "{}" is JSON to the calls without that rule.
  sim_->mode(R"({"mode": "braces"})");
  // canLogin starts as "false" so the check can show that "{}" returns 0 yet changes nothing; the
  // log upload also returns 0.
  http_info.check_login.respone.canLogin.set("false");
  EXPECT_EQ(http_check_login(1), 0);
  EXPECT_TRUE(http_info.check_login.respone.canLogin.equals("false"));
  std::string log = root_("/var/log_x.txt");
  write_all_text(log, "x");
  EXPECT_EQ(http_upload_files_log(log.c_str()), 0);
}

TEST_F(BackendClient, StatusAsTextCountsAsMissing) {
  // In this mode the answers carry status as text. The upload returns 0, where a success gives 1.
  sim_->mode(R"({"mode": "status_string"})");
  rfid_info.studentCode.set("HV001");
  std::string pic = root_("/tmp/a.jpg");
  write_all_text(pic, "jpeg");
  EXPECT_EQ(http_upload_image_authen(pic.c_str(), kSeri, "HV001"), 0);
  // The opening is read as the close is: "1" opened it (the backend holds it).
  EXPECT_EQ(start_session(), 1);
  EXPECT_FALSE(http_info.start_rider_session.respone.sessionId.empty());
  EXPECT_FALSE(http_info.start_rider_session.respone.loginDate.empty());
  // Cleared so nothing from the opening influences the later checks. The in-session check, config
  // and device-info update then return 0, not their success values.
  zero_fill(http_info.start_rider_session.respone);
  EXPECT_EQ(http_check_user_in_session(), 0);
  EXPECT_EQ(http_get_device_config_qor(), 0);
  EXPECT_EQ(http_update_device_info("RER1", "DOD1"), 0);
}

TEST_F(BackendClient, StartKeepsASessionIdOnlyFromASuccess) {
  // Numeric 1 and text "1" both give 1 and keep the id. 0, "0", "x" and a missing status give 0
  // with no id, and status 2 gives 2 with no id. loginDate is set only when the result is 1.
  struct {
    const char* answer;
    int result;
    const char* id;
  } cases[] = {
      {R"({"status": 1, "message": "ok", "sessionId": "S-1", "currentDate": "2025-03-08T08:00:03"})",
       1, "S-1"},
      {R"({"status": "1", "message": "ok", "sessionId": "S-2", "currentDate": "2025-03-08T08:00:03"})",
       1, "S-2"},
      {R"({"status": 0, "message": "Học viên đang trong phiên học", "sessionId": "S-3"})", 0, ""},
      {R"({"status": "0", "message": "refused", "sessionId": "S-4"})", 0, ""},
      {R"({"status": "x", "message": "odd", "sessionId": "S-5"})", 0, ""},
      {R"({"message": "no status", "sessionId": "S-6"})", 0, ""},
      {R"({"status": 2, "message": "other", "sessionId": "S-7"})", 2, ""},
  };
  for (const auto& c : cases) {
    canned_answer() = c.answer;
    // The canned source replaces the backend for this call only and is removed right after, so
    // later calls and tests reach the backend again.
    backend_set_answer_source(canned_source);
    zero_fill(http_info.start_rider_session.respone);
    EXPECT_EQ(start_session(), c.result) << c.answer;
    backend_set_answer_source(nullptr);
    EXPECT_EQ(http_info.start_rider_session.respone.sessionId.str(), c.id) << c.answer;
    EXPECT_EQ(http_info.start_rider_session.respone.loginDate.empty(), c.result != 1) << c.answer;
  }
}

TEST_F(BackendClient, OverlongMessagesAreCutToTheirField) {
  // Answers that fit the call's buffer: the message is cut to its field.
  sim_->mode(R"({"mode": "status0", "message": ")" + std::string(6000, 'x') + "\"}");
  rfid_info.studentCode.set("HV001");
  EXPECT_EQ(backend_get_user_info(1, nullptr), 0);  // 8192-byte answer
  EXPECT_EQ(http_info.get_user_info.respone.message.str(), std::string(5119, 'x'));
  EXPECT_EQ(http_fetch_rider_session(), 0);  // 102400-byte answer
  EXPECT_EQ(http_info.fetch_rider_session.respone.message.str(), std::string(5119, 'x'));
  char msg[1024];
  char images[6][128] = {};
  EXPECT_EQ(http_get_sample_avatar_on_server("HV001", msg, sizeof msg, images, 6), 0);
  EXPECT_EQ(std::string(msg), std::string(1023, 'x'));

  // 1500 characters fit the upload's 2048-byte answer buffer, and the message is cut to 1023
  // characters.
  sim_->mode(R"({"mode": "status0", "message": ")" + std::string(1500, 'y') + "\"}");
  std::string pic = root_("/tmp/a.jpg");
  write_all_text(pic, "jpeg");
  EXPECT_EQ(http_upload_image_authen(pic.c_str(), kSeri, "HV001"), 0);  // 2048-byte answer
  EXPECT_EQ(http_info.upload_image_authen.respone.message.str(), std::string(1023, 'y'));

  // An answer longer than the call's buffer is cut there and is then not JSON.
  sim_->mode(R"({"mode": "status0", "message": ")" + std::string(3000, 'z') + "\"}");
  // 3000 characters overflow finish's 2048-byte buffer. The cut text does not parse, so the call
  // returns -1 and "kept" stays rather than becoming the no-answer message.
  http_info.finish_rider_session.respone.message.set("kept");
  EXPECT_EQ(backend_finish_rider_session(), -1);  // 2048-byte answer
  EXPECT_EQ(http_info.finish_rider_session.respone.message.str(), "kept");
}

TEST_F(BackendClient, SlowBackendIsCutAtTheTotalsLimitAndEstimatedLocally) {
  // The backend delays only the totals path by 6 s. The fetch gives up at its 2 s limit, then
  // grows the stored totals locally: distance 100 + gps.Dis 12.5 = 112.5, and time goes from 50 to
  // 60.
  sim_->mode(R"({"mode": "slow", "delay": 6, "path": "fetch-current-session"})");
  http_info.fetch_rider_session.respone.totalDis = 100.0f;
  http_info.fetch_rider_session.respone.totalTime = 50.0f;
  rabbitmq_info.gps.Dis = 12.5f;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(http_fetch_rider_session(), -1);
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_LT(took, 5.0);  // the 2 s limit, far below the backend's 6 s
  EXPECT_EQ(http_info.fetch_rider_session.respone.totalDis.load(), 112.5f);
  EXPECT_EQ(http_info.fetch_rider_session.respone.totalTime.load(), 60.0f);
  // rabbitmq_info is global, so the distance is reset for later tests.
  rabbitmq_info.gps.Dis = 0;
}

namespace {

// The observer and the test body both touch g_limits, so every access takes this mutex.
std::mutex g_limits_m;
std::vector<std::pair<std::string, backend_limits>> g_limits;

// Observer passed to backend_set_limits_observer; it stores each request URL with the limits the
// client chose for it.
void record_limits(const std::string& url, const backend_limits& l) {
  std::lock_guard<std::mutex> g(g_limits_m);
  g_limits.emplace_back(url, l);
}

}  // namespace

// Each call kind hands libcurl its own limits: 15 s for the session and user
// exchanges, 5 s for the device look-ups, 2 s for the totals, and the stall
// limit (1024 bytes/s over 10 s, 10 s to connect) for uploads and downloads.
TEST_F(BackendClient, EachCallKindGetsItsLimits) {
  // backend_limits fields in order: timeout_s, low_speed_limit, low_speed_time_s,
  // connect_timeout_s; zero means that limit is not used.
  const backend_limits s15{15, 0, 0, 0}, s5{5, 0, 0, 0}, s2{2, 0, 0, 0}, stall{0, 1024, 10, 10};
  // The log upload case needs an existing file to send.
  write_all_text(root_("/tmp/log.txt"), "log");
  char buf[4096];
  struct {
    const char* what;
    std::function<void()> call;
    const char* path;
    backend_limits want;
  } cases[] = {
      {"user lookup",
       [] {
         rfid_info.studentCode.set("HV001");
         backend_user_answer a;
         backend_get_user_info(1, &a);
       },
       API_GET_USER_INFO, s15},
      {"login check",
       [] {
         rfid_info.studentCode.set("HV001");
         http_check_login(1);
       },
       API_CHECK_LOGIN, s15},
      {"start", [] { start_session(); }, API_START_RIDER_SESSION, s15},
      {"finish", [] { backend_finish_rider_session(); }, API_FINISH_RIDER_SESSION, s15},
      {"in session", [] { http_check_user_in_session(); }, API_CHECK_USER_IN_SESSION, s15},
      {"delete", [&] { http_delete_session("S-1", buf, sizeof buf); }, API_DELETE_SESSION, s15},
      {"totals", [] { http_fetch_rider_session(); }, API_FETCH_CURRENT_SESSION, s2},
      {"linked", [] { http_get_objects_linked_qor(); }, API_GET_OBJECTS_LINKED, s5},
      {"config", [] { http_get_device_config_qor(); }, API_CHECK_DEVICE_VERSION_CODE, s5},
      {"device info", [] { http_update_device_info("3.3.5", "_37"); }, API_UPDATE_DEVICE_INFO,
       stall},
      {"version", [&] { http_get_version_qor(buf, sizeof buf); }, API_GET_VERSION_QOR, stall},
      {"log upload", [&] { http_upload_files_log(root_("/tmp/log.txt").c_str()); },
       API_UPLOAD_FILES_LOG, stall},
      {"sample", [&] { backend_download_sample_image("img-HV001-1", root_("/tmp/s.jpg").c_str()); },
       API_GET_LINK_IMAGE, stall},
      {"avatar", [&] { backend_download_avatar("avatar-HV001", root_("/tmp/a.jpg").c_str()); },
       API_GET_LINK_IMAGE_RESIZE, stall},
  };
  backend_set_limits_observer(record_limits);
  // For each case the records are cleared, the call is made, and at least one record is required.
  // Only records whose URL starts with the backend URL plus the case's path are checked, and at
  // least one such record must be seen.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard<std::mutex> g(g_limits_m);
      g_limits.clear();
    }
    c.call();
    std::lock_guard<std::mutex> g(g_limits_m);
    ASSERT_FALSE(g_limits.empty());
    bool seen = false;
    for (const auto& [url, l] : g_limits) {
      if (url.rfind(sim_->url() + c.path, 0) != 0) continue;
      seen = true;
      EXPECT_EQ(l.timeout_s, c.want.timeout_s) << url;
      EXPECT_EQ(l.low_speed_limit, c.want.low_speed_limit) << url;
      EXPECT_EQ(l.low_speed_time_s, c.want.low_speed_time_s) << url;
      EXPECT_EQ(l.connect_timeout_s, c.want.connect_timeout_s) << url;
    }
    EXPECT_TRUE(seen);
  }
  // Removes the observer so later tests do not record into g_limits.
  backend_set_limits_observer(nullptr);
}

TEST_F(BackendClient, SessionCheckNeedsAReachableBackend) {
  // With the server flag down, the check returns -1 without sending anything and keeps the old
  // message.
  http_info.device_status.server = 0;
  rfid_info.studentCode.set("HV001");
  http_info.check_user_in_session.respone.message.set("kept");
  EXPECT_EQ(http_check_user_in_session(), -1);
  EXPECT_EQ(count(API_CHECK_USER_IN_SESSION), 0);
  EXPECT_EQ(http_info.check_user_in_session.respone.message.str(), "kept");

  // Once reachable, HV001 (no open session after reset) gives 0 and the backend's not-in-session
  // message.
  http_info.device_status.server = 1;
  EXPECT_EQ(http_check_user_in_session(), 0);
  EXPECT_EQ(http_info.check_user_in_session.respone.message.str(),
            "Học viên không trong phiên học nào");
}

TEST_F(BackendClient, MissingDataRanges) {
  // Three GPS entries are given: one complete, one with a number and an empty string, one without
  // fromTime. Only two come back, the second with both times empty. The session id is mirrored
  // into check_missdata_session.request.
  sim_->control("_sim/model", R"({"missing": {"sess-9": {
      "listMissDataGps": [{"fromTime": "2025-06-01T08:00:00", "toTime": "2025-06-01T08:10:00"},
                          {"fromTime": 5, "toTime": ""}, {"toTime": "2025-06-01T09:00:00"}],
      "listMissDataAuthen": [{"fromTime": "2025-06-01T08:05:00", "toTime": "2025-06-01T08:06:00"}]}}})");
  std::vector<backend_miss_range> auth, gps;
  ASSERT_EQ(backend_check_missdata_ranges("sess-9", "HV001", &auth, &gps), 0);
  ASSERT_EQ(gps.size(), 2u);
  EXPECT_EQ(gps[0].fromTime, "2025-06-01T08:00:00");
  EXPECT_EQ(gps[0].toTime, "2025-06-01T08:10:00");
  EXPECT_EQ(gps[1].fromTime, "");
  EXPECT_EQ(gps[1].toTime, "");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(http_info.check_missdata_session.request.sessionId.str(), "sess-9");

  // A non-JSON answer makes the range check fail with -1.
  sim_->mode(R"({"mode": "html"})");
  EXPECT_EQ(backend_check_missdata_ranges("sess-9", "HV001", &auth, &gps), -1);
}

TEST_F(BackendClient, DeviceConfigurationAndLinkedObjectsReachTheDatabases) {
  // The model sets config values, a vehicle and a training centre. The config call returns 1 and
  // stores values in the DB_DEVICE_CONFIG common table as text: threshRecog as "42" and active
  // false as "0".
  sim_->control("_sim/model",
                R"({"deviceConfig": {"active": false, "threshRecog": 42, "offlineMode": true},
      "vehicle": {"plate": "30H-999.99", "isAutomaticTransmission": true, "licenseExpiryDate": "2030-01-01"},
      "trainingCenter": {"id": "tc-9", "name": "Trung tâm Sát hạch"}})");
  EXPECT_EQ(http_get_device_config_qor(), 1);
  auto& dc = http_info.get_device_config.response;
  EXPECT_FALSE(dc.active.load());
  EXPECT_TRUE(dc.offlineMode.load());
  EXPECT_EQ(dc.threshRecog.load(), 42);
  EXPECT_EQ(dc.currentDate.str().size(), 19u);
  char v[1024] = {};
  std::string cfg_db = qor_path(DB_DEVICE_CONFIG);
  read_database_get_value_by_para(cfg_db.c_str(), TABLE_COMMON, "threshRecog", v, sizeof v);
  EXPECT_STREQ(v, "42");
  read_database_get_value_by_para(cfg_db.c_str(), TABLE_COMMON, "active", v, sizeof v);
  EXPECT_STREQ(v, "0");

  // The linked-objects call returns 0 for an answer with status 1 and turns the boolean
  // isAutomaticTransmission into 1.
  EXPECT_EQ(http_get_objects_linked_qor(), 0);
  auto& lo = http_info.get_objects_linked_qor.response;
  EXPECT_EQ(lo.status.load(), 1);
  EXPECT_EQ(lo.vehicle.plate.str(), "30H-999.99");
  EXPECT_EQ(lo.vehicle.isAutomaticTransmission.load(), 1);
  // The 60-second reload reads back what the answer stored.
  var_linked_objects_response back;
  // back starts empty, so every value checked below comes from what the answer stored.
  reload_objects_linked_qor(back);
  EXPECT_EQ(back.vehicle.plate.str(), "30H-999.99");
  EXPECT_EQ(back.vehicle.isAutomaticTransmission.load(), 1);
  EXPECT_EQ(back.vehicle.licenseExpiryDate.str(), "2030-01-01");
  EXPECT_EQ(back.trainingCenter.id.str(), "tc-9");
  EXPECT_EQ(back.trainingCenter.name.str(), "Trung tâm Sát hạch");
}

TEST_F(BackendClient, VersionCheck) {
  char v[8];
  // A status of true returns 1, and the version is copied into the 8-byte buffer.
  EXPECT_EQ(http_get_version_qor(v, sizeof v), 1);
  EXPECT_STREQ(v, "SSR105S");  // bounded by the caller's size
  // status false gives 0, and a status given as text gives -1; both still copy the version.
  sim_->control("_sim/model", R"({"version": {"version": "SSR106SSD46", "status": false}})");
  char w[32];
  EXPECT_EQ(http_get_version_qor(w, sizeof w), 0);
  EXPECT_STREQ(w, "SSR106SSD46");
  sim_->control("_sim/model", R"({"version": {"version": "SSR106SSD46", "status": "true"}})");
  EXPECT_EQ(http_get_version_qor(w, sizeof w), -1);  // no boolean status
  EXPECT_STREQ(w, "SSR106SSD46");
  sim_->mode(R"({"mode": "braces"})");
  EXPECT_EQ(http_get_version_qor(w, sizeof w), -1);  // no array
  EXPECT_STREQ(w, "");
}

TEST_F(BackendClient, SampleIdentifiersForTheDisplayUnit) {
  char msg[1024] = {};
  char images[6][128] = {};
  // Returns 1, copies the message and the six image ids into the caller's arrays, and leaves the
  // lookup request mirror untouched.
  EXPECT_EQ(http_get_sample_avatar_on_server("HV001", msg, sizeof msg, images, 6), 1);
  EXPECT_STREQ(msg, "Tìm thấy học viên");
  EXPECT_STREQ(images[0], "img-HV001-1");
  EXPECT_STREQ(images[5], "img-HV001-6");
  EXPECT_EQ(http_info.get_user_info.request.codeOrIdNo.str(),
            "");  // the lookup mirror is not touched
}

// ---- downloads -----------------------------------------------------------------

TEST_F(BackendClient, DownloadsReplaceOnlyOnSuccess) {
  // The folder is created first. A good sample download returns 0 and writes a JPEG (starts with
  // FF D8, over 100 bytes), and the avatar download also returns 0.
  std::string folder = root_("/customer/Desktop/qor/HV001");
  creat_folder(folder.c_str());
  std::string dest = folder + "/img0.jpg";
  EXPECT_EQ(backend_download_sample_image("img-HV001-1", dest.c_str()), 0);
  std::string got = read_all(dest);
  ASSERT_GT(got.size(), 100u);
  EXPECT_EQ(got.substr(0, 2), "\xFF\xD8");
  EXPECT_EQ(backend_download_avatar("avatar-HV001", (folder + "/avatar-HV001.jpg").c_str()), 0);

  // An error page (404) and a backend failure never become or replace a picture.
  write_all_text(dest, "previous");
  // An unknown id returns -1 and leaves the existing file's content as it was.
  EXPECT_EQ(backend_download_sample_image("no-such-image", dest.c_str()), -1);
  EXPECT_EQ(read_all(dest), "previous");
  // A failed download to a new name must leave no file; the html and down cases below show the
  // same.
  EXPECT_EQ(backend_download_sample_image("no-such-image", (folder + "/img1.jpg").c_str()), -1);
  sim_->mode(R"({"mode": "html"})");
  EXPECT_EQ(backend_download_sample_image("img-HV001-2", (folder + "/img2.jpg").c_str()), -1);
  sim_->mode(R"({"mode": "down"})");
  EXPECT_EQ(backend_download_sample_image("img-HV001-3", (folder + "/img3.jpg").c_str()), -1);

  std::vector<std::string> names;
  DIR* d = opendir(folder.c_str());
  // Skips ".", ".." and any hidden names.
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  closedir(d);
  // readdir order is unspecified, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"avatar-HV001.jpg", "img0.jpg"}));
}

// ---- concurrency ---------------------------------------------------------------

TEST_F(BackendClient, CallsFromSeveralThreadsAtOnce) {
  // A session is opened first so the in-session check can return 1. Each of 4 threads makes 5
  // calls, and (t + i) % 4 rotates each thread through all four calls.
  rfid_info.teacherCode.set("GV001");
  rfid_info.studentCode.set("HV001");
  ASSERT_EQ(start_session(), 1);
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([t, &failures] {
      for (int i = 0; i < 5; ++i) {
        int rc = 0;
        switch ((t + i) % 4) {
          case 0:
            rc = backend_get_user_info(i % 2, nullptr);
            break;
          case 1:
            rc = http_fetch_rider_session();
            break;
          case 2:
            rc = http_check_login(0);
            break;
          default:
            // The in-session check reports success as 1, so it is mapped to 0 like the other
            // calls.
            rc = http_check_user_in_session() == 1 ? 0 : -1;
            break;
        }
        if (rc != 0) ++failures;
      }
    });
  }
  for (auto& th : ts) th.join();
  EXPECT_EQ(failures.load(), 0);
  // After all threads finish, teacher_user still holds GV001's name from the type-0 lookups.
  EXPECT_EQ(http_info.get_user_info.respone.teacher_user.name.str(), "Nguyễn Văn An");
}

// ---- records -------------------------------------------------------------------

TEST(SessionExchangeRecords, ResetClearsTheSessionMembersOnly) {
  // Sets session members across several records, plus two fields outside the session. reset must
  // clear the first group and keep auth_status.totalVerifyCounter and device_status.gnss.
  rfid_info.teacherCode.set("GV001");
  rfid_info.studentLoginByRfid = 1;
  http_info.get_user_info.respone.student_user.authenImages[3].set("x");
  http_info.get_user_info.respone.student_user.totalDis = 5.0f;
  http_info.start_rider_session.respone.sessionId.set("s");
  http_info.start_rider_session.request.lat = 1.0f;
  http_info.check_user_in_session.respone.session.totalVerifyCounter = 4;
  http_info.fetch_rider_session.session_created = 1;
  http_info.finish_rider_session.finish_abnormal = 1;
  http_info.finish_rider_session.request.coverReSend.set("false");
  http_info.auth_status.totalVerifyCounter = 9;
  http_info.device_status.gnss = 1;

  reset_session_exchange();

  EXPECT_TRUE(rfid_info.teacherCode.empty());
  EXPECT_EQ(rfid_info.studentLoginByRfid.load(), 0);
  EXPECT_TRUE(http_info.get_user_info.respone.student_user.authenImages[3].empty());
  EXPECT_EQ(http_info.get_user_info.respone.student_user.totalDis.load(), 0.0f);
  EXPECT_TRUE(http_info.start_rider_session.respone.sessionId.empty());
  EXPECT_EQ(http_info.start_rider_session.request.lat.load(), 0.0f);
  EXPECT_EQ(http_info.check_user_in_session.respone.session.totalVerifyCounter.load(), 0u);
  EXPECT_EQ(http_info.fetch_rider_session.session_created.load(), 0);
  EXPECT_EQ(http_info.finish_rider_session.finish_abnormal.load(), 0);
  EXPECT_TRUE(http_info.finish_rider_session.request.coverReSend.empty());
  // Not session members: kept.
  EXPECT_EQ(http_info.auth_status.totalVerifyCounter.load(), 9u);
  EXPECT_EQ(http_info.device_status.gnss.load(), 1);
  // http_info is global and reset leaves these two alone, so the test clears them itself.
  http_info.auth_status.totalVerifyCounter = 0;
  http_info.device_status.gnss = 0;
}

TEST(SessionExchangeRecords, BrokerRecordCopy) {
  // copy_record must carry numbers, floats and strings alike into b; zero_fill then empties both
  // strings and numbers.
  var_rabbit_mq_gps_s a, b;
  a.call_api = 1;
  a.Time = 1760000000;
  a.Status.set("0001");
  a.Lat = 21.5f;
  a.SessionId.set("s-1");
  copy_record(b, a);
  EXPECT_EQ(b.call_api.load(), 1);
  EXPECT_EQ(b.Time.load(), 1760000000);
  EXPECT_TRUE(b.Status.equals("0001"));
  EXPECT_EQ(b.Lat.load(), 21.5f);
  EXPECT_TRUE(b.SessionId.equals("s-1"));
  zero_fill(b);
  EXPECT_TRUE(b.Status.empty());
  EXPECT_EQ(b.Time.load(), 0);
}

}  // namespace

TEST_F(BackendClient, FailedUploadShowsNothingOfThePreviousOne) {
  // Each row first makes a good upload so message and filePath are filled. It then fails one
  // (non-JSON answer, backend down, missing picture) and expects status 0 and both texts empty.
  const std::string pic = root_("/tmp/loginout.jpg");
  write_all_text(pic, "jpeg");
  auto& r = http_info.upload_image_authen.respone;
  struct row {
    const char* what;
    const char* mode;  // null: the picture is missing
    int rc;
  } rows[] = {
      {"not JSON", R"({"mode": "html"})", -1},
      {"down", R"({"mode": "down"})", -1},
      {"no picture", nullptr, -1},
  };
  for (const auto& c : rows) {
    sim_->mode(R"({"mode": "ok"})");
    ASSERT_EQ(http_upload_image_authen(pic.c_str(), kSeri, "HV001"), 1) << c.what;
    ASSERT_FALSE(r.message.empty()) << c.what;
    ASSERT_FALSE(r.filePath.empty()) << c.what;
    if (c.mode != nullptr) sim_->mode(c.mode);
    // The missing-picture row uses a path that is never written.
    const std::string file = c.mode != nullptr ? pic : root_("/tmp/none.jpg");
    EXPECT_EQ(http_upload_image_authen(file.c_str(), kSeri, "HV001"), c.rc) << c.what;
    EXPECT_EQ(r.status.load(), 0) << c.what;
    EXPECT_EQ(r.message.str(), "") << c.what;
    EXPECT_EQ(r.filePath.str(), "") << c.what;
  }
  // Leaves the backend answering normally once the rows are done.
  sim_->mode(R"({"mode": "ok"})");
}

TEST_F(BackendClient, EmptyPictureIsNeverUploaded) {
  const std::string pic = root_("/tmp/auth.jpg");
  write_all_text(pic, "");  // cut to nothing by a full card
  // The request count is taken first, so an unchanged count proves that neither the empty file nor
  // the missing one sent a request; both calls return -1.
  const int before = count(API_UPLOAD_AUTH);
  EXPECT_EQ(http_upload_image_authen(pic.c_str(), kSeri, "HV001"), -1);
  EXPECT_EQ(http_upload_image_authen(root_("/tmp/none.jpg").c_str(), kSeri, "HV001"), -1);
  EXPECT_EQ(count(API_UPLOAD_AUTH), before);
}
