// Simulated wall clock: host time plus an offset. The offset is kept in a file
// under the root, so it survives a restart of the application just as the
// board's system clock does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "qor_clock.h"
#include "qor_root.h"

namespace {

std::atomic<long long> g_offset{0};
std::once_flag g_loaded;

std::string offset_file() { return qor_path("/.sim/clock_offset"); }

void load_offset() {
  FILE* f = std::fopen(offset_file().c_str(), "r");
  if (f == nullptr) return;
  long long v = 0;
  if (std::fscanf(f, "%lld", &v) == 1) g_offset.store(v, std::memory_order_relaxed);
  std::fclose(f);
}

}  // namespace

void qor_clock_now(struct timespec* ts) {
  std::call_once(g_loaded, load_offset);
  clock_gettime(CLOCK_REALTIME, ts);
  ts->tv_sec += static_cast<time_t>(g_offset.load(std::memory_order_relaxed));
}

time_t qor_time_now() {
  struct timespec ts;
  qor_clock_now(&ts);
  return ts.tv_sec;
}

int qor_clock_set(time_t t) {
  std::call_once(g_loaded, load_offset);
  struct timespec host;
  clock_gettime(CLOCK_REALTIME, &host);
  long long off = static_cast<long long>(t) - static_cast<long long>(host.tv_sec);
  g_offset.store(off, std::memory_order_relaxed);

  std::string dir = qor_path("/.sim");
  mkdir(dir.c_str(), 0755);
  std::string tmp = offset_file() + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return 0;  // the running clock is set; only persistence failed
  std::fprintf(f, "%lld\n", off);
  std::fclose(f);
  std::rename(tmp.c_str(), offset_file().c_str());
  return 0;
}
