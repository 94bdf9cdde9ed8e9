// Timing for the benchmark programs: the median of several runs, after
// warm-up calls (oneDNN builds its primitives on first use).
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

namespace bench {

// Median wall time in milliseconds of `runs` calls of `fn`, after `warmup` calls.
inline double median_ms(int runs, const std::function<void()>& fn, int warmup = 1) {
  for (int i = 0; i < warmup; ++i) fn();
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace bench
