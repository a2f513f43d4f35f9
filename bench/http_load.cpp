// Load client for the HTTP benchmarks: `clients` threads, each sending
// `requests` GET requests, one new connection per request ("Connection:
// close", read to the end), and timing each from connect to the close.
//
//   http_load <port> <path> <clients> <requests per client> [expected body end
//             [samples file]]
//
// Prints one line: "requests <n> bad <n> seconds <s> rps <r> median_us <m>
// p90_us <x> p99_us <y> max_us <z>". A reply is bad when it does not end with
// the expected text (when given) or the connection failed. With a samples file
// every latency (us, one per line) is appended to it, so that percentiles can be
// taken over several runs together. Loopback only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;

struct result {
  std::vector<double> us;
  long bad = 0;
};

bool one(const sockaddr_in& to, const std::string& request, const std::string& expect,
         std::string& reply) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
            send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
                static_cast<ssize_t>(request.size());
  reply.clear();
  char buf[4096];
  while (ok) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0) ok = false;
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (!ok || reply.empty()) return false;
  return expect.empty() ||
         (reply.size() >= expect.size() &&
          reply.compare(reply.size() - expect.size(), expect.size(), expect) == 0);
}

double at(const std::vector<double>& v, double q) {
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: %s <port> <path> <clients> <requests per client> [body end "
                 "[samples file]]\n",
                 argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const std::string path = argv[2];
  const int clients = std::clamp(std::atoi(argv[3]), 1, 256);
  const int per_client = std::clamp(std::atoi(argv[4]), 1, 100000);
  // The expected end, with "\n" as the shell gives it turned into a line break.
  std::string expect;
  for (const char* p = argc > 5 ? argv[5] : ""; *p != '\0'; ++p) {
    if (p[0] == '\\' && p[1] == 'n') {
      expect += '\n';
      ++p;
    } else {
      expect += *p;
    }
  }
  const std::string request =
      "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);

  std::vector<result> results(static_cast<size_t>(clients));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      result& r = results[static_cast<size_t>(c)];
      r.us.reserve(static_cast<size_t>(per_client));
      std::string reply;
      reply.reserve(4096);
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < per_client; ++i) {
        const auto t0 = steady::now();
        const bool ok = one(to, request, expect, reply);
        r.us.push_back(std::chrono::duration<double, std::micro>(steady::now() - t0).count());
        if (!ok) ++r.bad;
      }
    });
  }
  while (ready.load() < clients) std::this_thread::yield();
  const auto t0 = steady::now();
  go.store(true);
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(steady::now() - t0).count();

  std::vector<double> all;
  long bad = 0;
  for (auto& r : results) {
    all.insert(all.end(), r.us.begin(), r.us.end());
    bad += r.bad;
  }
  std::sort(all.begin(), all.end());
  if (argc > 6) {
    FILE* f = std::fopen(argv[6], "a");
    if (f == nullptr) {
      std::perror(argv[6]);
      return 1;
    }
    for (double v : all) std::fprintf(f, "%.1f\n", v);
    std::fclose(f);
  }
  std::printf(
      "requests %zu bad %ld seconds %.6f rps %.1f median_us %.1f p90_us %.1f p99_us %.1f "
      "max_us %.1f\n",
      all.size(), bad, seconds, static_cast<double>(all.size()) / seconds, at(all, 0.5),
      at(all, 0.9), at(all, 0.99), all.back());
  return 0;
}
