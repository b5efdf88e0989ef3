/*
 * Implements KeywordArguments. Each read records the parameter name in read_ before looking it up,
 * so finish can later refuse any argument that no read touched. Typed reads pass through
 * read_plain, or through the optional template, into one assign overload per target type. That
 * overload either converts the JSON value or throws a TypeError worded like a Python argument
 * error. Refusing overloads call refuse_kind, which never returns, so the conversion after it runs
 * only on accepted kinds.
 */
#include "tavlo_datastore/data_store/constructor_options.hpp"

#include <cstdint>

#include <boost/json/array.hpp>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store {

// Only an absent name counts as missing; an argument given as JSON null counts as given and is
// returned.
const boost::json::value& KeywordArguments::required(std::string_view name) {
  const auto* value = optional(name);
  if (value == nullptr) {
    throw tavlo_core::TypeError(function_ + "() missing 1 required positional argument: '" + std::string(name) + "'");
  }
  return *value;
}

const boost::json::value* KeywordArguments::optional(std::string_view name) {
  // Records the name even when it is absent, so finish never flags it; asking for a name twice
  // keeps it once in the set.
  read_.emplace(name);
  return arguments_.if_contains(name);
}

void KeywordArguments::finish() const {
  // Walks the arguments in their stored order and throws at the first unread key, so a call
  // reports only one unexpected argument.
  for (const auto& entry : arguments_) {
    if (!read_.contains(std::string_view(entry.key()))) {
      throw tavlo_core::TypeError(function_ + "() got an unexpected keyword argument '" + std::string(entry.key()) +
                                  "'");
    }
  }
}

void KeywordArguments::read(std::string_view name, bool& out) { read_plain(name, out); }
void KeywordArguments::read(std::string_view name, std::int64_t& out) { read_plain(name, out); }
void KeywordArguments::read(std::string_view name, double& out) { read_plain(name, out); }
void KeywordArguments::read(std::string_view name, std::string& out) { read_plain(name, out); }
void KeywordArguments::read(std::string_view name, std::vector<std::string>& out) { read_plain(name, out); }
void KeywordArguments::read(std::string_view name, boost::json::object& out) { read_plain(name, out); }
void KeywordArguments::read(std::string_view name, boost::json::value& out) { read_plain(name, out); }

void KeywordArguments::refuse_kind(std::string_view name, std::string_view kind, bool or_none,
                                   const boost::json::value& value) const {
  throw tavlo_core::TypeError(function_ + "() argument '" + std::string(name) + "' must be " + std::string(kind) +
                              (or_none ? " or None" : "") + ", not " + std::string(internal::py_type_name(value)));
}

// Never refuses: any value, null or an empty object included, becomes its Python truthiness.
void KeywordArguments::assign(std::string_view, const boost::json::value& value, bool& out, bool) const {
  out = internal::py_truthy(value);
}

void KeywordArguments::assign(std::string_view name, const boost::json::value& value, std::int64_t& out,
                              bool or_none) const {
  // JSON integers arrive as int64 or uint64. A bool or a double such as 3.0 is neither and is
  // refused. A uint64 above INT64_MAX, such as 9223372036854775808, raises instead of wrapping
  // negative.
  if (value.is_int64()) {
    out = value.get_int64();
  } else if (!value.is_uint64()) {
    refuse_kind(name, "int", or_none, value);
  } else if (value.get_uint64() > static_cast<std::uint64_t>(INT64_MAX)) {
    throw tavlo_core::TypeError(function_ + "() argument '" + std::string(name) +
                                "' is out of the 64-bit int range: " + std::to_string(value.get_uint64()));
  } else {
    out = static_cast<std::int64_t>(value.get_uint64());
  }
}

void KeywordArguments::assign(std::string_view name, const boost::json::value& value, double& out,
                              bool or_none) const {
  // Accepts int64, uint64 or double, so 3 becomes 3.0; other kinds throw before to_number runs.
  if (!value.is_number()) refuse_kind(name, "float", or_none, value);
  out = value.to_number<double>();
}

void KeywordArguments::assign(std::string_view name, const boost::json::value& value, std::string& out,
                              bool or_none) const {
  if (!value.is_string()) refuse_kind(name, "str", or_none, value);
  out = value.get_string();
}

void KeywordArguments::assign(std::string_view name, const boost::json::value& value, std::vector<std::string>& out,
                              bool or_none) const {
  const boost::json::array* list = value.if_array();
  if (list == nullptr) refuse_kind(name, "a list of str", or_none, value);
  // Collects into a local vector, so out keeps its old value when an item is refused partway, as
  // in ["a", 1].
  std::vector<std::string> texts;
  texts.reserve(list->size());
  for (const boost::json::value& item : *list) {
    if (!item.is_string()) {
      throw tavlo_core::TypeError(function_ + "() argument '" + std::string(name) +
                                  "' must be a list of str, not a list holding " +
                                  std::string(internal::py_type_name(item)));
    }
    texts.emplace_back(item.get_string());
  }
  out = std::move(texts);
}

void KeywordArguments::assign(std::string_view name, const boost::json::value& value, boost::json::object& out,
                              bool or_none) const {
  if (!value.is_object()) refuse_kind(name, "dict", or_none, value);
  out = value.get_object();
}

// Takes any value unchanged, null included.
void KeywordArguments::assign(std::string_view, const boost::json::value& value, boost::json::value& out, bool) const {
  out = value;
}

}  // namespace tavlo_datastore::data_store
