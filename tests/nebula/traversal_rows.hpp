#pragma once
// The rows of a Nebula traversal's GO statement, for the scripts of the graph
// capability's and the graph store's tests.

#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace tavlo_test {

inline const std::vector<std::string> STEP_COLUMNS = {"src",     "dst",    "rel_type", "rel_rank", "rel_props",
                                                      "node_id", "labels", "node_props"};

// One step: the edge taken (source, destination, type, rank, properties) and the
// vertex reached (id, the labels ["Person"], properties).
inline std::vector<boost::json::value> step(const char* src, const char* dst, const char* type, int rank,
                                            boost::json::object rel_props, boost::json::value node_id,
                                            boost::json::object node_props) {
  return {src, dst, type, rank, std::move(rel_props), std::move(node_id), boost::json::array{"Person"},
          std::move(node_props)};
}

}  // namespace tavlo_test
