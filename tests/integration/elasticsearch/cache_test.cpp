// The cache suite on the Elasticsearch store (TAVLO_TEST_ELASTICSEARCH_URL), with the
// fulltext capability alone and with the vector capability beside it.

#include "integration/elastic_cache_backend.hpp"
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
