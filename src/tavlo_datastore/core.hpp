#pragma once
// The core package (tavlo_datastore::core): the filter vocabulary FilterCondition,
// FilterOperator, FilterClause, QueryFilter, QueryOptions; the capability contracts
// BaseFulltextCapability, BaseGraphCapability, BaseVectorCapability; and the filter
// builders all_, and_, any_, array_contains, eq, gt, gte, in_, lt, lte, ne, nin, not_,
// or_, text_contains. The other filter names (exists, fuzzy, the order builders,
// OrderSpec, QueryFeatureSupport, ...) come from tavlo_datastore/core/filters.hpp.

#include "tavlo_datastore/core/capabilities/fulltext_capability.hpp"
#include "tavlo_datastore/core/capabilities/graph_capability.hpp"
#include "tavlo_datastore/core/capabilities/vector_capability.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/core/filters/schema.hpp"

namespace tavlo_datastore::core {

using filters::FilterCondition;
using filters::FilterOperator;
using filters::FilterClause;
using filters::QueryFilter;
using filters::QueryOptions;
using capabilities::BaseFulltextCapability;
using capabilities::BaseGraphCapability;
using capabilities::BaseVectorCapability;
using filters::all_;
using filters::and_;
using filters::any_;
using filters::array_contains;
using filters::eq;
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

}  // namespace tavlo_datastore::core
