/*
 * Turns a filter tree into SQL conditions over one table, and query options into WHERE, ORDER BY,
 * LIMIT and OFFSET parts of a Select. The filter walker visits the tree: each clause goes through
 * translate_filter_clause, and one of the two walk adapters combines the results under AND, OR and
 * NOT. A plain key goes to column_clause. A dotted key "column.path" goes to element_clause, which
 * reads the JSON element through json_read or json_present, written for each dialect (SQLite,
 * PostgreSQL, MySQL). On PostgreSQL, translate_where may swap element comparisons for jsonb
 * containment where only the truth of the condition counts. Unknown columns, bad paths, non-JSON
 * columns and the fuzzy operator throw.
 */
#include "tavlo_datastore/data_store/sql/query_translator.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <utility>

#include "tavlo_datastore/core/filters/walker.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::sql {

namespace json = boost::json;
using net::sql::quote_identifier;
using net::sql::sql_and;
using net::sql::sql_false;
using net::sql::sql_literal;
using net::sql::sql_not;
using net::sql::sql_or;
using net::sql::sql_true;

namespace {

// Wraps a name in single quotes for the error messages below.
std::string quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

// Always throws DatastoreValueError naming both the column and the table.
[[noreturn]] void refuse_column(std::string_view column, std::string_view table) {
  throw DatastoreValueError("Column " + quoted(column) + " does not exist in table " + quoted(table) +
                            ". Check the name or id and retry.");
}

[[noreturn]] void refuse_path(std::string_view path) {
  throw DatastoreValueError("Invalid JSON path " + quoted(path) +
                            ". JSON paths must contain only alphanumeric characters, underscores, dots, and "
                            "square brackets. Correct the value and retry.");
}

constexpr std::string_view FUZZY_MESSAGE =
    "Operator 'fuzzy' is not supported by SQL datastores. Consider using TEXT_CONTAINS for substring matching "
    "or implement fuzzy logic at the application layer. Use a datastore or option that supports it.";

// AND and OR take every part; NOT negates only the first part, since the walker gives NOT one
// member. The return after the switch is reached only for a value the switch does not list.
SqlExpr combined(FilterCondition condition, std::vector<SqlExpr> parts) {
  switch (condition) {
    case FilterCondition::AND: return sql_and(std::move(parts));
    case FilterCondition::OR: return sql_or(std::move(parts));
    case FilterCondition::NOT: return sql_not(parts.front());
  }
  return sql_false();
}

// The translator as the filter walker sees it: a clause gives its condition or none;
// AND and OR combine the conditions they get, NOT negates its one member.
struct WalkAdapter {
  const SQLQueryTranslator& translator;

  // Returns nullopt when the clause's operator has no SQL form (comparison's default case), so the
  // clause adds no condition.
  std::optional<SqlExpr> leaf(const FilterClause& clause) { return translator.translate_filter_clause(clause); }

  // Members without a condition are dropped before combining, e.g. AND(clause without condition, a
  // = 1) gives AND(a = 1). A node whose members all gave none, including a NOT whose one member
  // gave none, gives none itself.
  std::optional<SqlExpr> combine(FilterCondition condition, std::vector<std::optional<SqlExpr>> parts) {
    std::vector<SqlExpr> kept;
    for (auto& part : parts) {
      if (part) kept.push_back(std::move(*part));
    }
    if (kept.empty()) return std::nullopt;
    return combined(condition, std::move(kept));
  }
};

// A condition, and the form it may take where only its truth counts (nullopt: the
// same): AND and OR of such forms keep that property, NOT needs the exact one.
struct WhereCondition {
  // The condition as written for the clause, safe to negate.
  SqlExpr exact;
  // A form with the same truth in a WHERE, such as jsonb containment; nullopt when there is none
  // or it equals exact.
  std::optional<SqlExpr> matching;
};

struct WhereWalkAdapter {
  const SQLQueryTranslator& translator;

  // The exact form comes first: it throws for unknown columns and bad paths, so
  // translate_matching_clause only sees clauses that passed those checks.
  std::optional<WhereCondition> leaf(const FilterClause& clause) {
    std::optional<SqlExpr> exact = translator.translate_filter_clause(clause);
    if (!exact) return std::nullopt;
    return WhereCondition{std::move(*exact), translator.translate_matching_clause(clause)};
  }

