#pragma once
// The back-end-neutral query vocabulary: filter operators and conditions, filter
// clauses and trees, sort keys and query options, and the per-capability record of
// supported operators and options.
//
// Filter values are boost::json values; a boolean, an integer and a float keep their
// kinds. A filter tree shares its (immutable) list of children between copies, so
// trees are cheap to copy and to pass by value.
//
//   using namespace tavlo_datastore::core::filters;
//   QueryFilter f = and_(eq("metadata.status", "active"), gte("metadata.age", 18));
//   QueryOptions options({.order = {{"created_at", "desc"}}, .limit = 10});
//   capability_features.validate_query_inputs(f, options, "retrieve");

#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_datastore/enum.hpp"

namespace tavlo_core {
class RecordValidator;
}

namespace tavlo_datastore::core::filters {

// ---- enumerations ---------------------------------------------------------------

// Filter operators. Each member equals and prints as its value text ("==", "in", ...).
enum class FilterOperator {
  EQ,
  NE,
  GT,
  LT,
  GTE,
  LTE,
  IN,
  NIN,
  ANY,
  ALL,
  ARRAY_CONTAINS,
  TEXT_CONTAINS,
  EXISTS,
  FUZZY,
};
TAVLO_ENUM_TEXT(FilterOperator)

// Logical combinators of a filter tree.
enum class FilterCondition { AND, OR, NOT };
TAVLO_ENUM_TEXT(FilterCondition)

// The query options a capability may accept; each value is the option's field name.
enum class QueryOptionFeature {
  INCLUDE_FIELDS,
  SEARCH_FIELDS,
  ORDER_BY,
  ORDER_DESC,
  ORDER,
  LIMIT,
  OFFSET,
};
TAVLO_ENUM_TEXT(QueryOptionFeature)

}  // namespace tavlo_datastore::core::filters

namespace tavlo_datastore::internal {

template <>
struct EnumTraits<core::filters::FilterOperator> {
  using E = core::filters::FilterOperator;
  static constexpr std::string_view name = "FilterOperator";
  static constexpr std::array<std::pair<E, std::string_view>, 14> items{{
      {E::EQ, "=="},
      {E::NE, "!="},
      {E::GT, ">"},
      {E::LT, "<"},
      {E::GTE, ">="},
      {E::LTE, "<="},
      {E::IN, "in"},
      {E::NIN, "nin"},
      {E::ANY, "any"},
      {E::ALL, "all"},
      {E::ARRAY_CONTAINS, "array_contains"},
      {E::TEXT_CONTAINS, "text_contains"},
      {E::EXISTS, "exists"},
      {E::FUZZY, "fuzzy"},
  }};
  static constexpr std::array<std::string_view, 14> member_names{
      "EQ",  "NE",  "GT",  "LT",  "GTE",            "LTE",           "IN",
      "NIN", "ANY", "ALL", "ARRAY_CONTAINS", "TEXT_CONTAINS", "EXISTS", "FUZZY"};
};

template <>
struct EnumTraits<core::filters::FilterCondition> {
  using E = core::filters::FilterCondition;
  static constexpr std::string_view name = "FilterCondition";
  static constexpr std::array<std::pair<E, std::string_view>, 3> items{{
      {E::AND, "and"},
      {E::OR, "or"},
      {E::NOT, "not"},
  }};
  static constexpr std::array<std::string_view, 3> member_names{"AND", "OR", "NOT"};
};

template <>
struct EnumTraits<core::filters::QueryOptionFeature> {
  using E = core::filters::QueryOptionFeature;
  static constexpr std::string_view name = "QueryOptionFeature";
  static constexpr std::array<std::pair<E, std::string_view>, 7> items{{
      {E::INCLUDE_FIELDS, "include_fields"},
      {E::SEARCH_FIELDS, "search_fields"},
      {E::ORDER_BY, "order_by"},
      {E::ORDER_DESC, "order_desc"},
      {E::ORDER, "order"},
      {E::LIMIT, "limit"},
      {E::OFFSET, "offset"},
  }};
  static constexpr std::array<std::string_view, 7> member_names{
      "INCLUDE_FIELDS", "SEARCH_FIELDS", "ORDER_BY", "ORDER_DESC", "ORDER", "LIMIT", "OFFSET"};
};

}  // namespace tavlo_datastore::internal

