#pragma once
// Names, attributes and endings of the spans that data-store operations emit.
//
// Callers (the capability core and the cache) build the span name and attribute map,
// start the span with automatic exception handling switched off, run the operation,
// then end it through exactly one of set_span_success or set_span_error:
//
//   auto span = get_tracer()->start_span(
//       datastore_span_name(SpanCapability::FULLTEXT, SpanOperation::RETRIEVE),
//       {.attributes = datastore_span_attributes(*this, SpanCapability::FULLTEXT,
//                                                SpanOperation::RETRIEVE,
//                                                {.filter_present = filters.has_value(),
//                                                 .options = span_options_facts(options)}),
//        .parent = parent,
//        .record_exception = false,
//        .set_status_on_exception = false});
//
// Spans carry only low-cardinality facts: of filters only their presence, of query
// options only counts, flags and the two paging numbers; never values, query text,
// content, credentials or error messages.
//
// The query facts come as a neutral SpanOptionsFacts rather than as the filter
// model's records, because the filter model itself depends on this component;
// span_options_facts() reads them by name from any options record.

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "tavlo_datastore/enum.hpp"
#include "tavlo_datastore/observability/trace.hpp"

namespace tavlo_datastore::observability {

// Attribute keys of the library's spans.
struct SpanAttributes {
  SpanAttributes() = delete;
  static constexpr std::string_view BACKEND = "tavlo.datastore.backend";
  static constexpr std::string_view CAPABILITY = "tavlo.datastore.capability";
  static constexpr std::string_view OPERATION = "tavlo.datastore.operation";
  static constexpr std::string_view INPUT_COUNT = "tavlo.datastore.input_count";
  static constexpr std::string_view RESULT_COUNT = "tavlo.datastore.result_count";
  static constexpr std::string_view BATCH_SIZE = "tavlo.datastore.batch_size";
  static constexpr std::string_view FILTER_PRESENT = "tavlo.datastore.filter_present";
  static constexpr std::string_view OPTIONS_LIMIT = "tavlo.datastore.options_limit";
  static constexpr std::string_view OPTIONS_OFFSET = "tavlo.datastore.options_offset";
  static constexpr std::string_view OPTIONS_INCLUDE_FIELDS_COUNT = "tavlo.datastore.options_include_fields_count";
  static constexpr std::string_view OPTIONS_ORDER_BY_PRESENT = "tavlo.datastore.options_order_by_present";
  static constexpr std::string_view OPTIONS_ORDER_COUNT = "tavlo.datastore.options_order_count";
  static constexpr std::string_view OPTIONS_ORDER_DESC = "tavlo.datastore.options_order_desc";
  static constexpr std::string_view CACHE_MATCHING_STRATEGY = "tavlo.datastore.cache_matching_strategy";
  static constexpr std::string_view CACHE_HIT = "tavlo.datastore.cache_hit";
};

// Event names of the library's spans.
struct SpanEvents {
  SpanEvents() = delete;
  static constexpr std::string_view ERROR = "tavlo.datastore.error";
};

// The capability part of span names.
enum class SpanCapability { UNKNOWN, DATASTORE, FULLTEXT, VECTOR, HYBRID, CACHE };
TAVLO_ENUM_TEXT(SpanCapability)

// The operation part of span names.
enum class SpanOperation {
  CREATE,
  CREATE_FROM_VECTOR,
  STORE,
  RETRIEVE,
  RETRIEVE_FUZZY,
  RETRIEVE_BY_VECTOR,
  UPDATE,
  DELETE,
  CLEAR
};
TAVLO_ENUM_TEXT(SpanOperation)

}  // namespace tavlo_datastore::observability

