// Uploads (day logs, a session's report and log) and the picture download by URL.
#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
// OpenCV's headers use enum arithmetic that C++20 flags.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-enum-enum-conversion"
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#pragma GCC diagnostic pop

#include "core/file_function.h"
#include "core/log_storage.h"
#include "core/mdvr_debug.h"
#include "core/variable_mdvr.h"
#include "device_api/api_image.h"
#include "device_api/api_status_group.h"
#include "qor_root.h"
#include "session/backend_client.h"
#include "session/session_paths.h"

namespace {

// ---- day logs --------------------------------------------------------------------

std::string day_log(int mday, const char* name) {
  return qor_path(QOR_STORAGE_DIR) + "/log/day" + std::to_string(mday) + "/" + name;
}

// The RAM logs go to today's day files (and the open session's log) through
// the card thread's own flush, under its lock: no line is lost or filed twice
// when both run at once.
void api_upload_flush_ram_logs() {
  log_storage_flush(log_flush_input_now());
}

}  // namespace

void api_upload_log(api_request& req) {
  const int mday = time_rtc.get().tm_mday;
  api_upload_flush_ram_logs();
  // The day files that exist, each whole; success only when all of them arrived.
  int rc = -1;
  bool sent = false;
  for (const char* name : {"log_main.txt", "log_ssd.txt"}) {
    const std::string path = day_log(mday, name);
    if (access(path.c_str(), R_OK) != 0) continue;
    int one = http_upload_files_log(path.c_str());
    if (!sent || rc == 1) rc = one;
    sent = true;
  }
  api_body_status(req, rc);
}

namespace {

// A decimal number of at most 4 digits within [lo, hi], else -1.
int number_in(const char* s, int lo, int hi) {
  if (s == nullptr || *s == '\0' || std::strlen(s) > 4) return -1;
  int v = 0;
  for (const char* p = s; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return -1;
    v = v * 10 + (*p - '0');
  }
  return v >= lo && v <= hi ? v : -1;
}

struct upload_kind {
  const char* ext;
  const char* log_line;
  const char* ok;
  const char* failed;
};

const upload_kind kReport = {"csv", "Đẩy báo cáo %s lên server\n",
                             "Đẩy báo cáo phiên học %s lên server thành công",
                             "Đẩy báo cáo phiên học %s lên server thất bại"};
const upload_kind kSessionLog = {"txt", "Đẩy log %s lên server\n",
                                 "Đẩy log phiên học %s lên server thành công",
                                 "Đẩy log phiên học %s lên server thất bại"};

void upload_session_file(api_request& req, const upload_kind& k) {
  char year[8], month[4], day[4], user[64], session[64];
  api_param(req, "year", year, sizeof year);
  api_param(req, "month", month, sizeof month);
  api_param(req, "day", day, sizeof day);
  api_param(req, "userCode", user, sizeof user);
  api_param(req, "sessionId", session, sizeof session);
  char message[160];
  // Folders are built only from a real date and codes that may name a folder.
  int y = number_in(year, 2000, 2099), m = number_in(month, 1, 12), d = number_in(day, 1, 31);
  if (y < 0 || m < 0 || d < 0 || !session_code_valid(user) || !session_code_valid(session)) {
    std::snprintf(message, sizeof message, k.failed, session);
    char shown[512];
    std::snprintf(shown, sizeof shown, k.failed, api_log_text(session).c_str());
    QLOG_PLAIN("%s\n", shown);
    api_body_status_message(req, 0, message);
    return;
  }
  char path[512];
  std::snprintf(path, sizeof path, "%s/qor/%d/%d/%d/%s/%s/%s_%s.%s",
                qor_path(QOR_STORAGE_DIR).c_str(), y, m, d, user, session, user, session, k.ext);
  QLOG_PLAIN(k.log_line, path);
  int rc = http_upload_files_log(path);
  std::snprintf(message, sizeof message, rc == 1 ? k.ok : k.failed, session);
  QLOG_PLAIN("%s\n", message);
  api_body_status_message(req, rc, message);
}

}  // namespace

void api_upload_report(api_request& req) {
  upload_session_file(req, kReport);
}
void api_upload_session_log(api_request& req) {
  upload_session_file(req, kSessionLog);
}

// ---- picture by URL ----------------------------------------------------------------

namespace {

constexpr long kDownloadTimeoutS = 10;
constexpr curl_off_t kDownloadMaxBytes = 8 << 20;  // far above any picture the display shows

struct file_sink {
  FILE* f = nullptr;
  curl_off_t written = 0;
};

size_t to_file(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<file_sink*>(user);
  size_t len = size * n;
  if (s->written + static_cast<curl_off_t>(len) > kDownloadMaxBytes) return 0;  // aborts
  if (std::fwrite(p, 1, len, s->f) != len) return 0;
  s->written += static_cast<curl_off_t>(len);
  return len;
}

// Fetches an http or https URL (redirects only to those, at most 3) into the
// open file. 0 after a complete 2xx transfer within the size cap and time-out.
int fetch_picture(const char* url, FILE* f) {
  CURL* h = curl_easy_init();
  if (h == nullptr) return -1;
  file_sink sink;
  sink.f = f;
  curl_easy_setopt(h, CURLOPT_URL, url);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 3L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kDownloadTimeoutS);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, kDownloadMaxBytes);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, to_file);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  return rc == CURLE_OK && status >= 200 && status < 300 ? 0 : -1;
}

bool decodes_as_picture(const std::string& path) {
  // The size comes from the header first: a small file may claim a picture
  // that would take the board's whole memory to decode.
  if (!api_image_size_ok(path.c_str())) return false;
  cv::Mat m = cv::imread(path, cv::IMREAD_UNCHANGED);
  return !m.empty();
}

}  // namespace

void api_download_image(api_request& req) {
  cJSON* body = api_parse_json_body(req);
  const cJSON* url = cJSON_GetObjectItemCaseSensitive(body, "url");
  std::string path = qor_path(QOR_TMP_DIR) + "/DownloadImageFromServer.XXXXXX";
  bool ok = false;
  if (cJSON_IsString(url) && url->valuestring[0] != '\0') {
    int fd = mkstemp(path.data());
    FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (f == nullptr && fd >= 0) close(fd);
    if (f != nullptr) {
      int rc = fetch_picture(url->valuestring, f);
      ok = std::fclose(f) == 0 && rc == 0 && decodes_as_picture(path);
    }
  }
  cJSON_Delete(body);
  if (ok) {
    api_reply_file(req, path.c_str());
  } else {
    const char* msg = "Không tồn tại ảnh này";
    api_body_status_message(req, 0, msg);
    QLOG_PLAIN("%s: %s\n", msg, path.c_str());
  }
  unlink(path.c_str());
}
