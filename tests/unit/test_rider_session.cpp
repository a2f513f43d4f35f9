// Opening and closing rider sessions against the stand-in backend
// (sim/backend.py): preconditions, counters, pictures, session folder, the
// "start"/"finish" tables, the session index and the local totals estimate.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/folder_function.h"
#include "core/sql_info_device.h"
#include "core/update_time.h"
#include "core/variable_mdvr.h"
#include "session/backend_client.h"
#include "session/current_session_files.h"
#include "session/rider_session.h"
#include "session/session_db.h"
#include "session/session_paths.h"
#include "sim_backend.h"
#include "test_root.h"

namespace {

class RiderSession : public backend_suite<> {
 protected:
  // Everything an opening needs: fix, stopped vehicle, both people, the
  // picture, a reachable backend.
  void SetUp() override {
    // Nothing below works without the backend process, so SetUp stops here.
    ASSERT_TRUE(sim_->ok()) << "sim/backend.py did not start";
    sim_->reset();
    std::snprintf(data_config.seri, sizeof data_config.seri, "QOR2-SIM-000000000001");
    reset_session_exchange();
    // The previous upload answer is cleared, so the file path checked later comes from this
    // opening.
    zero_fill(http_info.upload_image_authen);
    gps_info.status = 1;
    gps_info.vehicle_stop = 1;
    gps_info.lat.set("21.0285123");
    gps_info.lon.set("105.8542456");
    http_info.device_status.server = 1;
    auto& r = http_info.get_user_info.respone;
    r.teacher_user.code.set("GV001");
    r.student_user.code.set("HV001");
    r.student_user.name.set("Trần Thị Bình");
    rfid_info.teacherCode.set("GV001");
    rfid_info.studentCode.set("HV001");
    http_info.get_objects_linked_qor.response.vehicle.plate.set("29A-123.45");
    get_device_config.version.set("3.3.5_37");
    http_info.check_login.respone.teacherLoginTime = 1741391000;
    // Day 8 matches the lastDay seeded by most cases, so timeIn24H is kept unless a case stores
    // another day.
    set_day(8);
    put_picture();
  }
  void TearDown() override {
    gps_info.status = 0;
    gps_info.vehicle_stop = 0;
    http_info.device_status.server = 0;
    reset_session_exchange();
  }

  // Sets the clock to hour 9 of the given day; tm_year counts from 1900 and tm_mon from 0.
  void set_day(int mday) {
    struct tm t;
    std::memset(&t, 0, sizeof t);
    t.tm_year = 25;
    t.tm_mon = 3;
    t.tm_mday = mday;
    t.tm_hour = 9;
    time_rtc.set(t);
  }
  // Fixes the modification time at 1700000000, so the copy in the session folder can be checked
  // for keeping it.
  void put_picture(const std::string& text = std::string(2048, 'p')) {
    write_all_text(root("/tmp/loginout.jpg"), text);
    struct timespec t[2] = {{1700000000, 0}, {1700000000, 0}};
    utimensat(AT_FDCWD, root("/tmp/loginout.jpg").c_str(), t, 0);
  }

  // Returns the path of each request the backend recorded, in order.
  std::vector<std::string> request_paths() {
    std::vector<std::string> out;
    cJSON* all = sim_->requests();
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, all) out.push_back(str_of(e, "path"));
    cJSON_Delete(all);
    return out;
  }
  // The last recorded request to `path` (free with cJSON_Delete).
  cJSON* last(const char* path) {
    cJSON* all = sim_->requests();
    cJSON* found = nullptr;
    cJSON* e = nullptr;
    // Keeps the last match. It is duplicated before the list is deleted, because found points into
    // that list.
    cJSON_ArrayForEach(e, all) if (str_of(e, "path") == path) found = e;
    cJSON* copy = found != nullptr ? cJSON_Duplicate(found, 1) : nullptr;
    cJSON_Delete(all);
    return copy;
  }
  std::string log() { return read_all(root("/var/log_main.txt")); }

