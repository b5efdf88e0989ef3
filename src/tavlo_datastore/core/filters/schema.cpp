/*
 * Validates, normalizes and serializes the filter and query-option records. A RecordValidator
 * collects errors under field locations and raises them together. Each from_json reads its fields
 * with per-field checks, then goes through the same validated or build path that the typed
 * constructors use. QueryOptions::build turns order tuples and dictionaries into OrderSpec values,
 * checks the paging bounds, then derives order from order_by and enforces the offset-needs-limit
 * rule. QueryFeatureSupport walks a filter tree and a QueryOptions against its sets of supported
 * operators and options, and refuses the first one that is not supported.
 */
#include "tavlo_datastore/core/filters/schema.hpp"

#include <memory>
#include <string>
#include <utility>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_core/record.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::core::filters {

namespace {

namespace json = boost::json;
using tavlo_core::RecordValidator;
using tavlo_core::ValidationError;
using tavlo_core::ValueError;
namespace rin = tavlo_core::record_input;

// The two accepted tuple lengths: (field, direction) and (field, direction, nulls).
inline constexpr std::size_t kOrderTupleLength = 2;
inline constexpr std::size_t kOrderTupleWithNullsLength = 3;

// A function-local static, so the logger is fetched once, on first use.
const std::shared_ptr<tavlo_core::Logger>& logger() {
  static const std::shared_ptr<tavlo_core::Logger> instance =
      tavlo_core::LoggerManager().get_logger("tavlo_datastore.core.filters.schema");
  return instance;
}

// The lower bound 0 of `limit` and `offset`, checked at construction and assignment.
void check_paging_bounds(RecordValidator& v, std::optional<std::int64_t> limit,
                         std::optional<std::int64_t> offset) {
  // Zero is allowed. When limit and offset are both negative, both errors are recorded before
  // anything raises.
  if (limit && *limit < 0) {
    v.add("limit", "Input should be greater than or equal to 0", "greater_than_equal");
  }
  if (offset && *offset < 0) {
    v.add("offset", "Input should be greater than or equal to 0", "greater_than_equal");
  }
}

void add_missing(RecordValidator& v, std::string loc) {
  v.add(std::move(loc), "Field required", "missing");
}

const json::object* as_record_input(RecordValidator& v, const json::value& input,
                                    std::string_view record) {
  // The error is raised at once, with an empty location, so get_object below is reached only for
  // an object.
  if (!input.is_object()) {
    v.add("", "Input should be a valid dictionary or instance of " + std::string(record),
          "model_type");
    v.raise_if_failed();
  }
  return &input.get_object();
}

// ---- filter values ----

enum class ScalarKind { none, boolean, integer, floating, text, other };

ScalarKind scalar_kind(const json::value& v) {
  // Signed and unsigned integers count as the same kind; arrays and objects fall to other.
  switch (v.kind()) {
    case json::kind::bool_: return ScalarKind::boolean;
    case json::kind::int64:
    case json::kind::uint64: return ScalarKind::integer;
    case json::kind::double_: return ScalarKind::floating;
    case json::kind::string: return ScalarKind::text;
    case json::kind::null: return ScalarKind::none;
    default: return ScalarKind::other;
  }
}

constexpr std::string_view kValueKinds =
    "Input should be a valid boolean, integer, number, string, list of strings, numbers or "
    "booleans, or None";

// Checks a clause value against the admitted kinds, keeping each kind. A list mixing
// integers and floats becomes a list of floats (it fits only the list of floats).
void normalize_filter_value(json::value& value) {
  // A scalar, null included, is accepted unchanged. Only arrays and objects go on to the list
  // checks.
  switch (scalar_kind(value)) {
    case ScalarKind::other: break;
    default: return;
  }
  // An object is never a valid filter value.
  if (!value.is_array()) throw ValueError(std::string(kValueKinds));
  auto& items = value.get_array();
  bool has_text = false, has_bool = false, has_int = false, has_float = false;
  for (const auto& item : items) {
    switch (scalar_kind(item)) {
      case ScalarKind::text: has_text = true; break;
      case ScalarKind::boolean: has_bool = true; break;
      case ScalarKind::integer: has_int = true; break;
      case ScalarKind::floating: has_float = true; break;
      // Nested lists, objects and nulls inside a list are refused.
      default: throw ValueError(std::string(kValueKinds));
    }
  }
  // Integers and floats count as one family. [1, 2.5] gives 1 kind and is accepted; ["a", 1] gives
  // 2 kinds and is refused. An empty list gives 0 kinds and is kept as is.
  const int kinds = int(has_text) + int(has_bool) + int(has_int || has_float);
  if (kinds > 1) throw ValueError(std::string(kValueKinds));
  if (has_int && has_float) {
    for (auto& item : items) {
      // Only mixed lists are converted: [1, 2.5] becomes [1.0, 2.5], while [1, 2] stays as
      // integers.
      if (!item.is_double()) item = item.to_number<double>();
    }
  }
}

// A member from its value text; any other input is refused with Python's message,
// the input in its repr form ("'EQ' is not a valid FilterOperator", "3 is not ...").
template <class E>
E parse_enum_value(const json::value& v) {
  if (v.is_string()) {
    // Parses by the member's value text. A non-string input such as 3, or an unknown text, falls
    // through to the ValueError.
    if (auto member = internal::try_parse_enum<E>(std::string_view(v.get_string()))) return *member;
  }
  throw ValueError(internal::py_repr(v) + " is not a valid " +
                   std::string(internal::EnumTraits<E>::name));
}

template <class E>
std::string supported_list(const EnumSet<E>& set) {
  std::string out;
  // Members appear in text order, joined by ", ". An empty set is reported as "none".
  for (E member : set.sorted_by_text()) {
    if (!out.empty()) out += ", ";
    out += internal::enum_to_string(member);
  }
  return out.empty() ? std::string("none") : out;
}

template <class E>
json::array sorted_texts(const EnumSet<E>& set) {
  json::array out;
  // Serialization in text order, so to_json output is the same whatever order the set was built
  // in.
  for (E member : set.sorted_by_text()) out.emplace_back(internal::enum_to_string(member));
  return out;
}

template <class E>
EnumSet<E> coerce_enum_set(const json::value& input, std::string_view field) {
  // Any non-array input is refused. Inside the array, the first member that fails to parse throws
  // the parse_enum_value error.
  if (!input.is_array()) {
    throw DatastoreValueError("Expected an iterable for " + std::string(field) +
                              ". Pass a value of the supported type and retry.");
  }
  std::vector<E> members;
  for (const auto& item : input.get_array()) members.push_back(parse_enum_value<E>(item));
  return EnumSet<E>(members);
}

bool is_direction(const json::value& v) {
  return v.is_string() && (v.get_string() == "asc" || v.get_string() == "desc");
}
bool is_nulls(const json::value& v) {
  // JSON null is an accepted nulls value, as is an absent one; only "first" and "last" are
  // accepted as strings.
  return v.is_null() || (v.is_string() && (v.get_string() == "first" || v.get_string() == "last"));
}

// The dictionary form of one sort-key tuple.
json::object parse_order_tuple(const OrderTuple& tuple) {
  const auto& items = tuple.items;
  // ("score", "desc") becomes {"field": "score", "direction": "desc"}. A three-item tuple also
  // carries nulls, which may be JSON null.
  if (items.size() == kOrderTupleLength) {
    if (!items[0].is_string() || !is_direction(items[1])) {
      throw DatastoreValueError(
          "order tuple elements must be (str, Literal['asc', 'desc']), got (" +
          std::string(internal::py_type_name(items[0])) + ", " +
          std::string(internal::py_type_name(items[1])) + "). Correct the value and retry.");
    }
    return json::object{{"field", items[0]}, {"direction", items[1]}};
  }
  if (items.size() == kOrderTupleWithNullsLength) {
    if (!items[0].is_string() || !is_direction(items[1]) || !is_nulls(items[2])) {
      throw DatastoreValueError(
          "order tuple elements must be (str, Literal['asc', 'desc'], Literal['first', 'last'] | "
          "None), got (" +
          std::string(internal::py_type_name(items[0])) + ", " +
          std::string(internal::py_type_name(items[1])) + ", " +
          std::string(internal::py_type_name(items[2])) + "). Correct the value and retry.");
    }
    return json::object{{"field", items[0]}, {"direction", items[1]}, {"nulls", items[2]}};
  }
  // Any other length is refused, and the message reports the count received.
  throw DatastoreValueError(
      "order tuples must be (field, direction) or (field, direction, nulls), got " +
      std::to_string(items.size()) + " elements. Correct the value and retry.");
}

}  // namespace

