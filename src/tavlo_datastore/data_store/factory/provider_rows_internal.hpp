#pragma once
// The rows of the built back ends: every back end listed in TAVLO_DATASTORE_PROVIDERS
// (a folder data_store/<name>/ with a provider.cpp) defines
//
//   DataStoreProviderRow tavlo_datastore::data_store::<name>::provider_row();
//
// in its provider.cpp, which includes this header so that the definition is checked
// against the declaration the factory calls.

#include "tavlo_datastore/build_config.hpp"
#include "tavlo_datastore/data_store/factory/providers.hpp"

#define TAVLO_DECLARE_PROVIDER_ROW(name)                  \
  namespace tavlo_datastore::data_store::name {           \
  ::tavlo_datastore::data_store::DataStoreProviderRow provider_row(); \
  }
TAVLO_DATASTORE_PROVIDERS(TAVLO_DECLARE_PROVIDER_ROW)
#undef TAVLO_DECLARE_PROVIDER_ROW
