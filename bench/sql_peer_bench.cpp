// Small raw queries of both SQL stores against the clients applications use beside them:
// psycopg on PostgreSQL (TAVLO_TEST_POSTGRES_URL), PyMySQL on MariaDB
// (TAVLO_TEST_MARIADB_URL), each on a kept autocommit connection in a child process
// (bench/peers/sql_peer.py, run by the Python of TAVLO_BENCH_SQL_PEER_PYTHON) timing its
// own calls, and the bare C client (libpq, libmariadb) sending the statement alone. The
// three take turns at going first, 2,000 calls each; the store has one connection, and
// after each of its calls, untimed, the benchmark waits until the connection is back in
// the pool and its reset has ended.
//
//   [Store]Select1      SELECT 1 AS v
//   [Store]TenRows      ten rows of 100 (an integer key, two 100-byte texts) by a bound
//                       range of keys
//   TenRowsOneOff       the same with a new comment in each call's text, so that no
//                       call runs a text run before (the peer repeats its one text)
//   TenRowsManyPrepared the same on a connection that also ran 24 other texts often
//   TenRowsUnprepared   against a psycopg connection that never prepares
// Store: the SQL store's `query` (SQLAlchemySQLDataStore), or DataStore for the chunk
// store's (data_store::sql::SQLDataStore, same engine).
//
// Counters: each side's median in microseconds (lib_us, peer_us, c_us) and the median
// of the call-by-call ratios, x_peer and x_c (target: at most x1.3 of the peer).
//
// The peer needs a Python with psycopg and PyMySQL:
//   python3 -m venv /tmp/peer && /tmp/peer/bin/pip install 'psycopg[binary]==3.3.*' 'PyMySQL==1.2.*'
//   TAVLO_BENCH_SQL_PEER_PYTHON=/tmp/peer/bin/python build/release/bench/bench_sql_peer

#include <benchmark/benchmark.h>
#include <mariadb/mysql.h>
#include <postgresql/libpq-fe.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "paired_support.hpp"
#include "sql_raw_support.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/sql/data_store.hpp"
#include "tavlo_datastore/net/sql/driver_internal.hpp"
#include "tavlo_datastore/sql_data_store.hpp"

#ifndef TAVLO_BENCH_PEERS_DIR
#error "TAVLO_BENCH_PEERS_DIR names the directory of the peer scripts"
#endif

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::sql_data_store;
using tavlo_core::syncify;
using Clock = std::chrono::steady_clock;

double ns(Clock::duration d) { return std::chrono::duration<double, std::nano>(d).count(); }

