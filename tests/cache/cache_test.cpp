// The cache over a capability-based data store, on the in-memory store and on the
// recording store (where a test must script what the capabilities answer): the
// construction checks, the eviction manager's lifecycle, the entry locks, the entry
// record, lookups by strategy with their spans, delete and clear, the readable keys and
// the decorator.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "support/fake_em_invoker.hpp"
#include "support/log_capture.hpp"
#include "support/test_data_store.hpp"
#include "support/error_text.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache.hpp"
#include "tavlo_datastore/cache/utils.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/eviction_manager.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy/lru_eviction_strategy.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy/ttl_eviction_strategy.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/data_store/in_memory/data_store.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/observability/trace.hpp"
#include "tavlo_datastore/observability/tracing.hpp"

namespace {

namespace json = boost::json;
namespace ds = tavlo_datastore::data_store;
namespace em = tavlo_datastore::cache::vector_cache::eviction_manager;
namespace es = tavlo_datastore::cache::vector_cache::eviction_strategy;
namespace trace = tavlo_datastore::observability::trace;
namespace F = tavlo_datastore::core::filters;
using namespace tavlo_datastore::cache;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_core::Task;
using tavlo_datastore::DatastoreValueError;

// Builds an in-memory store with fulltext always and vector only when asked. Tests pass false to
// get a fulltext-only store, where semantic matching is refused and entries are created through
// fulltext.
std::shared_ptr<ds::BaseDataStore> memory_store(bool vector = true) {
  auto store = ds::in_memory::InMemoryDataStore::create();
  store->with_fulltext();
  if (vector) store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
  return store;
}

// Retrieves with no filter, so the list holds cache entries and application records alike. syncify
// blocks until the task ends.
std::vector<Chunk> all_chunks(const std::shared_ptr<ds::BaseDataStore>& store) {
  return syncify(store->fulltext()->retrieve());
}

// Scans every record for the id the cache derives from the key (for example "k" gives "cache_k",
// as the utils test shows). It returns nullopt when no record has that id, which tests use to show
// that nothing was written.
std::optional<Chunk> entry_of(const std::shared_ptr<ds::BaseDataStore>& store, const std::string& key) {
  for (Chunk& c : all_chunks(store)) {
    if (c.id == generate_cache_id(key)) return std::move(c);
  }
  return std::nullopt;
}

// Keeps the object's iteration order, because several tests check the order in which the cache
// writes its metadata fields, not only which fields there are.
std::vector<std::string> keys_of(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o) out.emplace_back(k);
  return out;
}

// A record as the library's records are (to_json, from_json).
class UserRecord {
 public:
  // The default name "ann" is what encode_model(user_record()) is expected to produce in the utils
  // test.
  explicit UserRecord(std::string name = "ann") : name_(std::move(name)) {}
  json::object to_json() const { return {{"name", name_}}; }
  // at() throws when "name" is absent, so a stored value without that field cannot come back as a
  // record.
  static UserRecord from_json(const json::value& v) { return UserRecord(std::string(v.at("name").as_string())); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};
UserRecord user_record() { return UserRecord(); }

using tavlo_test::error_text;

// ---- construction -----------------------------------------------------------------------

TEST(CacheConstruction, ChecksCapabilitiesStrategyAndMaxLocks) {
  // The cache's messages are compared whole, so any change of wording in the library fails these
  // rows.
  const std::string fulltext = "Datastore must have fulltext capability registered. Register a fulltext capability and retry.";
  const std::string semantic = "Semantic matching requires vector capability. Register a vector capability and retry.";
  const std::string locks = "max_locks must be a positive integer. Correct the value and retry.";
  struct Row {
    bool with_fulltext;
    bool with_vector;
    MatchingStrategy strategy;
    std::int64_t max_locks;
    std::string error;
  };
  const std::vector<Row> rows{
      {true, false, MatchingStrategy::EXACT, 100, ""},
      {true, false, MatchingStrategy::FUZZY, 1, ""},
      {true, false, MatchingStrategy::SEMANTIC, 100, semantic},
      {true, true, MatchingStrategy::SEMANTIC, 100, ""},
      // fulltext is checked first, whatever the strategy
      {false, true, MatchingStrategy::EXACT, 100, fulltext},
      {false, true, MatchingStrategy::SEMANTIC, 100, fulltext},
      {true, false, MatchingStrategy::EXACT, 0, locks},
      {true, false, MatchingStrategy::EXACT, -3, locks},
  };
  // Each row gets a fresh recording store, so capabilities registered for one row never leak into
  // the next.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    auto store = tavlo_test::TestDataStore::create();
    if (r.with_fulltext) store->with_fulltext();
    if (r.with_vector) store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
    CacheOptions options{.matching_strategy = r.strategy, .max_locks = r.max_locks};
    // error_text yields "(no error)" when nothing is thrown, which is why rows with an empty error
    // are compared with that text.
    std::string got = error_text([&] { Cache::create(store, options); });
    EXPECT_EQ(got, r.error.empty() ? "(no error)" : r.error) << "row " << i;
    if (!r.error.empty()) {
      // Creation runs a second time to check the exception's type, since error_text only gives its
      // message.
      EXPECT_THROW(Cache::create(store, options), DatastoreValueError) << "row " << i;
    }
  }
  // An empty eviction_config with no manager leaves the cache with no eviction strategy, and the
  // matching strategy defaults to EXACT.
  auto cache = Cache::create(memory_store(), {.eviction_config = json::object{}});
  EXPECT_TRUE(cache->eviction_config().empty());
  EXPECT_EQ(cache->eviction_strategy(), nullptr);
  EXPECT_EQ(cache->matching_strategy(), MatchingStrategy::EXACT);
}

// as_cache with defaults gives an EXACT cache bound to the very same store pointer. The strategy
// argument goes through the same checks as Cache::create.
TEST(CacheConstruction, AsCacheOnTheStore) {
  auto fulltext_only = memory_store(false);
  auto cache = fulltext_only->as_cache();
  EXPECT_EQ(cache->matching_strategy(), MatchingStrategy::EXACT);
  EXPECT_EQ(cache->data_store(), fulltext_only);
  EXPECT_EQ(fulltext_only->as_cache(nullptr, MatchingStrategy::FUZZY)->matching_strategy(), MatchingStrategy::FUZZY);
  EXPECT_EQ(error_text([&] { fulltext_only->as_cache(nullptr, MatchingStrategy::SEMANTIC); }),
            "Semantic matching requires vector capability. Register a vector capability and retry.");
  // A store with vector but no fulltext is refused for its missing fulltext even when semantic is
  // asked, because fulltext is checked first.
  auto vector_only = tavlo_test::TestDataStore::create();
  vector_only->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
  EXPECT_EQ(error_text([&] { vector_only->as_cache(nullptr, MatchingStrategy::SEMANTIC); }),
            "Datastore must have fulltext capability registered. Register a fulltext capability and retry.");
}

// ---- lifecycle ------------------------------------------------------------------------------

class FakeManager : public em::BaseEvictionManager {
 public:
  // The base gets a null data store; the cache only calls the overridden hooks, which count calls
  // and, when the fail flags are set, throw.
  explicit FakeManager(std::shared_ptr<es::BaseEvictionStrategy> strategy)
      : em::BaseEvictionManager(std::shared_ptr<ds::BaseDataStore>(), std::move(strategy)) {}
  void start() override {
    ++starts;
    if (fail_start) throw tavlo_core::RuntimeError("start broke");
  }
  void stop() override { ++stops; }
  // close suspends for 1 ms before it can throw, so the cache has to await a close that truly runs
  // as a coroutine.
  Task<void> close() override {
    ++closes;
    co_await tavlo_core::sleep_for(std::chrono::milliseconds(1));
    if (fail_close) throw tavlo_datastore::DatastoreRuntimeError("close broke");
  }
  // The counters are atomic because start and close may run from concurrent tasks, as the gathered
  // starts below do.
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<int> closes{0};
  bool fail_start = false;
  bool fail_close = false;
};

