// The in-memory data store and its fulltext and vector capabilities, built through the
// factory and used through the public capability operations.

#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value_from.hpp>

#include "support/fake_em_invoker.hpp"
#include "support/log_capture.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/exceptions.hpp"
#include "tavlo_datastore/data_store/factory/build_data_store.hpp"
#include "tavlo_datastore/data_store/in_memory.hpp"
#include "tavlo_datastore/encryptor/encryptor.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::core::filters;
using namespace tavlo_datastore::data_store;
using namespace tavlo_datastore::data_store::in_memory;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::DatastoreRuntimeError;
using tavlo_datastore::DatastoreTypeError;
using tavlo_datastore::DatastoreValueError;
using tavlo_test::FakeEMInvoker;
using tavlo_datastore::core::capabilities::RetrieveArgs;
using tavlo_datastore::core::capabilities::RetrieveFuzzyArgs;

// Parses the metadata text and takes it as a JSON object, so malformed JSON or a non-object text
// throws before a chunk exists; the default "{}" gives empty metadata.
Chunk chunk(std::string id, std::string content, std::string metadata_json = "{}") {
  return Chunk{.id = std::move(id), .content = std::move(content), .metadata = json::parse(metadata_json).as_object()};
}

// Keeps the order of the returned chunks, so comparing against a V also checks the order of
// retrieval.
std::vector<std::string> ids_of(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.id);
  return out;
}
// Like ids_of, keeps the result order, so expected lists pin both which chunks came back and in
// what sequence.
std::vector<std::string> contents_of(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.content);
  return out;
}

// Builds through the public factory under the "in-memory/test" name; connection options go nested
// under a "connection" key, and an empty object leaves the config unset. If the factory yields
// another type, the cast gives null and EXPECT_NE only records the failure and returns it.
std::shared_ptr<InMemoryDataStore> build(json::object connection = {}) {
  BuildDataStoreArgs args;
  if (!connection.empty()) args.config = json::value(json::object{{"connection", std::move(connection)}});
  auto store = std::dynamic_pointer_cast<InMemoryDataStore>(build_data_store("in-memory/test", std::move(args)));
  EXPECT_NE(store, nullptr);
  return store;
}

using V = std::vector<std::string>;

// ---- the store ------------------------------------------------------------------------------------

TEST(InMemoryStore, FactoryBuildsIndependentStoresWithTheConnectionOptions) {
  // A store built with no options has no index and an empty map, and two builds get different
  // maps, so tests never share data.
  auto plain = build();
  EXPECT_FALSE(plain->indexed());
  EXPECT_EQ(plain->index(), nullptr);
  EXPECT_EQ(syncify(plain->get_size()), 0);
  EXPECT_NE(build()->store(), plain->store());

  // An index appears only when "indexed" is true: "indexed" alone gives one with no fields, and
  // indexed_fields without "indexed" gives none.
  auto indexed = build({{"indexed", true}, {"indexed_fields", json::array{"metadata.category"}}});
  ASSERT_NE(indexed->index(), nullptr);
  EXPECT_EQ(indexed->index()->indexed_fields(), std::set<std::string>{"metadata.category"});
  auto no_fields = build({{"indexed", true}});
  ASSERT_NE(no_fields->index(), nullptr);
  EXPECT_TRUE(no_fields->index()->indexed_fields().empty());
  EXPECT_EQ(build({{"indexed_fields", json::array{"metadata.category"}}})->index(), nullptr);

  // The bare "in-memory" name builds the same type; from_kwargs refuses an unknown key and a plain
  // string where a list of fields is expected.
  EXPECT_NE(std::dynamic_pointer_cast<InMemoryDataStore>(build_data_store("in-memory")), nullptr);
  EXPECT_THROW(InMemoryDataStoreArgs::from_kwargs({{"unknown", 1}}), tavlo_core::TypeError);
  EXPECT_THROW(InMemoryDataStoreArgs::from_kwargs({{"indexed_fields", "metadata.a"}}), tavlo_core::TypeError);
}

TEST(InMemoryStore, CapabilitiesSupportAndRegistration) {
  auto store = InMemoryDataStore::create();
  // The supported list holds exactly fulltext then vector. The other three accessors throw
  // NotSupported, while the two supported ones throw NotRegistered until a with_ call registers
  // them.
  EXPECT_EQ(store->supported_capabilities(), (std::vector<CapabilityType>{CapabilityType::FULLTEXT,
                                                                           CapabilityType::VECTOR}));
  EXPECT_THROW(store->graph(), NotSupportedException);
  EXPECT_THROW(store->hybrid(), NotSupportedException);
  EXPECT_THROW(store->file(), NotSupportedException);
  EXPECT_THROW(store->fulltext(), NotRegisteredException);
  EXPECT_THROW(store->vector(), NotRegisteredException);

  // The registered capability works on the store's own map. Registering fulltext again keeps the
  // chunk created before, because the data lives in the store and not in the handler.
  store->with_fulltext({{"default_batch_size", 5}});
  EXPECT_EQ(store->fulltext()->default_batch_size(), 5);
  EXPECT_EQ(store->fulltext()->store(), store->store());
  syncify(store->fulltext()->create(chunk("1", "kept")));
  store->with_fulltext();
  EXPECT_EQ(syncify(store->get_size()), 1);
  EXPECT_EQ(ids_of(syncify(store->fulltext()->retrieve())), V{"1"});
  // Zero and a string are both refused as batch sizes, while null is accepted and reads back as no
  // default.
  EXPECT_THROW(store->with_fulltext({{"default_batch_size", 0}}), DatastoreValueError);
  EXPECT_THROW(store->with_fulltext({{"default_batch_size", "5"}}), DatastoreValueError);
  store->with_vector(std::make_shared<FakeEMInvoker>(), {{"default_batch_size", nullptr}});
  EXPECT_EQ(store->vector()->default_batch_size(), std::nullopt);
}

