// The Redis fulltext capability against the real server: the stored layout and index,
// retrieval with filters, ordering and paging, fuzzy retrieval (of one word and of
// several, beside the in-memory store's answers), updates, deletes and clears, ids
// holding ":", stale fields of re-created chunks, and glob-like names.

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/redis/redis_test_support.hpp"
#include "support/log_capture.hpp"
#include "tavlo_datastore/cache.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/in_memory/data_store.hpp"
#include "tavlo_datastore/data_store/redis/query.hpp"
#include "tavlo_datastore/encryptor/aes_gcm_encryptor.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_redis_test;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::DatastoreValueError;
namespace caps = tavlo_datastore::core::capabilities;

class RedisFulltext : public RedisFixture {
 protected:
  std::vector<Chunk> retrieve(std::optional<FilterInput> filters, std::optional<QueryOptions> options = std::nullopt) {
    caps::RetrieveArgs args{.filters = std::move(filters), .options = std::move(options)};
    return syncify(store_->fulltext()->retrieve(std::move(args)));
  }
  std::vector<Chunk> all() { return retrieve(std::nullopt, QueryOptions({.limit = 10000})); }

  void SetUp() override {
    RedisFixture::SetUp();
    if (IsSkipped()) return;
    store_ = make_store();
    store_->with_fulltext();
  }

  std::shared_ptr<RedisDataStore> store_;
};

