/*
 * Installs firmware fetched over FTP for two boards, the camera unit and the display unit. A
 * camera program is downloaded to a temporary file in the app folder, then checked against the
 * server's SHA-256 digest, the announced size and an optional publisher signature; it is renamed
 * into place and recorded in the info_device database. A display package is downloaded to the temp
 * folder, checked, pushed over HTTP to the display unit, and followed by a command chain that
 * unpacks it and reboots. Requests come from the settings account or from a binary admin frame
 * decoded by firmware_admin_parse, and run on the caller's thread or on a worker. The atomic
 * g_busy, taken by begin_update and cleared by end_update, admits one update at a time.
 */
#include "maintenance/update_code.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "core/convert_data_type.h"
#include "core/device_para.h"
#include "core/file_function.h"
#include "core/mdvr_debug.h"
#include "core/qor_thread.h"
#include "core/settings.h"
#include "core/sql_info_device.h"
#include "core/sqlite_conn.h"
#include "core/variable_http.h"
#include "core/variable_mdvr.h"
#include "maintenance/firmware_signature.h"
#include "maintenance/firmware_transfer.h"
#include "qor_root.h"

namespace {

constexpr int kProbeMaxTimeS = 5;
// Minimum transfer rate handed to stall_of; it also appears as "--speed-limit 5120" in the logged
// command line.
constexpr long kFtpSpeedLimit = 5120;       // bytes per second
constexpr long kDisplaySpeedLimit = 10240;  // bytes per second
constexpr int kCommandMaxTimeS = 5;
// Temporary name of a camera-unit download, beside its final place.
constexpr const char* kCameraPart = QOR_APP_DIR "/.firmware.part";
constexpr const char* kDigestFile = QOR_APP_DIR "/sha256.hash";
// JSON body for the display unit's /api/command. It unpacks /customer/frontend.zip, copies its lib
// and ui parts, removes the unpacked folder and reboots.
constexpr const char* kDisplayCommand =
    "{\"cmd\": \"mkdir -p /customer/frontend ; unzip -o /customer/frontend.zip -d "
    "/customer/frontend ; rm /customer/frontend.zip ; cp -rf /customer/frontend/lib/* "
    "/customer/lib ; cp -rf /customer/frontend/ui/* /customer/res/ui ; rm -rf /customer/frontend "
    "; reboot\"}";

std::atomic<bool> g_busy{false};

bool begin_update() {
  bool expected = false;
  // compare_exchange lets exactly one of two simultaneous callers win. The other caller is refused
  // and logged, not queued.
  if (g_busy.compare_exchange_strong(expected, true)) return true;
  QLOG_YELLOW("Firmware update already running, request refused\n");
  return false;
}

void end_update() {
  g_busy = false;
}

// Host name or IPv4 address characters only, 1-31 of them.
bool host_safe(const char* h) {
  size_t n = h != nullptr ? std::strlen(h) : 0;
  if (n == 0 || n > 31 || h[0] == '-' || h[0] == '.') return false;
  for (size_t i = 0; i < n; ++i) {
    char c = h[i];
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Printable ASCII, at most 31 characters (at least min_len).
bool account_text_safe(const char* s, size_t min_len) {
  size_t n = s != nullptr ? std::strlen(s) : 0;
  if (n < min_len || n > 31) return false;
  for (size_t i = 0; i < n; ++i)
    if (s[i] < 0x20 || s[i] > 0x7e) return false;
  return true;
}

// A name as it may appear in a log line: printable ASCII, cut.
std::string log_safe(const char* s) {
  // A null pointer logs as empty. Non-printable bytes become '?', and the output stops at 127
  // characters.
  std::string out;
  for (const char* p = s != nullptr ? s : ""; *p != '\0' && out.size() < 127; ++p)
    out += (*p >= 0x20 && *p <= 0x7e) ? *p : '?';
  return out;
}

// The transfer as the curl command line it stands for, password masked.
std::string masked_ftp_command(const char* opts, const ftp_account& acc, const char* path,
                               const std::string& tail) {
  // Used only for log lines; the transfer itself goes through the ftp_* calls, never through this
  // text.
  return std::string("curl ") + opts + " -u " + acc.user + ":*** " + ftp_url(acc, path) + tail;
}

stall_limit stall_of(long bytes_per_s) {
  stall_limit s;
  s.bytes_per_s = bytes_per_s;
  s.window_ms = firmware_transfer_window_ms();
  return s;
}

// Size the server reports, or -1 (logged with the probe command).
int64_t probe_size(const ftp_account& acc, const char* name) {
  int64_t size = ftp_probe_size(acc, name, kProbeMaxTimeS);
  // A reported size of 0 or 1 is treated like no answer.
  if (size > 1) return size;
  std::string cmd =
      "curl --max-time 5 --head " + ftp_url(acc, name) + " --user \"" + acc.user + ":***\"";
  QLOG_RED("Lệnh %s không lấy được kích thước firmware trên server\n", cmd.c_str());
  return -1;
}

// Downloads `name` into a new file at `local` (0600). 0 when the transfer
// completed with exactly `size` bytes; the file is left for the caller.
int download(const ftp_account& acc, const char* name, const std::string& local, int64_t size,
             long speed_limit) {
  // A leftover file is removed first. O_EXCL then makes the open fail if something reappeared at
  // that name, including a link, instead of writing through it.
  unlink(local.c_str());
  int fd = open(local.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    QLOG_RED("Cannot create %s\n", local.c_str());
    return -1;
  }
  int64_t written = 0;
  // The cap is size+1, so a server that sends more than it announced is caught. For example, with
  // an announced 1000 bytes, receiving 1001 leaves written != size and the download fails.
  int rc = ftp_fetch_to_fd(acc, name, fd, size + 1, stall_of(speed_limit), &written);
  bool ok = rc == 0 && written == size;
  // A failed fsync or close also fails the download, since the bytes may not be on the card.
  if (fsync(fd) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  if (rc != 0)
    QLOG_RED("Firmware transfer ended with curl code %d after %lld bytes\n", rc,
             static_cast<long long>(written));
  return ok ? 0 : -1;
}

// With a publisher key configured: 0 only when "<name>.sig" on the server is a
// valid signature of the downloaded file. Without one: 0.
int publisher_check(const ftp_account& acc, const char* name, const std::string& file) {
  const std::string& key = settings().firmware_public_key;
  if (key.empty()) return 0;
  unsigned char sig[1024];
  size_t len = 0;
  std::string sig_name = std::string(name) + ".sig";
  int rc = ftp_fetch_small(acc, sig_name.c_str(), reinterpret_cast<char*>(sig), sizeof sig,
                           stall_of(kFtpSpeedLimit), &len);
  // A key path starting with '/' is a board path and is resolved under the root; any other path is
  // used as given.
  std::string key_path = key[0] == '/' ? qor_path(key.c_str()) : key;
  if (rc == 0 && firmware_signature_check(key_path.c_str(), file.c_str(), sig, len) == 0) return 0;
  QLOG_RED("Firmware %s signature not valid\n", name);
  return -1;
}

// Names the new program as the one to run and the running one as the old one,
// in one transaction (never one row without the other).
int store_firmware_rows(const char* firm, const char* old_firm) {
  std::string path = qor_path(DB_INFO_DEVICE);
  if (creat_sql_database(path.c_str(), "info_device") != 0) return -1;
  sqlite_conn c(path.c_str(), sqlite_mode::existing);
  if (!c) return -1;
  sqlite3* db = c.db;
  // IMMEDIATE takes the write lock at once. Every later step runs only while `ok` holds, and the
  // first failure leads to ROLLBACK.
  bool ok = sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) == SQLITE_OK;
  for (auto [para, value] : {std::pair{"firm_cam", firm}, std::pair{"old_firm_cam", old_firm}}) {
    if (!ok) break;
    // The UPDATE changes an existing row, and the INSERT adds one only when none exists. A row is
    // therefore set whether or not it was there, without creating a duplicate.
    for (const char* sql : {"UPDATE info_device SET value = ?1 WHERE para = ?2;",
                            "INSERT INTO info_device (para, value) SELECT ?2, ?1 WHERE NOT EXISTS "
                            "(SELECT 1 FROM info_device WHERE para = ?2);"}) {
      sqlite3_stmt* st = nullptr;
      ok = ok && sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK;
      if (ok) {
        sqlite3_bind_text(st, 1, value, -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(st, 2, para, -1, SQLITE_TRANSIENT);
        ok = sqlite3_step(st) == SQLITE_DONE;
      }
      // Runs even when prepare failed; finalizing a null statement does nothing in SQLite.
      sqlite3_finalize(st);
    }
  }
  ok = ok && sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr) == SQLITE_OK;
  if (!ok) {
    QLOG_RED("Store firmware rows err: %s\n", sqlite3_errmsg(db));
    sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
  }
  return ok ? 0 : -1;
}

void sync_folder(const std::string& folder) {
  // Syncing the folder makes the rename that preceded it durable; failures are ignored.
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

int update_camera(const ftp_account& acc, const char* name) {
  char stored[64] = "";
  read_database_get_value_by_para(qor_path(DB_INFO_DEVICE).c_str(), "info_device", "firm_cam",
                                  stored, sizeof stored);
  // The stored row already names a program fetched since the start.
  if (std::strcmp(name, data_config.firm_cam) == 0 || std::strcmp(name, stored) == 0) {
    QLOG_RED("Firmware RER duplicated\n");
    return -1;
  }
  int64_t size = probe_size(acc, name);
  if (size < 0) return -1;

  const std::string part = qor_path(kCameraPart);
  const std::string final_path = qor_path(std::string(QOR_APP_DIR) + name);
  std::string shown = masked_ftp_command("--speed-limit 5120 --speed-time 10", acc, name,
                                         std::string(" -o ") + QOR_APP_DIR + name);
  QLOG_PLAIN("Command update firmware RER: %s\n", shown.c_str());
  int got = download(acc, name, part, size, kFtpSpeedLimit);

  std::string hash_name = std::string(name) + ".hash";
  char hash_server[128] = "";
  size_t hash_len = 0;
  int hash_rc = -1;
  // The digest is fetched (and its command logged) only for a program that arrived.
  if (got == 0) {
    shown = masked_ftp_command("--speed-limit 5120 --speed-time 10", acc, hash_name.c_str(),
                               std::string(" -o ") + kDigestFile);
    QLOG_PLAIN("Command download firmware RER hash: %s\n", shown.c_str());
    hash_rc = ftp_fetch_small(acc, hash_name.c_str(), hash_server, sizeof hash_server,
                              stall_of(kFtpSpeedLimit), &hash_len);
  }
  if (hash_rc == 0) {
    safe_write_file(qor_path(kDigestFile).c_str(), hash_server, hash_len);
  } else {
    hash_server[0] = '\0';
  }

  // 64 hex digits plus the terminator.
  char hash_device[65] = "";
  bool good = got == 0 && hash_rc == 0 && get_sha256(part.c_str(), hash_device) == 0;
  // Exactly the 64 digits: a digest file with anything more (a newline, a
  // file name) does not match.
  good = good && std::strlen(hash_device) == 64 && std::strcmp(hash_device, hash_server) == 0 &&
         size_of_file_v2(part.c_str()) == size;
  std::string shown_server = log_safe(hash_server);
  // The signature is fetched only after the digest and size passed.
  if (good && publisher_check(acc, name, part) != 0) good = false;
  if (!good) {
    QLOG_RED("Tải phiên bản RER mới thất bại: hash_device/hash_server: %s/%s\n", hash_device,
             shown_server.c_str());
    unlink(part.c_str());
    return -1;
  }
  // The program is made executable before the rename, so it is runnable as soon as it appears
  // under its final name.
  if (chmod(part.c_str(), 0755) != 0 || rename(part.c_str(), final_path.c_str()) != 0) {
    QLOG_RED("Cannot put %s in place\n", name);
    unlink(part.c_str());
    return -1;
  }
  sync_folder(qor_path(QOR_APP_DIR));
  // If the rows cannot be stored, the placed program is removed, so no unrecorded program stays
  // behind.
  if (store_firmware_rows(name, data_config.firm_cam) != 0) {
    unlink(final_path.c_str());
    return -1;
  }
  // A program fetched earlier since the start and never run is superseded.
  if (stored[0] != '\0' && std::strcmp(stored, data_config.firm_cam) != 0 &&
      firmware_name_safe(FIRMWARE_TYPE_CAMERA, stored))
    unlink(qor_path(std::string(QOR_APP_DIR) + stored).c_str());
  QLOG_GREEN("Tải phiên bản RER mới thành công: hash_device/hash_server: %s/%s\n", hash_device,
             shown_server.c_str());
  return 0;
}

bool display_push_ok(int rc, long http_code) {
  // Curl result 0 and HTTP 2xx; for example, a 404 answer counts as a failed push.
  return rc == 0 && http_code >= 200 && http_code < 300;
}

int update_display(const ftp_account& acc, const char* name) {
  int64_t size = probe_size(acc, name);
  if (size < 0) return -1;
  const std::string local = qor_path(std::string(QOR_TMP_DIR) + name);
  std::string shown = masked_ftp_command("--speed-limit 5120 --speed-time 10", acc, name,
                                         std::string(" -o ") + QOR_TMP_DIR + name);
  QLOG_PLAIN("Command update DOD: %s\n", shown.c_str());
  if (download(acc, name, local, size, kFtpSpeedLimit) != 0 ||
      size_of_file_v2(local.c_str()) != size) {
    QLOG_RED("Firmware DOD download err\n");
    unlink(local.c_str());
    return -1;
  }
  if (publisher_check(acc, name, local) != 0) {
    unlink(local.c_str());
    return -1;
  }
  const qor_settings& s = settings();
  // The display address comes from settings and is checked like an FTP host before it enters the
  // URL.
  if (!host_safe(s.display_address.c_str())) {
    QLOG_RED("Display unit address not acceptable\n");
    unlink(local.c_str());
    return -1;
  }
  const std::string base = "http://" + s.display_address + ":";
  char answer[1024] = "";
  long code = 0;
  int rc = http_push_file(base + std::to_string(s.display_transfer_port) +
                              "/api/TransferFile?Path=/customer/frontend.zip",
                          "file", local.c_str(), stall_of(kDisplaySpeedLimit), answer,
                          sizeof answer, &code);
  QLOG_PLAIN("Lệnh POST firmware sang DOD: exit code: %d - response: %s\n", rc,
             log_safe(answer).c_str());
  // The local package is removed whether the push succeeded or not.
  unlink(local.c_str());
  // Unpacking a package that did not arrive would reboot the unit for nothing.
  if (!display_push_ok(rc, code)) {
    QLOG_RED("Firmware DOD push failed (HTTP %ld)\n", code);
    return -1;
  }
  answer[0] = '\0';
  // The result of the command post is only logged; after a successful push the update counts as
  // done.
  rc = http_post_json(base + std::to_string(s.display_command_port) + "/api/command",
                      kDisplayCommand, kCommandMaxTimeS, answer, sizeof answer, &code);
  // The unit reboots while it runs the chain: a missing answer is normal.
  QLOG_PLAIN("Chuỗi các lệnh xử lý trên DOD: exit code: %d - response: %s\n", rc,
             log_safe(answer).c_str());
  return 0;
}

// One update; `display` selects the board the caller's type stands for.
int run_update(const ftp_account& acc, bool known_type, bool display, const char* name) {
  // Ports outside 1..65535 are refused. The user name needs at least one character, while the
  // password may be empty.
  if (!host_safe(acc.host.c_str()) || !account_text_safe(acc.user.c_str(), 1) ||
      !account_text_safe(acc.password.c_str(), 0) || acc.port <= 0 || acc.port > 65535) {
    QLOG_RED("Firmware server or account not acceptable, update refused\n");
    return -1;
  }
  const char* n = name != nullptr ? name : "";
  const char* marker = display ? "/QOR_" VERSION_MARK_DISPLAY : "/QOR_" VERSION_MARK_CAMERA;
  // The name must start with "/QOR_" followed by the selected board's marker. An unknown type
  // fails here whatever the name is.
  if (!known_type || std::strncmp(n, marker, std::strlen(marker)) != 0) {
    QLOG_RED("Firmware type and Firmware name NOT MATCH\n");
    return -1;
  }
  if (!firmware_name_safe(display ? FIRMWARE_TYPE_DISPLAY : FIRMWARE_TYPE_CAMERA, n)) {
    QLOG_RED("Firmware name %s not acceptable, update refused\n", log_safe(n).c_str());
    return -1;
  }
  return display ? update_display(acc, n) : update_camera(acc, n);
}

ftp_account user_account() {
  const qor_settings& s = settings();
  return ftp_account{s.ftp_server, s.ftp_port, s.ftp_user, s.ftp_password};
}

ftp_account admin_account(const firmware_admin_request& req) {
  // Host, user and password come from the request, but the port comes from settings.
  return ftp_account{req.host, settings().ftp_port, req.user, req.password};
}

int run_user(const char* name, uint8_t type) {
  bool known = type == FIRMWARE_TYPE_CAMERA || type == FIRMWARE_TYPE_DISPLAY;
  return run_update(user_account(), known, type == FIRMWARE_TYPE_DISPLAY, name);
}

int run_admin(const firmware_admin_request& req) {
  // Admin frames select the display board with FIRMWARE_ADMIN_TYPE_DISPLAY, not
  // FIRMWARE_TYPE_DISPLAY.
  bool known = req.type == FIRMWARE_TYPE_CAMERA || req.type == FIRMWARE_ADMIN_TYPE_DISPLAY;
  return run_update(admin_account(req), known, req.type == FIRMWARE_ADMIN_TYPE_DISPLAY, req.path);
}

// Heap-allocated by the start functions; the worker owns it once its thread starts and deletes it
// itself.
struct update_job {
  bool admin = false;
  firmware_admin_request req{};
  char name[128] = "";
  uint8_t type = 0;
  firmware_done_fn done = nullptr;
  void* arg = nullptr;
};

void* update_worker(void* p) {
  auto* job = static_cast<update_job*>(p);
  int rc = job->admin ? run_admin(job->req) : run_user(job->name, job->type);
  auto& flags = http_info.warning_status.type;
  if (rc == 0)
    flags.update_firmware_success = 1;
  else
    flags.update_firmware_error = 1;
  // done and arg are copied before the job is deleted; the password copy is wiped first.
  firmware_done_fn done = job->done;
  void* arg = job->arg;
  std::memset(job->req.password, 0, sizeof job->req.password);
  delete job;
  // The busy flag is released before the callback, so the callback can start another update.
  end_update();
  if (done != nullptr) done(rc, arg);
  return nullptr;
}

int start_job(update_job* job) {
  // A refused job is deleted here, so the caller never frees it.
  if (!begin_update()) {
    delete job;
    return -1;
  }
  http_info.warning_status.type.update_firmware_request = 1;
  // If the thread cannot start, the job is freed, the error flag is raised and the flag released,
  // leaving no update marked running.
  if (qor_thread_start("fw_update", update_worker, job) != 0) {
    QLOG_RED("Cannot start the firmware update\n");
    delete job;
    http_info.warning_status.type.update_firmware_error = 1;
    end_update();
    return -1;
  }
  return 0;
}

// Copies one length-prefixed text field of at most cap-1 bytes (and at least
// min_len) from body[*off]; no NUL inside.
bool take_text(const uint8_t* body, size_t n, size_t* off, char* dst, size_t cap, size_t min_len) {
  if (*off >= n) return false;
  // Layout is one length byte, then that many bytes. For example, 03 'a' 'b' 'c' yields "abc" and
  // advances off by 4. len >= cap is refused to leave room for the terminator.
  size_t len = body[(*off)++];
  if (len < min_len || len >= cap || len > n - *off) return false;
  if (std::memchr(body + *off, 0, len) != nullptr) return false;
  std::memcpy(dst, body + *off, len);
  dst[len] = '\0';
  *off += len;
  return true;
}

}  // namespace

int firmware_admin_parse(const uint8_t* frame, size_t len, firmware_admin_request* out) {
  if (out == nullptr) return -1;
  // Zeroed first, so a refused frame leaves no data from earlier calls.
  std::memset(out, 0, sizeof *out);
  // The body starts after a 13-byte header; bytes 1 and 2 must carry the fixed marker.
  constexpr size_t kStart = 13;
  if (frame == nullptr || len < kStart) return -1;
  if (frame[1] != 0x99 || frame[2] != 0x99) return -1;
  unsigned props = (static_cast<unsigned>(frame[3]) << 8) | frame[4];
  if ((props & 0x2000) != 0) return -1;  // subpackaged: the header is longer
  // The low 10 bits of the big-endian bytes 3-4 give the body length, at most 1023, and the body
  // must fit inside the frame.
  size_t n = props & 0x3FF;
  if (n > len - kStart) return -1;
  const uint8_t* body = frame + kStart;
  size_t off = 0;
  firmware_admin_request r{};
  // Body order: host, a 2-byte big-endian port, a type byte, then user, password and path.
  bool ok = take_text(body, n, &off, r.host, sizeof r.host, 1);
  if (ok && n - off >= 3) {
    r.port = static_cast<uint16_t>((body[off] << 8) | body[off + 1]);
    r.type = body[off + 2];
    off += 3;
  } else {
    ok = false;
  }
  ok = ok && take_text(body, n, &off, r.user, sizeof r.user, 1) &&
       take_text(body, n, &off, r.password, sizeof r.password, 0) &&
       take_text(body, n, &off, r.path, sizeof r.path, 1);
  // `out` is written only when every field parsed, and the local password copy is wiped either
  // way.
  if (ok) *out = r;
  std::memset(r.password, 0, sizeof r.password);
  return ok ? 0 : -1;
}

int firmware_update_by_user(const char* name, uint8_t type) {
  // Runs on the caller's thread while holding the busy flag.
  if (!begin_update()) return -1;
  int rc = run_user(name, type);
  end_update();
  return rc;
}

int firmware_update_by_admin(const firmware_admin_request& req) {
  if (!begin_update()) return -1;
  int rc = run_admin(req);
  end_update();
  return rc;
}

int firmware_update_by_admin(const uint8_t* frame, uint32_t len) {
  firmware_admin_request req;
  if (firmware_admin_parse(frame, len, &req) != 0) {
    QLOG_RED("Firmware update message not acceptable, update refused\n");
    return -1;
  }
  int rc = firmware_update_by_admin(req);
  // The parsed password copy is wiped once the update returns.
  std::memset(req.password, 0, sizeof req.password);
  return rc;
}

int firmware_update_start_user(const char* name, uint8_t type) {
  auto* job = new update_job;
  std::snprintf(job->name, sizeof job->name, "%s", name != nullptr ? name : "");
  // A longer name is no firmware name: keep it unmatchable rather than cut.
  if (name != nullptr && std::strlen(name) >= sizeof job->name) job->name[0] = '\0';
  job->type = type;
  return start_job(job);
}

int firmware_update_start_admin(const firmware_admin_request& req, firmware_done_fn done,
                                void* arg) {
  auto* job = new update_job;
  job->admin = true;
  job->req = req;
  job->done = done;
  job->arg = arg;
  return start_job(job);
}

int firmware_update_start_admin(const uint8_t* frame, uint32_t len, firmware_done_fn done,
                                void* arg) {
  firmware_admin_request req;
  if (firmware_admin_parse(frame, len, &req) != 0) {
    QLOG_RED("Firmware update message not acceptable, update refused\n");
    return -1;
  }
  int rc = firmware_update_start_admin(req, done, arg);
  std::memset(req.password, 0, sizeof req.password);
  // -1 means the frame was refused; 1 means it parsed but the update could not start.
  return rc == 0 ? 0 : 1;
}

bool firmware_update_running() {
  return g_busy;
}
