#pragma once
// Neo4jAgenticGraphCapability: read-only exploration of a Neo4j graph by an agent.
// Each search composes one fixed Cypher statement (search_relationship one per type
// found), hands it with its parameters to a read function, and turns the rows into
// Node or Triplet records. The Neo4j graph capability builds one over its own
// read-only retrieve (row cap 100, read transaction with a 60-second time-out).
//
// Names written into the statements (node labels, relationship types, type names
// read from the graph) are quoted by Cypher's rules (core/filters/cypher.hpp); the
// texts, identifiers and limits are bound parameters. `search_autocomplete` takes a
// pattern and a variable from the caller: the variable must be a plain identifier and
// the pattern must be pattern syntax alone (see search_autocomplete), so no caller
// text can add a clause, a call or a subquery to the statement.
//
// Undirected searches (get_neighborhood, search_rel_of_node with BOTH) report each
// relationship once, from its stored start node to its stored end node.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/capabilities/agentic_graph_capability.hpp"
#include "tavlo_datastore/core/capabilities/graph_capability.hpp"

namespace tavlo_datastore::data_store::neo4j {

using core::capabilities::ConstrainedSearchResult;
using core::capabilities::GetNeighborhoodArgs;
using core::capabilities::GraphRow;
using core::capabilities::RelationshipDirection;
using core::capabilities::SearchAutocompleteArgs;
using core::capabilities::SearchConstrainedArgs;
using core::capabilities::SearchNodeArgs;
using core::capabilities::SearchPosition;
using core::capabilities::SearchRelationshipArgs;
using core::capabilities::SearchRelOfNodeArgs;
using core::capabilities::SearchTargetOfRelArgs;
using core::capabilities::Triplet;
using tavlo_core::Edge;
using tavlo_core::Node;
using tavlo_core::Task;

// The read function: a statement and its parameters in, the rows out.
using RetrieveFunction = std::function<Task<std::vector<GraphRow>>(std::string, boost::json::object)>;

inline constexpr std::string_view NEIGHBORHOOD_CONSTRAINT_MESSAGE =
    "At least one of node_id, relationship_type, or target_node_id must be provided. Provide the missing value "
    "and retry.";

class Neo4jAgenticGraphCapability : public core::capabilities::BaseAgenticGraphCapability {
 public:
  // Keeps the read function; no input or output.
  explicit Neo4jAgenticGraphCapability(RetrieveFunction retrieve);

  // Triplets around the given node, relationship type and/or target (at least one;
  // DatastoreValueError otherwise), each relationship once.
  Task<std::vector<Triplet>> get_neighborhood(GetNeighborhoodArgs args) override;
  Task<std::vector<Node>> search_node(SearchNodeArgs args) override;
  // At most one triplet per relationship type whose name contains the query.
  Task<std::vector<Triplet>> search_relationship(SearchRelationshipArgs args) override;
  Task<std::vector<Triplet>> search_rel_of_node(SearchRelOfNodeArgs args) override;
  Task<std::vector<Node>> search_target_of_rel(SearchTargetOfRelArgs args) override;
  // `search_var` must match ^[A-Za-z_][A-Za-z0-9_]*$ and `query_pattern` must be a
  // Cypher pattern and nothing else: comma-separated paths of node elements
  // "(v:Label {key: literal})" and relationship elements "-[v:TYPE|OTHER*1..3 {...}]->"
  // (also "<-", "--", "-->"), optionally named "p = ...", with labels, types,
  // variables, ranges and maps of literals (numbers, texts, true, false, null, lists of
  // these). Anything else raises DatastoreValueError before a statement is sent.
  Task<std::vector<Node>> search_autocomplete(SearchAutocompleteArgs args) override;
  Task<ConstrainedSearchResult> search_constrained(SearchConstrainedArgs args) override;

  // A node value of a row as a Node: the identifier from "id", or from "name" when
  // "id" is missing or false-like (both entries leave the metadata then); the type
  // from "type", else "label" (both leave the metadata).
  static Node row_to_node(const boost::json::value& raw);
  // A row with "src", "r" ({type, props}) and "tgt" as a Triplet.
  static Triplet row_to_triplet(const GraphRow& row);

  // Raises DatastoreValueError unless `pattern` is pattern syntax alone (see
  // search_autocomplete).
  static void check_pattern(std::string_view pattern);

 private:
  RetrieveFunction retrieve_;
};

}  // namespace tavlo_datastore::data_store::neo4j
