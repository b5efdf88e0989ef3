/*
 * Looks up one member of a parsed JSON value with Python's subscript errors.
 */
#include "tavlo_datastore/key_value_store/http_client.hpp"

#include <string>

#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::key_value_store {

const boost::json::value& json_member(const boost::json::value& value, std::string_view name) {
  const boost::json::object* object = value.if_object();
  if (object == nullptr) {
    // For a JSON array this gives "'list' object is not subscriptable"; for a missing key,
    // KeyError carries the key's repr, e.g. 'data'.
    throw tavlo_core::TypeError("'" + std::string(internal::py_type_name(value)) +
                                "' object is not subscriptable");
  }
  const boost::json::value* member = object->if_contains(name);
  if (member == nullptr) throw tavlo_core::KeyError(internal::py_repr(name));
  return *member;
}

}  // namespace tavlo_datastore::key_value_store