namespace tavlo_datastore::core::filters {

// ---- immutable sets of enumeration members ---------------------------------------

// An immutable set of members of a string enumeration (at most 64 members), iterated
// in declaration order. Cheap to copy; usable in constant expressions.
template <class E>
class EnumSet {
  static constexpr std::size_t kSize = internal::EnumTraits<E>::items.size();
  static_assert(kSize <= 64);

 public:
  constexpr EnumSet() = default;
  constexpr EnumSet(std::initializer_list<E> members) {
    for (E m : members) bits_ |= bit(m);
  }
  template <class Range>
    requires requires(const Range& r) {
      { *std::begin(r) } -> std::convertible_to<E>;
    }
  constexpr explicit EnumSet(const Range& members) {
    for (E m : members) bits_ |= bit(m);
  }

  // Every member of the enumeration.
  static constexpr EnumSet all() {
    EnumSet s;
    for (const auto& item : internal::EnumTraits<E>::items) s.bits_ |= bit(item.first);
    return s;
  }

  constexpr bool contains(E member) const { return (bits_ & bit(member)) != 0; }
  constexpr std::size_t size() const { return static_cast<std::size_t>(std::popcount(bits_)); }
  constexpr bool empty() const { return bits_ == 0; }
  constexpr bool operator==(const EnumSet&) const = default;

  // Members in declaration order.
  std::vector<E> members() const {
    std::vector<E> out;
    for (const auto& item : internal::EnumTraits<E>::items) {
      if (contains(item.first)) out.push_back(item.first);
    }
    return out;
  }
  // Members sorted ascending by value text (code-point order).
  std::vector<E> sorted_by_text() const;

 private:
  static constexpr std::uint64_t bit(E member) {
    return std::uint64_t{1} << static_cast<unsigned>(static_cast<std::underlying_type_t<E>>(member));
  }
  std::uint64_t bits_ = 0;
};

template <class E>
std::vector<E> EnumSet<E>::sorted_by_text() const {
  std::vector<E> out = members();
  for (std::size_t i = 1; i < out.size(); ++i) {  // tiny: insertion sort
    for (std::size_t j = i; j > 0 && internal::enum_to_string(out[j]) <
                                         internal::enum_to_string(out[j - 1]);
         --j) {
      std::swap(out[j], out[j - 1]);
    }
  }
  return out;
}

// Operator groups that translators use to choose a query form. TEXT_CONTAINS, EXISTS
// and FUZZY belong to neither.
inline constexpr EnumSet<FilterOperator> COMPARISON_FILTER_OPERATORS{
    FilterOperator::EQ, FilterOperator::NE,  FilterOperator::GT,
    FilterOperator::LT, FilterOperator::GTE, FilterOperator::LTE};
inline constexpr EnumSet<FilterOperator> ARRAY_FILTER_OPERATORS{
    FilterOperator::IN, FilterOperator::NIN, FilterOperator::ARRAY_CONTAINS, FilterOperator::ANY,
    FilterOperator::ALL};

// ---- filter clauses and trees ---------------------------------------------------

class FilterClause;
class QueryFilter;

// Anything that can stand as a member of a filter tree: a clause or a nested tree.
// Parameters that accept "a clause, a tree or nothing" take std::optional<FilterInput>.
using FilterInput = std::variant<FilterClause, QueryFilter>;

// One criterion: a field path, a value and an operator.
//
// The value is null, a boolean, an integer, a float, a text, or a list of texts,
// floats, integers or booleans; a value keeps its kind. A list mixing integers and
// floats becomes a list of floats; other values are refused. An EXISTS clause
// carries no value (null).
class FilterClause {
 public:
  // Every field is required; `value` may be given as null.
  struct Fields {
    std::optional<std::string> key{};
    std::optional<boost::json::value> value{};
    std::optional<FilterOperator> op{};
  };

  // Validating constructors; failures raise tavlo_core::ValidationError.
  explicit FilterClause(Fields fields);
  FilterClause(std::string key, boost::json::value value, FilterOperator op);

  // Validates the dictionary form {"key": ..., "value": ..., "operator": "=="}.
  static FilterClause from_json(const boost::json::value& input);
  // {"key": ..., "value": ..., "operator": <value text>}
  boost::json::object to_json() const;

  const std::string& key() const noexcept { return key_; }
  const boost::json::value& value() const noexcept { return value_; }
  FilterOperator op() const noexcept { return op_; }

