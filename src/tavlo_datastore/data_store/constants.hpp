#pragma once
// Constants of declarative data store construction: the data store types the factory
// builds, the capabilities a type gets when a configuration names none, the
// credential keys of the Elasticsearch-family types, and the constructor parameters
// that receive the name from a data store identifier.

#include <array>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavlo_datastore/data_store/capability_type.hpp"
#include "tavlo_datastore/enum.hpp"

namespace tavlo_datastore::data_store {

// The back-end types, in declaration (and iteration) order. A member equals its
// value, the type prefix of a data store identifier "<data_store_type>/<name>".
enum class DataStoreType { CHROMA, ELASTICSEARCH, FILE_SYSTEM, IN_MEMORY, MILVUS, OBJECT_STORAGE, OPENSEARCH, REDIS };

TAVLO_ENUM_TEXT(DataStoreType)

// Orders DataStoreType by declaration order (the key order of the maps below).
struct DataStoreTypeLess {
  bool operator()(DataStoreType a, DataStoreType b) const noexcept {
    return static_cast<int>(a) < static_cast<int>(b);
  }
};

// The capabilities of a type whose configuration names none, when no type-specific
// list applies.
inline const std::vector<CapabilityType> DEFAULT_CAPABILITY{CapabilityType::FULLTEXT};

// Every type's own list of default capabilities (separate objects; changing one
// leaves the others and DEFAULT_CAPABILITY unchanged).
extern const std::map<DataStoreType, std::vector<CapabilityType>, DataStoreTypeLess> DEFAULT_CAPABILITIES_BY_TYPE;

// Credential keys accepted by "elasticsearch" and "opensearch" (sorted).
inline const std::set<std::string, std::less<>> ELASTIC_CREDENTIAL_KEYS{"api_key", "cloud_id", "password",
                                                                       "username"};

// Constructor parameters that receive the name from the identifier; a
// configuration's `connection` may not set them (sorted).
inline const std::set<std::string, std::less<>> RESERVED_CONSTRUCTOR_KEYS{"bucket_name", "collection_name",
                                                                         "index_name", "root_dir"};

}  // namespace tavlo_datastore::data_store

template <>
struct tavlo_datastore::internal::EnumTraits<tavlo_datastore::data_store::DataStoreType> {
  using E = tavlo_datastore::data_store::DataStoreType;
  static constexpr std::string_view name = "DataStoreType";
  static constexpr std::array<std::pair<E, std::string_view>, 8> items{{{E::CHROMA, "chroma"},
                                                                         {E::ELASTICSEARCH, "elasticsearch"},
                                                                         {E::FILE_SYSTEM, "file-system"},
                                                                         {E::IN_MEMORY, "in-memory"},
                                                                         {E::MILVUS, "milvus"},
                                                                         {E::OBJECT_STORAGE, "object-storage"},
                                                                         {E::OPENSEARCH, "opensearch"},
                                                                         {E::REDIS, "redis"}}};
  static constexpr std::array<std::string_view, 8> member_names{
      "CHROMA", "ELASTICSEARCH", "FILE_SYSTEM", "IN_MEMORY", "MILVUS", "OBJECT_STORAGE", "OPENSEARCH", "REDIS"};
};
