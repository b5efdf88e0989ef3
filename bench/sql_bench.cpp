// The SQL store against its raw clients on the same data, in one run: SQLite (a file
// database) always, PostgreSQL when TAVLO_TEST_POSTGRES_URL is set.
//
//   filtered retrieve  the store's retrieve of 1% of 100,000 rows (limit 10) against
//                      the very SELECT it sends, run by the raw client
//   bulk create        10,000 chunks in batches of 1,000 against the raw bulk path
//                      (one transaction per batch; SQLite: a prepared INSERT stepped
//                      per row; PostgreSQL: one pipeline of prepared INSERTs)
//   raw query          a 10,000-row query through store->query against a raw fetch
//                      loop that keeps every value in a table of rows
//
// Each pair runs interleaved several times; the best time of each side is kept and the
// ratio library / raw printed (target: at most 1.10).

#include <benchmark/benchmark.h>
#include <postgresql/libpq-fe.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sql_raw_support.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/data_store/sql/data_store.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
namespace F = tavlo_datastore::core::filters;
using namespace tavlo_datastore::data_store::sql;
using tavlo_core::syncify;

constexpr int ROWS = 100000;
constexpr int CREATED = 10000;
constexpr int BATCH = 1000;
constexpr int ROUNDS = 5;

double seconds(const std::function<void()>& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best of ROUNDS interleaved runs of each side.
std::pair<double, double> best_of(const std::function<void()>& library, const std::function<void()>& raw) {
  double lib = 1e30;
  double peer = 1e30;
  for (int i = 0; i < ROUNDS; ++i) {
    lib = std::min(lib, seconds(library));
    peer = std::min(peer, seconds(raw));
  }
  return {lib, peer};
}

void report(const std::string& database, const std::string& what, std::pair<double, double> t) {
  std::printf("%-10s %-18s library %9.3f ms  raw %9.3f ms  ratio %.3f\n", database.c_str(), what.c_str(),
              t.first * 1e3, t.second * 1e3, t.first / t.second);
}

std::vector<tavlo_core::Chunk> chunks(int n, const std::string& prefix) {
  std::vector<tavlo_core::Chunk> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const std::string number = std::to_string(i);
    tavlo_core::Chunk chunk;
    chunk.id = prefix;
    chunk.id += number;
    chunk.content = "content of chunk ";
    chunk.content += number;
    std::string name = "n";
    name += number;
    chunk.metadata = {{"g", i % 100}, {"name", name}};
    out.push_back(std::move(chunk));
  }
  return out;
}

// The SELECT the store sends for the filtered retrieve, with its parameters inline.
std::string retrieve_sql(const std::shared_ptr<SQLDataStore>& store, const F::QueryFilter& filter) {
  auto table = syncify(store->fulltext()->get_table());
  SQLQueryTranslator translator(table);
  Select select{table->name};
  select = translator.apply_filters(std::move(select), filter);
  select.limit = 10;
  return tavlo_datastore::net::sql::render_inline(tavlo_datastore::net::sql::to_expr(select, table->dialect),
                                                  table->dialect);
}

// ---- raw peers ----------------------------------------------------------------------------

