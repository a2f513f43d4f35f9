// Broker records without a broker: connection failures, the unreachable
// backend, record times, distances, counters and the hand-over to storage.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <string>
#include <thread>

#include "core/folder_function.h"
#include "positioning/gps_distance.h"
#include "qor_clock.h"
#include "rabbitmq_test_util.h"
#include "session/data_storage.h"
#include "session/session_db.h"
#include "session/session_paths.h"
#include "telemetry/backup_image_authen.h"
#include "telemetry/rabbitmq_api.h"
#include "telemetry/rabbitmq_publish.h"

using namespace rmq_test;

namespace {

// Each test gets a fresh root and settings that point at two local ports. The broker port accepts
// connections but never answers, and the backend port refuses them. The server status is left at
// 0, and with it duties and re-sends fail without ever connecting to the broker, as the accepted()
// checks below show.
class RabbitmqPublish : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clears pending records first, so data_storage_pending_count sees only what this test stores.
    data_storage_pending_clear();
    load_settings(root, "127.0.0.1", broker.port(), "secret-pw",
                  "http://127.0.0.1:" + std::to_string(backend.port()) + "/");
    http_info.device_status.server.store(0);
  }
  // Tests move the shared clock, so TearDown puts it back to host time. Clearing session_created
  // stops a session opened here from letting the next test's duties run.
  void TearDown() override {
    struct timespec host;
    clock_gettime(CLOCK_REALTIME, &host);
    qor_clock_set(host.tv_sec);
    http_info.fetch_rider_session.session_created.store(0);
    reset_settings(root);
  }
  std::string log() { return read_all(root("/var/log_main.txt")); }

  test_root root;
  tcp_port broker{true};    // accepts, never answers
  tcp_port backend{false};  // refuses
};

// A refused connect is reported with the socket-open error, not as a login failure.
TEST_F(RabbitmqPublish, ClosedPortFailsWithTheOpenError) {
  tcp_port closed(false);
  load_settings(root, "127.0.0.1", closed.port(), "pw", "http://127.0.0.1:1/");
  EXPECT_EQ(rabbitmq_publish_data(RABBITMQ_KEY_GPS, "{}"), -1);
  EXPECT_NE(log().find("RabbitMQ Error: Unable to open TCP socket\n"), std::string::npos) << log();
}

// The silent peer is connected to exactly once, with no retry. The publish then fails at login
// when the peer's timeout ends, and the password never reaches the log.
TEST_F(RabbitmqPublish, SilentPeerFailsAtLoginWithinItsTimeout) {
  EXPECT_EQ(rabbitmq_publish_data(RABBITMQ_KEY_GPS, "{}"), -1);
  EXPECT_EQ(broker.accepted(), 1);
  EXPECT_NE(log().find("RabbitMQ Error: Login failed\n"), std::string::npos) << log();
  EXPECT_EQ(log().find("secret-pw"), std::string::npos);
}

