#pragma once
// Neo4jGraphDataStore: the older graph store on a Neo4j server (BaseGraphDataStore).
//
//   auto store = Neo4jGraphDataStore::create({.uri = "bolt://127.0.0.1:7687", .user = "neo4j",
//                                             .password = secret});
//   std::optional<Node> stored = co_await store->upsert_node(node);
//   TraverseGraphArgs walk{.node_properties = {{"name", "John Doe"}}, .depth = 2};
//   auto [nodes, relationships] = co_await store->traverse_graph(walk);
//
// The store owns one Bolt client (its "driver", net/bolt.hpp), made without contacting
// the server and closed by close(). Every statement, the traversal's included, goes
// through query(): one auto-commit RUN and PULL on a pooled connection (a session per
// attempt) on the server's default database, under the store's retry policy. Rows come
// back as maps from column to value; a node value becomes the map of its properties.
//
// One node per id: the first upsert of a record (Node, identified by "id") under a label
// makes a uniqueness constraint on the id of that label, CREATE CONSTRAINT IF NOT EXISTS
// FOR (n:<label>) REQUIRE n.id IS UNIQUE, once per store (data_store/neo4j/
// statements_internal.hpp); the MERGE then takes the constraint's lock, so two programs
// upserting one new id at once make one node. A constraint the server refuses (nodes of
// the label that share an id, an index on the property, no privilege) is logged once as
// a warning naming the label (logger NEO4J_GRAPH_DATA_STORE_LOGGER_NAME) and the upserts
// go on without it. The relationship MERGE locks its two end nodes: two programs
// upserting one relationship at once make one, and one of them may get the transient
// Neo.TransientError.Transaction.DeadlockDetected, which a retry policy that retries
// Neo4jError codes "Neo.TransientError.*" takes care of (the default one does not).
//
// Statements (values always bound as parameters):
//   upsert_node          [CREATE CONSTRAINT IF NOT EXISTS FOR (n:<label>) REQUIRE n.id IS
//                        UNIQUE, before the first upsert of a record under the label]
//                        MERGE (n:<label> {<key>: $identifier_value}) [SET n += $properties ]RETURN n
//   upsert_relationship  MATCH (a {<sk>: $node_source_value}), (b {<tk>: $node_target_value})
//                        MERGE (a)-[r:<type>]->(b) [SET r += $properties ]RETURN type(r) AS rel_type,
//                        properties(r) AS rel_props, a.<sk> AS src_id, b.<tk> AS tgt_id
//   delete_node          MATCH (n:<label> {<key>: $identifier_value}) DETACH DELETE n
//                        RETURN count(n) AS deleted
//   delete_relationship  MATCH (a {<sk>: $node_source_value})-[r:<type>]->(b {<tk>:
//                        $node_target_value}) DELETE r RETURN count(r) AS deleted
//                        (an empty key reads "name")
// Labels, keys, relationship types and the traversal's property names are written by
// Cypher's quoting rule (core/filters/cypher.hpp): identifiers bare, so the texts above
// stand; any other name between backticks with backticks doubled; an empty name or one
// holding a control character or a backslash raises DatastoreValueError before anything
// is sent. No name can end its quoted part or change the statement.
//
// The traversal (traverse_graph) is one statement: the start nodes, and per start node
// a sub-query over the undirected paths of 1 to `depth` relationships that collects the
// distinct reached nodes and relationships; the rows of several start nodes are merged
// on the client, each id once (the first map wins), start nodes included. The sub-query
// takes its variable scope, CALL (start) { ... }, on a server from Neo4j 5.23 on (its
// version read from the login's answer), and the importing form CALL { WITH start ... }
// on older ones, which cannot parse the other; both give the same rows. Ids are the
// server's integer ids (id()), which callers may hold and compare: elementId() would
// give texts instead.
//
// Failures: the resolvers' and the names' DatastoreValueError, and the traversal's
// refusals, before anything is sent; every error of the driver and the server
// (net::Neo4jError, net::ServiceUnavailable, net::BoltTimeoutError, ...) passes
// unchanged once the retry policy gives up. The default policy retries
// ServiceUnavailable that is no time-out, three times, 0.5 to 5.0 s apart; a caller's
// policy replaces it whole. Every wait is bounded by the driver's time-outs.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/graph_data_store/graph_data_store.hpp"

namespace tavlo_datastore::net {
class BoltClient;
}
namespace tavlo_datastore::core::capabilities::cypher_schema {
class MadeOnce;
}

