#include "tavlo_datastore/graph_data_store/schema.hpp"

#include "tavlo_datastore/core/capabilities/agentic_graph_capability.hpp"

namespace tavlo_datastore::graph_data_store {

// The record has the capability contract's triplet's fields and rules: its reader is
// that one's.
boost::json::object Triplet::to_json() const {
  return {{"source", source.to_json()}, {"relationship", relationship.to_json()}, {"target", target.to_json()}};
}

Triplet Triplet::from_json(const boost::json::value& input) {
  core::capabilities::Triplet read = core::capabilities::Triplet::from_json(input);
  return Triplet{.source = std::move(read.source),
                 .relationship = std::move(read.relationship),
                 .target = std::move(read.target)};
}

}  // namespace tavlo_datastore::graph_data_store
