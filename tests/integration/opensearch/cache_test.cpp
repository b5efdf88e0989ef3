// The cache suite on the OpenSearch store (TAVLO_TEST_OPENSEARCH_URL), with the
// fulltext capability alone and with the k-NN vector capability beside it.

#include "integration/elastic_cache_backend.hpp"
#include "tavlo_datastore/data_store/opensearch/data_store.hpp"

namespace {

using tavlo_datastore::data_store::OpenSearchDataStore;

tavlo_cache_suite::CacheBackend opensearch(const char* name, bool with_vector) {
  return tavlo_elastic_cache::backend<OpenSearchDataStore>(name, "TAVLO_TEST_OPENSEARCH_URL", "opensearch",
                                                           with_vector);
}

}  // namespace

TAVLO_CACHE_SUITE(OpenSearch, opensearch("fulltext", false))
TAVLO_CACHE_SUITE(OpenSearchVector, opensearch("vector", true))
