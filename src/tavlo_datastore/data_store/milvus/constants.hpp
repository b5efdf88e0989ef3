#pragma once
// Shared constants for Milvus data store capabilities: the filter operators and query
// options each Milvus capability declares as supported. The hybrid capability's sets
// are the fulltext capability's operators and the vector capability's options
// themselves (references to one definition, not copies).

#include "tavlo_datastore/core/filters/schema.hpp"

namespace tavlo_datastore::data_store::milvus {

using core::filters::EnumSet;
using core::filters::FilterOperator;
using core::filters::QueryFeatureSupport;
using core::filters::QueryOptionFeature;

inline constexpr EnumSet<FilterOperator> MILVUS_FULLTEXT_FILTER_OPERATORS{
    FilterOperator::EQ,  FilterOperator::NE,  FilterOperator::GT,  FilterOperator::LT,
    FilterOperator::GTE, FilterOperator::LTE, FilterOperator::IN,  FilterOperator::NIN,
    FilterOperator::ANY, FilterOperator::ARRAY_CONTAINS, FilterOperator::TEXT_CONTAINS};
inline constexpr EnumSet<FilterOperator> MILVUS_VECTOR_FILTER_OPERATORS{
    FilterOperator::EQ,  FilterOperator::NE,  FilterOperator::GT, FilterOperator::LT,
    FilterOperator::GTE, FilterOperator::LTE, FilterOperator::IN, FilterOperator::NIN,
    FilterOperator::ARRAY_CONTAINS, FilterOperator::TEXT_CONTAINS};
inline constexpr const EnumSet<FilterOperator>& MILVUS_HYBRID_FILTER_OPERATORS = MILVUS_FULLTEXT_FILTER_OPERATORS;

inline constexpr EnumSet<QueryOptionFeature> MILVUS_FULLTEXT_QUERY_OPTIONS{
    QueryOptionFeature::LIMIT, QueryOptionFeature::OFFSET, QueryOptionFeature::ORDER_BY, QueryOptionFeature::ORDER,
    QueryOptionFeature::ORDER_DESC};
inline constexpr EnumSet<QueryOptionFeature> MILVUS_VECTOR_QUERY_OPTIONS{QueryOptionFeature::LIMIT,
                                                                         QueryOptionFeature::OFFSET};
inline constexpr const EnumSet<QueryOptionFeature>& MILVUS_HYBRID_QUERY_OPTIONS = MILVUS_VECTOR_QUERY_OPTIONS;

// The declared feature support of each capability class.
inline constexpr QueryFeatureSupport MILVUS_FULLTEXT_QUERY_FEATURES{QueryFeatureSupport::Fields{
    .filter_operators = MILVUS_FULLTEXT_FILTER_OPERATORS, .query_options = MILVUS_FULLTEXT_QUERY_OPTIONS}};
inline constexpr QueryFeatureSupport MILVUS_VECTOR_QUERY_FEATURES{QueryFeatureSupport::Fields{
    .filter_operators = MILVUS_VECTOR_FILTER_OPERATORS, .query_options = MILVUS_VECTOR_QUERY_OPTIONS}};
inline constexpr QueryFeatureSupport MILVUS_HYBRID_QUERY_FEATURES{QueryFeatureSupport::Fields{
    .filter_operators = MILVUS_HYBRID_FILTER_OPERATORS, .query_options = MILVUS_HYBRID_QUERY_OPTIONS}};

}  // namespace tavlo_datastore::data_store::milvus
