// The code of docs/stores/vector_cache.md, run as the page shows it: strategies and the
// in-process manager over a Redis store (TAVLO_TEST_REDIS_URL), then the task-queue
// eviction through the Celery broker (TAVLO_TEST_CELERY_BROKER_URL) with the library's
// own worker, which rebuilds the store from its configuration and evicts its expired
// entry.

// docs:begin setup
#include "tavlo_datastore/cache/vector_cache/eviction_manager.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/celery_eviction_manager.hpp"  // component celery
#include "tavlo_datastore/cache/vector_cache/eviction_manager/celery_worker.hpp"            // component celery
#include "tavlo_datastore/cache/vector_cache/eviction_strategy.hpp"
#include "tavlo_datastore/data_store/redis.hpp"

using namespace tavlo_datastore::cache::vector_cache::eviction_manager;
using namespace tavlo_datastore::cache::vector_cache::eviction_strategy;
using tavlo_datastore::data_store::RedisDataStore;
// docs:end setup

#include "pages/page_support.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace {

// The page's index on the Redis server, and the expiry of the cache entries the test
// writes there: one that expired long ago, one that lives for centuries.
constexpr const char* INDEX = "docs_page_vector_cache";
constexpr const char* EXPIRED = "2000-01-01T00:00:00";
constexpr const char* LIVING = "2999-01-01T00:00:00";

// The worker's side of the task-queue eviction, on the calling thread (one that runs no
// io_context): it listens once this returns.
auto start_worker(std::string broker_url) {
  // docs:begin worker
  auto worker_app = CeleryApp::create(broker_url);
  worker_app->register_task(evict_loop_task());
  auto worker = EvictionWorker::create(worker_app, {.queues = {"cache_eviction"}});
  worker->start();   // returns once it listens; worker->stop() ends its runs
  // docs:end worker
  return worker;
}

