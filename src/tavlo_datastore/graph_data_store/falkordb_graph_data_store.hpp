#pragma once
// FalkorDBGraphDataStore: the older graph store on one graph of a FalkorDB server
// (BaseGraphDataStore), Cypher over the Redis protocol.
//
//   auto store = FalkorDBGraphDataStore::create({.host = "127.0.0.1", .port = 6379,
//                                                .graph_name = "social"});
//   std::optional<Node> stored = co_await store->upsert_node(node);
//
// The store holds a connection pool (the RESP client, at most `max_connections`
// connections; a statement that finds none free waits without a time limit), the
// FalkorDB client over it and the handle of its graph. Every statement goes through
// execute_query as one GRAPH.QUERY; nothing is retried, no time-out is set unless the
// client options give one.
//
// One node per id and one relationship per type: before the first upsert of a label or
// a relationship type the store makes it in the graph, once per store, so that two
// programs upserting one new node or relationship at once make one
// (data_store/falkordb/statements_internal.hpp, ensure_node_label and
// ensure_relationship_type). The store makes no index and no constraint. Where an
// exact-match index on a label's identifying property stands when the store first
// upserts the label, values that FalkorDB leaves out of such an index (texts longer
// than 4,096 bytes or holding the byte 0x01) are refused with DatastoreValueError,
// nothing sent. What the server refuses is logged once as a warning naming the label
// or type (logger FALKORDB_GRAPH_DATA_STORE_LOGGER_NAME), and the upserts go on.
//
// Names. Labels, relationship types and property keys are written into the statements
// only after validate_cypher_identifier accepted them (^[A-Za-z_][A-Za-z0-9_]*$ over
// the whole text; DatastoreValueError "Invalid <kind>: <name>. Correct the value and
// retry." otherwise, nothing sent). Values reach the server only as parameters, in the
// statement's "CYPHER name=value ..." prefix, whose writer (net/falkordb.hpp) escapes
// texts and refuses what it cannot write faithfully (a non-finite number, ...) with
// DatastoreValueError, nothing sent.
//
// Statements:
//   upsert_node          [first upsert of a label: CALL db.indexes() ... (an exact-match
//                        index on the key), then CREATE (x:<label>) DELETE x]
//                        MERGE (n:<label> {<key>: $id})[ SET n.<k> = $p_<k>, ...] RETURN n
//   upsert_relationship  [first upsert of a type: CREATE (x)-[r:<type>]->(x) DELETE r, x]
//                        MATCH (a {<sk>: $src}), (b {<tk>: $dst})
//                        MERGE (a)-[r:<type>]->(b)[ SET r.<k> = $p_<k>, ...] RETURN type(r) AS
//                        rel_type, properties(r) AS rel_props, a.<sk> AS src_id, b.<tk> AS tgt_id
//   delete_node          MATCH (n:<label> {<key>: $id}) DETACH DELETE n RETURN count(n) AS deleted
//   delete_relationship  MATCH (a {<sk>: $src})-[r:<type>]->(b {<tk>: $dst})
//                        DELETE r
//                        RETURN count(r) AS deleted          (an empty key is refused)
//   traverse_graph       one row per relationship of every path of 1 to depth hops from
//                        the start nodes; grouped on the client, each id once. A start
//                        node is listed only when a path returns to it.
//
// Failures of a statement (the client's, the server's, an unreadable reply) become
// DatastoreRuntimeError "FalkorDB query failed. Check the datastore connection and
// configuration, then retry." with the failure as the cause; a cancellation passes
// unchanged.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/falkordb/graph.hpp"
#include "tavlo_datastore/graph_data_store/graph_data_store.hpp"

namespace tavlo_datastore::net {
class RedisClient;
class FalkorDBClient;
class FalkorDBGraph;
}  // namespace tavlo_datastore::net
namespace tavlo_datastore::core::capabilities::cypher_schema {
class MadeOnce;
}