  // Rebuilds the session folder from loginDate, student code HV001 and sessionId. f stays empty if
  // that fails, and callers assert on it.
  std::string folder() {
    std::string f;
    session_folder_path(http_info.start_rider_session.respone.loginDate.str().c_str(), "HV001",
                        http_info.start_rider_session.respone.sessionId.str().c_str(), &f);
    return f;
  }
  std::string cache_row(const char* name) {
    char buf[64];
    std::string db = root("/customer/Desktop/qor/HV001/database.db");
    if (read_database_get_value_by_para(db.c_str(), "common", name, buf, sizeof buf) != 0)
      return "<none>";
    return buf;
  }
  // Creates the student folder, database and table before writing the rows.
  void cache_rows(std::initializer_list<std::pair<const char*, const char*>> rows) {
    std::string dir = root("/customer/Desktop/qor/HV001");
    creat_folder(dir.c_str());
    std::string db = dir + "/database.db";
    creat_sql_database(db.c_str(), "common");
    for (auto& [k, v] : rows) save_sql_database_row(db.c_str(), "common", k, v);
  }
  // Opening moves the picture out of /tmp, so a fresh one is put back for the close that follows.
  int open_session() {
    int rc = http_start_rider_session();
    put_picture();
    return rc;
  }

  test_root root;
};

}  // namespace

// There are seven refusals, in the order the code checks them. Each is run together with every
// later one and then alone, and the message must name the first.
TEST_F(RiderSession, OpeningPreconditionsInOrder) {
  struct {
    std::function<void()> fail;
    const char* message;
  } cases[] = {
      {[] { http_info.start_rider_session.respone.sessionId.set("old-session"); },
       MSG_START_IN_SESSION},
      {[] { gps_info.status = 0; }, MSG_START_NO_GPS},
      {[] { gps_info.vehicle_stop = 0; }, MSG_START_NOT_STOPPED},
      {[] { http_info.get_user_info.respone.teacher_user.code.clear(); }, MSG_START_NO_TEACHER},
      {[] { http_info.get_user_info.respone.student_user.code.clear(); }, MSG_START_NO_STUDENT},
      {[this] { unlink(root("/tmp/loginout.jpg").c_str()); }, MSG_START_NO_FACE},
      {[] { http_info.device_status.server = 0; }, MSG_START_OFFLINE},
  };
  // Each condition alone, and each together with every later one: the first wins.
  for (size_t i = 0; i < std::size(cases); ++i) {
    // SetUp restores the passing state before each run.
    SetUp();
    for (size_t j = i; j < std::size(cases); ++j) cases[j].fail();
    EXPECT_EQ(http_start_rider_session(), 0) << i;
    EXPECT_EQ(http_info.start_rider_session.respone.message.str(), cases[i].message);
    SetUp();
    cases[i].fail();
    EXPECT_EQ(http_start_rider_session(), 0) << i;
    EXPECT_EQ(http_info.start_rider_session.respone.message.str(), cases[i].message);
  }
  // Every refusal happens before any request reaches the backend.
  EXPECT_TRUE(request_paths().empty());
}

