#pragma once
// Cypher for the graph back ends (Neo4j, FalkorDB): the rules for names written into a
// statement's text, and the translation of a filter into a WHERE expression over one
// entity with bound parameters. Each graph store wraps the translator in its own
// public class; the rules live here once.
//
// Names. A label, relationship type, property key or variable that matches
// ^[A-Za-z_][A-Za-z0-9_]*$ is written bare; any other between backticks, a backtick
// in it doubled. An empty name, or one holding a control character, a backslash or
// bytes that are not UTF-8, is refused (DatastoreValueError): no name can end a quoted
// part of the statement or change its meaning. Values never enter the text; they are
// bound as parameters.
//
// Filters. The key "label" addresses the entity's labels; any other key, with an
// optional "properties." prefix removed once, addresses the property of exactly that
// name, written by the name rule above (n.age, n.`a b`, n.`metadata.x`). Each clause
// takes the next parameter name p0, p1, ... in tree order.
//
//   property: EQ n.k = $p   NE n.k <> $p   GT/GTE/LT/LTE n.k > $p ...   IN n.k IN $p
//             NIN NOT n.k IN $p   TEXT_CONTAINS n.k CONTAINS $p   ARRAY_CONTAINS $p IN n.k
//             ANY  scalar: any(__x IN n.k WHERE __x = $p)   list: any(__x IN n.k WHERE __x IN $p)
//             ALL  scalar: all(__x IN n.k WHERE __x = $p)   list: all(__x IN $p WHERE __x IN n.k)
//             FUZZY: DatastoreNotImplementedError naming the store
//   labels:   EQ $p IN labels(n)   NE NOT $p IN labels(n)
//             IN any(__l IN $p WHERE __l IN labels(n))   NIN NOT any(...)
//
// A clause without a Cypher form (an empty property name, one the name rule refuses,
// a name with a backtick where the server reads no escaped one, EXISTS on a property,
// any other operator on the labels) refuses the whole filter with
// DatastoreValueError naming the clause: left out of its group it would widen an AND
// or change what a NOT negates. Groups are read by the filter walker
// (core/filters/walker.hpp): an empty tree matches everything, members combine as
// truth values, NOT negates exactly one member; those rules drop only empty groups,
// which never changes the filter's meaning. A group of two or more parts is written
// between parentheses, "(a AND b)", "(a OR b)"; NOT reads "NOT (a)".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "tavlo_datastore/core/filters/schema.hpp"

namespace tavlo_datastore::core::filters::cypher {

inline constexpr std::string_view LABEL_KEY = "label";
inline constexpr std::string_view PROPERTY_PREFIX = "properties.";
inline constexpr std::string_view IDENTIFIER_PATTERN = "^[A-Za-z_]\\w*$";

// True when the whole text matches IDENTIFIER_PATTERN.
bool is_identifier(std::string_view text);

// `name` as written into a statement (see above). `what` names the kind of name in
// the refusal ("label", "relationship type", "property key", ...): "Invalid Cypher
// <what>: <repr>. Names must not be empty or hold control characters or backslashes.
// Correct the value and retry."
std::string quote_name(std::string_view name, std::string_view what);
void append_name(std::string& out, std::string_view name, std::string_view what);

// The translation of a filter.
struct Translation {
  enum class Outcome {
    EVERYTHING,  // the filter constrains nothing (no filter, an empty tree, ...)
    NOTHING,     // the filter matches nothing (e.g. NOT over an empty tree)
    TRANSLATED,
  };
  Outcome outcome = Outcome::EVERYTHING;
  // The WHERE expression (TRANSLATED only) and its parameters.
  std::string where_clause{};
  boost::json::object params{};
};

class Translator {
 public:
  // Checks the alias: DatastoreValueError "Invalid Cypher alias: <repr>. Must match
  // ^[A-Za-z_]\w*$. Correct the value and retry." `store_name` names the store in the
  // refusal of FUZZY ("Neo4j", "FalkorDB"). Without `backticks_in_names` (FalkorDB,
  // whose parser reads no escaped backtick) a property name holding a backtick is a
  // clause without a Cypher form.
  Translator(std::string alias, std::string store_name, bool backticks_in_names = true);

  const std::string& alias() const noexcept { return alias_; }

  // Pure; each call numbers its parameters from p0. DatastoreValueError for a clause
  // without a Cypher form, DatastoreNotImplementedError for FUZZY on a property.
  Translation translate(const std::optional<FilterInput>& filters) const;

 private:
  std::string alias_;
  std::string store_name_;
  bool backticks_in_names_ = true;
};

}  // namespace tavlo_datastore::core::filters::cypher
