#pragma once
// The factory's provider table: for every data store type, how to construct its store
// from named constructor options, how to normalise its credentials, and which
// constructor parameter receives the name from the identifier.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "tavlo_datastore/data_store/base.hpp"
#include "tavlo_datastore/data_store/constants.hpp"
#include "tavlo_datastore/data_store/factory/credentials.hpp"

namespace tavlo_datastore::data_store {

// Constructs a store from its named constructor options (see ConstructorOptions).
using DataStoreConstructor = std::function<std::shared_ptr<BaseDataStore>(boost::json::object kwargs)>;

struct DataStoreProvider {
  DataStoreConstructor datastore_class{};
  CredentialNormalizer credential_normalizer{};
  // The constructor parameter that receives the name; nullopt: the name is not passed.
  std::optional<std::string> name_field{};
};

using DataStoreProviderTable = std::map<DataStoreType, DataStoreProvider, DataStoreTypeLess>;

// One entry per DataStoreType, complete and constant. A back end that is not part of
// this build has an entry whose constructor raises DatastoreNotImplementedError
// naming the type.
const DataStoreProviderTable& data_store_providers();

}  // namespace tavlo_datastore::data_store
