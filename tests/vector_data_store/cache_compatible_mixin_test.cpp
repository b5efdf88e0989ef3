// The cache mixin: the entry store_cache hands to the store (reserved entries first,
// the caller's after, reserved caller keys refused before anything is stored), the
// named-argument forms of the matchings, the hooks' own bodies, and a store kept
// alive while store_cache runs.
#include "tavlo_datastore/vector_data_store/mixin/cache_compatible_mixin.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/vector_data_store/vector_data_store.hpp"

namespace {

namespace json = boost::json;
namespace vds = tavlo_datastore::vector_data_store;
namespace mixin = tavlo_datastore::vector_data_store::mixin;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_core::Task;
using tavlo_datastore::DatastoreNotImplementedError;
using tavlo_datastore::DatastoreValueError;
using Ids = std::vector<std::string>;

// One call to the _store_cache hook as received: the key, the value, and the metadata that
// store_cache built.
struct StoredEntry {
  std::string key;
  json::value value;
  json::object metadata;
};

// A vector store with the mixin that records what its cache hooks receive.
class RecordingCacheStore : public vds::BaseVectorDataStore, public mixin::CacheCompatibleMixin {
 public:
  // Instances come from create through make, which supplies the ConstructionKey, so the
  // shared_from_this call in _store_cache has an owning pointer to work from.
  static std::shared_ptr<RecordingCacheStore> create() { return make<RecordingCacheStore>(); }
  explicit RecordingCacheStore(ConstructionKey key) : BaseVectorDataStore(key) {}

  // Each hook appends its arguments to these vectors in call order, and the tests read them
  // afterwards to see what the mixin passed on.
  std::vector<StoredEntry> stored;
  std::vector<mixin::ExactMatchOptions> exact;
  std::vector<mixin::FuzzyMatchOptions> fuzzy;
  std::vector<mixin::SemanticMatchOptions> semantic;
  std::vector<std::pair<Ids, std::optional<json::object>>> deleted_by_key;

  // Call the mixin's own hook bodies with a qualified name, bypassing the overrides, so the test
  // can check that those bodies raise the not-implemented error.
  Task<json::value> mixin_fuzzy_body() { return mixin::CacheCompatibleMixin::do_fuzzy_match("k", {}); }
  Task<void> mixin_store_body() { return mixin::CacheCompatibleMixin::_store_cache("k", 1, {}); }

 protected:
  // The store's five required operations are stubbed with empty results, since only the cache
  // hooks are exercised here.
  Task<std::vector<Chunk>> do_query(std::string, vds::QueryArgs) override { co_return std::vector<Chunk>{}; }
  Task<std::vector<Chunk>> do_query_by_id(Ids) override { co_return std::vector<Chunk>{}; }
  Task<Ids> do_add_chunks(std::vector<Chunk>, vds::Kwargs) override { co_return Ids{}; }
  Task<void> do_delete_chunks(vds::Kwargs) override { co_return; }
  Task<void> do_delete_chunks_by_ids(Ids, vds::Kwargs) override { co_return; }

  // Takes a strong reference to itself before suspending, so the store outlives the wait even when
  // the caller drops its last pointer; the push_back after the sleep is the write that would
  // otherwise touch freed memory.
  Task<void> _store_cache(std::string key, json::value value, json::object metadata) override {
    auto self = shared_from_this();
    co_await tavlo_core::sleep_for(std::chrono::milliseconds(1));
    stored.push_back({std::move(key), std::move(value), std::move(metadata)});
  }
  // Returns "hit" so the test can see that exact_match hands the hook's result back to the caller.
  Task<json::value> do_exact_match(std::string, mixin::ExactMatchOptions options) override {
    exact.push_back(std::move(options));
    co_return json::value("hit");
  }
  Task<json::value> do_fuzzy_match(std::string, mixin::FuzzyMatchOptions options) override {
    fuzzy.push_back(std::move(options));
    co_return json::value();
  }
  Task<json::value> do_semantic_match(std::string, mixin::SemanticMatchOptions options) override {
    semantic.push_back(std::move(options));
    co_return json::value();
  }
  Task<void> do_delete_expired_entries(std::chrono::system_clock::time_point, std::int64_t) override { co_return; }
  Task<void> do_delete_least_frequently_used_entries(std::int64_t) override { co_return; }
  Task<void> do_delete_least_recently_used_entries(std::int64_t) override { co_return; }
  // Records the keys and the optional metadata filter exactly as delete_entries_by_key forwards
  // them.
  Task<void> do_delete_entries_by_key(Ids keys, std::optional<json::object> metadata) override {
    deleted_by_key.emplace_back(std::move(keys), std::move(metadata));
    co_return;
  }
};

// Implements every mixin hook except do_semantic_match, and stays abstract, so that hook is pure
// in the mixin.
class WithoutSemanticMatch : public mixin::CacheCompatibleMixin {
 protected:
  Task<void> _store_cache(std::string, json::value, json::object) override { co_return; }
  Task<json::value> do_exact_match(std::string, mixin::ExactMatchOptions) override { co_return json::value(); }
  Task<json::value> do_fuzzy_match(std::string, mixin::FuzzyMatchOptions) override { co_return json::value(); }
  Task<void> do_delete_expired_entries(std::chrono::system_clock::time_point, std::int64_t) override { co_return; }
  Task<void> do_delete_least_frequently_used_entries(std::int64_t) override { co_return; }
  Task<void> do_delete_least_recently_used_entries(std::int64_t) override { co_return; }
  Task<void> do_delete_entries_by_key(Ids, std::optional<json::object>) override { co_return; }
};
// The mixin alone is abstract, leaving out one hook keeps a class abstract, and
// RecordingCacheStore, which overrides all the cache hooks and the five store operations, is
// concrete.
static_assert(std::is_abstract_v<mixin::CacheCompatibleMixin>);
static_assert(std::is_abstract_v<WithoutSemanticMatch>);
static_assert(!std::is_abstract_v<RecordingCacheStore>);

// json::object iterates in insertion order, so this list shows the order in which store_cache
// placed the entries.
std::vector<std::string> keys_of(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : o) keys.emplace_back(k);
  return keys;
}

