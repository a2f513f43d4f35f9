// Shared HTTP pieces: where a request ends, the refusal without a reset, the
// log escaping of outside text, and the device API's concurrent request reading.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "core/http_peer.h"
#include "core/log_escape.h"
#include "core/mdvr_debug.h"
#include "core/variable_mdvr.h"
#include "device_api/api_collector.h"
#include "qor_clock_sim.h"
#include "test_root.h"

namespace {

int listen_loopback(int* port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(listen(fd, 128), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// A connection from another loopback address (127.0.0.0/8 is all local).
int connect_loopback_from(int port, const char* from) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, from, &a.sin_addr);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << from;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << from;
  return fd;
}

void send_text(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

TEST(HttpPeer, HeaderEnd) {
  struct {
    const char* text;
    size_t end;
  } cases[] = {
      {"GET /a HTTP/1.1\r\nHost: x\r\n\r\nbody", 28},
      {"GET /a HTTP/1.1\nHost: x\n\nbody", 25},
      {"GET /a HTTP/1.1\r\nHost: x\n\r\n", 27},
      {"GET /a HTTP/1.1\r\nHost: x\r\n", 0},
      {"GET /a HTTP/1.1\r\n", 0},
      {"GET /a HTTP/1.1\r\n\r", 0},
      {"GET /api/GetStatus/GetDeviceStatus\r\n", 36},  // a simple request: no version
      {"GET /api/GetStatus/GetDeviceStatus\n", 35},
      {"GET /api/GetSta", 0},
      {"", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qor_http_header_end(c.text, std::strlen(c.text)), c.end) << c.text;
}

TEST(HttpPeer, RequestState) {
  struct {
    std::string text;
    size_t limit;
    int state;
    size_t total;
  } cases[] = {
      {"GET /x HTTP/1.1\n\n", 100, QOR_HTTP_COMPLETE, 17},
      {"POST /x HTTP/1.1\nContent-Length: 4\n\nab", 100, QOR_HTTP_INCOMPLETE, 0},
      {"POST /x HTTP/1.1\nContent-Length: 4\n\nabcdEXTRA", 100, QOR_HTTP_COMPLETE, 40},
      {"POST /x HTTP/1.1\r\ncontent-length:  4\r\n\r\nabcd", 100, QOR_HTTP_COMPLETE, 44},
      {"POST /x HTTP/1.1\nContent-Length: 99999999999999999999\n\n", 100, QOR_HTTP_TOO_LARGE, 0},
      {"POST /x HTTP/1.1\nContent-Length: 1000\n\n", 100, QOR_HTTP_TOO_LARGE, 0},
      {"GET /x HTTP/1.1\nX: " + std::string(200, 'a'), 100, QOR_HTTP_TOO_LARGE, 0},
  };
  for (const auto& c : cases) {
    size_t total = 0;
    EXPECT_EQ(qor_http_request_state(c.text.data(), c.text.size(), c.limit, &total), c.state)
        << c.text;
    if (c.state == QOR_HTTP_COMPLETE) {
      EXPECT_EQ(total, c.total) << c.text;
    }
  }
}

TEST(HttpPeer, LogEscape) {
  struct {
    std::string in;
    size_t max;
    std::string out;
  } cases[] = {
      {"GET /api/x HTTP/1.1", 300, "GET /api/x HTTP/1.1"},
      {"a\nb\rc\td\\e", 300, "a\\nb\\rc\\td\\\\e"},
      {std::string("\x1b[31mred\x7f\x01", 10), 300, "\\x1B[31mred\\x7F\\x01"},
      {"Cài đặt", 300, "Cài đặt"},
      {std::string(1000, 'x'), 300, std::string(300, 'x') + "..."},
      {std::string("a\0b", 3), 300, "a\\x00b"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(qor_log_escape(c.in.data(), c.in.size(), c.max), c.out) << c.in;
  EXPECT_EQ(qor_log_escape("10.0.0.1\n[forged]", 64), "10.0.0.1\\n[forged]");
  EXPECT_EQ(qor_log_escape(nullptr, 64), "");
}

// A client still sending a large request reads the whole refusal and an
// orderly end, not a reset.
TEST(HttpPeer, RefusalIsReadWholeWhileTheClientStillSends) {
  test_root root;
  int port = 0;
  int lfd = listen_loopback(&port);
  int client = connect_loopback(port);
  int server = accept(lfd, nullptr, nullptr);
  ASSERT_GE(server, 0);
  std::thread sender([&] {
    send_text(client, "GET /api/Camera/GetVideoRealTime HTTP/1.1\r\nX: " +
                          std::string(1 << 20, 'a') + "\r\n\r\n");
  });
  std::string got;
  int status = qor_http_read_request(server, got, 2000, 8192);
  EXPECT_EQ(status, QOR_HTTP_TOO_LARGE);
  const char reply[] = "HTTP/1.1 413 Payload Too Large\r\n\r\n";
  qor_http_refuse(server, reply, sizeof reply - 1);
  sender.join();
  std::string answer;
  char buf[4096];
  int err = 0;
  for (;;) {
    ssize_t n = recv(client, buf, sizeof buf, 0);
    if (n < 0) err = errno;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(err, 0) << std::strerror(err);
  EXPECT_EQ(answer, reply);
  close(client);
  close(lfd);
}

// ---- the device API's request collection ----------------------------------

// A refusal line lost because another thread was logging at that moment is
// written at the address's next refusal, and then never again.
TEST(HttpPeer, RefusalLineDroppedWhileLoggingIsBusyComesWithTheNextRefusal) {
  test_root root;
  const std::string line = "Dropped refusal test: Từ chối kết nối từ 10.9.8.7\n";
  const uint32_t addr = (10u << 24) | (9u << 16) | (8u << 8) | 7u;
  info_log.key_write_log = 1;  // another thread is writing
  qor_peer_refused("Dropped refusal test", addr);
  info_log.key_write_log = 0;
  EXPECT_EQ(read_all(root(LOG_MAIN_PATH)).find(line), std::string::npos);
  for (int i = 0; i < 3; ++i) qor_peer_refused("Dropped refusal test", addr);
  std::string log = read_all(root(LOG_MAIN_PATH));
  size_t first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

class ApiCollector : public ::testing::Test {
 protected:
  void SetUp() override {
    lfd_ = listen_loopback(&port_);
    fcntl(lfd_, F_SETFL, fcntl(lfd_, F_GETFL) | O_NONBLOCK);
  }
  void TearDown() override {
    qor_clock_sim_manual(false);
    for (int fd : clients_) close(fd);
    for (auto& r : ready_) close(r.fd);
    close(lfd_);
  }
  int client() {
    int fd = connect_loopback(port_);
    clients_.push_back(fd);
    return fd;
  }
  int client_from(const char* addr) {
    int fd = connect_loopback_from(port_, addr);
    clients_.push_back(fd);
    return fd;
  }
  // Steps until `n` requests are ready (bounded in real time).
  void step_until(api_collector& c, size_t n) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ready_.size() < n && std::chrono::steady_clock::now() < end) c.step(20, ready_);
  }
  test_root root_;
  int lfd_ = -1;
  int port_ = 0;
  std::vector<int> clients_;
  std::deque<api_ready_request> ready_;
};

// Sixty-four silent clients and one dribbling one do not hold up a whole
// request: it is ready while their time (the stopped clock) has not run out.
TEST_F(ApiCollector, SilentAndSlowClientsDoNotHoldUpAWholeRequest) {
  qor_clock_sim_manual(true);
  api_collector c(lfd_, "127.0.0.0/8", 2000, 65536);
  // From two addresses, each within its own bound.
  static_assert(64 <= 2 * API_MAX_PER_PEER);
  for (int i = 0; i < 64; ++i) client_from(i % 2 == 0 ? "127.0.0.2" : "127.0.0.3");
  int slow = client();
  send_text(slow, "GET /api/GetInfo/GetGnssInfo HT");
  while (c.open_connections() < 65) c.step(20, ready_);
  int display = client();
  // LF-only line ends and no body: complete at the blank line.
  send_text(display, "GET /api/GetStatus/GetDeviceStatus HTTP/1.1\nHost: qor\n\n");
  step_until(c, 1);
  ASSERT_EQ(ready_.size(), 1u);
  EXPECT_EQ(ready_[0].text, "GET /api/GetStatus/GetDeviceStatus HTTP/1.1\nHost: qor\n\n");
  // The handler gets a blocking socket and answers on it.
  EXPECT_EQ(fcntl(ready_[0].fd, F_GETFL) & O_NONBLOCK, 0);
  send_text(ready_[0].fd, "ok");
  char buf[8] = {};
  EXPECT_EQ(recv(display, buf, sizeof buf, 0), 2);

  send_text(slow, "TP/1.1\r\n\r\n");
  step_until(c, 2);
  ASSERT_EQ(ready_.size(), 2u);
  EXPECT_EQ(ready_[1].text, "GET /api/GetInfo/GetGnssInfo HTTP/1.1\r\n\r\n");

  // Their 2 s run out: each silent client is handed on with what it sent.
  qor_clock_sim_advance(2000);
  step_until(c, 66);
  ASSERT_EQ(ready_.size(), 66u);
  for (size_t i = 2; i < ready_.size(); ++i) EXPECT_EQ(ready_[i].text, "");
  EXPECT_EQ(c.open_connections(), 0u);
}

TEST_F(ApiCollector, OversizedRequestIsRefusedAndDrained) {
  api_collector c(lfd_, "127.0.0.0/8", 2000, 65536);
  int big = client();
  std::thread sender([&] {
    send_text(big, "POST /api/Log/DOD HTTP/1.1\r\nContent-Length: 1048576\r\n\r\n" +
                       std::string(1 << 20, 'b'));
  });
  std::string answer;
  int err = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    c.step(20, ready_);
    pollfd p{big, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) {
      if (std::chrono::steady_clock::now() > end) break;
      continue;
    }
    char buf[4096];
    ssize_t n = recv(big, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) err = errno;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  sender.join();
  EXPECT_EQ(err, 0) << std::strerror(err);
  EXPECT_EQ(answer,
            "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nContent-Length: "
            "21\r\n\r\n413 Payload Too Large");
  EXPECT_TRUE(ready_.empty());
}

TEST_F(ApiCollector, PeersOutsideTheAllowedNetworksAreClosed) {
  api_collector c(lfd_, "10.0.0.0/8", 2000, 65536);
  int fd = client();
  send_text(fd, "GET /api/GetStatus/GetDeviceStatus HTTP/1.1\r\n\r\n");
  char buf[8];
  ssize_t n = 1;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (n != 0 && std::chrono::steady_clock::now() < end) {
    c.step(20, ready_);
    n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  }
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(ready_.empty());
  // Logged once for the address, however often it comes back.
  int again = client();
  (void)again;
  for (int i = 0; i < 10; ++i) c.step(20, ready_);
  std::string log = read_all(root_(LOG_MAIN_PATH));
  const std::string line = "Device API: Từ chối kết nối từ 127.0.0.1\n";
  size_t first = log.find(line);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;
}

// Past the bound the listener waits; once a connection is done with, the
// next waiting client is read. Requests go to the callback as soon as whole.
TEST_F(ApiCollector, BoundOfConnectionsThenTheNextIsRead) {
  qor_clock_sim_manual(true);
  api_collector c(lfd_, "127.0.0.0/8", 2000, 65536);
  std::vector<int> silent;
  // From as many addresses as fill the bound without passing any peer's own.
  const char* const peers[] = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};
  static_assert(API_MAX_CONNECTIONS <= 4 * API_MAX_PER_PEER);
  for (int i = 0; i < API_MAX_CONNECTIONS; ++i)
    silent.push_back(client_from(peers[i / API_MAX_PER_PEER]));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (c.open_connections() < API_MAX_CONNECTIONS && std::chrono::steady_clock::now() < end)
    c.step(20, ready_);
  ASSERT_EQ(c.open_connections(), static_cast<size_t>(API_MAX_CONNECTIONS));
  int waiting = client_from("127.0.0.5");
  send_text(waiting, "GET /api/GetStatus/GetDeviceStatus HTTP/1.1\r\n\r\n");
  for (int i = 0; i < 5; ++i) c.step(20, ready_);
  EXPECT_EQ(c.open_connections(), static_cast<size_t>(API_MAX_CONNECTIONS));
  EXPECT_TRUE(ready_.empty());

  // One silent client sends its request: it is handed on, and the waiting
  // client takes its place.
  send_text(silent[0], "GET /api/Wifi/List HTTP/1.1\r\n\r\n");
  std::vector<std::string> got;
  end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (got.size() < 2 && std::chrono::steady_clock::now() < end) {
    c.step(20, [&](api_ready_request&& r) {
      got.push_back(r.text);
      ready_.push_back(std::move(r));
    });
  }
  EXPECT_EQ(got, (std::vector<std::string>{"GET /api/Wifi/List HTTP/1.1\r\n\r\n",
                                           "GET /api/GetStatus/GetDeviceStatus HTTP/1.1\r\n\r\n"}));
}

// One peer cannot take every place: past its bound its oldest unfinished
// connection is closed, so a request from another peer, or from the same one,
// is read at once while the clock (and every silent client's 2 s) stands still.
TEST_F(ApiCollector, OnePeerCannotTakeEveryPlace) {
  qor_clock_sim_manual(true);
  api_collector c(lfd_, "127.0.0.0/8", 2000, 65536);
  std::vector<int> silent;
  for (int i = 0; i < 200; ++i) {
    silent.push_back(client());
    c.step(0, ready_);
  }
  for (int i = 0; i < 20; ++i) c.step(5, ready_);
  const uint32_t local = 0x7F000001u;
  EXPECT_LE(c.open_connections(local), static_cast<size_t>(API_MAX_PER_PEER));
  EXPECT_TRUE(ready_.empty());

  int other = client_from("127.0.0.2");
  send_text(other, "GET /api/GetInfo/GetGnssInfo HTTP/1.1\r\n\r\n");
  step_until(c, 1);
  int same = client();
  send_text(same, "GET /api/GetStatus/GetDeviceStatus HTTP/1.1\r\n\r\n");
  step_until(c, 2);
  ASSERT_EQ(ready_.size(), 2u);
  EXPECT_EQ(ready_[0].text, "GET /api/GetInfo/GetGnssInfo HTTP/1.1\r\n\r\n");
  EXPECT_EQ(ready_[1].text, "GET /api/GetStatus/GetDeviceStatus HTTP/1.1\r\n\r\n");
  EXPECT_LE(c.open_connections(local), static_cast<size_t>(API_MAX_PER_PEER));
  EXPECT_LE(c.open_connections(), static_cast<size_t>(API_MAX_PER_PEER));

  // The oldest silent connections were the ones let go: closed, unanswered.
  char buf[8];
  EXPECT_EQ(recv(silent[0], buf, sizeof buf, MSG_DONTWAIT), 0);
  EXPECT_EQ(recv(silent[199], buf, sizeof buf, MSG_DONTWAIT), -1);
}
