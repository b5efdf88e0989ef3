// The cache over the PostgreSQL store (TAVLO_TEST_POSTGRES_URL), whose table refuses a
// second row of one id: a repeated store replaces the entry, and a store the server
// refuses for anything else leaves the entry stored before as it was.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "integration/postgres/pg_fixture.hpp"
#include "tavlo_datastore/cache.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
using tavlo_core::syncify;
using tavlo_datastore::cache::CacheStoreArgs;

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
