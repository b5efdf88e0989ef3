/*
 * Serialises the datastore debug information and builds BatchingError's message from its count of
 * collected errors.
 */
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore {

boost::json::object DatastoreDebugInfo::to_object() const {
  boost::json::object out = tavlo_core::DebugInfo::to_object();
  // Only keys whose optionals are set appear, so an empty DatastoreDebugInfo yields just the core
  // map.
  if (chunk_id) out["chunk_id"] = *chunk_id;
  if (stage) out["stage"] = *stage;
  if (fields) {
    boost::json::array list;
    for (const auto& field : *fields) list.emplace_back(field);
    out["fields"] = std::move(list);
  }
  if (capability) out["capability"] = *capability;
  if (datastore_class) out["datastore_class"] = *datastore_class;
  return out;
}

namespace {
// For a count of 3 this gives "Encountered 3 errors during batch processing. ...".
std::string batching_message(std::size_t count) {
  return "Encountered " + std::to_string(count) +
         " errors during batch processing. Inspect the 'errors' attribute and retry.";
}
}  // namespace

// The base is built before the members, so errors.size() is read before errors is moved into the
// shared list that copies of the exception share.
BatchingError::BatchingError(std::vector<std::exception_ptr> errors)
    : Error(batching_message(errors.size())),
      errors_(std::make_shared<const std::vector<std::exception_ptr>>(std::move(errors))) {}

}  // namespace tavlo_datastore
