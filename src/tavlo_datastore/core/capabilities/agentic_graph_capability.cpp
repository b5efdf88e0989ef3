/*
 * Converts a Triplet to and from JSON and provides the default bodies of the agentic graph
 * operations, each of which throws DatastoreNotImplementedError. from_json reads the three parts
 * through small readers that share one RecordValidator and record each failure under a dotted
 * location. Nothing throws until raise_if_failed, so one call reports every bad field at once.
 */
#include "tavlo_datastore/core/capabilities/agentic_graph_capability.hpp"

#include "tavlo_core/record.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::core::capabilities {

namespace {

namespace ri = tavlo_core::record_input;

// Reads the fields of a graph record into `out`, reporting each failure under `prefix`.
void read_string(tavlo_core::RecordValidator& v, const boost::json::object& obj, std::string_view key,
                 std::string& out, bool required, const std::string& prefix) {
  const auto* field = obj.if_contains(key);
  const std::string loc = prefix + "." + std::string(key);
  // A missing optional field leaves `out` unchanged; a missing required one is recorded as "Field
  // required" under the dotted location.
  if (!field) {
    if (required) v.add(loc, "Field required", "missing");
    return;
  }
  v.check(loc, [&] { out = ri::as_string(*field); });
}

void read_metadata(tavlo_core::RecordValidator& v, const boost::json::object& obj,
                   boost::json::object& out, const std::string& prefix) {
  // A null "metadata" is treated like an absent one: nothing is recorded and `out` keeps its
  // value.
  if (const auto* field = obj.if_contains("metadata"); field && !field->is_null()) {
    v.check(prefix + ".metadata", [&] { out = ri::as_object(*field); });
  }
}

const boost::json::object* read_object(tavlo_core::RecordValidator& v, const boost::json::object& obj,
                                       std::string_view key) {
  const auto* field = obj.if_contains(key);
  if (!field) {
    v.add(std::string(key), "Field required", "missing");
    return nullptr;
  }
  // If the value is not an object, the check records the failure and out stays nullptr, so the
  // caller skips reading inside it.
  const boost::json::object* out = nullptr;
  v.check(key, [&] { out = &ri::as_object(*field); });
  return out;
}

void read_node(tavlo_core::RecordValidator& v, const boost::json::object& obj, Node& node,
               const std::string& loc) {
  // Neither id nor type is required, so a node without them keeps empty strings.
  read_string(v, obj, "id", node.id, false, loc);
  read_string(v, obj, "type", node.type, false, loc);
  read_metadata(v, obj, node.metadata, loc);
}

}  // namespace

boost::json::object Triplet::to_json() const {
  return {{"source", source.to_json()}, {"relationship", relationship.to_json()}, {"target", target.to_json()}};
}

Triplet Triplet::from_json(const boost::json::value& input) {
  tavlo_core::RecordValidator v("Triplet");
  // This conversion runs outside the validator, so a non-object input fails immediately instead of
  // being collected with the field failures.
  const auto& obj = ri::as_object(input);
  Triplet out{.source = {}, .relationship = {}, .target = {}};
  // A missing "source" is recorded under plain "source", while bad fields inside it appear as
  // "source.id" and similar.
  if (const auto* source = read_object(v, obj, "source")) read_node(v, *source, out.source, "source");
  if (const auto* rel = read_object(v, obj, "relationship")) {
    read_string(v, *rel, "type", out.relationship.type, false, "relationship");
    read_string(v, *rel, "source_id", out.relationship.source_id, false, "relationship");
    read_string(v, *rel, "target_id", out.relationship.target_id, false, "relationship");
    read_metadata(v, *rel, out.relationship.metadata, "relationship");
  }
  if (const auto* target = read_object(v, obj, "target")) read_node(v, *target, out.target, "target");
  // Throws with every collected failure; if nothing failed, the partly defaulted triplet is
  // returned.
  v.raise_if_failed();
  return out;
}

// The declared bodies: reached only when an implementation defers to them.
Task<std::vector<Triplet>> BaseAgenticGraphCapability::get_neighborhood(GetNeighborhoodArgs) {
  throw DatastoreNotImplementedError();
  // The co_return never runs, but it turns the body into a coroutine so that it matches the Task
  // return type.
  co_return std::vector<Triplet>{};
}
Task<std::vector<Node>> BaseAgenticGraphCapability::search_node(SearchNodeArgs) {
  throw DatastoreNotImplementedError();
  co_return std::vector<Node>{};
}
Task<std::vector<Triplet>> BaseAgenticGraphCapability::search_relationship(SearchRelationshipArgs) {
  throw DatastoreNotImplementedError();
  co_return std::vector<Triplet>{};
}
Task<std::vector<Triplet>> BaseAgenticGraphCapability::search_rel_of_node(SearchRelOfNodeArgs) {
  throw DatastoreNotImplementedError();
  co_return std::vector<Triplet>{};
}
Task<std::vector<Node>> BaseAgenticGraphCapability::search_target_of_rel(SearchTargetOfRelArgs) {
  throw DatastoreNotImplementedError();
  co_return std::vector<Node>{};
}
Task<std::vector<Node>> BaseAgenticGraphCapability::search_autocomplete(SearchAutocompleteArgs) {
  throw DatastoreNotImplementedError();
  co_return std::vector<Node>{};
}
Task<ConstrainedSearchResult> BaseAgenticGraphCapability::search_constrained(SearchConstrainedArgs) {
  throw DatastoreNotImplementedError();
  co_return ConstrainedSearchResult{};
}

}  // namespace tavlo_datastore::core::capabilities
