// The in-memory store against its peers, in the same run, over one data set per size:
// chunks with about 200 bytes of content, three metadata fields ("category": one of
// ten texts, "group": i % 100, "price": a number in [0, 100)) and a unit vector of
// dimension 384, stored with an equality index on "metadata.category" and
// "metadata.group".
//
//   Memory/InMemory                            bytes per chunk of the store (heap in
//                                              use, and resident memory) against the
//                                              raw size: content + metadata (as JSON
//                                              text) + 8 bytes per dimension.
//   Vector/InMemory/...  vs Vector/Faiss/...   top 10 by cosine (FAISS: IndexFlatIP over
//                                              the same normalised vectors as floats),
//                                              without a filter and with a 10% equality
//                                              filter (FAISS: a bitmap selector).
//   Vector/FloatPass                           one pass over the vectors as contiguous
//                                              float rows (a dot product per row): what
//                                              memory bandwidth allows for a full scan.
//   Filter/Indexed       vs Filter/Scan        an equality clause matching 1%, with and
//                                              without the equality index (the scan
//                                              retrieve asks the same as "in [42]",
//                                              which the index does not answer).
//   Filter/TwoClauses, Filter/ThreeClauses     scans ("category in [...]" is not
//                    vs Filter/Sqlite          answered by the index); SQLite :memory:
//                                              with json_extract over (id, content,
//                                              metadata without the vector).
//
// Each ".../Select" line measures the candidate selection alone (the slots matched
// under the store's lock); the others go through the public capability operations,
// which hand out copies of the chunks (with their "vector" metadata entry).
//
// Sizes: 100,000 chunks by default; `--sizes=100000,1000000` (any list) runs every
// benchmark for each size in turn, one data set in memory at a time. A million chunks
// take about 8 GB for the store and its peers.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/serialize.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/in_memory.hpp"
#include "tavlo_datastore/data_store/in_memory/query.hpp"
#include "tavlo_inference/em_invoker.hpp"

#ifdef TAVLO_BENCH_HAVE_FAISS
#include <faiss/IndexFlat.h>
#include <faiss/impl/IDSelector.h>
#endif
#ifdef TAVLO_BENCH_HAVE_SQLITE
#include <sqlite3.h>
#endif

