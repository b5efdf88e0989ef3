// Cache eviction against what it does by hand, in the same run:
//
//   BM_AcquireOrRefreshPaired  the ownership lock's acquire_or_refresh of a key it holds
//                              (SET NX EX, then the refresh script) vs the same SET NX EX
//                              and EVAL sent raw over one hiredis connection
//                              (TAVLO_TEST_REDIS_URL, database 11; skipped when unset)
//   BM_AcquireOrRefreshClientPaired
//                              the same against SET NX EX and EVAL through the library's
//                              RESP client: the lock's own share
//   BM_LruPassPaired           one LRU pass over an in-memory store of 100,000 cache
//                              entries that evicts 1,000 vs one ordered, limited retrieve
//                              of the same entries and one delete of their ids
//
// Each iteration times the library's call and the peer one after the other; the
// counters give each side's median and the median ratio (overhead_pct). The lock's
// calls are awaited on one event loop, as a worker makes them.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>
#include <hiredis/hiredis.h>

#include "paired_support.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/build_config.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/in_memory/data_store.hpp"
#if TAVLO_WITH_REDIS
#include "tavlo_datastore/cache/vector_cache/eviction_manager/tasks.hpp"
#endif

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
namespace F = tavlo_datastore::core::filters;
namespace es = tavlo_datastore::cache::vector_cache::eviction_strategy;
using Clock = std::chrono::steady_clock;
using tavlo_core::Chunk;
using tavlo_core::syncify;

double nanos(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::nano>(to - from).count();
}

#if TAVLO_WITH_REDIS
namespace em = tavlo_datastore::cache::vector_cache::eviction_manager;

// The lock on a key of this process in database 11, taken; none (the benchmark skipped)
// without a server or when the key is held by someone else.
struct HeldLock {
  tavlo_datastore::net::RedisClientOptions options;
  std::shared_ptr<tavlo_datastore::net::RedisClient> client;
  std::string key;
  std::string token = "bench-token";
  std::unique_ptr<em::EvictionLock> lock;
};

std::optional<HeldLock> take_lock(benchmark::State& state, const std::string& name) {
  const char* url = std::getenv("TAVLO_TEST_REDIS_URL");
  if (url == nullptr || *url == '\0') {
    state.SkipWithError("TAVLO_TEST_REDIS_URL is not set");
    return std::nullopt;
  }
  HeldLock held;
  held.options = tavlo_datastore::net::RedisClientOptions::from_url(url);
  held.options.db = 11;
  held.client = tavlo_datastore::net::RedisClient::create(held.options);
  held.key = "tavlo_evict_lock:" + name + "-" + std::to_string(::getpid());
  held.lock = std::make_unique<em::EvictionLock>(held.client, held.key, held.token, 60);
  if (!syncify(held.lock->acquire_or_refresh())) {
    state.SkipWithError("the lock is held by someone else");
    return std::nullopt;
  }
  return held;
}

// Times the lock's acquire_or_refresh and then `peer` (the same SET NX EX and EVAL) in
// each iteration, both on one event loop, as a worker's calls are; reports and releases.
void time_against(benchmark::State& state, HeldLock& held, const std::function<tavlo_core::Task<void>()>& peer) {
  std::vector<double> raw_ns, library_ns;
  auto loop = [&]() -> tavlo_core::Task<void> {
    for (auto _ : state) {
      const auto a = Clock::now();
      const bool owned = co_await held.lock->acquire_or_refresh();
      benchmark::DoNotOptimize(owned);
      const auto b = Clock::now();
      co_await peer();
      const auto c = Clock::now();
      library_ns.push_back(nanos(a, b));
      raw_ns.push_back(nanos(b, c));
    }
  };
  syncify(loop());
  tavlo_bench::report_paired(state, raw_ns, library_ns);
  syncify(held.lock->release());
}

