// The platform link: the link duties (answer window, watchdog) and the two
// threads against a peer on loopback through the stepped clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/convert_data_type.h"
#include "core/device_para.h"
#include "core/mdvr_debug.h"
#include "core/settings.h"
#include "core/sql_info_device.h"
#include "core/variable_mdvr.h"
#include "jt808_test_util.h"
#include "qor_clock_sim.h"
#include "telemetry/jt808_commands.h"
#include "telemetry/package_jt808.h"
#include "telemetry/socket_gps.h"
#include "test_root.h"

using namespace jt808_test;

namespace {

void handle(const bytes& f) {
  bytes copy = wire(f);
  socket_GPS_recv_analyzer(copy.data(), static_cast<unsigned>(copy.size()));
}

}  // namespace

// ---- link duties -----------------------------------------------------------

TEST(Jt808Watchdog, Window) {
  struct row {
    unsigned ping, window;
  } rows[] = {{5, 180}, {30, 180}, {60, 180}, {61, 183}, {600, 1800}, {3600, 10800}};
  for (const row& r : rows) EXPECT_EQ(jt808_watchdog_window(r.ping), r.window) << r.ping;
}

namespace {

// Runs link passes with the link marked up and a peer that answers each
// location report by `policy(n)` (n counts reports from 1): 'a' a real answer,
// 'o' an answer to another message (the window ends, nothing is counted),
// anything else no answer. Returns the pass at which the link was dropped, or 0.
template <typename F>
int run_passes(unsigned time_ping, int passes, F policy) {
  g_sent.clear();
  jt808_set_sender(record);
  jt808_link_reset();
  jt808_time_ping = static_cast<uint16_t>(time_ping);
  SOCKET_GPS_INFO_& s = info_socket_GPS;
  s.socket_status = 1;
  s.flag_send = 3;
  s.flag_jt808_0x0102 = 3;
  s.flag_jt808_0x0200 = 1;
  s.timer_packet_recv = 0;
  s.num_packet_recv = 0;
  s.time_out_GPS_count = 0;
  s.respone_time_out = 0;
  int reports = 0;
  for (int p = 1; p <= passes; ++p) {
    size_t before = g_sent.size();
    socket_GPS_ping_pass();
    if (s.socket_status != 1) return p;
    for (size_t i = before; i < g_sent.size(); ++i) {
      if (decode(g_sent[i]).id != 0x0200) continue;
      char c = policy(++reports);
      unsigned answered = c == 'a' ? 0x0200 : 0x0104;
      if (c != 'a' && c != 'o') continue;
      bytes body;
      add16(body, 1);
      add16(body, answered);
      body.push_back(0);
      handle(server_frame(0x8001, static_cast<unsigned>(p), body));
    }
  }
  return 0;
}

}  // namespace

class Jt808Duties : public ::testing::Test {
 protected:
  void SetUp() override {
    // Nothing listens there: a reconnect attempt fails fast.
    std::snprintf(info_socket_GPS.socket_ip, sizeof info_socket_GPS.socket_ip, "%s", "127.0.0.1");
    info_socket_GPS.socket_port = 1;
  }
  void TearDown() override {
    jt808_set_sender(nullptr);
    info_socket_GPS.socket_status = 0;
  }
  test_root root_;
};

TEST_F(Jt808Duties, ReportsAtTimePingAndAnswered) {
  EXPECT_EQ(run_passes(5, 400, [](int) { return 'a'; }), 0);
  int reports = 0;
  for (const bytes& f : g_sent) reports += decode(f).id == 0x0200;
  EXPECT_EQ(reports, 80);  // one every 5 s
}

TEST_F(Jt808Duties, SilentServerDropsAfterTwoWindows) {
  // Report at pass 1, time-out at pass 4; report at pass 7, time-out at pass 10.
  EXPECT_EQ(run_passes(5, 60, [](int) { return 'x'; }), 10);
  EXPECT_NE(
      read_all(root_("/var/log_main.txt")).find("[JT808] Server không phản hồi duy trì kết nối"),
      std::string::npos);
}

