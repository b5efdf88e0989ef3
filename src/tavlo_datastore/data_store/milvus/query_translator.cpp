/*
 * Turns filter clauses and trees into Milvus boolean expression text. translate hands the tree to
 * walk, and the library walker calls ExpressionTranslator, which sends each clause to
 * translate_filter_clause and each group of translated members to combine. translate_filter_clause
 * builds the field path with format_field_path first, then picks a helper by operator; the helpers
 * write values with format_value and texts with escape_string_value or escape_like_text. Every
 * function is static or const and keeps no state, so the same filter always yields the same text
 * or the same exception.
 */
#include "tavlo_datastore/data_store/milvus/query_translator.hpp"

#include <utility>
#include <vector>

#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::milvus {

namespace json = boost::json;

namespace {

// The walker's translator: leaves and combinations as above.
struct ExpressionTranslator {
  std::string leaf(const FilterClause& clause) { return MilvusQueryTranslator::translate_filter_clause(clause); }
  std::string combine(FilterCondition condition, std::vector<std::string> parts) {
    return MilvusQueryTranslator::combine(condition, std::move(parts));
  }
};

// Accepts only [A-Za-z_][A-Za-z0-9_]*: "_a1" passes, while "1a", "a-b", "a.b" and the empty key
// fail. The loop checks the first character again, which the first test has already passed.
bool is_field_name(std::string_view key) {
  if (key.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(key.front())) return false;
  for (char c : key) {
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

// "<FilterOperator.ANY: 'any'>"
std::string operator_debug_form(FilterOperator op) {
  return "<FilterOperator." + std::string(internal::enum_member_name(op)) + ": '" + std::string(to_string(op)) + "'>";
}

// Only translate_comparison calls this, for GT, GTE, LT and LTE, so the empty default is never
// written into an expression.
std::string comparison_sign(FilterOperator op) {
  switch (op) {
    case FilterOperator::GT: return ">";
    case FilterOperator::GTE: return ">=";
    case FilterOperator::LT: return "<";
    case FilterOperator::LTE: return "<=";
    default: return "";
  }
}

// EQ and NE take any value, null among them: format_value writes none as null, so key "metadata.a"
// with value none gives metadata["a"] == null.
std::string translate_equality(const std::string& path, const json::value& value, std::string_view sign) {
  return path + " " + std::string(sign) + " " + MilvusQueryTranslator::format_value(value);
}

std::string translate_comparison(const std::string& path, const json::value& value, FilterOperator op) {
  // Unlike EQ and NE, a comparison refuses a null value before any text is built.
  if (value.is_null()) {
    throw DatastoreValueError("Filter value cannot be None for " + std::string(internal::enum_member_name(op)) +
                              " operator. Correct the value and retry.");
  }
  return path + " " + comparison_sign(op) + " " + MilvusQueryTranslator::format_value(value);
}

std::string translate_list(const std::string& path, const json::value& value, FilterOperator op) {
  // Null and every other non-list value are refused here, so a single value never stands in for a
  // one-member list.
  if (!value.is_array()) {
    throw DatastoreTypeError("Operator " + std::string(internal::enum_member_name(op)) +
                             " requires list value. Provide the missing value and retry.");
  }
  const json::array& list = value.get_array();
  // The server cannot evaluate an empty list (it fails the query): no value is in
  // it, and every value is not in it.
  if (list.empty()) return op == FilterOperator::IN ? std::string(MATCH_NOTHING_EXPRESSION) : std::string(MATCH_EVERYTHING_EXPRESSION);
  // Each member is formatted alone, so IN with [1, "x"] on "id" gives id in [1, "x"], and NIN
  // gives id not in [1, "x"].
  std::string values;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) values += ", ";
    values += MilvusQueryTranslator::format_value(list[i]);
  }
  return path + (op == FilterOperator::IN ? " in [" : " not in [") + values + "]";
}

std::string translate_text_contains(const std::string& path, const json::value& value) {
  if (!value.is_string()) {
    throw DatastoreTypeError("TEXT_CONTAINS operator requires string value. Provide the missing value and retry.");
  }
  // Every text holds the empty text; the server's like "%%" matches nothing, so the
  // clause asks for every text value instead.
  if (value.get_string().empty()) return path + " >= \"\"";
  std::string pattern = "%";  // appended: "%" + temporary makes g++ 12 warn falsely at -O2
  pattern += MilvusQueryTranslator::escape_like_text(value.get_string());
  pattern += '%';
  return path + " like " + MilvusQueryTranslator::escape_string_value(pattern, true);
}

}  // namespace

std::optional<std::string> MilvusQueryTranslator::translate(const std::optional<QueryFilter>& filters) const {
  if (!filters || filters->filters().empty()) return std::nullopt;
  MilvusFilterWalk walked = walk(filters);
  if (walked.constrains_nothing()) return std::string();
  if (walked.matches_nothing()) return std::string(MATCH_NOTHING_EXPRESSION);
  return *std::move(walked).translation();
}

std::optional<std::string> MilvusQueryTranslator::translate(const std::optional<FilterInput>& filters) const {
  if (!filters) return std::nullopt;
  // A lone clause goes through its one-clause tree, so it gets the same empty-tree checks and the
  // same walk as a full tree.
  if (const auto* clause = std::get_if<FilterClause>(&*filters)) {
    return translate(std::optional<QueryFilter>(clause->to_query_filter()));
  }
  return translate(std::optional<QueryFilter>(std::get<QueryFilter>(*filters)));
}

MilvusFilterWalk MilvusQueryTranslator::walk(const std::optional<QueryFilter>& filters) const {
  // No filter walks as one that admits every row, the same result as an empty tree.
  if (!filters) return MilvusFilterWalk::everything();
  return core::filters::walk_filters(*filters, ExpressionTranslator{});
}

