// Session folders, session databases, the storage thread's duties and the
// current-session files.
#include <cjson/cJSON.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "core/file_function.h"
#include "core/folder_function.h"
#include "core/variable_mdvr.h"
#include "file_fault_util.h"
#include "qor_clock.h"
#include "session/current_session_files.h"
#include "session/data_storage.h"
#include "session/session_db.h"
#include "session/session_paths.h"
#include "test_root.h"

namespace {

// Builds a display-clock time. The tests rely only on hour, minute and second, because those name
// the picture files: rtc(0, 4, 5) leads to image/000405.jpg.
struct tm rtc(int h, int m, int s) {
  struct tm t;
  std::memset(&t, 0, sizeof t);
  t.tm_year = 25;
  t.tm_mon = 3;
  t.tm_mday = 8;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  return t;
}

// Every test starts from zeroed session records, a usable card and the host clock.
class Storage : public ::testing::Test {
 protected:
  // Session globals persist between tests in one process, so each test clears the exchange records
  // and counters. Card status 1 is the usable state that storage waits for.
  void SetUp() override {
    reset_session_exchange();
    zero_fill(http_info.auth_status);
    zero_fill(http_info.data_transmission_status);
    zero_fill(rabbitmq_info.gps);
    zero_fill(rabbitmq_info.auth);
    zero_fill(rabbitmq_info.gps_save);
    zero_fill(rabbitmq_info.auth_save);
    http_info.warning_status.status = 0;
    http_info.warning_status.message.clear();
    sd_card[0].flag_sd_card_status = 1;
  }
  void TearDown() override {
    // Tests move the storage clock with qor_clock_set. It is put back to host time so later tests
    // see a real clock, and the card is marked unusable again.
    qor_clock_set(time(nullptr));
    sd_card[0].flag_sd_card_status = 0;
    reset_session_exchange();
  }

  // A session as the opening leaves it, and a GNSS record as the publisher leaves it.
  void open_session(const char* login_date = "2025-03-07T23:59:50") {
    // sessionId and loginDate decide the storage folder. session_created marks the session open,
    // which the current-session writer checks.
    http_info.start_rider_session.respone.sessionId.set("S-100");
    http_info.start_rider_session.respone.loginDate.set(login_date);
    http_info.fetch_rider_session.session_created = 1;
  }
  // Fills the live GNSS record as the publisher would. A storage pass copies whatever this record
  // holds at that moment.
  void live_gps(time_t t, float lat) {
    auto& g = rabbitmq_info.gps;
    g.Time = t;
    g.UserCode.set("HV001");
    g.TeacherCode.set("GV001");
    g.SessionId.set("S-100");
    g.Dis = 12.5f;
    g.Lat = lat;
    g.Lng = 105.8542f;
    g.Vel = 35.55f;
    g.GpsStatus = 1;
    g.GsmStatus = 1;
    g.Sent = 1;
  }

  // test_root maps the absolute device paths used below into a test-only tree. folder is where a
  // session with the default login date, student HV001 and session S-100 lands.
  test_root root;
  const std::string folder = root("/customer/storage/qor/2025/3/7/HV001/S-100");
};

}  // namespace

TEST(SessionPaths, CodesAcceptedAsPathComponents) {
  struct {
    const char* code;
    int valid;
  } cases[] = {
      {"HV001", 1}, {"a_b-C9", 1}, {"", 0},       {"..", 0},  {"a/b", 0},
      {"a b", 0},   {"a*", 0},     {"Nguyễn", 0}, {"x\n", 0}, {nullptr, 0},
  };
  // Letters, digits, '_' and '-' pass. Empty text, '..', a separator, a space, a wildcard,
  // non-ASCII text, a newline and null fail, and 63 characters is the longest accepted.
  for (const auto& c : cases)
    EXPECT_EQ(session_code_valid(c.code), c.valid) << (c.code ? c.code : "null");
  EXPECT_EQ(session_code_valid(std::string(63, 'a').c_str()), 1);
  EXPECT_EQ(session_code_valid(std::string(64, 'a').c_str()), 0);
}