namespace tavlo_datastore::internal {

template <>
struct EnumTraits<observability::SpanCapability> {
  using E = observability::SpanCapability;
  static constexpr std::string_view name = "SpanCapability";
  static constexpr std::array<std::pair<E, std::string_view>, 6> items{{{E::UNKNOWN, "unknown"},
                                                                        {E::DATASTORE, "datastore"},
                                                                        {E::FULLTEXT, "fulltext"},
                                                                        {E::VECTOR, "vector"},
                                                                        {E::HYBRID, "hybrid"},
                                                                        {E::CACHE, "cache"}}};
  static constexpr std::array<std::string_view, 6> member_names{"UNKNOWN", "DATASTORE", "FULLTEXT",
                                                                "VECTOR",  "HYBRID",    "CACHE"};
};

template <>
struct EnumTraits<observability::SpanOperation> {
  using E = observability::SpanOperation;
  static constexpr std::string_view name = "SpanOperation";
  static constexpr std::array<std::pair<E, std::string_view>, 9> items{
      {{E::CREATE, "create"},
       {E::CREATE_FROM_VECTOR, "create_from_vector"},
       {E::STORE, "store"},
       {E::RETRIEVE, "retrieve"},
       {E::RETRIEVE_FUZZY, "retrieve_fuzzy"},
       {E::RETRIEVE_BY_VECTOR, "retrieve_by_vector"},
       {E::UPDATE, "update"},
       {E::DELETE, "delete"},
       {E::CLEAR, "clear"}}};
  static constexpr std::array<std::string_view, 9> member_names{
      "CREATE", "CREATE_FROM_VECTOR", "STORE", "RETRIEVE", "RETRIEVE_FUZZY", "RETRIEVE_BY_VECTOR",
      "UPDATE", "DELETE",             "CLEAR"};
};

}  // namespace tavlo_datastore::internal

namespace tavlo_datastore::observability {

// An attribute map: insertion-ordered, values bool, integer, float or text.
using AttributeMap = trace::Attributes;

// A capability or operation part of a span name: an enumeration member or free text
// (used unchanged).
class SpanNamePart {
 public:
  SpanNamePart(SpanCapability member) : text_(to_string(member)) {}
  SpanNamePart(SpanOperation member) : text_(to_string(member)) {}
  SpanNamePart(std::string_view text) : text_(text) {}
  SpanNamePart(const char* text) : text_(text) {}
  SpanNamePart(const std::string& text) : text_(text) {}

  std::string_view text() const noexcept { return text_; }

 private:
  std::string_view text_;
};

// The facts of a query options record that spans carry; an absent member adds no
// attribute.
struct SpanOptionsFacts {
  std::optional<std::int64_t> limit{};
  std::optional<std::int64_t> offset{};
  std::optional<std::int64_t> include_fields_count{};
  bool order_by_present = false;
  std::optional<std::int64_t> order_count{};
  std::optional<bool> order_desc{};
};

// Keyword arguments of datastore_span_attributes.
struct SpanAttributeArgs {
  // Whether filters were given (an empty filter counts as given).
  bool filter_present = false;
  std::optional<SpanOptionsFacts> options{};
  std::optional<std::int64_t> input_count{};
  std::optional<std::int64_t> batch_size{};
  std::optional<AttributeMap> extra{};
};

namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// Reads a field that may be absent (std::optional) as a pointer to its value.
template <class T>
const auto* present(const T& field) {
  if constexpr (is_optional<std::remove_cvref_t<T>>::value) {
    return field ? &*field : nullptr;
  } else {
    return &field;
  }
}

}  // namespace detail