// A manager with only the contract's close (which stops).
class StopOnlyManager : public em::BaseEvictionManager {
 public:
  // Only start and stop are overridden, so the cache's close reaches the base close, which
  // according to the comment above calls stop.
  StopOnlyManager() : em::BaseEvictionManager(std::shared_ptr<ds::BaseDataStore>(), es::LRUEvictionStrategy::create(10)) {}
  void start() override { ++starts; }
  void stop() override { ++stops; }
  int starts = 0;
  int stops = 0;
};

TEST(CacheLifecycle, StartsOnceClosesOnlyWhatItStarted) {
  auto manager = std::make_shared<FakeManager>(es::LRUEvictionStrategy::create(10));
  auto cache = Cache::create(memory_store(), {.eviction_manager = manager});
  EXPECT_EQ(cache->eviction_strategy(), manager->eviction_strategy());

  // Closing a cache that was never started reaches no manager hook: closes stays 0.
  syncify(cache->close());  // never started: nothing called
  EXPECT_EQ(manager->closes, 0);
  // Both start tasks are created before either is awaited and then gathered together. starts == 1
  // afterwards shows that concurrent starts run the manager's start only once.
  auto twice = [&]() -> Task<void> {
    auto a = cache->start();
    auto b = cache->start();
    co_await tavlo_core::gather(std::move(a), std::move(b));
  };
  syncify(twice());
  // A start on a cache that is already started is a no-op.
  syncify(cache->start());
  EXPECT_EQ(manager->starts, 1);
  EXPECT_TRUE(cache->is_started());
  // A second close after the first is a no-op: closes stays 1. stops stays 0 because this
  // manager's own close is used instead of stop.
  syncify(cache->close());
  syncify(cache->close());
  EXPECT_EQ(manager->closes, 1);
  EXPECT_EQ(manager->stops, 0);
  EXPECT_FALSE(cache->is_started());
  // After a close, start calls the manager again, so the count reaches 2.
  syncify(cache->start());
  EXPECT_EQ(manager->starts, 2);

  auto stop_only = std::make_shared<StopOnlyManager>();
  auto other = Cache::create(memory_store(), {.eviction_manager = stop_only});
  // For StopOnlyManager the base close ends in exactly one stop call.
  syncify(other->start());
  syncify(other->close());
  EXPECT_EQ(stop_only->stops, 1);

  // With no eviction manager, start has nothing to start and is_started stays false.
  auto plain = Cache::create(memory_store());
  syncify(plain->start());
  EXPECT_FALSE(plain->is_started());
}

TEST(CacheLifecycle, FailuresAreWrappedAndLeaveTheStateAsItWas) {
  auto manager = std::make_shared<FakeManager>(es::LRUEvictionStrategy::create(10));
  manager->fail_start = true;
  auto cache = Cache::create(memory_store(), {.eviction_manager = manager});
  // FAIL runs only if start returned, so the catch below must see the wrapped error.
  try {
    syncify(cache->start());
    FAIL() << "start did not fail";
  } catch (const tavlo_datastore::CacheEvictionStartError& e) {
    EXPECT_STREQ(e.what(),
                 "Failed to start cache eviction manager. Check the datastore connection and configuration, then retry.");
    // debug_info names the wrapper class, the type of the original error and its message. cause()
    // keeps the original exception itself.
    EXPECT_EQ(e.debug_info(), (json::object{{"class_name", "CacheEvictionStartError"},
                                            {"error_type", "RuntimeError"},
                                            {"original_message", "start broke"}}));
    EXPECT_EQ(tavlo_core::exception_message(e.cause()), "start broke");
  }
  // A failed start leaves the cache not started. The retry that follows succeeds, and starts is 2
  // because the failed attempt also counted.
  EXPECT_FALSE(cache->is_started());
  manager->fail_start = false;
  syncify(cache->start());
  EXPECT_EQ(manager->starts, 2);

  // A failing close is wrapped as well, and the cache stays started, so a later close tries the
  // manager again; hence closes reaches 2.
  manager->fail_close = true;
  try {
    syncify(cache->close());
    FAIL() << "close did not fail";
  } catch (const tavlo_datastore::CacheEvictionCloseError& e) {
    EXPECT_STREQ(e.what(),
                 "Failed to close cache eviction manager. Check the datastore connection and configuration, then retry.");
    EXPECT_EQ(e.debug_info().at("error_type"), "DatastoreRuntimeError");
  }
  EXPECT_TRUE(cache->is_started());
  EXPECT_THROW(syncify(cache->close()), tavlo_datastore::CacheEvictionCloseError);
  EXPECT_EQ(manager->closes, 2);
}

TEST(CacheLifecycle, ScopeExitRaisesACloseErrorOnlyWhenTheScopeEndedNormally) {
  auto manager = std::make_shared<FakeManager>(es::LRUEvictionStrategy::create(10));
  auto cache = Cache::create(memory_store(), {.eviction_manager = manager});
  // enter starts the cache and returns the cache itself, in the manner of an async context
  // manager.
  EXPECT_EQ(syncify(cache->enter()), cache);
  EXPECT_EQ(manager->starts, 1);
  manager->fail_close = true;
  // A null exception stands for a scope that ended normally, so the close failure is raised to the
  // caller.
  EXPECT_THROW(syncify(cache->exit(nullptr)), tavlo_datastore::CacheEvictionCloseError);

  // When the scope already ended with an error, the close failure is only logged as a warning, so
  // the scope's own error is the one that propagates. rfind(prefix, 0) == 0 is a prefix test.
  tavlo_test::LogCapture logs;
  auto scope_error = std::make_exception_ptr(tavlo_core::ValueError("scope"));
  EXPECT_NO_THROW(syncify(cache->exit(scope_error)));
  int warnings = 0;
  for (const auto& r : logs.records()) {
    if (r.level == spdlog::level::warn &&
        r.message.rfind("Error during cache close while handling another exception", 0) == 0) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1);
  // With close working again, exit ends with the cache stopped.
  manager->fail_close = false;
  syncify(cache->exit(nullptr));
  EXPECT_FALSE(cache->is_started());
}

// ---- entry locks ------------------------------------------------------------------------------

