#pragma once
// build_data_store: a data store from an identifier "<data_store_type>/<name>" (or
// "in-memory" alone), credentials and a declarative configuration, returned with its
// configured capabilities registered.
//
//   auto store = build_data_store("in-memory/notes");
//   auto es = build_data_store("elasticsearch/articles",
//                              {.credentials = "api-key",
//                               .config = boost::json::object{{"connection", {{"url", url}}}}});
//
// Everything that can be checked without a back end is checked before the store is
// constructed, in this order: the identifier, the configuration, the reserved
// connection keys, the credentials. The capability requests and their prerequisites
// are checked after construction, before anything is registered.

#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <boost/json/value.hpp>

#include "tavlo_datastore/data_store/base.hpp"
#include "tavlo_datastore/data_store/config.hpp"
#include "tavlo_datastore/data_store/constants.hpp"
#include "tavlo_datastore/data_store/factory/providers.hpp"
#include "tavlo_datastore/data_store/factory/registration.hpp"

namespace tavlo_datastore::data_store {

// The configuration argument: none (also a JSON null), a record, or its dictionary form.
using DataStoreConfigInput = std::variant<std::monostate, DataStoreConfig, boost::json::value>;

struct BuildDataStoreArgs {
  // None (JSON null), a text, or a map, in the forms the data store type accepts.
  boost::json::value credentials{};
  DataStoreConfigInput config{};
};

// Builds a new store on every call. Raises DatastoreValueError for an invalid
// identifier, configuration, connection or credentials; the store's own construction
// and registration errors pass unchanged.
std::shared_ptr<BaseDataStore> build_data_store(std::string data_store_id, BuildDataStoreArgs args = {});

namespace detail {

// build_data_store over a given provider table and invoker builder.
std::shared_ptr<BaseDataStore> build_data_store(const DataStoreProviderTable& providers,
                                                const EMInvokerBuilder& build_em_invoker, std::string data_store_id,
                                                BuildDataStoreArgs args);

// The steps of build_data_store, in order.
std::pair<DataStoreType, std::string> parse_data_store_id(std::string_view data_store_id);
// A record given is returned as is (not copied, not validated again); otherwise the
// validated record is made in `storage`.
const DataStoreConfig& normalize_config(const DataStoreConfigInput& config, std::optional<DataStoreConfig>& storage);
boost::json::object build_constructor_kwargs(const DataStoreProviderTable& providers, DataStoreType data_store_type,
                                             const std::string& data_store_name,
                                             const boost::json::value& credentials, const DataStoreConfig& config);
std::shared_ptr<BaseDataStore> construct_data_store(const DataStoreProviderTable& providers,
                                                    DataStoreType data_store_type, boost::json::object kwargs);

}  // namespace detail
}  // namespace tavlo_datastore::data_store