void BM_AcquireOrRefreshPaired(benchmark::State& state) {
  std::optional<HeldLock> held = take_lock(state, "bench");
  if (!held) return;
  redisContext* raw = redisConnect(held->options.host.c_str(), held->options.port);
  if (raw == nullptr || raw->err) return state.SkipWithError("cannot connect the raw peer");
  auto send = [&](const std::vector<std::string>& command) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const std::string& a : command) {
      argv.push_back(a.data());
      lengths.push_back(a.size());
    }
    freeReplyObject(redisCommandArgv(raw, static_cast<int>(argv.size()), argv.data(), lengths.data()));
  };
  send({"SELECT", "11"});
  const std::vector<std::string> set = {"SET", held->key, held->token, "NX", "EX", "120"};
  const std::vector<std::string> refresh = {"EVAL", std::string(em::LUA_REFRESH_SCRIPT), "1", held->key, held->token,
                                            "120"};
  // The raw peer blocks the loop, as a synchronous client would.
  const std::function<tavlo_core::Task<void>()> peer = [&]() -> tavlo_core::Task<void> {
    send(set);
    send(refresh);
    co_return;
  };
  time_against(state, *held, peer);
  redisFree(raw);
}
BENCHMARK(BM_AcquireOrRefreshPaired)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

// The same, with the peer's two commands sent through the library's RESP client: what the
// lock itself adds.
void BM_AcquireOrRefreshClientPaired(benchmark::State& state) {
  std::optional<HeldLock> held = take_lock(state, "bench-client");
  if (!held) return;
  const std::function<tavlo_core::Task<void>()> peer = [&]() -> tavlo_core::Task<void> {
    tavlo_datastore::net::RedisCommand set{"SET", held->key, held->token, "NX", "EX", "120"};
    co_await held->client->command(std::move(set));
    tavlo_datastore::net::RedisCommand refresh{"EVAL", std::string(em::LUA_REFRESH_SCRIPT), "1", held->key,
                                               held->token, "120"};
    co_await held->client->command(std::move(refresh));
  };
  time_against(state, *held, peer);
}
BENCHMARK(BM_AcquireOrRefreshClientPaired)->Unit(benchmark::kMicrosecond)->MinTime(2.0);
#endif

constexpr int ENTRIES = 100'000;
constexpr int EVICTED = 1'000;

// Entry i was last used at second i: the pass evicts entries 0 .. EVICTED - 1.
Chunk entry(int i) {
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "2025-01-%02dT%02d:%02d:%02d", 1 + i / 86400, i / 3600 % 24, i / 60 % 60, i % 60);
  const std::string n = std::to_string(i);
  Chunk c{.content = "cached key", .metadata = {{"cache_value", "value"}, {"access_count", i % 7}, {"last_used_at", stamp}}};
  c.id = 'e';
  c.id += n;
  c.content += n;
  c.metadata["original_key"] = c.content;
  return c;
}

void BM_LruPassPaired(benchmark::State& state) {
  auto store = tavlo_datastore::data_store::InMemoryDataStore::create();
  store->with_fulltext();
  auto fulltext = store->fulltext();
  std::vector<Chunk> all;
  for (int i = 0; i < ENTRIES; ++i) all.push_back(entry(i));
  syncify(fulltext->create(all));
  const std::vector<Chunk> evicted(all.begin(), all.begin() + EVICTED);
  auto strategy = es::LRUEvictionStrategy::create(ENTRIES - EVICTED);
  auto refill = [&] { syncify(fulltext->create(evicted)); };

  std::vector<double> raw_ns, library_ns;
  for (auto _ : state) {
    const auto a = Clock::now();
    syncify(strategy->evict(store));
    const auto b = Clock::now();
    state.PauseTiming();
    refill();
    state.ResumeTiming();
    const auto c = Clock::now();
    caps::RetrieveArgs fetch{.filters = F::exists("metadata.original_key"),
                             .options = F::QueryOptions({.order_by = "metadata.last_used_at", .limit = EVICTED})};
    std::vector<Chunk> lowest = syncify(fulltext->retrieve(std::move(fetch)));
    json::array ids;
    for (const Chunk& ch : lowest) ids.emplace_back(json::string(ch.id));
    caps::DeleteArgs remove{.filters = F::in_("id", json::value(std::move(ids)))};
    syncify(fulltext->delete_(std::move(remove)));
    const auto d = Clock::now();
    state.PauseTiming();
    refill();
    state.ResumeTiming();
    library_ns.push_back(nanos(a, b));
    raw_ns.push_back(nanos(c, d));
  }
  tavlo_bench::report_paired(state, raw_ns, library_ns);
}
BENCHMARK(BM_LruPassPaired)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
