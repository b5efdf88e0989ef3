// The Chroma store against its peer, bare libcurl requests to the same Chroma server
// with the same JSON bodies, in the same run (TAVLO_TEST_CHROMA_URL; every benchmark
// skips without it):
//
//   BM_FilteredRetrieve   fulltext retrieve by a metadata filter over 10,000 records
//                         (1,000 match) vs POST .../get with the same body
//   BM_VectorTop10        vector top 10 of 20,000 records of dimension 384
//                         vs POST .../query with the same body
//   BM_Create5000         create_from_vector of 5,000 chunks (dimension 384, new ids)
//                         vs POST .../upsert of the same records (embeddings in
//                         base64, as the library sends them to a server that takes it)
//
// Each benchmark runs the library's call and the bare request alternately (in turns
// which goes first), so that the load of a shared machine falls on both alike, and
// reports the median per-call ratio as overhead_pct (the library's time over the bare
// request's, minus 100). The bare request only transfers bytes; the library's call
// also builds the body, reads the answer and makes chunks of it, and a create first
// asks which ids are stored (ids only: none is, here).

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <boost/json/serialize.hpp>

#include "chroma_bench_support.hpp"
#include "paired_support.hpp"
#include "support/fake_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/chroma/data_store.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::data_store::chroma::ChromaClientType;
using tavlo_datastore::data_store::chroma::ChromaDataStore;
using Clock = std::chrono::steady_clock;
using tavlo_bench::base64_floats;
using tavlo_bench::base_url;
using tavlo_bench::collection_url;
using tavlo_bench::RawClient;
using tavlo_bench::server;
using tavlo_bench::unique_name;

constexpr std::size_t DIMENSION = 384;

std::shared_ptr<ChromaDataStore> store_on(const std::string& collection) {
  const auto [host, port] = *server();
  auto store = ChromaDataStore::create(ChromaDataStore::Args{
      .collection_name = collection, .client_type = ChromaClientType::HTTP, .host = host, .port = port});
  store->with_fulltext().with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
  return store;
}

// Deletes the collection when the benchmark ends (they hold up to 100,000 records).
class Dropped {
 public:
  explicit Dropped(std::string name) : name_(std::move(name)) {}
  ~Dropped() {
    CURL* curl = curl_easy_init();
    const std::string url =
        base_url() + "/api/v2/tenants/default_tenant/databases/default_database/collections/" + name_;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "DELETE");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t n, void*) { return size * n; });
    curl_easy_perform(curl);
    curl_easy_cleanup(curl);
  }
  Dropped(const Dropped&) = delete;
  Dropped& operator=(const Dropped&) = delete;

 private:
  std::string name_;
};

tavlo_inference::Vector random_vector(std::mt19937_64& rng) { return tavlo_bench::random_unit_vector(rng, DIMENSION); }

std::vector<caps::ChunkVector> make_chunks(std::size_t n, const std::string& prefix, std::mt19937_64& rng) {
  std::vector<caps::ChunkVector> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string id = prefix;
    id.append(std::to_string(i));
    std::string content = "chunk number ";
    content.append(std::to_string(i));
    std::string name = "n";
    name.append(std::to_string(i));
    out.push_back({Chunk{.id = std::move(id), .content = std::move(content),
                         .metadata = {{"g", static_cast<std::int64_t>(i % 10)}, {"name", std::move(name)}}},
                   random_vector(rng)});
  }
  return out;
}

// The same records as an upsert body.
std::string upsert_body(const std::vector<caps::ChunkVector>& chunks) {
  json::array ids, documents, metadatas, embeddings;
  for (const auto& [chunk, vector] : chunks) {
    ids.emplace_back(chunk.id);
    documents.emplace_back(chunk.content);
    metadatas.emplace_back(chunk.metadata);
    embeddings.emplace_back(base64_floats(vector));
  }
  return json::serialize(json::object{{"ids", std::move(ids)}, {"documents", std::move(documents)},
                                      {"metadatas", std::move(metadatas)}, {"embeddings", std::move(embeddings)}});
}

void load(const std::shared_ptr<ChromaDataStore>& store, std::size_t n, std::mt19937_64& rng) {
  for (std::size_t start = 0; start < n; start += 5000) {
    std::string prefix = "r";
    prefix.append(std::to_string(start)).append("-");
    syncify(store->vector()->create_from_vector(make_chunks(std::min<std::size_t>(5000, n - start), prefix, rng)));
  }
}

double seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

using tavlo_bench::median;

