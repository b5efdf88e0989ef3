/*
 * Translates filter clauses for PostgreSQL by reaching into a column as JSONB. A key is split at
 * its first dot into a column name, which is checked against the table, and a path whose parts
 * become bound text arguments of jsonb_extract_path. The base translator's typed reads and
 * presence tests are applied to that expression. TEXT_CONTAINS becomes ILIKE and fuzzy clauses are
 * refused. A clause whose path names only object keys also gets a JSONB containment form.
 */
#include "tavlo_datastore/data_store/postgres/query_translator.hpp"

#include <cctype>
#include <string_view>
#include <utility>

#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::data_store::postgresql {

namespace json = boost::json;
using sql::FilterOperator;

namespace {

constexpr std::string_view FUZZY_MESSAGE =
    "Operator 'fuzzy' is not supported by PostgreSQL datastores. Consider using TEXT_CONTAINS for substring matching "
    "or implement fuzzy logic at the application layer. Use a datastore or option that supports it.";

// True when jsonb_extract_path reads `part` as an index of an array (as C's strtol
// reads a whole text: blanks, a sign, digits), so that it may name an element.
bool may_index_array(std::string_view part) {
  // Accepts optional leading blanks, one sign and at least one digit, with nothing after. So '
  // -12' and '+3' may index an array, while '12a', '+' and '1 ' may not.
  std::size_t i = 0;
  while (i < part.size() && std::isspace(static_cast<unsigned char>(part[i])) != 0) ++i;
  if (i < part.size() && (part[i] == '+' || part[i] == '-')) ++i;
  const std::size_t digits = i;
  while (i < part.size() && part[i] >= '0' && part[i] <= '9') ++i;
  return i > digits && i == part.size();
}

}  // namespace

std::vector<JsonPathPart> PostgreSQLQueryTranslator::jsonb_path_parts(std::string_view path) {
  return scan_json_path(path, [](std::string_view digits) -> JsonPathPart {
    // Bracketed digits stay text with their leading zeros dropped: '007' becomes '7', and an
    // all-zero '000' becomes '0' rather than empty.
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string("0") : std::string(digits.substr(first));
  });
}

SqlExpr PostgreSQLQueryTranslator::jsonb_path_expr(const ColumnDesc& column,
                                                   const std::vector<JsonPathPart>& parts) const {
  SqlExpr out = SqlExpr::raw("jsonb_extract_path(");
  out.append(jsonb_document(column));
  for (const JsonPathPart& part : parts) {
    out.append(", ");
    if (const auto* key = std::get_if<std::string>(&part)) {
      // Each part is bound as a parameter, never spliced into the SQL text, so a key like 'k.x',
      // or one containing quotes, reaches the server unchanged.
      out.append_value(json::value(*key));
    } else {
      // An integer part is sent as its decimal text, because jsonb_extract_path takes its path as
      // text arguments.
      out.append_value(json::value(std::to_string(std::get<std::int64_t>(part))));
    }
  }
  out.append(")");
  return out;
}

SqlExpr PostgreSQLQueryTranslator::element_read(const ColumnDesc& column, const std::vector<JsonPathPart>& parts,
                                                JsonRead read) const {
  return jsonb_read(jsonb_path_expr(column, parts), read);
}

SqlExpr PostgreSQLQueryTranslator::element_present(const ColumnDesc& column,
                                                   const std::vector<JsonPathPart>& parts) const {
  return jsonb_present(jsonb_path_expr(column, parts));
}

std::string_view PostgreSQLQueryTranslator::like_operator() const { return "ILIKE"; }

std::string_view PostgreSQLQueryTranslator::fuzzy_message() const { return FUZZY_MESSAGE; }

std::optional<SqlExpr> PostgreSQLQueryTranslator::translate_filter_clause(const FilterClause& clause) const {
  const std::string& key = clause.key();
  const std::size_t dot = key.find('.');
  // The column is resolved before the operator is examined, so an unknown column is reported even
  // for a fuzzy clause. For example, 'metadata.user.name' resolves 'metadata' with parts user and
  // name, while 'content' has no dot and names the whole column.
  const ColumnDesc& desc = require_column(dot == std::string::npos ? key : key.substr(0, dot));
  if (clause.op() == FilterOperator::FUZZY) throw DatastoreNotImplementedError(std::string(FUZZY_MESSAGE));
  std::vector<JsonPathPart> parts;
  if (dot != std::string::npos) parts = jsonb_path_parts(std::string_view(key).substr(dot + 1));
  // With no parts ('metadata.' or 'metadata.[]'), the column itself is compared, not a JSONB
  // element.
  if (parts.empty()) return column_clause(desc, clause.op(), clause.value());
  return element_clause(desc, parts, clause.op(), clause.value());
}

std::optional<SqlExpr> PostgreSQLQueryTranslator::translate_matching_clause(const FilterClause& clause) const {
  const std::string& key = clause.key();
  const std::size_t dot = key.find('.');
  // A key without a path has no containment form.
  if (dot == std::string::npos) return std::nullopt;
  const ColumnDesc& desc = require_column(std::string_view(key).substr(0, dot));
  std::vector<std::string> keys;
  for (JsonPathPart& part : jsonb_path_parts(std::string_view(key).substr(dot + 1))) {
    // jsonb_path_parts yields only text parts, so this get always finds a string.
    std::string& name = std::get<std::string>(part);
    // A part that jsonb_extract_path may read as an array index, such as '7' from 'items[007]',
    // rules out the containment form for the whole clause.
    if (may_index_array(name)) return std::nullopt;
    keys.push_back(std::move(name));
  }
  return jsonb_containment(jsonb_document(desc), keys, clause.op(), clause.value());
}

std::shared_ptr<sql::SQLQueryTranslator> make_postgresql_query_translator(std::shared_ptr<const TableDesc> table) {
  return std::make_shared<PostgreSQLQueryTranslator>(std::move(table));
}

}  // namespace tavlo_datastore::data_store::postgresql