// Stores and capabilities exist only behind a shared_ptr: their operations hold
// shared_from_this(), so one made on the stack would fail in the middle of its work.
static_assert(!std::is_constructible_v<InMemoryDataStore>);
// The argument-taking constructors are closed too, so every instance below comes from a static
// create function.
static_assert(!std::is_constructible_v<InMemoryDataStore, InMemoryDataStore::Args>);
static_assert(!std::is_constructible_v<InMemoryFulltextCapability>);
static_assert(!std::is_constructible_v<InMemoryFulltextCapability, InMemoryCapabilityArgs>);
static_assert(!std::is_constructible_v<InMemoryVectorCapability, std::shared_ptr<FakeEMInvoker>>);
static_assert(!std::is_constructible_v<InMemoryVectorCapability, std::shared_ptr<FakeEMInvoker>, InMemoryCapabilityArgs>);

// Returns what() of an E thrown by f. Any other exception type leaves the helper and fails the
// test, and "no error" makes a missing throw show up as a readable mismatch in EXPECT_EQ.
template <class E, class F>
std::string error_text(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  }
  return "no error";
}

TEST(InMemoryStore, MadeOnlyAsSharedObjectsAndRegistrationRefusesBadArguments) {
  // with_fulltext returns the store by reference, which is why it can be chained straight into
  // fulltext().
  auto store = InMemoryDataStore::create(InMemoryDataStore::Args{.indexed = true});
  syncify(store->with_fulltext().fulltext()->create(chunk("1", "one")));
  EXPECT_EQ(syncify(store->get_size()), 1);

  // A capability created on its own gets a map of its own; the vector one below is given that map
  // through .store and then reports the same one.
  auto fulltext = InMemoryFulltextCapability::create();
  syncify(fulltext->create(chunk("1", "one")));
  EXPECT_EQ(ids_of(syncify(fulltext->retrieve())), V{"1"});
  auto vector = InMemoryVectorCapability::create(std::make_shared<FakeEMInvoker>(), {.store = fulltext->store()});
  EXPECT_EQ(vector->store(), fulltext->store());

  // The store's with_vector and the capability's own create refuse a null invoker with the same
  // message.
  const std::string no_invoker =
      "Embedding model invoker is required to embed texts, but none was given. Provide the missing value and retry.";
  EXPECT_EQ(error_text<DatastoreValueError>([&] { store->with_vector(nullptr); }), no_invoker);
  EXPECT_EQ(error_text<DatastoreValueError>([&] { InMemoryVectorCapability::create(nullptr); }), no_invoker);
  // The refused registration leaves no vector handler behind.
  EXPECT_THROW(store->vector(), NotRegisteredException);

  // The message names the calling method and the unknown key.
  EXPECT_EQ(error_text<tavlo_core::TypeError>([&] { store->with_fulltext({{"whatever", 1}}); }),
            "InMemoryDataStore.with_fulltext() got an unexpected keyword argument 'whatever'");
  // A valid default_batch_size next to the unknown index_name does not save the call; the whole
  // registration is refused.
  EXPECT_EQ(error_text<tavlo_core::TypeError>([&] {
              store->with_vector(std::make_shared<FakeEMInvoker>(), {{"default_batch_size", 2}, {"index_name", "x"}});
            }),
            "InMemoryDataStore.with_vector() got an unexpected keyword argument 'index_name'");
  EXPECT_THROW(store->vector(), NotRegisteredException);
  // The refused registration left the registered handler in place.
  EXPECT_EQ(ids_of(syncify(store->fulltext()->retrieve())), V{"1"});
}

TEST(InMemoryStore, OneMapForBothCapabilitiesAndTheCount) {
  auto store = build();
  auto invoker = std::make_shared<FakeEMInvoker>();
  store->with_fulltext().with_vector(invoker);
  // Both capabilities write to the one map, so the count is 2 and fulltext retrieval returns both
  // in insertion order, "f" then "v".
  syncify(store->fulltext()->create(std::vector<Chunk>{chunk("f", "from fulltext", R"({"k": 1})")}));
  syncify(store->vector()->create(std::vector<Chunk>{chunk("v", "from vector", R"({"k": 2})")}));
  EXPECT_EQ(syncify(store->get_size()), 2);
  EXPECT_EQ(ids_of(syncify(store->fulltext()->retrieve())), (V{"f", "v"}));
  // Only the vector-created chunk has a vector to rank.
  EXPECT_EQ(ids_of(syncify(store->vector()->retrieve("from vector"))), V{"v"});

  // Filtered counts: one eq and an and_ holding that one eq both count the single k=1 chunk, and
  // an empty tree counts every chunk.
  EXPECT_EQ(syncify(store->get_size(FilterInput(eq("metadata.k", 1)))), 1);
  EXPECT_EQ(syncify(store->get_size(FilterInput(and_(eq("metadata.k", 1))))), 1);
  EXPECT_EQ(syncify(store->get_size(FilterInput(QueryFilter()))), 2);

  // Clearing through the vector capability empties the whole shared map, including the chunk
  // fulltext made.
  syncify(store->vector()->clear());
  EXPECT_EQ(syncify(store->get_size()), 0);
  EXPECT_TRUE(syncify(store->fulltext()->retrieve()).empty());
}

