/*
 * Works out, without a translator, whether a filter admits every record, using the same AND/OR/NOT
 * rules as the templated walk. It also holds the checks the walk runs before any leaf: UTF-8
 * validation of clause keys and values, operator support against a feature record, and the choice
 * of which NOT member is negated. constrains_nothing checks texts first, then classifies with
 * scope_of. walk_filters calls check_operators, then check_texts, and then calls negated_member at
 * each NOT while walking.
 */
#include "tavlo_datastore/core/filters/walker.hpp"

#include <string>

#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/internal/unicode.hpp"

namespace tavlo_datastore::core::filters {

namespace {

// Mirrors FilterWalk's scopes, with SOME standing for any tree the walk would translate.
enum class Scope { EVERYTHING, NOTHING, SOME };

// Declared ahead because the tree overload recurses through its members and this overload calls
// back into it.
Scope scope_of(const FilterInput& member);

// The walk's answer without a translator; a NOT it would refuse counts as constraining.
Scope scope_of(const QueryFilter& tree) {
  const std::vector<FilterInput>& members = tree.filters();
  if (members.empty()) return Scope::EVERYTHING;
  switch (tree.condition()) {
    case FilterCondition::NOT: {
      std::size_t holding = 0;
      std::size_t negated = 0;
      for (std::size_t i = 0; i < members.size(); ++i) {
        // The post-increment lets only the first clause-holding member set negated; when no member
        // holds a clause, negated stays 0, the first member.
        if (walker_detail::holds_clause(members[i]) && holding++ == 0) negated = i;
      }
      // Where negated_member would throw, this reports SOME, so constrains_nothing never raises
      // the NOT refusal; e.g. NOT{clause, clause} gives holding 2 and SOME.
      if (holding > 1) return Scope::SOME;
      switch (scope_of(members[negated])) {
        case Scope::EVERYTHING: return Scope::NOTHING;
        case Scope::NOTHING: return Scope::EVERYTHING;
        case Scope::SOME: return Scope::SOME;
      }
      return Scope::SOME;
    }
    case FilterCondition::AND:
    case FilterCondition::OR: {
      const bool is_and = tree.condition() == FilterCondition::AND;
      const Scope absorbing = is_and ? Scope::NOTHING : Scope::EVERYTHING;
      bool some = false;
      for (const FilterInput& member : members) {
        const Scope scope = scope_of(member);
        // Example: OR{clause, empty AND} returns EVERYTHING at the second member, because an empty
        // tree of any condition admits every record.
        if (scope == absorbing) return absorbing;
        some = some || scope == Scope::SOME;
      }
      if (some) return Scope::SOME;
      // Every member was neutral: an AND of only everything-members admits all, and an OR of only
      // nothing-members admits none.
      return is_and ? Scope::EVERYTHING : Scope::NOTHING;
    }
  }
  return Scope::SOME;
}

Scope scope_of(const FilterInput& member) {
  const auto* tree = std::get_if<QueryFilter>(&member);
  // A clause always counts as constraining.
  return tree == nullptr ? Scope::SOME : scope_of(*tree);
}

// True when every text in the value (list members, map keys and values) is UTF-8.
bool texts_are_utf8(const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::string: return internal::is_valid_utf8(value.get_string());
    case boost::json::kind::array:
      for (const boost::json::value& member : value.get_array()) {
        if (!texts_are_utf8(member)) return false;
      }
      return true;
    case boost::json::kind::object:
      for (const auto& entry : value.get_object()) {
        if (!internal::is_valid_utf8(entry.key()) || !texts_are_utf8(entry.value())) return false;
      }
      return true;
    default: return true;
  }
}

}  // namespace

bool constrains_nothing(const QueryFilter& filter) {
  // Texts are checked before classifying, so a filter that admits everything still refuses
  // ill-formed bytes anywhere in it.
  walker_detail::check_texts(filter);
  return scope_of(filter) == Scope::EVERYTHING;
}

bool constrains_nothing(const FilterInput& filter) {
  if (const auto* clause = std::get_if<FilterClause>(&filter)) {
    walker_detail::check_clause_text(*clause);
    // A lone clause always constrains; only its text is checked.
    return false;
  }
  return constrains_nothing(*std::get_if<QueryFilter>(&filter));
}

// An absent filter constrains nothing.
bool constrains_nothing(const std::optional<FilterInput>& filter) { return !filter || constrains_nothing(*filter); }

bool constrains_nothing(const std::optional<QueryFilter>& filter) { return !filter || constrains_nothing(*filter); }

void refuse_not_members(std::size_t count) {
  throw DatastoreValueError("NOT condition must have exactly one filter, got " + std::to_string(count) +
                            ". Correct the value and retry.");
}

namespace walker_detail {

bool holds_clause(const FilterInput& member) {
  const auto* tree = std::get_if<QueryFilter>(&member);
  // A clause holds a clause trivially; a tree does only through some descendant, so an empty tree
  // does not.
  return tree == nullptr || holds_clause(*tree);
}

bool holds_clause(const QueryFilter& tree) {
  for (const FilterInput& member : tree.filters()) {
    if (holds_clause(member)) return true;
  }
  return false;
}

std::size_t negated_member(const QueryFilter& tree) {
  const std::vector<FilterInput>& members = tree.filters();
  std::size_t holding = 0;
  std::size_t negated = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (holds_clause(members[i]) && holding++ == 0) negated = i;
  }
  // The refusal reports how many members hold a clause, e.g. 3 for NOT{clause, clause, clause}.
  if (holding > 1) refuse_not_members(holding);
  return negated;
}

void check_clause_text(const FilterClause& clause) {
  if (!internal::is_valid_utf8(clause.key())) {
    throw DatastoreValueError("Filter key " + internal::py_repr(clause.key()) +
                              " is not valid UTF-8 text. Correct the value and retry.");
  }
  // The value is named only by its key; its text is never quoted.
  if (!texts_are_utf8(clause.value())) {
    throw DatastoreValueError("Filter value for key " + internal::py_repr(clause.key()) +
                              " is not valid UTF-8 text. Correct the value and retry.");
  }
}

void check_texts(const QueryFilter& tree) {
  for (const FilterInput& member : tree.filters()) {
    if (const auto* clause = std::get_if<FilterClause>(&member)) {
      check_clause_text(*clause);
    } else {
      check_texts(*std::get_if<QueryFilter>(&member));
    }
  }
}

void check_operators(const FilterClause& clause, const QueryFeatureSupport& features, std::string_view operation) {
  if (features.filter_operators().contains(clause.op())) return;
  // The refusal itself, with its message, is the feature record's.
  features.validate_filters(FilterInput(clause), operation);
}

// Depth-first in tree order, so the first unsupported clause is the one refused.
void check_operators(const QueryFilter& filter, const QueryFeatureSupport& features, std::string_view operation) {
  for (const FilterInput& member : filter.filters()) {
    if (const auto* clause = std::get_if<FilterClause>(&member)) {
      check_operators(*clause, features, operation);
    } else {
      check_operators(*std::get_if<QueryFilter>(&member), features, operation);
    }
  }
}

}  // namespace walker_detail

}  // namespace tavlo_datastore::core::filters
