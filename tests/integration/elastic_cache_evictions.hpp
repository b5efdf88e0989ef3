#pragma once
// The cache's eviction passes over a store of the Elasticsearch family (Elasticsearch,
// OpenSearch) on its real node, each on a fresh index before any look-up. The engine
// maps a field only once a document carries it, and a search that sorts on a field it
// has not mapped fails (the store's retrieve then logs the failure and finds nothing,
// so a pass would quietly evict nothing): each pass must succeed, log no error and
// remove exactly what it should, also where no document carries the field it ranks by.

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "integration/elastic_family_support.hpp"
#include "support/log_capture.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache.hpp"
#include "tavlo_datastore/cache/utils.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"

namespace tavlo_elastic_cache_evictions {

namespace json = boost::json;
using tavlo_core::Chunk;
using tavlo_core::syncify;

// `Store` is ElasticsearchDataStore or OpenSearchDataStore, on the node at `url`
// (`engine` names it for the administrative client).
template <class Store>
void expect_passes_on_fresh_indexes(const std::string& url, const std::string& engine) {
  namespace strategy = tavlo_datastore::cache::vector_cache::eviction_strategy;
  using tavlo_datastore::cache::generate_cache_id;
  // An entry as the older vector store writes one into the same index: no access data.
  const auto older_entry = [](const std::string& id, const std::string& key) {
    return Chunk{.id = id,
                 .content = key,
                 .metadata = {{"original_key", key}, {"cache_value", "v"}, {"cache_created", "2026-01-01T00:00:00"}}};
  };
  struct Case {
    std::string name;
    std::function<void(std::shared_ptr<Store>)> fill;
    std::set<std::string> all;       // the ids the index holds before the pass
    std::set<std::string> kept;      // ... after an LRU or LFU pass that keeps one entry
  };
  const std::vector<Case> cases = {
      {"one entry that no look-up touched",
       [](std::shared_ptr<Store> s) { syncify(s->as_cache()->store("k1", json::value("v"))); },
       {generate_cache_id("k1")},
       {generate_cache_id("k1")}},
      {"two entries that no look-up touched",
       [](std::shared_ptr<Store> s) {
         auto cache = s->as_cache();
         syncify(cache->store("k1", json::value("v")));
         std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a later "last_used_at"
         syncify(cache->store("k2", json::value("v")));
       },
       {generate_cache_id("k1"), generate_cache_id("k2")},
       {generate_cache_id("k2")}},
      // Records without "original_key" (one carrying every field a pass reads): no entry.
      {"the application's records alone",
       [](std::shared_ptr<Store> s) {
         std::vector<Chunk> records{Chunk{.id = "app-1", .content = "a record"},
                                    Chunk{.id = "app-2",
                                          .content = "another record",
                                          .metadata = {{"access_count", 0},
                                                       {"last_used_at", "2000-01-01T00:00:00"},
                                                       {"expire_at", "2000-01-01T00:00:00"}}}};
         syncify(s->fulltext()->create(std::move(records)));
       },
       {"app-1", "app-2"},
       {"app-1", "app-2"}},
      // Neither "last_used_at" nor "access_count" is mapped; the entries tie, the lower
      // id goes.
      {"entries without access data alone",
       [older_entry](std::shared_ptr<Store> s) {
         std::vector<Chunk> entries{older_entry("old-1", "k1"), older_entry("old-2", "k2")};
         syncify(s->fulltext()->create(std::move(entries)));
       },
       {"old-1", "old-2"},
       {"old-2"}},
      // An entry without access data ranks as never used.
      {"an entry without access data beside one with it",
       [older_entry](std::shared_ptr<Store> s) {
         std::vector<Chunk> entries{older_entry("old-1", "k1")};
         syncify(s->fulltext()->create(std::move(entries)));
         syncify(s->as_cache()->store("k2", json::value("v")));
       },
       {"old-1", generate_cache_id("k2")},
       {generate_cache_id("k2")}},
  };
  const std::vector<std::pair<std::string, std::function<std::shared_ptr<strategy::BaseEvictionStrategy>()>>> passes = {
      {"LRU", [] { return strategy::LRUEvictionStrategy::create(1); }},
      {"LFU", [] { return strategy::LFUEvictionStrategy::create(1); }},
      {"TTL", [] { return strategy::TTLEvictionStrategy::create("1h"); }}};
  auto admin = tavlo_elastic_test::admin_client(url, engine);
  for (const Case& c : cases) {
    for (const auto& [pass_name, make_pass] : passes) {
      SCOPED_TRACE(c.name + ", " + pass_name);
      const std::string index = tavlo_elastic_test::fresh_index("tavlo-evict");
      tavlo_elastic_test::IndexGuard guard(admin, index);
      typename Store::Args args{.index_name = index, .url = url};
      auto store = Store::create(std::move(args));
      store->with_fulltext();
      c.fill(store);
      {
        tavlo_test::LogCapture log;
        EXPECT_NO_THROW(syncify(make_pass()->evict(store)));
        EXPECT_EQ(log.texts(spdlog::level::err), std::vector<std::string>{});
      }
      tavlo_datastore::core::capabilities::RetrieveArgs every{
          .options = tavlo_datastore::core::filters::QueryOptions({.limit = 100})};
      std::set<std::string> left;
      for (const Chunk& chunk : syncify(store->fulltext()->retrieve(std::move(every)))) left.insert(chunk.id);
      // No entry carries an expiry: the TTL pass keeps everything.
      EXPECT_EQ(left, pass_name == "TTL" ? c.all : c.kept);
    }
  }
}

}  // namespace tavlo_elastic_cache_evictions
