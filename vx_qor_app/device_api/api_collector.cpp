#include "device_api/api_collector.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "core/http_peer.h"
#include "core/mdvr_debug.h"
#include "qor_clock.h"

namespace {

const char kTooLarge[] =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain\r\nContent-Length: 21\r\n\r\n"
    "413 Payload Too Large";

// Deadlines are on the monotonic clock of the board; a stepped clock is seen
// within one slice.
constexpr int kSliceMs = 50;

}  // namespace

api_collector::api_collector(int listen_fd, std::string allowed, int timeout_ms, size_t limit,
                             const char* service)
    : listen_fd_(listen_fd),
      allowed_(std::move(allowed)),
      timeout_ms_(timeout_ms),
      limit_(limit),
      service_(service != nullptr ? service : ""),
      epoll_fd_(epoll_create1(EPOLL_CLOEXEC)) {
  // A client that stops reading must not hold the handler for long. Accepted
  // sockets inherit the limit from the listener: one call instead of one per
  // connection.
  timeval tv{5, 0};
  setsockopt(listen_fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  watch_listener();
}

api_collector::~api_collector() {
  for (auto& [fd, c] : conns_) close(fd);
  if (epoll_fd_ >= 0) close(epoll_fd_);
}

size_t api_collector::open_connections(uint32_t addr) const {
  auto it = per_peer_.find(addr);
  return it == per_peer_.end() ? 0 : it->second;
}

api_collector::conn_it api_collector::forget(conn_it it) {
  auto p = per_peer_.find(it->second.peer);
  if (p != per_peer_.end() && --p->second == 0) per_peer_.erase(p);
  return conns_.erase(it);
}

void api_collector::evict_oldest(uint32_t peer) {
  auto oldest = conns_.end();
  for (auto it = conns_.begin(); it != conns_.end(); ++it)
    if (it->second.peer == peer && (oldest == conns_.end() || it->second.seq < oldest->second.seq))
      oldest = it;
  if (oldest == conns_.end()) return;
  // The oldest is the nearest to its time-out and the likeliest to be idle.
  close(oldest->first);
  forget(oldest);
}

bool api_collector::watch(int fd, bool on) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  return epoll_ctl(epoll_fd_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, fd, &ev) == 0;
}

void api_collector::watch_listener() {
  // Beyond the bound the listening socket is left to wait in its backlog.
  const bool want =
      conns_.size() < API_MAX_CONNECTIONS && qor_mono_ms() >= accept_rest_until_;
  if (want != listener_watched_ && watch(listen_fd_, want)) listener_watched_ = want;
}

void api_collector::accept_new(const api_ready_fn& out) {
  for (int i = 0; i < 16 && conns_.size() < API_MAX_CONNECTIONS; ++i) {
    sockaddr_in peer{};
    socklen_t plen = sizeof peer;
    int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &plen,
                     SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
        return;
      const int err = errno;
      QLOG_RED("%s: Lỗi khi accept\n", service_.c_str());
      // The listener stays readable while no descriptor is free.
      if (err == EMFILE || err == ENFILE) accept_rest_until_ = qor_mono_ms() + 1000;
      return;
    }
    uint32_t addr = ntohl(peer.sin_addr.s_addr);
    if (!qor_peer_allowed(allowed_.c_str(), addr)) {
      close(fd);
      qor_peer_refused(service_.c_str(), addr);
      continue;
    }
    if (open_connections(addr) >= API_MAX_PER_PEER) evict_oldest(addr);
    auto it = conns_
                  .insert_or_assign(fd, conn{std::string(), qor_mono_ms() + timeout_ms_, false, 0,
                                             false, addr, next_seq_++})
                  .first;
    ++per_peer_[addr];
    // A client sends its request right after connecting: often it is already
    // here, and reading now saves a pass through epoll (and registering).
    if (read_some(fd, it->second, out)) {
      forget(it);
    } else if (watch(fd, true)) {
      it->second.watched = true;
    } else {
      close(fd);
      forget(it);
    }
  }
}

