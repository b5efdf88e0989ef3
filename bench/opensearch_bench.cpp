// The OpenSearch store against the same requests sent raw, in the same run, on the real
// node (TAVLO_TEST_OPENSEARCH_URL; without it every benchmark is skipped):
//
//   BM_KnnRetrieve     vector retrieve by vector (10,000 chunks of dimension 384, lucene,
//                      limit 10) vs the same knn _search body sent raw
//   BM_Bm25Retrieve    fulltext BM25 retrieve (limit 10) vs the same _search body sent raw
//   BM_BulkCreate      fulltext create of 1,000 chunks vs the same _bulk bodies sent raw
//                      (two parts of 500, as the client cuts)
//   BM_KnnBulkCreate   vector create_from_vector of 1,000 chunks (dimension 384) vs the
//                      same _bulk bodies sent raw (two parts of 500, as the client cuts)
//
// Timing and ratios: bench/elastic_bench_support.hpp.

#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "elastic_bench_support.hpp"
#include "support/fake_em_invoker.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/data_store/opensearch/data_store.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::data_store::OpenSearchDataStore;
using tavlo_datastore::data_store::opensearch::FulltextRetrieveArgs;
using tavlo_datastore::data_store::opensearch::SupportedQueryMethods;
using tavlo_elastic_bench::bulk_create;
using tavlo_elastic_bench::delete_index;
using tavlo_elastic_bench::numbered;
using tavlo_elastic_bench::paired;
using tavlo_elastic_bench::raw;
using tavlo_elastic_bench::raw_bulk;
using tavlo_elastic_bench::bulk_parts;
using tavlo_elastic_bench::vector_json;

constexpr int kDim = 384;

const char* url() { return std::getenv("TAVLO_TEST_OPENSEARCH_URL"); }

std::shared_ptr<OpenSearchDataStore> make_store(const std::string& index) {
  OpenSearchDataStore::Args args{.index_name = index, .url = std::string(url())};
  auto store = OpenSearchDataStore::create(std::move(args));
  store->with_fulltext().with_vector(std::make_shared<tavlo_test::FakeEMInvoker>(),
                                     {{"distance_strategy", "cosinesimil"}});
  return store;
}

std::mt19937 rng(7);

tavlo_inference::Vector random_vector() { return tavlo_elastic_bench::random_vector(rng, kDim); }

// Loads the index only if it does not exist and never deletes it, so the 10,000 chunks are written
// once and reused by later runs on the same node.
void BM_KnnRetrieve(benchmark::State& state) {
  if (!url()) return state.SkipWithError("TAVLO_TEST_OPENSEARCH_URL is not set");
  auto store = make_store("tavlo-bench-knn");
  // An index left by an earlier run is taken as already filled: nothing checks its document count
  // or dimension.
  if (!syncify(store->client()->index_exists(store->index_name()))) {
    syncify(store->vector()->ensure_index({{"dimension", kDim}}));
    for (int batch = 0; batch < 10; ++batch) {
      std::vector<caps::ChunkVector> pairs;
      for (int i = 0; i < 1000; ++i) {
        // Ids run on across batches: batch 3, i 42 gives 3042, so "v3042"; the ten batches give v0
        // to v9999 with no repeats.
        const int id = batch * 1000 + i;
        pairs.emplace_back(Chunk{.id = numbered("v", id), .content = numbered("vector ", id)},
                           random_vector());
      }
      syncify(store->vector()->create_from_vector(std::move(pairs)));
    }
    // The refresh makes the freshly written chunks visible to search before any timing starts.
    syncify(store->client()->refresh(store->index_name()));
  }
  const tavlo_inference::Vector query = random_vector();
  // Asks the "vector" field for 50 nearest neighbours, returns 10 hits, and drops the vector from
  // _source so the raw reply does not carry 384 numbers per hit.
  const std::string body = json::serialize(json::object{
      {"size", 10},
      {"query", {{"knn", {{"vector", {{"vector", vector_json(query)}, {"k", 50}}}}}}},
      {"_source", {{"excludes", json::array{"vector"}}}}});
  const std::string path = "/" + store->index_name() + "/_search";
  paired(
      state,
      [&] {
        caps::RetrieveArgs args{.options = QueryOptions({.limit = 10})};
        auto found = syncify(store->vector()->retrieve_by_vector(query, std::move(args)));
        // A short result throws, so a run cannot time a cheaper query that found fewer hits.
        if (found.size() != 10) throw std::runtime_error("expected 10 hits");
      },
      [&] { benchmark::DoNotOptimize(raw(*store, path, body)); });
}
// Real time is measured because the work happens on the node, not on this thread's CPU; 200
// iterations gives a fixed sample per side.
BENCHMARK(BM_KnnRetrieve)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

