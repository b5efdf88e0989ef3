#pragma once
// The options of the OpenSearch store, each a struct with defaults and one binder from
// named options (the factory's constructor options, the named options of a
// registration). Every binder reads through KeywordArguments, so an unknown option or
// a value of the wrong kind is the call's tavlo_core::TypeError. The construction,
// fulltext and hybrid options are the family's (_elastic_core/options.hpp).

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_datastore/data_store/_elastic_core/options.hpp"
#include "tavlo_datastore/enum.hpp"

namespace tavlo_datastore::data_store::opensearch {

// Supported OpenSearch k-NN vector engines. Only "lucene" runs without the engine's
// native libraries.
enum class OpenSearchVectorEngine { FAISS, LUCENE, NMSLIB };
TAVLO_ENUM_TEXT(OpenSearchVectorEngine)

// Construction options of OpenSearchDataStore; errors of the binder name
// OpenSearchDataStore.__init__.
using OpenSearchDataStoreArgs = elastic_core::ElasticLikeDataStoreArgs;

// with_fulltext: "index_name" (empty or absent: the store's), "query_field" (default
// "text"), "default_batch_size".
using OpenSearchFulltextOptions = elastic_core::ElasticLikeFulltextOptions;

// with_vector: the fulltext options plus "vector_query_field" (default "vector"),
// "retrieval_strategy" (any value; accepted and unused), "distance_strategy" (the k-NN
// space type; null or empty: "l2") and "engine" (one of "faiss", "lucene", "nmslib"
// exactly; default "lucene"; another text is a tavlo_core::ValueError).
struct OpenSearchVectorOptions {
  std::optional<std::string> index_name{};
  std::string query_field{"text"};
  std::string vector_query_field{"vector"};
  std::optional<boost::json::value> retrieval_strategy{};
  std::optional<std::string> distance_strategy{};
  OpenSearchVectorEngine engine = OpenSearchVectorEngine::LUCENE;
  core::capabilities::BatchSize default_batch_size{};
  static OpenSearchVectorOptions from_kwargs(boost::json::object kwargs);
};

// with_hybrid: "default_batch_size" (the hybrid capability is always on the store's
// index).
using OpenSearchHybridOptions = elastic_core::ElasticLikeHybridOptions;

}  // namespace tavlo_datastore::data_store::opensearch

template <>
struct tavlo_datastore::internal::EnumTraits<tavlo_datastore::data_store::opensearch::OpenSearchVectorEngine> {
  using E = tavlo_datastore::data_store::opensearch::OpenSearchVectorEngine;
  static constexpr std::string_view name = "OpenSearchVectorEngine";
  static constexpr std::array<std::pair<E, std::string_view>, 3> items{
      {{E::FAISS, "faiss"}, {E::LUCENE, "lucene"}, {E::NMSLIB, "nmslib"}}};
  static constexpr std::array<std::string_view, 3> member_names{"FAISS", "LUCENE", "NMSLIB"};
};
