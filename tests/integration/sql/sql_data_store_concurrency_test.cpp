// The relational SQL data store used from several threads at once: each thread's
// synchronous operations in its own session, raw queries awaited on an io_context run
// by two threads, encryption on the worker pool, and two stores on two databases
// (the database under test and a SQLite file) side by side.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include "integration/sql/sql_fixture.hpp"
#include "sql/sql_data_store_support.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/sql_data_store.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace tavlo_datastore::sql_data_store;
using tavlo_core::syncify;
using tavlo_datastore::net::sql::quote_identifier;
using tavlo_sql_data_store_test::RecordingEncryptor;

constexpr int THREADS = 4;
constexpr int ROWS = 24;

class SqlDataStoreConcurrency : public testing::TestWithParam<tavlo_sql_test::Database> {};

struct Side {
  std::shared_ptr<SQLAlchemySQLDataStore> store;
  ModelClass model;
};

Side make_side(const std::string& url, const std::shared_ptr<RecordingEncryptor>& encryptor) {
  const std::string table = tavlo_sql_test::unique_table("conc");
  auto store = SQLAlchemySQLDataStore::create(
      {.engine_or_url = url, .encryptor = encryptor, .encrypted_table_fields = std::vector<std::string>{table + ".email"}});
  const auto d = store->engine()->dialect();
  const std::string text = d == tavlo_datastore::net::sql::Dialect::MYSQL ? " VARCHAR(255)" : " TEXT";
  std::vector<std::string> ddl{"CREATE TABLE " + quote_identifier(table, d) +
                               " (id INTEGER PRIMARY KEY, email" + text + ", role" + text + ")"};
  syncify(store->engine()->run_in_transaction(std::move(ddl)));
  return {store, TableModel::create(table, {"id", "email", "role"})};
}

// One thread's share: create, read back decrypted, update, delete half.
void work(const Side& side, int t, std::atomic<int>& errors) {
  try {
    std::vector<ModelRow> rows;
    for (int i = 0; i < ROWS; ++i) {
      const int id = t * 1000 + i;
      rows.emplace_back(side.model, json::object{{"id", id}, {"email", "u" + std::to_string(id)}, {"role", "t" + std::to_string(t)}});
    }
    side.store->create(rows);
    for (int i = 0; i < ROWS; i += 6) {
      const int id = t * 1000 + i;
      ReadArgs one{.filters = QueryFilter({.conditions = json::object{{"id", id}}})};
      const RowTable found = side.store->read(side.model, std::move(one));
      if (found.rows.size() != 1 || found.rows[0][1] != json::value("u" + std::to_string(id))) ++errors;
    }
    UpdateArgs mine{.filters = QueryFilter({.conditions = json::object{{"role", "t" + std::to_string(t)}}})};
    side.store->update(side.model, {{"email", "changed"}}, std::move(mine));
    for (int i = 0; i < ROWS; i += 2) {
      DeleteArgs drop{.filters = QueryFilter({.conditions = json::object{{"id", t * 1000 + i}}})};
      side.store->delete_(side.model, std::move(drop));
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "thread " << t << ": " << e.what();
    ++errors;
  }
}

TEST_P(SqlDataStoreConcurrency, ThreadsAndTwoStores) {
  const auto url = tavlo_sql_test::url_of(GetParam());
  if (!url) GTEST_SKIP() << GetParam().variable << " is not set";
  auto encryptor = std::make_shared<RecordingEncryptor>();
  std::vector<Side> sides{make_side(*url, encryptor),
                          make_side(*tavlo_sql_test::url_of({"sqlite_file", nullptr}), encryptor)};

  std::atomic<int> errors{0};
  std::atomic<bool> done{false};
  // Raw queries awaited meanwhile on an io_context of two threads.
  asio::io_context io;
  std::atomic<int> queries{0};
  auto poll = [&](Side side) -> tavlo_core::Task<void> {
    const std::string sql = "SELECT count(*) AS n FROM " +
                            quote_identifier(side.model->tablename(), side.store->engine()->dialect());
    while (!done.load()) {
      RowTable n = co_await side.store->query(sql);
      if (n.rows.size() != 1) ++errors;
      ++queries;
    }
  };
  std::vector<std::future<void>> polls;
  for (const Side& side : sides) {
    for (int k = 0; k < 2; ++k) polls.push_back(asio::co_spawn(io, poll(side), asio::use_future));
  }
  std::vector<std::thread> loop;
  for (int k = 0; k < 2; ++k) loop.emplace_back([&] { io.run(); });

  std::vector<std::thread> threads;
  for (const Side& side : sides) {
    for (int t = 0; t < THREADS; ++t) threads.emplace_back([&side, t, &errors] { work(side, t, errors); });
  }
  for (auto& thread : threads) thread.join();
  done = true;
  for (auto& f : polls) f.get();
  for (auto& thread : loop) thread.join();

  EXPECT_EQ(errors.load(), 0);
  EXPECT_GT(queries.load(), 0);
  for (const Side& side : sides) {
    const RowTable left = side.store->read(side.model);
    EXPECT_EQ(left.rows.size(), static_cast<std::size_t>(THREADS * ROWS / 2));
    for (const auto& row : left.rows) EXPECT_EQ(row[1], "changed");
    std::vector<std::string> drop{"DROP TABLE " +
                                  quote_identifier(side.model->tablename(), side.store->engine()->dialect())};
    syncify(side.store->engine()->run_in_transaction(std::move(drop)));
  }
}

std::vector<tavlo_sql_test::Database> served() {
  std::vector<tavlo_sql_test::Database> out;
  for (auto& db : tavlo_sql_test::databases()) {
    if (db.name != "sqlite_memory") out.push_back(db);
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Databases, SqlDataStoreConcurrency, testing::ValuesIn(served()),
                         tavlo_sql_test::database_name);

}  // namespace
