// The Chroma store's row of the build_data_store table: "chroma/<collection>" builds a
// store on that collection from the construction options of ChromaDataStoreArgs; the
// credentials are the HTTP headers ({"headers": {...}}).

#include <memory>
#include <utility>

#include "tavlo_datastore/data_store/chroma/data_store.hpp"
#include "tavlo_datastore/data_store/chroma/options.hpp"
#include "tavlo_datastore/data_store/factory/credentials.hpp"
#include "tavlo_datastore/data_store/factory/provider_rows_internal.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::data_store::chroma {

DataStoreProviderRow provider_row() {
  return DataStoreProviderRow{
      .type = DataStoreType::CHROMA,
      .provider = DataStoreProvider{
          .datastore_class = [](boost::json::object kwargs) -> std::shared_ptr<BaseDataStore> {
            return ChromaDataStore::create(ChromaDataStoreArgs::from_kwargs(std::move(kwargs)));
          },
          .credential_normalizer =
              [](const boost::json::value& credentials) -> boost::json::object {
            if (credentials.is_null()) return {};
            if (credential_keys_within(credentials, {"headers"})) return credentials.get_object();
            throw DatastoreValueError(
                "Unsupported credentials for data store 'chroma'. Expected dict with key 'headers'. Provide "
                "credentials in the expected format and retry.");
          },
          .name_field = "collection_name"}};
}

}  // namespace tavlo_datastore::data_store::chroma
