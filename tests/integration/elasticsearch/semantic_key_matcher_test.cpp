// The semantic key matcher over the older Elasticsearch vector store: its look-ups on
// the real Elasticsearch node (TAVLO_TEST_ELASTICSEARCH_URL); its delete and clear
// requests as a stand-in server receives them, and their effect on the OpenSearch node
// (TAVLO_TEST_OPENSEARCH_URL; the Elasticsearch test node has no delete-by-query).

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "integration/elasticsearch/es_test_support.hpp"
#include "support/error_text.hpp"
#include "support/recording_server.hpp"
#include "support/table_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache/hybrid_cache/in_memory_hybrid_cache.hpp"
#include "tavlo_datastore/cache/hybrid_cache/key_matcher.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/net/elastic_client_internal.hpp"
#include "tavlo_datastore/vector_data_store/elasticsearch_vector_data_store.hpp"
#include "tavlo_datastore/vector_data_store/in_memory_vector_data_store.hpp"

namespace {

namespace json = boost::json;
namespace vds = tavlo_datastore::vector_data_store;
namespace hc = tavlo_datastore::cache::hybrid_cache;
namespace km = tavlo_datastore::cache::hybrid_cache::key_matcher;
using tavlo_core::syncify;
using tavlo_test::error_text;
using vds::ElasticsearchVectorDataStore;

// FRANCE and FRANCE_LOWER differ in one character ('F' against 'f') over 29 characters, which is
// what the edit-distance bounds below are checked against.
const std::string FRANCE = "what is the capital of France";
const std::string FRANCE_LOWER = "what is the capital of france";
const std::string WEATHER = "weather in Paris today";

// Embeddings for the fixed texts: FRANCE_LOWER lies close to FRANCE and "Weather in Paris" close
// to WEATHER, so vector search alone would pair each of them with its neighbour.
std::map<std::string, tavlo_inference::Vector> table() {
  return {{FRANCE, {1, 0, 0}}, {FRANCE_LOWER, {0.99, 0.1, 0}}, {WEATHER, {0, 1, 0}}, {"Weather in Paris", {0.1, 0.99, 0}}};
}

// The store's type is checked before the ratio: given an in-memory store and an out-of-range ratio
// of 2.0, the error names the store and not the ratio.
TEST(SemanticKeyMatcher, ConstructionRefusesOtherStoresFirst) {
  const std::string store_message =
      "SemanticKeyMatcher is currently only compatible with the `ElasticsearchVectorDataStore`. Correct the value and "
      "retry.";
  const std::string ratio_message = "Fuzzy distance ratio must be between 0 and 1. Correct the value and retry.";
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  std::shared_ptr<vds::BaseVectorDataStore> other =
      vds::InMemoryVectorDataStore::create(std::make_shared<tavlo_test::TableEMInvoker>());
#pragma GCC diagnostic pop
  EXPECT_EQ(error_text([&] { km::SemanticKeyMatcher::create(other, 2.0); }), store_message);
  // Nothing listens on port 1. Creating the store and the matchers below still succeeds, so
  // neither construction contacts the node.
  std::shared_ptr<vds::BaseVectorDataStore> es = ElasticsearchVectorDataStore::create(
      {.index_name = "unused", .embedding = std::make_shared<tavlo_test::TableEMInvoker>(), .url = "http://127.0.0.1:1"});
  // The ratio bounds are inclusive: 0 and 1 are accepted, while values just outside, -0.01 and
  // 1.01, are refused.
  for (double ratio : {-0.01, 1.01}) EXPECT_EQ(error_text([&] { km::SemanticKeyMatcher::create(es, ratio); }), ratio_message);
  for (double ratio : {0.0, 1.0}) EXPECT_EQ(error_text([&] { km::SemanticKeyMatcher::create(es, ratio); }), "(no error)");
  EXPECT_TRUE(km::SemanticKeyMatcher::create(es)->requires_all_keys());
}

TEST(SemanticKeyMatcher, DeleteAndClearRequests) {
  // Every request gets the same canned answer reporting zero deletions, so only the shape of the
  // requests is checked here.
  tavlo_test::RecordingServer server([](const tavlo_test::RecordedRequest&) {
    return tavlo_test::CannedResponse{.body = R"({"deleted": 0})"};
  });
  auto store = ElasticsearchVectorDataStore::create(
      {.index_name = "keys", .embedding = std::make_shared<tavlo_test::TableEMInvoker>(), .url = server.url()});
  auto matcher = km::SemanticKeyMatcher::create(store);
  // Two deletes and one clear should produce exactly three POSTs to _delete_by_query on the "keys"
  // index.
  syncify(matcher->delete_(km::KeyOrKeys("Hello World")));
  syncify(matcher->delete_(km::KeyOrKeys(std::vector<std::string>{"a", "B c"})));
  syncify(matcher->clear());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_TRUE(r.target.starts_with("/keys/_delete_by_query")) << r.target;
  }
  // A single key is sent as a one-element terms list on the keyword sub-field, so only the exact
  // stored key matches, with case and spaces preserved.
  EXPECT_EQ(json::parse(requests[0].body),
            json::parse(R"({"query": {"terms": {"metadata.original_key.keyword": ["Hello World"]}}})"));
  EXPECT_EQ(json::parse(requests[1].body),
            json::parse(R"({"query": {"terms": {"metadata.original_key.keyword": ["a", "B c"]}}})"));
  // clear sends match_all, which removes every document in the index.
  EXPECT_EQ(json::parse(requests[2].body), json::parse(R"({"query": {"match_all": {}}})"));
}

