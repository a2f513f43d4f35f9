// The re-send of the non-real-time thread through a real RabbitMQ node. The
// cases are driven by tests/integration/test_nonrealtime_broker.py (and the
// catch-up measurement by bench/resend_catchup.py), which start the node; the
// cases stop and start it themselves. Skipped when run alone.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/folder_function.h"
#include "core/qor_thread.h"
#include "core/terminal_cmd.h"
#include "core/variable_mdvr.h"
#include "qor_clock.h"
#include "rabbitmq_test_util.h"
#include "session/backend_http.h"
#include "session/data_storage.h"
#include "session/nonrealtime.h"
#include "session/session_db.h"
#include "session/session_paths.h"
#include "telemetry/rabbitmq_publish.h"
#include "test_root.h"
#include "test_paths.h"

namespace {

const char* kSeri = "QOR2-SIM-000000000001";
const char* kLogin = "2025-03-08T08:00:03";

// ---- deliveries through a real broker ----------------------------------------------
// Driven by tests/integration/test_nonrealtime_broker.py, which starts the node,
// binds a queue and counts what arrives; each case writes the record times it
// expects at the broker to QOR_TEST_RESULT_FILE ("gps <Time>" / "auth <Time>").

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

class NonrealtimeBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("QOR_TEST_BROKER_PORT").empty() || env("QOR_TEST_RESULT_FILE").empty())
      GTEST_SKIP() << "driven by test_nonrealtime_broker.py only";
    rmq_test::load_settings(root, "127.0.0.1", std::atoi(env("QOR_TEST_BROKER_PORT").c_str()),
                            env("QOR_TEST_BROKER_PASSWORD"),
                            "http://127.0.0.1:" + std::to_string(no_backend.port()) + "/");
    rmq_test::open_session("S-BRK-1", kLogin, "HV001", "GV001", kSeri);
    data_storage_pending_clear();
    http_info.device_status.server = 1;
    sd_card[0].flag_sd_card_status = 1;
    folder = [] {
      std::string f;
      session_folder_path(kLogin, "HV001", "S-BRK-1", &f);
      return f;
    }();
    creat_folder(folder.c_str());
  }
  void TearDown() override {
    struct timespec host;
    clock_gettime(CLOCK_REALTIME, &host);
    qor_clock_set(host.tv_sec);
    http_info.device_status.server = 0;
    sd_card[0].flag_sd_card_status = 0;
    http_info.fetch_rider_session.session_created = 0;
    reset_session_exchange();
    rmq_test::reset_settings(root);
  }
  // The private node, stopped or started again through its script.
  void broker(const char* action) {
    std::string script = std::string(qor_test_source_dir()) + "/scripts/start-broker.sh";
    int st = run_cmd({"bash", script, action, env("QOR_TEST_BROKER_DIR")}, 180000);
    ASSERT_EQ(st, 0) << action;
  }
  void expect_at_broker() {
    FILE* f = std::fopen(env("QOR_TEST_RESULT_FILE").c_str(), "w");
    ASSERT_NE(f, nullptr);
    for (const char* t : {"gps", "auth"})
      for (const auto& r : rows_of(folder + "/" SESSION_DB_NAME,
                                   std::string("SELECT Time FROM ") + t + " ORDER BY Time;"))
        std::fprintf(f, "%s %s\n", t, r.c_str());
    std::fclose(f);
  }
  std::vector<std::string> unsent(const char* table) {
    return rows_of(folder + "/" SESSION_DB_NAME,
                   std::string("SELECT Time FROM ") + table + " WHERE Sent <= 0 ORDER BY Time;");
  }

  test_root root;
  rmq_test::tcp_port no_backend{false};
  nonrealtime_state st;
  std::string folder;
};

// Records made while the broker is stopped stay unsent (and are never given
// up); once it is back, the per-pass re-send delivers each of them.
TEST_F(NonrealtimeBroker, ResendCatchesUpAfterTheBrokerReturns) {
  broker("stop");
  rmq_test::set_position("21.0285", "105.8542", "12.34", 1);
  for (int i = 0; i < 4; ++i) {
    qor_clock_set(rmq_test::clock_value(kLogin) + 10 + 10 * i);
    rabbitmq_info.gps.call_api = 1;
    ASSERT_EQ(rabbitmq_publish_gps_duty(), 1);
  }
  // A verification verdict whose photo is gone: published without a server path.
  qor_clock_set(rmq_test::clock_value(kLogin) + 300);
  rabbitmq_info.auth.call_api = 1;
  ASSERT_EQ(rabbitmq_publish_auth_duty(), 1);
  ASSERT_EQ(unsent("gps").size(), 4u);
  ASSERT_EQ(unsent("auth").size(), 1u);
  for (int pass = 0; pass < 10; ++pass) EXPECT_EQ(nonrealtime_resend_duty(&st), 0);
  EXPECT_TRUE(st.resend_skipped.empty());

  broker("start");
  int passes = 0;
  while ((!unsent("gps").empty() || !unsent("auth").empty()) && passes < 10) {
    nonrealtime_resend_duty(&st);
    ++passes;
  }
  EXPECT_EQ(passes, 4);  // one GNSS and one verification row a pass
  EXPECT_TRUE(unsent("gps").empty());
  EXPECT_TRUE(unsent("auth").empty());
  EXPECT_EQ(http_info.data_transmission_status.successGpsCounter.load(), 4);
  EXPECT_EQ(http_info.data_transmission_status.successVerifyCounter.load(), 1);
  expect_at_broker();
}

