// The non-real-time thread's duties against the stand-in backend
// (sim/backend.py) with the broker out of reach (a refused port), real session
// databases on a fresh root, and one loop through the stepped clock. The
// deliveries themselves are the NonrealtimeBroker cases (a real broker, driven
// by tests/integration/test_nonrealtime_broker.py).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "amqp_peer.h"
#include "core/folder_function.h"
#include "core/qor_thread.h"
#include "core/variable_mdvr.h"
#include "qor_clock.h"
#include "qor_clock_sim.h"
#include "rabbitmq_test_util.h"
#include "session/backend_client.h"
#include "session/current_session_files.h"
#include "session/data_storage.h"
#include "session/nonrealtime.h"
#include "session/rider_session.h"
#include "session/session_db.h"
#include "session/session_finish.h"
#include "session/session_paths.h"
#include "session/user_login.h"
#include "sim_backend.h"
#include "telemetry/rabbitmq_publish.h"
#include "test_root.h"

namespace {

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

const char* kSeri = "QOR2-SIM-000000000001";
const char* kLogin = "2025-03-08T08:00:03";

class Nonrealtime : public backend_suite<> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sim_->ok()) << "sim/backend.py did not start";
    sim_->reset();
    rmq_test::load_settings(root, "127.0.0.1", refused.port(), "pw", sim_->url());
    std::snprintf(data_config.seri, sizeof data_config.seri, "%s", kSeri);
    reset_session_exchange();
    zero_fill(http_info.check_missdata_session);
    zero_fill(http_info.auth_status);
    zero_fill(http_info.data_transmission_status);
    zero_fill(rabbitmq_info.gps);
    zero_fill(rabbitmq_info.auth);
    data_storage_pending_clear();
    http_info.device_status.server = 1;
    sd_card[0].flag_sd_card_status = 1;
    gps_info.status = 1;
    gps_info.vehicle_stop = 1;
    gps_info.lat.set("21.0285123");
    gps_info.lon.set("105.8542456");
    gps_info.speed.set("0.0");
    auto& r = http_info.get_user_info.respone;
    r.teacher_user.code.set("GV001");
    r.student_user.code.set("HV001");
    rfid_info.teacherCode.set("GV001");
    rfid_info.studentCode.set("HV001");
    nonrealtime_set_backup_attempts(2);
  }
  void TearDown() override {
    qor_clock_sim_manual(false);
    // The configuration refresh may have set the clock from the backend.
    struct timespec host;
    clock_gettime(CLOCK_REALTIME, &host);
    qor_clock_set(host.tv_sec);
    nonrealtime_set_backup_attempts(NONREALTIME_BACKUP_ATTEMPTS);
    http_info.device_status.server = 0;
    sd_card[0].flag_sd_card_status = 0;
    gps_info.status = 0;
    gps_info.vehicle_stop = 0;
    reset_session_exchange();
    zero_fill(http_info.check_missdata_session);
    data_storage_pending_clear();
    rmq_test::reset_settings(root);
  }

  std::string log() { return read_all(root("/var/log_main.txt")); }

  // Paths of the requests the backend received, in order.
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    cJSON* all = sim_->requests();
    const cJSON* e = nullptr;
    cJSON_ArrayForEach(e, all) out.push_back(str_of(e, "path"));
    cJSON_Delete(all);
    return out;
  }
  int requests_to(const char* path) {
    int n = 0;
    for (const auto& p : requests()) n += p == path;
    return n;
  }
  // Whether the backend holds session `sid` open.
  bool backend_open(const std::string& sid) {
    backend_call c;
    c.post = false;
    c.url = sim_->url() + "_sim/state";
    c.max_time_s = 5;
    std::string out(1 << 20, '\0');
    backend_perform(c, out.data(), static_cast<unsigned>(out.size()));
    cJSON* j = cJSON_Parse(out.c_str());
    const cJSON* s = cJSON_GetObjectItemCaseSensitive(
        cJSON_GetObjectItemCaseSensitive(j, "sessions"), sid.c_str());
    bool open = cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(s, "open"));
    cJSON_Delete(j);
    return open;
  }

  // A session opened at the backend the way the device API opens it.
  std::string open_session() {
    write_all_text(root("/tmp/loginout.jpg"), std::string(2048, 'p'));
    EXPECT_EQ(http_start_rider_session(), 1) << http_info.start_rider_session.respone.message.str();
    http_info.fetch_rider_session.session_created = 1;
    return http_info.start_rider_session.respone.sessionId.str();
  }

  std::string folder_of(const char* sid, const char* login = kLogin) {
    std::string f;
    session_folder_path(login, "HV001", sid, &f);
    return f;
  }

  // GNSS rows of a session database at TimeGMT minutes 08:01, 08:02, ...
  void put_gps_rows(const std::string& folder, int count, int sent) {
    creat_folder(folder.c_str());
    std::string db = folder + "/" SESSION_DB_NAME;
    for (int i = 0; i < count; ++i)
      ASSERT_EQ(save_database_gps(db.c_str(), SESSION_TABLE_GPS, 1741420860 + 60 * i, 1.5f, 21.0f,
                                  105.0f, 10.0f, "HV001", 1, -1, "GV001", sent),
                0);
    // TimeGMT is the time of writing; give the rows their minutes.
    sqlite3* h = nullptr;
    sqlite3_open(db.c_str(), &h);
    sqlite3_exec(h, "UPDATE gps SET TimeGMT = strftime('%Y-%m-%dT%H:%M:%S', Time, 'unixepoch');",
                 nullptr, nullptr, nullptr);
    sqlite3_close(h);
  }
  std::vector<std::string> sent_of(const std::string& folder, const char* table = "gps") {
    return rows_of(folder + "/" SESSION_DB_NAME,
                   std::string("SELECT Time, Sent FROM ") + table + " ORDER BY Time;");
  }

  test_root root;
  rmq_test::tcp_port refused{false};
  nonrealtime_state st;
};

// ---- range back-up and the missing-data check ------------------------------------

TEST_F(Nonrealtime, RangeBackupStopsAtTheFirstUndeliverableRowAndLeavesTheRestUnsent) {
  std::string f = folder_of("S-1");
  put_gps_rows(f, 3, 1);
  EXPECT_EQ(read_and_backup_database_gps(f.c_str(), "S-1", "gps", "2025-03-08T08:00:00",
                                         "2025-03-08T08:10:00"),
            0);
  // Two attempts for the first row, none for the others: they wait for the
  // per-pass re-send, which takes rows not marked sent.
  EXPECT_EQ(count_of(log(), "Đẩy lại dữ liệu GPS lên RabbitMQ thất bại\n"), 2);
  EXPECT_EQ(sent_of(f), (std::vector<std::string>{"1741420860|0", "1741420920|0", "1741420980|0"}));
  EXPECT_NE(log().find("Back up dữ liệu GPS dừng: 3 bản ghi để gửi lại sau\n"), std::string::npos);
}