// With the server status at 0, each duty counts a total but no success and keeps its record as
// pending, because the card is unusable here.
TEST_F(RabbitmqPublish, UnreachableBackendCountsAndStoresUnsentWithoutConnecting) {
  open_session("S-1", "2025-03-01T08:00:03", "HV001", "GV001", "QOR2-SIM-1");
  set_position("21.0285", "105.8542", "12.34", 1);
  rabbitmq_info.gps.call_api.store(1);
  rabbitmq_info.auth.call_api.store(1);
  http_info.auth_status.lastVerifyResult.store(1);
  // An earlier upload's answer must not end up in this record.
  http_info.upload_image_authen.respone.filePath.set("uploads/old.jpg");

  EXPECT_EQ(rabbitmq_publish_gps_duty(), 1);
  EXPECT_EQ(rabbitmq_publish_auth_duty(), 1);

  EXPECT_EQ(broker.accepted(), 0);
  const auto& c = http_info.data_transmission_status;
  EXPECT_EQ(c.totalGpsCounter.load(), 1);
  EXPECT_EQ(c.successGpsCounter.load(), 0);
  EXPECT_EQ(c.totalVerifyCounter.load(), 1);
  EXPECT_EQ(c.successVerifyCounter.load(), 0);
  // call_api is cleared even though publishing failed, so the same request is not retried on the
  // next tick.
  EXPECT_EQ(rabbitmq_info.gps.call_api.load(), 0);
  EXPECT_EQ(rabbitmq_info.auth.call_api.load(), 0);
  // Both kept for the card (not usable here), unsent.
  EXPECT_EQ(data_storage_pending_count(), 2u);
  EXPECT_EQ(rabbitmq_info.gps.Sent.load(), 0);
  EXPECT_EQ(rabbitmq_info.auth.Sent.load(), 0);
  EXPECT_EQ(rabbitmq_info.auth.Status.str(), "1");
  // The stale upload answer set above is not copied, while FilePathLocal keeps the local photo
  // path.
  EXPECT_EQ(rabbitmq_info.auth.FilePath.str(), "");
  EXPECT_EQ(rabbitmq_info.auth.FilePathLocal.str(), "/tmp/auth.jpg");

  std::string l = log();
  EXPECT_NE(l.find("Dữ liệu GPS đẩy RabbitMQ: {\n  \"Time\": "), std::string::npos) << l;
  EXPECT_NE(l.find("Đẩy GPS lên RabbitMQ thất bại\n"), std::string::npos);
  EXPECT_NE(l.find("Dữ liệu Xác thực đẩy RabbitMQ: {\n"), std::string::npos);
  EXPECT_NE(l.find("Đẩy dữ liệu Xác thực lên RabbitMQ thất bại\n"), std::string::npos);
  // The bodies are logged and the failures reported, yet no broker error appears, which shows no
  // connection was tried.
  EXPECT_EQ(l.find("RabbitMQ Error"), std::string::npos);  // no attempt was made
}

// None of the three cases has both an open session and a request. Each duty returns 0, counts
// nothing, queues no save, and leaves call_api as it was, so the request waits for the session.
TEST_F(RabbitmqPublish, DutiesWaitForAnOpenSessionAndARequest) {
  struct {
    int session;
    int request;
  } cases[] = {{0, 0}, {0, 1}, {1, 0}};
  for (const auto& c : cases) {
    open_session("S-1", "2025-03-01T08:00:03", "HV001", "GV001", "QOR2-SIM-1");
    http_info.fetch_rider_session.session_created.store(static_cast<uint8_t>(c.session));
    rabbitmq_info.gps.call_api.store(static_cast<uint8_t>(c.request));
    rabbitmq_info.auth.call_api.store(static_cast<uint8_t>(c.request));
    EXPECT_EQ(rabbitmq_publish_gps_duty(), 0);
    EXPECT_EQ(rabbitmq_publish_auth_duty(), 0);
    EXPECT_EQ(http_info.data_transmission_status.totalGpsCounter.load(), 0);
    EXPECT_EQ(rabbitmq_info.gps_save.call_api.load(), 0);
    EXPECT_EQ(rabbitmq_info.auth_save.call_api.load(), 0);
    EXPECT_EQ(rabbitmq_info.gps.call_api.load(), c.request);
  }
}

// Record times snap to grid points counted from login: every 10 s for GNSS and every 300 s for
// verification. For example, 08:00:14 is 11 s after 08:00:03, so GNSS takes 08:00:13 and
// verification stays at 08:00:03. The third case shows the grid running past midnight.
TEST_F(RabbitmqPublish, RecordTimesSnapToTheSessionGrid) {
  struct {
    const char* login;
    const char* now;
    const char* gps;
    const char* auth;
  } cases[] = {
      {"2025-03-01T08:00:03", "2025-03-01T08:00:14", "2025-03-01T08:00:13", "2025-03-01T08:00:03"},
      {"2025-03-01T08:00:03", "2025-03-01T08:05:04", "2025-03-01T08:05:03", "2025-03-01T08:05:03"},
      {"2025-03-01T23:59:58", "2025-03-02T00:00:09", "2025-03-02T00:00:08", "2025-03-01T23:59:58"},
  };
  for (const auto& c : cases) {
    open_session("S-T", c.login, "HV001", "GV001", "QOR2-SIM-1");
    set_position("21.0285", "105.8542", "0", 1);
    qor_clock_set(clock_value(c.now));
    RabbitMQ_Publish_Gps();
    RabbitMQ_Publish_Auth();
    EXPECT_EQ(rabbitmq_info.gps.Time.load(), clock_value(c.gps)) << c.now;
    EXPECT_EQ(rabbitmq_info.auth.Time.load(), clock_value(c.auth)) << c.now;
  }
  // A body carries the GNSS time as true Unix time.
  std::string want =
      "\"Time\": " + std::to_string(clock_value("2025-03-02T00:00:08") - 25200) + ",";
  // The body shows the GNSS time 25200 s earlier than the device clock.
  EXPECT_NE(log().find(want), std::string::npos);
}

