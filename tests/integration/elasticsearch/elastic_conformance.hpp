#pragma once
// The deviations of the Elasticsearch and OpenSearch stores in the conformance suite
// that come from the engine they share (analysed text, float32 vectors scored
// (1 + cos) / 2, a result window of 1000, fuzzy distances up to 2), and the index each
// case leaves behind, dropped by the next.

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "conformance/conformance.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/_elastic_core/constants.hpp"
#include "tavlo_datastore/net/elastic_client_internal.hpp"

namespace tavlo_elastic_conformance {

// The index of the case before, dropped when the next case makes its own.
struct PreviousIndex {
  std::mutex mutex;
  std::string name;
};

// Remembers `index` as the current case's and drops the one the case before used
// (best effort: a failure leaves it behind).
inline tavlo_core::Task<void> drop_previous_index(PreviousIndex* previous, std::string index,
                                                  std::shared_ptr<tavlo_datastore::net::ElasticClient> (*admin_client)()) {
  std::string stale;
  {
    std::lock_guard lock(previous->mutex);
    stale = std::exchange(previous->name, std::move(index));
  }
  if (stale.empty()) co_return;
  auto admin = admin_client();
  try {
    co_await admin->delete_index(stale);
  } catch (const std::exception&) {
  }
}

inline void declare_engine(tavlo_conformance::Deviations& d) {
  tavlo_conformance::declare_server_schema(d);
  d.fulltext_features = tavlo_datastore::data_store::elastic_core::ELASTIC_FULLTEXT_FEATURES;
  d.vector_features = tavlo_datastore::data_store::elastic_core::ELASTIC_VECTOR_FEATURES;
  d.score_scale = [](double c) { return (1.0 + c) / 2.0; };
  d.score_tolerance = 1e-5;
  d.fuzzy = tavlo_conformance::FuzzySemantics::RECALL_ONLY;
  d.text_contains = tavlo_conformance::TextMatch::TOKENS;
  d.values.mixed_type_lists = false;
  d.values.mixed_kinds_per_field = false;
  d.values.nested_lists = false;
  d.sparse_sort_fields = false;
  d.max_result_window = 1000;
  d.text_ranges_and_sorts = false;
  d.id_range_filters = false;
  d.max_fuzzy_distance = 2;
  d.negations_on_missing_fields = false;
  d.null_filter_values = false;
  d.zero_vectors = false;
  d.unicode_text_matching = false;
  d.default_page_size = 10;
}

}  // namespace tavlo_elastic_conformance
