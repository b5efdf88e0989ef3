#pragma once
// The file-system data store package.

#include "tavlo_datastore/data_store/file_system/data_store.hpp"

namespace tavlo_datastore::data_store::file_system {
// Exported: FileSystemDataStore.
}  // namespace tavlo_datastore::data_store::file_system
