/*
 * Fills every data store type with its own copy of DEFAULT_CAPABILITY, then gives the file-system
 * and object-storage types only FILE.
 */
#include "tavlo_datastore/data_store/constants.hpp"

namespace tavlo_datastore::data_store {

const std::map<DataStoreType, std::vector<CapabilityType>, DataStoreTypeLess> DEFAULT_CAPABILITIES_BY_TYPE = [] {
  std::map<DataStoreType, std::vector<CapabilityType>, DataStoreTypeLess> out;
  // Each type key gets a separate vector copy.
  for (DataStoreType type : internal::enum_members<DataStoreType>()) out.emplace(type, DEFAULT_CAPABILITY);
  out[DataStoreType::FILE_SYSTEM] = {CapabilityType::FILE};
  out[DataStoreType::OBJECT_STORAGE] = {CapabilityType::FILE};
  return out;
}();

}  // namespace tavlo_datastore::data_store
