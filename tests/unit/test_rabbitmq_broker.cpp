// Broker records against a real RabbitMQ node. These cases are driven by
// tests/integration/test_amqp.py, which starts the node, a backend stand-in and
// a consumer, runs one case at a time and checks what the consumer received;
// without QOR_TEST_BROKER_PORT they are skipped. The scenario values here and
// in the Python test are the same on purpose.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/folder_function.h"
#include "qor_clock.h"
#include "rabbitmq_test_util.h"
#include "session/data_storage.h"
#include "telemetry/rabbitmq_api.h"
#include "telemetry/rabbitmq_body.h"
#include "telemetry/rabbitmq_publish.h"

using namespace rmq_test;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

class AmqpBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("QOR_TEST_BROKER_PORT").empty())
      GTEST_SKIP() << "no test broker (QOR_TEST_BROKER_PORT)";
    std::string backend = env("QOR_TEST_BACKEND_URL");
    if (backend.empty()) backend = "http://127.0.0.1:" + std::to_string(no_backend.port()) + "/";
    load_settings(root, "127.0.0.1", std::atoi(env("QOR_TEST_BROKER_PORT").c_str()),
                  env("QOR_TEST_BROKER_PASSWORD"), backend);
    http_info.device_status.server.store(1);
  }
  void TearDown() override {
    struct timespec host;
    clock_gettime(CLOCK_REALTIME, &host);
    qor_clock_set(host.tv_sec);
    http_info.fetch_rider_session.session_created.store(0);
    reset_settings(root);
  }
  std::string log() { return read_all(root("/var/log_main.txt")); }

  test_root root;
  tcp_port no_backend{false};
};

// Six records, in this order: two live GNSS records, one live verification
// record, a re-sent GNSS record, a re-sent verification record with its photo
// and one whose photo is gone.
TEST_F(AmqpBroker, LiveAndResentRecords) {
  const char* student = "HV\"01\\";  // quote and backslash must survive as JSON
  open_session("S-LIVE-1", "2025-03-01T08:00:03", student, "GV001", "QOR2-SIM-000000000001");

  set_position("21.0285", "105.8542", "12.34", 1);
  qor_clock_set(clock_value("2025-03-01T08:00:14"));
  rabbitmq_info.gps.call_api.store(1);
  ASSERT_EQ(rabbitmq_publish_gps_duty(), 1);
  EXPECT_EQ(rabbitmq_info.gps.Sent.load(), 1);
  EXPECT_FLOAT_EQ(rabbitmq_info.gps.Dis.load(), 0.0f);
  // The session totals came from the backend stand-in after the record.
  EXPECT_FLOAT_EQ(http_info.fetch_rider_session.respone.totalDis.load(), 1234.5f);

  set_position("21.0295", "105.8552", "30.5", 1);
  qor_clock_set(clock_value("2025-03-01T08:00:24"));
  rabbitmq_info.gps.call_api.store(1);
  ASSERT_EQ(rabbitmq_publish_gps_duty(), 1);
  EXPECT_EQ(rabbitmq_info.gps.Sent.load(), 1);

  write_all_text(root("/tmp/auth.jpg"), std::string(2048, 'J'));
  http_info.auth_status.lastVerifyResult.store(1);
  qor_clock_set(clock_value("2025-03-01T08:05:04"));
  rabbitmq_info.auth.call_api.store(1);
  ASSERT_EQ(rabbitmq_publish_auth_duty(), 1);
  EXPECT_EQ(rabbitmq_info.auth.Sent.load(), 1);
  EXPECT_EQ(rabbitmq_info.auth.FilePath.str(), "uploads/auth/live.jpg");

  const auto& c = http_info.data_transmission_status;
  EXPECT_EQ(c.totalGpsCounter.load(), 2);
  EXPECT_EQ(c.successGpsCounter.load(), 2);
  EXPECT_EQ(c.totalVerifyCounter.load(), 1);
  EXPECT_EQ(c.successVerifyCounter.load(), 1);

  EXPECT_EQ(RabbitMQ_Backup_Gps(clock_value("2025-03-01T08:00:13"), "0001", student, "null", 0.0f,
                                21.0285f, 105.8542f, 12.3f, 1, -1, "QOR2-SIM-000000000001", 0,
                                "GV001", "S-LIVE-1"),
            0);

  std::string folder = "/customer/storage/qor/2025/3/1/HV01/S-LIVE-1";
  creat_folder(root(folder + "/image").c_str());
  write_all_text(root(folder + "/image/080503.jpg"), std::string(1500, 'K'));
  EXPECT_EQ(RabbitMQ_Backup_Auth(clock_value("2025-03-01T08:05:03"), "QOR2-SIM-000000000001",
                                 student, "1", 21.0285f, 105.8542f, 153.27f, "GV001", "S-LIVE-1", 0,
                                 (folder + "/image/080503.jpg").c_str(), 12.34f),
            0);
  EXPECT_EQ(RabbitMQ_Backup_Auth(clock_value("2025-03-01T08:10:03"), "QOR2-SIM-000000000001",
                                 student, "0", 21.0285f, 105.8542f, 0.0f, "GV001", "S-LIVE-1", 0,
                                 (folder + "/image/081003.jpg").c_str(), 0.0f),
            0);

  std::string l = log();
  EXPECT_NE(l.find("Đẩy GPS lên RabbitMQ thành công\n"), std::string::npos) << l;
  EXPECT_NE(l.find("Đẩy dữ liệu Xác thực lên RabbitMQ thành công\n"), std::string::npos);
  EXPECT_NE(l.find("Đẩy lại dữ liệu GPS lên RabbitMQ thành công\n"), std::string::npos);
  EXPECT_NE(l.find("Đẩy lại dữ liệu Xác thực lên RabbitMQ thành công\n"), std::string::npos);
  EXPECT_EQ(l.find(env("QOR_TEST_BROKER_PASSWORD")), std::string::npos);
}