namespace tavlo_datastore::graph_data_store {

inline constexpr std::int64_t NEO4J_DEFAULT_MAX_CONNECTION_POOL_SIZE = 100;
// The logger of the store's warnings.
inline constexpr std::string_view NEO4J_GRAPH_DATA_STORE_LOGGER_NAME =
    "tavlo_datastore.graph_data_store.neo4j_graph_data_store";

// The driver's further options (seconds for the time-outs; none: the driver's
// defaults, see net::BoltClientOptions). A typed struct: no option can repeat the
// authentication or the pool size.
struct Neo4jDriverOptions {
  std::optional<double> connection_timeout{};
  std::optional<double> connection_acquisition_timeout{};
  std::optional<double> read_timeout{};
  std::optional<std::string> trusted_certificates{};
  std::optional<std::string> user_agent{};
};

struct Neo4jGraphDataStoreArgs {
  // bolt://, bolt+s://, bolt+ssc:// or neo4j:// (and +s, +ssc) with host and port.
  std::string uri{};
  // Basic authentication.
  std::string user{};
  std::string password{};
  // The most connections the driver keeps at once.
  std::int64_t max_connection_pool_size = NEO4J_DEFAULT_MAX_CONNECTION_POOL_SIZE;
  // The retry policy of every statement; none: the default above.
  std::optional<tavlo_core::RetryConfig> retry_config{};
  Neo4jDriverOptions driver_options{};
};

class Neo4jGraphDataStore : public BaseGraphDataStore {
  struct Key {
    explicit Key() = default;
  };

 public:
  using Args = Neo4jGraphDataStoreArgs;

  // Makes the driver (no connection yet). A URI, pool size or time-out the driver
  // cannot use raises tavlo_core::ValueError.
  static std::shared_ptr<Neo4jGraphDataStore> create(Args args);
  Neo4jGraphDataStore(Key, Args args);

  const std::shared_ptr<net::BoltClient>& driver() const noexcept { return driver_; }
  const tavlo_core::RetryConfig& retry_config() const noexcept { return retry_config_; }

  using BaseGraphDataStore::upsert_node;
  using BaseGraphDataStore::upsert_relationship;

  // The node as stored after the statement (its identifying property as id, the label
  // as type, every other property as metadata); none when no row came back.
  Task<std::optional<Node>> upsert_node(UpsertNodeArgs args) override;
  // The relationship of the first row; none when an end node is missing (nothing is
  // written).
  Task<std::optional<Edge>> upsert_relationship(UpsertRelationshipArgs args) override;
  Task<bool> delete_node(std::string label, std::string identifier_key, std::string identifier_value) override;
  Task<bool> delete_relationship(std::string node_source_key, std::string node_source_value, std::string relation,
                                 std::string node_target_key, std::string node_target_value) override;
  // Any statement with its parameters (none: an empty map); every row, in order.
  Task<std::vector<boost::json::object>> query(std::string query,
                                               std::optional<boost::json::object> parameters = std::nullopt) override;
  // DatastoreValueError "node_properties cannot be empty. Check the input and retry.",
  // then "depth must be at least 1. Correct the value and retry.", before anything is
  // sent.
  Task<TraversalResult> traverse_graph(TraverseGraphArgs args) override;
  // Closes the driver; a later statement raises net::DriverClosedError.
  Task<void> close() override;

  // The traversal's steps. The conditions "start.<name> = $start_prop_<i>" joined with
  // " AND ", and their parameters.
  static std::pair<std::string, boost::json::object> build_where_clause_and_params(
      const boost::json::object& node_properties);
  // (node selection, start-node selection, relationship selection).
  static std::tuple<std::string, std::string, std::string> build_properties_selection(
      const std::optional<std::vector<std::string>>& extracted_node_properties,
      const std::optional<std::vector<std::string>>& extracted_relationship_properties);
  // With `scoped_subquery` the sub-query names `start` in a variable scope, CALL (start)
  // { ... }, instead of importing it (CALL { WITH start ... }), as
  // data_store::neo4j::Neo4jGraphCapability::build_traverse_cypher_query.
  static std::string build_cypher_query(const std::string& where_clause, const std::string& start_props_selection,
                                        const std::string& node_props_selection,
                                        const std::string& rel_props_selection, std::int64_t depth,
                                        bool scoped_subquery = false);
  // Merges the rows (startNode, nodes, relationships), each id once, in order.
  static TraversalResult process_and_deduplicate_results(std::vector<boost::json::object> results);

 private:
  std::shared_ptr<net::BoltClient> driver_;
  tavlo_core::RetryConfig retry_config_;
  // The labels whose id constraint was made (or found impossible).
  std::shared_ptr<core::capabilities::cypher_schema::MadeOnce> made_;
};

}  // namespace tavlo_datastore::graph_data_store
