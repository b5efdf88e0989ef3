// The OpenSearch store against the same requests sent raw, in the same run, on the real
// node (TAVLO_TEST_OPENSEARCH_URL; without it every benchmark is skipped):
//
//   BM_KnnRetrieve     vector retrieve by vector (10,000 chunks of dimension 384, lucene,
//                      limit 10) vs the same knn _search body sent raw
//   BM_Bm25Retrieve    fulltext BM25 retrieve (limit 10) vs the same _search body sent raw
//   BM_BulkCreate      fulltext create of 1,000 chunks vs the same _bulk body sent raw
//   BM_KnnBulkCreate   vector create_from_vector of 1,000 chunks (dimension 384) vs the
//                      same _bulk body sent raw
//
// Each iteration runs the library call and the raw request one after the other, so a
// shared machine's load falls on both alike; `overhead_pct` is the median over the
// iterations of (library time / raw time - 1) * 100.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/json/serialize.hpp>

#include "support/fake_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_core/json.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/data_store/opensearch/data_store.hpp"
#include "tavlo_datastore/net/elastic_client_internal.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::data_store::OpenSearchDataStore;
using tavlo_datastore::data_store::opensearch::FulltextRetrieveArgs;
using tavlo_datastore::data_store::opensearch::SupportedQueryMethods;
using Clock = std::chrono::steady_clock;

constexpr int kDim = 384;

const char* url() { return std::getenv("TAVLO_TEST_OPENSEARCH_URL"); }

std::shared_ptr<OpenSearchDataStore> make_store(const std::string& index) {
  OpenSearchDataStore::Args args{.index_name = index, .url = std::string(url())};
  auto store = OpenSearchDataStore::create(std::move(args));
  store->with_fulltext().with_vector(std::make_shared<tavlo_test::FakeEMInvoker>(),
                                     {{"distance_strategy", "cosinesimil"}});
  return store;
}

// One raw request through the store's own HTTP client: send, check, parse.
json::value raw(OpenSearchDataStore& store, const std::string& path, const std::string& body,
                const char* content_type = "application/json", tavlo_datastore::net::ElasticParams params = {}) {
  auto request = store.client()->make_request("POST", path, params, body, content_type);
  tavlo_datastore::net::HttpResponse response = syncify(store.client()->http().send(std::move(request)));
  if (response.status_code >= 300) throw std::runtime_error(response.text);
  return tavlo_core::parse_json(response.text, {.max_depth = 512});
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

template <class Library, class Raw>
void paired(benchmark::State& state, Library library, Raw raw_call) {
  std::vector<double> ratios;
  double library_us = 0;
  double raw_us = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    library();
    const auto t1 = Clock::now();
    raw_call();
    const auto t2 = Clock::now();
    const double a = std::chrono::duration<double, std::micro>(t1 - t0).count();
    const double b = std::chrono::duration<double, std::micro>(t2 - t1).count();
    library_us += a;
    raw_us += b;
    ratios.push_back(a / b);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["library_us"] = library_us / n;
  state.counters["raw_us"] = raw_us / n;
  state.counters["overhead_pct"] = (median(ratios) - 1.0) * 100.0;
}

void delete_index(OpenSearchDataStore& store) {
  try {
    syncify(store.client()->delete_index(store.index_name()));
  } catch (const std::exception&) {
  }
}

std::mt19937 rng(7);

tavlo_inference::Vector random_vector() {
  std::normal_distribution<double> normal;
  tavlo_inference::Vector v(kDim);
  for (double& x : v) x = normal(rng);
  return v;
}

json::array vector_json(const tavlo_inference::Vector& v) {
  json::array out;
  for (double x : v) out.emplace_back(x);
  return out;
}

void BM_KnnRetrieve(benchmark::State& state) {
  if (!url()) return state.SkipWithError("TAVLO_TEST_OPENSEARCH_URL is not set");
  auto store = make_store("tavlo-bench-knn");
  if (!syncify(store->client()->index_exists(store->index_name()))) {
    syncify(store->vector()->ensure_index({{"dimension", kDim}}));
    for (int batch = 0; batch < 10; ++batch) {
      std::vector<caps::ChunkVector> pairs;
      for (int i = 0; i < 1000; ++i) {
        const int id = batch * 1000 + i;
        pairs.emplace_back(Chunk{.id = "v" + std::to_string(id), .content = "vector " + std::to_string(id)},
                           random_vector());
      }
      syncify(store->vector()->create_from_vector(std::move(pairs)));
    }
    syncify(store->client()->refresh(store->index_name()));
  }
  const tavlo_inference::Vector query = random_vector();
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
        if (found.size() != 10) throw std::runtime_error("expected 10 hits");
      },
      [&] { benchmark::DoNotOptimize(raw(*store, path, body)); });
}
BENCHMARK(BM_KnnRetrieve)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

