#pragma once
// SQLQueryTranslator: filters and query options of the filter language as SQL over one
// table: a condition for WHERE, and ORDER BY, LIMIT and OFFSET of a SELECT.
//
// A field key is a column name, or a column name, a dot and a JSON path into a JSON
// column ("metadata.author", "metadata.a.b[0]"). A JSON element is read typed by the
// clause's value (text for TEXT_CONTAINS; boolean, integer or float for a value of that
// kind; text otherwise; an IN or NIN list by the kinds of its members), and by the
// leaf key for ordering ("ttl", "count", ... integers; "score", "price", ... floats;
// others text). A typed read never fails on an element of another kind: the element
// then reads as NULL and the row does not match.
//
// Comparisons follow SQL's NULL logic: a row that lacks the key (or holds another
// kind there) matches neither a clause nor its negation (NE, NIN, NOT). LIKE carries
// ESCAPE '\' so that %, _ and \ in a TEXT_CONTAINS value match literally everywhere.
//
// translate gives that three-valued condition; translate_where gives one that selects
// the same rows in a WHERE clause, where a clause outside every NOT may take a faster
// form that no longer tells false from unknown. On PostgreSQL an equality (EQ, IN) on
// a path of object keys is then JSONB containment of the whole document,
//
//   metadata.a.b == "x"   ->   "t"."metadata" @> '{"a": {"b": "x"}}'
//
// (one bound document; kind-aware as the typed read is: "1" contains no 1, and 1
// contains 1.0), which a GIN index on the column answers (the store's own tables have
// one, see chunk_table_index_ddl).
//
// The translator is pure and synchronous; one instance may serve any number of
// statements from any thread. A derived translator changes one step by overriding
// its virtual member (translate_filter_clause, resolve_sort_field, ...).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tavlo_datastore/core/filters/schema.hpp"
#include "tavlo_datastore/net/sql/sql.hpp"

namespace tavlo_datastore::data_store::sql {

using core::filters::FilterClause;
using core::filters::FilterCondition;
using core::filters::FilterOperator;
using core::filters::QueryFilter;
using core::filters::QueryOptions;
using net::sql::ColumnDesc;
using net::sql::Dialect;
using net::sql::Select;
using net::sql::SqlExpr;
using net::sql::TableDesc;

// How a JSON element is read.
enum class JsonRead { TEXT, INTEGER, FLOAT, BOOLEAN };

// One part of a JSON path: an object key or an array index.
using JsonPathPart = std::variant<std::string, std::int64_t>;

class SQLQueryTranslator {
 public:
  explicit SQLQueryTranslator(std::shared_ptr<const TableDesc> table);
  virtual ~SQLQueryTranslator() = default;

  const TableDesc& table() const noexcept { return *table_; }
  const std::shared_ptr<const TableDesc>& table_ptr() const noexcept { return table_; }
  Dialect dialect() const noexcept { return table_->dialect; }

  // The condition of the filters, read by the filter walker's rules: nullopt when they
  // admit every row (none, a tree without members, or_(and_(), ...), clauses without a
  // condition); a false condition when they admit none (not_(and_())). Raises DatastoreValueError (unknown column, a dotted path on
  // a column that is not JSON, an invalid JSON path, NOT over several members) and
  // DatastoreNotImplementedError (FUZZY).
  std::optional<SqlExpr> translate(const std::optional<QueryFilter>& filters) const;
  // The condition of the filters for a WHERE clause: it holds for exactly the rows for
  // which translate's condition holds (see above); nullopt and errors as translate's.
  std::optional<SqlExpr> translate_where(const std::optional<QueryFilter>& filters) const;
  // The statement with translate_where's condition as its WHERE (unchanged without one).
  Select apply_filters(Select query, const std::optional<QueryFilter>& filters) const;
  // The statement with ORDER BY from the normalised sort keys, LIMIT when a limit is
  // given (0 included) and OFFSET when the offset is neither absent nor 0.
  Select apply_options(Select query, const std::optional<QueryOptions>& options) const;

  // ---- the steps, each replaceable ----
  virtual Select apply_order_by(Select query, const QueryOptions& options) const;
  virtual SqlExpr resolve_sort_field(const std::string& field) const;
  // The ORDER BY expressions of one sort key: the column, or the JSON element read by
  // its leaf key; an element read as text sorts its numbers numerically, then its
  // booleans, then its texts (so numbers under a key like "page" keep their numeric
  // order).
  virtual std::vector<SqlExpr> sort_terms(const std::string& field) const;
  virtual std::optional<SqlExpr> translate_query_filter(const QueryFilter& query_filter) const;
  // One clause; nullopt for ANY, ALL, ARRAY_CONTAINS (no condition).
  virtual std::optional<SqlExpr> translate_filter_clause(const FilterClause& clause) const;
  // One clause (already translated) where only the rows it holds for count, false and
  // unknown alike dropped (in a WHERE clause, outside every NOT): a faster form, or
  // nullopt for its own. PostgreSQL: JSONB containment for EQ and IN on a path of
  // object keys (see jsonb_containment).
  virtual std::optional<SqlExpr> translate_matching_clause(const FilterClause& clause) const;
  // The element a filter clause on a path compares, and its presence: by default the
  // JSON access below (which ordering uses too).
  virtual SqlExpr element_read(const ColumnDesc& column, const std::vector<JsonPathPart>& parts, JsonRead read) const;
  virtual SqlExpr element_present(const ColumnDesc& column, const std::vector<JsonPathPart>& parts) const;
  // "LIKE", the operator of TEXT_CONTAINS.
  virtual std::string_view like_operator() const;
  // The refusal of a FUZZY clause.
  virtual std::string_view fuzzy_message() const;

