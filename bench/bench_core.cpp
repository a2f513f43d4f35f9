// Fast paths of the core: one event-log line (open, write, close, console echo
// to /dev/null) and one short program run through the runner.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/mdvr_debug.h"
#include "core/terminal_cmd.h"
#include "qor_root.h"

static void BM_EventLogLine(benchmark::State& state) {
  char tmpl[] = "/tmp/qor-bench-XXXXXX";
  const char* root = mkdtemp(tmpl);
  std::string var = std::string(root) + "/var";
  mkdir(var.c_str(), 0755);
  qor_set_root(root);
  int saved = dup(STDOUT_FILENO);
  int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, STDOUT_FILENO);
  for (auto _ : state) QLOG_GREEN("Get device config: version: %s\n", "3.3.5_37");
  dup2(saved, STDOUT_FILENO);
  close(devnull);
  close(saved);
  unlink((var + "/log_main.txt").c_str());
  rmdir(var.c_str());
  rmdir(root);
}
BENCHMARK(BM_EventLogLine);

static void BM_RunTrue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(run_cmd({"true"}));
}
BENCHMARK(BM_RunTrue);