// The Python peer in a child process, over two pipes.
class PythonPeer {
 public:
  PythonPeer(const std::string& python, const char* kind, const std::string& url) {
    int in[2];
    int out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      const std::string script = std::string(TAVLO_BENCH_PEERS_DIR) + "/sql_peer.py";
      ::execl(python.c_str(), python.c_str(), script.c_str(), kind, url.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~PythonPeer() {
    if (to_ != nullptr) {
      std::fputs("quit\n", to_);
      std::fclose(to_);
    }
    if (from_ != nullptr) std::fclose(from_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  // The peer's own time of one `op` (ns) and the rows it read; nothing when it is gone.
  std::optional<std::pair<double, std::size_t>> call(const char* op) {
    if (to_ == nullptr || from_ == nullptr) return std::nullopt;
    std::fputs(op, to_);
    std::fputc('\n', to_);
    std::fflush(to_);
    double t = 0;
    unsigned long rows = 0;
    if (std::fscanf(from_, "%lf %lu", &t, &rows) != 2) return std::nullopt;
    return std::make_pair(t, static_cast<std::size_t>(rows));
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

std::string text(int row, char column) {
  std::string out(1, column);
  out += std::to_string(row);
  out += ':';
  out.resize(100, 'x');
  return out;
}

enum class Store { SQL, CHUNKS };
enum class Variant { PLAIN, ONE_OFF, MANY_PREPARED, UNPREPARED_PEER };

void run(benchmark::State& state, const char* variable, bool ten, Store which, Variant variant = Variant::PLAIN) {
  const char* url = std::getenv(variable);
  const char* python = std::getenv("TAVLO_BENCH_SQL_PEER_PYTHON");
  if (url == nullptr || *url == '\0' || python == nullptr || *python == '\0') {
    state.SkipWithError((std::string(variable) + " or TAVLO_BENCH_SQL_PEER_PYTHON is not set").c_str());
    return;
  }
  const bool postgres = std::string(variable).find("POSTGRES") != std::string::npos;
  auto store = SQLAlchemySQLDataStore::create({.engine_or_url = url, .pool_size = 1, .max_overflow = 0});
  auto chunk_store = tavlo_datastore::data_store::sql::SQLDataStore::create({.engine_or_url = store->engine()});
  auto settle = tavlo_bench::pool_settler(store->engine());
  {
    std::vector<std::string> statements{"DROP TABLE IF EXISTS tavlo_bench_peer",
                                        "CREATE TABLE tavlo_bench_peer (id INTEGER PRIMARY KEY, a TEXT, b TEXT)"};
    syncify(store->engine()->run_in_transaction(std::move(statements)));
    const ModelClass table = TableModel::create("tavlo_bench_peer", {"id", "a", "b"});
    std::vector<ModelRow> rows;
    for (int i = 0; i < 100; ++i) rows.emplace_back(table, json::object{{"id", i}, {"a", text(i, 'a')}, {"b", text(i, 'b')}});
    store->create(std::move(rows));
  }
  const std::string sql = ten ? "SELECT id, a, b FROM tavlo_bench_peer WHERE id >= :low AND id < :high" : "SELECT 1 AS v";
  json::object params;
  if (ten) params = {{"low", 40}, {"high", 50}};
  const std::size_t expected = ten ? 10 : 1;

  PGconn* pg = nullptr;
  MYSQL* my = nullptr;
  if (postgres) {
    pg = PQconnectdb(url);
  } else {
    const auto u = tavlo_datastore::net::sql::SqlUrl::parse(url);
    my = mysql_init(nullptr);
    if (mysql_real_connect(my, u.host.value_or("127.0.0.1").c_str(), u.username.value_or("").c_str(),
                           u.password.value_or("").c_str(), u.database.value_or("").c_str(),
                           static_cast<unsigned>(u.port.value_or(3306)), nullptr, 0) == nullptr) {
      state.SkipWithError((std::string("libmariadb: ") + mysql_error(my)).c_str());
      mysql_close(my);
      return;
    }
  }
  // The bare C client: the statement alone, its cells copied out as texts.
  auto bare = [&]() -> std::size_t {
    std::vector<std::vector<std::string>> table;
    if (postgres) {
      PGresult* r = nullptr;
      if (ten) {
        const char* values[2] = {"40", "50"};
        r = PQexecParams(pg, "SELECT id, a, b FROM tavlo_bench_peer WHERE id >= $1 AND id < $2", 2, nullptr, values,
                         nullptr, nullptr, 0);
      } else {
        r = PQexec(pg, "SELECT 1 AS v");
      }
      for (int i = 0; i < PQntuples(r); ++i) {
        std::vector<std::string> row;
        for (int c = 0; c < PQnfields(r); ++c) row.emplace_back(PQgetvalue(r, i, c), PQgetlength(r, i, c));
        table.push_back(std::move(row));
      }
      PQclear(r);
    } else {
      const std::string s = ten ? "SELECT id, a, b FROM tavlo_bench_peer WHERE id >= 40 AND id < 50" : "SELECT 1 AS v";
      if (mysql_real_query(my, s.data(), s.size()) != 0) return 0;
      MYSQL_RES* res = mysql_use_result(my);
      const unsigned fields = mysql_num_fields(res);
      while (MYSQL_ROW row = mysql_fetch_row(res)) {
        const unsigned long* lengths = mysql_fetch_lengths(res);
        std::vector<std::string> cells;
        for (unsigned i = 0; i < fields; ++i) cells.emplace_back(row[i] != nullptr ? row[i] : "", lengths[i]);
        table.push_back(std::move(cells));
      }
      mysql_free_result(res);
    }
    return table.size();
  };
  PythonPeer peer(python, postgres ? "postgresql" : "mariadb", url);
  const char* op = !ten ? "s1" : variant == Variant::UNPREPARED_PEER ? "ten_plain" : "ten";
  long serial = 0;
  auto library = [&]() -> std::size_t {
    std::string statement = sql;
    if (variant == Variant::ONE_OFF) statement += " /* " + std::to_string(++serial) + " */";
    if (which == Store::CHUNKS) return syncify(chunk_store->query(statement, params)).rows.size();
    return syncify(store->query(statement, params)).rows.size();
  };
  if (variant == Variant::MANY_PREPARED) {
    for (int k = 0; k < 24; ++k) {
      for (int i = 0; i < 6; ++i) {
        syncify(store->query(sql + " AND " + std::to_string(k) + " = " + std::to_string(k), params));
        settle();
      }
    }
  }
  bool peer_failed = false;
  for (int i = 0; i < 30; ++i) {  // warm-up: connections, caches, prepared statements
    library();
    settle();
    bare();
    peer_failed = peer_failed || !peer.call(op);
  }
  if (peer_failed) state.SkipWithError("the Python peer did not answer (does it have psycopg and PyMySQL?)");

  std::vector<double> lib_ns;
  std::vector<double> c_ns;
  std::vector<double> peer_ns;
  int turn = 0;
  for (auto _ : state) {
    if (peer_failed) break;
    auto time_library = [&] {
      const auto t0 = Clock::now();
      const std::size_t rows = library();
      lib_ns.push_back(ns(Clock::now() - t0));
      if (rows != expected) state.SkipWithError("the store read another number of rows");
      settle();
    };
    auto time_bare = [&] {
      const auto t0 = Clock::now();
      const std::size_t rows = bare();
      c_ns.push_back(ns(Clock::now() - t0));
      if (rows != expected) state.SkipWithError("the bare client read another number of rows");
    };
    auto time_peer = [&] {
      const auto answer = peer.call(op);
      if (!answer || answer->second != expected) {
        peer_failed = true;
        state.SkipWithError("the Python peer failed");
        return;
      }
      peer_ns.push_back(answer->first);
    };
    switch (turn++ % 3) {
      case 0: time_library(); time_bare(); time_peer(); break;
      case 1: time_bare(); time_peer(); time_library(); break;
      default: time_peer(); time_library(); time_bare(); break;
    }
  }
  if (!peer_failed && !lib_ns.empty() && lib_ns.size() == peer_ns.size()) {
    std::vector<double> x_peer;
    std::vector<double> x_c;
    for (std::size_t i = 0; i < lib_ns.size(); ++i) {
      x_peer.push_back(lib_ns[i] / peer_ns[i]);
      x_c.push_back(lib_ns[i] / c_ns[i]);
    }
    state.counters["lib_us"] = tavlo_bench::median(lib_ns) / 1000;
    state.counters["peer_us"] = tavlo_bench::median(peer_ns) / 1000;
    state.counters["c_us"] = tavlo_bench::median(c_ns) / 1000;
    state.counters["x_peer"] = tavlo_bench::median(x_peer);
    state.counters["x_c"] = tavlo_bench::median(x_c);
  }
  if (pg != nullptr) PQfinish(pg);
  if (my != nullptr) mysql_close(my);
  std::vector<std::string> drop{"DROP TABLE IF EXISTS tavlo_bench_peer"};
  syncify(store->engine()->run_in_transaction(std::move(drop)));
}

#define TAVLO_PEER_CASE(name, variable, ten, which, ...)                                        \
  void name(benchmark::State& s) { run(s, variable, ten, which __VA_OPT__(, ) __VA_ARGS__); } \
  BENCHMARK(name)->UseRealTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

constexpr const char* PG = "TAVLO_TEST_POSTGRES_URL";
constexpr const char* MARIADB = "TAVLO_TEST_MARIADB_URL";
TAVLO_PEER_CASE(PostgresSelect1, PG, false, Store::SQL)
TAVLO_PEER_CASE(PostgresDataStoreSelect1, PG, false, Store::CHUNKS)
TAVLO_PEER_CASE(PostgresTenRows, PG, true, Store::SQL)
TAVLO_PEER_CASE(PostgresDataStoreTenRows, PG, true, Store::CHUNKS)
TAVLO_PEER_CASE(PostgresTenRowsOneOff, PG, true, Store::SQL, Variant::ONE_OFF)
TAVLO_PEER_CASE(PostgresTenRowsManyPrepared, PG, true, Store::SQL, Variant::MANY_PREPARED)
TAVLO_PEER_CASE(PostgresTenRowsUnprepared, PG, true, Store::SQL, Variant::UNPREPARED_PEER)
TAVLO_PEER_CASE(MariadbSelect1, MARIADB, false, Store::SQL)
TAVLO_PEER_CASE(MariadbDataStoreSelect1, MARIADB, false, Store::CHUNKS)
TAVLO_PEER_CASE(MariadbTenRows, MARIADB, true, Store::SQL)
TAVLO_PEER_CASE(MariadbDataStoreTenRows, MARIADB, true, Store::CHUNKS)

}  // namespace

BENCHMARK_MAIN();