// ---- FilterClause -----------------------------------------------------------------

FilterClause FilterClause::validated(std::optional<std::string> key,
                                     std::optional<boost::json::value> value,
                                     std::optional<FilterOperator> op) {
  RecordValidator v("FilterClause");
  // Missing fields and an inadmissible value are recorded together, so a single error reports all
  // of them.
  if (!key) add_missing(v, "key");
  if (!value) {
    add_missing(v, "value");
  } else {
    // Normalization mutates *value in place, so the clause stores the normalized form, for example
    // integers widened in a mixed list.
    v.check("value", [&] { normalize_filter_value(*value); });
  }
  if (!op) add_missing(v, "operator");
  v.raise_if_failed();
  // After the raise, the key, value and operator are all known to be present.
  FilterClause clause(Trusted{}, std::move(*key), std::move(*value), *op);
  // The EXISTS rule needs the operator and the value together, so it runs on the built clause and
  // is reported at the empty location.
  v.check("", [&] { clause.validate_exists_value(); });
  v.raise_if_failed();
  return clause;
}

// Both public constructors delegate to validated, so they cannot build a clause that skips the
// checks.
FilterClause::FilterClause(Fields fields)
    : FilterClause(validated(std::move(fields.key), std::move(fields.value), fields.op)) {}