  // Record rule: an EXISTS clause must not carry a value. Raises DatastoreValueError
  // with "EXISTS filters must not provide a value."; returns the clause otherwise.
  const FilterClause& validate_exists_value() const;

  // A tree holding this clause alone, under AND.
  QueryFilter to_query_filter() const;

  // Fields equal, values compared with Python equality (1 == 1.0 == True).
  friend bool operator==(const FilterClause& a, const FilterClause& b);

 private:
  struct Trusted {};
  FilterClause(Trusted, std::string key, boost::json::value value, FilterOperator op)
      : key_(std::move(key)), value_(std::move(value)), op_(op) {}
  static FilterClause validated(std::optional<std::string> key,
                                std::optional<boost::json::value> value,
                                std::optional<FilterOperator> op);

  std::string key_;
  boost::json::value value_;
  FilterOperator op_ = FilterOperator::EQ;
};

// A filter tree: an ordered list of clauses and nested trees under a condition.
// Copies share the list of children, which never changes after construction.
class QueryFilter {
 public:
  // The empty tree under AND.
  QueryFilter() = default;
  explicit QueryFilter(std::vector<FilterInput> filters,
                       FilterCondition condition = FilterCondition::AND);

  // Validates the dictionary form {"filters": [...], "condition": "and"}; each element
  // of "filters" is a clause ({"key", "value", "operator"}) or a nested tree
  // ({"filters", "condition"}).
  static QueryFilter from_json(const boost::json::value& input);
  // A tree of the clauses described by `filter_dicts` (no nesting) under `condition`.
  // The first element that fails validation raises its ValidationError unchanged.
  static QueryFilter from_dicts(const boost::json::array& filter_dicts,
                                FilterCondition condition = FilterCondition::AND);
  // Same, with the condition given as its value text ("and", "or", "not").
  static QueryFilter from_dicts(const boost::json::array& filter_dicts,
                                std::string_view condition);
  // {"filters": [...], "condition": <value text>}
  boost::json::object to_json() const;

  const std::vector<FilterInput>& filters() const noexcept;
  FilterCondition condition() const noexcept { return condition_; }

  friend bool operator==(const QueryFilter& a, const QueryFilter& b);

 private:
  std::shared_ptr<const std::vector<FilterInput>> filters_;
  FilterCondition condition_ = FilterCondition::AND;
};

// ---- ordering and query options -------------------------------------------------

// One sort key: field path, direction "asc" or "desc", and the place of nulls
// ("first", "last", or nullopt for the back end's own placement).
class OrderSpec {
 public:
  struct Fields {
    std::optional<std::string> field{};      // required
    std::optional<std::string> direction{};  // required
    std::optional<std::string> nulls{};
  };

  // Validating constructors; failures raise tavlo_core::ValidationError.
  explicit OrderSpec(Fields fields);
  OrderSpec(std::string field, std::string direction,
            std::optional<std::string> nulls = std::nullopt);
  // nulls given as nullptr: null, as std::nullopt.
  OrderSpec(std::string field, std::string direction, std::nullptr_t)
      : OrderSpec(std::move(field), std::move(direction), std::optional<std::string>()) {}

  static OrderSpec from_json(const boost::json::value& input);
  boost::json::object to_json() const;

  const std::string& field() const noexcept { return field_; }
  const std::string& direction() const noexcept { return direction_; }
  const std::optional<std::string>& nulls() const noexcept { return nulls_; }

  friend bool operator==(const OrderSpec&, const OrderSpec&) = default;

 private:
  OrderSpec() = default;
  static OrderSpec validated(const Fields& fields);

