#pragma once
// The fixed names and values the graph-RAG stores (LightRAG, Graphiti) and the LightRAG
// invoker adapters share: the reranker choice of the Graphiti stores, the keys of the
// maps exchanged with LightRAG, fixed values of the LightRAG store and adapters, and
// the names of LightRAG's PostgreSQL storages.
//
// GraphitiRerankerType is a text enumeration (to_string(GraphitiRerankerType::NONE) is
// "none", a member equals its text, internal::parse_enum finds it from its text). The
// other three hold plain text constants (LightRAGConstants::FILE_TYPE is "__FILE__").

#include <array>
#include <string_view>
#include <utility>

#include "tavlo_datastore/enum.hpp"

namespace tavlo_datastore::graph_data_store::utils {

// The reranker of the Graphiti stores: NONE keeps the passages' order (the default);
// LM_BASED, a language-model reranker, is refused as not implemented.
enum class GraphitiRerankerType { NONE, LM_BASED };
TAVLO_ENUM_TEXT(GraphitiRerankerType)

// Keys of the maps exchanged with LightRAG.
struct LightRAGKeys {
  static constexpr std::string_view ENTITY_TYPE = "entity_type";
  static constexpr std::string_view ENTITY_ID = "entity_id";
  static constexpr std::string_view SOURCE_ID = "source_id";
  static constexpr std::string_view ROLE = "role";
  static constexpr std::string_view CONTENT = "content";
};

// Fixed values of the LightRAG store and adapters.
struct LightRAGConstants {
  static constexpr std::string_view CHUNK_TYPE = "__CHUNK__";
  static constexpr std::string_view DEVELOPER_ROLE = "developer";
  static constexpr std::string_view EMBEDDING_PAYLOAD_TEST = "Hello, world!";
  static constexpr std::string_view FILE_TYPE = "__FILE__";
};

// The names under which LightRAG knows its PostgreSQL storages.
struct LightRAGPostgresStorageConstants {
  static constexpr std::string_view DOC_STATUS_STORAGE = "PGDocStatusStorage";
  static constexpr std::string_view GRAPH_STORAGE = "PGGraphStorage";
  static constexpr std::string_view KV_STORAGE = "PGKVStorage";
  static constexpr std::string_view VECTOR_STORAGE = "PGVectorStorage";
};

}  // namespace tavlo_datastore::graph_data_store::utils

template <>
struct tavlo_datastore::internal::EnumTraits<tavlo_datastore::graph_data_store::utils::GraphitiRerankerType> {
  using E = tavlo_datastore::graph_data_store::utils::GraphitiRerankerType;
  static constexpr std::string_view name = "GraphitiRerankerType";
  static constexpr std::array<std::pair<E, std::string_view>, 2> items{{{E::NONE, "none"}, {E::LM_BASED, "lm_based"}}};
  static constexpr std::array<std::string_view, 2> member_names{"NONE", "LM_BASED"};
};
