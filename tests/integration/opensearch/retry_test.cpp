// The OpenSearch store through a relay that answers in the node's place: try-again
// answers retried, writes whose answer was lost made once, a node that keeps
// refusing, and the retry settings of the connection parameters, on the store's
// connection and its k-NN connection (see elastic_retry.hpp).

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "integration/elastic_retry.hpp"
#include "integration/opensearch/os_test_support.hpp"
#include "support/fake_em_invoker.hpp"

namespace {

namespace retry = tavlo_elastic_test::retry;
using tavlo_datastore::data_store::OpenSearchDataStore;

const retry::MakeStore<OpenSearchDataStore> make_store = [](const std::string& url, const std::string& index,
                                                              std::optional<boost::json::object> params) {
  OpenSearchDataStore::Args args{.index_name = index, .url = url, .connection_params = std::move(params)};
  auto store = OpenSearchDataStore::create(std::move(args));
  store->with_fulltext().with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
  return store;
};

class OpenSearchRetry : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tavlo_os_test::server_url()) GTEST_SKIP() << "TAVLO_TEST_OPENSEARCH_URL is not set";
  }
};

TEST_F(OpenSearchRetry, FirstAttemptsRefusedWith503502Or504ThenPassedSucceedOnce) {
  retry::first_attempts_refused_then_passed(*tavlo_os_test::server_url(), make_store, tavlo_os_test::admin_client());
}

TEST_F(OpenSearchRetry, WritesWhoseAnswerWasLostHappenOnce) {
  retry::writes_whose_answer_was_lost_happen_once(*tavlo_os_test::server_url(), make_store,
                                                  tavlo_os_test::admin_client());
}

TEST_F(OpenSearchRetry, ANodeThatKeepsAnswering503FailsTheCallNamingIt) {
  retry::always_refused_fails_naming_the_status(*tavlo_os_test::server_url(), make_store,
                                                tavlo_os_test::admin_client());
}

TEST_F(OpenSearchRetry, ConnectionParametersSetTheRetries) {
  retry::connection_params_set_the_retries(*tavlo_os_test::server_url(), make_store, tavlo_os_test::admin_client());
}

}  // namespace
