// The Elasticsearch store's row of the build_data_store table: the credential forms of
// the Elasticsearch family, the index name as the name field, and the construction
// options of ElasticsearchDataStoreArgs.

#include <memory>
#include <utility>

#include "tavlo_datastore/data_store/elasticsearch/data_store.hpp"
#include "tavlo_datastore/data_store/elasticsearch/options.hpp"
#include "tavlo_datastore/data_store/factory/credentials.hpp"
#include "tavlo_datastore/data_store/factory/provider_rows_internal.hpp"

namespace tavlo_datastore::data_store::elasticsearch {

DataStoreProviderRow provider_row() {
  return DataStoreProviderRow{
      .type = DataStoreType::ELASTICSEARCH,
      .provider = DataStoreProvider{
          .datastore_class = [](boost::json::object kwargs) -> std::shared_ptr<BaseDataStore> {
            return ElasticsearchDataStore::from_kwargs(std::move(kwargs));
          },
          .credential_normalizer =
              [](const boost::json::value& credentials) {
                return detail::normalize_elastic_credentials(DataStoreType::ELASTICSEARCH, credentials);
              },
          .name_field = "index_name"}};
}

}  // namespace tavlo_datastore::data_store::elasticsearch
