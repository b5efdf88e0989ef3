// The Redis vector store against the real server (TAVLO_TEST_REDIS_URL): its index and
// entries, semantic search, look-ups and deletions by id past the server's default of
// 10 results and with ids that hold query syntax, the cache operations with hostile,
// long, re-cased and inflected keys, expiry by ttl, clear, an index dropped behind the
// store's back, and what needs an embedding.

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "integration/redis/redis_test_support.hpp"
#include "support/error_text.hpp"
#include "support/table_em_invoker.hpp"
#include "support/log_capture.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/vector_data_store/redis_semantic_cache_internal.hpp"
#include "tavlo_datastore/vector_data_store/redis_vector_data_store.hpp"

namespace {

namespace json = boost::json;
namespace vds = tavlo_datastore::vector_data_store;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_core::Task;
using tavlo_inference::Vector;
using tavlo_redis_test::ids_of;
using tavlo_redis_test::sorted_ids;
using tavlo_test::error_text;
using vds::RedisVectorDataStore;
using Ids = std::vector<std::string>;

using TableInvoker = tavlo_test::TableEMInvoker;

class RedisVectorStore : public tavlo_redis_test::RedisFixture {
 protected:
  // The default embedding is a table invoker built with no table; fields become the store's
  // additional filter fields.
  std::shared_ptr<RedisVectorDataStore> store(std::shared_ptr<tavlo_inference::BaseEMInvoker> embedding =
                                                  std::make_shared<TableInvoker>(),
                                              std::optional<std::vector<vds::FieldDescription>> fields = std::nullopt) {
    return RedisVectorDataStore::create(
        {.index_name = index_, .url = *url_, .embedding = std::move(embedding), .additional_filter_fields = fields});
  }
  std::vector<std::string> entry_keys() { return keys(index_ + ":*"); }
};

std::map<std::string, Vector> compass() {
  return {{"north", {0, 1}}, {"east", {1, 0}}, {"north-east", {0.6, 0.8}}, {"south", {0, -1}}, {"west", {-1, 0.2}}};
}

TEST_F(RedisVectorStore, ChunksAndSemanticSearch) {
  auto invoker = std::make_shared<TableInvoker>(compass());
  auto s = store(invoker, std::vector<vds::FieldDescription>{{.name = "entry_id", .type = "text"}});
  EXPECT_EQ(s->client()->options().port, tavlo_datastore::net::RedisClientOptions::from_url(*url_).port);
  // The configured entry_id comes first, and chunk_id is appended after it.
  EXPECT_EQ(s->filterable_fields(), (std::vector<vds::FieldDescription>{{.name = "entry_id", .type = "text"},
                                                                        {.name = "chunk_id", .type = "text"}}));
  // A query before anything is stored returns empty instead of failing on the missing index.
  EXPECT_TRUE(syncify(s->query("north")).empty());  // no index yet
  // An empty batch returns no ids; the call count of 3 below shows that it makes no embedding
  // call.
  EXPECT_EQ(syncify(s->add_chunks(std::vector<Chunk>{})), Ids{});
  EXPECT_EQ(syncify(s->add_chunks(Chunk{.id = "n", .content = "north", .metadata = {{"dir", "n"}, {"rank", 1}}})),
            Ids{"n"});
  EXPECT_EQ(syncify(s->add_chunks(std::vector<Chunk>{{.id = "e", .content = "east"},
                                                     {.id = "ne", .content = "north-east", .metadata = {{"x", 1.5}}},
                                                     {.id = "s", .content = "south"},
                                                     {.id = "w", .content = "west"}})),
            (Ids{"e", "ne", "s", "w"}));
  EXPECT_EQ(invoker->calls.load(), 3);  // the query, then one call per add
  // The index holds the four fixed fields in this order, then the filterable fields as reported
  // above.
  EXPECT_EQ(schema(), (std::vector<std::string>{"prompt TEXT", "response TEXT", "prompt_hash TAG",
                                                "prompt_vector VECTOR", "entry_id TEXT", "chunk_id TEXT"}));
  // An entry: prompt and response are the content, the metadata JSON text.
  const std::vector<std::string> all = entry_keys();
  ASSERT_EQ(all.size(), 5u);
  bool seen = false;
  for (const std::string& key : all) {
    auto fields = hash(key);
    if (fields["chunk_id"] != "n") continue;
    seen = true;
    EXPECT_EQ(fields["prompt"], "north");
    EXPECT_EQ(fields["response"], "north");
    EXPECT_EQ(fields["metadata"], R"({"dir": "n", "rank": 1})");
    // The Redis key ends in the generated entry id, not the chunk id.
    EXPECT_EQ(key, index_ + ":" + fields["entry_id"]);
    EXPECT_EQ(fields["prompt_vector"].size(), 8u);  // two float32
  }
  EXPECT_TRUE(seen);

  // Nearest first, scored (2 - cosine distance) / 2.
  const std::vector<Chunk> north = syncify(s->query("north", {.top_k = 3}));
  // Scores from the cosines of compass(): north 1, north-east 0.9, west about (1 + 0.196) / 2 ≈
  // 0.598, east 0.5, south 0. The top three are therefore n, ne and w.
  ASSERT_EQ(ids_of(north), (Ids{"n", "ne", "w"}));
  EXPECT_NEAR(*north[0].score, 1.0, 1e-6);
  EXPECT_NEAR(*north[1].score, (1 + 0.8) / 2, 1e-6);
  EXPECT_EQ(north[0].metadata, (json::object{{"dir", "n"}, {"rank", 1}}));
  EXPECT_EQ(north[0].content, "north");
  // Without top_k, all five entries come back here.
  EXPECT_EQ(ids_of(syncify(s->query("north"))).size(), 5u);
  EXPECT_NEAR(*syncify(s->query("north"))[4].score, 0.0, 1e-6);  // the opposite direction
  // "filter": a search query the entries must match.
  vds::QueryArgs filtered{.top_k = 5, .retrieval_params = json::object{{"filter", "@chunk_id:(s | w)"}}};
  // Only s and w pass the filter; w comes first because its score of about 0.598 beats south's 0.
  EXPECT_EQ(ids_of(syncify(s->query("north", std::move(filtered)))), (Ids{"w", "s"}));

  // By id: no score, the entry id in the metadata.
  const std::vector<Chunk> byid = syncify(s->query_by_id("ne"));
  ASSERT_EQ(byid.size(), 1u);
  EXPECT_EQ(byid[0].content, "north-east");
  // A look-up by id returns no score.
  EXPECT_FALSE(byid[0].score);
  ASSERT_TRUE(byid[0].metadata.contains("entry_id"));
  EXPECT_EQ(byid[0].metadata.at("x"), json::value(1.5));
  // The missing id is dropped, and the result holds only e and w.
  EXPECT_EQ(sorted_ids(syncify(s->query_by_id(Ids{"w", "missing", "e", "w"}))), (Ids{"e", "w"}));
  // An empty id list returns no chunks.
  EXPECT_TRUE(syncify(s->query_by_id(Ids{})).empty());

  // Adding a stored id again replaces its chunk.
  syncify(s->add_chunks(Chunk{.id = "n", .content = "south", .metadata = {{"v", 2}}}));
  // There are still five keys: the new chunk replaced the old one under its id rather than adding
  // a sixth.
  EXPECT_EQ(entry_keys().size(), 5u);
  const std::vector<Chunk> replaced = syncify(s->query_by_id("n"));
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].content, "south");
  // The metadata is replaced whole, so the old "dir" field is gone.
  EXPECT_FALSE(replaced[0].metadata.contains("dir"));

  // An id that matches nothing is skipped without an error.
  syncify(s->delete_chunks_by_ids(Ids{"e", "missing"}));
  syncify(s->delete_chunks_by_ids("ne"));
  EXPECT_EQ(sorted_ids(syncify(s->query("north"))), (Ids{"n", "s", "w"}));
  // delete_chunks takes a search query; one that matches nothing removes nothing and does not
  // fail.
  syncify(s->delete_chunks("@chunk_id:w"));
  syncify(s->delete_chunks("@chunk_id:nothing"));
  EXPECT_EQ(sorted_ids(syncify(s->query("north"))), (Ids{"n", "s"}));
}

