#pragma once
// The filter walker: the one traversal of a filter that every back end's translator
// (SQL text, search syntax, query DSL documents, graph patterns, expression strings,
// the in-memory evaluator) builds on. A translator gives two functions:
//
//   T leaf(const FilterClause& clause);                          one clause
//   T combine(FilterCondition condition, std::vector<T> parts);  AND, OR and NOT
//
// and walk_filters gives the translation of a whole filter as a FilterWalk: the
// translation, or one of two answers that need none: the filter matches every record
// (it constrains nothing) or it matches no record. The walker owns the structural rules,
// so that every back end reads a filter the same way. A tree without members matches
// every record, and members combine as truth values:
//
//   - A lone clause is its one-clause AND tree: combine(AND, {leaf(clause)}).
//   - AND: members that match everything are dropped; a member that matches nothing
//     makes the AND match nothing; with no member left it matches everything.
//   - OR: a member that matches everything makes the OR match everything (an empty
//     tree admits every record, and so the OR does); members that match nothing are
//     dropped; with no member left it matches nothing.
//   - NOT negates one member: the one that holds a clause at some depth, or the first
//     member when none does. More than one member holding a clause is refused with
//     DatastoreValueError "NOT condition must have exactly one filter, got <n>. Correct
//     the value and retry." The negation of "everything" is "nothing" and the reverse.
//   - So "everything" and "nothing" never reach combine: they rise to the top, where
//     the caller answers them (no query clause; an empty result without a query).
//   - combine is called only with at least one part, and with exactly one for NOT;
//     whether a single part stands alone or is wrapped is the translator's choice.
//   - leaf is called for every clause in tree order, also for clauses whose branch
//     turns out to be decided without them (so a clause the translator refuses is
//     refused wherever it stands); their translations are then discarded.
//   - Every clause's key and every text of its value (the members of a list included)
//     must be well-formed UTF-8. After the feature check and before any leaf, the walk
//     raises DatastoreValueError "Filter key <repr> is not valid UTF-8 text. Correct
//     the value and retry." or "Filter value for key <repr> is not valid UTF-8 text.
//     Correct the value and retry." for the first clause in tree order that holds such
//     bytes, wherever it stands, so no translator sees the filter. Servers answer such
//     bytes each their own way (no match, a failed request, a mangled document), so
//     the refusal is made here once for every back end. A key that is not UTF-8 shows
//     its ill-formed bytes as U+FFFD; the value is never quoted.
//
// A translator that must see every member (one whose leaves can fail at evaluation, so
// that no member may be skipped) also gives `T constant(bool)`; the walker then never
// decides a branch itself: a tree without members becomes constant(true), every member
// of an AND and an OR reaches combine, and the walk always gives a translation.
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
//   FilterWalk<std::string> walk = walk_filters(filters, Text{});
//   if (walk.matches_nothing()) return {};            // no query at all
//   std::string where = walk.constrains() ? *walk.translation() : "";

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

// What a walk gives. Deliberately not convertible to bool: "no translation" has two
// opposite meanings, and each caller must answer both.
template <class T>
class FilterWalk {
 public:
  enum class Scope { EVERYTHING, NOTHING, TRANSLATED };

  static FilterWalk everything() { return FilterWalk(Scope::EVERYTHING, std::nullopt); }
  static FilterWalk nothing() { return FilterWalk(Scope::NOTHING, std::nullopt); }
  static FilterWalk translated(T value) { return FilterWalk(Scope::TRANSLATED, std::move(value)); }

  Scope scope() const noexcept { return scope_; }
  // The filter admits every record: no query clause is needed.
  bool constrains_nothing() const noexcept { return scope_ == Scope::EVERYTHING; }
  // The filter admits no record: the answer is empty without asking the back end.
  bool matches_nothing() const noexcept { return scope_ == Scope::NOTHING; }
  // The filter has a translation.
  bool constrains() const noexcept { return scope_ == Scope::TRANSLATED; }
  // The translation (empty unless constrains()).
  const std::optional<T>& translation() const& noexcept { return value_; }
  std::optional<T>&& translation() && noexcept { return std::move(value_); }

 private:
  FilterWalk(Scope scope, std::optional<T> value) : scope_(scope), value_(std::move(value)) {}
  Scope scope_;
  std::optional<T> value_;
};

// A translator that keeps constant members (see above).
template <class Translator, class T>
concept KeepsConstants = requires(Translator& translator) {
  { translator.constant(true) } -> std::convertible_to<T>;
};

// ---- the structural rules, for callers that need no translation ------------------------

// True when the filter constrains nothing by the walker's rules: none, a tree without
// members, or a tree that admits every record by the rules above (an OR with a member
// that constrains nothing, a NOT over a member that matches nothing). A lone clause
// constrains. A NOT over several members constrains (and is refused by the walk); a
// key or value text that is not UTF-8 raises the walk's refusal here too, wherever it
// stands, so that an operation skipped for a filter that constrains nothing refuses
// such a filter as every other operation does.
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

// True when the tree holds a clause at some depth.
bool holds_clause(const QueryFilter& tree);
bool holds_clause(const FilterInput& member);
// The member a NOT negates (see above); raises the NOT refusal.
std::size_t negated_member(const QueryFilter& tree);
// Raise the refusal of a clause whose key or value text is not UTF-8 (see above): for
// one clause, and for every clause of a tree in tree order.
void check_clause_text(const FilterClause& clause);
void check_texts(const QueryFilter& tree);

template <class Translator, class T>
FilterWalk<T> walk_tree(const QueryFilter& tree, Translator& translator);

