// The cache over a data store against the store calls it makes, in the same run, on
// the in-memory store and on the Redis store (TAVLO_TEST_REDIS_URL; skipped when unset):
//
//   BM_DecoratedHitPaired/<store>   a decorated call answered from the cache (the
//                                   lookup and the update of the access data under the
//                                   entry's lock) vs one filtered retrieve of the entry
//                                   by id
//   BM_ExactLookupPaired/<store>    an exact lookup that finds nothing vs a filtered
//                                   retrieve on the key (the key clause, limit 1)
//
//   BM_RedisExactHitVsRaw           an exact hit (Cache::retrieve) vs the commands it
//                                   needs sent raw through the same RESP client: a bare
//                                   GET, then a bare HSET of two fields
//   BM_RedisSemanticHitVsKnn        a semantic hit vs the bare KNN search it needs (the
//                                   same FT.SEARCH, top 1, of the query's vector)
//
// Each iteration times the library's call and the peer one after the other; the
// counters give each side's median and the median ratio (overhead_pct).

#include <chrono>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "paired_support.hpp"
#include "support/fake_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/build_config.hpp"
#include "tavlo_datastore/cache.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/in_memory/data_store.hpp"
#if TAVLO_WITH_REDIS
#include "tavlo_datastore/data_store/redis/data_store.hpp"
#include "tavlo_datastore/net/redis.hpp"
#endif

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
namespace F = tavlo_datastore::core::filters;
using Clock = std::chrono::steady_clock;
using StorePtr = std::shared_ptr<tavlo_datastore::data_store::BaseDataStore>;
using tavlo_core::syncify;
using tavlo_core::Task;
using namespace tavlo_datastore::cache;

double nanos(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::nano>(to - from).count();
}

constexpr int FILLER = 1000;

// The store of a run, with FILLER entries besides the one the benchmark reads.
struct Rig {
  StorePtr store;
  std::string drop_index;  // a Redis index to drop at the end
};

Rig in_memory_rig() {
  auto store = tavlo_datastore::data_store::InMemoryDataStore::create();
  store->with_fulltext();
  return {store, {}};
}

#if TAVLO_WITH_REDIS
std::optional<Rig> redis_rig() {
  const char* url = std::getenv("TAVLO_TEST_REDIS_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  using tavlo_datastore::data_store::redis::RedisDataStore;
  RedisDataStore::Args args{.index_name = "tavlo_cache_bench_" + std::to_string(std::random_device{}() % 1000000),
                            .url = std::string(url)};
  auto store = RedisDataStore::create(std::move(args));
  // The vector index first (it carries the filterable key field); entries are then
  // created through the vector capability, embedded by the deterministic test invoker.
  store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>()).with_fulltext();
  json::object ensure{{"filterable_fields", json::array{json::object{{"name", "metadata.original_key"}, {"type", "tag"}}}}};
  syncify(store->vector()->ensure_index(std::move(ensure)));
  return Rig{store, store->index_name()};
}

void drop(const Rig& rig) {
  if (rig.drop_index.empty()) return;
  tavlo_datastore::net::RedisBlockingClient dropper(
      tavlo_datastore::net::RedisClientOptions::from_url(std::getenv("TAVLO_TEST_REDIS_URL")));
  dropper.command({"FT.DROPINDEX", rig.drop_index, "DD"});
}
#else
void drop(const Rig&) {}
#endif

std::optional<Rig> make_rig(int which) {
  if (which == 0) return in_memory_rig();
#if TAVLO_WITH_REDIS
  return redis_rig();
#else
  return std::nullopt;
#endif
}

void fill(const std::shared_ptr<Cache>& cache) {
  for (int i = 0; i < FILLER; ++i) {
    syncify(cache->store(tavlo_bench::numbered("filler ", i), json::value("\"v\"")));
  }
}

void BM_DecoratedHitPaired(benchmark::State& state) {
  auto rig = make_rig(static_cast<int>(state.range(0)));
  if (!rig) return state.SkipWithError("TAVLO_TEST_REDIS_URL is not set");
  auto cache = rig->store->as_cache();
  fill(cache);
  auto get_user = [](int id) -> Task<json::value> { co_return json::object{{"id", id}, {"name", "Ann"}}; };
  CacheArgs args{.name = "get_user"};
  auto cached = cache->cache(args)(get_user);
  syncify(cached(7));  // the miss that stores the entry
  auto fulltext = rig->store->fulltext();

  std::vector<double> raw_ns, library_ns;
  for (auto _ : state) {
    const auto a = Clock::now();
    benchmark::DoNotOptimize(syncify(cached(7)));
    const auto b = Clock::now();
    caps::RetrieveArgs by_id{.filters = F::eq("id", "cache_get_user_7_"), .options = F::QueryOptions({.limit = 1})};
    benchmark::DoNotOptimize(syncify(fulltext->retrieve(std::move(by_id))));
    const auto c = Clock::now();
    library_ns.push_back(nanos(a, b));
    raw_ns.push_back(nanos(b, c));
  }
  tavlo_bench::report_paired(state, raw_ns, library_ns);
  drop(*rig);
}
BENCHMARK(BM_DecoratedHitPaired)->Arg(0)->Arg(1)->ArgName("redis")->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_ExactLookupPaired(benchmark::State& state) {
  auto rig = make_rig(static_cast<int>(state.range(0)));
  if (!rig) return state.SkipWithError("TAVLO_TEST_REDIS_URL is not set");
  auto cache = rig->store->as_cache();
  fill(cache);
  auto fulltext = rig->store->fulltext();

  std::vector<double> raw_ns, library_ns;
  for (auto _ : state) {
    const auto a = Clock::now();
    benchmark::DoNotOptimize(syncify(cache->retrieve("absent key")));
    const auto b = Clock::now();
    caps::RetrieveArgs same{.filters = F::eq("metadata.original_key", "absent key"),
                            .options = F::QueryOptions({.limit = 1})};
    benchmark::DoNotOptimize(syncify(fulltext->retrieve(std::move(same))));
    const auto c = Clock::now();
    library_ns.push_back(nanos(a, b));
    raw_ns.push_back(nanos(b, c));
  }
  tavlo_bench::report_paired(state, raw_ns, library_ns);
  drop(*rig);
}
BENCHMARK(BM_ExactLookupPaired)->Arg(0)->Arg(1)->ArgName("redis")->Unit(benchmark::kMicrosecond)->MinTime(1.0);

