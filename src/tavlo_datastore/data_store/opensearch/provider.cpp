// The OpenSearch store's row of the build_data_store table: the credential forms of
// the Elasticsearch family bound to "opensearch", the index name as the name field,
// and the construction options of OpenSearchDataStoreArgs.

#include <memory>
#include <utility>

#include "tavlo_datastore/data_store/factory/credentials.hpp"
#include "tavlo_datastore/data_store/factory/provider_rows_internal.hpp"
#include "tavlo_datastore/data_store/opensearch/data_store.hpp"
#include "tavlo_datastore/data_store/opensearch/options.hpp"

namespace tavlo_datastore::data_store::opensearch {

DataStoreProviderRow provider_row() {
  return DataStoreProviderRow{
      .type = DataStoreType::OPENSEARCH,
      .provider = DataStoreProvider{
          .datastore_class = [](boost::json::object kwargs) -> std::shared_ptr<BaseDataStore> {
            return OpenSearchDataStore::from_kwargs(std::move(kwargs));
          },
          .credential_normalizer =
              [](const boost::json::value& credentials) {
                return detail::normalize_elastic_credentials(DataStoreType::OPENSEARCH, credentials);
              },
          .name_field = "index_name"}};
}

}  // namespace tavlo_datastore::data_store::opensearch