TEST(CacheLocks, LeastRecentlyUsedAreDroppedButNeverOneInUse) {
  // max_locks = 2. Asking twice for "a" while it is held returns the same mutex.
  auto cache = Cache::create(memory_store(), {.max_locks = 2});
  auto a = cache->chunk_lock("a");
  EXPECT_EQ(cache->chunk_lock("a"), a);
  // Only a weak pointer is kept for "b", so its expiry below shows the cache dropped the only
  // strong reference.
  std::weak_ptr<tavlo_core::AsyncMutex> b = cache->chunk_lock("b");
  a.reset();
  // Touching "a" again, with no one holding it, makes it the most recent. Adding "c" then exceeds
  // 2, and "b", the least recently used, is dropped.
  cache->chunk_lock("a");
  cache->chunk_lock("c");
  EXPECT_EQ(cache->chunk_lock_ids(), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(b.expired());

  // With a limit of 1, "x" is dropped as soon as "y" is added.
  auto one = Cache::create(memory_store(), {.max_locks = 1});
  one->chunk_lock("x");
  one->chunk_lock("y");
  EXPECT_EQ(one->chunk_lock_ids(), std::vector<std::string>{"y"});

  // A lock someone holds stays, so a second request still gets that very lock.
  auto held = one->chunk_lock("y");
  // The lock of "y" is both referenced and locked here. Adding "z" then leaves two entries, more
  // than max_locks, because an entry in use is not dropped.
  auto guard = held->try_lock();
  ASSERT_TRUE(guard);
  one->chunk_lock("z");
  EXPECT_EQ(one->chunk_lock_ids(), (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(one->chunk_lock("y"), held);
  // Once the guard and the pointer are released, adding "w" trims back to one: "y" and "z" both
  // go.
  guard.reset();
  held.reset();
  one->chunk_lock("w");
  EXPECT_EQ(one->chunk_lock_ids(), std::vector<std::string>{"w"});
}

// ---- entry record --------------------------------------------------------------------------

TEST(CacheEntry, RecordLayoutAndCallerMetadata) {
  // Fulltext only, so the entry is created directly through fulltext.
  auto store = memory_store(false);
  auto cache = Cache::create(store);
  syncify(cache->store("k", "v"));
  Chunk c = *entry_of(store, "k");
  // The id is the cache prefix plus the key, and the content is the key itself.
  EXPECT_EQ(c.id, "cache_k");
  EXPECT_EQ(c.content, "k");
  EXPECT_EQ(keys_of(c.metadata),
            (std::vector<std::string>{"original_key", "cache_value", "cache_created", "access_count", "last_used_at"}));
  EXPECT_EQ(c.metadata.at("original_key"), "k");
  EXPECT_EQ(c.metadata.at("cache_value"), "v");
  // A new entry starts with access_count 0.
  EXPECT_EQ(c.metadata.at("access_count"), 0);
  // cache_created is a date-time text of at least 19 characters with 'T' at index 10. It is
  // compared as text with last_used_at, so text order has to follow time order.
  const std::string created(c.metadata.at("cache_created").as_string());
  EXPECT_GE(created.size(), 19u);
  EXPECT_EQ(created[10], 'T');
  EXPECT_LE(created, std::string(c.metadata.at("last_used_at").as_string()));

  // Caller metadata whose keys are already among the cache's fields replaces their values but
  // keeps their position: access_count 5 and original_key "other" win. New keys such as "category"
  // go after the five fields. The id and content still come from the key.
  CacheStoreArgs with_meta{.metadata = json::object{{"category", "ML"}, {"access_count", 5}, {"original_key", "other"}},
                           .options = json::object{{"ttl", "1h"}}};
  syncify(cache->store("m", "v", with_meta));
  Chunk m = *entry_of(store, "m");
  EXPECT_EQ(keys_of(m.metadata), (std::vector<std::string>{"original_key", "cache_value", "cache_created",
                                                           "access_count", "last_used_at", "category"}));
  EXPECT_EQ(m.metadata.at("access_count"), 5);
  EXPECT_EQ(m.metadata.at("original_key"), "other");
  EXPECT_EQ(m.content, "m");
  EXPECT_EQ(m.id, "cache_m");
  // With no eviction strategy the "ttl" option adds nothing to the metadata.
  EXPECT_EQ(m.metadata.if_contains("ttl"), nullptr);  // no eviction strategy: options ignored
}

TEST(CacheEntry, EvictionMetadataOfTheManagersStrategy) {
  // The TTL strategy's default of "2h" is what row "b" receives, 7200 seconds.
  auto ttl_manager = std::make_shared<FakeManager>(es::TTLEvictionStrategy::create("2h"));
  auto store = memory_store(false);
  auto cache = Cache::create(store, {.eviction_manager = ttl_manager});
  struct Row {
    std::string key;
    json::object options;
    std::optional<json::object> metadata;
    std::optional<std::int64_t> ttl;  // nullopt: neither "ttl" nor "expire_at"
    json::value caller_ttl;           // the "ttl" the caller's metadata keeps when the strategy adds none
  };
  // Traced rows: "1h" gives 3600. No option gives the 7200 default. An option of -1 adds neither
  // field. Option 60 overrides the caller's ttl 5 and expire_at "x". An option of -1 with a caller
  // ttl of 5 leaves the caller's 5 in place.
  const std::vector<Row> rows{
      {"a", {{"ttl", "1h"}}, std::nullopt, 3600, nullptr},
      {"b", {}, std::nullopt, 7200, nullptr},
      {"c", {{"ttl", -1}}, std::nullopt, std::nullopt, nullptr},
      {"d", {{"ttl", 60}}, json::object{{"ttl", 5}, {"expire_at", "x"}}, 60, nullptr},
      {"e", {{"ttl", -1}}, json::object{{"ttl", 5}}, std::nullopt, 5},
  };
  for (const Row& r : rows) {
    CacheStoreArgs args{.metadata = r.metadata, .options = r.options};
    syncify(cache->store(r.key, "v", args));
    Chunk c = *entry_of(store, r.key);
    if (r.ttl) {
      EXPECT_EQ(c.metadata.at("ttl"), *r.ttl) << r.key;
      // expire_at must sort after cache_created as text, meaning it lies later than the creation
      // time.
      EXPECT_GT(std::string(c.metadata.at("expire_at").as_string()),
                std::string(c.metadata.at("cache_created").as_string()))
          << r.key;
    } else if (r.caller_ttl.is_null()) {
      EXPECT_EQ(c.metadata.if_contains("ttl"), nullptr) << r.key;
      EXPECT_EQ(c.metadata.if_contains("expire_at"), nullptr) << r.key;
    } else {
      EXPECT_EQ(c.metadata.at("ttl"), r.caller_ttl) << r.key;
    }
  }
  // The TTL strategy rejects an unknown option with a TypeError raised before anything is written,
  // so no entry "z" exists afterwards.
  CacheStoreArgs unknown{.metadata = std::nullopt, .options = json::object{{"max", 1}}};
  EXPECT_THROW(syncify(cache->store("z", "v", unknown)), tavlo_core::TypeError);
  EXPECT_FALSE(entry_of(store, "z"));

  // The LRU strategy ignores unknown options and adds no field, so the entry keeps only the five
  // base fields.
  auto lru = Cache::create(store, {.eviction_manager = std::make_shared<FakeManager>(es::LRUEvictionStrategy::create(5))});
  CacheStoreArgs ignored{.metadata = std::nullopt, .options = json::object{{"anything", 1}}};
  syncify(lru->store("l", "v", ignored));
  EXPECT_EQ(entry_of(store, "l")->metadata.size(), 5u);
}

TEST(CacheEntry, CreatesThroughTheVectorCapabilityWhenRegistered) {
  for (bool vector : {false, true}) {
    auto store = tavlo_test::TestDataStore::create();
    store->with_fulltext();
    if (vector) store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
    auto cache = Cache::create(store);
    syncify(cache->store("k", "v"));
    // The recording capability logs every hook it is asked for. Comparing the hook names shows
    // which capability the cache wrote through.
    auto fulltext = std::dynamic_pointer_cast<tavlo_test::RecordingFulltextCapability>(store->fulltext());
    std::vector<std::string> hooks;
    for (const auto& call : fulltext->recorder->calls()) hooks.push_back(call.hook);
    if (vector) {
      // The vector capability's create replaces a record: what the id holds is read
      // first (through fulltext), so that no record of the application's is written over.
      auto vec = std::dynamic_pointer_cast<tavlo_test::RecordingVectorCapability>(store->vector());
      // With vector, fulltext serves only the check of what the id holds, and the single vector
      // call carries the chunk "cache_k".
      EXPECT_EQ(hooks, std::vector<std::string>{"do_retrieve"});
      ASSERT_EQ(vec->recorder->calls().size(), 1u);
      EXPECT_EQ(vec->recorder->calls().back().chunk_vectors.at(0).first.id, "cache_k");
    } else {
      EXPECT_EQ(hooks, std::vector<std::string>{"do_create"});
    }
  }
}

// Only a create that the store says it refused for an id it holds, where the record
// of that id is this key's entry, has the entry rewritten (one update of its content
// and metadata, nothing deleted); every other failure is raised as it came.
TEST(CacheEntry, OnlyARefusalOfAKnownIdHasTheEntryReplaced) {
  struct Row {
    std::string name;
    bool recognised;
    std::vector<Chunk> stored;
    std::string error;
    std::vector<std::string> hooks;
  };
  const Chunk entry{.id = "cache_k", .content = "k", .metadata = {{"original_key", "k"}, {"cache_value", "old"}}};
  const Chunk foreign{.id = "cache_k", .content = "an application's record", .metadata = {{"category", "doc"}}};
  const std::vector<Row> rows{
      {"the id exists: this key's entry", true, {entry}, "(no error)", {"do_create", "do_retrieve", "do_update"}},
      {"the id exists: gone meanwhile", true, {}, "duplicate id", {"do_create", "do_retrieve"}},
      {"the id exists: not a cache entry", true, {foreign},
       "Cache key 'k' cannot be stored: the store holds a record 'cache_k' that is not this key's cache entry, and "
       "the cache writes only its own entries. Use another key or another store and retry.",
       {"do_create", "do_retrieve"}},
      {"any other failure", false, {entry}, "duplicate id", {"do_create"}}};
  for (const Row& row : rows) {
    auto store = tavlo_test::TestDataStore::create();
    store->with_fulltext();
    auto fulltext = std::dynamic_pointer_cast<tavlo_test::RecordingFulltextCapability>(store->fulltext());
    // n counts the creates, so only the first do_create throws. A second create would succeed, and
    // the rows show whether the cache tried one.
    fulltext->recorder->on_call = [n = 0](const tavlo_test::HookCall& c) mutable {
      if (c.hook == "do_create" && ++n == 1) throw tavlo_datastore::DatastoreRuntimeError("duplicate id");
    };
    const bool recognised = row.recognised;
    // existing_id_refusal decides whether the store reads the error as a refusal of an id it
    // already holds.
    fulltext->existing_id_refusal = [recognised](const std::exception_ptr&) { return recognised; };
    // retrieve_result is what the cache's re-read of the id sees: this key's entry, nothing, or an
    // application's record.
    fulltext->recorder->retrieve_result = row.stored;
    auto cache = Cache::create(store);
    EXPECT_EQ(error_text([&] { syncify(cache->store("k", "v")); }), row.error) << row.name;
    const auto calls = fulltext->recorder->calls();
    std::vector<std::string> hooks;
    for (const auto& call : calls) hooks.push_back(call.hook);
    EXPECT_EQ(hooks, row.hooks) << row.name;
    // When three hooks ran, the third is the update. It is narrowed to the entry's id, and it
    // writes the key as content and the new value "v".
    if (hooks.size() == 3) {
      const auto& update = calls[2];
      EXPECT_EQ(update.filters, std::optional<F::FilterInput>(F::eq("id", "cache_k")));
      EXPECT_EQ(update.update_values.at("content"), "k");
      EXPECT_EQ(update.update_values.at("metadata").at("cache_value"), "v");
    }
  }
}

// A create that timed out or lost its connection says nothing about the entry: it is
// raised as it came, with no look-up, delete or second create (each would wait out its
// own time-out on a server that does not answer).
TEST(CacheEntry, AStoreThatTimesOutIsRaisedAtOnce) {
  using Thrower = std::function<void()>;
  // The third failure hides its time-out as the cause of a library error, so the cache must
  // recognise a time-out through the cause chain as well.
  const std::vector<std::pair<std::string, Thrower>> failures{
      {"time-out", [] { throw tavlo_core::TimeoutError("timed out"); }},
      {"lost connection", [] { throw tavlo_core::ConnectionError("connection reset"); }},
      {"time-out inside a library error", [] {
         tavlo_core::ErrorInit init{.message = "Failed to ensure index.",
                                    .cause = std::make_exception_ptr(tavlo_core::TimeoutError("timed out"))};
         throw tavlo_datastore::DatastoreRuntimeError(std::move(init));
       }}};
  for (const auto& [name, thrower] : failures) {
    auto store = tavlo_test::TestDataStore::create();
    store->with_fulltext();
    auto fulltext = std::dynamic_pointer_cast<tavlo_test::RecordingFulltextCapability>(store->fulltext());
    fulltext->recorder->on_call = [thrower](const tavlo_test::HookCall& c) {
      if (c.hook == "do_create") thrower();
    };
    // The scripted look-up would find the entry, so any look-up the cache made would show as an
    // extra hook in the list.
    fulltext->recorder->retrieve_result = {Chunk{.id = "cache_k", .content = "k"}};
    auto cache = Cache::create(store);
    // Only the fact that an error reached the caller is checked here, not its text.
    EXPECT_NE(error_text([&] { syncify(cache->store("k", "v")); }), "(no error)") << name;
    std::vector<std::string> hooks;
    for (const auto& call : fulltext->recorder->calls()) hooks.push_back(call.hook);
    EXPECT_EQ(hooks, std::vector<std::string>{"do_create"}) << name;
  }
}

// A store, a hit (access_count 1), then a second store of the same key leave one record holding v2
// with its access_count back at 0.
TEST(CacheEntry, AStoreOfAKnownKeyReplacesTheEntry) {
  auto store = memory_store();
  auto cache = Cache::create(store);
  syncify(cache->store("k", "v1"));
  syncify(cache->retrieve("k"));
  syncify(cache->store("k", "v2"));
  auto chunks = all_chunks(store);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].metadata.at("cache_value"), "v2");
  EXPECT_EQ(chunks[0].metadata.at("access_count"), 0);
}

TEST(CacheUtils, IdsAndValueEncoding) {
  EXPECT_EQ(generate_cache_id("abc"), "cache_abc");
  // An empty key still gets the prefix, giving "cache_".
  EXPECT_EQ(generate_cache_id(""), "cache_");
  struct Row {
    json::value value;
    std::string text;
  };
  // Text is kept as it is. Any other value becomes JSON text with ", " and ": " separators, and
  // the float 1.0 keeps its ".0".
  const std::vector<Row> rows{
      {"abc", "abc"},
      {json::array{1, 2}, "[1, 2]"},
      {42, "42"},
      {true, "true"},
      {nullptr, "null"},
      {json::object{{"a", 1}, {"b", "\xc3\xa9"}}, "{\"a\": 1, \"b\": \"\\u00e9\"}"},
      {1.0, "1.0"},
  };
  for (const Row& r : rows) EXPECT_EQ(encode_value(r.value), r.text);
  // A record is encoded through its to_json. A set has no JSON form and raises DatastoreTypeError
  // with the message checked below.
  EXPECT_EQ(encode_model(user_record()), (json::object{{"name", "ann"}}));
  EXPECT_EQ(error_text([] { encode_model(std::set<int>{1}); }),
            "Object of type set is not JSON serializable. Pass a value of the supported type and retry.");
  EXPECT_THROW(encode_model(std::set<int>{1}), tavlo_datastore::DatastoreTypeError);
}

// ---- lookups ----------------------------------------------------------------------------------

class CacheSpans : public ::testing::Test {
 protected:
  // Each test gets a fresh recording provider, and TearDown removes it so that later tests record
  // no spans.
  void SetUp() override { trace::set_tracer_provider(provider); }
  void TearDown() override { trace::set_tracer_provider(nullptr); }

  // Only finished spans are seen, filtered by span name.
  std::vector<trace::SpanData> spans(const std::string& name) const {
    std::vector<trace::SpanData> out;
    for (auto& s : provider->finished_spans()) {
      if (s.name == name) out.push_back(s);
    }
    return out;
  }
  std::shared_ptr<trace::RecordingTracerProvider> provider = std::make_shared<trace::RecordingTracerProvider>();
};

const std::string MATCHING = "tavlo.datastore.cache_matching_strategy";
const std::string HIT = "tavlo.datastore.cache_hit";

TEST_F(CacheSpans, StoredTextComesBackDecodedAndEveryHitIsCounted) {
  auto store = memory_store();
  auto cache = Cache::create(store);
  struct Row {
    std::string stored;
    std::optional<json::value> answer;
    bool hit;
  };
  // Each value is stored as JSON text. retrieve decodes text that parses as JSON and returns other
  // text ("hello") as it stands. "null" decodes to null and yields nullopt, yet counts as a hit.
  // An empty text yields nullopt and no hit.
  const std::vector<Row> rows{
      {"42", json::value(42), true},
      {"[1, 2]", json::value(json::array{1, 2}), true},
      {"true", json::value(true), true},
      {"hello", json::value("hello"), true},
      {"{\"a\": NaN}", std::nullopt, true},  // checked below: NaN is read as a number
      {"null", std::nullopt, true},
      {"", std::nullopt, false},
  };
  for (const Row& r : rows) {
    provider->clear();
    // The value is wrapped as a JSON string so that the cache stores the text itself.
    syncify(cache->store("key " + r.stored, json::value(json::string(r.stored))));
    std::optional<json::value> got = syncify(cache->retrieve("key " + r.stored));
    // The NaN row is checked apart because NaN never compares equal to itself.
    if (r.stored.find("NaN") != std::string::npos) {
      ASSERT_TRUE(got) << r.stored;
      EXPECT_TRUE(std::isnan(got->at("a").as_double()));
    } else {
      EXPECT_EQ(got, r.answer) << r.stored;
    }
    auto retrieved = spans("tavlo.datastore.cache.retrieve");
    ASSERT_EQ(retrieved.size(), 1u);
    EXPECT_EQ(std::get<bool>(*retrieved[0].attributes.find(HIT)), r.hit) << r.stored;
    // Every row, the empty text included, leaves access_count at 1 after its one retrieve.
    EXPECT_EQ(entry_of(store, "key " + r.stored)->metadata.at("access_count"), 1) << r.stored;
  }
  // A second hit counts 2, and last_used_at never sorts before cache_created.
  syncify(cache->retrieve("key 42"));
  Chunk c = *entry_of(store, "key 42");
  EXPECT_EQ(c.metadata.at("access_count"), 2);
  EXPECT_GE(std::string(c.metadata.at("last_used_at").as_string()), std::string(c.metadata.at("cache_created").as_string()));
  // A miss touches nothing.
  EXPECT_EQ(syncify(cache->retrieve("absent")), std::nullopt);
}

TEST_F(CacheSpans, SpansOfEachOperation) {
  // FUZZY is the cache's default here. The per-call arguments override it, as the span attributes
  // of each retrieve show.
  auto cache = Cache::create(memory_store(false), {.matching_strategy = MatchingStrategy::FUZZY});
  syncify(cache->store("k", "v"));
  // Passing a filter makes filter_present true on that span only.
  CacheRetrieveArgs exact{.matching_strategy = MatchingStrategy::EXACT, .filters = F::eq("metadata.x", 1)};
  syncify(cache->retrieve("k", exact));
  syncify(cache->retrieve("k"));
  // delete_ of two keys records input_count 2, and "j" does not exist.
  syncify(cache->delete_(std::vector<std::string>{"k", "j"}));
  syncify(cache->clear());
  // Semantic on a fulltext-only store fails per call. Its retrieve span ends with ERROR status and
  // one error event naming DatastoreValueError.
  CacheRetrieveArgs semantic{.matching_strategy = MatchingStrategy::SEMANTIC};
  EXPECT_EQ(error_text([&] { syncify(cache->retrieve("k", semantic)); }),
            "Semantic matching requires vector capability. Register a vector capability and retry.");

  // The store span carries the cache's identity, the operation and the default strategy, and no
  // result_count.
  auto stores = spans("tavlo.datastore.cache.store");
  ASSERT_EQ(stores.size(), 1u);
  const auto& a = stores[0].attributes;
  EXPECT_EQ(std::get<std::string>(*a.find("tavlo.datastore.backend")), "Cache");
  EXPECT_EQ(std::get<std::string>(*a.find("tavlo.datastore.capability")), "cache");
  EXPECT_EQ(std::get<std::string>(*a.find("tavlo.datastore.operation")), "store");
  EXPECT_FALSE(std::get<bool>(*a.find("tavlo.datastore.filter_present")));
  EXPECT_EQ(std::get<std::string>(*a.find(MATCHING)), "fuzzy");
  EXPECT_FALSE(a.contains("tavlo.datastore.result_count"));
  EXPECT_EQ(stores[0].status.code, trace::StatusCode::OK);

  auto retrieves = spans("tavlo.datastore.cache.retrieve");
  // The retrieve spans follow the order of the calls: exact with filter, default fuzzy, failed
  // semantic.
  ASSERT_EQ(retrieves.size(), 3u);
  EXPECT_EQ(std::get<std::string>(*retrieves[0].attributes.find(MATCHING)), "exact");
  EXPECT_TRUE(std::get<bool>(*retrieves[0].attributes.find("tavlo.datastore.filter_present")));
  EXPECT_EQ(std::get<std::string>(*retrieves[1].attributes.find(MATCHING)), "fuzzy");
  EXPECT_TRUE(std::get<bool>(*retrieves[1].attributes.find(HIT)));
  EXPECT_EQ(std::get<std::string>(*retrieves[2].attributes.find(MATCHING)), "semantic");
  EXPECT_EQ(retrieves[2].status.code, trace::StatusCode::ERROR);
  ASSERT_EQ(retrieves[2].events.size(), 1u);
  EXPECT_EQ(retrieves[2].events[0].name, "tavlo.datastore.error");
  EXPECT_EQ(std::get<std::string>(*retrieves[2].events[0].attributes.find("error_type")), "DatastoreValueError");

  auto deletes = spans("tavlo.datastore.cache.delete");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(*deletes[0].attributes.find("tavlo.datastore.input_count")), 2);
  EXPECT_EQ(std::get<std::string>(*deletes[0].attributes.find(MATCHING)), "fuzzy");
  auto clears = spans("tavlo.datastore.cache.clear");
  ASSERT_EQ(clears.size(), 1u);
  EXPECT_FALSE(std::get<bool>(*clears[0].attributes.find("tavlo.datastore.filter_present")));
}

