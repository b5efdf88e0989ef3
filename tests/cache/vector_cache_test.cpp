// The cache over an older vector store, against a recording store that offers the
// cache operations: which store operation each call reaches with what, the decoding of
// what the store answers, the eviction metadata, and the decorator's Task wrappers.

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "support/error_text.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/eviction_manager.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy/lru_eviction_strategy.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy/ttl_eviction_strategy.hpp"
#include "tavlo_datastore/cache/vector_cache/vector_cache.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
namespace vds = tavlo_datastore::vector_data_store;
namespace em = tavlo_datastore::cache::vector_cache::eviction_manager;
namespace es = tavlo_datastore::cache::vector_cache::eviction_strategy;
using namespace tavlo_datastore::cache;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_core::Task;
using tavlo_datastore::cache::vector_cache::VectorCache;
using tavlo_datastore::cache::vector_cache::VectorCacheOptions;
using tavlo_datastore::cache::vector_cache::VectorCacheStoreArgs;

// One call of a cache operation of the store.
struct StoreCall {
  // The store hook this call reached, such as "exact_match" or "store_cache"; the tests compare
  // calls by this name and by their order.
  std::string operation{};
  // One key for a store or match call; for delete_entries_by_key, the whole list the cache handed
  // over, in the same order.
  std::vector<std::string> keys{};
  // Set only by store_cache: the value as the cache passed it on, which the tests check as JSON
  // text such as "3".
  json::value value{};
  // For a match, the metadata filter from the match options; for store_cache, the metadata the
  // cache put together, including the entries it reserves for itself.
  std::optional<json::object> metadata{};
  // Set only by fuzzy_match, so the tests can see which distance the cache resolved, including its
  // default.
  std::optional<std::int64_t> max_distance{};
  // Set only by semantic_match, from the similarity threshold the cache passed on.
  std::optional<double> min_similarity{};
  bool list = false;
};

// Records every cache operation; the three matches answer `answer` (null by default).
class RecordingCacheStore : public vds::BaseVectorDataStore, public vds::mixin::CacheCompatibleMixin {
 public:
  // The public constructor asks for a ConstructionKey, so instances are made through the base's
  // make rather than directly.
  static std::shared_ptr<RecordingCacheStore> create() { return make<RecordingCacheStore>(); }
  explicit RecordingCacheStore(ConstructionKey key) : BaseVectorDataStore(key) {}

  // Gives a copy taken under the lock, so a test can read it while other calls may still be
  // recording.
  std::vector<StoreCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Built from a copy, so the names come from one consistent moment.
  std::vector<std::string> operations() {
    std::vector<std::string> out;
    for (const auto& c : calls()) out.push_back(c.operation);
    return out;
  }
  // The value every match hook gives back. Tests set it to JSON text such as "\"v\"" so they can
  // watch the cache decode it, or to a non-string to watch decoding fail.
  json::value answer{};
  std::thread::id store_thread{};

