// The file-system store's row of the build_data_store table: no credentials, the
// store's root directory from the name ("file-system/<root_dir>"), and the
// construction options of FileSystemDataStoreArgs.

#include <memory>
#include <utility>

#include "tavlo_datastore/data_store/factory/provider_rows_internal.hpp"
#include "tavlo_datastore/data_store/file_system/data_store.hpp"
#include "tavlo_datastore/data_store/file_system/options.hpp"

namespace tavlo_datastore::data_store::file_system {

DataStoreProviderRow provider_row() {
  return DataStoreProviderRow{
      .type = DataStoreType::FILE_SYSTEM,
      .provider = DataStoreProvider{
          .datastore_class = [](boost::json::object kwargs) -> std::shared_ptr<BaseDataStore> {
            return FileSystemDataStore::create(FileSystemDataStoreArgs::from_kwargs(std::move(kwargs)));
          },
          .credential_normalizer =
              [](const boost::json::value& credentials) {
                return normalize_no_credentials(DataStoreType::FILE_SYSTEM, credentials);
              },
          .name_field = "root_dir"}};
}

}  // namespace tavlo_datastore::data_store::file_system
