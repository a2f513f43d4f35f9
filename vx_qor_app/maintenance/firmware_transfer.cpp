/*
 * Runs the firmware transfers with libcurl easy handles. Each call builds a handle and points
 * libcurl's write callback at a sink: either a file descriptor with a size cap, or the caller's
 * buffer, which is kept terminated. The FTP fetches and the file push also install a progress
 * callback that aborts on a stall. Each call then performs the transfer, cleans up and returns the
 * libcurl result code. ftp_handle sets what all FTP transfers share, and the sinks and stall watch
 * live on the caller's stack only for the duration of curl_easy_perform.
 */
#include "maintenance/firmware_transfer.h"

#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "qor_clock.h"

namespace {

// Atomic, so any thread may read or set it; a non-positive value passed to the setter is replaced
// by 10000.
std::atomic<int64_t> g_window_ms{10000};

// Stall watch on the monotonic clock; called by libcurl about once a second
// and whenever data moves.
struct stall_watch {
  stall_limit lim;
  // Start of the current window on qor_mono_ms, and the bytes moved (down plus up) at that start.
  int64_t window_start = 0;
  curl_off_t window_bytes = 0;
};

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* w = static_cast<stall_watch*>(user);
  // A zero or negative rate or window turns the check off.
  if (w->lim.bytes_per_s <= 0 || w->lim.window_ms <= 0) return 0;
  int64_t now = qor_mono_ms();
  curl_off_t moved = dlnow + ulnow;
  // Nothing is judged inside a window. Once the window has run out, the bytes moved since its
  // start must reach bytes_per_s x window_ms / 1000; for example, 1000 B/s over 10000 ms needs
  // 10000 bytes. If they do, a new window starts from now.
  if (now - w->window_start < w->lim.window_ms) return 0;
  curl_off_t need = static_cast<curl_off_t>(w->lim.bytes_per_s) * w->lim.window_ms / 1000;
  // A nonzero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
  if (moved - w->window_bytes < need) return 1;  // aborts the transfer
  w->window_start = now;
  w->window_bytes = moved;
  return 0;
}

void watch_stalls(CURL* h, stall_watch* w) {
  // The first window counts from here, just before the transfer starts. NOPROGRESS must be
  // cleared, or libcurl never calls the callback.
  w->window_start = qor_mono_ms();
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, w);
}

struct fd_sink {
  int fd;
  int64_t max;
  int64_t len;
};

size_t fd_write(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<fd_sink*>(user);
  size_t bytes = size * n;
  // A chunk that would pass max is refused whole, with none of it written. For example, with max
  // 100 and len 90, a 20-byte chunk returns 0, which libcurl treats as a write error.
  if (s->len + static_cast<int64_t>(bytes) > s->max) return 0;
  size_t done = 0;
  // Loops over short writes and retries on EINTR; any other error, or a zero-byte write, fails the
  // chunk.
  while (done < bytes) {
    ssize_t w = write(s->fd, data + done, bytes - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 0;
    done += static_cast<size_t>(w);
  }
  s->len += static_cast<int64_t>(bytes);
  return bytes;
}

struct mem_sink {
  char* out;
  size_t cap;  // bytes that may be kept
  size_t len;
  bool overflow;
};

// Keeps what fits; `strict` sinks fail the transfer when more arrives.
size_t mem_write_impl(char* data, size_t bytes, mem_sink* s, bool strict) {
  // cap is out_size-1, so a slot for the terminator at out[len] always remains. For example, with
  // cap 9, len 6 and 5 bytes arriving, 3 are kept, len becomes 9 and overflow is set.
  size_t room = s->cap - s->len;
  size_t take = bytes < room ? bytes : room;
  // With no buffer, cap is 0, nothing is kept, and any data marks an overflow.
  if (s->out != nullptr && take > 0) {
    std::memcpy(s->out + s->len, data, take);
    s->len += take;
    s->out[s->len] = '\0';
  }
  if (take < bytes) {
    s->overflow = true;
    // Returning less than was offered makes libcurl fail the transfer. The lenient sink returns
    // the full count instead, so the excess is dropped and the transfer still succeeds.
    if (strict) return 0;
  }
  return bytes;
}

size_t mem_write_strict(char* data, size_t size, size_t n, void* user) {
  return mem_write_impl(data, size * n, static_cast<mem_sink*>(user), true);
}

size_t mem_write_lenient(char* data, size_t size, size_t n, void* user) {
  return mem_write_impl(data, size * n, static_cast<mem_sink*>(user), false);
}

CURL* ftp_handle(const ftp_account& acc, const char* path) {
  CURL* h = curl_easy_init();
  if (h == nullptr) return nullptr;
  std::string url = ftp_url(acc, path);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Limited to FTP, with user and password passed as options rather than in the URL. NOSIGNAL
  // keeps libcurl from using signals for its timeouts, as needed when it runs on threads.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "ftp");
  curl_easy_setopt(h, CURLOPT_USERNAME, acc.user.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, acc.password.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
  return h;
}

void start_sink(char* out, size_t out_size, mem_sink* s) {
  // An out_size of 0 leaves no buffer at all, so not even the terminator is written.
  s->out = out_size > 0 ? out : nullptr;
  s->cap = out_size > 0 ? out_size - 1 : 0;
  s->len = 0;
  s->overflow = false;
  if (s->out != nullptr) s->out[0] = '\0';
}

}  // namespace

void firmware_transfer_set_window_ms(int64_t window_ms) {
  g_window_ms = window_ms > 0 ? window_ms : 10000;
}

int64_t firmware_transfer_window_ms() {
  return g_window_ms;
}

std::string ftp_url(const ftp_account& acc, const char* path) {
  return "ftp://" + acc.host + ":" + std::to_string(acc.port) + (path != nullptr ? path : "");
}

int64_t ftp_probe_size(const ftp_account& acc, const char* path, int max_time_s) {
  CURL* h = ftp_handle(acc, path);
  if (h == nullptr) return -1;
  // NOBODY makes libcurl ask only for the file's details, not its contents.
  curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  // The size and date lines libcurl hands over: not wanted here.
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t n, void*) { return size * n; });
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(max_time_s));
  CURLcode rc = curl_easy_perform(h);
  curl_off_t size = -1;
  // CONTENT_LENGTH_DOWNLOAD_T is -1 when the server gave no size, so that case also returns -1.
  if (rc == CURLE_OK) curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
  curl_easy_cleanup(h);
  return rc == CURLE_OK ? static_cast<int64_t>(size) : -1;
}