  // faster is true only for AND or OR with at least one member that has a matching form. For
  // example, AND(a.b = 1 [containment], c = 2) gives exact AND(read = 1, c = 2) and matching
  // AND(containment, c = 2). Under NOT the matching form is never built, so an enclosing node uses
  // this subtree's exact form.
  std::optional<WhereCondition> combine(FilterCondition condition, std::vector<std::optional<WhereCondition>> parts) {
    const bool faster = condition != FilterCondition::NOT &&
                        std::any_of(parts.begin(), parts.end(), [](const auto& p) { return p && p->matching; });
    std::vector<SqlExpr> exact;
    std::vector<SqlExpr> matching;
    for (auto& part : parts) {
      if (!part) continue;
      // exact is copied rather than moved here because the next line still moves it into the exact
      // list.
      if (faster) matching.push_back(part->matching ? std::move(*part->matching) : part->exact);
      exact.push_back(std::move(part->exact));
    }
    if (exact.empty()) return std::nullopt;
    // The exact list is always kept, so an enclosing NOT can negate it.
    WhereCondition out{combined(condition, std::move(exact)), std::nullopt};
    if (faster) out.matching = combined(condition, std::move(matching));
    return out;
  }
};

// Members of an IN list grouped by the kind they are compared as.
struct InGroups {
  std::vector<json::value> texts;
  std::vector<json::value> numbers;
  std::vector<json::value> booleans;
};

// A value that is not an array counts as a one-member list. Nulls, arrays and objects among the
// members fall into no group and are dropped.
InGroups group_members(const json::value& value) {
  InGroups groups;
  auto add = [&](const json::value& member) {
    if (member.is_bool()) {
      groups.booleans.push_back(member);
    } else if (member.is_number()) {
      groups.numbers.push_back(member);
    } else if (member.is_string()) {
      groups.texts.push_back(member);
    }
  };
  if (value.is_array()) {
    for (const json::value& member : value.get_array()) add(member);
  } else {
    add(value);
  }
  return groups;
}

// A value compared in the dialect. On PostgreSQL a finite float is sent as the text of
// its shortest form and read as numeric, so that it compares exactly with a numeric
// read of a JSON number (as a bound float8 it would not: the numeric side would be
// rounded to float8, making 2**53 + 1 equal 2.0**53).
SqlExpr compared_value(const json::value& value, Dialect dialect) {
  // Non-finite doubles and every other value are bound as they are.
  if (dialect == Dialect::POSTGRESQL && value.is_double() && std::isfinite(value.get_double())) {
    SqlExpr out = SqlExpr::raw("CAST(");
    out.append_value(json::value(internal::py_float_repr(value.get_double()))).append(" AS numeric)");
    return out;
  }
  return SqlExpr::value(value);
}

// An empty list gives false, so IN of nothing matches no row. For members 1 and 2 the text is "(e
// IN (v1, v2))", each member written through compared_value.
SqlExpr in_list(const SqlExpr& e, const std::vector<json::value>& members, Dialect dialect) {
  if (members.empty()) return sql_false();
  SqlExpr out = SqlExpr::raw("(");
  out.append(e).append(" IN (");
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append(compared_value(members[i], dialect));
  }
  out.append("))");
  return out;
}

// PostgreSQL's JSONB element at `parts` of column expression `c` (cast to jsonb first
// when `cast`): "(c -> 'key' -> 0)".
SqlExpr jsonb_element(const SqlExpr& c, bool cast, const std::vector<JsonPathPart>& parts) {
  // Keys are written as PostgreSQL text literals and indexes as bare integers: parts "a", 0 give
  // "(c -> 'a' -> 0)".
  SqlExpr element = SqlExpr::raw("(");
  if (cast) {
    element.append("CAST(").append(c).append(" AS jsonb)");
  } else {
    element.append(c);
  }
  for (const JsonPathPart& part : parts) {
    if (const auto* key = std::get_if<std::string>(&part)) {
      element.append(" -> " + sql_literal(json::value(*key), Dialect::POSTGRESQL));
    } else {
      element.append(" -> " + std::to_string(std::get<std::int64_t>(part)));
    }
  }
  element.append(")");
  return element;
}

}  // namespace

// The translator shares ownership of the table description that every column lookup and column
// reference uses.
SQLQueryTranslator::SQLQueryTranslator(std::shared_ptr<const TableDesc> table) : table_(std::move(table)) {}

// No filter, or a top-level filter with no clauses, gives nullopt, and the statement then has no
// WHERE.
std::optional<SqlExpr> SQLQueryTranslator::translate(const std::optional<QueryFilter>& filters) const {
  if (!filters || filters->filters().empty()) return std::nullopt;
  return translate_query_filter(*filters);
}

// matches_nothing is checked before constrains_nothing: a tree that admits no row gives false, a
// tree that admits every row gives nullopt. Otherwise the walk's translation is used, and a
// missing one becomes nullopt through value_or.
std::optional<SqlExpr> SQLQueryTranslator::translate_query_filter(const QueryFilter& query_filter) const {
  core::filters::FilterWalk<std::optional<SqlExpr>> walk =
      core::filters::walk_filters(query_filter, WalkAdapter{*this});
  if (walk.matches_nothing()) return sql_false();
  if (walk.constrains_nothing()) return std::nullopt;
  return std::move(walk).translation().value_or(std::nullopt);
}