// The recording store answers what the test scripts: the lookup's answer on one
// capability, the re-read of the access update on the fulltext one.
struct ScriptedStore {
  // The recording store and typed handles on its two capabilities, so tests can script answers and
  // read the calls made.
  std::shared_ptr<tavlo_test::TestDataStore> store = tavlo_test::TestDataStore::create();
  std::shared_ptr<tavlo_test::RecordingFulltextCapability> fulltext;
  std::shared_ptr<tavlo_test::RecordingVectorCapability> vector;

  explicit ScriptedStore(bool with_vector = true) {
    store->with_fulltext();
    if (with_vector) store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
    fulltext = std::dynamic_pointer_cast<tavlo_test::RecordingFulltextCapability>(store->fulltext());
    if (with_vector) vector = std::dynamic_pointer_cast<tavlo_test::RecordingVectorCapability>(store->vector());
  }
  // A ready entry for key "k" whose cache_value is the JSON text of the string v, so a hit decodes
  // to "v". score lets semantic tests set the similarity.
  static Chunk entry(std::optional<double> score) {
    Chunk c{.id = "cache_k", .content = "k", .metadata = {{"original_key", "k"}, {"cache_value", "\"v\""}}};
    c.score = score;
    return c;
  }
  // Only fulltext calls are gathered; vector calls are read from s.vector directly.
  std::vector<tavlo_test::HookCall> calls(const std::string& hook) const {
    std::vector<tavlo_test::HookCall> out;
    for (auto& c : fulltext->recorder->calls()) {
      if (c.hook == hook) out.push_back(c);
    }
    return out;
  }
};

