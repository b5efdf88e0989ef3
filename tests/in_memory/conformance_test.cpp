// The in-memory store runs the conformance suite of the chunk stores
// (tests/conformance/): it is the store whose semantics the suite's oracle restates,
// so it declares no deviation.
//
// A second instantiation declares every relaxing deviation the suite knows (ties
// without order, scores within a tolerance, fuzzy recall only, restricted value kinds,
// a result window, a refresh hook) on the same store: the relaxed comparisons must
// still accept its exact answers, which keeps the paths that other back ends take
// working before those back ends exist.

#include <memory>
#include <utility>

#include <boost/json/object.hpp>

#include "conformance/conformance.hpp"
#include "tavlo_datastore/data_store/factory/build_data_store.hpp"

namespace {

namespace json = boost::json;
using tavlo_conformance::Backend;
using tavlo_conformance::StorePtr;
using tavlo_conformance::StoreRequest;
using tavlo_datastore::data_store::build_data_store;
using tavlo_datastore::data_store::BuildDataStoreArgs;

// A new store per case, with the equality index the case hints at.
StorePtr make_store(const json::object& hints) {
  BuildDataStoreArgs args;
  if (const json::value* fields = hints.if_contains("indexed_fields"); fields && !fields->is_null()) {
    json::object connection{{"indexed", true}, {"indexed_fields", *fields}};
    args.config = json::value(json::object{{"connection", std::move(connection)}});
  }
  return build_data_store("in-memory/conformance", std::move(args));
}

tavlo_core::Task<StorePtr> factory(StoreRequest request) {
  StorePtr store = make_store(request.hints);
  store->with_fulltext().with_vector(request.em_invoker);
  co_return store;
}

Backend in_memory() {
  Backend backend;
  backend.factory = factory;
  return backend;
}

Backend relaxed() {
  Backend backend = in_memory();
  auto& d = backend.deviations;
  d.tie_order = tavlo_conformance::TieOrder::UNSPECIFIED;
  d.score_tolerance = 1e-6;
  d.fuzzy = tavlo_conformance::FuzzySemantics::RECALL_ONLY;
  d.values.nested_lists = false;
  d.values.mixed_type_lists = false;
  d.values.mixed_kinds_per_field = false;
  d.values.big_integers = false;
  d.values.dotted_keys = false;
  d.values.exact_number_kinds = false;
  d.values.nulls = tavlo_conformance::NullValues::DROPPED;
  d.stored_scores = false;
  d.unprefixed_keys = false;
  d.sparse_sort_fields = false;
  d.mixed_dimensions = false;
  d.max_result_window = 40;
  d.refresh = [](StorePtr) -> tavlo_core::Task<void> { co_return; };
  backend.random_cases = 60;
  backend.bulk_cases = 3;
  return backend;
}

}  // namespace

TAVLO_CONFORMANCE_SUITE(InMemory, in_memory())
TAVLO_CONFORMANCE_SUITE(InMemoryRelaxed, relaxed())