TEST_F(RiderSession, OpeningCreatesFolderPicturesTablesIndexAndCounters) {
  // These seeds are replaced by the backend's answer: after opening, the cache holds 0, 18 and 5.
  cache_rows({{"nightTime", "1800.000000"}, {"lastDay", "8"}, {"timeIn24H", "5400.000000"}});
  ASSERT_EQ(http_start_rider_session(), 1);
  auto& cur = http_info.start_rider_session.respone;
  ASSERT_FALSE(cur.sessionId.empty());
  // Nineteen characters: the ISO 8601 date and time that parse_iso8601_to_unix_v2 reads below.
  ASSERT_EQ(cur.loginDate.str().size(), 19u);
  EXPECT_EQ(cur.fromNightTime, 18);
  EXPECT_EQ(cur.toNightTime, 5);

  // The request as sent, with the uploaded picture's path.
  cJSON* req = last(API_START_RIDER_SESSION);
  ASSERT_NE(req, nullptr);
  // The coordinates go with six decimals, differing from the stored text in the last digits
  // (105.8542456 goes as 105.854248). teacherLoginTime is the value set in SetUp, and path is the
  // upload's returned file path.
  EXPECT_EQ(
      str_of(req, "body"),
      "{\n  \"username\": \"string\",\n  \"currentUserId\": "
      "\"0db38a91-6199-8373-a9ea-1b542e31dbc5\",\n"
      "  \"seri\": \"QOR2-SIM-000000000001\",\n  \"code\": \"HV001\",\n  \"lat\": 21.028513,\n"
      "  \"lng\": 105.854248,\n  \"loginType\": 1,\n  \"time\": " +
          std::to_string(http_info.start_rider_session.request.time.load()) + ",\n  \"path\": \"" +
          http_info.upload_image_authen.respone.filePath.str() +
          "\",\n  \"teacherCode\": \"GV001\",\n  \"latTeacherLogin\": 21.028513,\n"
          "  \"lngTeacherLogin\": 105.854248,\n  \"teacherLoginType\": 1,\n"
          "  \"teacherLoginTime\": 1741391000,\n  \"version\": \"3.3.5_37\",\n  \"imei\": "
          "\"string\",\n"
          "  \"simReal\": \"string\",\n  \"internet\": 0\n}\n");
  cJSON_Delete(req);
  // The uploaded picture lands under a folder named by the seri.
  EXPECT_EQ(http_info.upload_image_authen.respone.filePath.str().rfind(
                "Uploads/Auth/QOR2-SIM-000000000001/", 0),
            0u);

  std::string f = folder();
  ASSERT_FALSE(f.empty());
  EXPECT_EQ(read_all(f + "/login.jpg"), std::string(2048, 'p'));
  struct stat st;
  ASSERT_EQ(stat((f + "/login.jpg").c_str(), &st), 0);
  // The copied login picture keeps its modification time.
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_FALSE(exists(root("/tmp/loginout.jpg")));

  time_t login = parse_iso8601_to_unix_v2(cur.loginDate.str().c_str());
  std::string t = std::to_string(static_cast<long>(login));
  // The start table keeps the coordinates as given. Both time and teacherLoginTime hold the login
  // date as Unix seconds, not the 1741391000 that was sent.
  EXPECT_EQ(rows_of(f + "/database.db", "SELECT para, value FROM start ORDER BY ID;"),
            (std::vector<std::string>{
                "code|HV001", "lat|21.0285123", "lng|105.8542456", "loginType|1", "time|" + t,
                "teacherCode|GV001", "latTeacherLogin|21.0285123", "lngTeacherLogin|105.8542456",
                "teacherLoginType|1", "teacherLoginTime|" + t, "internet|0"}));
  // The index row holds sessionId, the day folder (parent of the session folder), 1 and 2. The
  // FinishOnline column turns to 1 after an accepted close and stays 2 after a refused one.
  std::string day = f.substr(0, f.rfind('/'));
  EXPECT_EQ(rows_of(root("/customer/storage/qor/all_session_info.db"), "SELECT * FROM common;"),
            std::vector<std::string>{cur.sessionId.str() + "|" + day + "|1|2"});
  // Counters: the backend's answer is stored for the next session of the day.
  EXPECT_EQ(cache_row("nightTime"), "0.000000");
  EXPECT_EQ(cache_row("fromNightTime"), "18");
  EXPECT_EQ(cache_row("toNightTime"), "5");
  EXPECT_EQ(cache_row("timeIn24H"), "0.000000");
  EXPECT_EQ(cache_row("lastDay"), "8");

  // A second opening while the id is set.
  EXPECT_EQ(http_start_rider_session(), 0);
  EXPECT_EQ(cur.message.str(), MSG_START_IN_SESSION);
}

