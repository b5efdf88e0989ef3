// The same random chunks and filters through the Elasticsearch store's by-field
// retrieval (real node) and the in-memory store: ordered by a unique key and paged,
// both give the same ids in the same order (see integration/elastic_differential.hpp
// for the filters kept out).

#include <gtest/gtest.h>

#include "integration/elastic_differential.hpp"
#include "integration/elasticsearch/es_test_support.hpp"

namespace {

using tavlo_datastore::data_store::ElasticsearchDataStore;

TEST(ElasticsearchDifferential, ByFieldRetrievalEqualsTheInMemoryStore) {
  if (!tavlo_es_test::server_url()) GTEST_SKIP() << "TAVLO_TEST_ELASTICSEARCH_URL is not set";
  const std::string index = tavlo_es_test::fresh_index("tavlo-differential");
  tavlo_elastic_test::IndexGuard guard(tavlo_es_test::admin_client(), index);
  ElasticsearchDataStore::Args args{.index_name = index, .url = tavlo_es_test::server_url()};
  auto es = ElasticsearchDataStore::create(std::move(args));
  es->with_fulltext();
  tavlo_elastic_test::expect_by_field_retrieval_equals_in_memory(*es);
}

}  // namespace
