/*
 * Adds the configured capabilities to a newly constructed store, and does all checking before it
 * changes the store. The requests, or the type's defaults, become CapabilityType values. Each one
 * must be supported by the store and have a registrar. The vector embedding invoker is resolved
 * once, and each capability's configuration is validated with it. Encryption is then set, and each
 * registrar runs in request order. Hybrid search entries given as maps become SearchConfig
 * records, and a vector entry without its own invoker takes the resolved one.
 * build_inference_em_invoker is the invoker builder the public factory uses.
 */
#include "tavlo_datastore/data_store/factory/registration.hpp"

#include <set>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/enum.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::detail {
namespace {

namespace caps = core::capabilities;

// These texts are shared by the up-front validation and the registrars, so both raise the same
// error for the same missing value.
constexpr std::string_view VECTOR_REQUIRES_INVOKER =
    "Capability 'vector' requires config['vector']['em_invoker'] or config['vector']['em_invoker_config']. "
    "Provide the missing value and retry.";
constexpr std::string_view HYBRID_REQUIRES_CONFIG =
    "Capability 'hybrid' requires config['hybrid']. Provide the missing value and retry.";
constexpr std::string_view HYBRID_VECTOR_REQUIRES_INVOKER =
    "Hybrid vector search requires SearchConfig.em_invoker, config['vector']['em_invoker'], or "
    "config['vector']['em_invoker_config']. Provide the missing value and retry.";
constexpr std::string_view HYBRID_MULTIPLE_SOURCES =
    "Hybrid vector search config cannot declare multiple embedding invoker sources. Correct the value and retry.";
constexpr std::string_view HYBRID_PER_ENTRY_CONFIG =
    "Hybrid vector search config does not support per-entry em_invoker_config. Use a datastore or option that "
    "supports it.";

// The extra fields of a record, in a new map.
Kwargs vector_kwargs(const std::optional<VectorConfig>& vector_config) {
  return vector_config ? vector_config->extra() : Kwargs{};
}

// The fulltext options are always passed, read from config.fulltext() without a presence test.
void register_fulltext(BaseDataStore& datastore, const DataStoreConfig& config, const EMInvokerPtr&) {
  datastore.with_fulltext(config.fulltext().extra());
}

void register_vector(BaseDataStore& datastore, const DataStoreConfig& config, const EMInvokerPtr& em_invoker) {
  // Repeats the check that validate_capability_config already made, so the registrar refuses a
  // null invoker even when called on its own.
  if (!em_invoker) throw DatastoreValueError(std::string(VECTOR_REQUIRES_INVOKER));
  datastore.with_vector(em_invoker, vector_kwargs(config.vector()));
}

void register_hybrid(BaseDataStore& datastore, const DataStoreConfig& config, const EMInvokerPtr& em_invoker) {
  if (!config.hybrid()) throw DatastoreValueError(std::string(HYBRID_REQUIRES_CONFIG));
  // The hybrid entries are normalised again with the same invoker, so they give the same records
  // and errors as during validation.
  datastore.with_hybrid(normalize_hybrid_config(*config.hybrid(), em_invoker), config.hybrid()->extra());
}

void register_file(BaseDataStore& datastore, const DataStoreConfig& config, const EMInvokerPtr&) {
  // An absent file section gives empty options rather than a refusal.
  datastore.with_file(config.file() ? config.file()->extra() : Kwargs{});
}

// A key whose value is JSON null counts as absent, so {"em_invoker": null} behaves like a map
// without that key.
bool present(const boost::json::object& map, std::string_view key) {
  const auto* value = map.if_contains(key);
  return value != nullptr && !value->is_null();
}

}  // namespace

const std::map<CapabilityType, CapabilityRegistrar, CapabilityTypeLess>& capability_registrars() {
  // A capability with no entry here is refused by validate_capabilities_supported before any
  // registrar runs.
  static const std::map<CapabilityType, CapabilityRegistrar, CapabilityTypeLess> registrars{
      {CapabilityType::FULLTEXT, register_fulltext},
      {CapabilityType::VECTOR, register_vector},
      {CapabilityType::HYBRID, register_hybrid},
      {CapabilityType::FILE, register_file},
  };
  return registrars;
}

