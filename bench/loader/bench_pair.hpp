// bench/loader/bench_pair.hpp
//
// Two programs timed side by side in one benchmark: each iteration runs
// both, alternating which goes first so that drift of the machine falls on
// both alike. The benchmark's own time is the first program's; counters
// give each one's median time and items per second, and `ratio`, the first
// median over the second.
//
//   quor_skill::bench::run_pair(state, load, floor, files, "loader", "c_floor");
//   // counters: loader_ms, loader_per_s, c_floor_ms, c_floor_per_s, ratio
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace quor_skill::bench {

inline double median_of(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Runs `first` and `second` once per iteration of `state` (which must use
// manual time) and reports them as `first_name` and `second_name`; `items`
// is what one run of either handles.
template <typename First, typename Second>
void run_pair(benchmark::State& state, First&& first, Second&& second, long long items, const std::string& first_name,
              const std::string& second_name) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> first_seconds;
  std::vector<double> second_seconds;
  auto timed = [](auto& run) {
    const Clock::time_point start = Clock::now();
    run();
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  bool first_leads = true;
  for (auto _ : state) {
    double a = 0;
    double b = 0;
    if (first_leads) {
      a = timed(first);
      b = timed(second);
    } else {
      b = timed(second);
      a = timed(first);
    }
    first_leads = !first_leads;
    first_seconds.push_back(a);
    second_seconds.push_back(b);
    state.SetIterationTime(a);
  }
  const double a = median_of(first_seconds);
  const double b = median_of(second_seconds);
  state.counters[first_name + "_ms"] = a * 1e3;
  state.counters[second_name + "_ms"] = b * 1e3;
  state.counters[first_name + "_per_s"] = a > 0 ? static_cast<double>(items) / a : 0;
  state.counters[second_name + "_per_s"] = b > 0 ? static_cast<double>(items) / b : 0;
  state.counters["ratio"] = b > 0 ? a / b : 0;
}

}  // namespace quor_skill::bench
