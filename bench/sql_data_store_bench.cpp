// The relational SQL data store against its raw clients on the same data, call by call
// in one run: SQLite (a file database) always, PostgreSQL when TAVLO_TEST_POSTGRES_URL
// is set. Rows: an integer key and two 100-byte text columns.
//
//   Create  10,000 rows with both columns encrypted (AES-256-GCM) against a raw
//           multi-row INSERT (1,000 rows a statement, one transaction) of values
//           encrypted by a single-thread EVP loop; CreatePlain: the same without
//           encryption (the insert path alone)
//   Read    10,000 rows with one column decrypted against a raw fetch plus an EVP
//           decrypt loop
//   Query   a 10,000-row raw query against a raw fetch into a table of texts
//
// Each iteration times the raw side and the library (the creates take turns at going
// first); the counters give each side's median and the median of the ratios as
// overhead_pct (target: at most 10).
//
// Small raw queries, on PostgreSQL and on MariaDB (TAVLO_TEST_MARIADB_URL): `query` of
// a statement answering one or ten rows, against the bare client sending the statement
// alone on a kept connection, 2,000 calls taking turns at going first (target: at most
// x1.3, overhead_pct 30):
//   Select1   SELECT 1 (libpq PQexec; libmariadb mysql_real_query)
//   ByKey     one row of 100 by its key, a bound value (libpq PQexecParams; libmariadb
//             mysql_real_query with the value written inline, as PyMySQL sends it)
//   TenRows   ten rows of 100 by a bound range of keys (two bound values; the same peers)
//   ReadByKey the store's `read` of the same row (one statement) against the same peer
//   DataStoreSelect1, DataStoreTenRows  the same statements through the chunk store's
//             raw `query` (data_store::sql::SQLDataStore, on the same engine), which
//             also checks the text with its read-only guard and caps the rows
//   Select1Guarded (PostgreSQL)  the same call against bare libpq sending the query's
//             guarantees as the library did before it kept prepared statements, all
//             before one sync: BEGIN READ ONLY, SELECT 1, ROLLBACK,
//             SELECT pg_advisory_unlock_all(), DEALLOCATE ALL

#include <benchmark/benchmark.h>
#include <mariadb/mysql.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <postgresql/libpq-fe.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "paired_support.hpp"
#include "sql_raw_support.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/encryptor/aes_gcm_encryptor.hpp"
#include "tavlo_datastore/data_store/sql/data_store.hpp"
#include "tavlo_datastore/net/sql/driver_internal.hpp"
#include "tavlo_datastore/sql_data_store.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::sql_data_store;
using tavlo_core::syncify;
using Clock = std::chrono::steady_clock;

constexpr int ROWS = 10000;
constexpr int PER_STATEMENT = 1000;
constexpr std::size_t TEXT_BYTES = 100;

double ns(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

const std::array<unsigned char, 32>& key() {
  static const std::array<unsigned char, 32> k = [] {
    std::array<unsigned char, 32> out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<unsigned char>(i * 7 + 3);
    return out;
  }();
  return k;
}

std::string text(int row, char column) {
  std::string out = std::string(1, column) + std::to_string(row) + ":";
  out.resize(TEXT_BYTES, 'x');
  return out;
}

// ---- the raw encryption: one EVP context, base64 of nonce || ciphertext || tag ---------------

class RawCipher {
 public:
  RawCipher() : ctx_(EVP_CIPHER_CTX_new()) {}
  ~RawCipher() { EVP_CIPHER_CTX_free(ctx_); }
  RawCipher(const RawCipher&) = delete;
  RawCipher& operator=(const RawCipher&) = delete;

  std::string encrypt(const std::string& plain) {
    std::string raw(12 + plain.size() + 16, '\0');
    auto* out = reinterpret_cast<unsigned char*>(raw.data());
    RAND_bytes(out, 12);
    int len = 0;
    EVP_EncryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key().data(), out);
    EVP_EncryptUpdate(ctx_, out + 12, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                      static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx_, out + 12 + len, &len);
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, 16, out + 12 + plain.size());
    std::string encoded(4 * ((raw.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), out, static_cast<int>(raw.size()));
    return encoded;
  }

  std::string decrypt(const std::string& encoded) {
    std::string raw(encoded.size() / 4 * 3, '\0');
    auto* in = reinterpret_cast<unsigned char*>(raw.data());
    EVP_DecodeBlock(in, reinterpret_cast<const unsigned char*>(encoded.data()), static_cast<int>(encoded.size()));
    std::size_t size = raw.size();
    if (!encoded.empty() && encoded.back() == '=') --size;
    if (encoded.size() > 1 && encoded[encoded.size() - 2] == '=') --size;
    const std::size_t n = size - 12 - 16;
    std::string plain(n, '\0');
    int len = 0;
    EVP_DecryptInit_ex(ctx_, EVP_aes_256_gcm(), nullptr, key().data(), in);
    EVP_DecryptUpdate(ctx_, reinterpret_cast<unsigned char*>(plain.data()), &len, in + 12, static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, 16, in + 12 + n);
    if (EVP_DecryptFinal_ex(ctx_, reinterpret_cast<unsigned char*>(plain.data()) + len, &len) != 1) {
      throw std::runtime_error("raw decryption failed");
    }
    return plain;
  }

 private:
  EVP_CIPHER_CTX* ctx_;
};