 protected:
  // Appends under mutex_, the same lock calls() takes, so a record and a read never overlap.
  void record(StoreCall call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // The query, add and delete-chunk hooks give empty results and record nothing, so only the cache
  // operations and clear show up in calls().
  Task<std::vector<Chunk>> do_query(std::string, vds::QueryArgs) override { co_return std::vector<Chunk>{}; }
  Task<std::vector<Chunk>> do_query_by_id(std::vector<std::string>) override { co_return std::vector<Chunk>{}; }
  Task<std::vector<std::string>> do_add_chunks(std::vector<Chunk>, vds::Kwargs) override {
    co_return std::vector<std::string>{};
  }
  Task<void> do_delete_chunks(vds::Kwargs) override { co_return; }
  Task<void> do_delete_chunks_by_ids(std::vector<std::string>, vds::Kwargs) override { co_return; }
  // Recorded because cache->clear() is expected to reach exactly this hook.
  Task<void> do_clear() override {
    record({.operation = "clear"});
    co_return;
  }
  // Records the key, the value and the metadata exactly as the cache composed them, so the tests
  // can inspect the reserved entries and the eviction entries.
  Task<void> _store_cache(std::string key, json::value value, json::object metadata) override {
    record({.operation = "store_cache", .keys = {key}, .value = value, .metadata = metadata});
    co_return;
  }
  // Only the metadata filter is kept, because an exact match takes no distance or similarity.
  Task<json::value> do_exact_match(std::string key, vds::mixin::ExactMatchOptions o) override {
    record({.operation = "exact_match", .keys = {key}, .metadata = o.metadata});
    co_return answer;
  }
  Task<json::value> do_fuzzy_match(std::string key, vds::mixin::FuzzyMatchOptions o) override {
    record({.operation = "fuzzy_match", .keys = {key}, .metadata = o.metadata, .max_distance = o.max_distance});
    co_return answer;
  }
  Task<json::value> do_semantic_match(std::string key, vds::mixin::SemanticMatchOptions o) override {
    record({.operation = "semantic_match", .keys = {key}, .metadata = o.metadata, .min_similarity = o.min_similarity});
    co_return answer;
  }
  // The eviction hooks are left unrecorded, so calling them never changes the call counts the
  // tests check.
  Task<void> do_delete_expired_entries(std::chrono::system_clock::time_point, std::int64_t) override { co_return; }
  Task<void> do_delete_least_frequently_used_entries(std::int64_t) override { co_return; }
  Task<void> do_delete_least_recently_used_entries(std::int64_t) override { co_return; }
  // Moves the key list and metadata into one record, so one cache delete shows up as exactly one
  // call.
  Task<void> do_delete_entries_by_key(std::vector<std::string> keys, std::optional<json::object> metadata) override {
    record({.operation = "delete_entries_by_key", .keys = std::move(keys), .metadata = std::move(metadata)});
    co_return;
  }

 private:
  // Guards calls_ against records and reads coming from different threads.
  std::mutex mutex_;
  std::vector<StoreCall> calls_;
};

// An eviction manager over an empty store pointer that holds a strategy and only counts start and
// stop, so a test can check whether the cache ever starts it.
class StrategyOnlyManager : public em::BaseEvictionManager {
 public:
  explicit StrategyOnlyManager(std::shared_ptr<es::BaseEvictionStrategy> strategy)
      : em::BaseEvictionManager(std::shared_ptr<vds::BaseVectorDataStore>(), std::move(strategy)) {}
  // Counts calls instead of starting anything, which keeps the test free of background eviction
  // work.
  void start() override { ++starts; }
  void stop() override { ++stops; }
  int starts = 0;
  int stops = 0;
};

using tavlo_test::error_text;

// The cache keeps the store, manager, strategy and configs it was built with, and building it
// starts nothing.
TEST(VectorCache, ConstructionKeepsWhatItIsGiven) {
  auto store = RecordingCacheStore::create();
  auto manager = std::make_shared<StrategyOnlyManager>(es::LRUEvictionStrategy::create(3));
  auto cache = VectorCache::create(store, {.eviction_manager = manager,
                                           .matching_strategy = MatchingStrategy::SEMANTIC,
                                           .matching_config = json::object{},
                                           .saving_config = json::object{{"ttl", 5}}});
  EXPECT_EQ(cache->vector_store(), store);
  // The cache reports its manager's strategy rather than a copy or a strategy of its own.
  EXPECT_EQ(cache->eviction_strategy(), manager->eviction_strategy());
  EXPECT_EQ(cache->matching_strategy(), MatchingStrategy::SEMANTIC);
  EXPECT_TRUE(cache->matching_config().empty());
  EXPECT_EQ(cache->saving_config(), (json::object{{"ttl", 5}}));
  EXPECT_EQ(manager->starts + manager->stops, 0);  // never started or stopped

  // as_cache with a null manager builds a cache over this same store with the given strategy and
  // config.
  auto built = store->as_cache(nullptr, MatchingStrategy::FUZZY, json::object{{"max_distance", 1}});
  EXPECT_EQ(built->vector_store(), store);
  EXPECT_EQ(built->matching_strategy(), MatchingStrategy::FUZZY);
  EXPECT_EQ(built->matching_config(), (json::object{{"max_distance", 1}}));
  // With no arguments, as_cache falls back to the EXACT strategy.
  EXPECT_EQ(store->as_cache()->matching_strategy(), MatchingStrategy::EXACT);
}

TEST(VectorCache, RetrieveReachesTheStrategysMatchAndDecodes) {
  auto store = RecordingCacheStore::create();
  auto cache = VectorCache::create(store);
  // The store answers JSON text, which retrieve decodes: "\"v\"" becomes the JSON string v.
  store->answer = "\"v\"";
  // The "metadata" entry of the matching config becomes the exact match's metadata filter, as
  // calls[0] shows.
  EXPECT_EQ(syncify(cache->retrieve("k", MatchingStrategy::EXACT, json::object{{"metadata", {{"t", "a"}}}})),
            json::value("v"));
  syncify(cache->retrieve("k", MatchingStrategy::FUZZY, json::object{{"max_distance", 1}}));
  // A strategy can also be named in lower case.
  syncify(cache->retrieve("k", "semantic", json::object{{"min_similarity", 0.5}}));
  syncify(cache->retrieve("k", "fuzzy"));
  auto calls = store->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].operation, "exact_match");
  EXPECT_EQ(calls[0].metadata, (json::object{{"t", "a"}}));
  EXPECT_EQ(calls[1].operation, "fuzzy_match");
  EXPECT_EQ(calls[1].max_distance, 1);
  EXPECT_EQ(calls[2].operation, "semantic_match");
  EXPECT_EQ(calls[2].min_similarity, 0.5);
  // The fuzzy call made without a config reached the store with max_distance 2, the value used
  // when none is given.
  EXPECT_EQ(calls[3].max_distance, 2);

  // Names are case-sensitive: "fuzzy" works but "EXACT" fails with this message.
  EXPECT_EQ(error_text([&] { syncify(cache->retrieve("k", "EXACT")); }),
            "Unknown matching strategy: EXACT. Check the name or id and retry.");
  // An unknown name fails with DatastoreValueError before the store is reached.
  EXPECT_THROW(syncify(cache->retrieve("k", "nearest")), tavlo_datastore::DatastoreValueError);
  // A parameter the match does not take fails the lookup.
  EXPECT_THROW(syncify(cache->retrieve("k", MatchingStrategy::EXACT, json::object{{"max_distance", 1}})),
               tavlo_core::TypeError);
  // Still 4: none of the three failed lookups reached the store.
  EXPECT_EQ(store->calls().size(), 4u);

  // stored is what the store answers; answer is what retrieve should give, with nullopt standing
  // for a miss.
  struct Row {
    json::value stored;
    std::optional<json::value> answer;
  };
  // Strings are decoded as JSON: "123" gives 123 and "-Infinity" gives minus infinity. The empty
  // string, null, the text "null", false and 0 all give a miss.
  const std::vector<Row> rows{{"123", json::value(123)},          {"true", json::value(true)},
                              {"[1, 2]", json::value(json::array{1, 2})}, {"word", json::value("word")},
                              {"-Infinity", json::value(-INFINITY)}, {"", std::nullopt},
                              {nullptr, std::nullopt},              {"null", std::nullopt},
                              {false, std::nullopt},                {0, std::nullopt}};
  for (const Row& r : rows) {
    store->answer = r.stored;
    // The serialized answer is shown with any failure, so the failing row can be found.
    EXPECT_EQ(syncify(cache->retrieve("k", MatchingStrategy::EXACT)), r.answer) << json::serialize(r.stored);
  }
  // The integer 5 is not a miss the way 0 is; being a non-string, it fails to decode with this
  // message.
  store->answer = 5;
  EXPECT_EQ(error_text([&] { syncify(cache->retrieve("k", MatchingStrategy::EXACT)); }),
            "the JSON object must be str, bytes or bytearray, not int");
}