std::string MilvusQueryTranslator::translate_filter_clause(const FilterClause& clause) {
  // The path comes first: a key that cannot be a path is refused whatever the operator.
  const std::string path = format_field_path(clause.key());
  const json::value& value = clause.value();
  // Each listed operator returns or throws inside the switch. Only a value outside these
  // enumerators reaches the throw after it.
  switch (clause.op()) {
    case FilterOperator::EQ: return translate_equality(path, value, "==");
    case FilterOperator::NE: return translate_equality(path, value, "!=");
    case FilterOperator::GT:
    case FilterOperator::GTE:
    case FilterOperator::LT:
    case FilterOperator::LTE: return translate_comparison(path, value, clause.op());
    case FilterOperator::IN:
    case FilterOperator::NIN: return translate_list(path, value, clause.op());
    case FilterOperator::TEXT_CONTAINS: return translate_text_contains(path, value);
    case FilterOperator::ARRAY_CONTAINS: return "json_contains(" + path + ", " + format_value(value) + ")";
    case FilterOperator::ANY:
    case FilterOperator::ALL:
      throw DatastoreNotImplementedError(
          "Operator " + operator_debug_form(clause.op()) +
          " is not directly supported by Milvus. Consider using IN operator or alternative filter combinations. "
          "Use a datastore or option that supports it.");
    case FilterOperator::FUZZY:
      throw DatastoreNotImplementedError(
          "Operator 'fuzzy' is not supported by Milvus. Consider using TEXT_CONTAINS for substring matching or "
          "implement fuzzy logic at the application layer. Use a datastore or option that supports it.");
    case FilterOperator::EXISTS:
      throw DatastoreNotImplementedError(
          "Metadata exists filters are not supported by Milvus. Consider filtering on a known metadata key with "
          "EQ/NE, or restructure your data model to avoid path existence checks. Use a datastore or option that "
          "supports it.");
  }
  throw DatastoreNotImplementedError("Operator " + operator_debug_form(clause.op()) +
                                     " not implemented. Use a datastore or option that supports it.");
}

std::string MilvusQueryTranslator::combine(FilterCondition condition, std::vector<std::string> parts) {
  // NOT needs exactly one translated member, and any other count goes to refuse_not_members. One
  // member a == 1 gives not (a == 1).
  if (condition == FilterCondition::NOT) {
    if (parts.size() != 1) core::filters::refuse_not_members(parts.size());
    return "not (" + parts.front() + ")";
  }
  // A single AND or OR member is returned bare, without extra parentheses.
  if (parts.size() == 1) return std::move(parts.front());
  // Each member gets its own parentheses so that its operators cannot bind across the joiner. AND
  // of x, y, z gives ((x) and (y) and (z)), and every condition other than AND joins with or.
  const std::string joiner = condition == FilterCondition::AND ? ") and (" : ") or (";
  std::string out = "((";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += joiner;
    out += parts[i];
  }
  out += "))";
  return out;
}

std::string MilvusQueryTranslator::format_field_path(std::string_view key) {
  // id and content are returned before the field-name check, and neither carries the metadata
  // prefix.
  if (key == constants::CHUNK_KEYS::ID) return std::string(constants::CHUNK_KEYS::ID);
  if (key == constants::CHUNK_KEYS::CONTENT) return std::string(constants::CHUNK_KEYS::CONTENT);
  if (!key.starts_with(METADATA_PREFIX)) {
    // A bare key goes into the expression as a field name: anything else could be
    // an expression of its own.
    if (!is_field_name(key)) {
      throw DatastoreValueError("Invalid filter key " + internal::py_repr(key) +
                                ": a key without the 'metadata.' prefix must be a field name (letters, digits and "
                                "underscores, not starting with a digit). Correct the value and retry.");
    }
    return std::string(key);
  }
  // Each dot-separated part becomes one escaped, quoted index. "metadata.a.b" gives
  // metadata["a"]["b"], "metadata.a..b" gives metadata["a"][""]["b"] and "metadata." gives
  // metadata[""]. A double quote inside a part is written \".
  std::string out(constants::CHUNK_KEYS::METADATA);
  std::string_view rest = key.substr(METADATA_PREFIX.size());
  for (;;) {
    const auto dot = rest.find('.');
    out += "[\"" + escape_field_name(rest.substr(0, dot)) + "\"]";
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return out;
}

std::string MilvusQueryTranslator::format_value(const json::value& value) {
  // uint64 has its own case so that values above the int64 range print exactly. Nested lists are
  // formatted recursively, each member by these same rules.
  switch (value.kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return value.get_bool() ? "true" : "false";
    case json::kind::string: return escape_string_value(value.get_string(), true);
    case json::kind::int64: return std::to_string(value.get_int64());
    case json::kind::uint64: return std::to_string(value.get_uint64());
    case json::kind::double_: return internal::py_float_repr(value.get_double());
    case json::kind::array: {
      std::string out = "[";
      const json::array& list = value.get_array();
      for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0) out += ", ";
        out += format_value(list[i]);
      }
      return out + "]";
    }
    case json::kind::object: break;
  }
  // A validated clause never holds a map; its text would reach the expression
  // unescaped.
  throw DatastoreValueError("A Milvus filter value cannot be a map. Correct the value and retry.");
}

std::string MilvusQueryTranslator::escape_string_value(std::string_view value, bool quote) {
  std::string out;
  out.reserve(value.size() + 2);
  if (quote) out += '"';
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  if (quote) out += '"';
  return out;
}

// Must run before escape_string_value, which doubles the backslashes added here;
// translate_text_contains keeps that order.
std::string MilvusQueryTranslator::escape_like_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace tavlo_datastore::data_store::milvus
