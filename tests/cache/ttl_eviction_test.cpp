// The TTL strategy: the metadata of new entries, and passes over a capability-based
// store and over older vector stores.

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cache/eviction_support.hpp"
#include "support/error_text.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy.hpp"
#include "tavlo_datastore/data_store/exceptions.hpp"
#include "tavlo_datastore/data_store/in_memory/data_store.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

using namespace tavlo_eviction_test;
namespace es = tavlo_datastore::cache::vector_cache::eviction_strategy;
using es::TTLEvictionStrategy;
using tavlo_core::syncify;
using tavlo_datastore::DatastoreValueError;
using Clock = std::chrono::system_clock;

// A time given by its local wall-clock fields.
Clock::time_point local_time(int year, int month, int day, int hour, int minute, int second, int micros = 0) {
  // Zeroed so unset fields such as tm_wday do not hold garbage; mktime reads only the fields set
  // below.
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // -1 lets mktime decide whether daylight saving applies, so the fields are read as local
  // wall-clock time.
  tm.tm_isdst = -1;
  // mktime works in whole seconds, so the microseconds are added afterwards.
  return Clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
}

// A strategy whose clock reads `at`.
class FixedClockTTL : public TTLEvictionStrategy {
 public:
  using TTLEvictionStrategy::TTLEvictionStrategy;
  // 14:05:09.25 local time; the expected texts below are built from this instant.
  Clock::time_point at = local_time(2025, 3, 1, 14, 5, 9, 250000);

 protected:
  Clock::time_point now() const override { return at; }
};

TEST(TTLStrategy, ConstructorConvertsItsTimeToLive) {
  EXPECT_EQ(TTLEvictionStrategy("1h").ttl(), 3600);
  // " 2D " gives 172800 (2 × 86400), so the text is trimmed and case is ignored.
  EXPECT_EQ(TTLEvictionStrategy(json::value(" 2D ")).ttl(), 172800);
  EXPECT_EQ(TTLEvictionStrategy(0).ttl(), 0);
  EXPECT_EQ(TTLEvictionStrategy::create(90)->ttl(), 90);
  // A negative number, negative text, empty text, unknown text and a fractional number are each
  // refused.
  for (const json::value& bad : {json::value(-1), json::value("-1"), json::value(""), json::value("abc"), json::value(1.5)}) {
    EXPECT_THROW(TTLEvictionStrategy{bad}, DatastoreValueError) << json::serialize(bad);
  }
}

TEST(TTLStrategy, PrepareMetadataGivesTtlAndExpiry) {
  struct Case {
    json::object kwargs;
    json::object expected;
  };
  // No ttl or a null ttl falls back to the constructor's 3600, giving 15:05:09.250000. "30m" gives
  // 1800 and 14:35:09.250000. 0 expires at now. A negative ttl, whole or fractional, gives an
  // empty object: no expiry metadata at all.
  const std::vector<Case> cases = {
      {{}, {{"ttl", 3600}, {"expire_at", "2025-03-01T15:05:09.250000"}}},
      {{{"ttl", nullptr}}, {{"ttl", 3600}, {"expire_at", "2025-03-01T15:05:09.250000"}}},
      {{{"ttl", "30m"}}, {{"ttl", 1800}, {"expire_at", "2025-03-01T14:35:09.250000"}}},
      {{{"ttl", 0}}, {{"ttl", 0}, {"expire_at", "2025-03-01T14:05:09.250000"}}},
      {{{"ttl", -1}}, {}},
      {{{"ttl", -1.0}}, {}},
  };
  auto strategy = std::make_shared<FixedClockTTL>("1h");
  for (const Case& c : cases) {
    const json::object got = syncify(strategy->prepare_metadata(c.kwargs));
    EXPECT_EQ(got, c.expected) << json::serialize(c.kwargs);
    if (!got.empty()) {
      EXPECT_EQ(got.begin()->key(), "ttl");  // "ttl" first, then "expire_at"
    }
  }
  // On a whole second the time has no fraction.
  strategy->at = local_time(2025, 3, 1, 14, 5, 9);
  EXPECT_EQ(syncify(strategy->prepare_metadata({{"ttl", 1}})),
            (json::object{{"ttl", 1}, {"expire_at", "2025-03-01T14:05:10"}}));
}

TEST(TTLStrategy, PrepareMetadataRefusals) {
  auto strategy = std::make_shared<FixedClockTTL>("1h");
  EXPECT_THROW(syncify(strategy->prepare_metadata({{"ttl", "-1"}})), DatastoreValueError);
  EXPECT_THROW(syncify(strategy->prepare_metadata({{"ttl", "soon"}})), DatastoreValueError);
  EXPECT_EQ(tavlo_test::error_text([&] { syncify(strategy->prepare_metadata({{"ttl", 5}, {"metadata", 1}})); }),
            "TTLEvictionStrategy.prepare_metadata() got an unexpected keyword argument 'metadata'");
  EXPECT_THROW(syncify(strategy->prepare_metadata({{"other", 1}})), tavlo_core::TypeError);
  // An expiry beyond the year 9999.
  EXPECT_EQ(tavlo_test::error_text([&] { syncify(strategy->prepare_metadata({{"ttl", "8000y"}})); }),
            "date value out of range");
  EXPECT_EQ(tavlo_test::error_text([&] { syncify(strategy->prepare_metadata({{"ttl", "20000y"}})); }),
            "date value out of range");
}

