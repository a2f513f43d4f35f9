// Fast paths of the core: one event-log line (open, write, close, console echo
// to /dev/null) and one short program run through the runner, against the
// floor of a bare posix_spawnp and waitpid of the same program, the two run
// interleaved call by call. Each case prints its runs and spread; the runner's
// ratio to the floor, wall and CPU, is printed as a "RATIO" line.
//
//   build/default/bench/bench_core
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "core/mdvr_debug.h"
#include "core/terminal_cmd.h"
#include "qor_root.h"

extern char** environ;

namespace {

double since_us(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

static void BM_EventLogLine(benchmark::State& state) {
  char tmpl[] = "/tmp/qor-bench-XXXXXX";
  const char* root = mkdtemp(tmpl);
  std::string var = std::string(root) + "/var";
  mkdir(var.c_str(), 0755);
  qor_set_root(root);
  int saved = dup(STDOUT_FILENO);
  int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, STDOUT_FILENO);
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    QLOG_GREEN("Get device config: version: %s\n", "3.3.5_37");
    us.push_back(since_us(t0));
  }
  dup2(saved, STDOUT_FILENO);
  close(devnull);
  close(saved);
  unlink((var + "/log_main.txt").c_str());
  rmdir(var.c_str());
  rmdir(root);
  bench_report(state, "event_log_line", us, "us");
}
BENCHMARK(BM_EventLogLine)->Iterations(20000);

// The runner against the floor, interleaved call by call: wall and CPU ratios.
static void BM_RunTrue_vs_floor_spawn_waitpid(benchmark::State& state) {
  bench_compare(state, {{"spawn_waitpid_floor",
                         [] {
                           const char* argv[] = {"true", nullptr};
                           pid_t pid = -1;
                           if (posix_spawnp(&pid, argv[0], nullptr, nullptr,
                                            const_cast<char**>(argv), environ) != 0)
                             return false;
                           int st = 0;
                           return waitpid(pid, &st, 0) == pid;
                         }},
                        {"run_cmd_true", [] { return run_cmd({"true"}) == 0; }}});
}
BENCHMARK(BM_RunTrue_vs_floor_spawn_waitpid)->Iterations(500)->UseRealTime();
