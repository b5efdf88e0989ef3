/*
 * Builds the process-wide provider table once. Every DataStoreType first gets an unavailable row.
 * Back ends switched off in this build then get an unavailable row that names their build option,
 * and built back ends replace their row with their own provider_row(). Later rows win. An
 * unavailable row still normalises credentials, and refuses only when the store is constructed, so
 * identifier and credential checks run the same for types that are not built.
 * built_data_store_types gives the built types sorted by DataStoreTypeLess, and error messages
 * name them.
 */
#include "tavlo_datastore/data_store/factory/providers.hpp"

#include <algorithm>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/build_config.hpp"
#include "tavlo_datastore/data_store/factory/provider_rows_internal.hpp"
#include "tavlo_datastore/enum.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::data_store {
namespace {

// What a type's row needs when its back end is not built in.
struct Unavailable {
  // The install extra that brings the back end, or empty.
  std::string_view extra;
  // The constructor parameter that receives the identifier's name; std::nullopt (in-memory) means
  // the name is not passed.
  std::optional<std::string> name_field;
};

// A value outside the enumeration gets empty facts: no extra and no name field.
Unavailable unavailable_facts(DataStoreType type) {
  using T = DataStoreType;
  switch (type) {
    case T::CHROMA: return {"chroma", "collection_name"};
    case T::ELASTICSEARCH: return {"elasticsearch", "index_name"};
    case T::FILE_SYSTEM: return {"", "root_dir"};
    case T::IN_MEMORY: return {"", std::nullopt};
    case T::MILVUS: return {"milvus", "collection_name"};
    case T::OBJECT_STORAGE: return {"object-storage", "bucket_name"};
    case T::OPENSEARCH: return {"opensearch", "index_name"};
    case T::REDIS: return {"redis", "index_name"};
  }
  return {};
}

// "'in-memory', 'redis'", or "none".
std::string built_types_text() {
  std::string text;
  for (DataStoreType type : built_data_store_types()) {
    if (!text.empty()) text += ", ";
    text.append("'").append(to_string(type)).append("'");
  }
  // With no built back ends the message reads "built types: none".
  return text.empty() ? "none" : text;
}

// The order of steps matters: defaults first, then switched-off rows, then built rows, each
// through insert_or_assign, so a built back end always replaces both earlier rows. A switched-off
// entry whose type text does not parse is skipped. The lambdas are marked maybe_unused because
// either macro list can expand to nothing.
DataStoreProviderTable make_table() {
  DataStoreProviderTable table;
  for (DataStoreType type : internal::enum_members<DataStoreType>()) {
    table.emplace(type, detail::unavailable_provider(type));
  }
  [[maybe_unused]] auto off = [&](std::string_view type_text, std::string_view option) {
    if (auto type = internal::try_parse_enum<DataStoreType>(type_text)) {
      table.insert_or_assign(*type, detail::unavailable_provider(*type, option));
    }
  };
  [[maybe_unused]] auto built = [&](DataStoreProviderRow row) { table.insert_or_assign(row.type, std::move(row.provider)); };
#define TAVLO_SWITCHED_OFF_ROW(type, option) off(type, option);
#define TAVLO_BUILT_ROW(name) built(name::provider_row());
  TAVLO_DATASTORE_SWITCHED_OFF_PROVIDERS(TAVLO_SWITCHED_OFF_ROW)
  TAVLO_DATASTORE_PROVIDERS(TAVLO_BUILT_ROW)
#undef TAVLO_SWITCHED_OFF_ROW
#undef TAVLO_BUILT_ROW
  return table;
}

// Calls each built back end's provider_row() only for its type; sorting by DataStoreTypeLess fixes
// the order regardless of the macro list.
std::vector<DataStoreType> make_built_types() {
  std::vector<DataStoreType> types;
#define TAVLO_BUILT_TYPE(name) types.push_back(name::provider_row().type);
  TAVLO_DATASTORE_PROVIDERS(TAVLO_BUILT_TYPE)
#undef TAVLO_BUILT_TYPE
  std::sort(types.begin(), types.end(), DataStoreTypeLess());
  return types;
}

}  // namespace

const DataStoreProviderTable& data_store_providers() {
  // A function-local static: built on the first call and kept for the process; the language makes
  // concurrent first calls wait for that one initialisation.
  static const DataStoreProviderTable table = make_table();
  return table;
}

std::vector<DataStoreType> built_data_store_types() {
  static const std::vector<DataStoreType> types = make_built_types();
  // Returns a copy of the cached vector.
  return types;
}

namespace detail {

// The lambda captures its own copies of the strings, so it stays valid after this call returns.
// With an extra and a switched-off option the message is "Missing optional packages: redis.
// Install them with the 'redis' extra (build with TAVLO_WITH_REDIS=ON)."; with an extra and no
// option it says the type is not part of this build; without an extra (file-system, in-memory) it
// raises DatastoreNotImplementedError.
DataStoreProvider unavailable_provider(DataStoreType type, std::optional<std::string_view> switched_off_option) {
  Unavailable facts = unavailable_facts(type);
  std::string type_text(to_string(type));
  std::string extra(facts.extra);
  std::string option = switched_off_option ? std::string(*switched_off_option) : std::string();
  DataStoreConstructor construct = [type_text, extra, option](boost::json::object) -> std::shared_ptr<BaseDataStore> {
    // Evaluated when the constructor is called, not when the row is made, so the built-types list
    // comes from the cached vector at that time.
    std::string reason = option.empty() ? "built types: " + built_types_text()
                                        : option + "=OFF; built types: " + built_types_text();
    if (!extra.empty()) {
      // The back end's client package is missing, as the optional-package check says.
      std::string message = "Missing optional packages: " + extra + ". ";
      if (!option.empty()) {
        message += "Install them with the '" + extra + "' extra (build with " + option + "=ON).";
      } else {
        message += "Data store type '" + type_text + "' is not part of this build (" + reason + ").";
      }
      throw tavlo_core::ImportError(message);
    }
    throw DatastoreNotImplementedError("Data store type '" + type_text + "' is not part of this build (" + reason +
                                       "). Use a datastore that supports it.");
  };
  // The credential normaliser is the factory's one for this type, so malformed credentials are
  // refused before this constructor runs.
  return DataStoreProvider{.datastore_class = std::move(construct),
                           .credential_normalizer = factory_credential_normalizer(type),
                           .name_field = std::move(facts.name_field)};
}

}  // namespace detail
}  // namespace tavlo_datastore::data_store