#if TAVLO_WITH_REDIS
void BM_RedisExactHitVsRaw(benchmark::State& state) {
  auto rig = redis_rig();
  if (!rig) return state.SkipWithError("TAVLO_TEST_REDIS_URL is not set");
  auto cache = rig->store->as_cache();
  fill(cache);
  syncify(cache->store("user 7: profile", json::value("{\"id\": 7, \"name\": \"Ann\"}")));
  auto redis = std::static_pointer_cast<tavlo_datastore::data_store::redis::RedisDataStore>(rig->store);
  auto client = redis->client();
  const std::string plain = rig->drop_index + ":bench_plain";
  const std::string hash = rig->drop_index + ":bench_hash";
  syncify(client->command({"SET", plain, "{\"id\": 7, \"name\": \"Ann\"}"}));

  std::vector<double> raw_ns, library_ns;
  std::int64_t n = 0;
  for (auto _ : state) {
    const auto a = Clock::now();
    benchmark::DoNotOptimize(syncify(cache->retrieve("user 7: profile")));
    const auto b = Clock::now();
    benchmark::DoNotOptimize(syncify(client->command({"GET", plain})));
    benchmark::DoNotOptimize(syncify(
        client->command({"HSET", hash, "access_count", std::to_string(++n), "last_used_at", "2026-12-13T04:30:00"})));
    const auto c = Clock::now();
    library_ns.push_back(nanos(a, b));
    raw_ns.push_back(nanos(b, c));
  }
  tavlo_bench::report_paired(state, raw_ns, library_ns);
  syncify(client->command({"DEL", plain, hash}));
  drop(*rig);
}
BENCHMARK(BM_RedisExactHitVsRaw)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void BM_RedisSemanticHitVsKnn(benchmark::State& state) {
  auto rig = redis_rig();
  if (!rig) return state.SkipWithError("TAVLO_TEST_REDIS_URL is not set");
  auto cache = rig->store->as_cache(nullptr, MatchingStrategy::SEMANTIC);
  fill(cache);
  const std::string key = "the quick brown fox";
  syncify(cache->store(key, json::value("\"jumps\"")));
  auto redis = std::static_pointer_cast<tavlo_datastore::data_store::redis::RedisDataStore>(rig->store);
  auto client = redis->client();
  tavlo_test::FakeEMInvoker embedder;
  const tavlo_inference::Vector vector = syncify(embedder.invoke(key));
  std::string packed(vector.size() * 4, '\0');
  for (std::size_t i = 0; i < vector.size(); ++i) {
    const float f = static_cast<float>(vector[i]);
    std::memcpy(packed.data() + i * 4, &f, 4);
  }
  const tavlo_datastore::net::RedisCommand knn{
      "FT.SEARCH", rig->drop_index, "*=>[KNN 1 @vector $vector AS vector_distance]", "RETURN", "4", "id", "content",
      "metadata", "vector_distance", "SORTBY", "vector_distance", "ASC", "LIMIT", "0", "1", "PARAMS", "2", "vector",
      packed, "DIALECT", "2", "TIMEOUT", "0"};
  CacheRetrieveArgs semantic{.matching_strategy = MatchingStrategy::SEMANTIC, .min_similarity = 0.9};

  std::vector<double> raw_ns, library_ns;
  for (auto _ : state) {
    const auto a = Clock::now();
    benchmark::DoNotOptimize(syncify(cache->retrieve(key, semantic)));
    const auto b = Clock::now();
    benchmark::DoNotOptimize(syncify(client->command(knn)));
    const auto c = Clock::now();
    library_ns.push_back(nanos(a, b));
    raw_ns.push_back(nanos(b, c));
  }
  tavlo_bench::report_paired(state, raw_ns, library_ns);
  drop(*rig);
}
BENCHMARK(BM_RedisSemanticHitVsKnn)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
#endif

}  // namespace

BENCHMARK_MAIN();