TEST_F(Nonrealtime, BackupOfAMissingSessionNeverCreatesADatabase) {
  std::string f = folder_of("S-NONE");
  EXPECT_EQ(read_and_backup_database_gps(f.c_str(), "S-NONE", "gps", "", ""), -1);
  EXPECT_EQ(read_and_backup_database_auth(f.c_str(), "S-NONE", "auth", "", ""), -1);
  EXPECT_FALSE(exists(f + "/" SESSION_DB_NAME));
  EXPECT_NE(log().find("SQl open err: " + f + "/database.db\n"), std::string::npos);
}

TEST_F(Nonrealtime, RequestedCheckRefusesCodesThatCannotNameAFolder) {
  struct {
    const char* text;
  } cases[] = {
      {"GET /api/Session/CheckMissData?sessionId=../../x&studentCode=HV001 HTTP/1.1"},
      {"GET /api/Session/CheckMissData?sessionId=S-1&studentCode=a/b HTTP/1.1"},
      {"GET /api/Session/CheckMissData?studentCode=HV001 HTTP/1.1"},
  };
  for (const auto& c : cases) {
    http_info.check_missdata_session.buffer.set(c.text);
    http_info.check_missdata_session.call_api = 2;
    EXPECT_EQ(nonrealtime_missdata_duty(&st), 1) << c.text;
    EXPECT_EQ(http_info.check_missdata_session.call_api.load(), 0) << c.text;
  }
  EXPECT_EQ(requests_to(API_CHECK_MISSDATA_SESSION), 0);
  EXPECT_EQ(count_of(log(), "Yêu cầu kiểm tra dữ liệu thiếu không hợp lệ"), 3);
}

TEST_F(Nonrealtime, RequestedCheckFindsTheFolderThroughTheIndexAndBacksUpTheListedRange) {
  // The session of another day, in the index; the request carries no "time".
  std::string f = folder_of("S-IDX", "2025-02-27T10:00:00");
  put_gps_rows(f, 3, 1);
  std::string day;
  session_student_day_path("2025-02-27T10:00:00", "HV001", &day);
  std::string index = session_index_path();
  save_database_all_session_info(index.c_str(), SESSION_INDEX_TABLE, "S-IDX", day.c_str(), 1, 1);
  sim_->control("_sim/model", R"({"missing": {"S-IDX": {"listMissDataGps": [
      {"fromTime": "2025-03-08T08:01:30", "toTime": "2025-03-08T08:03:00"},
      {"fromTime": "2025-03-08T08:01:30"}]}}})");
  http_info.check_missdata_session.buffer.set(
      "GET /api/Session/CheckMissData?sessionId=S-IDX&studentCode=HV001 HTTP/1.1");
  http_info.check_missdata_session.call_api = 2;
  nonrealtime_set_backup_attempts(1);
  EXPECT_EQ(nonrealtime_missdata_duty(&st), 1);
  std::string l = log();
  EXPECT_NE(l.find("Check dữ liệu phiên học bị thiếu khi có yêu cầu\n"), std::string::npos);
  EXPECT_NE(l.find("Back up dữ liệu GPS từ 2025-03-08T08:01:30 đến 2025-03-08T08:03:00 xong\n"),
            std::string::npos);
  // The range holds the second and third rows: the first of them was tried
  // (true Unix time in the body), then both were left for the re-send.
  EXPECT_NE(l.find("\"Time\": " + std::to_string(1741420920 - 25200)), std::string::npos);
  EXPECT_EQ(sent_of(f), (std::vector<std::string>{"1741420860|1", "1741420920|0", "1741420980|0"}));
  // ... which goes on with this closed session.
  EXPECT_EQ(st.closed_folders, std::vector<std::string>{f});
}

TEST_F(Nonrealtime, CheckAfterAFinishClearsTheClosedSessionOnce) {
  http_info.finish_rider_session.request.sessionId.set("S-DONE");
  http_info.finish_rider_session.request.code.set("HV001");
  http_info.start_rider_session.respone.sessionId.set("S-DONE");
  http_info.start_rider_session.respone.loginDate.set(kLogin);
  info_fr.fr_recog.status = 1;  // the closed session's student in the recogniser
  sync_avatar_set_handover_ms(10);
  http_info.check_missdata_session.call_api = 1;
  EXPECT_EQ(nonrealtime_missdata_duty(&st), 1);
  EXPECT_EQ(info_fr.fr_recog.status, 0);
  sync_avatar_set_handover_ms(2000);
  const auto& q = http_info.check_missdata_session.request;
  EXPECT_EQ(q.sessionId.str(), "S-DONE");
  EXPECT_EQ(q.studentCode.str(), "HV001");
  EXPECT_EQ(q.time.str(), kLogin);
  // The session's life on the device is over: a new one may open at once.
  EXPECT_TRUE(http_info.start_rider_session.respone.sessionId.empty());
  EXPECT_TRUE(rfid_info.studentCode.empty());
  EXPECT_TRUE(rfid_info.teacherCode.empty());
  EXPECT_EQ(http_info.check_missdata_session.call_api.load(), 0);
  EXPECT_EQ(requests_to(API_CHECK_MISSDATA_SESSION), 1);
  EXPECT_EQ(nonrealtime_missdata_duty(&st), 0);
  EXPECT_EQ(requests_to(API_CHECK_MISSDATA_SESSION), 1);
}

// ---- automatic close ---------------------------------------------------------------

TEST_F(Nonrealtime, AutomaticCloseClosesOnceInProcess) {
  std::string sid = open_session();
  ASSERT_TRUE(backend_open(sid));
  http_info.finish_rider_session.finish_abnormal = 1;
  EXPECT_EQ(nonrealtime_auto_close_duty(&st), 1);
  EXPECT_EQ(http_info.finish_rider_session.finish_abnormal.load(), 0);
  EXPECT_FALSE(backend_open(sid));
  EXPECT_NE(log().find("Kết thúc phiên học bất thường\n"), std::string::npos);
  // Never through the device's own HTTP server.
  for (const auto& p : requests()) EXPECT_EQ(p.find("FinishRiderSession"), std::string::npos);
  // Asked again once the session is gone from the device: nothing is sent.
  reset_session_exchange();
  http_info.finish_rider_session.finish_abnormal = 1;
  EXPECT_EQ(nonrealtime_auto_close_duty(&st), 0);
  EXPECT_EQ(http_info.finish_rider_session.finish_abnormal.load(), 0);
  EXPECT_EQ(requests_to(API_FINISH_RIDER_SESSION), 1);
}