// Follows translate_query_filter's order of checks, but returns the matching form of the root when
// it has one and the exact form otherwise.
std::optional<SqlExpr> SQLQueryTranslator::translate_where(const std::optional<QueryFilter>& filters) const {
  if (!filters || filters->filters().empty()) return std::nullopt;
  core::filters::FilterWalk<std::optional<WhereCondition>> walk =
      core::filters::walk_filters(*filters, WhereWalkAdapter{*this});
  if (walk.matches_nothing()) return sql_false();
  if (walk.constrains_nothing()) return std::nullopt;
  std::optional<WhereCondition> condition = std::move(walk).translation().value_or(std::nullopt);
  if (!condition) return std::nullopt;
  if (condition->matching) return std::move(*condition->matching);
  return std::move(condition->exact);
}

// A condition already on the query is kept and ANDed with the new one: where X plus filter Y gives
// AND(X, Y). No condition leaves the query as it was.
Select SQLQueryTranslator::apply_filters(Select query, const std::optional<QueryFilter>& filters) const {
  if (std::optional<SqlExpr> condition = translate_where(filters)) {
    if (query.where) {
      std::vector<SqlExpr> parts{std::move(*query.where), std::move(*condition)};
      query.where = sql_and(std::move(parts));
    } else {
      query.where = std::move(*condition);
    }
  }
  return query;
}

// An empty order list adds no ORDER BY. A limit is set whenever one is given, zero included; an
// offset of zero is left unset.
Select SQLQueryTranslator::apply_options(Select query, const std::optional<QueryOptions>& options) const {
  if (!options) return query;
  if (options->order() && !options->order()->empty()) query = apply_order_by(std::move(query), *options);
  if (options->limit()) query.limit = *options->limit();
  if (options->offset() && *options->offset() != 0) query.offset = *options->offset();
  return query;
}

// One spec may give several terms (see sort_terms), and every term shares the spec's direction and
// nulls setting. Any direction other than "desc" sorts ascending. nulls_first is set only when the
// spec names a nulls position, and it is true only for "first".
Select SQLQueryTranslator::apply_order_by(Select query, const QueryOptions& options) const {
  if (!options.order()) return query;
  std::vector<net::sql::OrderTerm> terms;
  for (const auto& spec : *options.order()) {
    for (SqlExpr& expr : sort_terms(spec.field())) {
      net::sql::OrderTerm term;
      term.expr = std::move(expr);
      term.descending = spec.direction() == "desc";
      if (spec.nulls()) term.nulls_first = *spec.nulls() == "first";
      terms.push_back(std::move(term));
    }
  }
  for (auto& term : terms) query.order_by.push_back(std::move(term));
  return query;
}

// Splits at the first dot only, so "meta.a.b" is column "meta" and path "a.b". The checks run in
// this order: the column exists, then it is JSON-capable, then the path is valid.
// translate_filter_clause checks the path before the column.
SqlExpr SQLQueryTranslator::resolve_sort_field(const std::string& field) const {
  const std::size_t dot = field.find('.');
  if (dot == std::string::npos) {
    require_column(field);
    return column_expr(field);
  }
  const std::string column = field.substr(0, dot);
  const std::string path = field.substr(dot + 1);
  const ColumnDesc& desc = require_column(column);
  if (!desc.json) {
    throw DatastoreValueError("Column " + quoted(column) +
                              " is not JSON-capable for nested path ordering. Correct the value and retry.");
  }
  if (!is_valid_json_path(path)) refuse_path(path);
  return json_read(desc, parse_json_path(path), read_for_sort(path));
}

// A case-insensitive substring test on the declared type: "VARCHAR(255)", "character varying",
// "TEXT" and "CLOB" all count as text. A column flagged as JSON never counts, whatever its type.
bool SQLQueryTranslator::is_text_column(const ColumnDesc& column) {
  if (column.json) return false;
  std::string type = column.type;
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return type.find("char") != std::string::npos || type.find("text") != std::string::npos ||
         type.find("clob") != std::string::npos;
}

// A JSON path whose leaf read_for_sort does not know sorts by three terms: the element read as a
// number, as a boolean, then as text. Each read is NULL for elements of another JSON type, so
// elements of one type are ordered among themselves by the term that reads that type.
std::vector<SqlExpr> SQLQueryTranslator::sort_terms(const std::string& field) const {
  std::vector<SqlExpr> terms;
  const std::size_t dot = field.find('.');
  if (dot != std::string::npos && read_for_sort(field.substr(dot + 1)) == JsonRead::TEXT) {
    // Checked as resolve_sort_field checks it.
    SqlExpr text = resolve_sort_field(field);
    const ColumnDesc& desc = require_column(field.substr(0, dot));
    const std::vector<JsonPathPart> parts = parse_json_path(field.substr(dot + 1));
    terms.push_back(json_read(desc, parts, JsonRead::FLOAT));
    terms.push_back(json_read(desc, parts, JsonRead::BOOLEAN));
    terms.push_back(std::move(text));
    return terms;
  }
  terms.push_back(resolve_sort_field(field));
  return terms;
}