  // ---- JSON access over one JSON column ----
  // The element at `parts` read as `read` (NULL for a missing element or one of
  // another kind).
  virtual SqlExpr json_read(const ColumnDesc& column, const std::vector<JsonPathPart>& parts, JsonRead read) const;
  // True when the element exists and is not JSON null; never NULL.
  virtual SqlExpr json_present(const ColumnDesc& column, const std::vector<JsonPathPart>& parts) const;
  // PostgreSQL's reads of a JSONB element: as `read` (jsonb_typeof, then the element's
  // text #>> '{}' cast to the kind), and its presence.
  static SqlExpr jsonb_read(const SqlExpr& element, JsonRead read);
  static SqlExpr jsonb_present(const SqlExpr& element);
  // `document` (a JSONB expression) holding, at the object keys `keys`, the clause's
  // value (EQ) or one of its members (IN): "document @> CAST(<bound JSON> AS jsonb)", or
  // "@> ANY (ARRAY[...])" for several members. Strings, finite numbers and booleans
  // (IN members of other kinds match nothing by the typed read and are left out);
  // nullopt for another operator or value, a NaN or infinite number, an IN list with
  // no member left, and no keys (a top-level array would contain a scalar).
  static std::optional<SqlExpr> jsonb_containment(const SqlExpr& document, const std::vector<std::string>& keys,
                                                  FilterOperator op, const boost::json::value& value);
  // The read a filter clause asks for (by operator and value).
  static JsonRead read_for_filter(const boost::json::value& value, FilterOperator op);
  // The read a sort key asks for (by its leaf key).
  static JsonRead read_for_sort(std::string_view json_path);

  // True when the path is non-empty and only letters, digits, "_", ".", "[" and "]".
  static bool is_valid_json_path(std::string_view json_path);
  // The parts of a valid path: keys after optional dots, [digits] indices, [other] keys.
  static std::vector<JsonPathPart> parse_json_path(std::string_view json_path);
  // The parts of a path: keys after optional dots and [bracketed] parts (a run of
  // digits made a part by `bracketed_digits`, anything else a key); a character that
  // starts none of these is skipped.
  static std::vector<JsonPathPart> scan_json_path(std::string_view json_path,
                                                  JsonPathPart (*bracketed_digits)(std::string_view digits));
  // The LIKE pattern of a contains-match: \ % _ escaped with \, wrapped in %.
  static std::string escape_like_pattern(std::string_view value);
  // A column of text (not JSON): compared with a number or a boolean it matches
  // nothing (EQ, GT, ...) or everything (NE).
  static bool is_text_column(const ColumnDesc& column);

 protected:
  // "table"."column".
  SqlExpr column_expr(std::string_view column) const;
  // The column of a key, or DatastoreValueError naming it.
  const ColumnDesc& require_column(std::string_view column) const;
  // The condition of one operator over `e` (already resolved), for a plain column
  // (`json` null) or a JSON element.
  std::optional<SqlExpr> comparison(const SqlExpr& e, FilterOperator op, const boost::json::value& value) const;
  // A clause (not FUZZY) on a whole column, and on the element at `parts` of a JSON
  // column, read by the kind of the clause's value (see element_read).
  std::optional<SqlExpr> column_clause(const ColumnDesc& desc, FilterOperator op, const boost::json::value& value) const;
  std::optional<SqlExpr> element_clause(const ColumnDesc& desc, const std::vector<JsonPathPart>& parts,
                                        FilterOperator op, const boost::json::value& value) const;
  // " ESCAPE '\'" in the dialect's literal form.
  std::string like_escape() const;
  // PostgreSQL: the column as JSONB ("t"."c", or CAST("t"."c" AS jsonb) for a column
  // of another type).
  SqlExpr jsonb_document(const ColumnDesc& column) const;

 private:
  std::shared_ptr<const TableDesc> table_;
};

// Makes the translator a store or capability uses over a reflected table.
using TranslatorFactory = std::function<std::shared_ptr<SQLQueryTranslator>(std::shared_ptr<const TableDesc> table)>;
std::shared_ptr<SQLQueryTranslator> make_sql_query_translator(std::shared_ptr<const TableDesc> table);

}  // namespace tavlo_datastore::data_store::sql
