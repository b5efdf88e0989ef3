// The requests the Chroma store sends, against a recording stand-in: paths, headers
// and bodies, the splitting of writes by the server's batch size, the answers the
// store refuses, and what a create of a stored id sends.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "chroma/fake_chroma.hpp"
#include "support/recording_server.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/chroma/client_internal.hpp"
#include "tavlo_datastore/data_store/chroma/data_store.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "support/fake_em_invoker.hpp"
#include "support/log_capture.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::data_store::chroma::ChromaClientType;
using tavlo_datastore::data_store::chroma::ChromaDataStore;
using tavlo_test::CannedResponse;
using chroma_fake::COLLECTIONS;
using chroma_fake::FakeChroma;
using chroma_fake::ID;
using tavlo_test::RecordedRequest;
using tavlo_test::RecordingServer;

// Checks the HTTP requests a ChromaDataStore sends to a RecordingServer answered by FakeChroma.
// Creates first ask which ids exist, then split adds by the server's batch size and by payload
// size, and send updates that null out metadata keys a record no longer has. Reads build where,
// ids, limit and offset; headers carry tokens; error answers become DatastoreValueError or
// DatastoreRuntimeError; deletes take their own shape. The fixture gives every store a fulltext
// capability with num_candidates 3 and a vector capability with 4, and calls() keeps only the
// record calls on the one collection so tests can index them.
class ChromaRequests : public ::testing::Test {
 protected:
  // The handler forwards each request to fake_, which is declared before server_ and so is
  // constructed first; tests change fake_'s fields to steer the answers.
  ChromaRequests() : server_([this](const RecordedRequest& r) { return fake_.answer(r); }) {}

  // Each call builds a fresh store over the same server, so one test can compare client setups.
  // Settings and headers go to the client; the capability options are fixed here.
  std::shared_ptr<ChromaDataStore> store(json::object settings = {}, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto s = ChromaDataStore::create(ChromaDataStore::Args{.collection_name = "chunks",
                                                           .client_type = ChromaClientType::HTTP,
                                                           .host = "127.0.0.1",
                                                           .port = server_.port(),
                                                           .headers = std::move(headers),
                                                           .client_settings = std::move(settings)});
    s->with_fulltext(json::object{{"num_candidates", 3}});
    s->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>(), json::object{{"num_candidates", 4}});
    return s;
  }

  // The record calls made (method, path after the collection, body), without the
  // collection and pre-flight requests.
  std::vector<std::pair<std::string, json::value>> calls() const { return chroma_fake::record_calls(server_); }

  // Declared before server_, so the handler never reaches an unconstructed fake, and server_ is
  // destroyed before it.
  FakeChroma fake_;
  RecordingServer server_;
};

TEST_F(ChromaRequests, WritesAreCutToTheServersBatchSize) {
  fake_.dimension = 2;
  auto s = store();
  std::vector<Chunk> chunks;
  for (int i = 0; i < 5; ++i) chunks.push_back(Chunk{.id = "c" + std::to_string(i), .content = "t", .metadata = {{"i", i}}});
  syncify(s->fulltext()->create(chunks));
  const auto sent = calls();
  // Five chunks with a batch size of 2 give one existence get, then adds of 2, 2 and 1 records.
  ASSERT_EQ(sent.size(), 4u);
  // Which of them are stored: their ids only (none is, so no metadata is read).
  EXPECT_EQ(sent[0].first, "POST get");
  EXPECT_EQ(sent[0].second, (json::object{{"ids", json::array{"c0", "c1", "c2", "c3", "c4"}}, {"include", json::array{}}}));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(sent[i].first, "POST add");
  EXPECT_EQ(sent[1].second.at("ids"), (json::array{"c0", "c1"}));
  EXPECT_EQ(sent[3].second.at("ids"), (json::array{"c4"}));
  // Records of the fulltext capability carry a zero vector of the collection's
  // dimension, as 32-bit floats in base64 where the server takes that.
  EXPECT_EQ(sent[3].second.at("embeddings"), (json::array{"AAAAAAAAAAA="}));
  EXPECT_EQ(sent[3].second.at("documents"), (json::array{"t"}));
  EXPECT_EQ(sent[3].second.at("metadatas"), (json::array{json::object{{"i", 4}}}));
}

