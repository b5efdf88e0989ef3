// The in-memory store against its peers, in the same run:
//
//   Vector/InMemory/...  vs Vector/Faiss/...   top 10 of 100,000 vectors of dimension
//                                              384 by cosine (FAISS: IndexFlatIP over
//                                              the same normalised vectors), without a
//                                              filter and with a 10% equality filter.
//   Filter/Indexed       vs Filter/Scan        an equality clause matching 1% of
//                                              100,000 chunks, with and without the
//                                              equality index.
//   Filter/ThreeClauses  vs Filter/Sqlite      a three-clause filter over the same rows,
//                                              SQLite :memory: with json_extract.
//
// Each ".../Select" line measures the candidate selection alone (the chunks matched
// under the store's lock); the others go through the public capability operations,
// which copy the returned chunks.

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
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

// "<prefix><n>" (g++ 12 warns falsely on `literal + std::to_string(n)` at -O3).
std::string numbered(std::string_view prefix, std::size_t n) {
  std::string out(prefix);
  out += std::to_string(n);
  return out;
}

namespace json = boost::json;
namespace F = tavlo_datastore::core::filters;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::data_store::in_memory;
using tavlo_core::Chunk;

constexpr std::size_t N = 100'000;
constexpr std::size_t DIM = 384;
constexpr std::int64_t TOP_K = 10;

class NoEmbedder : public tavlo_inference::BaseEMInvoker {
 public:
  tavlo_core::Task<tavlo_inference::Vector> invoke(std::string) override { co_return tavlo_inference::Vector{}; }
  tavlo_core::Task<std::vector<tavlo_inference::Vector>> invoke(std::vector<std::string>) override {
    co_return std::vector<tavlo_inference::Vector>{};
  }
};

// ---- vector data ---------------------------------------------------------------------

struct VectorData {
  std::vector<std::vector<double>> vectors;  // normalised
  std::vector<double> query;                 // normalised
  std::shared_ptr<InMemoryDataStore> store;
#ifdef TAVLO_BENCH_HAVE_FAISS
  std::unique_ptr<faiss::IndexFlatIP> faiss;
  std::vector<std::uint8_t> bitmap;  // the 10% filter
#endif
};

std::vector<double> random_unit(std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  std::vector<double> v(DIM);
  double norm = 0;
  for (double& x : v) {
    x = normal(rng);
    norm += x * x;
  }
  for (double& x : v) x /= std::sqrt(norm);
  return v;
}

VectorData& vector_data() {
  static VectorData* data = [] {
    auto* d = new VectorData;
    std::mt19937_64 rng(7);
    d->vectors.reserve(N);
    for (std::size_t i = 0; i < N; ++i) d->vectors.push_back(random_unit(rng));
    d->query = random_unit(rng);

    d->store = InMemoryDataStore::create(
        InMemoryDataStore::Args{.indexed = true, .indexed_fields = std::vector<std::string>{"metadata.bucket"}});
    d->store->with_vector(std::make_shared<NoEmbedder>());
    std::vector<caps::ChunkVector> pairs;
    pairs.reserve(N);
    for (std::size_t i = 0; i < N; ++i) {
      pairs.emplace_back(Chunk{.id = numbered("c", i),
                               .content = numbered("chunk ", i),
                               .metadata = {{"bucket", static_cast<std::int64_t>(i % 10)}}},
                         d->vectors[i]);
    }
    tavlo_core::syncify(d->store->vector()->create_from_vector(std::move(pairs)));
#ifdef TAVLO_BENCH_HAVE_FAISS
    d->faiss = std::make_unique<faiss::IndexFlatIP>(DIM);
    std::vector<float> flat;
    flat.reserve(N * DIM);
    for (const auto& v : d->vectors) flat.insert(flat.end(), v.begin(), v.end());
    d->faiss->add(N, flat.data());
    d->bitmap.assign((N + 7) / 8, 0);
    for (std::size_t i = 0; i < N; i += 10) d->bitmap[i / 8] |= std::uint8_t(1u << (i % 8));
#endif
    return d;
  }();
  return *data;
}

