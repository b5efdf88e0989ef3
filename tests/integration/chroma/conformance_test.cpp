// The Chroma store runs the conformance suite of the chunk stores (tests/conformance/)
// against the real server, one new collection per case. Its deviations from the
// in-memory store:
//
//  - features: fulltext EQ..NIN and ARRAY_CONTAINS (refused when translated), limit,
//    offset and ordering; vector EQ..NIN, limit, offset, include_fields;
//  - filters it cannot express are not drawn: Chroma's three selection arguments hold
//    no NOT over identifiers, no OR across identifiers, content and metadata, content
//    only as TEXT_CONTAINS, no null values, and its server compares only numbers with
//    $gt/$lt/$gte/$lte and only scalars with equality;
//  - vectors rank by squared Euclidean distance (Chroma's default space), scored
//    1 / (1 + d + 1e-05), as stored 32-bit floats; chunks created through the fulltext
//    capability take part with a zero vector; a search without a limit gives 10;
//  - a field that is missing (or null, stored as tagged text) matches NIN as it
//    matches NE, and NOT over a clause is the clause with the inverse operator (so a
//    negated ordering never matches a record without the field);
//  - the order of records and of ties is Chroma's; fuzzy matches are compared as a set;
//  - metadata: values filters can reach are scalars (lists and maps are stored as
//    tagged text); one kind per field; no dotted or empty keys; no integers beyond
//    what Chroma keeps; no scores are stored; deletes take no paging options (the
//    vector capability refuses orderings).
//
// The collection's embedding dimension is fixed by its first vector: each case's store
// learns the case's dimension from a first (empty) search before anything is created.

#include <cstdlib>
#include <string>

#include "chroma_test_util.hpp"
#include "conformance/conformance.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/chroma/query.hpp"
#include "tavlo_datastore/data_store/chroma/translator.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::core::filters;
using tavlo_conformance::Backend;
using tavlo_conformance::StorePtr;
using tavlo_conformance::StoreRequest;
using tavlo_datastore::data_store::chroma::convert_datetime_value_for_chromadb;

tavlo_core::Task<StorePtr> factory(StoreRequest request) {
  auto store = chroma_test::http_store(request.em_invoker, chroma_test::unique_name("conformance"));
  const auto dimension = static_cast<std::size_t>(tavlo_conformance::dimension_hint(request));
  tavlo_inference::Vector zero(dimension, 0.0);
  co_await store->vector()->retrieve_by_vector(std::move(zero));
  co_return store;
}

// The server's own limits: ordering comparisons of texts (other than ISO date-times,
// which become numbers) and equality with lists are refused.
bool server_accepts(const FilterInput& filter) {
  if (const auto* clause = std::get_if<FilterClause>(&filter)) {
    const bool ordering = clause->op() == FilterOperator::GT || clause->op() == FilterOperator::LT ||
                          clause->op() == FilterOperator::GTE || clause->op() == FilterOperator::LTE;
    if (ordering && convert_datetime_value_for_chromadb(clause->value()).is_string()) return false;
    if ((clause->op() == FilterOperator::EQ || clause->op() == FilterOperator::NE) && clause->value().is_array()) {
      return false;
    }
    return true;
  }
  for (const FilterInput& member : std::get<QueryFilter>(filter).filters()) {
    if (!server_accepts(member)) return false;
  }
  return true;
}

bool expressible(const FilterInput& filter) {
  if (!server_accepts(filter)) return false;
  try {
    (void)tavlo_datastore::data_store::chroma::ChromaQueryTranslator().translate(filter);
    return true;
  } catch (const tavlo_datastore::DatastoreValueError& e) {
    // The walker's refusal is every store's: the oracle gives it too.
    return std::string(e.what()).starts_with("NOT condition must have exactly one filter");
  } catch (const std::exception&) {
    return false;
  }
}

Backend chroma() {
  Backend backend;
  backend.factory = factory;
  backend.skip_reason = tavlo_conformance::skip_unless_set("TAVLO_TEST_CHROMA_URL");
  auto& d = backend.deviations;
  tavlo_conformance::declare_server_schema(d);
  using O = FilterOperator;
  using F = QueryOptionFeature;
  d.fulltext_features = QueryFeatureSupport(QueryFeatureSupport::Fields{
      .filter_operators = {O::EQ, O::NE, O::GT, O::LT, O::GTE, O::LTE, O::IN, O::NIN, O::ARRAY_CONTAINS},
      .query_options = {F::LIMIT, F::OFFSET, F::ORDER_BY, F::ORDER, F::ORDER_DESC}});
  d.vector_features = QueryFeatureSupport(QueryFeatureSupport::Fields{
      .filter_operators = {O::EQ, O::NE, O::GT, O::LT, O::GTE, O::LTE, O::IN, O::NIN},
      .query_options = {F::LIMIT, F::OFFSET, F::INCLUDE_FIELDS}});
  d.score_tolerance = 1e-5;
  d.fuzzy = tavlo_conformance::FuzzySemantics::RECALL_ONLY;
  d.values.nested_maps = false;
  d.values.mixed_kinds_per_field = false;
  d.sparse_sort_fields = false;
  d.delete_by_options = false;
  d.vector_metric = tavlo_conformance::VectorMetric::L2_SQUARED;
  d.placeholder_vectors = true;
  d.vector_default_limit = 10;
  d.vector_zero_limit_means_default = true;
  d.expressible = expressible;
  d.content_filters = false;
  d.nin_matches_missing = true;
  d.negation_by_inverse = true;
  backend.random_cases = 150;
  backend.bulk_cases = 6;
  return backend;
}

}  // namespace

TAVLO_CONFORMANCE_SUITE(Chroma, chroma())
