/*
 * Flattens a nested JSON object into one level, using an explicit stack of frames instead of
 * recursion, so the depth of the input cannot overflow the call stack.
 */
#include "tavlo_datastore/utils/dict.hpp"

#include <vector>

namespace tavlo_datastore::utils {

boost::json::object flatten_dict(const boost::json::object& nested_dict, const std::string& parent_key,
                                 const std::string& sep) {
  // Depth first without recursion: one frame per open level.
  struct Frame {
    const boost::json::object* object;
    boost::json::object::const_iterator next;
    std::string prefix;
  };
  boost::json::object out;
  std::vector<Frame> stack;
  stack.push_back({&nested_dict, nested_dict.begin(), parent_key});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.object->end()) {
      stack.pop_back();
      continue;
    }
    // The iterator advances before any push_back, because the push may reallocate the stack and
    // leave top dangling.
    const auto& entry = *top.next++;
    // With sep ".", the input {"a":{"b":1}} yields "a.b"; an empty prefix adds no leading
    // separator.
    std::string key = top.prefix.empty() ? std::string(entry.key()) : top.prefix + sep + std::string(entry.key());
    if (const auto* child = entry.value().if_object()) {
      stack.push_back({child, child->begin(), std::move(key)});
    } else {
      out.insert_or_assign(key, entry.value());
    }
  }
  return out;
}

}  // namespace tavlo_datastore::utils