// Times the library's call and the raw one, each after the other in turns (the
// library first in even rounds, the raw call first in odd ones), so that neither
// always meets the server just after the other's write or read.
template <class Library, class Raw>
std::pair<double, double> one_pair(std::size_t round, Library& library, Raw& raw) {
  double ours = 0;
  double theirs = 0;
  auto time_library = [&] {
    const auto a = Clock::now();
    library();
    ours = seconds(a);
  };
  auto time_raw = [&] {
    const auto b = Clock::now();
    raw();
    theirs = seconds(b);
  };
  if (round % 2 == 0) {
    time_library();
    time_raw();
  } else {
    time_raw();
    time_library();
  }
  return {ours, theirs};
}

template <class Library, class Raw>
void paired(benchmark::State& state, Library library, Raw raw) {
  std::vector<double> ratios;
  std::size_t round = 0;
  for (auto _ : state) {
    const auto [ours, theirs] = one_pair(round++, library, raw);
    ratios.push_back(ours / theirs);
    state.SetIterationTime(ours);
  }
  state.counters["overhead_pct"] = (median(ratios) - 1.0) * 100.0;
}

void BM_FilteredRetrieve(benchmark::State& state) {
  if (!server()) return state.SkipWithError("TAVLO_TEST_CHROMA_URL is not set");
  std::mt19937_64 rng(1);
  const std::string name = unique_name("bench-retrieve");
  const Dropped dropped(name);
  auto store = store_on(name);
  load(store, 10000, rng);
  const std::string url = collection_url(name) + "/get";
  const std::string body = R"({"where": {"g": 3}, "include": ["documents", "metadatas"]})";
  RawClient raw;
  std::size_t found = 0;
  paired(
      state,
      [&] {
        caps::RetrieveArgs args{.filters = eq("metadata.g", 3)};
        found = syncify(store->fulltext()->retrieve(std::move(args))).size();
      },
      [&] { benchmark::DoNotOptimize(raw.post(url, body)); });
  state.counters["matches"] = static_cast<double>(found);
}
BENCHMARK(BM_FilteredRetrieve)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_VectorTop10(benchmark::State& state) {
  if (!server()) return state.SkipWithError("TAVLO_TEST_CHROMA_URL is not set");
  std::mt19937_64 rng(2);
  const std::string name = unique_name("bench-vector");
  const Dropped dropped(name);
  auto store = store_on(name);
  load(store, 20000, rng);
  const std::string url = collection_url(name) + "/query";
  const tavlo_inference::Vector query = random_vector(rng);
  json::array q;
  for (double x : query) q.emplace_back(x);
  const std::string body = json::serialize(json::object{{"query_embeddings", json::array{q}},
                                                        {"n_results", 10},
                                                        {"include", json::array{"documents", "metadatas", "distances"}}});
  RawClient raw;
  paired(
      state,
      [&] {
        caps::RetrieveArgs args{.options = QueryOptions({.limit = 10})};
        benchmark::DoNotOptimize(syncify(store->vector()->retrieve_by_vector(query, std::move(args))));
      },
      [&] { benchmark::DoNotOptimize(raw.post(url, body)); });
}
BENCHMARK(BM_VectorTop10)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_Create5000(benchmark::State& state) {
  if (!server()) return state.SkipWithError("TAVLO_TEST_CHROMA_URL is not set");
  std::mt19937_64 rng(3);
  const std::string ours_name = unique_name("bench-create");
  const std::string raw_name = unique_name("bench-create-raw");
  const Dropped dropped_ours(ours_name);
  const Dropped dropped_raw(raw_name);
  auto store = store_on(ours_name);
  const std::string url = collection_url(raw_name) + "/upsert";
  RawClient raw;
  int round = 0;
  std::vector<caps::ChunkVector> chunks;
  std::string body;
  std::vector<double> ratios;
  for (auto _ : state) {
    state.PauseTiming();
    std::string prefix = "k";
    prefix.append(std::to_string(round)).append("-");
    chunks = make_chunks(5000, prefix, rng);
    body = upsert_body(chunks);
    ++round;
    state.ResumeTiming();
    auto library = [&] { syncify(store->vector()->create_from_vector(chunks)); };
    auto bare = [&] { raw.post(url, body); };
    const auto [ours, theirs] = one_pair(static_cast<std::size_t>(round - 1), library, bare);
    ratios.push_back(ours / theirs);
    state.SetIterationTime(ours);
  }
  state.counters["overhead_pct"] = (median(ratios) - 1.0) * 100.0;
}
BENCHMARK(BM_Create5000)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
