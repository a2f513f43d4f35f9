/*
 * Runs a line-based JSON command service on a serial port so a tool can browse and fetch files
 * under the storage tree. The thread opens the port at 921600 baud, makes it non-blocking and
 * loops on uart_browser_step. That step polls and reads, and uart_browser_feed builds
 * newline-ended lines in one shared uart_browser_state and passes each to uart_browser_execute.
 * Execute dispatches on "action" and answers with one compact JSON line, or for "get" with an
 * announcement followed by raw file bytes. Every list or get path must pass
 * uart_browser_path_allowed first.
 */
#include "maintenance/uart_browser.h"

#include <cjson/cJSON.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "core/device_para.h"
#include "core/log_escape.h"
#include "core/mdvr_debug.h"
#include "core/qor_thread.h"
#include "core/sql_info_device.h"
#include "core/uart_process.h"
#include "core/variable_mdvr.h"
#include "qor_clock.h"
#include "qor_root.h"

namespace {

// Read by send_file_bytes on the browser thread; atomic so uart_browser_set_pause_ms may change it
// from another thread.
std::atomic<unsigned> g_pause_ms{1000};
// Limits each stall, not the whole write: a port that drains a little within every 5 s keeps the
// transfer going.
constexpr int kWriteTimeoutMs = 5000;

// Writes all bytes; a port that stays full for 5 s or any error fails. 0 or -1.
int write_all(int fd, const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < len) {
    // A partial write only advances `done`; the loop resumes with the rest.
    ssize_t n = write(fd, p + done, len - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // EAGAIN arises because the thread set the port O_NONBLOCK; poll waits for room instead of
    // spinning.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      struct pollfd pf = {fd, POLLOUT, 0};
      if (poll(&pf, 1, kWriteTimeoutMs) > 0 && (pf.revents & POLLOUT)) continue;
      // A poll time-out or poll error reports ETIMEDOUT, so send_data logs a time-out. A zero-byte
      // write also ends here with -1.
      errno = ETIMEDOUT;
    }
    return -1;
  }
  return 0;
}

int send_data(int fd, const void* data, size_t len) {
  if (write_all(fd, data, len) != 0) {
    QLOG_RED("write failed: %s\n", std::strerror(errno));
    return -1;
  }
  return 0;
}

// Each answer is one unformatted JSON text plus '\n', the line framing the tool reads. The newline
// is sent only if the text went out, and the printed buffer is released with cJSON_free because
// cJSON allocated it.
int send_json(int fd, cJSON* obj) {
  char* text = cJSON_PrintUnformatted(obj);
  if (text == nullptr) return -1;
  QLOG_PLAIN("Uart Browser send: %s\n", text);
  int rc = send_data(fd, text, std::strlen(text));
  if (rc == 0) rc = send_data(fd, "\n", 1);
  cJSON_free(text);
  return rc;
}

// A folder opendir refuses gets no answer at all. Entries are stat'ed through the real path, so a
// link reports its target's type; an entry whose stat fails is left out.
void list_directory(int fd, const char* shown_path, const char* real_path) {
  DIR* d = opendir(real_path);
  if (d == nullptr) return;
  cJSON* root = cJSON_CreateObject();
  cJSON_AddStringToObject(root, "action", "list");
  cJSON_AddStringToObject(root, "path", shown_path);
  cJSON* items = cJSON_AddArrayToObject(root, "items");
  std::string base(real_path);
  while (struct dirent* e = readdir(d)) {
    const char* name = e->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    size_t n = std::strlen(name);
    // Hides names ending in ".db": for "x.db", n = 4 and name+1 is ".db", so it is skipped. A name
    // of two bytes or fewer is never tested.
    if (n > 2 && std::strcmp(name + n - 3, ".db") == 0) continue;  // databases stay hidden
    struct stat st;
    if (stat((base + "/" + name).c_str(), &st) != 0) continue;
    cJSON* item = cJSON_CreateObject();
    cJSON_AddStringToObject(item, "type", S_ISDIR(st.st_mode) ? "dir" : "file");
    cJSON_AddStringToObject(item, "name", name);
    cJSON_AddItemToArray(items, item);
  }
  closedir(d);
  send_json(fd, root);
  cJSON_Delete(root);
}

