// Session endpoints of the device API (start, check, finish, report export,
// list, delete) against the stand-in backend on a fresh root: every reply byte
// for byte.
#include <fstream>
#include <iterator>
#include <string>

#include "api_login_session_fixture.h"

// Adds nothing to ApiLoginSession. The separate name gives these tests their own suite while they
// use the login fixture's helpers, such as both_logged_in, get, root and request_paths.
class ApiSession : public ApiLoginSession {};

// ---- session start and check ---------------------------------------------------------

namespace {

// Builds the StartRiderSession body that the test expects, from the values in
// http_info.start_rider_session.respone after the call. Only status and message come from the
// caller. Key order and the two-space indent must match the device's reply byte for byte.
std::string start_body(int status, const std::string& message) {
  const auto& cur = http_info.start_rider_session.respone;
  char nums[256];
  std::snprintf(
      nums, sizeof nums,
      "  \"nightTime\": %f,\n  \"automaticTransmissionTime\": %f,\n  \"timeIn24H\": %f,\n",
      static_cast<double>(cur.nightTime), static_cast<double>(cur.automaticTransmissionTime),
      static_cast<double>(cur.timeIn24H));
  return "{\n  \"status\": " + std::to_string(status) + ",\n  \"message\": \"" + message +
         "\",\n  \"sessionId\": \"" + cur.sessionId.str() + "\",\n" + nums +
         "  \"currentDate\": \"" + cur.loginDate.str() + "\"\n}\n";
}

// Sets the GPS and verification counters to nonzero values and lastVerifyResult to 1. A start that
// resets them can then be told apart from one that leaves them alone. Later tests check
// totalVerifyCounter 4 and totalGpsCounter 12 as the untouched values.
void dirty_counters() {
  http_info.data_transmission_status.totalGpsCounter = 12;
  http_info.data_transmission_status.successVerifyCounter = 3;
  http_info.auth_status.totalVerifyCounter = 4;
  http_info.auth_status.successVerifyCounter = 2;
  http_info.auth_status.lastVerifyResult = 1;
}

// True only when every transmission counter and timestamp is zero and lastVerifyResult is -1.
// Those are the values a successful start is expected to leave.
bool counters_reset() {
  const auto& t = http_info.data_transmission_status;
  const auto& a = http_info.auth_status;
  return t.totalVerifyCounter == 0 && t.successVerifyCounter == 0 && t.lastTimeVerify == 0 &&
         t.totalGpsCounter == 0 && t.successGpsCounter == 0 && t.lastTimeGps == 0 &&
         a.totalVerifyCounter == 0 && a.successVerifyCounter == 0 && a.lastVerifyResult == -1;
}

}  // namespace

TEST_F(ApiSession, StartOpensTheSession) {
  both_logged_in();
  const std::string cs = root("/customer/Desktop/qor/current_session");
  write_all_text(cs + "/realtimedata.json", "{\"from\": \"an older session\"}");
  dirty_counters();
  // Refused once by the backend, accepted on the second try.
  sim_->mode(R"({"mode": "status0", "path": "start-rider-session", "count": 1})");
  std::string reply = get("api/Session/StartRiderSession");
  const std::string sid = http_info.start_rider_session.respone.sessionId.str();
  // ASSERT stops the test here, printing the reply, if the stored session id is not 36 characters
  // long. The byte comparisons below would be meaningless without it.
  ASSERT_EQ(sid.size(), 36u) << reply;
  EXPECT_EQ(reply, framed(start_body(1, "Mở phiên học thành công")));
  // On a fresh root the day's time is still zero, and currentDate follows it directly.
  EXPECT_NE(reply.find("\"timeIn24H\": 0.000000,\n  \"currentDate\": \"20"), std::string::npos);
  EXPECT_EQ(http_info.fetch_rider_session.session_created, 1);
  EXPECT_EQ(http_info.auth_status.check_auth_timer, 290);
  EXPECT_EQ(http_info.auth_status.check_auth_first_time, 1);
  EXPECT_EQ(http_info.warning_status.type.start_rider_session, 1);
  EXPECT_TRUE(counters_reset());
  // The older session's files are gone; the new session's are written at once.
  {
    std::ifstream f(cs + "/realtimedata.json");
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find("an older session"), std::string::npos);
  }
  EXPECT_TRUE(exists(session_folder() + "/login.jpg"));
  int starts = 0;
  // request_paths lists every backend request in order. Counting exact matches gives the number of
  // start attempts.
  for (const auto& p : request_paths()) starts += p == API_START_RIDER_SESSION;
  EXPECT_EQ(starts, 2);
}

