#include "tavlo_datastore/data_store/factory/providers.hpp"

#include "tavlo_datastore/data_store/in_memory/data_store.hpp"
#include "tavlo_datastore/exceptions.hpp"

// Back ends: include the store's header here and put its construction function in
// its row below.

namespace tavlo_datastore::data_store {
namespace {

// The constructor of a back end that this build does not contain.
DataStoreConstructor not_built(DataStoreType type) {
  return [type](boost::json::object) -> std::shared_ptr<BaseDataStore> {
    throw DatastoreNotImplementedError("Data store type '" + std::string(to_string(type)) +
                                       "' is not available in this build. Use a datastore that supports it.");
  };
}

CredentialNormalizer elastic_for(DataStoreType type) {
  return [type](const boost::json::value& credentials) {
    return detail::normalize_elastic_credentials(type, credentials);
  };
}

DataStoreProviderTable make_table() {
  using T = DataStoreType;
  DataStoreProviderTable table;
  table.emplace(T::CHROMA, DataStoreProvider{not_built(T::CHROMA), detail::normalize_chroma_credentials,
                                             "collection_name"});
  table.emplace(T::ELASTICSEARCH, DataStoreProvider{not_built(T::ELASTICSEARCH), elastic_for(T::ELASTICSEARCH),
                                                    "index_name"});
  table.emplace(T::IN_MEMORY, DataStoreProvider{[](boost::json::object kwargs) -> std::shared_ptr<BaseDataStore> {
                                                  return in_memory::InMemoryDataStore::from_kwargs(std::move(kwargs));
                                                },
                                                detail::normalize_in_memory_credentials, std::nullopt});
  table.emplace(T::FILE_SYSTEM, DataStoreProvider{not_built(T::FILE_SYSTEM),
                                                  detail::normalize_file_system_credentials, "root_dir"});
  table.emplace(T::MILVUS, DataStoreProvider{not_built(T::MILVUS), detail::normalize_milvus_credentials,
                                             "collection_name"});
  table.emplace(T::OPENSEARCH, DataStoreProvider{not_built(T::OPENSEARCH), elastic_for(T::OPENSEARCH),
                                                 "index_name"});
  table.emplace(T::REDIS, DataStoreProvider{not_built(T::REDIS), detail::normalize_redis_credentials,
                                            "index_name"});
  table.emplace(T::OBJECT_STORAGE, DataStoreProvider{not_built(T::OBJECT_STORAGE),
                                                     detail::normalize_object_storage_credentials, "bucket_name"});
  return table;
}

}  // namespace

const DataStoreProviderTable& data_store_providers() {
  static const DataStoreProviderTable table = make_table();
  return table;
}

}  // namespace tavlo_datastore::data_store
