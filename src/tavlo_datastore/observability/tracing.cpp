/*
 * Builds the names and attribute maps of data-store spans, and ends them with a result count or an
 * error class name, on top of the generic trace interface. get_tracer hands out one process-wide
 * proxy tracer, so its spans go to whichever provider is installed when each span starts.
 */
#include "tavlo_datastore/observability/tracing.hpp"

#if __has_include("tavlo_datastore/build_config.hpp")
#include "tavlo_datastore/build_config.hpp"
#endif

namespace tavlo_datastore::observability {

namespace {

constexpr std::string_view TRACER_NAME = "tavlo-datastore";

const char* build_version() {
#ifdef TAVLO_DATASTORE_VERSION
  return TAVLO_DATASTORE_VERSION;
#else
  return nullptr;
#endif
}

}  // namespace

namespace detail {

std::string tracer_version(const char* version) {
  // An empty version string is treated the same as an unknown one.
  if (version == nullptr || *version == '\0') return "0.0.0";
  return version;
}

void finish_success(trace::Span& span, std::optional<std::size_t> list_size) {
  // The count is set before the status; set_status(OK) is final, so a later error status on this
  // span is ignored.
  if (list_size) span.set_attribute(std::string(SpanAttributes::RESULT_COUNT), static_cast<std::int64_t>(*list_size));
  span.set_status(trace::StatusCode::OK);
}

}  // namespace detail

std::shared_ptr<trace::Tracer> get_tracer() {
  // Made once, thread-safely; a failed creation is retried by the next call.
  static const std::shared_ptr<trace::Tracer> tracer =
      trace::get_tracer(std::string(TRACER_NAME), detail::tracer_version(build_version()));
  return tracer;
}

// For example, FULLTEXT and RETRIEVE give "tavlo.datastore.fulltext.retrieve"; free text is
// inserted unchanged.
std::string datastore_span_name(SpanNamePart capability, SpanNamePart operation) {
  std::string name = "tavlo.datastore.";
  name += capability.text();
  name += '.';
  name += operation.text();
  return name;
}

AttributeMap datastore_span_attributes(std::string_view backend_class, SpanNamePart capability,
                                       SpanNamePart operation, const SpanAttributeArgs& args) {
  AttributeMap map;
  auto key = [](std::string_view k) { return std::string(k); };
  map.set(key(SpanAttributes::BACKEND), std::string(backend_class));
  map.set(key(SpanAttributes::CAPABILITY), std::string(capability.text()));
  map.set(key(SpanAttributes::OPERATION), std::string(operation.text()));
  if (args.input_count) map.set(key(SpanAttributes::INPUT_COUNT), *args.input_count);
  if (args.batch_size) map.set(key(SpanAttributes::BATCH_SIZE), *args.batch_size);
  // Filter presence is always set, unlike the optional counts around it.
  map.set(key(SpanAttributes::FILTER_PRESENT), args.filter_present);
  if (const auto& o = args.options) {
    if (o->limit) map.set(key(SpanAttributes::OPTIONS_LIMIT), *o->limit);
    if (o->offset) map.set(key(SpanAttributes::OPTIONS_OFFSET), *o->offset);
    if (o->include_fields_count) map.set(key(SpanAttributes::OPTIONS_INCLUDE_FIELDS_COUNT), *o->include_fields_count);
    if (o->order_by_present) map.set(key(SpanAttributes::OPTIONS_ORDER_BY_PRESENT), true);
    if (o->order_count) map.set(key(SpanAttributes::OPTIONS_ORDER_COUNT), *o->order_count);
    // The sort direction is recorded only alongside an ordering: order_by set, or an order list
    // given (a present count of 0 still qualifies).
    if (o->order_desc && (o->order_by_present || o->order_count)) {
      map.set(key(SpanAttributes::OPTIONS_ORDER_DESC), *o->order_desc);
    }
  }
  // Extra attributes come last and replace existing keys in place, keeping their earlier
  // positions.
  if (args.extra) map.merge(*args.extra);
  return map;
}

void set_span_error(trace::Span& span, const std::exception& error) {
  const std::string type = trace::exception_class_name(error);
  // The error event and the status carry only the class name, never what(), so messages stay out
  // of spans.
  span.add_event(std::string(SpanEvents::ERROR), {{"error_type", type}});
  span.set_status(trace::StatusCode::ERROR, type);
}

void set_span_error(trace::Span& span, const std::exception_ptr& error) {
  const std::string type = trace::exception_class_name(error);
  span.add_event(std::string(SpanEvents::ERROR), {{"error_type", type}});
  span.set_status(trace::StatusCode::ERROR, type);
}

}  // namespace tavlo_datastore::observability