// No request list gives the type's defaults, looked up with map::at. An empty list gives no
// capabilities. Enum members pass as given, and texts are parsed; duplicates are kept in order.
std::vector<CapabilityType> normalize_capabilities(const std::optional<std::vector<CapabilityRequest>>& capabilities,
                                                   DataStoreType data_store_type) {
  if (!capabilities) return DEFAULT_CAPABILITIES_BY_TYPE.at(data_store_type);
  std::vector<CapabilityType> out;
  out.reserve(capabilities->size());
  for (const auto& entry : *capabilities) {
    if (const auto* member = std::get_if<CapabilityType>(&entry)) {
      out.push_back(*member);
      continue;
    }
    const auto& text = std::get<std::string>(entry);
    try {
      out.push_back(internal::parse_enum<CapabilityType>(text));
    } catch (const tavlo_core::ValueError&) {
      throw DatastoreValueError(tavlo_core::ErrorInit{
          .message = "Invalid capability: " + internal::py_repr(std::string_view(text)) +
                     ". Correct the value and retry.",
          .cause = std::current_exception()});
    }
  }
  return out;
}

// The first failing capability, in request order, decides the error: unsupported by the store
// gives DatastoreValueError, while a missing registrar gives DatastoreRuntimeError.
void validate_capabilities_supported(const BaseDataStore& datastore, DataStoreType data_store_type,
                                     const std::vector<CapabilityType>& capabilities) {
  const auto supported_list = datastore.supported_capabilities();
  const std::set<CapabilityType, CapabilityTypeLess> supported(supported_list.begin(), supported_list.end());
  const auto& registrars = capability_registrars();
  for (CapabilityType capability : capabilities) {
    if (!supported.contains(capability)) {
      throw DatastoreValueError("Capability '" + std::string(to_string(capability)) +
                                "' is not supported by data store '" + std::string(to_string(data_store_type)) +
                                "'. Use a datastore or option that supports it.");
    }
    if (!registrars.contains(capability)) {
      throw DatastoreRuntimeError("Capability '" + std::string(to_string(capability)) +
                                  "' has no datastore builder registrar. Register a builder for this capability "
                                  "and retry.");
    }
  }
}

// A direct invoker wins over an invoker configuration; the builder runs only when no invoker is
// given and a configuration is present. It is resolved even when vector is not requested, because
// hybrid vector entries use it as their default.
EMInvokerPtr resolve_vector_em_invoker(const std::optional<VectorConfig>& vector_config,
                                       const EMInvokerBuilder& build_em_invoker) {
  if (!vector_config) return nullptr;
  if (vector_config->em_invoker()) return vector_config->em_invoker();
  if (vector_config->em_invoker_config()) return build_em_invoker(*vector_config->em_invoker_config());
  return nullptr;
}

void validate_capability_config(const std::vector<CapabilityType>& capabilities, const DataStoreConfig& config,
                                const EMInvokerPtr& resolved_em_invoker) {
  for (CapabilityType capability : capabilities) {
    if (capability == CapabilityType::VECTOR && !resolved_em_invoker) {
      throw DatastoreValueError(std::string(VECTOR_REQUIRES_INVOKER));
    }
    if (capability == CapabilityType::HYBRID) {
      if (!config.hybrid()) throw DatastoreValueError(std::string(HYBRID_REQUIRES_CONFIG));
      // Called only for its errors; the records it returns are discarded here and rebuilt by
      // register_hybrid.
      normalize_hybrid_config(*config.hybrid(), resolved_em_invoker);
    }
  }
}