TEST(SessionPaths, FolderFromLoginDateWithoutPadding) {
  test_root root;
  std::string p;
  // Year, month and day are taken from the login date and written without leading zeros, so 03-07
  // becomes 3/7.
  EXPECT_EQ(session_folder_path("2025-03-07T23:59:50", "HV001", "S-100", &p), 0);
  EXPECT_EQ(p, root("/customer/storage/qor/2025/3/7/HV001/S-100"));
  EXPECT_EQ(session_student_day_path("2025-12-31T08:00:00", "HV001", &p), 0);
  EXPECT_EQ(p, root("/customer/storage/qor/2025/12/31/HV001"));
  // Nothing usable: no path at all, never a parent folder.
  EXPECT_EQ(session_folder_path("", "HV001", "S-100", &p), -1);
  // A failed build also clears the output, so a caller cannot create folders from a leftover path.
  EXPECT_EQ(p, "");
  EXPECT_EQ(session_folder_path("2025-03-07T23:59:50", "", "S-100", &p), -1);
  EXPECT_EQ(session_folder_path("2025-03-07T23:59:50", "HV001", "../x", &p), -1);
  // The cache folder is keyed by a single code and lies under the Desktop tree, not the storage
  // tree.
  EXPECT_EQ(user_cache_folder("GV001", &p), 0);
  EXPECT_EQ(p, root("/customer/Desktop/qor/GV001"));
  EXPECT_EQ(user_cache_folder("", &p), -1);
}

TEST_F(Storage, GpsAndAuthRowsHoldTheDocumentedTexts) {
  creat_folder(folder.c_str());
  std::string db = folder + "/database.db";
  // The storage clock is set to the same second as the row's time, so the first column, a
  // date-time text taken from that clock, can be checked up to the hour.
  qor_clock_set(1741391990);  // 2025-03-07T23:59:50
  // The user code comes after the speed among the arguments but right after the time in the row.
  // The first column, the clock text, is cut off before comparing.
  ASSERT_EQ(save_database_gps(db.c_str(), "gps", 1741391990, 12.5f, 21.0285f, 105.8542f, 35.55f,
                              "HV001", 1, 0, "GV001", 0),
            0);
  ASSERT_EQ(save_database_auth(db.c_str(), "auth", 1741391995, 0.0f, 21.0285f, 105.8542f, 0.0f,
                               "HV001", "1", "image/235955.jpg", "GV001", 1),
            0);
  auto gps = rows_of(db, "SELECT * FROM gps;");
  ASSERT_EQ(gps.size(), 1u);
  // Floats pass through single precision and print with seven decimals, so 21.0285f reads back as
  // 21.0284996. Speed keeps one decimal, and 35.55f, just under 35.55, prints as 35.5.
  EXPECT_EQ(gps[0].substr(gps[0].find('|')),
            "|1741391990|HV001|12.5000000|21.0284996|105.8542023|35.5|1|0|GV001|0");
  EXPECT_EQ(gps[0].substr(0, 13), "2025-03-07T23");
  auto auth = rows_of(
      db,
      "SELECT Time,UserCode,Dis,Lat,Lng,Speed,Status,FilePathLocal,TeacherCode,Sent FROM auth;");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0],
            "1741391995|HV001|0.0000000|21.0284996|105.8542023|0.0|1|image/235955.jpg|GV001|1");
  // Time and Sent are stored as integers, not text.
  EXPECT_EQ(rows_of(db, "SELECT typeof(Time),typeof(Sent) FROM gps;")[0], "integer|integer");

  std::string index = session_index_path();
  creat_folder(root("/customer/storage/qor").c_str());
  ASSERT_EQ(
      save_database_all_session_info(index.c_str(), "common", "S-100",
                                     root("/customer/storage/qor/2025/3/7/HV001").c_str(), 1, 2),
      0);
  // Marking the session finished changes the last column from the 2 given at insert to 1.
  EXPECT_EQ(session_index_mark_finished("S-100"), 0);
  EXPECT_EQ(rows_of(index, "SELECT * FROM common;")[0],
            "S-100|" + root("/customer/storage/qor/2025/3/7/HV001") + "|1|1");
}

TEST_F(Storage, SessionOpenedBeforeMidnightKeepsItsFolder) {
  open_session("2025-03-07T23:59:50");
  // Forty seconds after the login and past midnight, the record still goes into the login date's
  // folder, and no folder for the new day appears.
  qor_clock_set(1741392030);  // 2025-03-08T00:00:30
  live_gps(1741392030, 21.03f);
  rabbitmq_info.gps_save.call_api = 1;
  EXPECT_EQ(data_storage_store_gps(), STORAGE_STORED);
  // A stored request clears call_api. gps_save keeps a copy of the record that was written,
  // including its session id.
  EXPECT_EQ(rabbitmq_info.gps_save.call_api, 0);
  EXPECT_EQ(rows_of(folder + "/database.db", "SELECT Time FROM gps;"),
            std::vector<std::string>{"1741392030"});
  EXPECT_FALSE(exists(root("/customer/storage/qor/2025/3/8")));
  EXPECT_EQ(rabbitmq_info.gps_save.Time, 1741392030);
  EXPECT_EQ(rabbitmq_info.gps_save.SessionId.str(), "S-100");
}

