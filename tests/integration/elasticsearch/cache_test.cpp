// The cache suite on the Elasticsearch store (TAVLO_TEST_ELASTICSEARCH_URL), with the
// fulltext capability alone and with the vector capability beside it; and the eviction
// passes on fresh indexes (elastic_cache_evictions.hpp).

#include "integration/elastic_cache_backend.hpp"
#include "integration/elastic_cache_evictions.hpp"
#include "tavlo_datastore/data_store/elasticsearch/data_store.hpp"

namespace {

using tavlo_datastore::data_store::ElasticsearchDataStore;

tavlo_cache_suite::CacheBackend elasticsearch(const char* name, bool with_vector) {
  return tavlo_elastic_cache::backend<ElasticsearchDataStore>(name, "TAVLO_TEST_ELASTICSEARCH_URL", "elasticsearch",
                                                              with_vector);
}

}  // namespace

TAVLO_CACHE_SUITE(Elasticsearch, elasticsearch("fulltext", false))
TAVLO_CACHE_SUITE(ElasticsearchVector, elasticsearch("vector", true))

TEST(CacheEvictionsElasticsearch, PassesOnFreshIndexes) {
  const auto url = tavlo_elastic_test::server_url("TAVLO_TEST_ELASTICSEARCH_URL");
  if (!url) GTEST_SKIP() << "TAVLO_TEST_ELASTICSEARCH_URL is not set";
  tavlo_elastic_cache_evictions::expect_passes_on_fresh_indexes<ElasticsearchDataStore>(*url, "elasticsearch");
}
