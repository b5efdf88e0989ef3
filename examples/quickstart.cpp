// Quickstart: an in-memory data store with fulltext and vector capabilities.
//
// First the short program README.md shows (first_look), then a longer round: builds
// the store through the factory, registers both capabilities with the small
// deterministic embedding invoker of example_support.hpp, stores a handful of chunks,
// and runs a filtered retrieval, a fuzzy retrieval and a retrieval by vector
// similarity.

#include <cstdio>
#include <iomanip>
#include <string>

#include <boost/json/serialize.hpp>

#include "tavlo_core/schema.hpp"

#include "example_support.hpp"

// docs:begin first-look
#include <iostream>
#include <memory>
#include <vector>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store.hpp"
#include "tavlo_inference/em_invoker.hpp"

namespace F = tavlo_datastore::core::filters;
using tavlo_datastore::core::capabilities::RetrieveArgs;

tavlo_core::Task<void> first_look(std::shared_ptr<tavlo_inference::BaseEMInvoker> embedder) {
  auto store = tavlo_datastore::data_store::build_data_store("in-memory/first-look");
  store->with_fulltext().with_vector(embedder);

  std::vector<tavlo_core::Chunk> chunks = {
      {.id = "1", .content = "Banana bread", .metadata = {{"category", "baking"}}},
      {.id = "2", .content = "Tomato soup", .metadata = {{"category", "soup"}}}};
  auto create = store->vector()->create(std::move(chunks));  // embeds each content
  co_await std::move(create);

  RetrieveArgs args{.filters = F::eq("metadata.category", "baking"),
                    .options = F::QueryOptions({.limit = 5})};
  auto found = store->vector()->retrieve("banana", std::move(args));
  for (const auto& chunk : co_await std::move(found)) {
    std::cout << chunk.id << " " << chunk.content << " score=" << chunk.score.value_or(0) << "\n";
  }
}
// docs:end first-look

namespace json = boost::json;
using tavlo_core::Chunk;
using tavlo_core::Task;
using tavlo_example::HashingEmbedder;

// A metadata value as plain text: a string as it is, anything else as JSON.
std::string text_of(const json::value& value) {
  if (const json::string* s = value.if_string()) return std::string(*s);
  return json::serialize(value);
}

void print(const std::string& title, const std::vector<Chunk>& chunks) {
  std::cout << "\n" << title << " (" << chunks.size() << ")\n";
  for (const auto& c : chunks) {
    std::cout << "  - [" << c.id << "] " << c.content;
    if (const json::value* category = c.metadata.if_contains("category")) {
      std::cout << "  category=" << text_of(*category);
    }
    if (const json::value* year = c.metadata.if_contains("year")) {
      std::cout << " year=" << text_of(*year);
    }
    if (c.score) std::cout << "  score=" << std::fixed << std::setprecision(4) << *c.score << std::defaultfloat;
    std::cout << "\n";
  }
}

Task<void> run() {
  using namespace tavlo_datastore::data_store;
  auto store = build_data_store("in-memory/quickstart");
  store->with_fulltext().with_vector(std::make_shared<HashingEmbedder>());

  std::vector<Chunk> chunks = {
      {.id = "1", .content = "Banana bread with walnuts", .metadata = {{"category", "baking"}, {"year", 2021}}},
      {.id = "2", .content = "Apple pie with cinnamon", .metadata = {{"category", "baking"}, {"year", 2019}}},
      {.id = "3", .content = "Tomato soup with basil", .metadata = {{"category", "soup"}, {"year", 2022}}},
      {.id = "4", .content = "Cherry tart with almonds", .metadata = {{"category", "baking"}, {"year", 2023}}},
      {.id = "5", .content = "Carrot and ginger soup", .metadata = {{"category", "soup"}, {"year", 2020}}},
  };
  // The vector capability embeds each content and keeps the vector with the chunk;
  // the fulltext capability reads the same chunks.
  auto create = store->vector()->create(std::move(chunks));
  co_await std::move(create);
  auto size = store->get_size();
  std::cout << "Stored " << co_await std::move(size) << " chunks.\n";

  // Filtered retrieval: baking recipes since 2020, newest first.
  tavlo_datastore::core::capabilities::RetrieveArgs filtered{
      .filters = F::and_(F::eq("metadata.category", "baking"), F::gte("metadata.year", 2020)),
      .options = F::QueryOptions({.order = {{"metadata.year", "desc"}}})};
  auto retrieve = store->fulltext()->retrieve(std::move(filtered));
  print("Baking since 2020, newest first", co_await std::move(retrieve));

  // Fuzzy retrieval: a misspelt title within 3 edits of the whole content.
  tavlo_datastore::core::capabilities::RetrieveFuzzyArgs fuzzy{.max_distance = 3};
  auto fuzzy_search = store->fulltext()->retrieve_fuzzy("Banana bred with walnut", std::move(fuzzy));
  print("Fuzzy match for 'Banana bred with walnut'", co_await std::move(fuzzy_search));

  // Vector retrieval: the two chunks most similar to a query, among the soups.
  tavlo_datastore::core::capabilities::RetrieveArgs nearest{
      .filters = F::eq("metadata.category", "soup"), .options = F::QueryOptions({.limit = 2})};
  auto similar = store->vector()->retrieve("ginger and carrot soup", std::move(nearest));
  print("Soups most similar to 'ginger and carrot soup'", co_await std::move(similar));

  tavlo_datastore::core::capabilities::RetrieveArgs top{.options = F::QueryOptions({.limit = 3})};
  auto best = store->vector()->retrieve("tart with almonds", std::move(top));
  print("Top 3 for 'tart with almonds'", co_await std::move(best));
}

int main() {
  try {
    std::cout << "First look: the baking chunks most similar to 'banana'\n";
    tavlo_core::syncify(first_look(std::make_shared<HashingEmbedder>()));
    tavlo_core::syncify(run());
  } catch (const std::exception& e) {
    std::cerr << "quickstart failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
