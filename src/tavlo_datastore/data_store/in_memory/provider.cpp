// The in-memory store's row of the build_data_store table: no credentials, no name
// (every "in-memory/<name>" builds a new, independent store), and the construction
// options of InMemoryDataStoreArgs.

#include <memory>
#include <utility>

#include "tavlo_datastore/data_store/factory/provider_rows_internal.hpp"
#include "tavlo_datastore/data_store/in_memory/data_store.hpp"
#include "tavlo_datastore/data_store/in_memory/options.hpp"

namespace tavlo_datastore::data_store::in_memory {

DataStoreProviderRow provider_row() {
  return DataStoreProviderRow{
      .type = DataStoreType::IN_MEMORY,
      .provider = DataStoreProvider{
          .datastore_class = [](boost::json::object kwargs) -> std::shared_ptr<BaseDataStore> {
            return InMemoryDataStore::create(InMemoryDataStoreArgs::from_kwargs(std::move(kwargs)));
          },
          .credential_normalizer =
              [](const boost::json::value& credentials) {
                return normalize_no_credentials(DataStoreType::IN_MEMORY, credentials);
              },
          .name_field = std::nullopt}};
}

}  // namespace tavlo_datastore::data_store::in_memory
