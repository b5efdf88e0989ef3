#pragma once
// The cache over a capability-based store, run against real stores: each store's test
// file instantiates the suite with a factory that answers a fresh, empty store with
// the fulltext capability registered (and the vector one where the store has it).
//
//   TAVLO_CACHE_SUITE(Redis, (tavlo_cache_suite::CacheBackend{.name = "redis", ...}))

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache.hpp"
#include "tavlo_datastore/cache/utils.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/data_store/base.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "support/log_capture.hpp"
#include "support/relay.hpp"

namespace tavlo_cache_suite {

namespace json = boost::json;
using StorePtr = std::shared_ptr<tavlo_datastore::data_store::BaseDataStore>;

struct CacheBackend {
  std::string name{};
  // A fresh, empty store with its capabilities registered.
  std::function<tavlo_core::Task<StorePtr>()> make{};
  // Why the suite cannot run here (its server's variable unset), or nullopt.
  std::function<std::optional<std::string>()> skip_reason{};
  bool fuzzy = false;
  bool semantic = false;
  // Two programs over one index (table, collection): a store of another program over
  // the index of `first` (a store `make` answered), connected to 127.0.0.1:`port`
  // when a port is given (a relay in front of the server), else to the server itself.
  // Unset: the two-program tests skip.
  std::function<tavlo_core::Task<StorePtr>(StorePtr first, std::optional<int> port)> open_same{};
  // The server's port on 127.0.0.1, for a relay in front of it.
  std::function<int()> server_port{};
  // A text that a hit's bookkeeping write sends and none of the hit's reads do, which
  // the relay holds. Empty: the held-write test skips (a protocol the relay cannot
  // read).
  std::string hit_write_needle{};
  // A text that a store's create of a new entry sends and none of its reads do, on a
  // store whose create refuses an id it holds already: the relay holds it to make two
  // programs' stores of one new key race exactly. Empty: they run at the same moment,
  // unheld.
  std::string create_needle{};
  // Keys the back end's server cannot hold, which a store of them refuses
  // (DatastoreValueError, with the reason) beside the keys any store may refuse.
  std::set<std::string> refused_keys{};
};

inline void PrintTo(const CacheBackend& backend, std::ostream* out) { *out << backend.name; }

inline std::string backend_name(const ::testing::TestParamInfo<CacheBackend>& info) { return info.param.name; }

class CacheSuite : public ::testing::TestWithParam<CacheBackend> {
 protected:
  void SetUp() override {
    if (GetParam().skip_reason) {
      if (auto reason = GetParam().skip_reason()) GTEST_SKIP() << *reason;
    }
    store = tavlo_core::syncify(GetParam().make());
  }

  // The stored entry of `key`, read back by id.
  std::optional<tavlo_core::Chunk> entry(const std::string& key) {
    namespace F = tavlo_datastore::core::filters;
    tavlo_datastore::core::capabilities::RetrieveArgs args{
        .filters = F::eq("id", json::string(tavlo_datastore::cache::generate_cache_id(key)))};
    auto found = tavlo_core::syncify(store->fulltext()->retrieve(std::move(args)));
    if (found.empty()) return std::nullopt;
    return found.front();
  }
  // The entry's access count; nothing when there is no entry (a failed expectation,
  // never a dereference of nothing).
  std::optional<double> access_count(const std::string& key) {
    auto found = entry(key);
    if (!found) return std::nullopt;
    const json::value* count = found->metadata.if_contains("access_count");
    if (count == nullptr || !count->is_number()) return std::nullopt;
    return count->to_number<double>();
  }
  std::set<std::string> ids() {
    tavlo_datastore::core::capabilities::RetrieveArgs args{
        .options = tavlo_datastore::core::filters::QueryOptions({.limit = 100})};
    std::set<std::string> out;
    for (const auto& c : tavlo_core::syncify(store->fulltext()->retrieve(std::move(args)))) out.insert(c.id);
    return out;
  }

