// The code of docs/stores/sql_data_store.md, run as the page shows it: on a SQLite
// file, and on the PostgreSQL and MariaDB test servers. Its create, read, update and
// delete block the calling thread, so the first blocks run on the test's own thread;
// the raw query is awaited in a coroutine.

// docs:begin setup
#include "tavlo_core/async.hpp"  // tavlo_core::syncify
#include "tavlo_datastore/sql_data_store.hpp"

using namespace tavlo_datastore::sql_data_store;
// docs:end setup

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/json/serialize.hpp>

#include "pages/page_support.hpp"

namespace {

// The page's table, left by an earlier run or by this one.
void drop_table(const std::string& url) {
  auto engine = tavlo_datastore::net::sql::SqlEngine::create(url);
  std::vector<std::string> drop{"DROP TABLE IF EXISTS docs_page_users"};
  tavlo_core::syncify(engine->run_in_transaction(std::move(drop)));
  tavlo_core::syncify(engine->dispose());
}

// "1 ana@example.org | 2 ...": the cells of a table of rows.
std::string cells(const tavlo_datastore::sql_data_store::RowTable& table) {
  std::string out;
  for (const auto& row : table.rows) {
    if (!out.empty()) out += " | ";
    std::string line;
    for (const auto& cell : row) {
      if (!line.empty()) line += " ";
      line += cell.is_string() ? std::string(cell.as_string()) : boost::json::serialize(cell);
    }
    out += line;
  }
  return out;
}

tavlo_core::Task<void> counting(std::shared_ptr<tavlo_datastore::sql_data_store::SQLAlchemySQLDataStore> store) {
  // docs:begin query
  // In a coroutine: query is awaited.
  boost::json::object params{{"role", "admin"}};
  RowTable n = co_await store->query("SELECT count(*) AS n FROM docs_page_users WHERE role = :role", params);
  // docs:end query

  tavlo_pages::expect("columns", n.columns.size() == 1 ? n.columns.at(0) : "(not one column)", "n");
  tavlo_pages::expect("admins", cells(n), "2");
}

void page(std::string url) {
  drop_table(url);

  // docs:begin making
  auto store = SQLAlchemySQLDataStore::create({.engine_or_url = url});
  std::vector<std::string> ddl{"CREATE TABLE docs_page_users (id INTEGER PRIMARY KEY, email TEXT, role TEXT)"};
  tavlo_core::syncify(store->engine()->run_in_transaction(std::move(ddl)));  // the store makes no table
  auto users = TableModel::create("docs_page_users", {"id", "email", "role"});
  // docs:end making

  // docs:begin operations
  store->create(ModelRow(users, {{"id", 1}, {"email", "ana@example.org"}, {"role", "admin"}}));
  ReadArgs admins{.filters = QueryFilter({.conditions = boost::json::object{{"role", "admin"}}}),
                  .options = QueryOptions({.columns = std::vector<std::string>{"id", "email"},
                                           .order_by = "id", .order_desc = true, .limit = 10})};
  RowTable rows = store->read(users, std::move(admins));   // rows.columns, rows.rows
  UpdateArgs one{.filters = QueryFilter({.conditions = boost::json::object{{"id", 1}}})};
  store->update(users, {{"role", "user"}}, std::move(one));
  DeleteArgs gone{.filters = QueryFilter({.conditions = boost::json::object{{"role", "user"}}})};
  store->delete_(users, std::move(gone));
  // docs:end operations

  tavlo_pages::expect("columns read", rows.columns.size() == 2 ? rows.columns.at(0) + "," + rows.columns.at(1) : "",
                      "id,email");
  tavlo_pages::expect("the admin read", cells(rows), "1 ana@example.org");
  // The update made Ana a user, whom the delete removed.
  tavlo_pages::expect("left after the delete", cells(store->read(users)), "");

  // Two admins and a user for the raw query to count.
  std::vector<tavlo_datastore::sql_data_store::ModelRow> team = {
      tavlo_datastore::sql_data_store::ModelRow(users, {{"id", 2}, {"email", "bo@example.org"}, {"role", "admin"}}),
      tavlo_datastore::sql_data_store::ModelRow(users, {{"id", 3}, {"email", "cy@example.org"}, {"role", "user"}}),
      tavlo_datastore::sql_data_store::ModelRow(users, {{"id", 4}, {"email", "di@example.org"}, {"role", "admin"}})};
  store->create(std::move(team));
  tavlo_core::syncify(counting(store));

  drop_table(url);
}

}  // namespace

TEST(Pages, SqlDataStore) {
  // A SQLite file of this run's own (an absolute path: four slashes after "sqlite:").
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("docs_page_sql_data_store_" + std::to_string(::getpid()) + ".db");
  page("sqlite:///" + file.string());
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
}

TEST(Pages, SqlDataStoreOnPostgres) {
  auto url = tavlo_pages::server("POSTGRES_URL");
  if (!url) GTEST_SKIP() << "TAVLO_TEST_POSTGRES_URL is not set";
  page(*url);
}

TEST(Pages, SqlDataStoreOnMariadb) {
  auto url = tavlo_pages::server("MARIADB_URL");
  if (!url) GTEST_SKIP() << "TAVLO_TEST_MARIADB_URL is not set";
  page(*url);
}
