// The Elasticsearch store through a relay that answers in the node's place: try-again
// answers retried, writes whose answer was lost made once, a node that keeps
// refusing, and the retry settings of the connection parameters (see
// elastic_retry.hpp).

#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "integration/elastic_retry.hpp"
#include "integration/elasticsearch/es_test_support.hpp"
#include "support/fake_em_invoker.hpp"

namespace {

namespace retry = tavlo_elastic_test::retry;
using tavlo_datastore::data_store::ElasticsearchDataStore;

// Builds a store against whatever URL the retry helpers hand over, with the helper's optional
// connection parameters and both a fulltext and a vector capability (using a fake embedder), so
// each scenario can exercise both write paths through its relay.
const retry::MakeStore<ElasticsearchDataStore> make_store = [](const std::string& url, const std::string& index,
                                                              std::optional<boost::json::object> params) {
  ElasticsearchDataStore::Args args{.index_name = index, .url = url, .connection_params = std::move(params)};
  auto store = ElasticsearchDataStore::create(std::move(args));
  store->with_fulltext().with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
  return store;
};

// The fixture only skips when no Elasticsearch node is configured; each test hands the real node's
// URL and an admin client to a shared scenario.
class ElasticsearchRetry : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tavlo_es_test::server_url()) GTEST_SKIP() << "TAVLO_TEST_ELASTICSEARCH_URL is not set";
  }
};

// Refused first attempts with statuses 503, 502 or 504, then passed through: each call must
// succeed, and succeed only once.
TEST_F(ElasticsearchRetry, FirstAttemptsRefusedWith503502Or504ThenPassedSucceedOnce) {
  retry::first_attempts_refused_then_passed(*tavlo_es_test::server_url(), make_store, tavlo_es_test::admin_client());
}

TEST_F(ElasticsearchRetry, WritesWhoseAnswerWasLostHappenOnce) {
  retry::writes_whose_answer_was_lost_happen_once(*tavlo_es_test::server_url(), make_store,
                                                  tavlo_es_test::admin_client());
}

TEST_F(ElasticsearchRetry, ANodeThatKeepsAnswering503FailsTheCallNamingIt) {
  retry::always_refused_fails_naming_the_status(*tavlo_es_test::server_url(), make_store,
                                                tavlo_es_test::admin_client());
}

// Checks that retry settings given in the connection parameters change how the store retries.
TEST_F(ElasticsearchRetry, ConnectionParametersSetTheRetries) {
  retry::connection_params_set_the_retries(*tavlo_es_test::server_url(), make_store, tavlo_es_test::admin_client());
}

}  // namespace
