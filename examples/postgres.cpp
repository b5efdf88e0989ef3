// PostgreSQL example: a PostgreSQLDataStore (one chunk table with a pgvector column)
// with the fulltext and vector capabilities.
//
//   example_postgres [URL [TABLE]]
//
// URL is postgresql://user:password@host:port/database; without one the example reads
// the environment variable POSTGRES_URL (the library itself never reads the
// environment). The server needs the pgvector extension (or the right to create it).
// TABLE defaults to "tavlo_example_chunks"; the example empties it first and last.
//
// It makes the store and its table, creates five chunks (embedded by the toy embedder
// of example_support.hpp), retrieves with a filter and by vector, updates one chunk,
// deletes some, counts the rest and reads them through a raw query. It exits with 1
// when the store answers other than expected.

#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/postgres.hpp"

#include "example_support.hpp"

namespace F = tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::Task;
using tavlo_datastore::core::capabilities::DeleteArgs;
using tavlo_datastore::core::capabilities::RetrieveArgs;
using tavlo_datastore::core::capabilities::UpdateArgs;
using tavlo_datastore::data_store::sql::RowTable;

using tavlo_example::expect;
using tavlo_example::HashingEmbedder;
using tavlo_example::ids;

Task<void> run(std::string url, std::string table) {
  // docs:begin run
  using tavlo_datastore::data_store::postgresql::PostgreSQLDataStore;
  // The vector column's dimension is the embedder's.
  auto store = PostgreSQLDataStore::create({.engine_or_url = url, .table_name = table, .embedding_dimension = HashingEmbedder::DIMENSION});
  co_await store->initialize();  // the chunk table with its GIN index, when missing
  store->with_fulltext().with_vector(std::make_shared<HashingEmbedder>());
  co_await store->fulltext()->clear();  // a create refuses ids the table holds already

  // Create: each content is embedded; the extension and the vector column are made on
  // first use.
  std::vector<Chunk> chunks = {
      {.id = "1", .content = "Banana bread with walnuts", .metadata = {{"category", "baking"}, {"year", 2021}}},
      {.id = "2", .content = "Apple pie with cinnamon", .metadata = {{"category", "baking"}, {"year", 2019}}},
      {.id = "3", .content = "Tomato soup with basil", .metadata = {{"category", "soup"}, {"year", 2022}}},
      {.id = "4", .content = "Cherry tart with almonds", .metadata = {{"category", "baking"}, {"year", 2023}}},
      {.id = "5", .content = "Carrot and ginger soup", .metadata = {{"category", "soup"}, {"year", 2020}}},
  };
  co_await store->vector()->create(std::move(chunks));

  // Retrieve with a filter: baking since 2020, newest first (JSONB reads of the
  // metadata; the equality goes through the table's GIN index).
  RetrieveArgs baking{.filters = F::and_(F::eq("metadata.category", "baking"), F::gte("metadata.year", 2020)),
                      .options = F::QueryOptions({.order = {{"metadata.year", "desc"}}})};
  expect("baking since 2020", ids(co_await store->fulltext()->retrieve(std::move(baking))), "4,1");

  // Retrieve by vector: exact cosine distance; the nearest chunk comes first.
  RetrieveArgs nearest{.filters = F::eq("metadata.category", "soup"), .options = F::QueryOptions({.limit = 1})};
  expect("nearest soup", ids(co_await store->vector()->retrieve("tomato soup with basil", std::move(nearest))), "3");

  // Update: new content (embedded again); the "metadata" map replaces the stored one.
  boost::json::object values{{"content", "Tomato soup with basil and cream"},
                             {"metadata", {{"category", "soup"}, {"year", 2024}}}};
  UpdateArgs tomato{.filters = F::eq("id", "3")};
  co_await store->vector()->update(std::move(values), std::move(tomato));
  RetrieveArgs recent{.filters = F::gte("metadata.year", 2024)};
  expect("updated", ids(co_await store->fulltext()->retrieve(std::move(recent))), "3");

  // Delete by filter, then count what is left.
  DeleteArgs old{.filters = F::lt("metadata.year", 2022)};
  co_await store->vector()->delete_(std::move(old));
  expect("left", std::to_string(co_await store->get_size()), "2");
  // docs:end run

  // docs:begin query
  // A raw query: one read-only statement, its parameters bound by name (":category").
  // Each cell is a JSON value: integers as int64, floats as double, texts, jsonb
  // values and every other type as the string of their text.
  boost::json::object params{{"category", "baking"}};
  RowTable rows = co_await store->query("SELECT id, metadata->'year' AS year_json, (metadata->>'year')::int AS year, "
                                        "metadata FROM " + table + " WHERE metadata->>'category' = :category",
                                        params);
  expect("raw query rows", std::to_string(rows.rows.size()), "1");
  const std::vector<boost::json::value>& row = rows.rows.at(0);
  expect("id", std::string(row.at(0).as_string()), "4");
  expect("jsonb value", std::string(row.at(1).as_string()), "2023");
  expect("int value", std::to_string(row.at(2).as_int64()), "2023");
  expect("jsonb map", std::string(boost::json::parse(row.at(3).as_string()).at("category").as_string()), "baking");

  co_await store->fulltext()->clear();
  co_await store->close();
  // docs:end query
}

int main(int argc, char** argv) {
  return tavlo_example::run_example(argc, argv, "POSTGRES_URL", "tavlo_example_chunks", "postgresql://user:password@host:port/db [table]", run);
}
