// The Milvus store runs the conformance suite of the chunk stores (tests/conformance/)
// against both real servers: milvus-lite 2.5.1 (TAVLO_TEST_MILVUS_URL, the Milvus
// engine) and milvus-lite 3.2.2 (TAVLO_TEST_MILVUS_LITE3_URL). On 2.5.1 each write
// returns once it can be read (written_rows_client.hpp: that server reads its writes
// late).
//
// One collection per server and vector dimension, cleared before each case; the
// vector capability (COSINE over a FLAT index: exact search) keeps the chunks, and the
// fulltext capability reads the same collection.
//
// Deviations, each for a reason of the back end or of the server:
//  - features: the Milvus capabilities' own; ANY is declared by the fulltext
//    capability but refused by the expression translator.
//  - writes go through the vector capability only: a Milvus collection has one schema,
//    and the fulltext capability's rows (a sparse vector) cannot go into the vector
//    capability's collection (a dense vector each row must carry).
//  - no `== null`; NIN admits rows that lack the key, as Milvus's "not in" does (on
//    milvus-lite 2.5.1).
//  - stored as float32: scores within 1e-5; ties (and rows without ordering) come in
//    the server's order.
//  - the fuzzy retrieval matches word windows of the content (lower-cased), not the
//    whole content: not compared.
//  - a clause on a value of another kind does not match (no type errors); no score is
//    stored with a chunk; keys need the "metadata." prefix; sort fields hold one kind;
//    the vector is not part of the metadata; one dimension per store; a delete without
//    filters deletes nothing; a vector search without a limit gives the top 10; JSON numbers beyond 2^53 and the empty key are not kept
//    exactly by the server's JSON filters, and are left out.
//  - no NOT trees: the engine of milvus-lite 2.5.1 evaluates no `not (...)`, and
//    milvus-lite 3.2.2 reads a clause on a key a row lacks as unknown (SQL's logic),
//    so that its negation leaves the row out too (lite3_test.cpp tests negation there).
// Server differences of milvus-lite 3.2.2: IN and NIN on fields only (not on metadata
// keys), no negative number as json_contains's argument, != and not in leave out rows
// that lack the key, and a LIKE matches no %, _ or backslash literally on metadata and
// no backslash on fields (such values are refused).

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/json/object.hpp>

#include "conformance/conformance.hpp"
#include "integration/milvus/milvus_fixture.hpp"
#include "tavlo_datastore/data_store/milvus/constants.hpp"
#include "tavlo_datastore/data_store/milvus/data_store.hpp"

namespace {

namespace json = boost::json;
namespace m = tavlo_datastore::data_store::milvus;
using tavlo_conformance::Backend;
using tavlo_conformance::StorePtr;
using tavlo_conformance::StoreRequest;

namespace f = tavlo_datastore::core::filters;

std::mutex names_mutex;
// (server, dimension) -> collection, made by this process and dropped when its tests end.
std::map<std::pair<std::string, std::int64_t>, std::string> names;

std::string collection_for(const std::string& server, bool lite3, std::int64_t dimension) {
  std::lock_guard lock(names_mutex);
  auto [it, inserted] = names.emplace(std::pair{server, dimension}, "");
  if (inserted) {
    it->second = std::string("conformance_") + (lite3 ? "lite3_" : "") + std::to_string(::getpid()) + "_d" +
                 std::to_string(dimension);
  }
  return it->second;
}

tavlo_core::Task<StorePtr> factory_on(std::string variable, bool lite3, StoreRequest request) {
  const std::int64_t dimension = tavlo_conformance::dimension_hint(request);
  const std::string server = tavlo_test::env_text(variable.c_str());
  m::MilvusDataStoreArgs args{.uri = server, .collection_name = collection_for(server, lite3, dimension)};
  auto store = tavlo_test::make_test_store(std::move(args), !lite3);
  store->with_fulltext().with_vector(
      request.em_invoker, {{"dimension", dimension}, {"distance_metric", "COSINE"}, {"index_type", "FLAT"}});
  const bool exists = co_await store->client()->has_collection(store->collection_name());
  if (exists) {
    co_await store->vector()->clear();
  } else {
    co_await store->vector()->ensure_index();
  }
  co_return store;
}

class DropCollections : public ::testing::Environment {
 public:
  void TearDown() override {
    std::map<std::pair<std::string, std::int64_t>, std::string> made;
    {
      std::lock_guard lock(names_mutex);
      made = names;
    }
    for (const auto& [key, name] : made) {
      auto client = m::make_milvus_client({.uri = key.first});
      tavlo_core::syncify(client->drop_collection(name));
    }
  }
};
[[maybe_unused]] ::testing::Environment* const drop_collections =
    ::testing::AddGlobalTestEnvironment(new DropCollections);

// What milvus-lite 3.2.2 cannot be asked (see above): every clause of the filter.
bool lite3_expressible(const f::FilterInput& input) {
  if (const auto* clause = std::get_if<f::FilterClause>(&input)) {
    const bool metadata = clause->key().starts_with("metadata.");
    const json::value& value = clause->value();
    switch (clause->op()) {
      case f::FilterOperator::IN:
      case f::FilterOperator::NIN: return !metadata;
      case f::FilterOperator::ARRAY_CONTAINS: return !(value.is_number() && value.to_number<double>() < 0);
      case f::FilterOperator::TEXT_CONTAINS:
        return !value.is_string() ||
               std::string_view(value.get_string()).find_first_of(metadata ? "%_\\" : "\\") == std::string_view::npos;
      default: return true;
    }
  }
  for (const f::FilterInput& member : std::get<f::QueryFilter>(input).filters()) {
    if (!lite3_expressible(member)) return false;
  }
  return true;
}

Backend milvus_backend(std::string variable, bool lite3) {
  Backend backend;
  backend.factory = [variable, lite3](StoreRequest request) { return factory_on(variable, lite3, std::move(request)); };
  backend.skip_reason = tavlo_conformance::skip_unless_set(variable);
  auto& d = backend.deviations;
  tavlo_conformance::declare_server_schema(d);
  d.fulltext_features = m::MILVUS_FULLTEXT_QUERY_FEATURES;
  d.vector_features = m::MILVUS_VECTOR_QUERY_FEATURES;
  d.untranslated_operators = {f::FilterOperator::ANY};
  d.fulltext_writes = false;
  d.not_condition = false;
  d.null_filter_values = false;
  d.nin_matches_missing = true;
  d.score_tolerance = 1e-5;
  d.fuzzy = tavlo_conformance::FuzzySemantics::SKIP;
  d.fuzzy_skip_reason = "word-window distance of the lower-cased content";
  d.sparse_sort_fields = false;
  d.delete_needs_filters = true;
  d.vector_default_limit = 10;
  d.values.mixed_kinds_per_field = false;
  if (lite3) {
    d.negations_on_missing_fields = false;
    d.expressible = lite3_expressible;
  }
  return backend;
}

}  // namespace

TAVLO_CONFORMANCE_SUITE(Milvus, milvus_backend("TAVLO_TEST_MILVUS_URL", false))
TAVLO_CONFORMANCE_SUITE(MilvusLite3, milvus_backend("TAVLO_TEST_MILVUS_LITE3_URL", true))
