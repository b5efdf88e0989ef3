// Two programs (two processes) boot together over one new database: each makes its own
// store, and at the same moment opens it, makes its table and writes rows of its own;
// round after round, a new SQLite file each (or a new table on a server). No call may
// fail, and every row of both must be there. On SQLite the first connection of each
// program switches the new file to write-ahead logging, which the other program's
// connection may be doing (or reading the file) at that moment: that switch waits
// within the busy time-out like any other. For the SQL store (SQLite, PostgreSQL,
// MariaDB) and the relational SQL store (SQLite); and that wait's bound.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include <gtest/gtest.h>

#include "integration/sql/sql_fixture.hpp"
#include "support/two_programs.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/net/sql/sql.hpp"
#include "tavlo_datastore/sql_data_store.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::data_store::sql::SQLDataStore;
using tavlo_datastore::net::sql::quote_identifier;
using tavlo_datastore::sql_data_store::ModelRow;
using tavlo_datastore::sql_data_store::SQLAlchemySQLDataStore;
using tavlo_datastore::sql_data_store::TableModel;
using tavlo_sql_test::Database;

constexpr int ROUNDS = 20;          // on SQLite every other one with a write held (see run_rounds)
constexpr int WRITES = 5;           // writes per program and round,
constexpr int ROWS_PER_WRITE = 10;  // each of this many rows
const std::vector<std::string> PROGRAMS{"first", "second"};

// The folder of the rounds' SQLite files, shared by the test and its programs; the
// test makes it before the programs start and removes it at its end.
class RoundFiles {
 public:
  static std::filesystem::path folder() {
    return std::filesystem::temp_directory_path() /
           ("tavlo-sql-programs-" + std::to_string(tavlo_test::test_process_id()));
  }
  static std::string path(int round) { return (folder() / ("r" + std::to_string(round) + ".db")).string(); }
  static std::string url(int round) { return "sqlite:///" + path(round); }

  RoundFiles() {
    remove();
    std::filesystem::create_directories(folder());
  }
  ~RoundFiles() { remove(); }
  RoundFiles(const RoundFiles&) = delete;
  RoundFiles& operator=(const RoundFiles&) = delete;

 private:
  static void remove() {
    std::error_code ignored;
    std::filesystem::remove_all(folder(), ignored);
  }
};

// Starts what a program's first call needs besides the database (the library's I/O
// context and worker pool), so that after the barrier both programs reach the new
// file together.
void warm_up() {
  auto engine = tavlo_datastore::net::sql::SqlEngine::create("sqlite://");
  std::vector<std::string> nothing{"SELECT 1"};
  syncify(engine->run_in_transaction(std::move(nothing)));
  syncify(engine->dispose());
}

// A write transaction on a SQLite file, held from construction to destruction (then
// committed) through SQLite itself, so that the file stays in its rollback-journal mode.
class HeldWrite {
 public:
  explicit HeldWrite(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "holding a write on " << path << ": " << sqlite3_errmsg(db_);
    }
  }
  ~HeldWrite() {
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "committing the held write: " << sqlite3_errmsg(db_);
    }
    sqlite3_close_v2(db_);
  }
  HeldWrite(const HeldWrite&) = delete;
  HeldWrite& operator=(const HeldWrite&) = delete;

 private:
  sqlite3* db_ = nullptr;
};

