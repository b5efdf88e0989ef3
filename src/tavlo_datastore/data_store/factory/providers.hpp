#pragma once
// The factory's provider table: for every data store type, how to construct its store
// from named constructor options, how to normalise its credentials, and which
// constructor parameter receives the name from the identifier.
//
// The table is built from the back ends of this build (the list in the generated
// tavlo_datastore/build_config.hpp): each built back end with a provider.cpp gives its
// own row (DataStoreProviderRow, see provider_rows_internal.hpp). Every other type has
// a row whose constructor refuses with the "not available" error (see
// detail::unavailable_provider).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A back end's row of the table, as its provider.cpp gives it.
struct DataStoreProviderRow {
  DataStoreType type{};
  DataStoreProvider provider{};
};

using DataStoreProviderTable = std::map<DataStoreType, DataStoreProvider, DataStoreTypeLess>;

// One entry per DataStoreType, complete and constant.
const DataStoreProviderTable& data_store_providers();

// The types whose back end is built in, in declaration order.
std::vector<DataStoreType> built_data_store_types();

namespace detail {

// The row of a type whose back end is not built in. Its constructor raises
// tavlo_core::ImportError for a type that comes with an install extra, else
// DatastoreNotImplementedError; the message names the built types and, when the
// back end was switched off in this build, its option (`switched_off_option`, e.g.
// "TAVLO_WITH_REDIS"), never another one. Credentials are normalised as before the
// back end existed (or, for a back end that brings its own normaliser, passed as no
// options: the constructor refuses anyway).
DataStoreProvider unavailable_provider(DataStoreType type,
                                       std::optional<std::string_view> switched_off_option = std::nullopt);

}  // namespace detail
}  // namespace tavlo_datastore::data_store
