#pragma once
// Short builders for filter clauses and trees:
//
//   namespace F = tavlo_datastore::core::filters::filter;
//   auto f = F::and_(F::eq("metadata.status", "active"), F::gte("metadata.age", 18));
//
// Every builder returns a new record; apart from `fuzzy` a builder checks nothing
// itself and the record's own validation applies.

#include <concepts>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <boost/json/value_from.hpp>

#include "tavlo_datastore/core/filters/schema.hpp"

namespace tavlo_datastore::core::filters {

// ---- clause builders ------------------------------------------------------------

FilterClause eq(std::string key, boost::json::value value);
FilterClause ne(std::string key, boost::json::value value);
FilterClause gt(std::string key, boost::json::value value);
FilterClause lt(std::string key, boost::json::value value);
FilterClause gte(std::string key, boost::json::value value);
FilterClause lte(std::string key, boost::json::value value);
FilterClause in_(std::string key, boost::json::value values);
FilterClause nin(std::string key, boost::json::value values);
FilterClause array_contains(std::string key, boost::json::value value);
FilterClause text_contains(std::string key, boost::json::value value);
FilterClause any_(std::string key, boost::json::value values);
FilterClause all_(std::string key, boost::json::value values);
// An EXISTS clause (no value); absence is written as not_(exists(key)).
FilterClause exists(std::string key);
// Raises DatastoreTypeError when `value` is not a text.
FilterClause fuzzy(std::string key, boost::json::value value);

// The list builders also take a std::vector of texts, numbers or booleans.
template <class T>
FilterClause in_(std::string key, const std::vector<T>& values) {
  return in_(std::move(key), boost::json::value_from(values));
}
template <class T>
FilterClause nin(std::string key, const std::vector<T>& values) {
  return nin(std::move(key), boost::json::value_from(values));
}
template <class T>
FilterClause any_(std::string key, const std::vector<T>& values) {
  return any_(std::move(key), boost::json::value_from(values));
}
template <class T>
FilterClause all_(std::string key, const std::vector<T>& values) {
  return all_(std::move(key), boost::json::value_from(values));
}

// ---- logical builders -----------------------------------------------------------

namespace detail {
// Appends a filter argument; nothing (nullopt) is dropped.
inline void append_filter(std::vector<FilterInput>& out, const FilterClause& f) { out.emplace_back(f); }
inline void append_filter(std::vector<FilterInput>& out, FilterClause&& f) { out.emplace_back(std::move(f)); }
inline void append_filter(std::vector<FilterInput>& out, const QueryFilter& f) { out.emplace_back(f); }
inline void append_filter(std::vector<FilterInput>& out, const FilterInput& f) { out.push_back(f); }
inline void append_filter(std::vector<FilterInput>& out, FilterInput&& f) { out.push_back(std::move(f)); }
inline void append_filter(std::vector<FilterInput>&, std::nullopt_t) {}
template <class T>
void append_filter(std::vector<FilterInput>& out, const std::optional<T>& f) {
  if (f) append_filter(out, *f);
}
template <class T>
void append_filter(std::vector<FilterInput>& out, std::optional<T>&& f) {
  if (f) append_filter(out, std::move(*f));
}

template <class T>
concept FilterArg =
    std::same_as<std::remove_cvref_t<T>, FilterClause> ||
    std::same_as<std::remove_cvref_t<T>, QueryFilter> ||
    std::same_as<std::remove_cvref_t<T>, FilterInput> ||
    std::same_as<std::remove_cvref_t<T>, std::nullopt_t> ||
    std::same_as<std::remove_cvref_t<T>, std::optional<FilterClause>> ||
    std::same_as<std::remove_cvref_t<T>, std::optional<QueryFilter>> ||
    std::same_as<std::remove_cvref_t<T>, std::optional<FilterInput>>;

template <class... Args>
std::vector<FilterInput> collect_filters(Args&&... args) {
  std::vector<FilterInput> out;
  out.reserve(sizeof...(Args));
  (append_filter(out, std::forward<Args>(args)), ...);
  return out;
}
}  // namespace detail

// An AND tree of the arguments (clauses, trees, or nothing: nullopt and empty
// optionals are dropped). No flattening, unwrapping or de-duplication.
template <detail::FilterArg... Args>
QueryFilter and_(Args&&... filters) {
  return QueryFilter(detail::collect_filters(std::forward<Args>(filters)...), FilterCondition::AND);
}
// The same with OR.
template <detail::FilterArg... Args>
QueryFilter or_(Args&&... filters) {
  return QueryFilter(detail::collect_filters(std::forward<Args>(filters)...), FilterCondition::OR);
}
// The spread forms: and_(list), or_(list).
QueryFilter and_(std::vector<FilterInput> filters);
QueryFilter or_(std::vector<FilterInput> filters);

// A NOT tree whose only child is the argument itself.
QueryFilter not_(FilterClause filter);
QueryFilter not_(QueryFilter filter);
QueryFilter not_(FilterInput filter);
// Nothing is refused with the tree's validation error (tavlo_core::ValidationError).
QueryFilter not_(const std::optional<FilterInput>& filter);

// The builder module under its own name, for `namespace F = ...::filters::filter`.
namespace filter {
using filters::all_;
using filters::and_;
using filters::any_;
using filters::array_contains;
using filters::eq;
using filters::exists;
using filters::fuzzy;
using filters::gt;
using filters::gte;
using filters::in_;
using filters::lt;
using filters::lte;
using filters::ne;
using filters::nin;
using filters::not_;
using filters::or_;
using filters::text_contains;
using filters::FilterInput;
}  // namespace filter

}  // namespace tavlo_datastore::core::filters
