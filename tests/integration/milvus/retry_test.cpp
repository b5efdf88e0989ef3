// A store whose calls reach the server through a gRPC relay that answers some of them
// "try again" (UNAVAILABLE, or Milvus's refusal for the request rate), against both
// servers: the calls are sent again and succeed, and what they write or delete happens
// once, also when the server acted on a call whose answer was lost. (The bounds of the
// retries and the failures that stand at once: tests/milvus/retry_test.cpp.)

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>

#include "integration/milvus/milvus_fixture.hpp"
#include "support/fake_em_invoker.hpp"
#include "support/grpc_fault_relay.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/milvus/client_internal.hpp"
#include "tavlo_datastore/data_store/milvus/query_translator.hpp"

namespace {

namespace caps = tavlo_datastore::core::capabilities;
namespace json = boost::json;
namespace m = tavlo_datastore::data_store::milvus;
using namespace tavlo_datastore::core::filters;
using Relay = tavlo_test::GrpcFaultRelay;
using tavlo_core::Chunk;
using tavlo_core::syncify;

std::vector<Chunk> chunks(const std::vector<std::string>& ids) {
  std::vector<Chunk> out;
  for (const std::string& id : ids) out.push_back(Chunk{.id = id, .content = "text of " + id, .metadata = {{"k", id}}});
  return out;
}

class MilvusRetry : public tavlo_test::MilvusServer {
 protected:
  void SetUp() override {
    MilvusServer::SetUp();
    if (IsSkipped()) return;
    relay_ = std::make_unique<Relay>(m::parse_milvus_uri(uri_).target);
  }

  // A fulltext store on the test's collection whose calls go through the relay.
  std::shared_ptr<m::MilvusDataStore> relayed_store() {
    forget(collection_);
    m::MilvusDataStoreArgs args{.uri = relay_->uri(), .collection_name = collection_};
    auto s = tavlo_test::make_test_store(std::move(args), !lite3());
    s->with_fulltext();
    return s;
  }