TEST(CacheCompatibleMixin, StoreCacheBuildsTheEntry) {
  auto store = RecordingCacheStore::create();
  // before and after bracket the calls; string comparison matches time order because isoformat
  // writes fixed-width fields from the year down.
  const std::string before = tavlo_datastore::internal::py_local_isoformat(std::chrono::system_clock::now());
  // Leaving metadata out and passing an empty object both give only the three reserved entries.
  syncify(store->store_cache("k1", "v1"));
  syncify(store->store_cache("k2", "v2", json::object{}));
  // "Original_key" differs in case from the reserved "original_key", so it is not refused and is
  // kept after the reserved entries; the caller's object must come back unchanged, as checked
  // below.
  json::object caller{{"source", "web"}, {"Original_key", "kept"}, {"ttl", 5}};
  const json::object caller_before = caller;
  syncify(store->store_cache("k3", json::value{{"a", 1}}, caller));
  const std::string after = tavlo_datastore::internal::py_local_isoformat(std::chrono::system_clock::now());

  ASSERT_EQ(store->stored.size(), 3u);
  const std::vector<std::string> reserved{"original_key", "cache_value", "cache_created"};
  EXPECT_EQ(keys_of(store->stored[0].metadata), reserved);
  EXPECT_EQ(keys_of(store->stored[1].metadata), reserved);
  EXPECT_EQ(keys_of(store->stored[2].metadata),
            (std::vector<std::string>{"original_key", "cache_value", "cache_created", "source", "Original_key",
                                      "ttl"}));
  EXPECT_EQ(caller, caller_before);

  const StoredEntry& third = store->stored[2];
  EXPECT_EQ(third.key, "k3");
  EXPECT_EQ(third.value, (json::value{{"a", 1}}));
  EXPECT_EQ(third.metadata.at("original_key"), "k3");
  EXPECT_EQ(third.metadata.at("cache_value"), (json::value{{"a", 1}}));  // a map, unchanged
  // The local time of storing, as isoformat() writes it: within the texts taken
  // around the calls, and in its form.
  for (const StoredEntry& e : store->stored) {
    const std::string created(e.metadata.at("cache_created").as_string());
    EXPECT_LE(before, created);
    EXPECT_LE(created, after);
    // isoformat leaves out the fraction when the microseconds are zero, giving 19 characters such
    // as "2024-05-01T12:00:00"; otherwise ".ffffff" makes 26. With no offset written, the text is
    // a naive local time.
    EXPECT_TRUE(created.size() == 19 || created.size() == 26) << created;
    EXPECT_EQ(created[10], 'T');
  }
}

TEST(CacheCompatibleMixin, ReservedCallerKeysAreRefused) {
  struct Case {
    json::object metadata;
    std::string names;
  };
  // The message lists the reserved keys found in the fixed order original_key, cache_value,
  // cache_created, not in the caller's insertion order, as the second case shows with a plain "x"
  // mixed in.
  const std::vector<Case> cases = {
      {{{"cache_value", 1}}, "['cache_value']"},
      {{{"cache_created", "x"}, {"x", 1}, {"cache_value", 2}, {"original_key", "k"}},
       "['original_key', 'cache_value', 'cache_created']"},
      {{{"cache_created", "2020-01-01T00:00:00"}}, "['cache_created']"},
  };
  auto store = RecordingCacheStore::create();
  for (const Case& c : cases) {
    try {
      syncify(store->store_cache("k", "v", c.metadata));
      ADD_FAILURE() << "stored " << json::serialize(c.metadata);
    } catch (const DatastoreValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Metadata keys " + c.names + " are reserved for default metadata. Correct the value and retry.");
    }
  }
  // Nothing was stored, because each refusal happens before the hook is called.
  EXPECT_TRUE(store->stored.empty());
}

