// The cache over the PostgreSQL store (TAVLO_TEST_POSTGRES_URL): the cache suite with
// fulltext and vector (semantic lookups through the deterministic test invoker), two
// programs over one table with a relay in front of the second; and a table that refuses
// a second row of one id: a repeated store replaces the entry, and a store the server
// refuses for anything else leaves the entry stored before as it was.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cache/cache_suite.hpp"
#include "integration/postgres/pg_fixture.hpp"
#include "tavlo_datastore/cache.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
using tavlo_core::syncify;
using tavlo_datastore::cache::CacheStoreArgs;
using tavlo_datastore::net::sql::SqlUrl;

// The suite's tables, dropped when the program ends.
struct SuiteTables : ::testing::Environment {
  static SuiteTables& instance() {
    static SuiteTables* made = [] {
      auto* env = new SuiteTables;
      ::testing::AddGlobalTestEnvironment(env);
      return env;
    }();
    return *made;
  }
  void add(const std::string& table) {
    std::lock_guard lock(mutex);
    tables.push_back(table);
  }
  void TearDown() override {
    if (tables.empty() || !tavlo_pg_test::url()) return;
    auto engine = tavlo_pg_test::SqlEngine::create(*tavlo_pg_test::url());
    for (const auto& table : tables) {
      std::vector<std::string> drop{"DROP TABLE IF EXISTS " + tavlo_pg_test::quoted(table)};
      try {
        syncify(engine->run_in_transaction(std::move(drop)));
      } catch (const std::exception&) {
      }
    }
    syncify(engine->dispose());
  }
  std::mutex mutex;
  std::vector<std::string> tables;
};
[[maybe_unused]] const SuiteTables& suite_tables = SuiteTables::instance();

// A store over `table` (made when missing) through `url`, with both capabilities.
tavlo_core::Task<tavlo_cache_suite::StorePtr> pgvector_store(SqlUrl url, std::string table) {
  tavlo_datastore::data_store::postgresql::PostgreSQLDataStore::Args args{
      .engine_or_url = std::move(url), .table_name = std::move(table), .embedding_dimension = 3};
  auto store = tavlo_datastore::data_store::postgresql::PostgreSQLDataStore::create(std::move(args));
  co_await store->initialize();
  store->with_fulltext().with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
  co_return store;
}

tavlo_cache_suite::CacheBackend pgvector() {
  tavlo_cache_suite::CacheBackend backend;
  backend.name = "pgvector";
  backend.make = []() -> tavlo_core::Task<tavlo_cache_suite::StorePtr> {
    const std::string table = tavlo_pg_test::unique_table("cache");
    SuiteTables::instance().add(table);
    co_return co_await pgvector_store(SqlUrl::parse(*tavlo_pg_test::url()), table);
  };
  backend.skip_reason = []() -> std::optional<std::string> {
    if (tavlo_pg_test::url()) return std::nullopt;
    return std::string("TAVLO_TEST_POSTGRES_URL is not set");
  };
  backend.semantic = true;
  backend.open_same = [](tavlo_cache_suite::StorePtr first,
                         std::optional<int> port) -> tavlo_core::Task<tavlo_cache_suite::StorePtr> {
    auto pg = std::dynamic_pointer_cast<tavlo_datastore::data_store::postgresql::PostgreSQLDataStore>(first);
    SqlUrl url = pg->engine()->url();
    if (port) {
      url.host = "127.0.0.1";
      url.port = *port;
    }
    co_return co_await pgvector_store(std::move(url), pg->table_name());
  };
  backend.server_port = [] { return SqlUrl::parse(*tavlo_pg_test::url()).port.value_or(5432); };
  // Only a hit's bookkeeping write sends an UPDATE (its reads, the lookup by id or the
  // nearest-vector search, are SELECTs); libpq sends the text in its Parse message.
  backend.hit_write_needle = "UPDATE";
  // A store's create of a new entry is its only INSERT.
  backend.create_needle = "INSERT";
  return backend;
}

class PgCache : public tavlo_pg_test::PgTest {};

TEST_F(PgCache, AStoreTheServerRefusesLeavesTheEntryStoredBefore) {
  using namespace std::string_literals;
  for (const bool with_vector : {true, false}) {
    SCOPED_TRACE(with_vector ? "fulltext and vector" : "fulltext only");
    std::shared_ptr<tavlo_datastore::data_store::postgresql::PostgreSQLDataStore> s;
    if (with_vector) {
      s = store(table("cache"));
    } else {
      s = tavlo_datastore::data_store::postgresql::PostgreSQLDataStore::create(
          {.engine_or_url = engine_, .table_name = table("cache")});
      syncify(s->initialize());
      s->with_fulltext();
    }
    auto cache = s->as_cache();
    syncify(cache->store("kept", json::value("v1")));
    syncify(cache->store("kept", json::value("v2")));
    EXPECT_EQ(syncify(cache->retrieve("kept")), json::value("v2"));

    // The server refuses \u0000 in a jsonb value.
    EXPECT_THROW(syncify(cache->store("kept", json::value("nul\0inside"s))), tavlo_datastore::DatastoreRuntimeError);
    CacheStoreArgs nul_metadata{.metadata = json::object{{"note", "nul\0"s}}};
    EXPECT_THROW(syncify(cache->store("kept", json::value("v3"), nul_metadata)), tavlo_datastore::DatastoreRuntimeError);
    EXPECT_EQ(syncify(cache->retrieve("kept")), json::value("v2"));
  }
}

}  // namespace

TAVLO_CACHE_SUITE(Pgvector, pgvector())