// Records are copied as they are; maps go through normalize_hybrid_config_dict with the default
// invoker.
std::vector<caps::SearchConfig> normalize_hybrid_config(const HybridConfig& hybrid_config,
                                                        const EMInvokerPtr& default_em_invoker) {
  std::vector<caps::SearchConfig> out;
  out.reserve(hybrid_config.config().size());
  for (const auto& entry : hybrid_config.config()) {
    if (const auto* record = std::get_if<caps::SearchConfig>(&entry)) {
      // A record always holds an invoker when it is a VECTOR component: its
      // construction and its setters refuse one without.
      out.push_back(*record);
    } else {
      out.push_back(normalize_hybrid_config_dict(std::get<boost::json::object>(entry), default_em_invoker));
    }
  }
  return out;
}

// Works on a copy of the map. Only a search_type equal to the text "vector" counts as a vector
// entry. Example: {"search_type": "vector", "em_invoker_config": null} has neither source (null
// counts as absent), so it takes the default invoker, or is refused without one. Any other entry
// drops em_invoker_config and keeps em_invoker.
caps::SearchConfig normalize_hybrid_config_dict(const boost::json::object& item,
                                                const EMInvokerPtr& default_em_invoker) {
  boost::json::object map = item;
  const auto* search_type = map.if_contains("search_type");
  bool is_vector = search_type != nullptr && search_type->is_string() && search_type->get_string() == "vector";
  if (is_vector) {
    bool has_invoker = present(map, "em_invoker");
    bool has_invoker_config = present(map, "em_invoker_config");
    // Both sources are reported before the per-entry configuration, so a map with both gets the
    // "multiple sources" error.
    if (has_invoker && has_invoker_config) throw DatastoreValueError(std::string(HYBRID_MULTIPLE_SOURCES));
    if (has_invoker_config) throw DatastoreValueError(std::string(HYBRID_PER_ENTRY_CONFIG));
    if (has_invoker) {
      // A map cannot carry an invoker object: the record's own validation refuses the value.
      map.stable_erase("em_invoker_config");
      return caps::SearchConfig::from_json(map);
    }
    if (!default_em_invoker) throw DatastoreValueError(std::string(HYBRID_VECTOR_REQUIRES_INVOKER));
    // Both keys are removed, so from_json sees only the default invoker passed beside the map.
    map.stable_erase("em_invoker_config");
    map.stable_erase("em_invoker");
    return caps::SearchConfig::from_json(map, default_em_invoker);
  }
  map.stable_erase("em_invoker_config");
  return caps::SearchConfig::from_json(map);
}

EMInvokerPtr build_inference_em_invoker(const EMInvokerConfig& config) {
  std::optional<boost::json::value> credentials;
  // A null credential value becomes std::nullopt, and an absent config becomes an empty JSON
  // object.
  if (!config.credentials().is_null()) credentials = config.credentials();
  return tavlo_inference::build_em_invoker(config.model_id(), std::move(credentials),
                                           config.config().value_or(boost::json::object{}));
}

void register_configured_capabilities(BaseDataStore& datastore, DataStoreType data_store_type,
                                      const DataStoreConfig& config, const EMInvokerBuilder& build_em_invoker) {
  // Checks first: nothing below changes the store until encryption is set.
  std::vector<CapabilityType> capabilities = normalize_capabilities(config.capabilities(), data_store_type);
  validate_capabilities_supported(datastore, data_store_type, capabilities);
  EMInvokerPtr em_invoker = resolve_vector_em_invoker(config.vector(), build_em_invoker);
  // Every check, including invoker resolution, runs before the store is changed, so a refusal
  // leaves the store without encryption or capabilities.
  validate_capability_config(capabilities, config, em_invoker);

  // Encryption is set before any capability is registered.
  if (config.encryption()) datastore.with_encryption(config.encryption()->encryptor(), config.encryption()->fields());
  const auto& registrars = capability_registrars();
  for (CapabilityType capability : capabilities) registrars.at(capability)(datastore, config, em_invoker);
}

}  // namespace tavlo_datastore::data_store::detail