// Runs the programs through ROUNDS barriers, as run_programs does. Two programs that
// open a new file at once collide only when they reach its switch to write-ahead
// logging within a fraction of a millisecond of each other (1 to 6 rounds in 10 here);
// so with `hold_writes`, in every other round the test holds a write on the round's
// new file while it releases them and for 200 ms after: each program's switch then
// meets a file busy with a write, which SQLite answers at once, as it answers a switch
// that meets the other program's switch.
std::vector<tavlo_test::ProgramRun> run_rounds(bool hold_writes) {
  std::vector<std::unique_ptr<tavlo_test::TestProgram>> programs;
  for (const std::string& role : PROGRAMS) programs.push_back(std::make_unique<tavlo_test::TestProgram>(role));
  for (int round = 0; round < ROUNDS; ++round) {
    bool ready = true;
    for (auto& program : programs) ready = ready && program->wait_until_ready().has_value();
    if (!ready) break;
    std::optional<HeldWrite> held;
    if (hold_writes && round % 2 == 0) held.emplace(RoundFiles::path(round));
    for (auto& program : programs) program->release();
    if (held) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::vector<tavlo_test::ProgramRun> runs;
  for (auto& program : programs) runs.push_back(program->finish());
  return runs;
}

std::string row_id(const std::string& program, int i) { return program + "-" + std::to_string(i); }

// Every row id of both programs, sorted.
std::vector<std::string> expected_ids() {
  std::vector<std::string> ids;
  for (const std::string& program : PROGRAMS) {
    for (int i = 0; i < WRITES * ROWS_PER_WRITE; ++i) ids.push_back(row_id(program, i));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// ---- the SQL store ------------------------------------------------------------------

class SqlStoreTwoPrograms : public testing::TestWithParam<Database> {
 protected:
  void SetUp() override {
    if (GetParam().name != "sqlite_file") {
      const std::optional<std::string> url = tavlo_sql_test::url_of(GetParam());
      if (!url) GTEST_SKIP() << GetParam().variable << " is not set";
      server_url_ = *url;
    }
  }
  void TearDown() override {
    if (server_url_.empty() || tavlo_test::program_role()) return;
    auto engine = tavlo_datastore::net::sql::SqlEngine::create(server_url_);
    for (int round = 0; round < ROUNDS; ++round) {
      std::vector<std::string> drop{"DROP TABLE IF EXISTS " + quote_identifier(table(round), engine->dialect())};
      try {
        syncify(engine->run_in_transaction(std::move(drop)));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "dropping " << table(round) << ": " << e.what();
      }
    }
    syncify(engine->dispose());
  }

  // A new file per round on SQLite, a new table per round on a server.
  std::string url(int round) const { return server_url_.empty() ? RoundFiles::url(round) : server_url_; }
  std::string table(int round) const {
    if (server_url_.empty()) return "chunks";
    return "chunks_programs_" + std::to_string(tavlo_test::test_process_id()) + "_" + std::to_string(round);
  }

  std::shared_ptr<SQLDataStore> make_store(int round) const {
    auto store = SQLDataStore::create(SQLDataStore::Args{.engine_or_url = url(round), .table_name = table(round)});
    store->with_fulltext();
    return store;
  }

  // A program's part of each round: initialize() and its writes, each failure recorded.
  void play(const std::string& program) {
    for (int round = 0; round < ROUNDS; ++round) {
      std::shared_ptr<SQLDataStore> store = make_store(round);
      warm_up();
      tavlo_test::wait_for_start();
      try {
        syncify(store->initialize());
      } catch (const std::exception& e) {
        ADD_FAILURE() << "round " << round << ": initialize: " << e.what();
      }
      for (int w = 0; w < WRITES; ++w) {
        std::vector<Chunk> chunks;
        for (int i = w * ROWS_PER_WRITE; i < (w + 1) * ROWS_PER_WRITE; ++i) {
          chunks.push_back(Chunk{.id = row_id(program, i), .content = program + " wrote " + std::to_string(i),
                                 .metadata = json::object{{"program", program}}});
        }
        try {
          syncify(store->fulltext()->create(std::move(chunks)));
        } catch (const std::exception& e) {
          ADD_FAILURE() << "round " << round << ": write " << w << ": " << e.what();
        }
      }
      syncify(store->close());
    }
  }

  std::string server_url_;
};

INSTANTIATE_TEST_SUITE_P(Databases, SqlStoreTwoPrograms,
                         testing::Values(Database{"sqlite_file", nullptr},
                                         Database{"postgres", "TAVLO_TEST_POSTGRES_URL"},
                                         Database{"mariadb", "TAVLO_TEST_MARIADB_URL"}),
                         tavlo_sql_test::database_name);

TEST_P(SqlStoreTwoPrograms, OpeningANewDatabaseAndWritingAtOnceFailsNoCall) {
  if (const std::optional<std::string> role = tavlo_test::program_role()) {
    play(*role);
    return;
  }
  std::optional<RoundFiles> files;
  if (server_url_.empty()) files.emplace();
  for (const auto& run : run_rounds(server_url_.empty())) EXPECT_TRUE(run.passed());
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::shared_ptr<SQLDataStore> store = make_store(round);
    EXPECT_EQ(syncify(store->get_size()), static_cast<std::int64_t>(expected_ids().size()));
    caps::RetrieveArgs all{.options = tavlo_datastore::core::filters::QueryOptions({.limit = 1000})};
    std::vector<std::string> ids;
    for (const Chunk& chunk : syncify(store->fulltext()->retrieve(std::move(all)))) ids.push_back(chunk.id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, expected_ids());
    syncify(store->close());
  }
}

// The switch to WAL of a connection that opens a file busy with another connection's
// write waits for it, within the busy time-out (the URL's `timeout` here): a write
// held for 100 ms is waited for; one held beyond the time-out fails the open as before.
TEST(SqliteSwitchToWal, WaitsForABusyFileWithinTheBusyTimeout) {
  struct Case {
    const char* name;
    const char* timeout;  // seconds
    bool released;        // the write ends 100 ms after the open began, else after it
  };
  const std::vector<Case> cases{{"released in time", "10", true}, {"held beyond the time-out", "0.3", false}};
  RoundFiles files;
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = std::make_unique<HeldWrite>(RoundFiles::path(round));
    std::thread release;
    if (c.released) {
      release = std::thread([&held] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        held.reset();
      });
    }
    auto engine = tavlo_datastore::net::sql::SqlEngine::create(RoundFiles::url(round) + "?timeout=" + c.timeout);
    std::string outcome;
    try {
      auto session = engine->session();
      tavlo_datastore::net::sql::SqlText mode{"PRAGMA journal_mode"};
      const auto result = syncify(session->execute(std::move(mode)));
      syncify(session->close());
      outcome = result.rows.empty() || result.rows[0].empty() ? std::string("no mode")
                                                              : std::string(result.rows[0][0].as_string());
    } catch (const std::exception& e) {
      outcome = std::string("failed: ") + e.what();
    }
    if (release.joinable()) release.join();
    held.reset();
    EXPECT_EQ(outcome, c.released ? "wal" : "failed: database is locked");
    syncify(engine->dispose());
    ++round;
  }
}

