#pragma once
// The bookkeeping of a Nebula traversal, shared by the graph capability and the older
// graph store: the start vertices read from the rows of a start statement, and the
// rows of each start vertex's GO statement merged into one list of node maps and one
// of relationship maps.
//
//   std::vector<StartingNode> starts = starting_nodes(start_rows);
//   TraversalMerger merger(node_names, relationship_names);
//   for (auto& [id, node] : starts) merger.add(std::move(node), go_rows_of(id));
//   auto [nodes, relationships] = merger.take();
//
// Start rows carry "node_id", "labels" and "properties"; GO rows "src", "dst",
// "rel_type", "rel_rank", "rel_props", "node_id", "labels" and "node_props". A node
// map is {"id", "labels", "properties"}, a relationship map {"id", "type",
// "start_node", "end_node", "properties"} with the id "<src>-[<type>@<rank>]-><dst>".

#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::nebula {

// A start vertex: its identifier and its node map.
using StartingNode = std::pair<boost::json::value, boost::json::object>;

// One start vertex per row, in order: the row's "node_id" (null when missing), its
// "labels" (an empty list when missing) and "properties" (an empty map).
std::vector<StartingNode> starting_nodes(const std::vector<boost::json::object>& rows);

class TraversalMerger {
 public:
  // The names each node / relationship map keeps of its properties; none or empty: all.
  TraversalMerger(std::optional<std::vector<std::string>> node_names,
                  std::optional<std::vector<std::string>> relationship_names);

  // One start vertex's neighbourhood: its own map first, then per row the vertex
  // reached (not when its id is null, empty or zero) and the edge taken (a missing
  // rank counts as 0). Within the neighbourhood the first map of an id wins; the
  // properties are then selected, and the maps whose id is not listed yet are
  // appended to the result.
  void add(boost::json::object start_node, const std::vector<boost::json::object>& rows);

  // (nodes, relationships), each id once, in the order of first appearance.
  std::pair<std::vector<boost::json::object>, std::vector<boost::json::object>> take();

 private:
  using IdSet = std::unordered_set<boost::json::value, internal::PyHash, internal::PyEqual>;

  std::optional<std::vector<std::string>> node_names_;
  std::optional<std::vector<std::string>> relationship_names_;
  std::vector<boost::json::object> nodes_;
  std::vector<boost::json::object> relationships_;
  // The ids listed so far, compared as Python compares them.
  IdSet node_ids_;
  IdSet relationship_ids_;
};

}  // namespace tavlo_datastore::data_store::nebula
