/*
 * Builds the readable keys and entry identifiers of the caches over data stores, and converts
 * cached results to and from stored text. Keys escape the separator characters inside argument
 * texts so different calls cannot collide. Values are written as raw text for strings or
 * Python-style JSON otherwise. They are read back as JSON with a fallback to plain text.
 */
#include "tavlo_datastore/cache/utils.hpp"

#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/observability/trace.hpp"

namespace tavlo_datastore::cache {

namespace {
// Escapes the backslash as well, so a literal "\_" in an argument cannot be read as an escaped
// separator. For example, "a_b:c" becomes "a\_b\:c".
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\\' || c == '_' || c == ':') out += '\\';
    out += c;
  }
}
}  // namespace

std::string generate_cache_id(std::string_view key) {
  std::string id = "cache_";
  id += key;
  return id;
}

std::string generate_key_from_func(std::string_view func_name, const CallArguments& call) {
  std::string key(func_name);
  key += '_';
  bool first = true;
  for (const KeyArgument& a : call.positional()) {
    if (!first) key += '_';
    first = false;
    append_escaped(key, a.text());
  }
  // The separator between positional and named parts is always written, so a call with no
  // arguments gives "f__".
  key += '_';
  first = true;
  for (const auto& [name, a] : call.named()) {
    if (!first) key += '_';
    first = false;
    append_escaped(key, name);
    key += ':';
    append_escaped(key, a.text());
  }
  return key;
}

namespace detail {
void throw_not_serializable(const std::type_info& type) {
  throw DatastoreTypeError("Object of type " + observability::trace::bare_class_name(type) +
                           " is not JSON serializable. Pass a value of the supported type and retry.");
}
}  // namespace detail

std::string encode_value(const boost::json::value& result) {
  // Strings are stored without JSON quotes, so decode_value later reads a stored "5" as the
  // integer 5.
  if (const auto* s = result.if_string()) return std::string(*s);
  return internal::py_json_dumps(result);
}

boost::json::value decode_value(std::string_view text) {
  try {
    return internal::py_json_loads(text);
  } catch (const tavlo_core::ValueError&) {
    return boost::json::value(boost::json::string(text));
  }
}

}  // namespace tavlo_datastore::cache
