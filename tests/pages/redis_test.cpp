// The code of docs/stores/redis.md, run as the page shows it against the Redis test
// server (TAVLO_TEST_REDIS_URL), on an index of its own ("docs_page_redis").

// docs:begin setup
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store.hpp"
#include "tavlo_datastore/data_store/redis.hpp"

namespace F = tavlo_datastore::core::filters;
using namespace tavlo_datastore::data_store;
using tavlo_core::Chunk;
using tavlo_datastore::core::capabilities::DeleteArgs;
using tavlo_datastore::core::capabilities::RetrieveArgs;
using tavlo_datastore::core::capabilities::RetrieveFuzzyArgs;
using tavlo_datastore::core::capabilities::UpdateArgs;
// docs:end setup

#include "pages/page_support.hpp"

namespace {

tavlo_core::Task<void> page(std::string url, std::shared_ptr<tavlo_inference::BaseEMInvoker> embedder) {
  // docs:begin making
  auto store = RedisDataStore::create({.index_name = "docs_page_redis", .url = url});
  store->with_vector(embedder).with_fulltext();  // one index for both (see below)
  // docs:end making

  // The index's fields, declared as the page says (the recipes come after the next block).
  boost::json::object fields{
      {"filterable_fields", boost::json::array{boost::json::object{{"name", "metadata.category"}, {"type", "tag"}},
                                               boost::json::object{{"name", "metadata.year"}, {"type", "numeric"}}}}};
  auto declaring = store->vector()->ensure_index(std::move(fields));
  co_await std::move(declaring);

  {
    // docs:begin factory
    auto store = build_data_store("redis/docs_page_redis", {.credentials = boost::json::object{{"url", url}}});
    // docs:end factory
    auto* redis = dynamic_cast<tavlo_datastore::data_store::RedisDataStore*>(store.get());
    tavlo_pages::expect("the factory's store", redis != nullptr ? redis->index_name() : "not a RedisDataStore",
                        "docs_page_redis");
    // The same index, made above and still empty.
    auto counted = redis->get_size();
    tavlo_pages::expect("the factory's store reaches the server", std::to_string(co_await std::move(counted)), "0");
    auto closing = redis->close();
    co_await std::move(closing);
  }

  std::vector<tavlo_core::Chunk> recipes = tavlo_pages::recipes();
  auto creating = store->vector()->create(std::move(recipes));
  co_await std::move(creating);

  // docs:begin capabilities
  // fulltext: by filter, ordered and paged
  RetrieveArgs args{.filters = F::eq("metadata.category", "baking"),
                    .options = F::QueryOptions({.order = {{"metadata.year", "desc"}}, .limit = 5})};
  auto chunks = co_await store->fulltext()->retrieve(std::move(args));
  // fulltext: fuzzy words of the content (at most 3 edits; 2 by default)
  RetrieveFuzzyArgs words{.max_distance = 2};
  auto near = co_await store->fulltext()->retrieve_fuzzy("bannana", std::move(words));
  // vector: the k nearest of an embedded query, filtered
  RetrieveArgs top{.filters = F::eq("metadata.category", "soup"), .options = F::QueryOptions({.limit = 3})};
  auto hits = co_await store->vector()->retrieve("tomato soup", std::move(top));
  // docs:end capabilities

  tavlo_pages::expect("baking, newest first", tavlo_pages::ids(chunks), "4,1,2");
  tavlo_pages::expect("one typo of a word", tavlo_pages::ids(near), "1");
  tavlo_pages::expect("the soups, nearest first", tavlo_pages::ids(hits), "3,5");

  auto clearing = store->vector()->clear();
  co_await std::move(clearing);
  auto closing = store->close();
  co_await std::move(closing);
}

}  // namespace

#include "tavlo_core/async.hpp"

namespace {

// Drops the page's index and every hash under its prefix (what an earlier run left).
void drop_page_index(const std::string& url) {
  tavlo_datastore::net::RedisBlockingClient client(tavlo_datastore::net::RedisClientOptions::from_url(url));
  try {
    client.command({"FT.DROPINDEX", "docs_page_redis"});
  } catch (const tavlo_datastore::net::RedisResponseError&) {
    // no such index
  }
  auto keys = client.command({"KEYS", "docs_page_redis:*"});
  for (const auto& key : keys.elements) client.command({"DEL", key.str});
}

}  // namespace

TEST(Pages, Redis) {
  auto url = tavlo_pages::server("REDIS_URL");
  if (!url) GTEST_SKIP() << "TAVLO_TEST_REDIS_URL is not set";
  drop_page_index(*url);
  tavlo_core::syncify(page(*url, tavlo_pages::toy_embedder()));
  drop_page_index(*url);
}
