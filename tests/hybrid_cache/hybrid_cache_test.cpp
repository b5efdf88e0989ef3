// The hybrid-cache base (delegation order to the key matcher and the hooks), the exact
// and fuzzy matchers, and the in-memory cache.

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hybrid_cache/support.hpp"
#include "tavlo_datastore/cache/hybrid_cache/in_memory_hybrid_cache.hpp"
#include "tavlo_datastore/cache/hybrid_cache/key_matcher.hpp"

namespace tavlo_test {
namespace {

namespace json = boost::json;
using tavlo_datastore::DatastoreNotImplementedError;
using tavlo_datastore::DatastoreValueError;

// Hooks that record their calls; `_retrieve` answers "value of <key>".
class RecordingCache : public hc::BaseHybridCache {
 public:
  // The log is shared with the matcher in both fixtures, so one list records matcher calls and
  // hook calls in the order they happened.
  RecordingCache(std::shared_ptr<km::BaseKeyMatcher> matcher, std::shared_ptr<std::vector<std::string>> log)
      : BaseHybridCache(std::move(matcher)), log_(std::move(log)) {}

  // Always answers the fixed pair "a", "b", so a test can check that the base passes this listing
  // unchanged to a matcher that needs all keys.
  tavlo_core::Task<km::KeySet> retrieve_all_keys() override {
    log_->push_back("retrieve_all_keys");
    co_return km::KeySet{"a", "b"};
  }
  tavlo_core::Task<void> _clear() override {
    log_->push_back("_clear");
    co_return;
  }
  // Logs the time to live as the base already converted it to whole seconds, or "none", so the
  // store cases can compare the converted number directly.
  tavlo_core::Task<void> _store(std::string key, json::value value, std::optional<std::int64_t> ttl) override {
    log_->push_back("_store " + key + " " + json::serialize(value) + " " + (ttl ? std::to_string(*ttl) : "none"));
    co_return;
  }
  // The key "null" yields a stored JSON null, which lets a test check that the base turns a stored
  // null into a miss.
  tavlo_core::Task<hc::StoredValue> _retrieve(std::string key) override {
    log_->push_back("_retrieve " + key);
    if (key == "null") co_return std::make_shared<const json::value>(nullptr);
    co_return std::make_shared<const json::value>("value of " + key);
  }
  // A single key and a list log differently, for example "_delete k" and "_delete [a,b]", so the
  // log shows which form reached the hook.
  tavlo_core::Task<void> _delete(km::KeyOrKeys key) override {
    log_->push_back("_delete " + describe(key));
    co_return;
  }

 private:
  std::shared_ptr<std::vector<std::string>> log_;
};

// Calls up to the base's hook bodies.
class UpCallingCache : public RecordingCache {
 public:
  using RecordingCache::RecordingCache;
  // Each override returns the base's own body unchanged, so calling a hook reaches the behaviour
  // BaseHybridCache gives when a cache does not override it.
  tavlo_core::Task<km::KeySet> retrieve_all_keys() override { return BaseHybridCache::retrieve_all_keys(); }
  tavlo_core::Task<void> _clear() override { return BaseHybridCache::_clear(); }
  tavlo_core::Task<void> _store(std::string k, json::value v, std::optional<std::int64_t> t) override {
    return BaseHybridCache::_store(std::move(k), std::move(v), t);
  }
  tavlo_core::Task<hc::StoredValue> _retrieve(std::string k) override { return BaseHybridCache::_retrieve(std::move(k)); }
  tavlo_core::Task<void> _delete(km::KeyOrKeys k) override { return BaseHybridCache::_delete(std::move(k)); }
};

struct Fixture {
  // With default_matcher the cache gets nullptr, so the base picks its own matcher; the recording
  // matcher is still built, but nothing calls it.
  explicit Fixture(bool all_keys, bool default_matcher = false)
      : log(std::make_shared<std::vector<std::string>>()),
        matcher(std::make_shared<RecordingMatcher>(log, all_keys)),
        cache(std::make_shared<RecordingCache>(default_matcher ? nullptr : matcher, log)) {}
  std::shared_ptr<std::vector<std::string>> log;
  std::shared_ptr<RecordingMatcher> matcher;
  std::shared_ptr<RecordingCache> cache;
};

using Log = std::vector<std::string>;

TEST(BaseHybridCache, LookupPaths) {
  {
    SCOPED_TRACE("no matcher given: exact, the requested key read directly");
    Fixture f(true, /*default_matcher=*/true);
    // With no matcher given, the base installs an ExactKeyMatcher, and a lookup goes straight to
    // _retrieve without listing the keys first.
    EXPECT_NE(dynamic_cast<km::ExactKeyMatcher*>(f.cache->key_matcher().get()), nullptr);
    auto value = run(f.cache->retrieve("k"));
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, json::value("value of k"));
    EXPECT_EQ(*f.log, Log({"_retrieve k"}));
  }
  {
    SCOPED_TRACE("all keys, the matcher answers none: nothing read");
    // A matcher that needs all keys makes the base list them first and hand them over; its none
    // answer stops the lookup before any read.
    Fixture f(true);
    EXPECT_EQ(run(f.cache->retrieve("k")), std::nullopt);
    EXPECT_EQ(*f.log, Log({"retrieve_all_keys", "matcher.retrieve k"}));
    EXPECT_EQ(f.matcher->last_cached_keys, km::KeySet({"a", "b"}));
  }
  {
    SCOPED_TRACE("all keys, the matcher answers another key: that key is read");
    Fixture f(true);
    // The matcher's answer replaces the requested key, so _retrieve reads "b" even though "k" was
    // asked for.
    f.matcher->answer = "b";
    auto value = run(f.cache->retrieve("k"));
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, json::value("value of b"));
    EXPECT_EQ(*f.log, Log({"retrieve_all_keys", "matcher.retrieve k", "_retrieve b"}));
  }
  {
    SCOPED_TRACE("a stored null reads as a miss");
    Fixture f(false);
    EXPECT_EQ(run(f.cache->retrieve("null")), std::nullopt);
  }
}

