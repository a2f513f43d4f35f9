// One whole lesson through the session modules against the stand-in backend
// (sim/backend.py, real face photographs) on a fresh root, with the real
// storage thread running: teacher lookup, student lookup with registration,
// opening, GNSS and verification records filed by the storage thread,
// current-session files, closing, report.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/folder_function.h"
#include "core/update_time.h"
#include "core/variable_mdvr.h"
#include "qor_clock.h"
#include "session/backend_client.h"
#include "session/current_session_files.h"
#include "session/data_storage.h"
#include "session/excel_writer.h"
#include "session/rider_session.h"
#include "session/session_paths.h"
#include "session/user_login.h"
#include "sim_backend.h"
#include "test_excel_dump.h"
#include "test_face_util.h"
#include "test_root.h"

namespace {

// Polls the predicate every 50 ms until it holds or the deadline passes, then checks once more so
// a condition that turns true right at the deadline still counts. It returns false on timeout, and
// every caller wraps it in ASSERT_TRUE. The default of 10 s allows about 200 polls.
bool wait_for(const std::function<bool()>& done, int seconds = 10) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

// Builds a broken-down time with every field zeroed except the date and time of day. The hour,
// minute and second become the verification image names below: display_clock(9, 5, 0) leads to
// image/090500.jpg.
struct tm display_clock(int h, int m, int s) {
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

}  // namespace

// The steps depend on each other and must keep this order. Both lookups come before opening, and
// opening comes before the records, because the records are filed into the folder the session
// creates.
TEST(RiderSessionLesson, WholeLessonOnAFreshRoot) {
  test_root root;
  creat_folder(root("/sim").c_str());
  sim_backend sim(root("/sim"));
  ASSERT_TRUE(sim.ok()) << "sim/backend.py did not start";
  // The device serial is written into the shared config before any backend call is made.
  std::snprintf(data_config.seri, sizeof data_config.seri, "QOR2-SIM-000000000001");
  // Clears the exchange and the two save handovers, so a call_api flag left set elsewhere cannot
  // make the storage thread file a record before the test hands one over.
  reset_session_exchange();
  zero_fill(rabbitmq_info.gps_save);
  zero_fill(rabbitmq_info.auth_save);
  // The clock is pinned to 09:00:00 so names derived from it are predictable.
  time_rtc.set(display_clock(9, 0, 0));
  // The face engine must be up before the student lookup, which registers the face, writes
  // feat.bin and sets fr_recog.status to 1.
  ASSERT_EQ(face_engine_up(), 0);
  info_fr.fr_platform.status = 3;
  info_fr.fr_recog.status = 0;
  // Shortened to 10 ms for this test and set back to 2000 at the end, like every flag set here.
  sync_avatar_set_handover_ms(10);
  http_info.device_status.server = 1;
  sd_card[0].flag_sd_card_status = 1;

  // The storage thread, as in the roster (stopped at the end through its flag).
  flag_t stop{0};
  pthread_t storage;
  // The thread must run before any record is handed over, because the wait loops only end when it
  // clears call_api. It stops through &stop at the end.
  ASSERT_EQ(pthread_create(&storage, nullptr, data_storage_process, &stop), 0);

  // The vehicle linked to the device (refreshed by the non-real-time thread).
  ASSERT_EQ(http_get_objects_linked_qor(), 0);

  // 1. Teacher and student identify themselves.
  rfid_info.teacherCode.set("GV001");
  // The argument picks the code: 0 uses teacherCode and 1 uses studentCode. A response status of 1
  // means the user was found.
  ASSERT_EQ(http_get_user_info(0), 0);
  ASSERT_EQ(http_info.get_user_info.respone.status, 1);
  ASSERT_EQ(http_check_login(0), 0);
  EXPECT_EQ(http_info.check_login.respone.canLogin.str(), "true");
  // The test stamps the teacher's login time itself before the student lookup.
  http_info.check_login.respone.teacherLoginTime = qor_time_now();
  rfid_info.studentCode.set("HV001");
  ASSERT_EQ(http_get_user_info(1), 0);
  ASSERT_EQ(http_info.get_user_info.respone.status, 1)
      << http_info.get_user_info.respone.message.str();
  EXPECT_TRUE(exists(root("/customer/Desktop/qor/HV001/feat.bin")));
  EXPECT_EQ(info_fr.fr_recog.status, 1);

  // 2. Opening, with the student's face as the login picture.
  gps_info.status = 1;
  // A stopped vehicle with a fix. The latitude string reappears with the same digits in
  // realtimedata.json.
  gps_info.vehicle_stop = 1;
  gps_info.lat.set("21.0285123");
  gps_info.lon.set("105.8542456");
  // Saves the photograph, composed into a 640x360 scene, where opening takes its login picture.
  // The session folder then holds it as login.jpg.
  save_jpeg(face_scene(face_photo("man_smile.jpg"), 0.8, 0.5, 0.5, 640, 360),
            root("/tmp/loginout.jpg"));
  // Clears the current-session files first, so their later appearance proves the storage thread
  // wrote them for this session.
  ASSERT_EQ(remove_current_session_data(), 0);
  // Unlike the lookups, opening reports success as 1.
  ASSERT_EQ(http_start_rider_session(), 1) << http_info.start_rider_session.respone.message.str();
  // While this is set, the storage thread keeps writing the current-session files. Clearing it in
  // step 4 stops that, as the checks after closing show.
  http_info.fetch_rider_session.session_created = 1;
  const std::string sid = http_info.start_rider_session.respone.sessionId.str();
  std::string folder;
  // The folder is derived from the login date, the student code and the session id.
  ASSERT_EQ(session_folder_path(http_info.start_rider_session.respone.loginDate.str().c_str(),
                                "HV001", sid.c_str(), &folder),
            0);
  EXPECT_TRUE(exists(folder + "/login.jpg"));

  // The current-session files appear within the first second of the session.
  const std::string cs = root("/customer/Desktop/qor/current_session");
  ASSERT_TRUE(wait_for([&] { return exists(cs + "/nonrealtimedata.json"); }));
  std::string nrt = read_all(cs + "/nonrealtimedata.json");
  // The JSON is written with a space after each colon, so the searches include it.
  EXPECT_NE(nrt.find("\"id\": \"" + sid + "\""), std::string::npos);
  EXPECT_NE(nrt.find("\"code\": \"HV001\""), std::string::npos);
  EXPECT_NE(read_all(cs + "/realtimedata.json").find("\"lat\": 21.0285123"), std::string::npos);

  // 3. Three GNSS records and two verification cycles, as the publishers hand them over.
  const time_t t0 = qor_time_now();
  // Each record goes through a single shared slot, so the loop waits for the thread to clear
  // call_api before overwriting the slot with the next record.
  for (int i = 0; i < 3; ++i) {
    auto& g = rabbitmq_info.gps;
    g.Time = t0 + 10 * i;
    g.UserCode.set("HV001");
    g.TeacherCode.set("GV001");
    g.SessionId.set(sid);
    g.Lat = 21.0285f + 0.001f * i;
    g.Lng = 105.8542f;
    // Speeds of 30, 31 and 32. The largest, 32, is the 32.0 expected in the report.
    g.Vel = 30.0f + i;
    g.Dis = 80.0f;
    g.GpsStatus = 1;
    g.GsmStatus = 1;
    g.Sent = 1;
    rabbitmq_info.gps_save.call_api = 1;
    ASSERT_TRUE(wait_for([] { return rabbitmq_info.gps_save.call_api == 0; })) << i;
  }
  for (int i = 0; i < 2; ++i) {
    save_jpeg(face_scene(face_photo("man_smile.jpg"), 0.7, 0.5, 0.5, 640, 360),
              root("/tmp/auth.jpg"));
    // Sets the clock to 09:05:00, then 09:10:00, which names the stored images 090500.jpg and
    // 091000.jpg.
    time_rtc.set(display_clock(9, 5 * (i + 1), 0));
    auto& a = rabbitmq_info.auth;
    a.Time = t0 + 300 * (i + 1);
    a.UserCode.set("HV001");
    a.TeacherCode.set("GV001");
    a.SessionId.set(sid);
    // The first cycle passes and the second fails, which gives the report's E19 and E20 rows.
    a.Status.set(i == 0 ? "1" : "0");
    a.Lat = 21.03f;
    a.Lng = 105.86f;
    a.Speed = 25.0f;
    a.Sent = 1;
    rabbitmq_info.auth_save.call_api = 1;
    ASSERT_TRUE(wait_for([] { return rabbitmq_info.auth_save.call_api == 0; })) << i;
  }
  const std::string db = folder + "/database.db";
  // rows_of joins each row's columns with "|".
  EXPECT_EQ(rows_of(db, "SELECT COUNT(*) FROM gps;"), std::vector<std::string>{"3"});
  EXPECT_EQ(rows_of(db, "SELECT Status, FilePathLocal FROM auth;"),
            (std::vector<std::string>{"1|image/090500.jpg", "0|image/091000.jpg"}));
  EXPECT_TRUE(exists(folder + "/image/090500.jpg"));
  EXPECT_TRUE(exists(folder + "/image/091000.jpg"));

  // 4. Closing, as the device API does it after a successful finish.
  ASSERT_EQ(http_fetch_rider_session(), 0);
  save_jpeg(face_scene(face_photo("man_smile.jpg"), 0.8, 0.5, 0.5, 640, 360),
            root("/tmp/loginout.jpg"));
  // Closing, like opening, reports success as 1.
  ASSERT_EQ(http_finish_rider_session(0), 1)
      << http_info.finish_rider_session.respone.message.str();
  ASSERT_EQ(remove_current_session_data(), 0);
  http_info.fetch_rider_session.session_created = 0;
  EXPECT_TRUE(exists(folder + "/logout.jpg"));
  EXPECT_EQ(
      rows_of(session_index_path(), "SELECT SessionId, StartOnline, FinishOnline FROM common;"),
      std::vector<std::string>{sid + "|1|1"});
  // ORDER BY ID keeps insertion order, so the plate lands between the code and the session id.
  EXPECT_EQ(
      rows_of(db,
              "SELECT value FROM finish WHERE para IN ('code','sessionId','plate') ORDER BY ID;"),
      (std::vector<std::string>{"HV001", "29A-123.45", sid}));
  // The storage thread no longer writes the current-session files.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(exists(cs + "/realtimedata.json"));
  EXPECT_FALSE(exists(cs + "/nonrealtimedata.json"));

  // 5. The report.
  ASSERT_EQ(export_excel_report(folder.c_str()), 0);
  // The report is read back from the CSV named after the student code and the session id.
  cJSON* wb = report_dump(root("/tmp"), folder + "/HV001_" + sid + ".csv");
  ASSERT_NE(wb, nullptr);
  const cJSON* s1 = cJSON_GetObjectItemCaseSensitive(wb, "Phiên học");
  EXPECT_EQ(report_cell(s1, "A1"), "Thông tin phiên học: " + sid);
  EXPECT_EQ(report_cell(s1, "A2"), "Tên học viên: Trần Thị Bình");
  EXPECT_EQ(report_cell(s1, "A6"), "Mã giáo viên: GV001");
  EXPECT_EQ(report_cell(s1, "E19"), "Thành công");
  EXPECT_EQ(report_cell(s1, "E20"), "Thất bại");
  EXPECT_EQ(report_cell(s1, "A21"), "<none>");
  // Four images: two in column A and one beside each verification row in column F.
  EXPECT_EQ(report_strings(s1, "images"), (std::vector<std::string>{"A12", "A15", "F19", "F20"}));
  const cJSON* s2 = cJSON_GetObjectItemCaseSensitive(wb, "Hành trình xe");
  EXPECT_EQ(report_cell(s2, "A4"), "3");
  EXPECT_EQ(report_cell(s2, "D4"), "32.0");
  // An empty row 5 means the three GNSS records yield a single row.
  EXPECT_EQ(report_cell(s2, "A5"), "<none>");
  cJSON_Delete(wb);

  // Stops the storage thread and joins it, then puts every shared flag touched above back to its
  // initial value.
  stop = 1;
  pthread_join(storage, nullptr);
  face_recog_deinit();
  info_fr.fr_recog.status = 0;
  info_fr.fr_platform.status = 0;
  sync_avatar_set_handover_ms(2000);
  http_info.device_status.server = 0;
  sd_card[0].flag_sd_card_status = 0;
  gps_info.status = 0;
  gps_info.vehicle_stop = 0;
  reset_session_exchange();
}