// Matchers on the real Elasticsearch node use the table embedder; the index is created by the
// store's first write, not by SetUp.
class SemanticOnElasticsearch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tavlo_es_test::server_url()) GTEST_SKIP() << "TAVLO_TEST_ELASTICSEARCH_URL is not set";
    admin_ = tavlo_es_test::admin_client();
    index_ = tavlo_es_test::fresh_index("tavlo-semantic");
    store_ = ElasticsearchVectorDataStore::create({.index_name = index_,
                                                   .embedding = std::make_shared<tavlo_test::TableEMInvoker>(table()),
                                                   .url = *tavlo_es_test::server_url()});
    matcher_ = km::SemanticKeyMatcher::create(store_);
  }
  // admin_ is set only when SetUp went past the skip, so a skipped test deletes nothing.
  void TearDown() override {
    if (admin_) tavlo_es_test::delete_index(index_);
  }
  std::shared_ptr<tavlo_datastore::net::ElasticClient> admin_;
  std::string index_;
  std::shared_ptr<ElasticsearchVectorDataStore> store_;
  std::shared_ptr<km::SemanticKeyMatcher> matcher_;
};

// Both keys are stored through the matcher; every look-up below passes the set of keys currently
// held.
TEST_F(SemanticOnElasticsearch, TheNearestKeyWithinTheBoundAndHeld) {
  syncify(matcher_->store(FRANCE));
  syncify(matcher_->store(WEATHER));
  const km::KeySet both{FRANCE, WEATHER};
  // One edit in 29 characters: within 0.05 x 29.
  EXPECT_EQ(syncify(matcher_->retrieve(FRANCE_LOWER, both)), FRANCE);
  // The nearest key is no longer held: none, though the other one is.
  EXPECT_EQ(syncify(matcher_->retrieve(FRANCE_LOWER, {WEATHER})), std::nullopt);
  // Near in meaning, too far in characters (5 edits in 16): none.
  EXPECT_EQ(syncify(matcher_->retrieve("Weather in Paris", both)), std::nullopt);
  // A ratio of 0 allows no edits: FRANCE_LOWER's one edit exceeds 0 x 29, while FRANCE itself,
  // with zero edits, still matches.
  auto strict = km::SemanticKeyMatcher::create(store_, 0.0);
  EXPECT_EQ(syncify(strict->retrieve(FRANCE_LOWER, both)), std::nullopt);
  EXPECT_EQ(syncify(strict->retrieve(FRANCE, both)), FRANCE);
}

TEST_F(SemanticOnElasticsearch, ThroughAHybridCache) {
  // The cache resolves a look-up key through the matcher: the lower-case question finds the value
  // stored under FRANCE, and WEATHER, never stored in this cache, misses.
  auto cache = hc::InMemoryHybridCache::create(matcher_);
  syncify(cache->store(FRANCE, "Paris"));
  EXPECT_EQ(syncify(cache->retrieve(FRANCE_LOWER)), json::value("Paris"));
  EXPECT_EQ(syncify(cache->retrieve(WEATHER)), std::nullopt);
}

