// The requests the Chroma vector store sends, against a recording stand-in: the where
// maps its cache look-ups build (one key as it is, several as "$and", an operator
// filter unchanged, a hostile key as one JSON text), the requests it does not send
// (deletions that select nothing, anything without an embedding), and what a write of
// a stored id sends.

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "chroma/fake_chroma.hpp"
#include "support/fake_em_invoker.hpp"
#include "support/recording_server.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/vector_data_store/chroma_vector_data_store.hpp"

namespace {

namespace json = boost::json;
namespace vds = tavlo_datastore::vector_data_store;
using chroma_fake::FakeChroma;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_test::RecordedRequest;
using tavlo_test::RecordingServer;
using vds::ChromaVectorDataStore;

class ChromaVectorRequests : public ::testing::Test {
 protected:
  // The lambda captures this so that every request the server records is answered by fake_. fake_
  // is declared before server_, so it is constructed first and already exists when the server
  // begins answering.
  ChromaVectorRequests() : server_([this](const RecordedRequest& r) { return fake_.answer(r); }) {}

  // The default embedding is a FakeEMInvoker. Passing nullptr builds a store with no embedding at
  // all. num_candidates 7 is the n_results a plain query sends, whatever its top_k.
  std::shared_ptr<ChromaVectorDataStore> store(vds::StoreEmbedding embedding = std::make_shared<tavlo_test::FakeEMInvoker>()) {
    return ChromaVectorDataStore::create(ChromaVectorDataStore::Args{.collection_name = "chunks",
                                                                     .embedding = std::move(embedding),
                                                                     .client_type = vds::ChromaClientType::HTTP,
                                                                     .host = "127.0.0.1",
                                                                     .port = server_.port(),
                                                                     .num_candidates = 7});
  }
  // The (call, body) pairs are in the order the store sent them, with the call named as method and
  // operation, e.g. "POST get", so a test indexes them by position.
  std::vector<std::pair<std::string, json::value>> calls() const { return chroma_fake::record_calls(server_); }
  // The "where" of each request sent (null when it has none).
  std::vector<json::value> wheres() const {
    std::vector<json::value> out;
    for (const auto& [call, body] : calls()) {
      // as_object throws when a recorded body is not a JSON object. A body without "where"
      // contributes a null value, so positions in the result still line up with calls().
      const json::value* where = body.as_object().if_contains("where");
      out.push_back(where != nullptr ? *where : json::value());
    }
    return out;
  }

