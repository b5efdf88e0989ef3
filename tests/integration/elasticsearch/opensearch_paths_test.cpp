// The update-by-query and delete-by-query paths of the family's shared core, run by
// the Elasticsearch capabilities against the OpenSearch node
// (TAVLO_TEST_OPENSEARCH_URL), whose modules serve both endpoints and painless (the
// Elasticsearch test node has neither). The request shapes are the same on both
// engines; tests/elasticsearch/requests_test.cpp pins them.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/elasticsearch/es_test_support.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/encryptor/aes_gcm_encryptor.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::data_store::elasticsearch::ElasticsearchFulltextCapability;
using tavlo_datastore::data_store::elasticsearch::ElasticsearchHybridCapability;
using tavlo_datastore::data_store::elasticsearch::ElasticsearchVectorCapability;

// Gives the OpenSearch node's URL, or nullopt when TAVLO_TEST_OPENSEARCH_URL is unset or set to an
// empty string, so an empty setting skips the tests just as a missing one does.
std::optional<std::string> opensearch_url() {
  const char* url = std::getenv("TAVLO_TEST_OPENSEARCH_URL");
  if (!url || !*url) return std::nullopt;
  return std::string(url);
}

// Each test gets a fresh index on the OpenSearch node, driven through the Elasticsearch fulltext
// capability and filled with six chunks before the test body runs; TearDown drops that index
// again.
class SharedWritePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!opensearch_url()) GTEST_SKIP() << "TAVLO_TEST_OPENSEARCH_URL is not set";
    tavlo_datastore::net::ElasticClientOptions options;
    // The client is set for the OpenSearch engine even though the capabilities on top of it are
    // the Elasticsearch ones, because this node serves the by-query endpoints that the
    // Elasticsearch test node lacks.
    options.engine = "opensearch";
    options.hosts = {*opensearch_url()};
    client_ = std::make_shared<tavlo_datastore::net::ElasticClient>(std::move(options));
    index_ = tavlo_es_test::fresh_index("tavlo-shared");
    // The chunk content is stored under "body", so the update test below shows that new content
    // given under the key "content" still reaches that field.
    capability_ = ElasticsearchFulltextCapability::create({.index_name = index_, .client = client_, .query_field = "body"});
    std::vector<Chunk> chunks;
    // Ids d0 to d5 carry n equal to their digit, and "group" is even for d0, d2 and d4 and odd for
    // the rest. Ordering by metadata.n therefore lists d0 to d5 in id order.
    for (int i = 0; i < 6; ++i) {
      chunks.push_back(Chunk{.id = "d" + std::to_string(i),
                             .content = "text " + std::to_string(i),
                             .metadata = {{"n", i}, {"group", i % 2 == 0 ? "even" : "odd"}, {"keep", "yes"}}});
    }
    syncify(capability_->create(chunks));
  }
  // client_ stays null when SetUp skipped, so nothing is sent then; a failed delete is swallowed
  // so that TearDown never throws over the test's own result.
  void TearDown() override {
    if (client_) {
      try {
        syncify(client_->delete_index(index_));
      } catch (const std::exception&) {
      }
    }
  }

  // The limit of 100 is well above the six seeded documents, so the whole index comes back, sorted
  // by n ascending.
  std::vector<Chunk> all() {
    caps::RetrieveArgs args{.options = QueryOptions({.order_by = "metadata.n", .limit = 100})};
    return syncify(capability_->retrieve(std::move(args)));
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& c : all()) out.push_back(c.id);
    return out;
  }

  std::shared_ptr<tavlo_datastore::net::ElasticClient> client_;
  std::string index_;
  std::shared_ptr<ElasticsearchFulltextCapability> capability_;
};

TEST_F(SharedWritePaths, UpdateByQueryAssignsPathsAndKeepsTheRestThenRefreshes) {
  json::object values{{"content", "new body"}, {"metadata", json::object{{"touched", true}, {"n", 10}}}};
  // Only d0, d2 and d4 match the filter; each gets the new content, "touched" and n = 10.
  syncify(capability_->update(values, {.filters = eq("metadata.group", "even")}));
  for (const Chunk& c : all()) {
    const bool even = c.metadata.at("group") == "even";
    // Odd documents keep their seeded text: for "d3", substr(1) gives "3", so "text 3" is
    // expected.
    EXPECT_EQ(c.content, even ? "new body" : "text " + c.id.substr(1)) << c.id;
    EXPECT_EQ(c.metadata.contains("touched"), even) << c.id;
    EXPECT_EQ(c.metadata.at("keep"), "yes") << c.id;  // names the update does not give stay
  }
  // Without filters: every document (match_all).
  syncify(capability_->update(json::object{{"metadata", json::object{{"all", 1}}}}));
  // The match_all update reached all six documents, both groups alike.
  for (const Chunk& c : all()) EXPECT_EQ(c.metadata.at("all"), 1) << c.id;
  // A filter that admits nothing changes nothing and sends nothing.
  syncify(capability_->update(json::object{{"metadata", json::object{{"all", 2}}}}, {.filters = not_(and_())}));
  for (const Chunk& c : all()) EXPECT_EQ(c.metadata.at("all"), 1) << c.id;
  // A value that looks like script text travels as a parameter and is stored verbatim.
  const std::string hostile = "'; ctx.op = 'delete'; //";
  syncify(capability_->update(json::object{{"metadata", json::object{{"note", hostile}}}}, {.filters = eq("id", "d1")}));
  // All six documents are still there, so the text that looks like a delete statement was not run
  // as script.
  EXPECT_EQ(all().size(), 6u);
  for (const Chunk& c : all()) {
    if (c.id == "d1") {
      EXPECT_EQ(c.metadata.at("note"), json::value(hostile));
    }
  }
}

