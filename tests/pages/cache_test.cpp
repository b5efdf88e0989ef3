// The code of docs/stores/cache.md, run as the page shows it against the Redis test
// server (TAVLO_TEST_REDIS_URL): a Cache over a Redis store with a time-to-live eviction
// manager, a decorated function, and a VectorCache over the older Redis vector store.

// docs:begin setup
#include "tavlo_datastore/cache.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy.hpp"
#include "tavlo_datastore/cache/vector_cache/vector_cache.hpp"
#include "tavlo_datastore/data_store/redis.hpp"
#include "tavlo_datastore/vector_data_store/redis_vector_data_store.hpp"

using namespace tavlo_datastore::cache;
using tavlo_datastore::cache::vector_cache::VectorCache;
using tavlo_datastore::cache::vector_cache::eviction_manager::AsyncIOEvictionManager;
using tavlo_datastore::cache::vector_cache::eviction_strategy::TTLEvictionStrategy;
using tavlo_datastore::data_store::RedisDataStore;
using tavlo_datastore::vector_data_store::RedisVectorDataStore;
// docs:end setup

#include "pages/page_support.hpp"

#include <memory>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

namespace {

// docs:begin function
tavlo_core::Task<std::string> get_user(int id, std::string lang) {
  co_return "user #" + std::to_string(id) + " (" + lang + ")";
}
// docs:end function

tavlo_core::Task<void> page(std::string url, std::shared_ptr<tavlo_inference::BaseEMInvoker> embedder) {
  // The page's index and the older store's index hold what an earlier run left: cleared
  // first.
  auto earlier = tavlo_datastore::data_store::RedisDataStore::create({.index_name = "docs_page_cache", .url = url});
  earlier->with_fulltext();
  co_await earlier->fulltext()->clear();
  tavlo_datastore::vector_data_store::RedisVectorDataStore::Args earlier_older{
      .index_name = "docs_page_cache_older", .url = url, .embedding = embedder};
  co_await tavlo_datastore::vector_data_store::RedisVectorDataStore::create(std::move(earlier_older))->clear();
  co_await earlier->close();

  // docs:begin cache
  auto store = RedisDataStore::create({.index_name = "docs_page_cache", .url = url});
  store->with_fulltext();
  auto manager = AsyncIOEvictionManager::create(store, TTLEvictionStrategy::create("1h"), 60);
  auto cache = store->as_cache(manager, MatchingStrategy::FUZZY);   // or Cache::create(store, options)
  co_await cache->start();                    // starts the eviction manager, if any
  co_await cache->store("What is the capital of France?", "Paris");
  CacheRetrieveArgs near{.max_distance = 2};
  std::optional<boost::json::value> hit = co_await cache->retrieve("What is the capital of Frnace?", std::move(near));
  co_await cache->delete_("What is the capital of France?");
  co_await cache->close();                    // closes the eviction manager it started
  // docs:end cache

  tavlo_pages::expect("the fuzzy hit", tavlo_pages::text_of(hit), "Paris");
  CacheRetrieveArgs exact{.matching_strategy = MatchingStrategy::EXACT};
  tavlo_pages::expect("after the delete",
                      tavlo_pages::text_of(co_await cache->retrieve("What is the capital of France?", std::move(exact))),
                      "(miss)");
  tavlo_pages::expect("started after close", cache->is_started() ? "yes" : "no", "no");

  // docs:begin decorator
  CacheArgs args{.name = "get_user"};
  auto cached = cache->cache(args)(get_user);   // or (get_user, key_func)
  std::string user = co_await cached(7, named("lang", "en"));
  // docs:end decorator

  // The result is kept under the readable key of the call; a later call with the same
  // arguments is answered from that entry.
  tavlo_pages::expect("the first call", user, "user #7 (en)");
  CacheRetrieveArgs by_key{.matching_strategy = MatchingStrategy::EXACT};
  tavlo_pages::expect("the entry of the call",
                      tavlo_pages::text_of(co_await cache->retrieve("get_user_7_lang:en", std::move(by_key))),
                      "user #7 (en)");
  co_await cache->store("get_user_7_lang:en", "user #7 (from the cache)");
  std::string again = co_await cached(7, named("lang", "en"));
  tavlo_pages::expect("the second call", again, "user #7 (from the cache)");
  co_await cache->clear();

  // docs:begin vector_cache
  RedisVectorDataStore::Args older{.index_name = "docs_page_cache_older", .url = url, .embedding = embedder};
  auto vector_store = RedisVectorDataStore::create(std::move(older));
  auto vcache = VectorCache::create(vector_store, {.matching_strategy = MatchingStrategy::SEMANTIC});
  co_await vcache->store("hello", "world");
  std::optional<boost::json::value> v = co_await vcache->retrieve("hello", MatchingStrategy::EXACT);
  // docs:end vector_cache

  tavlo_pages::expect("the exact hit", tavlo_pages::text_of(v), "world");
  tavlo_pages::expect("the semantic hit (the cache's strategy)",
                      tavlo_pages::text_of(co_await vcache->retrieve("hello")), "world");
  co_await vcache->store("hello", "again");
  tavlo_pages::expect("after a second store of the key",
                      tavlo_pages::text_of(co_await vcache->retrieve("hello", MatchingStrategy::EXACT)),
                      "again");
  co_await vcache->delete_("hello");
  tavlo_pages::expect("after the delete",
                      tavlo_pages::text_of(co_await vcache->retrieve("hello", MatchingStrategy::EXACT)), "(miss)");
  co_await vcache->clear();
  co_await store->close();
}

}  // namespace

#include "tavlo_core/async.hpp"

TEST(Pages, Cache) {
  auto url = tavlo_pages::server("REDIS_URL");
  if (!url) GTEST_SKIP() << "TAVLO_TEST_REDIS_URL is not set";
  tavlo_core::syncify(page(*url, tavlo_pages::toy_embedder()));
}