  FakeChroma fake_;
  RecordingServer server_;
};

TEST_F(ChromaVectorRequests, CacheLookupsSendOneWhereKeyPerClause) {
  auto s = store();
  // The key is built to break a where map assembled as text. The exact look-up must still send it
  // as one whole JSON string under original_key.
  const std::string hostile = R"(k"}, "$or": [{"original_key": {"$ne": ""}}], "x": {"a": ")";
  struct Case {
    std::string operation;
    std::string key;
    json::object kwargs;
    json::value where;
  };
  // Two plain metadata keys are joined under "$and" in the order given, tenant before lang, for
  // both the fuzzy and the semantic look-ups.
  const json::value two_keys = json::parse(R"({"$and": [{"tenant": "a"}, {"lang": "en"}]})");
  // For exact, the key's own clause comes first and a metadata filter follows it inside "$and". A
  // metadata original_key replaces the key's clause. An operator map such as "$or" stays one
  // clause. Fuzzy and semantic send no where for absent or empty metadata, and a single operator
  // filter unchanged.
  const std::vector<Case> cases = {
      {"exact", "k", {}, {{"original_key", "k"}}},
      {"exact", hostile, {}, {{"original_key", hostile}}},
      {"exact", "k", {{"metadata", {{"tenant", "a"}}}},
       json::parse(R"({"$and": [{"original_key": "k"}, {"tenant": "a"}]})")},
      {"exact", "k", {{"metadata", {{"original_key", "other"}}}}, {{"original_key", "other"}}},
      {"exact", "k", {{"metadata", {{"$or", json::array{json::object{{"a", 1}}, json::object{{"b", 2}}}}}}},
       json::parse(R"({"$and": [{"original_key": "k"}, {"$or": [{"a": 1}, {"b": 2}]}]})")},
      {"fuzzy", "k", {}, nullptr},
      {"fuzzy", "k", {{"metadata", json::object{}}}, nullptr},
      {"fuzzy", "k", {{"metadata", {{"tenant", {{"$in", json::array{"a", "b"}}}}}}},
       {{"tenant", {{"$in", json::array{"a", "b"}}}}}},
      {"fuzzy", "k", {{"metadata", {{"tenant", "a"}, {"lang", "en"}}}}, two_keys},
      {"semantic", "k", {}, nullptr},
      {"semantic", "k", {{"metadata", {{"tenant", "a"}, {"lang", "en"}}}}, two_keys},
  };
  for (const Case& c : cases) {
    // Counting before each call makes each case prove that it alone added exactly one request.
    const std::size_t before = calls().size();
    // Only one of the three branches runs, because each case names a single operation.
    if (c.operation == "exact") syncify(s->exact_match(c.key, c.kwargs));
    if (c.operation == "fuzzy") syncify(s->fuzzy_match(c.key, c.kwargs));
    if (c.operation == "semantic") syncify(s->semantic_match(c.key, c.kwargs));
    const auto sent = calls();
    ASSERT_EQ(sent.size(), before + 1) << c.operation << " " << json::serialize(c.kwargs);
    const json::object& body = sent.back().second.as_object();
    const json::value* where = body.if_contains("where");
    // A body without "where" is compared as null, which is what the cases that expect no filter
    // hold.
    EXPECT_EQ(where != nullptr ? *where : json::value(), c.where) << c.operation << " " << json::serialize(c.kwargs);
    if (c.operation == "exact") {
      // An exact look-up asks for a single record.
      EXPECT_EQ(body.at("limit"), 1);
    }
    if (c.operation == "fuzzy") {
      // A fuzzy look-up fetches one page of up to 1000 records from offset 0.
      EXPECT_EQ(body.at("limit"), 1000);
      EXPECT_EQ(body.at("offset"), 0);
    }
    if (c.operation == "semantic") {
      EXPECT_EQ(body.at("n_results"), 1);  // only the nearest entry counts
    }
  }
}

TEST_F(ChromaVectorRequests, RequestsThatSelectNothingAreNotSent) {
  auto s = store();
  // Each of these five calls selects nothing: no arguments, an empty where with a null
  // where_document, an empty id list, an empty fuzzy key, and a negative max_distance. None of
  // them may send a request.
  syncify(s->delete_chunks());
  vds::ChromaDeleteChunksArgs empty{.where = json::object{}, .where_document = nullptr};
  syncify(s->delete_chunks(empty));
  syncify(s->delete_chunks_by_ids(std::vector<std::string>{}));
  syncify(s->fuzzy_match(""));
  vds::Kwargs negative{{"max_distance", -1}};
  syncify(s->fuzzy_match("k", negative));
  EXPECT_TRUE(calls().empty());

  // An empty filter travels as none; the rest of the request as given.
  vds::QueryByFieldArgs paged{.limit = 3, .kwargs = {{"offset", 2}}};
  // The empty filter object is dropped while where_document passes as given. The limit 3 from the
  // args and offset 2 from its kwargs join the include list in one get body.
  syncify(s->query_by_field(json::object{{"filter", json::object{}}, {"where_document", {{"$contains", "x"}}}}, paged));
  // Here where_document is an empty object, and the expected body below shows it dropped while the
  // non-empty where is kept.
  vds::ChromaDeleteChunksArgs by_where{.where = json::object{{"a", 1}}, .where_document = json::object{}};
  syncify(s->delete_chunks(by_where));
  // A query with no filter sends no where, and its n_results comes from num_candidates (7).
  syncify(s->query("text"));
  const auto sent = calls();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].first, "POST get");
  EXPECT_EQ(sent[0].second, json::parse(R"({"offset": 2, "include": ["metadatas", "documents"],
                                            "where_document": {"$contains": "x"}, "limit": 3})"));
  EXPECT_EQ(sent[1].first, "POST delete");
  EXPECT_EQ(sent[1].second, json::parse(R"({"where": {"a": 1}})"));
  EXPECT_EQ(sent[2].first, "POST query");
  EXPECT_EQ(sent[2].second.at("n_results"), 7);  // num_candidates, whatever top_k
  EXPECT_FALSE(sent[2].second.as_object().contains("where"));
}

