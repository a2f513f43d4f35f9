// Simulated watchdog: a plain file under the root. Each request is one line
// ("timeout 60", "keepalive"), so the supervision loop can be watched from outside.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "qor_watchdog.h"

int qor_watchdog_open(const char* path) {
  return open(path, O_WRONLY | O_APPEND | O_CLOEXEC);
}

static int put_line(int fd, const char* line) {
  if (fd < 0) return -1;
  size_t n = std::strlen(line);
  return write(fd, line, n) == static_cast<ssize_t>(n) ? 0 : -1;
}

int qor_watchdog_set_timeout(int fd, int seconds) {
  char line[32];
  std::snprintf(line, sizeof line, "timeout %d\n", seconds);
  return put_line(fd, line);
}

int qor_watchdog_keepalive(int fd) { return put_line(fd, "keepalive\n"); }