TEST_F(Nonrealtime, AutomaticCloseRefusedThreeTimesClosesOnTheDevice) {
  std::string sid = open_session();
  write_current_session_data();
  sim_->mode(
      R"({"mode": "status0", "path": "finish-rider-session", "message": "Học viên không trong phiên học nào"})");
  http_info.finish_rider_session.finish_abnormal = 1;
  for (int pass = 0; pass < 5; ++pass) nonrealtime_auto_close_duty(&st);
  // Each automatic close is one close of the display unit's kind, itself tried
  // up to SESSION_FINISH_TRIES times.
  EXPECT_EQ(requests_to(API_FINISH_RIDER_SESSION),
            NONREALTIME_CLOSE_REFUSALS * SESSION_FINISH_TRIES);
  EXPECT_EQ(http_info.finish_rider_session.finish_abnormal.load(), 0);
  EXPECT_EQ(http_info.fetch_rider_session.session_created.load(), 0);
  EXPECT_EQ(http_info.check_missdata_session.call_api.load(), 1);
  EXPECT_EQ(http_info.finish_rider_session.request.sessionId.str(), sid);
  EXPECT_FALSE(exists(root("/customer/Desktop/qor/current_session/realtimedata.json")));
  EXPECT_NE(log().find("Máy chủ từ chối đóng phiên học 3 lần"), std::string::npos);
  // No resume of the session closed here.
  EXPECT_EQ(nonrealtime_resume_duty(&st), 0);
}

TEST_F(Nonrealtime, AutomaticCloseWithoutAnAnswerKeepsTrying) {
  open_session();
  http_info.finish_rider_session.finish_abnormal = 1;
  for (const char* mode : {R"({"mode": "down", "path": "finish-rider-session"})",
                           R"({"mode": "html", "path": "finish-rider-session"})"}) {
    sim_->mode(mode);
    for (int pass = 0; pass < 4; ++pass) EXPECT_EQ(nonrealtime_auto_close_duty(&st), -1) << mode;
  }
  // Offline: refused before any request, never counted as the backend's refusal.
  sim_->mode(R"({"mode": "ok"})");
  http_info.device_status.server = 0;
  for (int pass = 0; pass < 4; ++pass) EXPECT_EQ(nonrealtime_auto_close_duty(&st), 0);
  EXPECT_EQ(http_info.finish_rider_session.finish_abnormal.load(), 1);
  EXPECT_EQ(http_info.fetch_rider_session.session_created.load(), 1);
  http_info.device_status.server = 1;
  EXPECT_EQ(nonrealtime_auto_close_duty(&st), 1);
}

TEST_F(Nonrealtime, FinishAnswersThatMeanClosed) {
  struct {
    const char* mode;
    int result;
  } cases[] = {
      {R"({"mode": "status_string", "path": "finish-rider-session"})", 1},
      {R"({"mode": "status0", "path": "finish-rider-session", "message": "Không tìm thấy phiên học"})",
       1},
      {R"({"mode": "status0", "path": "finish-rider-session", "message": "Phiên học đã kết thúc trước đó"})",
       1},
      {R"({"mode": "status0", "path": "finish-rider-session", "message": "Lỗi máy chủ"})", 0},
      {R"({"mode": "slow", "delay": 1, "path": "finish-rider-session"})", 1},
  };
  for (const auto& c : cases) {
    sim_->reset();
    reset_session_exchange();
    rfid_info.studentCode.set("HV001");
    rfid_info.teacherCode.set("GV001");
    http_info.get_user_info.respone.teacher_user.code.set("GV001");
    http_info.get_user_info.respone.student_user.code.set("HV001");
    open_session();
    sim_->mode(c.mode);
    EXPECT_EQ(http_finish_rider_session(1), c.result) << c.mode;
  }
}

TEST_F(Nonrealtime, FinishOfASessionTheBackendClosedAlreadyCountsAsClosed) {
  // An earlier close whose answer was lost: the backend carried it out.
  std::string sid = open_session();
  sim_->control("api/Session/v2024/v335/finish-rider-session", R"({"sessionId": ")" + sid + "\"}");
  ASSERT_FALSE(backend_open(sid));
  write_all_text(root("/tmp/loginout.jpg"), std::string(2048, 'p'));
  EXPECT_EQ(http_finish_rider_session(0), 1);
  EXPECT_EQ(http_info.finish_rider_session.respone.message.str(), "Phiên học đã kết thúc trước đó");
}

TEST_F(Nonrealtime, AutomaticCloseWithNoPictureAtAllGoesWithoutAPhoto) {
  // A power cut right after the opening: no verification picture, no snapshot,
  // and the session folder's login picture gone.
  std::string sid = open_session();
  std::string f = folder_of(sid.c_str(), http_info.start_rider_session.respone.loginDate.str().c_str());
  unlink((f + "/login.jpg").c_str());
  unlink(root("/tmp/loginout.jpg").c_str());
  ASSERT_FALSE(exists(f + "/image"));
  const int uploads = requests_to(API_UPLOAD_AUTH);
  http_info.finish_rider_session.finish_abnormal = 1;
  EXPECT_EQ(nonrealtime_auto_close_duty(&st), 1);
  EXPECT_EQ(http_info.finish_rider_session.finish_abnormal.load(), 0);
  EXPECT_FALSE(backend_open(sid));
  EXPECT_EQ(requests_to(API_UPLOAD_AUTH), uploads);  // nothing to upload
  EXPECT_EQ(http_info.finish_rider_session.request.path.str(), "");
  EXPECT_NE(log().find("không có ảnh nào, đóng phiên học không kèm ảnh"), std::string::npos);
  EXPECT_FALSE(exists(f + "/logout.jpg"));
}

// ---- resume and the recorded opening ----------------------------------------------

