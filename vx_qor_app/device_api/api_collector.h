// Request collection of the device API: one event loop (epoll) reads every open
// connection at once, so a silent or slow client never holds up the others.
// Each request that is complete (or whose 2 s ran out, or whose client stopped
// sending) is handed on in the order it became ready; the single handler
// thread answers them one at a time. Oversized requests are refused here.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>

// Connections read at once; beyond this the listening socket waits.
#define API_MAX_CONNECTIONS 128
// Of those, from one peer address: a peer that opens more loses its oldest
// unfinished one, so it can neither take every place nor hold the others up.
#define API_MAX_PER_PEER 32

struct api_ready_request {
  int fd;            // blocking again, owned by whoever takes it
  std::string text;  // the request (possibly partial when time ran out)
};

// Takes a request that became ready; must not call back into the collector.
using api_ready_fn = std::function<void(api_ready_request&&)>;

// Requests handed from the reading thread to the one answering thread, in the
// order they became ready.
class api_ready_queue {
 public:
  void push(api_ready_request&& r);
  // The next request; waits up to `wait_ms` of real time (-1: for as long as it
  // takes). false when none came.
  bool pop(api_ready_request& out, int wait_ms = -1);
  bool empty();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<api_ready_request> q_;
};

class api_collector {
 public:
  // `listen_fd` is the service's listening socket; `allowed` the peers
  // allowed on it; `service` names it in the log lines.
  api_collector(int listen_fd, std::string allowed, int timeout_ms, size_t limit,
                const char* service = "Device API");
  ~api_collector();
  api_collector(const api_collector&) = delete;
  api_collector& operator=(const api_collector&) = delete;

  // One pass: waits up to `wait_ms` of real time for activity (-1: until
  // something happens), accepts, reads, ends refusals and expired reads, and
  // appends every request that became ready to `out`.
  void step(int wait_ms, std::deque<api_ready_request>& out);
  // The same, giving each request to `ready` the moment it is whole (before
  // the rest of the pass is read), so an answer never waits for a batch.
  void step(int wait_ms, const api_ready_fn& ready);

  // Connections being read or drained.
  size_t open_connections() const { return conns_.size(); }
  // Of those, from `addr` (IPv4, host byte order).
  size_t open_connections(uint32_t addr) const;

 private:
  struct conn {
    std::string text;
    int64_t deadline;
    bool draining;  // refused as too large: reading away the rest
    size_t drained;
    bool watched;  // registered with epoll
    uint32_t peer;
    uint64_t seq;  // order of acceptance
  };
  using conn_it = std::map<int, conn>::iterator;
  // Removes the connection from the books (its socket is closed or handed on).
  conn_it forget(conn_it it);
  // Closes the oldest unfinished connection of `peer`.
  void evict_oldest(uint32_t peer);
  // Adds or removes `fd` from the epoll set; false on failure.
  bool watch(int fd, bool on);
  void watch_listener();
  // Accepts what waits and reads at once what each new client already sent;
  // requests already whole go to `out`.
  void accept_new(const api_ready_fn& out);
  // true when the connection is finished with (handed on or closed).
  bool read_some(int fd, conn& c, const api_ready_fn& out);
  void hand_on(int fd, conn& c, const api_ready_fn& out);
  void refuse(int fd, conn& c);

  int listen_fd_;
  std::string allowed_;
  int timeout_ms_;
  size_t limit_;
  std::map<int, conn> conns_;
  std::map<uint32_t, size_t> per_peer_;
  uint64_t next_seq_ = 0;
  std::string service_;
  int epoll_fd_;
  bool listener_watched_ = false;
  // Out of descriptors: accepting rests until then instead of spinning.
  int64_t accept_rest_until_ = 0;
};
