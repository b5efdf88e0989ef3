// The SQL layer against SQLite, and against PostgreSQL and MariaDB when their test
// servers are given (TAVLO_TEST_POSTGRES_URL, TAVLO_TEST_MARIADB_URL).

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/net/sql/sql.hpp"

// OpenSSL keeps per-thread state on the library's long-lived threads (see
// tests/integration/sql/sql_fixture.hpp).
extern "C" __attribute__((weak, used)) const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::net::sql;
using tavlo_core::syncify;
using tavlo_core::Task;

// Builds the engine list: in-memory SQLite always comes first, then each of the two environment
// URLs that is set, in that order. An unset variable is skipped, so with neither set only SQLite
// is exercised.
std::vector<std::string> engine_urls() {
  std::vector<std::string> urls{"sqlite:///:memory:"};
  for (const char* name : {"TAVLO_TEST_POSTGRES_URL", "TAVLO_TEST_MARIADB_URL"}) {
    if (const char* url = std::getenv(name)) urls.emplace_back(url);
  }
  return urls;
}

// Runs one full pass against a single engine: create the table, bulk insert, filtered and sorted
// select, parameterised read-only count, read-only refusal checks, reflection, and finally drop
// and dispose. The engine is held by shared_ptr, so the coroutine keeps it alive across every
// suspension.
Task<void> round_trip(std::shared_ptr<SqlEngine> engine) {
  const Dialect d = engine->dialect();
  // Identifiers are quoted for the engine's dialect, so the same DDL text works on SQLite,
  // PostgreSQL and MariaDB.
  const std::string table = quote_identifier("layer_t", d);
  // Dropping first lets a table left behind by an earlier failed run on a shared server not break
  // the CREATE.
  std::vector<std::string> setup{"DROP TABLE IF EXISTS " + table,
                                 "CREATE TABLE " + table + " (" + quote_identifier("id", d) +
                                     " VARCHAR(64) PRIMARY KEY, " + quote_identifier("n", d) + " BIGINT, " +
                                     quote_identifier("x", d) + " DOUBLE PRECISION, " + quote_identifier("s", d) +
                                     " TEXT)"};
  co_await engine->run_in_transaction(std::move(setup));
  auto session = engine->session();
  Insert insert{"layer_t", {"id", "n", "x", "s"}};
  std::vector<std::vector<SqlValue>> rows;
  // Row i has id "r"+i, n = i and x = i + 0.5. Odd rows hold a text containing a quote and a
  // backslash, and even rows hold NULL, so 150 rows carry that text.
  for (int i = 0; i < 300; ++i) {
    rows.push_back({json::value("r" + std::to_string(i)), json::value(i), json::value(i + 0.5),
                    i % 2 ? json::value("it's \\ odd") : json::value(nullptr)});
  }
  co_await session->execute_many(insert_sql(insert, d), std::move(rows));
  co_await session->commit();
  Select select{"layer_t"};
  // The filter n < 5 keeps n 0..4. The expected first row is r4, so the true flag in OrderTerm
  // orders descending: 4, 3, 2, 1, 0. Row 0 (n = 4, even) has a NULL s, and row 1 (n = 3, odd) has
  // the text.
  select.where = column_ref("layer_t", "n", d).append(" < ").append_value(json::value(5));
  select.order_by.push_back(OrderTerm{column_ref("layer_t", "n", d), true});
  SqlExpr select_expr = to_expr(select, d);
  SqlResult result = co_await session->execute(select_expr);
  EXPECT_EQ(result.columns, (std::vector<std::string>{"id", "n", "x", "s"}));
  EXPECT_EQ(result.rows.size(), 5u);
  EXPECT_EQ(result.rows.front()[0], json::value("r4"));
  EXPECT_EQ(result.rows.front()[1], json::value(4));
  EXPECT_EQ(result.rows.front()[2], json::value(4.5));
  EXPECT_TRUE(result.rows.front()[3].is_null());
  EXPECT_EQ(result.rows[1][3], json::value("it's \\ odd"));
  // Counts odd n from 11 to 299 that carry the text: (299 − 11) / 2 + 1 = 145.
  json::object params{{"low", 10}, {"s", "it's \\ odd"}};
  SqlText raw = text_statement("SELECT count(*) AS c FROM layer_t WHERE n >= :low AND s = :s", params, d);
  SqlResult counted = co_await session->execute_read_only(std::move(raw), 10);
  EXPECT_EQ(counted.columns, std::vector<std::string>{"c"});
  EXPECT_EQ(counted.rows.at(0).at(0), json::value(145));
  // Nothing can be written through the read-only path: refused without an open
  // transaction; inside one, refused or (MySQL) undone.
  co_await session->close();
  // After close there is no open transaction, so a DELETE through the read-only path must raise
  // SqlError.
  bool refused = false;
  try {
    SqlText del{"DELETE FROM " + table};
    co_await session->execute_read_only(std::move(del), std::nullopt);
  } catch (const SqlError&) {
    refused = true;
  }
  EXPECT_TRUE(refused);
  // Inside a transaction, MySQL accepts the DELETE without error and every other dialect throws.
  // The count below then proves nothing was removed in either case.
  co_await session->begin();
  try {
    SqlText del{"DELETE FROM " + table};
    co_await session->execute_read_only(std::move(del), std::nullopt);
    EXPECT_EQ(d, Dialect::MYSQL);
  } catch (const SqlError&) {
    EXPECT_NE(d, Dialect::MYSQL);
  }
  SqlText inside{"SELECT count(*) FROM " + table};
  EXPECT_EQ((co_await session->execute(std::move(inside))).rows.at(0).at(0), json::value(300));
  co_await session->commit();
  // A fresh session after the commit confirms that all 300 rows persisted.
  auto check = engine->session();
  SqlText count_all{"SELECT count(*) FROM " + table};
  SqlResult all = co_await check->execute(std::move(count_all));
  EXPECT_EQ(all.rows.at(0).at(0), json::value(300));
  co_await check->close();
  // reflect_table yields an optional. The created table reports its single-column key and its four
  // columns, and an unknown table yields an empty optional rather than an error.
  auto table_desc = co_await engine->reflect_table("layer_t");
  EXPECT_TRUE(table_desc.has_value());
  if (table_desc) {
    EXPECT_EQ(table_desc->primary_key, std::vector<std::string>{"id"});
    EXPECT_EQ(table_desc->columns.size(), 4u);
  }
  EXPECT_FALSE((co_await engine->reflect_table("no_such_table")).has_value());
  std::vector<std::string> drop{"DROP TABLE " + table};
  co_await engine->run_in_transaction(std::move(drop));
  co_await engine->dispose();
}

TEST(SqlLayer, RoundTripOnEveryEngine) {
  for (const std::string& url : engine_urls()) {
    // SCOPED_TRACE tags any failure with the engine URL, and syncify blocks until the coroutine
    // finishes before the next engine starts.
    SCOPED_TRACE(url);
    auto engine = SqlEngine::create(url);
    syncify(round_trip(engine));
  }
}

}  // namespace
