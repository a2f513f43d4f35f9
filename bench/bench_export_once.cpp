// One session report export in a process of its own, for bench/export_fresh.py:
//
//   bench_export_once <root> <session folder>
//
// exports it once and prints the wall and CPU seconds of the export itself.
// Linked with only the libraries it uses (not the camera and video stack), as
// the export's share of the application's own start-up is nil.
#include <time.h>

#include <chrono>
#include <cstdio>

#include "qor_root.h"
#include "session/excel_writer.h"

namespace {

double cpu_now() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <root> <session folder>\n", argv[0]);
    return 2;
  }
  qor_set_root(argv[1]);
  const auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpu_now();
  const int rc = export_excel_report(argv[2]);
  const double cpu = cpu_now() - c0;
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (rc != 0) {
    std::fprintf(stderr, "export failed\n");
    return 1;
  }
  std::printf("%.6f %.6f\n", wall, cpu);
  return 0;
}