FilterClause::FilterClause(std::string key, boost::json::value value, FilterOperator op)
    : FilterClause(validated(std::move(key), std::move(value), op)) {}

FilterClause FilterClause::from_json(const boost::json::value& input) {
  RecordValidator v("FilterClause");
  const json::object& obj = *as_record_input(v, input, "FilterClause");
  std::optional<std::string> key;
  std::optional<json::value> value;
  std::optional<FilterOperator> op;
  if (const auto* k = obj.if_contains("key")) {
    // Each field is checked under its own location, so a bad key, value and operator can all be
    // reported in one error.
    v.check("key", [&] { key = rin::as_string(*k); });
  } else {
    add_missing(v, "key");
  }
  if (const auto* val = obj.if_contains("value")) {
    // Normalization works on a copy, so the input is left untouched. The value is kept only when
    // the check succeeds.
    json::value copy = *val;
    if (v.check("value", [&] { normalize_filter_value(copy); })) value = std::move(copy);
  } else {
    add_missing(v, "value");
  }
  if (const auto* o = obj.if_contains("operator")) {
    v.check("operator", [&] { op = parse_enum_value<FilterOperator>(*o); });
  } else {
    add_missing(v, "operator");
  }
  v.raise_if_failed();
  // validated runs normalization again; a normalized value stays the same under it.
  return validated(std::move(key), std::move(value), op);
}

boost::json::object FilterClause::to_json() const {
  // The operator is written as its value text, the form parse_enum_value reads back.
  return json::object{{"key", key_}, {"value", value_}, {"operator", internal::enum_to_string(op_)}};
}

const FilterClause& FilterClause::validate_exists_value() const {
  // An EXISTS clause must carry exactly JSON null. Returns the clause itself so calls can be
  // chained.
  if (op_ == FilterOperator::EXISTS && !value_.is_null()) {
    throw DatastoreValueError("EXISTS filters must not provide a value.");
  }
  return *this;
}