namespace {

namespace json = boost::json;
namespace F = tavlo_datastore::core::filters;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::data_store::in_memory;
using tavlo_core::Chunk;

constexpr std::size_t DIM = 384;
constexpr std::int64_t TOP_K = 10;
constexpr std::size_t BATCH = 5'000;

const char* const CATEGORIES[] = {"news", "sports", "science", "travel", "food",
                                  "music", "health", "finance", "film", "books"};
const char* const WORDS[] = {"store", "vector", "chunk", "memory", "filter", "index", "query", "result",
                             "cosine", "layout", "record", "metadata", "content", "search", "order", "score"};

class NoEmbedder : public tavlo_inference::BaseEMInvoker {
 public:
  tavlo_core::Task<tavlo_inference::Vector> invoke(std::string) override { co_return tavlo_inference::Vector{}; }
  tavlo_core::Task<std::vector<tavlo_inference::Vector>> invoke(std::vector<std::string>) override {
    co_return std::vector<tavlo_inference::Vector>{};
  }
};

// ---- reproducible data: everything about chunk i derives from i ----------------------------

std::uint64_t splitmix(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

double uniform(std::uint64_t& state) { return static_cast<double>(splitmix(state) >> 11) * 0x1.0p-53; }

// A unit vector with uniform coordinates in [-1, 1) before normalisation.
std::vector<double> unit_vector(std::uint64_t seed) {
  std::uint64_t state = seed * 0x2545f4914f6cdd1dULL + 1;
  std::vector<double> v(DIM);
  double norm = 0;
  for (double& x : v) {
    x = 2 * uniform(state) - 1;
    norm += x * x;
  }
  norm = std::sqrt(norm);
  for (double& x : v) x /= norm;
  return v;
}

std::size_t category_of(std::size_t i) {
  std::uint64_t state = i ^ 0xabcdefULL;
  return splitmix(state) % 10;
}

Chunk make_chunk(std::size_t i) {
  std::uint64_t state = i + 17;
  std::string content = "document ";
  content += std::to_string(i);
  while (content.size() < 200) {
    content += ' ';
    content += WORDS[splitmix(state) % 16];
  }
  std::string id = "c";
  id += std::to_string(i);
  return Chunk{.id = std::move(id),
               .content = std::move(content),
               .metadata = {{"category", CATEGORIES[category_of(i)]},
                            {"group", static_cast<std::int64_t>(i % 100)},
                            {"price", 100 * uniform(state)}}};
}

// ---- memory figures -------------------------------------------------------------------------

std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// ---- the data set of one size -------------------------------------------------------------

struct Dataset {
  std::size_t n = 0;
  std::shared_ptr<InMemoryDataStore> store;
  std::vector<double> query;
  std::vector<float> float_rows;  // the vectors as n rows of DIM floats (FAISS keeps its own)
  const float* rows = nullptr;    // the rows the FloatPass reference reads
  double raw_per_chunk = 0;
  double heap_per_chunk = 0;
  double resident_per_chunk = 0;
  double index_per_chunk = 0;
#ifdef TAVLO_BENCH_HAVE_FAISS
  std::unique_ptr<faiss::IndexFlatIP> faiss;
  std::vector<std::uint8_t> science;  // bitmap of category == "science"
#endif
#ifdef TAVLO_BENCH_HAVE_SQLITE
  sqlite3* db = nullptr;
#endif

  ~Dataset() {
#ifdef TAVLO_BENCH_HAVE_SQLITE
    if (db != nullptr) sqlite3_close(db);
#endif
  }
};

std::unique_ptr<Dataset> build(std::size_t n) {
  auto d = std::make_unique<Dataset>();
  d->n = n;
  d->query = unit_vector(~std::uint64_t{0});

  // The store, measured alone: inputs are made and handed over batch by batch.
  malloc_trim(0);
  const std::size_t heap_before = heap_in_use();
  const std::size_t resident_before = resident_bytes();
  d->store = InMemoryDataStore::create(InMemoryDataStore::Args{
      .indexed = true, .indexed_fields = std::vector<std::string>{"metadata.category", "metadata.group"}});
  d->store->with_fulltext().with_vector(std::make_shared<NoEmbedder>());
  double raw = 0;
  for (std::size_t start = 0; start < n; start += BATCH) {
    std::vector<caps::ChunkVector> pairs;
    pairs.reserve(BATCH);
    for (std::size_t i = start; i < std::min(n, start + BATCH); ++i) {
      Chunk chunk = make_chunk(i);
      raw += static_cast<double>(chunk.content.size() + json::serialize(chunk.metadata).size() + 8 * DIM);
      pairs.emplace_back(std::move(chunk), unit_vector(i));
    }
    tavlo_core::syncify(d->store->vector()->create_from_vector(std::move(pairs)));
  }
  malloc_trim(0);
  d->heap_per_chunk = static_cast<double>(heap_in_use() - heap_before) / static_cast<double>(n);
  d->resident_per_chunk = static_cast<double>(resident_bytes() - resident_before) / static_cast<double>(n);
  d->raw_per_chunk = raw / static_cast<double>(n);
  {
    // The index's share: the same index built again beside the store's.
    const std::size_t before = heap_in_use();
    auto index = std::make_unique<InMemoryIndex>(std::vector<std::string>{"metadata.category", "metadata.group"});
    std::shared_lock lock(d->store->store()->mutex());
    index->rebuild(*d->store->store());
    d->index_per_chunk = static_cast<double>(heap_in_use() - before) / static_cast<double>(n);
  }

  d->float_rows.resize(n * DIM);
#ifdef TAVLO_BENCH_HAVE_FAISS
  d->faiss = std::make_unique<faiss::IndexFlatIP>(DIM);
  d->science.assign((n + 7) / 8, 0);
#endif
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<double> v = unit_vector(i);
    std::copy(v.begin(), v.end(), d->float_rows.begin() + static_cast<std::ptrdiff_t>(i * DIM));
#ifdef TAVLO_BENCH_HAVE_FAISS
    if (CATEGORIES[category_of(i)] == std::string_view("science")) d->science[i / 8] |= std::uint8_t(1u << (i % 8));
#endif
  }
#ifdef TAVLO_BENCH_HAVE_FAISS
  d->faiss->add(static_cast<faiss::Index::idx_t>(n), d->float_rows.data());
  d->float_rows = std::vector<float>();
  d->rows = d->faiss->get_xb();
#else
  d->rows = d->float_rows.data();
#endif

#ifdef TAVLO_BENCH_HAVE_SQLITE
  sqlite3_open(":memory:", &d->db);
  sqlite3_exec(d->db, "CREATE TABLE chunks (id TEXT PRIMARY KEY, content TEXT, metadata TEXT)", nullptr, nullptr,
               nullptr);
  sqlite3_exec(d->db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(d->db, "INSERT INTO chunks VALUES (?, ?, ?)", -1, &insert, nullptr);
  for (std::size_t i = 0; i < n; ++i) {
    const Chunk c = make_chunk(i);
    const std::string metadata = json::serialize(c.metadata);
    sqlite3_bind_text(insert, 1, c.id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, c.content.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, metadata.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_exec(d->db, "COMMIT", nullptr, nullptr, nullptr);
#endif
  return d;
}

// One data set at a time: benchmarks run in registration order, size by size.
Dataset& dataset(std::size_t n) {
  static std::unique_ptr<Dataset> current;
  if (!current || current->n != n) {
    current.reset();
    malloc_trim(0);
    current = build(n);
  }
  return *current;
}

// ---- the filters ---------------------------------------------------------------------------

F::QueryFilter ten_percent() { return F::and_(F::eq("metadata.category", "science")); }
F::QueryFilter one_percent() { return F::and_(F::eq("metadata.group", 42)); }
// The same chunks as one_percent, through a clause the index does not answer.
F::QueryFilter one_percent_scanned() { return F::and_(F::in_("metadata.group", json::array{42})); }
F::QueryFilter two_clauses() {
  return F::and_(F::in_("metadata.category", json::array{"science", "news"}), F::gte("metadata.price", 50.0));
}
F::QueryFilter three_clauses() {
  return F::and_(F::in_("metadata.category", json::array{"science", "news"}), F::gte("metadata.price", 50.0),
                 F::ne("metadata.group", 42));
}

std::size_t select(const Dataset& d, const F::QueryFilter& filter, bool use_index) {
  std::shared_lock lock(d.store->store()->mutex());
  return select_slots(*d.store->store(), filter, use_index ? d.store->index().get() : nullptr).size();
}

// ---- benchmarks ----------------------------------------------------------------------------

void memory_in_memory(benchmark::State& state, std::size_t n) {
  Dataset& d = dataset(n);
  for (auto _ : state) benchmark::DoNotOptimize(d.heap_per_chunk);
  state.counters["heap_per_chunk"] = d.heap_per_chunk;
  state.counters["rss_per_chunk"] = d.resident_per_chunk;
  state.counters["raw_per_chunk"] = d.raw_per_chunk;
  state.counters["heap_vs_raw"] = d.heap_per_chunk / d.raw_per_chunk;
  state.counters["index_per_chunk"] = d.index_per_chunk;
}

void vector_in_memory(benchmark::State& state, std::size_t n, bool filtered) {
  Dataset& d = dataset(n);
  for (auto _ : state) {
    caps::RetrieveArgs args{.options = F::QueryOptions({.limit = TOP_K})};
    if (filtered) args.filters = ten_percent();
    auto found = tavlo_core::syncify(d.store->vector()->retrieve_by_vector(d.query, std::move(args)));
    benchmark::DoNotOptimize(found);
  }
}

void vector_select(benchmark::State& state, std::size_t n) {
  Dataset& d = dataset(n);
  const F::QueryFilter filter = ten_percent();
  for (auto _ : state) benchmark::DoNotOptimize(select(d, filter, true));
}

// A dot product with every float row, keeping the best: the bandwidth-bound floor of
// an unfiltered scan.
void vector_float_pass(benchmark::State& state, std::size_t n) {
  Dataset& d = dataset(n);
  std::vector<float> q(d.query.begin(), d.query.end());
  for (auto _ : state) {
    float best = -2;
    std::size_t best_row = 0;
    const float* row = d.rows;
    for (std::size_t r = 0; r < d.n; ++r, row += DIM) {
      float acc[16] = {};
      for (std::size_t i = 0; i < DIM; i += 16) {
        for (std::size_t l = 0; l < 16; ++l) acc[l] += q[i + l] * row[i + l];
      }
      float dot = 0;
      for (float a : acc) dot += a;
      if (dot > best) {
        best = dot;
        best_row = r;
      }
    }
    benchmark::DoNotOptimize(best_row);
  }
}

#ifdef TAVLO_BENCH_HAVE_FAISS
void vector_faiss(benchmark::State& state, std::size_t n, bool filtered) {
  Dataset& d = dataset(n);
  std::vector<float> q(d.query.begin(), d.query.end());
  std::vector<float> distances(TOP_K);
  std::vector<faiss::Index::idx_t> labels(TOP_K);
  faiss::IDSelectorBitmap selector(d.science.size(), d.science.data());
  faiss::SearchParameters params;
  params.sel = &selector;
  for (auto _ : state) {
    d.faiss->search(1, q.data(), TOP_K, distances.data(), labels.data(), filtered ? &params : nullptr);
    benchmark::DoNotOptimize(labels);
  }
}
#endif

void filter_select(benchmark::State& state, std::size_t n, F::QueryFilter (*filter)(), bool use_index) {
  Dataset& d = dataset(n);
  const F::QueryFilter f = filter();
  std::size_t matched = 0;
  for (auto _ : state) benchmark::DoNotOptimize(matched = select(d, f, use_index));
  state.counters["matched"] = static_cast<double>(matched);
}

void filter_retrieve(benchmark::State& state, std::size_t n, F::QueryFilter (*filter)()) {
  Dataset& d = dataset(n);
  std::size_t matched = 0;
  for (auto _ : state) {
    caps::RetrieveArgs args{.filters = filter()};
    auto found = tavlo_core::syncify(d.store->fulltext()->retrieve(std::move(args)));
    matched = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["matched"] = static_cast<double>(matched);
}

#ifdef TAVLO_BENCH_HAVE_SQLITE
void filter_sqlite(benchmark::State& state, std::size_t n) {
  Dataset& d = dataset(n);
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(d.db,
                     "SELECT id, content, metadata FROM chunks WHERE json_extract(metadata, '$.category') IN "
                     "('science', 'news') AND json_extract(metadata, '$.price') >= 50.0 AND "
                     "json_extract(metadata, '$.group') != 42",
                     -1, &query, nullptr);
  std::size_t matched = 0;
  for (auto _ : state) {
    matched = 0;
    while (sqlite3_step(query) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_text(query, 0));
      benchmark::DoNotOptimize(sqlite3_column_text(query, 1));
      benchmark::DoNotOptimize(sqlite3_column_text(query, 2));
      ++matched;
    }
    sqlite3_reset(query);
  }
  sqlite3_finalize(query);
  state.counters["matched"] = static_cast<double>(matched);
}
#endif

void register_size(std::size_t n) {
  const std::string size = std::to_string(n);
  auto add = [&size](const char* name, auto&& fn) {
    return benchmark::RegisterBenchmark((std::string(name) + "/" + size).c_str(), fn);
  };
  add("Memory_InMemory", [n](benchmark::State& s) { memory_in_memory(s, n); })->Iterations(1);
  add("Vector_InMemory_Unfiltered", [n](benchmark::State& s) { vector_in_memory(s, n, false); })
      ->Unit(benchmark::kMillisecond);
#ifdef TAVLO_BENCH_HAVE_FAISS
  add("Vector_Faiss_Unfiltered", [n](benchmark::State& s) { vector_faiss(s, n, false); })
      ->Unit(benchmark::kMillisecond);
#endif
  add("Vector_FloatPass", [n](benchmark::State& s) { vector_float_pass(s, n); })->Unit(benchmark::kMillisecond);
  add("Vector_InMemory_Filtered10pct", [n](benchmark::State& s) { vector_in_memory(s, n, true); })
      ->Unit(benchmark::kMillisecond);
  add("Vector_InMemory_Filtered10pct_Select", [n](benchmark::State& s) { vector_select(s, n); })
      ->Unit(benchmark::kMillisecond);
#ifdef TAVLO_BENCH_HAVE_FAISS
  add("Vector_Faiss_Filtered10pct", [n](benchmark::State& s) { vector_faiss(s, n, true); })
      ->Unit(benchmark::kMillisecond);
#endif
  add("Filter_Indexed_Select", [n](benchmark::State& s) { filter_select(s, n, one_percent, true); })
      ->Unit(benchmark::kMicrosecond);
  add("Filter_Scan_Select", [n](benchmark::State& s) { filter_select(s, n, one_percent, false); })
      ->Unit(benchmark::kMicrosecond);
  add("Filter_Indexed_Retrieve", [n](benchmark::State& s) { filter_retrieve(s, n, one_percent); })
      ->Unit(benchmark::kMicrosecond);
  add("Filter_Scan_Retrieve", [n](benchmark::State& s) { filter_retrieve(s, n, one_percent_scanned); })
      ->Unit(benchmark::kMicrosecond);
  add("Filter_TwoClauses_Select", [n](benchmark::State& s) { filter_select(s, n, two_clauses, false); })
      ->Unit(benchmark::kMillisecond);
  add("Filter_ThreeClauses_Select", [n](benchmark::State& s) { filter_select(s, n, three_clauses, false); })
      ->Unit(benchmark::kMillisecond);
  add("Filter_ThreeClauses_Retrieve", [n](benchmark::State& s) { filter_retrieve(s, n, three_clauses); })
      ->Unit(benchmark::kMillisecond);
#ifdef TAVLO_BENCH_HAVE_SQLITE
  add("Filter_Sqlite_ThreeClauses", [n](benchmark::State& s) { filter_sqlite(s, n); })
      ->Unit(benchmark::kMillisecond);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  // --sizes=<n>[,<n>...] is ours; everything else goes to Google Benchmark.
  std::vector<std::size_t> sizes;
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with("--sizes=")) {
      std::string list(arg.substr(8));
      for (std::size_t pos = 0; pos < list.size();) {
        const std::size_t comma = std::min(list.find(',', pos), list.size());
        sizes.push_back(std::strtoull(list.substr(pos, comma - pos).c_str(), nullptr, 10));
        pos = comma + 1;
      }
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (sizes.empty()) sizes.push_back(100'000);
  for (std::size_t n : sizes) register_size(n);
  int rest_count = static_cast<int>(rest.size());
  benchmark::Initialize(&rest_count, rest.data());
  if (benchmark::ReportUnrecognizedArguments(rest_count, rest.data())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
