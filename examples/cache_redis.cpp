// Cache example: a Cache over a RedisDataStore (Redis with its search module), with a
// decorated function, direct stores and look-ups, and entries that expire.
//
//   example_cache_redis [URL [INDEX]]
//
// URL is redis://[[user]:password@]host[:port][/db], rediss://... (TLS) or
// unix:///path/to/socket; without one the example reads the environment variable
// REDIS_URL (the library itself never reads the environment). INDEX defaults to
// "tavlo_cache_example"; the example writes only hashes under "<INDEX>:" and clears
// them at the end.
//
// It exits with 1 when the cache answers other than expected.

#include <memory>
#include <string>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/asyncio_eviction_manager.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy/ttl_eviction_strategy.hpp"
#include "tavlo_datastore/data_store/redis.hpp"

#include "example_support.hpp"

using tavlo_core::Task;
using tavlo_example::expect;
using tavlo_example::HashingEmbedder;

namespace {

// What a miss costs: the slow call the cache saves.
int lookups = 0;
Task<std::string> find_user(int id) {
  ++lookups;
  co_return "user #" + std::to_string(id);
}

std::string text_of(const std::optional<boost::json::value>& v) {
  if (!v) return "(miss)";
  if (const auto* s = v->if_string()) return std::string(*s);
  return boost::json::serialize(*v);
}

}  // namespace

Task<void> run(std::string url, std::string index) {
  // docs:begin run
  using namespace tavlo_datastore::cache;
  using tavlo_datastore::data_store::RedisDataStore;
  using vector_cache::eviction_manager::AsyncIOEvictionManager;
  using vector_cache::eviction_strategy::TTLEvictionStrategy;

  // The cache's entries are hashes of the store's index, beside any records of yours.
  // The vector capability is needed for semantic look-ups only.
  auto store = RedisDataStore::create({.index_name = index, .url = url});
  store->with_vector(std::make_shared<HashingEmbedder>()).with_fulltext();

  // Entries live one hour by default; a pass every 60 seconds deletes the expired ones.
  auto manager = AsyncIOEvictionManager::create(store, TTLEvictionStrategy::create("1h"), 60);
  CacheOptions options{.eviction_manager = manager};
  auto cache = Cache::create(store, std::move(options));
  co_await cache->start();

  // A decorated function: the second call with the same arguments is answered from the
  // cache (key "find_user_7_").
  CacheArgs args{.name = "find_user"};
  auto cached_find_user = cache->cache(args)(find_user);
  expect("first call", co_await cached_find_user(7), "user #7");
  expect("second call", co_await cached_find_user(7), "user #7");
  expect("lookups run", std::to_string(lookups), "1");

  // Exact keys are matched byte for byte, whatever characters they hold.
  co_await cache->store("plain-key", "A");
  co_await cache->store("plain*", "B");
  expect("plain*", text_of(co_await cache->retrieve("plain*")), "B");
  co_await cache->delete_("plain*");
  expect("plain-key", text_of(co_await cache->retrieve("plain-key")), "A");

  // A time to live of its own for one entry (the strategy's option "ttl").
  CacheStoreArgs short_lived{.options = {{"ttl", "5m"}}};
  co_await cache->store("quote of the day", "Stay curious.", std::move(short_lived));

  // Semantic look-up: the nearest stored key, when similar enough.
  CacheRetrieveArgs similar{.matching_strategy = MatchingStrategy::SEMANTIC, .min_similarity = 0.5};
  expect("semantic", text_of(co_await cache->retrieve("quote of the day!", std::move(similar))), "Stay curious.");

  co_await cache->clear();  // the cache's entries only
  expect("after clear", text_of(co_await cache->retrieve("plain-key")), "(miss)");
  co_await cache->close();  // stops the eviction passes; the store stays open
  co_await store->close();
  // docs:end run
}

int main(int argc, char** argv) {
  return tavlo_example::run_example(argc, argv, "REDIS_URL", "tavlo_cache_example", "redis://host:port [index]", run);
}