TEST_F(RedisFulltext, FirstCreateInfersTheIndexAndLaysOutHashes) {
  std::vector<Chunk> chunks = {
      {.id = "c1", .content = "alpha beta", .metadata = {{"flag", true}, {"n", 5}, {"tags", json::array{"a", "b"}}, {"s", "x"}}},
      {.id = index_ + ":c2", .content = "gamma", .metadata = {{"n", 2.5}, {"a.b", "deep"}, {"u", "é"}}},
      {.id = "plain", .content = "delta"}};
  syncify(store_->fulltext()->create(chunks));
  EXPECT_EQ(schema(), (std::vector<std::string>{"id TAG", "content TEXT", "metadata TEXT", "metadata_flag TAG",
                                                "metadata_n NUMERIC", "metadata_tags TEXT", "metadata_s TEXT",
                                                "metadata_a_b TEXT", "metadata_u TEXT"}));
  std::map<std::string, std::string> h = hash(index_ + ":c1");
  EXPECT_EQ(h["id"], "c1");
  EXPECT_EQ(h["metadata_flag"], "1");
  EXPECT_EQ(h["metadata_n"], "5");
  EXPECT_EQ(h["metadata_tags"], "a,b");
  EXPECT_EQ(h["metadata"], R"({"flag": true, "n": 5, "tags": ["a", "b"], "s": "x"})");
  // The index prefix of an id is taken off once; non-ASCII is escaped in the JSON.
  std::map<std::string, std::string> h2 = hash(index_ + ":c2");
  EXPECT_EQ(h2["id"], "c2");
  EXPECT_EQ(h2["metadata"], R"({"n": 2.5, "a.b": "deep", "u": "\u00e9"})");
  EXPECT_EQ(hash(index_ + ":plain")["metadata"], "{}");

  EXPECT_EQ(sorted_ids(all()), (std::vector<std::string>{"c1", "c2", "plain"}));
  std::vector<Chunk> found = retrieve(eq("metadata.flag", true));
  ASSERT_EQ(ids_of(found), std::vector<std::string>{"c1"});
  EXPECT_EQ(found.front().content, "alpha beta");
  EXPECT_EQ(found.front().metadata, chunks.front().metadata);
  EXPECT_FALSE(found.front().score.has_value());
  EXPECT_EQ(ids_of(retrieve(gt("metadata.n", 3))), std::vector<std::string>{"c1"});
  EXPECT_EQ(sorted_ids(retrieve(in_("metadata.n", json::array{5, 2.5}))), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(sorted_ids(retrieve(ne("metadata.flag", true))), (std::vector<std::string>{"c2", "plain"}));
  EXPECT_EQ(ids_of(retrieve(eq("metadata.a.b", "deep"))), std::vector<std::string>{"c2"});
  EXPECT_EQ(ids_of(retrieve(text_contains("content", "amm"))), std::vector<std::string>{"c2"});
  EXPECT_EQ(ids_of(retrieve(eq("id", "plain"))), std::vector<std::string>{"plain"});

  // A later create adds no index field; its new key is stored all the same.
  syncify(store_->fulltext()->create(Chunk{.id = "c3", .content = "eps", .metadata = {{"late", 1}}}));
  EXPECT_EQ(schema().size(), 9u);
  EXPECT_EQ(hash(index_ + ":c3")["metadata_late"], "1");
  // A value of a numeric field that is not a number is refused before anything is written.
  try {
    syncify(store_->fulltext()->create(Chunk{.id = "bad", .content = "x", .metadata = {{"n", "five"}}}));
    ADD_FAILURE() << "nothing raised";
  } catch (const DatastoreValueError& e) {
    EXPECT_STREQ(e.what(), "Metadata field 'n' is configured as numeric but got value of type str: five. Correct the "
                           "value and retry.");
  }
  EXPECT_TRUE(hash(index_ + ":bad").empty());
}

TEST_F(RedisFulltext, RetrievalDefaultsOrderingAndPaging) {
  std::vector<Chunk> chunks;
  for (int i = 0; i < 25; ++i) {
    chunks.push_back({.id = "d" + std::to_string(i), .content = "doc",
                      .metadata = {{"n", i}, {"g", i % 3 == 0 ? "a" : "b"}}});
  }
  syncify(store_->fulltext()->create(chunks));
  EXPECT_EQ(retrieve(std::nullopt).size(), 10u);  // no options: the first 10
  // Ordering without a limit gives every match, sorted by the server.
  std::vector<Chunk> desc = retrieve(std::nullopt, QueryOptions({.order_by = "metadata.n", .order_desc = true}));
  ASSERT_EQ(desc.size(), 25u);
  EXPECT_EQ(desc.front().id, "d24");
  EXPECT_EQ(desc.back().id, "d0");
  EXPECT_EQ(ids_of(retrieve(std::nullopt, QueryOptions({.order_by = "metadata.n", .limit = 3, .offset = 20}))),
            (std::vector<std::string>{"d20", "d21", "d22"}));
  EXPECT_TRUE(retrieve(std::nullopt, QueryOptions({.limit = 0})).empty());
  // Two sort keys: FT.SEARCH takes one, so every match is sorted here, then paged.
  QueryOptions two({.order = std::vector<OrderSpec>{{"metadata.g", "asc"}, {"metadata.n", "desc"}}, .limit = 4,
                    .offset = 7});
  EXPECT_EQ(ids_of(retrieve(std::nullopt, two)), (std::vector<std::string>{"d3", "d0", "d23", "d22"}));
  QueryOptions two_unlimited({.order = std::vector<OrderSpec>{{"metadata.g", "desc"}, {"metadata.n", "asc"}}});
  std::vector<Chunk> sorted = retrieve(lt("metadata.n", 7), two_unlimited);
  EXPECT_EQ(ids_of(sorted), (std::vector<std::string>{"d1", "d2", "d4", "d5", "d0", "d3", "d6"}));
}

TEST_F(RedisFulltext, ManyMatchesArePagedAndAllDeleted) {
  std::vector<Chunk> chunks;
  for (int i = 0; i < 2300; ++i) chunks.push_back({.id = "m" + std::to_string(i), .content = "many", .metadata = {{"n", i}}});
  syncify(store_->fulltext()->create(chunks));
  // No limit: a count, then pages of 1000.
  EXPECT_EQ(retrieve(gte("metadata.n", 0), QueryOptions({.order_by = "metadata.n"})).size(), 2300u);
  EXPECT_EQ(syncify(store_->get_size(gte("metadata.n", 1000))), 1300);
  // Every matching key is known before the first is deleted: pages do not shift.
  caps::DeleteArgs del{.filters = gte("metadata.n", 100)};
  syncify(store_->fulltext()->delete_(std::move(del)));
  EXPECT_EQ(syncify(store_->get_size()), 100);
  EXPECT_EQ(keys(index_ + ":*").size(), 100u);
}

TEST_F(RedisFulltext, IdsWithColonsComeBackWhole) {
  std::vector<Chunk> chunks = {{.id = "a:b:c", .content = "one"}, {.id = "x:" + index_ + ":y", .content = "two"}};
  syncify(store_->fulltext()->create(chunks));
  EXPECT_EQ(sorted_ids(all()), (std::vector<std::string>{"a:b:c", "x:" + index_ + ":y"}));
  syncify(store_->fulltext()->update(json::object{{"metadata", {{"k", 1}}}}, {.filters = eq("id", "a:b:c")}));
  EXPECT_EQ(hash(index_ + ":a:b:c")["metadata_k"], "1");
  caps::DeleteArgs del{.filters = eq("id", "a:b:c")};
  syncify(store_->fulltext()->delete_(std::move(del)));
  EXPECT_EQ(ids_of(all()), std::vector<std::string>{"x:" + index_ + ":y"});
  // An id that starts with the index's prefix loses it once, for the key and the stored
  // id alike: the id read back names the chunk's own hash, never another one.
  syncify(store_->fulltext()->clear());
  syncify(store_->fulltext()->create(Chunk{.id = index_ + ":" + index_ + ":a", .content = "three"}));
  EXPECT_EQ(ids_of(all()), std::vector<std::string>{index_ + ":a"});
  EXPECT_EQ(hash(index_ + ":" + index_ + ":a")["id"], index_ + ":a");
  syncify(store_->fulltext()->create(Chunk{.id = index_ + ":a", .content = "four"}));
  EXPECT_EQ(sorted_ids(all()), (std::vector<std::string>{"a", index_ + ":a"}));
}

TEST_F(RedisFulltext, RecreatingAChunkLeavesNoStaleField) {
  syncify(store_->fulltext()->create(Chunk{.id = "r", .content = "one", .metadata = {{"a", 1}, {"b", "old"}}}));
  syncify(store_->fulltext()->create(Chunk{.id = "r", .content = "two", .metadata = {{"a", 2}}}));
  EXPECT_TRUE(retrieve(eq("metadata.b", "old")).empty());
  EXPECT_EQ(hash(index_ + ":r").count("metadata_b"), 0u);
  std::vector<Chunk> found = all();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.front().content, "two");
}

