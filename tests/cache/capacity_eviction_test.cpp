// The capacity pass of the LRU and LFU strategies: size check, ordered fetch widened
// over ties, ranking, one delete by id, and what it leaves of a store shared with other
// data.

#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "cache/eviction_support.hpp"
#include "support/error_text.hpp"
#include "support/log_capture.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy.hpp"
#include "tavlo_datastore/data_store/exceptions.hpp"
#include "tavlo_datastore/data_store/in_memory/data_store.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

using namespace tavlo_eviction_test;
namespace es = tavlo_datastore::cache::vector_cache::eviction_strategy;
using es::LFUEvictionStrategy;
using es::LRUEvictionStrategy;
using tavlo_core::syncify;
using tavlo_datastore::DatastoreNotImplementedError;
using tavlo_datastore::DatastoreValueError;

// Every contract body reached through `Delegating` must fail with exactly this text.
constexpr const char* NOT_IMPLEMENTED = "This datastore operation is not implemented. Use a datastore that supports it.";

// LRU metadata holds only the last-use stamp, and LFU metadata adds an access count. A chunk made
// without either has no access data at all.
json::object lru(const std::string& last_used) { return {{"last_used_at", last_used}}; }
json::object lfu(std::int64_t count, const std::string& last_used) {
  return {{"access_count", count}, {"last_used_at", last_used}};
}

// Returns the shared capacity base type, so each table-driven test can run the same case against
// both rankings.
std::shared_ptr<es::CapacityBasedEvictionStrategy> strategy(bool is_lru, std::int64_t max_entries) {
  if (is_lru) return LRUEvictionStrategy::create(max_entries);
  return LFUEvictionStrategy::create(max_entries);
}

// Both zero and a negative value are rejected by `create` for each ranking. Each one is checked
// twice: once for the exact message and once for the `DatastoreValueError` type.
TEST(CapacityStrategy, RefusesCapacitiesBelowOne) {
  for (std::int64_t max_entries : {0, -3}) {
    for (bool is_lru : {true, false}) {
      EXPECT_EQ(tavlo_test::error_text([&] { strategy(is_lru, max_entries); }),
                "max_entries must be a positive integer. Correct the value and retry.");
      EXPECT_THROW(strategy(is_lru, max_entries), DatastoreValueError);
    }
  }
  // One is the smallest accepted bound. Here it is built directly rather than through `create`.
  EXPECT_EQ(LRUEvictionStrategy(1).max_entries(), 1);
}

// The contract's own bodies, reached from a strategy that delegates to them.
class Delegating : public es::CapacityBasedEvictionStrategy {
 public:
  using CapacityBasedEvictionStrategy::CapacityBasedEvictionStrategy;
  // Each override forwards to the base class body, so the test reaches the contract's own bodies
  // through a concrete, constructible type.
  std::string primary_metadata_key() const override { return CapacityBasedEvictionStrategy::primary_metadata_key(); }
  json::value primary_default() const override { return CapacityBasedEvictionStrategy::primary_default(); }
  std::vector<json::value> _sort_key(const Chunk& c) const override { return CapacityBasedEvictionStrategy::_sort_key(c); }
  // `do_prepare_metadata` skips the capacity class and goes straight to the `BaseEvictionStrategy`
  // body.
  tavlo_core::Task<json::object> do_prepare_metadata(es::Kwargs k) override {
    return BaseEvictionStrategy::do_prepare_metadata(std::move(k));
  }
};

TEST(CapacityStrategy, ContractBodiesRaiseTheDefaultNotImplementedError) {
  // Both bases are abstract, which is why the `Delegating` subclass is needed to call their bodies
  // at all.
  static_assert(std::is_abstract_v<es::BaseEvictionStrategy>);
  static_assert(std::is_abstract_v<es::CapacityBasedEvictionStrategy>);
  auto s = std::make_shared<Delegating>(1);
  // Each call is wrapped so it can run twice: once to read the message and once to check the
  // exception type.
  const std::vector<std::function<void()>> calls = {
      [&] { s->primary_metadata_key(); },
      [&] { s->primary_default(); },
      [&] { s->_sort_key(Chunk{}); },
      [&] { syncify(s->prepare_metadata()); },
  };
  for (const auto& call : calls) {
    EXPECT_EQ(tavlo_test::error_text(call), NOT_IMPLEMENTED);
    EXPECT_THROW(call(), DatastoreNotImplementedError);
  }
}