  // A record of the application's own, written as the application writes records to
  // this store (with an embedding where the store has the vector capability).
  void create_own(tavlo_core::Chunk chunk) {
    if (GetParam().semantic) {
      tavlo_core::syncify(store->vector()->create(std::move(chunk)));
    } else {
      tavlo_core::syncify(store->fulltext()->create(std::move(chunk)));
    }
  }
  // The strategies a lookup can take on this store.
  std::vector<tavlo_datastore::cache::MatchingStrategy> strategies() const {
    using tavlo_datastore::cache::MatchingStrategy;
    std::vector<MatchingStrategy> out{MatchingStrategy::EXACT};
    if (GetParam().fuzzy) out.push_back(MatchingStrategy::FUZZY);
    if (GetParam().semantic) out.push_back(MatchingStrategy::SEMANTIC);
    return out;
  }

  StorePtr store;
};

using tavlo_datastore::cache::Cache;
using tavlo_datastore::cache::CacheArgs;
using tavlo_datastore::cache::CacheRetrieveArgs;
using tavlo_datastore::cache::CacheStoreArgs;
using tavlo_datastore::cache::MatchingStrategy;
using tavlo_datastore::cache::named;
using tavlo_core::syncify;

TEST_P(CacheSuite, EntriesAreFoundExactlyAndEveryHitIsCounted) {
  auto cache = store->as_cache();
  CacheStoreArgs args{.metadata = json::object{{"category", "ML"}}};
  syncify(cache->store("user 7: profile_en", json::value("{\"name\": \"ann\"}"), args));
  auto stored = entry("user 7: profile_en");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->content, "user 7: profile_en");
  EXPECT_EQ(stored->metadata.at("original_key"), "user 7: profile_en");
  EXPECT_EQ(stored->metadata.at("category"), "ML");
  EXPECT_EQ(stored->metadata.at("access_count").to_number<double>(), 0);

  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(syncify(cache->retrieve("user 7: profile_en")), json::value(json::object{{"name", "ann"}}));
    EXPECT_EQ(access_count("user 7: profile_en"), i);
  }
  EXPECT_EQ(syncify(cache->retrieve("user 7: profile")), std::nullopt);
  EXPECT_EQ(syncify(cache->retrieve("user 7: profile_e")), std::nullopt);
}

TEST_P(CacheSuite, DecoratedCallsHitMissAndReplace) {
  auto cache = store->as_cache();
  int runs = 0;
  auto profile = [&runs](int id, std::string lang) -> tavlo_core::Task<json::value> {
    ++runs;
    co_return json::object{{"id", id}, {"lang", lang}};
  };
  CacheArgs pargs{.name = "profile"};
  auto cached = cache->cache(pargs)(profile);
  for (int i = 0; i < 2; ++i) {
    json::value got = syncify(cached(7, named("lang", "en")));
    EXPECT_EQ(got, (json::object{{"id", 7}, {"lang", "en"}}));
  }
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(access_count("profile_7_lang:en"), 1);

  // A result that tests false runs every time and replaces its own entry.
  int empty_runs = 0;
  auto empty = [&empty_runs](int) {
    ++empty_runs;
    return std::string();
  };
  CacheArgs eargs{.name = "empty"};
  auto cached_empty = cache->cache(eargs)(empty);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cached_empty(1), "");
  EXPECT_EQ(empty_runs, 3);
  EXPECT_TRUE(entry("empty_1_"));

  // Arguments holding the separators keep their calls apart.
  auto join = [](std::string a, std::string b) { return a + "+" + b; };
  CacheArgs jargs{.name = "join"};
  auto cached_join = cache->cache(jargs)(join);
  EXPECT_EQ(cached_join("a_b", ""), "a_b+");
  EXPECT_EQ(cached_join("a", "b_"), "a+b_");
  EXPECT_EQ(cached_join("a_b", ""), "a_b+");
  EXPECT_TRUE(entry("join_a\\_b__"));
  EXPECT_TRUE(entry("join_a_b\\__"));
}

TEST_P(CacheSuite, DeleteAndClearLeaveTheApplicationsRecords) {
  tavlo_core::Chunk own{.id = "doc-1", .content = "an application's own record", .metadata = {{"category", "doc"}}};
  create_own(own);
  auto cache = store->as_cache();
  for (const char* k : {"a", "b", "c"}) syncify(cache->store(k, json::value("\"v\"")));
  syncify(cache->delete_(std::string("a")));
  EXPECT_EQ(ids(), (std::set<std::string>{"doc-1", "cache_b", "cache_c"}));
  EXPECT_EQ(syncify(cache->retrieve("a")), std::nullopt);
  syncify(cache->clear());
  EXPECT_EQ(ids(), std::set<std::string>{"doc-1"});
}