TEST_F(RedisFulltext, UpdatesRewriteWholeHashes) {
  std::vector<Chunk> chunks = {{.id = "u1", .content = "old", .metadata = {{"cat", "x"}, {"score", 1}, {"gone", "g"}}},
                               {.id = "u2", .content = "old", .metadata = {{"cat", "y"}, {"score", 2}}}};
  syncify(store_->fulltext()->create(chunks));
  // A foreign field disappears with the rewrite.
  syncify(raw_->command({"HSET", index_ + ":u1", "foreign", "f"}));
  json::object values{{"content", "new text"}, {"metadata", {{"gone", nullptr}}}, {"cat", "news"}};
  syncify(store_->fulltext()->update(values, {.filters = eq("metadata.cat", "x")}));
  std::map<std::string, std::string> h = hash(index_ + ":u1");
  EXPECT_EQ(h["content"], "new text");
  EXPECT_EQ(h["metadata_cat"], "news");
  EXPECT_EQ(h["metadata_gone"], "None");
  EXPECT_EQ(h.count("foreign"), 0u);
  EXPECT_EQ(hash(index_ + ":u2")["content"], "old");
  EXPECT_EQ(ids_of(retrieve(eq("metadata.cat", "news"))), std::vector<std::string>{"u1"});

  // Invalid values are refused before anything is written.
  EXPECT_THROW(syncify(store_->fulltext()->update(json::object{{"content", 5}}, {.filters = eq("id", "u2")})),
               DatastoreValueError);
  EXPECT_THROW(syncify(store_->fulltext()->update(json::object{{"score", "high"}}, {.filters = eq("id", "u2")})),
               DatastoreValueError);
  EXPECT_EQ(hash(index_ + ":u2")["metadata_score"], "2");
  // Without filters, or with filters that constrain nothing, nothing changes.
  tavlo_test::LogCapture logs;
  syncify(store_->fulltext()->update(json::object{{"content", "all"}}));
  syncify(store_->fulltext()->update(json::object{{"content", "all"}}, {.filters = QueryFilter()}));
  EXPECT_TRUE(logs.has("No filters provided for update operation. Skipping update."));
  EXPECT_EQ(hash(index_ + ":u2")["content"], "old");
}