TEST_F(RiderSession, TimeIn24HRestartsOnANewDay) {
  // The stored day 7 differs from the clock's day 8.
  cache_rows({{"timeIn24H", "5400.000000"},
              {"lastDay", "7"},
              {"nightTime", "60.5"},
              {"fromNightTime", "18"}});
  // GPS is checked after the counters are read, so the refusal still shows them.
  gps_info.status = 0;  // refused after the counters were loaded
  EXPECT_EQ(http_start_rider_session(), 0);
  auto& cur = http_info.start_rider_session.respone;
  // timeIn24H restarts at 0 on the new day, while nightTime and fromNightTime are kept. The cache
  // gets "0" and day 8.
  EXPECT_FLOAT_EQ(cur.timeIn24H, 0);
  EXPECT_FLOAT_EQ(cur.nightTime, 60.5f);
  EXPECT_EQ(cur.fromNightTime, 18);
  EXPECT_EQ(cache_row("timeIn24H"), "0");
  EXPECT_EQ(cache_row("lastDay"), "8");

  // Same day: kept.
  set_day(8);
  std::string db = root("/customer/Desktop/qor/HV001/database.db");
  update_database_row(db.c_str(), "common", "timeIn24H", "1200");
  EXPECT_EQ(http_start_rider_session(), 0);
  EXPECT_FLOAT_EQ(cur.timeIn24H, 1200);
  EXPECT_EQ(cache_row("timeIn24H"), "1200");
}

// The backend opened a session whose id cannot name a folder: the device
// refuses it, says so and leaves nothing half made.
TEST_F(RiderSession, SessionIdThatCannotNameAFolderIsRefused) {
  // As JSON values: texts that are paths, hold a space, a separator or a line
  // break, are too long for a folder name (64 and 200), and a number.
  const std::string ids[] = {
      R"("../../etc")",
      R"("S 1")",
      R"("a/b")",
      R"("S\n1")",
      R"("0123456789012345678901234567890123456789012345678901234567890123")",
      "\"" + std::string(200, 'a') + "\"",
      "7"};
  // For each id, the backend hands it out next. The opening must fail with MSG_START_BAD_SESSION,
  // keep no session id and no current opening, and create no storage folder.
  for (const std::string& id : ids) {
    cJSON* m = cJSON_CreateObject();
    // cJSON_Parse keeps 7 as a number, so a non-text id is also covered.
    cJSON_AddItemToObject(m, "nextSessionId", cJSON_Parse(id.c_str()));
    char* text = cJSON_PrintUnformatted(m);
    sim_->control("_sim/model", text);
    cJSON_free(text);
    cJSON_Delete(m);
    put_picture();
    EXPECT_EQ(http_start_rider_session(), 0) << id;
    auto& cur = http_info.start_rider_session.respone;
    EXPECT_EQ(cur.message.str(), MSG_START_BAD_SESSION) << id;
    EXPECT_TRUE(cur.sessionId.empty()) << id;
    EXPECT_EQ(current_session_opening_exists(), 0) << id;
    EXPECT_FALSE(exists(root("/customer/storage/qor"))) << id;
    sim_->reset();  // the student is free again at the backend's stand-in
  }
  // One log line explains the refusal.
  EXPECT_NE(log().find("Mở phiên học lỗi: mã phiên học hoặc ngày đăng nhập không hợp lệ\n"),
            std::string::npos);
}

TEST_F(RiderSession, UploadFailureAndShortAnswer) {
  // An upload answered with status 0 makes opening return -1 with the backend's message inside the
  // device's text. Only the upload request is sent, and the picture stays in /tmp.
  sim_->mode(R"({"mode": "status0", "path": "upload_auth", "message": "Ảnh quá lớn"})");
  EXPECT_EQ(http_start_rider_session(), -1);
  EXPECT_EQ(http_info.start_rider_session.respone.message.str(),
            "Mở phiên học lỗi (Upload ảnh đăng nhập thất bại): Ảnh quá lớn");
  EXPECT_EQ(request_paths(), std::vector<std::string>{API_UPLOAD_AUTH});
  EXPECT_TRUE(exists(root("/tmp/loginout.jpg")));

  // The "braces" answer to the session request is treated as no answer: no session id and no
  // storage folder.
  sim_->mode(R"({"mode": "braces", "path": "start-rider-session"})");
  EXPECT_EQ(http_start_rider_session(), -1);
  EXPECT_EQ(http_info.start_rider_session.respone.message.str(), MSG_SERVER_NO_ANSWER);
  EXPECT_TRUE(http_info.start_rider_session.respone.sessionId.empty());
  EXPECT_FALSE(exists(root("/customer/storage/qor")));
}

