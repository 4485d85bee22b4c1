// Timing shared by the benchmarks: the median wall time of several runs.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace corvane::bench {

// Median milliseconds of `runs` calls of `work`; `setup` runs before each
// call and is not timed.
inline double median_ms(int runs, const std::function<void()>& setup, const std::function<void()>& work) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    setup();
    auto start = std::chrono::steady_clock::now();
    work();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t.empty() ? 0.0 : t[t.size() / 2];
}

inline double median_ms(int runs, const std::function<void()>& work) {
  return median_ms(runs, [] {}, work);
}

}  // namespace corvane::bench