// A hybrid cache's first look-up, on an index that nothing has made yet and on an
// index of the application's chunks alone (one of which reads as the key): a miss.
TEST_F(SemanticOnElasticsearch, AFirstLookUpIsAMiss) {
  // Two starting states: no index at all, and an index holding only chunks added directly through
  // the store, one of whose contents equals FRANCE.
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"no index yet", [] {}},
      {"chunks alone", [this] {
         std::vector<tavlo_core::Chunk> chunks{{.id = "c1", .content = FRANCE}, {.id = "c2", .content = WEATHER}};
         syncify(store_->add_chunks(std::move(chunks)));
       }}};
  for (const auto& [name, fill] : cases) {
    SCOPED_TRACE(name);
    // The index is dropped before each case, so the first case really starts without an index and
    // the second starts from the chunks alone.
    tavlo_es_test::delete_index(index_);
    fill();
    auto cache = hc::InMemoryHybridCache::create(km::SemanticKeyMatcher::create(store_));
    // Neither the fixture's matcher with an empty key set nor a new cache may report a hit, and
    // neither may throw.
    EXPECT_EQ(syncify(matcher_->retrieve(FRANCE, {})), std::nullopt);
    EXPECT_EQ(syncify(cache->retrieve(FRANCE)), std::nullopt);
  }
}

// ---- deletions, on the OpenSearch node ------------------------------------------------

class SemanticDeletionsOnOpenSearch : public ::testing::Test {
 protected:
  // The deletion tests need the OpenSearch node, which serves delete-by-query; the index is
  // created up front with a knn_vector field of dimension 3 and a keyword sub-field on
  // metadata.original_key.
  void SetUp() override {
    url_ = tavlo_elastic_test::server_url("TAVLO_TEST_OPENSEARCH_URL");
    if (!url_) GTEST_SKIP() << "TAVLO_TEST_OPENSEARCH_URL is not set";
    admin_ = tavlo_elastic_test::admin_client(*url_, "opensearch");
    index_ = tavlo_es_test::fresh_index("tavlo-semantic-os");
    // The store's index as OpenSearch can hold it.
    json::object mapping = json::parse(R"({"settings": {"index": {"knn": true}}, "mappings": {
        "properties": {"text": {"type": "text"},
          "vector": {"type": "knn_vector", "dimension": 3,
                     "method": {"name": "hnsw", "space_type": "cosinesimil", "engine": "lucene"}},
          "metadata": {"properties": {
            "original_key": {"type": "text", "fields": {"keyword": {"type": "keyword", "ignore_above": 10922}}}}}}}})")
                               .as_object();
    syncify(admin_->create_index(index_, mapping));
    // The store gets its own client built from these options instead of a URL; only the hosts are
    // set.
    tavlo_datastore::net::ElasticClientOptions options;
    options.hosts = {*url_};
    store_ = ElasticsearchVectorDataStore::create(
        {.index_name = index_,
         .embedding = std::make_shared<tavlo_test::TableEMInvoker>(),
         .connection = std::make_shared<tavlo_datastore::net::ElasticClient>(std::move(options))});
    matcher_ = km::SemanticKeyMatcher::create(store_);
  }
  void TearDown() override {
    if (admin_) tavlo_elastic_test::delete_index(admin_, index_);
  }
  // Counts documents through the store, so each storage and deletion step is checked by the number
  // left.
  std::int64_t count() { return syncify(store_->get_size()); }

  std::optional<std::string> url_;
  std::shared_ptr<tavlo_datastore::net::ElasticClient> admin_;
  std::string index_;
  std::shared_ptr<ElasticsearchVectorDataStore> store_;
  std::shared_ptr<km::SemanticKeyMatcher> matcher_;
};

TEST_F(SemanticDeletionsOnOpenSearch, KeysOfSeveralWordsAndCapitalsAreRemovedExactly) {
  // "Hello World" is stored twice, giving five documents for four distinct keys.
  for (const std::string key : {"Hello World", "Hello World", "hello", "UPPER", "a b c"}) syncify(matcher_->store(key));
  EXPECT_EQ(count(), 5);
  // An exact term on the analysed text field, as the request used to be, removes nothing
  // of these keys.
  syncify(store_->delete_chunks(json::object{{"terms", json::object{{"text", json::array{"Hello World", "UPPER"}}}}}));
  EXPECT_EQ(count(), 5);
  // The key stored twice goes whole; "hello" stays.
  syncify(matcher_->delete_(km::KeyOrKeys("Hello World")));
  EXPECT_EQ(count(), 3);
  // "never stored" matches nothing; UPPER and "a b c" go, leaving only "hello".
  syncify(matcher_->delete_(km::KeyOrKeys(std::vector<std::string>{"UPPER", "a b c", "never stored"})));
  EXPECT_EQ(count(), 1);
  syncify(matcher_->clear());
  EXPECT_EQ(count(), 0);
}

}  // namespace
