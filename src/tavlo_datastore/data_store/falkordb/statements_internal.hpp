#pragma once
// What the two FalkorDB graph stores (the capability of FalkorDBDataStore and the older
// FalkorDBGraphDataStore) share: the runner of a statement with its error mapping, and
// the upserts' statements and replies. Each store keeps its own deletes and traversal
// entry points.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/capabilities/cypher_schema_internal.hpp"
#include "tavlo_datastore/core/capabilities/graph_capability.hpp"

namespace tavlo_datastore::net {
class FalkorDBGraph;
}

namespace tavlo_datastore::data_store::falkordb {

// Runs the statement as GRAPH.RO_QUERY (`read_only`) or GRAPH.QUERY and gives its rows
// as maps (FalkorDBGraphCapability::rows_from_result). The parameter writer's refusal
// (DatastoreValueError, nothing sent) and a cancellation pass unchanged; every other
// failure becomes DatastoreRuntimeError QUERY_FAILED_MESSAGE with it as the cause. A
// row whose length differs from the header's raises its own DatastoreRuntimeError:
// unchanged for the graph capability, as the cause of QUERY_FAILED_MESSAGE with
// `wrap_row_errors` (the older graph store, which wraps every failure of a query).
tavlo_core::Task<std::vector<core::capabilities::GraphRow>> execute_graph_query(
    std::shared_ptr<net::FalkorDBGraph> graph, std::string query, std::optional<boost::json::object> parameters,
    bool read_only, bool wrap_row_errors = false);

// MERGE (n:<label> {<key>: $id})[ SET n.<k> = $p_<k>, ...] RETURN n, after checking the
// label, the key and the properties' keys (DatastoreValueError, nothing built).
std::pair<std::string, boost::json::object> node_upsert_statement(const core::capabilities::NodeParams& p);
// The node the upsert returned: its first label as type (else the label given), its
// identifying property as id (else the value given), the other properties as
// metadata; none without a row or a node.
std::optional<tavlo_core::Node> upserted_node(const std::vector<core::capabilities::GraphRow>& rows,
                                              const core::capabilities::NodeParams& p);
// What one node per id and one relationship per type need before the first upsert of
// a label or a type, made once per `made`. FalkorDB runs the writes on a graph one at
// a time, so MERGE finds what an earlier write made; but a statement that names a label
// or a relationship type the graph does not have yet matches nothing of it, even when
// another write made it in the meantime, and two such MERGEs each create their node or
// relationship. So the name is made first, and nothing else:
// - a label: a look at the graph's indexes (CALL db.indexes(), once per label and
//   identifying property), then CREATE (x:<label>) DELETE x. Where an exact-match
//   index covers the label's identifying property (made by someone else: the store
//   makes none), FalkorDB leaves out of it every text longer than 4,096 bytes or
//   holding the byte 0x01: a node upserted with such a value could not be found by it,
//   and a uniqueness constraint over the index stops the server. So under such an
//   index ensure_node_label refuses those values with DatastoreValueError, before
//   anything that changes the graph is sent. An index made after the look is not seen;
// - a relationship: CREATE (x)-[r:<type>]->(x) DELETE r, x.
// A refusal of the server (an error reply) of either is logged as one warning naming
// the name (a server that cannot list its indexes shows none). Warnings go to the
// logger `logger_name`. Before anything is sent the upsert's `parameters` are written
// once, so that a value the writer refuses (DatastoreValueError) leaves the graph as it
// was. A cancellation passes; any other failure (a lost connection, a time-out) becomes
// DatastoreRuntimeError QUERY_FAILED_MESSAGE with it as the cause, and a later upsert
// tries again.
tavlo_core::Task<void> ensure_node_label(core::capabilities::cypher_schema::MadeOnce& made,
                                         std::shared_ptr<net::FalkorDBGraph> graph,
                                         const core::capabilities::NodeParams& p,
                                         const boost::json::object& parameters, std::string logger_name);
tavlo_core::Task<void> ensure_relationship_type(core::capabilities::cypher_schema::MadeOnce& made,
                                                std::shared_ptr<net::FalkorDBGraph> graph, std::string type,
                                                const boost::json::object& parameters, std::string logger_name);

// MATCH (a {<sk>: $src}), (b {<tk>: $dst})\nMERGE (a)-[r:<rel>]->(b)[ SET r.<k> = $p_<k>,
// ...] RETURN ..., after checking the keys, the type and the properties' keys.
std::pair<std::string, boost::json::object> relationship_upsert_statement(
    const core::capabilities::RelationshipParams& p);

// The traversal's checks (empty node_properties, a depth below 1, then every name that
// is no identifier: DatastoreValueError) and its statement with its parameters.
std::pair<std::string, boost::json::object> traversal_statement(
    const boost::json::object& node_properties, const std::optional<std::vector<std::string>>& extracted_node_properties,
    const std::optional<std::vector<std::string>>& extracted_relationship_properties, std::int64_t depth);

}  // namespace tavlo_datastore::data_store::falkordb