QueryFilter FilterClause::to_query_filter() const {
  // Wraps a lone clause as the only member of an AND group.
  return QueryFilter({FilterInput(*this)}, FilterCondition::AND);
}

bool operator==(const FilterClause& a, const FilterClause& b) {
  // Values are compared with internal::py_equal rather than JSON equality; the operator and key
  // must match exactly.
  return a.op_ == b.op_ && a.key_ == b.key_ && internal::py_equal(a.value_, b.value_);
}

// ---- QueryFilter ------------------------------------------------------------------

QueryFilter::QueryFilter(std::vector<FilterInput> filters, FilterCondition condition)
    : condition_(condition) {
  // An empty list is stored as a null pointer. Non-empty children sit in a shared const vector, so
  // copies of a QueryFilter share them.
  if (!filters.empty()) {
    filters_ = std::make_shared<const std::vector<FilterInput>>(std::move(filters));
  }
}

const std::vector<FilterInput>& QueryFilter::filters() const noexcept {
  static const std::vector<FilterInput> empty;
  // A group without children returns a single static empty vector.
  return filters_ ? *filters_ : empty;
}

QueryFilter QueryFilter::from_json(const boost::json::value& input) {
  RecordValidator v("QueryFilter");
  const json::object& obj = *as_record_input(v, input, "QueryFilter");
  std::vector<FilterInput> children;
  FilterCondition condition = FilterCondition::AND;
  // A missing "filters" field is an error; a missing "condition" defaults to AND.
  if (const auto* f = obj.if_contains("filters")) {
    const json::array* items = nullptr;
    v.check("filters", [&] { items = &rin::as_array(*f); });
    if (items) {
      children.reserve(items->size());
      for (std::size_t i = 0; i < items->size(); ++i) {
        const json::value& item = (*items)[i];
        const std::string loc = "filters." + std::to_string(i);
        v.check(loc, [&] {
          const json::object* child = item.if_object();
          // An object with "filters" and no "key" is read as a group; any other object as a
          // clause. {"key": "a", "filters": []} is therefore read as a clause.
          if (child && child->contains("filters") && !child->contains("key")) {
            children.emplace_back(QueryFilter::from_json(item));
          } else if (child) {
            children.emplace_back(FilterClause::from_json(item));
          } else {
            // A child that is not an object is recorded at "filters.<i>", and the remaining
            // children are still read.
            throw ValueError("Input should be a valid dictionary or instance of FilterClause or "
                             "QueryFilter");
          }
        });
      }
    }
  } else {
    add_missing(v, "filters");
  }
  if (const auto* c = obj.if_contains("condition")) {
    v.check("condition", [&] { condition = parse_enum_value<FilterCondition>(*c); });
  }
  v.raise_if_failed();
  return QueryFilter(std::move(children), condition);
}

QueryFilter QueryFilter::from_dicts(const boost::json::array& filter_dicts,
                                    FilterCondition condition) {
  std::vector<FilterInput> clauses;
  clauses.reserve(filter_dicts.size());
  // The first item that fails throws out of the loop, so later items are never read. Every item is
  // read as a clause, never as a group.
  for (const auto& item : filter_dicts) clauses.emplace_back(FilterClause::from_json(item));
  return QueryFilter(std::move(clauses), condition);
}

QueryFilter QueryFilter::from_dicts(const boost::json::array& filter_dicts,
                                    std::string_view condition) {
  std::vector<FilterInput> clauses;
  clauses.reserve(filter_dicts.size());
  for (const auto& item : filter_dicts) clauses.emplace_back(FilterClause::from_json(item));
  // Clauses are parsed before the condition, so a bad clause is reported before a bad condition
  // text.
  RecordValidator v("QueryFilter");
  FilterCondition parsed = FilterCondition::AND;
  v.check("condition",
          [&] { parsed = parse_enum_value<FilterCondition>(json::value(json::string_view(condition))); });
  v.raise_if_failed();
  return QueryFilter(std::move(clauses), parsed);
}

