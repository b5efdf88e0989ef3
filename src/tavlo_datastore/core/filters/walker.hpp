#pragma once
// The filter walker: the one traversal of a filter that every back end's translator
// (SQL text, search syntax, query DSL documents, graph patterns, expression strings,
// the in-memory evaluator) builds on. A translator gives two functions:
//
//   T leaf(const FilterClause& clause);                          one clause
//   T combine(FilterCondition condition, std::vector<T> parts);  AND, OR and NOT
//
// and walk_filters gives the translation of a whole filter, or nullopt when the filter
// constrains nothing. The walker owns the structural rules, so that every back end
// reads a filter the same way:
//
//   - A lone clause is its one-clause AND tree: combine(AND, {leaf(clause)}).
//   - A tree without members constrains nothing, whatever its condition.
//   - A member that constrains nothing is dropped from an AND and from a NOT; it makes
//     an OR constrain nothing (a member that admits every record admits them all to
//     the OR). A tree left with no member constrains nothing.
//   - A NOT negates its one remaining member; more than one remaining member is
//     refused with DatastoreValueError "NOT condition must have exactly one filter,
//     got <n>. Correct the value and retry."
//   - combine is called only with at least one part, and with exactly one for NOT;
//     whether a single part stands alone or is wrapped is the translator's choice.
//   - leaf is called for every clause in tree order, also for the clauses of an OR
//     that turns out to constrain nothing (so a clause the translator refuses is
//     refused wherever it stands); their translations are then discarded.
//
// With WalkOptions::features, every clause's operator is first checked against the
// capability's declared support; the first unsupported one in tree order raises the
// same DatastoreValueError as QueryFeatureSupport::validate_filters, before any leaf.
//
// The walk is pure and synchronous, makes no copy of the filter or of any value, and
// calls the translator directly (no virtual call). Example, a toy text form:
//
//   struct Text {
//     std::string leaf(const FilterClause& c) { return c.key() + to_string(c.op()) + ...; }
//     std::string combine(FilterCondition cond, std::vector<std::string> parts) { ... }
//   };
//   std::optional<std::string> text = walk_filters(filters, Text{});

#include <concepts>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tavlo_datastore/core/filters/schema.hpp"

namespace tavlo_datastore::core::filters {

// The result type of a translator: what its leaf gives.
template <class Translator>
using translation_t =
    std::remove_cvref_t<decltype(std::declval<Translator&>().leaf(std::declval<const FilterClause&>()))>;

template <class Translator>
concept FilterTranslator = requires(Translator& translator, const FilterClause& clause, FilterCondition condition,
                                    std::vector<translation_t<Translator>> parts) {
  { translator.combine(condition, std::move(parts)) } -> std::convertible_to<translation_t<Translator>>;
};

// A translator made of two callables, for small translators written in place:
//   walk_filters(f, translator_of([](const FilterClause& c) { ... },
//                                 [](FilterCondition cond, std::vector<T> parts) { ... }));
template <class Leaf, class Combine>
struct FunctionTranslator {
  Leaf leaf_fn;
  Combine combine_fn;