TEST(TTLStrategy, PassDeletesEntriesThatExpiredBeforeNow) {
  auto store = tavlo_datastore::data_store::InMemoryDataStore::create();
  store->with_fulltext();
  syncify(store->fulltext()->create(std::vector<Chunk>{
      // Deletes only entries whose expiry is before now. "past" (09.249999) and "whole-second"
      // (09) go. "now" (equal) and "later" stay. "never" has no expiry and "doc" is not a cache
      // entry, so both stay.
      entry("past", {{"expire_at", "2025-03-01T14:05:09.249999"}}),
      entry("now", {{"expire_at", "2025-03-01T14:05:09.250000"}}),
      entry("whole-second", {{"expire_at", "2025-03-01T14:05:09"}}),
      entry("later", {{"expire_at", "2025-03-01T14:05:10"}}),
      entry("never"),
      Chunk{.id = "doc", .content = "application data"},
  }));
  auto ids = [&] {
    std::vector<std::string> out;
    for (const Chunk& c : syncify(store->fulltext()->retrieve())) out.push_back(c.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto strategy = std::make_shared<FixedClockTTL>(60);
  syncify(strategy->evict(store));
  EXPECT_EQ(ids(), (std::vector<std::string>{"doc", "later", "never", "now"}));
  // One microsecond later, "now" has expired as well and is deleted on the second pass.
  strategy->at += std::chrono::microseconds(1);
  syncify(strategy->evict(store));
  EXPECT_EQ(ids(), (std::vector<std::string>{"doc", "later", "never"}));
}

TEST(TTLStrategy, PassSendsOneLessThanDelete) {
  auto store = FakeEntryStore::create({entry("a")});
  auto strategy = std::make_shared<FixedClockTTL>(60);
  syncify(strategy->evict(store));
  // No retrieve and no size query: a store that declares EXISTS gets a single filtered delete.
  EXPECT_TRUE(store->records->limits.empty());
  EXPECT_TRUE(store->records->size_filters.empty());
  ASSERT_EQ(store->records->delete_filters.size(), 1u);
  // Cache entries alone: "original_key" exists, and the expiry is before now.
  const auto* tree = std::get_if<filters::QueryFilter>(&*store->records->delete_filters[0]);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->condition(), filters::FilterCondition::AND);
  ASSERT_EQ(tree->filters().size(), 2u);
  const auto& entries = std::get<filters::FilterClause>(tree->filters()[0]);
  EXPECT_EQ(entries.key(), "metadata.original_key");
  EXPECT_EQ(entries.op(), filters::FilterOperator::EXISTS);
  const auto& clause = std::get<filters::FilterClause>(tree->filters()[1]);
  EXPECT_EQ(clause.key(), "metadata.expire_at");
  EXPECT_EQ(clause.op(), filters::FilterOperator::LT);
  // The bound is the strategy's `now` as local text with microseconds.
  EXPECT_EQ(clause.value(), json::value("2025-03-01T14:05:09.250000"));
}

// A store whose capability cannot select entries (no EXISTS) has its records read and
// only the expired entries deleted: an application's record with an expiry of its own
// stays, as do entries not yet expired and entries without an expiry.
TEST(TTLStrategy, PassReadsWhereTheStoreCannotSelectEntries) {
  const std::vector<Chunk> chunks = {
      Chunk{.id = "doc1", .content = "application data", .metadata = {{"expire_at", "2000-01-01T00:00:00"}}},
      entry("old", {{"expire_at", "2025-03-01T14:05:09"}}), entry("new", {{"expire_at", "2025-03-01T14:05:10"}}),
      entry("never")};
  auto store = FakeEntryStore::create(chunks, false);
  auto strategy = std::make_shared<FixedClockTTL>(60);
  syncify(strategy->evict(store));
  // Only "old" (09 < 09.25) is deleted, by an IN on its id. "doc1" has expired but has no
  // original_key, "new" expires later and "never" has no expiry.
  EXPECT_EQ(store->records->deletes, (std::vector<std::vector<std::string>>{{"old"}}));
  EXPECT_EQ(store->records->ids(), (std::vector<std::string>{"doc1", "new", "never"}));
}

TEST(TTLStrategy, PassOverOlderVectorStores) {
  auto strategy = std::make_shared<FixedClockTTL>(60);
  auto cache_store = CacheVectorStore::create();
  syncify(strategy->evict(cache_store));
  ASSERT_EQ(cache_store->expired_calls.size(), 1u);
  EXPECT_EQ(cache_store->expired_calls[0].first, strategy->at);
  // The older interface gets the strategy's now and a max_size of 10000.
  EXPECT_EQ(cache_store->expired_calls[0].second, 10000);

  EXPECT_EQ(tavlo_test::error_text([&] { syncify(strategy->evict(PlainVectorStore::create())); }),
            "'PlainVectorStore' object has no attribute 'delete_expired_entries'");
  // The in-memory store was never given with_fulltext(), so no fulltext capability is registered
  // and the pass throws.
  EXPECT_THROW(syncify(strategy->evict(tavlo_datastore::data_store::InMemoryDataStore::create())),
               tavlo_datastore::data_store::NotRegisteredException);
}

}  // namespace