TEST_F(Jt808Duties, OneTimeOutBetweenAnswersKeepsTheLink) {
  EXPECT_EQ(run_passes(5, 400, [](int n) { return n % 2 ? 'a' : 'x'; }), 0);
}

TEST_F(Jt808Duties, WatchdogWithoutLocationAnswers) {
  // Answered, but never the reports: the 3-minute watchdog drops the link.
  EXPECT_EQ(run_passes(5, 400, [](int) { return 'o'; }), 181);
  EXPECT_NE(read_all(root_("/var/log_main.txt")).find("Server không phản hồi sau 3 phút"),
            std::string::npos);
}

TEST_F(Jt808Duties, WatchdogWindowFollowsALongPeriod) {
  // Every report answered every 120 s: some 3-minute spans hold one answer,
  // every window of three periods holds three.
  EXPECT_EQ(run_passes(120, 1000, [](int) { return 'a'; }), 0);
  // Only one answer per 360 s: dropped at the end of the first window.
  EXPECT_EQ(run_passes(120, 1000, [](int n) { return n % 3 == 1 ? 'a' : 'o'; }), 361);
}

// ---- the threads against a peer --------------------------------------------

namespace {

// A platform on loopback driven by the test: accepts the link, reads frames,
// answers.
class peer {
 public:
  peer() {
    ls_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(ls_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(ls_, 4);
    socklen_t l = sizeof a;
    getsockname(ls_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
  }
  ~peer() {
    drop();
    close(ls_);
  }
  uint16_t port() const { return port_; }
  // A new connection waiting (no wait).
  bool accept_ready() {
    pollfd p{ls_, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    drop();
    c_ = accept(ls_, nullptr, nullptr);
    rx_.len = 0;
    // The clock is stepped faster than delayed acknowledgements: no Nagle.
    int one = 1;
    setsockopt(c_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return c_ >= 0;
  }
  void drop() {
    if (c_ >= 0) close(c_);
    c_ = -1;
  }
  // Frames received so far (no wait).
  std::vector<decoded> frames() {
    std::vector<decoded> out;
    if (c_ < 0) return out;
    uint8_t buf[4096];
    for (;;) {
      pollfd p{c_, POLLIN, 0};
      if (poll(&p, 1, 0) != 1) break;
      ssize_t n = recv(c_, buf, sizeof buf, 0);
      if (n <= 0) break;
      jt808_rx_append(rx_, buf, static_cast<size_t>(n));
    }
    uint8_t f[JT808_RX_FRAME_MAX];
    while (size_t n = jt808_rx_next(rx_, f, sizeof f)) out.push_back(decode(bytes(f, f + n)));
    return out;
  }
  void send_bytes(const bytes& b) { ::send(c_, b.data(), b.size(), MSG_NOSIGNAL); }
  void answer(const decoded& d) {
    bytes body;
    add16(body, d.serial);
    add16(body, d.id);
    body.push_back(0);
    send_bytes(wire(server_frame(0x8001, 1, body)));
  }

 private:
  int ls_ = -1, c_ = -1;
  uint16_t port_ = 0;
  jt808_rx_buffer rx_;
};

class Jt808Link : public ::testing::Test {
 protected:
  void SetUp() override {
    SOCKET_GPS_INFO_& s = info_socket_GPS;
    std::snprintf(s.socket_ip, sizeof s.socket_ip, "%s", "127.0.0.1");
    s.socket_port = peer_.port();
    s.socket_status = 0;
    s.flag_send = 0;
    s.flag_jt808_0x0200 = 1;
    jt808_time_ping = 5;
    jt808_link_reset();
    jt808_set_sender(socket_GPS_write);
    jt808_link_stop = false;
    qor_clock_sim_manual(true);
    recv_ = std::thread([] { socket_GPS_process(nullptr); });
    link_ = std::thread([] { socket_GPS_ping(nullptr); });
    ASSERT_TRUE(qor_clock_sim_wait_idle(2));
  }
  void TearDown() override {
    jt808_link_stop = true;
    for (int i = 0; i < 100 && (recv_.joinable() || link_.joinable()); ++i) {
      qor_clock_sim_advance(1000);
      if (qor_clock_sim_sleepers() == 0) break;
    }
    recv_.join();
    link_.join();
    qor_clock_sim_manual(false);
    socket_GPS_close();
    jt808_set_sender(nullptr);
    info_socket_GPS.socket_status = 0;
  }
  // Steps `seconds` in 50 ms steps (both threads asleep after each).
  void step(double seconds) {
    ASSERT_TRUE(qor_clock_sim_step(static_cast<int64_t>(seconds * 1000), 50, 2));
  }
  // Steps second by second until the peer has a frame of `id`; the seconds taken.
  int until_frame(unsigned id, decoded* got, int limit = 30) {
    for (int s = 1; s <= limit; ++s) {
      step(1);
      peer_.accept_ready();
      for (const decoded& d : peer_.frames()) {
        seen_.push_back(d.id);
        if (d.id == id) {
          *got = d;
          return s;
        }
      }
    }
    return -1;
  }
  test_root root_;
  peer peer_;
  std::thread recv_, link_;
  std::vector<unsigned> seen_;
};

}  // namespace

TEST_F(Jt808Link, AuthenticationFirstThenReportsAtTimePing) {
  decoded d;
  EXPECT_EQ(until_frame(0x0102, &d), 10);  // first connection check after ten seconds
  EXPECT_EQ(seen_, std::vector<unsigned>{0x0102});
  // Nothing else until the platform answers.
  EXPECT_EQ(until_frame(0x0200, &d, 2), -1);
  peer_.answer(d);
  EXPECT_EQ(until_frame(0x0200, &d), 1);
  peer_.answer(d);
  // The period runs from the connection; then every time_ping seconds.
  int first = until_frame(0x0200, &d);
  EXPECT_GT(first, 0);
  EXPECT_LE(first, 5);
  peer_.answer(d);
  EXPECT_EQ(until_frame(0x0200, &d), 5);
  peer_.answer(d);
  EXPECT_EQ(until_frame(0x0200, &d), 5);
  EXPECT_EQ(info_socket_GPS.socket_status, 1);
}

TEST_F(Jt808Link, SilentPeerReconnectsWithAuthentication) {
  decoded d;
  ASSERT_GT(until_frame(0x0102, &d), 0);
  // No answers at all: auth times out, the report times out, the link drops
  // and comes back within ten seconds starting with the authentication.
  seen_.clear();
  int s = until_frame(0x0102, &d, 40);
  ASSERT_GT(s, 0);
  EXPECT_LE(s, 3 + 3 + 1 + 10);
  EXPECT_EQ(seen_, (std::vector<unsigned>{0x0200, 0x0102}));
}

TEST_F(Jt808Link, PeerClosesThenLinkComesBack) {
  decoded d;
  ASSERT_GT(until_frame(0x0102, &d), 0);
  peer_.answer(d);
  ASSERT_GT(until_frame(0x0200, &d), 0);
  peer_.drop();
  step(1);
  EXPECT_NE(info_socket_GPS.socket_status, 1);
  seen_.clear();
  int s = until_frame(0x0102, &d);
  ASSERT_GT(s, 0);
  EXPECT_LE(s, 10);
  EXPECT_EQ(info_socket_GPS.socket_status, 1);
}

TEST_F(Jt808Link, TwoFramesInOneSegmentAndOneFrameInTwo) {
  decoded d;
  ASSERT_GT(until_frame(0x0102, &d), 0);
  peer_.answer(d);
  ASSERT_GT(until_frame(0x0200, &d), 0);
  peer_.answer(d);
  bytes two = wire(server_frame(0x8104, 0x0101, {}));
  bytes second = wire(server_frame(0x9998, 0x0102, text_body("$CMD,NOTHING")));
  two.insert(two.end(), second.begin(), second.end());
  peer_.send_bytes(two);
  step(0.5);
  std::vector<unsigned> ids;
  for (const decoded& f : peer_.frames()) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<unsigned>{0x0104, 0x0001}));

  bytes split = wire(server_frame(0x8104, 0x0103, {}));
  peer_.send_bytes(bytes(split.begin(), split.begin() + 7));
  step(0.5);
  EXPECT_TRUE(peer_.frames().empty());
  peer_.send_bytes(bytes(split.begin() + 7, split.end()));
  step(0.5);
  std::vector<decoded> got = peer_.frames();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, 0x0104u);
  EXPECT_EQ(bytes(got[0].body.begin(), got[0].body.begin() + 2), hex("01 03"));
}

namespace {

// The firmware update as the link sees it: started, and ended by the test.
jt808_admin_done_fn g_fw_done = nullptr;
void* g_fw_arg = nullptr;
int start_fw(const uint8_t*, uint32_t, jt808_admin_done_fn done, void* arg) {
  g_fw_done = done;
  g_fw_arg = arg;
  return JT808_ADMIN_STARTED;
}

bytes fw_body() {
  bytes b;
  auto text = [&](const std::string& s) {
    b.push_back(static_cast<uint8_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  };
  text("127.0.0.1");
  add16(b, 21);
  b.push_back(0);
  text("sm6");
  text("pw");
  text("/QOR_SSR106");
  return b;
}

// The general answers to 0x9999 among `frames`: the serial each quotes.
std::vector<unsigned> fw_answers(const std::vector<decoded>& frames) {
  std::vector<unsigned> out;
  for (const decoded& f : frames)
    if (f.id == 0x0001 && f.body.size() == 5 && f.body[2] == 0x99 && f.body[3] == 0x99)
      out.push_back((f.body[0] << 8) | f.body[1]);
  return out;
}

}  // namespace

TEST_F(Jt808Link, FirmwareUpdateAnswersOnTheLinkThatAskedOnceItEnds) {
  jt808_set_admin_update(start_fw);
  jt808_set_link_sender(socket_GPS_rx_link, socket_GPS_write_on);
  decoded d;
  ASSERT_GT(until_frame(0x0102, &d), 0);
  peer_.answer(d);
  ASSERT_GT(until_frame(0x0200, &d), 0);
  peer_.answer(d);

  // The receive thread only starts the update: the link goes on meanwhile.
  g_fw_done = nullptr;
  peer_.send_bytes(wire(server_frame(0x9999, 0x0201, fw_body())));
  step(0.5);
  ASSERT_NE(g_fw_done, nullptr);
  EXPECT_TRUE(fw_answers(peer_.frames()).empty());
  g_fw_done(0, g_fw_arg);  // the update worker's end
  EXPECT_EQ(fw_answers(peer_.frames()), std::vector<unsigned>{0x0201});

  // The link that asked is lost during the update: its answer is not sent on
  // the new connection (which never saw that serial).
  g_fw_done = nullptr;
  peer_.send_bytes(wire(server_frame(0x9999, 0x0202, fw_body())));
  step(0.5);
  ASSERT_NE(g_fw_done, nullptr);
  peer_.drop();
  step(1);
  ASSERT_GT(until_frame(0x0102, &d), 0);
  g_fw_done(0, g_fw_arg);
  step(0.5);
  EXPECT_TRUE(fw_answers(peer_.frames()).empty());
  jt808_set_admin_update(nullptr);
  jt808_set_link_sender(nullptr, nullptr);
}

TEST(Jt808Connect, AddressesThatCannotBeUsedAreLoggedAsSuch) {
  test_root root;
  struct row {
    const char* host;
    const char* line;
  } rows[] = {
      {"999.1.2.3", "Invalid address/ Address not supported \n"},
      {"1.2.3", "Invalid address/ Address not supported \n"},
      {"10.0.0.", "Invalid address/ Address not supported \n"},
      {"", "Domain resolution error \n"},
  };
  for (const row& r : rows) {
    const std::string before = read_all(root("/var/log_main.txt"));
    EXPECT_EQ(socket_GPS_try_connect(r.host, 6808), -1) << r.host;
    const std::string added = read_all(root("/var/log_main.txt")).substr(before.size());
    EXPECT_NE(added.find(r.line), std::string::npos) << r.host << ": " << added;
    EXPECT_EQ(added.find("Connection GPS Failed"), std::string::npos) << r.host;
  }
}