  decltype(auto) leaf(const FilterClause& clause) { return leaf_fn(clause); }
  template <class T>
  decltype(auto) combine(FilterCondition condition, std::vector<T> parts) {
    return combine_fn(condition, std::move(parts));
  }
};

template <class Leaf, class Combine>
FunctionTranslator<std::decay_t<Leaf>, std::decay_t<Combine>> translator_of(Leaf&& leaf, Combine&& combine) {
  return {std::forward<Leaf>(leaf), std::forward<Combine>(combine)};
}

struct WalkOptions {
  // When given, the declared support that every clause's operator must be in.
  const QueryFeatureSupport* features = nullptr;
  // The operation named by a refusal of the feature check.
  std::string_view operation = "query";
};

// ---- the structural rules, for callers that need no translation ------------------------

// True when the filter constrains nothing by the walker's rules: none, a tree without
// members, or a tree whose members are dropped (see above). A lone clause constrains.
// Never raises: a NOT over several members constrains (and is refused by the walk).
bool constrains_nothing(const QueryFilter& filter);
bool constrains_nothing(const FilterInput& filter);
bool constrains_nothing(const std::optional<FilterInput>& filter);
bool constrains_nothing(const std::optional<QueryFilter>& filter);

// Raises the NOT refusal for `count` remaining members.
[[noreturn]] void refuse_not_members(std::size_t count);

namespace walker_detail {

// Raises validate_filters' refusal when a clause of the filter has an operator outside
// the support (the first in tree order).
void check_operators(const QueryFilter& filter, const QueryFeatureSupport& features, std::string_view operation);
void check_operators(const FilterClause& clause, const QueryFeatureSupport& features, std::string_view operation);

template <class Translator, class T>
std::optional<T> walk_tree(const QueryFilter& tree, Translator& translator);

template <class Translator, class T>
std::optional<T> walk_member(const FilterInput& member, Translator& translator) {
  if (const auto* clause = std::get_if<FilterClause>(&member)) return std::optional<T>(translator.leaf(*clause));
  return walk_tree<Translator, T>(*std::get_if<QueryFilter>(&member), translator);
}

template <class Translator, class T>
std::optional<T> walk_tree(const QueryFilter& tree, Translator& translator) {
  const std::vector<FilterInput>& members = tree.filters();
  std::vector<T> parts;
  parts.reserve(members.size());
  bool dropped = false;
  for (const FilterInput& member : members) {
    std::optional<T> part = walk_member<Translator, T>(member, translator);
    if (part) {
      parts.push_back(std::move(*part));
    } else {
      dropped = true;
    }
  }
  if (parts.empty()) return std::nullopt;
  switch (tree.condition()) {
    case FilterCondition::AND: break;
    case FilterCondition::OR:
      if (dropped) return std::nullopt;
      break;
    case FilterCondition::NOT:
      if (parts.size() > 1) refuse_not_members(parts.size());
      break;
  }
  return std::optional<T>(translator.combine(tree.condition(), std::move(parts)));
}

template <class Translator, class T>
std::optional<T> walk_clause(const FilterClause& clause, Translator& translator) {
  std::vector<T> parts;
  parts.push_back(translator.leaf(clause));
  return std::optional<T>(translator.combine(FilterCondition::AND, std::move(parts)));
}

}  // namespace walker_detail

// ---- the walk -------------------------------------------------------------------------

template <FilterTranslator Translator>
std::optional<translation_t<Translator>> walk_filters(const QueryFilter& filters, Translator&& translator,
                                                      WalkOptions options = {}) {
  if (options.features != nullptr) walker_detail::check_operators(filters, *options.features, options.operation);
  return walker_detail::walk_tree<std::remove_reference_t<Translator>, translation_t<Translator>>(filters,
                                                                                                 translator);
}

template <FilterTranslator Translator>
std::optional<translation_t<Translator>> walk_filters(const FilterClause& filters, Translator&& translator,
                                                      WalkOptions options = {}) {
  if (options.features != nullptr) walker_detail::check_operators(filters, *options.features, options.operation);
  return walker_detail::walk_clause<std::remove_reference_t<Translator>, translation_t<Translator>>(filters,
                                                                                                   translator);
}

template <FilterTranslator Translator>
std::optional<translation_t<Translator>> walk_filters(const FilterInput& filters, Translator&& translator,
                                                      WalkOptions options = {}) {
  if (const auto* clause = std::get_if<FilterClause>(&filters)) {
    return walk_filters(*clause, std::forward<Translator>(translator), options);
  }
  return walk_filters(*std::get_if<QueryFilter>(&filters), std::forward<Translator>(translator), options);
}

template <FilterTranslator Translator>
std::optional<translation_t<Translator>> walk_filters(const std::optional<FilterInput>& filters,
                                                      Translator&& translator, WalkOptions options = {}) {
  if (!filters) return std::nullopt;
  return walk_filters(*filters, std::forward<Translator>(translator), options);
}

template <FilterTranslator Translator>
std::optional<translation_t<Translator>> walk_filters(const std::optional<QueryFilter>& filters,
                                                      Translator&& translator, WalkOptions options = {}) {
  if (!filters) return std::nullopt;
  return walk_filters(*filters, std::forward<Translator>(translator), options);
}

template <FilterTranslator Translator>
std::optional<translation_t<Translator>> walk_filters(std::nullopt_t, Translator&&, WalkOptions = {}) {
  return std::nullopt;
}

}  // namespace tavlo_datastore::core::filters