void Vector_InMemory_Unfiltered(benchmark::State& state) {
  VectorData& d = vector_data();
  for (auto _ : state) {
    caps::RetrieveArgs args{.options = F::QueryOptions({.limit = TOP_K})};
    auto found = tavlo_core::syncify(d.store->vector()->retrieve_by_vector(d.query, std::move(args)));
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(Vector_InMemory_Unfiltered)->Unit(benchmark::kMillisecond);

void Vector_InMemory_Filtered10pct(benchmark::State& state) {
  VectorData& d = vector_data();
  for (auto _ : state) {
    caps::RetrieveArgs args{.filters = F::eq("metadata.bucket", 0), .options = F::QueryOptions({.limit = TOP_K})};
    auto found = tavlo_core::syncify(d.store->vector()->retrieve_by_vector(d.query, std::move(args)));
    benchmark::DoNotOptimize(found);
  }
}
BENCHMARK(Vector_InMemory_Filtered10pct)->Unit(benchmark::kMillisecond);

// The candidate selection of the filtered search alone.
void Vector_InMemory_Filtered10pct_Select(benchmark::State& state) {
  VectorData& d = vector_data();
  const F::QueryFilter filter = F::and_(F::eq("metadata.bucket", 0));
  for (auto _ : state) {
    std::shared_lock lock(d.store->store()->mutex());
    benchmark::DoNotOptimize(select_slots(*d.store->store(), filter, d.store->index().get()));
  }
}
BENCHMARK(Vector_InMemory_Filtered10pct_Select)->Unit(benchmark::kMillisecond);

#ifdef TAVLO_BENCH_HAVE_FAISS
void Vector_Faiss_Unfiltered(benchmark::State& state) {
  VectorData& d = vector_data();
  std::vector<float> q(d.query.begin(), d.query.end());
  std::vector<float> distances(TOP_K);
  std::vector<faiss::Index::idx_t> labels(TOP_K);
  for (auto _ : state) {
    d.faiss->search(1, q.data(), TOP_K, distances.data(), labels.data());
    benchmark::DoNotOptimize(labels);
  }
}
BENCHMARK(Vector_Faiss_Unfiltered)->Unit(benchmark::kMillisecond);

void Vector_Faiss_Filtered10pct(benchmark::State& state) {
  VectorData& d = vector_data();
  std::vector<float> q(d.query.begin(), d.query.end());
  std::vector<float> distances(TOP_K);
  std::vector<faiss::Index::idx_t> labels(TOP_K);
  faiss::IDSelectorBitmap selector(d.bitmap.size(), d.bitmap.data());
  faiss::SearchParameters params;
  params.sel = &selector;
  for (auto _ : state) {
    d.faiss->search(1, q.data(), TOP_K, distances.data(), labels.data(), &params);
    benchmark::DoNotOptimize(labels);
  }
}
BENCHMARK(Vector_Faiss_Filtered10pct)->Unit(benchmark::kMillisecond);
#endif

// ---- filter data ----------------------------------------------------------------------

struct FilterData {
  std::vector<Chunk> chunks;
  std::shared_ptr<InMemoryDataStore> indexed;
  std::shared_ptr<InMemoryDataStore> plain;
#ifdef TAVLO_BENCH_HAVE_SQLITE
  sqlite3* db = nullptr;
#endif
};

const char* const CATEGORIES[] = {"news", "sports", "science", "travel", "food",
                                  "music", "health", "finance", "film", "books"};

FilterData& filter_data() {
  static FilterData* data = [] {
    auto* d = new FilterData;
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> price(0, 100);
    for (std::size_t i = 0; i < N; ++i) {
      d->chunks.push_back(Chunk{.id = numbered("c", i),
                                .content = numbered("document number ", i),
                                .metadata = {{"group", static_cast<std::int64_t>(i % 100)},
                                             {"category", CATEGORIES[rng() % 10]},
                                             {"price", price(rng)},
                                             {"status", rng() % 2 ? "active" : "archived"},
                                             {"tags", json::array{"a", "b"}}}});
    }
    d->indexed = InMemoryDataStore::create(
        InMemoryDataStore::Args{.indexed = true, .indexed_fields = std::vector<std::string>{"metadata.group"}});
    d->plain = InMemoryDataStore::create();
    d->indexed->with_fulltext();
    d->plain->with_fulltext();
    tavlo_core::syncify(d->indexed->fulltext()->create(d->chunks));
    tavlo_core::syncify(d->plain->fulltext()->create(d->chunks));
#ifdef TAVLO_BENCH_HAVE_SQLITE
    sqlite3_open(":memory:", &d->db);
    sqlite3_exec(d->db, "CREATE TABLE chunks (id TEXT PRIMARY KEY, content TEXT, metadata TEXT)", nullptr, nullptr,
                 nullptr);
    sqlite3_exec(d->db, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(d->db, "INSERT INTO chunks VALUES (?, ?, ?)", -1, &insert, nullptr);
    for (const Chunk& c : d->chunks) {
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
  }();
  return *data;
}

F::QueryFilter one_percent() { return F::and_(F::eq("metadata.group", 42)); }
F::QueryFilter three_clauses() {
  return F::and_(F::eq("metadata.category", "science"), F::gte("metadata.price", 50.0),
                 F::ne("metadata.status", "archived"));
}

std::size_t select(const InMemoryDataStore& store, const F::QueryFilter& filter) {
  std::shared_lock lock(store.store()->mutex());
  return get_chunks_from_store(*store.store(), filter, std::nullopt, store.index().get()).size();
}

void Filter_Indexed_Select(benchmark::State& state) {
  FilterData& d = filter_data();
  const auto filter = one_percent();
  for (auto _ : state) benchmark::DoNotOptimize(select(*d.indexed, filter));
}
BENCHMARK(Filter_Indexed_Select)->Unit(benchmark::kMicrosecond);

void Filter_Scan_Select(benchmark::State& state) {
  FilterData& d = filter_data();
  const auto filter = one_percent();
  for (auto _ : state) benchmark::DoNotOptimize(select(*d.plain, filter));
}
BENCHMARK(Filter_Scan_Select)->Unit(benchmark::kMicrosecond);

void Filter_Indexed_Retrieve(benchmark::State& state) {
  FilterData& d = filter_data();
  for (auto _ : state) {
    caps::RetrieveArgs args{.filters = one_percent()};
    benchmark::DoNotOptimize(tavlo_core::syncify(d.indexed->fulltext()->retrieve(std::move(args))));
  }
}
BENCHMARK(Filter_Indexed_Retrieve)->Unit(benchmark::kMicrosecond);

void Filter_Scan_Retrieve(benchmark::State& state) {
  FilterData& d = filter_data();
  for (auto _ : state) {
    caps::RetrieveArgs args{.filters = one_percent()};
    benchmark::DoNotOptimize(tavlo_core::syncify(d.plain->fulltext()->retrieve(std::move(args))));
  }
}
BENCHMARK(Filter_Scan_Retrieve)->Unit(benchmark::kMicrosecond);

void Filter_ThreeClauses_Select(benchmark::State& state) {
  FilterData& d = filter_data();
  const auto filter = three_clauses();
  for (auto _ : state) benchmark::DoNotOptimize(select(*d.plain, filter));
}
BENCHMARK(Filter_ThreeClauses_Select)->Unit(benchmark::kMillisecond);

void Filter_ThreeClauses_Retrieve(benchmark::State& state) {
  FilterData& d = filter_data();
  std::size_t matched = 0;
  for (auto _ : state) {
    caps::RetrieveArgs args{.filters = three_clauses()};
    auto found = tavlo_core::syncify(d.plain->fulltext()->retrieve(std::move(args)));
    matched = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["matched"] = static_cast<double>(matched);
}
BENCHMARK(Filter_ThreeClauses_Retrieve)->Unit(benchmark::kMillisecond);

#ifdef TAVLO_BENCH_HAVE_SQLITE
void Filter_Sqlite_ThreeClauses(benchmark::State& state) {
  FilterData& d = filter_data();
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(d.db,
                     "SELECT id, content, metadata FROM chunks WHERE json_extract(metadata, '$.category') = 'science' "
                     "AND json_extract(metadata, '$.price') >= 50.0 AND json_extract(metadata, '$.status') != "
                     "'archived'",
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
BENCHMARK(Filter_Sqlite_ThreeClauses)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

BENCHMARK_MAIN();