TEST_F(ChromaRequests, RecreatingAStoredIdRemovesTheKeysItNoLongerHas) {
  // a is stored with old and kept before the create, so it takes the update path while b is added.
  fake_.stored["a"] = json::object{{"old", 1}, {"kept", 2}};
  auto s = store();
  syncify(s->fulltext()->create(std::vector<Chunk>{Chunk{.id = "a", .content = "new", .metadata = {{"kept", 3}}},
                                                   Chunk{.id = "b", .content = "fresh"}}));
  auto sent = calls();
  // Four calls: the existence get for both ids, the metadata get for a, the add of b, then the
  // update of a.
  ASSERT_EQ(sent.size(), 4u);
  // The ids first, then the metadata of the one stored.
  EXPECT_EQ(sent[0].second, (json::object{{"ids", json::array{"a", "b"}}, {"include", json::array{}}}));
  EXPECT_EQ(sent[1].second, (json::object{{"ids", json::array{"a"}}, {"include", json::array{"metadatas"}}}));
  EXPECT_EQ(sent[2].first, "POST add");
  EXPECT_EQ(sent[2].second.at("ids"), (json::array{"b"}));
  // No dimension known to the server: the vector capability's invoker tells it (its
  // vectors have 3 numbers), and the stand-in is a zero vector of that length.
  EXPECT_EQ(sent[2].second.at("embeddings"), (json::array{"AAAAAAAAAAAAAAAA"}));
  EXPECT_EQ(sent[3].first, "POST update");
  // old is absent from the new metadata, so the update sends it as null to remove it, while kept
  // carries its new value 3.
  EXPECT_EQ(sent[3].second, (json::object{{"ids", json::array{"a"}},
                                          {"documents", json::array{"new"}},
                                          {"metadatas", json::array{json::object{{"kept", 3}, {"old", nullptr}}}},
                                          {"embeddings", json::array{"AAAAAAAAAAAAAAAA"}}}));

  // The vector capability upserts, with the same removals.
  syncify(s->vector()->create_from_vector(std::vector<caps::ChunkVector>{{Chunk{.id = "a", .content = "v"}, {1.0, 2.0}}}));
  sent = calls();
  EXPECT_EQ(sent.back().first, "POST upsert");
  // FakeChroma still holds a's original metadata and the new chunk brings none, so the upsert
  // nulls both old and kept.
  EXPECT_EQ(sent.back().second.at("metadatas"), (json::array{json::object{{"old", nullptr}, {"kept", nullptr}}}));
  EXPECT_EQ(sent.back().second.at("embeddings"), (json::array{"AACAPwAAAEA="}));
}

TEST_F(ChromaRequests, EmbeddingsAsNumbersWhereTheServerTakesNoBase64) {
  // The pre-flight answer now says supports_base64_encoding is false, so embeddings go as plain
  // number arrays.
  fake_.base64 = false;
  auto s = store();
  syncify(s->vector()->create_from_vector(std::vector<caps::ChunkVector>{{Chunk{.id = "a", .content = "v"}, {1.0, 2.5}}}));
  EXPECT_EQ(calls().back().second.at("embeddings"), (json::array{json::array{1.0, 2.5}}));
}

TEST_F(ChromaRequests, LargeWritesAreCutBySize) {
  // 2 records per request at most; each record here is about 20 MiB: one per request.
  auto s = store();
  const std::string big(20 * 1024 * 1024, 'x');
  syncify(s->fulltext()->create(std::vector<Chunk>{Chunk{.id = "a", .content = big}, Chunk{.id = "b", .content = big}}));
  const auto sent = calls();
  // sent[0] is the existence get; sent[1] and sent[2] carry one record each, even though the count
  // limit of 2 would allow both in one request.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1].second.at("ids"), (json::array{"a"}));
  EXPECT_EQ(sent[2].second.at("ids"), (json::array{"b"}));
}

