#pragma once
// The raw fetches the SQL benchmarks time the library against: every row of a result
// as a table of texts (as the library gives a table of values), through sqlite3 and
// libpq directly; a bare libpq connection; and the wait, between a library call and the
// next timed one, until the library's connection is back in its pool.

#include <postgresql/libpq-fe.h>
#include <sqlite3.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/net/sql/driver_internal.hpp"

namespace tavlo_bench {

using TextTable = std::vector<std::vector<std::string>>;

// A call that waits, untimed, until the one connection of `engine`'s pool is back and
// the reset after the library's last call has ended: the reset runs after the caller
// has its rows (MariaDB: on the connection's thread; PostgreSQL: on the server, its
// answers read before the connection's next use), and would otherwise run while the
// other side is timed.
template <class Engine>
auto pool_settler(const std::shared_ptr<Engine>& engine) {
  return [pool = engine->pool().shared_from_this()] {
    auto connection = tavlo_core::syncify(pool->acquire());
    tavlo_core::syncify(connection->finish_pending());
    pool->release(std::move(connection));
  };
}

inline TextTable sqlite_fetch(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr);
  TextTable rows;
  const int n = sqlite3_column_count(stmt);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::vector<std::string> row;
    row.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      row.emplace_back(text != nullptr ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  return rows;
}

inline TextTable pg_fetch(PGconn* conn, const std::string& sql) {
  PGresult* r = PQexec(conn, sql.c_str());
  TextTable rows;
  const int n = PQntuples(r);
  const int cols = PQnfields(r);
  rows.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::vector<std::string> row;
    row.reserve(static_cast<std::size_t>(cols));
    for (int c = 0; c < cols; ++c) row.emplace_back(PQgetvalue(r, i, c), PQgetlength(r, i, c));
    rows.push_back(std::move(row));
  }
  PQclear(r);
  return rows;
}

// A libpq connection of its own; the benchmarks add their raw inserts.
struct PgConnection {
  PGconn* conn = nullptr;
  explicit PgConnection(const std::string& url) : conn(PQconnectdb(url.c_str())) {}
  ~PgConnection() { PQfinish(conn); }
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;
  TextTable fetch(const std::string& sql) { return pg_fetch(conn, sql); }
};

}  // namespace tavlo_bench
