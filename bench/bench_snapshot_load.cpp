// Snapshots of the simulated camera at FULL HD on a busy machine: both
// cameras brought up from the FULL HD pipeline files as the application does,
// their main streams pulled by the bring-up's pumps and their sub streams by
// readers, and AI snapshots of camera 0 taken through ST_SnapJpg one after
// another with the recognition thread's 100 ms pause, while `busy` child
// processes spin beside it (started here and killed by their pid).
//
// Counters: "success_rate" (snapshots that gave a JPEG), "median_ms" and
// "p99_ms" (per-snapshot time through ST_SnapJpg), "runs". The number of
// snapshots is QOR_BENCH_SNAPS (default 200).
//
//   build/default/bench/bench_snapshot_load --benchmark_filter='/2/'
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "core/file_function.h"
#include "core/folder_function.h"
#include "core/variable_mdvr.h"
#include "media/media_bringup.h"
#include "media/pipeline_ini.h"
#include "media/snapshot.h"
#include "media/st_pipeline.h"
#include "media/stream_reader.h"
#include "media_sim.h"
#include "qor_clock.h"
#include "qor_root.h"

namespace {

// The source tree: $QOR_SOURCE_DIR, else the current folder when it holds
// the sim files, else the tree this file was compiled from.
std::string source_dir() {
  if (const char* env = std::getenv("QOR_SOURCE_DIR")) return env;
  if (access("sim/bt656_ini", F_OK) == 0) return ".";
  std::string f = __FILE__;
  return f.substr(0, f.rfind("/bench/"));
}

int snaps_per_run() {
  const char* env = std::getenv("QOR_BENCH_SNAPS");
  int n = env != nullptr ? std::atoi(env) : 0;
  return n > 0 ? n : 200;
}

// Child processes that only spin, each ended by its pid.
class busy_children {
 public:
  explicit busy_children(int n) {
    for (int i = 0; i < n; ++i) {
      pid_t pid = fork();
      if (pid == 0) {
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~busy_children() {
    for (pid_t pid : pids_) kill(pid, SIGKILL);
    for (pid_t pid : pids_) waitpid(pid, nullptr, 0);
  }
  busy_children(const busy_children&) = delete;
  busy_children& operator=(const busy_children&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// The console echo of the media calls is not what is measured.
struct quiet_stdout {
  int saved = dup(STDOUT_FILENO);
  quiet_stdout() {
    std::fflush(stdout);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    close(devnull);
  }
  ~quiet_stdout() {
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
  }
};

std::atomic<int> g_jpegs{0};

// Stands in for the face recognition: a picture is a JPEG that starts as one.
int count_jpeg(const uint8_t* jpeg, size_t len) {
  if (len > 2 && jpeg[0] == 0xFF && jpeg[1] == 0xD8) g_jpegs.fetch_add(1);
  return 0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void BM_SnapshotFullHdUnderLoad(benchmark::State& state) {
  const int busy = static_cast<int>(state.range(0));
  // Spinners first, while this process has no threads of its own yet.
  busy_children spinners(busy);

  char tmpl[] = "/tmp/qor-bench-snap-XXXXXX";
  const std::string root = mkdtemp(tmpl);
  setenv("QOR_ROOT", root.c_str(), 1);
  qor_set_root(root.c_str());
  for (const char* d : {"/var", "/tmp", "/customer/tmpfs", "/customer/Desktop/bt656_ini"})
    creat_folder((root + d).c_str());
  data_config.feature_info.camera_resolution = 1;  // FULL HD
  snap_set_ai_sink(count_jpeg);

  std::vector<double> ms;
  int ok = 0;
  bool set_up = true;
  {
    quiet_stdout quiet;
    mi_sim_reset();
    for (MI_U32 pad : {0u, 1u}) mi_sim_set_camera_source(pad, "pattern");
    ST_ResetPipelineRecords();
    ST_InitParam();
    for (int ch = 0; ch < 2; ++ch) {
      char rel[128];
      st_pipeline_file_path(ch, rel, sizeof rel);
      const std::string name = std::string(rel).substr(std::string(rel).rfind("/bt656_ini/"));
      if (copy_file_preserve((source_dir() + "/sim" + name).c_str(), qor_path(rel).c_str()) != 0 ||
          ST_ParserIni(qor_path(rel).c_str()) != 0)
        set_up = false;
    }
    set_up = set_up && ST_BaseModuleInit() == MI_SUCCESS;
    std::atomic<bool> stop{false};
    std::vector<std::thread> readers;
    for (MI_U32 venc : {1u, 3u})
      readers.emplace_back([&stop, venc] {
        while (!stop) {
          st_sub_stream_read_once(venc);
          qor_sleep_ms(10);
        }
      });
    // The main stream delivers, as the recognition thread waits for.
    for (int i = 0; i < 200 && mi_sim_venc_frames(0, 0) < 2; ++i) qor_sleep_ms(50);

    const int n = set_up ? snaps_per_run() : 0;
    for (auto _ : state) {
      for (int i = 0; i < n; ++i) {
        const int before = g_jpegs.load();
        const auto t0 = std::chrono::steady_clock::now();
        const int len = ST_SnapJpg(0, SNAP_MODE_AI);
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count());
        ok += len > 0 && g_jpegs.load() == before + 1;
        qor_sleep_ms(100);
      }
    }
    stop = true;
    for (std::thread& t : readers) t.join();
    ST_BaseModuleUnInit();
    ST_ResetPipelineRecords();
    mi_sim_reset();
  }
  snap_set_ai_sink(nullptr);
  remove_path(root.c_str());
  unsetenv("QOR_ROOT");
  qor_set_root("");

  if (!set_up) {
    state.SkipWithError("the FULL HD pipeline could not be brought up (run from the source tree)");
    return;
  }
  const double runs = static_cast<double>(ms.size());
  state.counters["runs"] = runs;
  state.counters["success_rate"] = runs > 0 ? ok / runs : 0;
  state.counters["median_ms"] = percentile(ms, 0.5);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  std::fprintf(stderr,
               "FULL HD snapshots, %d busy processes: %d of %zu succeeded (%.1f %%), "
               "median %.1f ms, p99 %.1f ms\n",
               busy, ok, ms.size(), runs > 0 ? 100.0 * ok / runs : 0.0, percentile(ms, 0.5),
               percentile(ms, 0.99));
}

}  // namespace

BENCHMARK(BM_SnapshotFullHdUnderLoad)
    ->Arg(0)
    ->Arg(2)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