// Each row is a way a start can be refused. start_requests is 0 when the device refuses by itself
// (no teacher code, no GNSS), so nothing reaches the backend. It is 3 when the backend keeps
// refusing or answers unusably, which shows three tries. Only the unusable answer gives status -1.
TEST_F(ApiSession, StartRefusals) {
  struct row {
    const char* what;
    std::function<void()> setup;
    std::string message;
    int status;
    int start_requests;
  } rows[] = {
      {"no teacher", [] { http_info.get_user_info.respone.teacher_user.code.set(""); },
       MSG_START_NO_TEACHER, 0, 0},
      {"no GNSS", [] { gps_info.status = 0; }, MSG_START_NO_GPS, 0, 0},
      {"backend refuses three times",
       [] {
         // With no count the backend refuses every attempt, so all three tries fail and its
         // message is passed through.
         sim_->mode(R"({"mode": "status0", "path": "start-rider-session", "message": "Từ chối"})");
       },
       "Từ chối", 0, 3},
      {"no usable answer",
       [] { sim_->mode(R"({"mode": "empty", "path": "start-rider-session"})"); },
       "Máy chủ không phản hồi, vui lòng thử lại", -1, 3},
  };
  for (const auto& r : rows) {
    // SetUp runs again for each row so that every row starts from a fresh root and fresh globals
    // inside this single test.
    SetUp();
    both_logged_in();
    const std::string cs = root("/customer/Desktop/qor/current_session");
    write_all_text(cs + "/realtimedata.json", "{}");
    dirty_counters();
    r.setup();
    std::string reply = get("api/Session/StartRiderSession");
    EXPECT_EQ(reply, framed(start_body(r.status, r.message))) << r.what;
    EXPECT_EQ(http_info.fetch_rider_session.session_created, 0) << r.what;
    EXPECT_EQ(http_info.warning_status.type.start_rider_session, -1) << r.what;
    // Nothing was opened: the files and counters are as they were.
    EXPECT_TRUE(exists(cs + "/realtimedata.json")) << r.what;
    // Still the 4 that dirty_counters set, so a refused start reset nothing.
    EXPECT_EQ(http_info.auth_status.totalVerifyCounter, 4u) << r.what;
    int starts = 0;
    for (const auto& p : request_paths()) starts += p == API_START_RIDER_SESSION;
    EXPECT_EQ(starts, r.start_requests) << r.what;
  }
}

// A start while a session is open answers status 0 and sends nothing. The open session's files,
// counters, auth timer and session id all stay as they were.
TEST_F(ApiSession, StartDuringAnOpenSessionKeepsItsFilesAndCounters) {
  const std::string sid = open_session();
  ASSERT_FALSE(sid.empty());
  const std::string cs = root("/customer/Desktop/qor/current_session");
  ASSERT_EQ(write_current_session_data(), 0);
  const std::string files = read_all(cs + "/nonrealtimedata.json");
  ASSERT_FALSE(files.empty());
  dirty_counters();
  http_info.auth_status.check_auth_timer = 17;
  picture();
  size_t before = request_paths().size();
  EXPECT_EQ(get("api/Session/StartRiderSession"), framed(start_body(0, MSG_START_IN_SESSION)));
  EXPECT_EQ(read_all(cs + "/nonrealtimedata.json"), files);
  EXPECT_EQ(http_info.auth_status.totalVerifyCounter, 4u);
  EXPECT_EQ(http_info.data_transmission_status.totalGpsCounter, 12);
  EXPECT_EQ(http_info.auth_status.check_auth_timer, 17);
  EXPECT_EQ(http_info.fetch_rider_session.session_created, 1);
  EXPECT_EQ(http_info.start_rider_session.respone.sessionId.str(), sid);
  EXPECT_EQ(request_paths().size(), before);
}

