/*
 * Turns the rows of Nebula traversal statements into node and relationship maps. starting_nodes
 * builds one node map per start row. A TraversalMerger then takes each start vertex's GO rows with
 * add. add first removes duplicates inside that one neighbourhood (OrderedById), then selects
 * properties and appends to the shared result lists. Ids are compared with Python's hash and
 * equality, so values such as 1 and 1.0 count as one id. take hands over both lists and clears the
 * id sets, so one merger serves one traversal at a time.
 */
#include "tavlo_datastore/data_store/nebula/traversal_internal.hpp"

#include <boost/json/array.hpp>

namespace tavlo_datastore::data_store::nebula {

namespace json = boost::json;

namespace {

json::value cell_or(const json::object& row, std::string_view column, json::value fallback) {
  // A cell that is present but null is returned as null; only a missing column falls back.
  const json::value* found = row.if_contains(column);
  return found != nullptr ? *found : fallback;
}

json::object node_map(json::value id, json::value labels, json::value properties) {
  json::object map;
  map.emplace("id", std::move(id));
  map.emplace("labels", std::move(labels));
  map.emplace("properties", std::move(properties));
  return map;
}

// The named properties of a map, in the order of the names, each once.
json::object selected(const json::value* properties, const std::vector<std::string>& names) {
  json::object out;
  // Properties that are missing or not a map give an empty selection rather than an error.
  const json::object* from = properties != nullptr ? properties->if_object() : nullptr;
  if (from == nullptr) return out;
  for (const std::string& name : names) {
    const json::value* value = from->if_contains(name);
    // A name listed twice is copied once, at its first position.
    if (value != nullptr && !out.contains(name)) out.emplace(name, *value);
  }
  return out;
}

// Maps in first-insertion order, keyed by the Python equality of their "id".
class OrderedById {
 public:
  bool contains(const json::value& id) const { return seen_.contains(id); }
  void add(json::object map) {
    // The id is copied into the set before the map is moved. A map without "id" makes at() throw.
    if (seen_.insert(map.at("id")).second) maps_.push_back(std::move(map));
  }
  std::vector<json::object>& maps() { return maps_; }

 private:
  std::unordered_set<json::value, internal::PyHash, internal::PyEqual> seen_;
  std::vector<json::object> maps_;
};

// Selects the properties of every map, then appends the maps of ids not listed yet.
void merge(std::vector<json::object>& from, const std::optional<std::vector<std::string>>& names,
           std::unordered_set<json::value, internal::PyHash, internal::PyEqual>& listed,
           std::vector<json::object>& into) {
  for (json::object& map : from) {
    // With no names, or an empty list, each map keeps all its properties.
    if (names && !names->empty()) {
      json::object chosen = selected(map.if_contains("properties"), *names);
      map.insert_or_assign("properties", std::move(chosen));
    }
    // `listed` lives in the merger across add calls. So a node already reported from an earlier
    // start vertex is dropped here, after its properties were selected.
    if (listed.insert(map.at("id")).second) into.push_back(std::move(map));
  }
}

}  // namespace

std::vector<StartingNode> starting_nodes(const std::vector<json::object>& rows) {
  std::vector<StartingNode> out;
  out.reserve(rows.size());
  for (const json::object& row : rows) {
    // The id is copied rather than moved, because it is both the pair's first member and the node
    // map's "id".
    json::value id = cell_or(row, "node_id", nullptr);
    json::object node = node_map(id, cell_or(row, "labels", json::array()), cell_or(row, "properties", json::object()));
    out.emplace_back(std::move(id), std::move(node));
  }
  return out;
}

TraversalMerger::TraversalMerger(std::optional<std::vector<std::string>> node_names,
                                 std::optional<std::vector<std::string>> relationship_names)
    : node_names_(std::move(node_names)), relationship_names_(std::move(relationship_names)) {}

void TraversalMerger::add(json::object start_node, const std::vector<json::object>& rows) {
  OrderedById own_nodes;
  OrderedById own_relationships;
  // The start node goes in first, so its map wins over any row that reaches the same vertex again.
  own_nodes.add(std::move(start_node));
  for (const json::object& row : rows) {
    json::value node_id = cell_or(row, "node_id", nullptr);
    // py_truthy rejects null, "", 0 and similar values. A row without a reached vertex still adds
    // its edge below.
    if (internal::py_truthy(node_id) && !own_nodes.contains(node_id)) {
      own_nodes.add(node_map(node_id, cell_or(row, "labels", json::array()), cell_or(row, "node_props", json::object())));
    }
    json::value src = cell_or(row, "src", nullptr);
    json::value dst = cell_or(row, "dst", nullptr);
    json::value type = cell_or(row, "rel_type", nullptr);
    const json::value rank = cell_or(row, "rel_rank", 0);
    // The edge id joins source, type, rank and destination. For example, src "a", type "knows",
    // rank 0 and dst "b" give "a-[knows@0]->b". Two parallel edges differ only by rank.
    json::value id(internal::py_str(src) + "-[" + internal::py_str(type) + "@" + internal::py_str(rank) + "]->" +
                   internal::py_str(dst));
    // Inside one neighbourhood the first row of an edge wins; duplicates across neighbourhoods are
    // removed in merge.
    if (own_relationships.contains(id)) continue;
    json::object map;
    map.emplace("id", std::move(id));
    map.emplace("type", std::move(type));
    map.emplace("start_node", std::move(src));
    map.emplace("end_node", std::move(dst));
    map.emplace("properties", cell_or(row, "rel_props", json::object()));
    own_relationships.add(std::move(map));
  }
  merge(own_nodes.maps(), node_names_, node_ids_, nodes_);
  merge(own_relationships.maps(), relationship_names_, relationship_ids_, relationships_);
}

std::pair<std::vector<json::object>, std::vector<json::object>> TraversalMerger::take() {
  // The vectors are moved out by move construction, which leaves them empty. Clearing the id sets
  // as well leaves the merger ready for a new traversal.
  node_ids_.clear();
  relationship_ids_.clear();
  return {std::move(nodes_), std::move(relationships_)};
}

}  // namespace tavlo_datastore::data_store::nebula
