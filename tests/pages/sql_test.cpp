// The code of docs/stores/sql.md, run as the page shows it: on a SQLite file, and on
// the PostgreSQL and MariaDB test servers.

// docs:begin setup
#include <boost/json/parse.hpp>

#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/sql.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace F = tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_datastore::core::capabilities::RetrieveArgs;
using tavlo_datastore::data_store::sql::RowTable;
using tavlo_datastore::data_store::sql::SQLDataStore;
// docs:end setup

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "pages/page_support.hpp"

namespace {

// The table the page's store works on, left by an earlier run or by this one.
tavlo_core::Task<void> drop_table(std::string url) {
  auto engine = tavlo_datastore::net::sql::SqlEngine::create(url);
  std::vector<std::string> drop{"DROP TABLE IF EXISTS docs_page_sql"};
  co_await engine->run_in_transaction(std::move(drop));
  co_await engine->dispose();
}

tavlo_core::Task<void> page(std::string url) {
  co_await drop_table(url);

  // docs:begin making
  auto store = SQLDataStore::create({.engine_or_url = url, .table_name = "docs_page_sql"});
  co_await store->initialize();  // CREATE TABLE IF NOT EXISTS; an existing table is left as it is
  store->with_fulltext();
  std::vector<Chunk> chunks = {{.id = "101", .content = "Banana bread", .metadata = {{"category", "baking"}}},
                               {.id = "102", .content = "Tomato soup", .metadata = {{"category", "soup"}}}};
  co_await store->fulltext()->create(std::move(chunks));
  auto n = co_await store->get_size();
  boost::json::object params{{"low", "100"}};
  auto rows = co_await store->query("SELECT count(*) AS n FROM docs_page_sql WHERE id > :low", params);
  // docs:end making

  tavlo_pages::expect("size", std::to_string(n), "2");
  tavlo_pages::expect("columns", rows.columns.size() == 1 ? rows.columns.at(0) : "(not one column)", "n");
  tavlo_pages::expect("counted rows",
                      rows.rows.size() == 1 && rows.rows.at(0).size() == 1 && rows.rows.at(0).at(0).is_int64()
                          ? std::to_string(rows.rows.at(0).at(0).as_int64())
                          : "(not one int64 cell)",
                      "2");
  // Initializing again leaves the table and its rows as they are.
  co_await store->initialize();
  tavlo_pages::expect("size after a second initialize", std::to_string(co_await store->get_size()), "2");
  tavlo_datastore::core::capabilities::RetrieveArgs soup{
      .filters = tavlo_datastore::core::filters::eq("metadata.category", "soup")};
  auto found = store->fulltext()->retrieve(std::move(soup));
  tavlo_pages::expect("soup", tavlo_pages::ids(co_await std::move(found)), "102");

  co_await store->close();
  co_await drop_table(url);
}

}  // namespace

#include "tavlo_core/async.hpp"

TEST(Pages, Sql) {
  // A SQLite file of this run's own (an absolute path: four slashes after "sqlite:").
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("docs_page_sql_" + std::to_string(::getpid()) + ".db");
  tavlo_core::syncify(page("sqlite:///" + file.string()));
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
}

TEST(Pages, SqlOnPostgres) {
  auto url = tavlo_pages::server("POSTGRES_URL");
  if (!url) GTEST_SKIP() << "TAVLO_TEST_POSTGRES_URL is not set";
  tavlo_core::syncify(page(*url));
}

TEST(Pages, SqlOnMariadb) {
  auto url = tavlo_pages::server("MARIADB_URL");
  if (!url) GTEST_SKIP() << "TAVLO_TEST_MARIADB_URL is not set";
  tavlo_core::syncify(page(*url));
}
