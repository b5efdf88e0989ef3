// The cache suite on the Redis store (TAVLO_TEST_REDIS_URL): fulltext with fuzzy
// search, vector through the deterministic test invoker. Each store gets an index of
// its own, whose filterable fields are the entry's key and the records' category.

#include <memory>
#include <string>

#include "cache/cache_suite.hpp"
#include "integration/redis/redis_test_support.hpp"
#include "support/fake_em_invoker.hpp"
#include "tavlo_datastore/data_store/redis/data_store.hpp"

namespace {

namespace json = boost::json;
using tavlo_datastore::data_store::redis::RedisDataStore;

using tavlo_redis_test::redis_url;

tavlo_core::Task<tavlo_cache_suite::StorePtr> redis_store() {
  // The previous test's index goes with its documents (a store kept in a static would
  // outlive the library's I/O thread at exit).
  static std::string previous;
  if (!previous.empty()) {
    tavlo_datastore::net::RedisBlockingClient dropper(tavlo_datastore::net::RedisClientOptions::from_url(*redis_url()));
    try {
      dropper.command({"FT.DROPINDEX", previous, "DD"});
    } catch (const std::exception&) {
    }
  }
  RedisDataStore::Args args{.index_name = tavlo_redis_test::fresh_index("cache"), .url = *redis_url()};
  auto store = RedisDataStore::create(std::move(args));
  store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>()).with_fulltext();
  json::array fields{json::object{{"name", "metadata.original_key"}, {"type", "tag"}},
                     json::object{{"name", "metadata.category"}, {"type", "tag"}}};
  json::object ensure{{"filterable_fields", std::move(fields)}};
  co_await store->vector()->ensure_index(std::move(ensure));
  previous = store->index_name();
  co_return tavlo_cache_suite::StorePtr(store);
}

tavlo_cache_suite::CacheBackend redis() {
  tavlo_cache_suite::CacheBackend backend;
  backend.name = "redis";
  backend.make = redis_store;
  backend.skip_reason = []() -> std::optional<std::string> {
    if (redis_url()) return std::nullopt;
    return std::string("TAVLO_TEST_REDIS_URL is not set");
  };
  backend.fuzzy = true;
  backend.semantic = true;
  backend.open_same = [](tavlo_cache_suite::StorePtr first, std::optional<int> port) -> tavlo_core::Task<tavlo_cache_suite::StorePtr> {
    const std::string url = port ? "redis://127.0.0.1:" + std::to_string(*port) : *redis_url();
    RedisDataStore::Args args{.index_name = std::dynamic_pointer_cast<RedisDataStore>(first)->index_name(), .url = url};
    auto store = RedisDataStore::create(std::move(args));
    store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>()).with_fulltext();
    co_return tavlo_cache_suite::StorePtr(store);
  };
  backend.server_port = [] {
    std::string rest = redis_url()->substr(redis_url()->find("://") + 3);
    rest = rest.substr(0, rest.find('/'));
    return std::stoi(rest.substr(rest.rfind(':') + 1));
  };
  // The hit's conditional write is the only EVAL of a lookup.
  backend.hit_write_needle = "EVAL";
  return backend;
}

}  // namespace

TAVLO_CACHE_SUITE(Redis, redis())
