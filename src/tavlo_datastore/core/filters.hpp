#pragma once
// The filter vocabulary of the library: the records, enumerations and operator groups
// (schema), the filter builders (filter; also reachable as filters::filter) and the
// sort-key builders (filters::order::asc / desc).
//
// Exported names: ARRAY_FILTER_OPERATORS, COMPARISON_FILTER_OPERATORS, FilterCondition,
// FilterOperator, FilterClause, OrderSpec, QueryFeatureSupport, QueryFilter,
// QueryOptionFeature, QueryOptions, all_, and_, any_, array_contains, eq, exists,
// fuzzy, gt, gte, in_, lt, lte, ne, nin, not_, or_, order, text_contains.

#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/core/filters/order.hpp"
#include "tavlo_datastore/core/filters/schema.hpp"