// Returns nullopt when comparison has no form for the operator. Fuzzy is refused only after the
// column is found, so an unknown column reports the column error first.
std::optional<SqlExpr> SQLQueryTranslator::translate_filter_clause(const FilterClause& clause) const {
  const std::string& key = clause.key();
  const FilterOperator op = clause.op();
  const json::value& value = clause.value();
  const std::size_t dot = key.find('.');
  if (dot == std::string::npos) {
    const ColumnDesc& desc = require_column(key);
    if (op == FilterOperator::FUZZY) throw DatastoreNotImplementedError(std::string(fuzzy_message()));
    return column_clause(desc, op, value);
  }
  const std::string column = key.substr(0, dot);
  const std::string path = key.substr(dot + 1);
  if (!is_valid_json_path(path)) refuse_path(path);
  const ColumnDesc& desc = require_column(column);
  if (!desc.json) {
    throw DatastoreValueError("Column " + quoted(column) +
                              " is not JSON-capable for nested path filtering. Correct the value and retry.");
  }
  if (op == FilterOperator::FUZZY) throw DatastoreNotImplementedError(std::string(fuzzy_message()));
  return element_clause(desc, parse_json_path(path), op, value);
}

// Gives a containment form only on PostgreSQL, for a dotted key on a JSON column whose path is
// made only of object keys. A missing column gives nullopt here without throwing.
std::optional<SqlExpr> SQLQueryTranslator::translate_matching_clause(const FilterClause& clause) const {
  if (dialect() != Dialect::POSTGRESQL) return std::nullopt;
  const std::string& key = clause.key();
  const std::size_t dot = key.find('.');
  if (dot == std::string::npos) return std::nullopt;
  const ColumnDesc* desc = table_->find(std::string_view(key).substr(0, dot));
  if (desc == nullptr || !desc->json) return std::nullopt;
  // Object keys only: an array index reads an element, which containment cannot name.
  std::vector<std::string> keys;
  for (JsonPathPart& part : parse_json_path(std::string_view(key).substr(dot + 1))) {
    auto* name = std::get_if<std::string>(&part);
    // One index anywhere in the path rules out containment for the whole clause.
    if (name == nullptr) return std::nullopt;
    keys.push_back(std::move(*name));
  }
  return jsonb_containment(jsonb_document(*desc), keys, clause.op(), clause.value());
}

// TEXT_CONTAINS turns the value into text with py_str, escapes it and wraps it in %, so "50%"
// becomes the pattern "%50\%%" with backslash as the escape character. EXISTS tests only for
// non-null, whatever the value.
std::optional<SqlExpr> SQLQueryTranslator::column_clause(const ColumnDesc& desc, FilterOperator op,
                                                         const json::value& value) const {
  const SqlExpr e = column_expr(desc.name);
  if (op == FilterOperator::TEXT_CONTAINS) {
    SqlExpr out = SqlExpr::raw("(");
    out.append(e).append(" " + std::string(like_operator()) + " ");
    out.append_value(json::value(escape_like_pattern(internal::py_str(value))));
    out.append(like_escape()).append(")");
    return out;
  }
  if (op == FilterOperator::EXISTS) return SqlExpr::raw("(").append(e).append(" IS NOT NULL)");
  // Applies to a text column with a non-null value, or with IN/NIN even for null. EQ or NE with
  // null falls through to comparison's IS NULL and IS NOT NULL.
  if (is_text_column(desc) &&
      (!value.is_null() || op == FilterOperator::IN || op == FilterOperator::NIN)) {
    // A text column never equals or orders against a number or a boolean (the
    // databases would refuse the comparison, or, on MySQL, compare as numbers); an IN
    // or NIN list keeps its texts only (so NIN of null holds for every row).
    auto texts_only = [](const json::value& v) {
      json::array kept;
      if (const auto* list = v.if_array()) {
        for (const json::value& member : *list) {
          if (member.is_string()) kept.push_back(member);
        }
      } else if (v.is_string()) {
        kept.push_back(v);
      }
      return json::value(std::move(kept));
    };
    // For a text column, EQ 5 gives false, NE 5 gives true, GT true gives false, IN ["a", 1] keeps
    // only "a", and NIN null keeps nothing, which comparison turns into true.
    switch (op) {
      case FilterOperator::EQ:
        if (!value.is_string()) return sql_false();
        break;
      case FilterOperator::NE:
        if (!value.is_string()) return sql_true();
        break;
      case FilterOperator::GT:
      case FilterOperator::GTE:
      case FilterOperator::LT:
      case FilterOperator::LTE:
        if (!value.is_string()) return sql_false();
        break;
      case FilterOperator::IN:
      case FilterOperator::NIN: return comparison(e, op, texts_only(value));
      default: break;
    }
  }
  // Both sides become jsonb, so {"a":1} equals {"a": 1} whatever the spacing or key order in the
  // stored text.
  if (desc.json && dialect() == Dialect::POSTGRESQL && (op == FilterOperator::EQ || op == FilterOperator::NE) &&
      !value.is_null()) {
    // PostgreSQL's json has no equality: compare as jsonb.
    SqlExpr out = SqlExpr::raw("(CAST(");
    out.append(e).append(" AS jsonb) ").append(op == FilterOperator::EQ ? "=" : "<>").append(" CAST(");
    out.append_value(json::value(net::sql::json_text(value))).append(" AS jsonb))");
    return out;
  }
  return comparison(e, op, value);
}

