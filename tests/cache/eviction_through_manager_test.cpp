// TTL, LRU and LFU eviction run by the in-process manager on real stores: the
// in-memory store, and the Redis store (TAVLO_TEST_REDIS_URL).

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/eviction_support.hpp"
#include "cache/manager_support.hpp"
#include "support/log_capture.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/build_config.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy.hpp"
#include "tavlo_datastore/data_store/in_memory/data_store.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

#if TAVLO_WITH_REDIS
#include "integration/redis/redis_test_support.hpp"
#endif

namespace {

using namespace tavlo_eviction_test;
using tavlo_core::syncify;
using Clock = std::chrono::system_clock;

// A local time text `offset` away from now, as the cache writes it.
std::string local_text(std::chrono::seconds offset) {
  // A negative offset gives a time in the past, e.g. seconds(-3600) is one hour ago.
  return tavlo_datastore::internal::py_local_isoformat(Clock::now(), offset);
}

// The cache entries of the three cases, and the ids each strategy keeps.
struct Scenario {
  std::string name;
  std::function<std::shared_ptr<es::BaseEvictionStrategy>()> strategy;
  std::vector<Chunk> entries;
  std::vector<std::string> kept;
};

// Each case holds four cache entries and keeps two. TTL keeps the two whose expiry is still ahead.
// LRU with limit 2 keeps new1 and new2, used 10 and 20 seconds ago, even though old1 and old2 have
// higher counts. LFU with limit 2 keeps often1 (7) and often2 (3), even though they were used
// longest ago.
std::vector<Scenario> scenarios() {
  using std::chrono::seconds;
  // `ago` is in seconds before now; the time is written as local text, matching local_text.
  auto access = [](std::int64_t count, std::int64_t ago) {
    return json::object{{"access_count", count}, {"last_used_at", local_text(seconds(-ago))}};
  };
  return {
      {"ttl",
       [] { return es::TTLEvictionStrategy::create("1h"); },
       {entry("gone1", {{"ttl", 60}, {"expire_at", local_text(seconds(-3600))}}),
        entry("gone2", {{"ttl", 60}, {"expire_at", local_text(seconds(-1))}}),
        entry("kept1", {{"ttl", 3600}, {"expire_at", local_text(seconds(3600))}}),
        entry("kept2", {{"ttl", 86400}, {"expire_at", local_text(seconds(86400))}})},
       {"kept1", "kept2"}},
      {"lru",
       [] { return es::LRUEvictionStrategy::create(2); },
       {entry("old1", access(9, 500)), entry("new1", access(0, 10)), entry("old2", access(9, 400)),
        entry("new2", access(0, 20))},
       {"new1", "new2"}},
      {"lfu",
       [] { return es::LFUEvictionStrategy::create(2); },
       {entry("rare1", access(0, 10)), entry("often1", access(7, 500)), entry("rare2", access(1, 5)),
        entry("often2", access(3, 400))},
       {"often1", "often2"}},
  };
}

// Runs a manager over the store until `ids()` gives `kept`; false when it never does.
bool evicts_to(const es::EvictionStore& store, std::shared_ptr<es::BaseEvictionStrategy> strategy,
               const std::function<std::vector<std::string>()>& ids, const std::vector<std::string>& kept) {
  // A fresh manager per call, closed whether or not the wait succeeded, so no pass keeps running
  // once the call returns.
  auto manager = em::AsyncIOEvictionManager::create(store, std::move(strategy), 0.05);
  manager->start();
  // Polls for up to the default 30 seconds of eventually(); both id lists are sorted, so the
  // comparison does not depend on order.
  const bool done = eventually([&] { return ids() == kept; });
  syncify(manager->close());
  return done;
}

TEST(EvictionThroughManager, InMemoryStore) {
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.name);
    auto store = tavlo_datastore::data_store::InMemoryDataStore::create();
    store->with_fulltext();
    std::vector<Chunk> chunks = s.entries;
    // No original_key, so it is not a cache entry, and no strategy may delete it.
    chunks.push_back(Chunk{.id = "app", .content = "application data"});
    syncify(store->fulltext()->create(chunks));
    auto ids = [&] {
      std::vector<std::string> out;
      for (const Chunk& c : syncify(store->fulltext()->retrieve())) out.push_back(c.id);
      std::sort(out.begin(), out.end());
      return out;
    };
    std::vector<std::string> kept = s.kept;
    kept.push_back("app");  // the application's own record stays
    std::sort(kept.begin(), kept.end());
    EXPECT_TRUE(evicts_to(store, s.strategy(), ids, kept)) << ::testing::PrintToString(ids());
  }
}

#if TAVLO_WITH_REDIS

class EvictionThroughManagerOnRedis : public tavlo_redis_test::RedisFixture {};

TEST_F(EvictionThroughManagerOnRedis, RedisStore) {
  for (const Scenario& s : scenarios()) {
    SCOPED_TRACE(s.name);
    const std::string index = tavlo_redis_test::fresh_index("evict_" + s.name);
    indexes_to_drop_.push_back(index);
    auto store = make_store(index);
    store->with_fulltext();
    syncify(store->fulltext()->create(s.entries));
    auto ids = [&] { return tavlo_redis_test::sorted_ids(syncify(store->fulltext()->retrieve())); };
    std::vector<std::string> kept = s.kept;
    std::sort(kept.begin(), kept.end());
    EXPECT_TRUE(evicts_to(store, s.strategy(), ids, kept)) << ::testing::PrintToString(ids());
    // Closed on each pass of the loop, since every scenario opens a new store on its own index.
    syncify(store->close());
  }
}

#endif

}  // namespace
