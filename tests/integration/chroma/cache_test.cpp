// The cache suite on the Chroma store (TAVLO_TEST_CHROMA_URL), over a collection of its
// own per store: the fulltext capability alone, and with the vector capability (the
// deterministic test invoker) for semantic lookups. A second program is a second
// store over the same collection; a hit's bookkeeping write is the only request of a
// hit that goes to the collection's "/update" (its reads are "/get" and "/query").
//
// Beside the suite: an entry whose time to live ran out goes with the next TTL pass.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "cache/cache_suite.hpp"
#include "chroma_test_util.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/asyncio_eviction_manager.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy/ttl_eviction_strategy.hpp"

namespace {

namespace json = boost::json;
using chroma_test::ChromaDataStore;
using tavlo_cache_suite::StorePtr;

// A store over `collection` with the fulltext capability, and the vector one when
// `semantic`; through 127.0.0.1:`port` when a port is given.
std::shared_ptr<ChromaDataStore> chroma_store(const std::string& collection, bool semantic,
                                              std::optional<int> port = std::nullopt) {
  ChromaDataStore::Args args = chroma_test::http_args(collection);
  if (port) {
    args.host = "127.0.0.1";
    args.port = *port;
  }
  auto store = ChromaDataStore::create(std::move(args));
  store->with_fulltext();
  if (semantic) store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
  return store;
}

tavlo_cache_suite::CacheBackend chroma(bool semantic) {
  tavlo_cache_suite::CacheBackend backend;
  backend.name = semantic ? "chroma_vector" : "chroma_fulltext";
  backend.make = [semantic]() -> tavlo_core::Task<StorePtr> {
    co_return chroma_store(chroma_test::unique_name("cache"), semantic);
  };
  backend.skip_reason = []() -> std::optional<std::string> {
    if (chroma_test::server()) return std::nullopt;
    return std::string("TAVLO_TEST_CHROMA_URL is not set");
  };
  backend.fuzzy = true;
  backend.semantic = semantic;
  backend.open_same = [semantic](StorePtr first, std::optional<int> port) -> tavlo_core::Task<StorePtr> {
    const std::string collection = std::dynamic_pointer_cast<ChromaDataStore>(first)->collection_name();
    co_return chroma_store(collection, semantic, port);
  };
  backend.server_port = [] { return static_cast<int>(chroma_test::server()->port); };
  backend.hit_write_needle = "/update";
  return backend;
}

}  // namespace

TAVLO_CACHE_SUITE(ChromaFulltext, chroma(false))
TAVLO_CACHE_SUITE(ChromaVector, chroma(true))

namespace {

namespace em = tavlo_datastore::cache::vector_cache::eviction_manager;
namespace es = tavlo_datastore::cache::vector_cache::eviction_strategy;
using tavlo_core::syncify;

// Chroma's ranges compare numbers only: a pass that filtered on the expiry text matched
// nothing and removed nothing. An entry stored with a TTL of 1 s is gone after a pass
// 2 s later; one with an hour to go stays, and so does the application's record that
// carries an expiry of its own.
TEST(ChromaCacheTTL, AnEntryWhoseTimeRanOutGoesWithTheNextPass) {
  CHROMA_SERVER_OR_SKIP();
  for (const bool semantic : {false, true}) {
    SCOPED_TRACE(semantic ? "with vector" : "fulltext");
    auto store = chroma_store(chroma_test::unique_name("cache-ttl"), semantic);
    tavlo_core::Chunk own{.id = "doc-1",
                          .content = "an application's own record",
                          .metadata = {{"expire_at", "2000-01-01T00:00:00"}}};
    if (semantic) {
      syncify(store->vector()->create(std::move(own)));
    } else {
      syncify(store->fulltext()->create(std::move(own)));
    }
    const StorePtr base = store;
    auto strategy = es::TTLEvictionStrategy::create(1);
    auto manager = em::AsyncIOEvictionManager::create(base, strategy, 3600);
    auto cache = store->as_cache(manager);
    syncify(cache->store("short-lived", json::value("soon gone")));
    tavlo_datastore::cache::CacheStoreArgs hour{.options = json::object{{"ttl", "1h"}}};
    syncify(cache->store("long-lived", json::value("still here"), hour));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    syncify(strategy->evict(base));
    EXPECT_EQ(syncify(cache->retrieve("short-lived")), std::nullopt);
    EXPECT_EQ(syncify(cache->retrieve("long-lived")), json::value("still here"));
    auto left = chroma_test::sorted(chroma_test::ids_of(syncify(store->fulltext()->retrieve())));
    EXPECT_EQ(left, (std::vector<std::string>{"cache_long-lived", "doc-1"}));
  }
}

}  // namespace