TEST_F(Nonrealtime, ResumeAfterARestart) {
  std::string sid = open_session();
  write_current_session_data();
  // A restart: the records are gone, the files are not.
  auto restart = [] {
    reset_session_exchange();
    zero_fill(http_info.auth_status);
  };
  restart();
  sim_->mode(R"({"mode": "down", "path": "check-user-in-session"})");
  EXPECT_EQ(nonrealtime_resume_duty(&st), -1);
  EXPECT_EQ(http_info.fetch_rider_session.session_created.load(), 0);
  sim_->mode(R"({"mode": "ok"})");
  restart();
  EXPECT_EQ(nonrealtime_resume_duty(&st), 1);
  EXPECT_EQ(http_info.fetch_rider_session.session_created.load(), 1);
  EXPECT_EQ(http_info.start_rider_session.respone.sessionId.str(), sid);
  EXPECT_EQ(http_info.auth_status.lastVerifyResult.load(), -1);  // no verification yet
  EXPECT_NE(log().find("Có dữ liệu phiên đang học dở -> Tự động gọi API check user in session\n"),
            std::string::npos);

  // Closed at the backend meanwhile: the resume asks for the automatic close,
  // which the backend's "no such session" completes.
  restart();
  char body[256];
  http_delete_session(sid.c_str(), body, sizeof body);
  EXPECT_EQ(nonrealtime_resume_duty(&st), 2);
  EXPECT_EQ(http_info.finish_rider_session.finish_abnormal.load(), 1);
  EXPECT_EQ(nonrealtime_resume_duty(&st), 0);  // not again while the close runs
  EXPECT_EQ(nonrealtime_auto_close_duty(&st), 1);
}

TEST_F(Nonrealtime, OpeningAcceptedJustBeforeAKillIsClosedAsAbnormal) {
  std::string sid = open_session();
  ASSERT_TRUE(current_session_opening_exists());
  // Killed before the session's own files were written.
  reset_session_exchange();
  // Until a late answer can no longer come, the backend is not asked.
  const int checks = requests_to(API_CHECK_USER_IN_SESSION);
  EXPECT_EQ(nonrealtime_resume_duty(&st), -1);
  EXPECT_EQ(requests_to(API_CHECK_USER_IN_SESSION), checks);
  qor_clock_set(qor_time_now() + CURRENT_SESSION_OPENING_SETTLE_S);
  EXPECT_EQ(nonrealtime_resume_duty(&st), 2);
  EXPECT_EQ(http_info.start_rider_session.respone.sessionId.str(), sid);
  EXPECT_EQ(nonrealtime_auto_close_duty(&st), 1);
  EXPECT_FALSE(backend_open(sid));
}

TEST_F(Nonrealtime, OpeningRecordFollowsTheBackendAnswer) {
  write_all_text(root("/tmp/loginout.jpg"), std::string(2048, 'p'));
  // Refused: nothing is open anywhere, the record goes.
  sim_->mode(R"({"mode": "status0", "path": "start-rider-session"})");
  EXPECT_EQ(http_start_rider_session(), 0);
  EXPECT_FALSE(current_session_opening_exists());
  // No answer: the outcome is unknown and the record stays, also through a
  // refusal of a later attempt.
  write_all_text(root("/tmp/loginout.jpg"), std::string(2048, 'p'));
  sim_->mode(R"({"mode": "down", "path": "start-rider-session"})");
  EXPECT_EQ(http_start_rider_session(), -1);
  EXPECT_TRUE(current_session_opening_exists());
  sim_->mode(R"({"mode": "status0", "path": "start-rider-session"})");
  EXPECT_EQ(http_start_rider_session(), 0);
  EXPECT_TRUE(current_session_opening_exists());
  // Nothing open at the backend: the first pass once a late answer can no
  // longer come drops the record and the codes.
  reset_session_exchange();
  sim_->mode(R"({"mode": "ok"})");
  qor_clock_set(qor_time_now() + CURRENT_SESSION_OPENING_SETTLE_S);
  EXPECT_EQ(nonrealtime_resume_duty(&st), 0);
  EXPECT_FALSE(current_session_opening_exists());
  EXPECT_TRUE(rfid_info.studentCode.empty());
}

TEST_F(Nonrealtime, OpeningWithoutAnAnswerIsAdoptedWhenTheBackendOpenedIt) {
  // The request reached the backend but its answer was lost: the session is
  // open there (as a slow backend opens it after the device gave up).
  write_all_text(root("/tmp/loginout.jpg"), std::string(2048, 'p'));
  sim_->mode(R"({"mode": "down", "path": "start-rider-session"})");
  EXPECT_EQ(http_start_rider_session(), -1);
  ASSERT_TRUE(current_session_opening_exists());
  sim_->mode(R"({"mode": "ok"})");
  const std::string late = R"({"code": "HV001", "teacherCode": "GV001", "seri": ")" +
                           std::string(kSeri) + "\"}";
  cJSON* opened = cJSON_Parse(sim_->control("api/Session/v2024/v1/start-rider-session", late).c_str());
  const std::string sid = str_of(opened, "sessionId");
  cJSON_Delete(opened);
  ASSERT_FALSE(sid.empty());

  // The next attempt asks first and takes that session: no second opening.
  const int starts = requests_to(API_START_RIDER_SESSION);
  EXPECT_EQ(http_start_rider_session(), 1);
  EXPECT_EQ(requests_to(API_START_RIDER_SESSION), starts);
  const auto& cur = http_info.start_rider_session.respone;
  EXPECT_EQ(cur.sessionId.str(), sid);
  EXPECT_FALSE(cur.loginDate.empty());
  std::string f = folder_of(sid.c_str(), cur.loginDate.str().c_str());
  EXPECT_TRUE(exists(f + "/login.jpg"));
  EXPECT_TRUE(exists(f + "/" SESSION_DB_NAME));
  EXPECT_FALSE(exists(root("/tmp/loginout.jpg")));
  EXPECT_NE(log().find("lần mở trước chưa có phản hồi -> dùng phiên học này"), std::string::npos);
}

TEST_F(Nonrealtime, AdoptionOnlyOfThisDevicesUnansweredOpening) {
  write_all_text(root("/tmp/loginout.jpg"), std::string(2048, 'p'));
  auto open_at_backend = [&](const char* seri) {
    std::string body =
        std::string(R"({"code": "HV001", "teacherCode": "GV001", "seri": ")") + seri + "\"}";
    cJSON* j = cJSON_Parse(sim_->control("api/Session/v2024/v1/start-rider-session", body).c_str());
    std::string sid = str_of(j, "sessionId");
    cJSON_Delete(j);
    return sid;
  };
  // No opening of this device left unanswered: nothing is asked, the backend refuses.
  std::string other = open_at_backend(kSeri);
  int checks = requests_to(API_CHECK_USER_IN_SESSION);
  EXPECT_EQ(http_adopt_rider_session(), 0);
  EXPECT_EQ(http_start_rider_session(), 0);
  EXPECT_EQ(requests_to(API_CHECK_USER_IN_SESSION), checks);
  EXPECT_TRUE(http_info.start_rider_session.respone.sessionId.empty());
  char body[256];
  http_delete_session(other.c_str(), body, sizeof body);

  // Unanswered, but the open session is another device's: not taken.
  sim_->mode(R"({"mode": "down", "path": "start-rider-session"})");
  EXPECT_EQ(http_start_rider_session(), -1);
  sim_->mode(R"({"mode": "ok"})");
  other = open_at_backend("QOR2-SIM-OTHER");
  EXPECT_EQ(http_adopt_rider_session(), 0);
  EXPECT_TRUE(http_info.start_rider_session.respone.sessionId.empty());
  http_delete_session(other.c_str(), body, sizeof body);

  // This device's: the adoption after the device API's last attempt takes it.
  std::string mine = open_at_backend(kSeri);
  EXPECT_EQ(http_adopt_rider_session(), 1);
  EXPECT_EQ(http_info.start_rider_session.respone.sessionId.str(), mine);
}

