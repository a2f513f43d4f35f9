// Per-run samples of a benchmark case: the number of runs and the spread
// (median, p10/p90, min/max) as counters, and the ratio of two cases' medians
// printed as one line, so a figure is never read without its scatter.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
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
