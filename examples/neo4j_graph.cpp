// Neo4j example: a small knowledge graph in a Neo4jDataStore, read back by Cypher and
// by a traversal.
//
//   example_neo4j_graph [URI [GRAPH]]
//
// URI is bolt://host:port (or neo4j://, +s, +ssc); without one the example reads the
// environment variable NEO4J_URL. The login is read from NEO4J_USER (default "neo4j")
// and NEO4J_PASSWORD (default empty): a server that runs without authentication
// accepts any. Every node the example writes carries the property "graph" = GRAPH
// (default "tavlo_example"); the example deletes those nodes first and last.
//
// It upserts people, a company and a city with their relationships, reads them with a
// parameterised statement, walks the graph from one person and maps the traversal's
// server ids back to the nodes' own ids. It exits with 1 when the store answers other
// than expected.

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

// docs:begin setup
#include <map>

#include <boost/json/serialize.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/schema.hpp"  // Node, Edge
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/neo4j.hpp"

namespace F = tavlo_datastore::core::filters;
using tavlo_core::Edge;
using tavlo_core::Node;
using tavlo_core::Task;
using tavlo_datastore::core::capabilities::UpsertNodeArgs;
using tavlo_datastore::core::capabilities::UpsertRelationshipArgs;
// docs:end setup

#include "example_support.hpp"

using tavlo_example::expect;

namespace {

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

// "a,b,c" of sorted texts.
std::string joined(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

}  // namespace

Task<void> run(std::string uri, std::string graph) {
  // docs:begin store
  using tavlo_datastore::data_store::neo4j::Neo4jDataStore;
  // Basic authentication: the user and password of your server (a server that runs
  // without authentication, as the test server does, accepts any, e.g. "neo4j" and "").
  auto store = Neo4jDataStore::create(
      {.uri = uri, .user = env_or("NEO4J_USER", "neo4j"), .password = env_or("NEO4J_PASSWORD", "")});
  store->with_graph();
  // docs:end store
  boost::json::object mine{{"graph", graph}};
  co_await store->graph()->delete_nodes(mine);

  // docs:begin build
  // A node is written under its type as label, found again by its property "id";
  // its metadata become further properties.
  std::vector<Node> nodes = {
      {.id = "ana", .type = "Person", .metadata = {{"graph", graph}, {"role", "engineer"}}},
      {.id = "bo", .type = "Person", .metadata = {{"graph", graph}, {"role", "designer"}}},
      {.id = "cy", .type = "Person", .metadata = {{"graph", graph}, {"role", "baker"}}},
      {.id = "acme", .type = "Company", .metadata = {{"graph", graph}}},
      {.id = "oslo", .type = "City", .metadata = {{"graph", graph}}},
  };
  for (Node& node : nodes) {
    UpsertNodeArgs args{.node = std::move(node)};
    co_await store->graph()->upsert_node(std::move(args));
  }
  // A relationship joins the nodes whose "id" are source_id and target_id (nothing is
  // written when one is missing).
  std::vector<Edge> edges = {
      {.type = "WORKS_AT", .source_id = "ana", .target_id = "acme", .metadata = {{"since", 2021}}},
      {.type = "WORKS_AT", .source_id = "bo", .target_id = "acme", .metadata = {{"since", 2023}}},
      {.type = "LOCATED_IN", .source_id = "acme", .target_id = "oslo"},
      {.type = "LIVES_IN", .source_id = "cy", .target_id = "oslo"},
  };
  for (Edge& edge : edges) {
    UpsertRelationshipArgs args{.edge = std::move(edge)};
    co_await store->graph()->upsert_relationship(std::move(args));
  }
  // docs:end build

  // docs:begin read
  // retrieve: a read-only statement with parameters; one map per row, keyed by the
  // RETURN names (at most 100 rows unless retrieve(q, params, max_results, timeout)
  // says otherwise).
  boost::json::object params{{"company", "acme"}, {"graph", graph}};
  std::vector<boost::json::object> rows = co_await store->graph()->retrieve(
      "MATCH (p:Person {graph: $graph})-[w:WORKS_AT]->(:Company {id: $company}) "
      "RETURN p.id AS person, w.since AS since ORDER BY since",
      params);
  std::vector<std::string> staff;
  for (const auto& row : rows) staff.push_back(std::string(row.at("person").as_string()));
  expect("acme's staff", joined(staff), "ana,bo");
  expect("ana since", boost::json::serialize(rows.at(0).at("since")), "2021");
  // get_size: the nodes plus the relationships (with a filter on node properties: the
  // matching nodes plus the relationships whose two ends both match).
  expect("nodes and relationships", std::to_string(co_await store->get_size(F::eq("graph", boost::json::string(graph)))), "9");
  // docs:end read

  // docs:begin traverse
  // traverse_graph: the nodes and relationships within `depth` hops (either direction)
  // of the nodes whose properties equal node_properties. Node maps are {"id",
  // "labels", "properties"}, relationship maps {"id", "type", "start_node",
  // "end_node", "properties"}; "id", "start_node" and "end_node" are the server's
  // internal ids, and a node's own id is its property "id".
  using tavlo_datastore::data_store::neo4j::TraverseGraphArgs;
  boost::json::object start{{"id", "ana"}, {"graph", graph}};
  TraverseGraphArgs walk{.node_properties = std::move(start), .depth = 2};
  auto [reached, relationships] = co_await store->graph()->traverse_graph(std::move(walk));

  std::map<std::string, std::string> own_id;  // server id (as JSON text) -> "id" property
  std::vector<std::string> people_and_places;
  for (const boost::json::object& node : reached) {
    std::string id(node.at("properties").at("id").as_string());
    own_id[boost::json::serialize(node.at("id"))] = id;
    people_and_places.push_back(id);
  }
  std::vector<std::string> links;
  for (const boost::json::object& r : relationships) {
    links.push_back(own_id.at(boost::json::serialize(r.at("start_node"))) + "-" +
                    std::string(r.at("type").as_string()) + "->" +
                    own_id.at(boost::json::serialize(r.at("end_node"))));
  }
  // Two hops from ana: acme, then bo and oslo; cy is three hops away.
  expect("nodes within two hops", joined(people_and_places), "acme,ana,bo,oslo");
  expect("relationships", joined(links), "acme-LOCATED_IN->oslo,ana-WORKS_AT->acme,bo-WORKS_AT->acme");
  // docs:end traverse

  expect("deleted", std::to_string(co_await store->graph()->delete_nodes(mine)), "5");
  co_await store->close();
}

int main(int argc, char** argv) {
  return tavlo_example::run_example(argc, argv, "NEO4J_URL", "tavlo_example", "bolt://host:port [graph]", run);
}
