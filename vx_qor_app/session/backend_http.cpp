/*
 * Sends backend HTTP requests through libcurl and either copies the answer body into a caller
 * buffer or streams it into a temporary file that is renamed over the destination. backend_perform
 * and backend_download_url take the calling thread's reused easy handle, set the URL and limits
 * through apply_limits, attach a write callback (text_write or file_write) with its sink, perform,
 * read the status, then reset the handle. Two process-wide atomic hooks are read on every call: a
 * limits observer told the limits before each network transfer, and an answer source that, when
 * set, replaces the network and feeds its body through the same sinks.
 */
#include "session/backend_http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/settings.h"

namespace {

// An answer larger than the buffer is read on only this far, then dropped.
constexpr size_t kDrainLimit = 1 << 20;
// A download larger than this is refused (a picture is a few hundred KiB).
constexpr size_t kDownloadLimit = 64u << 20;

// Sink for text_write: at most cap bytes are kept in out, len counts bytes kept and seen counts
// every byte delivered, kept or not; with out null only seen grows.
struct text_sink {
  char* out;
  size_t cap;  // bytes that may be kept (buffer size - 1)
  size_t len;
  size_t seen;
};

// Keeps whatever still fits and writes a NUL after each chunk, so out is a terminated string at
// every point. Returning 0 instead of bytes makes libcurl end the transfer with a write error.
// Example: cap 99 and a 2 MiB answer keep 99 bytes, and once seen passes 99 + 1048576 the transfer
// stops.
size_t text_write(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<text_sink*>(user);
  size_t bytes = size * n;
  if (s->out != nullptr && s->len < s->cap) {
    size_t take = bytes < s->cap - s->len ? bytes : s->cap - s->len;
    std::memcpy(s->out + s->len, data, take);
    s->len += take;
    s->out[s->len] = '\0';
  }
  s->seen += bytes;
  if (s->seen > s->cap + kDrainLimit) return 0;  // ends the transfer
  return bytes;
}

struct file_sink {
  int fd;
  size_t len;
};

// Refuses a whole chunk that would take the file past kDownloadLimit, loops over short writes and
// retries on EINTR; any other write failure returns 0, which libcurl reports as a write error and
// backend_download_url treats as a failed download.
size_t file_write(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<file_sink*>(user);
  size_t bytes = size * n;
  if (s->len + bytes > kDownloadLimit) return 0;
  size_t done = 0;
  while (done < bytes) {
    ssize_t w = write(s->fd, data + done, bytes - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return 0;
    done += static_cast<size_t>(w);
  }
  s->len += bytes;
  return bytes;
}

// One handle per thread: keeps the connection to the backend open between calls.
CURL* thread_handle() {
  // The thread_local holder cleans up the handle when its thread exits. A reused handle is reset
  // so the previous call's options do not carry over, while libcurl keeps its connection cache
  // across the reset.
  thread_local struct holder {
    CURL* h = nullptr;
    ~holder() {
      if (h != nullptr) curl_easy_cleanup(h);
    }
  } hold;
  if (hold.h == nullptr)
    hold.h = curl_easy_init();
  else
    curl_easy_reset(hold.h);
  return hold.h;
}

std::atomic<backend_limits_observer> g_limits_observer{nullptr};
std::atomic<backend_answer_source> g_answer_source{nullptr};

// Turns the call's options into a backend_limits, sets only the non-zero ones and reports them to
// the observer. Example: a download passes max_time_s 0 and speed_limit true, giving no
// whole-transfer timeout, an abort below 1024 bytes/s for 10 s, and 10 s to connect.
void apply_limits(CURL* h, const std::string& url, int max_time_s, bool speed_limit) {
  backend_limits l;
  if (max_time_s > 0) l.timeout_s = max_time_s;
  if (speed_limit) {
    l.low_speed_limit = 1024;
    l.low_speed_time_s = 10;
    // The stall limit only covers the transfer; bound the connection set-up too.
    l.connect_timeout_s = 10;
  }
  // Keeps libcurl from using signals for its timeouts, since several threads may run transfers at
  // once.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  if (l.timeout_s > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT, l.timeout_s);
  if (l.low_speed_limit > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, l.low_speed_limit);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, l.low_speed_time_s);
  }
  if (l.connect_timeout_s > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, l.connect_timeout_s);
  if (backend_limits_observer obs = g_limits_observer.load()) obs(url, l);
}

}  // namespace

void backend_set_limits_observer(backend_limits_observer observer) {
  g_limits_observer.store(observer);
}

void backend_set_answer_source(backend_answer_source source) {
  g_answer_source.store(source);
}

std::string backend_url(const char* path) {
  return settings().backend_base_url + (path != nullptr ? path : "");
}

