/*
 * Converts vectors to pgvector's text literal and checks identifiers before they are written into
 * DDL text.
 */
#include "tavlo_datastore/data_store/postgres/utils.hpp"

#include <string>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::postgresql {

namespace json = boost::json;

std::string vector_to_pg_text(const tavlo_inference::Vector& vector) {
  std::string out = "[";
  for (std::size_t i = 0; i < vector.size(); ++i) {
    if (i > 0) out.push_back(',');
    // Each component is written in Python float text, so {1, 2.5, -3} becomes '[1.0,2.5,-3.0]'.
    internal::append_py_float_repr(out, vector[i]);
  }
  out.push_back(']');
  return out;
}

std::string vector_to_pg_text(const json::value& vector) {
  const json::array* list = vector.if_array();
  if (list == nullptr) {
    throw tavlo_core::TypeError("'" + std::string(internal::py_type_name(vector)) + "' object is not iterable");
  }
  tavlo_inference::Vector values;
  values.reserve(list->size());
  for (const json::value& v : *list) {
    // boost::json keeps booleans apart from numbers, so they are mapped to 1.0 and 0.0 here. For
    // example, [1, true, 2.5] gives '[1.0,1.0,2.5]', while a string or null element raises the
    // float() TypeError.
    if (v.is_bool()) {
      values.push_back(v.get_bool() ? 1.0 : 0.0);
    } else if (v.is_number()) {
      values.push_back(v.to_number<double>());
    } else {
      throw tavlo_core::TypeError("float() argument must be a string or a real number, not '" +
                                  std::string(internal::py_type_name(v)) + "'");
    }
  }
  return vector_to_pg_text(values);
}

void validate_sql_identifier(std::string_view name, std::string_view kind) {
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  // 'Chunks_2' passes, while '', '2col' and 'my-table' fail. The loop also rechecks the first
  // character, which the start condition has already limited to a letter or underscore.
  bool valid = !name.empty() && letter(name.front());
  for (char c : name) valid = valid && (letter(c) || (c >= '0' && c <= '9'));
  if (!valid) {
    throw DatastoreValueError("Invalid " + std::string(kind) +
                              ": must be a non-empty alphanumeric identifier (letters, digits, underscores). Check "
                              "the input and retry.");
  }
}

}  // namespace tavlo_datastore::data_store::postgresql
