// The library's Levenshtein distance against the textbook dynamic programme, on the
// same random Unicode pairs in the same run. Compare each Ours/... line with the
// Plain/... line of the same size.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "support/plain_levenshtein.hpp"
#include "tavlo_datastore/utils/fuzzy.hpp"

namespace {

using tavlo_test::plain_levenshtein;

// Pairs of texts of `length` code points (Latin, accented, CJK), the second a copy of
// the first with about one edit in ten, so the distance is realistic.
std::vector<std::pair<std::u32string, std::u32string>> pairs(std::size_t length) {
  static const char32_t pool[] = {U'a', U'e', U'i', U'o', U'n', U's', U't', U' ', U'\u00e9', U'\u4e2d', U'\u6587'};
  std::mt19937 rng(static_cast<unsigned>(length));
  std::uniform_int_distribution<std::size_t> pick(0, std::size(pool) - 1);
  std::vector<std::pair<std::u32string, std::u32string>> out;
  for (int k = 0; k < 16; ++k) {
    std::u32string a;
    for (std::size_t i = 0; i < length; ++i) a.push_back(pool[pick(rng)]);
    std::u32string b = a;
    for (std::size_t e = 0; e < length / 10 + 1; ++e) {
      std::uniform_int_distribution<std::size_t> pos(0, b.size() - 1);
      b[pos(rng)] = pool[pick(rng)];
    }
    out.emplace_back(std::move(a), std::move(b));
  }
  return out;
}

void Plain(benchmark::State& state) {
  const auto data = pairs(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (const auto& [a, b] : data) benchmark::DoNotOptimize(plain_levenshtein(a, b));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}

void Ours(benchmark::State& state) {
  const auto data = pairs(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (const auto& [a, b] : data) benchmark::DoNotOptimize(tavlo_datastore::utils::levenshtein_distance(a, b));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}

// With a known maximum of 10 edits (the banded variant).
void OursWithin10(benchmark::State& state) {
  const auto data = pairs(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (const auto& [a, b] : data) {
      benchmark::DoNotOptimize(tavlo_datastore::utils::levenshtein_distance_within(a, b, 10));
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}

// Prepared pattern against many texts, as the sliding window uses it.
void OursPattern(benchmark::State& state) {
  const auto data = pairs(static_cast<std::size_t>(state.range(0)));
  std::vector<tavlo_datastore::utils::LevenshteinPattern> patterns;
  for (const auto& [a, b] : data) patterns.emplace_back(a);
  for (auto _ : state) {
    for (std::size_t i = 0; i < data.size(); ++i) benchmark::DoNotOptimize(patterns[i].distance(data[i].second));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(data.size()));
}

}  // namespace

BENCHMARK(Plain)->Arg(8)->Arg(32)->Arg(64)->Arg(256)->Arg(1000)->Arg(4000);
BENCHMARK(Ours)->Arg(8)->Arg(32)->Arg(64)->Arg(256)->Arg(1000)->Arg(4000);
BENCHMARK(OursWithin10)->Arg(256)->Arg(1000)->Arg(4000);
BENCHMARK(OursPattern)->Arg(8)->Arg(32)->Arg(64)->Arg(256)->Arg(1000);

BENCHMARK_MAIN();