boost::json::object QueryFilter::to_json() const {
  json::array items;
  items.reserve(filters().size());
  for (const auto& child : filters()) {
    // Each child serializes itself, so groups recurse to any depth.
    std::visit([&](const auto& node) { items.emplace_back(node.to_json()); }, child);
  }
  return json::object{{"filters", std::move(items)},
                      {"condition", internal::enum_to_string(condition_)}};
}

bool operator==(const QueryFilter& a, const QueryFilter& b) {
  if (a.condition_ != b.condition_) return false;
  // Fast path for two filters that share the same child vector, or that both have none. Otherwise
  // the children are compared one by one.
  if (a.filters_ == b.filters_) return true;
  return a.filters() == b.filters();
}

// ---- OrderSpec --------------------------------------------------------------------

OrderSpec OrderSpec::validated(const Fields& fields) {
  RecordValidator v("OrderSpec");
  // Every missing or bad field is recorded before the raise; a nulls of nullopt is accepted.
  if (!fields.field) add_missing(v, "field");
  if (!fields.direction) {
    add_missing(v, "direction");
  } else if (*fields.direction != "asc" && *fields.direction != "desc") {
    v.add("direction", "Input should be 'asc' or 'desc'", "literal_error");
  }
  if (fields.nulls && *fields.nulls != "first" && *fields.nulls != "last") {
    v.add("nulls", "Input should be 'first' or 'last'", "literal_error");
  }
  v.raise_if_failed();
  OrderSpec out;
  // The raise above guarantees that field and direction are present here.
  out.field_ = *fields.field;
  out.direction_ = *fields.direction;
  out.nulls_ = fields.nulls;
  return out;
}

OrderSpec::OrderSpec(Fields fields) : OrderSpec(validated(fields)) {}

// The three-argument form builds Fields and takes the same validated path.
OrderSpec::OrderSpec(std::string field, std::string direction, std::optional<std::string> nulls)
    : OrderSpec(validated(Fields{.field = std::move(field),
                                 .direction = std::move(direction),
                                 .nulls = std::move(nulls)})) {}

OrderSpec OrderSpec::from_json(const boost::json::value& input) {
  RecordValidator v("OrderSpec");
  const json::object& obj = *as_record_input(v, input, "OrderSpec");
  Fields fields;
  if (const auto* f = obj.if_contains("field")) {
    v.check("field", [&] { fields.field = rin::as_string(*f); });
  } else {
    add_missing(v, "field");
  }
  if (const auto* d = obj.if_contains("direction")) {
    // The direction must be the exact string "asc" or "desc"; any other value is recorded as a
    // literal error.
    if (is_direction(*d)) {
      fields.direction = std::string(d->get_string());
    } else {
      v.add("direction", "Input should be 'asc' or 'desc'", "literal_error");
    }
  } else {
    add_missing(v, "direction");
  }
  if (const auto* n = obj.if_contains("nulls")) {
    if (!is_nulls(*n)) {
      v.add("nulls", "Input should be 'first' or 'last'", "literal_error");
    } else if (n->is_string()) {
      fields.nulls = std::string(n->get_string());
    }
  }
  v.raise_if_failed();
  // validated checks the fields again and builds the spec.
  return validated(fields);
}

boost::json::object OrderSpec::to_json() const {
  return json::object{{"field", field_},
                      {"direction", direction_},
                      {"nulls", nulls_ ? json::value(*nulls_) : json::value(nullptr)}};
}

// ---- QueryOptions -----------------------------------------------------------------

