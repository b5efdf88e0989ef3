// The cache over the older Redis vector store, on the real server
// (TAVLO_TEST_REDIS_URL): decorated calls that miss, store with the eviction
// strategy's time to live and hit; the three matchings; delete and clear.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/redis/redis_test_support.hpp"
#include "support/table_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/eviction_manager.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy/ttl_eviction_strategy.hpp"
#include "tavlo_datastore/cache/vector_cache/vector_cache.hpp"
#include "tavlo_datastore/vector_data_store/redis_vector_data_store.hpp"

namespace {

namespace json = boost::json;
namespace em = tavlo_datastore::cache::vector_cache::eviction_manager;
namespace es = tavlo_datastore::cache::vector_cache::eviction_strategy;
using tavlo_core::syncify;
using tavlo_core::Task;
using tavlo_datastore::cache::CacheArgs;
using tavlo_datastore::cache::MatchingStrategy;
using tavlo_datastore::vector_data_store::RedisVectorDataStore;

// A manager that only lends its strategy (the cache never starts it).
class StrategyOnly : public em::BaseEvictionManager {
 public:
  // Hands the base manager an empty store pointer, so the strategy is the only thing this manager
  // carries, and start and stop do nothing.
  explicit StrategyOnly(std::shared_ptr<es::BaseEvictionStrategy> strategy)
      : em::BaseEvictionManager(std::shared_ptr<tavlo_datastore::vector_data_store::BaseVectorDataStore>(),
                                std::move(strategy)) {}
  void start() override {}
  void stop() override {}
};

class RedisVectorCache : public tavlo_redis_test::RedisFixture {
 protected:
  std::shared_ptr<RedisVectorDataStore> store() {
    // The cosine of cats (1, 0) and kittens (0.8, 0.6) is 0.8, a similarity of (1 + 0.8) / 2 =
    // 0.9. That is why the semantic look-ups below hit at 0.85 and miss at 0.99.
    auto invoker = std::make_shared<tavlo_test::TableEMInvoker>(std::map<std::string, tavlo_inference::Vector>{
        {"cats", {1, 0}}, {"kittens", {0.8, 0.6}}, {"dogs", {0, 1}}});
    return RedisVectorDataStore::create({.index_name = index_, .url = *url_, .embedding = invoker});
  }
  std::vector<std::string> entries() { return keys(index_ + ":*"); }
};

TEST_F(RedisVectorCache, DecoratedCallsMissStoreAndHit) {
  auto s = store();
  // The "1h" strategy gives each stored entry an expiry of 3600 seconds, which the TTL window at
  // the end checks.
  auto cache = s->as_cache(std::make_shared<StrategyOnly>(es::TTLEvictionStrategy::create("1h")));
  int runs = 0;
  auto describe = [&runs](std::string animal) {
    ++runs;
    return json::value(json::object{{"animal", animal}, {"legs", 4}});
  };
  CacheArgs args{.name = "describe"};
  // cache(args) returns a decorator. The wrapped call runs describe on a miss and stores its
  // result, so the second pass of the loop is served from Redis and runs stays at 1.
  auto cached = cache->cache(args)(describe);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(syncify(cached("cats")), (json::object{{"animal", "cats"}, {"legs", 4}}));
  }
  EXPECT_EQ(runs, 1);
  const auto all = entries();
  ASSERT_EQ(all.size(), 1u);
  // The response field holds the result as JSON text, with a space after each separator.
  EXPECT_EQ(hash(all[0])["response"], "{\"animal\": \"cats\", \"legs\": 4}");
  const auto ttl = syncify(raw_->command({"TTL", all[0]}));
  // Some time may pass between the store and the TTL command, so the lower bound is 3500 rather
  // than 3600.
  EXPECT_GT(ttl.integer, 3500);
  EXPECT_LE(ttl.integer, 3600);
}

TEST_F(RedisVectorCache, MatchingsDeleteAndClear) {
  auto s = store();
  auto cache = s->as_cache();
  // Both values are strings holding JSON text; the retrievals below return them parsed, "meow" as
  // a string and [1, 2] as an array.
  syncify(cache->store("cats", json::value("\"meow\"")));
  syncify(cache->store("dogs", json::value("[1, 2]")));
  EXPECT_EQ(syncify(cache->retrieve("cats", MatchingStrategy::EXACT)), json::value("meow"));
  EXPECT_EQ(syncify(cache->retrieve("cat", MatchingStrategy::EXACT)), std::nullopt);
  // "cat" misses exact matching but is one edit from "cats", so fuzzy matching finds it.
  EXPECT_EQ(syncify(cache->retrieve("cat", MatchingStrategy::FUZZY)), json::value("meow"));
  EXPECT_EQ(syncify(cache->retrieve("kittens", "semantic", json::object{{"min_similarity", 0.85}})),
            json::value("meow"));
  EXPECT_EQ(syncify(cache->retrieve("kittens", "semantic", json::object{{"min_similarity", 0.99}})), std::nullopt);
  EXPECT_EQ(syncify(cache->retrieve("dogs", MatchingStrategy::EXACT)), json::value(json::array{1, 2}));

  syncify(cache->delete_(std::vector<std::string>{"cats"}));
  EXPECT_EQ(syncify(cache->retrieve("cats", MatchingStrategy::EXACT)), std::nullopt);
  // Only the dogs entry remains after the deletion.
  EXPECT_EQ(entries().size(), 1u);
  syncify(cache->clear());
  EXPECT_TRUE(entries().empty());
}

}  // namespace
