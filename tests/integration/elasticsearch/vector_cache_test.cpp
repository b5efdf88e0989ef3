// The cache over the older Elasticsearch vector store, on the real node
// (TAVLO_TEST_ELASTICSEARCH_URL): decorated calls that miss, store and hit, from an
// index that does not exist yet; the three matchings; clear, which the store does not
// offer.

#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "integration/elasticsearch/es_test_support.hpp"
#include "support/table_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache/vector_cache/vector_cache.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/vector_data_store/elasticsearch_vector_data_store.hpp"

namespace {

namespace json = boost::json;
using tavlo_core::syncify;
using tavlo_datastore::cache::CacheArgs;
using tavlo_datastore::cache::MatchingStrategy;
using tavlo_datastore::vector_data_store::ElasticsearchVectorDataStore;

class EsVectorCache : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tavlo_es_test::server_url()) GTEST_SKIP() << "TAVLO_TEST_ELASTICSEARCH_URL is not set";
    admin_ = tavlo_es_test::admin_client();
    index_ = tavlo_es_test::fresh_index("tavlo-vcache");
    auto invoker = std::make_shared<tavlo_test::TableEMInvoker>(std::map<std::string, tavlo_inference::Vector>{
        {"cats", {1, 0, 0}}, {"kittens", {0.8, 0.6, 0}}, {"dogs", {0, 1, 0}}});
    store_ = ElasticsearchVectorDataStore::create(
        {.index_name = index_, .embedding = invoker, .url = *tavlo_es_test::server_url()});
  }
  void TearDown() override {
    if (admin_) tavlo_es_test::delete_index(index_);
  }
  void refresh() { syncify(admin_->refresh(index_)); }

  std::shared_ptr<tavlo_datastore::net::ElasticClient> admin_;
  std::string index_;
  std::shared_ptr<ElasticsearchVectorDataStore> store_;
};

TEST_F(EsVectorCache, DecoratedCallsAndMatchings) {
  auto cache = store_->as_cache(nullptr, MatchingStrategy::EXACT, std::nullopt,
                                json::object{{"metadata", {{"tenant", "a"}}}});
  // The store makes its index with its first write: before it, every look-up misses,
  // and the first decorated call runs and stores its result.
  for (const MatchingStrategy strategy :
       {MatchingStrategy::EXACT, MatchingStrategy::FUZZY, MatchingStrategy::SEMANTIC}) {
    EXPECT_EQ(syncify(cache->retrieve("cats", strategy)), std::nullopt);
  }
  int runs = 0;
  auto describe = [&runs](std::string animal) {
    ++runs;
    return std::string("a ") + animal;
  };
  CacheArgs args{.name = "describe"};
  auto cached = cache->cache(args)(describe);
  EXPECT_EQ(syncify(cached("cats")), "a cats");
  refresh();
  EXPECT_EQ(syncify(cached("cats")), "a cats");
  EXPECT_EQ(runs, 1);
  // The saving parameters' metadata went with the entry: a filter on it finds it.
  EXPECT_EQ(syncify(cache->retrieve("describe_cats_", MatchingStrategy::EXACT,
                                    json::object{{"metadata", {{"tenant", "a"}}}})),
            json::value("a cats"));
  EXPECT_EQ(syncify(cache->retrieve("describe_cats_", MatchingStrategy::EXACT,
                                    json::object{{"metadata", {{"tenant", "b"}}}})),
            std::nullopt);

  syncify(cache->store("cats", json::value("{\"says\": \"meow\"}")));
  refresh();
  const json::value meow = json::object{{"says", "meow"}};
  EXPECT_EQ(syncify(cache->retrieve("cats", MatchingStrategy::EXACT)), meow);
  EXPECT_EQ(syncify(cache->retrieve("cat", MatchingStrategy::FUZZY, json::object{{"max_distance", 1}})), meow);
  EXPECT_EQ(syncify(cache->retrieve("kittens", MatchingStrategy::SEMANTIC)), meow);
  EXPECT_EQ(syncify(cache->retrieve("kittens", MatchingStrategy::SEMANTIC, json::object{{"min_similarity", 0.99}})),
            std::nullopt);
  EXPECT_THROW(syncify(cache->clear()), tavlo_datastore::DatastoreNotImplementedError);
}

}  // namespace