TEST_F(Storage, RequestWhileCardUnusableWaitsForTheCardAndStoresTheLatestRecord) {
  open_session();
  int counter = 10;
  // Status 2 is a card that cannot be written. The pass leaves the request set and creates no
  // folder.
  sd_card[0].flag_sd_card_status = 2;
  live_gps(1000, 21.0f);
  rabbitmq_info.gps_save.call_api = 1;
  data_storage_pass(&counter);
  EXPECT_EQ(rabbitmq_info.gps_save.call_api, 1);
  EXPECT_FALSE(exists(folder));
  // Intermediate records are not queued: the one live when the card returns is stored.
  live_gps(1010, 21.1f);
  live_gps(1020, 21.2f);
  sd_card[0].flag_sd_card_status = 1;
  // Once the card is usable the same request stores the record live at that moment, time 1020.
  // 21.2f reads back as 21.2000008.
  data_storage_pass(&counter);
  EXPECT_EQ(rabbitmq_info.gps_save.call_api, 0);
  EXPECT_EQ(rows_of(folder + "/database.db", "SELECT Time,Lat FROM gps;"),
            std::vector<std::string>{"1020|21.2000008"});
}

TEST_F(Storage, FailingInsertNeverHoldsTheThread) {
  open_session();
  // With a folder at the database path every insert fails. Each attempt logs one retry line, so
  // three attempts give three lines, and the request stays pending.
  creat_folder((folder + "/database.db").c_str());  // a folder where the database should be
  live_gps(1000, 21.0f);
  rabbitmq_info.gps_save.call_api = 1;
  EXPECT_EQ(data_storage_store_gps(3), STORAGE_PENDING);
  EXPECT_EQ(rabbitmq_info.gps_save.call_api, 1);
  std::string log = read_all(root("/var/log_main.txt"));
  size_t n = 0;
  // Counts every occurrence of the retry line in the main log.
  for (size_t p = 0;
       (p = log.find("Lưu dữ liệu GPS của phiên học thất bại, thử lại...", p)) != std::string::npos;
       ++p)
    ++n;
  EXPECT_EQ(n, 3u);

  // The card goes away during the retries: the request stays pending at once.
  std::thread unplug([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    sd_card[0].flag_sd_card_status = 2;
  });
  auto t0 = std::chrono::steady_clock::now();
  // A retry count this large would run far past the test. Returning within five seconds shows the
  // retries stop once the other thread marks the card unusable after 250 ms.
  EXPECT_EQ(data_storage_store_gps(100000), STORAGE_PENDING);
  unplug.join();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_EQ(rabbitmq_info.gps_save.call_api, 1);
}

TEST_F(Storage, RecordOfNoValidSessionIsDroppedWithoutFolders) {
  open_session();
  live_gps(1000, 21.0f);
  // A user code with path parts fails the code check. The record is dropped, the request cleared,
  // and not even the storage root is created.
  rabbitmq_info.gps.UserCode.set("../../x");
  rabbitmq_info.gps_save.call_api = 1;
  EXPECT_EQ(data_storage_store_gps(), STORAGE_DROPPED);
  EXPECT_EQ(rabbitmq_info.gps_save.call_api, 0);
  EXPECT_FALSE(exists(root("/customer/storage/qor")));
  // No session date (the session records were cleared meanwhile).
  http_info.start_rider_session.respone.loginDate.clear();
  live_gps(1000, 21.0f);
  rabbitmq_info.auth_save.call_api = 1;
  EXPECT_EQ(data_storage_store_auth(), STORAGE_DROPPED);
  EXPECT_FALSE(exists(root("/customer/storage/qor")));
}