// Every byte other than letters, digits and - . _ ~ becomes %XX in upper-case hex, each byte of a
// multi-byte UTF-8 character on its own; a null input gives an empty string. Example: a space is
// 0x20, so "a b" becomes "a%20b".
std::string backend_url_escape(const char* s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  if (s == nullptr) return out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p != 0; ++p) {
    unsigned char c = *p;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

int backend_perform(const backend_call& call, char* out, unsigned out_size, long* http_code) {
  // Clearing out and the status first means a call that fails before any answer leaves an empty
  // string and status 0.
  if (out != nullptr && out_size > 0) out[0] = '\0';
  if (http_code != nullptr) *http_code = 0;
  // cap leaves room for the NUL: out_size 1 keeps no text but still yields a terminated empty
  // string.
  text_sink sink{out, out_size > 0 ? out_size - 1u : 0u, 0, 0};
  if (out == nullptr || out_size == 0) sink.out = nullptr;
  // With an answer source set the network is not touched; its body goes through text_write for the
  // same truncation.
  if (backend_answer_source src = g_answer_source.load()) {
    std::string body;
    long code = 0;
    int rc = src(call, &body, &code);
    text_write(body.data(), 1, body.size(), &sink);
    if (http_code != nullptr) *http_code = code;
    return rc;
  }
  CURL* h = thread_handle();
  if (h == nullptr) return CURLE_FAILED_INIT;
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  apply_limits(h, call.url, call.max_time_s, call.speed_limit);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, text_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

  // The header list and mime structure must outlive curl_easy_perform; they are freed only after
  // the reset below.
  curl_slist* headers = nullptr;
  for (const auto& hd : call.headers) headers = curl_slist_append(headers, hd.c_str());
  if (headers != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  curl_mime* mime = nullptr;
  // A non-empty form takes precedence over post and body; file parts are given by path and read by
  // libcurl during the transfer.
  if (!call.form.empty()) {
    mime = curl_mime_init(h);
    for (const auto& part : call.form) {
      curl_mimepart* mp = curl_mime_addpart(mime);
      curl_mime_name(mp, part.name.c_str());
      if (part.is_file)
        curl_mime_filedata(mp, part.value.c_str());
      else
        curl_mime_data(mp, part.value.data(), part.value.size());
    }
    curl_easy_setopt(h, CURLOPT_MIMEPOST, mime);
  } else if (call.post) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // POSTFIELDS does not copy, so call.body must stay unchanged until perform returns; the
    // explicit size lets a body containing NUL bytes go out whole.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }

  CURLcode rc = curl_easy_perform(h);
  if (http_code != nullptr) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, http_code);
  // The options point into this call's data: drop them before it goes away.
  curl_easy_reset(h);
  if (mime != nullptr) curl_mime_free(mime);
  if (headers != nullptr) curl_slist_free_all(headers);
  return static_cast<int>(rc);
}

int backend_post_json(const char* path, const std::string& body, int max_time_s, char* out,
                      unsigned out_size) {
  backend_call c;
  c.url = backend_url(path);
  c.headers = {"Content-Type: application/json"};
  c.body = body;
  c.max_time_s = max_time_s;
  return backend_perform(c, out, out_size);
}

// The mkstemp file sits beside dest, so the final rename replaces dest in one step and any failure
// leaves dest as it was.
int backend_download_url(const std::string& url, const char* dest) {
  if (dest == nullptr || *dest == '\0') return -1;
  std::string tmp = std::string(dest) + ".part.XXXXXX";
  int fd = mkstemp(tmp.data());
  if (fd < 0) return -1;
  // mkstemp creates the file with mode 0600; the renamed file keeps whatever mode is set here.
  fchmod(fd, 0644);

  CURL* h = thread_handle();
  if (h == nullptr) {
    close(fd);
    unlink(tmp.c_str());
    return -1;
  }
  file_sink sink{fd, 0};
  int rc = CURLE_OK;
  long code = 0;
  if (backend_answer_source src = g_answer_source.load()) {
    backend_call call;
    call.post = false;
    call.url = url;
    std::string body;
    rc = src(call, &body, &code);
    // A source body meets the same size limit as network data; a short write counts as a write
    // error.
    if (rc == CURLE_OK && file_write(body.data(), 1, body.size(), &sink) != body.size())
      rc = CURLE_WRITE_ERROR;
  } else {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    apply_limits(h, url, 0, true);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, file_write);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_reset(h);
  }

  bool ok = rc == CURLE_OK && code >= 200 && code < 300;
  // close can report a deferred write error, so its result decides success too.
  if (close(fd) != 0) ok = false;
  if (ok && rename(tmp.c_str(), dest) == 0) return 0;
  // Every failure path removes the temporary file.
  unlink(tmp.c_str());
  return -1;
}

int backend_download(const char* path, const char* id, const char* dest) {
  // Escaping keeps id a single path segment: "a/b" becomes "a%2Fb".
  return backend_download_url(backend_url(path) + "/" + backend_url_escape(id), dest);
}
