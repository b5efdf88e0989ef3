// The conformance suite of the chunk stores on the SQL store, once per database: the
// same generated cases as every chunk store, answered by the oracle under the
// deviations a relational store declares (SQL's NULL logic, values read as the kind of
// the filter value, id and content as text columns, NULL placement and ties, an
// update's metadata replacing the stored map, only absent filters skipping an update
// or delete (a tree without clauses reaches every row), a create refusing ids already stored,
// no vector capability, no fuzzy search;
// on SQLite a TEXT_CONTAINS that ignores ASCII case).

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "conformance/conformance.hpp"
#include "integration/sql/sql_fixture.hpp"
#include "tavlo_core/async.hpp"

namespace {

using namespace tavlo_datastore::data_store::sql;
using tavlo_conformance::Backend;
using tavlo_conformance::StorePtr;
using tavlo_conformance::StoreRequest;
using tavlo_datastore::core::filters::QueryFeatureSupport;

// One engine and one table per database for the whole process; every case gets a
// new store object over the table, emptied.
struct Target {
  std::mutex mutex;
  std::shared_ptr<tavlo_datastore::net::sql::SqlEngine> engine;
  std::string table;
};

Target& target_of(const std::string& name) {
  static std::map<std::string, Target> targets;
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  return targets[name];
}

tavlo_core::Task<StorePtr> make_store(tavlo_sql_test::Database db) {
  Target& target = target_of(db.name);
  bool created = false;
  {
    std::lock_guard lock(target.mutex);
    if (!target.engine) {
      target.engine = tavlo_datastore::net::sql::SqlEngine::create(*tavlo_sql_test::url_of(db));
      target.table = tavlo_sql_test::unique_table("conformance");
      created = true;
    }
  }
  auto store = SQLDataStore::create(SQLDataStore::Args{.engine_or_url = target.engine, .table_name = target.table});
  if (created) co_await store->initialize();
  store->with_fulltext();
  co_await store->fulltext()->clear();
  co_return store;
}

Backend sql_backend(const std::string& name) {
  tavlo_sql_test::Database db;
  for (const auto& d : tavlo_sql_test::databases()) {
    if (d.name == name) db = d;
  }
  Backend backend;
  backend.skip_reason = [db]() -> std::optional<std::string> {
    if (tavlo_sql_test::url_of(db)) return std::nullopt;
    return std::string(db.variable) + " is not set";
  };
  backend.factory = [db](StoreRequest) { return make_store(db); };
  auto& d = backend.deviations;
  // Integers beyond 2^53 are compared as doubles by SQLite and MariaDB, and against
  // floats by PostgreSQL; keys holding "." name nested paths.
  tavlo_conformance::declare_server_schema(d);
  d.fulltext_features = QueryFeatureSupport(QueryFeatureSupport::Fields{
      .filter_operators = SQL_FULLTEXT_FILTER_OPERATORS, .query_options = SQL_FULLTEXT_QUERY_OPTIONS});
  d.vector_features = QueryFeatureSupport();
  d.vector_capability = false;
  d.filter_logic = tavlo_conformance::FilterLogic::SQL;
  d.nulls_first_ascending = name != "postgres";
  d.update_replaces_metadata = true;
  d.delete_needs_filters = true;
  d.unconstrained_deletes_ignore_options = true;
  d.create_replaces_existing = false;
  d.fuzzy = tavlo_conformance::FuzzySemantics::SKIP;
  d.fuzzy_skip_reason = "SQL stores have no fuzzy search";
  d.text_contains = name.rfind("sqlite", 0) == 0 ? tavlo_conformance::TextMatch::SUBSTRING_ASCII_CASELESS
                                                 : tavlo_conformance::TextMatch::SUBSTRING;
  backend.bulk_cases = 0;
  return backend;
}

}  // namespace

TAVLO_CONFORMANCE_SUITE(SqliteMemory, sql_backend("sqlite_memory"))
TAVLO_CONFORMANCE_SUITE(SqliteFile, sql_backend("sqlite_file"))
TAVLO_CONFORMANCE_SUITE(Postgres, sql_backend("postgres"))
TAVLO_CONFORMANCE_SUITE(Mariadb, sql_backend("mariadb"))
