#pragma once
// What the two Neo4j graph stores (the capability of Neo4jDataStore and the older
// Neo4jGraphDataStore) share of their node upsert: the statement and the reading of its
// reply. Names go in by Cypher's quoting rule (core/filters/cypher.hpp).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/capabilities/cypher_schema_internal.hpp"
#include "tavlo_datastore/core/capabilities/graph_capability.hpp"

namespace tavlo_datastore::data_store::neo4j {

// MERGE (n:<label> {<key>: $identifier_value}) [SET n += $properties ]RETURN n, binding
// `properties` only when the map is not empty.
std::pair<std::string, boost::json::object> node_upsert_statement(core::capabilities::NodeParams p);
// The node the upsert returned (column "n", the map of its properties): its identifying
// property as id (else the value given), the label given as type, every other property
// as metadata; none without a row.
std::optional<tavlo_core::Node> upserted_node(const std::vector<core::capabilities::GraphRow>& rows,
                                              const core::capabilities::NodeParams& p);

// CREATE CONSTRAINT IF NOT EXISTS FOR (n:<label>) REQUIRE n.id IS UNIQUE: one node per
// id among the nodes of the label. MERGE on the label and the id then takes the
// constraint's lock, so two programs upserting one new id at once make one node.
std::string id_constraint_statement(const std::string& label);

// Before the upsert of `p`: when the node is identified by "id" (a record), the
// uniqueness constraint on the id of its label, made through `run` (the store's runner
// of a write) once per `made`. A refusal of the server (net::Neo4jError: nodes of the
// label that share an id, an index on the same property, no privilege to change the
// schema) is logged as one warning on the logger `logger_name`, naming the label, and
// the upserts of the label go on without it. A transient error of the server
// (Neo.TransientError.*: two programs making the constraint of one new label at once
// deadlock, a lock not had in time) runs the statement again, up to five times in all,
// after a short jittered wait that doubles (50 ms, then 100, 200, 400); the refusal of
// an equivalent constraint (Neo.ClientError.Schema.EquivalentSchemaRuleAlreadyExists:
// another program's was made first) counts as made. Other errors
// (a transient one still there at the fifth run, an unavailable server, a time-out, a
// cancellation) reach the caller, and a later upsert tries again.
tavlo_core::Task<void> ensure_id_constraint(core::capabilities::cypher_schema::MadeOnce& made,
                                            const core::capabilities::NodeParams& p,
                                            std::function<tavlo_core::Task<void>(std::string)> run,
                                            std::string logger_name);

// MATCH (a {<sk>: $node_source_value})<between>(b {<tk>: $node_target_value}) MERGE
// (a)-[r:<type>]->(b) [SET r += $properties ]RETURN type(r) AS rel_type, properties(r) AS
// rel_props, a.<sk> AS src_id, b.<tk> AS tgt_id, binding `properties` only when the map
// is not empty. `between` joins the two end-node patterns (", " or " MATCH ").
std::pair<std::string, boost::json::object> relationship_upsert_statement(core::capabilities::RelationshipParams p,
                                                                          std::string_view between);

// The deletes' statements, ending in "RETURN count(<counted>) AS deleted":
//   MATCH (n:<label> {<key>: $identifier_value}) DETACH DELETE n ...
//   MATCH (a {<sk>: $node_source_value})-[r:<type>]->(b {<tk>: $node_target_value}) DELETE r ...
// (an empty end-node key reads "name").
std::string node_delete_statement(const std::string& label, const std::string& identifier_key,
                                  std::string_view counted);
std::string relationship_delete_statement(std::string source_key, const std::string& relation,
                                          std::string target_key, std::string_view counted);

// The traversal's checks (empty node_properties, then a depth below 1:
// DatastoreValueError) and its statement with its parameters; `scoped_subquery` as
// for Neo4jGraphCapability::build_traverse_cypher_query.
std::pair<std::string, boost::json::object> traversal_statement(
    const boost::json::object& node_properties, const std::optional<std::vector<std::string>>& extracted_node_properties,
    const std::optional<std::vector<std::string>>& extracted_relationship_properties, std::int64_t depth,
    bool scoped_subquery = false);

// True when the server of this agent text ("Neo4j/5.26.18", "Neo4j/2025.10.1") reads
// subqueries with a variable scope, CALL (x) { ... } (Neo4j 5.23 on), and flags the
// importing form CALL { WITH x ... } as deprecated. Any other text: false.
bool takes_scoped_subqueries(std::string_view server_agent);

}  // namespace tavlo_datastore::data_store::neo4j