TEST_F(RedisFulltext, DeletesByFiltersAndOptions) {
  std::vector<Chunk> chunks;
  for (int i = 0; i < 12; ++i) chunks.push_back({.id = "x" + std::to_string(i), .content = "c", .metadata = {{"n", i}}});
  syncify(store_->fulltext()->create(chunks));
  // Neither filters nor options: a no-op that sends nothing (the index is not even made).
  auto fresh = make_store(index_ + "_untouched");
  fresh->with_fulltext();
  syncify(fresh->fulltext()->delete_());
  EXPECT_FALSE(index_exists(index_ + "_untouched"));

  caps::DeleteArgs window{.options = QueryOptions({.order_by = "metadata.n", .order_desc = true, .limit = 3})};
  syncify(store_->fulltext()->delete_(std::move(window)));
  EXPECT_EQ(retrieve(gte("metadata.n", 9)).size(), 0u);
  caps::DeleteArgs none{.options = QueryOptions({.limit = 0})};
  syncify(store_->fulltext()->delete_(std::move(none)));
  caps::DeleteArgs small{.filters = lt("metadata.n", 5), .kwargs = {{"batch_size", 2}}};
  syncify(store_->fulltext()->delete_(std::move(small)));
  EXPECT_EQ(sorted_ids(all()), (std::vector<std::string>{"x5", "x6", "x7", "x8"}));
  caps::DeleteArgs bad{.filters = eq("id", "x5"), .kwargs = {{"batch_size", true}}};
  EXPECT_THROW(syncify(store_->fulltext()->delete_(std::move(bad))), tavlo_datastore::DatastoreTypeError);
}

TEST_F(RedisFulltext, FuzzyRetrieval) {
  std::vector<Chunk> chunks = {{.id = "f1", .content = "alpha", .metadata = {{"kind", "note"}}},
                               {.id = "f2", .content = "alpho", .metadata = {{"kind", "mail"}}},
                               {.id = "f3", .content = "omega", .metadata = {{"kind", "note"}}}};
  syncify(store_->fulltext()->create(chunks));
  auto fuzzy = [&](std::string q, std::int64_t d, std::optional<FilterInput> f = std::nullopt) {
    caps::RetrieveFuzzyArgs args{.max_distance = d, .filters = std::move(f)};
    return sorted_ids(syncify(store_->fulltext()->retrieve_fuzzy(std::move(q), std::move(args))));
  };
  EXPECT_EQ(fuzzy("alpha", 1), (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(fuzzy("alpha", 0), std::vector<std::string>{"f1"});
  EXPECT_EQ(fuzzy("alpha", 1, eq("metadata.kind", "note")), std::vector<std::string>{"f1"});
  // A union in the filter binds to the fuzzy clause as a whole.
  EXPECT_EQ(fuzzy("alpha", 1, or_(eq("metadata.kind", "note"), eq("id", "f3"))), std::vector<std::string>{"f1"});
  EXPECT_TRUE(fuzzy("alpha", 1, in_("metadata.kind", json::array{})).empty());
  // Special characters of the query are escaped, never query syntax.
  EXPECT_TRUE(fuzzy("a) | @kind:{note", 2).empty());
  EXPECT_THROW(fuzzy("alpha", 4), DatastoreValueError);
}

TEST_F(RedisFulltext, FuzzyRetrievalOfSeveralWordsMatchesEachWord) {
  const std::vector<Chunk> chunks = {{.id = "fr", .content = "What is the capital of France?"},
                                     {.id = "de", .content = "What is the capital of Germany?"},
                                     {.id = "it", .content = "Rome, capital city"}};
  syncify(store_->fulltext()->create(chunks));
  auto memory = tavlo_datastore::data_store::in_memory::InMemoryDataStore::create();
  memory->with_fulltext();
  syncify(memory->fulltext()->create(chunks));
  using Ids = std::vector<std::string>;
  // What each store answers: on Redis every word of the query but the stop words lies
  // within the distance of a word of the content; in memory the whole content lies
  // within the distance of the whole query.
  struct Row {
    const char* query;
    std::int64_t distance;
    Ids redis;
    Ids memory;
  };
  const std::vector<Row> rows = {
      {"What is the capital of France?", 2, {"fr"}, {"fr"}},
      {"What is the capital of Frnace?", 2, {"fr"}, {"fr"}},
      {"What is the capital of France?", 0, {"fr"}, {"fr"}},
      {"What is the capital of Frnace?", 1, {}, {}},   // a transposition is two edits
      {"What is the capital of Spain?", 2, {}, {}},
      {"Frnace", 2, {"fr"}, {}},                       // one word, as before
      {"France?", 1, {"fr"}, {}},                      // the punctuation is no edit
      {"what is the capital of france", 2, {"fr"}, {}},  // case is no edit on Redis
      {"Whot is the capitol of Frnace?", 2, {"fr"}, {}},  // the distance holds per word
      {"capital of France", 2, {"fr"}, {}},            // the content's other words are free
      {"What is the capital?", 2, {"de", "fr"}, {}},
      {"capital", 1, {"de", "fr", "it"}, {}},
      {"?!", 2, {}, {}},                               // no word
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.query) + " within " + std::to_string(row.distance));
    caps::RetrieveFuzzyArgs on_redis{.max_distance = row.distance};
    caps::RetrieveFuzzyArgs in_memory{.max_distance = row.distance};
    EXPECT_EQ(sorted_ids(syncify(store_->fulltext()->retrieve_fuzzy(row.query, std::move(on_redis)))), row.redis);
    EXPECT_EQ(sorted_ids(syncify(memory->fulltext()->retrieve_fuzzy(row.query, std::move(in_memory)))), row.memory);
  }

  // The cache's fuzzy lookup over the store, as the cache page shows it.
  indexes_to_drop_.push_back(index_ + "_cache");
  auto cached = make_store(index_ + "_cache");
  cached->with_fulltext();
  auto cache = cached->as_cache(nullptr, tavlo_datastore::cache::MatchingStrategy::FUZZY);
  syncify(cache->store("What is the capital of France?", json::value("Paris")));
  EXPECT_EQ(syncify(cache->retrieve("What is the capital of France?")), json::value("Paris"));
  EXPECT_EQ(syncify(cache->retrieve("What is the capital of Frnace?")), json::value("Paris"));
  EXPECT_EQ(syncify(cache->retrieve("What is the capital of Germany?")), std::nullopt);
}