// Snapping is to the nearest grid point. At 08:00:29 the clock is 26 s after login and would snap
// to 08:00:33, but the record takes 08:00:23 from lastTimeGps. For verification, 08:07:32 is 449 s
// after login and snaps to 08:05:03, while the clock at 451 s would give 08:10:03.
TEST_F(RabbitmqPublish, RecordTakesTheTimeOfTheTickThatAskedForIt) {
  open_session("S-T", "2025-03-01T08:00:03", "HV001", "GV001", "QOR2-SIM-1");
  set_position("21.0285", "105.8542", "0", 1);
  auto& t = http_info.data_transmission_status;
  // Asked on a grid point; the publisher comes 6 s late, past the middle.
  t.lastTimeGps = clock_value("2025-03-01T08:00:23");
  qor_clock_set(clock_value("2025-03-01T08:00:29"));
  RabbitMQ_Publish_Gps();
  EXPECT_EQ(rabbitmq_info.gps.Time.load(), clock_value("2025-03-01T08:00:23"));
  t.lastTimeVerify = clock_value("2025-03-01T08:07:32");
  qor_clock_set(clock_value("2025-03-01T08:07:34"));
  RabbitMQ_Publish_Auth();
  EXPECT_EQ(rabbitmq_info.auth.Time.load(), clock_value("2025-03-01T08:05:03"));
}

// Runs once with the card unusable and once with it usable. rows() adds the pending records to the
// session-database row for the 08:05:03 slot, so it counts the record wherever it was filed.
TEST_F(RabbitmqPublish, OneVerdictPerCycleSlot) {
  for (int card : {0, 1}) {
    data_storage_pending_clear();
    sd_card[0].flag_sd_card_status = static_cast<uint8_t>(card);
    const std::string sid = "S-V" + std::to_string(card);
    open_session(sid.c_str(), "2025-03-01T08:00:03", "HV001", "GV001", "QOR2-SIM-1");
    set_position("21.0285", "105.8542", "0", 1);
    // Sets the clock and lastTimeVerify to the same moment, so the tick alone picks the slot.
    auto close_cycle_at = [](const char* when) {
      qor_clock_set(clock_value(when));
      http_info.data_transmission_status.lastTimeVerify = clock_value(when);
      rabbitmq_info.auth.call_api.store(1);
      return rabbitmq_publish_auth_duty();
    };
    std::string folder;
    session_folder_path("2025-03-01T08:00:03", "HV001", sid.c_str(), &folder);
    auto rows = [&] {
      return static_cast<int>(data_storage_pending_count()) +
             session_db_has_time((folder + "/" SESSION_DB_NAME).c_str(), SESSION_TABLE_AUTH,
                                 clock_value("2025-03-01T08:05:03"));
    };
    EXPECT_EQ(close_cycle_at("2025-03-01T08:05:13"), 1);
    EXPECT_EQ(rows(), 1) << card;
    // A restart recovered inside the same slot closes another cycle there.
    EXPECT_EQ(close_cycle_at("2025-03-01T08:06:20"), 1);
    EXPECT_EQ(rows(), 1) << card;
    EXPECT_EQ(rabbitmq_info.auth.call_api.load(), 0);
    EXPECT_EQ(http_info.data_transmission_status.totalVerifyCounter.load(), 1) << card;
    EXPECT_NE(log().find("đã có kết quả, không tạo bản ghi thứ hai"), std::string::npos);
    // The next slot has its own record.
    EXPECT_EQ(close_cycle_at("2025-03-01T08:10:14"), 1);
    EXPECT_EQ(http_info.data_transmission_status.totalVerifyCounter.load(), 2) << card;
  }
  // sd_card is global, so its flag is reset for later tests.
  sd_card[0].flag_sd_card_status = 0;
}