TEST_F(Storage, VerificationRecordFilesThePictureUnderTheDisplayClock) {
  open_session();
  // The picture name comes from the display clock, 00:04:05 here, not from the record's Time.
  time_rtc.set(rtc(0, 4, 5));
  std::string pic = root("/tmp/auth.jpg");
  write_all_text(pic, std::string(3000, 'j'));
  // The source gets an old modification time so the copy can be shown to keep it.
  struct timespec old_time[2] = {{1700000000, 0}, {1700000000, 0}};
  utimensat(AT_FDCWD, pic.c_str(), old_time, 0);
  auto& a = rabbitmq_info.auth;
  a.Time = 1741392245;
  a.UserCode.set("HV001");
  a.TeacherCode.set("GV001");
  a.SessionId.set("S-100");
  a.Status.set("0");
  a.Lat = 21.03f;
  a.Lng = 105.86f;
  a.Speed = 12.34f;
  a.Sent = 0;
  rabbitmq_info.auth_save.call_api = 1;
  int counter = 10;
  // A pass with the counter at 10 handles the pending verification request. The picture is copied
  // under image/ in the session folder, and its relative path goes into auth_save and the row.
  data_storage_pass(&counter);
  EXPECT_EQ(rabbitmq_info.auth_save.call_api, 0);
  EXPECT_EQ(rabbitmq_info.auth_save.FilePathLocal.str(), "image/000405.jpg");
  std::string stored = folder + "/image/000405.jpg";
  EXPECT_EQ(read_all(stored), std::string(3000, 'j'));
  struct stat st;
  ASSERT_EQ(stat(stored.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);  // "cp -p" keeps the time
  EXPECT_EQ(
      rows_of(folder + "/database.db",
              "SELECT Time,Lat,Lng,Speed,Status,FilePathLocal,Sent FROM auth;"),
      std::vector<std::string>{"1741392245|21.0300007|105.8600006|12.3|0|image/000405.jpg|0"});
}

TEST_F(Storage, CurrentSessionFilesEveryTenSecondsWhileOpen) {
  std::string rt = root("/customer/Desktop/qor/current_session/realtimedata.json");
  int counter = 0;
  data_storage_pass(&counter);  // no session: the counter is preset
  EXPECT_EQ(counter, 10);
  EXPECT_FALSE(exists(rt));
  open_session();
  data_storage_pass(&counter);  // first second of the session: written
  EXPECT_TRUE(exists(rt));
  unlink(rt.c_str());
  // Nine more passes write nothing and the tenth does, so while a session is open the files are
  // refreshed every ten passes.
  for (int i = 0; i < 9; ++i) data_storage_pass(&counter);
  EXPECT_FALSE(exists(rt));
  data_storage_pass(&counter);  // 10 s later
  EXPECT_TRUE(exists(rt));
  // Written whatever the card does.
  unlink(rt.c_str());
  // The current-session files live under the Desktop tree, so an unusable card does not stop them.
  sd_card[0].flag_sd_card_status = 2;
  for (int i = 0; i < 10; ++i) data_storage_pass(&counter);
  EXPECT_TRUE(exists(rt));
}

namespace {

// Fills every record the two current-session files are built from. Student times are given in
// minutes and the threshold as text, so the expected files show each conversion.
void fill_session_records() {
  gps_info.lat.set("21.0285123");
  gps_info.lon.set("105.8542456");
  auto& as = http_info.auth_status;
  as.totalVerifyCounter = 7;
  as.successVerifyCounter = 5;
  as.lastVerifyResult = 1;
  as.recognitionCurrentValue = 64;
  http_info.face_recog_status.faceDetectionStatus = true;
  http_info.face_recog_status.faceRecognitionStatus = false;
  get_device_config.threshRecog.set("30");
  auto& ts = http_info.data_transmission_status;
  ts.totalVerifyCounter = 7;
  ts.successVerifyCounter = 6;
  ts.lastTimeVerify = 1741392000;
  ts.totalGpsCounter = 210;
  ts.successGpsCounter = 209;
  ts.lastTimeGps = 1741392010;
  http_info.fetch_rider_session.respone.totalDis = 1234.5f;
  http_info.fetch_rider_session.respone.totalTime = 2100;
  http_info.start_rider_session.respone.timeIn24H = 3600;
  http_info.warning_status.status = 1;
  // A quote and a trailing backslash check the JSON escaping of the message.
  http_info.warning_status.message.set("Mất kết nối \"camera\"\\");
  auto& s = http_info.get_user_info.respone.student_user;
  s.name.set("Nguyễn Văn A");
  s.birthDay.set("2000-01-02");
  s.code.set("HV001");
  s.courseCode.set("B2-K12");
  s.driverLicense.set("B2");
  s.totalTime = 120;  // minutes
  s.totalDis = 45000;
  s.totalCourseTime = 600;
  s.totalCourseDis = 810000;
  auto& cur = http_info.start_rider_session.respone;
  cur.nightTime = 900;
  cur.automaticTransmissionTime = 300;
  cur.sessionId.set("S-100");
  cur.loginDate.set("2025-03-07T23:59:50");
  auto& t = http_info.get_user_info.respone.teacher_user;
  t.name.set("Trần Thị B");
  t.birthDay.set("1980-05-06");
  t.code.set("GV001");
}

}  // namespace

TEST_F(Storage, RealtimeFileHasTheDocumentedLayout) {
  fill_session_records();
  // successVerifyRatio is 5 of 7 as a whole percent, 71.4 cut to 71. The threshold text 30 is
  // written as a number, and session figures print with six decimals.
  EXPECT_EQ(current_session_realtime_text(),
            "{\n"
            "  \"gnss\": {\n"
            "    \"lat\": 21.0285123,\n"
            "    \"lon\": 105.8542456\n"
            "  },\n"
            "  \"authen\": {\n"
            "    \"totalVerifyCounter\": 7,\n"
            "    \"successVerifyCounter\": 5,\n"
            "    \"lastVerifyResult\": 1,\n"
            "    \"successVerifyRatio\": 71,\n"
            "    \"faceDetectionStatus\": true,\n"
            "    \"faceRecognitionStatus\": false,\n"
            "    \"recognitionThreshold\": 30,\n"
            "    \"recognitionCurrentValue\": 64\n"
            "  },\n"
            "  \"transmit\": {\n"
            "    \"totalTransmitVerifyCounter\": 7,\n"
            "    \"successTransmitVerifyCounter\": 6,\n"
            "    \"lastTimeTransmitVerify\": 1741392000,\n"
            "    \"totalTransmitGpsCounter\": 210,\n"
            "    \"successTransmitGpsCounter\": 209,\n"
            "    \"lastTimeTransmitGps\": 1741392010\n"
            "  },\n"
            "  \"session\": {\n"
            "    \"totalDis\": 1234.500000,\n"
            "    \"totalTime\": 2100.000000,\n"
            "    \"totalTimeIn24h\": 3600.000000\n"
            "  },\n"
            "  \"warning\": {\n"
            "    \"status\": 1,\n"
            "    \"message\": \"Mất kết nối \\\"camera\\\"\\\\\"\n"
            "  }\n"
            "}\n");
  // The student block derives its times: 120 minutes is 7200 s, the remaining time is (600 - 120)
  // * 60 = 28800, and the remaining distance is 810000 - 45000 = 765000. Only this block is
  // matched as a substring.
  std::string nrt = current_session_nonrealtime_text();
  EXPECT_NE(
      nrt.find(
          "  \"student\": {\n    \"name\": \"Nguyễn Văn A\",\n    \"birthDay\": \"2000-01-02\",\n"
          "    \"code\": \"HV001\",\n    \"courseCode\": \"B2-K12\",\n    \"driverLicense\": "
          "\"B2\",\n"
          "    \"totalTime\": 7200.000000,\n    \"totalDis\": 45000.000000,\n"
          "    \"totalNightTime\": 900.000000,\n    \"totalAutomaticCarTime\": 300.000000,\n"
          "    \"totalRemainingTime\": 28800.000000,\n    \"totalRemainingDis\": 765000.000000\n  "
          "},\n"
          "  \"session\": {\n    \"id\": \"S-100\",\n    \"loginDate\": \"2025-03-07T23:59:50\"\n  "
          "},\n"
          "  \"teacher\": {\n    \"name\": \"Trần Thị B\",\n    \"birthDay\": \"1980-05-06\",\n"
          "    \"code\": \"GV001\"\n  }\n}\n"),
      std::string::npos)
      << nrt;
}

TEST_F(Storage, CurrentSessionFilesRoundTrip) {
  fill_session_records();
  http_info.fetch_rider_session.session_created = 1;
  // The clock is 120 s after lastTimeVerify (1741392000) and 110 s after lastTimeGps (1741392010).
  qor_clock_set(1741392120);  // 120 s after the last closed cycle
  ASSERT_EQ(write_current_session_data(), 0);
  std::string folder_cs = root("/customer/Desktop/qor/current_session");
  cJSON* j = cJSON_Parse(read_all(folder_cs + "/realtimedata.json").c_str());
  ASSERT_NE(j, nullptr);  // the quote in the warning text is escaped
  cJSON_Delete(j);

  // A restart: everything is zero again, then the files are read back.
  reset_session_exchange();
  zero_fill(http_info.auth_status);
  zero_fill(http_info.data_transmission_status);
  http_info.warning_status.message.clear();
  http_info.warning_status.status = 0;
  gps_info.lat.clear();
  get_device_config.threshRecog.clear();
  http_info.face_recog_status.faceDetectionStatus = false;
  ASSERT_EQ(read_current_session_data(), 0);

  // Coordinates come back with six decimals, rounded: 21.0285123 gives 21.028512 and 105.8542456
  // gives 105.854246.
  EXPECT_EQ(gps_info.lat.str(), "21.028512");
  EXPECT_EQ(gps_info.lon.str(), "105.854246");
  auto& as = http_info.auth_status;
  EXPECT_EQ(as.totalVerifyCounter, 7u);
  EXPECT_EQ(as.successVerifyCounter, 5u);
  EXPECT_EQ(as.lastVerifyResult, 1);
  EXPECT_EQ(as.recognitionCurrentValue, 64);
  EXPECT_TRUE(http_info.face_recog_status.faceDetectionStatus);
  EXPECT_EQ(get_device_config.threshRecog.str(), "30");
  auto& ts = http_info.data_transmission_status;
  EXPECT_EQ(ts.successVerifyCounter, 6);
  EXPECT_EQ(ts.lastTimeVerify, 1741392000);
  EXPECT_EQ(ts.totalGpsCounter, 210);
  EXPECT_EQ(ts.lastTimeGps, 1741392010);
  EXPECT_FLOAT_EQ(http_info.fetch_rider_session.respone.totalDis, 1234.5f);
  EXPECT_FLOAT_EQ(http_info.fetch_rider_session.respone.totalTime, 2100);
  EXPECT_FLOAT_EQ(http_info.start_rider_session.respone.timeIn24H, 3600);
  EXPECT_EQ(http_info.warning_status.status, 1);
  EXPECT_EQ(http_info.warning_status.message.str(), "Mất kết nối \"camera\"\\");
  // Timers as if the application had kept running (the clock moves on by a
  // second at most while the test runs).
  EXPECT_GE(as.check_auth_timer, 120);
  EXPECT_LE(as.check_auth_timer, 121);
  EXPECT_EQ(rabbitmq_info.gps.timer, 10);  // 110 s since the last record: due

  auto& s = http_info.get_user_info.respone.student_user;
  EXPECT_EQ(s.name.str(), "Nguyễn Văn A");
  EXPECT_EQ(s.code.str(), "HV001");
  // Reading the student and teacher codes also fills the codes in rfid_info.
  EXPECT_EQ(rfid_info.studentCode.str(), "HV001");
  EXPECT_EQ(s.courseCode.str(), "B2-K12");
  EXPECT_EQ(s.driverLicense.str(), "B2");
  // totalTime was written as 7200 s and is read back as 120 minutes. The course totals come back
  // from the remaining figures.
  EXPECT_FLOAT_EQ(s.totalTime, 120);
  EXPECT_FLOAT_EQ(s.totalDis, 45000);
  EXPECT_FLOAT_EQ(s.totalCourseTime, 600);
  EXPECT_FLOAT_EQ(s.totalCourseDis, 810000);
  auto& cur = http_info.start_rider_session.respone;
  EXPECT_FLOAT_EQ(cur.nightTime, 900);
  EXPECT_FLOAT_EQ(cur.automaticTransmissionTime, 300);
  EXPECT_EQ(cur.sessionId.str(), "S-100");
  EXPECT_EQ(cur.loginDate.str(), "2025-03-07T23:59:50");
  EXPECT_EQ(http_info.get_user_info.respone.teacher_user.name.str(), "Trần Thị B");
  EXPECT_EQ(rfid_info.teacherCode.str(), "GV001");
}

TEST_F(Storage, ReadBackEdgeCases) {
  std::string cs = root("/customer/Desktop/qor/current_session");
  creat_folder(cs.c_str());
  EXPECT_EQ(read_current_session_data(), -1);  // nothing on file

  // No cycle closed yet (time 0): resumed into the first check, no missed cycles.
  write_all_text(cs + "/realtimedata.json",
                 "{\"transmit\": {\"lastTimeTransmitVerify\": 0, \"lastTimeTransmitGps\": 0},"
                 " \"session\": {\"totalDis\": \"12\"}}");
  http_info.fetch_rider_session.respone.totalDis = 5;
  // The realtime file is applied before the missing second file makes the call fail, so the timers
  // below are already set.
  EXPECT_EQ(read_current_session_data(), -1);  // the second file is missing
  // A last time of 0 means no closed cycle: the verification timer is set to 290 and the GNSS
  // timer to 10.
  EXPECT_EQ(http_info.auth_status.check_auth_timer, 290);
  EXPECT_EQ(rabbitmq_info.gps.timer, 10);
  EXPECT_FLOAT_EQ(http_info.fetch_rider_session.respone.totalDis, 5);  // wrong type: unchanged

  // Missing numbers of the student count as 0 in the derived course figures.
  write_all_text(cs + "/nonrealtimedata.json",
                 "{\"student\": {\"totalTime\": 6030.0, \"totalRemainingDis\": 100.0}}");
  http_info.get_user_info.respone.student_user.totalCourseTime = 77;
  EXPECT_EQ(read_current_session_data(), 0);
  auto& s = http_info.get_user_info.respone.student_user;
  EXPECT_FLOAT_EQ(s.totalTime, 100);       // 6030 s -> 100 whole minutes
  EXPECT_FLOAT_EQ(s.totalCourseDis, 100);  // 0 + 100
  EXPECT_FLOAT_EQ(s.totalCourseTime, 77);  // no remaining time given

  // The unescaped quote makes the file invalid JSON, and the whole read fails.
  write_all_text(cs + "/realtimedata.json", "{\"warning\": {\"message\": \"a\"b\"}}");
  EXPECT_EQ(read_current_session_data(), -1);  // not JSON

  // Elapsed seconds are clamped. A second argument later than the first gives 0, and 100000 s
  // exceeds 65535, so the result is capped there.
  EXPECT_EQ(current_session_elapsed(1000, 2000), 0u);
  EXPECT_EQ(current_session_elapsed(100000, 0), 65535u);
}

TEST_F(Storage, ReadBackRefusesNumbersBeyondTheirField) {
  std::string cs = root("/customer/Desktop/qor/current_session");
  creat_folder(cs.c_str());
  // Each number lies far outside its field: a hugely negative count, a threshold past the integer
  // range, and times of plus or minus 1e300. The student file does the same.
  write_all_text(cs + "/realtimedata.json",
                 "{\"authen\": {\"totalVerifyCounter\": -1e20, \"recognitionThreshold\": 3e10},"
                 " \"transmit\": {\"lastTimeTransmitVerify\": 1e300, \"lastTimeTransmitGps\": -1e300}}");
  write_all_text(cs + "/nonrealtimedata.json",
                 "{\"student\": {\"totalTime\": 1e30, \"totalDis\": -1e300}}");
  http_info.auth_status.totalVerifyCounter = 7;
  get_device_config.threshRecog.set("30");
  http_info.data_transmission_status.lastTimeVerify = 1797231230;
  auto& s = http_info.get_user_info.respone.student_user;
  s.totalTime = 12;
  s.totalDis = 34;
  // Out-of-range numbers are skipped one by one: the call still succeeds and every field keeps the
  // value set before it.
  EXPECT_EQ(read_current_session_data(), 0);
  EXPECT_EQ(http_info.auth_status.totalVerifyCounter, 7);
  EXPECT_EQ(get_device_config.threshRecog.str(), "30");
  EXPECT_EQ(http_info.data_transmission_status.lastTimeVerify, 1797231230);
  EXPECT_FLOAT_EQ(s.totalTime, 12);
  EXPECT_FLOAT_EQ(s.totalDis, 34);
}

TEST_F(Storage, RemoveEmptiesTheCurrentSessionFolder) {
  std::string cs = root("/customer/Desktop/qor/current_session");
  EXPECT_EQ(remove_current_session_data(), 0);  // no folder yet
  creat_folder((cs + "/sub").c_str());
  for (const char* f :
       {"/realtimedata.json", "/nonrealtimedata.json", "/auth.jpg", "/studentUserCode.txt"})
    write_all_text(cs + f, "x");
  // Files and subfolders are removed, but the folder itself stays.
  EXPECT_EQ(remove_current_session_data(), 0);
  EXPECT_TRUE(exists(cs));
  EXPECT_FALSE(exists(cs + "/auth.jpg"));
  EXPECT_FALSE(exists(cs + "/sub"));
}

namespace {

// An auth record holding only the time, the codes and a status. The picture tests need nothing
// more.
void live_auth(time_t t) {
  auto& a = rabbitmq_info.auth;
  a.Time = t;
  a.UserCode.set("HV001");
  a.TeacherCode.set("GV001");
  a.SessionId.set("S-100");
  a.Status.set("1");
}

}  // namespace

TEST_F(Storage, PictureCutByAFullCardIsNotNamedAndTheErrorIsLoggedOnce) {
  open_session();
  write_all_text(root("/tmp/auth.jpg"), std::string(3000, 'j'));
  std::string where;
  {
    write_fault_guard fault(ENOSPC, 1000);  // the card fills up during the first picture
    const int secs[] = {5, 6, 7};
    for (int s : secs) {
      time_rtc.set(rtc(0, 4, s));
      live_auth(1741392240 + s);
      // Each call reports STORED even when the copy fails. The row is written with an empty
      // picture path, and where receives the session folder.
      EXPECT_EQ(data_storage_file_auth(rabbitmq_info.auth, &where), STORAGE_STORED);
    }
    // The older request path likewise.
    time_rtc.set(rtc(0, 4, 8));
    live_auth(1741392248);
    rabbitmq_info.auth_save.call_api = 1;
    EXPECT_EQ(data_storage_store_auth(), STORAGE_STORED);
    // The request path likewise leaves FilePathLocal empty after a failed copy.
    EXPECT_EQ(rabbitmq_info.auth_save.FilePathLocal.str(), "");
  }
  EXPECT_EQ(where, folder);
  EXPECT_EQ(rows_of(folder + "/database.db", "SELECT Time,FilePathLocal FROM auth;"),
            (std::vector<std::string>{"1741392245|", "1741392246|", "1741392247|", "1741392248|"}));
  for (const char* name : {"000405", "000406", "000407", "000408"}) {
    EXPECT_FALSE(exists(folder + "/image/" + name + ".jpg")) << name;
    // Neither the final name nor a .tmp leftover remains, so a cut copy never sits under a picture
    // name.
    EXPECT_FALSE(exists(folder + "/image/" + name + ".jpg.tmp")) << name;
  }
  const std::string log = read_all(root("/var/log_main.txt"));
  // Four failed copies log the out-of-space error once, not four times.
  EXPECT_EQ(count_of(log, std::string(" thất bại: ") + std::strerror(ENOSPC)), 1u) << log;

  // Space again: the next picture is kept and named, the recovery logged once.
  time_rtc.set(rtc(0, 4, 9));
  live_auth(1741392249);
  EXPECT_EQ(data_storage_file_auth(rabbitmq_info.auth, &where), STORAGE_STORED);
  EXPECT_EQ(read_all(folder + "/image/000409.jpg"), std::string(3000, 'j'));
  EXPECT_EQ(
      rows_of(folder + "/database.db", "SELECT FilePathLocal FROM auth WHERE Time=1741392249;"),
      std::vector<std::string>{"image/000409.jpg"});
  // After the fault ends the copy succeeds, and exactly one recovery line is logged.
  EXPECT_EQ(count_of(read_all(root("/var/log_main.txt")), "thành công trở lại"), 1u);
}

TEST_F(Storage, EmptyCyclePictureIsNeitherCopiedNorNamed) {
  open_session();
  // A zero-byte picture counts as none. Both paths store the row with an empty picture path and
  // create no file.
  write_all_text(root("/tmp/auth.jpg"), "");
  std::string where;
  time_rtc.set(rtc(0, 4, 5));
  live_auth(1741392245);
  EXPECT_EQ(data_storage_file_auth(rabbitmq_info.auth, &where), STORAGE_STORED);
  time_rtc.set(rtc(0, 4, 6));
  live_auth(1741392246);
  rabbitmq_info.auth_save.call_api = 1;
  EXPECT_EQ(data_storage_store_auth(), STORAGE_STORED);
  EXPECT_EQ(rows_of(folder + "/database.db", "SELECT FilePathLocal FROM auth;"),
            (std::vector<std::string>{"", ""}));
  EXPECT_FALSE(exists(folder + "/image/000405.jpg"));
  EXPECT_FALSE(exists(folder + "/image/000406.jpg"));
}

// A session resumed through the backend's check has no opening answer: its
// day's driving time and night and automatic-car times come from the check.
TEST_F(Storage, ResumedSessionFiguresComeFromTheSessionCheck) {
  // The opening answer's figures are zeroed so that the writers must take them from the session
  // check.
  fill_session_records();
  auto& cur = http_info.start_rider_session.respone;
  cur.timeIn24H = 0;
  cur.nightTime = 0;
  cur.automaticTransmissionTime = 0;
  auto& checked = http_info.check_user_in_session.respone.session;
  checked.timeIn24H = 5400;
  checked.nightTime = 600;
  checked.automaticTransmissionTime = 120;
  const std::string rt = current_session_realtime_text();
  EXPECT_NE(rt.find("    \"totalTimeIn24h\": 5400.000000\n"), std::string::npos) << rt;
  const std::string nrt = current_session_nonrealtime_text();
  EXPECT_NE(nrt.find("    \"totalNightTime\": 600.000000,\n    \"totalAutomaticCarTime\": 120.000000,\n"),
            std::string::npos)
      << nrt;
  // SetUp does not clear the check record, so its figures are zeroed here for later tests.
  checked.timeIn24H = 0;
  checked.nightTime = 0;
  checked.automaticTransmissionTime = 0;
}
