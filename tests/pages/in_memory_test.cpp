// The code of docs/stores/in_memory.md, run as the page shows it.

// docs:begin setup
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store.hpp"

namespace F = tavlo_datastore::core::filters;
using namespace tavlo_datastore::data_store;
using tavlo_datastore::core::capabilities::RetrieveArgs;
using tavlo_datastore::core::capabilities::RetrieveFuzzyArgs;
// docs:end setup

#include "pages/page_support.hpp"

namespace {

tavlo_core::Task<void> page(std::shared_ptr<tavlo_inference::BaseEMInvoker> embedder) {
  // docs:begin making
  auto store = build_data_store("in-memory/notes");  // every call: a new, independent store
  auto indexed = InMemoryDataStore::create(
      {.indexed = true, .indexed_fields = std::vector<std::string>{"metadata.category", "id"}});
  store->with_fulltext().with_vector(embedder);
  // docs:end making

  std::vector<tavlo_core::Chunk> recipes = tavlo_pages::recipes();
  // The chunks go in through the vector capability, yet the full-text calls below find them too,
  // so both capabilities read the one store.
  auto create = store->vector()->create(std::move(recipes));
  co_await std::move(create);

  // docs:begin capabilities
  RetrieveArgs args{.filters = F::and_(F::eq("metadata.category", "baking"), F::gte("metadata.year", 2020)),
                    .options = F::QueryOptions({.order = {{"metadata.year", "desc"}}, .limit = 5})};
  // Only baking chunks from 2020 on qualify, newest year first; the page expects ids 4 then 1,
  // under the limit of 5.
  auto chunks = co_await store->fulltext()->retrieve(std::move(args));
  RetrieveFuzzyArgs near{.max_distance = 2};
  // "bred" is one edit from "bread", within max_distance 2, so chunk 1 matches.
  auto fuzzy = co_await store->fulltext()->retrieve_fuzzy("banana bred", std::move(near));
  RetrieveArgs top{.options = F::QueryOptions({.limit = 3})};
  // The limit of 3 caps the nearest chunks; the check below expects exactly three.
  auto hits = co_await store->vector()->retrieve("banana", std::move(top));
  // docs:end capabilities

  tavlo_pages::expect("baking since 2020, newest first", tavlo_pages::ids(chunks), "4,1");
  tavlo_pages::expect("fuzzy", tavlo_pages::ids(fuzzy), "1");
  tavlo_pages::expect("nearest", std::to_string(hits.size()), "3");
  // Looks for the character '1' anywhere in the joined ids string.
  tavlo_pages::expect("banana bread among the nearest", tavlo_pages::ids(hits).find('1') != std::string::npos ? "yes" : "no",
                      "yes");
}

}  // namespace

#include "tavlo_core/async.hpp"

// The page's coroutine is run to its end here, with the toy embedder as its vector embedder.
TEST(Pages, InMemory) { tavlo_core::syncify(page(tavlo_pages::toy_embedder())); }
