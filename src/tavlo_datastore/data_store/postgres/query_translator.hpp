#pragma once
// PostgreSQLQueryTranslator: the SQL translator for PostgreSQL's JSONB. A dotted key
// "column.path" reaches into the column as JSONB (a jsonb column as it is, another
// cast to JSONB) through jsonb_extract_path, its path parts bound as text parameters
// (never validated, never written into the text):
//
//   metadata.user.name   -> parts user, name
//   metadata.items[007]  -> parts items, 7
//   metadata.a[k.x]      -> parts a, k.x
//   metadata.  / metadata.[]   -> no parts: the whole column
//
// The element is read by the kind of the clause's value, as the SQL translator reads
// it (text, numeric, boolean; an IN list by its members' kinds): an element of another
// JSON type reads as NULL and the row does not match, never an error. TEXT_CONTAINS is
// ILIKE (ESCAPE '\'). A key naming a column the table lacks is refused as by the SQL
// translator. Trees, ordering, limit and offset are the SQL translator's; so is the
// WHERE form (translate_where), whose EQ and IN on paths of object keys are JSONB
// containment (a part that reads as an integer may index an array: not those).
//
// Per row the server reads the element where a clause needs it, and converts nothing
// on a jsonb column; a json column (tables made before the store made jsonb ones) is
// converted to JSONB where a clause reads it.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tavlo_datastore/data_store/sql/query_translator.hpp"

namespace tavlo_datastore::data_store::postgresql {

using sql::ColumnDesc;
using sql::FilterClause;
using sql::JsonPathPart;
using sql::JsonRead;
using sql::SqlExpr;
using sql::TableDesc;

class PostgreSQLQueryTranslator : public sql::SQLQueryTranslator {
 public:
  using SQLQueryTranslator::SQLQueryTranslator;

  std::optional<SqlExpr> translate_filter_clause(const FilterClause& clause) const override;
  std::optional<SqlExpr> translate_matching_clause(const FilterClause& clause) const override;
  SqlExpr element_read(const ColumnDesc& column, const std::vector<JsonPathPart>& parts, JsonRead read) const override;
  SqlExpr element_present(const ColumnDesc& column, const std::vector<JsonPathPart>& parts) const override;
  std::string_view like_operator() const override;
  std::string_view fuzzy_message() const override;

  // The parts of a path (each a text: digits in brackets lose their leading zeros).
  static std::vector<JsonPathPart> jsonb_path_parts(std::string_view json_path);
  // jsonb_extract_path(<column as JSONB>, part, ...), the parts as parameters.
  SqlExpr jsonb_path_expr(const ColumnDesc& column, const std::vector<JsonPathPart>& parts) const;
};

std::shared_ptr<sql::SQLQueryTranslator> make_postgresql_query_translator(std::shared_ptr<const TableDesc> table);

}  // namespace tavlo_datastore::data_store::postgresql
