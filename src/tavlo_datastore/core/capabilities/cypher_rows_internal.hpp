#pragma once
// Reading the rows the Cypher graph stores (Neo4j, FalkorDB) get back from their
// statements.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace tavlo_datastore::core::capabilities::cypher_rows
