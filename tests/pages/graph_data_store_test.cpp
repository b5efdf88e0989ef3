// The code of docs/stores/graph_data_store.md, run as the page shows it: each store's
// blocks against its test server (NebulaGraph's only where one is named, see
// pages/nebula_space.hpp).

// docs:begin setup
#include "tavlo_datastore/graph_data_store/falkordb_graph_data_store.hpp"
#include "tavlo_datastore/graph_data_store/nebula_graph_data_store.hpp"
#include "tavlo_datastore/graph_data_store/neo4j_graph_data_store.hpp"

using namespace tavlo_datastore::graph_data_store;
// docs:end setup

#include <algorithm>

#include <boost/json/serialize.hpp>

#include "pages/page_support.hpp"

namespace {

// The ids of rows that carry them in the column `column`, sorted: "ana,bo".
std::string ids_of(const std::vector<boost::json::object>& rows, std::string_view column) {
  std::vector<std::string> ids;
  for (const auto& row : rows) ids.emplace_back(row.at(column).as_string());
  std::sort(ids.begin(), ids.end());
  std::string out;
  for (const auto& id : ids) out += (out.empty() ? "" : ",") + id;
  return out;
}

tavlo_core::Task<void> neo4j_page(std::string url, std::string secret) {
  // docs:begin operations
  auto store = Neo4jGraphDataStore::create({.uri = url, .user = "neo4j", .password = secret});
  Node ana{.id = "ana", .type = "Person", .metadata = {{"age", 41}}};
  std::optional<Node> stored = co_await store->upsert_node(std::move(ana));   // as stored
  Node bo{.id = "bo", .type = "Person"};
  co_await store->upsert_node(std::move(bo));
  Edge knows{.type = "KNOWS", .source_id = "ana", .target_id = "bo"};
  std::optional<Edge> edge = co_await store->upsert_relationship(std::move(knows));
  boost::json::object params{{"age", 30}};
  std::vector<boost::json::object> rows = co_await store->query("MATCH (p:Person) WHERE p.age > $age RETURN p.id AS id", params);
  TraverseGraphArgs walk{.node_properties = {{"id", "ana"}}, .depth = 2};
  auto [nodes, relationships] = co_await store->traverse_graph(std::move(walk));
  bool gone = co_await store->delete_relationship("id", "ana", "KNOWS", "id", "bo");
  co_await store->close();
  // docs:end operations

  tavlo_pages::expect("stored node", stored ? stored->id + " " + stored->type : "none", "ana Person");
  tavlo_pages::expect("its metadata", stored ? boost::json::serialize(stored->metadata) : "none", R"({"age":41})");
  tavlo_pages::expect("stored relationship",
                      edge ? edge->source_id + "-" + edge->type + "->" + edge->target_id : "none", "ana-KNOWS->bo");
  tavlo_pages::expect("older than 30", ids_of(rows, "id"), "ana");
  std::vector<boost::json::object> reached;
  for (const auto& node : nodes) reached.push_back(node.at("properties").as_object());
  tavlo_pages::expect("nodes within two hops", ids_of(reached, "id"), "ana,bo");
  tavlo_pages::expect("relationships within two hops", std::to_string(relationships.size()), "1");
  tavlo_pages::expect("relationship type", relationships.empty() ? "none" : std::string(relationships.front().at("type").as_string()), "KNOWS");
  tavlo_pages::expect("relationship deleted", gone ? "yes" : "no", "yes");
}

tavlo_core::Task<void> falkordb_page(std::string host, std::int64_t port) {
  // docs:begin falkordb
  auto falkordb = FalkorDBGraphDataStore::create(
      {.host = host, .port = port, .graph_name = "docs_page_graph_data_store"});
  // docs:end falkordb

  // The store is bound to its graph: a node upserted through it is found there.
  tavlo_core::Node cy{.id = "cy", .type = "Person"};
  co_await falkordb->upsert_node(std::move(cy));
  auto rows = co_await falkordb->query("MATCH (p:Person) RETURN p.id AS id");
  tavlo_pages::expect("the graph's nodes", ids_of(rows, "id"), "cy");
  co_await falkordb->close();
}

tavlo_core::Task<void> nebula_page(std::string host, std::int64_t port, std::string secret) {
  // docs:begin nebula
  auto nebula = NebulaGraphDataStore::create(
      {.url = host, .port = port, .user = "root", .password = secret, .space = "docs_page_graph_data_store"});
  std::vector<boost::json::object> people = co_await nebula->get_nodes("Person");
  std::vector<boost::json::object> edges = co_await nebula->get_relationships("ana", "KNOWS");
  // docs:end nebula

  tavlo_pages::expect("people", std::to_string(people.size()), "2");
  tavlo_pages::expect("ana's KNOWS edges", std::to_string(edges.size()), "1");
  co_await nebula->close();
}

}  // namespace