// Runs `f` on a thread of its own and waits for it: the worker's start and stop block,
// and are refused on a thread that runs an io_context, such as the page's coroutine's.
void on_a_thread(const std::function<void()>& f) {
  std::exception_ptr failure;
  std::thread thread([&] {
    try {
      f();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  thread.join();
  if (failure) std::rethrow_exception(failure);
}

// Writes a cache entry of `key` with that expiry straight into the page's index.
tavlo_core::Task<void> put_entry(std::shared_ptr<tavlo_datastore::data_store::BaseDataStore> store, std::string key,
                                 std::string expire_at) {
  tavlo_core::Chunk entry{.id = "cache_" + key,
                          .content = key,
                          .metadata = {{"original_key", key}, {"cache_value", "\"value\""}, {"expire_at", expire_at}}};
  auto create = store->fulltext()->create(std::move(entry));
  co_await std::move(create);
}

// The original keys of the entries in the page's index, sorted: "kept,stale".
tavlo_core::Task<std::string> keys_in(std::shared_ptr<tavlo_datastore::data_store::BaseDataStore> store) {
  std::vector<std::string> keys;
  tavlo_datastore::core::capabilities::RetrieveArgs everything;
  for (const tavlo_core::Chunk& chunk : co_await store->fulltext()->retrieve(std::move(everything))) {
    if (const auto* key = chunk.metadata.if_contains("original_key"); key && key->is_string()) {
      keys.emplace_back(key->get_string());
    }
  }
  std::sort(keys.begin(), keys.end());
  std::string out;
  for (const std::string& key : keys) out += (out.empty() ? "" : ",") + key;
  co_return out;
}

// Waits up to `seconds` for the index's keys to read `wanted`; answers what they read last.
tavlo_core::Task<std::string> keys_become(std::shared_ptr<tavlo_datastore::data_store::BaseDataStore> store,
                                          std::string wanted, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::string keys = co_await keys_in(store);
  while (keys != wanted && std::chrono::steady_clock::now() < deadline) {
    co_await tavlo_core::sleep_for(std::chrono::milliseconds(200));
    keys = co_await keys_in(store);
  }
  co_return keys;
}

tavlo_core::Task<void> page(std::string url, std::string broker_url) {
  // The index's records of an earlier run removed; then the entries the passes work on.
  auto fixture = tavlo_datastore::data_store::RedisDataStore::create({.index_name = INDEX, .url = url});
  fixture->with_fulltext();
  co_await fixture->fulltext()->clear();
  co_await put_entry(fixture, "kept", LIVING);
  co_await put_entry(fixture, "stale", EXPIRED);

  // docs:begin strategies
  auto store = RedisDataStore::create({.index_name = "docs_page_vector_cache", .url = url});
  store->with_fulltext();   // the passes work through it
  auto ttl = TTLEvictionStrategy::create("1h");
  auto lru = LRUEvictionStrategy::create(1000);
  auto lfu = build_eviction_strategy({{"strategy_type", "lfu"}, {"max_entries", 1000}});
  boost::json::object named{{"ttl", "30m"}};
  boost::json::object extra = co_await ttl->prepare_metadata(std::move(named));   // {"ttl": 1800, "expire_at": "..."}
  co_await lru->evict(store);   // one pass
  // docs:end strategies

  tavlo_pages::expect("the named ttl", extra.contains("ttl") ? boost::json::serialize(extra.at("ttl")) : "none", "1800");
  tavlo_pages::expect("an expiry", extra.contains("expire_at") && extra.at("expire_at").is_string() ? "yes" : "no", "yes");
  auto lfu_built =
      std::dynamic_pointer_cast<tavlo_datastore::cache::vector_cache::eviction_strategy::LFUEvictionStrategy>(lfu);
  tavlo_pages::expect("the built strategy", lfu_built ? std::to_string(lfu_built->max_entries()) : "not LFU", "1000");
  tavlo_pages::expect("after an LRU pass under its capacity", co_await keys_in(store), "kept,stale");

  // docs:begin manager
  auto manager = AsyncIOEvictionManager::create(store, TTLEvictionStrategy::create("1h"), 30);
  manager->start();            // from any thread; returns at once
  // docs:end manager

  // The first pass runs at once and removes the expired entry alone.
  tavlo_pages::expect("after the in-process manager's first pass", co_await keys_become(store, "kept", 20), "kept");

  // docs:begin manager_close
  co_await manager->close();   // ends the task and waits for it
  // docs:end manager_close

  co_await put_entry(fixture, "stale", EXPIRED);

  // docs:begin celery
  auto app = CeleryApp::create(broker_url);
  boost::json::object store_config{{"data_store_id", "redis/docs_page_vector_cache"},   // how a worker builds `store`
                                   {"credentials", url},
                                   {"config", boost::json::object{}}};
  boost::json::object strategy_config{{"strategy_type", "ttl"}, {"ttl", 3600}};
  auto celery = CeleryEvictionManager::create(store, TTLEvictionStrategy::create(3600), app, store_config,
                                              strategy_config, {.check_interval = 60});
  celery->start();   // sends "tavlo_datastore.cache.evict_loop" to the queue "cache_eviction"
  // docs:end celery

  // The worker's side (the page's worker block) takes the task, rebuilds the store
  // from the configuration and runs its first pass at once: the expired entry goes.
  decltype(start_worker(broker_url)) worker;
  on_a_thread([&] { worker = start_worker(broker_url); });
  struct Stop {
    std::function<void()> stop;
    ~Stop() { stop(); }
  } stop_at_the_end{[&] {
    on_a_thread([&] {
      if (worker) worker->stop();
      worker.reset();
    });
  }};
  std::string evicted = co_await keys_become(store, "kept", 30);
  const std::size_t runs = worker->active().size();
  celery->stop();
  tavlo_pages::expect("after the worker's first pass", evicted, "kept");
  tavlo_pages::expect("the worker's runs", std::to_string(runs), "1");

  co_await fixture->fulltext()->clear();
  co_await fixture->close();
  co_await store->close();
}

}  // namespace

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/net/redis.hpp"

namespace {

// The page's task queue on a database of the broker of its own: the test bed's Celery
// worker, which takes every task of the queue "cache_eviction" on the broker's
// database 0 and holds it, never sees the page's task. Tasks left in the queue by an
// earlier run that ended early are dropped, and so is the ownership lock of its run.
std::string page_broker(const std::string& broker_url, const std::string& url) {
  tavlo_datastore::net::RedisClientOptions broker = tavlo_datastore::net::RedisClientOptions::from_url(broker_url);
  broker.db = 7;
  tavlo_datastore::net::RedisBlockingClient(broker).command({"DEL", "cache_eviction"});
  const boost::json::object store_config{
      {"data_store_id", "redis/" + std::string(INDEX)}, {"credentials", url}, {"config", boost::json::object{}}};
  tavlo_datastore::net::RedisBlockingClient(tavlo_datastore::net::RedisClientOptions::from_url(url))
      .command({"DEL", tavlo_datastore::cache::vector_cache::eviction_manager::_derive_lock_key(store_config)});
  std::string base = broker_url.substr(0, broker_url.find('/', broker_url.find("://") + 3));
  return base + "/7";
}

}  // namespace

TEST(Pages, VectorCache) {
  auto url = tavlo_pages::server("REDIS_URL");
  if (!url) GTEST_SKIP() << "TAVLO_TEST_REDIS_URL is not set";
  auto broker_url = tavlo_pages::server("CELERY_BROKER_URL");
  if (!broker_url) GTEST_SKIP() << "TAVLO_TEST_CELERY_BROKER_URL is not set";
  tavlo_core::syncify(page(*url, page_broker(*broker_url, *url)));
}