TEST_F(SharedWritePaths, DeletesByFilterByWindowByIdAndClear) {
  // The odd group is d1, d3 and d5, so the engine reports 3 deleted.
  json::value response = syncify(capability_->delete_({.filters = eq("metadata.group", "odd")}));
  EXPECT_EQ(response.at("deleted"), 3);
  EXPECT_EQ(ids(), (std::vector<std::string>{"d0", "d2", "d4"}));  // refreshed before it answered

  // A window: the first two by n descending.
  syncify(capability_->delete_({.options = QueryOptions({.order_by = "metadata.n", .order_desc = true, .limit = 2})}));
  syncify(client_->refresh(index_));
  EXPECT_EQ(ids(), std::vector<std::string>{"d0"});

  // x1 gets n = 50 so that it would sort after d0 if it had survived the delete by id.
  syncify(capability_->create(Chunk{.id = "x1", .content = "x", .metadata = {{"n", 50}}}));
  syncify(capability_->delete_by_id(std::string("x1")));
  syncify(client_->refresh(index_));
  EXPECT_EQ(ids(), std::vector<std::string>{"d0"});

  // clear removes the documents but keeps the index itself, which index_exists confirms.
  syncify(capability_->clear());
  EXPECT_TRUE(ids().empty());
  EXPECT_TRUE(syncify(client_->index_exists(index_)));
}

// The hybrid capability writes to its own index (index_ + "-hybrid"), which it drops itself at the
// end, because the fixture's TearDown removes only index_.
TEST_F(SharedWritePaths, HybridUpdateRewritesTextAndEveryFulltextField) {
  std::vector<caps::SearchConfig> config{
      caps::SearchConfig({.search_type = caps::HybridSearchType::FULLTEXT, .field = "title"})};
  const std::string index = index_ + "-hybrid";
  auto hybrid = ElasticsearchHybridCapability::create({.index_name = index, .client = client_, .config = config});
  syncify(hybrid->create(std::vector<Chunk>{{.id = "h1", .content = "old", .metadata = {{"k", 1}}}}));
  // The raw _source read below shows that the new content lands both in "text" and in "title", the
  // single fulltext field of the config.
  syncify(hybrid->update(json::object{{"content", "fresh"}}, {.filters = eq("metadata.k", 1)}));
  // An empty search body returns every document; h1 is the only one, so hit 0 is h1.
  json::value response = syncify(client_->search(index, json::object{}));
  const json::object& source = response.at("hits").at("hits").at(0).at("_source").as_object();
  EXPECT_EQ(source.at("text"), "fresh");
  EXPECT_EQ(source.at("title"), "fresh");
  EXPECT_EQ(syncify(hybrid->retrieve_by_vector({.query = std::string("fresh")})).at(0).content, "fresh");
  syncify(client_->delete_index(index));
}

// New content given under "content", "text" or the content field's name: the vector
// and hybrid updates store it encrypted with embeddings of the plaintext, also when the
// capability is reached through its contract's base class.
TEST_F(SharedWritePaths, VectorAndHybridUpdatesEncryptAndReEmbedContentUnderEveryKey) {
  // One fake embedder serves both capabilities, so both the vector and the hybrid index embed the
  // plaintext the same way.
  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  // Only the "content" field is encrypted, using the test support's fixed content key.
  auto encryption = std::make_shared<caps::EncryptionCapability>(
      std::make_shared<tavlo_datastore::encryptor::AESGCMEncryptor>(tavlo_elastic_test::content_key()),
      std::set<std::string>{"content"});
  const std::string vector_index = index_ + "-vector";
  const std::string hybrid_index = index_ + "-hybrid";
  tavlo_elastic_test::IndexGuard vector_guard(client_, vector_index);
  tavlo_elastic_test::IndexGuard hybrid_guard(client_, hybrid_index);
  // This node has no dense_vector type: the indexes exist before the first write.
  for (const std::string& index : {vector_index, hybrid_index}) {
    // Both indexes map only "body" as text; every other field, including the embeddings, is left
    // to the engine when the first write arrives.
    syncify(client_->create_index(index, json::object{{"mappings", {{"properties", {{"body", {{"type", "text"}}}}}}}}));
  }
  std::shared_ptr<caps::BaseVectorCapability> vector = ElasticsearchVectorCapability::create(
      {.index_name = vector_index, .client = client_, .em_invoker = invoker, .query_field = "body",
       .encryption = encryption});
  auto hybrid = ElasticsearchHybridCapability::create(
      {.index_name = hybrid_index,
       .client = client_,
       .config = {caps::SearchConfig({.search_type = caps::HybridSearchType::FULLTEXT, .field = "body"}),
                  caps::SearchConfig(
                      {.search_type = caps::HybridSearchType::VECTOR, .field = "emb", .em_invoker = invoker})},
       .encryption = encryption});
  std::vector<Chunk> chunks;
  // One chunk per content key, each using the key as its id and "old" as its content, so every
  // key's update can be checked on its own document.
  for (const std::string& key : tavlo_elastic_test::content_keys()) chunks.push_back({.id = key, .content = "old"});
  syncify(vector->create(chunks));
  syncify(hybrid->create(chunks));
  // The hybrid capability is passed on through its base class, while vector was already declared
  // as the base type.
  std::shared_ptr<caps::BaseHybridCapability> hybrid_base = hybrid;
  tavlo_elastic_test::expect_content_updates_encrypted_and_reembedded(*vector, *hybrid_base, client_, vector_index,
                                                                      hybrid_index);
}

}  // namespace
