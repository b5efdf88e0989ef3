// The Elasticsearch store against the same requests sent raw, in the same run, on the
// real node (TAVLO_TEST_ELASTICSEARCH_URL; without it every benchmark is skipped):
//
//   BM_ByFieldRetrieve   fulltext retrieve by a filter, 100 hits, vs the same _search
//                        body sent by the HTTP client and its answer parsed
//   BM_KnnRetrieve       vector retrieve by vector (10,000 chunks of dimension 384,
//                        limit 10) vs the same kNN body sent raw
//   BM_BulkCreate        fulltext create of 1,000 chunks vs the same _bulk bodies sent raw
//                        (two parts of 500, as the client cuts)
//
// Timing and ratios: bench/elastic_bench_support.hpp.

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "elastic_bench_support.hpp"
#include "support/fake_em_invoker.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/data_store/elasticsearch/data_store.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::data_store::ElasticsearchDataStore;
using tavlo_elastic_bench::bulk_create;
using tavlo_elastic_bench::delete_index;
using tavlo_elastic_bench::numbered;
using tavlo_elastic_bench::paired;
using tavlo_elastic_bench::raw;
using tavlo_elastic_bench::vector_json;

// Gives null when the variable is unset; every benchmark checks it before make_store builds a
// std::string from it, which needs a non-null pointer.
const char* url() { return std::getenv("TAVLO_TEST_ELASTICSEARCH_URL"); }

// One store per index name, with both capabilities on; the vector capability gets a FakeEMInvoker,
// while the vector benchmark passes its vectors in directly.
std::shared_ptr<ElasticsearchDataStore> make_store(const std::string& index) {
  ElasticsearchDataStore::Args args{.index_name = index, .url = std::string(url())};
  auto store = ElasticsearchDataStore::create(std::move(args));
  store->with_fulltext().with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
  return store;
}

void BM_ByFieldRetrieve(benchmark::State& state) {
  if (!url()) return state.SkipWithError("TAVLO_TEST_ELASTICSEARCH_URL is not set");
  auto store = make_store("tavlo-bench-by-field");
  // Starting from an empty index makes the 300 chunks below the only documents, so the hit count
  // is exact.
  delete_index(*store);
  std::vector<Chunk> chunks;
  // The chunks with i % 3 == 0 (0, 3, …, 297) are the 100 in group "hit", which matches both the
  // limit and the raw "size" of 100.
  for (int i = 0; i < 300; ++i) {
    chunks.push_back(Chunk{.id = numbered("c", i),
                           .content = numbered("chunk number ", i),
                           .metadata = {{"group", i % 3 == 0 ? "hit" : "miss"}, {"n", i}, {"title", "t"}}});
  }
  syncify(store->fulltext()->create(chunks));
  // The raw body matches the exact keyword "hit"; only the library side checks its hit count.
  const std::string body =
      R"({"query":{"term":{"metadata.group.keyword":"hit"}},"from":0,"size":100})";
  const std::string path = "/" + store->index_name() + "/_search";
  paired(
      state,
      [&] {
        caps::RetrieveArgs args{.filters = eq("metadata.group", "hit"), .options = QueryOptions({.limit = 100})};
        auto found = syncify(store->fulltext()->retrieve(std::move(args)));
        // A wrong count stops the run instead of being timed as a fast answer.
        if (found.size() != 100) throw std::runtime_error("expected 100 hits");
      },
      [&] { benchmark::DoNotOptimize(raw(*store, path, body)); });
  delete_index(*store);
}
// Real time, since both sides mostly wait on the network; 200 fixed iterations keep the median
// steady.
BENCHMARK(BM_ByFieldRetrieve)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

void BM_KnnRetrieve(benchmark::State& state) {
  if (!url()) return state.SkipWithError("TAVLO_TEST_ELASTICSEARCH_URL is not set");
  auto store = make_store("tavlo-bench-knn");
  constexpr std::size_t kDim = 384;
  // The fixed seed makes the vectors the same on every run.
  std::mt19937 rng(7);
  auto random_vector = [&] { return tavlo_elastic_bench::random_vector(rng, kDim); };
  // The index is kept between runs and filled only when missing: 10 batches of 1,000 give ids v0
  // to v9999. When it already exists, the query below is the generator's first draw, not its
  // 10,001st.
  if (!syncify(store->client()->index_exists(store->index_name()))) {
    for (int batch = 0; batch < 10; ++batch) {
      std::vector<caps::ChunkVector> pairs;
      for (int i = 0; i < 1000; ++i) {
        const int id = batch * 1000 + i;
        pairs.emplace_back(Chunk{.id = numbered("v", id), .content = numbered("vector ", id)},
                           random_vector());
      }
      syncify(store->vector()->create_from_vector(std::move(pairs)));
    }
  }
  const tavlo_inference::Vector query = random_vector();
  // k and size 10 match the library's limit of 10; num_candidates 50 sets how many candidates the
  // node considers.
  const std::string body = json::serialize(json::object{
      {"knn", {{"field", "vector"}, {"query_vector", vector_json(query)}, {"k", 10}, {"num_candidates", 50}}}, {"size", 10}});
  const std::string path = "/" + store->index_name() + "/_search";
  paired(
      state,
      [&] {
        caps::RetrieveArgs args{.options = QueryOptions({.limit = 10})};
        auto found = syncify(store->vector()->retrieve_by_vector(query, std::move(args)));
        // Guards that the search returned all 10 neighbours.
        if (found.size() != 10) throw std::runtime_error("expected 10 hits");
      },
      [&] { benchmark::DoNotOptimize(raw(*store, path, body)); });
}
BENCHMARK(BM_KnnRetrieve)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

void BM_BulkCreate(benchmark::State& state) {
  if (!url()) return state.SkipWithError("TAVLO_TEST_ELASTICSEARCH_URL is not set");
  auto store = make_store("tavlo-bench-bulk");
  // bulk_create deletes the index before and after its run.
  bulk_create(state, *store);
}
// Only 30 iterations, since each one writes 1,000 documents twice.
BENCHMARK(BM_BulkCreate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