TEST(CacheLookup, SemanticThreshold) {
  struct Row {
    std::optional<double> score;
    double min_similarity;
    bool hit;
  };
  // The rows show a hit when the score is at least min_similarity (0.8 vs 0.8 hits, 0.79 misses).
  // A score of 0.0 misses even against 0.0 or -1.0, and a missing score misses as well.
  const std::vector<Row> rows{{0.8, 0.8, true}, {0.79, 0.8, false}, {0.95, 0.8, true},  {0.0, 0.0, false},
                              {0.0, -1.0, false}, {std::nullopt, 0.0, false}, {0.3, 0.2, true}};
  for (const Row& r : rows) {
    ScriptedStore s;
    s.vector->recorder->retrieve_result = {ScriptedStore::entry(r.score)};
    // The fulltext re-read answers the entry, so each hit has a record to update.
    s.fulltext->recorder->retrieve_result = {ScriptedStore::entry(std::nullopt)};
    auto cache = Cache::create(s.store);
    CacheRetrieveArgs args{.matching_strategy = MatchingStrategy::SEMANTIC, .min_similarity = r.min_similarity};
    auto got = syncify(cache->retrieve("k", args));
    EXPECT_EQ(got.has_value(), r.hit) << (r.score ? *r.score : -99) << " vs " << r.min_similarity;
    // Each hit writes exactly one access update, and a miss writes none. The vector search always
    // asks for a single result.
    EXPECT_EQ(s.calls("do_update").size(), r.hit ? 1u : 0u);
    EXPECT_EQ(s.vector->recorder->calls().back().options->limit(), 1);
  }
}

