// Export time of a 10-hour session report (3600 GNSS rows, 120 verification
// rows with 640x360 JPEG pictures): the device's exporter (libxlsxwriter)
// against openpyxl writing the same workbook from the same database, in one run.
// The device side runs in this warm process, right after the data was built:
// bench/export_fresh.py measures each side in a fresh process instead.
//
//   build/<dir>/bench/bench_excel_export
//
// The openpyxl figure is the script's own time from opening the database to the
// saved file (Python start-up not counted). The goal: at least 5x faster.
// "pictures:0" is the same session without its picture files: the workbook
// alone, without the JPEG compression into the archive that both writers do.
// Each case prints its runs and spread (wall milliseconds per export) and the
// openpyxl case the ratio of the medians as a "RATIO" line.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "core/terminal_cmd.h"
#include "export_fixture.h"
#include "session/excel_writer.h"

namespace {

using bench_export::session_fixture;

std::string source_dir() {
  return QOR_BENCH_SOURCE_DIR "/bench";
}

session_fixture& fixture() {
  static session_fixture f;
  return f;
}

double cpu_now() {
  struct timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Mean wall and CPU seconds of one device export (without, with pictures).
double g_device_wall[2] = {0, 0}, g_device_cpu[2] = {0, 0};

void BM_ExportReport_libxlsxwriter(benchmark::State& state) {
  session_fixture& f = fixture();
  const int pictures = static_cast<int>(state.range(0));
  double wall = 0, cpu = 0;
  int n = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    double c0 = cpu_now();
    if (export_excel_report(f.session(pictures).c_str()) != 0) state.SkipWithError("export failed");
    cpu += cpu_now() - c0;
    const double w = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    wall += w;
    ms.push_back(w * 1000);
    ++n;
  }
  bench_report(state, "libxlsxwriter_pictures" + std::to_string(pictures), ms, "ms");
  if (n > 0) {
    g_device_wall[pictures] = wall / n;
    g_device_cpu[pictures] = cpu / n;
  }
}
BENCHMARK(BM_ExportReport_libxlsxwriter)
    ->ArgName("pictures")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

// Manual time = the script's wall time; the counters compare both ways (wall
// and CPU, the latter steadier on a shared machine).
void BM_ExportReport_openpyxl(benchmark::State& state) {
  session_fixture& f = fixture();
  const int pictures = static_cast<int>(state.range(0));
  std::string script = source_dir() + "/export_openpyxl.py";
  std::string out = f.root + "/openpyxl_report.xlsx";
  double wall = 0, cpu = 0;
  int n = 0;
  std::vector<double> ms;
  for (auto _ : state) {
    char buf[128];
    int status = 0;
    if (qor_spawn({"/usr/bin/python3", script, f.session(pictures), out}, 600000, buf, sizeof buf,
                  &status) != 0 ||
        status != 0) {
      state.SkipWithError("openpyxl run failed (python3-openpyxl and python3-pil needed)");
      break;
    }
    double w = 0, c = 0;
    std::sscanf(buf, "%lf %lf", &w, &c);
    state.SetIterationTime(w);
    ms.push_back(w * 1000);
    wall += w;
    cpu += c;
    ++n;
  }
  const double dw = g_device_wall[pictures], dc = g_device_cpu[pictures];
  if (n > 0 && dw > 0 && dc > 0) {
    state.counters["openpyxl_cpu_ms"] = cpu / n * 1000;
    state.counters["device_wall_ms"] = dw * 1000;
    state.counters["device_cpu_ms"] = dc * 1000;
    state.counters["x_faster_wall"] = (wall / n) / dw;
    state.counters["x_faster_cpu"] = (cpu / n) / dc;
  }
  const std::string name = "openpyxl_pictures" + std::to_string(pictures);
  bench_report(state, name, ms, "ms");
  bench_ratio(state, name, "libxlsxwriter_pictures" + std::to_string(pictures), "ms");
}
BENCHMARK(BM_ExportReport_openpyxl)
    ->ArgName("pictures")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

}  // namespace