TEST_F(ApiSession, SessionCheckReplies) {
  struct row {
    int created;
    int status;
    const char* message;
    std::string body;
  } rows[] = {
      {0, 0, "Chưa đăng nhập học viên",
       "{\n   \"status\": 0,\n   \"message\": \"Chưa đăng nhập học viên\"\n}\n"},
      {0, 1, "Học viên đang trong phiên học",
       "{\n   \"status\": 1,\n   \"message\": \"Học viên đang trong phiên học\"\n}\n"},
      {1, 0, "Chưa đăng nhập học viên",
       "{\n   \"status\": 1,\n   \"message\": \"Học viên đang trong phiên học, tự động chuyển sang "
       "màn hình trong phiên\"\n}\n"},
  };
  for (const auto& r : rows) {
    http_info.fetch_rider_session.session_created = r.created;
    // The stored status is a char, hence the cast from the row's int.
    http_info.check_user_in_session.respone.status = static_cast<char>(r.status);
    http_info.check_user_in_session.respone.message.set(r.message);
    EXPECT_EQ(get("api/Session/CheckUserInSession"), framed(r.body)) << r.message;
  }
  EXPECT_TRUE(request_paths().empty());
}

// ---- finish ------------------------------------------------------------------------

TEST_F(ApiSession, FinishAnswersThenClosesTheSessionOnTheDevice) {
  const std::string sid = open_session();
  ASSERT_FALSE(sid.empty());
  const std::string folder = session_folder();
  const std::string cs = root("/customer/Desktop/qor/current_session");
  ASSERT_EQ(write_current_session_data(), 0);
  // 1800 s of session time and 2500 m of distance, added to the totals on finish.
  http_info.fetch_rider_session.respone.totalTime = 1800;
  http_info.fetch_rider_session.respone.totalDis = 2500;
  http_info.start_rider_session.respone.timeIn24H = 600;
  picture();

  EXPECT_EQ(get("api/Session/FinishRiderSession?mode=normal"),
            framed(status_message(1, "Đóng phiên học thành công")));
  EXPECT_EQ(http_info.fetch_rider_session.session_created, 0);
  EXPECT_FALSE(exists(cs + "/realtimedata.json"));
  EXPECT_FALSE(exists(cs + "/nonrealtimedata.json"));
  // Totals: 1800 s are 30 more minutes; metres add up; the day's time grows by 1800 s.
  const auto& student = http_info.get_user_info.respone.student_user;
  // 1800 s add 30 minutes to the student's 1260, giving 1290. The distance becomes 152000 + 2500 =
  // 154500. The day's time goes from 600 to 2400.
  EXPECT_FLOAT_EQ(student.totalTime, 1260 + 30);
  EXPECT_FLOAT_EQ(student.totalDis, 152000 + 2500);
  EXPECT_FLOAT_EQ(http_info.start_rider_session.respone.timeIn24H, 2400);
  const std::string db = root("/customer/Desktop/qor/HV001/database.db");
  // ORDER BY para sorts the names as text, so timeIn24H comes before totalDis and totalTime. That
  // is why the values read 2400, 154500, 1290.
  EXPECT_EQ(rows_of(db,
                    "SELECT value FROM common WHERE para IN ('totalTime','totalDis','timeIn24H')"
                    " ORDER BY para;"),
            (std::vector<std::string>{"2400.000000", "154500.000000", "1290.000000"}));
  // nightTime is stored as exactly one row, not added again by the close.
  EXPECT_EQ(rows_of(db, "SELECT COUNT(*) FROM common WHERE para = 'nightTime';"),
            std::vector<std::string>{"1"});
  // Report, index, missing-data request, prompt.
  EXPECT_TRUE(exists(folder + "/HV001_" + sid + ".csv"));
  EXPECT_TRUE(exists(folder + "/logout.jpg"));
  // count_log counts matching log lines. Each message appearing once shows the report was exported
  // a single time.
  EXPECT_EQ(count_log("Xuất báo cáo: " + folder), 1u);
  EXPECT_EQ(count_log("Xuất báo cáo thành công"), 1u);
  // FinishOnline 1 marks the session closed in the index. The failed closes in FinishRefusals
  // leave 2.
  EXPECT_EQ(rows_of(session_index_path(), "SELECT FinishOnline FROM common;"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(http_info.check_missdata_session.call_api, 1);
  EXPECT_EQ(http_info.warning_status.type.finish_rider_session, 1);

  // The same session again: refused on the device, nothing sent, and no
  // failure prompt (nothing failed).
  size_t before = request_paths().size();
  picture();
  http_info.warning_status.type.finish_rider_session = 0;
  EXPECT_EQ(get("api/Session/FinishRiderSession"),
            framed(status_message(0, MSG_FINISH_NO_SESSION)));
  EXPECT_EQ(request_paths().size(), before);
  EXPECT_EQ(http_info.warning_status.type.finish_rider_session, 0);
}

TEST_F(ApiSession, FinishRefusals) {
  struct row {
    const char* what;
    bool open;
    // The backend mode string for the row. nullptr leaves the backend answering normally.
    const char* mode_json;  // the stand-in's failure mode (null: ok)
    std::string body;
    int finish_requests;
  } rows[] = {
      {"no session", false, nullptr, status_message(0, MSG_FINISH_NO_SESSION), 0},
      {"backend refuses three times", true,
       R"({"mode": "status0", "path": "finish-rider-session", "message": "Không thể đóng"})",
       status_message(0, "Không thể đóng"), 3},
      {"no usable answer", true, R"({"mode": "empty", "path": "finish-rider-session"})",
       status_message(-1, "Máy chủ không phản hồi, vui lòng thử lại"), 3},
  };
  for (const auto& r : rows) {
    SetUp();
    if (r.open) {
      ASSERT_FALSE(open_session().empty());
    }
    const std::string cs = root("/customer/Desktop/qor/current_session");
    // In the no-session row nothing created the folder, so it is made here before the file is
    // written.
    creat_folder(cs.c_str());
    write_all_text(cs + "/realtimedata.json", "{}");
    picture();
    if (r.mode_json != nullptr) sim_->mode(r.mode_json);
    http_info.warning_status.type.finish_rider_session = 0;
    EXPECT_EQ(get("api/Session/FinishRiderSession?mode=normal"), framed(r.body)) << r.what;
    // The failure prompt only for a close that failed.
    EXPECT_EQ(http_info.warning_status.type.finish_rider_session, r.open ? -1 : 0) << r.what;
    EXPECT_EQ(http_info.check_missdata_session.call_api, 0) << r.what;
    // The session stays open, with its files; the index does not show it closed.
    EXPECT_EQ(http_info.fetch_rider_session.session_created, r.open ? 1 : 0) << r.what;
    EXPECT_TRUE(exists(cs + "/realtimedata.json")) << r.what;
    if (r.open) {
      const std::string sid = http_info.start_rider_session.respone.sessionId.str();
      // The index row for this session keeps FinishOnline 2, so it never shows as closed.
      EXPECT_EQ(rows_of(session_index_path(),
                        "SELECT FinishOnline FROM common WHERE SessionId = '" + sid + "';"),
                std::vector<std::string>{"2"})
          << r.what;
    }
    int finishes = 0;
    for (const auto& p : request_paths()) finishes += p == API_FINISH_RIDER_SESSION;
    EXPECT_EQ(finishes, r.finish_requests) << r.what;
    http_info.fetch_rider_session.session_created = 0;
  }
}

TEST_F(ApiSession, FinishModeSelectsTheAbnormalClose) {
  // Only the lowercase query contains "=abnormal". The capitalised form and the bare path are
  // expected to close normally, so the mode match is case-sensitive.
  for (const char* path :
       {"api/Session/FinishRiderSession?mode=abnormal",
        "api/Session/FinishRiderSession?mode=Abnormal", "api/Session/FinishRiderSession"}) {
    SetUp();
    ASSERT_FALSE(open_session().empty());
    picture();
    const bool abnormal = std::strstr(path, "=abnormal") != nullptr;
    // The count before this close. An abnormal close must add exactly one "last position" log
    // line, and other closes none.
    size_t last_position = count_log("Đóng phiên học: Lấy tọa độ cuối cùng");
    EXPECT_EQ(get(path), framed(status_message(1, "Đóng phiên học thành công"))) << path;
    // Only the abnormal close looks for the session's last stored position.
    EXPECT_EQ(count_log("Đóng phiên học: Lấy tọa độ cuối cùng"), last_position + (abnormal ? 1 : 0))
        << path;
  }
}

namespace {

// Snapshot taken inside the answer callback. The defaults differ from every expected value, so a
// callback that never ran fails the checks.
struct finish_probe {
  int result = -9;
  int created_at_answer = -1;
  bool report_at_answer = true;
  std::string report;
};

// Passed to session_finish as the answer callback. It records the result, plus whether the session
// was still marked created and the report already existed at the moment of answering.
void probe_answer(int result, void* ctx) {
  auto* p = static_cast<finish_probe*>(ctx);
  p->result = result;
  p->created_at_answer = http_info.fetch_rider_session.session_created;
  p->report_at_answer = exists(p->report);
}

}  // namespace

TEST_F(ApiSession, FinishAnswersBeforeTheLongTail) {
  const std::string sid = open_session();
  ASSERT_FALSE(sid.empty());
  picture();
  finish_probe p;
  p.report = session_folder() + "/HV001_" + sid + ".csv";
  // The answer came while the session was still marked open and before the report existed. The
  // report is present once session_finish returns 1.
  EXPECT_EQ(session_finish(0, probe_answer, &p), 1);
  EXPECT_EQ(p.result, 1);
  EXPECT_EQ(p.created_at_answer, 1);
  EXPECT_FALSE(p.report_at_answer);
  EXPECT_TRUE(exists(p.report));
}

TEST_F(ApiSession, StorageNeverRewritesTheFilesAcrossAClose) {
  const std::string cs = root("/customer/Desktop/qor/current_session");
  ASSERT_FALSE(open_session().empty());
  remove_current_session_data();  // written at the start; the storage thread's writes are tested here
  sd_card[0].flag_sd_card_status = 0;  // no records to file, only the session files

  // A close in progress on another thread holds the session lock.
  std::mutex m;
  std::unique_lock<std::mutex> hold(m);
  std::atomic<bool> locked{false};
  // Plays a close in progress: it takes the session lock, signals it, waits for m, then removes
  // the files and clears session_created.
  std::thread closer([&] {
    std::lock_guard<std::recursive_mutex> g(session_lock());
    locked = true;
    std::lock_guard<std::mutex> wait(m);
    remove_current_session_data();
    http_info.fetch_rider_session.session_created = 0;
  });
  while (!locked) std::this_thread::yield();
  int counter = 10;
  // The pass must return without waiting for the session lock and without writing the files. If it
  // blocked, the test would deadlock, because the closer waits on m, which this thread still
  // holds.
  data_storage_pass(&counter);
  EXPECT_FALSE(exists(cs + "/realtimedata.json"));
  hold.unlock();
  closer.join();
  // After the close, session_created is 0, so this pass writes no session files either.
  data_storage_pass(&counter);
  EXPECT_FALSE(exists(cs + "/realtimedata.json"));
  EXPECT_FALSE(exists(cs + "/nonrealtimedata.json"));

  // While open and unlocked the files are written as before.
  http_info.fetch_rider_session.session_created = 1;
  counter = 10;
  data_storage_pass(&counter);
  EXPECT_TRUE(exists(cs + "/realtimedata.json"));
  http_info.fetch_rider_session.session_created = 0;
}

// ---- report export ---------------------------------------------------------------

TEST_F(ApiSession, ExportReportFromTheRequestTexts) {
  const std::string sid = open_session();
  ASSERT_FALSE(sid.empty());
  picture();
  ASSERT_NE(get("api/Session/FinishRiderSession").find("\"status\": 1"), std::string::npos);
  const std::string folder = session_folder();
  const std::string report = folder + "/HV001_" + sid + ".csv";
  ASSERT_EQ(unlink(report.c_str()), 0);
  struct tm day;
  ASSERT_EQ(
      parse_iso8601_to_tm(http_info.start_rider_session.respone.loginDate.str().c_str(), &day), 0);
  // tm_year counts from 1900 and tm_mon from 0. The query therefore uses calendar numbers without
  // padding, such as 2025, 4 and 8.
  const std::string y = std::to_string(day.tm_year + 1900), mo = std::to_string(day.tm_mon + 1),
                    d = std::to_string(day.tm_mday);
  const std::string ok = framed("{\n  \"status\": 1\n}\n"), no = framed("{\n  \"status\": 0\n}\n");
  // A valid folder of nothing, and a folder one level up from the storage tree.
  creat_folder(root("/customer/storage/qor/2025/4/8/HV001").c_str());
  struct row {
    std::string query;
    std::string reply;
  } rows[] = {
      {"year=" + y + "&month=" + mo + "&day=" + d + "&code=HV001&sessionID=" + sid, ok},
      {"year=2025&month=4&day=8&code=HV001&sessionID=S-404", no},  // no such session
      {"year=2025&month=4&day=8&code=..&sessionID=..", no},
      {"year=2025&month=4&day=8&code=HV001&sessionID=../../../../..", no},
      {"year=2025&month=4&day=8&code=HV%2F01&sessionID=S1", no},
      {"year=2025&month=13&day=8&code=HV001&sessionID=S1", no},
      {"year=2025&month=4&day=31&code=HV001&sessionID=S1", no},
      {"year=1999&month=4&day=8&code=HV001&sessionID=S1", no},
      {"year=2025&month=-4&day=8&code=HV001&sessionID=S1", no},
      {"year=..&month=4&day=8&code=HV001&sessionID=S1", no},
      {"month=4&day=8&code=HV001&sessionID=S1", no},
  };
  for (const auto& r : rows)
    EXPECT_EQ(get("api/Session/ExportReport?" + r.query), r.reply) << r.query;
  EXPECT_TRUE(exists(report));
  // Nothing appeared for the refused ones.
  EXPECT_FALSE(exists(root("/customer/storage/qor/2025/4/8/HV001/S-404")));
  EXPECT_FALSE(exists(root("/customer/storage/qor/2025/4/8/HV001/S-404/database.db")));
  EXPECT_FALSE(exists(root("/customer/storage/qor/2025/4/8/HV001/.._..csv")));
  EXPECT_FALSE(exists(root("/customer/storage/qor/2025/4/8/.._..csv")));
}

// api_report_folder checks the date, code and session id, then builds the folder under the test
// root. A month of "02" is normalised to 2. 2024-02-29 is accepted as a leap day, while 2025-02-29
// is refused.
TEST(ApiReportFolder, DateAndCodeRules) {
  test_root root;
  struct row {
    const char *y, *m, *d, *code, *sid;
    const char* folder;  // under the storage root, null when refused
  } rows[] = {
      {"2025", "4", "8", "HV001", "S-1", "/customer/storage/qor/2025/4/8/HV001/S-1"},
      {"2024", "02", "29", "HV001", "S-1", "/customer/storage/qor/2024/2/29/HV001/S-1"},
      {"2025", "2", "29", "HV001", "S-1", nullptr},
      {"2025", "4", "0", "HV001", "S-1", nullptr},
      {"2025", "4", "8", "", "S-1", nullptr},
      {"2025", "4", "8", "HV001", "", nullptr},
      {"2025", "4", "8", "HV 001", "S-1", nullptr},
      {"20a5", "4", "8", "HV001", "S-1", nullptr},
      {"2025", "+4", "8", "HV001", "S-1", nullptr},
      {"2100", "4", "8", "HV001", "S-1", nullptr},
  };
  for (const auto& r : rows) {
    // Seeded with "x" so the refused rows prove that out is cleared to an empty string, not left
    // alone.
    std::string out = "x";
    int rc = api_report_folder(r.y, r.m, r.d, r.code, r.sid, &out);
    if (r.folder != nullptr) {
      EXPECT_EQ(rc, 0) << r.y << "-" << r.m << "-" << r.d;
      EXPECT_EQ(out, root(r.folder));
    } else {
      EXPECT_EQ(rc, -1) << r.y << "-" << r.m << "-" << r.d << " " << r.code << " " << r.sid;
      EXPECT_EQ(out, "");
    }
  }
}

// ---- session list and delete ------------------------------------------------------------

TEST_F(ApiSession, SessionListBodies) {
  ASSERT_FALSE(open_session().empty());
  http_info.fetch_rider_session.session_created = 0;
  // Closing member of every body sent to the backend, carrying the device serial kSeri.
  const std::string seri = std::string("  \"seri\": \"") + kSeri + "\"\n}\n";
  struct row {
    std::string query;
    std::string body;  // sent to the backend; "" = refused on the device
    const char* bad;
  } rows[] = {
      {"page=2", "{\n  \"page\": 2,\n" + seri, nullptr},
      {"limit=10&page=1&sendGeneral=true&startTime=2025-01-01T00:00:00&endTime=2099-12-31T23:59:59",
       "{\n  \"limit\": 10,\n  \"page\": 1,\n  \"sendGeneral\": true,\n  \"startTime\": "
       "\"2025-01-01T00:00:00\",\n  \"endTime\": \"2099-12-31T23:59:59\",\n" +
           seri,
       nullptr},
      // Members keep their order whatever the query's; a leading zero is not JSON.
      {"endTime=x\"y&sendGeneral=false&limit=007",
       "{\n  \"limit\": 7,\n  \"sendGeneral\": false,\n  \"endTime\": \"x\\\"y\",\n" + seri,
       nullptr},
      {"", "{\n" + seri, nullptr},
      {"limit=1e3", "", "limit"},
      {"limit=5&page=-1", "", "page"},
      {"page=1,\"seri\":\"X\"", "", "page"},
      {"sendGeneral=1", "", "sendGeneral"},
      {"sendGeneral=true}", "", "sendGeneral"},
  };
  for (const auto& r : rows) {
    sim_->reset();
    const std::string reply = get("api/Session/QorGetListSession?" + r.query);
    if (r.bad == nullptr) {
      const std::string sent = last_body(API_GET_LIST_SESSION);
      EXPECT_EQ(sent, r.body) << r.query;
      // The backend's answer passed through unchanged.
      EXPECT_EQ(reply, framed(backend_answer(API_GET_LIST_SESSION, sent))) << r.query;
      EXPECT_NE(reply.find("\"status\": 1"), std::string::npos) << r.query;
    } else {
      EXPECT_EQ(reply, framed(status_message(0, std::string("Tham số không hợp lệ: ") + r.bad)))
          << r.query;
      EXPECT_EQ(last_body(API_GET_LIST_SESSION), "<none>") << r.query;
    }
  }
}

TEST_F(ApiSession, DeleteSessionPassesTheAnswerThrough) {
  const std::string sid = open_session();
  ASSERT_FALSE(sid.empty());
  http_info.fetch_rider_session.session_created = 0;
  // The backend's answer for a session it does not know. After the first delete, the real session
  // is expected to get this same answer.
  const std::string gone = backend_answer(API_DELETE_SESSION, "{\"sessionId\": \"none\"}");
  ASSERT_NE(gone.find("Không tìm thấy phiên học"), std::string::npos);
  EXPECT_EQ(get("api/Session/DeleteSession?sessionId=" + sid),
            framed("{\"status\": 1, \"message\": \"Xóa phiên học thành công\"}"));
  // The device sends the id in compact JSON, with no space after the colon.
  EXPECT_NE(last_body(API_DELETE_SESSION).find("\"sessionId\":\"" + sid + "\""), std::string::npos);
  EXPECT_EQ(get("api/Session/DeleteSession?sessionId=" + sid), framed(gone));
  sim_->mode(R"({"mode": "down"})");
  // With the backend down, the reply is the framing around an empty body.
  EXPECT_EQ(get("api/Session/DeleteSession?sessionId=" + sid), framed(""));
}