TEST(CacheLookup, QueriesOfEachStrategy) {
  ScriptedStore s;
  // Fulltext answers nothing, so every lookup below misses and no update is written.
  s.fulltext->recorder->retrieve_result = {};
  auto cache = Cache::create(s.store);
  auto group = F::eq("metadata.group", "g");
  CacheRetrieveArgs exact{.filters = group};
  syncify(cache->retrieve("k", exact));
  syncify(cache->retrieve("k"));
  CacheRetrieveArgs fuzzy{.matching_strategy = MatchingStrategy::FUZZY, .filters = group, .max_distance = 1};
  syncify(cache->retrieve("k", fuzzy));
  // Only the two exact lookups use do_retrieve. Fuzzy goes through its own hook.
  auto retrieves = s.calls("do_retrieve");
  ASSERT_EQ(retrieves.size(), 2u);
  // The entry's id, which holds the key byte for byte, narrows the search; with
  // filters: and_(id clause, filters), id clause first. The candidates are compared
  // with the key here.
  F::FilterInput both = F::and_(std::vector<F::FilterInput>{F::eq("id", "cache_k"), group});
  EXPECT_EQ(retrieves[0].filters, std::optional<F::FilterInput>(both));
  EXPECT_EQ(retrieves[1].filters, std::optional<F::FilterInput>(F::eq("id", "cache_k")));
  auto fuzzies = s.calls("do_retrieve_fuzzy");
  ASSERT_EQ(fuzzies.size(), 1u);
  // The fuzzy query is the key itself with the given max_distance. The caller's filters pass
  // unchanged, with no id clause and no options.
  EXPECT_EQ(fuzzies[0].query, "k");
  EXPECT_EQ(fuzzies[0].max_distance, 1);
  EXPECT_EQ(fuzzies[0].filters, std::optional<F::FilterInput>(group));
  EXPECT_FALSE(fuzzies[0].options.has_value());
  EXPECT_TRUE(s.calls("do_update").empty());
}

TEST(CacheLookup, AccessUpdateRules) {
  // A fuzzy hit's entry vanished between lookup and re-read: nothing written.
  ScriptedStore gone(false);
  gone.fulltext->recorder->retrieve_result = {ScriptedStore::entry(std::nullopt)};
  // On each do_retrieve the scripted answer is emptied. The fuzzy hit sees the entry, then its
  // re-read sees nothing, so the value is returned and nothing is written.
  gone.fulltext->recorder->on_call = [rec = gone.fulltext->recorder.get()](const tavlo_test::HookCall& c) {
    if (c.hook == "do_retrieve") rec->retrieve_result.clear();
  };
  auto cache = Cache::create(gone.store);
  CacheRetrieveArgs fuzzy{.matching_strategy = MatchingStrategy::FUZZY};
  EXPECT_EQ(syncify(cache->retrieve("k", fuzzy)), json::value("v"));
  EXPECT_TRUE(gone.calls("do_update").empty());

  // An exact hit is looked up under the entry's lock and counted on what it read: one
  // read, one write. An entry of another key that the store answered is no hit.
  ScriptedStore exact(false);
  exact.fulltext->recorder->retrieve_result = {ScriptedStore::entry(std::nullopt)};
  EXPECT_EQ(syncify(Cache::create(exact.store)->retrieve("k")), json::value("v"));
  EXPECT_EQ(exact.calls("do_retrieve").size(), 1u);
  EXPECT_EQ(exact.calls("do_update").size(), 1u);
  EXPECT_EQ(syncify(Cache::create(exact.store)->retrieve("k*")), std::nullopt);
  EXPECT_EQ(exact.calls("do_update").size(), 1u);

  // Stored counts of each kind, as Python adds one to them.
  struct Row {
    json::value count;
    json::value written;
    std::string error;
  };
  // Traced counts: a missing count becomes 1, 7 becomes 8, 2.5 becomes 3.5, and true becomes 2, as
  // Python treats it as 1. Text and arrays raise the TypeError messages Python gives for those
  // additions.
  const std::vector<Row> rows{{nullptr, 1, ""}, {7, 8, ""}, {2.5, 3.5, ""}, {true, 2, ""},
                              {"3", nullptr, "can only concatenate str (not \"int\") to str"},
                              {json::array{}, nullptr, "unsupported operand type(s) for +: 'list' and 'int'"}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    ScriptedStore s(false);
    Chunk c = ScriptedStore::entry(std::nullopt);
    // Row 0 leaves access_count absent from the entry, to test the missing case.
    if (i > 0) c.metadata["access_count"] = rows[i].count;
    s.fulltext->recorder->retrieve_result = {c};
    auto counted = Cache::create(s.store);
    if (!rows[i].error.empty()) {
      EXPECT_EQ(error_text([&] { syncify(counted->retrieve("k")); }), rows[i].error);
      continue;
    }
    syncify(counted->retrieve("k"));
    auto updates = s.calls("do_update");
    ASSERT_EQ(updates.size(), 1u) << i;
    const auto& metadata = updates[0].update_values.at("metadata").as_object();
    // py_equal compares across numeric kinds, so 3.5 and 2 are matched as Python would match them.
    EXPECT_TRUE(tavlo_datastore::internal::py_equal(metadata.at("access_count"), rows[i].written)) << i;
    // last_used_at is the last field of the written metadata.
    EXPECT_EQ(keys_of(metadata).back(), i == 0 ? "last_used_at" : "last_used_at");
    EXPECT_EQ(updates[0].filters, std::optional<F::FilterInput>(F::eq("id", "cache_k")));
  }
}

// store keeps a value that is not text as its JSON text; an entry written otherwise
// with such a value fails the decoding.
TEST(CacheLookup, StoredValuesThatAreNotTextFailTheDecoding) {
  auto store = memory_store();
  auto cache = Cache::create(store);
  // This entry is written through the store, bypassing the cache, with an integer cache_value. The
  // cache never writes one, so decoding it fails.
  syncify(store->fulltext()->create(Chunk{.id = "cache_n", .content = "n", .metadata = {{"original_key", "n"}, {"cache_value", 5}}}));
  EXPECT_EQ(error_text([&] { syncify(cache->retrieve("n")); }),
            "the JSON object must be str, bytes or bytearray, not int");
}

