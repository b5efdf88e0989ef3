// Concurrent hits on one entry through one cache, from a context run by several
// threads: every hit's access update happens under the entry's lock, so the count
// rises by exactly the number of hits, on the in-memory store and on the real Redis
// store (TAVLO_TEST_REDIS_URL), exact and semantic hits alike.

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "support/fake_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/data_store/in_memory/data_store.hpp"
#include "tavlo_datastore/data_store/redis/data_store.hpp"
#include "tavlo_datastore/net/redis.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::cache;
using tavlo_core::Task;
using StorePtr = std::shared_ptr<tavlo_datastore::data_store::BaseDataStore>;

constexpr int HITS = 10;

double access_count(const StorePtr& store, const std::string& key) {
  namespace F = tavlo_datastore::core::filters;
  tavlo_datastore::core::capabilities::RetrieveArgs args{.filters = F::eq("id", json::string("cache_" + key))};
  auto found = tavlo_core::syncify(store->fulltext()->retrieve(std::move(args)));
  return found.empty() ? -1 : found.front().metadata.at("access_count").to_number<double>();
}

// Runs `make(i)` for i < HITS, all at once on a context of four threads; answers the
// number of tasks that failed.
template <class Make>
int run_concurrently(Make make) {
  boost::asio::io_context context;
  std::atomic<int> failures{0};
  for (int i = 0; i < HITS; ++i) {
    boost::asio::co_spawn(context, make(i), [&failures](std::exception_ptr e) {
      if (e) ++failures;
    });
  }
  std::vector<std::thread> runners;
  for (int t = 0; t < 4; ++t) runners.emplace_back([&context] { context.run(); });
  for (auto& r : runners) r.join();
  return failures;
}

Task<void> hit(std::shared_ptr<Cache> cache, std::string key) {
  std::optional<json::value> got = co_await cache->retrieve(std::move(key));
  if (!got || *got != json::value("v")) throw std::runtime_error("not a hit");
}

Task<void> semantic_hit(std::shared_ptr<Cache> cache, std::string key) {
  CacheRetrieveArgs semantic{.matching_strategy = MatchingStrategy::SEMANTIC, .min_similarity = 0.9};
  std::optional<json::value> got = co_await cache->retrieve(std::move(key), std::move(semantic));
  if (!got || *got != json::value("w")) throw std::runtime_error("not a hit");
}

// Semantic hits search before they take the entry's lock: all of them read the same
// count, and all but the first must find that their answer has gone stale.
void concurrent_semantic_hits(const StorePtr& store) {
  auto cache = store->as_cache(nullptr, MatchingStrategy::SEMANTIC);
  tavlo_core::syncify(cache->store("the quick brown fox", json::value("\"w\"")));
  EXPECT_EQ(run_concurrently([&](int) { return semantic_hit(cache, "the quick brown fox"); }), 0);
  EXPECT_EQ(access_count(store, "the quick brown fox"), HITS);
}

void concurrent_hits(const StorePtr& store) {
  auto cache = store->as_cache();
  tavlo_core::syncify(cache->store("shared", json::value("\"v\"")));
  EXPECT_EQ(run_concurrently([&](int) { return hit(cache, "shared"); }), 0);
  EXPECT_EQ(access_count(store, "shared"), HITS);

  // The same through a decorated function: one call misses and stores, then every
  // concurrent call hits.
  std::atomic<int> runs{0};
  auto lookup = [&runs](int id) -> Task<std::string> {
    ++runs;
    co_return "user " + std::to_string(id);
  };
  CacheArgs args{.name = "lookup"};
  auto cached = cache->cache(args)(lookup);
  EXPECT_EQ(tavlo_core::syncify(cached(1)), "user 1");
  auto call = [&cached](int) -> Task<void> {
    std::string got = co_await cached(1);
    if (got != "user 1") throw std::runtime_error("wrong answer");
  };
  EXPECT_EQ(run_concurrently([&](int i) { return call(i); }), 0);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(access_count(store, "lookup_1_"), HITS);
}

TEST(CacheConcurrency, HitsOnOneEntryLoseNoCountInMemory) {
  auto store = tavlo_datastore::data_store::in_memory::InMemoryDataStore::create();
  store->with_fulltext();
  concurrent_hits(store);
}

TEST(CacheConcurrency, HitsOnOneEntryLoseNoCountOnRedis) {
  const char* url = std::getenv("TAVLO_TEST_REDIS_URL");
  if (url == nullptr || *url == '\0') GTEST_SKIP() << "TAVLO_TEST_REDIS_URL is not set";
  using tavlo_datastore::data_store::redis::RedisDataStore;
  const std::string index = "tavlo_cache_conc_" + std::to_string(std::random_device{}() % 1000000);
  {
    RedisDataStore::Args args{.index_name = index, .url = std::string(url)};
    auto store = RedisDataStore::create(std::move(args));
    store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>()).with_fulltext();
    json::object ensure{{"filterable_fields", json::array{json::object{{"name", "metadata.original_key"}, {"type", "tag"}}}}};
    tavlo_core::syncify(store->vector()->ensure_index(std::move(ensure)));
    concurrent_hits(store);
    concurrent_semantic_hits(store);
  }
  tavlo_datastore::net::RedisBlockingClient dropper(tavlo_datastore::net::RedisClientOptions::from_url(url));
  dropper.command({"FT.DROPINDEX", index, "DD"});
}

}  // namespace
