// The code of docs/stores/elasticsearch.md, run as the page shows it against the
// Elasticsearch test server (TAVLO_TEST_ELASTICSEARCH_URL), on an index of its own
// ("docs_page_elasticsearch").

// docs:begin setup
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store.hpp"
#include "tavlo_datastore/data_store/elasticsearch.hpp"

namespace F = tavlo_datastore::core::filters;
using namespace tavlo_datastore::data_store;
using tavlo_core::Chunk;
using tavlo_datastore::core::capabilities::DeleteArgs;
using tavlo_datastore::core::capabilities::RetrieveArgs;
using tavlo_datastore::core::capabilities::UpdateArgs;
using tavlo_datastore::data_store::elasticsearch::FulltextRetrieveArgs;
using tavlo_datastore::data_store::elasticsearch::SupportedQueryMethods;
// docs:end setup

#include "pages/page_support.hpp"

namespace {

tavlo_core::Task<void> page(std::string url, std::shared_ptr<tavlo_inference::BaseEMInvoker> embedder) {
  // docs:begin making
  auto store = ElasticsearchDataStore::create({.index_name = "docs_page_elasticsearch", .url = url});
  store->with_fulltext().with_vector(embedder);
  // docs:end making

  {
    // docs:begin factory
    auto store = build_data_store("elasticsearch/docs_page_elasticsearch",
                                  {.credentials = "api-key",
                                   .config = boost::json::object{{"connection", {{"url", url}}}}});
    // docs:end factory
    auto* elastic = dynamic_cast<tavlo_datastore::data_store::ElasticsearchDataStore*>(store.get());
    tavlo_pages::expect("the factory's store",
                        elastic != nullptr ? elastic->index_name() : "not an ElasticsearchDataStore",
                        "docs_page_elasticsearch");
    // The index does not exist yet: it holds nothing.
    auto counted = elastic->get_size();
    tavlo_pages::expect("the factory's store reaches the server", std::to_string(co_await std::move(counted)), "0");
    auto closing = elastic->close();
    co_await std::move(closing);
  }

  // The vector capability's first write makes the index, then the recipes.
  std::vector<tavlo_core::Chunk> recipes = tavlo_pages::recipes();
  auto creating = store->vector()->create(std::move(recipes));
  co_await std::move(creating);

  // docs:begin capabilities
  // fulltext by field filters (the contract's retrieve)
  RetrieveArgs args{.filters = F::eq("metadata.category", "baking"),
                    .options = F::QueryOptions({.order_by = "metadata.year", .order_desc = true, .limit = 5})};
  auto chunks = co_await store->fulltext()->retrieve(std::move(args));
  // BM25
  FulltextRetrieveArgs bm25{.strategy = SupportedQueryMethods::BM25, .query = "soup"};
  auto result = co_await store->fulltext()->retrieve(std::move(bm25));
  // vector: kNN with the filter inside the knn section
  RetrieveArgs top{.filters = F::eq("metadata.category", "soup"), .options = F::QueryOptions({.limit = 3})};
  auto hits = co_await store->vector()->retrieve("tomato soup", std::move(top));
  // docs:end capabilities

  tavlo_pages::expect("baking, newest first", tavlo_pages::ids(chunks), "4,1,2");
  const auto* scored = std::get_if<std::vector<tavlo_core::Chunk>>(&result);
  std::string found = scored != nullptr ? tavlo_pages::ids(*scored) : "texts, not chunks";
  // Both soups match; their order is the engine's scoring's.
  tavlo_pages::expect("BM25 of \"soup\"", found == "5,3" || found == "3,5" ? "both soups" : found, "both soups");
  tavlo_pages::expect("the soups, nearest first", tavlo_pages::ids(hits), "3,5");

  auto closing = store->close();
  co_await std::move(closing);
}

}  // namespace

#include "tavlo_core/async.hpp"

TEST(Pages, Elasticsearch) {
  auto url = tavlo_pages::server("ELASTICSEARCH_URL");
  if (!url) GTEST_SKIP() << "TAVLO_TEST_ELASTICSEARCH_URL is not set";
  tavlo_pages::delete_elastic_index(*url, "docs_page_elasticsearch");
  tavlo_core::syncify(page(*url, tavlo_pages::toy_embedder()));
  tavlo_pages::delete_elastic_index(*url, "docs_page_elasticsearch");
}
