// The code of docs/stores/opensearch.md, run as the page shows it against the
// OpenSearch test server (TAVLO_TEST_OPENSEARCH_URL), on an index of its own
// ("docs_page_opensearch").

// docs:begin setup
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/opensearch.hpp"

namespace F = tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_datastore::core::capabilities::RetrieveArgs;
using tavlo_datastore::data_store::OpenSearchDataStore;
// docs:end setup

#include "pages/page_support.hpp"

#include <cmath>

namespace {

tavlo_core::Task<void> page(std::string url, std::shared_ptr<tavlo_inference::BaseEMInvoker> embedder) {
  // docs:begin making
  auto store = OpenSearchDataStore::create({.index_name = "docs_page_opensearch", .url = url});
  store->with_fulltext().with_vector(embedder, {{"distance_strategy", "cosinesimil"}});
  // docs:end making

  // docs:begin capabilities
  std::vector<Chunk> chunks = {{.id = "1", .content = "Solar power for the home"},
                               {.id = "2", .content = "Wind power at sea"},
                               {.id = "3", .content = "Banana bread with walnuts"}};
  boost::json::object options;  // no "dimension": one embedding of "test" gives it
  co_await store->vector()->ensure_index(std::move(options));  // the default k-NN mapping
  co_await store->vector()->create(std::move(chunks));
  RetrieveArgs top{.options = F::QueryOptions({.limit = 5})};
  auto nearest = co_await store->vector()->retrieve("solar power", std::move(top));
  // docs:end capabilities

  tavlo_pages::expect("every chunk, ranked", std::to_string(nearest.size()), "3");
  tavlo_pages::expect("the nearest", nearest.front().id, "1");
  tavlo_pages::expect("then the other power", nearest[1].id, "2");
  // The space "cosinesimil" scores (1 + cos) / 2.
  auto embedding_query = embedder->invoke(std::string("solar power"));
  const auto query = co_await std::move(embedding_query);
  auto embedding_chunk = embedder->invoke(std::string("Solar power for the home"));
  const auto chunk = co_await std::move(embedding_chunk);
  double cosine = 0;
  for (std::size_t i = 0; i < query.size() && i < chunk.size(); ++i) cosine += query[i] * chunk[i];
  const double score = nearest.front().score.value_or(-1);
  tavlo_pages::expect("the nearest's score, (1 + cos) / 2",
                      std::abs(score - (1 + cosine) / 2) < 1e-4 ? "yes" : std::to_string(score), "yes");

  auto closing = store->close();
  co_await std::move(closing);
}

}  // namespace

#include "tavlo_core/async.hpp"

TEST(Pages, OpenSearch) {
  auto url = tavlo_pages::server("OPENSEARCH_URL");
  if (!url) GTEST_SKIP() << "TAVLO_TEST_OPENSEARCH_URL is not set";
  tavlo_pages::delete_elastic_index(*url, "docs_page_opensearch");
  tavlo_core::syncify(page(*url, tavlo_pages::toy_embedder()));
  tavlo_pages::delete_elastic_index(*url, "docs_page_opensearch");
}
