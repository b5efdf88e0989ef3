// The Redis store against a raw connection (hiredis's blocking client, pipelined), in
// the same run and against the same server (TAVLO_TEST_REDIS_URL; skipped when unset):
//
//   BM_RetrievePaired   fulltext retrieve (one filter, limit 10) over 100,000 hashes
//                       vs the same FT.SEARCH sent raw
//   BM_ClientPaired     that FT.SEARCH through the library's RESP client alone
//   BM_KnnPaired        vector retrieval, top 10 of 50,000 vectors of dimension 384,
//                       vs the same KNN FT.SEARCH sent raw
//   BM_CreatePaired     fulltext create of 10,000 chunks (one transaction of DEL + HSET
//                       per chunk) vs 10,000 HSETs of the same hashes, pipelined raw
//   BM_CreateSameCommandsPaired
//                       that create vs the same transaction (MULTI, DEL, HSETs, EXEC)
//                       sent raw
//
// Each iteration runs the store's call and the raw one alternately, so that the load of
// a shared machine falls on both alike; the counters give the median ratio of the two
// (overhead_pct = 100 * (ratio - 1)). The data is loaded once, before the first run
// (about a minute); the indexes are dropped at exit.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include "hiredis_support.hpp"
#include "paired_support.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/redis/data_store.hpp"
#include "tavlo_datastore/data_store/redis/query.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
namespace F = tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::data_store::redis::RedisDataStore;
using tavlo_datastore::net::RedisClientOptions;

constexpr int HASHES = 100'000;
constexpr int VECTORS = 50'000;
constexpr std::size_t DIM = 384;
constexpr int CREATE = 10'000;

const char* const RETRIEVE_INDEX = "tavlo_bench_retrieve";
const char* const KNN_INDEX = "tavlo_bench_knn";
const char* const CREATE_INDEX = "tavlo_bench_create";

class ZeroInvoker : public tavlo_inference::BaseEMInvoker {
 public:
  tavlo_core::Task<tavlo_inference::Vector> invoke(std::string) override { co_return tavlo_inference::Vector(DIM, 0.5); }
  tavlo_core::Task<std::vector<tavlo_inference::Vector>> invoke(std::vector<std::string> texts) override {
    co_return std::vector<tavlo_inference::Vector>(texts.size(), tavlo_inference::Vector(DIM, 0.5));
  }
  tavlo_core::Task<boost::json::value> invoke_raw(std::vector<std::string> texts) override {
    json::array out;
    for (std::size_t i = 0; i < texts.size(); ++i) out.push_back(json::value_from(tavlo_inference::Vector(DIM, 0.5)));
    co_return out;
  }
};

using Raw = tavlo_bench::Hiredis;

struct World {
  RedisClientOptions options;
  std::shared_ptr<RedisDataStore> retrieve_store;
  std::shared_ptr<RedisDataStore> knn_store;
  std::shared_ptr<RedisDataStore> create_store;
  std::unique_ptr<Raw> raw;
  tavlo_inference::Vector query;

  ~World() {
    if (!raw) return;
    for (const char* index : {RETRIEVE_INDEX, KNN_INDEX, CREATE_INDEX}) {
      try {
        raw->command({"FT.DROPINDEX", index, "DD"});
      } catch (const std::exception&) {
      }
    }
  }
};

World* world() {
  static std::unique_ptr<World> w = []() -> std::unique_ptr<World> {
    const char* url = std::getenv("TAVLO_TEST_REDIS_URL");
    if (url == nullptr || *url == '\0') return nullptr;
    auto out = std::make_unique<World>();
    out->options = RedisClientOptions::from_url(url);
    out->raw = std::make_unique<Raw>(out->options);
    for (const char* index : {RETRIEVE_INDEX, KNN_INDEX, CREATE_INDEX}) out->raw->command({"FT.DROPINDEX", index, "DD"});
    auto make = [&](const char* index) {
      RedisDataStore::Args args{.index_name = index, .url = std::string(url)};
      return RedisDataStore::create(std::move(args));
    };
    out->retrieve_store = make(RETRIEVE_INDEX);
    out->retrieve_store->with_fulltext();
    for (int start = 0; start < HASHES; start += 5000) {
      std::vector<Chunk> chunks;
      for (int i = start; i < start + 5000; ++i) {
        chunks.push_back({.id = tavlo_bench::numbered("r", i), .content = tavlo_bench::numbered("document number ", i),
                          .metadata = {{"group", tavlo_bench::numbered("g", i % 1000)}, {"n", i}}});
      }
      syncify(out->retrieve_store->fulltext()->create(std::move(chunks)));
    }
    out->knn_store = make(KNN_INDEX);
    out->knn_store->with_vector(std::make_shared<ZeroInvoker>());
    std::mt19937 rng(7);
    std::normal_distribution<double> normal;
    for (int start = 0; start < VECTORS; start += 1000) {
      std::vector<caps::ChunkVector> pairs;
      for (int i = start; i < start + 1000; ++i) {
        tavlo_inference::Vector v(DIM);
        for (double& x : v) x = normal(rng);
        pairs.emplace_back(Chunk{.id = tavlo_bench::numbered("v", i), .content = tavlo_bench::numbered("vector ", i),
                                 .metadata = {{"n", i}}},
                           std::move(v));
      }
      syncify(out->knn_store->vector()->create_from_vector(std::move(pairs)));
    }
    out->query = tavlo_inference::Vector(DIM);
    for (double& x : out->query) x = normal(rng);
    out->create_store = make(CREATE_INDEX);
    out->create_store->with_fulltext();
    syncify(out->create_store->fulltext()->create(Chunk{.id = "seed", .content = "seed", .metadata = {{"n", 0}}}));
    return out;
  }();
  return w.get();
}

