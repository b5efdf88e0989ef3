// The code of docs/stores/milvus.md, run as the page shows it, against milvus-lite 3.2.2
// (the page's blocks read back at once what they have just written, which milvus-lite
// 2.5.1 does not promise).

// docs:begin setup
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/milvus.hpp"

namespace F = tavlo_datastore::core::filters;
using tavlo_datastore::core::capabilities::RetrieveArgs;
using tavlo_datastore::data_store::MilvusDataStore;
// docs:end setup

#include <boost/json/serialize.hpp>

#include "pages/page_support.hpp"

namespace {

const std::string collection = "docs_page_milvus";

// Drops the page's collection, left by an earlier run or by this one.
tavlo_core::Task<void> drop_collection(std::string url) {
  tavlo_datastore::data_store::milvus::MilvusDataStoreArgs args{.uri = url, .collection_name = collection};
  auto client = tavlo_datastore::data_store::milvus::MilvusDataStore::create(std::move(args))->client();
  if (co_await client->has_collection(collection)) co_await client->drop_collection(collection);
}

tavlo_core::Task<void> page(std::string url, std::shared_ptr<tavlo_inference::BaseEMInvoker> embedder) {
  co_await drop_collection(url);

  // docs:begin making
  auto store = MilvusDataStore::create({.uri = url, .collection_name = "docs_page_milvus"});
  // "dimension": the length of the embedder's vectors
  store->with_fulltext().with_vector(embedder, {{"dimension", 32}, {"distance_metric", "COSINE"}, {"index_type", "FLAT"}});
  co_await store->vector()->ensure_index();   // or let the first create make the collection
  // docs:end making

  auto client = store->client();
  auto indexes = co_await client->list_indexes(collection);
  std::string made;
  for (const auto& index : indexes) {
    made += boost::json::serialize(index.at("field_name")) + " " + boost::json::serialize(index.at("index_type")) + " " +
            boost::json::serialize(index.at("metric_type"));
  }
  tavlo_pages::expect("the collection and its index", made, "\"dense_vector\" \"FLAT\" \"COSINE\"");

  std::vector<tavlo_core::Chunk> recipes = tavlo_pages::recipes();
  auto create = store->vector()->create(std::move(recipes));
  co_await std::move(create);

  // docs:begin capabilities
  RetrieveArgs args{.filters = F::eq("metadata.category", "baking"),
                    .options = F::QueryOptions({.order_by = "metadata.year", .limit = 5})};
  auto chunks = co_await store->fulltext()->retrieve(std::move(args));
  RetrieveArgs top{.options = F::QueryOptions({.limit = 3})};
  auto hits = co_await store->vector()->retrieve("tomato soup", std::move(top));
  // docs:end capabilities

  tavlo_pages::expect("baking, oldest first", tavlo_pages::ids(chunks), "2,1,4");
  tavlo_pages::expect("the three nearest", std::to_string(hits.size()), "3");
  tavlo_pages::expect("tomato soup nearest", hits.empty() ? "" : hits.front().id, "3");

  co_await drop_collection(url);
}

}  // namespace

#include "tavlo_core/async.hpp"

TEST(Pages, Milvus) {
  auto url = tavlo_pages::server("MILVUS_LITE3_URL");
  if (!url) GTEST_SKIP() << "TAVLO_TEST_MILVUS_LITE3_URL is not set";
  tavlo_core::syncify(page(*url, tavlo_pages::toy_embedder()));
}
