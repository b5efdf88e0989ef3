#pragma once
// Reading the rows the Cypher graph stores (Neo4j, FalkorDB) get back from their
// statements.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "tavlo_datastore/core/capabilities/graph_capability.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::core::capabilities::cypher_rows {

// True when the first row's "deleted" count is above zero.
inline bool positive_count(const std::vector<GraphRow>& rows) {
  if (rows.empty()) return false;
  const boost::json::value* deleted = rows.front().if_contains("deleted");
  return deleted != nullptr && deleted->is_number() && deleted->to_number<double>() > 0;
}

// The row's text in `column`, or `fallback` where the column is missing or null.
inline std::string text_or(const GraphRow& row, std::string_view column, const std::string& fallback) {
  const boost::json::value* v = row.if_contains(column);
  if (v == nullptr || v->is_null()) return fallback;
  return internal::py_str(*v);
}

// The relationship a relationship upsert returned (columns rel_type, rel_props,
// src_id, tgt_id), the given values standing for what it lacks; none without a row.
inline std::optional<Edge> merged_edge(const std::vector<GraphRow>& rows, const std::string& relation,
                                       const std::string& source_value, const std::string& target_value) {
  if (rows.empty()) return std::nullopt;
  const GraphRow& row = rows.front();
  Edge edge;
  edge.type = text_or(row, "rel_type", relation);
  edge.source_id = text_or(row, "src_id", source_value);
  edge.target_id = text_or(row, "tgt_id", target_value);
  if (const boost::json::value* props = row.if_contains("rel_props"); props != nullptr && props->is_object()) {
    edge.metadata = props->get_object();
  }
  return edge;
}

// The ids a traversal has listed: the servers' integer ids as they are, any other
// value (or none) by its JSON text. insert() is true for an id not seen before.
class SeenIds {
 public:
  bool insert(const boost::json::value* id) {
    if (id != nullptr && id->is_int64()) return ints_.insert(id->get_int64()).second;
    return others_.insert(id == nullptr ? std::string("<none>") : boost::json::serialize(*id)).second;
  }

 private:
  std::unordered_set<std::int64_t> ints_;
  std::set<std::string> others_;
};

}  // namespace tavlo_datastore::core::capabilities::cypher_rows
