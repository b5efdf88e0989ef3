// SQL store example: an SQLDataStore on SQLite (no server needed) with the fulltext
// capability and read-only raw queries.
//
//   example_sql [URL [TABLE]]
//
// URL defaults to "sqlite:///:memory:" (a database in memory, gone when the program
// ends); any URL of the store works (sqlite:///path/to/file.db, postgresql://...,
// mysql://...). TABLE defaults to "tavlo_example_chunks"; the example empties it first
// and last.
//
// It makes the store and its table, creates four chunks, retrieves with and without a
// limit, and reads the table through raw queries with named parameters. It exits with
// 1 when the store answers other than expected.

#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/kind.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/sql.hpp"
#include "tavlo_datastore/exceptions.hpp"

#include "example_support.hpp"

namespace F = tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::Task;
using tavlo_datastore::core::capabilities::RetrieveArgs;

using tavlo_example::expect;
using tavlo_example::ids;

// The JSON kind of a cell: "string", "int64", "double", "bool", "null", ...
std::string kind(const boost::json::value& cell) { return std::string(boost::json::to_string(cell.kind())); }

Task<void> run(std::string url, std::string table) {
  // docs:begin run
  using tavlo_datastore::data_store::sql::RowTable;
  using tavlo_datastore::data_store::sql::SQLDataStore;
  auto store = SQLDataStore::create({.engine_or_url = url, .table_name = table});
  co_await store->initialize();  // CREATE TABLE IF NOT EXISTS (id, content, metadata)
  store->with_fulltext();
  co_await store->fulltext()->clear();

  std::vector<Chunk> chunks = {
      {.id = "1", .content = "Banana bread with walnuts", .metadata = {{"category", "baking"}, {"year", 2021}}},
      {.id = "2", .content = "Apple pie with cinnamon", .metadata = {{"category", "baking"}, {"year", 2019}}},
      {.id = "3", .content = "Tomato soup with basil", .metadata = {{"category", "soup"}, {"year", 2022}}},
      {.id = "4", .content = "Cherry tart with almonds", .metadata = {{"category", "baking"}, {"year", 2023}}},
  };
  co_await store->fulltext()->create(std::move(chunks));

  // Without a limit a retrieval answers every match; with one, that many.
  RetrieveArgs baking{.filters = F::eq("metadata.category", "baking"),
                      .options = F::QueryOptions({.order = {{"metadata.year", "desc"}}})};
  expect("every baking chunk", ids(co_await store->fulltext()->retrieve(std::move(baking))), "4,1,2");
  RetrieveArgs newest{.filters = F::eq("metadata.category", "baking"),
                      .options = F::QueryOptions({.order = {{"metadata.year", "desc"}}, .limit = 2})};
  expect("the two newest", ids(co_await store->fulltext()->retrieve(std::move(newest))), "4,1");

  // A raw query: one read-only statement (SELECT, WITH or EXPLAIN), its parameters a
  // JSON object bound by name to the ":name" placeholders. The answer is a RowTable:
  // the column names, and the rows as vectors of JSON values (null, bool, int64,
  // double or string; a JSON column comes back as its text).
  boost::json::object params{{"category", "baking"}, {"since", 2020}};
  RowTable recent = co_await store->query(
      "SELECT id, json_extract(metadata, '$.year') AS year, metadata FROM " + table +
          " WHERE json_extract(metadata, '$.category') = :category AND json_extract(metadata, '$.year') >= :since"
          " ORDER BY id",
      params);
  expect("columns", recent.columns.at(0) + "," + recent.columns.at(1) + "," + recent.columns.at(2), "id,year,metadata");
  expect("rows", std::to_string(recent.rows.size()), "2");
  const std::vector<boost::json::value>& row = recent.rows.at(0);
  expect("id cell", kind(row.at(0)) + " " + std::string(row.at(0).as_string()), "string 1");
  expect("year cell", kind(row.at(1)) + " " + std::to_string(row.at(1).as_int64()), "int64 2021");
  boost::json::value metadata = boost::json::parse(row.at(2).as_string());
  expect("metadata cell", kind(row.at(2)) + " " + std::string(metadata.at("category").as_string()), "string baking");

  // A count comes back as an int64 cell. Statements that write are refused before
  // anything is sent (DatastoreValueError).
  RowTable count = co_await store->query("SELECT count(*) AS n FROM " + table);
  expect("count", std::to_string(count.rows.at(0).at(0).as_int64()), "4");
  bool refused = false;
  try {
    co_await store->query("DELETE FROM " + table);
  } catch (const tavlo_datastore::DatastoreValueError&) {
    refused = true;
  }
  expect("a DELETE refused", refused ? "yes" : "no", "yes");
  expect("count by get_size", std::to_string(co_await store->get_size(F::eq("metadata.category", "soup"))), "1");

  co_await store->fulltext()->clear();
  co_await store->close();
  // docs:end run
}

int main(int argc, char** argv) {
  std::string url = argc > 1 ? argv[1] : "sqlite:///:memory:";
  std::string table = argc > 2 ? argv[2] : "tavlo_example_chunks";
  try {
    tavlo_core::syncify(run(std::move(url), std::move(table)));
  } catch (const std::exception& e) {
    std::cerr << "example failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