#include "integration/neo4j/neo4j_support.hpp"
#include "pages/nebula_space.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/net/falkordb.hpp"
#include "tavlo_datastore/net/redis.hpp"

namespace {

namespace gds = tavlo_datastore::graph_data_store;

// The page's nodes on the Neo4j server, left by an earlier run or by this one.
tavlo_core::Task<void> remove_neo4j_people(std::string url) {
  auto store = gds::Neo4jGraphDataStore::create({.uri = url, .user = "neo4j", .password = ""});
  co_await store->query("MATCH (p:Person) WHERE p.id IN ['ana', 'bo'] DETACH DELETE p");
  co_await store->close();
}

// GRAPH.DELETE of the page's FalkorDB graph; a graph that does not exist is fine.
tavlo_core::Task<void> drop_falkordb_graph(std::string host, std::int64_t port) {
  auto store = gds::FalkorDBGraphDataStore::create({.host = host, .port = port, .graph_name = "docs_page_graph_data_store"});
  try {
    co_await store->graph()->delete_graph();
  } catch (const tavlo_datastore::net::RedisResponseError&) {
  }
  co_await store->close();
}

// The vertices and the edge the Nebula block reads (removed first, as left by an earlier
// run), or their removal alone.
tavlo_core::Task<void> nebula_people(tavlo_pages::NebulaServer server, bool write) {
  auto store = gds::NebulaGraphDataStore::create({.url = server.host, .port = server.port, .user = "root",
                                                  .password = server.secret, .space = "docs_page_graph_data_store"});
  co_await store->delete_node("Person", "id", "ana");
  co_await store->delete_node("Person", "id", "bo");
  if (write) {
    gds::Node ana{.id = "ana", .type = "Person"};
    co_await store->upsert_node(std::move(ana));
    gds::Node bo{.id = "bo", .type = "Person"};
    co_await store->upsert_node(std::move(bo));
    gds::Edge knows{.type = "KNOWS", .source_id = "ana", .target_id = "bo"};
    co_await store->upsert_relationship(std::move(knows));
  }
  co_await store->close();
}

}  // namespace

TEST(Pages, GraphDataStoreNeo4j) {
  auto url = tavlo_pages::server("NEO4J_URL");
  if (!url) GTEST_SKIP() << "TAVLO_TEST_NEO4J_URL is not set";
  // The Neo4j tests clear the one database and count it: the page's code waits its turn.
  neo4j_test::ServerLock lock(*url);
  tavlo_core::syncify(remove_neo4j_people(*url));
  tavlo_core::syncify(neo4j_page(*url, "not-checked-by-the-test-server"));
  tavlo_core::syncify(remove_neo4j_people(*url));
}

TEST(Pages, GraphDataStoreFalkorDB) {
  auto url = tavlo_pages::server("FALKORDB_URL");
  if (!url) GTEST_SKIP() << "TAVLO_TEST_FALKORDB_URL is not set";
  const auto address = tavlo_datastore::net::RedisClientOptions::from_url(*url);
  tavlo_core::syncify(drop_falkordb_graph(address.host, address.port));
  tavlo_core::syncify(falkordb_page(address.host, address.port));
  tavlo_core::syncify(drop_falkordb_graph(address.host, address.port));
}

TEST(Pages, GraphDataStoreNebula) {
  auto nebula = tavlo_pages::nebula_server();
  if (!nebula) GTEST_SKIP() << "TAVLO_TEST_NEBULA_URL is not set";
  tavlo_pages::make_nebula_space(*nebula, "docs_page_graph_data_store");
  tavlo_core::syncify(nebula_people(*nebula, true));
  tavlo_core::syncify(nebula_page(nebula->host, nebula->port, nebula->secret));
  tavlo_core::syncify(nebula_people(*nebula, false));
}