// Keys holding the characters of globs, search queries, tag lists and paths, white
// space, control characters, NUL, a key of 10 kB: each answers its own value and no
// other key's, a delete removes only its own entry, and a clear removes every entry
// (and nothing of the application's). A key that is not UTF-8 is refused at store;
// the empty and the white-space key may be refused (a store that keeps the key as
// content that must hold text), and so may a key holding a control character, never
// silently lost.
TEST_P(CacheSuite, EveryKeyAnswersForExactlyItself) {
  using namespace std::string_literals;
  const std::vector<std::string> keys = {
      "plain-key", "plain*", "plain", "{a,b}", "[ab]", "a/b", "a|b", "a:b", "a/../b", "a b\tc\nd", "a,b", "b",
      "/", ".", "..", "*", "?", "a*b?c[d]", "@id:{x} | -y ~z", "%plain%", "(paren)", "\"quoted\"", "'", "\\back\\slash",
      "nul\0inside"s, "nul\0"s, "ctl\x01\x1f\x7f", "ключ 🔑", "cache_x", std::string(10 * 1024, 'k'), "   ", "\t\n", ""};
  // A store whose filters cannot carry a control character refuses keys holding one
  // (AKeyWorksWithFiltersOrIsRefusedAtStore); a store whose id column is too short for
  // the 10 kB key (a VARCHAR(255)) refuses that one.
  const std::set<std::string> may_refuse = {"   ", "\t\n", "", "nul\0inside"s, "nul\0"s, "ctl\x01\x1f\x7f",
                                            std::string(10 * 1024, 'k')};
  tavlo_core::Chunk own{.id = "doc-1", .content = "an application's own record", .metadata = {{"category", "doc"}}};
  create_own(own);
  auto cache = store->as_cache();
  auto value_of = [](std::size_t i) { return json::value("value #" + std::to_string(i)); };

  std::vector<std::size_t> stored;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    try {
      syncify(cache->store(keys[i], value_of(i)));
      stored.push_back(i);
    } catch (const tavlo_datastore::DatastoreValueError& e) {
      EXPECT_TRUE(may_refuse.contains(keys[i]) || GetParam().refused_keys.contains(keys[i]))
          << "refused key #" << i << ": " << e.what();
    }
  }
  // Not UTF-8: refused, and never answered for the text it would be read as.
  EXPECT_THROW(syncify(cache->store("\xff\xfe bad", json::value("binary"))), tavlo_datastore::DatastoreValueError);
  EXPECT_EQ(syncify(cache->retrieve("\uFFFD\uFFFD bad")), std::nullopt);
  EXPECT_EQ(syncify(cache->retrieve("\xff\xfe bad")), std::nullopt);
  for (const char* absent : {"plain-", "plai", "a", "nu", "nul\0insid", "cache_", "ctl", "\"", "\\"}) {
    EXPECT_EQ(syncify(cache->retrieve(absent)), std::nullopt) << absent;
  }

  auto check = [&](const std::set<std::size_t>& gone) {
    for (std::size_t i : stored) {
      const auto got = syncify(cache->retrieve(keys[i]));
      if (gone.contains(i)) {
        EXPECT_EQ(got, std::nullopt) << "key #" << i;
      } else {
        EXPECT_EQ(got, std::optional<json::value>(value_of(i))) << "key #" << i;
      }
    }
  };
  check({});
  // A hit is counted on its own entry.
  EXPECT_EQ(syncify(cache->retrieve(keys[1])), std::optional<json::value>(value_of(1)));

  std::set<std::size_t> gone;
  for (const std::string& key : {"plain*"s, "{a,b}"s, "[ab]"s, "*"s, "nul\0"s, "a,b"s, "ключ 🔑"s}) {
    syncify(cache->delete_(key));
    gone.insert(static_cast<std::size_t>(std::find(keys.begin(), keys.end(), key) - keys.begin()));
  }
  syncify(cache->delete_(std::string("no such key *")));
  check(gone);

  syncify(cache->clear());
  check(std::set<std::size_t>(stored.begin(), stored.end()));
  EXPECT_EQ(ids(), std::set<std::string>{"doc-1"});
}

