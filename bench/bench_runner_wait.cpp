// CPU the application spends while a program it runs is still going: `sleep 2`
// through run_cmd and result_of_terminal_cmd, against the floor of one
// posix_spawnp and a plain blocking waitpid (and run_cmd as on a kernel without
// pidfd_open). The figure is the process's CPU time (all threads: user +
// system) per second of waiting, in microseconds; 5 runs of each.
//
//   build/default/bench/bench_runner_wait
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>

#include <string>
#include <vector>

#include "bench_stats.h"
#include "core/terminal_cmd.h"

extern char** environ;

namespace {

double now_s(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Runs `one` per iteration; the sample is CPU microseconds per waited second.
template <typename F>
void cpu_per_waited_second(benchmark::State& state, const char* name, F one) {
  std::vector<double> samples;
  int failures = 0;
  for (auto _ : state) {
    const double c0 = now_s(CLOCK_PROCESS_CPUTIME_ID), w0 = now_s(CLOCK_MONOTONIC);
    if (!one()) ++failures;
    const double c1 = now_s(CLOCK_PROCESS_CPUTIME_ID), w1 = now_s(CLOCK_MONOTONIC);
    samples.push_back((c1 - c0) * 1e6 / (w1 - w0));
  }
  state.counters["failures"] = failures;
  bench_report(state, name, samples, "cpu_us_per_s");
  bench_ratio(state, name, "floor_waitpid", "us/s");
}

void BM_Wait_floor_waitpid(benchmark::State& state) {
  cpu_per_waited_second(state, "floor_waitpid", [] {
    const char* argv[] = {"sleep", "2", nullptr};
    pid_t pid = -1;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      return false;
    int st = 0;
    return waitpid(pid, &st, 0) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 0;
  });
}

void BM_Wait_run_cmd(benchmark::State& state) {
  cpu_per_waited_second(state, "run_cmd", [] {
    return run_cmd({"sleep", "2"}, QOR_CMD_TIMEOUT_MS) == 0;
  });
}

// The same wait as on a kernel without pidfd_open (a reaper thread per wait).
void BM_Wait_run_cmd_without_pidfd(benchmark::State& state) {
  qor_spawn_test_without_pidfd(true);
  cpu_per_waited_second(state, "run_cmd_without_pidfd", [] {
    return run_cmd({"sleep", "2"}, QOR_CMD_TIMEOUT_MS) == 0;
  });
  qor_spawn_test_without_pidfd(false);
}

void BM_Wait_result_of_terminal_cmd(benchmark::State& state) {
  cpu_per_waited_second(state, "result_of_terminal_cmd", [] {
    char out[256];
    return result_of_terminal_cmd(out, {"sleep", "2"}, sizeof out) == 0;
  });
}

}  // namespace

BENCHMARK(BM_Wait_floor_waitpid)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wait_run_cmd)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wait_run_cmd_without_pidfd)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Wait_result_of_terminal_cmd)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