// TEXT_CONTAINS reads the element as text, so an element that is not a string gives NULL and never
// matches.
std::optional<SqlExpr> SQLQueryTranslator::element_clause(const ColumnDesc& desc, const std::vector<JsonPathPart>& parts,
                                                          FilterOperator op, const json::value& value) const {
  if (op == FilterOperator::TEXT_CONTAINS) {
    SqlExpr out = SqlExpr::raw("(");
    out.append(element_read(desc, parts, JsonRead::TEXT)).append(" " + std::string(like_operator()) + " ");
    out.append_value(json::value(escape_like_pattern(internal::py_str(value)))).append(like_escape()).append(")");
    return out;
  }
  if (op == FilterOperator::EXISTS) return element_present(desc, parts);
  if (value.is_null() && (op == FilterOperator::EQ || op == FilterOperator::NE)) {
    // A null value: the element is missing or JSON null (EQ), or it is not (NE).
    SqlExpr present = element_present(desc, parts);
    return op == FilterOperator::EQ ? sql_not(present) : present;
  }
  // Each group is compared with the read for its kind: IN ["x", 2, true] gives OR(text read IN
  // ("x"), number read IN (2), boolean read IN (true)), and NIN negates that OR. With no usable
  // member, IN gives false and NIN gives true.
  if (op == FilterOperator::IN || op == FilterOperator::NIN) {
    InGroups groups = group_members(value);
    std::vector<SqlExpr> alternatives;
    if (!groups.texts.empty()) {
      alternatives.push_back(in_list(element_read(desc, parts, JsonRead::TEXT), groups.texts, dialect()));
    }
    if (!groups.numbers.empty()) {
      alternatives.push_back(in_list(element_read(desc, parts, JsonRead::FLOAT), groups.numbers, dialect()));
    }
    if (!groups.booleans.empty()) {
      alternatives.push_back(in_list(element_read(desc, parts, JsonRead::BOOLEAN), groups.booleans, dialect()));
    }
    if (alternatives.empty()) return op == FilterOperator::IN ? sql_false() : sql_true();
    SqlExpr any = sql_or(std::move(alternatives));
    return op == FilterOperator::IN ? any : sql_not(any);
  }
  // Neither this condition nor its NOT holds for any row.
  if ((value.is_array() || value.is_object()) && op != FilterOperator::IN && op != FilterOperator::NIN) {
    // No element reads as a list or a map: the comparison is unknown.
    return SqlExpr::raw("(1 = NULL)");
  }
  // The read follows the value's type: GT 18 reads the element as an integer, GT 1.5 as a float,
  // GT true as a boolean, and a text value as text.
  return comparison(element_read(desc, parts, read_for_filter(value, op)), op, value);
}

// Forwards to json_read; the clause code reads elements only through this method.
SqlExpr SQLQueryTranslator::element_read(const ColumnDesc& column, const std::vector<JsonPathPart>& parts,
                                         JsonRead read) const {
  return json_read(column, parts, read);
}

// Forwards to json_present; the clause code tests for presence only through this method.
SqlExpr SQLQueryTranslator::element_present(const ColumnDesc& column, const std::vector<JsonPathPart>& parts) const {
  return json_present(column, parts);
}

std::string_view SQLQueryTranslator::like_operator() const { return "LIKE"; }

std::string_view SQLQueryTranslator::fuzzy_message() const { return FUZZY_MESSAGE; }

// NULL is handled only for EQ and NE (IS NULL, IS NOT NULL). A null with GT and the like is
// compared as it is. IN and NIN take a single value as a one-member list, and NIN of an empty list
// gives true. Any other operator gives nullopt.
std::optional<SqlExpr> SQLQueryTranslator::comparison(const SqlExpr& e, FilterOperator op,
                                                      const json::value& value) const {
  auto binary = [&](std::string_view symbol) {
    SqlExpr out = SqlExpr::raw("(");
    out.append(e).append(" ").append(symbol).append(" ").append(compared_value(value, dialect())).append(")");
    return out;
  };
  switch (op) {
    case FilterOperator::EQ:
      if (value.is_null()) return SqlExpr::raw("(").append(e).append(" IS NULL)");
      return binary("=");
    case FilterOperator::NE:
      if (value.is_null()) return SqlExpr::raw("(").append(e).append(" IS NOT NULL)");
      return binary("<>");
    case FilterOperator::GT: return binary(">");
    case FilterOperator::GTE: return binary(">=");
    case FilterOperator::LT: return binary("<");
    case FilterOperator::LTE: return binary("<=");
    case FilterOperator::IN:
    case FilterOperator::NIN: {
      std::vector<json::value> members;
      if (value.is_array()) {
        members.assign(value.get_array().begin(), value.get_array().end());
      } else {
        members.push_back(value);
      }
      if (op == FilterOperator::IN) return in_list(e, members, dialect());
      return members.empty() ? sql_true() : sql_not(in_list(e, members, dialect()));
    }
    default: return std::nullopt;
  }
}