void QueryOptions::build(QueryOptions& out, Fields fields, RecordValidator& v) {
  out.include_fields_ = std::move(fields.include_fields);
  out.search_fields_ = std::move(fields.search_fields);
  out.order_by_ = std::move(fields.order_by);
  out.order_desc_ = fields.order_desc;

  // Order processing runs only when order keys were given; otherwise order_ stays empty until
  // normalize_order.
  if (const auto& keys = fields.order.keys()) {
    // Tuple shorthand first: every tuple becomes its dictionary form.
    std::vector<OrderKey> normalized;
    // Tuple shorthand is converted first, under the single location "order". One bad tuple aborts
    // the whole pass and skips the per-item phase.
    const bool shorthand_ok = v.check("order", [&] {
      normalized.reserve(keys->size());
      for (const auto& key : *keys) {
        if (const auto* tuple = std::get_if<OrderTuple>(&key.item())) {
          normalized.emplace_back(parse_order_tuple(*tuple));
        } else {
          normalized.push_back(key);
        }
      }
    });
    if (shorthand_ok) {
      std::vector<OrderSpec> specs;
      specs.reserve(normalized.size());
      bool items_ok = true;
      for (std::size_t i = 0; i < normalized.size(); ++i) {
        const auto& item = normalized[i].item();
        if (const auto* spec = std::get_if<OrderSpec>(&item)) {
          specs.push_back(*spec);
        } else if (const auto* dict = std::get_if<json::object>(&item)) {
          // Each dictionary is parsed at its own "order.<i>" location. order_ is set only when
          // every item parses, so a partial list is never stored.
          items_ok &= v.check("order." + std::to_string(i),
                              [&] { specs.push_back(OrderSpec::from_json(*dict)); });
        }
      }
      if (items_ok) out.order_ = std::move(specs);
    }
  }

  // Paging bounds are recorded on the same validator, so order and paging errors raise together.
  check_paging_bounds(v, fields.limit, fields.offset);
  out.limit_ = fields.limit;
  out.offset_ = fields.offset;
  v.raise_if_failed();

  // Runs only after the raise above, because normalize_order builds an OrderSpec from order_by and
  // the offset rule needs the final limit and offset. Both rules are reported at the empty
  // location.
  v.check("", [&] { out.normalize_order(); });
  v.check("", [&] { out.validate_offset_limit(); });
  v.raise_if_failed();
}

// Both setters pass the other paging field through unchanged, so the pair is validated together.
void QueryOptions::set_limit(std::optional<std::int64_t> v) { assign_paging(v, offset_); }

void QueryOptions::set_offset(std::optional<std::int64_t> v) { assign_paging(limit_, v); }

void QueryOptions::assign_paging(std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) {
  RecordValidator v("QueryOptions");
  check_paging_bounds(v, limit, offset);
  v.raise_if_failed();
  // Checks run on a copy, and the fields are assigned only when every check passes. For example,
  // set_offset(5) with no limit is refused, and the old limit and offset stay in place.
  QueryOptions candidate = *this;
  candidate.limit_ = limit;
  candidate.offset_ = offset;
  v.check("", [&] { candidate.validate_offset_limit(); });
  v.raise_if_failed();
  limit_ = limit;
  offset_ = offset;
}

QueryOptions::QueryOptions(Fields fields) {
  RecordValidator v("QueryOptions");
  // Validation and normalization happen in place; a failure raises out of the constructor.
  build(*this, std::move(fields), v);
}

