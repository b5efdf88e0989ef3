// The Milvus store's row of the build_data_store table: credentials as a token (a
// text, or a map whose only key is "token"), the name of "milvus/<name>" as
// "collection_name", and the construction options of MilvusDataStoreArgs.

#include <memory>
#include <utility>

#include "tavlo_datastore/data_store/factory/provider_rows_internal.hpp"
#include "tavlo_datastore/data_store/milvus/data_store.hpp"
#include "tavlo_datastore/data_store/milvus/options.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::data_store::milvus {

namespace {

boost::json::object normalize_milvus_credentials(const boost::json::value& credentials) {
  if (credentials.is_null()) return {};
  if (credentials.is_string()) return single_credential("token", credentials);
  if (credential_keys_within(credentials, {"token"})) return credentials.get_object();
  throw DatastoreValueError(
      "Unsupported credentials for data store 'milvus'. Expected str or dict with key 'token'. Provide credentials "
      "in the expected format and retry.");
}

}  // namespace

DataStoreProviderRow provider_row() {
  return DataStoreProviderRow{
      .type = DataStoreType::MILVUS,
      .provider = DataStoreProvider{
          .datastore_class = [](boost::json::object kwargs) -> std::shared_ptr<BaseDataStore> {
            return MilvusDataStore::create(MilvusDataStoreArgs::from_kwargs(std::move(kwargs)));
          },
          .credential_normalizer = normalize_milvus_credentials,
          .name_field = "collection_name"}};
}

}  // namespace tavlo_datastore::data_store::milvus
