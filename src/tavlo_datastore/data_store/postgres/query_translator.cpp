#include "tavlo_datastore/data_store/postgres/query_translator.hpp"

#include <utility>

#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::data_store::postgresql {

namespace json = boost::json;
using sql::FilterOperator;

namespace {

constexpr std::string_view FUZZY_MESSAGE =
    "Operator 'fuzzy' is not supported by PostgreSQL datastores. Consider using TEXT_CONTAINS for substring matching "
    "or implement fuzzy logic at the application layer. Use a datastore or option that supports it.";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::vector<JsonPathPart> PostgreSQLQueryTranslator::jsonb_path_parts(std::string_view path) {
  // The matches, left to right, of  \.?([^.[\]]+) | \[(\d+)\] | \[([^\]]+)\] ;
  // a character that starts none is skipped.
  auto plain = [](char c) { return c != '.' && c != '[' && c != ']'; };
  std::vector<JsonPathPart> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path[i] == '.' ? i + 1 : i;
    std::size_t k = j;
    while (k < path.size() && plain(path[k])) ++k;
    if (k > j) {
      parts.emplace_back(std::string(path.substr(j, k - j)));
      i = k;
      continue;
    }
    if (path[i] == '[') {
      const std::size_t close = path.find(']', i + 1);
      if (close != std::string_view::npos && close > i + 1) {
        std::string_view inner = path.substr(i + 1, close - i - 1);
        bool digits = true;
        for (char c : inner) digits = digits && is_digit(c);
        if (digits) {
          const std::size_t first = inner.find_first_not_of('0');
          parts.emplace_back(first == std::string_view::npos ? std::string("0") : std::string(inner.substr(first)));
        } else {
          parts.emplace_back(std::string(inner));
        }
        i = close + 1;
        continue;
      }
    }
    ++i;
  }
  return parts;
}

SqlExpr PostgreSQLQueryTranslator::jsonb_path_expr(const ColumnDesc& column,
                                                   const std::vector<JsonPathPart>& parts) const {
  SqlExpr out = SqlExpr::raw("jsonb_extract_path(CAST(");
  out.append(column_expr(column.name)).append(" AS JSONB)");
  for (const JsonPathPart& part : parts) {
    out.append(", ");
    if (const auto* key = std::get_if<std::string>(&part)) {
      out.append_value(json::value(*key));
    } else {
      out.append_value(json::value(std::to_string(std::get<std::int64_t>(part))));
    }
  }
  out.append(")");
  return out;
}

SqlExpr PostgreSQLQueryTranslator::element_read(const ColumnDesc& column, const std::vector<JsonPathPart>& parts,
                                                JsonRead read) const {
  const SqlExpr element = jsonb_path_expr(column, parts);
  SqlExpr type = SqlExpr::raw("jsonb_typeof(");
  type.append(element).append(")");
  SqlExpr scalar = SqlExpr::raw("(");
  scalar.append(element).append(" #>> '{}')");
  SqlExpr out = SqlExpr::raw("(CASE WHEN ");
  switch (read) {
    case JsonRead::TEXT: out.append(type).append(" = 'string' THEN ").append(scalar); break;
    case JsonRead::INTEGER:
    case JsonRead::FLOAT: out.append(type).append(" = 'number' THEN CAST(").append(scalar).append(" AS numeric)"); break;
    case JsonRead::BOOLEAN:
      out.append(type).append(" = 'boolean' THEN CAST(").append(scalar).append(" AS boolean)");
      break;
  }
  out.append(" END)");
  return out;
}

SqlExpr PostgreSQLQueryTranslator::element_present(const ColumnDesc& column,
                                                   const std::vector<JsonPathPart>& parts) const {
  SqlExpr out = SqlExpr::raw("COALESCE(jsonb_typeof(");
  out.append(jsonb_path_expr(column, parts)).append(") <> 'null', FALSE)");
  return out;
}

std::string_view PostgreSQLQueryTranslator::like_operator() const { return "ILIKE"; }

std::string_view PostgreSQLQueryTranslator::fuzzy_message() const { return FUZZY_MESSAGE; }

std::optional<SqlExpr> PostgreSQLQueryTranslator::translate_filter_clause(const FilterClause& clause) const {
  const std::string& key = clause.key();
  const std::size_t dot = key.find('.');
  const ColumnDesc& desc = require_column(dot == std::string::npos ? key : key.substr(0, dot));
  if (clause.op() == FilterOperator::FUZZY) throw DatastoreNotImplementedError(std::string(FUZZY_MESSAGE));
  std::vector<JsonPathPart> parts;
  if (dot != std::string::npos) parts = jsonb_path_parts(std::string_view(key).substr(dot + 1));
  if (parts.empty()) return column_clause(desc, clause.op(), clause.value());
  return element_clause(desc, parts, clause.op(), clause.value());
}

std::shared_ptr<sql::SQLQueryTranslator> make_postgresql_query_translator(std::shared_ptr<const TableDesc> table) {
  return std::make_shared<PostgreSQLQueryTranslator>(std::move(table));
}

}  // namespace tavlo_datastore::data_store::postgresql