// ---- watch, configuration ----------------------------------------------------------

TEST_F(Nonrealtime, SessionWatchEveryFifteenPasses) {
  open_session();
  char body[256];
  http_delete_session(http_info.start_rider_session.respone.sessionId.str().c_str(), body,
                      sizeof body);
  int before = requests_to(API_CHECK_USER_IN_SESSION);
  for (int pass = 1; pass <= 15; ++pass) EXPECT_EQ(nonrealtime_session_watch_duty(&st), 0);
  EXPECT_EQ(requests_to(API_CHECK_USER_IN_SESSION), before);
  EXPECT_EQ(nonrealtime_session_watch_duty(&st), 1);  // the 16th pass with a code
  EXPECT_EQ(http_info.finish_rider_session.finish_abnormal.load(), 1);
  for (int pass = 1; pass <= 14; ++pass) EXPECT_EQ(nonrealtime_session_watch_duty(&st), 0);
  EXPECT_EQ(nonrealtime_session_watch_duty(&st), 1);

  rfid_info.studentCode.clear();
  EXPECT_EQ(nonrealtime_session_watch_duty(&st), 0);
  EXPECT_EQ(http_info.check_user_in_session.respone.message.str(), MSG_NO_STUDENT_LOGGED_IN);
  EXPECT_EQ(st.session_check_counter, 0);
}

TEST_F(Nonrealtime, ConfigurationAtTheEleventhReachablePassThenEverySixty) {
  sim_->mode(R"({"mode": "status0", "path": "check_device_version_code"})");
  http_info.device_status.server = 0;
  for (int pass = 0; pass < 20; ++pass) EXPECT_EQ(nonrealtime_config_duty(&st), 0);
  http_info.device_status.server = 1;
  for (int pass = 1; pass <= 10; ++pass) EXPECT_EQ(nonrealtime_config_duty(&st), 0);
  EXPECT_EQ(nonrealtime_config_duty(&st), 1);
  // Status 0: the clock stays, the linked objects are still fetched.
  EXPECT_EQ(log().find("Cập nhật thời gian theo thời gian của server\n"), std::string::npos);
  EXPECT_EQ(requests_to(API_GET_OBJECTS_LINKED), 1);
  for (int pass = 1; pass <= 59; ++pass) EXPECT_EQ(nonrealtime_config_duty(&st), 0);
  sim_->mode(R"({"mode": "ok"})");
  EXPECT_EQ(nonrealtime_config_duty(&st), 1);
  EXPECT_NE(log().find("Cập nhật thời gian theo thời gian của server\n"), std::string::npos);
}

// ---- records on the card -------------------------------------------------------------

TEST_F(Nonrealtime, RecordIsOnTheCardBeforeItIsPublished) {
  std::string sid = open_session();
  std::string f =
      folder_of(sid.c_str(), http_info.start_rider_session.respone.loginDate.str().c_str());
  rabbitmq_info.gps.call_api = 1;
  ASSERT_EQ(rabbitmq_publish_gps_duty(), 1);  // the broker is out of reach
  auto rows = sent_of(f);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], std::to_string(rabbitmq_info.gps.Time.load()) + "|0");
  // The verification verdict likewise, with its picture, before the upload.
  write_all_text(root("/tmp/auth.jpg"), std::string(900, 'a'));
  http_info.auth_status.lastVerifyResult = 1;
  rabbitmq_info.auth.call_api = 1;
  ASSERT_EQ(rabbitmq_publish_auth_duty(), 1);
  auto auth = rows_of(f + "/" SESSION_DB_NAME, "SELECT Status, FilePathLocal, Sent FROM auth;");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].substr(0, 8), "1|image/");
  EXPECT_EQ(read_all(f + "/" + auth[0].substr(2, 16)), std::string(900, 'a'));
}

TEST_F(Nonrealtime, RecordThatCannotBeStoredIsPublishedAndFiledLater) {
  std::string sid = open_session();
  std::string f =
      folder_of(sid.c_str(), http_info.start_rider_session.respone.loginDate.str().c_str());
  sd_card[0].flag_sd_card_status = 0;  // card full or gone
  rabbitmq_info.gps.call_api = 1;
  ASSERT_EQ(rabbitmq_publish_gps_duty(), 1);
  EXPECT_NE(log().find("Dữ liệu GPS đẩy RabbitMQ"), std::string::npos);  // still published
  EXPECT_EQ(data_storage_pending_count(), 1u);
  EXPECT_TRUE(sent_of(f).empty());
  // Marked sent while waiting (as after a confirmation), then filed with it.
  time_t t = rabbitmq_info.gps.Time.load();
  EXPECT_EQ(data_storage_mark_sent(SESSION_TABLE_GPS, f, t), 0);
  sd_card[0].flag_sd_card_status = 1;
  int counter = 10;
  data_storage_pass(&counter);
  EXPECT_EQ(data_storage_pending_count(), 0u);
  EXPECT_EQ(sent_of(f), std::vector<std::string>{std::to_string(t) + "|1"});
}