TEST(InMemoryStore, CountErrorsBecomeRuntimeErrorsThatNameTheFilterProblem) {
  auto store = build();
  store->with_fulltext();
  syncify(store->fulltext()->create(chunk("1", "x", R"({"n": 5})")));
  // Each case pairs a filter the store cannot apply with the exact problem text its error must
  // carry.
  struct Case {
    FilterInput filter;
    std::string problem;
  };
  // text_contains meets a number in metadata.n, and NOT is given two members instead of one.
  const std::vector<Case> failing = {
      {FilterInput(text_contains("metadata.n", "5")),
       "TEXT_CONTAINS operator requires a string field value. Use ARRAY_CONTAINS for array fields."},
      {FilterInput(QueryFilter({eq("metadata.n", 5), eq("metadata.n", 6)}, FilterCondition::NOT)),
       "NOT condition must have exactly one filter, got 2. Correct the value and retry."},
  };
  // For each case the count must throw DatastoreRuntimeError; its message is the fixed prefix plus
  // the problem, and the cause keeps the original BaseDatastoreError whose message is the problem
  // alone.
  for (const auto& c : failing) {
    try {
      syncify(store->get_size(c.filter));
      FAIL() << "expected DatastoreRuntimeError";
    } catch (const DatastoreRuntimeError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Failed to get size. Check the datastore connection and configuration, then retry. "
                "The filter cannot be applied: " +
                    c.problem);
      ASSERT_TRUE(e.cause());
      EXPECT_EQ(tavlo_core::exception_message(e.cause()), c.problem);
      EXPECT_THROW(std::rethrow_exception(e.cause()), tavlo_datastore::BaseDatastoreError);
    }
  }
}

TEST(InMemoryStore, TranslateQueryFilterAndRebuildIndexes) {
  // No filter and an empty tree both translate to nullopt, while a single clause passes through
  // unchanged.
  EXPECT_EQ(InMemoryDataStore::translate_query_filter(std::nullopt), std::nullopt);
  EXPECT_EQ(InMemoryDataStore::translate_query_filter(FilterInput(QueryFilter())), std::nullopt);
  const FilterClause clause = eq("a", 1);
  EXPECT_EQ(InMemoryDataStore::translate_query_filter(FilterInput(clause)), std::optional<FilterInput>(clause));

  auto plain = build();
  // Rebuilding on a store without an index does nothing and throws nothing.
  EXPECT_NO_THROW(plain->rebuild_indexes());

  auto store = build({{"indexed", true}, {"indexed_fields", json::array{"metadata.c"}}});
  store->with_fulltext();
  syncify(store->fulltext()->create(chunk("1", "x", R"({"c": "a"})")));
  {
    std::unique_lock lock(store->store()->mutex());
    store->store()->put(chunk("2", "x", R"({"c": "a"})"));
    store->store()->erase("1");
  }
  store->rebuild_indexes();
  // The rebuilt index is read under a shared lock of the store's mutex and now matches the map:
  // only "2" for c=a, with one record.
  std::shared_lock lock(store->store()->mutex());
  EXPECT_EQ(*store->index()->get_candidate_ids_for_eq("metadata.c", "a"), IdSet{"2"});
  EXPECT_EQ(store->index()->record_count(), 1u);
}

TEST(InMemoryStore, ValidateCacheKey) {
  // An empty or whitespace-only string is a DatastoreValueError, while a non-string such as 5 is a
  // DatastoreTypeError with its own message.
  EXPECT_NO_THROW(validate_cache_key("key"));
  for (const char* bad : {"", "   ", "\t\n"}) EXPECT_THROW(validate_cache_key(bad), DatastoreValueError) << bad;
  try {
    validate_cache_key(5);
    FAIL();
  } catch (const DatastoreTypeError& e) {
    EXPECT_STREQ(e.what(), "Cache key must be a string. Pass a value of the supported type and retry.");
  }
}

// ---- fulltext ---------------------------------------------------------------------------------------

class Fulltext : public ::testing::Test {
 protected:
  // Both category and priority are indexed, so filters on them meet a maintained index that
  // several tests inspect directly.
  void SetUp() override {
    store = build({{"indexed", true}, {"indexed_fields", json::array{"metadata.category", "metadata.priority"}}});
    store->with_fulltext();
    cap = store->fulltext();
  }
  void create(std::vector<Chunk> chunks) { syncify(cap->create(std::move(chunks))); }
  std::vector<Chunk> retrieve(RetrieveArgs args = {}) { return syncify(cap->retrieve(std::move(args))); }
  // Clears the map first, so each call ranks only its own contents, stored under ids c0, c1 and so
  // on in list order. It returns the contents in ranked order.
  std::vector<std::string> fuzzy(std::vector<std::string> contents, std::string query, RetrieveFuzzyArgs args = {}) {
    syncify(cap->clear());
    std::vector<Chunk> chunks;
    for (std::size_t i = 0; i < contents.size(); ++i) chunks.push_back(chunk("c" + std::to_string(i), contents[i]));
    create(std::move(chunks));
    return contents_of(syncify(cap->retrieve_fuzzy(std::move(query), std::move(args))));
  }
  std::shared_ptr<InMemoryDataStore> store;
  std::shared_ptr<InMemoryFulltextCapability> cap;
};

TEST_F(Fulltext, CreateReplacesInPlaceAndLaterDuplicatesWin) {
  // Id "1" appears twice in one call. The later chunk's content "y" wins but keeps the first
  // occurrence's place, so the order is y, two, and the index drops category a for b.
  create({chunk("1", "x", R"({"category": "a"})"), chunk("2", "two"), chunk("1", "y", R"({"category": "b"})")});
  EXPECT_EQ(contents_of(retrieve()), (V{"y", "two"}));
  EXPECT_TRUE(retrieve({.filters = eq("metadata.category", "a")}).empty());
  EXPECT_EQ(ids_of(retrieve({.filters = eq("metadata.category", "b")})), V{"1"});
  // An existing id ("2") is replaced at its place, while a new id ("3") goes to the end.
  create({chunk("3", "three"), chunk("2", "two again")});
  EXPECT_EQ(contents_of(retrieve()), (V{"y", "two again", "three"}));
}

