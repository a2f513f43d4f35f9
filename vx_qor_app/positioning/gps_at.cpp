#include "positioning/gps_at.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/mdvr_debug.h"

namespace {
std::atomic<unsigned> g_pause_unit_ms{1000};

// Writes all of `data` to the non-blocking port, waiting up to 1 s whenever it
// is full. 0, or -1 on an error or a port that stays full.
int write_all(int fd, const char* data, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = write(fd, data + done, len - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd p = {fd, POLLOUT, 0};
      if (poll(&p, 1, 1000) > 0 && (p.revents & POLLOUT)) continue;
    }
    return -1;
  }
  return 0;
}
}  // namespace

void gps_set_pause_unit_ms(unsigned ms) {
  g_pause_unit_ms = ms;
}

void gps_pause(unsigned seconds) {
  std::this_thread::sleep_for(
      std::chrono::milliseconds(static_cast<unsigned long long>(seconds) * g_pause_unit_ms.load()));
}

int send_at_command(int fd, const char* command) {
  // Bytes still waiting (a late reply, an unsolicited notice, line noise) must
  // not be taken for this command's reply.
  tcflush(fd, TCIFLUSH);
  if (command == nullptr || write_all(fd, command, std::strlen(command)) != 0) {
    QLOG_RED("%s\n", "Lỗi gửi lệnh AT");
    return -1;
  }
  gps_pause(1);
  return 0;
}

int read_response(int fd, char* response, size_t response_size) {
  if (response == nullptr || response_size == 0) return -1;
  std::memset(response, 0, response_size);
  if (response_size < 2) return -1;
  ssize_t n;
  do {
    n = read(fd, response, response_size - 1);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    response[0] = '\0';
    return -1;
  }
  response[n] = '\0';
  return 0;
}

int send_ctrl_z(int fd) {
  const char z = 0x1A;
  return write_all(fd, &z, 1) == 0 ? 1 : -1;
}

bool gnss_power_on_and_ready(int fd) {
  char buf[256];
  if (send_at_command(fd, "AT+CGNSSPWR?\r") != 0) return false;
  read_response(fd, buf, sizeof buf);
  if (std::strstr(buf, "+CGNSSPWR: 1") != nullptr) return true;
  if (send_at_command(fd, "AT+CGNSSPWR=1\r") != 0) return false;
  read_response(fd, buf, sizeof buf);
  return std::strstr(buf, "+CGNSSPWR: READY!") != nullptr;
}