TEST_F(ChromaRequests, ReadsAskForWhatTheyNeed) {
  auto s = store();
  syncify(s->fulltext()->retrieve({.filters = and_(eq("metadata.a", 1), in_("id", std::vector<std::string>{"x", "y"})),
                                   .options = QueryOptions({.limit = 2, .offset = 1})}));
  syncify(s->fulltext()->retrieve({.options = QueryOptions({.order_by = "metadata.a", .limit = 2, .offset = 1})}));
  syncify(s->fulltext()->retrieve_fuzzy("q", {.options = QueryOptions({.limit = 1})}));
  syncify(s->vector()->retrieve_by_vector({1.0, 0.0}, {.filters = eq("id", "x"), .options = QueryOptions({.limit = 2, .offset = 3})}));
  // An id cannot equal both x and y, so the filter matches nothing and no request goes out; this
  // is why four calls are recorded below, not five.
  syncify(s->fulltext()->retrieve({.filters = and_(eq("id", "x"), eq("id", "y"))}));  // nothing to ask
  auto sent = calls();
  ASSERT_EQ(sent.size(), 4u);
  // eq on metadata.a becomes a where on a with the metadata. prefix dropped, and the id filter
  // becomes the ids list. Limit and offset go to the server because no ordering is asked.
  EXPECT_EQ(sent[0].second, (json::object{{"where", json::object{{"a", 1}}},
                                          {"ids", json::array{"x", "y"}},
                                          {"include", json::array{"documents", "metadatas"}},
                                          {"limit", 2},
                                          {"offset", 1}}));
  // An ordering reads every match; the page is cut after sorting.
  EXPECT_EQ(sent[1].second, (json::object{{"include", json::array{"documents", "metadatas"}}}));
  // The fuzzy retrieval asked for 1 record but sends limit 3, the num_candidates value given to
  // the fulltext capability in store(), and no offset.
  EXPECT_EQ(sent[2].second, (json::object{{"include", json::array{"documents", "metadatas"}}, {"limit", 3}}));
  // The vector search with an id nothing holds asks only whether it is stored.
  EXPECT_EQ(sent[3].first, "POST get");
  EXPECT_EQ(sent[3].second, (json::object{{"ids", json::array{"x"}}, {"include", json::array{}}}));
  // Once x is stored, the id check finds it and the vector query goes ahead, restricted to x
  // because y is absent.
  fake_.stored["x"] = json::object{};
  syncify(s->vector()->retrieve_by_vector({1.0, 0.0}, {.filters = in_("id", std::vector<std::string>{"x", "y"}),
                                                       .options = QueryOptions({.limit = 2, .offset = 3})}));
  sent = calls();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[5].first, "POST query");
  // n_results 5 is the limit of 2 plus the offset of 3.
  EXPECT_EQ(sent[5].second, (json::object{{"ids", json::array{"x"}},
                                          {"query_embeddings", json::array{json::array{1.0, 0.0}}},
                                          {"n_results", 5},
                                          {"include", json::array{"documents", "metadatas", "distances"}}}));
  // The page is all a search asks for, below num_candidates (4 here) too: every
  // filter goes with the query, none is applied to its answer.
  syncify(s->vector()->retrieve_by_vector({1.0, 0.0}, {.filters = eq("metadata.a", 1),
                                                       .options = QueryOptions({.limit = 1, .offset = 1})}));
  syncify(s->vector()->retrieve_by_vector({1.0, 0.0}, {.options = QueryOptions({.limit = 3})}));
  sent = calls();
  ASSERT_EQ(sent.size(), 8u);
  // Limit 1 plus offset 1 gives n_results 2; the next search, with limit 3 and no offset, gives 3.
  EXPECT_EQ(sent[6].second, (json::object{{"where", json::object{{"a", 1}}},
                                          {"query_embeddings", json::array{json::array{1.0, 0.0}}},
                                          {"n_results", 2},
                                          {"include", json::array{"documents", "metadatas", "distances"}}}));
  EXPECT_EQ(sent[7].second.at("n_results"), 3);
}