namespace tavlo_datastore::graph_data_store {

// The identifier check and its kinds, shared with the FalkorDB store's graph capability.
using data_store::falkordb::CypherIdentifierKind;
using data_store::falkordb::QUERY_FAILED_MESSAGE;
using data_store::falkordb::validate_cypher_identifier;
using data_store::falkordb::validate_property_keys;
using data_store::falkordb::VALID_CYPHER_IDENT_PATTERN;

inline constexpr std::int64_t FALKORDB_DEFAULT_MAX_CONNECTIONS = 16;
// The logger of the store's warnings.
inline constexpr std::string_view FALKORDB_GRAPH_DATA_STORE_LOGGER_NAME =
    "tavlo_datastore.graph_data_store.falkordb_graph_data_store";

struct FalkorDBGraphDataStoreArgs {
  std::string host{};
  std::int64_t port = 0;
  std::string graph_name{};
  // None: no login.
  std::optional<std::string> password{};
  // Kept for the callers that pass it: replies are always decoded to UTF-8 texts.
  bool decode_responses = true;
  std::int64_t max_connections = FALKORDB_DEFAULT_MAX_CONNECTIONS;
  // Further options for the FalkorDB client: "socket_timeout" (seconds, or none: no
  // limit on a statement's round trip), "socket_connect_timeout" (seconds; none: 10)
  // and "username". Any other name, "connection_pool" included, raises
  // tavlo_core::TypeError.
  boost::json::object kwargs{};
};

class FalkorDBGraphDataStore : public BaseGraphDataStore {
  struct Key {
    explicit Key() = default;
  };

 public:
  using Args = FalkorDBGraphDataStoreArgs;

  // Makes the pool, the client and the graph handle; sends nothing. tavlo_core::TypeError
  // for an unknown client option, tavlo_core::ValueError for fewer than one connection.
  static std::shared_ptr<FalkorDBGraphDataStore> create(Args args);
  FalkorDBGraphDataStore(Key, Args args);

  const std::shared_ptr<net::RedisClient>& pool() const noexcept { return pool_; }
  const std::shared_ptr<net::FalkorDBClient>& db() const noexcept { return db_; }
  const std::shared_ptr<net::FalkorDBGraph>& graph() const noexcept { return graph_; }
  const std::string& graph_name() const noexcept { return graph_name_; }

  // The query routine: GRAPH.QUERY of the text with the parameters (none: an empty
  // map); the rows as maps (data_store::falkordb::FalkorDBGraphCapability::rows_from_result:
  // copies of rows that are maps, else keyed by the header's column names, else by
  // position "0", "1", ...). Every failure, a row whose length differs from the
  // header's included, becomes DatastoreRuntimeError "FalkorDB query failed. ..." with
  // the failure as its cause.
  Task<std::vector<boost::json::object>> execute_query(std::string query,
                                                       std::optional<boost::json::object> parameters = std::nullopt);

  using BaseGraphDataStore::upsert_node;
  using BaseGraphDataStore::upsert_relationship;

  // The node as stored: its first label as type (else the label given), its identifying
  // property as id, every other property as metadata; none without a node in the reply.
  Task<std::optional<Node>> upsert_node(UpsertNodeArgs args) override;
  // The relationship of the first row; none when an end node is missing.
  Task<std::optional<Edge>> upsert_relationship(UpsertRelationshipArgs args) override;
  Task<bool> delete_node(std::string label, std::string identifier_key, std::string identifier_value) override;
  Task<bool> delete_relationship(std::string node_source_key, std::string node_source_value, std::string relation,
                                 std::string node_target_key, std::string node_target_value) override;
  // execute_query with the same arguments; the text may read or write.
  Task<std::vector<boost::json::object>> query(std::string query,
                                               std::optional<boost::json::object> parameters = std::nullopt) override;
  // DatastoreValueError for empty node_properties, then a depth below 1, then the first
  // name of node_properties, extracted_node_properties and
  // extracted_relationship_properties that is no identifier, before anything is sent.
  // node_properties is the statement's parameter map (each name its own parameter).
  Task<TraversalResult> traverse_graph(TraverseGraphArgs args) override;
  // Closes the pool's connections; the client and the graph handle are not closed
  // apart. A later statement opens a new connection.
  Task<void> close() override;

 private:
  std::shared_ptr<net::RedisClient> pool_;
  std::shared_ptr<net::FalkorDBClient> db_;
  std::shared_ptr<net::FalkorDBGraph> graph_;
  std::string graph_name_;
  // The labels and relationship types made before their first upsert.
  std::shared_ptr<core::capabilities::cypher_schema::MadeOnce> made_;
};

}  // namespace tavlo_datastore::graph_data_store
