// The Elasticsearch store against the conformance suite of the chunk stores, on the
// real node (TAVLO_TEST_ELASTICSEARCH_URL): a new index per case, the fulltext and
// vector capabilities registered through the public API. The deviations below are
// the engine's: analysed text, float32 vectors with (1 + cos) / 2 scores, ...

#include <mutex>
#include <string>

#include "conformance/conformance.hpp"
#include "integration/elasticsearch/es_test_support.hpp"

namespace {

using tavlo_conformance::Backend;
using tavlo_conformance::StorePtr;
using tavlo_conformance::StoreRequest;
using tavlo_datastore::data_store::ElasticsearchDataStore;

std::mutex previous_mutex;
std::string previous_index;

tavlo_core::Task<StorePtr> factory(StoreRequest request) {
  std::string index = tavlo_es_test::fresh_index("tavlo-conformance");
  std::string stale;
  {
    std::lock_guard lock(previous_mutex);
    stale = std::exchange(previous_index, index);
  }
  if (!stale.empty()) {
    auto admin = tavlo_es_test::admin_client();
    try {
      co_await admin->delete_index(stale);
    } catch (const std::exception&) {
    }
  }
  ElasticsearchDataStore::Args args{.index_name = index, .url = tavlo_es_test::server_url()};
  auto store = ElasticsearchDataStore::create(std::move(args));
  store->with_fulltext().with_vector(request.em_invoker);
  co_return StorePtr(store);
}

Backend elasticsearch() {
  Backend backend;
  backend.factory = factory;
  backend.skip_reason = []() -> std::optional<std::string> {
    if (!tavlo_es_test::server_url()) return "TAVLO_TEST_ELASTICSEARCH_URL is not set";
    return std::nullopt;
  };
  auto& d = backend.deviations;
  d.fulltext_features = tavlo_datastore::data_store::elastic_core::ELASTIC_FULLTEXT_FEATURES;
  d.vector_features = tavlo_datastore::data_store::elastic_core::ELASTIC_VECTOR_FEATURES;
  d.tie_order = tavlo_conformance::TieOrder::UNSPECIFIED;
  d.score_scale = [](double c) { return (1.0 + c) / 2.0; };
  d.score_tolerance = 1e-5;
  backend.random_cases = 60;
  backend.bulk_cases = 3;
  return backend;
}

}  // namespace

TAVLO_CONFORMANCE_SUITE(Elasticsearch, elasticsearch())
