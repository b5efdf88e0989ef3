// The OpenSearch store against the conformance suite of the chunk stores, on the real
// node (TAVLO_TEST_OPENSEARCH_URL): a new index per case, the fulltext and vector
// capabilities registered through the public API, the vector capability on the
// "cosinesimil" space with the lucene engine. The deviations below are the engine's:
// analysed text, float32 vectors with (1 + cos) / 2 scores, writes of the k-NN
// connection visible after a refresh, ...

#include <string>

#include "conformance/conformance.hpp"
#include "integration/elasticsearch/elastic_conformance.hpp"
#include "integration/opensearch/os_test_support.hpp"

namespace {

using tavlo_conformance::Backend;
using tavlo_conformance::StorePtr;
using tavlo_conformance::StoreRequest;
using tavlo_datastore::data_store::OpenSearchDataStore;

tavlo_elastic_conformance::PreviousIndex previous_index;

tavlo_core::Task<StorePtr> factory(StoreRequest request) {
  std::string index = tavlo_os_test::fresh_index("tavlo-conformance");
  co_await tavlo_elastic_conformance::drop_previous_index(&previous_index, index, tavlo_os_test::admin_client);
  OpenSearchDataStore::Args args{.index_name = index, .url = tavlo_os_test::server_url()};
  auto store = OpenSearchDataStore::create(std::move(args));
  // The content under "content", so that filters and sorts on "content" find it.
  store->with_fulltext({{"query_field", "content"}})
      .with_vector(request.em_invoker, {{"query_field", "content"}, {"distance_strategy", "cosinesimil"}});
  const std::int64_t dimension = tavlo_conformance::dimension_hint(request);
  // The content as text with a keyword sub-field (as dynamic mapping gives it), so that
  // exact matches on "content" work as on metadata texts.
  boost::json::object properties{
      {"content", {{"type", "text"}, {"fields", {{"keyword", {{"type", "keyword"}, {"ignore_above", 256}}}}}}},
      {"vector",
       {{"type", "knn_vector"},
        {"dimension", dimension},
        {"method", {{"name", "hnsw"}, {"space_type", "cosinesimil"}, {"engine", "lucene"}}}}},
      {"metadata", {{"type", "object"}, {"enabled", true}}}};
  boost::json::object kwargs{{"mapping", boost::json::object{{"properties", std::move(properties)}}}};
  co_await store->vector()->ensure_index(std::move(kwargs));
  co_return StorePtr(store);
}

tavlo_core::Task<void> refresh(StorePtr store) {
  auto os = std::static_pointer_cast<OpenSearchDataStore>(store);
  co_await os->client()->refresh(os->index_name());
}

Backend opensearch() {
  Backend backend;
  backend.factory = factory;
  backend.skip_reason = tavlo_conformance::skip_unless_set("TAVLO_TEST_OPENSEARCH_URL");
  auto& d = backend.deviations;
  tavlo_elastic_conformance::declare_engine(d);
  // The fulltext update without filters changes every document, as this store's
  // contract says.
  d.fulltext_updates_without_filters_reach_all = true;
  // The k-NN connection's writes ask for no refresh: the suite refreshes after writes.
  d.refresh = refresh;
  backend.random_cases = 60;
  backend.bulk_cases = 3;
  return backend;
}

}  // namespace

TAVLO_CONFORMANCE_SUITE(OpenSearch, opensearch())