// Clearing the RFID student code stands for a logout. Both records still carry the session's code,
// both are stored, and the warning is logged once rather than on every tick.
TEST_F(RabbitmqPublish, StudentLogoutDuringTheSessionKeepsTheSessionsCode) {
  open_session("S-L", "2025-03-01T08:00:03", "HV001", "GV001", "QOR2-SIM-1");
  set_position("21.0285", "105.8542", "0", 1);
  http_info.get_user_info.respone.student_user.code.set("HV001");
  rfid_info.studentCode.clear();  // api/Logout/Student
  for (int i = 0; i < 2; ++i) {
    qor_clock_set(clock_value("2025-03-01T08:00:13") + 10 * i);
    http_info.data_transmission_status.lastTimeGps = qor_time_now();
    rabbitmq_info.gps.call_api.store(1);
    EXPECT_EQ(rabbitmq_publish_gps_duty(), 1);
    EXPECT_EQ(rabbitmq_info.gps.UserCode.str(), "HV001");
  }
  // Stored with the session (kept for the card here), not dropped; said once.
  EXPECT_EQ(data_storage_pending_count(), 2u);
  EXPECT_EQ(log().find("\"UserCode\": \"\""), std::string::npos);
  const std::string l = log();
  size_t first = l.find("Học viên đã đăng xuất trong phiên học");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(l.find("Học viên đã đăng xuất trong phiên học", first + 1), std::string::npos);
  // Clears the shared user-info code so later tests don't inherit it.
  http_info.get_user_info.respone.student_user.code.clear();
}

// An exclusive transaction on the session database blocks the filing step. The test polls
// rabbitmq_inflight_time(0) for up to 100 × 10 ms while the publisher is stuck, which proves the
// in-flight mark is set before filing. After the rollback, the mark returns to 0 and the row is
// present.
TEST_F(RabbitmqPublish, RecordIsInFlightBeforeItIsFiled) {
  sd_card[0].flag_sd_card_status = 1;
  open_session("S-F", "2025-03-01T08:00:03", "HV001", "GV001", "QOR2-SIM-1");
  set_position("21.0285", "105.8542", "0", 1);
  const time_t when = clock_value("2025-03-01T08:00:13");
  qor_clock_set(when);
  http_info.data_transmission_status.lastTimeGps = when;
  std::string folder;
  session_folder_path("2025-03-01T08:00:03", "HV001", "S-F", &folder);
  ASSERT_EQ(creat_folder(folder.c_str()), 0);
  // Another writer holds the session database: the filing waits for it.
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open((folder + "/" SESSION_DB_NAME).c_str(), &h), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(h, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr), SQLITE_OK);
  rabbitmq_info.gps.call_api.store(1);
  // The duty runs on its own thread because it blocks on the locked database.
  std::thread publisher([] { rabbitmq_publish_gps_duty(); });
  time_t seen = 0;
  for (int i = 0; i < 100 && seen == 0; ++i) {
    usleep(10000);
    seen = rabbitmq_inflight_time(0);
  }
  // The re-send cannot find the row before the record is marked in flight.
  EXPECT_EQ(seen, when);
  sqlite3_exec(h, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(h);
  publisher.join();
  EXPECT_EQ(rabbitmq_inflight_time(0), 0);
  EXPECT_EQ(session_db_has_time((folder + "/" SESSION_DB_NAME).c_str(), SESSION_TABLE_GPS, when),
            1);
  sd_card[0].flag_sd_card_status = 0;
}

// The local session has no id or login time, so both come from the backend's check answer.
// 09:00:01 is 3596 s after 08:00:05 and snaps to 3600 s, giving 09:00:05.
TEST_F(RabbitmqPublish, SessionResumedFromTheBackendUsesItsIdAndStart) {
  open_session("", "", "HV001", "GV001", "QOR2-SIM-1");
  http_info.check_user_in_session.respone.session.id.set("S-RESUMED");
  http_info.check_user_in_session.respone.session.loginDate.set("2025-03-01T08:00:05");
  qor_clock_set(clock_value("2025-03-01T09:00:01"));
  RabbitMQ_Publish_Gps();
  EXPECT_EQ(rabbitmq_info.gps.SessionId.str(), "S-RESUMED");
  EXPECT_EQ(rabbitmq_info.gps.Time.load(), clock_value("2025-03-01T09:00:05"));
}