// ---- delete and clear --------------------------------------------------------------------------

TEST(CacheRemoval, DeleteByKeysAndFilters) {
  auto store = memory_store();
  auto cache = Cache::create(store);
  for (const char* k : {"a", "b", "c", "d"}) syncify(cache->store(k, "v"));
  // Locks are keyed by entry id. These two let the test see which locks the deletes drop.
  cache->chunk_lock("cache_a");
  cache->chunk_lock("cache_d");
  // A single key, a list holding a missing key, and an empty list are all accepted without error.
  syncify(cache->delete_(std::string("a")));
  syncify(cache->delete_(std::vector<std::string>{"b", "missing"}));
  syncify(cache->delete_(std::vector<std::string>{}));
  // d has no group "x", so the filtered delete removes no record, yet d's lock is still dropped.
  CacheDeleteArgs other_group{.filters = F::eq("metadata.group", "x")};
  syncify(cache->delete_(std::string("d"), other_group));
  std::set<std::string> left;
  for (const auto& c : all_chunks(store)) left.insert(c.id);
  EXPECT_EQ(left, (std::set<std::string>{"cache_c", "cache_d"}));
  // The locks of deleted keys go, d's with the filtered delete too; c's stays.
  EXPECT_EQ(cache->chunk_lock_ids(), std::vector<std::string>{"cache_c"});
}

TEST(CacheRemoval, ClearRemovesOnlyTheCachesEntries) {
  auto store = memory_store(false);
  // An application record shares the store. clear must leave it untouched while removing both
  // entries and every lock.
  Chunk own{.id = "doc-1", .content = "an application's own record", .metadata = {{"kind", "doc"}}};
  syncify(store->fulltext()->create(own));
  auto cache = store->as_cache();
  syncify(cache->store("a", "1"));
  syncify(cache->store("b", "2"));
  cache->chunk_lock("cache_a");
  syncify(cache->clear());
  auto chunks = all_chunks(store);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].id, "doc-1");
  EXPECT_TRUE(cache->chunk_lock_ids().empty());

  // A capability without EXISTS: the records are paged and the entries deleted by id.
  ScriptedStore s(false);
  // This feature set lacks EXISTS: only EQ and IN filters, and LIMIT and OFFSET options. clear
  // therefore reads pages and deletes only the entry by an IN on its id, never calling do_clear.
  s.fulltext->features = F::QueryFeatureSupport(F::QueryFeatureSupport::Fields{
      .filter_operators = {F::FilterOperator::EQ, F::FilterOperator::IN},
      .query_options = {F::QueryOptionFeature::LIMIT, F::QueryOptionFeature::OFFSET}});
  Chunk foreign{.id = "doc-2", .content = "x", .metadata = {{"kind", "doc"}}};
  s.fulltext->recorder->retrieve_result = {ScriptedStore::entry(std::nullopt), foreign};
  syncify(Cache::create(s.store)->clear());
  auto deletes = s.calls("do_delete");
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].filters, std::optional<F::FilterInput>(F::in_("id", json::array{"cache_k"})));
  EXPECT_TRUE(s.calls("do_clear").empty());
}

TEST(CacheRemoval, ClearPagesPastManyEntriesWithoutEXISTS) {
  // A store that pages as asked and deletes the ids of an IN filter, holding 2,500
  // entries and 3 records of the application's, interleaved.
  ScriptedStore s(false);
  s.fulltext->features = F::QueryFeatureSupport(F::QueryFeatureSupport::Fields{
      .filter_operators = {F::FilterOperator::EQ, F::FilterOperator::IN},
      .query_options = {F::QueryOptionFeature::LIMIT, F::QueryOptionFeature::OFFSET}});
  // i % 1000 == 7 inserts a record before cache_7, cache_1007 and cache_2007, giving 2,500 entries
  // and 3 records in 2,503 in all.
  auto live = std::make_shared<std::vector<Chunk>>();
  for (int i = 0; i < 2500; ++i) {
    if (i % 1000 == 7) live->push_back(Chunk{.id = "doc-" + std::to_string(i), .content = "own"});
    live->push_back(Chunk{.id = "cache_" + std::to_string(i), .content = "k", .metadata = {{"original_key", "k"}}});
  }
  auto* recorder = s.fulltext->recorder.get();
  // The script slices [offset, offset + limit), clamped to the list, for each page, and erases the
  // ids of each IN delete, so deleted entries vanish and the records after them shift down.
  recorder->on_call = [live, recorder](const tavlo_test::HookCall& c) {
    if (c.hook == "do_retrieve") {
      const auto offset = static_cast<std::size_t>(c.options->offset().value_or(0));
      const auto limit = static_cast<std::size_t>(c.options->limit().value_or(0));
      const auto from = std::min(offset, live->size());
      const auto to = std::min(from + limit, live->size());
      recorder->retrieve_result.assign(live->begin() + static_cast<std::ptrdiff_t>(from),
                                       live->begin() + static_cast<std::ptrdiff_t>(to));
    } else if (c.hook == "do_delete") {
      const auto& clause = std::get<F::FilterClause>(*c.filters);
      std::set<std::string> gone;
      for (const auto& id : clause.value().as_array()) gone.insert(std::string(id.as_string()));
      std::erase_if(*live, [&](const Chunk& ch) { return gone.contains(ch.id); });
    }
  };
  syncify(Cache::create(s.store)->clear());
  std::vector<std::string> left;
  for (const Chunk& c : *live) left.push_back(c.id);
  EXPECT_EQ(left, (std::vector<std::string>{"doc-7", "doc-1007", "doc-2007"}));
  // Every page offset stays at or below 3, the number of records kept. Pages thus restart over
  // what remains instead of stepping past records that moved down after a delete.
  for (const auto& c : s.calls("do_retrieve")) EXPECT_LE(*c.options->offset(), 3);
}

// ---- readable keys -----------------------------------------------------------------------------

TEST(CacheKeys, GoldenTable) {
  struct Row {
    std::string got;
    std::string want;
  };
  // A key is the name, "_", the positional arguments joined by "_", "_", then named arguments as
  // name:value joined by "_". For example f(1, 2, x=3) gives "f_1_2_x:3" and a bare f gives "f__".
  // Named arguments keep call order. Bools and null take Python's spelling.
  const std::vector<Row> rows{
      {generate_key_from_func("f", 1, 2, named("x", 3)), "f_1_2_x:3"},
      {generate_key_from_func("f"), "f__"},
      {generate_key_from_func("f", 1), "f_1_"},
      {generate_key_from_func("f", named("a", 1)), "f__a:1"},
      {generate_key_from_func("f", named("b", 2), named("a", 1)), "f__b:2_a:1"},
      {generate_key_from_func("f", named("a", 1), named("b", 2)), "f__a:1_b:2"},
      {generate_key_from_func("users", 1), "users_1_"},
      {generate_key_from_func("get_user", "en", true, nullptr, 1.5), "get_user_en_True_None_1.5_"},
      // Escaped: "\", "_" and ":" inside argument texts and names.
      {generate_key_from_func("f", "a_b"), "f_a\\_b_"},
      {generate_key_from_func("f", "a", "b"), "f_a_b_"},
      {generate_key_from_func("f", "a:b"), "f_a\\:b_"},
      {generate_key_from_func("f", "a\\"), "f_a\\\\_"},
      {generate_key_from_func("f", named("x_y", "1:2")), "f__x\\_y:1\\:2"},
      {generate_key_from_func("f", named("x", "1_y:2")), "f__x:1\\_y\\:2"},
      {generate_key_from_func("f", "x", named("y", 2)), "f_x_y:2"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].got, rows[i].want) << "row " << i;
}

