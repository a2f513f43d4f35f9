/*
 * Decides which IPv4 peers may connect, finds where an HTTP request ends, reads one request under
 * a time and size bound, and refuses an oversized one without a reset. qor_http_read_request
 * loops: it asks qor_http_request_state (built on qor_http_header_end and the Content-Length scan)
 * whether the bytes so far make a whole request, and otherwise polls in 50 ms slices and receives
 * more. qor_http_refuse sends the reply, half-closes, drains input and closes. qor_peer_refused
 * keeps a process-wide, mutex-guarded set of (service, address) pairs so each refusal is logged
 * once.
 */
#include "core/http_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>
#include <utility>

#include "core/mdvr_debug.h"
#include "qor_clock.h"

namespace {

// Poll slices: a deadline on a stepped clock is noticed within one slice.
constexpr int kSliceMs = 50;

// Value of the Content-Length header in the header block, -1 without one.
long content_length(const char* head, size_t len) {
  // The scan starts after the first LF, so the request line is never taken as a header, and each
  // name is compared lowercased, so "CONTENT-LENGTH:" matches too.
  static const char name[] = "content-length:";
  const size_t nl = sizeof name - 1;
  for (size_t pos = 0; pos < len;) {
    const char* lf = static_cast<const char*>(std::memchr(head + pos, '\n', len - pos));
    if (lf == nullptr) break;
    pos = static_cast<size_t>(lf - head) + 1;
    // Fewer bytes left than the name's length means neither this line nor any later one can match.
    if (len - pos < nl) break;
    bool match = true;
    for (size_t i = 0; i < nl && match; ++i)
      match = std::tolower(static_cast<unsigned char>(head[pos + i])) == name[i];
    if (!match) continue;
    size_t v = pos + nl;
    while (v < len && (head[v] == ' ' || head[v] == '\t')) ++v;
    // Capped so that it fits a long where long is 32-bit: a huge length must stay huge.
    constexpr unsigned long long cap =
        std::min<unsigned long long>(1ull << 40, std::numeric_limits<long>::max());
    unsigned long long n = 0;
    // A header with no digits after its blanks counts as absent, so the request has no body.
    if (v >= len || !std::isdigit(static_cast<unsigned char>(head[v]))) return -1;
    // Digits stop once n reaches cap: fourteen nines stop after thirteen, at 9999999999999, which
    // the return clamps to cap.
    while (v < len && std::isdigit(static_cast<unsigned char>(head[v])) && n < cap)
      n = n * 10 + static_cast<unsigned>(head[v++] - '0');
    return static_cast<long>(n > cap ? cap : n);
  }
  return -1;
}

// The set is bounded to 256 pairs by qor_peer_refused.
struct refusals {
  std::mutex m;
  std::set<std::pair<std::string, uint32_t>> logged;
};

refusals& refused() {
  static refusals r;
  return r;
}

}  // namespace

// Returns 1 at the first matching item; an item with a bad prefix or address is skipped, not
// fatal, and an empty list yields 0.
int qor_peer_allowed(const char* allowed, uint32_t addr) {
  if (allowed == nullptr) return 0;
  std::string list = allowed;
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string item =
        list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    // Setting start past the end ends the loop after the last item, including an empty one after a
    // trailing comma.
    start = comma == std::string::npos ? list.size() + 1 : comma + 1;
    size_t a = item.find_first_not_of(" \t");
    size_t b = item.find_last_not_of(" \t");
    if (a == std::string::npos) continue;
    item = item.substr(a, b - a + 1);
    int bits = 32;
    size_t slash = item.find('/');
    if (slash != std::string::npos) {
      const char* p = item.c_str() + slash + 1;
      char* end = nullptr;
      long v = std::strtol(p, &end, 10);
      if (end == p || *end != '\0' || v < 0 || v > 32) continue;
      bits = static_cast<int>(v);
      item.resize(slash);
    }
    in_addr net{};
    if (inet_pton(AF_INET, item.c_str(), &net) != 1) continue;
    uint32_t mask = bits == 0 ? 0u : 0xFFFFFFFFu << (32 - bits);
    // The listed network is converted to host order to compare with addr, which is already in host
    // order.
    if ((ntohl(net.s_addr) & mask) == (addr & mask)) return 1;
  }
  return 0;
}

void qor_peer_refused(const char* service, uint32_t addr) {
  refusals& r = refused();
  {
    std::lock_guard<std::mutex> g(r.m);
    // Once 256 pairs are held no new one is logged, and a pair already held returns without
    // logging.
    if (r.logged.size() >= 256 || !r.logged.emplace(service, addr).second) return;
  }
  in_addr a{};
  a.s_addr = htonl(addr);
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a, ip, sizeof ip);
  // A line dropped because another thread was logging is not "logged": the
  // next refusal of the address tries again.
  if (QLOG_YELLOW("%s: Từ chối kết nối từ %s\n", service, ip) == 0) {
    std::lock_guard<std::mutex> g(r.m);
    r.logged.erase({service, addr});
  }
}