TEST(VectorCache, StoreAddsTheStrategysMetadata) {
  auto store = RecordingCacheStore::create();
  // A cache with no eviction manager, so no eviction entries are added.
  auto plain = VectorCache::create(store);
  syncify(plain->store("a", "v"));
  // The caller's metadata entry m reaches the store, but the ttl option is dropped because no TTL
  // strategy is present, as calls[1] shows.
  VectorCacheStoreArgs ignored{.metadata = json::object{{"m", 1}}, .options = json::object{{"ttl", 5}}};
  syncify(plain->store("b", "v", ignored));

  // With a TTL strategy, the store options are read and eviction metadata is added.
  auto ttl = VectorCache::create(
      store, {.eviction_manager = std::make_shared<StrategyOnlyManager>(es::TTLEvictionStrategy::create("2h"))});
  // The option "1h" is written as ttl 3600 seconds, next to an expire_at entry.
  VectorCacheStoreArgs hour{.metadata = std::nullopt, .options = json::object{{"ttl", "1h"}}};
  syncify(ttl->store("c", "v", hour));
  // A ttl of -1 leaves out both ttl and expire_at, so the entry never expires.
  VectorCacheStoreArgs forever{.metadata = std::nullopt, .options = json::object{{"ttl", -1}}};
  syncify(ttl->store("d", "v", forever));
  // A ttl placed in the caller's own metadata is kept as given, and the strategy adds expire_at
  // beside it.
  VectorCacheStoreArgs caller_ttl{.metadata = json::object{{"ttl", 9}}, .options = {}};
  syncify(ttl->store("e", "v", caller_ttl));
  // An option the strategy does not know fails with TypeError and never reaches the store, which
  // is why only five calls are recorded.
  VectorCacheStoreArgs unknown{.metadata = std::nullopt, .options = json::object{{"max", 1}}};
  EXPECT_THROW(syncify(ttl->store("f", "v", unknown)), tavlo_core::TypeError);

  auto calls = store->calls();
  ASSERT_EQ(calls.size(), 5u);
  const auto& a = *calls[0].metadata;
  EXPECT_EQ(a.size(), 3u);  // the three reserved entries only
  // original_key holds the key exactly as the caller gave it.
  EXPECT_EQ(a.at("original_key"), "a");
  EXPECT_EQ(calls[1].metadata->at("m"), 1);
  EXPECT_EQ(calls[1].metadata->if_contains("ttl"), nullptr);
  EXPECT_EQ(calls[2].metadata->at("ttl"), 3600);
  EXPECT_TRUE(calls[2].metadata->contains("expire_at"));
  EXPECT_EQ(calls[3].metadata->if_contains("ttl"), nullptr);
  EXPECT_EQ(calls[3].metadata->if_contains("expire_at"), nullptr);
  EXPECT_EQ(calls[4].metadata->at("ttl"), 9);  // the caller's, beside the strategy's expiry
  EXPECT_TRUE(calls[4].metadata->contains("expire_at"));
}