TEST_F(Nonrealtime, OneRowPerRecordTime) {
  std::string f = folder_of("S-U");
  creat_folder(f.c_str());
  std::string db = f + "/" SESSION_DB_NAME;
  // Before the rule: duplicates written by an older build are merged first.
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  sqlite3_exec(h,
               "CREATE TABLE gps(TimeGMT TEXT,Time INTEGER,UserCode TEXT,Dis TEXT,Lat TEXT,"
               "Lng TEXT,Vel TEXT,GpsStatus INTEGER,GsmStatus INTEGER,TeacherCode TEXT,Sent "
               "INTEGER);"
               "INSERT INTO gps VALUES('a',100,'HV001','0','0','0','0',1,-1,'GV001',0);"
               "INSERT INTO gps VALUES('b',100,'HV001','0','0','0','0',1,-1,'GV001',1);",
               nullptr, nullptr, nullptr);
  sqlite3_close(h);
  struct {
    time_t t;
    int sent;
  } writes[] = {{200, 0}, {200, 1}, {300, 1}, {300, 0}, {100, 0}};
  for (const auto& w : writes)
    EXPECT_EQ(
        save_database_gps(db.c_str(), "gps", w.t, 0, 0, 0, 0, "HV001", 1, -1, "GV001", w.sent), 0);
  EXPECT_EQ(rows_of(db, "SELECT TimeGMT, Time, Sent FROM gps ORDER BY Time;"),
            (std::vector<std::string>{
                "a|100|1", rows_of(db, "SELECT TimeGMT FROM gps WHERE Time=200;")[0] + "|200|1",
                rows_of(db, "SELECT TimeGMT FROM gps WHERE Time=300;")[0] + "|300|1"}));
}

TEST_F(Nonrealtime, SchemaIsMadeOncePerDatabaseNotPerRow) {
  std::string f = folder_of("S-SCHEMA");
  creat_folder(f.c_str());
  std::string db = f + "/" SESSION_DB_NAME;
  const std::string indexes =
      "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='gps' ORDER BY name;";
  ASSERT_EQ(save_database_gps(db.c_str(), "gps", 100, 0, 0, 0, 0, "HV001", 1, -1, "GV001", 0), 0);
  EXPECT_EQ(rows_of(db, indexes), (std::vector<std::string>{"gps_Time", "gps_Unsent"}));
  // The schema statements do not run again with the next rows: an index taken
  // away stays away (each insert running them would bring it back).
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  sqlite3_exec(h, "DROP INDEX gps_Unsent;", nullptr, nullptr, nullptr);
  sqlite3_close(h);
  for (time_t t : {200, 300, 100})
    ASSERT_EQ(save_database_gps(db.c_str(), "gps", t, 0, 0, 0, 0, "HV001", 1, -1, "GV001", 1), 0);
  EXPECT_EQ(rows_of(db, indexes), std::vector<std::string>{"gps_Time"});
  EXPECT_EQ(rows_of(db, "SELECT Time, Sent FROM gps ORDER BY Time;"),
            (std::vector<std::string>{"100|1", "200|1", "300|1"}));
  // A database gone (card changed) is made again, schema and all.
  unlink(db.c_str());
  ASSERT_EQ(save_database_gps(db.c_str(), "gps", 400, 0, 0, 0, 0, "HV001", 1, -1, "GV001", 0), 0);
  EXPECT_EQ(rows_of(db, indexes), (std::vector<std::string>{"gps_Time", "gps_Unsent"}));
}

TEST_F(Nonrealtime, ResendTakesItsRowFromTheUnsentIndex) {
  std::string sid = open_session();
  std::string f =
      folder_of(sid.c_str(), http_info.start_rider_session.respone.loginDate.str().c_str());
  put_gps_rows(f, 3, 0);
  std::string db = f + "/" SESSION_DB_NAME;
  // A database of an older build: no unsent index; most rows delivered.
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  sqlite3_exec(h, "DROP INDEX gps_Unsent; UPDATE gps SET Sent = 1 WHERE Time = 1741420860;", nullptr,
               nullptr, nullptr);
  sqlite3_close(h);
  EXPECT_EQ(nonrealtime_resend_duty(&st), 0);  // the broker is out of reach
  // The first unsent row was read, through the index the pass made.
  EXPECT_EQ(rows_of(db, "SELECT name FROM sqlite_master WHERE name='gps_Unsent';"),
            std::vector<std::string>{"gps_Unsent"});
  EXPECT_EQ(count_of(log(), "Dữ liệu GPS đẩy lại RabbitMQ"), 1);
  EXPECT_EQ(count_of(log(), "\"Time\": " + std::to_string(1741420920 - 25200)), 1) << log();
  // The index holds only what is still to deliver, in Time order.
  const auto plan = rows_of(db,
                            "EXPLAIN QUERY PLAN SELECT * FROM gps INDEXED BY gps_Unsent WHERE "
                            "Sent <= 0 AND Time > 0 ORDER BY Time LIMIT 1;");
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_NE(plan[0].find("USING INDEX gps_Unsent"), std::string::npos) << plan[0];
}