// Both records take Dis as the haversine distance from the previous held point of the same
// session. It is 0 for a session's first point and for any record without a fix. A point without a
// fix still becomes the origin for the next step, unless it sits at 0, 0. The expected value uses
// the same float haversine, so EXPECT_FLOAT_EQ can match.
TEST_F(RabbitmqPublish, DistanceFromThePreviousPointOfTheSameSession) {
  struct step {
    const char* session;
    const char* lat;
    const char* lon;
    int fix;
    const char* from_lat;  // null: 0 expected
    const char* from_lon;
  } steps[] = {
      {"S-A", "21.0285", "105.8542", 1, nullptr, nullptr},       // first record: 0
      {"S-A", "21.0295", "105.8552", 1, "21.0285", "105.8542"},  // moved
      {"S-A", "21.0300", "105.8560", 0, nullptr, nullptr},       // no fix: 0
      {"S-A", "21.0310", "105.8570", 1, "21.0300", "105.8560"},  // from the point held meanwhile
      {"S-B", "21.0500", "105.8000", 1, nullptr, nullptr},  // new session: from its first point
      {"S-B", "21.0501", "105.8000", 1, "21.0500", "105.8000"},
      // A session whose first records have no fix (the receiver reports 0, 0):
      // its distance starts at the first fix, not at latitude 0, longitude 0.
      {"S-C", "0", "0", 0, nullptr, nullptr},
      {"S-C", "0.0000000", "0.0000000", 0, nullptr, nullptr},
      {"S-C", "21.0600", "105.8100", 1, nullptr, nullptr},
      {"S-C", "21.0601", "105.8100", 1, "21.0600", "105.8100"},
  };
  for (const auto& s : steps) {
    open_session(s.session, "2025-03-01T08:00:03", "HV001", "GV001", "QOR2-SIM-1");
    set_position(s.lat, s.lon, "30.5", s.fix);
    RabbitMQ_Publish_Gps();
    RabbitMQ_Publish_Auth();
    float want = 0;
    if (s.from_lat != nullptr)
      want = static_cast<float>(haversine_distance(std::stof(s.from_lat), std::stof(s.from_lon),
                                                   std::stof(s.lat), std::stof(s.lon)));
    EXPECT_FLOAT_EQ(rabbitmq_info.gps.Dis.load(), want) << s.session << " " << s.lat;
    EXPECT_FLOAT_EQ(rabbitmq_info.auth.Dis.load(), want) << s.session << " " << s.lat;
    EXPECT_EQ(rabbitmq_info.gps.GpsStatus.load(), s.fix);
  }
}

// With the server status at 0, both re-sends fail without connecting, but their bodies are still
// logged. The GNSS time becomes 1740790813, the verification time stays 1740816300, and FilePath
// is empty. A missing photo does not stop the record.
TEST_F(RabbitmqPublish, ResendWithoutBackendFails) {
  EXPECT_EQ(RabbitMQ_Backup_Gps(1740816013, "0001", "HV001", "null", 1.5f, 21.0f, 105.0f, 3.0f, 1,
                                -1, "QOR2-SIM-1", 1, "GV001", "S-1"),
            -1);
  EXPECT_EQ(RabbitMQ_Backup_Auth(1740816300, "QOR2-SIM-1", "HV001", "1", 21.0f, 105.0f, 1.5f,
                                 "GV001", "S-1", 1, "/customer/storage/qor/gone.jpg", 3.0f),
            -1);
  std::string l = log();
  EXPECT_NE(l.find("Dữ liệu GPS đẩy lại RabbitMQ: {\n  \"Time\": 1740790813,\n"), std::string::npos)
      << l;
  EXPECT_NE(l.find("Đẩy lại dữ liệu GPS lên RabbitMQ thất bại\n"), std::string::npos);
  EXPECT_NE(l.find("Dữ liệu Xác thực đẩy lại RabbitMQ: {\n  \"Time\": 1740816300,\n"),
            std::string::npos);
  EXPECT_NE(l.find("\"FilePath\": \"\",\n"), std::string::npos);
  // GNSS re-sends carry the given Sent, verification records always 0.
  EXPECT_NE(l.find("\"Sent\": 1,\n  \"TeacherCode\": \"GV001\",\n  \"SessionId\": \"S-1\"\n}"),
            std::string::npos);
  EXPECT_NE(l.find("\"Sent\": 0,\n  \"FilePathLocal\": \"/customer/storage/qor/gone.jpg\""),
            std::string::npos);
  EXPECT_NE(l.find("Đẩy lại dữ liệu Xác thực lên RabbitMQ thất bại\n"), std::string::npos);
  EXPECT_EQ(broker.accepted(), 0);
}

