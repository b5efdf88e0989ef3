// The code of docs/stores/chroma.md, run as the page shows it. The page also shows the
// run of examples/chroma.cpp, which its setup lines cover too.

// docs:begin setup
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/chroma.hpp"

namespace F = tavlo_datastore::core::filters;
using namespace tavlo_datastore::data_store::chroma;
using tavlo_core::Chunk;
using tavlo_datastore::core::capabilities::DeleteArgs;
using tavlo_datastore::core::capabilities::RetrieveArgs;
using tavlo_datastore::core::capabilities::RetrieveFuzzyArgs;
using tavlo_datastore::core::capabilities::UpdateArgs;
// docs:end setup

#include <cstdint>

#include "pages/page_support.hpp"

namespace {

tavlo_core::Task<void> page(std::string host, std::int64_t port,
                            std::shared_ptr<tavlo_inference::BaseEMInvoker> embedder) {
  // docs:begin making
  auto store = ChromaDataStore::create({.collection_name = "docs_page_chroma", .client_type = ChromaClientType::HTTP,
                                        .host = host, .port = port});
  store->with_fulltext().with_vector(embedder);   // gets or creates the collection now
  // docs:end making

  // What an earlier run left.
  co_await store->vector()->clear();
  tavlo_pages::expect("empty", std::to_string(co_await store->get_size()), "0");

  std::vector<tavlo_core::Chunk> recipes = tavlo_pages::recipes();
  auto create = store->vector()->create(std::move(recipes));
  co_await std::move(create);

  // docs:begin capabilities
  // fulltext: filters, ordered (the capability sorts what Chroma returns) and paged
  RetrieveArgs args{.filters = F::eq("metadata.category", "baking"),
                    .options = F::QueryOptions({.order_by = "metadata.year", .order_desc = true, .limit = 5})};
  auto chunks = co_await store->fulltext()->retrieve(std::move(args));
  // fulltext: whole contents within max_distance edits, among num_candidates records
  RetrieveFuzzyArgs close{.max_distance = 2};
  auto near = co_await store->fulltext()->retrieve_fuzzy("banana bread", std::move(close));
  // vector: the nearest records that meet the filter
  RetrieveArgs top{.filters = F::eq("metadata.category", "soup"), .options = F::QueryOptions({.limit = 3})};
  auto hits = co_await store->vector()->retrieve("tomato soup", std::move(top));
  // docs:end capabilities

  tavlo_pages::expect("baking, newest first", tavlo_pages::ids(chunks), "4,1,2");
  tavlo_pages::expect("within two edits", tavlo_pages::ids(near), "1");
  tavlo_pages::expect("the soups, nearest first", tavlo_pages::ids(hits), "3,5");

  co_await store->vector()->clear();
}

}  // namespace

#include "tavlo_core/async.hpp"

TEST(Pages, Chroma) {
  auto url = tavlo_pages::server("CHROMA_URL");
  if (!url) GTEST_SKIP() << "TAVLO_TEST_CHROMA_URL is not set";
  auto server = tavlo_pages::host_and_port(*url);
  ASSERT_TRUE(server) << "not an http://host:port address: " << *url;
  tavlo_core::syncify(page(server->first, server->second, tavlo_pages::toy_embedder()));
}