void api_collector::hand_on(int fd, conn& c, const api_ready_fn& out) {
  // It stays open for its taker: no more events here.
  if (c.watched) watch(fd, false);
  c.watched = false;
  // Accepted with O_NONBLOCK as its only status flag: clearing all makes it blocking.
  fcntl(fd, F_SETFL, 0);
  out(api_ready_request{fd, std::move(c.text)});
}

void api_collector::refuse(int fd, conn& c) {
  // The refusal fits any socket buffer; then the write side is closed and the
  // rest is read away for a bounded moment, so the client gets no reset.
  size_t off = 0;
  while (off < sizeof kTooLarge - 1) {
    ssize_t n = send(fd, kTooLarge + off, sizeof kTooLarge - 1 - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  c.text.clear();
  c.text.shrink_to_fit();
  c.draining = true;
  c.drained = 0;
  c.deadline = qor_mono_ms() + QOR_HTTP_DRAIN_MS;
}

bool api_collector::read_some(int fd, conn& c, const api_ready_fn& out) {
  char chunk[16384];
  for (int round = 0; round < 8; ++round) {
    size_t want = sizeof chunk;
    if (!c.draining && want > limit_ + 1 - c.text.size()) want = limit_ + 1 - c.text.size();
    ssize_t n = recv(fd, chunk, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n < 0) {  // reset: nobody left to answer
      close(fd);
      return true;
    }
    if (n == 0) {
      // The client stopped sending: what arrived is the request.
      if (c.draining) {
        close(fd);
      } else {
        hand_on(fd, c, out);
      }
      return true;
    }
    if (c.draining) {
      c.drained += static_cast<size_t>(n);
      if (c.drained >= QOR_HTTP_DRAIN_BYTES) {
        close(fd);
        return true;
      }
      continue;
    }
    c.text.append(chunk, static_cast<size_t>(n));
    size_t total = 0;
    int st = qor_http_request_state(c.text.data(), c.text.size(), limit_, &total);
    if (st == QOR_HTTP_TOO_LARGE) {
      refuse(fd, c);
      continue;
    }
    if (st == QOR_HTTP_COMPLETE) {
      c.text.resize(total);
      hand_on(fd, c, out);
      return true;
    }
  }
  return false;
}

void api_ready_queue::push(api_ready_request&& r) {
  {
    std::lock_guard<std::mutex> g(m_);
    q_.push_back(std::move(r));
  }
  cv_.notify_one();
}

bool api_ready_queue::pop(api_ready_request& out, int wait_ms) {
  std::unique_lock<std::mutex> lk(m_);
  auto ready = [this] { return !q_.empty(); };
  if (wait_ms < 0)
    cv_.wait(lk, ready);
  else if (!cv_.wait_for(lk, std::chrono::milliseconds(wait_ms), ready))
    return false;
  out = std::move(q_.front());
  q_.pop_front();
  return true;
}

bool api_ready_queue::empty() {
  std::lock_guard<std::mutex> g(m_);
  return q_.empty();
}

void api_collector::step(int wait_ms, std::deque<api_ready_request>& out) {
  step(wait_ms, [&out](api_ready_request&& r) { out.push_back(std::move(r)); });
}

void api_collector::step(int wait_ms, const api_ready_fn& out) {
  epoll_event events[64];
  int timeout = wait_ms;
  if ((!conns_.empty() || !listener_watched_) && (timeout < 0 || timeout > kSliceMs))
    timeout = kSliceMs;
  int r = epoll_fd_ >= 0 ? epoll_wait(epoll_fd_, events, 64, timeout) : -1;
  if (r < 0 && errno != EINTR) qor_sleep_ms(10);  // no epoll: do not spin
  for (int i = 0; i < r; ++i) {
    const int fd = events[i].data.fd;
    if (fd == listen_fd_) {
      accept_new(out);
      continue;
    }
    auto it = conns_.find(fd);
    if (it != conns_.end() && read_some(fd, it->second, out)) forget(it);
  }
  // Time is up: a read hands on what arrived, a refusal closes.
  const int64_t now = qor_mono_ms();
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (now < it->second.deadline) {
      ++it;
      continue;
    }
    if (it->second.draining)
      close(it->first);
    else
      hand_on(it->first, it->second, out);
    it = forget(it);
  }
  watch_listener();
}