QueryOptions QueryOptions::from_json(const boost::json::value& input) {
  RecordValidator v("QueryOptions");
  const json::object& obj = *as_record_input(v, input, "QueryOptions");
  Fields fields;
  auto read_optional = [&](std::string_view name, auto&& read) {
    // An absent field and an explicit null are treated the same for these optional fields.
    if (const auto* item = obj.if_contains(name); item && !item->is_null()) {
      v.check(name, [&] { read(*item); });
    }
  };
  read_optional("include_fields", [&](const json::value& x) { fields.include_fields = rin::as_string_list(x); });
  read_optional("search_fields", [&](const json::value& x) { fields.search_fields = rin::as_string_list(x); });
  read_optional("order_by", [&](const json::value& x) { fields.order_by = rin::as_string(x); });
  // order_desc is read whenever it is present, even as null, unlike the fields read through
  // read_optional.
  if (const auto* item = obj.if_contains("order_desc")) {
    v.check("order_desc", [&] { fields.order_desc = rin::as_bool(*item); });
  }
  read_optional("order", [&](const json::value& x) {
    const auto& items = rin::as_array(x);
    std::vector<OrderKey> keys;
    keys.reserve(items.size());
    // Each element is validated here, so that its failures carry its own position.
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::string loc = "order." + std::to_string(i);
      // A non-object element is recorded at its own position and skipped, and the rest are still
      // read. The shared validator carries these errors into build, which raises them together
      // with its own.
      if (!items[i].is_object()) {
        v.add(loc, "Input should be a valid dictionary or instance of OrderSpec", "model_type");
        continue;
      }
      v.check(loc, [&] { keys.emplace_back(OrderSpec::from_json(items[i])); });
    }
    fields.order = std::move(keys);
  });
  read_optional("limit", [&](const json::value& x) { fields.limit = rin::as_int(x); });
  read_optional("offset", [&](const json::value& x) { fields.offset = rin::as_int(x); });
  QueryOptions out;
  // build fills the default-constructed out and raises every error collected so far, including
  // those from reading the fields.
  build(out, std::move(fields), v);
  return out;
}

QueryOptions& QueryOptions::normalize_order() {
  // An explicit order wins over order_by and order_desc, with a warning. Both remain set, and the
  // validators still see order_by.
  if (order_ && (order_by_ || order_desc_)) {
    logger()->warn("Both `order` and `order_by`/`order_desc` provided. `order` takes precedence.");
  } else if (!order_ && order_by_) {
    // Setting order_by "age" with order_desc true produces [OrderSpec("age", "desc")]. order_desc
    // without order_by adds nothing.
    order_ = std::vector<OrderSpec>{OrderSpec(*order_by_, order_desc_ ? "desc" : "asc")};
  }
  return *this;
}

const QueryOptions& QueryOptions::validate_offset_limit() const {
  // Any offset, 0 included, needs a limit; a limit without an offset is accepted.
  if (offset_ && !limit_) {
    throw DatastoreValueError(
        "Offset requires limit to be specified. Using offset without limit can cause memory "
        "issues with large datasets. Please provide a limit (e.g., QueryOptions(offset=" +
        std::to_string(*offset_) + ", limit=10))");
  }
  return *this;
}

void QueryOptions::validate_for_vector_retrieval() const {
  // Checked in a fixed order, and the first setting that is present raises; the rest are not
  // examined.
  if (order_ || order_by_) {
    throw DatastoreValueError(
        "order/order_by is not supported for vector retrieval. Vector search results are always "
        "ranked by similarity score. Remove order settings from QueryOptions to use vector "
        "retrieval.");
  }
  if (order_desc_) {
    throw DatastoreValueError(
        "order_desc is not supported for vector retrieval. Vector search results are always "
        "ranked by similarity score. Remove order_desc from QueryOptions to use vector retrieval.");
  }
  if (include_fields_) {
    throw DatastoreValueError(
        "include_fields is not supported for vector retrieval. Source field projection is not "
        "implemented for vector search. Remove include_fields from QueryOptions to use vector "
        "retrieval.");
  }
  if (search_fields_) {
    throw DatastoreValueError(
        "search_fields is not supported for vector retrieval. Vector search uses embeddings "
        "rather than field-targeted text search. Remove search_fields from QueryOptions to use "
        "vector retrieval.");
  }
}

// ---- QueryFeatureSupport ----------------------------------------------------------

QueryFeatureSupport QueryFeatureSupport::from_json(const boost::json::value& input) {
  RecordValidator v("QueryFeatureSupport");
  const json::object& obj = *as_record_input(v, input, "QueryFeatureSupport");
  Fields fields;
  // Absent fields keep the defaults from Fields.
  if (const auto* ops = obj.if_contains("filter_operators")) {
    v.check("filter_operators", [&] {
      fields.filter_operators = coerce_enum_set<FilterOperator>(*ops, "filter_operators");
    });
  }
  if (const auto* opts = obj.if_contains("query_options")) {
    v.check("query_options", [&] {
      fields.query_options = coerce_enum_set<QueryOptionFeature>(*opts, "query_options");
    });
  }
  v.raise_if_failed();
  return QueryFeatureSupport(fields);
}