// ---- the decorator -----------------------------------------------------------------------------

TEST(CacheDecorated, MissStoresHitAnswersAndCounts) {
  // The decorated call cached(1) uses the key "get_1_". The miss stores the result's JSON text,
  // and the hit decodes it.
  auto store = memory_store();
  auto cache = Cache::create(store);
  int runs = 0;
  auto get = [&runs](int id) -> Task<json::value> {
    ++runs;
    co_return json::object{{"a", id}};
  };
  CacheArgs args{.name = "get"};
  auto cached = cache->cache(args)(get);
  EXPECT_EQ(syncify(cached(1)), (json::object{{"a", 1}}));
  EXPECT_EQ(entry_of(store, "get_1_")->metadata.at("cache_value"), "{\"a\": 1}");
  EXPECT_EQ(syncify(cached(1)), (json::object{{"a", 1}}));
  // The second call is served from the entry: the function ran once, and the hit counted one
  // access.
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(entry_of(store, "get_1_")->metadata.at("access_count"), 1);

  // A plain function gets a synchronous wrapper; records come back through from_json.
  int record_runs = 0;
  // A plain, non-coroutine function is wrapped synchronously. The record is stored through to_json
  // and rebuilt through from_json.
  auto make = [&record_runs](std::string name) {
    ++record_runs;
    return UserRecord(name);
  };
  CacheArgs rargs{.name = "make"};
  auto sync_make = cache->cache(rargs)(make);
  EXPECT_EQ(sync_make("bo").name(), "bo");
  EXPECT_EQ(sync_make("bo").name(), "bo");
  EXPECT_EQ(record_runs, 1);

  // Text results: the stored text; JSON R: the decoded value.
  auto text = cache->cache(CacheArgs{.name = "text"})([](int) { return std::string("42"); });
  EXPECT_EQ(text(1), "42");
  EXPECT_EQ(text(1), "42");
  // Same name, so the same key "text_1_". This wrapper's JSON result type decodes the stored "42"
  // into the number 42, and the function, which would return "never", does not run.
  auto as_json = cache->cache(CacheArgs{.name = "text"})([](int) { return json::value("never"); });
  EXPECT_EQ(as_json(1), json::value(42));
}

TEST(CacheDecorated, FalsyResultsAreNeverServedAndReplaceTheirEntry) {
  // Each value counts as falsy, including the texts "null" and "0", which decode to falsy values.
  // Such a result is never served from the cache.
  const std::vector<json::value> falsy{nullptr, false, 0, 0.0, "", json::array{}, json::object{}, "null", "0"};
  for (const json::value& result : falsy) {
    auto store = memory_store();
    auto cache = Cache::create(store);
    int runs = 0;
    auto f = [&runs, result](int) {
      ++runs;
      return result;
    };
    auto cached = cache->cache(CacheArgs{.name = "f"})(f);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(cached(1), result);
    // All three calls run the function, and each store replaces the one entry, so the store holds
    // a single record.
    EXPECT_EQ(runs, 3) << tavlo_datastore::internal::py_repr(result);
    EXPECT_EQ(all_chunks(store).size(), 1u);
  }
}

TEST(CacheDecorated, EscapedKeysKeepCallsApart) {
  auto cache = Cache::create(memory_store());
  auto join = [](std::string a, std::optional<std::string> b) { return a + "|" + b.value_or("-"); };
  auto cached = cache->cache(CacheArgs{.name = "f"})(join);
  // The escaping of "_" keeps the keys of ("a_b", none) and ("a", "b") distinct, so each call
  // returns its own result.
  EXPECT_EQ(cached("a_b", std::optional<std::string>()), "a_b|-");
  EXPECT_EQ(cached("a", std::optional<std::string>("b")), "a|b");
  EXPECT_EQ(cached("a_b", std::optional<std::string>()), "a_b|-");
}

TEST(CacheDecorated, SettingsErrorsAndFailures) {
  auto store = memory_store(false);
  auto manager = std::make_shared<FakeManager>(es::TTLEvictionStrategy::create("2h"));
  // The cache-wide eviction_config sets ttl 60. A decorator's own config overrides it, and an
  // empty one falls back to the cache's 60.
  auto cache = Cache::create(store, {.eviction_manager = manager, .eviction_config = json::object{{"ttl", 60}}});
  auto one = [](int x) { return x; };
  cache->cache(CacheArgs{.name = "own"})(one)(5);
  cache->cache(CacheArgs{.name = "hour", .eviction_config = json::object{{"ttl", "1h"}}})(one)(5);
  cache->cache(CacheArgs{.name = "empty", .eviction_config = json::object{}})(one)(5);
  EXPECT_EQ(entry_of(store, "own_5_")->metadata.at("ttl"), 60);
  EXPECT_EQ(entry_of(store, "hour_5_")->metadata.at("ttl"), 3600);
  EXPECT_EQ(entry_of(store, "empty_5_")->metadata.at("ttl"), 60);

  // Without a name or a key_func no key can be built, so wrapping fails.
  EXPECT_EQ(error_text([&] { cache->cache()(one); }),
            "A cached function needs a name or a key_func. Provide the missing value and retry.");
  // ttl is refused as a direct argument with Python's unexpected-keyword message. Eviction
  // settings go through eviction_config.
  EXPECT_EQ(error_text([&] { cache->cache(CacheArgs{.name = "x", .ttl = 5}); }),
            "Cache.cache() got an unexpected keyword argument 'ttl'");
  // key_func's text is used as the key as it stands, "user:9", with no name prefix.
  auto by_key = cache->cache()(one, [](int x) { return "user:" + std::to_string(x); });
  by_key(9);
  EXPECT_TRUE(entry_of(store, "user:9"));

  // Semantic on a store without vector: every call fails before the function runs.
  int runs = 0;
  auto counted = [&runs](int x) {
    ++runs;
    return x;
  };
  // Semantic chosen per decorator on a fulltext-only store fails on every call before the function
  // runs, so runs stays 0.
  auto semantic = cache->cache(CacheArgs{.name = "s", .matching_strategy = MatchingStrategy::SEMANTIC})(counted);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(error_text([&] { semantic(1); }),
              "Semantic matching requires vector capability. Register a vector capability and retry.");
  }
  EXPECT_EQ(runs, 0);

  // A failing store after a miss: the function ran once, the caller gets the error.
  auto bad_ttl = cache->cache(CacheArgs{.name = "bad", .eviction_config = json::object{{"ttl", "soon"}}})(counted);
  EXPECT_THROW(bad_ttl(1), DatastoreValueError);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(entry_of(store, "bad_1_"));
}

TEST(CacheDecorated, FuzzyMatchingFindsANearKey) {
  auto store = memory_store();
  // FUZZY is the default, and the stored value is the text "\"cached\"", which a function
  // returning text gets back verbatim.
  auto cache = Cache::create(store, {.matching_strategy = MatchingStrategy::FUZZY});
  syncify(cache->store("get_user_1_", "\"cached\""));
  auto fresh = [](int) { return std::string("fresh"); };
  // "get_user_2_" is one edit from the stored key.
  EXPECT_EQ(cache->cache(CacheArgs{.name = "get_user"})(fresh)(2), "\"cached\"");
  // Overriding to EXACT for argument 3 finds no stored key "get_user_3_", so the function runs and
  // its fresh result is returned.
  auto exact = cache->cache(CacheArgs{.name = "get_user", .matching_strategy = MatchingStrategy::EXACT})(fresh);
  EXPECT_EQ(exact(3), "fresh");
}

}  // namespace
