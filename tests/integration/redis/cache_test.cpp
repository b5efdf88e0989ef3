// The cache suite on the Redis store (TAVLO_TEST_REDIS_URL): fulltext with fuzzy
// search, vector through the deterministic test invoker. Each store gets an index of
// its own, whose filterable fields are the entry's key and the records' category.

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "cache/cache_suite.hpp"
#include "support/fake_em_invoker.hpp"
#include "tavlo_datastore/data_store/redis/data_store.hpp"

namespace {

namespace json = boost::json;
using tavlo_datastore::data_store::redis::RedisDataStore;

std::optional<std::string> redis_url() {
  const char* v = std::getenv("TAVLO_TEST_REDIS_URL");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::string next_index() {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}();
  return "tavlo_cache_" + std::to_string(salt % 1000000) + "_" + std::to_string(++counter);
}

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
  RedisDataStore::Args args{.index_name = next_index(), .url = *redis_url()};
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
  return backend;
}

}  // namespace

TAVLO_CACHE_SUITE(Redis, redis())