  std::string field_;
  std::string direction_;
  std::optional<std::string> nulls_;
};

// A sort-key tuple of any length and element kinds, as a caller may hand it over:
// OrderTuple{"a", "desc"} or OrderTuple{"b", "asc", "last"}. Only lengths 2 and 3 with
// a text field, "asc"/"desc" and "first"/"last"/null are accepted.
struct OrderTuple {
  std::vector<boost::json::value> items{};
  OrderTuple() = default;
  OrderTuple(std::initializer_list<boost::json::value> values) : items(values) {}
};

// One element of the `order` input of QueryOptions: a sort key, its dictionary form,
// or the tuple shorthand. Brace forms: {"a", "desc"}, {"b", "asc", "last"}.
class OrderKey {
 public:
  OrderKey(OrderSpec spec) : item_(std::move(spec)) {}
  OrderKey(boost::json::object dict) : item_(std::move(dict)) {}
  OrderKey(OrderTuple tuple) : item_(std::move(tuple)) {}
  // (field, direction). Templates, so that a nested brace list never binds here.
  template <class F, class D>
    requires std::convertible_to<F, std::string_view> && std::convertible_to<D, std::string_view>
  OrderKey(F&& field, D&& direction)
      : item_(OrderTuple{boost::json::value(std::string_view(field)),
                         boost::json::value(std::string_view(direction))}) {}
  // (field, direction, nulls); nulls nullopt is null.
  template <class F, class D>
    requires std::convertible_to<F, std::string_view> && std::convertible_to<D, std::string_view>
  OrderKey(F&& field, D&& direction, std::optional<std::string> nulls)
      : item_(OrderTuple{boost::json::value(std::string_view(field)),
                         boost::json::value(std::string_view(direction)),
                         nulls ? boost::json::value(*nulls) : boost::json::value(nullptr)}) {}
  // (field, direction, nullptr): nulls null, as {"b", "asc", std::nullopt}.
  template <class F, class D>
    requires std::convertible_to<F, std::string_view> && std::convertible_to<D, std::string_view>
  OrderKey(F&& field, D&& direction, std::nullptr_t)
      : OrderKey(std::forward<F>(field), std::forward<D>(direction), std::optional<std::string>()) {}
  OrderKey(const std::pair<std::string, std::string>& pair) : OrderKey(pair.first, pair.second) {}
  OrderKey(const std::tuple<std::string, std::string, std::optional<std::string>>& triple)
      : OrderKey(std::get<0>(triple), std::get<1>(triple), std::get<2>(triple)) {}

  const std::variant<OrderSpec, boost::json::object, OrderTuple>& item() const noexcept {
    return item_;
  }

 private:
  std::variant<OrderSpec, boost::json::object, OrderTuple> item_;
};

// The `order` input of QueryOptions: absent (the default, or std::nullopt) or a list
// of OrderKey, possibly empty. `.order = {{"a", "desc"}, {"b", "asc", "last"}}`.
class OrderInput {
 public:
  OrderInput() = default;
  OrderInput(std::nullopt_t) {}
  OrderInput(std::initializer_list<OrderKey> keys) : keys_(std::vector<OrderKey>(keys)) {}
  OrderInput(std::vector<OrderKey> keys) : keys_(std::move(keys)) {}
  OrderInput(const std::vector<OrderSpec>& specs) : keys_(std::vector<OrderKey>(specs.begin(), specs.end())) {}

  const std::optional<std::vector<OrderKey>>& keys() const noexcept { return keys_; }

 private:
  std::optional<std::vector<OrderKey>> keys_;
};

// Query options: projection, field-targeted search, ordering and paging.
//
// Construction validates the fields, then fills `order` from the legacy `order_by` /
// `order_desc` when only those are given (logging a warning when both forms are
// given) and refuses an offset without a limit. The record stays mutable: the
// setters check the new value as construction does (set the limit before the
// offset) and leave the record unchanged when they refuse; they do not fill `order`
// again.
class QueryOptions {
 public:
  struct Fields {
    std::optional<std::vector<std::string>> include_fields{};
    std::optional<std::vector<std::string>> search_fields{};
    std::optional<std::string> order_by{};
    bool order_desc = false;
    OrderInput order{};
    std::optional<std::int64_t> limit{};
    std::optional<std::int64_t> offset{};
  };

  // Every field at its default.
  QueryOptions() = default;
  // Validating constructor; failures raise tavlo_core::ValidationError.
  QueryOptions(Fields fields);

  // Validates the dictionary form (keys are the field names).
  static QueryOptions from_json(const boost::json::value& input);

  const std::optional<std::vector<std::string>>& include_fields() const noexcept {
    return include_fields_;
  }
  const std::optional<std::vector<std::string>>& search_fields() const noexcept {
    return search_fields_;
  }
  const std::optional<std::string>& order_by() const noexcept { return order_by_; }
  bool order_desc() const noexcept { return order_desc_; }
  const std::optional<std::vector<OrderSpec>>& order() const noexcept { return order_; }
  std::optional<std::int64_t> limit() const noexcept { return limit_; }
  std::optional<std::int64_t> offset() const noexcept { return offset_; }

