// The cache suite on the OpenSearch store (TAVLO_TEST_OPENSEARCH_URL), with the
// fulltext capability alone and with the k-NN vector capability beside it; and the
// eviction passes on fresh indexes (elastic_cache_evictions.hpp).

#include "integration/elastic_cache_backend.hpp"
#include "integration/elastic_cache_evictions.hpp"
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

TEST(CacheEvictionsOpenSearch, PassesOnFreshIndexes) {
  const auto url = tavlo_elastic_test::server_url("TAVLO_TEST_OPENSEARCH_URL");
  if (!url) GTEST_SKIP() << "TAVLO_TEST_OPENSEARCH_URL is not set";
  tavlo_elastic_cache_evictions::expect_passes_on_fresh_indexes<OpenSearchDataStore>(*url, "opensearch");
}