// The facts of an options record, read by name: each of limit, offset,
// include_fields, order_by, order and order_desc may be an accessor or a data member,
// plain or std::optional; a member the type lacks counts as absent.
template <class Options>
SpanOptionsFacts span_options_facts(const Options& o) {
#define TAVLO_SPAN_FIELD(name, fn)                             \
  if constexpr (requires { o.name(); }) {                      \
    decltype(auto) field = o.name();                           \
    if (const auto* value = detail::present(field)) fn(*value); \
  } else if constexpr (requires { o.name; }) {                 \
    if (const auto* value = detail::present(o.name)) fn(*value); \
  }
  SpanOptionsFacts facts;
  bool order_present = false;
  TAVLO_SPAN_FIELD(limit, [&](const auto& v) { facts.limit = static_cast<std::int64_t>(v); })
  TAVLO_SPAN_FIELD(offset, [&](const auto& v) { facts.offset = static_cast<std::int64_t>(v); })
  TAVLO_SPAN_FIELD(include_fields,
                   [&](const auto& v) { facts.include_fields_count = static_cast<std::int64_t>(v.size()); })
  TAVLO_SPAN_FIELD(order_by, [&](const auto&) { facts.order_by_present = true; })
  TAVLO_SPAN_FIELD(order, [&](const auto& v) {
    order_present = true;
    facts.order_count = static_cast<std::int64_t>(v.size());
  })
  if (facts.order_by_present || order_present) {
    TAVLO_SPAN_FIELD(order_desc, [&](const auto& v) { facts.order_desc = static_cast<bool>(v); })
  }
#undef TAVLO_SPAN_FIELD
  return facts;
}

// The same for options that may be absent.
template <class Options>
std::optional<SpanOptionsFacts> span_options_facts(const std::optional<Options>& o) {
  if (!o) return std::nullopt;
  return span_options_facts(*o);
}

// The library's process-wide tracer "tavlo-datastore", made on first use; its
// version is this build's version, "0.0.0" when the build does not know it.
std::shared_ptr<trace::Tracer> get_tracer();

// "tavlo.datastore.<capability>.<operation>".
std::string datastore_span_name(SpanNamePart capability, SpanNamePart operation);

// The attribute map of a span, in this order: backend class, capability, operation,
// input count, batch size (each count only when given), filter presence (always),
// the options facts, then `extra` (which replaces existing keys in place).
AttributeMap datastore_span_attributes(std::string_view backend_class, SpanNamePart capability,
                                       SpanNamePart operation, const SpanAttributeArgs& args = {});

// The same with the backend given as the object that runs the operation; its bare
// most-derived class name is recorded.
template <class Backend>
  requires std::is_class_v<Backend> && (!std::is_convertible_v<const Backend&, std::string_view>)
AttributeMap datastore_span_attributes(const Backend& backend, SpanNamePart capability, SpanNamePart operation,
                                       const SpanAttributeArgs& args = {}) {
  return datastore_span_attributes(trace::bare_class_name(typeid(backend)), capability, operation, args);
}

namespace detail {
// RESULT_COUNT when `list_size` is given, then status OK.
void finish_success(trace::Span& span, std::optional<std::size_t> list_size);
}  // namespace detail

// Ends an operation successfully: RESULT_COUNT when the result is a list (a
// std::vector or a JSON array, its elements never inspected), then status OK without
// a description. Any other result, an empty optional included, sets no count.
inline void set_span_success(trace::Span& span) { detail::finish_success(span, std::nullopt); }
template <class T>
void set_span_success(trace::Span& span, const T& result) {
  if constexpr (detail::is_vector<T>::value) {
    detail::finish_success(span, result.size());
  } else if constexpr (std::is_same_v<T, boost::json::array>) {
    detail::finish_success(span, result.size());
  } else if constexpr (std::is_same_v<T, boost::json::value>) {
    detail::finish_success(span, result.is_array() ? std::optional<std::size_t>(result.get_array().size())
                                                   : std::nullopt);
  } else if constexpr (detail::is_optional<T>::value) {
    if (result) {
      set_span_success(span, *result);
    } else {
      set_span_success(span);
    }
  } else {
    set_span_success(span);
  }
}

// Ends a failed operation: the event SpanEvents::ERROR with the single attribute
// "error_type" = the error's bare class name, then status ERROR with that class name as
// description. Nothing else of the error is recorded.
void set_span_error(trace::Span& span, const std::exception& error);
void set_span_error(trace::Span& span, const std::exception_ptr& error);

namespace detail {

// The version the tracer carries: `build_version` when known, else "0.0.0".
std::string tracer_version(const char* build_version);

}  // namespace detail

}  // namespace tavlo_datastore::observability
