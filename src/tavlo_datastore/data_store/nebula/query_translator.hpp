#pragma once
// NebulaQueryTranslator: a filter as one boolean nGQL expression over one pattern
// variable (the alias), for the caller to place after WHERE. Nebula's ad-hoc MATCH
// queries take no bound parameters, so every value is written in as an escaped nGQL
// literal (data_store/nebula/ngql.hpp); the components still carry a parameter map,
// always empty.
//
//   NebulaQueryTranslator t;                                     // alias "n"
//   NebulaQueryComponents c = t.translate(FilterInput(gt("age", 30)));
//   // c.where_clause == "properties(n).age > 30"
//
// Keys. "label" addresses the entity's tags; any other key, with one leading
// "properties." removed, addresses the property of that name when the rest matches
// ^[A-Za-z_]\w*$ (\w: letters and digits of any script, and "_"; no dot, no line
// break); other keys address nothing. Names of plain ASCII stand bare, the others
// between backticks.
//
//   property: EQ p == v   NE p != v   GT/GTE/LT/LTE p > v ...   IN p IN [..]
//             NIN NOT p IN [..]   TEXT_CONTAINS p CONTAINS v   ARRAY_CONTAINS v IN p
//             ANY  value: any(__x IN p WHERE __x == v)   list: any(__x IN p WHERE __x IN [..])
//             ALL  value: all(__x IN p WHERE __x == v)   list: all(__x IN [..] WHERE __x IN p)
//             FUZZY: DatastoreNotImplementedError; EXISTS: no expression
//   label:    EQ v IN tags(n)   NE NOT v IN tags(n)   IN any(__l IN [..] WHERE __l IN tags(n))
//             NIN NOT any(...)   others: no expression
//   (p is properties(<alias>).<name>)
//
// A clause without an expression is left out of its group. Groups are read by the
// filter walker (core/filters/walker.hpp): an empty tree matches everything, members
// combine as truth values, NOT negates exactly one member (more are refused). A group
// of two or more parts stands between parentheses, "(a AND b)"; NOT reads "NOT (a)".
// A filter that matches nothing gives the where clause "false".

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_datastore/core/filters/schema.hpp"

namespace tavlo_datastore::data_store::nebula {

// The filter key that addresses the entity's tags.
inline constexpr std::string_view LABEL_KEY = "label";
// The optional prefix of property keys.
inline constexpr std::string_view PROPERTY_PREFIX = "properties.";
// The check of the alias and of property names.
inline constexpr std::string_view IDENTIFIER_PATTERN = "^[A-Za-z_]\\w*$";

inline constexpr std::string_view FUZZY_NOT_SUPPORTED_MESSAGE =
    "Operator 'fuzzy' is not supported by Nebula. Consider using TEXT_CONTAINS for substring matching or implement "
    "fuzzy logic at the application layer. Use a datastore or option that supports it.";

// A WHERE expression and its parameters (always none).
struct NebulaQueryComponents {
  // Absent when the filter yields no constraint.
  std::optional<std::string> where_clause{};
  boost::json::object params{};

  bool has_filters() const noexcept { return where_clause.has_value(); }
  bool operator==(const NebulaQueryComponents&) const = default;
};

class NebulaQueryTranslator {
 public:
  // A translation with what it means for the caller.
  struct Translation {
    enum class Outcome {
      EVERYTHING,    // the filter constrains nothing (no filter, an empty tree, ...)
      NOTHING,       // the filter matches nothing (e.g. NOT over an empty tree)
      UNTRANSLATED,  // no clause of the filter has an expression
      TRANSLATED,
    };
    Outcome outcome = Outcome::EVERYTHING;
    std::string where_clause{};  // TRANSLATED only
  };

  // DatastoreValueError "Invalid nGQL alias: '1n'. Must match ^[A-Za-z_]\w*$.
  // Correct the value and retry." for an alias that fails the check.
  explicit NebulaQueryTranslator(std::string alias = "n");

  const std::string& alias() const noexcept { return alias_; }

  // Components without a where clause for absent filters, trees that constrain
  // nothing and filters none of whose clauses has an expression; "false" for a filter
  // that matches nothing. DatastoreNotImplementedError for FUZZY on a property,
  // DatastoreValueError for a NOT over more than one member or a non-finite number.
  NebulaQueryComponents translate(const std::optional<core::filters::FilterInput>& filters) const;
  Translation translate_outcome(const std::optional<core::filters::FilterInput>& filters) const;

  // A value as an nGQL literal (ngql::literal).
  static std::string format_value(const boost::json::value& value);

 private:
  std::string alias_;
};

// True when the whole text matches IDENTIFIER_PATTERN (no trailing line break).
bool is_ngql_identifier(std::string_view text);

}  // namespace tavlo_datastore::data_store::nebula
