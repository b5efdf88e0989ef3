// Two programs (two processes) boot together over one new OpenSearch index and call
// vector()->ensure_index() at the same moment (see elastic_two_programs.hpp).

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "integration/elastic_two_programs.hpp"
#include "integration/opensearch/os_test_support.hpp"
#include "support/fake_em_invoker.hpp"

namespace {

using tavlo_datastore::data_store::OpenSearchDataStore;

TEST(OpenSearchTwoPrograms, EnsuringOneNewIndexAtOnceFailsNeitherAndKeepsBothWrites) {
  if (!tavlo_os_test::server_url()) GTEST_SKIP() << "TAVLO_TEST_OPENSEARCH_URL is not set";
  const std::function<std::shared_ptr<OpenSearchDataStore>(const std::string&)> make_store =
      [](const std::string& index) {
        OpenSearchDataStore::Args args{.index_name = index, .url = tavlo_os_test::server_url()};
        auto store = OpenSearchDataStore::create(std::move(args));
        store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
        return store;
      };
  tavlo_elastic_test::two_programs::ensure_index_and_write("tavlo-os", make_store, tavlo_os_test::admin_client());
}

}  // namespace
