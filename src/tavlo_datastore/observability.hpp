#pragma once
// The observability package: SpanAttributes, SpanCapability, SpanEvents, SpanOperation,
// datastore_span_attributes, datastore_span_name, get_tracer, set_span_error,
// set_span_success (tavlo_datastore::observability).

#include "tavlo_datastore/observability/tracing.hpp"