// ---- JSON access ----------------------------------------------------------------------

namespace {

// "$."a"[0]" for SQLite's and MySQL's JSON functions.
std::string dollar_path(const std::vector<JsonPathPart>& parts) {
  std::string out = "$";
  for (const JsonPathPart& part : parts) {
    // Appended piece by piece: g++ 12 warns falsely about "a" + b + "c" at -O2.
    if (const auto* key = std::get_if<std::string>(&part)) {
      out += ".\"";
      out += *key;
      out += '"';
    } else {
      out += '[';
      out += std::to_string(std::get<std::int64_t>(part));
      out += ']';
    }
  }
  return out;
}

}  // namespace

// Each form gives the element only when its JSON type fits the read, and NULL otherwise. INTEGER
// and FLOAT share one numeric form in every dialect.
SqlExpr SQLQueryTranslator::json_read(const ColumnDesc& column, const std::vector<JsonPathPart>& parts,
                                      JsonRead read) const {
  const Dialect d = dialect();
  const SqlExpr c = column_expr(column.name);
  switch (d) {
    case Dialect::SQLITE: {
      const std::string path = sql_literal(json::value(dollar_path(parts)), d);
      // json_type fails on text that is not JSON: read only valid documents.
      SqlExpr type = SqlExpr::raw("(CASE WHEN json_valid(");
      type.append(c).append(") THEN json_type(").append(c).append(", " + path + ") END)");
      SqlExpr extract = SqlExpr::raw("json_extract(");
      extract.append(c).append(", " + path + ")");
      SqlExpr out = SqlExpr::raw("(CASE ");
      switch (read) {
        case JsonRead::TEXT: out.append("WHEN ").append(type).append(" = 'text' THEN ").append(extract); break;
        case JsonRead::INTEGER:
        case JsonRead::FLOAT:
          out.append("WHEN ").append(type).append(" IN ('integer', 'real') THEN ").append(extract);
          break;
        case JsonRead::BOOLEAN:
          // A simple CASE on the type: 'true' gives 1, 'false' gives 0, and any other type gives
          // NULL.
          out.append(type).append(" WHEN 'true' THEN 1 WHEN 'false' THEN 0");
          break;
      }
      out.append(" END)");
      return out;
    }
    case Dialect::POSTGRESQL:
      // Cast to jsonb only for a column flagged as JSON whose declared type is not "jsonb".
      return jsonb_read(jsonb_element(c, column.json && column.type != "jsonb", parts), read);
    case Dialect::MYSQL: {
      SqlExpr extract = SqlExpr::raw("JSON_EXTRACT(");
      extract.append(c).append(", " + sql_literal(json::value(dollar_path(parts)), d) + ")");
      SqlExpr type = SqlExpr::raw("JSON_TYPE(");
      type.append(extract).append(")");
      SqlExpr unquoted = SqlExpr::raw("JSON_UNQUOTE(");
      unquoted.append(extract).append(")");
      SqlExpr out = SqlExpr::raw("(CASE WHEN ");
      switch (read) {
        case JsonRead::TEXT:
          // Compared byte by byte, as the other dialects compare text.
          out.append(type).append(" = 'STRING' THEN CAST(").append(unquoted).append(" AS CHAR CHARACTER SET utf8mb4) COLLATE utf8mb4_bin");
          break;
        case JsonRead::INTEGER:
        case JsonRead::FLOAT:
          // MySQL's INTEGER, DOUBLE and DECIMAL JSON types all read as DOUBLE.
          out.append(type).append(" IN ('INTEGER', 'DOUBLE', 'DECIMAL') THEN CAST(").append(unquoted).append(" AS DOUBLE)");
          break;
        case JsonRead::BOOLEAN:
          // The unquoted text of a JSON boolean is "true" or "false", so this gives true or false,
          // and NULL for any other type.
          out.append(type).append(" = 'BOOLEAN' THEN ").append(unquoted).append(" = 'true'");
          break;
      }
      out.append(" END)");
      return out;
    }
  }
  // Reached only for a dialect the switch does not list.
  return c;
}

// True when the element exists and is not JSON null. COALESCE turns the NULL of a missing path or,
// on SQLite, of invalid JSON into false.
SqlExpr SQLQueryTranslator::json_present(const ColumnDesc& column, const std::vector<JsonPathPart>& parts) const {
  const Dialect d = dialect();
  const SqlExpr c = column_expr(column.name);
  switch (d) {
    case Dialect::SQLITE: {
      const std::string path = sql_literal(json::value(dollar_path(parts)), d);
      SqlExpr out = SqlExpr::raw("(COALESCE((CASE WHEN json_valid(");
      out.append(c).append(") THEN json_type(").append(c).append(", " + path + ") END) <> 'null', 0) = 1)");
      return out;
    }
    case Dialect::POSTGRESQL:
      // Casts whenever the declared type is not "jsonb", without checking the JSON flag that
      // json_read checks.
      return jsonb_present(jsonb_element(c, column.type != "jsonb", parts));
    case Dialect::MYSQL: {
      SqlExpr out = SqlExpr::raw("COALESCE(JSON_TYPE(JSON_EXTRACT(");
      out.append(c).append(", " + sql_literal(json::value(dollar_path(parts)), d) + ")) <> 'NULL', FALSE)");
      return out;
    }
  }
  return c;
}