// Runs both sides, the raw one first when `raw_first`, and flips it: the two sides take
// turns at going first.
template <class Raw, class Library>
void take_turns(bool& raw_first, Raw& raw, Library& library) {
  if (raw_first) {
    raw();
    library();
  } else {
    library();
    raw();
  }
  raw_first = !raw_first;
}

// ---- raw clients --------------------------------------------------------------------------------

using tavlo_bench::TextTable;
using Table = TextTable;

// The statement inserting `rows` rows of three parameters each.
std::string multi_insert(const std::string& table, int rows, bool numbered) {
  std::string sql = "INSERT INTO " + table + " (id, a, b) VALUES ";
  for (int i = 0; i < rows; ++i) {
    sql += i ? ", (" : "(";
    for (int c = 0; c < 3; ++c) {
      if (c) sql += ", ";
      if (numbered) {
        sql += '$';
        sql += std::to_string(i * 3 + c + 1);
      } else {
        sql += '?';
      }
    }
    sql += ")";
  }
  return sql;
}

struct RawSqlite {
  sqlite3* db = nullptr;
  explicit RawSqlite(const std::string& path) {
    sqlite3_open(path.c_str(), &db);
    sqlite3_busy_timeout(db, 10000);
  }
  ~RawSqlite() { sqlite3_close(db); }
  Table fetch(const std::string& sql) { return tavlo_bench::sqlite_fetch(db, sql); }
  void insert(const std::string& table, const std::vector<std::array<std::string, 3>>& rows) {
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (std::size_t start = 0; start < rows.size(); start += PER_STATEMENT) {
      const std::size_t end = std::min(rows.size(), start + PER_STATEMENT);
      sqlite3_stmt* stmt = nullptr;
      const std::string sql = multi_insert(table, static_cast<int>(end - start), false);
      sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
      int p = 1;
      for (std::size_t i = start; i < end; ++i) {
        sqlite3_bind_int64(stmt, p++, std::stoll(rows[i][0]));
        sqlite3_bind_text(stmt, p++, rows[i][1].c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, p++, rows[i][2].c_str(), -1, SQLITE_STATIC);
      }
      if (sqlite3_step(stmt) != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db));
      sqlite3_finalize(stmt);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
};

struct RawPg : tavlo_bench::PgConnection {
  using PgConnection::PgConnection;
  std::string error() const { return PQstatus(conn) == CONNECTION_OK ? "" : PQerrorMessage(conn); }
  void insert(const std::string& table, const std::vector<std::array<std::string, 3>>& rows) {
    PQclear(PQexec(conn, "BEGIN"));
    for (std::size_t start = 0; start < rows.size(); start += PER_STATEMENT) {
      const std::size_t end = std::min(rows.size(), start + PER_STATEMENT);
      std::vector<const char*> values;
      values.reserve((end - start) * 3);
      for (std::size_t i = start; i < end; ++i) {
        for (const auto& v : rows[i]) values.push_back(v.c_str());
      }
      const std::string sql = multi_insert(table, static_cast<int>(end - start), true);
      PGresult* r = PQexecParams(conn, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr,
                                 nullptr, 0);
      if (PQresultStatus(r) != PGRES_COMMAND_OK) throw std::runtime_error(PQerrorMessage(conn));
      PQclear(r);
    }
    PQclear(PQexec(conn, "COMMIT"));
  }
};

// A bare libmariadb connection: text queries, every row read into a table of texts.
struct RawMaria {
  MYSQL* conn = mysql_init(nullptr);
  explicit RawMaria(const std::string& url) {
    const auto u = tavlo_datastore::net::sql::SqlUrl::parse(url);
    if (mysql_real_connect(conn, u.host.value_or("127.0.0.1").c_str(), u.username.value_or("").c_str(),
                           u.password.value_or("").c_str(), u.database.value_or("").c_str(),
                           static_cast<unsigned>(u.port.value_or(3306)), nullptr, 0) == nullptr) {
      error_ = mysql_error(conn);
    }
  }
  std::string error() const { return error_; }
  ~RawMaria() { mysql_close(conn); }
  RawMaria(const RawMaria&) = delete;
  RawMaria& operator=(const RawMaria&) = delete;
  Table fetch(const std::string& sql) {
    Table rows;
    if (mysql_real_query(conn, sql.data(), sql.size()) != 0) throw std::runtime_error(mysql_error(conn));
    MYSQL_RES* result = mysql_use_result(conn);
    const unsigned n = mysql_num_fields(result);
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
      const unsigned long* lengths = mysql_fetch_lengths(result);
      std::vector<std::string> cells;
      cells.reserve(n);
      for (unsigned i = 0; i < n; ++i) cells.emplace_back(row[i] != nullptr ? row[i] : "", lengths[i]);
      rows.push_back(std::move(cells));
    }
    mysql_free_result(result);
    return rows;
  }

