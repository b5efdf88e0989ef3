#pragma once
// The object-storage data store package.

#include "tavlo_datastore/data_store/object_storage/data_store.hpp"

namespace tavlo_datastore::data_store::object_storage {
// Exported: ObjectStorageDataStore.
}  // namespace tavlo_datastore::data_store::object_storage