TEST_F(Fulltext, RetrieveFiltersOrdersAndPages) {
  create({chunk("a", "x", R"({"category": "c", "priority": 2})"), chunk("b", "x", R"({"category": "t", "priority": 3})"),
          chunk("c", "x", R"({"category": "t", "priority": 1})")});
  // An and_ with one member filters the same as the bare clause.
  EXPECT_EQ(ids_of(retrieve({.filters = eq("metadata.category", "t")})),
            ids_of(retrieve({.filters = and_(eq("metadata.category", "t"))})));
  // Within category t, ascending priority puts c (1) before b (3).
  EXPECT_EQ(ids_of(retrieve({.filters = eq("metadata.category", "t"),
                             .options = QueryOptions({.order = {{"metadata.priority", "asc"}}})})),
            (V{"c", "b"}));
  // order_by with no direction sorts ascending, giving c(1), a(2), b(3); offset 1 with limit 1
  // then leaves "a".
  EXPECT_EQ(ids_of(retrieve({.options = QueryOptions({.order_by = "metadata.priority", .limit = 1, .offset = 1})})),
            V{"a"});
  // The in-memory store refuses include_fields on retrieve and search_fields on fuzzy retrieval.
  EXPECT_THROW(retrieve({.options = QueryOptions({.include_fields = std::vector<std::string>{"content"}})}),
               DatastoreValueError);
  EXPECT_THROW(syncify(cap->retrieve_fuzzy("x", {.options = QueryOptions({.search_fields = std::vector<std::string>{
                                                                             "content"}})})),
               DatastoreValueError);
}

TEST_F(Fulltext, FuzzyRetrieval) {
  // "Hello" and "helo" are one edit from the query and kept, while "hello world" is six edits away
  // and falls outside the default distance; max_distance 0 keeps the exact match only.
  EXPECT_EQ(fuzzy({"hello", "Hello", "helo", "hello world"}, "hello"), (V{"hello", "Hello", "helo"}));
  EXPECT_EQ(fuzzy({"hello", "Hello", "helo"}, "hello", {.max_distance = 0}), V{"hello"});
  // Results rank by distance: exact "car" comes first, then the one-edit "cart" and "care" in
  // their stored order.
  EXPECT_EQ(fuzzy({"cart", "care", "car"}, "car"), (V{"car", "cart", "care"}));
  EXPECT_EQ(fuzzy({"car", "cat", "cab", "card"}, "car", {.options = QueryOptions({.limit = 2})}), (V{"car", "cat"}));
  // An order option does not replace the ranking. Sorted by content, the first two would be cab
  // and car, yet the ranked car, cat is returned.
  EXPECT_EQ(fuzzy({"car", "cat", "cab", "card"}, "car",
                  {.options = QueryOptions({.order = {{"content", "asc"}}, .limit = 2})}),
            (V{"car", "cat"}));
  // "bird" is out of range, so ranking gives car, then card, and limit 1 keeps car. A limit of 0
  // means no limit.
  EXPECT_EQ(fuzzy({"bird", "card", "car"}, "car", {.options = QueryOptions({.limit = 1})}), V{"car"});
  EXPECT_EQ(fuzzy({"car", "cat", "cab"}, "car", {.options = QueryOptions({.limit = 0})}), (V{"car", "cat", "cab"}));
  // Pages with offset like every other retrieval.
  EXPECT_EQ(fuzzy({"car", "cat", "cab", "card"}, "car", {.options = QueryOptions({.limit = 2, .offset = 1})}),
            (V{"cat", "cab"}));
  // An offset past the end, an empty map and a filter that admits no chunk each give an empty
  // result.
  EXPECT_EQ(fuzzy({"car", "cat"}, "car", {.options = QueryOptions({.limit = 2, .offset = 5})}), V{});
  EXPECT_EQ(fuzzy({}, "car"), V{});
  EXPECT_EQ(fuzzy({"car"}, "car", {.filters = eq("id", "nope")}), V{});
  // With max_distance 0, "uber" is left out, so ü and u count as different characters.
  EXPECT_EQ(fuzzy({"über", "uber"}, "über", {.max_distance = 0}), V{"über"});
}

TEST_F(Fulltext, UpdateRebuildsMatchingChunks) {
  // The score is set so the test can check that a chunk read back after an update carries none.
  Chunk scored = chunk("1", "old", R"({"a": 1, "b": 2, "category": "x"})");
  scored.score = 0.5;
  create({scored, chunk("2", "keep", R"({"m": {"x": 1}, "category": "y"})")});
  // Metadata is merged key by key: b is overwritten, c is added, and a and category are kept. The
  // unknown top-level "other" shows up nowhere in the result.
  syncify(cap->update(json::parse(R"({"content": "new", "metadata": {"b": 3, "c": 4}, "other": 9})").as_object(),
                      {.filters = eq("id", "1")}));
  auto one = retrieve({.filters = eq("id", "1")});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].content, "new");
  EXPECT_EQ(one[0].metadata, json::parse(R"({"a": 1, "b": 3, "category": "x", "c": 4})").as_object());
  EXPECT_FALSE(one[0].score.has_value());

  // A null content leaves "keep" unchanged, while a nested metadata object replaces the old one
  // whole: m goes from {"x":1} to {"y":2}, not a merge.
  syncify(cap->update(json::parse(R"({"content": null, "metadata": {"m": {"y": 2}}})").as_object(),
                      {.filters = eq("id", "2")}));
  // A number given as content is stored as its text, "5".
  syncify(cap->update(json::object{{"content", 5}}, {.filters = eq("id", "1")}));
  EXPECT_EQ(contents_of(retrieve()), (V{"5", "keep"}));
  EXPECT_EQ(retrieve({.filters = eq("id", "2")})[0].metadata.at("m"), json::parse(R"({"y": 2})"));

  // No filters, or an empty tree: nothing changes.
  syncify(cap->update(json::object{{"content", "gone"}}));
  syncify(cap->update(json::object{{"content", "gone"}}, {.filters = QueryFilter()}));
  EXPECT_EQ(contents_of(retrieve()), (V{"5", "keep"}));

  // The index follows an updated indexed field.
  syncify(cap->update(json::parse(R"({"metadata": {"category": "z"}})").as_object(), {.filters = eq("id", "2")}));
  EXPECT_EQ(ids_of(retrieve({.filters = eq("metadata.category", "z")})), V{"2"});
  EXPECT_TRUE(retrieve({.filters = eq("metadata.category", "y")}).empty());
  // A batch size of zero is refused even when the filter would match.
  EXPECT_THROW(syncify(cap->update(json::object{{"content", "x"}}, {.filters = eq("id", "1"), .batch_size = 0})),
               DatastoreValueError);
}