size_t qor_http_header_end(const char* text, size_t len) {
  if (text == nullptr) return 0;
  // At each LF a blank line ends the block: "GET / HTTP/1.0\r\n\r\n" has its LF at 15 followed by
  // CR LF, so 18 is returned.
  for (size_t i = 0; i < len; ++i) {
    if (text[i] != '\n') continue;
    if (i + 1 < len && text[i + 1] == '\n') return i + 2;
    if (i + 2 < len && text[i + 1] == '\r' && text[i + 2] == '\n') return i + 3;
    // No earlier LF means this LF ends the request line.
    if (std::memchr(text, '\n', i) == nullptr) {
      // The request line: without an HTTP version it is a simple request.
      size_t line = i > 0 && text[i - 1] == '\r' ? i - 1 : i;
      static const char version[] = " HTTP/";
      bool has_version = false;
      // " HTTP/" is searched only within the request line, without its CR.
      for (size_t k = 0; k + sizeof version - 1 <= line && !has_version; ++k)
        has_version = std::memcmp(text + k, version, sizeof version - 1) == 0;
      // "GET /path\n" returns 10: nothing after the line is read as a header.
      if (!has_version) return i + 1;
    }
  }
  return 0;
}

int qor_http_request_state(const char* text, size_t len, size_t limit, size_t* total) {
  size_t he = qor_http_header_end(text, len);
  // Without a header end only the bytes seen so far count against the limit.
  if (he == 0) return len > limit ? QOR_HTTP_TOO_LARGE : QOR_HTTP_INCOMPLETE;
  long cl = content_length(text, he);
  // An absent length adds no body; with a header end at 100 and Content-Length 50, need is 150,
  // and a limit of 120 refuses before the body arrives.
  size_t need = he + static_cast<size_t>(cl > 0 ? cl : 0);
  if (need > limit) return QOR_HTTP_TOO_LARGE;
  if (len < need) return QOR_HTTP_INCOMPLETE;
  // total can be below len when further bytes arrived after the request; the caller trims them.
  if (total != nullptr) *total = need;
  return QOR_HTTP_COMPLETE;
}

int qor_http_read_request(int fd, std::string& out, int timeout_ms, size_t limit) {
  out.clear();
  const int64_t deadline = qor_mono_ms() + timeout_ms;
  char chunk[16384];
  for (;;) {
    size_t total = 0;
    int st = qor_http_request_state(out.data(), out.size(), limit, &total);
    if (st == QOR_HTTP_TOO_LARGE) return QOR_HTTP_TOO_LARGE;
    if (st == QOR_HTTP_COMPLETE) {
      out.resize(total);
      return QOR_HTTP_COMPLETE;
    }
    int64_t left = deadline - qor_mono_ms();
    // Time out returns what arrived as COMPLETE; the caller decides whether it is usable.
    if (left <= 0) return QOR_HTTP_COMPLETE;
    pollfd p{fd, POLLIN, 0};
    // At most one 50 ms slice per poll, so the deadline is seen even if the clock steps.
    int r = poll(&p, 1, static_cast<int>(left < kSliceMs ? left : kSliceMs));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return QOR_HTTP_COMPLETE;
    if (r == 0) continue;
    size_t want = sizeof chunk;
    // At this point out.size() is at most limit, since a longer buffer is already TOO_LARGE or
    // COMPLETE; reading up to limit+1 bytes lets one extra byte trigger TOO_LARGE.
    if (want > limit + 1 - out.size()) want = limit + 1 - out.size();
    ssize_t n = recv(fd, chunk, want, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero means the peer closed its side; a read error also ends with what arrived.
    if (n <= 0) return QOR_HTTP_COMPLETE;
    out.append(chunk, static_cast<size_t>(n));
  }
}

void qor_http_refuse(int fd, const char* reply, size_t len) {
  size_t off = 0;
  while (off < len) {
    // MSG_NOSIGNAL turns a vanished client into an error return instead of SIGPIPE.
    ssize_t n = send(fd, reply + off, len - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  // Closing a socket with unread input makes TCP send a reset that can discard the reply at the
  // client, so the write side is closed first and pending input is read away.
  shutdown(fd, SHUT_WR);
  const int64_t deadline = qor_mono_ms() + QOR_HTTP_DRAIN_MS;
  size_t drained = 0;
  char sink[16384];
  while (drained < QOR_HTTP_DRAIN_BYTES) {
    int64_t left = deadline - qor_mono_ms();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left < kSliceMs ? left : kSliceMs));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    if (r == 0) continue;
    // MSG_DONTWAIT keeps a readiness that turns out empty from blocking past the deadline.
    ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // the client closed its side: nothing left to reset
    drained += static_cast<size_t>(n);
  }
  // fd is closed on every path: the caller must not use it afterwards.
  close(fd);
}