// A value store accepts comes back equal: a value that is not text as its JSON text
// (read back parsed), a text as it stands (parsed when it is JSON itself).
TEST_P(CacheSuite, EveryValueStoreAcceptsComesBack) {
  auto cache = store->as_cache();
  struct Row {
    json::value stored;
    json::value answered;
  };
  const std::vector<Row> rows{{json::object{{"city", "Paris"}, {"zip", json::array{75, "001"}}}, json::object{{"city", "Paris"}, {"zip", json::array{75, "001"}}}},
                              {42, 42},
                              {json::array{1, 2}, json::array{1, 2}},
                              {true, true},
                              {1.5, 1.5},
                              {"Zürich", "Zürich"},
                              {"42", 42},
                              {"[1,2]", json::array{1, 2}}};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string key = "value " + std::to_string(i);
    syncify(cache->store(key, rows[i].stored));
    EXPECT_EQ(syncify(cache->retrieve(key)), std::optional<json::value>(rows[i].answered)) << key;
    EXPECT_EQ(syncify(cache->retrieve(key)), std::optional<json::value>(rows[i].answered)) << key << ", second hit";
  }
}

// A key holding a control character either works with filters as without, or is
// refused at store (a store whose filters cannot carry it); then looking it up is a
// miss and deleting it does nothing, with or without filters.
TEST_P(CacheSuite, AKeyWorksWithFiltersOrIsRefusedAtStore) {
  using namespace std::string_literals;
  namespace F = tavlo_datastore::core::filters;
  auto cache = store->as_cache();
  for (const std::string& key : {"ctl\x01"s, "a\x7f"s, "nul\0"s}) {
    SCOPED_TRACE(::testing::PrintToString(key));
    CacheStoreArgs args{.metadata = json::object{{"category", "ML"}}};
    bool refused = false;
    try {
      syncify(cache->store(key, json::value("kept"), args));
    } catch (const tavlo_datastore::DatastoreValueError& e) {
      refused = true;
      EXPECT_NE(std::string(e.what()).find("control character"), std::string::npos) << e.what();
    }
    const std::optional<json::value> expected = refused ? std::nullopt : std::optional<json::value>("kept");
    CacheRetrieveArgs filtered{.filters = F::eq("metadata.category", "ML")};
    EXPECT_EQ(syncify(cache->retrieve(key)), expected);
    EXPECT_EQ(syncify(cache->retrieve(key, filtered)), expected);
    tavlo_datastore::cache::CacheDeleteArgs remove{.filters = F::eq("metadata.category", "ML")};
    syncify(cache->delete_(key, remove));
    EXPECT_EQ(syncify(cache->retrieve(key)), std::nullopt);
  }
}

// A record of the application's whose id happens to be an entry's id is no entry: no
// lookup answers it and no delete of the key removes it.
TEST_P(CacheSuite, ARecordWithAnEntrysIdIsNotTheCaches) {
  namespace F = tavlo_datastore::core::filters;
  tavlo_core::Chunk own{.id = "cache_k9", .content = "an application's own record", .metadata = {{"category", "doc"}}};
  create_own(own);
  auto cache = store->as_cache();
  EXPECT_EQ(syncify(cache->retrieve("k9")), std::nullopt);
  syncify(cache->delete_(std::string("k9")));
  tavlo_datastore::cache::CacheDeleteArgs filtered{.filters = F::eq("metadata.category", "doc")};
  syncify(cache->delete_(std::string("k9"), filtered));
  // Nor does a store of the key write over it.
  EXPECT_THROW(syncify(cache->store("k9", json::value("v"))), tavlo_datastore::DatastoreValueError);
  EXPECT_EQ(ids(), std::set<std::string>{"cache_k9"});
  auto own_entry = entry("k9");
  ASSERT_TRUE(own_entry);
  EXPECT_EQ(own_entry->content, "an application's own record");
}

TEST_P(CacheSuite, FuzzyLookup) {
  if (!GetParam().fuzzy) GTEST_SKIP() << GetParam().name << " has no fuzzy search";
  auto cache = store->as_cache(nullptr, MatchingStrategy::FUZZY);
  syncify(cache->store("kitten", json::value("\"small cat\"")));
  EXPECT_EQ(syncify(cache->retrieve("sitten")), json::value("small cat"));
  EXPECT_EQ(access_count("kitten"), 1);
  CacheRetrieveArgs strict{.max_distance = 0};
  EXPECT_EQ(syncify(cache->retrieve("sitten", strict)), std::nullopt);
}