// The time to live is converted before the matcher is told, so a bad value throws with an empty
// log. Traced cases: "1h" gives 3600, " 2M " gives 120 with its blanks trimmed, and both 0 and "0"
// pass 0, not none.
TEST(BaseHybridCache, StoreConvertsTheTimeToLiveAfterTellingNobody) {
  struct Case {
    std::optional<hc::Ttl> ttl;
    std::string passed;  // the third argument of _store, or "error"
  };
  const std::vector<Case> cases = {
      {std::nullopt, "none"},     {hc::Ttl(0), "0"},          {hc::Ttl(std::string("0")), "0"},
      {hc::Ttl(60), "60"},        {hc::Ttl("1h"), "3600"},    {hc::Ttl(" 2M "), "120"},
      {hc::Ttl(-1), "error"},     {hc::Ttl("-5"), "error"},   {hc::Ttl("1x"), "error"},
      {hc::Ttl(""), "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.passed);
    Fixture f(false);
    if (c.passed == "error") {
      EXPECT_THROW(run(f.cache->store("k", 1, c.ttl)), DatastoreValueError);
      EXPECT_TRUE(f.log->empty());
    } else {
      run(f.cache->store("k", 1, c.ttl));
      // The matcher hears of the store before the _store hook writes.
      EXPECT_EQ(*f.log, Log({"matcher.store k", "_store k 1 " + c.passed}));
    }
  }
}

// For a key, a list and an empty list alike, and for clear, the matcher is told first and the hook
// runs after it.
TEST(BaseHybridCache, DeleteClearAndFailures) {
  Fixture f(false);
  run(f.cache->delete_("k"));
  run(f.cache->delete_(std::vector<std::string>{"a", "b"}));
  run(f.cache->delete_(std::vector<std::string>{}));
  run(f.cache->clear());
  EXPECT_EQ(*f.log, Log({"matcher.delete k", "_delete k", "matcher.delete [a,b]", "_delete [a,b]", "matcher.delete []",
                         "_delete []", "matcher.clear", "_clear"}));

  // A failing matcher store: nothing is written.
  f.log->clear();
  // A failure in the matcher propagates as DatastoreRuntimeError, and _store never runs.
  f.matcher->fail_store = true;
  EXPECT_THROW(run(f.cache->store("k", 1)), tavlo_datastore::DatastoreRuntimeError);
  EXPECT_EQ(*f.log, Log({"matcher.store k"}));
}

// Every hook body the base provides throws DatastoreNotImplementedError with the same message.
TEST(BaseHybridCache, TheBaseHookBodiesAreNotImplemented) {
  auto log = std::make_shared<std::vector<std::string>>();
  auto cache = std::make_shared<UpCallingCache>(std::make_shared<RecordingMatcher>(log, true), log);
  const std::string message = "This datastore operation is not implemented. Use a datastore that supports it.";
  auto expect = [&](auto&& call) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const DatastoreNotImplementedError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  };
  expect([&] { run(cache->retrieve_all_keys()); });
  expect([&] { run(cache->_clear()); });
  expect([&] { run(cache->_store("k", 1, std::nullopt)); });
  expect([&] { run(cache->_retrieve("k")); });
  expect([&] { run(cache->_delete(km::KeyOrKeys("k"))); });
}