TEST_F(Fulltext, DeleteByFiltersOrByAWindow) {
  create({chunk("p3", "x", R"({"priority": 3})"), chunk("p1", "x", R"({"priority": 1})"),
          chunk("p2", "x", R"({"priority": 2, "category": "t"})"), chunk("q", "x", R"({"category": "t", "priority": 4})")});
  // With no filters and no options the delete is a no-op that returns null, and options carrying
  // only include_fields are no pagination either, so all 4 chunks remain.
  EXPECT_TRUE(syncify(cap->delete_()).is_null());
  syncify(cap->delete_({.options = QueryOptions({.include_fields = std::vector<std::string>{"content"}})}));
  EXPECT_EQ(syncify(store->get_size()), 4);

  // A window with no filter deletes the first chunk of the ascending priority order, p1. The rest
  // keep their insertion order.
  syncify(cap->delete_({.options = QueryOptions({.order = {{"metadata.priority", "asc"}}, .limit = 1})}));
  EXPECT_EQ(ids_of(retrieve()), (V{"p3", "p2", "q"}));
  EXPECT_TRUE(retrieve({.filters = eq("metadata.priority", 1)}).empty());

  // A filtered delete removes p2 and q, and the index no longer lists any id for category t.
  syncify(cap->delete_({.filters = eq("metadata.category", "t"), .options = QueryOptions()}));
  EXPECT_EQ(ids_of(retrieve()), V{"p3"});
  {
    std::shared_lock lock(store->store()->mutex());
    EXPECT_TRUE(store->index()->get_candidate_ids_for_eq("metadata.category", "t")->empty());
  }
  syncify(cap->delete_({.filters = eq("id", "p3")}));
  EXPECT_EQ(syncify(store->get_size()), 0);
  // A filter matching nothing with a limit deletes nothing and does not throw.
  syncify(cap->delete_({.filters = eq("id", "none"), .options = QueryOptions({.limit = 3})}));

  create({chunk("1", "x", R"({"category": "t"})")});
  // clear also resets the index, leaving it with zero records.
  syncify(cap->clear());
  EXPECT_EQ(syncify(store->get_size()), 0);
  std::shared_lock lock(store->store()->mutex());
  EXPECT_EQ(store->index()->record_count(), 0u);
}

// ---- vector ------------------------------------------------------------------------------------------

class Vector : public ::testing::Test {
 protected:
  void SetUp() override {
    // Vector is registered before fulltext on the same map, and metadata.k is indexed for the
    // filtered queries below.
    store = build({{"indexed", true}, {"indexed_fields", json::array{"metadata.k"}}});
    invoker = std::make_shared<FakeEMInvoker>();
    store->with_vector(invoker).with_fulltext();
    cap = store->vector();
  }
  // Reads the raw stored chunk under a shared lock and dereferences the lookup, so the id must be
  // present.
  Chunk stored(const std::string& id) {
    std::shared_lock lock(store->store()->mutex());
    return *store->store()->find(id);
  }
  // The invoker's embedding as a JSON array, in the form create writes it into metadata.
  json::value vector_json(std::string_view text) {
    json::array a;
    for (double x : FakeEMInvoker::embed(text)) a.emplace_back(x);
    return a;
  }
  std::shared_ptr<InMemoryDataStore> store;
  std::shared_ptr<FakeEMInvoker> invoker;
  std::shared_ptr<InMemoryVectorCapability> cap;
};

TEST_F(Vector, EmptyMapAnswersWithoutEmbedding) {
  // On an empty map both retrievals return at once without calling the invoker.
  EXPECT_TRUE(syncify(cap->retrieve("anything")).empty());
  EXPECT_TRUE(syncify(cap->retrieve_by_vector({1, 2, 3})).empty());
  EXPECT_EQ(invoker->call_count(), 0u);
  // Ordering by score is refused even when the map is empty.
  EXPECT_THROW(syncify(cap->retrieve("q", {.options = QueryOptions({.order_by = "score"})})), DatastoreValueError);
  // A map of chunks without vectors is not empty: the query is embedded, nothing found.
  syncify(store->fulltext()->create(chunk("f", "plain")));
  EXPECT_TRUE(syncify(cap->retrieve("anything")).empty());
  EXPECT_EQ(invoker->call_count(), 1u);
}

TEST_F(Vector, CreateStoresTheVectorInTheMetadata) {
  // create writes the embedding under metadata "vector", so the [9] given with "b" is replaced by
  // the embedding of "beta".
  syncify(cap->create(std::vector<Chunk>{chunk("a", "alpha"), chunk("b", "beta", R"({"vector": [9], "k": 1})")}));
  EXPECT_EQ(stored("a").metadata, (json::object{{"vector", vector_json("alpha")}}));
  EXPECT_EQ(stored("b").metadata.at("vector"), vector_json("beta"));

  // Whitespace-only content in one chunk refuses the whole call, so "c" is not stored either and
  // the count stays 2.
  EXPECT_THROW(syncify(cap->create(std::vector<Chunk>{chunk("c", "gamma"), chunk("d", "  \n")})), DatastoreValueError);
  EXPECT_EQ(syncify(store->get_size()), 2);

  // create_from_vector stores the given vector and replaces "a" in place, so it stays ahead of
  // "beta" and now also has k=1.
  syncify(cap->create_from_vector(std::vector<caps::ChunkVector>{{chunk("a", "replaced", R"({"k": 1})"), {0, 0, 1}}}));
  EXPECT_EQ(contents_of(syncify(store->fulltext()->retrieve())), (V{"replaced", "beta"}));
  EXPECT_EQ(syncify(store->get_size(FilterInput(eq("metadata.k", 1)))), 2);

  // The query equals a's stored vector, giving the best score of 1.0 and putting "a" first under
  // limit 1.
  const auto best = syncify(cap->retrieve_by_vector({0, 0, 1}, {.options = QueryOptions({.limit = 1})}));
  ASSERT_EQ(ids_of(best), V{"a"});
  EXPECT_DOUBLE_EQ(*best[0].score, 1.0);
  // Among the k=1 chunks, b ranks above a because its stored vector is the embedding of the query
  // text "beta".
  EXPECT_EQ(ids_of(syncify(cap->retrieve("beta", {.filters = eq("metadata.k", 1)}))), (V{"b", "a"}));
}

