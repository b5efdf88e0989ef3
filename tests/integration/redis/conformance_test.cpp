// The Redis store runs the conformance suite of the chunk stores (tests/conformance/)
// against the real server (TAVLO_TEST_REDIS_URL), with the deviations its index brings:
//
// - fields are typed: each case's metadata kinds (the "kinds" hint) become the index's
//   filterable fields (numbers NUMERIC; texts, booleans and lists TAG, case-sensitive),
//   declared through the vector capability's ensure_index before the first write, so
//   every metadata field holds one kind (no mixed kinds, no nulls in typed fields, no
//   integers beyond 2^53: NUMERIC fields are doubles);
// - "content" is analysed text (tokenised, case-folded, stemmed): not filtered or
//   sorted on; fuzzy retrieval matches words of it, so it is not compared;
// - the empty text is not indexed; range operators take numbers only, and only
//   numbers are sort keys (no range or text matching on "id"); TEXT_CONTAINS only on
//   TEXT fields (there are none here); list operators are not declared; a null filter
//   value is refused; NE and NIN, having no test of presence, admit chunks without
//   the field (the cases keep them to fields every chunk has);
// - a filter on a field the index does not hold ("metadata.missing") is refused: the
//   generator draws none; a vector search walks its filters on an empty store too;
// - retrieve() without options gives the first 10 chunks, a vector retrieval without a
//   limit, or with 0, the 10 nearest;
// - vectors are float32: scores agree within 1e-6, and the score of a cosine c is
//   (1 + c) / 2 (the similarity of the cosine distance); ties have no order; a vector
//   of zeros has no cosine distance to rank by;
// - the vector is not part of the metadata; no stored score; no unprefixed keys, no
//   nested maps, no dotted keys; one vector dimension per store;
// - the vector capability's delete without filters is a no-op whatever the options, so
//   deletes by options are not generated.

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <variant>

#include <boost/json/object.hpp>

#include "conformance/conformance.hpp"
#include "support/fake_em_invoker.hpp"
#include "tavlo_datastore/data_store/redis/data_store.hpp"

