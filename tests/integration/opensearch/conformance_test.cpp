// The OpenSearch store against the conformance suite of the chunk stores, on the real
// node (TAVLO_TEST_OPENSEARCH_URL): a new index per case, the fulltext and vector
// capabilities registered through the public API, the vector capability on the
// "cosinesimil" space with the lucene engine. The deviations below are the engine's:
// analysed text, float32 vectors with (1 + cos) / 2 scores, writes of the k-NN
// connection visible after a refresh, ...

#include <mutex>
#include <string>

#include "conformance/conformance.hpp"
#include "integration/opensearch/os_test_support.hpp"

namespace {

using tavlo_conformance::Backend;
using tavlo_conformance::StorePtr;
using tavlo_conformance::StoreRequest;
using tavlo_datastore::data_store::OpenSearchDataStore;

std::mutex previous_mutex;
std::string previous_index;

tavlo_core::Task<StorePtr> factory(StoreRequest request) {
  std::string index = tavlo_os_test::fresh_index("tavlo-conformance");
  std::string stale;
  {
    std::lock_guard lock(previous_mutex);
    stale = std::exchange(previous_index, index);
  }
  if (!stale.empty()) {
    auto admin = tavlo_os_test::admin_client();
    try {
      co_await admin->delete_index(stale);
    } catch (const std::exception&) {
    }
  }
  OpenSearchDataStore::Args args{.index_name = index, .url = tavlo_os_test::server_url()};
  auto store = OpenSearchDataStore::create(std::move(args));
  // The content under "content", so that filters and sorts on "content" find it.
  store->with_fulltext({{"query_field", "content"}})
      .with_vector(request.em_invoker, {{"query_field", "content"}, {"distance_strategy", "cosinesimil"}});
  const std::int64_t dimension = request.hints.at("dimension").to_number<std::int64_t>();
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
  backend.skip_reason = []() -> std::optional<std::string> {
    if (!tavlo_os_test::server_url()) return "TAVLO_TEST_OPENSEARCH_URL is not set";
    return std::nullopt;
  };
  auto& d = backend.deviations;
  d.fulltext_features = tavlo_datastore::data_store::elastic_core::ELASTIC_FULLTEXT_FEATURES;
  d.vector_features = tavlo_datastore::data_store::elastic_core::ELASTIC_VECTOR_FEATURES;
  d.tie_order = tavlo_conformance::TieOrder::UNSPECIFIED;
  d.score_scale = [](double c) { return (1.0 + c) / 2.0; };
  d.score_tolerance = 1e-5;
  d.fuzzy = tavlo_conformance::FuzzySemantics::RECALL_ONLY;
  d.text_contains = tavlo_conformance::TextMatch::TOKENS;
  d.evaluation_type_errors = false;
  d.values.mixed_type_lists = false;
  d.values.mixed_kinds_per_field = false;
  d.values.big_integers = false;
  d.values.dotted_keys = false;
  d.values.nested_lists = false;
  d.stored_scores = false;
  d.unprefixed_keys = false;
  d.sparse_sort_fields = false;
  d.vector_in_metadata = false;
  d.mixed_dimensions = false;
  d.index_hint = false;
  d.max_result_window = 1000;
  d.text_ranges_and_sorts = false;
  d.id_range_filters = false;
  d.max_fuzzy_distance = 2;
  d.negations_on_missing_fields = false;
  d.null_filter_values = false;
  d.zero_vectors = false;
  d.unicode_text_matching = false;
  d.default_page_size = 10;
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
