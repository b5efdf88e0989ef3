#include "tavlo_datastore/data_store/factory/providers.hpp"

#include "tavlo_core/packages.hpp"
#include "tavlo_datastore/exceptions.hpp"

// Back ends: include the store's header here and put its construction function in
// its row below.
#include "tavlo_datastore/data_store/in_memory/data_store.hpp"

namespace tavlo_datastore::data_store {
namespace {

// The constructor of a back end that this build does not contain. A back end that
// comes with an install extra fails the optional-package check for that extra
// (ImportError naming it); the others raise DatastoreNotImplementedError.
DataStoreConstructor not_built(DataStoreType type, std::string extra = {}) {
  return [type, extra](boost::json::object) -> std::shared_ptr<BaseDataStore> {
    if (!extra.empty()) tavlo_core::check_optional_packages({extra}, extra);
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
  auto add = [&](T type, DataStoreConstructor datastore_class, CredentialNormalizer normalizer,
                 std::optional<std::string> name_field) {
    table.emplace(type, DataStoreProvider{std::move(datastore_class), std::move(normalizer), std::move(name_field)});
  };
  add(T::CHROMA, not_built(T::CHROMA, "chroma"), detail::normalize_chroma_credentials, "collection_name");
  add(T::ELASTICSEARCH, not_built(T::ELASTICSEARCH, "elasticsearch"), elastic_for(T::ELASTICSEARCH), "index_name");
  add(
      T::IN_MEMORY,
      [](boost::json::object kwargs) -> std::shared_ptr<BaseDataStore> {
        return in_memory::InMemoryDataStore::from_kwargs(std::move(kwargs));
      },
      detail::normalize_in_memory_credentials, std::nullopt);
  add(T::FILE_SYSTEM, not_built(T::FILE_SYSTEM), detail::normalize_file_system_credentials, "root_dir");
  add(T::MILVUS, not_built(T::MILVUS, "milvus"), detail::normalize_milvus_credentials, "collection_name");
  add(T::OPENSEARCH, not_built(T::OPENSEARCH, "opensearch"), elastic_for(T::OPENSEARCH), "index_name");
  add(T::REDIS, not_built(T::REDIS, "redis"), detail::normalize_redis_credentials, "index_name");
  add(T::OBJECT_STORAGE, not_built(T::OBJECT_STORAGE, "object-storage"), detail::normalize_object_storage_credentials,
      "bucket_name");
  return table;
}

}  // namespace

const DataStoreProviderTable& data_store_providers() {
  static const DataStoreProviderTable table = make_table();
  return table;
}

}  // namespace tavlo_datastore::data_store
