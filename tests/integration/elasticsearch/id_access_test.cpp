// The Elasticsearch store's chunks by id, its missing index and its log lines on the
// real node (TAVLO_TEST_ELASTICSEARCH_URL; see integration/elastic_id_access.hpp), and
// its deletes by filter on a node without the delete-by-query endpoint.

#include <algorithm>

#include "integration/elastic_id_access.hpp"
#include "integration/elasticsearch/es_test_support.hpp"

namespace {

namespace id_access = tavlo_elastic_id_access;
using tavlo_datastore::data_store::ElasticsearchDataStore;

class ElasticsearchIdAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tavlo_es_test::server_url()) GTEST_SKIP() << "TAVLO_TEST_ELASTICSEARCH_URL is not set";
    url = *tavlo_es_test::server_url();
  }
  std::string url;
};

TEST_F(ElasticsearchIdAccess, IdsRoundTripThroughThePathOrAreRefused) {
  id_access::ids_round_trip_through_the_path_or_are_refused<ElasticsearchDataStore>(url, "elasticsearch");
}

TEST_F(ElasticsearchIdAccess, AConditionalWriteLosesToAWriteInBetween) {
  id_access::a_conditional_write_loses_to_a_write_in_between<ElasticsearchDataStore>(url, "elasticsearch");
}

TEST_F(ElasticsearchIdAccess, DeletesByIdOnlyWhatStillMatches) {
  id_access::deletes_by_id_only_what_still_matches<ElasticsearchDataStore>(url, "elasticsearch");
}

TEST_F(ElasticsearchIdAccess, RoutineCachePathsLogNoError) {
  for (bool with_vector : {false, true}) {
    SCOPED_TRACE(with_vector ? "with vector" : "fulltext");
    id_access::routine_cache_paths_log_no_error<ElasticsearchDataStore>(url, "elasticsearch", with_vector);
  }
}

// The test node has no delete-by-query endpoint: a delete by filter and a clear still
// remove exactly the documents they select, through searches and bulk deletes.
TEST_F(ElasticsearchIdAccess, DeletesByFilterWithoutTheDeleteByQueryEndpoint) {
  id_access::Fixture<ElasticsearchDataStore> f(url, "elasticsearch", false);
  std::vector<tavlo_core::Chunk> chunks = tavlo_elastic_test::articles();
  for (int i = 0; i < 1200; ++i) {
    chunks.push_back(tavlo_core::Chunk{.id = "bulk-" + std::to_string(i), .content = "filler",
                                       .metadata = {{"topic", "filler"}, {"year", 2000}}});
  }
  tavlo_core::syncify(f.store->fulltext()->create(chunks));
  tavlo_datastore::core::capabilities::DeleteArgs energy{.filters = id_access::F::eq("metadata.topic", "energy")};
  tavlo_core::syncify(f.store->fulltext()->delete_(std::move(energy)));
  EXPECT_EQ(tavlo_core::syncify(f.store->get_size()), 1202);
  tavlo_datastore::core::capabilities::DeleteArgs filler{.filters = id_access::F::eq("metadata.topic", "filler")};
  tavlo_core::syncify(f.store->fulltext()->delete_(std::move(filler)));
  std::vector<std::string> left = f.found(id_access::F::exists("metadata.topic"));
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"a3", "a4"}));
  tavlo_core::syncify(f.store->fulltext()->clear());
  EXPECT_EQ(tavlo_core::syncify(f.store->get_size()), 0);
}

}  // namespace