  void set_include_fields(std::optional<std::vector<std::string>> v) { include_fields_ = std::move(v); }
  void set_search_fields(std::optional<std::vector<std::string>> v) { search_fields_ = std::move(v); }
  void set_order_by(std::optional<std::string> v) { order_by_ = std::move(v); }
  void set_order_desc(bool v) { order_desc_ = v; }
  void set_order(std::optional<std::vector<OrderSpec>> v) { order_ = std::move(v); }
  // A negative value, or an offset left without a limit, raises
  // tavlo_core::ValidationError as construction does.
  void set_limit(std::optional<std::int64_t> v);
  void set_offset(std::optional<std::int64_t> v);

  // Record rule run at construction: logs a warning when `order` and the legacy
  // fields are both given, else derives `order` from `order_by`/`order_desc`.
  QueryOptions& normalize_order();
  // Record rule run at construction: an offset needs a limit (DatastoreValueError).
  const QueryOptions& validate_offset_limit() const;
  // Refuses ordering, projection and field-targeted search with DatastoreValueError:
  // vector results are ranked by similarity.
  void validate_for_vector_retrieval() const;

  friend bool operator==(const QueryOptions&, const QueryOptions&) = default;

 private:
  // Validates `fields` into `out`, adding failures to `v` and raising them all.
  static void build(QueryOptions& out, Fields fields, tavlo_core::RecordValidator& v);
  // Replaces limit and offset after the checks of construction; unchanged on failure.
  void assign_paging(std::optional<std::int64_t> limit, std::optional<std::int64_t> offset);

  std::optional<std::vector<std::string>> include_fields_;
  std::optional<std::vector<std::string>> search_fields_;
  std::optional<std::string> order_by_;
  bool order_desc_ = false;
  std::optional<std::vector<OrderSpec>> order_;
  std::optional<std::int64_t> limit_;
  std::optional<std::int64_t> offset_;
};

// ---- feature support ------------------------------------------------------------

// The filter operators and query options a capability supports. Immutable; shared by
// every instance of a capability class. The validation operations raise
// DatastoreValueError naming the unsupported operator or option; `operation` only
// names the operation in the message.
class QueryFeatureSupport {
 public:
  struct Fields {
    EnumSet<FilterOperator> filter_operators{};
    EnumSet<QueryOptionFeature> query_options{};
  };

  // Nothing supported.
  constexpr QueryFeatureSupport() = default;
  constexpr explicit QueryFeatureSupport(Fields fields)
      : filter_operators_(fields.filter_operators), query_options_(fields.query_options) {}

  // Validates the dictionary form: each field a list of value texts ("==", "limit").
  static QueryFeatureSupport from_json(const boost::json::value& input);
  // Each set as a list of value texts sorted ascending.
  boost::json::object to_json() const;

  constexpr const EnumSet<FilterOperator>& filter_operators() const noexcept {
    return filter_operators_;
  }
  constexpr const EnumSet<QueryOptionFeature>& query_options() const noexcept {
    return query_options_;
  }

  // Filters first (a refused filter raises before the options are looked at).
  void validate_query_inputs(const std::optional<FilterInput>& filters = std::nullopt,
                             const std::optional<QueryOptions>& options = std::nullopt,
                             std::string_view operation = "query") const;
  void validate_query_inputs(const std::optional<FilterInput>& filters,
                             const QueryOptions& options,
                             std::string_view operation = "query") const;

  // Depth first; the first unsupported operator raises.
  void validate_filters(const std::optional<FilterInput>& filters,
                        std::string_view operation = "query") const;
  void validate_filters(const FilterInput& filters, std::string_view operation = "query") const;
  void validate_filters(const FilterClause& filters, std::string_view operation = "query") const;
  void validate_filters(const QueryFilter& filters, std::string_view operation = "query") const;

  // Checks the set options in field order; the first unsupported one raises.
  void validate_options(const std::optional<QueryOptions>& options,
                        std::string_view operation = "query") const;
  void validate_options(const QueryOptions& options, std::string_view operation = "query") const;

  friend constexpr bool operator==(const QueryFeatureSupport&,
                                   const QueryFeatureSupport&) = default;

 private:
  void check_operator(FilterOperator op, std::string_view operation) const;

  EnumSet<FilterOperator> filter_operators_;
  EnumSet<QueryOptionFeature> query_options_;
};

}  // namespace tavlo_datastore::core::filters