template <class Translator, class T>
FilterWalk<T> walk_member(const FilterInput& member, Translator& translator) {
  if (const auto* clause = std::get_if<FilterClause>(&member)) return FilterWalk<T>::translated(translator.leaf(*clause));
  return walk_tree<Translator, T>(*std::get_if<QueryFilter>(&member), translator);
}

template <class Translator, class T>
FilterWalk<T> walk_tree(const QueryFilter& tree, Translator& translator) {
  const std::vector<FilterInput>& members = tree.filters();
  const FilterCondition condition = tree.condition();
  if constexpr (KeepsConstants<Translator, T>) {
    if (members.empty()) return FilterWalk<T>::translated(translator.constant(true));
    std::vector<T> parts;
    if (condition == FilterCondition::NOT) {
      const std::size_t negated = negated_member(tree);
      for (std::size_t i = 0; i < members.size(); ++i) {
        FilterWalk<T> walked = walk_member<Translator, T>(members[i], translator);
        if (i == negated) parts.push_back(std::move(*std::move(walked).translation()));
      }
    } else {
      parts.reserve(members.size());
      for (const FilterInput& member : members) {
        parts.push_back(std::move(*walk_member<Translator, T>(member, translator).translation()));
      }
    }
    return FilterWalk<T>::translated(translator.combine(condition, std::move(parts)));
  }
  if (members.empty()) return FilterWalk<T>::everything();
  using Scope = typename FilterWalk<T>::Scope;
  if (condition == FilterCondition::NOT) {
    const std::size_t negated = negated_member(tree);
    FilterWalk<T> operand = FilterWalk<T>::nothing();
    for (std::size_t i = 0; i < members.size(); ++i) {
      FilterWalk<T> walked = walk_member<Translator, T>(members[i], translator);
      if (i == negated) operand = std::move(walked);
    }
    switch (operand.scope()) {
      case Scope::EVERYTHING: return FilterWalk<T>::nothing();
      case Scope::NOTHING: return FilterWalk<T>::everything();
      case Scope::TRANSLATED: break;
    }
    std::vector<T> parts;
    parts.push_back(std::move(*std::move(operand).translation()));
    return FilterWalk<T>::translated(translator.combine(condition, std::move(parts)));
  }
  // AND and OR: the absorbing answer wins, the neutral one is dropped.
  const bool is_and = condition == FilterCondition::AND;
  const Scope absorbing = is_and ? Scope::NOTHING : Scope::EVERYTHING;
  bool absorbed = false;
  std::vector<T> parts;
  parts.reserve(members.size());
  for (const FilterInput& member : members) {
    FilterWalk<T> walked = walk_member<Translator, T>(member, translator);
    if (walked.scope() == absorbing) {
      absorbed = true;
    } else if (walked.constrains() && !absorbed) {
      parts.push_back(std::move(*std::move(walked).translation()));
    }
  }
  if (absorbed) return is_and ? FilterWalk<T>::nothing() : FilterWalk<T>::everything();
  if (parts.empty()) return is_and ? FilterWalk<T>::everything() : FilterWalk<T>::nothing();
  return FilterWalk<T>::translated(translator.combine(condition, std::move(parts)));
}

template <class Translator, class T>
FilterWalk<T> walk_clause(const FilterClause& clause, Translator& translator) {
  std::vector<T> parts;
  parts.push_back(translator.leaf(clause));
  return FilterWalk<T>::translated(translator.combine(FilterCondition::AND, std::move(parts)));
}

}  // namespace walker_detail

// ---- the walk -------------------------------------------------------------------------

template <FilterTranslator Translator>
FilterWalk<translation_t<Translator>> walk_filters(const QueryFilter& filters, Translator&& translator,
                                                      WalkOptions options = {}) {
  if (options.features != nullptr) walker_detail::check_operators(filters, *options.features, options.operation);
  walker_detail::check_texts(filters);
  return walker_detail::walk_tree<std::remove_reference_t<Translator>, translation_t<Translator>>(filters,
                                                                                                 translator);
}

template <FilterTranslator Translator>
FilterWalk<translation_t<Translator>> walk_filters(const FilterClause& filters, Translator&& translator,
                                                      WalkOptions options = {}) {
  if (options.features != nullptr) walker_detail::check_operators(filters, *options.features, options.operation);
  walker_detail::check_clause_text(filters);
  return walker_detail::walk_clause<std::remove_reference_t<Translator>, translation_t<Translator>>(filters,
                                                                                                   translator);
}

template <FilterTranslator Translator>
FilterWalk<translation_t<Translator>> walk_filters(const FilterInput& filters, Translator&& translator,
                                                      WalkOptions options = {}) {
  if (const auto* clause = std::get_if<FilterClause>(&filters)) {
    return walk_filters(*clause, std::forward<Translator>(translator), options);
  }
  return walk_filters(*std::get_if<QueryFilter>(&filters), std::forward<Translator>(translator), options);
}

template <FilterTranslator Translator>
FilterWalk<translation_t<Translator>> walk_filters(const std::optional<FilterInput>& filters,
                                                      Translator&& translator, WalkOptions options = {}) {
  if (!filters) return FilterWalk<translation_t<Translator>>::everything();
  return walk_filters(*filters, std::forward<Translator>(translator), options);
}

template <FilterTranslator Translator>
FilterWalk<translation_t<Translator>> walk_filters(const std::optional<QueryFilter>& filters,
                                                      Translator&& translator, WalkOptions options = {}) {
  if (!filters) return FilterWalk<translation_t<Translator>>::everything();
  return walk_filters(*filters, std::forward<Translator>(translator), options);
}

template <FilterTranslator Translator>
FilterWalk<translation_t<Translator>> walk_filters(std::nullopt_t, Translator&&, WalkOptions = {}) {
  return FilterWalk<translation_t<Translator>>::everything();
}

}  // namespace tavlo_datastore::core::filters
