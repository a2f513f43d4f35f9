#include "telemetry/socket_gps.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/mdvr_debug.h"
#include "core/qor_thread.h"
#include "core/variable_mdvr.h"
#include "qor_clock.h"
#include "telemetry/jt808_commands.h"
#include "telemetry/package_jt808.h"

std::atomic<bool> jt808_link_stop{false};

namespace {

// The link socket and the leases on it.
struct link_conn {
  std::mutex m;
  std::condition_variable cv;
  int fd = -1;
  int users = 0;
  uint32_t gen = 0;  // changes with every new connection
};
link_conn g_conn;

// Takes the socket for one short operation; -1 when there is none.
int lease(uint32_t* gen) {
  std::lock_guard<std::mutex> g(g_conn.m);
  if (g_conn.fd < 0) return -1;
  ++g_conn.users;
  if (gen != nullptr) *gen = g_conn.gen;
  return g_conn.fd;
}

void unlease() {
  std::lock_guard<std::mutex> g(g_conn.m);
  --g_conn.users;
  g_conn.cv.notify_all();
}

// Link thread state: passes, location timer.
uint32_t g_passes = 0;
uint32_t g_location_timer = 0;

// Receive thread state.
jt808_rx_buffer g_rx;
uint32_t g_rx_gen = 0;

uint16_t time_ping_now() {
  uint16_t t = jt808_time_ping.load();
  if (t == 0) t = data_config.time_ping;
  return t < JT808_TIME_PING_MIN ? JT808_TIME_PING_MIN : t;
}

// Non-blocking connect bounded by `timeout_ms`; the socket is blocking again
// afterwards. 0 or -1.
int connect_bounded(int fd, const sockaddr* sa, socklen_t len, int timeout_ms) {
  int flags = fcntl(fd, F_GETFL, 0);
  fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = connect(fd, sa, len);
  if (rc != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    rc = -1;
    if (poll(&p, 1, timeout_ms) == 1) {
      int err = 0;
      socklen_t el = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0) rc = 0;
    }
  }
  fcntl(fd, F_SETFL, flags);
  return rc == 0 ? 0 : -1;
}

// Opens and connects a socket to domain:port; the descriptor or -1 (logged).
int open_connected(const char* domain, uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  // A numeric address that is no IPv4 address (999.1.1.1, 1.2.3) is refused
  // as such, not handed to the name resolver.
  if (domain != nullptr && domain[0] != '\0' &&
      std::strspn(domain, "0123456789.") == std::strlen(domain)) {
    in_addr a{};
    if (inet_pton(AF_INET, domain, &a) != 1) {
      QLOG_RED("Invalid address/ Address not supported \n");
      return -1;
    }
  }
  if (domain == nullptr || domain[0] == '\0' || getaddrinfo(domain, nullptr, &hints, &res) != 0 ||
      res == nullptr) {
    QLOG_RED("Domain resolution error \n");
    return -1;
  }
  sockaddr_in sa{};
  std::memcpy(&sa, res->ai_addr, std::min<size_t>(sizeof sa, res->ai_addrlen));
  freeaddrinfo(res);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    QLOG_RED("Socket GPS creation error \n");
    return -1;
  }
  if (connect_bounded(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa, 5000) != 0) {
    QLOG_RED("Connection GPS Failed \n");
    close(fd);
    return -1;
  }
  // A peer that stops reading must not hold a writer for long.
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // Each frame is one write: do not hold an answer back behind the previous one.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

unsigned jt808_watchdog_window(unsigned time_ping) {
  return std::max(180u, 3u * time_ping);
}

int socket_GPS_init(const char* domain, uint16_t Port) {
  QLOG_PLAIN("Connect socket GPS: Domain: %s\tPort: %d\n", domain != nullptr ? domain : "", Port);
  int fd = open_connected(domain, Port);
  if (fd < 0) return -1;
  QLOG_GREEN("ID_Socket_GPS: %d\n", fd);
  return fd << 16;
}

void socket_GPS_close() {
  std::unique_lock<std::mutex> lk(g_conn.m);
  if (g_conn.fd < 0) return;
  // Wake whoever holds it, then close once nobody does.
  shutdown(g_conn.fd, SHUT_RDWR);
  g_conn.cv.wait(lk, [] { return g_conn.users == 0; });
  close(g_conn.fd);
  g_conn.fd = -1;
  socket_GPS_fd = 0;
}