void BM_Bm25Retrieve(benchmark::State& state) {
  if (!url()) return state.SkipWithError("TAVLO_TEST_OPENSEARCH_URL is not set");
  auto store = make_store("tavlo-bench-bm25");
  delete_index(*store);
  const std::vector<std::string> words = {"solar", "wind", "power", "grid", "storage", "panel", "turbine", "energy"};
  std::vector<Chunk> chunks;
  for (int i = 0; i < 2000; ++i) {
    std::string text;
    for (int w = 0; w < 12; ++w) text += words[(i * 7 + w * 3) % words.size()] + " ";
    chunks.push_back(Chunk{.id = "b" + std::to_string(i), .content = text, .metadata = {{"n", i}}});
  }
  syncify(store->fulltext()->create(chunks));
  const std::string body = R"({"query":{"match":{"text":{"query":"solar storage"}}},"from":0,"size":10})";
  const std::string path = "/" + store->index_name() + "/_search";
  paired(
      state,
      [&] {
        FulltextRetrieveArgs args{.strategy = SupportedQueryMethods::BM25, .query = "solar storage",
                                  .options = QueryOptions({.limit = 10})};
        auto found = std::get<std::vector<Chunk>>(syncify(store->fulltext()->retrieve(std::move(args))));
        if (found.size() != 10) throw std::runtime_error("expected 10 hits");
      },
      [&] { benchmark::DoNotOptimize(raw(*store, path, body)); });
  delete_index(*store);
}
BENCHMARK(BM_Bm25Retrieve)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

void BM_BulkCreate(benchmark::State& state) {
  if (!url()) return state.SkipWithError("TAVLO_TEST_OPENSEARCH_URL is not set");
  auto store = make_store("tavlo-bench-bulk");
  delete_index(*store);
  std::vector<Chunk> chunks;
  std::string ndjson;
  for (int i = 0; i < 1000; ++i) {
    Chunk c{.id = "b" + std::to_string(i),
            .content = "bulk chunk " + std::to_string(i),
            .metadata = {{"n", i}, {"group", "g" + std::to_string(i % 7)}}};
    ndjson += json::serialize(json::object{{"index", {{"_index", store->index_name()}, {"_id", c.id}}}}) + "\n";
    ndjson += json::serialize(json::object{{"text", c.content}, {"metadata", c.metadata}}) + "\n";
    chunks.push_back(std::move(c));
  }
  syncify(store->fulltext()->create(chunks));  // the index and its mapping exist
  paired(
      state, [&] { syncify(store->fulltext()->create(chunks)); },
      [&] {
        json::value answer = raw(*store, "/_bulk", ndjson, "application/x-ndjson", {{"refresh", "true"}});
        if (answer.at("errors").as_bool()) throw std::runtime_error("bulk errors");
      });
  delete_index(*store);
}
BENCHMARK(BM_BulkCreate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

void BM_KnnBulkCreate(benchmark::State& state) {
  if (!url()) return state.SkipWithError("TAVLO_TEST_OPENSEARCH_URL is not set");
  auto store = make_store("tavlo-bench-knn-bulk");
  delete_index(*store);
  std::vector<caps::ChunkVector> pairs;
  std::string ndjson;
  for (int i = 0; i < 1000; ++i) {
    Chunk c{.id = "k" + std::to_string(i), .content = "knn chunk " + std::to_string(i), .metadata = {{"n", i}}};
    tavlo_inference::Vector v = random_vector();
    ndjson += json::serialize(json::object{{"index", {{"_index", store->index_name()}, {"_id", c.id}}}}) + "\n";
    ndjson += json::serialize(json::object{{"text", c.content}, {"vector", vector_json(v)}, {"metadata", c.metadata}}) +
              "\n";
    pairs.emplace_back(std::move(c), std::move(v));
  }
  syncify(store->vector()->create_from_vector(pairs));  // the index and its mapping exist
  paired(
      state, [&] { syncify(store->vector()->create_from_vector(pairs)); },
      [&] {
        json::value answer = raw(*store, "/_bulk", ndjson, "application/x-ndjson");
        if (answer.at("errors").as_bool()) throw std::runtime_error("bulk errors");
      });
  delete_index(*store);
}
BENCHMARK(BM_KnnBulkCreate)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
