// Cost of one session-totals call (the call the GNSS publisher makes every 10 s)
// through libcurl, against the same call made by spawning the curl command line
// as the device once did, both against sim/backend.py on loopback. libcurl is
// measured twice: warm (back-to-back calls on the thread's kept-open connection)
// and fresh (each call from a new thread, so a new connection each time, as when
// calls come seconds apart and the peer has dropped the idle connection). The
// floor is the same exchange on a kept-open raw socket: what the backend itself
// costs. Everything runs under a temporary root (log, settings, request file),
// removed at the end. The four run interleaved, one call of each per round;
// each prints its runs and spread of wall and CPU time per call, and the
// ratios to libcurl on a fresh connection are printed as "RATIO" lines.
//
//   build/default/bench/bench_backend_client
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_stats.h"

#include "core/settings.h"
#include "core/terminal_cmd.h"
#include "core/variable_mdvr.h"
#include "qor_root.h"
#include "session/backend_body.h"
#include "session/backend_client.h"
#include "session/backend_http.h"

extern char** environ;

namespace {

struct backend_process {
  pid_t pid = -1;
  int port = 0;
  std::string dir;
  std::string session_id;

  backend_process() {
    std::string script = QOR_BENCH_SOURCE_DIR "/sim/backend.py";
    char tmpl[] = "/tmp/qor-bench-backend-XXXXXX";
    dir = mkdtemp(tmpl);
    // The benchmark's own root: the log line of a failed call lands here, not
    // in the machine's /var.
    std::filesystem::create_directories(dir + "/var");
    setenv("QOR_ROOT", dir.c_str(), 1);
    qor_set_root(dir.c_str());
    std::string port_file = dir + "/port";
    const char* argv[] = {"/usr/bin/python3", script.c_str(),    "--port", "0",
                          "--port-file",      port_file.c_str(), nullptr};
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      return;
    for (int i = 0; i < 750 && port == 0; ++i) {
      std::ifstream f(port_file);
      if (!(f >> port)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::string ini = dir + "/settings.ini";
    std::ofstream(ini) << "[backend]\nbase_url = http://127.0.0.1:" << port << "/\n";
    settings_load(ini.c_str());
    // One open session whose totals the calls fetch.
    rfid_info.studentCode.set("HV001");
    auto& q = http_info.start_rider_session.request;
    q.code.set("HV001");
    q.teacherCode.set("GV001");
    backend_start_rider_session();
    session_id = http_info.start_rider_session.respone.sessionId.str();
  }
  ~backend_process() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

backend_process& backend() {
  static backend_process b;
  return b;
}

std::string totals_body() {
  return backend_body()
      .str("username", "string")
      .str("currentUserId", settings().backend_caller_id)
      .str("sessionId", backend().session_id)
      .str("code", "HV001")
      .text();
}

// The same request on one kept-open raw socket: what the backend itself costs.
class raw_socket {
 public:
  raw_socket() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(backend().port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
    std::string body = totals_body();
    req_ = "POST /" API_FETCH_CURRENT_SESSION
           " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  ~raw_socket() {
    if (fd_ >= 0) close(fd_);
  }
  bool call() {
    if (fd_ < 0) return false;
    send(fd_, req_.data(), req_.size(), 0);
    std::string got;
    size_t need = std::string::npos;
    char buf[8192];
    while (got.size() < need) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
      size_t he = got.find("\r\n\r\n");
      if (need == std::string::npos && he != std::string::npos) {
        size_t cl = got.find("Content-Length: ");
        need = he + 4 + std::strtoul(got.c_str() + cl + 16, nullptr, 10);
      }
    }
    return got.find("\"totalDis\"") != std::string::npos;
  }

 private:
  int fd_ = -1;
  std::string req_;
};

// All sides in one case, interleaved call by call; the ratios (wall and CPU,
// this process and the curl processes it reaps) are against libcurl on a
// fresh connection, the field pattern.
void BM_SessionTotals_interleaved(benchmark::State& state) {
  if (backend().session_id.empty()) {
    state.SkipWithError("sim backend not running");
    return;
  }
  const std::string file = backend().dir + "/realtime_request.json";
  const std::string url = backend_url(API_FETCH_CURRENT_SESSION);
  std::string answer(102400, '\0');
  raw_socket raw;
  bench_compare(
      state,
      {// A thread's connection dies with the thread: a new thread per call makes
       // a new connection (the thread start, some tens of microseconds, counts).
       {"libcurl_fresh_connection",
        [] {
          int rc = -1;
          std::thread([&rc] { rc = http_fetch_rider_session(); }).join();
          return rc == 0;
        }},
       {"curl_command_line",
        [&] {
          // As the device did: write the request file, then run curl on it.
          std::ofstream(file, std::ios::trunc) << totals_body();
          result_of_terminal_cmd(answer.data(),
                                 {"curl", "-s", "--max-time", "2", "-X", "POST", url, "-H",
                                  "Content-Type: application/json", "-d", "@" + file},
                                 static_cast<unsigned>(answer.size()));
          return answer.find("\"totalDis\"") != std::string::npos;
        }},
       // Back-to-back calls on this thread's kept-open connection.
       {"libcurl_warm", [] { return http_fetch_rider_session() == 0; }},
       {"raw_socket_floor", [&] { return raw.call(); }}});
}

}  // namespace

// One round is one call of each side.
BENCHMARK(BM_SessionTotals_interleaved)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(300);
