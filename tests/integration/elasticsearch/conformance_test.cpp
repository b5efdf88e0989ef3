// The Elasticsearch store against the conformance suite of the chunk stores, on the
// real node (TAVLO_TEST_ELASTICSEARCH_URL): a new index per case, the fulltext and
// vector capabilities registered through the public API. The deviations below are
// the engine's: analysed text, float32 vectors with (1 + cos) / 2 scores, ...

#include <string>

#include "conformance/conformance.hpp"
#include "integration/elasticsearch/elastic_conformance.hpp"
#include "integration/elasticsearch/es_test_support.hpp"

namespace {

using tavlo_conformance::Backend;
using tavlo_conformance::StorePtr;
using tavlo_conformance::StoreRequest;
using tavlo_datastore::data_store::ElasticsearchDataStore;

tavlo_elastic_conformance::PreviousIndex previous_index;

tavlo_core::Task<StorePtr> factory(StoreRequest request) {
  std::string index = tavlo_es_test::fresh_index("tavlo-conformance");
  co_await tavlo_elastic_conformance::drop_previous_index(&previous_index, index, tavlo_es_test::admin_client);
  ElasticsearchDataStore::Args args{.index_name = index, .url = tavlo_es_test::server_url()};
  auto store = ElasticsearchDataStore::create(std::move(args));
  // The content under "content", so that filters and sorts on "content" find it.
  store->with_fulltext({{"query_field", "content"}}).with_vector(request.em_invoker, {{"query_field", "content"}});
  // The index exists from the start, with the vector field of the case's dimension (a
  // store counts and searches an empty index, not a missing one).
  const std::int64_t dimension = tavlo_conformance::dimension_hint(request);
  // The content as text with a keyword sub-field (as dynamic mapping gives it), so that
  // exact matches on "content" work as on metadata texts. The vector field as a float
  // HNSW graph: the store's default mapping leaves the index to the engine, which from
  // 8.14 on quantises vectors to 8 bits; on the suite's vectors of 3 numbers that moved
  // scores by up to 0.16 and reordered results (measured on 8.19), more than any score
  // tolerance can take without hiding faults. The store's page states that deviation.
  boost::json::object properties{
      {"content", {{"type", "text"}, {"fields", {{"keyword", {{"type", "keyword"}, {"ignore_above", 256}}}}}}},
      {"vector",
       {{"type", "dense_vector"}, {"dims", dimension}, {"index", true}, {"similarity", "cosine"},
        {"index_options", {{"type", "hnsw"}}}}},
      {"metadata", {{"type", "object"}, {"enabled", true}}}};
  boost::json::object kwargs{{"mapping", boost::json::object{{"properties", std::move(properties)}}}};
  co_await store->vector()->ensure_index(std::move(kwargs));
  co_return StorePtr(store);
}

Backend elasticsearch() {
  Backend backend;
  backend.factory = factory;
  backend.skip_reason = tavlo_conformance::skip_unless_set("TAVLO_TEST_ELASTICSEARCH_URL");
  auto& d = backend.deviations;
  tavlo_elastic_conformance::declare_engine(d);
  // The test node has no update-by-query or delete-by-query: those paths run against the
  // OpenSearch node and the recording stand-in.
  d.writes_by_query = false;
  backend.random_cases = 60;
  backend.bulk_cases = 3;
  return backend;
}

}  // namespace

TAVLO_CONFORMANCE_SUITE(Elasticsearch, elasticsearch())