TEST_P(CacheSuite, SemanticLookup) {
  if (!GetParam().semantic) GTEST_SKIP() << GetParam().name << " has no vector capability here";
  auto cache = store->as_cache(nullptr, MatchingStrategy::SEMANTIC);
  syncify(cache->store("the quick brown fox", json::value("[1, 2]")));
  EXPECT_EQ(syncify(cache->retrieve("the quick brown fox")), json::value(json::array{1, 2}));
  CacheRetrieveArgs unreachable{.min_similarity = 1.01};
  EXPECT_EQ(syncify(cache->retrieve("the quick brown fox", unreachable)), std::nullopt);
  EXPECT_EQ(access_count("the quick brown fox"), 1);
}

// A cache over a store that has never been written to: a lookup is a miss, a delete,
// a clear and an eviction pass do nothing, whichever comes first, and a store then
// works.
TEST_P(CacheSuite, ANewStoreAnswersWhateverIsCalledFirst) {
  namespace strategy = tavlo_datastore::cache::vector_cache::eviction_strategy;
  const std::vector<std::string> firsts = {"retrieve", "delete", "clear", "ttl", "lru", "lfu", "store"};
  for (const std::string& first : firsts) {
    SCOPED_TRACE(first);
    StorePtr fresh = syncify(GetParam().make());
    auto cache = fresh->as_cache();
    if (first == "retrieve") {
      for (MatchingStrategy s : strategies()) {
        CacheRetrieveArgs args{.matching_strategy = s};
        EXPECT_EQ(syncify(cache->retrieve("k", args)), std::nullopt);
      }
    } else if (first == "delete") {
      syncify(cache->delete_(std::string("k")));
    } else if (first == "clear") {
      syncify(cache->clear());
    } else if (first == "ttl") {
      syncify(strategy::TTLEvictionStrategy::create("1h")->evict(fresh));
    } else if (first == "lru") {
      syncify(strategy::LRUEvictionStrategy::create(1)->evict(fresh));
    } else if (first == "lfu") {
      syncify(strategy::LFUEvictionStrategy::create(1)->evict(fresh));
    }
    syncify(cache->store("k", json::value("v")));
    for (MatchingStrategy s : strategies()) {
      CacheRetrieveArgs args{.matching_strategy = s};
      EXPECT_EQ(syncify(cache->retrieve("k", args)), json::value("v")) << to_string(s);
    }
    if (first != "store") continue;
    // Every hit was counted, on the entry with its key and value kept.
    tavlo_datastore::core::capabilities::RetrieveArgs by_id{
        .filters = tavlo_datastore::core::filters::eq("id", json::string(tavlo_datastore::cache::generate_cache_id("k")))};
    auto found = syncify(fresh->fulltext()->retrieve(std::move(by_id)));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found.front().metadata.at("access_count").to_number<double>(), static_cast<double>(strategies().size()));
    EXPECT_EQ(found.front().metadata.at("cache_value"), "v");
  }
}

// A value stored is answered by the very next lookup, of every strategy, in this
// cache and another program's; after a second store of the key only the new value is.
TEST_P(CacheSuite, AStoreIsAnsweredAtOnceAndAReplacedValueNever) {
  auto cache = store->as_cache();
  std::shared_ptr<Cache> other;
  StorePtr other_store;
  if (GetParam().open_same) {
    other_store = syncify(GetParam().open_same(store, std::nullopt));
    other = other_store->as_cache();
  }
  const std::string key = "the capital of norway";
  auto answers = [&](const std::shared_ptr<Cache>& c, const char* value) {
    for (MatchingStrategy s : strategies()) {
      CacheRetrieveArgs args{.matching_strategy = s};
      EXPECT_EQ(syncify(c->retrieve(key, args)), json::value(value)) << to_string(s) << ", " << value;
    }
  };
  syncify(cache->store(key, json::value("oslo")));
  answers(cache, "oslo");
  syncify(cache->store(key, json::value("Oslo")));
  answers(cache, "Oslo");
  if (other) {
    answers(other, "Oslo");
    syncify(other->store(key, json::value("OSLO")));
    answers(cache, "OSLO");
    answers(other, "OSLO");
  }
  EXPECT_EQ(ids(), std::set<std::string>{tavlo_datastore::cache::generate_cache_id(key)});
}