// Closing checks GPS, stopped, student, picture and backend, in that order. Each run fails its own
// condition and every later one, so the message names the first. Argument 1 is the abnormal close.
TEST_F(RiderSession, ClosingPreconditionsAndTheAbnormalSkip) {
  struct {
    std::function<void()> fail;
    const char* message;
    bool checked_when_abnormal;
  } cases[] = {
      {[] { gps_info.status = 0; }, MSG_FINISH_NO_GPS, false},
      {[] { gps_info.vehicle_stop = 0; }, MSG_FINISH_NOT_STOPPED, false},
      {[] { http_info.get_user_info.respone.student_user.code.clear(); }, MSG_FINISH_NO_STUDENT,
       false},
      {[this] { unlink(root("/tmp/loginout.jpg").c_str()); }, MSG_FINISH_NO_FACE, false},
      {[] { http_info.device_status.server = 0; }, MSG_FINISH_OFFLINE, true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SetUp();
    for (size_t j = i; j < std::size(cases); ++j) cases[j].fail();
    EXPECT_EQ(http_finish_rider_session(0), 0) << i;
    EXPECT_EQ(http_info.finish_rider_session.respone.message.str(), cases[i].message);
  }
  // Abnormal: only the backend's reachability counts.
  SetUp();
  http_info.device_status.server = 0;
  gps_info.status = 0;
  // With GPS lost too, the abnormal close reports only the offline message, and no request is
  // made.
  EXPECT_EQ(http_finish_rider_session(1), 0);
  EXPECT_EQ(http_info.finish_rider_session.respone.message.str(), MSG_FINISH_OFFLINE);
  EXPECT_TRUE(request_paths().empty());
}

TEST_F(RiderSession, NormalCloseWritesFinishTableAndLogoutPicture) {
  ASSERT_EQ(open_session(), 1);
  std::string sid = http_info.start_rider_session.respone.sessionId.str();
  // The totals come from the fetch answer and are stored as float text, for example "5430.000000".
  http_info.fetch_rider_session.respone.totalTime = 5430;
  http_info.fetch_rider_session.respone.totalDis = 24680;
  gps_info.lat.set("21.0291000");
  gps_info.lon.set("105.8550000");
  // Different content from the login picture shows which picture became logout.jpg.
  put_picture(std::string(3000, 'o'));
  ASSERT_EQ(http_finish_rider_session(0), 1);
  std::string f = folder();
  EXPECT_EQ(read_all(f + "/logout.jpg"), std::string(3000, 'o'));
  EXPECT_FALSE(exists(root("/tmp/loginout.jpg")));
  auto rows = rows_of(f + "/database.db", "SELECT para, value FROM finish ORDER BY ID;");
  std::string t =
      std::to_string(static_cast<long>(http_info.finish_rider_session.request.time.load()));
  // A normal close records isSentGeneral true and coverReSend false.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "code|HV001", "name|Trần Thị Bình", "plate|29A-123.45", "sessionId|" + sid,
                      "lat|21.0291000", "lng|105.8550000", "seri|QOR2-SIM-000000000001",
                      "teacherCode|GV001", "totalTime|5430.000000", "totalDis|24680.000000",
                      "time|" + t, "isSentGeneral|true", "coverReSend|false"}));
  // After the backend accepts the close, FinishOnline is 1.
  EXPECT_EQ(rows_of(root("/customer/storage/qor/all_session_info.db"),
                    "SELECT FinishOnline FROM common;"),
            std::vector<std::string>{"1"});
  cJSON* req = last(API_FINISH_RIDER_SESSION);
  ASSERT_NE(req, nullptr);
  // 21.0291000 is sent as 21.029100, and 105.8550000 as 105.855003.
  EXPECT_NE(str_of(req, "body").find("\"lat\": 21.029100,\n  \"lng\": 105.855003,"),
            std::string::npos)
      << str_of(req, "body");
  EXPECT_NE(str_of(req, "body").find("\"isSentGeneral\": true,\n  \"coverReSend\": false\n}"),
            std::string::npos);
  cJSON_Delete(req);
}

