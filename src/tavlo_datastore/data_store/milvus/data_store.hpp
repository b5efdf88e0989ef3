#pragma once
// MilvusDataStore: the capability-based store over one Milvus server. One client
// (gRPC, made at construction, connecting on its first call) serves the store and
// every capability registered on it: fulltext, vector and hybrid, each over the
// collection named at its registration or, by default, the store's collection.
// Constructing the store creates no collection and sends nothing.
//
//   auto store = MilvusDataStore::create({.uri = "http://127.0.0.1:19530", .collection_name = "docs"});
//   store->with_fulltext().with_vector(invoker, {{"dimension", 384}});
//   auto chunks = co_await store->fulltext()->retrieve(args);
//
// Registration options (Kwargs):
//   with_fulltext  collection_name, query_field ("content"), default_batch_size
//   with_vector    collection_name, dimension (none: read from the existing
//                  collection), distance_metric ("L2"), vector_field ("dense_vector"),
//                  index_type ("IVF_FLAT"), index_params, query_field ("content"),
//                  default_batch_size
//   with_hybrid    collection_name, query_field ("content"), index_type ("IVF_FLAT"),
//                  index_params, distance_metric ("IP"), default_batch_size

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavlo_datastore/data_store/base.hpp"
#include "tavlo_datastore/data_store/milvus/client.hpp"
#include "tavlo_datastore/data_store/milvus/fulltext.hpp"
#include "tavlo_datastore/data_store/milvus/hybrid.hpp"
#include "tavlo_datastore/data_store/milvus/options.hpp"
#include "tavlo_datastore/data_store/milvus/vector.hpp"

namespace tavlo_datastore::data_store::milvus {

class MilvusDataStore : public BaseDataStore {
 public:
  using Args = MilvusDataStoreArgs;

  // Makes the client (a malformed URI raises DatastoreValueError); sends nothing.
  static std::shared_ptr<MilvusDataStore> create(Args args);
  // The same over a client of the caller's (tests, stand-ins).
  static std::shared_ptr<MilvusDataStore> create(Args args, std::shared_ptr<MilvusClient> client);
  MilvusDataStore(ConstructionKey key, Args args, std::shared_ptr<MilvusClient> client);

  const std::string& uri() const noexcept { return args_.uri; }
  const std::optional<std::string>& token() const noexcept { return args_.token; }
  const std::string& collection_name() const noexcept { return args_.collection_name; }
  double timeout() const noexcept { return args_.timeout; }
  std::int64_t id_max_length() const noexcept { return args_.id_max_length; }
  std::int64_t content_max_length() const noexcept { return args_.content_max_length; }
  const std::shared_ptr<MilvusClient>& client() const noexcept { return client_; }

  // FULLTEXT, HYBRID, VECTOR.
  std::vector<CapabilityType> supported_capabilities() const override;

  // The rows of the store's collection matching the filters (all without), counted
  // by the server (count(*)). Any failure is logged and raised as
  // DatastoreRuntimeError "Failed to get size. Check the datastore connection and
  // configuration, then retry." caused by it.
  Task<std::int64_t> get_size(std::optional<core::filters::FilterInput> filters = std::nullopt) override;

  std::shared_ptr<MilvusFulltextCapability> fulltext() const;
  std::shared_ptr<MilvusVectorCapability> vector() const;
  std::shared_ptr<MilvusHybridCapability> hybrid() const;

  // The Milvus expression of a filter (see MilvusQueryTranslator::translate).
  static std::optional<std::string> translate_query_filter(std::optional<core::filters::FilterInput> query_filter);

  // The dimension of `vector_field` as the collection describes it. Raises
  // DatastoreValueError when the collection does not exist ("Vector dimension is
  // required when creating a new collection. Provide the missing value and retry.")
  // or has no such field with a dimension.
  Task<std::int64_t> infer_dimension_from_collection(std::string collection_name, std::string vector_field);

 protected:
  std::shared_ptr<core::capabilities::BaseFulltextCapability> initialize_fulltext_capabilities(Kwargs kwargs) override;
  // Without a "dimension", reads it from the existing collection, to completion,
  // on the library's I/O context (so a caller on an io_context thread can wait).
  std::shared_ptr<core::capabilities::BaseVectorCapability> initialize_vector_capabilities(EMInvokerPtr em_invoker,
                                                                                          Kwargs kwargs) override;
  std::shared_ptr<core::capabilities::BaseHybridCapability> initialize_hybrid_capabilities(
      std::vector<core::capabilities::SearchConfig> config, Kwargs kwargs) override;

 private:
  std::string resolve_collection(const std::optional<std::string>& name) const;

  Args args_;
  std::shared_ptr<MilvusClient> client_;
};

}  // namespace tavlo_datastore::data_store::milvus

namespace tavlo_datastore::data_store {
using milvus::MilvusDataStore;
}  // namespace tavlo_datastore::data_store