  // The ids of `ids` the server holds, as many times as it holds them, sorted (asked
  // directly, not through the relay).
  std::vector<std::string> stored(const std::vector<std::string>& ids) {
    std::string filter = "id in [";
    for (std::size_t i = 0; i < ids.size(); ++i) {
      filter += (i > 0 ? ", " : "") + m::MilvusQueryTranslator::escape_string_value(ids[i], true);
    }
    filter += "]";
    auto client = m::make_milvus_client({.uri = uri_});
    m::QueryRequest request{.collection_name = collection_, .filter = filter, .output_fields = {"id"}, .limit = 100};
    std::vector<std::string> out;
    for (const m::Row& row : syncify(client->query(std::move(request)))) {
      const json::value* id = row.if_contains("id");
      out.push_back(id != nullptr && id->is_string() ? std::string(id->get_string()) : "?");
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::unique_ptr<Relay> relay_;
};
TAVLO_MILVUS_SERVERS(MilvusRetry);

TEST_P(MilvusRetry, AWriteAnsweredTryAgainIsSentAgainAndWritesOnce) {
  auto s = relayed_store();
  syncify(s->fulltext()->create(chunks({"seed"})));  // the collection, made without faults

  struct Case {
    const char* name;
    int answered;
    Relay::Answer answer;
    Relay::Action action;
  };
  const std::vector<Case> cases{
      {"unavailable twice", 2, Relay::unavailable(), Relay::Action::ANSWER},
      {"rate-limited twice", 2, Relay::milvus_rate_limited(), Relay::Action::ANSWER},
      // The server wrote the rows; the client got UNAVAILABLE instead of its answer.
      {"written, answer lost", 1, Relay::unavailable(), Relay::Action::PASS_THEN_ANSWER},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string stem = std::to_string(i);
    const std::vector<std::string> ids{stem + "a", stem + "b", stem + "c"};
    relay_->set_rule(Relay::first(c.answered, c.answer, "Upsert", c.action));
    syncify(s->fulltext()->create(chunks(ids)));
    EXPECT_EQ(relay_->count("Upsert"), c.answered + 1);
    EXPECT_EQ(stored(ids), ids);
  }
}

TEST_P(MilvusRetry, AReadAndADeleteAnsweredTryAgainAreSentAgain) {
  auto s = relayed_store();
  const std::vector<std::string> ids{"a", "b", "c"};
  syncify(s->fulltext()->create(chunks(ids)));

  relay_->set_rule(Relay::first(2, Relay::unavailable(), "Query"));
  json::array wanted{"a", "b", "c"};
  caps::RetrieveArgs args{.filters = in_("id", std::move(wanted)), .options = QueryOptions({.limit = 10})};
  std::vector<Chunk> found = syncify(s->fulltext()->retrieve(std::move(args)));
  std::vector<std::string> found_ids;
  for (const Chunk& chunk : found) found_ids.push_back(chunk.id);
  std::sort(found_ids.begin(), found_ids.end());
  EXPECT_EQ(found_ids, ids);
  EXPECT_GE(relay_->count("Query"), 3);

  // The server deleted the row; the client got UNAVAILABLE instead of its answer.
  relay_->set_rule(Relay::first(1, Relay::unavailable(), "Delete", Relay::Action::PASS_THEN_ANSWER));
  syncify(s->fulltext()->delete_by_ids({"b"}));
  EXPECT_EQ(relay_->count("Delete"), 2);
  // milvus-lite 2.5 shows a delete late (written_rows_client.hpp): wait for it there.
  const std::vector<std::string> left{"a", "c"};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (stored(ids) != left && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(stored(ids), left);
}

// The server made the collection, or one of its indexes, and the client got
// UNAVAILABLE instead of the answer: the repetition meets what its own first attempt
// made (milvus-lite 3 answers "already exists"; 2.5.1 accepts it), which counts as
// made, and the collection gets every index.
TEST_P(MilvusRetry, ACollectionOrIndexMadeByAnAttemptWhoseAnswerWasLostIsMadeWhole) {
  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  std::vector<caps::SearchConfig> components{
      caps::SearchConfig({.search_type = caps::HybridSearchType::FULLTEXT, .field = "content"}),
      caps::SearchConfig({.search_type = caps::HybridSearchType::VECTOR, .field = "dense", .em_invoker = invoker})};
  for (const char* method : {"CreateCollection", "CreateIndex"}) {
    SCOPED_TRACE(method);
    const std::string collection = collection_ + "_" + method;
    forget(collection);
    m::MilvusDataStoreArgs args{.uri = relay_->uri(), .collection_name = collection};
    auto s = tavlo_test::make_test_store(std::move(args), !lite3());
    s->with_hybrid(components);
    relay_->set_rule(Relay::first(1, Relay::unavailable(), method, Relay::Action::PASS_THEN_ANSWER));
    EXPECT_NO_THROW(syncify(s->hybrid()->ensure_index()));
    EXPECT_GE(relay_->count(method), 2);
    auto direct = m::make_milvus_client({.uri = uri_});
    std::vector<std::string> indexed;
    for (const json::object& index : syncify(direct->list_indexes(collection))) {
      const json::value* field = index.if_contains("field_name");
      if (field != nullptr && field->is_string()) indexed.emplace_back(field->get_string());
    }
    std::sort(indexed.begin(), indexed.end());
    EXPECT_EQ(indexed, (std::vector<std::string>{"content_sparse_vector", "dense"}));
    syncify(s->hybrid()->create(chunks({"apple", "banana"})));
    caps::HybridRetrieveByVectorArgs words{.query = "apple"};
    std::vector<Chunk> found = syncify(s->hybrid()->retrieve_by_vector(words));
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front().id, "apple");
  }
}

}  // namespace
