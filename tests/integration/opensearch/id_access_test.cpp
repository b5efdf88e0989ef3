// The OpenSearch store's chunks by id, its missing index and its log lines on the real
// node (TAVLO_TEST_OPENSEARCH_URL; see integration/elastic_id_access.hpp), and its
// k-NN writes seen by the next search.

#include "integration/elastic_id_access.hpp"
#include "integration/opensearch/os_test_support.hpp"

namespace {

namespace id_access = tavlo_elastic_id_access;
using tavlo_datastore::data_store::OpenSearchDataStore;

class OpenSearchIdAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tavlo_os_test::server_url()) GTEST_SKIP() << "TAVLO_TEST_OPENSEARCH_URL is not set";
    url = *tavlo_os_test::server_url();
  }
  std::string url;
};

TEST_F(OpenSearchIdAccess, IdsRoundTripThroughThePathOrAreRefused) {
  id_access::ids_round_trip_through_the_path_or_are_refused<OpenSearchDataStore>(url, "opensearch");
}

TEST_F(OpenSearchIdAccess, AConditionalWriteLosesToAWriteInBetween) {
  id_access::a_conditional_write_loses_to_a_write_in_between<OpenSearchDataStore>(url, "opensearch");
}

TEST_F(OpenSearchIdAccess, DeletesByIdOnlyWhatStillMatches) {
  id_access::deletes_by_id_only_what_still_matches<OpenSearchDataStore>(url, "opensearch");
}

TEST_F(OpenSearchIdAccess, RoutineCachePathsLogNoError) {
  for (bool with_vector : {false, true}) {
    SCOPED_TRACE(with_vector ? "with vector" : "fulltext");
    id_access::routine_cache_paths_log_no_error<OpenSearchDataStore>(url, "opensearch", with_vector);
  }
}

// A chunk written through the k-NN capability is found by the very next search, by
// filter and by vector; written again under its id, only the new one is.
TEST_F(OpenSearchIdAccess, VectorWritesAreSeenByTheNextSearch) {
  namespace F = id_access::F;
  id_access::Fixture<OpenSearchDataStore> f(url, "opensearch", true);
  for (const char* version : {"v1", "v2", "v3"}) {
    SCOPED_TRACE(version);
    tavlo_core::Chunk chunk{.id = "c", .content = "solar panels", .metadata = {{"version", version}}};
    tavlo_core::syncify(f.store->vector()->create(chunk));
    EXPECT_EQ(f.found(F::eq("metadata.version", version)), std::vector<std::string>{"c"});
    tavlo_datastore::core::capabilities::RetrieveArgs nearest{.options = F::QueryOptions({.limit = 5})};
    auto hits = tavlo_core::syncify(f.store->vector()->retrieve("solar panels", std::move(nearest)));
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(hits.front().metadata.at("version"), version);
  }
}

}  // namespace
