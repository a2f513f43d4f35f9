// The broker's confirmation of a published record, against a stand-in AMQP
// 0-9-1 peer on loopback that answers the handshake and then acks, nacks or
// stays silent about the message: only an ack counts as sent.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "amqp_peer.h"
#include "rabbitmq_test_util.h"
#include "telemetry/rabbitmq_api.h"

using namespace rmq_test;

namespace {

class RabbitmqConfirm : public ::testing::Test {
 protected:
  void TearDown() override { reset_settings(root); }
  std::string log() { return read_all(root("/var/log_main.txt")); }
  test_root root;
};

}  // namespace

TEST_F(RabbitmqConfirm, OnlyTheBrokersAckCountsAsSent) {
  struct {
    verdict v;
    int result;
    const char* line;
  } cases[] = {
      {verdict::ack, 0, nullptr},
      {verdict::nack, -1, "RabbitMQ Error: Publish not confirmed (nack)\n"},
      {verdict::silent, -1, "RabbitMQ Error: Publish not confirmed (no confirmation in time)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.v));
    int result = 1;
    std::string body;
    {
      amqp_peer peer(c.v);
      load_settings(root, "127.0.0.1", peer.port(), "pw", "http://127.0.0.1:1/");
      result = rabbitmq_publish_data(RABBITMQ_KEY_GPS, "{\"n\":1}");
      body = peer.published();
    }
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(body, "{\"n\":1}");  // the message did reach the peer
    if (c.line != nullptr) {
      EXPECT_NE(log().find(c.line), std::string::npos) << log();
    }
  }
  EXPECT_EQ(log().find("Publish not confirmed (ack"), std::string::npos);
}