void socket_GPS_connect() {
  socket_GPS_close();
  int r = socket_GPS_init(info_socket_GPS.socket_ip, info_socket_GPS.socket_port);
  if (r < 0) {
    info_socket_GPS.socket_status = 7;
    QLOG_RED("Socket GPS failure\n");
    return;
  }
  int fd = r >> 16;
  {
    std::lock_guard<std::mutex> g(g_conn.m);
    g_conn.fd = fd;
    ++g_conn.gen;
  }
  socket_GPS_fd = static_cast<int16_t>(fd);
  socket_GPS_ct = static_cast<int16_t>(r & 0xFFFF);
  // A new connection starts a new watchdog window.
  info_socket_GPS.timer_packet_recv = 0;
  info_socket_GPS.num_packet_recv = 0;
  info_socket_GPS.time_out_GPS_count = 0;
  info_socket_GPS.socket_status = 1;
  info_socket_GPS.flag_send = 3;
  info_socket_GPS.flag_jt808_0x0200 = 1;
  QLOG_GREEN("Socket GPS success, ID: %d\n", fd);
}

int socket_GPS_try_connect(const char* ip, uint16_t port) {
  int fd = open_connected(ip, port);
  if (fd < 0) {
    QLOG_RED("New server %s %d invalid\n", ip != nullptr ? ip : "", port);
    return -1;
  }
  close(fd);
  QLOG_GREEN("New server %s %d valid\n", ip, port);
  return 0;
}

void socket_GPS_check_connect() {
  if (info_socket_GPS.socket_status == 1) return;
  QLOG_YELLOW("Reconnect Server CAM!\n");
  socket_GPS_connect();
  info_socket_GPS.flag_jt808_0x0102 = 1;
}

namespace {

// Writes the whole frame on the leased socket, then gives the lease back.
long write_leased(int fd, const uint8_t* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t w = send(fd, data + done, len - done, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<size_t>(w);
  }
  unlease();
  return done == len ? static_cast<long>(len) : -1;
}

}  // namespace

long socket_GPS_write(const uint8_t* data, size_t len) {
  int fd = lease(nullptr);
  if (fd < 0) return -1;
  return write_leased(fd, data, len);
}

uint32_t socket_GPS_rx_link() {
  return g_rx_gen;
}

long socket_GPS_write_on(uint32_t link, const uint8_t* data, size_t len) {
  uint32_t gen = 0;
  int fd = lease(&gen);
  if (fd < 0) return -1;
  if (gen != link) {  // that connection is gone: the new one never saw the request
    unlease();
    return -1;
  }
  return write_leased(fd, data, len);
}

void socket_GPS_send() {
  SOCKET_GPS_INFO_& s = info_socket_GPS;
  if (s.flag_send == 2 && s.respone_time_out > 2) {
    s.flag_send = 3;
    QLOG_RED("[JT808] Server không phản hồi duy trì kết nối\n");
    if (s.time_out_GPS_count.fetch_add(1) + 1 > 1) {
      s.time_out_GPS_count = 0;
      s.socket_status = 2;
    }
    if (s.flag_jt808_0x0200 == 2) s.flag_jt808_0x0200 = 3;
    if (s.flag_jt808_0x0230 == 2) s.flag_jt808_0x0230 = 3;
  }
  if (s.flag_send != 3 || s.socket_status != 1) return;
  int len = 0;
  if (s.flag_jt808_0x0102 == 1) {
    s.flag_jt808_0x0102 = 3;
    len = package_jt808_0x0102_creat(s.buf_send);
    QLOG_GREEN("[JT808] Gửi gói tin xác thực\n");
  } else if (s.flag_jt808_0x0200 == 1) {
    s.flag_jt808_0x0200 = 2;
    len = package_jt808_0x0200_creat(s.buf_send);
    QLOG_GREEN("[JT808] Gửi gói tin duy trì kết nối\n");
  }
  if (len <= 0) return;
  s.len_buf_send = static_cast<uint16_t>(len);
  // A failed send shows as a missing answer.
  jt808_send_frame(s.buf_send, s.len_buf_send);
  s.flag_send = 2;
  s.respone_time_out = 0;
}

