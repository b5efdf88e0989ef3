// The code of docs/stores/falkordb.md, run as the page shows it, on a graph of its own.

// docs:begin setup
#include "tavlo_datastore/data_store/falkordb.hpp"

using tavlo_datastore::core::capabilities::UpsertNodeArgs;
using tavlo_datastore::data_store::falkordb::FalkorDBDataStore;
// docs:end setup

#include "pages/page_support.hpp"

namespace {

tavlo_core::Task<void> page(std::string host, std::int64_t port) {
  // docs:begin making
  auto store = FalkorDBDataStore::create({.host = host, .port = port, .graph_name = "docs_page_falkordb"});
  store->with_graph();
  // docs:end making

  // docs:begin graph
  UpsertNodeArgs ana{.node = tavlo_core::Node{.id = "ana", .type = "Person"}};
  co_await store->graph()->upsert_node(std::move(ana));
  auto rows = co_await store->graph()->retrieve("MATCH (p:Person) RETURN p.id AS id");
  auto size = co_await store->get_size();   // nodes plus relationships of the graph
  // docs:end graph

  tavlo_pages::expect("rows", std::to_string(rows.size()), "1");
  tavlo_pages::expect("the person's id", std::string(rows.front().at("id").as_string()), "ana");
  tavlo_pages::expect("nodes plus relationships", std::to_string(size), "1");

  // A statement that writes is refused by the read-only retrieve, as the page says.
  bool refused = false;
  try {
    co_await store->graph()->retrieve("CREATE (:Person {id: 'bo'})");
  } catch (const std::exception&) {
    refused = true;
  }
  tavlo_pages::expect("a write through retrieve refused", refused ? "yes" : "no", "yes");
  tavlo_pages::expect("still one node", std::to_string(co_await store->get_size()), "1");
  co_await store->close();
}

}  // namespace

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/net/falkordb.hpp"
#include "tavlo_datastore/net/redis.hpp"

namespace {

// GRAPH.DELETE of the page's graph, left by an earlier run or by this one; a graph that
// does not exist is fine.
tavlo_core::Task<void> drop_graph(std::string host, std::int64_t port) {
  auto store = tavlo_datastore::data_store::falkordb::FalkorDBDataStore::create(
      {.host = host, .port = port, .graph_name = "docs_page_falkordb"});
  try {
    co_await store->graph_handle()->delete_graph();
  } catch (const tavlo_datastore::net::RedisResponseError&) {
  }
  co_await store->close();
}

}  // namespace

TEST(Pages, FalkorDB) {
  auto url = tavlo_pages::server("FALKORDB_URL");
  if (!url) GTEST_SKIP() << "TAVLO_TEST_FALKORDB_URL is not set";
  const auto address = tavlo_datastore::net::RedisClientOptions::from_url(*url);
  tavlo_core::syncify(drop_graph(address.host, address.port));
  tavlo_core::syncify(page(address.host, address.port));
  tavlo_core::syncify(drop_graph(address.host, address.port));
}
