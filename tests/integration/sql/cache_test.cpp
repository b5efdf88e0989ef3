// The cache suite on the SQL store over SQLite, in memory and in a file (exact
// matching only: the store has no fuzzy search and no vector capability).

#include "cache/cache_suite.hpp"
#include "integration/sql/sql_fixture.hpp"
#include "tavlo_datastore/data_store/sql/data_store.hpp"

namespace {

using tavlo_datastore::data_store::sql::SQLDataStore;

tavlo_core::Task<tavlo_cache_suite::StorePtr> make_store(tavlo_sql_test::Database db) {
  SQLDataStore::Args args{.engine_or_url = *tavlo_sql_test::url_of(db), .table_name = tavlo_sql_test::unique_table("cache")};
  auto store = SQLDataStore::create(std::move(args));
  co_await store->initialize();
  store->with_fulltext();
  co_return store;
}

tavlo_cache_suite::CacheBackend sqlite(const std::string& name) {
  tavlo_sql_test::Database db;
  for (const auto& d : tavlo_sql_test::databases()) {
    if (d.name == name) db = d;
  }
  tavlo_cache_suite::CacheBackend backend;
  backend.name = name;
  backend.make = [db] { return make_store(db); };
  return backend;
}

}  // namespace

TAVLO_CACHE_SUITE(SqliteMemory, sqlite("sqlite_memory"))
TAVLO_CACHE_SUITE(SqliteFile, sqlite("sqlite_file"))