using tavlo_bench::median;
using tavlo_bench::paired;

void BM_RetrievePaired(benchmark::State& state) {
  World* w = world();
  if (w == nullptr) return state.SkipWithError("TAVLO_TEST_REDIS_URL is not set");
  auto store = w->retrieve_store->fulltext();
  const std::vector<std::string> raw = {"FT.SEARCH", RETRIEVE_INDEX, "@metadata_group:g42", "LIMIT", "0", "10",
                                        "DIALECT", "2"};
  paired(
      state,
      [&] {
        caps::RetrieveArgs args{.filters = F::eq("metadata.group", "g42"), .options = F::QueryOptions({.limit = 10})};
        benchmark::DoNotOptimize(syncify(store->retrieve(std::move(args))));
      },
      [&] { w->raw->command(raw); });
}

// The same search through the library's RESP client alone: what the client costs, apart
// from the store.
void BM_ClientPaired(benchmark::State& state) {
  World* w = world();
  if (w == nullptr) return state.SkipWithError("TAVLO_TEST_REDIS_URL is not set");
  auto client = w->retrieve_store->client();
  const std::vector<std::string> raw = {"FT.SEARCH", RETRIEVE_INDEX, "@metadata_group:g42", "LIMIT", "0", "10",
                                        "DIALECT", "2"};
  paired(
      state, [&] { benchmark::DoNotOptimize(syncify(client->command(raw))); }, [&] { w->raw->command(raw); });
}

void BM_KnnPaired(benchmark::State& state) {
  World* w = world();
  if (w == nullptr) return state.SkipWithError("TAVLO_TEST_REDIS_URL is not set");
  auto store = w->knn_store->vector();
  const std::vector<std::string> raw = {
      "FT.SEARCH", KNN_INDEX, "*=>[KNN 10 @vector $vector AS vector_distance]", "RETURN", "4", "id", "content",
      "metadata", "vector_distance", "SORTBY", "vector_distance", "ASC", "LIMIT", "0", "10", "PARAMS", "2", "vector",
      tavlo_datastore::data_store::redis::pack_vector(w->query), "DIALECT", "2"};
  paired(
      state,
      [&] {
        caps::RetrieveArgs args{.options = F::QueryOptions({.limit = 10})};
        benchmark::DoNotOptimize(syncify(store->retrieve_by_vector(w->query, std::move(args))));
      },
      [&] { w->raw->command(raw); });
}

void BM_CreatePaired(benchmark::State& state) {
  World* w = world();
  if (w == nullptr) return state.SkipWithError("TAVLO_TEST_REDIS_URL is not set");
  std::vector<Chunk> chunks;
  std::vector<std::vector<std::string>> hsets;
  for (int i = 0; i < CREATE; ++i) {
    Chunk chunk{.id = tavlo_bench::numbered("c", i), .content = tavlo_bench::numbered("created chunk ", i),
                .metadata = {{"n", i}, {"tag", tavlo_bench::numbered("t", i % 10)}}};
    std::vector<std::string> hset = {"HSET", std::string(CREATE_INDEX) + tavlo_bench::numbered(":raw", i)};
    for (auto& [k, v] : tavlo_datastore::data_store::redis::prepare_chunk_document(chunk, {})) {
      hset.push_back(k);
      hset.push_back(v);
    }
    hsets.push_back(std::move(hset));
    chunks.push_back(std::move(chunk));
  }
  std::vector<Chunk> input;
  paired(
      state, [&] { syncify(w->create_store->fulltext()->create(std::move(input))); }, [&] { w->raw->pipeline(hsets); },
      [&] { input = chunks; });
}

// The same create against the very commands it sends, raw: MULTI, one DEL of every
// chunk's key in both key forms, one HSET per chunk, EXEC. What the library costs apart
// from the server's work (BM_CreatePaired's raw HSETs leave out the DEL and the
// transaction that replacing whole hashes takes).
void BM_CreateSameCommandsPaired(benchmark::State& state) {
  World* w = world();
  if (w == nullptr) return state.SkipWithError("TAVLO_TEST_REDIS_URL is not set");
  std::vector<Chunk> chunks;
  std::vector<std::vector<std::string>> commands = {{"MULTI"}, {"DEL"}};
  for (int i = 0; i < CREATE; ++i) {
    Chunk chunk{.id = tavlo_bench::numbered("c", i), .content = tavlo_bench::numbered("created chunk ", i),
                .metadata = {{"n", i}, {"tag", tavlo_bench::numbered("t", i % 10)}}};
    const std::string key = std::string(CREATE_INDEX) + ":" + chunk.id;
    commands[1].push_back(key);
    commands[1].push_back(std::string(CREATE_INDEX) + "::" + chunk.id);
    std::vector<std::string> hset = {"HSET", key};
    for (auto& [k, v] : tavlo_datastore::data_store::redis::prepare_chunk_document(chunk, {})) {
      hset.push_back(k);
      hset.push_back(v);
    }
    commands.push_back(std::move(hset));
    chunks.push_back(std::move(chunk));
  }
  commands.push_back({"EXEC"});
  std::vector<Chunk> input;
  paired(
      state, [&] { syncify(w->create_store->fulltext()->create(std::move(input))); },
      [&] { w->raw->pipeline(commands); }, [&] { input = chunks; });
}

BENCHMARK(BM_RetrievePaired)->Iterations(400)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ClientPaired)->Iterations(400)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_KnnPaired)->Iterations(100)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CreatePaired)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CreateSameCommandsPaired)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