TEST_F(Vector, UpdateKeepsOrReplacesVectors) {
  syncify(cap->create(std::vector<Chunk>{chunk("a", "alpha", R"({"k": 1})"), chunk("b", "beta", R"({"k": 1})")}));
  syncify(store->fulltext()->create(chunk("f", "plain", R"({"k": 2})")));

  // Changing the content re-embeds the new text into the vector.
  syncify(cap->update(json::object{{"content", "alpha two"}}, {.filters = eq("id", "a")}));
  EXPECT_EQ(stored("a").metadata.at("vector"), vector_json("alpha two"));
  // A metadata "vector" does not replace b's existing vector, while the other metadata key x is
  // still merged in.
  syncify(cap->update(json::parse(R"({"metadata": {"x": 1, "vector": [7]}})").as_object(), {.filters = eq("id", "b")}));
  EXPECT_EQ(stored("b").metadata.at("vector"), vector_json("beta"));
  EXPECT_EQ(stored("b").metadata.at("x"), json::value(1));
  // A "vector" in the metadata stands only where the chunk has none (a stored none is none).
  syncify(cap->update(json::parse(R"({"metadata": {"vector": [7]}})").as_object(), {.filters = eq("id", "f")}));
  EXPECT_EQ(stored("f").metadata.at("vector"), json::parse("[7]"));
  syncify(store->fulltext()->create(chunk("n", "null vector", R"({"vector": null})")));
  syncify(cap->update(json::parse(R"({"metadata": {"vector": [8]}})").as_object(), {.filters = eq("id", "n")}));
  EXPECT_EQ(stored("n").metadata.at("vector"), json::parse("[8]"));
  syncify(store->fulltext()->delete_({.filters = eq("id", "n")}));

  // A top-level "vector" key overwrites the vector of every match, here a, b and f across k 1 and
  // 2; a batch size of 1 still reaches all three.
  syncify(cap->update(json::parse(R"({"vector": [1, 2, 3]})").as_object(),
                      {.filters = in_("metadata.k", json::array{1, 2}), .batch_size = 1}));
  for (const char* id : {"a", "b", "f"}) EXPECT_EQ(stored(id).metadata.at("vector"), json::parse("[1, 2, 3]")) << id;

  // With a filter, whitespace-only content is refused. Without filters the same update is the
  // no-op and does not throw, and a filter matching nothing is accepted too; a's content is left
  // as it was.
  EXPECT_THROW(syncify(cap->update(json::object{{"content", " "}}, {.filters = eq("id", "a")})), DatastoreValueError);
  EXPECT_NO_THROW(syncify(cap->update(json::object{{"content", " "}})));
  EXPECT_NO_THROW(syncify(cap->update(json::object{{"content", "x"}}, {.filters = eq("id", "missing")})));
  EXPECT_EQ(stored("a").content, "alpha two");
}

TEST_F(Vector, DeleteAndClear) {
  syncify(cap->create(std::vector<Chunk>{chunk("a", "one"), chunk("b", "two"), chunk("c", "three")}));
  syncify(store->fulltext()->create(chunk("f", "plain")));
  // No arguments delete nothing, so the fulltext chunk and the three vector chunks remain: 4.
  syncify(cap->delete_());
  EXPECT_EQ(syncify(store->get_size()), 4);
  // A limit alone is a window: the first two in map order, a and b, go, and the call returns null.
  EXPECT_TRUE(syncify(cap->delete_({.options = QueryOptions({.limit = 2})})).is_null());
  EXPECT_EQ(ids_of(syncify(store->fulltext()->retrieve())), (V{"c", "f"}));
  syncify(cap->clear());
  EXPECT_EQ(syncify(store->get_size()), 0);
}

// ---- requests that constrain nothing ---------------------------------------------------------------

// A tree that admits every chunk by the walker's rules is the same request as no filter
// at all: an update or a delete does nothing and says so, through either capability.
TEST(InMemoryUnconstrained, UpdateAndDeleteWithOnlyEmptyMembersAreTheLoggedNoOp) {
  // Each tree admits every chunk, so each one must take the same no-op path as no filter.
  const std::vector<std::pair<std::string, QueryFilter>> filters = {
      {"or over an empty tree", or_(and_())},
      {"an empty member makes an or unconstrained", or_(eq("id", "a"), and_())},
      {"nested", and_(or_(), not_(not_(or_(and_()))))},
  };
  // Every tree is run through both capabilities, each time on a fresh store holding a and b.
  for (const auto& [name, filter] : filters) {
    for (const bool via_vector : {false, true}) {
      SCOPED_TRACE(name + (via_vector ? " (vector)" : " (fulltext)"));
      auto store = build();
      store->with_fulltext().with_vector(std::make_shared<FakeEMInvoker>());
      syncify(store->vector()->create(std::vector<Chunk>{chunk("a", "alpha"), chunk("b", "beta")}));
      // Both capabilities are called through the common base, so the no-op is checked on the
      // shared interface.
      caps::DataStoreCapability& cap = via_vector ? static_cast<caps::DataStoreCapability&>(*store->vector())
                                                  : static_cast<caps::DataStoreCapability&>(*store->fulltext());
      // Capture starts after the setup create, so only the update and delete are logged into it.
      tavlo_test::LogCapture logs;
      syncify(cap.update(json::object{{"content", "rewritten"}}, {.filters = filter}));
      syncify(cap.delete_({.filters = filter}));
      EXPECT_EQ(contents_of(syncify(store->fulltext()->retrieve())), (V{"alpha", "beta"}));
      EXPECT_TRUE(logs.has("warning No filters provided for update operation. No operation will be performed."));
      EXPECT_TRUE(logs.has(
          "warning No filters or pagination options provided for delete operation. Skipping delete (no-op)."));
      // Retrieval reads the same tree as matching every chunk.
      EXPECT_EQ(syncify(store->get_size(FilterInput(filter))), 2);
    }
  }
}