// Two programs: A's hit reads the entry, its bookkeeping write is held, B stores a new
// value, then A's write lands. B's value stays: a hit writes only the access fields,
// and only on the entry it read.
TEST_P(CacheSuite, AHitNeverWritesBackAValueStoredAfterItsRead) {
  const CacheBackend& backend = GetParam();
  if (!backend.open_same || !backend.server_port) GTEST_SKIP() << backend.name << ": no second program";
  if (backend.hit_write_needle.empty()) GTEST_SKIP() << backend.name << ": the relay cannot hold its writes";
  for (MatchingStrategy s : strategies()) {
    if (s == MatchingStrategy::FUZZY) continue;
    SCOPED_TRACE(to_string(s));
    const std::string key = std::string("weather in ") + std::string(to_string(s));
    tavlo_test::Relay relay(backend.server_port());
    StorePtr a_store = syncify(backend.open_same(store, relay.port()));
    auto a = a_store->as_cache(nullptr, s);
    auto b = store->as_cache(nullptr, s);
    syncify(b->store(key, json::value("rain")));

    relay.hold_when(backend.hit_write_needle);
    std::optional<json::value> a_hit;
    std::thread reading([&] { a_hit = syncify(a->retrieve(key)); });
    const bool held = relay.wait_until_holding();
    if (held) syncify(b->store(key, json::value("sun")));
    relay.release();
    reading.join();
    ASSERT_TRUE(held);
    EXPECT_EQ(a_hit, json::value("rain"));  // read before B's store
    CacheRetrieveArgs exact{.matching_strategy = MatchingStrategy::EXACT};
    EXPECT_EQ(syncify(b->retrieve(key, exact)), json::value("sun"));
    auto stored = entry(key);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->metadata.at("cache_value"), "sun");
  }
}

// Two programs store one new key at once. Where the store's create refuses an id it
// holds, the race is made exact: both read no entry, A's create is held while B
// stores, then A's create is refused and A rewrites the entry, so A's value, stored
// last, is answered. Elsewhere both programs (in memory: two caches over one store)
// store the same new keys at the same moment. Either way each key ends as one entry
// that both answer alike, holding one of the two values, and what the cache expects
// and handles is logged as no error.
TEST_P(CacheSuite, TwoProgramsStoringOneNewKeyAtOnceLogNoError) {
  const CacheBackend& backend = GetParam();
  const bool exact_race = !backend.create_needle.empty() && backend.open_same && backend.server_port;
  std::optional<tavlo_test::Relay> relay;
  if (exact_race) relay.emplace(backend.server_port());
  StorePtr a_store = store;
  if (backend.open_same) {
    a_store = syncify(backend.open_same(store, relay ? std::optional<int>(relay->port()) : std::nullopt));
  }
  auto a = a_store->as_cache();
  auto b = store->as_cache();
  std::vector<std::string> keys{"first forecast"};
  if (!exact_race) {
    for (int i = 1; i < 8; ++i) keys.push_back("forecast " + std::to_string(i));
  }
  tavlo_test::LogCapture logs;
  if (relay) relay->hold_when(backend.create_needle);
  std::atomic<bool> go{false};
  std::exception_ptr failed;
  std::thread storing([&] {
    while (!go) std::this_thread::yield();
    try {
      for (const std::string& key : keys) syncify(a->store(key, json::value("rain")));
    } catch (...) {
      failed = std::current_exception();
    }
  });
  go = true;
  const bool held = !relay || relay->wait_until_holding();
  if (held) {
    for (const std::string& key : keys) syncify(b->store(key, json::value("sun")));
  }
  if (relay) relay->release();
  storing.join();
  ASSERT_TRUE(held);
  if (failed) std::rethrow_exception(failed);
  CacheRetrieveArgs by_key{.matching_strategy = MatchingStrategy::EXACT};
  std::set<std::string> expected_ids;
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    const std::optional<json::value> answered = syncify(b->retrieve(key, by_key));
    EXPECT_EQ(syncify(a->retrieve(key, by_key)), answered);
    if (exact_race) {
      EXPECT_EQ(answered, json::value("rain"));
    } else {
      EXPECT_TRUE(answered == json::value("rain") || answered == json::value("sun")) << testing::PrintToString(answered);
    }
    expected_ids.insert(tavlo_datastore::cache::generate_cache_id(key));
  }
  EXPECT_EQ(ids(), expected_ids);
  EXPECT_EQ(logs.texts(spdlog::level::err), std::vector<std::string>{});
}