// Arguments passed in are ignored, and the result is always empty.
TEST(CapacityStrategy, PrepareMetadataIsAFreshEmptyMap) {
  for (bool is_lru : {true, false}) {
    auto s = strategy(is_lru, 5);
    json::object first = syncify(s->prepare_metadata({{"ttl", 5}, {"anything", "x"}}));
    EXPECT_TRUE(first.empty());
    // Writing into the first result must not show up in the next call, which proves each call
    // returns a new map.
    first["x"] = 1;
    EXPECT_TRUE(syncify(s->prepare_metadata()).empty());
  }
}

// Three entries against a bound of three is not over capacity. The pass makes no fetch, no delete
// and emits no log record under the strategy's logger name.
TEST(CapacityPass, StoreAtCapacityIsLeftAlone) {
  tavlo_test::LogCapture logs(spdlog::level::info);
  auto store = FakeEntryStore::create({entry("a", lru("1")), entry("b", lru("2")), entry("c", lru("3"))});
  syncify(LRUEvictionStrategy::create(3)->evict(store));
  EXPECT_TRUE(store->records->limits.empty());
  EXPECT_TRUE(store->records->deletes.empty());
  for (const auto& r : logs.records()) EXPECT_NE(r.logger, "LRUEvictionStrategy") << r.message;
}

// Three entries with a bound of two gives an excess of 1. The first fetch asks for the excess plus
// ten, here 11. The oldest stamp goes, so `b` at second 01 is removed.
TEST(CapacityPass, OneOverCapacityFetchesElevenAndRemovesTheLowest) {
  tavlo_test::LogCapture logs(spdlog::level::info);
  auto store = FakeEntryStore::create(
      {entry("a", lru("2025-01-01T10:00:02")), entry("b", lru("2025-01-01T10:00:01")), entry("c", lru("2025-01-01T10:00:03"))});
  syncify(LRUEvictionStrategy::create(2)->evict(store));
  EXPECT_EQ(store->records->limits, (std::vector<std::int64_t>{11}));
  EXPECT_EQ(store->records->deletes, (std::vector<std::vector<std::string>>{{"b"}}));
  EXPECT_EQ(logs.texts(spdlog::level::info), (std::vector<std::string>{"LRUEvictionStrategy eviction: removed 1 entries."}));
}

