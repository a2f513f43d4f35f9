// Fast paths of the core: one event-log line (open, write, close, console echo
// to /dev/null) and one short program run through the runner, against the
// floor of a bare posix_spawnp and waitpid of the same program. Each case
// prints its runs and spread (microseconds per call); the runner's ratio to
// the floor is printed as a "RATIO" line.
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

// CPU time of the whole process, microseconds: steadier than wall time on a
// busy machine, where starting a program mostly waits for the scheduler.
double cpu_us() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) * 1e-3;
}

// Runs `one` per iteration, reporting wall and CPU microseconds per call.
template <typename F>
void program_runs(benchmark::State& state, const std::string& name, F one) {
  std::vector<double> wall, cpu;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const double c0 = cpu_us();
    one();
    cpu.push_back(cpu_us() - c0);
    wall.push_back(since_us(t0));
  }
  bench_report(state, name + "_cpu", cpu, "cpu_us");
  bench_report(state, name, wall, "us");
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

static void BM_RunTrue_floor_spawn_waitpid(benchmark::State& state) {
  program_runs(state, "spawn_waitpid_floor", [] {
    const char* argv[] = {"true", nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) == 0) {
      int st = 0;
      waitpid(pid, &st, 0);
    }
  });
}
BENCHMARK(BM_RunTrue_floor_spawn_waitpid)->Iterations(500)->UseRealTime();

static void BM_RunTrue(benchmark::State& state) {
  program_runs(state, "run_cmd_true", [] { benchmark::DoNotOptimize(run_cmd({"true"})); });
  bench_ratio(state, "run_cmd_true", "spawn_waitpid_floor", "us");
  bench_ratio(state, "run_cmd_true_cpu", "spawn_waitpid_floor_cpu", "us CPU");
}
BENCHMARK(BM_RunTrue)->Iterations(500)->UseRealTime();
