// The Milvus store runs the conformance suite of the chunk stores (tests/conformance/)
// against the real server (milvus-lite 2.5.1, TAVLO_TEST_MILVUS_URL).
//
// One collection per vector dimension, cleared before each case; the vector capability
// (COSINE over a FLAT index: exact search) keeps the chunks, and the fulltext
// capability reads the same collection.
//
// Deviations, each for a reason of the back end or of the server:
//  - features: the Milvus capabilities' own; ANY is declared by the fulltext
//    capability but refused by the expression translator.
//  - writes go through the vector capability only: a Milvus collection has one schema,
//    and the fulltext capability's rows (a sparse vector) cannot go into the vector
//    capability's collection (a dense vector each row must carry).
//  - the server (the engine of milvus-lite 2.5.1) evaluates no `not (...)` and no
//    `== null`; NIN admits rows that lack the key, as Milvus's "not in" does.
//  - stored as float32: scores within 1e-5; ties (and rows without ordering) come in
//    the server's order.
//  - the fuzzy retrieval matches word windows of the content (lower-cased), not the
//    whole content: not compared.
//  - a clause on a value of another kind does not match (no type errors); no score is
//    stored with a chunk; keys need the "metadata." prefix; sort fields hold one kind;
//    the vector is not part of the metadata; one dimension per store; a delete without
//    filters deletes nothing; a vector search without a limit gives the top 10; JSON numbers beyond 2^53 and the empty key are not kept
//    exactly by the server's JSON filters, and are left out.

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

std::string server() { return tavlo_test::env_text("TAVLO_TEST_MILVUS_URL"); }

std::mutex names_mutex;
std::map<std::int64_t, std::string> names;

// The collection of each dimension, made by this process and dropped when its tests end.
std::string collection_for(std::int64_t dimension) {
  std::lock_guard lock(names_mutex);
  auto [it, inserted] = names.emplace(dimension, "");
  if (inserted) {
    it->second = "conformance_" + std::to_string(::getpid()) + "_d" + std::to_string(dimension);
  }
  return it->second;
}

tavlo_core::Task<StorePtr> factory(StoreRequest request) {
  const std::int64_t dimension = tavlo_conformance::dimension_hint(request);
  m::MilvusDataStoreArgs args{.uri = server(), .collection_name = collection_for(dimension)};
  auto store = m::MilvusDataStore::create(std::move(args));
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
    std::vector<std::string> made;
    {
      std::lock_guard lock(names_mutex);
      for (const auto& [dimension, name] : names) made.push_back(name);
    }
    if (made.empty() || server().empty()) return;
    auto client = m::make_milvus_client({.uri = server()});
    for (const std::string& name : made) tavlo_core::syncify(client->drop_collection(name));
  }
};
[[maybe_unused]] ::testing::Environment* const drop_collections =
    ::testing::AddGlobalTestEnvironment(new DropCollections);

Backend milvus_backend() {
  Backend backend;
  backend.factory = factory;
  backend.skip_reason = tavlo_conformance::skip_unless_set("TAVLO_TEST_MILVUS_URL");
  auto& d = backend.deviations;
  tavlo_conformance::declare_server_schema(d);
  d.fulltext_features = m::MILVUS_FULLTEXT_QUERY_FEATURES;
  d.vector_features = m::MILVUS_VECTOR_QUERY_FEATURES;
  d.untranslated_operators = {tavlo_datastore::core::filters::FilterOperator::ANY};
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
  return backend;
}

}  // namespace

TAVLO_CONFORMANCE_SUITE(Milvus, milvus_backend())