// Keys and values are texts whatever they look like: a first entry whose key and value
// look like a date, a number or a boolean leaves later keys and values storable.
TEST_P(CacheSuite, AKeyOrValueThatLooksLikeADateIsKeptAsText) {
  auto cache = store->as_cache();
  const std::vector<std::pair<std::string, json::value>> entries{
      {"2024-05-01", json::value("2024-05-01T10:00:00")}, {"true", json::value("2024-05-02")},
      {"plain key", json::value("plain value")}, {"12", json::value("soon")}};
  for (const auto& [key, value] : entries) syncify(cache->store(key, value));
  for (const auto& [key, value] : entries) EXPECT_EQ(syncify(cache->retrieve(key)), value) << key;
}

// A store holding five entries and a record of the application's own (which carries
// an expiry of its own and no access data): each pass removes entries only, the
// expired ones or those ranked lowest.
TEST_P(CacheSuite, EvictionPassesTakeOnlyCacheEntries) {
  namespace strategy = tavlo_datastore::cache::vector_cache::eviction_strategy;
  using tavlo_datastore::cache::generate_cache_id;
  auto with_own = [this](StorePtr s) {
    store = std::move(s);
    create_own(tavlo_core::Chunk{.id = "doc-1",
                                 .content = "an application's own record",
                                 .metadata = {{"category", "doc"}, {"expire_at", "2000-01-01T00:00:00"}}});
    return store->as_cache();
  };
  auto ids_of = [](std::initializer_list<const char*> keys) {
    std::set<std::string> out{"doc-1"};
    for (const char* k : keys) out.insert(generate_cache_id(k));
    return out;
  };

  {
    SCOPED_TRACE("TTL");
    auto cache = with_own(store);
    for (const char* k : {"t0", "t1", "t2", "t3", "t4"}) {
      const bool expired = k[1] < '3';
      CacheStoreArgs args{.metadata = json::object{{"expire_at", expired ? "2001-01-01T00:00:00" : "2999-01-01T00:00:00"}}};
      syncify(cache->store(k, json::value(k), args));
    }
    syncify(strategy::TTLEvictionStrategy::create("1h")->evict(store));
    EXPECT_EQ(ids(), ids_of({"t3", "t4"}));
    EXPECT_EQ(syncify(cache->retrieve("t0")), std::nullopt);
    EXPECT_EQ(syncify(cache->retrieve("t3")), json::value("t3"));
  }
  {
    SCOPED_TRACE("LRU");
    auto cache = with_own(syncify(GetParam().make()));
    for (const char* k : {"r0", "r1", "r2", "r3", "r4"}) syncify(cache->store(k, json::value(k)));
    EXPECT_EQ(syncify(cache->retrieve("r0")), json::value("r0"));  // r0 used last
    syncify(strategy::LRUEvictionStrategy::create(3)->evict(store));
    EXPECT_EQ(ids(), ids_of({"r0", "r3", "r4"}));
  }
  {
    SCOPED_TRACE("LFU");
    auto cache = with_own(syncify(GetParam().make()));
    for (const char* k : {"f0", "f1", "f2", "f3", "f4"}) syncify(cache->store(k, json::value(k)));
    for (const auto& [k, hits] : std::vector<std::pair<const char*, int>>{{"f0", 3}, {"f3", 2}, {"f4", 2}, {"f1", 1}}) {
      for (int i = 0; i < hits; ++i) EXPECT_EQ(syncify(cache->retrieve(k)), json::value(k));
    }
    syncify(strategy::LFUEvictionStrategy::create(3)->evict(store));
    EXPECT_EQ(ids(), ids_of({"f0", "f3", "f4"}));
  }
}

}  // namespace tavlo_cache_suite

using tavlo_cache_suite::CacheSuite;

#define TAVLO_CACHE_SUITE(Name, backend)                                                               \
  INSTANTIATE_TEST_SUITE_P(Name, CacheSuite, ::testing::Values(backend), \
                           tavlo_cache_suite::backend_name);