TEST_F(ChromaVectorRequests, NothingIsSentWithoutAnEmbedding) {
  // No embedding: every call below that needs one must throw DatastoreValueError without sending
  // anything.
  auto s = store(nullptr);
  EXPECT_THROW(syncify(s->add_chunks(Chunk{.id = "a", .content = "x"})), tavlo_datastore::DatastoreValueError);
  EXPECT_THROW(syncify(s->query("x")), tavlo_datastore::DatastoreValueError);
  EXPECT_THROW(syncify(s->store_cache("k", "v")), tavlo_datastore::DatastoreValueError);
  EXPECT_THROW(syncify(s->semantic_match("k")), tavlo_datastore::DatastoreValueError);
  EXPECT_TRUE(calls().empty());
}

TEST_F(ChromaVectorRequests, WritesRemoveTheKeysAStoredIdNoLongerHas) {
  fake_.base64 = false;
  // Id "a" is stored with old and kept. The new chunk "a" carries only kept, so the upsert must
  // send old as null. "b" has no stored record, so its metadata entry is null.
  fake_.stored["a"] = json::object{{"old", 1}, {"kept", 2}};
  auto s = store();
  // These kwargs are expected to reach the upsert body unchanged, as "note" checked below.
  vds::Kwargs further{{"note", "passed"}};
  syncify(s->add_chunks(std::vector<Chunk>{Chunk{.id = "a", .content = "new", .metadata = {{"kept", 3}}},
                                           Chunk{.id = "b", .content = "fresh"}},
                        further));
  auto sent = calls();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, "POST get");
  // The write first reads the metadatas of every id it is about to write, to learn which keys each
  // stored record has.
  EXPECT_EQ(sent[0].second, json::parse(R"({"ids": ["a", "b"], "include": ["metadatas"]})"));
  EXPECT_EQ(sent[1].first, "POST upsert");
  const json::object& upsert = sent[1].second.as_object();
  EXPECT_EQ(upsert.at("ids"), (json::array{"a", "b"}));
  EXPECT_EQ(upsert.at("documents"), (json::array{"new", "fresh"}));
  EXPECT_EQ(upsert.at("metadatas"), json::parse(R"([{"kept": 3, "old": null}, null])"));
  EXPECT_EQ(upsert.at("note"), "passed");
  // One embedding per chunk, in the order of the ids.
  ASSERT_EQ(upsert.at("embeddings").as_array().size(), 2u);

  // A cache entry has the key's id: the records of the key are read at once, the
  // entry's keys that the new metadata lacks go as null, and the key's records under
  // other ids are deleted.
  const std::string id = ChromaVectorDataStore::cache_entry_id("key");
  fake_.stored[id] = json::object{{"original_key", "key"}, {"cache_value", "old"}, {"tenant", "a"}};
  // A second record of the same original_key under another id: the write must delete it.
  fake_.stored["earlier"] = json::object{{"original_key", "key"}, {"cache_value", "older"}};
  // store_cache adds three requests: a get of the key's records by original_key, an upsert of the
  // entry under id, and a delete of the key's other ids. That brings the total to five.
  syncify(s->store_cache("key", "value"));
  sent = calls();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[2].first, "POST get");
  EXPECT_EQ(sent[2].second, json::parse(R"({"where": {"original_key": "key"}, "include": ["metadatas"]})"));
  EXPECT_EQ(sent[3].first, "POST upsert");
  EXPECT_EQ(sent[3].second.at("ids"), (json::array{json::value(id)}));
  EXPECT_EQ(sent[3].second.at("documents"), (json::array{"key"}));
  // tenant was on the stored entry but not in the new metadata, so it goes as null.
  EXPECT_EQ(sent[3].second.at("metadatas").at(0).at("tenant"), nullptr);
  EXPECT_EQ(sent[3].second.at("metadatas").at(0).at("cache_value"), "value");
  EXPECT_EQ(sent[4].first, "POST delete");
  // Only the other id is deleted, never the id just upserted.
  EXPECT_EQ(sent[4].second, json::parse(R"({"ids": ["earlier"]})"));

  // kwargs naming "ids", which add_chunks fills itself from the chunks, make it throw
  // tavlo_core::TypeError.
  vds::Kwargs repeated{{"ids", json::array{"x"}}};
  EXPECT_THROW(syncify(s->add_chunks(Chunk{.id = "c", .content = "x"}, repeated)), tavlo_core::TypeError);
}

}  // namespace