boost::json::object QueryFeatureSupport::to_json() const {
  return json::object{{"filter_operators", sorted_texts(filter_operators_)},
                      {"query_options", sorted_texts(query_options_)}};
}

void QueryFeatureSupport::check_operator(FilterOperator op, std::string_view operation) const {
  // The message lists every supported operator in text order.
  if (filter_operators_.contains(op)) return;
  throw DatastoreValueError("Unsupported filter operator '" +
                            std::string(internal::enum_to_string(op)) + "' for " +
                            std::string(operation) + ". Operators: " +
                            supported_list(filter_operators_) +
                            ". Use a datastore or option that supports it.");
}

void QueryFeatureSupport::validate_filters(const QueryFilter& filters,
                                           std::string_view operation) const {
  // Only the clauses are checked; group conditions are not. An empty group passes.
  for (const auto& child : filters.filters()) validate_filters(child, operation);
}

void QueryFeatureSupport::validate_filters(const FilterClause& filters,
                                           std::string_view operation) const {
  check_operator(filters.op(), operation);
}

void QueryFeatureSupport::validate_filters(const FilterInput& filters,
                                           std::string_view operation) const {
  // Dispatches to the clause or group overload according to the node held.
  std::visit([&](const auto& node) { validate_filters(node, operation); }, filters);
}

void QueryFeatureSupport::validate_filters(const std::optional<FilterInput>& filters,
                                           std::string_view operation) const {
  // No filter always passes.
  if (filters) validate_filters(*filters, operation);
}

void QueryFeatureSupport::validate_options(const QueryOptions& options,
                                           std::string_view operation) const {
  const EnumSet<QueryOptionFeature> supported = query_options_;
  auto check_option = [&](bool is_set, QueryOptionFeature feature) {
    if (!is_set || supported.contains(feature)) return;
    throw DatastoreValueError("Unsupported query option '" +
                              std::string(internal::enum_to_string(feature)) + "' for " +
                              std::string(operation) + ". Options: " + supported_list(supported) +
                              ". Use a datastore or option that supports it.");
  };
  check_option(options.include_fields().has_value(), QueryOptionFeature::INCLUDE_FIELDS);
  check_option(options.search_fields().has_value(), QueryOptionFeature::SEARCH_FIELDS);
  check_option(options.order_by().has_value(), QueryOptionFeature::ORDER_BY);
  check_option(options.order_desc(), QueryOptionFeature::ORDER_DESC);
  // normalize_order fills order from order_by, so when order_by is present only ORDER_BY is
  // checked. order_by "age" alone asks for ORDER_BY, not ORDER.
  check_option(options.order().has_value() && !options.order_by().has_value(),
               QueryOptionFeature::ORDER);
  check_option(options.limit().has_value(), QueryOptionFeature::LIMIT);
  check_option(options.offset().has_value(), QueryOptionFeature::OFFSET);
}

void QueryFeatureSupport::validate_options(const std::optional<QueryOptions>& options,
                                           std::string_view operation) const {
  if (options) validate_options(*options, operation);
}

void QueryFeatureSupport::validate_query_inputs(const std::optional<FilterInput>& filters,
                                                const std::optional<QueryOptions>& options,
                                                std::string_view operation) const {
  // Filters are checked before options, so an unsupported operator is reported first.
  validate_filters(filters, operation);
  validate_options(options, operation);
}

void QueryFeatureSupport::validate_query_inputs(const std::optional<FilterInput>& filters,
                                                const QueryOptions& options,
                                                std::string_view operation) const {
  validate_filters(filters, operation);
  validate_options(options, operation);
}

}  // namespace tavlo_datastore::core::filters