// A search without LIMIT answers 10 documents: every look-up and deletion reads them all.
TEST_F(RedisVectorStore, ElevenEntriesAreAllFoundAndDeleted) {
  // Eleven entries are one more than the ten that a search answers by default.
  auto s = store();
  std::vector<Chunk> chunks;
  Ids ids;
  for (int i = 0; i < 11; ++i) {
    ids.push_back("id" + std::to_string(i));
    chunks.push_back(Chunk{.id = ids.back(), .content = "text " + std::to_string(i), .metadata = {{"group", "g"}}});
  }
  syncify(s->add_chunks(chunks));
  EXPECT_EQ(sorted_ids(syncify(s->query_by_id(ids))), [&] { Ids x = ids; std::sort(x.begin(), x.end()); return x; }());
  syncify(s->delete_chunks_by_ids(ids));
  EXPECT_TRUE(entry_keys().empty());

  syncify(s->add_chunks(chunks));
  // Every content reads "text i", so this query matches all eleven entries.
  syncify(s->delete_chunks("@response:text"));
  EXPECT_TRUE(entry_keys().empty());

  // The same limit applies to cache entries deleted by a list of keys.
  for (int i = 0; i < 11; ++i) syncify(s->store_cache("key " + std::to_string(i), "v"));
  std::vector<std::string> keys;
  for (int i = 0; i < 11; ++i) keys.push_back("key " + std::to_string(i));
  syncify(s->delete_entries_by_key(keys));
  EXPECT_TRUE(entry_keys().empty());
}