// A verification row whose photo the backend will not take fails while GNSS
// rows get through: after a few such passes it is passed over (left unsent),
// and the verification row behind it goes.
// The backend refuses every photo (a JSON answer): the record's own fault. A
// backend that does not answer at all is an outage and gives no row up.
int photo_refused(const backend_call&, std::string* body, long* code) {
  *body = R"({"status": 0, "message": "Ảnh không hợp lệ"})";
  *code = 200;
  return 0;
}

TEST_F(NonrealtimeBroker, ResendPassesOverARowThatKeepsFailing) {
  std::string db = folder + "/" SESSION_DB_NAME;
  creat_folder((folder + "/image").c_str());
  write_all_text(folder + "/image/080503.jpg", std::string(800, 'k'));  // upload refused
  backend_set_answer_source(photo_refused);
  struct restore {
    ~restore() { backend_set_answer_source(nullptr); }
  } network_again;
  time_t t0 = rmq_test::clock_value(kLogin);
  ASSERT_EQ(save_database_auth(db.c_str(), "auth", t0 + 300, 0, 21, 105, 0, "HV001", "1",
                               "image/080503.jpg", "GV001", 0),
            0);
  ASSERT_EQ(save_database_auth(db.c_str(), "auth", t0 + 600, 0, 21, 105, 0, "HV001", "0",
                               "image/081003.jpg", "GV001", 0),
            0);  // its photo is gone: goes without one
  for (int i = 0; i < 12; ++i)
    ASSERT_EQ(save_database_gps(db.c_str(), "gps", t0 + 10 + 10 * i, 0, 21, 105, 0, "HV001", 1, -1,
                                "GV001", 0),
              0);
  for (int pass = 0; pass < 12; ++pass) nonrealtime_resend_duty(&st);
  EXPECT_TRUE(unsent("gps").empty());
  EXPECT_EQ(unsent("auth"), std::vector<std::string>{std::to_string(t0 + 300)});
  EXPECT_EQ(st.resend_skipped.size(), 1u);
  // Delivered: the GNSS rows and the second verification row only.
  FILE* f = std::fopen(env("QOR_TEST_RESULT_FILE").c_str(), "w");
  ASSERT_NE(f, nullptr);
  for (int i = 0; i < 12; ++i) std::fprintf(f, "gps %ld\n", static_cast<long>(t0 + 10 + 10 * i));
  std::fprintf(f, "auth %ld\n", static_cast<long>(t0 + 600));
  std::fclose(f);
}

// Measurement for bench/resend_catchup.py (skipped otherwise): the records of
// an outage of QOR_BENCH_OUTAGE_S seconds wait unsent while the thread runs on
// the real clock; the time from the node's start command to the last
// delivery, and the time its start script took, go to the result file as
// "<records> <seconds> <boot seconds>".
TEST_F(NonrealtimeBroker, CatchUpAfterAnOutage) {
  int outage = std::atoi(env("QOR_BENCH_OUTAGE_S").c_str());
  if (outage <= 0) GTEST_SKIP() << "bench/resend_catchup.py only";
  broker("stop");
  std::string db = folder + "/" SESSION_DB_NAME;
  time_t t0 = rmq_test::clock_value(kLogin);
  int records = 0;
  for (int s = 10; s <= outage; s += 10, ++records)
    save_database_gps(db.c_str(), "gps", t0 + s, 1, 21, 105, 30, "HV001", 1, -1, "GV001", 0);
  for (int s = 300; s <= outage; s += 300, ++records)
    save_database_auth(db.c_str(), "auth", t0 + s, 1, 21, 105, 30, "HV001", "1", "image/none.jpg",
                       "GV001", 0);
  static flag_t stop;
  stop = 0;
  // Only the broker is out: the backend stays reachable, and the thread finds
  // the broker back by itself, as in the field.
  http_info.device_status.server = 1;
  ASSERT_EQ(qor_thread_start("nrt_bench", http_call_server_api_nonrealtime_process, &stop), 0);
  const int64_t start = qor_mono_ms();
  broker("start");
  const int64_t back = qor_mono_ms();  // the start script saw a login succeed
  // Only the tables the outage filled exist (no verification record in less
  // than 300 s). The thread writes meanwhile: a read that fails on its lock is
  // no answer.
  std::string left = "SELECT (SELECT count(*) FROM gps WHERE Sent <= 0)";
  if (outage >= 300) left += " + (SELECT count(*) FROM auth WHERE Sent <= 0)";
  left += ";";
  while (rows_of(db, left) != std::vector<std::string>{"0"} && qor_mono_ms() - back < 1800000)
    qor_sleep_ms(100);
  // From the start command: the node may take connections before its start
  // script has seen the login it waits for, and deliveries begin then.
  double secs = static_cast<double>(qor_mono_ms() - start) / 1000.0;
  double boot = static_cast<double>(back - start) / 1000.0;
  stop = 1;
  qor_sleep_ms(1500);
  EXPECT_TRUE(unsent("gps").empty());
  if (outage >= 300) {
    EXPECT_TRUE(unsent("auth").empty());
  }
  FILE* f = std::fopen(env("QOR_TEST_RESULT_FILE").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fprintf(f, "%d %.1f %.1f\n", records, secs, boot);
  std::fclose(f);
}

}  // namespace