// #>> '{}' returns a JSON string as unquoted text. Numbers read as numeric, which is why
// compared_value sends PostgreSQL floats as numeric.
SqlExpr SQLQueryTranslator::jsonb_read(const SqlExpr& element, JsonRead read) {
  SqlExpr type = SqlExpr::raw("jsonb_typeof(");
  type.append(element).append(")");
  SqlExpr out = SqlExpr::raw("(CASE WHEN ");
  switch (read) {
    case JsonRead::TEXT: out.append(type).append(" = 'string' THEN (").append(element).append(" #>> '{}')"); break;
    case JsonRead::INTEGER:
    case JsonRead::FLOAT:
      out.append(type).append(" = 'number' THEN CAST(").append(element).append(" AS numeric)");
      break;
    case JsonRead::BOOLEAN:
      out.append(type).append(" = 'boolean' THEN CAST(").append(element).append(" AS boolean)");
      break;
  }
  out.append(" END)");
  return out;
}

// Only EQ and IN with at least one key get a form. A non-finite float anywhere gives nullopt for
// the whole clause. IN members that are null, arrays or objects are skipped, and nothing left
// gives nullopt. The nested document is built from the innermost key outward: keys "a", "b" and
// value 1 give {"a":{"b":1}}, tested with @>. Several values use @> ANY (ARRAY[...]).
std::optional<SqlExpr> SQLQueryTranslator::jsonb_containment(const SqlExpr& document,
                                                             const std::vector<std::string>& keys, FilterOperator op,
                                                             const json::value& value) {
  if (keys.empty() || (op != FilterOperator::EQ && op != FilterOperator::IN)) return std::nullopt;
  // The scalars asked for; nullopt when one cannot be written as JSON.
  std::vector<json::value> wanted;
  auto take = [&](const json::value& v) {
    if (v.is_double() && !std::isfinite(v.get_double())) return false;
    if (v.is_string() || v.is_number() || v.is_bool()) wanted.push_back(v);
    return true;
  };
  if (op == FilterOperator::EQ) {
    // EQ with anything but a string, number or boolean has no containment form.
    if (!(value.is_string() || value.is_number() || value.is_bool()) || !take(value)) return std::nullopt;
  } else if (const json::array* list = value.if_array()) {
    for (const json::value& member : *list) {
      if (!take(member)) return std::nullopt;
    }
  } else if (!take(value)) {
    return std::nullopt;
  }
  if (wanted.empty()) return std::nullopt;
  auto contained = [&](json::value leaf) {
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
      json::object level;
      level.emplace(*key, std::move(leaf));
      leaf = std::move(level);
    }
    SqlExpr out = SqlExpr::raw("CAST(");
    out.append_value(json::value(net::sql::json_text(leaf))).append(" AS jsonb)");
    return out;
  };
  SqlExpr out = SqlExpr::raw("(");
  out.append(document);
  if (wanted.size() == 1) {
    out.append(" @> ").append(contained(std::move(wanted.front())));
  } else {
    out.append(" @> ANY (ARRAY[");
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if (i > 0) out.append(", ");
      out.append(contained(std::move(wanted[i])));
    }
    out.append("])");
  }
  out.append(")");
  return out;
}

// jsonb_typeof gives the JSON type name, 'null' for JSON null and SQL NULL for a missing element,
// which COALESCE turns into false.
SqlExpr SQLQueryTranslator::jsonb_present(const SqlExpr& element) {
  SqlExpr out = SqlExpr::raw("COALESCE(jsonb_typeof(");
  out.append(element).append(") <> 'null', FALSE)");
  return out;
}

// TEXT_CONTAINS always reads text. Other operators read by the value's type, and anything that is
// not a boolean or a number reads as text.
JsonRead SQLQueryTranslator::read_for_filter(const json::value& value, FilterOperator op) {
  if (op == FilterOperator::TEXT_CONTAINS) return JsonRead::TEXT;
  if (value.is_bool()) return JsonRead::BOOLEAN;
  if (value.is_int64() || value.is_uint64()) return JsonRead::INTEGER;
  if (value.is_double()) return JsonRead::FLOAT;
  return JsonRead::TEXT;
}