TEST(VectorCache, DeleteAndClearAreOneStoreCallEach) {
  auto store = RecordingCacheStore::create();
  auto cache = VectorCache::create(store);
  // A key list and a metadata filter travel together in a single delete_entries_by_key call.
  syncify(cache->delete_(std::vector<std::string>{"a", "b"}, json::object{{"t", "x"}}));
  // A single key is sent on as a one-element list.
  syncify(cache->delete_(std::string("c")));
  syncify(cache->clear());
  auto calls = store->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(calls[0].metadata, (json::object{{"t", "x"}}));
  EXPECT_EQ(calls[1].keys, std::vector<std::string>{"c"});
  EXPECT_EQ(calls[2].operation, "clear");
}

TEST(VectorCache, DecoratedFunctionsAreAwaitedAndFalsyResultsRunAgain) {
  auto store = RecordingCacheStore::create();
  // The saving config's metadata is merged into each entry that a decorated call stores.
  auto cache = VectorCache::create(store, {.saving_config = json::object{{"metadata", {{"tenant", "a"}}}}});
  std::thread::id ran_on{};
  int runs = 0;
  // Counts runs and notes the thread, so the test can see when and where the wrapped function
  // really ran.
  auto add = [&](int a, int b) {
    ++runs;
    ran_on = std::this_thread::get_id();
    return a + b;
  };
  CacheArgs args{.name = "add"};
  // cache(args) gives a decorator; wrapping a plain function gives one that returns a Task.
  auto cached = cache->cache(args)(add);
  static_assert(std::is_same_v<decltype(cached(1, 2)), Task<int>>);
  std::thread::id awaited_on{};
  // Notes the thread that awaits, to compare it with the thread that ran add.
  auto call = [&]() -> Task<int> {
    awaited_on = std::this_thread::get_id();
    co_return co_await cached(1, 2);
  };
  EXPECT_EQ(syncify(call()), 3);
  // add ran on the thread that awaited the call, not on another thread.
  EXPECT_EQ(ran_on, awaited_on);
  auto calls = store->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].operation, "exact_match");
  // For the name add and the arguments 1 and 2, the lookup key is "add_1_2_".
  EXPECT_EQ(calls[0].keys, std::vector<std::string>{"add_1_2_"});
  EXPECT_EQ(calls[1].operation, "store_cache");
  // On a miss, the result 3 is stored as its JSON text "3" right after the lookup.
  EXPECT_EQ(calls[1].value, "3");
  EXPECT_EQ(calls[1].metadata->at("tenant"), "a");

  // A hit answers the stored value and writes nothing.
  store->answer = "3";
  // "3" decodes to a truthy 3, which is served: add does not run again, and only one exact_match
  // is added, making 3 calls.
  EXPECT_EQ(syncify(cached(1, 2)), 3);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(store->calls().size(), 3u);

  // Results that test false are never served.
  for (json::value falsy : {json::value("0"), json::value("null"), json::value("[]")}) {
    // "0", "null" and "[]" decode to falsy values, so each one counts as a miss: add runs again
    // and both a lookup and a store are made. That gives runs 1+3 = 4 and calls 3+3×2 = 9.
    store->answer = falsy;
    syncify(cached(1, 2));
  }
  EXPECT_EQ(runs, 4);

  // A call never awaited runs nothing.
  { auto never = cached(5, 5); }
  // Still 9: destroying a task that was never awaited reaches no store operation.
  EXPECT_EQ(store->calls().size(), 9u);

  // Settings: strategy and parameters of the decoration, else the cache's own.
  CacheArgs fuzzy{.name = "f", .matching_strategy = MatchingStrategy::FUZZY, .matching_config = json::object{{"max_distance", 3}}};
  store->answer = "\"hit\"";
  // The decoration's own strategy and config take the place of the cache's for this wrapped
  // function.
  auto text = cache->cache(fuzzy)([](std::string s) { return s; });
  // This is a hit: the result is the store's text "\"hit\"" rather than the argument q.
  EXPECT_EQ(syncify(text("q")), "\"hit\"");
  // The decoration's max_distance of 3 reaches the fuzzy match.
  EXPECT_EQ(store->calls().back().max_distance, 3);
  // cache() accepts no ttl setting; the message names the argument it refused.
  EXPECT_EQ(error_text([&] { cache->cache(CacheArgs{.name = "x", .ttl = 1}); }),
            "VectorCache.cache() got an unexpected keyword argument 'ttl'");
}

}  // namespace