// Ids are searched as phrases and compared whole: query syntax in an id, another case
// or other punctuation never reaches another chunk.
TEST_F(RedisVectorStore, IdsHoldingQuerySyntaxFindOnlyThemselves) {
  auto s = store();
  // Ids with operators, brackets, a field prefix, a wildcard, mixed case and an empty id, plus two
  // 150-character ids where one is the other followed by "r".
  const Ids ids = {"a | b", "a b", "A B", "a-b", "x)", "@chunk_id:*", "the a", "*", "", std::string(150, 'q'),
                   std::string(150, 'q') + "r", "multi word id with several words"};
  std::vector<Chunk> chunks;
  for (const std::string& id : ids) chunks.push_back(Chunk{.id = id, .content = "content of [" + id + "]"});
  syncify(s->add_chunks(chunks));
  for (const std::string& id : ids) {
    SCOPED_TRACE(id);
    const std::vector<Chunk> found = syncify(s->query_by_id(id));
    // Exactly one chunk comes back: no id that shares words with this one, case-folds the same or
    // extends it is returned.
    ASSERT_EQ(ids_of(found), Ids{id});
    EXPECT_EQ(found[0].content, "content of [" + id + "]");
  }
  // Deleting "*" and the 150-q id leaves the id ending in "r" and every other id in place.
  syncify(s->delete_chunks_by_ids(Ids{"a | b", "*", std::string(150, 'q')}));
  Ids left = sorted_ids(syncify(s->query_by_id(ids)));
  Ids expected = {"a b", "A B", "a-b", "x)", "@chunk_id:*", "the a", "", std::string(150, 'q') + "r",
                  "multi word id with several words"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(left, expected);
}

// Exact look-ups and deletions compare the stored prompt with the escaped key: no
// stemming, no case folding, no length limit of the index's words.
TEST_F(RedisVectorStore, CacheKeysTouchOnlyTheirOwnEntries) {
  auto s = store();
  // Keys that would stem to one word, differ only in case, or carry quotes, query syntax,
  // backslashes, control characters or non-ASCII text. Some run to 300 characters, and one is
  // empty.
  const Ids keys = {"Running fast", "running fast", "runs fast", "run fast",
                    "it's \"quoted\"", "a | b", "a b", "x)", "(x", "@prompt:y", "*", "%%z%%", "100%", "back\\slash",
                    "tab\there", "line\nbreak", "caf\u00e9", std::string(300, 'k'), std::string(300, 'k') + "l",
                    std::string(150, 'w') + " " + std::string(150, 'w'), ""};
  const auto value = [](std::size_t i) { return json::value(json::string("value " + std::to_string(i))); };
  for (std::size_t i = 0; i < keys.size(); ++i) syncify(s->store_cache(keys[i], value(i)));
  // Each distinct key gets its own entry, and none replaces another.
  EXPECT_EQ(entry_keys().size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    EXPECT_EQ(syncify(s->exact_match(keys[i])), value(i));
  }
  // A different case and another inflection of "running" both miss.
  EXPECT_TRUE(syncify(s->exact_match("RUNNING FAST")).is_null());
  EXPECT_TRUE(syncify(s->exact_match("runner fast")).is_null());
  // Each deletion takes its own entry only.
  std::size_t left = keys.size();
  // Each deletion drops the count by exactly one and leaves the next key's value readable.
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE(keys[i]);
    syncify(s->delete_entries_by_key(keys[i]));
    EXPECT_EQ(entry_keys().size(), --left);
    EXPECT_TRUE(syncify(s->exact_match(keys[i])).is_null());
    if (i + 1 < keys.size()) {
      EXPECT_EQ(syncify(s->exact_match(keys[i + 1])), value(i + 1));
    }
  }
}

