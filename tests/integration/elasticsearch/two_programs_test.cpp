// Two programs (two processes) boot together over one new Elasticsearch index and call
// vector()->ensure_index() at the same moment (see elastic_two_programs.hpp).

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "integration/elastic_two_programs.hpp"
#include "integration/elasticsearch/es_test_support.hpp"
#include "support/fake_em_invoker.hpp"

namespace {

using tavlo_datastore::data_store::ElasticsearchDataStore;

TEST(ElasticsearchTwoPrograms, EnsuringOneNewIndexAtOnceFailsNeitherAndKeepsBothWrites) {
  if (!tavlo_es_test::server_url()) GTEST_SKIP() << "TAVLO_TEST_ELASTICSEARCH_URL is not set";
  const std::function<std::shared_ptr<ElasticsearchDataStore>(const std::string&)> make_store =
      [](const std::string& index) {
        ElasticsearchDataStore::Args args{.index_name = index, .url = tavlo_es_test::server_url()};
        auto store = ElasticsearchDataStore::create(std::move(args));
        store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
        return store;
      };
  tavlo_elastic_test::two_programs::ensure_index_and_write("tavlo-test", make_store, tavlo_es_test::admin_client());
}

}  // namespace
