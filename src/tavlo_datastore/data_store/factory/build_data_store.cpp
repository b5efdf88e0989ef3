/*
 * Builds a data store from an identifier, credentials and a configuration, in a fixed order of
 * steps. parse_data_store_id turns the identifier into a type and a name. normalize_config turns
 * the configuration argument into a validated DataStoreConfig. build_constructor_kwargs merges the
 * connection options, the normalised credentials and the name into one JSON object.
 * construct_data_store passes that object to the type's constructor from the provider table.
 * register_configured_capabilities then adds the requested capabilities. The public
 * build_data_store binds the process-wide provider table and build_inference_em_invoker to the
 * detail overload.
 */
#include "tavlo_datastore/data_store/factory/build_data_store.hpp"

#include <set>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/data_store/factory/providers.hpp"
#include "tavlo_datastore/data_store/factory/registration.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/enum.hpp"
#include "tavlo_datastore/internal/unicode.hpp"

namespace tavlo_datastore::data_store {
namespace {

// The name of an in-memory store whose identifier carries none.
constexpr std::string_view DEFAULT_IN_MEMORY_DATA_STORE_NAME = "default";

// Lists every DataStoreType member on its own line after the header, and puts the closing sentence
// directly after the last item; for "foo" the text starts "Invalid data store type: 'foo'. Valid
// types include:\n- '".
std::string invalid_type_message(const std::string& raw_type) {
  std::string message = "Invalid data store type: '" + raw_type + "'. Valid types include:\n";
  bool first = true;
  for (DataStoreType type : internal::enum_members<DataStoreType>()) {
    if (!first) message += "\n";
    first = false;
    message += "- '" + std::string(to_string(type)) + "'";
  }
  return message + ". Correct the value and retry.";
}

}  // namespace

namespace detail {

// Splits at the first slash only, so "redis/a/b" gives the name "a/b". Without a slash only the
// bare in-memory text is accepted: " in-memory " is stripped and gives (IN_MEMORY, "default"),
// while "redis" alone is refused.
std::pair<DataStoreType, std::string> parse_data_store_id(std::string_view data_store_id) {
  std::string id = internal::py_strip(data_store_id);
  auto slash = id.find('/');
  if (slash == std::string::npos) {
    if (id == to_string(DataStoreType::IN_MEMORY)) {
      return {DataStoreType::IN_MEMORY, std::string(DEFAULT_IN_MEMORY_DATA_STORE_NAME)};
    }
    throw DatastoreValueError("Invalid data_store_id: '" + id +
                              "'. Expected format '<data_store_type>/<name>'. Correct the value and retry.");
  }
  // Each side is stripped again, so " redis / idx " gives the type text "redis" and the name
  // "idx".
  std::string raw_type = internal::py_strip(std::string_view(id).substr(0, slash));
  std::string name = internal::py_strip(std::string_view(id).substr(slash + 1));

  // Declared outside the try so it can be read below; the catch always throws, so `type` holds a
  // value past this block.
  std::optional<DataStoreType> type;
  try {
    type = internal::parse_enum<DataStoreType>(raw_type);
  } catch (const tavlo_core::ValueError&) {
    throw DatastoreValueError(
        tavlo_core::ErrorInit{.message = invalid_type_message(raw_type), .cause = std::current_exception()});
  }
  // An empty name falls back to "default" only for in-memory: "in-memory/" is accepted and
  // "redis/" is refused.
  if (name.empty()) {
    if (*type == DataStoreType::IN_MEMORY) return {*type, std::string(DEFAULT_IN_MEMORY_DATA_STORE_NAME)};
    throw DatastoreValueError("Data store name is required for '" + std::string(to_string(*type)) +
                              "'. Provide the missing value and retry.");
  }
  return {*type, std::move(name)};
}

// `storage` owns the record whenever one has to be made, so it must outlive every use of the
// returned reference. Both the empty alternative (get_if finds no JSON value) and a JSON null give
// a default-constructed record.
const DataStoreConfig& normalize_config(const DataStoreConfigInput& config,
                                        std::optional<DataStoreConfig>& storage) {
  if (const auto* record = std::get_if<DataStoreConfig>(&config)) return *record;
  const auto* value = std::get_if<boost::json::value>(&config);
  if (value == nullptr || value->is_null()) return storage.emplace();
  try {
    storage.emplace(DataStoreConfig::from_json(*value));
  } catch (const tavlo_core::ValidationError& e) {
    std::string fields;
    for (const auto& issue : e.errors()) {
      if (!fields.empty()) fields += ", ";
      fields += issue.loc.empty() ? "<root>" : issue.loc;
    }
    throw DatastoreValueError(tavlo_core::ErrorInit{
        .message = "Invalid datastore configuration: " + fields + ". Correct these fields and retry.",
        .cause = std::current_exception()});
  }
  return *storage;
}

// Later writes win: the connection options come first, then the credential options overwrite equal
// keys, then the name field overwrites both. Example: connection {url: u}, credentials "k", name
// "articles", a name_field of index_name gives {url: u, api_key: "k", index_name: "articles"}.
boost::json::object build_constructor_kwargs(const DataStoreProviderTable& providers, DataStoreType data_store_type,
                                             const std::string& data_store_name,
                                             const boost::json::value& credentials, const DataStoreConfig& config) {
  boost::json::object kwargs = config.connection();

  // A std::set, so the refused keys are reported once each and in sorted order.
  std::set<std::string> reserved;
  for (const auto& entry : kwargs) {
    if (RESERVED_CONSTRUCTOR_KEYS.contains(std::string_view(entry.key()))) reserved.emplace(entry.key());
  }
  if (!reserved.empty()) {
    std::string keys;
    for (const auto& key : reserved) {
      if (!keys.empty()) keys += ", ";
      keys += key;
    }
    throw DatastoreValueError("config['connection'] cannot override reserved datastore constructor keys: " + keys +
                              ".");
  }

  // map::at throws for a type missing from the table; the process-wide table has a row for every
  // type.
  const DataStoreProvider& provider = providers.at(data_store_type);
  for (const auto& entry : provider.credential_normalizer(credentials)) {
    kwargs.insert_or_assign(entry.key(), entry.value());
  }
  if (provider.name_field) kwargs.insert_or_assign(*provider.name_field, data_store_name);
  return kwargs;
}

std::shared_ptr<BaseDataStore> construct_data_store(const DataStoreProviderTable& providers,
                                                    DataStoreType data_store_type, boost::json::object kwargs) {
  return providers.at(data_store_type).datastore_class(std::move(kwargs));
}

// Every check that needs no back end runs before the store is constructed, so a bad identifier,
// configuration, reserved key or credential never creates a store. `storage` lives in this frame
// because `config` may refer into it until registration ends.
std::shared_ptr<BaseDataStore> build_data_store(const DataStoreProviderTable& providers,
                                                const EMInvokerBuilder& build_em_invoker, std::string data_store_id,
                                                BuildDataStoreArgs args) {
  auto [data_store_type, data_store_name] = parse_data_store_id(data_store_id);
  std::optional<DataStoreConfig> storage;
  const DataStoreConfig& config = normalize_config(args.config, storage);
  boost::json::object kwargs =
      build_constructor_kwargs(providers, data_store_type, data_store_name, args.credentials, config);
  std::shared_ptr<BaseDataStore> datastore = construct_data_store(providers, data_store_type, std::move(kwargs));
  // Registration needs the constructed store, because it asks the store which capabilities it
  // supports.
  register_configured_capabilities(*datastore, data_store_type, config, build_em_invoker);
  return datastore;
}

}  // namespace detail

std::shared_ptr<BaseDataStore> build_data_store(std::string data_store_id, BuildDataStoreArgs args) {
  return detail::build_data_store(data_store_providers(), detail::build_inference_em_invoker,
                                  std::move(data_store_id), std::move(args));
}

}  // namespace tavlo_datastore::data_store