struct RawSqlite {
  sqlite3* db = nullptr;
  explicit RawSqlite(const std::string& path) {
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  }
  ~RawSqlite() { sqlite3_close(db); }
  tavlo_bench::TextTable fetch(const std::string& sql) { return tavlo_bench::sqlite_fetch(db, sql); }
  void insert(const std::string& table, const std::vector<tavlo_core::Chunk>& rows) {
    const std::string sql = "INSERT INTO \"" + table + "\" (id, content, metadata) VALUES (?, ?, ?)";
    for (std::size_t start = 0; start < rows.size(); start += BATCH) {
      sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      sqlite3_stmt* stmt = nullptr;
      sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
      for (std::size_t i = start; i < std::min(rows.size(), start + BATCH); ++i) {
        const std::string metadata = tavlo_datastore::internal::py_json_dumps(json::value(rows[i].metadata));
        sqlite3_bind_text(stmt, 1, rows[i].id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, rows[i].content.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 3, metadata.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(stmt);
        sqlite3_reset(stmt);
      }
      sqlite3_finalize(stmt);
      sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
  }
};

struct RawPg : tavlo_bench::PgConnection {
  using PgConnection::PgConnection;
  void insert(const std::string& table, const std::vector<tavlo_core::Chunk>& rows) {
    const std::string sql = "INSERT INTO \"" + table + "\" (id, content, metadata) VALUES ($1, $2, $3)";
    for (std::size_t start = 0; start < rows.size(); start += BATCH) {
      PQclear(PQexec(conn, "BEGIN"));
      PQenterPipelineMode(conn);
      PQsendPrepare(conn, "", sql.c_str(), 3, nullptr);
      std::vector<std::string> metadata;
      const std::size_t end = std::min(rows.size(), start + BATCH);
      metadata.reserve(end - start);
      for (std::size_t i = start; i < end; ++i) {
        metadata.push_back(tavlo_datastore::internal::py_json_dumps(json::value(rows[i].metadata)));
        const char* values[3] = {rows[i].id.c_str(), rows[i].content.c_str(), metadata.back().c_str()};
        PQsendQueryPrepared(conn, "", 3, values, nullptr, nullptr, 0);
      }
      PQpipelineSync(conn);
      while (true) {
        PGresult* r = PQgetResult(conn);
        if (r == nullptr) continue;
        const bool sync = PQresultStatus(r) == PGRES_PIPELINE_SYNC;
        PQclear(r);
        if (sync) break;
      }
      PQexitPipelineMode(conn);
      PQclear(PQexec(conn, "COMMIT"));
    }
  }
};

// ---- one database ---------------------------------------------------------------------------

template <class Raw>
void run_database(const std::string& name, const std::string& url, Raw& raw) {
  auto store = SQLDataStore::create(SQLDataStore::Args{.engine_or_url = url, .table_name = "bench_chunks"});
  auto engine = store->engine();
  std::vector<std::string> drop{"DROP TABLE IF EXISTS \"bench_chunks\"", "DROP TABLE IF EXISTS \"bench_create\""};
  syncify(engine->run_in_transaction(drop));
  syncify(store->initialize());
  store->with_fulltext();
  caps::CreateArgs load{.batch_size = 5000};
  syncify(store->fulltext()->create(chunks(ROWS, "c"), load));

  // Filtered retrieve: 1% of the rows, the first 10 of them.
  const F::QueryFilter filter = F::eq("metadata.g", 7).to_query_filter();
  const std::string sql = retrieve_sql(store, filter);
  auto retrieve = [&] {
    caps::RetrieveArgs args{.filters = filter, .options = F::QueryOptions({.limit = 10})};
    auto found = syncify(store->fulltext()->retrieve(std::move(args)));
    if (found.size() != 10) std::abort();
  };
  report(name, "filtered retrieve", best_of(retrieve, [&] { benchmark::DoNotOptimize(raw.fetch(sql)); }));

  // Bulk create into a fresh table each round.
  auto creator = SQLDataStore::create(SQLDataStore::Args{.engine_or_url = engine, .table_name = "bench_create"});
  creator->with_fulltext();
  const auto rows = chunks(CREATED, "n");
  auto reset = [&] {
    std::vector<std::string> statements{"DROP TABLE IF EXISTS \"bench_create\""};
    syncify(engine->run_in_transaction(statements));
    syncify(creator->initialize());
  };
  double lib = 1e30;
  double peer = 1e30;
  for (int i = 0; i < ROUNDS; ++i) {
    reset();
    auto copy = rows;  // the library takes its chunks by value: a caller moves them in
    lib = std::min(lib, seconds([&] {
                     caps::CreateArgs args{.batch_size = BATCH};
                     syncify(creator->fulltext()->create(std::move(copy), args));
                   }));
    reset();
    peer = std::min(peer, seconds([&] { raw.insert("bench_create", rows); }));
  }
  report(name, "bulk create", {lib, peer});

  // A 10,000-row raw query.
  const std::string query = "SELECT id, content, metadata FROM \"bench_chunks\" ORDER BY id LIMIT 10000";
  auto library_query = [&] {
    auto table = syncify(store->query(query));
    if (table.rows.size() != 10000) std::abort();
  };
  report(name, "raw query", best_of(library_query, [&] { benchmark::DoNotOptimize(raw.fetch(query)); }));

  syncify(engine->run_in_transaction(drop));
  syncify(store->close());
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() / "tavlo-sql-bench";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "bench.sqlite").string();
  {
    auto store = SQLDataStore::create(SQLDataStore::Args{.engine_or_url = "sqlite:///" + path});
    syncify(store->initialize());
  }
  RawSqlite sqlite(path);
  run_database("sqlite", "sqlite:///" + path, sqlite);
  if (const char* url = std::getenv("TAVLO_TEST_POSTGRES_URL")) {
    RawPg pg(url);
    if (PQstatus(pg.conn) != CONNECTION_OK) {
      std::printf("postgres: %s\n", PQerrorMessage(pg.conn));
      return 1;
    }
    run_database("postgres", url, pg);
  } else {
    std::printf("postgres: TAVLO_TEST_POSTGRES_URL is not set\n");
  }
  std::filesystem::remove_all(dir);
  return 0;
}
