// The conformance suite of the chunk stores on the PostgreSQL store with pgvector: the
// same generated cases as every chunk store, through both capabilities, answered by the
// oracle under the deviations this store declares: the SQL store's (SQL's NULL logic
// with NULLs last, values read as the kind of the filter value, id and content as text
// columns, metadata replaced by an update, creates refusing stored ids, no fuzzy
// search, only absent filters skipping a fulltext update or delete) and the vector
// capability's (float32 vectors and scores (1 + cosine) / 2, at most 10 results
// without a limit, chunks without a vector last and unscored, zero vectors last, and
// filters that constrain nothing skipping an update or delete). TEXT_CONTAINS is
// ILIKE, which ignores ASCII case only in the test server's C locale.

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "conformance/conformance.hpp"
#include "integration/postgres/pg_fixture.hpp"
#include "tavlo_core/async.hpp"

namespace {

using tavlo_conformance::Backend;
using tavlo_conformance::StorePtr;
using tavlo_conformance::StoreRequest;
using tavlo_datastore::core::filters::QueryFeatureSupport;
namespace pg = tavlo_datastore::data_store::postgresql;
namespace sql = tavlo_datastore::data_store::sql;

// One engine for the process and one table per vector dimension; every case gets a new
// store object over its dimension's table, emptied.
struct Target {
  std::mutex mutex;
  std::shared_ptr<tavlo_datastore::net::sql::SqlEngine> engine;
  std::map<std::int64_t, std::string> tables;
};

Target& target() {
  static Target t;
  return t;
}

tavlo_core::Task<StorePtr> make_store(StoreRequest request) {
  const std::int64_t dimension = tavlo_conformance::dimension_hint(request);
  Target& t = target();
  std::string table;
  bool created = false;
  {
    std::lock_guard lock(t.mutex);
    if (!t.engine) t.engine = tavlo_datastore::net::sql::SqlEngine::create(*tavlo_pg_test::url());
    auto found = t.tables.find(dimension);
    if (found == t.tables.end()) {
      found = t.tables.emplace(dimension, tavlo_pg_test::unique_table("conformance_d" + std::to_string(dimension))).first;
      created = true;
    }
    table = found->second;
  }
  auto store = pg::PostgreSQLDataStore::create(
      {.engine_or_url = t.engine, .table_name = table, .embedding_dimension = dimension});
  if (created) co_await store->initialize();
  store->with_fulltext().with_vector(request.em_invoker);
  co_await store->fulltext()->clear();
  co_return store;
}

Backend postgres_backend() {
  Backend backend;
  backend.skip_reason = tavlo_conformance::skip_unless_set("TAVLO_TEST_POSTGRES_URL");
  backend.factory = make_store;
  auto& d = backend.deviations;
  tavlo_conformance::declare_server_schema(d);
  const QueryFeatureSupport features(QueryFeatureSupport::Fields{.filter_operators = sql::SQL_FULLTEXT_FILTER_OPERATORS,
                                                                 .query_options = sql::SQL_FULLTEXT_QUERY_OPTIONS});
  d.fulltext_features = features;
  d.vector_features = features;
  d.filter_logic = tavlo_conformance::FilterLogic::SQL;
  d.nulls_first_ascending = false;
  d.update_replaces_metadata = true;
  d.delete_needs_filters = true;
  d.create_replaces_existing = false;
  d.fuzzy = tavlo_conformance::FuzzySemantics::SKIP;
  d.fuzzy_skip_reason = "SQL stores have no fuzzy search";
  d.text_contains = tavlo_conformance::TextMatch::SUBSTRING_ASCII_CASELESS;
  // pgvector keeps float32 components; the score is (2 - distance) / 2.
  d.score_scale = [](double cosine) { return (1.0 + cosine) / 2.0; };
  d.score_tolerance = 1e-6;
  d.vector_default_limit = 10;
  d.vector_zero_limit_means_default = true;
  d.unconstrained_deletes_ignore_options = true;
  d.vector_search_keeps_unembedded = true;
  d.zero_vectors_rank_last = true;
  d.empty_vector_search_checks_filters = true;
  return backend;
}

}  // namespace

TAVLO_CONFORMANCE_SUITE(Postgres, postgres_backend())
