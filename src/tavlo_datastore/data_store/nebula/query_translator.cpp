/*
 * Translates a filter tree into an nGQL WHERE expression over one vertex alias. walk_filters calls
 * Walk::leaf for each clause and Walk::combine for each AND, OR or NOT node. A clause that gets no
 * expression comes back as none and is left out of its group. translate_outcome sorts the walk's
 * result into four cases: no constraint, matches nothing, untranslated or translated. translate
 * then turns that into query components, writing false for a filter that matches nothing.
 */
#include "tavlo_datastore/data_store/nebula/query_translator.hpp"

#include <utility>
#include <vector>

#include "tavlo_datastore/core/filters/cypher.hpp"
#include "tavlo_datastore/core/filters/walker.hpp"
#include "tavlo_datastore/data_store/nebula/ngql.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::nebula {

namespace json = boost::json;
using core::filters::FilterClause;
using core::filters::FilterCondition;
using core::filters::FilterOperator;

namespace {

// A name as written into the expression: bare when plain ASCII, else quoted (a name
// that passed the identifier check holds no backtick).
std::string written_name(std::string_view name) {
  if (ngql::is_plain_name(name)) return std::string(name);
  std::string quoted = "`";  // appended: "`" + temporary makes g++ 12 warn falsely at -O2
  quoted += name;
  quoted += '`';
  return quoted;
}

// One part of a translation: none when the clause has no expression.
using Part = std::optional<std::string>;

class Walk {
 public:
  explicit Walk(const std::string& alias) : alias_(written_name(alias)) {}

  Part leaf(const FilterClause& clause) {
    const std::string& key = clause.key();
    if (key == LABEL_KEY) return label_expr(clause);
    std::string_view name = key;
    if (name.starts_with(PROPERTY_PREFIX)) name.remove_prefix(PROPERTY_PREFIX.size());
    // A name that is empty after the prefix is removed, holds a dot, or is not an identifier gives
    // no expression instead of an error.
    if (name.empty() || name.find('.') != std::string_view::npos || !is_ngql_identifier(name)) return std::nullopt;
    return property_expr(clause, name);
  }

  Part combine(FilterCondition condition, std::vector<Part> parts) {
    std::vector<std::string> texts;
    for (Part& part : parts) {
      if (part) texts.push_back(std::move(*part));
    }
    // When none of a group's parts has an expression, the group gives none, so its parent leaves
    // it out too.
    if (texts.empty()) return std::nullopt;
    switch (condition) {
      case FilterCondition::AND: return join(texts, " AND ");
      case FilterCondition::OR: return join(texts, " OR ");
      // NOT wraps the AND of its parts: one part p gives NOT (p), and two give NOT ((p AND q)),
      // because join already adds brackets.
      case FilterCondition::NOT: return "NOT (" + join(texts, " AND ") + ")";
    }
    return std::nullopt;
  }

