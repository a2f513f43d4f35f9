// Cost of one session-totals call (the call the GNSS publisher makes every 10 s)
// through libcurl, against the same call made by spawning the curl command line
// as the device once did, both against sim/backend.py on loopback. The floor is
// the same exchange on a kept-open raw socket: what the backend itself costs.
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
#include <fstream>
#include <string>
#include <thread>

#include "core/settings.h"
#include "core/terminal_cmd.h"
#include "core/variable_mdvr.h"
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
    std::string src = __FILE__;
    std::string script = src.substr(0, src.rfind('/')) + "/../sim/backend.py";
    char tmpl[] = "/tmp/qor-bench-backend-XXXXXX";
    dir = mkdtemp(tmpl);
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
    std::remove((dir + "/port").c_str());
    std::remove((dir + "/settings.ini").c_str());
    std::remove((dir + "/realtime_request.json").c_str());
    rmdir(dir.c_str());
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

void BM_SessionTotals_libcurl(benchmark::State& state) {
  if (backend().session_id.empty()) {
    state.SkipWithError("sim backend not running");
    return;
  }
  int failures = 0;
  for (auto _ : state) failures += http_fetch_rider_session() != 0;
  state.counters["failures"] = failures;
}

void BM_SessionTotals_curl_command_line(benchmark::State& state) {
  if (backend().session_id.empty()) {
    state.SkipWithError("sim backend not running");
    return;
  }
  const std::string file = backend().dir + "/realtime_request.json";
  const std::string url = backend_url(API_FETCH_CURRENT_SESSION);
  std::string answer(102400, '\0');
  int failures = 0;
  for (auto _ : state) {
    // As the device did: write the request file, then run curl on it.
    std::ofstream(file, std::ios::trunc) << totals_body();
    result_of_terminal_cmd(answer.data(),
                           {"curl", "-s", "--max-time", "2", "-X", "POST", url, "-H",
                            "Content-Type: application/json", "-d", "@" + file},
                           static_cast<unsigned>(answer.size()));
    failures += answer.find("\"totalDis\"") == std::string::npos;
  }
  state.counters["failures"] = failures;
}

// The backend's own share: the same request on one kept-open socket.
void BM_SessionTotals_raw_socket_floor(benchmark::State& state) {
  if (backend().session_id.empty()) {
    state.SkipWithError("sim backend not running");
    return;
  }
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(backend().port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    state.SkipWithError("connect failed");
    close(fd);
    return;
  }
  std::string body = totals_body();
  std::string req = "POST /" API_FETCH_CURRENT_SESSION
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    "Content-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  char buf[8192];
  for (auto _ : state) {
    send(fd, req.data(), req.size(), 0);
    std::string got;
    size_t need = std::string::npos;
    while (got.size() < need) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
      size_t he = got.find("\r\n\r\n");
      if (need == std::string::npos && he != std::string::npos) {
        size_t cl = got.find("Content-Length: ");
        need = he + 4 + std::strtoul(got.c_str() + cl + 16, nullptr, 10);
      }
    }
  }
  close(fd);
}

}  // namespace

BENCHMARK(BM_SessionTotals_libcurl)->UseRealTime()->Unit(benchmark::kMicrosecond)->MinTime(2.0);
BENCHMARK(BM_SessionTotals_curl_command_line)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);
BENCHMARK(BM_SessionTotals_raw_socket_floor)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond)
    ->MinTime(2.0);
