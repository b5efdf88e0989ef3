#pragma once
// What the benchmarks that time the library against a raw peer, call by call, share.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

namespace tavlo_bench {

// prefix + the number, appended: "c" + std::to_string(i) makes g++ 12 warn falsely
// (-Wstringop-overflow) at -O2.
inline std::string numbered(std::string_view prefix, long long number) {
  std::string out(prefix);
  out += std::to_string(number);
  return out;
}

// The median of `v` (the upper one of an even count); 0 for none.
inline double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// Counters of paired timings (nanoseconds; raw[i] and library[i] timed one after the
// other): each side's median in microseconds and the median ratio as overhead.
inline void report_paired(benchmark::State& state, const std::vector<double>& raw, const std::vector<double>& library) {
  std::vector<double> ratio;
  ratio.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) ratio.push_back(library[i] / raw[i]);
  state.counters["raw_us"] = median(raw) / 1000;
  state.counters["library_us"] = median(library) / 1000;
  state.counters["overhead_pct"] = (median(ratio) - 1) * 100;
}

}  // namespace tavlo_bench
