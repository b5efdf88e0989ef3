#pragma once
// What the Elasticsearch and OpenSearch back ends share as data: the keys read from
// search responses and written into bulk actions, the field-path rule of update
// scripts, the declared feature sets of the capabilities, and the request-shaping
// constants.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tavlo_datastore/core/filters/schema.hpp"

namespace tavlo_datastore::data_store::elastic_core {

using core::filters::EnumSet;
using core::filters::FilterOperator;
using core::filters::QueryFeatureSupport;
using core::filters::QueryOptionFeature;

// Keys of search responses and bulk requests.
struct ELASTIC_RESPONSE_KEYS {
  static constexpr std::string_view SUGGEST = "suggest";
  static constexpr std::string_view AGGREGATIONS = "aggregations";
  static constexpr std::string_view HITS = "hits";
  static constexpr std::string_view HIGHLIGHT = "highlight";
  static constexpr std::string_view OPTIONS = "options";
  static constexpr std::string_view BUCKETS = "buckets";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view SOURCE = "_source";
  static constexpr std::string_view ID = "_id";
  static constexpr std::string_view COUNT = "count";
  static constexpr std::string_view INDEX = "_index";
};

// The pattern every update path must match: ^[a-zA-Z0-9_]+(\.[a-zA-Z0-9_]+)*$
inline constexpr std::string_view VALID_FIELD_PATH = "^[a-zA-Z0-9_]+(\\.[a-zA-Z0-9_]+)*$";
// True when `path` matches VALID_FIELD_PATH: ASCII letters, digits and underscores in
// segments joined by single dots.
constexpr bool is_valid_field_path(std::string_view path) {
  if (path.empty() || path.front() == '.' || path.back() == '.') return false;
  char previous = '.';
  for (char c : path) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (c == '.') {
      if (previous == '.') return false;
    } else if (!word) {
      return false;
    }
    previous = c;
  }
  return true;
}

inline constexpr EnumSet<FilterOperator> ELASTIC_FILTER_OPERATORS = EnumSet<FilterOperator>::all();
inline constexpr EnumSet<QueryOptionFeature> ELASTIC_FULLTEXT_QUERY_OPTIONS{
    QueryOptionFeature::LIMIT,      QueryOptionFeature::OFFSET, QueryOptionFeature::ORDER_BY,
    QueryOptionFeature::ORDER,      QueryOptionFeature::ORDER_DESC, QueryOptionFeature::INCLUDE_FIELDS};
inline constexpr EnumSet<QueryOptionFeature> ELASTIC_FULLTEXT_BM25_QUERY_OPTIONS{
    QueryOptionFeature::LIMIT,      QueryOptionFeature::OFFSET,         QueryOptionFeature::ORDER_BY,
    QueryOptionFeature::ORDER,      QueryOptionFeature::ORDER_DESC,     QueryOptionFeature::INCLUDE_FIELDS,
    QueryOptionFeature::SEARCH_FIELDS};
inline constexpr EnumSet<QueryOptionFeature> ELASTIC_VECTOR_QUERY_OPTIONS{QueryOptionFeature::LIMIT,
                                                                         QueryOptionFeature::OFFSET};

inline constexpr QueryFeatureSupport ELASTIC_FULLTEXT_FEATURES{QueryFeatureSupport::Fields{
    .filter_operators = ELASTIC_FILTER_OPERATORS, .query_options = ELASTIC_FULLTEXT_QUERY_OPTIONS}};
inline constexpr QueryFeatureSupport ELASTIC_FULLTEXT_BM25_FEATURES{QueryFeatureSupport::Fields{
    .filter_operators = ELASTIC_FILTER_OPERATORS, .query_options = ELASTIC_FULLTEXT_BM25_QUERY_OPTIONS}};
inline constexpr QueryFeatureSupport ELASTIC_VECTOR_FEATURES{QueryFeatureSupport::Fields{
    .filter_operators = ELASTIC_FILTER_OPERATORS, .query_options = ELASTIC_VECTOR_QUERY_OPTIONS}};

// Top-level search body keys the request builder sets itself (sorted).
inline constexpr std::array<std::string_view, 5> RESERVED_EXTRA_BODY_KEYS{"_source", "from", "query", "size",
                                                                          "sort"};
inline constexpr std::string_view EXTRA_BODY_TYPE_ERROR =
    "extra_body must be a dictionary of Elasticsearch/OpenSearch search body keys. Pass a dictionary and retry.";

// The keyword sub-field of metadata texts in the indexes the stores create keeps texts
// of up to this many UTF-16 code units (what the engines count) for exact matches
// (equality, IN, sorting): the most whose UTF-8 form always fits one Lucene term (32766
// bytes; a code unit takes at most 3 bytes). That is 10922 characters, or half as many
// beyond the Basic Multilingual Plane (emoji). Dynamic mapping alone keeps only 256;
// longer texts are left out of the sub-field and no exact match finds them.
inline constexpr std::int64_t METADATA_KEYWORD_IGNORE_ABOVE = 10922;

// The warning of a BM25 search given valid k1 or b: the engines take them only as the
// index's similarity settings, never inside a query, so the search runs without them.
inline constexpr std::string_view BM25_PARAMETERS_NOT_APPLIED =
    "BM25 parameters k1 and b cannot be set per query; the index's similarity settings apply.";

// The smallest candidate count of a k-nearest-neighbour search.
inline constexpr std::int64_t DEFAULT_FETCH_K = 50;
// The most candidates a kNN clause may ask the engines for.
inline constexpr std::int64_t MAX_NUM_CANDIDATES = 10000;

// Ids read per multi-get, and documents selected per search where the deletes by query
// go by searches.
inline constexpr std::size_t ID_BATCH = 500;
// The longest document id the engines keep, in bytes of UTF-8.
inline constexpr std::size_t MAX_ID_BYTES = 512;

}  // namespace tavlo_datastore::data_store::elastic_core
