#pragma once
// Flattening of nested dictionaries into dotted paths.

#include <string>

#include <boost/json/object.hpp>

namespace tavlo_datastore::utils {

// A one-level dictionary whose keys are the paths of the leaves of `nested_dict`,
// depth first in the input's order: `parent_key` (when not empty) and each level's
// key joined by `sep`. Nested dictionaries are levels (an empty one contributes
// nothing); every other value, lists included, is a leaf. When two paths coincide,
// the later value wins and the key keeps its first position.
boost::json::object flatten_dict(const boost::json::object& nested_dict, const std::string& parent_key = "",
                                 const std::string& sep = ".");

}  // namespace tavlo_datastore::utils