 private:
  static std::string join(const std::vector<std::string>& texts, std::string_view separator) {
    if (texts.size() == 1) return texts.front();
    std::string out = "(";
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) out += separator;
      out += texts[i];
    }
    out += ")";
    return out;
  }

  Part property_expr(const FilterClause& clause, std::string_view name) {
    const std::string column = "properties(" + alias_ + ")." + written_name(name);
    const json::value& value = clause.value();
    switch (clause.op()) {
      // Example: alias n, name age and EQ 30 give properties(n).age == 30; a string value is
      // written by ngql::literal as an escaped literal.
      case FilterOperator::EQ: return column + " == " + ngql::literal(value);
      case FilterOperator::NE: return column + " != " + ngql::literal(value);
      case FilterOperator::GT: return column + " > " + ngql::literal(value);
      case FilterOperator::GTE: return column + " >= " + ngql::literal(value);
      case FilterOperator::LT: return column + " < " + ngql::literal(value);
      case FilterOperator::LTE: return column + " <= " + ngql::literal(value);
      case FilterOperator::IN: return column + " IN " + ngql::literal(value);
      case FilterOperator::NIN: return "NOT " + column + " IN " + ngql::literal(value);
      case FilterOperator::TEXT_CONTAINS: return column + " CONTAINS " + ngql::literal(value);
      // The operands are swapped, so the value must be an element of the property's list, as in 5
      // IN properties(n).scores.
      case FilterOperator::ARRAY_CONTAINS: return ngql::literal(value) + " IN " + column;
      // A list value is read element by element: some listed value is an element of
      // the property (ANY), every listed value is one (ALL).
      case FilterOperator::ANY:
        if (value.is_array()) return "any(__x IN " + column + " WHERE __x IN " + ngql::literal(value) + ")";
        return "any(__x IN " + column + " WHERE __x == " + ngql::literal(value) + ")";
      case FilterOperator::ALL:
        // Example: ALL with [1, 2] on property t gives all(__x IN [1, 2] WHERE __x IN
        // properties(n).t).
        if (value.is_array()) return "all(__x IN " + ngql::literal(value) + " WHERE __x IN " + column + ")";
        return "all(__x IN " + column + " WHERE __x == " + ngql::literal(value) + ")";
      case FilterOperator::FUZZY: throw DatastoreNotImplementedError(std::string(FUZZY_NOT_SUPPORTED_MESSAGE));
      // EXISTS yields no expression, so combine drops the clause like any other untranslatable
      // leaf.
      case FilterOperator::EXISTS: return std::nullopt;
    }
    return std::nullopt;
  }

  Part label_expr(const FilterClause& clause) {
    const std::string tags = "tags(" + alias_ + ")";
    switch (clause.op()) {
      // Example: EQ "Person" on alias n gives "Person" IN tags(n); every operator other than the
      // four listed gives no expression.
      case FilterOperator::EQ: return ngql::literal(clause.value()) + " IN " + tags;
      case FilterOperator::NE: return "NOT " + ngql::literal(clause.value()) + " IN " + tags;
      case FilterOperator::IN: return "any(__l IN " + ngql::literal(clause.value()) + " WHERE __l IN " + tags + ")";
      case FilterOperator::NIN:
        return "NOT any(__l IN " + ngql::literal(clause.value()) + " WHERE __l IN " + tags + ")";
      default: return std::nullopt;
    }
  }

  std::string alias_;
};

}  // namespace

// The same rule as a Cypher identifier's.
bool is_ngql_identifier(std::string_view text) { return core::filters::cypher::is_identifier(text); }

NebulaQueryTranslator::NebulaQueryTranslator(std::string alias) : alias_(std::move(alias)) {
  // The alias is checked once, here, so every expression Walk builds starts from an alias that has
  // passed the check.
  if (!is_ngql_identifier(alias_)) {
    throw DatastoreValueError("Invalid nGQL alias: " + internal::py_repr(alias_) + ". Must match " +
                              std::string(IDENTIFIER_PATTERN) + ". Correct the value and retry.");
  }
}

NebulaQueryTranslator::Translation NebulaQueryTranslator::translate_outcome(
    const std::optional<core::filters::FilterInput>& filters) const {
  core::filters::FilterWalk<Part> walk = core::filters::walk_filters(filters, Walk(alias_));
  Translation out;
  // The checks run in this order: no constraint first, then a filter that matches nothing, and
  // only after both is the translation read.
  if (walk.constrains_nothing()) return out;
  if (walk.matches_nothing()) {
    out.outcome = Translation::Outcome::NOTHING;
    return out;
  }
  Part part = *std::move(walk).translation();
  // A walk that constrains something but yields no expression is UNTRANSLATED, which is a
  // different case from a filter that matches nothing.
  if (!part) {
    out.outcome = Translation::Outcome::UNTRANSLATED;
    return out;
  }
  out.outcome = Translation::Outcome::TRANSLATED;
  out.where_clause = std::move(*part);
  return out;
}

NebulaQueryComponents NebulaQueryTranslator::translate(const std::optional<core::filters::FilterInput>& filters) const {
  Translation t = translate_outcome(filters);
  NebulaQueryComponents out;
  if (t.outcome == Translation::Outcome::TRANSLATED) out.where_clause = std::move(t.where_clause);
  // Only TRANSLATED and NOTHING set where_clause; the other outcomes leave it at the components'
  // default.
  if (t.outcome == Translation::Outcome::NOTHING) out.where_clause = "false";
  return out;
}

// Values are formatted by the same ngql::literal the expressions use, so a non-finite number
// raises DatastoreValueError here too.
std::string NebulaQueryTranslator::format_value(const json::value& value) { return ngql::literal(value); }

}  // namespace tavlo_datastore::data_store::nebula