// NOT over an empty tree matches no chunk: an update or delete with it changes nothing
// (it is a filtered request, not the no-op), and retrieval finds nothing.
TEST(InMemoryUnconstrained, NotOverAnEmptyTreeMatchesNothing) {
  // NOT over an empty tree is a real filter that admits nothing: it logs no no-op, changes
  // nothing, retrieves nothing and counts 0.
  auto store = build();
  store->with_fulltext();
  syncify(store->fulltext()->create(std::vector<Chunk>{chunk("a", "alpha"), chunk("b", "beta")}));
  const QueryFilter filter = not_(and_());
  syncify(store->fulltext()->update(json::object{{"content", "rewritten"}}, {.filters = filter}));
  syncify(store->fulltext()->delete_({.filters = filter}));
  EXPECT_EQ(contents_of(syncify(store->fulltext()->retrieve())), (V{"alpha", "beta"}));
  EXPECT_TRUE(syncify(store->fulltext()->retrieve({.filters = filter})).empty());
  EXPECT_EQ(syncify(store->get_size(FilterInput(filter))), 0);
}

// ---- stored vectors that cannot be scored ------------------------------------------------------------

// One chunk whose stored vector cannot be scored against the query never fails the
// vector retrievals of the store: it is left out of each, with a warning naming it.
TEST(InMemoryBadVectors, AChunkWhoseVectorCannotBeScoredIsLeftOutOfEveryQuery) {
  using Route = std::function<void(InMemoryDataStore&)>;
  // Three ways to leave an unscorable vector in the map: text entries, a length of 2 against 3,
  // and an update writing strings through metadata.
  const std::vector<std::pair<std::string, Route>> routes = {
      {"fulltext chunk with a list of texts under vector",
       [](InMemoryDataStore& s) { syncify(s.fulltext()->create(chunk("bad", "x", R"({"vector": ["1", "2"]})"))); }},
      {"fulltext chunk with a vector of another length",
       [](InMemoryDataStore& s) { syncify(s.fulltext()->create(chunk("bad", "x", R"({"vector": [1, 2]})"))); }},
      {"fulltext update writing metadata.vector",
       [](InMemoryDataStore& s) {
         syncify(s.fulltext()->create(chunk("bad", "x")));
         syncify(s.fulltext()->update(json::parse(R"({"metadata": {"vector": ["a", "b", "c"]}})").as_object(),
                                      {.filters = eq("id", "bad")}));
       }},
  };
  for (const auto& [name, make_bad] : routes) {
    SCOPED_TRACE(name);
    auto store = build();
    store->with_fulltext().with_vector(std::make_shared<FakeEMInvoker>());
    // The good chunks hold unit vectors of length 3, which sets the length the store expects.
    syncify(store->vector()->create_from_vector(std::vector<caps::ChunkVector>{{chunk("a", "alpha"), {1, 0, 0}},
                                                                                {chunk("b", "beta"), {0, 1, 0}}}));
    make_bad(*store);
    tavlo_test::LogCapture logs;
    // a is nearer to [1,0.1,0] than b, and "bad" is absent from every result while the good chunks
    // keep their ranking.
    EXPECT_EQ(ids_of(syncify(store->vector()->retrieve_by_vector({1, 0.1, 0}))), (V{"a", "b"}));
    EXPECT_EQ(ids_of(syncify(store->vector()->retrieve_by_vector({0, 1, 0}, {.options = QueryOptions({.limit = 1})}))),
              V{"b"});
    EXPECT_EQ(ids_of(syncify(store->vector()->retrieve("beta"))).size(), 2u);
    // Three retrievals each meet "bad" once, so exactly three identical warnings are logged.
    const auto warnings = logs.texts(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 3u);
    for (const std::string& w : warnings) {
      EXPECT_EQ(w, "Left 1 chunk(s) out of the vector retrieval: their stored vector is not a list of 3 numbers: 'bad'");
    }
    // A filter that leaves the bad chunk out says nothing.
    syncify(store->vector()->retrieve_by_vector({1, 0, 0}, {.filters = ne("id", "bad")}));
    EXPECT_EQ(logs.texts(spdlog::level::warn).size(), 3u);
  }
}