TEST_F(Nonrealtime, KeyValueTableIsWrittenWhole) {
  std::string f = folder_of("S-KV");
  creat_folder(f.c_str());
  session_kv rows[] = {{"code", "HV001"}, {"sessionId", "S-KV"}, {"time", "1741420800"}};
  ASSERT_EQ(session_write_kv_table(f, SESSION_TABLE_FINISH, rows, 3), 0);
  rows[2].value = "1741420900";
  ASSERT_EQ(session_write_kv_table(f, SESSION_TABLE_FINISH, rows, 3), 0);
  std::string db = f + "/" SESSION_DB_NAME;
  EXPECT_EQ(rows_of(db, "SELECT para, value FROM finish ORDER BY ID;"),
            (std::vector<std::string>{"code|HV001", "sessionId|S-KV", "time|1741420900"}));
  // A database another writer holds: nothing at all is written.
  sqlite3* h = nullptr;
  sqlite3_open(db.c_str(), &h);
  sqlite3_exec(h, "BEGIN EXCLUSIVE;", nullptr, nullptr, nullptr);
  session_kv other[] = {{"code", "HV002"}, {"extra", "x"}};
  EXPECT_EQ(session_write_kv_table(f, SESSION_TABLE_FINISH, other, 2), -1);
  sqlite3_exec(h, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close(h);
  EXPECT_EQ(rows_of(db, "SELECT count(*) FROM finish;"), std::vector<std::string>{"3"});
}

// ---- re-send with the broker out of reach ----------------------------------------------

TEST_F(Nonrealtime, ResendWithTheBrokerDownNeverGivesARowUp) {
  std::string sid = open_session();
  std::string f =
      folder_of(sid.c_str(), http_info.start_rider_session.respone.loginDate.str().c_str());
  put_gps_rows(f, 2, 0);
  for (int pass = 0; pass < 3 * NONREALTIME_RESEND_SKIP_AFTER; ++pass)
    EXPECT_EQ(nonrealtime_resend_duty(&st), 0);
  EXPECT_TRUE(st.resend_skipped.empty());
  // One row per pass, always the first unsent one.
  EXPECT_EQ(count_of(log(), "Dữ liệu GPS đẩy lại RabbitMQ"), 3 * NONREALTIME_RESEND_SKIP_AFTER);
  EXPECT_EQ(count_of(log(), "\"Time\": " + std::to_string(1741420920 - 25200)), 0);
  http_info.device_status.server = 0;
  EXPECT_EQ(nonrealtime_resend_duty(&st), 0);
  EXPECT_EQ(count_of(log(), "Dữ liệu GPS đẩy lại RabbitMQ"), 3 * NONREALTIME_RESEND_SKIP_AFTER);
}

// ---- re-send to a broker that confirms ---------------------------------------------------

// Each pass sends the first unsent row and marks it sent once the broker
// confirmed it, so the next pass moves on and nothing goes twice.
TEST_F(Nonrealtime, ResendMarksEachConfirmedRowSent) {
  rmq_test::amqp_peer broker(rmq_test::verdict::ack);
  rmq_test::load_settings(root, "127.0.0.1", broker.port(), "pw", sim_->url());
  std::string sid = open_session();
  std::string f =
      folder_of(sid.c_str(), http_info.start_rider_session.respone.loginDate.str().c_str());
  put_gps_rows(f, 2, 0);
  EXPECT_EQ(nonrealtime_resend_duty(&st), 1);
  EXPECT_EQ(sent_of(f), (std::vector<std::string>{"1741420860|1", "1741420920|0"}));
  EXPECT_EQ(nonrealtime_resend_duty(&st), 1);
  EXPECT_EQ(sent_of(f), (std::vector<std::string>{"1741420860|1", "1741420920|1"}));
  EXPECT_EQ(nonrealtime_resend_duty(&st), 0);
  EXPECT_EQ(broker.messages(), 2);
  EXPECT_EQ(http_info.data_transmission_status.successGpsCounter.load(), 2);
}

// A verification photo goes up once: a re-send after a broker failure
// publishes with the server path kept beside the row.
TEST_F(Nonrealtime, ResendUploadsAVerificationPhotoOnceAndKeepsItsServerPath) {
  std::string sid = open_session();
  std::string f =
      folder_of(sid.c_str(), http_info.start_rider_session.respone.loginDate.str().c_str());
  creat_folder((f + "/image").c_str());
  write_all_text(f + "/image/080503.jpg", std::string(4096, 'j'));
  std::string db = f + "/" SESSION_DB_NAME;
  ASSERT_EQ(save_database_auth(db.c_str(), SESSION_TABLE_AUTH, 1741421103, 0, 21.0f, 105.0f, 0,
                               "HV001", "1", "image/080503.jpg", "GV001", 0),
            0);
  const int uploads = requests_to(API_UPLOAD_AUTH);
  // The broker is down: every pass publishes again, the photo went up once.
  for (int pass = 0; pass < 6; ++pass) nonrealtime_resend_duty(&st);
  EXPECT_EQ(requests_to(API_UPLOAD_AUTH), uploads + 1);
  EXPECT_EQ(count_of(log(), "Dữ liệu Xác thực đẩy lại RabbitMQ"), 6);
  std::string server;
  ASSERT_EQ(session_db_upload_of(db.c_str(), 1741421103, &server), 1);
  EXPECT_EQ(server.rfind("Uploads/Auth/", 0), 0u) << server;
  // Every re-published body names that path; the range back-up takes it too.
  EXPECT_EQ(count_of(log(), "\"FilePath\": \"" + server + "\""), 6);
  EXPECT_EQ(read_and_backup_database_auth(f.c_str(), sid.c_str(), "auth", "", ""), 0);
  EXPECT_EQ(requests_to(API_UPLOAD_AUTH), uploads + 1);
  // The documented table is as it was.
  EXPECT_EQ(rows_of(db, "SELECT count(*) FROM pragma_table_info('auth');"),
            std::vector<std::string>{"11"});
}

TEST_F(Nonrealtime, CheckAskedByACloseSurvivesARestart) {
  std::string sid = open_session();
  const std::string login = http_info.start_rider_session.respone.loginDate.str();
  write_all_text(root("/tmp/loginout.jpg"), std::string(2048, 'p'));
  ASSERT_EQ(session_finish(0), 1);
  EXPECT_EQ(http_info.check_missdata_session.call_api.load(), 1);
  // Killed within a second of the close: the request in memory is gone.
  reset_session_exchange();
  zero_fill(http_info.check_missdata_session);
  nonrealtime_state fresh;
  EXPECT_TRUE(nonrealtime_restore_missdata_request(&fresh));
  const int checks = requests_to(API_CHECK_MISSDATA_SESSION);
  EXPECT_EQ(nonrealtime_missdata_duty(&fresh), 1);
  EXPECT_EQ(requests_to(API_CHECK_MISSDATA_SESSION), checks + 1);
  const auto& q = http_info.check_missdata_session.request;
  EXPECT_EQ(q.sessionId.str(), sid);
  EXPECT_EQ(q.studentCode.str(), "HV001");
  EXPECT_EQ(q.time.str(), login);
  // Once.
  EXPECT_EQ(nonrealtime_missdata_duty(&fresh), 0);
  nonrealtime_state again;
  EXPECT_FALSE(nonrealtime_restore_missdata_request(&again));
  EXPECT_EQ(requests_to(API_CHECK_MISSDATA_SESSION), checks + 1);
}

TEST_F(Nonrealtime, CheckAfterTheCloseInTheSameProcessClearsTheKeptRequest) {
  open_session();
  write_all_text(root("/tmp/loginout.jpg"), std::string(2048, 'p'));
  ASSERT_EQ(session_finish(0), 1);
  EXPECT_EQ(nonrealtime_missdata_duty(&st), 1);
  nonrealtime_state fresh;
  EXPECT_FALSE(nonrealtime_restore_missdata_request(&fresh));
}

// ---- the loop on the stepped clock ----------------------------------------------------

TEST_F(Nonrealtime, ThreadLoopOnTheSteppedClock) {
  qor_clock_sim_manual(true);
  static flag_t stop;
  stop = 0;
  http_info.check_missdata_session.buffer.set(
      "GET /api/Session/CheckMissData?sessionId=S-LOOP&studentCode=HV001 HTTP/1.1");
  http_info.check_missdata_session.call_api = 2;
  ASSERT_EQ(qor_thread_start("nrt_test", http_call_server_api_nonrealtime_process, &stop), 0);
  ASSERT_TRUE(qor_clock_sim_wait_idle(1));
  // Nothing in the first 3 s.
  ASSERT_TRUE(qor_clock_sim_step(2000, 1000, 1));
  EXPECT_EQ(requests_to(API_CHECK_MISSDATA_SESSION), 0);
  ASSERT_TRUE(qor_clock_sim_step(1000, 1000, 1, 30000));
  EXPECT_EQ(requests_to(API_CHECK_MISSDATA_SESSION), 1);
  EXPECT_EQ(http_info.check_missdata_session.call_api.load(), 0);
  // The session watch at the 16th pass with a student code, then every 15.
  int checks = requests_to(API_CHECK_USER_IN_SESSION);
  ASSERT_TRUE(qor_clock_sim_step(14000, 1000, 1, 30000));
  EXPECT_EQ(requests_to(API_CHECK_USER_IN_SESSION), checks);
  ASSERT_TRUE(qor_clock_sim_step(1000, 1000, 1, 30000));
  EXPECT_EQ(requests_to(API_CHECK_USER_IN_SESSION), checks + 1);
  stop = 1;
  qor_clock_sim_advance(1000);
  for (int i = 0; i < 500 && qor_clock_sim_sleepers() > 0; ++i) usleep(10000);
}

// A closed session stays on the re-send list until both its tables are sent:
// its GNSS rows running out first does not drop the verifications left.
TEST_F(Nonrealtime, ClosedSessionStaysListedUntilBothTablesAreSent) {
  rmq_test::amqp_peer broker(rmq_test::verdict::ack);
  rmq_test::load_settings(root, "127.0.0.1", broker.port(), "pw", sim_->url());
  const std::string f = folder_of("S-CLOSED-1");
  put_gps_rows(f, 1, 0);
  const std::string db = f + "/" SESSION_DB_NAME;
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(save_database_auth(db.c_str(), SESSION_TABLE_AUTH, 1741420900 + 300 * i, 1.5f, 21.0f,
                                 105.0f, 10.0f, "HV001", "1", "", "GV001", 0),
              0);
  st.closed_folders.push_back(f);
  EXPECT_EQ(nonrealtime_resend_duty(&st), 2);  // a GNSS row and a verification
  EXPECT_EQ(nonrealtime_resend_duty(&st), 1);
  EXPECT_EQ(nonrealtime_resend_duty(&st), 1);
  EXPECT_EQ(sent_of(f, "auth"), (std::vector<std::string>{"1741420900|1", "1741421200|1",
                                                           "1741421500|1"}));
  EXPECT_EQ(st.closed_folders, std::vector<std::string>{f});
  EXPECT_EQ(nonrealtime_resend_duty(&st), 0);
  EXPECT_TRUE(st.closed_folders.empty());
  EXPECT_EQ(broker.messages(), 4);
}

// A row the broker keeps refusing while other records get through is given up
// after five counted failures (its first try only sets the base); the next
// row goes at the pass after.
TEST_F(Nonrealtime, RowRefusedWhileOthersGetThroughIsGivenUpAfterFiveFailures) {
  const std::string refused_time = "\"Time\": " + std::to_string(1741420860 - 25200);
  rmq_test::amqp_peer broker([&](const std::string& body) {
    return body.find(refused_time) != std::string::npos ? rmq_test::verdict::nack
                                                        : rmq_test::verdict::ack;
  });
  rmq_test::load_settings(root, "127.0.0.1", broker.port(), "pw", sim_->url());
  const std::string f = folder_of("S-CLOSED-2");
  put_gps_rows(f, 2, 0);
  const std::string db = f + "/" SESSION_DB_NAME;
  for (int i = 0; i < 8; ++i)
    ASSERT_EQ(save_database_auth(db.c_str(), SESSION_TABLE_AUTH, 1741420900 + 300 * i, 1.5f, 21.0f,
                                 105.0f, 10.0f, "HV001", "1", "", "GV001", 0),
              0);
  st.closed_folders.push_back(f);
  const std::string given_up = "Bỏ qua gửi lại bản ghi gps Time 1741420860 của phiên S-CLOSED-2";
  for (int pass = 1; pass <= 5; ++pass) EXPECT_EQ(nonrealtime_resend_duty(&st), 1) << pass;
  EXPECT_EQ(count_of(log(), given_up), 0);
  EXPECT_EQ(nonrealtime_resend_duty(&st), 1);
  EXPECT_EQ(count_of(log(), given_up), 1);
  EXPECT_EQ(nonrealtime_resend_duty(&st), 2);  // the next GNSS row, and a verification
  EXPECT_EQ(sent_of(f), (std::vector<std::string>{"1741420860|0", "1741420920|1"}));
}

// The record the live publisher is sending right now is left to it: the
// re-send does not publish it a second time meanwhile.
TEST_F(Nonrealtime, RecordBeingPublishedLiveIsLeftToItsPublisher) {
  rmq_test::amqp_peer broker(rmq_test::verdict::silent);
  rmq_test::load_settings(root, "127.0.0.1", broker.port(), "pw", sim_->url());
  open_session();
  rabbitmq_info.gps.call_api = 1;
  std::thread live([] { rabbitmq_publish_gps_duty(); });
  bool seen = false;  // the live record at the broker, which says nothing about it
  for (int i = 0; i < 500 && !(seen = broker.messages() == 1); ++i) usleep(10000);
  EXPECT_TRUE(seen);
  EXPECT_NE(rabbitmq_inflight_time(0), 0);
  EXPECT_EQ(nonrealtime_resend_duty(&st), 0);
  live.join();
  EXPECT_EQ(broker.messages(), 1);
  EXPECT_EQ(count_of(log(), "Dữ liệu GPS đẩy lại RabbitMQ"), 0);
}

// A broker that refuses every record is no fault of the row: however many
// passes, nothing is given up, also once earlier records got through.
TEST_F(Nonrealtime, BrokerRefusingEverythingNeverGivesARowUp) {
  int seen = 0;
  rmq_test::amqp_peer broker([&seen](const std::string&) {
    return ++seen == 1 ? rmq_test::verdict::ack : rmq_test::verdict::nack;
  });
  rmq_test::load_settings(root, "127.0.0.1", broker.port(), "pw", sim_->url());
  const std::string f = folder_of("S-CLOSED-3");
  put_gps_rows(f, 2, 0);
  st.closed_folders.push_back(f);
  EXPECT_EQ(nonrealtime_resend_duty(&st), 1);
  for (int pass = 0; pass < 3 * NONREALTIME_RESEND_SKIP_AFTER; ++pass)
    EXPECT_EQ(nonrealtime_resend_duty(&st), 0);
  EXPECT_TRUE(st.resend_skipped.empty());
  EXPECT_EQ(count_of(log(), "Bỏ qua gửi lại"), 0);
  EXPECT_EQ(sent_of(f), (std::vector<std::string>{"1741420860|1", "1741420920|0"}));
}

}  // namespace