// Announces the size, then sends at most that many bytes: a file that grows
// meanwhile is cut; one that shrinks ends the transfer as failed (the tool sees
// fewer bytes than announced and gives up), never padded into a corrupt copy.
// A failed write ends the transfer.
void send_file_bytes(int fd, const char* shown_path, const char* real_path) {
  int in = open(real_path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  // A folder or device is refused before any announcement, so the tool receives nothing for it.
  if (in < 0 || fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (in >= 0) close(in);
    QLOG_RED("Cannot open file: %s\n", shown_path);
    return;
  }
  // The size is taken once; the loop never sends more than this, whatever the file does later.
  const long long size = st.st_size;
  cJSON* ann = cJSON_CreateObject();
  cJSON_AddStringToObject(ann, "action", "file");
  cJSON_AddNumberToObject(ann, "size", static_cast<double>(size));
  int rc = send_json(fd, ann);
  cJSON_Delete(ann);
  if (rc != 0) {
    close(in);
    QLOG_RED("Transfer of %s stopped: write failed\n", shown_path);
    return;
  }
  qor_sleep_ms(g_pause_ms.load());
  char piece[4096];
  long long sent = 0;
  while (sent < size) {
    // Chunk sizes for a 10000-byte file: 4096, 4096, then 1808.
    size_t want = static_cast<size_t>(std::min<long long>(sizeof piece, size - sent));
    ssize_t n = read(in, piece, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // tcdrain waits until the bytes already queued have left the port before the failure is
      // logged.
      tcdrain(fd);
      close(in);
      QLOG_RED("Transfer of %s failed: the file shrank to %lld of %lld bytes while it was sent\n",
               shown_path, sent, size);
      return;
    }
    if (send_data(fd, piece, static_cast<size_t>(n)) != 0) {
      close(in);
      QLOG_RED("Transfer of %s stopped after %lld of %lld bytes: write failed\n", shown_path, sent,
               size);
      return;
    }
    sent += n;
  }
  tcdrain(fd);
  close(in);
  QLOG_PLAIN("Finished sending file: %s, size: %lld bytes\n", shown_path, size);
}

void set_seri(const char* seri) {
  // An invalid serial is logged escaped and cut to 31 characters, because it is raw input.
  if (!uart_browser_seri_valid(seri)) {
    QLOG_RED("Cài đặt seri: %s thất bại\n", qor_log_escape(seri, 31).c_str());
    return;
  }
  const std::string db = qor_path(DB_INFO_DEVICE);
  // The "seri" row is written only after "id_tb" succeeded. reset_app is raised only when both
  // rows were stored.
  if (update_info_device(db.c_str(), "id_tb", seri) == 0 &&
      update_info_device(db.c_str(), "seri", seri) == 0) {
    QLOG_GREEN("Cài đặt seri: %s thành công\n", seri);
    info_power.reset_app = 1;
  } else {
    QLOG_RED("Cài đặt seri: %s thất bại\n", seri);
  }
}

// nullptr when the member is missing or is not a string, so callers skip the command.
const char* string_member(cJSON* obj, const char* name) {
  cJSON* v = cJSON_GetObjectItemCaseSensitive(obj, name);
  return cJSON_IsString(v) && v->valuestring != nullptr ? v->valuestring : nullptr;
}

void list_or_get(int fd, const char* path, bool get) {
  char real[PATH_MAX];
  // 1 runs the action, 0 is logged as outside the tree, -1 (nothing there) is logged only for a
  // get.
  int allowed = uart_browser_path_allowed(path, real, sizeof real);
  if (allowed == 0) {
    QLOG_RED("Uart Browser: %s refused, outside the storage tree\n", qor_log_escape(path).c_str());
    return;
  }
  if (allowed < 0) {
    if (get) QLOG_RED("Cannot open file: %s\n", qor_log_escape(path).c_str());
    return;  // a folder that cannot be opened gets no answer
  }
  if (get)
    send_file_bytes(fd, path, real);
  else
    list_directory(fd, path, real);
}

}  // namespace

void uart_browser_set_pause_ms(unsigned ms) {
  g_pause_ms = ms;
}

int uart_browser_seri_valid(const char* seri) {
  return device_seri_valid(seri);
}

int uart_browser_path_allowed(const char* board_path, char* out, size_t out_size) {
  // A relative path, null input or zero-size output counts as outside (0), not as missing.
  if (board_path == nullptr || board_path[0] != '/' || out == nullptr || out_size == 0) return 0;
  char storage[PATH_MAX];
  char real[PATH_MAX];
  // Both the storage root and the request are resolved with realpath, so ".." parts and links are
  // judged by where they really lead. A root that does not resolve gives -1 for every path.
  if (realpath(qor_path(QOR_STORAGE_DIR).c_str(), storage) == nullptr) return -1;
  if (realpath(qor_path(board_path).c_str(), real) == nullptr) return -1;
  size_t n = std::strlen(storage);
  // The byte after the prefix must end the string or be '/'. With root "/customer/storage",
  // "/customer/storage2" fails this test.
  bool inside = std::strncmp(real, storage, n) == 0 && (real[n] == '\0' || real[n] == '/');
  if (!inside || std::strlen(real) >= out_size) return 0;
  std::snprintf(out, out_size, "%s", real);
  return 1;
}