// Codes that look like curl's file syntax are sent as the text they are.
TEST_F(AmqpBroker, FileSyntaxCodes) {
  open_session("S-SYNTAX", "2025-03-01T08:00:03", "@/etc/passwd", "GV001", "<seri");
  write_all_text(root("/tmp/resend.jpg"), "photo");
  EXPECT_EQ(
      RabbitMQ_Backup_Auth(clock_value("2025-03-01T08:05:03"), "<seri", "@/etc/passwd", "1", 21.0f,
                           105.0f, 0.0f, "<teacher", "S-SYNTAX", 0, "/tmp/resend.jpg", 0.0f),
      0);
}

// The exchange has been deleted: the broker closes the channel instead of
// confirming, which is a failure.
TEST_F(AmqpBroker, ExchangeMissing) {
  open_session("S-NOEX", "2025-03-01T08:00:03", "HV001", "GV001", "QOR2-SIM-000000000001");
  set_position("21.0285", "105.8542", "12.34", 1);
  rabbitmq_info.gps.call_api.store(1);
  ASSERT_EQ(rabbitmq_publish_gps_duty(), 1);
  EXPECT_EQ(rabbitmq_info.gps.Sent.load(), 0);
  EXPECT_EQ(http_info.data_transmission_status.totalGpsCounter.load(), 1);
  EXPECT_EQ(http_info.data_transmission_status.successGpsCounter.load(), 0);
  EXPECT_GE(data_storage_pending_count(), 1u);  // kept for the card
  EXPECT_EQ(rabbitmq_publish_data(RABBITMQ_KEY_AUTHEN, "{}"), -1);
  std::string l = log();
  EXPECT_NE(
      l.find("RabbitMQ Error: Publish not confirmed (channel closed by the broker: NOT_FOUND"),
      std::string::npos)
      << l;
  EXPECT_NE(l.find("Đẩy GPS lên RabbitMQ thất bại\n"), std::string::npos);
}

// A key no queue is bound to: the broker returns the mandatory message before
// its ack, which is a failure. A queue that rejects publishes (full, overflow
// "reject-publish", bound by the Python side to "qor.full") answers with a nack.
TEST_F(AmqpBroker, ReturnedAndNacked) {
  EXPECT_EQ(rabbitmq_publish_data("qor.nobody", "{}"), -1);
  EXPECT_NE(log().find("RabbitMQ Error: Publish not confirmed (returned by the broker: NO_ROUTE)\n"),
            std::string::npos)
      << log();
  EXPECT_EQ(rabbitmq_publish_data("qor.full", "{}"), -1);
  EXPECT_NE(log().find("RabbitMQ Error: Publish not confirmed (nack)\n"), std::string::npos)
      << log();
}

TEST_F(AmqpBroker, LoginRefused) {
  load_settings(root, "127.0.0.1", std::atoi(env("QOR_TEST_BROKER_PORT").c_str()),
                "not-the-password", "http://127.0.0.1:" + std::to_string(no_backend.port()) + "/");
  EXPECT_EQ(rabbitmq_publish_data(RABBITMQ_KEY_GPS, "{}"), -1);
  EXPECT_NE(log().find("RabbitMQ Error: Login failed\n"), std::string::npos);
}

// Publishes GNSS records one after another until the stop file appears (the
// Python side restarts the broker meanwhile). Each record carries its number as
// session id; "<n> <result> <Sent>" lines go to the result file.
TEST_F(AmqpBroker, PublishLoop) {
  std::string result_file = env("QOR_TEST_RESULT_FILE");
  std::string stop_file = env("QOR_TEST_STOP_FILE");
  if (result_file.empty() || stop_file.empty()) GTEST_SKIP() << "driven by test_amqp.py only";
  FILE* out = std::fopen(result_file.c_str(), "w");
  ASSERT_NE(out, nullptr);
  open_session("RACE-0", "2025-03-01T08:00:03", "HV001", "GV001", "QOR2-SIM-000000000001");
  set_position("21.0285", "105.8542", "12.34", 1);

  int sent = 0;
  int n = 0;
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(150);
  while (access(stop_file.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < give_up) {
    ++n;
    http_info.start_rider_session.respone.sessionId.set("RACE-" + std::to_string(n));
    rabbitmq_info.gps.call_api.store(1);
    ASSERT_EQ(rabbitmq_publish_gps_duty(), 1);
    int s = rabbitmq_info.gps.Sent.load();
    sent += s;
    std::fprintf(out, "%d %d\n", n, s);
    std::fflush(out);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fclose(out);
  EXPECT_EQ(http_info.data_transmission_status.totalGpsCounter.load(), static_cast<uint16_t>(n));
  EXPECT_EQ(http_info.data_transmission_status.successGpsCounter.load(),
            static_cast<uint16_t>(sent));
}

}  // namespace
