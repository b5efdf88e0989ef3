#pragma once
// The options of the Milvus store, each a struct with defaults and one binder from
// named options (the factory's constructor options, the named options of a
// registration). Every binder reads through KeywordArguments: an unknown option or a
// value of the wrong kind is the call's tavlo_core::TypeError.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "tavlo_datastore/core/capabilities/data_store_capability.hpp"

namespace tavlo_datastore::data_store::milvus {

inline constexpr std::int64_t DEFAULT_ID_MAX_LENGTH = 100;
inline constexpr std::int64_t DEFAULT_CONTENT_MAX_LENGTH = 65535;

// Construction options of MilvusDataStore.
struct MilvusDataStoreArgs {
  // The server: "http://host:port", "https://host:port", "host:port" or "unix:/path"
  // (see MilvusClientOptions). Required.
  std::string uri{};
  // The store's collection: the default of every registration, and the one get_size
  // counts. Required.
  std::string collection_name{};
  // Sent to the server with every call; none: no credential.
  std::optional<std::string> token{};
  // Each call's deadline, in seconds.
  double timeout = 30;
  // Length limits of the "id" and text fields of the collections the handlers create.
  std::int64_t id_max_length = DEFAULT_ID_MAX_LENGTH;
  std::int64_t content_max_length = DEFAULT_CONTENT_MAX_LENGTH;

  // "uri" and "collection_name" (texts, required), "token" (text or null), "timeout"
  // (a number), "id_max_length" and "content_max_length" (integers); errors name
  // MilvusDataStore.__init__.
  static MilvusDataStoreArgs from_kwargs(boost::json::object kwargs);
};

// with_fulltext's named options.
struct MilvusFulltextOptions {
  // Another collection than the store's; none or the empty text: the store's.
  std::optional<std::string> collection_name{};
  // The content field of the rows.
  std::string query_field = "content";
  core::capabilities::BatchSize default_batch_size{};

  static MilvusFulltextOptions from_kwargs(boost::json::object kwargs);
};

// with_vector's named options.
struct MilvusVectorOptions {
  std::optional<std::string> collection_name{};
  // None: read from the existing collection's vector field.
  std::optional<std::int64_t> dimension{};
  // "L2", "IP" or "COSINE" (another text goes to the server as it is).
  std::string distance_metric = "L2";
  std::string vector_field = "dense_vector";
  // The index ensure_index creates by default, and its parameters (none: the
  // defaults of the index type).
  std::string index_type = "IVF_FLAT";
  std::optional<boost::json::object> index_params{};
  // The content field of the rows.
  std::string query_field = "content";
  core::capabilities::BatchSize default_batch_size{};

  static MilvusVectorOptions from_kwargs(boost::json::object kwargs);
};

// with_hybrid's named options.
struct MilvusHybridOptions {
  std::optional<std::string> collection_name{};
  std::string query_field = "content";
  std::string index_type = "IVF_FLAT";
  std::optional<boost::json::object> index_params{};
  std::string distance_metric = "IP";
  core::capabilities::BatchSize default_batch_size{};

  static MilvusHybridOptions from_kwargs(boost::json::object kwargs);
};

}  // namespace tavlo_datastore::data_store::milvus