// ---- the relational SQL store ---------------------------------------------------------

// Each program's store over the round's new file: the table made through the store's
// engine (CREATE TABLE IF NOT EXISTS), then the rows through the store.
TEST(RelationalSqlStoreTwoPrograms, OpeningANewSqliteFileAndWritingAtOnceFailsNoCall) {
  const auto items = TableModel::create("items", {"id", "program", "n"});
  if (const std::optional<std::string> role = tavlo_test::program_role()) {
    for (int round = 0; round < ROUNDS; ++round) {
      auto store = SQLAlchemySQLDataStore::create({.engine_or_url = RoundFiles::url(round)});
      warm_up();
      tavlo_test::wait_for_start();
      try {
        std::vector<std::string> ddl{"CREATE TABLE IF NOT EXISTS items (id TEXT PRIMARY KEY, program TEXT, n INTEGER)"};
        syncify(store->engine()->run_in_transaction(std::move(ddl)));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "round " << round << ": the table: " << e.what();
      }
      for (int w = 0; w < WRITES; ++w) {
        std::vector<ModelRow> rows;
        for (int i = w * ROWS_PER_WRITE; i < (w + 1) * ROWS_PER_WRITE; ++i) {
          rows.emplace_back(items, json::object{{"id", row_id(*role, i)}, {"program", *role}, {"n", i}});
        }
        try {
          store->create(std::move(rows));
        } catch (const std::exception& e) {
          ADD_FAILURE() << "round " << round << ": write " << w << ": " << e.what();
        }
      }
      syncify(store->engine()->dispose());
    }
    return;
  }
  RoundFiles files;
  for (const auto& run : run_rounds(true)) EXPECT_TRUE(run.passed());
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto store = SQLAlchemySQLDataStore::create({.engine_or_url = RoundFiles::url(round)});
    std::vector<std::string> ids;
    try {
      const auto table = store->read(items);
      for (const auto& row : table.rows) ids.emplace_back(row.at(0).as_string());
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, expected_ids());
    syncify(store->engine()->dispose());
  }
}

}  // namespace
