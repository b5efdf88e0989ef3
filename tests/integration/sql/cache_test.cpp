// The cache over the SQL store: the cache suite on SQLite in memory and in a file,
// PostgreSQL and MariaDB (exact matching only: the store has no fuzzy search and no
// vector capability), two programs over one table (two stores on one SQLite file; a
// relay in front of the server's second program), and the store's side of it: reached
// by id, the conditional write of a hit, ids the table cannot hold refused, and no
// error line for what the cache expects.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cache/cache_suite.hpp"
#include "integration/sql/sql_fixture.hpp"
#include "support/log_capture.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy.hpp"
#include "tavlo_datastore/core/capabilities/chunk_id_access.hpp"
#include "tavlo_datastore/data_store/sql/data_store.hpp"
#include "tavlo_datastore/encryptor/aes_gcm_encryptor.hpp"

namespace {

namespace json = boost::json;
using tavlo_core::syncify;
using tavlo_datastore::core::capabilities::ChunkIdAccess;
using tavlo_datastore::data_store::sql::SQLDataStore;
using tavlo_datastore::net::sql::SqlEngine;
using tavlo_datastore::net::sql::SqlUrl;

// The tables made on the servers, dropped when the program ends.
struct MadeTables : ::testing::Environment {
  static MadeTables& instance() {
    static MadeTables* made = [] {
      auto* env = new MadeTables;
      ::testing::AddGlobalTestEnvironment(env);
      return env;
    }();
    return *made;
  }
  void add(const std::string& url, const std::string& table) {
    std::lock_guard lock(mutex);
    tables.emplace_back(url, table);
  }
  void TearDown() override {
    for (const auto& [url, table] : tables) {
      auto engine = SqlEngine::create(url);
      std::vector<std::string> drop{"DROP TABLE IF EXISTS " +
                                    tavlo_datastore::net::sql::quote_identifier(table, engine->dialect())};
      try {
        syncify(engine->run_in_transaction(std::move(drop)));
      } catch (const std::exception&) {
      }
      syncify(engine->dispose());
    }
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> tables;
};
[[maybe_unused]] const MadeTables& made_tables = MadeTables::instance();

tavlo_sql_test::Database database(const std::string& name) {
  for (const auto& d : tavlo_sql_test::databases()) {
    if (d.name == name) return d;
  }
  return {};
}

tavlo_core::Task<std::shared_ptr<SQLDataStore>> open_store(tavlo_datastore::data_store::sql::EngineOrUrl where,
                                                           std::string table) {
  SQLDataStore::Args args{.engine_or_url = std::move(where), .table_name = std::move(table)};
  auto store = SQLDataStore::create(std::move(args));
  co_await store->initialize();
  store->with_fulltext();
  co_return store;
}

tavlo_core::Task<std::shared_ptr<SQLDataStore>> make_store(tavlo_sql_test::Database db) {
  const std::string url = *tavlo_sql_test::url_of(db);
  const std::string table = tavlo_sql_test::unique_table("cache");
  if (db.variable != nullptr) MadeTables::instance().add(url, table);
  co_return co_await open_store(url, table);
}

// Another program's store over the table of `first`: on SQLite in memory a store over
// the same engine (its database lives in that one connection), on a SQLite file an
// engine of its own, on a server an engine of its own connected to `port` when given.
tavlo_core::Task<tavlo_cache_suite::StorePtr> open_same(tavlo_sql_test::Database db, tavlo_cache_suite::StorePtr first,
                                                        std::optional<int> port) {
  auto sql = std::dynamic_pointer_cast<SQLDataStore>(first);
  if (db.name == "sqlite_memory") co_return co_await open_store(sql->engine(), sql->table_name());
  SqlUrl url = sql->engine()->url();
  if (port) {
    url.host = "127.0.0.1";
    url.port = *port;
  }
  co_return co_await open_store(url, sql->table_name());
}

int server_port(const tavlo_sql_test::Database& db) {
  const SqlUrl url = SqlUrl::parse(*tavlo_sql_test::url_of(db));
  return url.port.value_or(url.dialect == "postgresql" ? 5432 : 3306);
}

tavlo_cache_suite::CacheBackend sql_backend(const std::string& name) {
  const tavlo_sql_test::Database db = database(name);
  tavlo_cache_suite::CacheBackend backend;
  backend.name = name;
  backend.make = [db]() -> tavlo_core::Task<tavlo_cache_suite::StorePtr> { co_return co_await make_store(db); };
  backend.skip_reason = [db]() -> std::optional<std::string> {
    if (tavlo_sql_test::url_of(db)) return std::nullopt;
    return std::string(db.variable) + " is not set";
  };
  backend.open_same = [db](tavlo_cache_suite::StorePtr first, std::optional<int> port) {
    return open_same(db, std::move(first), port);
  };
  if (db.variable != nullptr) {
    backend.server_port = [db] { return server_port(db); };
    // Only a hit's bookkeeping write sends an UPDATE, and only a store's create of a
    // new entry an INSERT (their reads are SELECTs; the SQL text travels in the
    // protocol's parse or prepare message).
    backend.hit_write_needle = "UPDATE";
    backend.create_needle = "INSERT";
  }
  return backend;
}

}  // namespace

TAVLO_CACHE_SUITE(SqliteMemory, sql_backend("sqlite_memory"))
TAVLO_CACHE_SUITE(SqliteFile, sql_backend("sqlite_file"))
TAVLO_CACHE_SUITE(Postgres, sql_backend("postgres"))
TAVLO_CACHE_SUITE(Mariadb, sql_backend("mariadb"))

namespace {

class SqlChunkIdAccess : public ::testing::TestWithParam<tavlo_sql_test::Database> {
 protected:
  void SetUp() override {
    if (!tavlo_sql_test::url_of(GetParam())) GTEST_SKIP() << GetParam().variable << " is not set";
    store = syncify(make_store(GetParam()));
    access = std::dynamic_pointer_cast<ChunkIdAccess>(store->fulltext());
  }
  std::optional<tavlo_core::Chunk> read(const std::shared_ptr<SQLDataStore>& s, const std::string& id) {
    return syncify(std::dynamic_pointer_cast<ChunkIdAccess>(s->fulltext())->get_by_id(id));
  }
  std::shared_ptr<SQLDataStore> store;
  std::shared_ptr<ChunkIdAccess> access;
};

// The conditional write of a hit: made while the row holds the metadata read (also as
// the server gives it back: PostgreSQL's jsonb reorders keys), never over a row another
// program wrote since (two stores on one SQLite file: two programs), nor on a row gone.
TEST_P(SqlChunkIdAccess, TheConditionalWriteLandsOnlyOnTheMetadataRead) {
  ASSERT_TRUE(access);
  const json::object stored{{"original_key", "k"},
                            {"cache_value", "rain \"quoted\" \\ é 🔑"},
                            {"access_count", 0},
                            {"ratio", 1.5},
                            {"big", 1e300},
                            {"nested", json::object{{"z", 1}, {"a", json::array{1, "two", nullptr, true}}}},
                            {"last_used_at", "2024-01-01T00:00:00"}};
  tavlo_core::Chunk chunk{.id = "cache_k", .content = "k", .metadata = stored};
  syncify(store->fulltext()->create(chunk));
  EXPECT_FALSE(read(store, "cache_"));
  EXPECT_FALSE(read(store, "cache_K"));
  const tavlo_core::Chunk first = *read(store, "cache_k");
  EXPECT_EQ(first.content, "k");
  EXPECT_EQ(first.metadata, stored);

  auto hit = [](json::object metadata, int count) {
    metadata["access_count"] = count;
    return metadata;
  };
  // A second program (on SQLite in memory: a second store on the one connection).
  auto other = std::dynamic_pointer_cast<SQLDataStore>(syncify(open_same(GetParam(), store, std::nullopt)));
  auto other_access = std::dynamic_pointer_cast<ChunkIdAccess>(other->fulltext());
  json::object replaced = stored;
  replaced["cache_value"] = "sun";
  ASSERT_TRUE(syncify(other_access->set_metadata_fields("cache_k", replaced, {"cache_value"})));

  // `first` is stale now: nothing is written.
  EXPECT_FALSE(syncify(access->set_metadata_fields_if_unchanged("cache_k", first.metadata, hit(first.metadata, 1),
                                                                {"access_count"})));
  EXPECT_EQ(read(other, "cache_k")->metadata, replaced);

  // Read again, it lands; then the same read is stale in turn.
  const tavlo_core::Chunk second = *read(store, "cache_k");
  EXPECT_TRUE(syncify(access->set_metadata_fields_if_unchanged("cache_k", second.metadata, hit(second.metadata, 1),
                                                               {"access_count"})));
  EXPECT_EQ(read(other, "cache_k")->metadata, hit(replaced, 1));
  EXPECT_FALSE(syncify(access->set_metadata_fields_if_unchanged("cache_k", second.metadata, hit(second.metadata, 2),
                                                                {"access_count"})));
  EXPECT_EQ(read(other, "cache_k")->metadata, hit(replaced, 1));

  syncify(other_access->delete_by_ids({"cache_k"}));
  EXPECT_FALSE(syncify(access->set_metadata_fields_if_unchanged("cache_k", hit(replaced, 1), hit(replaced, 2),
                                                                {"access_count"})));
  EXPECT_FALSE(syncify(access->set_metadata_fields("cache_k", replaced, {"cache_value"})));
  EXPECT_FALSE(read(store, "cache_k"));
}

// A conditional delete removes the chunks whose text under the key is the one given,
// and no chunk whose text differs, is not text, or is missing.
TEST_P(SqlChunkIdAccess, AConditionalDeleteComparesTheTextUnderTheKey) {
  using namespace std::string_literals;
  ASSERT_TRUE(access);
  std::vector<tavlo_core::Chunk> chunks{
      {.id = "a", .content = "", .metadata = {{"original_key", "a"}}},
      {.id = "b", .content = "", .metadata = {{"original_key", "other"}}},
      {.id = "c", .content = "", .metadata = {{"original_key", 5}}},
      {.id = "d", .content = "", .metadata = {{"category", "doc"}}},
      {.id = "e", .content = "", .metadata = {{"original_key", "É \"é\" \\"}}},
      {.id = "f", .content = "", .metadata = {{"original_key", "A"}}},
  };
  if (GetParam().name != "postgres") chunks.push_back({.id = "g", .content = "", .metadata = {{"original_key", "nul\0x"s}}});
  syncify(store->fulltext()->create(chunks));
  std::vector<std::pair<std::string, std::string>> expected{{"a", "a"}, {"b", "b"}, {"c", "5"}, {"d", "d"},
                                                            {"e", "É \"é\" \\"}, {"f", "a"}, {"missing", "x"}};
  if (GetParam().name != "postgres") {
    expected.emplace_back("g", "nul\0x"s);
    expected.emplace_back("a", "nul"s);
  }
  const std::int64_t removed = syncify(access->delete_by_ids_if_metadata(expected, "original_key"));
  const bool nul = GetParam().name != "postgres";
  EXPECT_EQ(removed, nul ? 3 : 2);
  std::set<std::string> left;
  for (const char* id : {"a", "b", "c", "d", "e", "f", "g"}) {
    if (read(store, id)) left.insert(id);
  }
  EXPECT_EQ(left, (std::set<std::string>{"b", "c", "d", "f"}));
}

// Ids the id column cannot hold exactly are refused with their reason before anything
// is sent, and a lookup of them is a miss; the others are kept and answered.
TEST_P(SqlChunkIdAccess, IdsTheTableCannotHoldAreRefusedClearly) {
  using namespace std::string_literals;
  const std::string name = GetParam().name;
  struct Row {
    std::string key;
    bool refused;
    std::string reason;
  };
  std::vector<Row> rows{
      {std::string(249, 'k'), false, ""},
      {"blank ", name == "mariadb", "ends with a blank"},
      {"nul\0inside"s, name == "postgres", "NUL"},
      {std::string(250, 'k'), name == "mariadb", "256 characters long and the table's id column holds at most 255"},
      {std::string(248, 'k') + "é", false, ""},
      {std::string(10 * 1024, 'k'), name == "mariadb", "10246 characters long"},
  };
  auto cache = store->as_cache();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const json::value value("v" + std::to_string(i));
    if (rows[i].refused) {
      try {
        syncify(cache->store(rows[i].key, value));
        ADD_FAILURE() << "not refused";
      } catch (const tavlo_datastore::DatastoreValueError& e) {
        EXPECT_NE(std::string(e.what()).find(rows[i].reason), std::string::npos) << e.what();
      }
      EXPECT_EQ(syncify(cache->retrieve(rows[i].key)), std::nullopt);
    } else {
      syncify(cache->store(rows[i].key, value));
      EXPECT_EQ(syncify(cache->retrieve(rows[i].key)), value);
    }
  }
  // "blank" is not "blank ".
  EXPECT_EQ(syncify(cache->retrieve("blank")), std::nullopt);
}

// An encrypted metadata value is stored differently on each write: a hit's
// conditional write compares with the stored metadata whose decryption is the one
// read, so hits are counted, a stale read writes nothing, and the values stay
// encrypted; a delete compares the decrypted key.
TEST_P(SqlChunkIdAccess, AnEncryptedEntryIsComparedDecrypted) {
  auto encrypted = [](std::shared_ptr<SQLDataStore> s) {
    s->with_encryption(std::make_shared<tavlo_datastore::encryptor::AESGCMEncryptor>(std::vector<std::uint8_t>(32, 7)),
                       {"metadata.cache_value", "metadata.original_key"});
    return s;
  };
  encrypted(store);
  auto other = encrypted(std::dynamic_pointer_cast<SQLDataStore>(syncify(open_same(GetParam(), store, std::nullopt))));
  auto cache = store->as_cache();
  syncify(cache->store("secret key", json::value("secret value")));
  for (int hit = 1; hit <= 2; ++hit) {
    EXPECT_EQ(syncify(cache->retrieve("secret key")), json::value("secret value"));
    EXPECT_EQ(read(store, "cache_secret key")->metadata.at("access_count").to_number<double>(), hit);
  }
  const tavlo_core::Chunk before = *read(store, "cache_secret key");
  syncify(other->as_cache()->store("secret key", json::value("another secret")));
  json::object counted = before.metadata;
  counted["access_count"] = 3;
  auto access = std::dynamic_pointer_cast<ChunkIdAccess>(store->fulltext());
  ASSERT_TRUE(access);
  EXPECT_FALSE(syncify(access->set_metadata_fields_if_unchanged("cache_secret key", before.metadata, counted,
                                                                {"access_count"})));
  EXPECT_EQ(read(store, "cache_secret key")->metadata.at("cache_value"), "another secret");

  // What the table holds: no value in clear.
  tavlo_datastore::data_store::sql::RowTable rows = syncify(store->query(
      "SELECT metadata FROM " + tavlo_datastore::net::sql::quote_identifier(store->table_name(), store->engine()->dialect())));
  ASSERT_EQ(rows.rows.size(), 1u);
  const std::string text = rows.rows.front().front().is_string() ? std::string(rows.rows.front().front().get_string())
                                                                 : json::serialize(rows.rows.front().front());
  EXPECT_EQ(text.find("secret"), std::string::npos) << text;

  syncify(cache->delete_(std::string("secret key")));
  EXPECT_FALSE(read(store, "cache_secret key"));
}

// What the cache expects and handles is not logged at error level: a store of a new
// key and over an existing entry, hits, misses, deletes, a clear and the eviction
// passes. A create that fails for its caller keeps its error line.
TEST_P(SqlChunkIdAccess, RoutineCacheWorkLogsNoError) {
  namespace strategy = tavlo_datastore::cache::vector_cache::eviction_strategy;
  tavlo_test::LogCapture logs;
  auto cache = store->as_cache();
  syncify(cache->store("k", json::value("v1")));
  syncify(cache->store("k", json::value("v2")));
  syncify(cache->store("j", json::value("w")));
  EXPECT_EQ(syncify(cache->retrieve("k")), json::value("v2"));
  EXPECT_EQ(syncify(cache->retrieve("absent")), std::nullopt);
  syncify(strategy::TTLEvictionStrategy::create("1h")->evict(store));
  syncify(strategy::LRUEvictionStrategy::create(1)->evict(store));
  syncify(strategy::LFUEvictionStrategy::create(1)->evict(store));
  syncify(cache->store("k", json::value("v3")));
  syncify(cache->delete_(std::string("k")));
  syncify(cache->clear());
  EXPECT_EQ(logs.texts(spdlog::level::err), std::vector<std::string>{});

  tavlo_core::Chunk twice{.id = "twice", .content = "c", .metadata = {}};
  syncify(store->fulltext()->create(twice));
  EXPECT_THROW(syncify(store->fulltext()->create(twice)), tavlo_datastore::DatastoreRuntimeError);
  const auto errors = logs.texts(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors.front().rfind("Failed to create records: ", 0), 0u) << errors.front();
}

INSTANTIATE_TEST_SUITE_P(Databases, SqlChunkIdAccess, ::testing::ValuesIn(tavlo_sql_test::databases()),
                         tavlo_sql_test::database_name);

}  // namespace