TEST(InMemoryBadVectors, AVectorCreateOfAnotherLengthIsRefusedBeforeAnythingIsStored) {
  auto store = build();
  auto invoker = std::make_shared<FakeEMInvoker>();  // embeds to 3 values
  store->with_fulltext().with_vector(invoker);
  syncify(store->vector()->create(chunk("a", "alpha")));
  // Each refusal must carry the exact message and leave the map holding only "a", so nothing from
  // a refused batch was stored.
  auto refused = [&](const std::function<void()>& create, const std::string& message) {
    try {
      create();
      ADD_FAILURE() << "expected DatastoreValueError";
    } catch (const DatastoreValueError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
    EXPECT_EQ(ids_of(syncify(store->fulltext()->retrieve())), V{"a"});
  };
  refused(
      [&] {
        // Both new vectors have 2 values against the stored 3, and the message names the first
        // one, b.
        syncify(store->vector()->create_from_vector(
            std::vector<caps::ChunkVector>{{chunk("b", "beta"), {1, 0}}, {chunk("c", "gamma"), {0, 1}}}));
      },
      "Vector of chunk 'b' has 2 values, the vectors in the store have 3. All vectors of a store must have the same "
      "length. Correct the value and retry.");
  // Within one call, the vectors must agree with each other as well.
  refused(
      [&] {
        // b matches the store, but c is measured against b, the earlier vector of the same call.
        syncify(store->vector()->create_from_vector(
            std::vector<caps::ChunkVector>{{chunk("b", "beta"), {1, 0, 0}}, {chunk("c", "gamma"), {0, 1}}}));
      },
      "Vector of chunk 'c' has 2 values, the vector of chunk 'b' has 3. All vectors of a store must have the same "
      "length. Correct the value and retry.");
  // Embedded vectors too.
  invoker->raw_answer = json::parse("[[1, 2, 3, 4]]");
  refused([&] { syncify(store->vector()->create(chunk("d", "delta"))); },
          "Vector of chunk 'd' has 4 values, the vectors in the store have 3. All vectors of a store must have the "
          "same length. Correct the value and retry.");
  // An emptied store takes a new length.
  syncify(store->vector()->clear());
  // After clear, the first vector of length 4 sets the new length and can be found by an equal
  // query.
  syncify(store->vector()->create(chunk("d", "delta")));
  EXPECT_EQ(ids_of(syncify(store->vector()->retrieve_by_vector({1, 2, 3, 4}))), V{"d"});
}

// ---- encryption ------------------------------------------------------------------------------------

// A reversible stand-in for a real encryptor.
class ReversingEncryptor : public tavlo_datastore::encryptor::BaseEncryptor {
 public:
  // Prefixes "enc:" to the reversed text, so "secret" is stored as "enc:terces".
  std::string encrypt(std::string_view plaintext) override {
    return "enc:" + std::string(plaintext.rbegin(), plaintext.rend());
  }
  // Drops the four-character "enc:" prefix and reverses back, so it expects text that encrypt
  // produced.
  std::string decrypt(std::string_view ciphertext) override {
    ciphertext.remove_prefix(4);
    return std::string(ciphertext.rbegin(), ciphertext.rend());
  }
};

TEST(InMemoryEncryption, CapabilitiesStoreEncryptedAndReturnPlaintext) {
  auto store = build();
  auto invoker = std::make_shared<FakeEMInvoker>();
  // Fulltext is registered before the encryption and vector after it, so both paths of receiving
  // the encryptor are covered.
  store->with_fulltext();
  store->with_encryption(std::make_shared<ReversingEncryptor>(), {"content"});
  store->with_vector(invoker);  // registered after: gets the encryption through its hook
  syncify(store->fulltext()->create(chunk("f", "secret")));
  syncify(store->vector()->create(chunk("v", "hidden")));
  {
    std::shared_lock lock(store->store()->mutex());
    // Both contents are stored encrypted, but the vector is the embedding of the plaintext
    // "hidden", so a plaintext query still matches.
    EXPECT_EQ(store->store()->find("f")->content, "enc:terces");
    EXPECT_EQ(store->store()->find("v")->content, "enc:neddih");
    EXPECT_EQ(store->store()->find("v")->metadata.at("vector"), json::value_from(FakeEMInvoker::embed("hidden")));
  }
  // Both capabilities decrypt on the way out and return the original texts.
  EXPECT_EQ(contents_of(syncify(store->fulltext()->retrieve())), (V{"secret", "hidden"}));
  EXPECT_EQ(contents_of(syncify(store->vector()->retrieve("hidden"))), V{"hidden"});
}

// ---- log lines -------------------------------------------------------------------------------------

TEST(InMemoryLogs, OperationsReportWhatTheyDid) {
  auto store = build();
  store->with_fulltext().with_vector(std::make_shared<FakeEMInvoker>());
  // Capture from info upward, so the info lines are seen along with the warnings.
  tavlo_test::LogCapture logs(spdlog::level::info);
  auto full = store->fulltext();
  auto vec = store->vector();
  syncify(full->create(std::vector<Chunk>{chunk("1", "a", R"({"k": 1})"), chunk("2", "b", R"({"k": 1})")}));
  syncify(full->update(json::object{{"content", "x"}}));
  syncify(full->delete_());
  syncify(full->delete_({.filters = eq("id", "none"), .options = QueryOptions()}));
  syncify(full->delete_({.filters = eq("metadata.k", 1)}));
  syncify(full->clear());
  // The [1] supplied in the metadata is overwritten with a warning, and the chunk gets a vector of
  // 3 values that [1,1,1] later retrieves.
  syncify(vec->create(std::vector<Chunk>{chunk("v", "text", R"({"vector": [1]})")}));
  syncify(vec->retrieve_by_vector({1, 1, 1}));
  syncify(vec->update(json::object{{"metadata", {{"m", 1}}}}, {.filters = eq("id", "v")}));
  syncify(vec->delete_({.filters = eq("id", "v")}));
  syncify(vec->clear());
  for (const char* line : {
           "warning No filters provided for update operation. No operation will be performed.",
           "warning No filters or pagination options provided for delete operation. Skipping delete (no-op).",
           "info No chunks matched for deletion.",
           "info Deleted 2 chunks from fulltext store.",
           "info Cleared all records from fulltext store.",
           "info In-memory vector store already exists. Skipping initialization.",
           "warning Chunk already has a vector in its metadata. Overwriting it with the new vector.",
           "info Added 1 vectors to vector store.",
           "info Retrieved 1 chunks by vector similarity from vector store.",
           "info Updated 1 chunks in vector store.",
           "info Deleted 1 chunks from vector store.",
           "info Cleared all vectors from vector store.",
       }) {
    // Checks only that each line appears, not how often or in which order.
    EXPECT_TRUE(logs.has(line)) << line;
  }
}

}  // namespace
