// Chroma example: a ChromaDataStore (one collection on a running Chroma server, the
// HTTP client kind) with the fulltext and vector capabilities.
//
//   example_chroma [URL [COLLECTION]]
//
// URL is http://host:port (the store takes host and port; https through the client
// setting "chroma_server_ssl_enabled"); without one the example reads the environment
// variable CHROMA_URL (the library itself never reads the environment). COLLECTION
// defaults to "tavlo_example"; the example empties it first and last.
//
// It makes the store, creates five chunks (embedded by the toy embedder of
// example_support.hpp), retrieves with a filter and by vector, updates one chunk,
// deletes some and counts the rest. It exits with 1 when the store answers other than
// expected.

#include <cstdint>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavlo_core/async.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/chroma.hpp"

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

Task<void> run(std::string url, std::string collection) {
  // http://host:port: the store takes the two apart.
  std::smatch parts;
  static const std::regex url_form(R"(http://([^/:]+):([0-9]+)/?)");
  if (!std::regex_match(url, parts, url_form)) throw std::invalid_argument("not an http://host:port URL: " + url);
  const std::string host = parts[1].str();
  const std::int64_t port = std::stoll(parts[2].str());

  // docs:begin run
  using namespace tavlo_datastore::data_store::chroma;
  auto store = ChromaDataStore::create(
      {.collection_name = collection, .client_type = ChromaClientType::HTTP, .host = host, .port = port});
  // Registering gets or creates the collection (Chroma's default space, squared L2).
  store->with_fulltext().with_vector(std::make_shared<HashingEmbedder>());
  co_await store->vector()->clear();

  // Create: each content is embedded; a chunk whose id is stored already replaces it.
  std::vector<Chunk> chunks = {
      {.id = "1", .content = "Banana bread with walnuts", .metadata = {{"category", "baking"}, {"year", 2021}}},
      {.id = "2", .content = "Apple pie with cinnamon", .metadata = {{"category", "baking"}, {"year", 2019}}},
      {.id = "3", .content = "Tomato soup with basil", .metadata = {{"category", "soup"}, {"year", 2022}}},
      {.id = "4", .content = "Cherry tart with almonds", .metadata = {{"category", "baking"}, {"year", 2023}}},
      {.id = "5", .content = "Carrot and ginger soup", .metadata = {{"category", "soup"}, {"year", 2020}}},
  };
  co_await store->vector()->create(std::move(chunks));

  // Retrieve with a filter: baking since 2020, newest first (a "where" of $and, $eq
  // and $gte; the fulltext capability sorts what Chroma returns).
  RetrieveArgs baking{.filters = F::and_(F::eq("metadata.category", "baking"), F::gte("metadata.year", 2020)),
                      .options = F::QueryOptions({.order_by = "metadata.year", .order_desc = true})};
  expect("baking since 2020", ids(co_await store->fulltext()->retrieve(std::move(baking))), "4,1");

  // Retrieve by vector: Chroma's query with the filter; the nearest chunk first
  // (score 1 / (1 + distance)).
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

  co_await store->vector()->clear();
  // docs:end run
}

int main(int argc, char** argv) {
  return tavlo_example::run_example(argc, argv, "CHROMA_URL", "tavlo_example", "http://host:port [collection]", run);
}