TEST_F(ChromaRequests, HeadersAndTokens) {
  // With the token provider and no transport header named, the credentials go as a Bearer
  // Authorization header, and the extra header travels with the request.
  auto s = store(json::object{{"chroma_client_auth_provider", "chromadb.auth.token_authn.TokenAuthClientProvider"},
                              {"chroma_client_auth_credentials", "tok"}},
                 {{"X-Tenant-Hint", "t1"}});
  syncify(s->get_size());
  auto s2 = store(json::object{{"chroma_client_auth_provider", "chromadb.auth.token_authn.TokenAuthClientProvider"},
                               {"chroma_client_auth_credentials", "tok2"},
                               {"chroma_auth_token_transport_header", "X-Chroma-Token"}});
  syncify(s2->get_size());
  const auto requests = server_.requests();
  ASSERT_FALSE(requests.empty());
  // Both stores share the server, so requests.front() comes from the first store and
  // requests.back() from the second.
  EXPECT_EQ(requests.front().header("Authorization"), "Bearer tok");
  EXPECT_EQ(requests.front().header("X-Tenant-Hint"), "t1");
  EXPECT_EQ(requests.back().header("X-Chroma-Token"), "tok2");
  // Once a transport header is named, the token goes there and no Authorization header is sent.
  EXPECT_FALSE(requests.back().has_header("Authorization"));
}

TEST_F(ChromaRequests, RefusedAnswersBecomeLibraryErrors) {
  auto s = store();
  struct Row {
    int status;
    std::string body;
    std::string message;
    bool value_error;
  };
  // A 400 and a 401 carry Chroma's error name and message into the text and are raised as
  // DatastoreValueError with a cause. A 500 is raised as DatastoreRuntimeError and shows the raw
  // body.
  const std::vector<Row> rows = {
      {400, R"({"error": "InvalidArgumentError", "message": "Collection expecting embedding with dimension of 2, got 3"})",
       "ChromaDB refused the request (HTTP 400, InvalidArgumentError): Collection expecting embedding with dimension of "
       "2, got 3. Correct the value and retry.",
       true},
      {401, R"({"error": "AuthError", "message": "Unauthorized"})",
       "ChromaDB refused the credentials (HTTP 401, AuthError): Unauthorized. Check the datastore credentials, then retry.",
       true},
      {500, "boom", "ChromaDB request failed (HTTP 500): boom. Check the datastore state and connection, then retry.", false},
  };
  for (const Row& row : rows) {
    // failure answers every record call, so the retrieve below meets the row's status.
    fake_.failure = CannedResponse{.status = row.status, .reason = "X", .body = row.body};
    try {
      syncify(s->fulltext()->retrieve());
      ADD_FAILURE() << row.status << ": nothing raised";
    } catch (const tavlo_datastore::DatastoreValueError& e) {
      EXPECT_TRUE(row.value_error);
      EXPECT_EQ(std::string(e.what()), row.message);
      EXPECT_NE(e.cause(), nullptr);
    } catch (const tavlo_datastore::DatastoreRuntimeError& e) {
      EXPECT_FALSE(row.value_error);
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
}

TEST_F(ChromaRequests, EnsureIndexFailuresAreLoggedAndRaised) {
  auto s = store();
  // Only the collection calls fail, so ensure_index cannot fetch the collection while the record
  // calls would still succeed.
  fake_.collections_failure = CannedResponse{.status = 503, .reason = "Unavailable", .body = "down"};
  tavlo_test::LogCapture logs;
  try {
    syncify(s->vector()->ensure_index());
    ADD_FAILURE() << "nothing raised";
  } catch (const tavlo_datastore::DatastoreRuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to ensure ChromaDB collection 'chunks'. Check the datastore connection and "
                                     "configuration, then retry.");
    // The cause is the underlying request failure, itself a DatastoreRuntimeError.
    EXPECT_THROW(std::rethrow_exception(e.cause()), tavlo_datastore::DatastoreRuntimeError);
  }
  EXPECT_TRUE(logs.has("error Failed to ensure collection 'chunks': ChromaDB request failed (HTTP 503): down."));
  // The old id stays: the capability keeps working with it.
  fake_.collections_failure.reset();
  // With the failure cleared, ensure_index succeeds again, and the delete is sent on the same
  // collection id.
  syncify(s->vector()->ensure_index());
  syncify(s->vector()->delete_({.filters = eq("id", "x")}));
  EXPECT_EQ(calls().back().first, "POST delete");
}

TEST_F(ChromaRequests, AVectorUpdateNeedsAnEmbeddingForEveryRecord) {
  // The stand-in answers without embeddings: an update that brings no vector has none
  // to write back, and writes nothing.
  fake_.stored["a"] = json::object{{"s", "x"}};
  auto s = store();
  try {
    // Only the metadata changes, and FakeChroma's get returns no embeddings, so a has no vector to
    // write back and the update raises before any upsert.
    syncify(s->vector()->update(json::object{{"metadata", {{"s", "y"}}}}, {.filters = eq("id", "a")}));
    ADD_FAILURE() << "nothing raised";
  } catch (const tavlo_datastore::DatastoreValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Missing embedding for update item. Base update orchestration should provide "
                                     "'vector' when content is changed.");
  }
  for (const auto& [call, body] : calls()) EXPECT_NE(call, "POST upsert");
}

