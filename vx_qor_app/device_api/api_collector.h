// Request collection of the device API: one event loop (epoll) reads every open
// connection at once, so a silent or slow client never holds up the others.
// Each request that is complete (or whose 2 s ran out, or whose client stopped
// sending) is handed on in the order it became ready; the single handler
// thread answers them one at a time. Oversized requests are refused here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>

// Connections read at once; beyond this the listening socket waits.
#define API_MAX_CONNECTIONS 128

struct api_ready_request {
  int fd;            // blocking again, owned by whoever takes it
  std::string text;  // the request (possibly partial when time ran out)
};

// Takes a request that became ready; must not call back into the collector.
using api_ready_fn = std::function<void(api_ready_request&&)>;

class api_collector {
 public:
  // `listen_fd` is the device API's listening socket; `allowed` the peers
  // allowed on it.
  api_collector(int listen_fd, std::string allowed, int timeout_ms, size_t limit);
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

 private:
  struct conn {
    std::string text;
    int64_t deadline;
    bool draining;  // refused as too large: reading away the rest
    size_t drained;
    bool watched;  // registered with epoll
  };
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
  int epoll_fd_;
  bool listener_watched_ = false;
};
