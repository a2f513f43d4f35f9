#include "core/mdvr_debug.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "core/variable_mdvr.h"
#include "qor_root.h"

// Header plus a full message.
static constexpr size_t kLineSize = QOR_LOG_MSG_SIZE + 64;

size_t mdvr_format_log_line(char* out, size_t out_size, const char* content, int line) {
  if (out == nullptr || out_size == 0) return 0;
  struct tm t = time_rtc.get();
  int n = std::snprintf(out, out_size, "[20%02d-%02d-%02d %02d:%02d:%02d][%04d] %s", t.tm_year,
                        t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, line,
                        content != nullptr ? content : "");
  if (n < 0) {
    out[0] = '\0';
    return 0;
  }
  return static_cast<size_t>(n) < out_size ? static_cast<size_t>(n) : out_size - 1;
}

// Writers hold it shared from open to close; the log flush holds it alone
// while it renames a RAM file away. So once the rename is done no writer still
// has the old file open, and the next line creates a fresh file.
static std::shared_mutex g_ram_files;

// Opens, writes and closes for every line: each line reaches the RAM file at
// once and survives a crash of the application.
static void append_whole(const char* path, const char* text, size_t len) {
  std::shared_lock<std::shared_mutex> hold(g_ram_files);
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  size_t off = 0;
  while (off < len) {
    ssize_t w = write(fd, text + off, len - off);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  close(fd);
}

int mdvr_event_log_colour(const char* colour, const char* content, int line) {
  if (info_log.key_write_log.exchange(1, std::memory_order_acquire) != 0) return 0;

  static thread_local char text[kLineSize];
  size_t len = mdvr_format_log_line(text, sizeof text, content, line);
  const std::string log_main = qor_path(LOG_MAIN_PATH);
  append_whole(log_main.c_str(), text, len);

  // Console echo: colour, line and reset in one write so threads never interleave.
  static thread_local char console[kLineSize + 32];
  size_t clen = 0;
  if (colour != nullptr) {
    clen = std::strlen(colour);
    std::memcpy(console, colour, clen);
  }
  std::memcpy(console + clen, text, len);
  clen += len;
  if (colour != nullptr) {
    static const size_t reset_len = std::strlen(QOR_COLOR_RESET);
    std::memcpy(console + clen, QOR_COLOR_RESET, reset_len);
    clen += reset_len;
  }
  std::fflush(stdout);
  ssize_t ignored = write(STDOUT_FILENO, console, clen);
  (void)ignored;

  info_log.key_write_log.store(0, std::memory_order_release);
  return 1;
}

int mdvr_event_log(const char* content, int line) {
  return mdvr_event_log_colour(nullptr, content, line);
}

void mdvr_event_log_with_path(const char* log_path, const char* content, int line) {
  if (log_path == nullptr) return;
  static thread_local char text[kLineSize];
  size_t len = mdvr_format_log_line(text, sizeof text, content, line);
  append_whole(log_path, text, len);
}

int qor_log(const char* colour, int line, const char* fmt, ...) {
  static thread_local char msg[QOR_LOG_MSG_SIZE];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  return mdvr_event_log_colour(colour, msg, line);
}

int mdvr_take_ram_log(const char* path, const char* taken_path) {
  std::unique_lock<std::shared_mutex> hold(g_ram_files);
  return rename(path, taken_path) == 0 ? 0 : -1;
}

void mdvr_append_ram_log(const char* text, size_t len) {
  if (text == nullptr || len == 0) return;
  const std::string log_main = qor_path(LOG_MAIN_PATH);
  append_whole(log_main.c_str(), text, len);
}