void uart_browser_execute(int fd, const char* line) {
  // Text that is not JSON, not an object, or lacks a string "action" is dropped without an answer.
  cJSON* cmd = cJSON_Parse(line);
  if (cmd == nullptr) return;
  const char* action = cJSON_IsObject(cmd) ? string_member(cmd, "action") : nullptr;
  if (action == nullptr) {
    cJSON_Delete(cmd);
    return;
  }
  if (std::strcmp(action, "init") == 0) {
    // "init" lists the "qor" folder under the storage root.
    std::string p = std::string(QOR_STORAGE_DIR) + "/qor";
    list_or_get(fd, p.c_str(), false);
  } else if (std::strcmp(action, "info") == 0) {
    cJSON* ans = cJSON_CreateObject();
    cJSON_AddStringToObject(ans, "action", "info");
    cJSON_AddStringToObject(ans, "serial", data_config.seri);
    send_json(fd, ans);
    cJSON_Delete(ans);
  } else if (std::strcmp(action, "list") == 0 || std::strcmp(action, "get") == 0) {
    // Only "list" and "get" reach here, so the first letter is enough to tell them apart.
    if (const char* path = string_member(cmd, "path")) list_or_get(fd, path, action[0] == 'g');
  } else if (std::strcmp(action, "set_seri") == 0) {
    if (const char* seri = string_member(cmd, "seri")) set_seri(seri);
  } else if (std::strcmp(action, "set_ip") == 0) {
    const char* ip = string_member(cmd, "ip");
    const char* port = string_member(cmd, "port");
    if (ip != nullptr && port != nullptr)
      QLOG_PLAIN("Cài đặt server: %s:%s\n", qor_log_escape(ip, 64).c_str(),
                 qor_log_escape(port, 16).c_str());
  }
  cJSON_Delete(cmd);
}

// Carries a partial line across calls in `st`, so a command split over several reads is executed
// once its newline arrives.
void uart_browser_feed(uart_browser_state& st, int fd, const char* data, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    char c = data[i];
    if (st.discarding) {
      if (c == '\n') st.discarding = false;
      continue;
    }
    if (c == '\n') {
      // len is at most 4095 here, so the terminator always fits.
      st.buf[st.len] = '\0';
      QLOG_PLAIN("Uart Browser recv: %s\n", qor_log_escape(st.buf, st.len, 300).c_str());
      uart_browser_execute(fd, st.buf);
      st.len = 0;
      continue;
    }
    // A line that reaches 4095 bytes and still has more is dropped whole, including what was
    // buffered. For example, with a 5000-byte line the byte after the first 4095 starts the
    // discard and the next line starts clean. A line of exactly 4095 bytes plus newline is still
    // executed.
    if (st.len >= UART_BROWSER_BUF_SIZE - 1) {
      // No room left for this line: drop it up to its newline and go on.
      QLOG_YELLOW("Uart Browser: line longer than %d bytes dropped\n", UART_BROWSER_BUF_SIZE - 1);
      st.len = 0;
      st.discarding = true;
      continue;
    }
    st.buf[st.len++] = c;
  }
}

int uart_browser_step(uart_browser_state& st, int fd, int timeout_ms) {
  struct pollfd pf = {fd, POLLIN, 0};
  int r = poll(&pf, 1, timeout_ms);
  if (r <= 0) return 0;
  char in[UART_BROWSER_BUF_SIZE];
  // Reads at most the free space of the line buffer. When the buffer is full or a line is being
  // dropped, the bytes are discarded anyway, so a full-size read is taken.
  size_t room = UART_BROWSER_BUF_SIZE - 1 - st.len;
  if (room == 0 || st.discarding) room = UART_BROWSER_BUF_SIZE - 1;
  ssize_t n = read(fd, in, room);
  if (n > 0) {
    uart_browser_feed(st, fd, in, static_cast<size_t>(n));
    return static_cast<int>(n);
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return 0;
  // End of input (n == 0) and any other read error give -1, and the thread sleeps one second
  // before retrying.
  return -1;
}

void* uart_browser_process(void*) {
  int fd = serial_port_init(qor_path(UART_BROWSER_PORT).c_str(), B921600);
  if (fd < 0) {
    QLOG_RED("Open Uart for uart browser error\n");
    return nullptr;
  }
  QLOG_GREEN("Open Uart for uart browser success\n");
  // Writes must never hang the thread on a line that stopped draining.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // Static so the 4 KB line buffer lives outside the thread stack and persists for the thread's
  // life.
  static uart_browser_state st;
  for (;;) {
    if (uart_browser_step(st, fd, 5000) < 0) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return nullptr;
}

int create_uart_browser_thread() {
  return qor_thread_start("uart_browser", uart_browser_process);
}