TEST_F(RiderSession, RefusedCloseLeavesTheIndexNotClosed) {
  ASSERT_EQ(open_session(), 1);
  // The close is refused with status 0: it returns 0 and takes the backend's message.
  sim_->mode(R"({"mode": "status0", "path": "finish-rider-session", "message": "Không thể đóng"})");
  EXPECT_EQ(http_finish_rider_session(0), 0);
  EXPECT_EQ(http_info.finish_rider_session.respone.message.str(), "Không thể đóng");
  std::string f = folder();
  // Still open at the backend: not closed online.
  EXPECT_EQ(rows_of(root("/customer/storage/qor/all_session_info.db"),
                    "SELECT FinishOnline FROM common;"),
            std::vector<std::string>{"2"});
  // Nothing of a close is left behind: no logout.jpg, no finish table, and the picture stays in
  // /tmp.
  EXPECT_FALSE(exists(f + "/logout.jpg"));
  EXPECT_TRUE(
      rows_of(f + "/database.db", "SELECT name FROM sqlite_master WHERE name='finish';").empty());
  EXPECT_TRUE(exists(root("/tmp/loginout.jpg")));

  // No answer at all: the index is left alone.
  sim_->mode(R"({"mode": "down"})");
  // With no answer at all the close returns -1, and FinishOnline stays 2.
  EXPECT_EQ(http_finish_rider_session(0), -1);
  EXPECT_EQ(rows_of(session_index_path(), "SELECT FinishOnline FROM common;"),
            std::vector<std::string>{"2"});
}

TEST_F(RiderSession, AbnormalCloseUsesTheLastStoredPositionAndPicture) {
  ASSERT_EQ(open_session(), 1);
  std::string f = folder();
  std::string db = f + "/database.db";
  // Of the two stored fixes, the one at 1010 is later, so its 21.25, 105.75 are logged and sent.
  save_database_gps(db.c_str(), "gps", 1000, 1, 21.1f, 105.1f, 10, "HV001", 1, 1, "GV001", 1);
  save_database_gps(db.c_str(), "gps", 1010, 1, 21.25f, 105.75f, 10, "HV001", 1, 1, "GV001", 1);
  creat_folder((f + "/image").c_str());
  // 091000.jpg is later both by name and by modification time (090000 is set to 1700000000). It is
  // uploaded and copied as logout.jpg.
  write_all_text(f + "/image/090000.jpg", "older");
  write_all_text(f + "/image/091000.jpg", "newest");
  struct timespec t[2] = {{1700000000, 0}, {1700000000, 0}};
  utimensat(AT_FDCWD, (f + "/image/090000.jpg").c_str(), t, 0);
  // The /tmp picture and the fix are removed, because the abnormal close needs neither.
  unlink(root("/tmp/loginout.jpg").c_str());
  gps_info.status = 0;  // no fix now: not a precondition of the automatic close

  ASSERT_EQ(http_finish_rider_session(1), 1);
  EXPECT_NE(log().find("Đóng phiên học: Lấy tọa độ cuối cùng: Lat: 21.2500000 - Lng: 105.7500000"),
            std::string::npos);
  EXPECT_NE(log().find("Đóng phiên học: Lấy ảnh xác thực cuối cùng: " + f + "/image/091000.jpg"),
            std::string::npos);
  cJSON* up = last(API_UPLOAD_AUTH);
  ASSERT_NE(up, nullptr);
  const cJSON* file =
      cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(up, "form"), "File");
  EXPECT_EQ(str_of(file, "filename"), "091000.jpg");
  cJSON_Delete(up);
  cJSON* req = last(API_FINISH_RIDER_SESSION);
  EXPECT_NE(str_of(req, "body").find("\"lat\": 21.250000,\n  \"lng\": 105.750000,"),
            std::string::npos);
  cJSON_Delete(req);
  EXPECT_EQ(read_all(f + "/logout.jpg"), "newest");
}