void BM_Bm25Retrieve(benchmark::State& state) {
  if (!url()) return state.SkipWithError("TAVLO_TEST_OPENSEARCH_URL is not set");
  auto store = make_store("tavlo-bench-bm25");
  // Deleting first means the 2,000 chunks below go into a new index rather than onto those of an
  // earlier run.
  delete_index(*store);
  const std::vector<std::string> words = {"solar", "wind", "power", "grid", "storage", "panel", "turbine", "energy"};
  std::vector<Chunk> chunks;
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    // Word index (i*7 + w*3) % 8: since 3 and 8 share no factor, w = 0 to 7 hits all eight words.
    // Every chunk therefore holds both "solar" and "storage", so the match can always fill 10
    // hits. Chunk 0 starts "solar grid turbine wind storage energy power panel".
    for (int w = 0; w < 12; ++w) text += words[(i * 7 + w * 3) % words.size()] + " ";
    chunks.push_back(Chunk{.id = numbered("b", i), .content = text, .metadata = {{"n", i}}});
  }
  syncify(store->fulltext()->create(chunks));
  const std::string body = R"({"query":{"match":{"text":{"query":"solar storage"}}},"from":0,"size":10})";
  const std::string path = "/" + store->index_name() + "/_search";
  paired(
      state,
      [&] {
        FulltextRetrieveArgs args{.strategy = SupportedQueryMethods::BM25, .query = "solar storage",
                                  .options = QueryOptions({.limit = 10})};
        // Retrieve returns a variant; std::get takes the chunk list and throws
        // std::bad_variant_access if the other alternative comes back.
        auto found = std::get<std::vector<Chunk>>(syncify(store->fulltext()->retrieve(std::move(args))));
        if (found.size() != 10) throw std::runtime_error("expected 10 hits");
      },
      [&] { benchmark::DoNotOptimize(raw(*store, path, body)); });
  // Removes the index so the next run starts empty, unlike the kNN index above.
  delete_index(*store);
}
BENCHMARK(BM_Bm25Retrieve)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

void BM_BulkCreate(benchmark::State& state) {
  if (!url()) return state.SkipWithError("TAVLO_TEST_OPENSEARCH_URL is not set");
  auto store = make_store("tavlo-bench-bulk");
  bulk_create(state, *store);
}
BENCHMARK(BM_BulkCreate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void BM_KnnBulkCreate(benchmark::State& state) {
  if (!url()) return state.SkipWithError("TAVLO_TEST_OPENSEARCH_URL is not set");
  auto store = make_store("tavlo-bench-knn-bulk");
  // Starts from no index, so the untimed create below is the one that makes the index and its
  // mapping.
  delete_index(*store);
  std::vector<caps::ChunkVector> pairs;
  std::vector<std::string> actions;
  for (int i = 0; i < 1000; ++i) {
    Chunk c{.id = numbered("k", i), .content = numbered("knn chunk ", i), .metadata = {{"n", i}}};
    tavlo_inference::Vector v = random_vector();
    // Each action is two newline-ended lines, as _bulk reads them: the index action with _index
    // and _id, then the document with text, vector and metadata.
    std::string action = json::serialize(json::object{{"index", {{"_index", store->index_name()}, {"_id", c.id}}}});
    action += "\n";
    action += json::serialize(json::object{{"text", c.content}, {"vector", vector_json(v)}, {"metadata", c.metadata}});
    action += "\n";
    actions.push_back(std::move(action));
    pairs.emplace_back(std::move(c), std::move(v));
  }
  const std::vector<std::string> parts = bulk_parts(actions);
  syncify(store->vector()->create_from_vector(pairs));  // the index and its mapping exist
  paired(
      state, [&] { syncify(store->vector()->create_from_vector(pairs)); }, [&] { raw_bulk(*store, parts); });
  delete_index(*store);
}
// Iterations are kept low because each one writes 1,000 documents twice.
BENCHMARK(BM_KnnBulkCreate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace

// Supplies main, which runs every benchmark registered above.
BENCHMARK_MAIN();
