// Per-run samples of a benchmark case: the number of runs and the spread
// (median, p10/p90, min/max) as counters, and the ratio of two cases' medians
// printed as one line, so a figure is never read without its scatter.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct bench_spread {
  size_t runs = 0;
  double median = 0, p10 = 0, p90 = 0, min = 0, max = 0;
};

inline bench_spread bench_spread_of(std::vector<double> v) {
  bench_spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))]; };
  s.runs = v.size();
  s.median = v.size() % 2 != 0 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  s.p10 = at(0.10);
  s.p90 = at(0.90);
  s.min = v.front();
  s.max = v.back();
  return s;
}

// The spreads seen so far in this process, by case name.
inline std::map<std::string, bench_spread>& bench_spreads() {
  static std::map<std::string, bench_spread> m;
  return m;
}

// Sets the counters "runs", "<unit>_median", "_p10", "_p90", "_min", "_max"
// and keeps the spread under `name` for bench_ratio.
inline bench_spread bench_report(benchmark::State& state, const std::string& name,
                                 const std::vector<double>& samples, const std::string& unit) {
  bench_spread s = bench_spread_of(samples);
  state.counters["runs"] = static_cast<double>(s.runs);
  state.counters[unit + "_median"] = s.median;
  state.counters[unit + "_p10"] = s.p10;
  state.counters[unit + "_p90"] = s.p90;
  state.counters[unit + "_min"] = s.min;
  state.counters[unit + "_max"] = s.max;
  bench_spreads()[name] = s;
  return s;
}

// Prints "<name> / <reference>: <ratio>x (medians; runs, p10..p90 of each)"
// once both cases have run, and sets the counter "<name>/<reference>".
inline void bench_ratio(benchmark::State& state, const std::string& name,
                        const std::string& reference, const char* unit) {
  auto& m = bench_spreads();
  if (name == reference) return;
  auto a = m.find(name), b = m.find(reference);
  if (a == m.end() || b == m.end() || b->second.median <= 0) return;
  const bench_spread& x = a->second;
  const bench_spread& y = b->second;
  const double ratio = x.median / y.median;
  state.counters[name + "/" + reference] = ratio;
  std::fprintf(stderr,
               "RATIO %s / %s = %.2fx (medians)\n"
               "  %-40s runs %zu  median %.3f %s  p10..p90 %.3f..%.3f  min..max %.3f..%.3f\n"
               "  %-40s runs %zu  median %.3f %s  p10..p90 %.3f..%.3f  min..max %.3f..%.3f\n",
               name.c_str(), reference.c_str(), ratio, name.c_str(), x.runs, x.median, unit, x.p10,
               x.p90, x.min, x.max, reference.c_str(), y.runs, y.median, unit, y.p10, y.p90, y.min,
               y.max);
}

// CPU time in milliseconds of this process (all threads) and of the programs
// it started and reaped, so a side that does its work in a child process is
// charged for it.
inline double bench_cpu_ms() {
  rusage self{}, kids{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &kids);
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) * 1e-3;
  };
  return ms(self.ru_utime) + ms(self.ru_stime) + ms(kids.ru_utime) + ms(kids.ru_stime);
}

// One side of an interleaved comparison: its name and one call (true: it
// worked).
struct bench_side {
  std::string name;
  std::function<bool()> call;
};

// Runs the sides of a comparison interleaved, one call of each per round and
// the order turned every round (a b, b a, ...), so a change in the machine's
// load falls on every side alike. Each call's wall and CPU time (bench_cpu_ms)
// is kept; the counters "<side>_wall_ms_*" and "<side>_cpu_ms_*" are set, and
// for every side after the first, against the first (the reference), a line
// "RATIO side / reference = W.WWx wall, C.CCx CPU (medians of N interleaved
// rounds)" is printed with both sides' spreads. One state iteration is one
// round.
inline void bench_compare(benchmark::State& state, const std::vector<bench_side>& sides) {
  const size_t n = sides.size();
  std::vector<std::vector<double>> wall(n), cpu(n);
  std::vector<int> failures(n, 0);
  size_t round = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < n; ++k) {
      const size_t i = round % 2 == 0 ? k : n - 1 - k;
      const double c0 = bench_cpu_ms();
      const auto t0 = std::chrono::steady_clock::now();
      if (!sides[i].call()) ++failures[i];
      const auto t1 = std::chrono::steady_clock::now();
      cpu[i].push_back(bench_cpu_ms() - c0);
      wall[i].push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    ++round;
  }
  std::vector<bench_spread> w(n), c(n);
  for (size_t i = 0; i < n; ++i) {
    w[i] = bench_report(state, sides[i].name + "_wall", wall[i], sides[i].name + "_wall_ms");
    c[i] = bench_report(state, sides[i].name + "_cpu", cpu[i], sides[i].name + "_cpu_ms");
    state.counters[sides[i].name + "_failures"] = failures[i];
  }
  state.counters.erase("runs");
  state.counters["rounds"] = static_cast<double>(round);
  auto line = [](const char* what, const std::string& name, const bench_spread& s) {
    std::fprintf(stderr,
                 "  %-36s %-4s runs %zu  median %.3f ms  p10..p90 %.3f..%.3f  min..max %.3f..%.3f\n",
                 name.c_str(), what, s.runs, s.median, s.p10, s.p90, s.min, s.max);
  };
  for (size_t i = 1; i < n; ++i) {
    const double rw = w[0].median > 0 ? w[i].median / w[0].median : 0;
    const double rc = c[0].median > 0 ? c[i].median / c[0].median : 0;
    state.counters[sides[i].name + "/" + sides[0].name + "_wall"] = rw;
    state.counters[sides[i].name + "/" + sides[0].name + "_cpu"] = rc;
    std::fprintf(stderr, "RATIO %s / %s = %.2fx wall, %.2fx CPU (medians of %zu interleaved rounds)\n",
                 sides[i].name.c_str(), sides[0].name.c_str(), rw, rc, round);
    line("wall", sides[i].name, w[i]);
    line("CPU", sides[i].name, c[i]);
    line("wall", sides[0].name, w[0]);
    line("CPU", sides[0].name, c[0]);
  }
}