// A photo is usable only if it is a non-empty regular file under the session storage tree or /tmp,
// whether the path is given as the device path or already under the root. An absent or empty file
// is missing. Anything else is refused: paths outside those trees, escapes through .., symlinks,
// directories, /tmp itself and relative paths.
TEST_F(RabbitmqPublish, PhotoPathsOnlyInsideTheSessionFoldersOrTmp) {
  std::string session = root("/customer/storage/qor/2025/3/1/HV001/S-1/image");
  creat_folder(session.c_str());
  write_all_text(session + "/080013.jpg", "jpeg");
  write_all_text(session + "/080513.jpg", "");  // cut to nothing by a full card
  write_all_text(root("/tmp/auth.jpg"), "jpeg");
  write_all_text(root("/customer/Desktop/info_device_qor.db"), "db");
  write_all_text(root("/customer/storage/other.jpg"), "jpeg");
  ASSERT_EQ(
      symlink(root("/customer/Desktop/info_device_qor.db").c_str(), root("/tmp/link.jpg").c_str()),
      0);
  creat_folder(root("/tmp/dir.jpg").c_str());

  struct {
    std::string path;
    backup_photo_state want;
  } cases[] = {
      {"/customer/storage/qor/2025/3/1/HV001/S-1/image/080013.jpg", backup_photo_state::usable},
      {session + "/080013.jpg", backup_photo_state::usable},  // already under the root
      {"/tmp/auth.jpg", backup_photo_state::usable},
      {"/customer/storage/qor/2025/3/1/HV001/S-1/image/gone.jpg", backup_photo_state::missing},
      {"", backup_photo_state::missing},
      {"/customer/storage/qor/2025/3/1/HV001/S-1/image/080513.jpg", backup_photo_state::missing},
      {"/customer/Desktop/info_device_qor.db", backup_photo_state::refused},
      {"/customer/storage/other.jpg", backup_photo_state::refused},
      {"/customer/storage/qor/../../Desktop/info_device_qor.db", backup_photo_state::refused},
      {"/tmp/link.jpg", backup_photo_state::refused},
      {"/tmp/dir.jpg", backup_photo_state::refused},
      {"/tmp", backup_photo_state::refused},
      {"image/080013.jpg", backup_photo_state::refused},
  };
  for (const auto& c : cases) {
    std::string resolved;
    EXPECT_EQ(backup_photo_check(c.path.c_str(), &resolved), c.want) << c.path;
    if (c.want == backup_photo_state::usable) {
      // For a usable photo, the resolved path must point at a readable file.
      EXPECT_EQ(access(resolved.c_str(), R_OK), 0);
    }
  }
}

// A re-sent verification record whose photo path is refused is an error:
// logged and never published (it stays unsent on the card).
TEST_F(RabbitmqPublish, ResentRecordWithARefusedPhotoPathIsNotPublished) {
  // The server status is set to 1 so the re-send would otherwise go ahead. Each refused path still
  // returns -1 before any connection is made.
  http_info.device_status.server.store(1);
  write_all_text(root("/customer/Desktop/info_device_qor.db"), "db");
  for (const char* path : {"/customer/Desktop/info_device_qor.db", "image/080013.jpg",
                           "/customer/storage/qor/../../Desktop/info_device_qor.db"}) {
    EXPECT_EQ(RabbitMQ_Backup_Auth(1740816300, "QOR2-SIM-1", "HV001", "1", 21.0f, 105.0f, 1.5f,
                                   "GV001", "S-1", 0, path, 3.0f),
              -1)
        << path;
  }
  EXPECT_EQ(broker.accepted(), 0);
  EXPECT_NE(log().find("Đẩy lại dữ liệu Xác thực: đường dẫn ảnh không hợp lệ, không gửi bản ghi\n"),
            std::string::npos);
}

TEST_F(RabbitmqPublish, RefusedPhotoIsNeverSent) {
  tcp_port peer(true);
  load_settings(root, "127.0.0.1", broker.port(), "pw",
                "http://127.0.0.1:" + std::to_string(peer.port()) + "/");
  write_all_text(root("/customer/Desktop/settings-copy.jpg"), "secret");
  char path[] = "/customer/Desktop/settings-copy.jpg";
  char code[] = "HV001";
  EXPECT_EQ(http_backup_image_authen(path, code), -1);
  EXPECT_EQ(peer.accepted(), 0);
  EXPECT_NE(log().find("HTTP backup image authen\n"), std::string::npos);
}

}  // namespace