// How far a pass fetches when records tie with the boundary, and whom it removes.
TEST(CapacityPass, WidensItsFetchWhileTheBoundaryTies) {
  // Each case fixes the fetch limits the pass should request and the single delete it should
  // issue.
  struct Case {
    std::string name;
    std::vector<std::int64_t> counts;  // access counts, in id order e00, e01, ...
    std::int64_t max_entries;
    // Successive fetch limits: the first is the excess plus ten, and each widening adds ten more.
    // For 25 records kept to 20, the excess is 5, giving 15, 25, 35.
    std::vector<std::int64_t> limits;
    // Ids in the order they are deleted, all in one delete call: oldest use first among equal
    // counts.
    std::vector<std::string> evicted;
  };
  // In the 13-record case, a bound of 11 gives an excess of 2 and a limit of 12. The 12th fetched
  // record (count 2) differs from the boundary record (count 1), so the pass fetches once. In the
  // 8-record case, the excess is 3 and the limit is 13, but only 8 come back.
  const std::vector<Case> cases = {
      // 25 records, 20 kept: the 5th and the 15th, then the 25th tie; the third fetch
      // returns fewer than its limit.
      {"worked example", std::vector<std::int64_t>(25, 0), 20, {15, 25, 35}, {"e24", "e23", "e22", "e21", "e20"}},
      // Values 1, 1, 1, 2, ...: the boundary (2nd) holds 1, the last 2: one fetch.
      {"boundary below the last", {1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2}, 11, {12}, {"e02", "e01"}},
      // A window that is not full ends the widening even when everything ties.
      {"store runs out", std::vector<std::int64_t>(8, 0), 5, {13}, {"e07", "e06", "e05"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Chunk> chunks;
    // Ids below ten are zero-padded, so string order matches numeric order. Stamps run from second
    // 50 down, so e00 is the most recent and e24 the oldest.
    for (std::size_t i = 0; i < c.counts.size(); ++i) {
      // Later ids were used longer ago: among ties the store returns them last, and
      // only the ranking of a window wide enough finds them.
      const std::string id = (i < 10 ? "e0" : "e") + std::to_string(i);
      chunks.push_back(entry(id, lfu(c.counts[i], "2025-01-01T10:00:" + std::to_string(50 - i))));
    }
    auto store = FakeEntryStore::create(std::move(chunks));
    // Runs the capacity pass through `syncify`, so the test sees the finished pass.
    syncify(LFUEvictionStrategy::create(c.max_entries)->evict(store));
    EXPECT_EQ(store->records->limits, c.limits);
    ASSERT_EQ(store->records->deletes.size(), 1u);
    EXPECT_EQ(store->records->deletes[0], c.evicted);
  }
}

// The fake store's fetch is made to return `c.answer` instead of its records. Three entries are
// over the bound, yet the pass deletes only what the window returned. An empty window produces no
// delete call and no info line.
TEST(CapacityPass, DeletesWhatTheWindowHoldsWhenItIsShort) {
  struct Case {
    std::vector<Chunk> answer;
    std::vector<std::vector<std::string>> deletes;
    std::vector<std::string> info;
  };
  const std::vector<Case> cases = {
      {{entry("x", lru("1"))}, {{"x"}}, {"LRUEvictionStrategy eviction: removed 1 entries."}},
      {{}, {}, {}},
  };
  for (const Case& c : cases) {
    tavlo_test::LogCapture logs(spdlog::level::info);
    auto store = FakeEntryStore::create({entry("a", lru("1")), entry("b", lru("2")), entry("c", lru("3")), entry("d", lru("4"))});
    store->records->retrieve_answer = c.answer;
    syncify(LRUEvictionStrategy::create(1)->evict(store));
    EXPECT_EQ(store->records->deletes, c.deletes);
    EXPECT_EQ(logs.texts(spdlog::level::info), c.info);
  }
}

// Who leaves first, for both rankings.
TEST(CapacityPass, RanksByAccessDataThenId) {
  struct Case {
    std::string name;
    bool is_lru;
    std::vector<Chunk> chunks;
    std::int64_t max_entries;
    std::vector<std::string> evicted;
  };
  // Stamps compare as text, so "10:00:01" sorts before "10:00:01.500000". In the last case the
  // excess is 3: `c`, with no access data, goes first. Then `d` (count 0, second 03) goes, then
  // `b` (count 0 by default, second 05). `a` at count 1 stays.
  const std::vector<Case> cases = {
      {"LRU: stored first, never hit", true,
       {entry("a", lru("2025-01-01T10:00:01")), entry("b", lru("2025-01-01T10:00:02")), entry("c", lru("2025-01-01T10:00:03"))},
       2, {"a"}},
      {"LRU: the first one hit since", true,
       {entry("a", lru("2025-01-01T10:00:04")), entry("b", lru("2025-01-01T10:00:02")), entry("c", lru("2025-01-01T10:00:03"))},
       2, {"b"}},
      {"LRU: same time at the boundary, lower id", true,
       {entry("b", lru("2025-01-01T10:00:01")), entry("a", lru("2025-01-01T10:00:01")), entry("c", lru("2025-01-01T10:00:03"))},
       2, {"a"}},
      {"LRU: a second without fraction before one with", true,
       {entry("a", lru("2025-01-01T10:00:01.500000")), entry("b", lru("2025-01-01T10:00:01")), entry("c", lru("2025-01-01T10:00:02"))},
       2, {"b"}},
      {"LFU: two at 0, the older goes", false,
       {entry("a", lfu(0, "2025-01-01T10:00:02")), entry("b", lfu(0, "2025-01-01T10:00:01")), entry("c", lfu(5, "2025-01-01T10:00:00"))},
       2, {"b"}},
      {"LFU: two at 0 used at once, the lower id goes", false,
       {entry("b", lfu(0, "2025-01-01T10:00:01")), entry("a", lfu(0, "2025-01-01T10:00:01")), entry("c", lfu(5, "2025-01-01T10:00:00"))},
       2, {"a"}},
      {"LFU: no count ranks as 0, no access data first", false,
       {entry("a", lfu(1, "2025-01-01T10:00:00")), entry("b", lru("2025-01-01T10:00:05")), entry("c"),
        entry("d", lfu(0, "2025-01-01T10:00:03"))},
       1, {"c", "d", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = FakeEntryStore::create(c.chunks);
    syncify(strategy(c.is_lru, c.max_entries)->evict(store));
    ASSERT_EQ(store->records->deletes.size(), 1u);
    EXPECT_EQ(store->records->deletes[0], c.evicted);
  }
}

// A string count beside numeric counts, or a null stamp beside strings, cannot be ordered. The
// pass throws `TypeError` with a comparison message.
TEST(CapacityPass, ValuesOfMixedKindsFailTheRankingBeforeAnyDelete) {
  struct Case {
    bool is_lru;
    std::vector<Chunk> chunks;
  };
  const std::vector<Case> cases = {
      // A count stored as text beside counts stored as numbers.
      {false, {entry("a", lfu(1, "t1")), entry("b", {{"access_count", "3"}, {"last_used_at", "t2"}}), entry("c", lfu(2, "t3"))}},
      // A null last use beside stamps.
      {true, {entry("a", lru("t1")), entry("b", {{"last_used_at", nullptr}}), entry("c", lru("t3"))}},
  };
  for (const Case& c : cases) {
    // The same store is used for both runs. After each failure, no delete has been issued and all
    // three records remain.
    auto store = FakeEntryStore::create(c.chunks);
    auto s = strategy(c.is_lru, 1);
    EXPECT_EQ(tavlo_test::error_text([&] { syncify(s->evict(store)); }).rfind("'<' not supported between instances of '", 0), 0u);
    EXPECT_THROW(syncify(s->evict(store)), tavlo_core::TypeError);
    EXPECT_TRUE(store->records->deletes.empty());
    EXPECT_EQ(store->records->ids().size(), 3u);
  }
}

// Stores other than `BaseDataStore` instances are not touched. Each strategy logs one warning
// naming itself.
TEST(CapacityPass, AnOlderVectorStoreIsLeftAloneWithAWarning) {
  tavlo_test::LogCapture logs;
  auto store = PlainVectorStore::create();
  syncify(LRUEvictionStrategy::create(1)->evict(store));
  syncify(LFUEvictionStrategy::create(1)->evict(CacheVectorStore::create()));
  EXPECT_EQ(logs.texts(spdlog::level::warn),
            (std::vector<std::string>{"LRUEvictionStrategy eviction is only supported for BaseDataStore instances.",
                                      "LFUEvictionStrategy eviction is only supported for BaseDataStore instances."}));
}

// A memory store with no fulltext capability registered throws `NotRegisteredException` from the
// pass itself.
TEST(CapacityPass, AStoreWithoutFulltextFailsBeforeCounting) {
  auto store = tavlo_datastore::data_store::InMemoryDataStore::create();
  EXPECT_THROW(syncify(LRUEvictionStrategy::create(1)->evict(store)), tavlo_datastore::data_store::NotRegisteredException);
}

// A cache kept in the application's own store: the application's chunks carry no access
// data and would rank first.
TEST(CapacityPass, ApplicationRecordsSurviveWhereTheStoreSelectsEntries) {
  // Two plain chunks without access data sit beside three entries. Counted alone, the entries
  // exceed the bound of 2 by one, so only e1, with count 0, should go.
  const std::vector<Chunk> chunks = {
      Chunk{.id = "doc1", .content = "application data"}, Chunk{.id = "doc2", .content = "application data"},
      entry("e1", lfu(0, "2025-01-01T10:00:01")), entry("e2", lfu(3, "2025-01-01T10:00:02")),
      entry("e3", lfu(1, "2025-01-01T10:00:03"))};
  {
    auto store = tavlo_datastore::data_store::InMemoryDataStore::create();
    // The fulltext capability must be registered before `create` and the pass, otherwise the pass
    // throws as in the previous test.
    store->with_fulltext();
    syncify(store->fulltext()->create(chunks));
    syncify(LFUEvictionStrategy::create(2)->evict(store));
    std::vector<std::string> left;
    // Sorted before comparing, so the check does not depend on the order `retrieve` returns.
    for (const Chunk& c : syncify(store->fulltext()->retrieve())) left.push_back(c.id);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"doc1", "doc2", "e2", "e3"}));
  }
  {
    // A capability without EXISTS: the records are read, and only entries count and rank.
    tavlo_test::LogCapture logs;
    // The second argument builds the fake without EXISTS support. The pass still reads the
    // records, counts and ranks only the entries, and logs no warning.
    auto store = FakeEntryStore::create(chunks, false);
    syncify(LFUEvictionStrategy::create(2)->evict(store));
    EXPECT_EQ(store->records->deletes, (std::vector<std::vector<std::string>>{{"e1"}}));
    EXPECT_EQ(logs.texts(spdlog::level::warn).size(), 0u);
    // The two plain chunks survive next to the two remaining entries.
    EXPECT_EQ(store->records->ids(), (std::vector<std::string>{"doc1", "doc2", "e2", "e3"}));
    // Two entries are no more than the bound: nothing goes.
    syncify(LFUEvictionStrategy::create(2)->evict(store));
    // The delete list still holds only the first pass's call, so the second pass deleted nothing.
    EXPECT_EQ(store->records->deletes.size(), 1u);
  }
}

}  // namespace