TEST(CacheCompatibleMixin, NamedArgumentFormsOfTheMatchings) {
  auto store = RecordingCacheStore::create();
  json::object exact{{"metadata", {{"tenant", "a"}}}};
  // Named arguments arrive as a json object and are unpacked into the matching's options.
  EXPECT_EQ(syncify(store->exact_match("k", exact)), "hit");
  // An empty object leaves max_distance at its default of 2; a null metadata becomes an empty
  // optional.
  json::object fuzzy_defaults;
  syncify(store->fuzzy_match("k", fuzzy_defaults));
  json::object fuzzy{{"max_distance", 1}, {"metadata", nullptr}};
  syncify(store->fuzzy_match("k", fuzzy));
  json::object semantic{{"min_similarity", 0.5}};
  syncify(store->semantic_match("k", semantic));
  // An integer min_similarity is accepted and widened to 1.0.
  json::object semantic_int{{"min_similarity", 1}};
  syncify(store->semantic_match("k", semantic_int));

  ASSERT_EQ(store->exact.size(), 1u);
  EXPECT_EQ(store->exact[0].metadata, (json::object{{"tenant", "a"}}));
  ASSERT_EQ(store->fuzzy.size(), 2u);
  EXPECT_EQ(store->fuzzy[0].max_distance, 2);
  EXPECT_EQ(store->fuzzy[1].max_distance, 1);
  EXPECT_FALSE(store->fuzzy[1].metadata.has_value());
  ASSERT_EQ(store->semantic.size(), 2u);
  EXPECT_EQ(store->semantic[0].min_similarity, 0.5);
  EXPECT_EQ(store->semantic[1].min_similarity, 1.0);

  // A name the operation does not take, or a value of another kind, is the call's
  // argument error; the hook is not reached.
  struct Refusal {
    std::string operation;
    json::object kwargs;
    std::string message;
  };
  // Each message uses Python's argument-error wording, prefixed with the store's class name and
  // the public method.
  const std::vector<Refusal> refusals = {
      {"exact", {{"max_distance", 2}},
       "RecordingCacheStore.exact_match() got an unexpected keyword argument 'max_distance'"},
      {"fuzzy", {{"min_similarity", 0.2}},
       "RecordingCacheStore.fuzzy_match() got an unexpected keyword argument 'min_similarity'"},
      {"fuzzy", {{"max_distance", "2"}},
       "RecordingCacheStore.fuzzy_match() argument 'max_distance' must be int, not str"},
      {"semantic", {{"metadata", "x"}},
       "RecordingCacheStore.semantic_match() argument 'metadata' must be dict or None, not str"},
  };
  for (const Refusal& r : refusals) {
    try {
      if (r.operation == "exact") syncify(store->exact_match("k", r.kwargs));
      if (r.operation == "fuzzy") syncify(store->fuzzy_match("k", r.kwargs));
      if (r.operation == "semantic") syncify(store->semantic_match("k", r.kwargs));
      ADD_FAILURE() << r.message;
    } catch (const tavlo_core::TypeError& e) {
      EXPECT_EQ(std::string(e.what()), r.message);
    }
  }
  // Still five calls, one exact, two fuzzy and two semantic, so no refused call reached a hook.
  EXPECT_EQ(store->exact.size() + store->fuzzy.size() + store->semantic.size(), 5u);

  // A single key reaches the hook as a one-element list.
  syncify(store->delete_entries_by_key("one"));
  json::object filter{{"tenant", "a"}};
  syncify(store->delete_entries_by_key(Ids{"a", "b"}, filter));
  ASSERT_EQ(store->deleted_by_key.size(), 2u);
  EXPECT_EQ(store->deleted_by_key[0].first, Ids{"one"});
  EXPECT_EQ(store->deleted_by_key[1].first, (Ids{"a", "b"}));
  EXPECT_EQ(store->deleted_by_key[1].second, filter);
}

TEST(CacheCompatibleMixin, HookBodiesAndLifetime) {
  auto store = RecordingCacheStore::create();
  // The mixin's own hook bodies raise DatastoreNotImplementedError with its default message.
  EXPECT_THROW(syncify(store->mixin_fuzzy_body()), DatastoreNotImplementedError);
  try {
    syncify(store->mixin_store_body());
    ADD_FAILURE();
  } catch (const DatastoreNotImplementedError& e) {
    EXPECT_STREQ(e.what(), "This datastore operation is not implemented. Use a datastore that supports it.");
  }

  // The caller lets the store go while store_cache waits on the hook: the entry still
  // reaches it (AddressSanitizer reports a use after free otherwise).
  std::weak_ptr<RecordingCacheStore> weak = store;
  // body holds the only strong pointer; once s is reset, only the reference taken in _store_cache
  // keeps the store alive until the entry is appended, after which w.lock() fails and the result
  // is 0.
  auto body = [](std::shared_ptr<RecordingCacheStore> s) -> Task<std::size_t> {
    std::weak_ptr<RecordingCacheStore> w = s;
    Task<void> pending = s->store_cache("k", "v");
    s.reset();
    co_await std::move(pending);
    auto still = w.lock();
    co_return still ? still->stored.size() : 0;
  };
  // The store is moved in, so the test keeps only the weak pointer.
  auto task = body(std::move(store));
  EXPECT_EQ(syncify(std::move(task)), 0u);  // the store went away once the entry was stored
  EXPECT_TRUE(weak.expired());
}

}  // namespace
