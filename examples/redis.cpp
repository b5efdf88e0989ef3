// Redis example: a RedisDataStore (Redis with its search module) with the vector and
// fulltext capabilities on one index.
//
//   example_redis [URL [INDEX]]
//
// URL is redis://[[user]:password@]host[:port][/db], rediss://... (TLS) or
// unix:///path/to/socket; without one the example reads the environment variable
// REDIS_URL (the library itself never reads the environment). INDEX defaults to
// "tavlo_example"; the example writes only hashes under "<INDEX>:" and clears them at
// the end.
//
// It makes the store, declares the index's filterable fields, creates five chunks
// (embedded by the toy embedder of example_support.hpp), retrieves with a filter and
// by vector, updates one chunk, deletes some and counts the rest. It exits with 1 when the store answers
// other than expected.

#include <memory>
#include <string>
#include <vector>

#include "tavlo_core/async.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/redis.hpp"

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

Task<void> run(std::string url, std::string index) {
  // docs:begin run
  using tavlo_datastore::data_store::RedisDataStore;
  auto store = RedisDataStore::create({.index_name = index, .url = url});
  // The vector index first: both capabilities share the store's index, and only the
  // vector capability gives it a vector field.
  store->with_vector(std::make_shared<HashingEmbedder>()).with_fulltext();

  // The fields filters and sorts may use, with their index types (made with the index
  // when the server has none yet; an existing index keeps its own).
  boost::json::object fields{
      {"filterable_fields", boost::json::array{boost::json::object{{"name", "metadata.category"}, {"type", "tag"}},
                                               boost::json::object{{"name", "metadata.year"}, {"type", "numeric"}}}}};
  co_await store->vector()->ensure_index(std::move(fields));

  // Create: each content is embedded and stored with its vector.
  std::vector<Chunk> chunks = {
      {.id = "1", .content = "Banana bread with walnuts", .metadata = {{"category", "baking"}, {"year", 2021}}},
      {.id = "2", .content = "Apple pie with cinnamon", .metadata = {{"category", "baking"}, {"year", 2019}}},
      {.id = "3", .content = "Tomato soup with basil", .metadata = {{"category", "soup"}, {"year", 2022}}},
      {.id = "4", .content = "Cherry tart with almonds", .metadata = {{"category", "baking"}, {"year", 2023}}},
      {.id = "5", .content = "Carrot and ginger soup", .metadata = {{"category", "soup"}, {"year", 2020}}},
  };
  co_await store->vector()->create(std::move(chunks));

  // Retrieve with a filter: baking since 2020, newest first.
  RetrieveArgs baking{.filters = F::and_(F::eq("metadata.category", "baking"), F::gte("metadata.year", 2020)),
                      .options = F::QueryOptions({.order = {{"metadata.year", "desc"}}})};
  expect("baking since 2020", ids(co_await store->fulltext()->retrieve(std::move(baking))), "4,1");

  // Retrieve by vector: the query text is embedded; the nearest chunk comes first.
  RetrieveArgs nearest{.filters = F::eq("metadata.category", "soup"), .options = F::QueryOptions({.limit = 1})};
  expect("nearest soup", ids(co_await store->vector()->retrieve("tomato soup with basil", std::move(nearest))), "3");

  // Update: new content (embedded again) and a metadata entry merged into the rest.
  boost::json::object values{{"content", "Tomato soup with basil and cream"}, {"metadata", {{"year", 2024}}}};
  UpdateArgs tomato{.filters = F::eq("id", "3")};
  co_await store->vector()->update(std::move(values), std::move(tomato));
  RetrieveArgs recent{.filters = F::gte("metadata.year", 2024)};
  expect("updated", ids(co_await store->fulltext()->retrieve(std::move(recent))), "3");

  // Delete by filter, then count what is left.
  DeleteArgs old{.filters = F::lt("metadata.year", 2022)};
  co_await store->vector()->delete_(std::move(old));
  expect("left", std::to_string(co_await store->get_size()), "2");

  co_await store->vector()->clear();  // the example's documents; the index stays
  co_await store->close();
  // docs:end run
}

int main(int argc, char** argv) {
  return tavlo_example::run_example(argc, argv, "REDIS_URL", "tavlo_example", "redis://host:port [index]", run);
}