namespace {

namespace json = boost::json;
using tavlo_conformance::Backend;
using tavlo_conformance::StorePtr;
using tavlo_conformance::StoreRequest;
using tavlo_datastore::data_store::redis::RedisDataStore;

std::optional<std::string> redis_url() {
  const char* v = std::getenv("TAVLO_TEST_REDIS_URL");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The case's invoker, answering the case's vector dimension (the index's vector field
// has the dimension of the invoker's vectors).
class DimensionedInvoker : public tavlo_inference::BaseEMInvoker {
 public:
  DimensionedInvoker(std::shared_ptr<tavlo_inference::BaseEMInvoker> inner, std::size_t dimension)
      : inner_(std::move(inner)), dimension_(dimension) {}

  tavlo_core::Task<tavlo_inference::Vector> invoke(std::string text) override {
    tavlo_inference::Vector v = co_await inner_->invoke(std::move(text));
    v.resize(dimension_, 0.0);
    co_return v;
  }
  tavlo_core::Task<std::vector<tavlo_inference::Vector>> invoke(std::vector<std::string> texts) override {
    std::vector<tavlo_inference::Vector> out = co_await inner_->invoke(std::move(texts));
    for (auto& v : out) v.resize(dimension_, 0.0);
    co_return out;
  }
  tavlo_core::Task<boost::json::value> invoke_raw(std::vector<std::string> texts) override {
    std::vector<tavlo_inference::Vector> vectors = co_await invoke(std::move(texts));
    boost::json::array out;
    for (const auto& v : vectors) out.push_back(boost::json::value_from(v));
    co_return out;
  }

 private:
  std::shared_ptr<tavlo_inference::BaseEMInvoker> inner_;
  std::size_t dimension_;
};

// A fresh index per case; the previous case's index is dropped with its documents.
std::string next_index() {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}();
  return "tavlo_conformance_" + std::to_string(salt % 1000000) + "_" + std::to_string(++counter);
}

tavlo_core::Task<StorePtr> factory(StoreRequest request) {
  // Only the name is kept between cases: a store kept in a static would outlive the
  // library's I/O thread at exit.
  static std::string previous;
  if (!previous.empty()) {
    tavlo_datastore::net::RedisBlockingClient dropper(tavlo_datastore::net::RedisClientOptions::from_url(*redis_url()));
    try {
      dropper.command({"FT.DROPINDEX", previous, "DD"});
    } catch (const std::exception&) {
    }
  }
  RedisDataStore::Args args{.index_name = next_index(), .url = *redis_url()};
  auto store = RedisDataStore::create(std::move(args));
  const auto dim = static_cast<std::size_t>(tavlo_conformance::dimension_hint(request));
  auto invoker = std::make_shared<DimensionedInvoker>(request.em_invoker, dim);
  store->with_vector(invoker).with_fulltext();
  json::array fields;
  if (const json::value* kinds = request.hints.if_contains("kinds"); kinds != nullptr && kinds->is_object()) {
    for (const auto& [key, kind] : kinds->get_object()) {
      const std::string k(kind.as_string());
      fields.push_back(json::object{{"name", "metadata." + std::string(key)},
                                    {"type", k == "int" || k == "float" ? "numeric" : "tag"}});
    }
  }
  // Numbers written by updates ("touched") are typed too, and the fields of the
  // suite's fixed tests (which give no kinds) are texts.
  fields.push_back(json::object{{"name", "metadata.touched"}, {"type", "numeric"}});
  if (request.hints.if_contains("kinds") == nullptr) {
    for (const char* key : {"metadata.s", "metadata.group", "metadata.owner"}) {
      fields.push_back(json::object{{"name", key}, {"type", "tag"}});
    }
  }
  json::object ensure{{"filterable_fields", std::move(fields)}};
  co_await store->vector()->ensure_index(std::move(ensure));
  previous = store->index_name();
  co_return store;
}

// A filter the store can answer: no clause on a field outside the declared ones.
bool expressible(const tavlo_datastore::core::filters::FilterInput& filter) {
  using tavlo_datastore::core::filters::FilterClause;
  using tavlo_datastore::core::filters::QueryFilter;
  if (const auto* clause = std::get_if<FilterClause>(&filter)) return clause->key() != "metadata.missing";
  for (const auto& member : std::get<QueryFilter>(filter).filters()) {
    if (!expressible(member)) return false;
  }
  return true;
}

Backend redis() {
  Backend backend;
  backend.factory = factory;
  backend.skip_reason = tavlo_conformance::skip_unless_set("TAVLO_TEST_REDIS_URL");
  using tavlo_datastore::core::filters::FilterOperator;
  using tavlo_datastore::core::filters::QueryFeatureSupport;
  using tavlo_datastore::core::filters::QueryOptionFeature;
  const QueryFeatureSupport features(QueryFeatureSupport::Fields{
      .filter_operators = {FilterOperator::EQ, FilterOperator::NE, FilterOperator::GT, FilterOperator::LT,
                           FilterOperator::GTE, FilterOperator::LTE, FilterOperator::IN, FilterOperator::NIN,
                           FilterOperator::TEXT_CONTAINS},
      .query_options = {QueryOptionFeature::LIMIT, QueryOptionFeature::OFFSET, QueryOptionFeature::ORDER_BY,
                        QueryOptionFeature::ORDER, QueryOptionFeature::ORDER_DESC}});
  auto& d = backend.deviations;
  tavlo_conformance::declare_server_schema(d);
  d.fulltext_features = features;
  d.vector_features = features;
  d.score_scale = [](double cosine) { return (1.0 + cosine) / 2.0; };
  d.score_tolerance = 1e-6;
  d.fuzzy = tavlo_conformance::FuzzySemantics::SKIP;
  d.fuzzy_skip_reason = "fuzzy terms match analysed words of the content, within the search module's own distance";
  d.values.nested_maps = false;
  d.values.nested_lists = false;
  d.values.mixed_type_lists = false;
  d.values.mixed_kinds_per_field = false;
  d.sparse_sort_fields = false;
  d.zero_vectors = false;
  d.delete_by_options = false;
  d.default_page_size = 10;
  d.vector_default_limit = 10;
  d.vector_zero_limit_means_default = true;
  d.expressible = expressible;
  d.empty_vector_search_checks_filters = true;
  d.max_result_window = 1000;
  d.analysed_keys = {"content"};
  d.text_ranges_and_sorts = false;
  d.id_range_filters = false;
  d.negations_on_missing_fields = false;
  d.text_contains_on_exact_fields = false;
  d.empty_texts = false;
  d.typed_nulls = false;
  d.null_filter_values = false;
  return backend;
}

}  // namespace

TAVLO_CONFORMANCE_SUITE(Redis, redis())