TEST_F(RiderSession, AbnormalCloseWithoutStoredDataSendsThePresent) {
  // With no stored fixes or images, both lookups log a failure. The close then sends the current
  // position and the /tmp picture.
  ASSERT_EQ(open_session(), 1);
  ASSERT_EQ(http_finish_rider_session(1), 1);
  EXPECT_NE(log().find("Đóng phiên học: Lấy tọa độ cuối cùng lỗi"), std::string::npos);
  EXPECT_NE(log().find("Đóng phiên học: Lấy ảnh xác thực cuối cùng lỗi"), std::string::npos);
  cJSON* req = last(API_FINISH_RIDER_SESSION);
  EXPECT_NE(str_of(req, "body").find("\"lat\": 21.028513,\n  \"lng\": 105.854248,"),
            std::string::npos);
  cJSON_Delete(req);
  EXPECT_EQ(read_all(folder() + "/logout.jpg"), std::string(2048, 'p'));
}

TEST_F(RiderSession, TotalsGrowLocallyDuringANetworkLoss) {
  ASSERT_EQ(open_session(), 1);
  ASSERT_EQ(http_fetch_rider_session(), 0);
  auto& tot = http_info.fetch_rider_session.respone;
  // The baseline comes from the backend.
  float t0 = tot.totalTime, d0 = tot.totalDis;
  sim_->mode(R"({"mode": "down"})");
  rabbitmq_info.gps.Dis = 12.5f;
  // While the backend is down, each failed fetch grows the totals locally. Two failures add 20 to
  // time and 2 × 12.5 = 25 to distance: 10 per failure and Dis each time.
  EXPECT_EQ(http_fetch_rider_session(), -1);
  EXPECT_EQ(http_fetch_rider_session(), -1);
  EXPECT_FLOAT_EQ(tot.totalTime, t0 + 20);
  EXPECT_FLOAT_EQ(tot.totalDis, d0 + 25);
  rabbitmq_info.gps.Dis = 0;
}

TEST_F(RiderSession, LogoutPictureThatCannotBeWrittenIsNotLeftCut) {
  ASSERT_EQ(open_session(), 1);
  const std::string f = folder();
  // The copy cannot be created (a folder holds its temporary name).
  creat_folder((f + "/logout.jpg.tmp").c_str());
  // The close still returns 1 and leaves no partial logout.jpg. It logs the failure and still
  // takes the picture out of /tmp.
  ASSERT_EQ(http_finish_rider_session(0), 1);
  EXPECT_FALSE(exists(f + "/logout.jpg"));
  EXPECT_NE(log().find("Ghi ảnh " + f + "/logout.jpg thất bại: "), std::string::npos) << log();
  EXPECT_FALSE(exists(root("/tmp/loginout.jpg")));
}

TEST_F(RiderSession, AbnormalCloseSkipsAnEmptyVerificationPicture) {
  ASSERT_EQ(open_session(), 1);
  const std::string f = folder();
  creat_folder((f + "/image").c_str());
  // An empty image is skipped like a missing one, so the /tmp loginout.jpg is uploaded and copied
  // instead.
  write_all_text(f + "/image/091000.jpg", "");  // cut to nothing by a full card
  ASSERT_EQ(http_finish_rider_session(1), 1);
  EXPECT_NE(log().find("Đóng phiên học: Lấy ảnh xác thực cuối cùng lỗi"), std::string::npos);
  cJSON* up = last(API_UPLOAD_AUTH);
  ASSERT_NE(up, nullptr);
  const cJSON* file =
      cJSON_GetObjectItemCaseSensitive(cJSON_GetObjectItemCaseSensitive(up, "form"), "File");
  EXPECT_EQ(str_of(file, "filename"), "loginout.jpg");
  cJSON_Delete(up);
  EXPECT_EQ(read_all(f + "/logout.jpg"), std::string(2048, 'p'));
}