// A chunk whose content reads as a cache key is the application's record: an exact
// look-up, a store and a deletion of that key never take it.
TEST_F(RedisVectorStore, CacheKeysLeaveChunksAlone) {
  auto s = store(std::make_shared<TableInvoker>(compass()));
  syncify(s->add_chunks(std::vector<Chunk>{Chunk{.id = "c1", .content = "north"}}));
  // The chunk's content equals the key, yet the exact match ignores it.
  EXPECT_TRUE(syncify(s->exact_match("north")).is_null());
  syncify(s->store_cache("north", "cached"));
  // The second store replaces the first cache entry, so together with the chunk there are two
  // keys.
  syncify(s->store_cache("north", "cached again"));
  EXPECT_EQ(syncify(s->exact_match("north")), json::value("cached again"));
  EXPECT_EQ(entry_keys().size(), 2u);
  syncify(s->delete_entries_by_key("north"));
  EXPECT_TRUE(syncify(s->exact_match("north")).is_null());
  // The chunk survives the deletion of the key that reads like its content.
  EXPECT_EQ(ids_of(syncify(s->query_by_id("c1"))), Ids{"c1"});
}

TEST_F(RedisVectorStore, CacheEntriesMatchingAndExpiry) {
  auto invoker = std::make_shared<TableInvoker>(
      std::map<std::string, Vector>{{"cats", {1, 0}}, {"kittens", {0.8, 0.6}}, {"dogs", {0, 1}}, {"tigers", {0.6, 0.8}}});
  auto s = store(invoker, std::vector<vds::FieldDescription>{{.name = "lang", .type = "text"},
                                                             {.name = "n", .type = "numeric"}});
  // lang and n are kept as filterable fields, "other" is dropped, and ttl 100 becomes the key's
  // expiry in seconds.
  syncify(s->store_cache("cats", "v-cats", json::object{{"lang", "en"}, {"n", 1}, {"other", "dropped"}, {"ttl", 100}}));
  // The number 5 is stored as the text "5" and comes back as that string. With no ttl the key has
  // no expiry, so TTL answers -1.
  syncify(s->store_cache("dogs", json::value(5), json::object{{"lang", "de"}}));
  // One entry: the escaped key as prompt, the value as response, the filterable fields;
  // the other metadata is not kept.
  const std::vector<std::string> all = entry_keys();
  ASSERT_EQ(all.size(), 2u);
  for (const std::string& key : all) {
    auto fields = hash(key);
    EXPECT_FALSE(fields.contains("metadata"));
    EXPECT_FALSE(fields.contains("other"));
    const tavlo_datastore::net::RedisReply ttl = syncify(raw_->command({"TTL", key}));
    if (fields["prompt"] == "cats") {
      EXPECT_EQ(fields["response"], "v-cats");
      EXPECT_EQ(fields["lang"], "en");
      EXPECT_EQ(fields["n"], "1");
      // The lower bound allows for time spent between the store and the TTL command.
      EXPECT_GT(ttl.integer, 90);
      EXPECT_LE(ttl.integer, 100);
    } else {
      EXPECT_EQ(fields["response"], "5");
      EXPECT_EQ(ttl.integer, -1);
    }
  }
  // Storing the key again replaces the entry, with its expiry.
  syncify(s->store_cache("cats", "v2", json::object{{"lang", "en"}, {"n", 1}}));
  EXPECT_EQ(entry_keys().size(), 2u);
  EXPECT_EQ(syncify(s->exact_match("cats")), json::value("v2"));
  EXPECT_EQ(syncify(s->exact_match("dogs")), json::value("5"));

  struct Case {
    std::string name;
    std::function<json::value()> call;
    json::value value;
  };
  using vds::mixin::ExactMatchOptions;
  using vds::mixin::FuzzyMatchOptions;
  using vds::mixin::SemanticMatchOptions;
  // Every case runs against the two stored entries: cats holds "v2" with lang en, and dogs holds
  // "5" with lang de.
  const std::vector<Case> cases = {
      {"exact with metadata", [&] { return syncify(s->exact_match("cats", ExactMatchOptions{.metadata = json::object{{"lang", "en"}}})); }, "v2"},
      {"exact with other metadata", [&] { return syncify(s->exact_match("cats", ExactMatchOptions{.metadata = json::object{{"n", 2}}})); }, nullptr},
      {"fuzzy within one edit", [&] { return syncify(s->fuzzy_match("cuta", FuzzyMatchOptions{.max_distance = 1})); }, nullptr},
      {"fuzzy within two", [&] { return syncify(s->fuzzy_match("cuta", FuzzyMatchOptions{.max_distance = 2})); }, "v2"},
      {"fuzzy with 0 edits", [&] { return syncify(s->fuzzy_match("dogs", FuzzyMatchOptions{.max_distance = 0})); }, "5"},
      {"fuzzy with metadata", [&] { return syncify(s->fuzzy_match("dogz", FuzzyMatchOptions{.max_distance = 1, .metadata = json::object{{"lang", "en"}}})); }, nullptr},
      {"semantic of the same vector", [&] { return syncify(s->semantic_match("cats", SemanticMatchOptions{.min_similarity = 1.0})); }, "v2"},
      {"semantic near enough (cosine 0.8: similarity 0.9)", [&] { return syncify(s->semantic_match("kittens", SemanticMatchOptions{.min_similarity = 0.89})); }, "v2"},
      {"semantic not near enough", [&] { return syncify(s->semantic_match("kittens", SemanticMatchOptions{.min_similarity = 0.91})); }, nullptr},
      {"semantic with metadata", [&] { return syncify(s->semantic_match("tigers", SemanticMatchOptions{.min_similarity = 0, .metadata = json::object{{"lang", "de"}}})); }, "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.value);
  }
  {
    tavlo_test::LogCapture logs(spdlog::level::debug);
    // Orthogonal to the one entry of "en": similarity 0.5.
    EXPECT_TRUE(syncify(s->semantic_match("dogs", SemanticMatchOptions{.min_similarity = 0.6, .metadata = json::object{{"lang", "en"}}})).is_null());
    EXPECT_TRUE(logs.has("No match found for key dogs with min_similarity 0.6"));
    // At exactly 0.5 the entry matches, so the bound is inclusive.
    EXPECT_EQ(syncify(s->semantic_match("dogs", SemanticMatchOptions{.min_similarity = 0.5, .metadata = json::object{{"lang", "en"}}})), json::value("v2"));
  }
  // Fuzzy matching allows at most 3 edits, so a distance of 4 is refused.
  EXPECT_EQ(error_text([&] { syncify(s->fuzzy_match("cats", FuzzyMatchOptions{.max_distance = 4})); }),
            "max_distance must be 3 or less. Correct the value and retry.");
  // A numeric filter field refuses a value that is not a number.
  EXPECT_EQ(error_text([&] { syncify(s->store_cache("x", "v", json::object{{"n", "many"}})); }),
            "Metadata field 'n' is configured as numeric but got value of type str: many. Correct the value and "
            "retry.");
  // A ttl given as text is refused with a value error.
  EXPECT_THROW(syncify(s->store_cache("x", "v", json::object{{"ttl", "1h"}})), tavlo_datastore::DatastoreValueError);

  // With metadata, deletion by key warns and deletes by key alone.
  {
    tavlo_test::LogCapture logs;
    syncify(s->delete_entries_by_key("dogs", json::object{{"lang", "xx"}}));
    EXPECT_TRUE(logs.has("Metadata filter is not supported for RedisVectorDataStore"));
  }
  EXPECT_TRUE(syncify(s->exact_match("dogs")).is_null());
  // An empty key list deletes nothing, which leaves the cats entry.
  syncify(s->delete_entries_by_key(Ids{}));
  EXPECT_EQ(entry_keys().size(), 1u);
}

TEST_F(RedisVectorStore, ClearAndAnIndexDroppedElsewhere) {
  auto s = store();
  // Clearing does not fail when no index exists yet.
  syncify(s->clear());  // no index yet
  syncify(s->store_cache("k", "v"));
  syncify(s->add_chunks(Chunk{.id = "c", .content = "chunk"}));
  syncify(s->clear());
  // Clear drops the index itself as well as both the cache entry and the chunk.
  EXPECT_FALSE(index_exists(index_));
  EXPECT_TRUE(entry_keys().empty());
  // With the index gone, each read returns null or empty, and the deletion below does not fail.
  EXPECT_TRUE(syncify(s->exact_match("k")).is_null());
  EXPECT_TRUE(syncify(s->fuzzy_match("k")).is_null());
  EXPECT_TRUE(syncify(s->semantic_match("k")).is_null());
  EXPECT_TRUE(syncify(s->query_by_id("c")).empty());
  syncify(s->delete_entries_by_key("k"));
  // The next store makes the index again.
  syncify(s->store_cache("k", "v2"));
  EXPECT_EQ(syncify(s->exact_match("k")), json::value("v2"));

  // Dropped behind the store's back: the store notices on its next write.
  auto other = store();
  // A second store on the same index name drops the index that s was writing to.
  syncify(other->clear());
  syncify(s->store_cache("k2", "v3"));
  EXPECT_TRUE(index_exists(index_));
  // Polls up to 50 times at 20 ms apart, about one second in all, for the new entry to be found
  // before the final check.
  for (int i = 0; i < 50 && syncify(s->exact_match("k2")).is_null(); ++i) {
    syncify(tavlo_core::sleep_for(std::chrono::milliseconds(20)));
  }
  EXPECT_EQ(syncify(s->exact_match("k2")), json::value("v3"));
}

TEST_F(RedisVectorStore, RefusalsAndWhatNeedsNoEmbedding) {
  auto bare = RedisVectorDataStore::create({.index_name = index_, .url = *url_});
  const std::string needs =
      "RedisVectorDataStore needs an embedding invoker to embed texts: initialize the store with an `embedding` "
      "parameter. Provide the missing value and retry.";
  // Each operation that must embed text fails with the same message, and the check below shows
  // that nothing was written.
  EXPECT_EQ(error_text([&] { syncify(bare->add_chunks(Chunk{.content = "x"})); }), needs);
  EXPECT_EQ(error_text([&] { syncify(bare->query("x")); }), needs);
  EXPECT_EQ(error_text([&] { syncify(bare->store_cache("k", "v")); }), needs);
  EXPECT_EQ(error_text([&] { syncify(bare->semantic_match("k")); }), needs);
  EXPECT_TRUE(entry_keys().empty());
  // Exact and fuzzy matches, look-ups by id and deletions need no embedding and run on the bare
  // store.
  EXPECT_TRUE(syncify(bare->exact_match("k")).is_null());
  EXPECT_TRUE(syncify(bare->fuzzy_match("k")).is_null());
  EXPECT_TRUE(syncify(bare->query_by_id("c")).empty());
  syncify(bare->delete_chunks_by_ids("c"));
  syncify(bare->delete_entries_by_key("k"));

  const auto named = [](const std::string& operation) {
    return "The method `RedisVectorDataStore." + operation +
           "` is not implemented. Subclasses should override this method to provide the intended functionality.";
  };
  // Operations that this store does not provide fail with a message naming the method.
  EXPECT_EQ(error_text([&] { syncify(bare->get_size()); }), named("get_size"));
  EXPECT_EQ(error_text([&] { syncify(bare->query_by_field({})); }), named("query_by_field"));
  EXPECT_EQ(error_text([&] { syncify(bare->query_by_vector({1.0})); }), named("query_by_vector"));
  const std::string not_implemented = "This datastore operation is not implemented. Use a datastore that supports it.";
  // The three eviction operations share one generic refusal, whether given a time, 1 or -1.
  EXPECT_EQ(error_text([&] { syncify(bare->delete_expired_entries(std::chrono::system_clock::now())); }),
            not_implemented);
  EXPECT_EQ(error_text([&] { syncify(bare->delete_least_frequently_used_entries(1)); }), not_implemented);
  EXPECT_EQ(error_text([&] { syncify(bare->delete_least_recently_used_entries(-1)); }), not_implemented);
  // A filter must be a query string; an object is refused with a type error.
  vds::QueryArgs wrong{.retrieval_params = json::object{{"filter", json::object{{"a", 1}}}}};
  auto s = store();
  EXPECT_THROW(syncify(s->query("x", std::move(wrong))), tavlo_datastore::DatastoreTypeError);
  // A given client stays the caller's and is the one the store uses.
  auto given = RedisVectorDataStore::create({.index_name = index_, .client = raw_});
  // The store uses the caller's own client and keeps no URL.
  EXPECT_EQ(given->client(), raw_);
  EXPECT_FALSE(given->url());
}

}  // namespace
