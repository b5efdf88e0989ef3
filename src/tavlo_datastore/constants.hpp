#pragma once
// Library-wide constants: default sizes and time-outs, the Redis back end's settings
// and field conventions, the word pattern of fuzzy matching, and key holders.

#include <array>
#include <string_view>
#include <utility>

#include "tavlo_datastore/enum.hpp"

namespace tavlo_datastore::constants {

inline constexpr int DEFAULT_TOP_K = 10;
inline constexpr int DEFAULT_FETCH_K = 50;
inline constexpr int DEFAULT_REQUEST_TIMEOUT = 60;
inline constexpr std::string_view SIMILARITY_SCORE = "score";
inline constexpr int DEFAULT_FUZZY_MATCH_MAX_DISTANCE = 2;
inline constexpr int DEFAULT_REDIS_QUERY_BATCH_SIZE = 1000;
inline constexpr int DEFAULT_REDIS_FILTER_QUERY_NUM_RESULTS = 10000;
inline constexpr std::string_view REDIS_DEFAULT_HOST = "localhost";
inline constexpr int REDIS_DEFAULT_PORT = 6379;
inline constexpr int REDIS_DEFAULT_DB = 0;
inline constexpr std::string_view FIELD_CONFIG_NAME = "name";
inline constexpr std::string_view FIELD_CONFIG_TYPE = "type";
inline constexpr std::string_view BOOL_TRUE_STR = "1";
inline constexpr std::string_view BOOL_FALSE_STR = "0";
inline constexpr std::string_view METADATA_PREFIX = "metadata_";
inline constexpr std::string_view METADATA_SEPARATOR = ".";
inline constexpr std::string_view LIST_SEPARATOR = ",";
// A maximal run of word characters: letters and digits of every script, and "_".
inline constexpr std::string_view WORD_EXTRACTION_PATTERN = "\\w+";

// Redis Search field types of filterable fields.
enum class FieldType { NUMERIC, TAG, TEXT };
TAVLO_ENUM_TEXT(FieldType)

// Keys of the dictionary form of a chunk.
struct CHUNK_KEYS {
  static constexpr std::string_view ID = "id";
  static constexpr std::string_view TEXT = "text";
  static constexpr std::string_view CONTENT = "content";
  static constexpr std::string_view METADATA = "metadata";
  static constexpr std::string_view VECTOR = "vector";
  static constexpr std::string_view SCORE = "score";
};

// Metadata keys of a cache entry, and the result-list keys of a Chroma answer.
struct METADATA_KEYS {
  static constexpr std::string_view EMBEDDINGS = "embeddings";
  static constexpr std::string_view DOCUMENTS = "documents";
  static constexpr std::string_view METADATAS = "metadatas";
  static constexpr std::string_view METADATA = "metadata";
  static constexpr std::string_view ORIGINAL_KEY = "original_key";
  static constexpr std::string_view CACHE_VALUE = "cache_value";
  static constexpr std::string_view CACHE_CREATED = "cache_created";
  static constexpr std::string_view TTL = "ttl";
  static constexpr std::string_view EXPIRE_AT = "expire_at";
  static constexpr std::string_view LAST_USED_AT = "last_used_at";
  static constexpr std::string_view ACCESS_COUNT = "access_count";
};

// Default batch sizes. Both have the value 100, so like an integer enumeration with
// an alias there is one member, DELETE, and UPDATE names the same member.
struct DefaultBatchSize {
  static constexpr int DELETE = 100;
  static constexpr int UPDATE = DELETE;
  static constexpr std::array<int, 1> members{DELETE};
};

}  // namespace tavlo_datastore::constants

template <>
struct tavlo_datastore::internal::EnumTraits<tavlo_datastore::constants::FieldType> {
  using E = tavlo_datastore::constants::FieldType;
  static constexpr std::string_view name = "FieldType";
  static constexpr std::array<std::pair<E, std::string_view>, 3> items{
      {{E::NUMERIC, "numeric"}, {E::TAG, "tag"}, {E::TEXT, "text"}}};
  static constexpr std::array<std::string_view, 3> member_names{"NUMERIC", "TAG", "TEXT"};
};
