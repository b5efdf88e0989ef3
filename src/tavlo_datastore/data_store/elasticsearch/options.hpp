#pragma once
// The options of the Elasticsearch store, each a struct with defaults and one binder
// from named options (the factory's constructor options, the named options of a
// registration). Every binder reads through KeywordArguments, so an unknown option or
// a value of the wrong kind is the call's tavlo_core::TypeError. The construction,
// fulltext and hybrid options are the family's (_elastic_core/options.hpp).

#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "tavlo_datastore/data_store/_elastic_core/options.hpp"
#include "tavlo_datastore/data_store/_elastic_core/search.hpp"

namespace tavlo_datastore::data_store::elasticsearch {

// Construction options of ElasticsearchDataStore; errors of the binder name
// ElasticsearchDataStore.__init__.
using ElasticsearchDataStoreArgs = elastic_core::ElasticLikeDataStoreArgs;

// The retrieval strategy of the dense-vector search (hybrid mode gives no scores, so
// searches refuse it).
using elastic_core::DenseVectorStrategy;

// with_fulltext: "index_name" (empty or absent: the store's), "query_field" (default
// "text"), "default_batch_size".
using ElasticsearchFulltextOptions = elastic_core::ElasticLikeFulltextOptions;

// with_vector: the fulltext options plus "vector_query_field" (default "vector"),
// "retrieval_strategy" (null, or {"hybrid": bool}; another value is refused with
// DatastoreTypeError) and "distance_strategy".
struct ElasticsearchVectorOptions {
  std::optional<std::string> index_name{};
  std::string query_field{"text"};
  std::string vector_query_field{"vector"};
  std::optional<DenseVectorStrategy> retrieval_strategy{};
  std::optional<std::string> distance_strategy{};
  core::capabilities::BatchSize default_batch_size{};
  static ElasticsearchVectorOptions from_kwargs(boost::json::object kwargs);
};

// with_hybrid: "default_batch_size" (the hybrid capability is always on the store's
// index).
using ElasticsearchHybridOptions = elastic_core::ElasticLikeHybridOptions;

}  // namespace tavlo_datastore::data_store::elasticsearch