TEST_F(ChromaRequests, TlsSettingsMakeAnHttpsClient) {
  auto s = ChromaDataStore::create(ChromaDataStore::Args{.collection_name = "chunks",
                                                         .client_type = ChromaClientType::HTTP,
                                                         .host = "chroma.example",
                                                         .port = 8443,
                                                         .client_settings = json::object{{"chroma_server_ssl_enabled", true},
                                                                                         {"chroma_server_ssl_verify", "/etc/ca.pem"}}});
  // chroma_server_ssl_enabled switches the scheme to https, and a text in chroma_server_ssl_verify
  // is taken as the CA file path.
  EXPECT_EQ(s->client()->base_url(), "https://chroma.example:8443");
  EXPECT_EQ(s->client()->rest().options().ca_file, "/etc/ca.pem");
}

TEST_F(ChromaRequests, DeletesAndClears) {
  fake_.stored["a"] = json::object{};
  auto s = store();
  syncify(s->fulltext()->delete_({.filters = and_(eq("metadata.s", "x"), not_(eq("metadata.t", 1))),
                                  .kwargs = {{"limit", 5}}}));
  syncify(s->vector()->delete_({.filters = in_("id", std::vector<std::string>{"x1", "x2", "x3"})}));
  syncify(s->vector()->delete_({.options = QueryOptions({.limit = 5})}));
  const auto sent = calls();
  ASSERT_GE(sent.size(), 3u);
  // The and of an equality and a not becomes $and with $ne inside where, and the limit kwarg is
  // passed into the delete body as it stands.
  EXPECT_EQ(sent[0].second,
            (json::object{{"limit", 5},
                          {"where", json::object{{"$and", json::array{json::object{{"s", "x"}},
                                                                      json::object{{"t", json::object{{"$ne", 1}}}}}}}}}));
  // Long id lists go in requests of the server's batch size.
  EXPECT_EQ(sent[1].second, (json::object{{"ids", json::array{"x1", "x2"}}}));
  EXPECT_EQ(sent[2].second, (json::object{{"ids", json::array{"x3"}}}));
  // A delete with no filter and only a limit sends just an empty include and that limit of 5.
  EXPECT_EQ(sent[3].second, (json::object{{"include", json::array{}}, {"limit", 5}}));
}

}  // namespace