 private:
  std::string error_;
};

// PQexecParams with text values, every row read into a table of texts.
Table pg_fetch_params(PGconn* conn, const std::string& sql, const std::vector<std::string>& values) {
  std::vector<const char*> pointers;
  for (const auto& v : values) pointers.push_back(v.c_str());
  PGresult* r = PQexecParams(conn, sql.c_str(), static_cast<int>(pointers.size()), nullptr, pointers.data(), nullptr,
                             nullptr, 0);
  Table rows;
  for (int i = 0; i < PQntuples(r); ++i) {
    std::vector<std::string> row;
    for (int c = 0; c < PQnfields(r); ++c) row.emplace_back(PQgetvalue(r, i, c), PQgetlength(r, i, c));
    rows.push_back(std::move(row));
  }
  PQclear(r);
  return rows;
}

// The statements in one pipeline, the rows of the one at `index` read into a table.
Table pg_fetch_pipeline(PGconn* conn, const std::vector<std::string>& statements, std::size_t index) {
  PQenterPipelineMode(conn);
  for (const auto& sql : statements) PQsendQueryParams(conn, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
  PQpipelineSync(conn);
  Table rows;
  std::size_t at = 0;
  while (true) {
    PGresult* r = PQgetResult(conn);
    if (r == nullptr) {
      ++at;
      continue;
    }
    const ExecStatusType status = PQresultStatus(r);
    if (status == PGRES_TUPLES_OK && at == index) {
      for (int i = 0; i < PQntuples(r); ++i) {
        std::vector<std::string> row;
        for (int c = 0; c < PQnfields(r); ++c) row.emplace_back(PQgetvalue(r, i, c), PQgetlength(r, i, c));
        rows.push_back(std::move(row));
      }
    }
    PQclear(r);
    if (status == PGRES_PIPELINE_SYNC) break;
  }
  PQexitPipelineMode(conn);
  return rows;
}

// ---- one database ---------------------------------------------------------------------------------

std::string sqlite_path() {
  static const std::string path = [] {
    const auto dir = std::filesystem::temp_directory_path() / "tavlo-sql-data-store-bench";
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return (dir / "bench.sqlite").string();
  }();
  return path;
}

std::shared_ptr<tavlo_datastore::encryptor::AESGCMEncryptor> encryptor() {
  return std::make_shared<tavlo_datastore::encryptor::AESGCMEncryptor>(std::span<const std::uint8_t>(key()));
}

ModelClass model(const std::string& table) { return TableModel::create(table, {"id", "a", "b"}); }

std::vector<ModelRow> model_rows(const ModelClass& m) {
  std::vector<ModelRow> rows;
  rows.reserve(ROWS);
  for (int i = 0; i < ROWS; ++i) rows.emplace_back(m, json::object{{"id", i}, {"a", text(i, 'a')}, {"b", text(i, 'b')}});
  return rows;
}

// Drops the tables, and makes them again empty unless `drop_only`.
void reset(const std::shared_ptr<SQLAlchemySQLDataStore>& store, const std::vector<std::string>& tables,
           bool drop_only = false) {
  std::vector<std::string> statements;
  for (const auto& t : tables) {
    statements.push_back("DROP TABLE IF EXISTS " + t);
    if (!drop_only) statements.push_back("CREATE TABLE " + t + " (id INTEGER PRIMARY KEY, a TEXT, b TEXT)");
  }
  syncify(store->engine()->run_in_transaction(std::move(statements)));
}

// With `encrypted` false: the same rows without encryption, against the raw INSERT of
// the plain values (the insert path alone).
template <class Raw>
void bench_create(benchmark::State& state, const std::string& url, Raw& raw, bool encrypted) {
  auto store = SQLAlchemySQLDataStore::create(
      {.engine_or_url = url,
       .encryptor = encrypted ? encryptor() : nullptr,
       .encrypted_table_fields = std::vector<std::string>{"sqlds_bench_lib.a", "sqlds_bench_lib.b"}});
  const auto rows = model_rows(model("sqlds_bench_lib"));
  RawCipher cipher;
  std::vector<double> raw_ns, lib_ns;
  bool raw_first = true;
  for (auto _ : state) {
    reset(store, {"sqlds_bench_lib", "sqlds_bench_raw"});
    auto copy = rows;  // the store takes its rows by value: a caller that is done with them moves them in
    auto run_raw = [&] {
      auto t0 = Clock::now();
      std::vector<std::array<std::string, 3>> values;
      values.reserve(ROWS);
      for (int i = 0; i < ROWS; ++i) {
        values.push_back(encrypted ? std::array<std::string, 3>{std::to_string(i), cipher.encrypt(text(i, 'a')),
                                                                cipher.encrypt(text(i, 'b'))}
                                   : std::array<std::string, 3>{std::to_string(i), text(i, 'a'), text(i, 'b')});
      }
      raw.insert("sqlds_bench_raw", values);
      raw_ns.push_back(ns(Clock::now() - t0));
    };
    auto run_library = [&] {
      auto t0 = Clock::now();
      store->create(std::move(copy));
      lib_ns.push_back(ns(Clock::now() - t0));
    };
    take_turns(raw_first, run_raw, run_library);
  }
  reset(store, {"sqlds_bench_lib", "sqlds_bench_raw"}, true);
  tavlo_bench::report_paired(state, raw_ns, lib_ns);
}

template <class Raw>
void bench_read(benchmark::State& state, const std::string& url, Raw& raw) {
  auto store = SQLAlchemySQLDataStore::create({.engine_or_url = url,
                                               .encryptor = encryptor(),
                                               .encrypted_table_fields = std::vector<std::string>{"sqlds_bench_read.a"}});
  reset(store, {"sqlds_bench_read"});
  const auto m = model("sqlds_bench_read");
  store->create(model_rows(m));
  RawCipher cipher;
  std::vector<double> raw_ns, lib_ns;
  for (auto _ : state) {
    auto t0 = Clock::now();
    Table table = raw.fetch("SELECT sqlds_bench_read.id, sqlds_bench_read.a, sqlds_bench_read.b FROM sqlds_bench_read");
    for (auto& row : table) row[1] = cipher.decrypt(row[1]);
    auto t1 = Clock::now();
    RowTable read = store->read(m);
    auto t2 = Clock::now();
    if (table.size() != ROWS || read.rows.size() != ROWS || read.rows[7][1] != json::value(text(7, 'a'))) {
      state.SkipWithError("wrong rows");
    }
    raw_ns.push_back(ns(t1 - t0));
    lib_ns.push_back(ns(t2 - t1));
  }
  reset(store, {"sqlds_bench_read"}, true);
  tavlo_bench::report_paired(state, raw_ns, lib_ns);
}

template <class Raw>
void bench_query(benchmark::State& state, const std::string& url, Raw& raw) {
  auto store = SQLAlchemySQLDataStore::create({.engine_or_url = url});
  reset(store, {"sqlds_bench_query"});
  store->create(model_rows(model("sqlds_bench_query")));
  const std::string sql = "SELECT id, a, b FROM sqlds_bench_query";
  std::vector<double> raw_ns, lib_ns;
  for (auto _ : state) {
    auto t0 = Clock::now();
    Table table = raw.fetch(sql);
    auto t1 = Clock::now();
    RowTable rows = syncify(store->query(sql));
    auto t2 = Clock::now();
    if (table.size() != ROWS || rows.rows.size() != ROWS) state.SkipWithError("wrong rows");
    raw_ns.push_back(ns(t1 - t0));
    lib_ns.push_back(ns(t2 - t1));
  }
  reset(store, {"sqlds_bench_query"}, true);
  tavlo_bench::report_paired(state, raw_ns, lib_ns);
}

// Which store's `query` bench_small times.
enum class SmallStore { SQLALCHEMY, DATA_STORE };

// `query` of `sql` against `raw()`, the bare client's call answering the same `rows`
// rows, 2,000 times each, taking turns at going first (after 20 calls each to warm both
// up). With `sql` empty: the store's `read` of row 42 (one statement, no read-only set-up
// nor reset) instead of `query`. The stores share one engine of one connection, and
// after each library call, untimed, the bench waits until it is back in the pool and its
// reset has ended (pool_settler).
void bench_small(benchmark::State& state, const std::string& url, const std::string& sql, json::object params,
                 const std::function<Table()>& raw, std::size_t rows_expected = 1,
                 SmallStore which = SmallStore::SQLALCHEMY) {
  auto store = SQLAlchemySQLDataStore::create({.engine_or_url = url, .pool_size = 1, .max_overflow = 0});
  auto chunk_store = tavlo_datastore::data_store::sql::SQLDataStore::create({.engine_or_url = store->engine()});
  auto settle = tavlo_bench::pool_settler(store->engine());
  reset(store, {"sqlds_bench_small"});
  const ModelClass small = model("sqlds_bench_small");
  std::vector<ModelRow> rows;
  for (int i = 0; i < 100; ++i) {
    rows.emplace_back(small, json::object{{"id", i}, {"a", text(i, 'a')}, {"b", text(i, 'b')}});
  }
  store->create(std::move(rows));
  auto library = [&]() -> std::size_t {
    if (sql.empty()) {
      ReadArgs args{.filters = QueryFilter({.conditions = json::object{{"id", 42}}})};
      return store->read(small, std::move(args)).rows.size();
    }
    if (which == SmallStore::DATA_STORE) return syncify(chunk_store->query(sql, params)).rows.size();
    return syncify(store->query(sql, params)).rows.size();
  };
  for (int i = 0; i < 20; ++i) {
    library();
    settle();
    raw();
  }
  std::vector<double> raw_ns, lib_ns;
  bool raw_first = true;
  for (auto _ : state) {
    auto time_raw = [&] {
      const auto t0 = Clock::now();
      const std::size_t n = raw().size();
      raw_ns.push_back(ns(Clock::now() - t0));
      if (n != rows_expected) state.SkipWithError("the raw call answered another number of rows");
    };
    auto time_library = [&] {
      const auto t0 = Clock::now();
      const std::size_t n = library();
      lib_ns.push_back(ns(Clock::now() - t0));
      if (n != rows_expected) state.SkipWithError("the library answered another number of rows");
      settle();
    };
    take_turns(raw_first, time_raw, time_library);
  }
  reset(store, {"sqlds_bench_small"}, true);
  tavlo_bench::report_paired(state, raw_ns, lib_ns);
}

const char* const SELECT_1 = "SELECT 1 AS v";
const char* const BY_KEY = "SELECT id, a, b FROM sqlds_bench_small WHERE id = ";
// Ten rows: ids 40 to 49.
const char* const TEN_ROWS = "SELECT id, a, b FROM sqlds_bench_small WHERE id >= :low AND id < :high";
const char* const TEN_ROWS_PG = "SELECT id, a, b FROM sqlds_bench_small WHERE id >= $1 AND id < $2";
const char* const TEN_ROWS_INLINE = "SELECT id, a, b FROM sqlds_bench_small WHERE id >= 40 AND id < 50";

template <class Body>
void on_sqlite(benchmark::State& state, Body body) {
  const std::string path = sqlite_path();
  {
    // The file and its journal mode, as the library sets them.
    auto store = SQLAlchemySQLDataStore::create({.engine_or_url = "sqlite:///" + path});
    syncify(store->query("SELECT 1"));
  }
  RawSqlite raw(path);
  body(state, "sqlite:///" + path, raw);
}

// The body on the test server named by `variable`, with a bare client of its own.
template <class Raw, class Body>
void on_server(benchmark::State& state, const char* variable, Body body) {
  const char* url = std::getenv(variable);
  if (url == nullptr) {
    state.SkipWithError((std::string(variable) + " is not set").c_str());
    return;
  }
  Raw raw(url);
  if (const std::string error = raw.error(); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  body(state, url, raw);
}

template <class Body>
void on_postgres(benchmark::State& state, Body body) {
  on_server<RawPg>(state, "TAVLO_TEST_POSTGRES_URL", std::move(body));
}

template <class Body>
void on_mariadb(benchmark::State& state, Body body) {
  on_server<RawMaria>(state, "TAVLO_TEST_MARIADB_URL", std::move(body));
}

void BM_Create_SQLite(benchmark::State& s) {
  on_sqlite(s, [](auto& st, auto u, auto& r) { bench_create(st, u, r, true); });
}
void BM_CreatePlain_SQLite(benchmark::State& s) {
  on_sqlite(s, [](auto& st, auto u, auto& r) { bench_create(st, u, r, false); });
}
void BM_Read_SQLite(benchmark::State& s) { on_sqlite(s, [](auto& st, auto u, auto& r) { bench_read(st, u, r); }); }
void BM_Query_SQLite(benchmark::State& s) { on_sqlite(s, [](auto& st, auto u, auto& r) { bench_query(st, u, r); }); }
void BM_Create_Postgres(benchmark::State& s) {
  on_postgres(s, [](auto& st, auto u, auto& r) { bench_create(st, u, r, true); });
}
void BM_CreatePlain_Postgres(benchmark::State& s) {
  on_postgres(s, [](auto& st, auto u, auto& r) { bench_create(st, u, r, false); });
}
void BM_Read_Postgres(benchmark::State& s) { on_postgres(s, [](auto& st, auto u, auto& r) { bench_read(st, u, r); }); }
void BM_Query_Postgres(benchmark::State& s) {
  on_postgres(s, [](auto& st, auto u, auto& r) { bench_query(st, u, r); });
}

void BM_Select1_Postgres(benchmark::State& s) {
  on_postgres(s, [](auto& st, auto u, auto& r) {
    bench_small(st, u, SELECT_1, {}, [&] { return r.fetch(SELECT_1); });
  });
}
void BM_ByKey_Postgres(benchmark::State& s) {
  on_postgres(s, [](auto& st, auto u, auto& r) {
    const std::vector<std::string> key{"42"};
    bench_small(st, u, std::string(BY_KEY) + ":id", {{"id", 42}},
                [&] { return pg_fetch_params(r.conn, std::string(BY_KEY) + "$1", key); });
  });
}
void BM_ReadByKey_Postgres(benchmark::State& s) {
  on_postgres(s, [](auto& st, auto u, auto& r) {
    const std::vector<std::string> key{"42"};
    bench_small(st, u, "", {}, [&] { return pg_fetch_params(r.conn, std::string(BY_KEY) + "$1", key); });
  });
}
void BM_ReadByKey_MariaDB(benchmark::State& s) {
  on_mariadb(s, [](auto& st, auto u, auto& r) {
    bench_small(st, u, "", {}, [&] { return r.fetch(std::string(BY_KEY) + "42"); });
  });
}
void BM_Select1Guarded_Postgres(benchmark::State& s) {
  on_postgres(s, [](auto& st, auto u, auto& r) {
    const std::vector<std::string> guarded{"BEGIN READ ONLY", SELECT_1, "ROLLBACK", "SELECT pg_advisory_unlock_all()",
                                           "DEALLOCATE ALL"};
    bench_small(st, u, SELECT_1, {}, [&] { return pg_fetch_pipeline(r.conn, guarded, 1); });
  });
}
void BM_Select1_MariaDB(benchmark::State& s) {
  on_mariadb(s, [](auto& st, auto u, auto& r) {
    bench_small(st, u, SELECT_1, {}, [&] { return r.fetch(SELECT_1); });
  });
}
void BM_ByKey_MariaDB(benchmark::State& s) {
  on_mariadb(s, [](auto& st, auto u, auto& r) {
    bench_small(st, u, std::string(BY_KEY) + ":id", {{"id", 42}},
                [&] { return r.fetch(std::string(BY_KEY) + "42"); });
  });
}

template <class Raw>
void small_query(benchmark::State& state, const std::string& url, Raw& raw, bool ten_rows, SmallStore which) {
  if (!ten_rows) {
    bench_small(state, url, SELECT_1, {}, [&] { return raw.fetch(SELECT_1); }, 1, which);
  } else if constexpr (std::is_same_v<Raw, RawPg>) {
    const std::vector<std::string> range{"40", "50"};
    bench_small(state, url, TEN_ROWS, {{"low", 40}, {"high", 50}},
                [&] { return pg_fetch_params(raw.conn, TEN_ROWS_PG, range); }, 10, which);
  } else {
    bench_small(state, url, TEN_ROWS, {{"low", 40}, {"high", 50}}, [&] { return raw.fetch(TEN_ROWS_INLINE); }, 10,
                which);
  }
}
void BM_TenRows_Postgres(benchmark::State& s) {
  on_postgres(s, [](auto& st, auto u, auto& r) { small_query(st, u, r, true, SmallStore::SQLALCHEMY); });
}
void BM_TenRows_MariaDB(benchmark::State& s) {
  on_mariadb(s, [](auto& st, auto u, auto& r) { small_query(st, u, r, true, SmallStore::SQLALCHEMY); });
}
void BM_DataStoreSelect1_Postgres(benchmark::State& s) {
  on_postgres(s, [](auto& st, auto u, auto& r) { small_query(st, u, r, false, SmallStore::DATA_STORE); });
}
void BM_DataStoreTenRows_Postgres(benchmark::State& s) {
  on_postgres(s, [](auto& st, auto u, auto& r) { small_query(st, u, r, true, SmallStore::DATA_STORE); });
}
void BM_DataStoreSelect1_MariaDB(benchmark::State& s) {
  on_mariadb(s, [](auto& st, auto u, auto& r) { small_query(st, u, r, false, SmallStore::DATA_STORE); });
}
void BM_DataStoreTenRows_MariaDB(benchmark::State& s) {
  on_mariadb(s, [](auto& st, auto u, auto& r) { small_query(st, u, r, true, SmallStore::DATA_STORE); });
}

BENCHMARK(BM_Create_SQLite)->UseRealTime()->Iterations(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreatePlain_SQLite)->UseRealTime()->Iterations(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_SQLite)->UseRealTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Query_SQLite)->UseRealTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Create_Postgres)->UseRealTime()->Iterations(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreatePlain_Postgres)->UseRealTime()->Iterations(16)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read_Postgres)->UseRealTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Query_Postgres)->UseRealTime()->Iterations(30)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Select1_Postgres)->UseRealTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ByKey_Postgres)->UseRealTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadByKey_Postgres)->UseRealTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadByKey_MariaDB)->UseRealTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Select1Guarded_Postgres)->UseRealTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Select1_MariaDB)->UseRealTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ByKey_MariaDB)->UseRealTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TenRows_Postgres)->UseRealTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DataStoreSelect1_Postgres)->UseRealTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DataStoreTenRows_Postgres)->UseRealTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TenRows_MariaDB)->UseRealTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DataStoreSelect1_MariaDB)->UseRealTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DataStoreTenRows_MariaDB)->UseRealTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
