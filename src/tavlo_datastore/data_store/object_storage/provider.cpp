// The object-storage store's row of the build_data_store table: credentials as a map
// of exactly access_key and secret_key, the bucket from the name
// ("object-storage/<bucket_name>"), and the construction options of
// ObjectStorageDataStoreArgs.

#include <memory>
#include <utility>

#include "tavlo_datastore/data_store/factory/provider_rows_internal.hpp"
#include "tavlo_datastore/data_store/object_storage/data_store.hpp"
#include "tavlo_datastore/data_store/object_storage/options.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::data_store::object_storage {
namespace {

boost::json::object normalize_credentials(const boost::json::value& credentials) {
  if (credentials.is_null()) return {};
  if (credential_keys_within(credentials, {"access_key", "secret_key"}) && credentials.get_object().size() == 2) {
    return credentials.get_object();
  }
  throw DatastoreValueError(
      "Unsupported credentials for data store 'object-storage'. Expected dict with keys: access_key, secret_key. "
      "Provide credentials in the expected format and retry.");
}

}  // namespace

DataStoreProviderRow provider_row() {
  return DataStoreProviderRow{
      .type = DataStoreType::OBJECT_STORAGE,
      .provider = DataStoreProvider{
          .datastore_class = [](boost::json::object kwargs) -> std::shared_ptr<BaseDataStore> {
            return ObjectStorageDataStore::create(ObjectStorageDataStoreArgs::from_kwargs(std::move(kwargs)));
          },
          .credential_normalizer = normalize_credentials,
          .name_field = "bucket_name"}};
}

}  // namespace tavlo_datastore::data_store::object_storage