// The leaf is the last dotted segment with any bracket part cut off, then stripped of "]" and
// quotes: "meta.stats.count" gives "count" (INTEGER) and "meta.items[0]" gives "items" (TEXT).
// Only the names listed below change the read.
JsonRead SQLQueryTranslator::read_for_sort(std::string_view json_path) {
  std::string_view leaf = json_path;
  if (const std::size_t dot = leaf.rfind('.'); dot != std::string_view::npos) leaf = leaf.substr(dot + 1);
  if (const std::size_t bracket = leaf.find('['); bracket != std::string_view::npos) leaf = leaf.substr(0, bracket);
  auto strip = [](char c) { return c == ']' || c == '"' || c == '\''; };
  while (!leaf.empty() && strip(leaf.front())) leaf.remove_prefix(1);
  while (!leaf.empty() && strip(leaf.back())) leaf.remove_suffix(1);
  static constexpr std::array<std::string_view, 5> integers{"access_count", "ttl", "count", "version", "age"};
  static constexpr std::array<std::string_view, 6> floats{"last_used_at", "val",           "expire_at",
                                                         "score",        "cache_created", "price"};
  if (std::find(integers.begin(), integers.end(), leaf) != integers.end()) return JsonRead::INTEGER;
  if (std::find(floats.begin(), floats.end(), leaf) != floats.end()) return JsonRead::FLOAT;
  return JsonRead::TEXT;
}

// Allows ASCII letters and digits, "_", ".", "[" and "]"; an empty path is invalid. Quotes never
// pass, so keys written by dollar_path never hold a double quote.
bool SQLQueryTranslator::is_valid_json_path(std::string_view json_path) {
  if (json_path.empty()) return false;
  return std::all_of(json_path.begin(), json_path.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return (u < 0x80 && std::isalnum(u) != 0) || c == '_' || c == '.' || c == '[' || c == ']';
  });
}

// Up to 18 digits become an index, a size whose value always fits in int64. A longer run of digits
// stays a text key.
std::vector<JsonPathPart> SQLQueryTranslator::parse_json_path(std::string_view path) {
  return scan_json_path(path, [](std::string_view digits) -> JsonPathPart {
    if (digits.size() > 18) return std::string(digits);
    std::int64_t index = 0;
    for (char c : digits) index = index * 10 + (c - '0');
    return index;
  });
}

// For example, "a.b[2]" gives "a", "b", 2. "a..b" gives "a", "b", since the lone dot starts no
// match. "[x]" gives the key "x", and "[]" gives nothing.
std::vector<JsonPathPart> SQLQueryTranslator::scan_json_path(std::string_view path,
                                                             JsonPathPart (*bracketed_digits)(std::string_view)) {
  // The matches, left to right, of  \.?([^.[\]]+) | \[(\d+)\] | \[([^\]]+)\] ;
  // a character that starts none is skipped.
  std::vector<JsonPathPart> parts;
  auto plain = [](char c) { return c != '.' && c != '[' && c != ']'; };
  std::size_t i = 0;
  while (i < path.size()) {
    // An object key, optionally after one dot.
    std::size_t j = i;
    if (path[j] == '.') ++j;
    std::size_t k = j;
    while (k < path.size() && plain(path[k])) ++k;
    if (k > j) {
      parts.emplace_back(std::string(path.substr(j, k - j)));
      i = k;
      continue;
    }
    // A "[" with no closing "]", or with nothing before it, is skipped as a single character.
    if (path[i] == '[') {
      const std::size_t close = path.find(']', i + 1);
      if (close != std::string_view::npos && close > i + 1) {
        std::string_view inner = path.substr(i + 1, close - i - 1);
        const bool digits = std::all_of(inner.begin(), inner.end(), [](char c) { return c >= '0' && c <= '9'; });
        parts.push_back(digits ? bracketed_digits(inner) : JsonPathPart(std::string(inner)));
        i = close + 1;
        continue;
      }
    }
    ++i;
  }
  return parts;
}

// Backslash, % and _ are escaped with a backslash and the whole is wrapped in %: "a_b" gives
// "%a\_b%".
std::string SQLQueryTranslator::escape_like_pattern(std::string_view value) {
  std::string out = "%";
  for (char c : value) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

// Qualified by the table's name, quoted for the dialect through column_ref.
SqlExpr SQLQueryTranslator::column_expr(std::string_view column) const {
  return net::sql::column_ref(table_->name, column, dialect());
}

// Throws through refuse_column when the table has no such column.
const ColumnDesc& SQLQueryTranslator::require_column(std::string_view column) const {
  const ColumnDesc* desc = table_->find(column);
  if (desc == nullptr) refuse_column(column, table_->name);
  return *desc;
}

// Names backslash as the escape character, the one escape_like_pattern uses.
std::string SQLQueryTranslator::like_escape() const { return " ESCAPE " + sql_literal(json::value("\\"), dialect()); }

// The whole column as jsonb, cast unless its declared type is exactly "jsonb".
SqlExpr SQLQueryTranslator::jsonb_document(const ColumnDesc& column) const {
  SqlExpr c = column_expr(column.name);
  if (column.type == "jsonb") return c;
  return SqlExpr::raw("CAST(").append(c).append(" AS jsonb)");
}

std::shared_ptr<SQLQueryTranslator> make_sql_query_translator(std::shared_ptr<const TableDesc> table) {
  return std::make_shared<SQLQueryTranslator>(std::move(table));
}

}  // namespace tavlo_datastore::data_store::sql
