// Simulated clocks.
//
// Wall clock: host time plus an offset. The offset is kept in a file under the
// root, so it survives a restart of the application just as the board's system
// clock does.
//
// Monotonic clock and sleeps: the host's steady clock, unless a test switched
// on manual mode; then both clocks stand still until the test advances them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <mutex>
#include <set>
#include <string>

#include "qor_clock.h"
#include "qor_clock_sim.h"
#include "qor_root.h"

namespace {

std::atomic<long long> g_offset{0};  // wall offset, seconds
std::once_flag g_loaded;

// Manual mode: g_manual set, g_virtual_ms is the frozen monotonic reading.
// g_wall_shift_ms is added to the wall clock while manual (time stepped so far).
// The lock, the wake-up and the sleepers' deadlines are never destroyed: the
// application's threads sleep on this clock until the process ends, and a
// condition variable destroyed at exit waits for every thread still waiting on
// it (threads that keep waking and waiting again can hold the exit up for
// minutes), besides a set torn down under their feet.
std::mutex& clock_mu() {
  static auto* m = new std::mutex;
  return *m;
}
std::condition_variable& clock_cv() {
  static auto* c = new std::condition_variable;
  return *c;
}
std::multiset<int64_t>& clock_deadlines() {  // one entry per sleeping thread
  static auto* d = new std::multiset<int64_t>;
  return *d;
}

bool g_manual = false;
int64_t g_virtual_ms = 0;
int64_t g_mono_shift_ms = 0;         // added to the host steady clock in real mode
struct timespec g_wall_frozen {};    // host wall reading when manual mode began
int64_t g_manual_base_ms = 0;        // g_virtual_ms when manual mode began

std::string offset_file() {
  return qor_path("/.sim/clock_offset");
}

void load_offset() {
  FILE* f = std::fopen(offset_file().c_str(), "r");
  if (f == nullptr) return;
  long long v = 0;
  if (std::fscanf(f, "%lld", &v) == 1) g_offset.store(v, std::memory_order_relaxed);
  std::fclose(f);
}

int64_t host_steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Callers hold clock_mu().
int64_t mono_locked() {
  return g_manual ? g_virtual_ms : host_steady_ms() + g_mono_shift_ms;
}

// Sleeping threads whose deadline is still ahead (callers hold clock_mu()).
int sleepers_ahead_locked() {
  int64_t now = mono_locked();
  return static_cast<int>(std::distance(clock_deadlines().upper_bound(now), clock_deadlines().end()));
}

}  // namespace

void qor_clock_now(struct timespec* ts) {
  std::call_once(g_loaded, load_offset);
  {
    std::lock_guard<std::mutex> lk(clock_mu());
    if (g_manual) {
      int64_t stepped = g_virtual_ms - g_manual_base_ms;
      *ts = g_wall_frozen;
      ts->tv_sec += static_cast<time_t>(stepped / 1000);
      ts->tv_nsec += static_cast<long>((stepped % 1000) * 1000000);
      if (ts->tv_nsec >= 1000000000L) {
        ts->tv_sec += 1;
        ts->tv_nsec -= 1000000000L;
      }
    } else {
      clock_gettime(CLOCK_REALTIME, ts);
    }
  }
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
  {
    std::lock_guard<std::mutex> lk(clock_mu());
    if (g_manual) {
      int64_t stepped = g_virtual_ms - g_manual_base_ms;
      host = g_wall_frozen;
      host.tv_sec += static_cast<time_t>(stepped / 1000);
    } else {
      clock_gettime(CLOCK_REALTIME, &host);
    }
  }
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

int64_t qor_mono_ms() {
  std::lock_guard<std::mutex> lk(clock_mu());
  return mono_locked();
}

void qor_sleep_until_ms(int64_t deadline_ms) {
  std::unique_lock<std::mutex> lk(clock_mu());
  if (mono_locked() >= deadline_ms) return;
  auto it = clock_deadlines().insert(deadline_ms);
  clock_cv().notify_all();  // a test may be waiting for the sleepers to settle
  while (mono_locked() < deadline_ms) {
    if (g_manual) {
      clock_cv().wait(lk);
    } else {
      int64_t left = deadline_ms - mono_locked();
      clock_cv().wait_for(lk, std::chrono::milliseconds(left > 0 ? left : 0));
    }
  }
  clock_deadlines().erase(it);
}

void qor_sleep_ms(int64_t ms) {
  qor_sleep_until_ms(qor_mono_ms() + (ms > 0 ? ms : 0));
}

void qor_clock_sim_manual(bool on) {
  std::call_once(g_loaded, load_offset);
  std::lock_guard<std::mutex> lk(clock_mu());
  if (on == g_manual) return;
  if (on) {
    g_virtual_ms = host_steady_ms() + g_mono_shift_ms;
    g_manual_base_ms = g_virtual_ms;
    clock_gettime(CLOCK_REALTIME, &g_wall_frozen);
    g_manual = true;
  } else {
    // Both clocks run on from where they stood.
    g_mono_shift_ms = g_virtual_ms - host_steady_ms();
    struct timespec host;
    clock_gettime(CLOCK_REALTIME, &host);
    long long stepped_s = (g_virtual_ms - g_manual_base_ms) / 1000;
    long long frozen_s = static_cast<long long>(g_wall_frozen.tv_sec) + stepped_s;
    g_offset.fetch_add(frozen_s - static_cast<long long>(host.tv_sec), std::memory_order_relaxed);
    g_manual = false;
  }
  clock_cv().notify_all();
}

void qor_clock_sim_advance(int64_t ms) {
  std::lock_guard<std::mutex> lk(clock_mu());
  if (!g_manual || ms <= 0) return;
  g_virtual_ms += ms;
  clock_cv().notify_all();
}

int qor_clock_sim_sleepers() {
  std::lock_guard<std::mutex> lk(clock_mu());
  return sleepers_ahead_locked();
}

bool qor_clock_sim_wait_idle(int sleepers, int real_timeout_ms) {
  std::unique_lock<std::mutex> lk(clock_mu());
  return clock_cv().wait_for(lk, std::chrono::milliseconds(real_timeout_ms),
                       [&] { return sleepers_ahead_locked() >= sleepers; });
}

bool qor_clock_sim_step(int64_t ms, int64_t step_ms, int sleepers, int real_timeout_ms) {
  if (step_ms <= 0) step_ms = ms;
  for (int64_t done = 0; done < ms; done += step_ms) {
    int64_t s = (ms - done < step_ms) ? ms - done : step_ms;
    {
      std::lock_guard<std::mutex> lk(clock_mu());
      if (!g_manual) return false;
      g_virtual_ms += s;
      clock_cv().notify_all();
    }
    // Wait until every due sleeper ran its pass and sleeps again with a
    // deadline ahead.
    std::unique_lock<std::mutex> lk(clock_mu());
    bool ok = clock_cv().wait_for(lk, std::chrono::milliseconds(real_timeout_ms),
                            [&] { return sleepers_ahead_locked() >= sleepers; });
    if (!ok) return false;
  }
  return true;
}
