// The Elasticsearch store against the same requests sent raw, in the same run, on the
// real node (TAVLO_TEST_ELASTICSEARCH_URL; without it every benchmark is skipped):
//
//   BM_ByFieldRetrieve   fulltext retrieve by a filter, 100 hits, vs the same _search
//                        body sent by the HTTP client and its answer parsed
//   BM_KnnRetrieve       vector retrieve by vector (10,000 chunks of dimension 384,
//                        limit 10) vs the same kNN body sent raw
//   BM_BulkCreate        fulltext create of 1,000 chunks vs the same _bulk body sent raw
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

#include "tavlo_core/async.hpp"
#include "tavlo_core/json.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/data_store/elasticsearch/data_store.hpp"
#include "tavlo_datastore/net/elastic_client_internal.hpp"
#include "support/fake_em_invoker.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::data_store::ElasticsearchDataStore;
using Clock = std::chrono::steady_clock;

const char* url() { return std::getenv("TAVLO_TEST_ELASTICSEARCH_URL"); }

std::shared_ptr<ElasticsearchDataStore> make_store(const std::string& index) {
  ElasticsearchDataStore::Args args{.index_name = index, .url = std::string(url())};
  auto store = ElasticsearchDataStore::create(std::move(args));
  store->with_fulltext().with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
  return store;
}

// One raw request through the store's own HTTP client: send, check, parse.
json::value raw(ElasticsearchDataStore& store, const std::string& path, const std::string& body,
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

void delete_index(ElasticsearchDataStore& store) {
  try {
    syncify(store.client()->delete_index(store.index_name()));
  } catch (const std::exception&) {
  }
}

void BM_ByFieldRetrieve(benchmark::State& state) {
  if (!url()) return state.SkipWithError("TAVLO_TEST_ELASTICSEARCH_URL is not set");
  auto store = make_store("tavlo-bench-by-field");
  delete_index(*store);
  std::vector<Chunk> chunks;
  for (int i = 0; i < 300; ++i) {
    chunks.push_back(Chunk{.id = "c" + std::to_string(i),
                           .content = "chunk number " + std::to_string(i),
                           .metadata = {{"group", i % 3 == 0 ? "hit" : "miss"}, {"n", i}, {"title", "t"}}});
  }
  syncify(store->fulltext()->create(chunks));
  const std::string body =
      R"({"query":{"term":{"metadata.group.keyword":"hit"}},"from":0,"size":100})";
  const std::string path = "/" + store->index_name() + "/_search";
  paired(
      state,
      [&] {
        caps::RetrieveArgs args{.filters = eq("metadata.group", "hit"), .options = QueryOptions({.limit = 100})};
        auto found = syncify(store->fulltext()->retrieve(std::move(args)));
        if (found.size() != 100) throw std::runtime_error("expected 100 hits");
      },
      [&] { benchmark::DoNotOptimize(raw(*store, path, body)); });
  delete_index(*store);
}
BENCHMARK(BM_ByFieldRetrieve)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(200);

void BM_KnnRetrieve(benchmark::State& state) {
  if (!url()) return state.SkipWithError("TAVLO_TEST_ELASTICSEARCH_URL is not set");
  auto store = make_store("tavlo-bench-knn");
  constexpr int kDim = 384;
  std::mt19937 rng(7);
  std::normal_distribution<double> normal;
  auto random_vector = [&] {
    tavlo_inference::Vector v(kDim);
    for (double& x : v) x = normal(rng);
    return v;
  };
  if (!syncify(store->client()->index_exists(store->index_name()))) {
    for (int batch = 0; batch < 10; ++batch) {
      std::vector<caps::ChunkVector> pairs;
      for (int i = 0; i < 1000; ++i) {
        const int id = batch * 1000 + i;
        pairs.emplace_back(Chunk{.id = "v" + std::to_string(id), .content = "vector " + std::to_string(id)},
                           random_vector());
      }
      syncify(store->vector()->create_from_vector(std::move(pairs)));
    }
  }
  const tavlo_inference::Vector query = random_vector();
  json::array q;
  for (double x : query) q.emplace_back(x);
  const std::string body = json::serialize(json::object{
      {"knn", {{"field", "vector"}, {"query_vector", q}, {"k", 10}, {"num_candidates", 50}}}, {"size", 10}});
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

void BM_BulkCreate(benchmark::State& state) {
  if (!url()) return state.SkipWithError("TAVLO_TEST_ELASTICSEARCH_URL is not set");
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

}  // namespace

BENCHMARK_MAIN();