TEST_F(RedisFulltext, ClearRemovesTheIndexKeysOnly) {
  // A glob-like index name clears only its own keys.
  const std::string glob = index_ + "_a*";
  indexes_to_drop_.push_back(glob);
  indexes_to_drop_.push_back(index_ + "_ab");
  auto star = make_store(glob);
  star->with_fulltext();
  auto other = make_store(index_ + "_ab");
  other->with_fulltext();
  syncify(star->fulltext()->create(Chunk{.id = "s", .content = "star"}));
  syncify(other->fulltext()->create(Chunk{.id = "o", .content = "other"}));
  syncify(star->fulltext()->clear());
  EXPECT_TRUE(keys(tavlo_datastore::data_store::redis::glob_escape(glob + ":") + "*").empty());
  EXPECT_EQ(keys(index_ + "_ab:*"), std::vector<std::string>{index_ + "_ab:o"});
  // The index stays and takes the next create.
  EXPECT_TRUE(index_exists(glob));
  syncify(star->fulltext()->create(Chunk{.id = "t", .content = "again"}));
  EXPECT_EQ(ids_of(syncify(star->fulltext()->retrieve())), std::vector<std::string>{"t"});
}

// A top-level entry of update values is a metadata entry: it is encrypted when its
// metadata field is, as an entry of the "metadata" map is.
TEST_F(RedisFulltext, DirectUpdateKeysAreEncryptedLikeMetadataEntries) {
  std::vector<std::uint8_t> key(32, 7);
  store_->with_encryption(std::make_shared<tavlo_datastore::encryptor::AESGCMEncryptor>(key),
                          {"metadata.owner", "metadata.note"});
  syncify(store_->fulltext()->create(Chunk{.id = "e", .content = "text", .metadata = {{"owner", "ann"}, {"g", "x"}}}));
  syncify(store_->fulltext()->update(json::object{{"owner", "bob"}, {"metadata", {{"note", "hidden"}}}},
                                     {.filters = eq("metadata.g", "x")}));
  const std::map<std::string, std::string> h = hash(index_ + ":e");
  EXPECT_EQ(h.at("metadata").find("bob"), std::string::npos) << h.at("metadata");
  EXPECT_EQ(h.at("metadata").find("hidden"), std::string::npos) << h.at("metadata");
  EXPECT_NE(h.at("metadata_owner"), "bob");
  std::vector<Chunk> found = all();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.front().metadata.at("owner"), json::value("bob"));
  EXPECT_EQ(found.front().metadata.at("note"), json::value("hidden"));
}

}  // namespace
