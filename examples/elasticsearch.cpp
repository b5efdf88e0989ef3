// Elasticsearch example: an ElasticsearchDataStore (one index) with the fulltext and
// vector capabilities.
//
//   example_elasticsearch [URL [INDEX]]
//
// URL is http://host:port or https://host:port (TLS; user and password through the
// store's `username`/`password`, an API key through `api_key`); without one the
// example reads the environment variable ELASTICSEARCH_URL (the library itself never
// reads the environment). INDEX defaults to "tavlo-example"; the example writes its
// five chunks there under fixed ids, so a second run starts from the same documents.
//
// It makes the store, creates five chunks (embedded by the toy embedder of
// example_support.hpp), retrieves with a filter and by vector, updates one chunk,
// deletes some and counts the rest. Updates and deletes by filter run as
// update-by-query and delete-by-query; a server without those endpoints (the
// integration-test build of Elasticsearch has none) skips both steps with a note. It
// exits with 1 when the store answers other than expected.

#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tavlo_core/async.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/elasticsearch.hpp"

#include "example_support.hpp"

namespace F = tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::Task;
using tavlo_datastore::core::capabilities::DeleteArgs;
using tavlo_datastore::core::capabilities::RetrieveArgs;
using tavlo_datastore::core::capabilities::UpdateArgs;
using tavlo_example::expect;
using tavlo_example::HashingEmbedder;
using tavlo_example::ids;

// Awaits an update or delete by filter: false when the server has no such endpoint
// (it answers "no handler found"), any other failure passes.
Task<bool> by_query(Task<void> call) {
  try {
    co_await std::move(call);
    co_return true;
  } catch (const std::exception& e) {
    if (std::string(e.what()).find("no handler found") == std::string::npos) throw;
    std::cout << "(this server has no update- or delete-by-query: step skipped)\n";
  }
  co_return false;
}

Task<void> by_query_delete(std::shared_ptr<tavlo_datastore::data_store::ElasticsearchDataStore> store,
                           DeleteArgs args) {
  co_await store->vector()->delete_(std::move(args));
}

Task<void> run(std::string url, std::string index) {
  // docs:begin run
  using tavlo_datastore::data_store::ElasticsearchDataStore;
  auto store = ElasticsearchDataStore::create({.index_name = index, .url = url});
  // Both capabilities on the store's index: chunks as documents {"text": content,
  // "vector": [...], "metadata": {...}} under the chunk id.
  store->with_fulltext().with_vector(std::make_shared<HashingEmbedder>());

  // Create: each content is embedded; the vector capability's first write makes the
  // index with its mapping (metadata texts get a keyword sub-field for exact matches).
  // Writing a chunk again under its id replaces it.
  std::vector<Chunk> chunks = {
      {.id = "1", .content = "Banana bread with walnuts", .metadata = {{"category", "baking"}, {"year", 2021}}},
      {.id = "2", .content = "Apple pie with cinnamon", .metadata = {{"category", "baking"}, {"year", 2019}}},
      {.id = "3", .content = "Tomato soup with basil", .metadata = {{"category", "soup"}, {"year", 2022}}},
      {.id = "4", .content = "Cherry tart with almonds", .metadata = {{"category", "baking"}, {"year", 2023}}},
      {.id = "5", .content = "Carrot and ginger soup", .metadata = {{"category", "soup"}, {"year", 2020}}},
  };
  co_await store->vector()->create(std::move(chunks));

  // Retrieve with a filter: baking since 2020, newest first (a bool query of term and
  // range clauses).
  RetrieveArgs baking{.filters = F::and_(F::eq("metadata.category", "baking"), F::gte("metadata.year", 2020)),
                      .options = F::QueryOptions({.order_by = "metadata.year", .order_desc = true})};
  expect("baking since 2020", ids(co_await store->fulltext()->retrieve(std::move(baking))), "4,1");

  // Retrieve by vector: a kNN search with the filter inside it; the nearest chunk
  // comes first.
  RetrieveArgs nearest{.filters = F::eq("metadata.category", "soup"), .options = F::QueryOptions({.limit = 1})};
  expect("nearest soup", ids(co_await store->vector()->retrieve("tomato soup with basil", std::move(nearest))), "3");

  // Update by filter (update-by-query): new content, embedded again, and a metadata
  // entry merged into the rest.
  boost::json::object values{{"content", "Tomato soup with basil and cream"}, {"metadata", {{"year", 2024}}}};
  UpdateArgs tomato{.filters = F::eq("id", "3")};
  if (co_await by_query(store->vector()->update(std::move(values), std::move(tomato)))) {
    RetrieveArgs recent{.filters = F::gte("metadata.year", 2024)};
    expect("updated", ids(co_await store->fulltext()->retrieve(std::move(recent))), "3");
  }

  // Delete by filter (delete-by-query), then count what is left.
  DeleteArgs old{.filters = F::lt("metadata.year", 2022)};
  const bool deleted = co_await by_query(by_query_delete(store, std::move(old)));
  expect("left", std::to_string(co_await store->get_size()), deleted ? "2" : "5");

  co_await store->close();
  // docs:end run
}

int main(int argc, char** argv) {
  return tavlo_example::run_example(argc, argv, "ELASTICSEARCH_URL", "tavlo-example", "http://host:port [index]", run);
}
