// The code of docs/stores/postgres.md, run as the page shows it against the PostgreSQL
// test server (with pgvector).

// docs:begin setup
#include <cstdint>

#include <boost/json/parse.hpp>

#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/postgres.hpp"

namespace F = tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_datastore::core::capabilities::DeleteArgs;
using tavlo_datastore::core::capabilities::RetrieveArgs;
using tavlo_datastore::core::capabilities::UpdateArgs;
using tavlo_datastore::data_store::postgresql::PostgreSQLDataStore;
using tavlo_datastore::data_store::sql::RowTable;
// docs:end setup

#include <string>
#include <vector>

#include "pages/page_support.hpp"

namespace {

// The page's table, left by an earlier run or by this one.
tavlo_core::Task<void> drop_table(std::string url) {
  auto engine = tavlo_datastore::net::sql::SqlEngine::create(url);
  std::vector<std::string> drop{"DROP TABLE IF EXISTS docs_page_postgres"};
  co_await engine->run_in_transaction(std::move(drop));
  co_await engine->dispose();
}

tavlo_core::Task<void> page(std::string url, std::shared_ptr<tavlo_inference::BaseEMInvoker> embedder) {
  co_await drop_table(url);

  // docs:begin making
  auto store = PostgreSQLDataStore::create({.engine_or_url = url, .table_name = "docs_page_postgres",
                                            .embedding_dimension = 32});  // the embedder's dimension
  co_await store->initialize();                  // the chunk table and its GIN index, when missing
  store->with_fulltext().with_vector(embedder);  // touches no database
  // docs:end making

  // Four cakes and twelve soups, one id below "100".
  std::vector<tavlo_core::Chunk> recipes = {
      {.id = "042", .content = "Lemon cake", .metadata = {{"category", "baking"}, {"year", 2022}}},
      {.id = "101", .content = "Banana bread", .metadata = {{"category", "baking"}, {"year", 2021}}},
      {.id = "102", .content = "Apple pie", .metadata = {{"category", "baking"}, {"year", 2019}}},
      {.id = "103", .content = "Cherry tart", .metadata = {{"category", "baking"}, {"year", 2023}}}};
  const std::vector<std::string> soups = {"Tomato", "Carrot", "Pea", "Onion", "Leek", "Lentil",
                                          "Pumpkin", "Mushroom", "Bean", "Potato", "Fish", "Garlic"};
  for (std::size_t i = 0; i < soups.size(); ++i) {
    recipes.push_back({.id = std::to_string(104 + i),
                       .content = soups[i] + " soup",
                       .metadata = {{"category", "soup"}, {"year", 2010 + static_cast<int>(i)}}});
  }
  auto create = store->vector()->create(std::move(recipes));
  co_await std::move(create);

  // docs:begin capabilities
  // fulltext: by filter, ordered and paged; every match when no limit is given
  RetrieveArgs args{.filters = F::and_(F::eq("metadata.category", "baking"), F::gte("metadata.year", 2020)),
                    .options = F::QueryOptions({.order = {{"metadata.year", "desc"}}, .limit = 5})};
  auto chunks = co_await store->fulltext()->retrieve(std::move(args));
  // vector: exact cosine distance, filtered; 10 results when no limit is given
  RetrieveArgs near{.filters = F::eq("metadata.category", "soup")};
  auto hits = co_await store->vector()->retrieve("tomato soup", std::move(near));
  // a read-only raw query (at most 10,000 rows by default)
  boost::json::object params{{"low", "100"}};
  RowTable rows = co_await store->query("SELECT count(*) AS n FROM docs_page_postgres WHERE id > :low", params);
  std::int64_t n = rows.rows.at(0).at(0).as_int64();  // rows.columns == {"n"}
  // docs:end capabilities

  tavlo_pages::expect("baking since 2020, newest first", tavlo_pages::ids(chunks), "103,042,101");
  tavlo_pages::expect("nearest soups", std::to_string(hits.size()), "10");
  tavlo_pages::expect("the nearest", hits.empty() ? "" : hits.front().id, "104");
  std::string categories;
  for (const auto& hit : hits) categories += std::string(hit.metadata.at("category").as_string()) + " ";
  tavlo_pages::expect("only soups", categories.find("baking") == std::string::npos ? "yes" : "no", "yes");
  tavlo_pages::expect("columns", rows.columns.size() == 1 ? rows.columns.at(0) : "(not one column)", "n");
  tavlo_pages::expect("ids above \"100\"", std::to_string(n), "15");

  co_await store->close();
  co_await drop_table(url);
}

}  // namespace

#include "tavlo_core/async.hpp"

TEST(Pages, Postgres) {
  auto url = tavlo_pages::server("POSTGRES_URL");
  if (!url) GTEST_SKIP() << "TAVLO_TEST_POSTGRES_URL is not set";
  tavlo_core::syncify(page(*url, tavlo_pages::toy_embedder()));
}