int ftp_fetch_to_fd(const ftp_account& acc, const char* path, int fd, int64_t max_bytes,
                    const stall_limit& stall, int64_t* written) {
  // *written is set even when the transfer fails, so the caller sees how much reached fd.
  if (written != nullptr) *written = 0;
  CURL* h = ftp_handle(acc, path);
  if (h == nullptr) return CURLE_FAILED_INIT;
  fd_sink sink{fd, max_bytes, 0};
  stall_watch watch{stall};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, fd_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  watch_stalls(h, &watch);
  CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  if (written != nullptr) *written = sink.len;
  return static_cast<int>(rc);
}

int ftp_fetch_small(const ftp_account& acc, const char* path, char* out, size_t out_size,
                    const stall_limit& stall, size_t* len) {
  if (len != nullptr) *len = 0;
  mem_sink sink{};
  // The sink is prepared before the handle, so out holds a terminated empty string even when
  // curl_easy_init fails.
  start_sink(out, out_size, &sink);
  CURL* h = ftp_handle(acc, path);
  if (h == nullptr) return CURLE_FAILED_INIT;
  stall_watch watch{stall};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, mem_write_strict);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  watch_stalls(h, &watch);
  CURLcode rc = curl_easy_perform(h);
  curl_easy_cleanup(h);
  if (len != nullptr) *len = sink.len;
  return static_cast<int>(rc);
}

int http_push_file(const std::string& url, const char* field, const char* file,
                   const stall_limit& stall, char* answer, size_t answer_size, long* http_code) {
  if (http_code != nullptr) *http_code = 0;
  mem_sink sink{};
  start_sink(answer, answer_size, &sink);
  CURL* h = curl_easy_init();
  if (h == nullptr) return CURLE_FAILED_INIT;
  // The mime structure is tied to h and is freed only after the handle is cleaned up. If
  // curl_mime_filedata fails, nothing is sent, its error is returned and http_code stays 0.
  curl_mime* mime = curl_mime_init(h);
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, field);
  CURLcode rc = curl_mime_filedata(part, file);
  if (rc == CURLE_OK) {
    stall_watch watch{stall};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, mem_write_lenient);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    watch_stalls(h, &watch);
    rc = curl_easy_perform(h);
    if (http_code != nullptr) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, http_code);
  }
  curl_easy_cleanup(h);
  curl_mime_free(mime);
  return static_cast<int>(rc);
}

int http_post_json(const std::string& url, const std::string& body, int max_time_s, char* answer,
                   size_t answer_size, long* http_code) {
  if (http_code != nullptr) *http_code = 0;
  mem_sink sink{};
  start_sink(answer, answer_size, &sink);
  CURL* h = curl_easy_init();
  if (h == nullptr) return CURLE_FAILED_INIT;
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // This call has no stall watch; instead, the whole transfer is cut off after max_time_s.
  curl_easy_setopt(h, CURLOPT_TIMEOUT, static_cast<long>(max_time_s));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // POSTFIELDS does not copy the body; libcurl reads it from body during curl_easy_perform, which
  // body outlives.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, mem_write_lenient);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(h);
  if (http_code != nullptr) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, http_code);
  curl_easy_cleanup(h);
  // The header list is freed only after cleanup, since the handle refers to it until then.
  curl_slist_free_all(headers);
  return static_cast<int>(rc);
}