void socket_GPS_ping_pass() {
  SOCKET_GPS_INFO_& s = info_socket_GPS;
  if (++g_passes % 10 == 0) socket_GPS_check_connect();
  uint16_t period = time_ping_now();
  if (s.socket_status == 1) {
    socket_GPS_send();
    if (s.flag_send == 2) s.respone_time_out.fetch_add(1);
    if (g_location_timer >= period) {
      s.flag_jt808_0x0200 = 1;
      g_location_timer = 0;
    }
    ++g_location_timer;
  }
  if (s.timer_packet_recv >= jt808_watchdog_window(period)) {
    s.timer_packet_recv = 0;
    if (s.num_packet_recv <= 1) {
      QLOG_RED("Server không phản hồi sau 3 phút\n");
      s.socket_status = 2;
    }
    s.num_packet_recv = 0;
  }
  s.timer_packet_recv.fetch_add(1);
}

void socket_GPS_recv() {
  SOCKET_GPS_INFO_& s = info_socket_GPS;
  if (s.socket_status != 1) {
    qor_sleep_ms(1000);
    return;
  }
  // Wait up to 5 s for data, holding the socket only while looking at it.
  const int64_t deadline = qor_mono_ms() + 5000;
  ssize_t got = 0;
  for (;;) {
    uint32_t gen = 0;
    int fd = lease(&gen);
    if (fd < 0) {
      qor_sleep_ms(1000);
      return;
    }
    if (gen != g_rx_gen) {  // bytes of an older connection mean nothing now
      g_rx.len = 0;
      g_rx_gen = gen;
    }
    pollfd p{fd, POLLIN, 0};
    bool ready = poll(&p, 1, 0) == 1;
    if (ready) got = recv(fd, s.buf_recv, sizeof s.buf_recv, MSG_DONTWAIT);
    unlease();
    if (ready) break;
    if (s.socket_status != 1 || qor_mono_ms() >= deadline || jt808_link_stop) return;
    qor_sleep_ms(50);
  }
  if (got < 0 && (errno == EAGAIN || errno == EINTR)) return;
  if (got <= 0) {
    // Closed by the server or broken: the link thread reconnects.
    QLOG_RED("[JT808] Server đóng kết nối\n");
    s.socket_status = 2;
    return;
  }
  s.len_buf_recv = static_cast<uint16_t>(got);
  jt808_rx_append(g_rx, s.buf_recv, s.len_buf_recv);
  uint8_t frame[JT808_RX_FRAME_MAX];
  while (size_t n = jt808_rx_next(g_rx, frame, sizeof frame))
    socket_GPS_recv_analyzer(frame, static_cast<unsigned>(n));
  s.len_buf_recv = 0;
}

void jt808_link_reset() {
  g_passes = 0;
  g_location_timer = 0;
  g_rx.len = 0;
}

void* socket_GPS_process(void*) {
  info_socket_GPS.flag_jt808_0x0102 = 1;
  while (!jt808_link_stop) socket_GPS_recv();
  return nullptr;
}

void* socket_GPS_ping(void*) {
  // The first pass comes one second after the start, so the first connection
  // check falls ten seconds after it.
  while (!jt808_link_stop) {
    qor_sleep_ms(1000);
    if (jt808_link_stop) break;
    socket_GPS_ping_pass();
  }
  return nullptr;
}

namespace {

void install_hooks() {
  // The administrator firmware update (0x9999) is installed here once the
  // firmware module provides it:
  //   jt808_set_admin_update(firmware_update_by_admin);   // maintenance/update_code.h
  if (jt808_time_ping == 0) jt808_time_ping = data_config.time_ping;
  jt808_set_sender(socket_GPS_write);
  jt808_set_link_sender(socket_GPS_rx_link, socket_GPS_write_on);
  jt808_set_try_connect(socket_GPS_try_connect);
}

}  // namespace

int create_socket_GPS_thread() {
  install_hooks();
  return qor_thread_start("jt808_recv", socket_GPS_process);
}

int create_socket_GPS_ping_thread() {
  install_hooks();
  return qor_thread_start("jt808_link", socket_GPS_ping);
}