// ---- matchers -------------------------------------------------------------------------

TEST(KeyMatchers, ExactAndFuzzyAnswers) {
  // The allowed edits are the ratio times the requested key's length, rounded down: 20 × 0.05 = 1,
  // 19 × 0.05 = 0.95 gives 0, 40 × 0.05 = 2.
  const std::string k20 = "abcdefghijklmnopqrst";  // 20 characters: one edit allowed
  const std::string k19 = k20.substr(0, 19);        // bound 0.95: none
  const std::string k40 = k20 + k20;                 // two edits
  struct Case {
    std::string label;
    double ratio;  // < 0: the exact matcher
    std::string key;
    km::KeySet held;
    std::optional<std::string> expected;
  };
  // In the code-point case, the key has 20 code points, so one edit is allowed and é to e counts
  // as one. Measured in bytes, that change is two edits. For "ab" against "wxyz", the bound is 2 ×
  // 1.0 = 2, but the distance is 4.
  const std::vector<Case> cases = {
      {"exact: present", -1, "Key", {"Key", "key"}, "Key"},
      {"exact: case differs", -1, "KEY", {"Key", "key"}, std::nullopt},
      {"exact: empty set", -1, "k", {}, std::nullopt},
      {"fuzzy: empty set", 0.05, "k", {}, std::nullopt},
      {"fuzzy: identical key", 0.05, "short", {"shore", "short"}, "short"},
      {"fuzzy: 20 characters, one substitution", 0.05, k20, {"abcdefghijklmnopqrsX"}, "abcdefghijklmnopqrsX"},
      {"fuzzy: 20 characters, two edits", 0.05, k20, {"abcdefghijklmnopqrXY"}, std::nullopt},
      {"fuzzy: 19 characters, one substitution", 0.05, k19, {"abcdefghijklmnopqrX"}, std::nullopt},
      {"fuzzy: 40 characters, two edits", 0.05, k40, {k40.substr(0, 38) + "XY"}, k40.substr(0, 38) + "XY"},
      {"fuzzy: the nearest of several", 0.05, k40, {k40.substr(0, 38) + "XY", k40.substr(0, 39) + "X"},
       k40.substr(0, 39) + "X"},
      {"fuzzy: code points, not bytes", 0.05, k19 + "\u00e9", {k19 + "e"}, k19 + "e"},
      {"fuzzy: ratio 0 needs the same key", 0.0, "abcdef", {"abcdeX"}, std::nullopt},
      {"fuzzy: ratio 1 takes any key no longer", 1.0, "abc", {"xyz"}, "xyz"},
      {"fuzzy: ratio 1, a longer key beyond the length", 1.0, "ab", {"wxyz"}, std::nullopt},
      {"fuzzy: the bound follows the requested key", 0.05, "abc", {"abc" + k40}, std::nullopt},
      {"fuzzy: the empty key matches only itself", 0.05, "", {"a"}, std::nullopt},
      {"fuzzy: the empty key held", 0.05, "", {"a", ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::shared_ptr<km::BaseKeyMatcher> matcher;
    if (c.ratio < 0) {
      matcher = std::make_shared<km::ExactKeyMatcher>();
    } else {
      matcher = std::make_shared<km::FuzzyKeyMatcher>(c.ratio);
    }
    EXPECT_EQ(run(matcher->retrieve(c.key, c.held)), c.expected);
  }
  // Only the fuzzy matcher asks the cache to list every key; its default ratio is 0.05.
  EXPECT_FALSE(km::ExactKeyMatcher().requires_all_keys());
  EXPECT_TRUE(km::FuzzyKeyMatcher().requires_all_keys());
  EXPECT_EQ(km::FuzzyKeyMatcher().max_distance_ratio(), 0.05);
}

// All three held keys are one substitution away, and the answer is whichever the KeySet yields
// first when iterated.
TEST(KeyMatchers, FuzzyTiesGoToTheFirstMet) {
  const std::string key = "abcdefghijklmnopqrst";
  km::KeySet held{"abcdefghijklmnopqrsX", "abcdefghijklmnopqrsY", "abcdefghijklmnopqrsZ"};
  const std::string first = *held.begin();
  EXPECT_EQ(run(km::FuzzyKeyMatcher().retrieve(key, held)), first);
}

// The constructor refuses NaN and infinity along with values just outside 0 to 1; the bounds 0 and
// 1 themselves are accepted.
TEST(KeyMatchers, FuzzyRatioOutsideZeroToOneIsRefused) {
  for (double ratio : {-0.01, 1.01, std::nan(""), std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(ratio);
    try {
      km::FuzzyKeyMatcher matcher(ratio);
      ADD_FAILURE() << "accepted";
    } catch (const DatastoreValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Fuzzy distance ratio must be between 0 and 1. Correct the value and retry.");
    }
  }
  EXPECT_NO_THROW(km::FuzzyKeyMatcher(0.0));
  EXPECT_NO_THROW(km::FuzzyKeyMatcher(1.0));
}

// The store, delete and clear calls of both matchers keep no state: deleting a key never stored
// does not fail, and after clear a lookup still finds "k" in the set passed in.
TEST(KeyMatchers, StoreDeleteAndClearKeepNothing) {
  std::vector<std::shared_ptr<km::BaseKeyMatcher>> matchers{std::make_shared<km::ExactKeyMatcher>(),
                                                            std::make_shared<km::FuzzyKeyMatcher>()};
  for (auto& m : matchers) {
    run(m->store("k"));
    run(m->delete_(km::KeyOrKeys("never stored")));
    run(m->delete_(km::KeyOrKeys(std::vector<std::string>{"a", "b"})));
    run(m->clear());
    EXPECT_EQ(run(m->retrieve("k", {"k"})), "k");
  }
}

// ---- the in-memory cache --------------------------------------------------------------

class ClockedInMemoryCache : public hc::InMemoryHybridCache {
 public:
  // The overridden now() lets the expiry tests set the time by hand, starting at 1000 seconds.
  explicit ClockedInMemoryCache(std::shared_ptr<km::BaseKeyMatcher> matcher) : InMemoryHybridCache(std::move(matcher)) {}
  double now() const override { return clock; }
  double clock = 1000.0;
};

struct MemoryFixture {
  explicit MemoryFixture(bool all_keys = false)
      : log(std::make_shared<std::vector<std::string>>()),
        matcher(std::make_shared<RecordingMatcher>(log, all_keys)),
        cache(std::make_shared<ClockedInMemoryCache>(matcher)) {}
  std::shared_ptr<std::vector<std::string>> log;
  std::shared_ptr<RecordingMatcher> matcher;
  std::shared_ptr<ClockedInMemoryCache> cache;
};

// At clock 1000, "1m" sets the expiry to 1060. A time to live of 0 sets no expiry at all, so that
// entry lasts forever like one stored without a time to live.
TEST(InMemoryHybridCache, ExpiryIsStrictlyLaterAndRemovesThroughTheMatcher) {
  MemoryFixture f;
  run(f.cache->store("forever", "a"));
  run(f.cache->store("zero", "b", hc::Ttl(0)));
  run(f.cache->store("minute", "c", hc::Ttl("1m")));
  EXPECT_EQ(f.cache->in_memory_cache().at("minute").expire_time, 1060.0);
  EXPECT_FALSE(f.cache->in_memory_cache().at("zero").expire_time);

  f.cache->clock = 1059.5;
  ASSERT_TRUE(run(f.cache->_retrieve("minute")));
  f.log->clear();
  // A read at exactly the expiry time counts as expired: the entry is erased, and the matcher is
  // told through delete.
  f.cache->clock = 1060.0;  // equal: expired
  EXPECT_EQ(run(f.cache->_retrieve("minute")), nullptr);
  EXPECT_EQ(*f.log, Log({"matcher.delete minute"}));
  EXPECT_FALSE(f.cache->in_memory_cache().contains("minute"));

  // A missing key: a miss, the matcher not told.
  f.log->clear();
  EXPECT_EQ(run(f.cache->_retrieve("missing")), nullptr);
  EXPECT_TRUE(f.log->empty());

  // Entries stored with no time to live or with 0 still answer at any later time.
  f.cache->clock = 1e12;
  EXPECT_EQ(*run(f.cache->_retrieve("forever")), json::value("a"));
  EXPECT_EQ(*run(f.cache->_retrieve("zero")), json::value("b"));
}

// Entries stored at 1000 with ttl 10 expire at 1010, and the one with ttl 100 at 1100. Listing at
// 1050 drops both old entries and tells the matcher about each; the log is sorted because the test
// does not fix the order of the deletes.
TEST(InMemoryHybridCache, ListingAnswersTheLiveKeysAndDropsTheExpired) {
  MemoryFixture f;
  EXPECT_TRUE(run(f.cache->retrieve_all_keys()).empty());
  EXPECT_TRUE(f.log->empty());
  run(f.cache->store("live", 1));
  run(f.cache->store("old1", 2, hc::Ttl(10)));
  run(f.cache->store("old2", 3, hc::Ttl(10)));
  run(f.cache->store("later", 4, hc::Ttl(100)));
  f.log->clear();
  f.cache->clock += 50;
  EXPECT_EQ(run(f.cache->retrieve_all_keys()), km::KeySet({"live", "later"}));
  std::sort(f.log->begin(), f.log->end());
  EXPECT_EQ(*f.log, Log({"matcher.delete old1", "matcher.delete old2"}));
  EXPECT_EQ(f.cache->in_memory_cache().size(), 2u);
}

TEST(InMemoryHybridCache, ValuesAreSharedAndReplacedWhole) {
  MemoryFixture f;
  run(f.cache->store("k", json::object{{"a", 1}}, hc::Ttl(10)));
  auto first = run(f.cache->_retrieve("k"));
  auto second = run(f.cache->_retrieve("k"));
  ASSERT_TRUE(first);
  // Both reads hand out the same stored object, so anyone holding a result shares it with the
  // cache.
  EXPECT_EQ(first.get(), second.get());  // the same object, not a copy

  // A store without a time to live makes the key permanent.
  run(f.cache->store("k", "new"));
  f.cache->clock += 100;
  EXPECT_EQ(*run(f.cache->retrieve("k")), json::value("new"));

  // A stored null reads as a miss.
  run(f.cache->store("n", nullptr));
  // The null entry stays stored, since it appears in the listing below, but a read of it answers
  // none.
  EXPECT_EQ(run(f.cache->retrieve("n")), std::nullopt);

  // Deletes of present and absent keys, an empty list, then clear.
  run(f.cache->store("a", 1));
  run(f.cache->store("b", 2));
  // A list may mix present and absent keys; the absent one is ignored.
  run(f.cache->delete_(std::vector<std::string>{"a", "absent"}));
  run(f.cache->delete_(std::vector<std::string>{}));
  EXPECT_EQ(run(f.cache->retrieve_all_keys()), km::KeySet({"k", "n", "b"}));
  run(f.cache->clear());
  EXPECT_TRUE(run(f.cache->retrieve_all_keys()).empty());
  EXPECT_EQ(run(f.cache->retrieve("b")), std::nullopt);
}

// A store of the key while the matcher is told of its expiry keeps the new entry.
class StoringDuringDeleteMatcher : public km::ExactKeyMatcher {
 public:
  // Held weakly, because the cache already holds the matcher, so the matcher does not hold the
  // cache in turn.
  std::weak_ptr<hc::BaseHybridCache> cache;
  tavlo_core::Task<void> delete_(km::KeyOrKeys) override {
    // Writes a new permanent entry under "k" while the cache is still removing the expired one.
    if (auto c = cache.lock()) co_await c->_store("k", "fresh", std::nullopt);
  }
};

TEST(InMemoryHybridCache, AnEntryStoredAgainDuringTheExpiryRemovalStays) {
  auto matcher = std::make_shared<StoringDuringDeleteMatcher>();
  auto cache = std::make_shared<ClockedInMemoryCache>(matcher);
  run(cache->store("k", "old", hc::Ttl(1)));
  cache->clock += 5;
  // Hooked up only after the store, so the only call that writes is the delete that the expiry
  // triggers.
  matcher->cache = cache;
  // The read that found "k" expired still answers a miss; the next read shows the cache kept the
  // entry written during removal.
  EXPECT_EQ(run(cache->_retrieve("k")), nullptr);
  matcher->cache.reset();
  auto value = run(cache->_retrieve("k"));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, json::value("fresh"));
}

TEST(InMemoryHybridCache, FuzzyLookupThroughTheCache) {
  auto cache = hc::InMemoryHybridCache::create(std::make_shared<km::FuzzyKeyMatcher>());
  // The stored question is 29 characters, so 29 × 0.05 rounds down to one edit; "france" differs
  // by one letter, while "Spain" needs far more edits.
  run(cache->store("what is the capital of France", "Paris"));
  auto value = run(cache->retrieve("what is the capital of france"));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, json::value("Paris"));
  EXPECT_EQ(run(cache->retrieve("what is the capital of Spain")), std::nullopt);
}

}  // namespace
}  // namespace tavlo_test
