#pragma once
// What the benchmarks that time the library against a raw peer, call by call, share.

#include <algorithm>
#include <chrono>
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

// Times `library_call` and then `raw_call` once per iteration (`prepare` runs before
// each pair, untimed) and reports the median ratio of the pair's times as "ratio" and
// as "overhead_pct".
template <class Library, class Raw, class Prepare = void (*)()>
void paired(
    benchmark::State& state, Library&& library_call, Raw&& raw_call, Prepare&& prepare = [] {}) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ratios;
  for (auto _ : state) {
    prepare();
    const auto a = Clock::now();
    library_call();
    const auto b = Clock::now();
    raw_call();
    const auto c = Clock::now();
    ratios.push_back(std::chrono::duration<double>(b - a).count() / std::chrono::duration<double>(c - b).count());
  }
  const double r = median(std::move(ratios));
  state.counters["ratio"] = r;
  state.counters["overhead_pct"] = 100.0 * (r - 1.0);
}

}  // namespace tavlo_bench
