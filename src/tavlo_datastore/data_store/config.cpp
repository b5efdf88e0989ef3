/*
 * Builds and validates the data store's configuration records, either from JSON dictionaries or
 * from field structs. Each entry point collects failures in a RecordValidator as a path, a message
 * and an error kind, then raises them all at once with raise_if_failed. The input's shape is
 * checked and raised first, so later steps can dereference the object. Setters validate the new
 * value, or a candidate copy, before assigning, so a rejected value leaves the record as it was.
 * Cross-field rules run in from_json only after every per-field check has passed. Unknown keys are
 * refused in some records, kept as extras in others, and dropped in EncryptionConfig.
 */
#include "tavlo_datastore/data_store/config.hpp"

#include <initializer_list>
#include <string_view>

#include "tavlo_core/record.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/unicode.hpp"

namespace tavlo_datastore::data_store {
namespace {

using tavlo_core::ExtraPolicy;
using tavlo_core::RecordValidator;

// A linear scan over a few field names, with exact, case-sensitive comparison.
bool is_known(std::string_view key, std::initializer_list<std::string_view> known) {
  for (auto k : known) {
    if (k == key) return true;
  }
  return false;
}

// The keys of `obj` that name no field, in input order.
boost::json::object extra_fields(const boost::json::object& obj, std::initializer_list<std::string_view> known) {
  // When the known list is empty, as FulltextConfig and FileConfig pass it, every key counts as
  // extra.
  boost::json::object out;
  for (const auto& entry : obj) {
    if (!is_known(entry.key(), known)) out.insert_or_assign(entry.key(), entry.value());
  }
  return out;
}

// The dictionary form of a record, or nullptr after noting the failure at the record.
const boost::json::object* record_input(RecordValidator& v, const boost::json::value& value) {
  if (value.is_object()) return &value.get_object();
  // The failure is placed at the empty path, meaning the record itself. Callers must call
  // raise_if_failed before dereferencing the result, because it is nullptr in this case.
  v.add("", "Input should be a valid dictionary or instance of " + v.record_name(), "model_type");
  return nullptr;
}

void require(RecordValidator& v, std::string_view field) {
  v.add(std::string(field), "Field required", "missing");
}

void not_an_instance(RecordValidator& v, std::string_view field, std::string_view class_name) {
  v.add(std::string(field), "Input should be an instance of " + std::string(class_name), "is_instance_of");
}

void check_credentials_kind(RecordValidator& v, const boost::json::value& credentials) {
  // Null is accepted, so absent or cleared credentials pass. Numbers, booleans and arrays fail.
  if (!credentials.is_null() && !credentials.is_string() && !credentials.is_object()) {
    v.add("credentials", "Input should be a valid string or a valid dictionary", "union_type");
  }
}

// Validates a nested record given as a dictionary (or null for "none" when allowed).
template <class Record>
void nested(RecordValidator& v, const boost::json::object& obj, std::string_view field,
            std::optional<Record>& target) {
  const auto* value = obj.if_contains(field);
  // A missing key and an explicit null both leave the target empty.
  if (value == nullptr || value->is_null()) return;
  // check runs the nested parse with field as its location, so a failure inside Record::from_json
  // is recorded there.
  v.check(field, [&] { target.emplace(Record::from_json(*value)); });
}

}  // namespace

// ---- FulltextConfig / FileConfig -------------------------------------------------

FulltextConfig FulltextConfig::from_json(const boost::json::value& value) {
  RecordValidator v("FulltextConfig");
  const auto* obj = record_input(v, value);
  v.raise_if_failed();
  // Any dictionary is accepted, and all of its keys are kept as extras.
  return FulltextConfig({.extra = extra_fields(*obj, {})});
}

FileConfig FileConfig::from_json(const boost::json::value& value) {
  RecordValidator v("FileConfig");
  const auto* obj = record_input(v, value);
  v.raise_if_failed();
  return FileConfig({.extra = extra_fields(*obj, {})});
}

// ---- EMInvokerConfig --------------------------------------------------------------

EMInvokerConfig::EMInvokerConfig(Fields fields) {
  RecordValidator v("EMInvokerConfig");
  // Both checks run before the raise, so a missing model_id and a bad credentials kind are
  // reported together. *fields.model_id is dereferenced only after raise_if_failed has passed.
  if (!fields.model_id) require(v, "model_id");
  check_credentials_kind(v, fields.credentials);
  v.raise_if_failed();
  model_id_ = std::move(*fields.model_id);
  credentials_ = std::move(fields.credentials);
  config_ = std::move(fields.config);
}

void EMInvokerConfig::set_credentials(boost::json::value v) {
  // A separate validator is used so that the stored credentials stay unchanged when the new value
  // is rejected.
  RecordValidator r("EMInvokerConfig");
  check_credentials_kind(r, v);
  r.raise_if_failed();
  credentials_ = std::move(v);
}

EMInvokerConfig EMInvokerConfig::from_json(const boost::json::value& value) {
  RecordValidator v("EMInvokerConfig");
  const auto* obj = record_input(v, value);
  v.raise_if_failed();
  EMInvokerConfig out;
  if (const auto* model_id = obj->if_contains("model_id")) {
    // A non-string model_id is recorded as a failure and leaves model_id_ at its default. The
    // final raise keeps that object from being returned.
    if (model_id->is_string()) {
      out.model_id_ = std::string(model_id->get_string());
    } else {
      v.add("model_id", "Input should be a valid string", "string_type");
    }
  } else {
    require(v, "model_id");
  }
  if (const auto* credentials = obj->if_contains("credentials")) {
    check_credentials_kind(v, *credentials);
    // The credentials are stored even when their kind fails; the final raise discards out in that
    // case.
    out.credentials_ = *credentials;
  }
  // A null config is treated as absent.
  if (const auto* config = obj->if_contains("config"); config && !config->is_null()) {
    if (config->is_object()) {
      out.config_ = config->get_object();
    } else {
      v.add("config", "Input should be a valid dictionary", "dict_type");
    }
  }
  // Here, keys other than the three fields are failures rather than extras.
  v.check_extra(*obj, {"model_id", "credentials", "config"}, ExtraPolicy::forbid);
  v.raise_if_failed();
  return out;
}

// ---- VectorConfig -----------------------------------------------------------------

VectorConfig::VectorConfig(Fields fields)
    : em_invoker_(std::move(fields.em_invoker)),
      em_invoker_config_(std::move(fields.em_invoker_config)),
      extra_(std::move(fields.extra)) {
  RecordValidator v("VectorConfig");
  // validate_em_invoker_source throws instead of adding to the validator. check records that throw
  // against the record as a whole.
  v.check("", [&] { validate_em_invoker_source(); });
  v.raise_if_failed();
}

void VectorConfig::set_em_invoker(EMInvokerPtr v) {
  // Validating a copy keeps *this unchanged on failure. For example, setting an invoker while
  // em_invoker_config is present throws and leaves both old fields in place.
  VectorConfig candidate = *this;
  candidate.em_invoker_ = std::move(v);
  *this = checked(std::move(candidate));
}

void VectorConfig::set_em_invoker_config(std::optional<EMInvokerConfig> v) {
  VectorConfig candidate = *this;
  candidate.em_invoker_config_ = std::move(v);
  *this = checked(std::move(candidate));
}

VectorConfig VectorConfig::checked(VectorConfig candidate) {
  RecordValidator v("VectorConfig");
  v.check("", [&] { candidate.validate_em_invoker_source(); });
  v.raise_if_failed();
  return candidate;
}

VectorConfig VectorConfig::from_json(const boost::json::value& value) {
  RecordValidator v("VectorConfig");
  const auto* obj = record_input(v, value);
  v.raise_if_failed();
  VectorConfig out;
  // JSON holds no invoker objects: anything but null fails the instance test.
  if (const auto* em_invoker = obj->if_contains("em_invoker"); em_invoker && !em_invoker->is_null()) {
    not_an_instance(v, "em_invoker", "BaseEMInvoker");
  }
  // A failure in the nested record is recorded but does not stop the remaining keys from being
  // checked.
  nested(v, *obj, "em_invoker_config", out.em_invoker_config_);
  out.extra_ = extra_fields(*obj, {"em_invoker", "em_invoker_config"});
  // The cross-field rule runs only when every field check passed, so a bad field does not also
  // produce a rule failure.
  if (v.ok()) v.check("", [&] { out.validate_em_invoker_source(); });
  v.raise_if_failed();
  return out;
}

const VectorConfig& VectorConfig::validate_em_invoker_source() const {
  // Having neither source is allowed; only having both at once is refused.
  if (em_invoker_ && em_invoker_config_) {
    throw DatastoreValueError(
        "Provide either config['vector']['em_invoker'] or config['vector']['em_invoker_config'], not both.");
  }
  return *this;
}

// ---- HybridConfig -----------------------------------------------------------------

HybridConfig::HybridConfig(Fields fields) {
  RecordValidator v("HybridConfig");
  // An empty list satisfies this requirement.
  if (!fields.config) require(v, "config");
  v.raise_if_failed();
  config_ = std::move(*fields.config);
  extra_ = std::move(fields.extra);
}

HybridConfig HybridConfig::from_json(const boost::json::value& value) {
  RecordValidator v("HybridConfig");
  const auto* obj = record_input(v, value);
  v.raise_if_failed();
  HybridConfig out;
  if (const auto* config = obj->if_contains("config")) {
    if (!config->is_array()) {
      v.add("config", "Input should be a valid list", "list_type");
    } else {
      const auto& entries = config->get_array();
      // Each entry is checked on its own, with its index in the path: a string at position 2 is
      // reported at "config.2". Valid entries are still collected.
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].is_object()) {
          out.config_.emplace_back(entries[i].get_object());
        } else {
          v.add("config." + std::to_string(i), "Input should be a valid dictionary or instance of SearchConfig",
                "model_type");
        }
      }
    }
  } else {
    require(v, "config");
  }
  out.extra_ = extra_fields(*obj, {"config"});
  v.raise_if_failed();
  return out;
}

// ---- EncryptionConfig -------------------------------------------------------------

EncryptionConfig::EncryptionConfig(Fields fields) {
  RecordValidator v("EncryptionConfig");
  // A null encryptor is reported as the wrong type, not as missing.
  if (!fields.encryptor) not_an_instance(v, "encryptor", "BaseEncryptor");
  if (!fields.fields) require(v, "fields");
  v.raise_if_failed();
  encryptor_ = std::move(fields.encryptor);
  fields_ = std::move(*fields.fields);
}

void EncryptionConfig::set_encryptor(EncryptorPtr v) {
  RecordValidator r("EncryptionConfig");
  if (!v) not_an_instance(r, "encryptor", "BaseEncryptor");
  r.raise_if_failed();
  encryptor_ = std::move(v);
}

EncryptionConfig EncryptionConfig::from_json(const boost::json::value& value) {
  RecordValidator v("EncryptionConfig");
  const auto* obj = record_input(v, value);
  v.raise_if_failed();
  EncryptionConfig out;
  // JSON holds no encryptor objects: a given value fails the instance test.
  if (obj->contains("encryptor")) {
    not_an_instance(v, "encryptor", "BaseEncryptor");
  } else {
    require(v, "encryptor");
  }
  if (const auto* fields = obj->if_contains("fields")) {
    if (!fields->is_array()) {
      // Only a JSON array is accepted, and the names are kept in the given order, duplicates
      // included.
      v.add("fields", "Input should be a valid set or list", "union_type");
    } else {
      const auto& items = fields->get_array();
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].is_string()) {
          out.fields_.emplace_back(items[i].get_string());
        } else {
          v.add("fields." + std::to_string(i), "Input should be a valid string", "string_type");
        }
      }
    }
  } else {
    require(v, "fields");
  }
  // Undeclared keys are dropped.
  v.raise_if_failed();
  return out;
}

// ---- DataStoreConfig --------------------------------------------------------------

DataStoreConfig::DataStoreConfig(Fields fields)
    : connection_(std::move(fields.connection)),
      capabilities_(std::move(fields.capabilities)),
      fulltext_(std::move(fields.fulltext)),
      vector_(std::move(fields.vector)),
      hybrid_(std::move(fields.hybrid)),
      encryption_(std::move(fields.encryption)),
      file_(std::move(fields.file)) {
  RecordValidator v("DataStoreConfig");
  // The thrown error names every offending key, and check records it against the record as a
  // whole.
  v.check("", [&] { reject_credentials_in_connection(); });
  v.raise_if_failed();
}

void DataStoreConfig::set_connection(boost::json::object v) {
  // The blank candidate holds only the new connection, so the check sees nothing else. The other
  // fields of *this are not touched.
  DataStoreConfig candidate;
  candidate.connection_ = std::move(v);
  RecordValidator r("DataStoreConfig");
  r.check("", [&] { candidate.reject_credentials_in_connection(); });
  r.raise_if_failed();
  connection_ = std::move(candidate.connection_);
}

DataStoreConfig DataStoreConfig::from_json(const boost::json::value& value) {
  RecordValidator v("DataStoreConfig");
  const auto* obj = record_input(v, value);
  v.raise_if_failed();
  DataStoreConfig out;
  if (const auto* connection = obj->if_contains("connection")) {
    if (connection->is_object()) {
      out.connection_ = connection->get_object();
    } else {
      v.add("connection", "Input should be a valid dictionary", "dict_type");
    }
  }
  // A null value keeps the default, unlike fulltext below.
  if (const auto* capabilities = obj->if_contains("capabilities"); capabilities && !capabilities->is_null()) {
    if (!capabilities->is_array()) {
      v.add("capabilities", "Input should be a valid list", "list_type");
    } else {
      std::vector<CapabilityRequest> list;
      const auto& items = capabilities->get_array();
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].is_string()) {
          // Non-string entries are reported by index while valid ones are still stored; the final
          // raise discards out if any entry failed.
          list.emplace_back(std::string(items[i].get_string()));
        } else {
          v.add("capabilities." + std::to_string(i), "Input should be a valid string", "string_type");
        }
      }
      out.capabilities_ = std::move(list);
    }
  }
  if (const auto* fulltext = obj->if_contains("fulltext")) {
    // fulltext refuses null, whereas vector, hybrid, encryption and file below treat null as
    // absent.
    if (fulltext->is_null()) {
      v.add("fulltext", "Input should be a valid dictionary or instance of FulltextConfig", "model_type");
    } else {
      v.check("fulltext", [&] { out.fulltext_ = FulltextConfig::from_json(*fulltext); });
    }
  }
  nested(v, *obj, "vector", out.vector_);
  nested(v, *obj, "hybrid", out.hybrid_);
  nested(v, *obj, "encryption", out.encryption_);
  nested(v, *obj, "file", out.file_);
  v.check_extra(*obj, {"connection", "capabilities", "fulltext", "vector", "hybrid", "encryption", "file"},
                ExtraPolicy::forbid);
  // Credential keys are checked only once the structure is valid.
  if (v.ok()) v.check("", [&] { out.reject_credentials_in_connection(); });
  v.raise_if_failed();
  return out;
}

const DataStoreConfig& DataStoreConfig::reject_credentials_in_connection() const {
  // A std::set removes duplicates and sorts the names. If a listed key appears as both "Key" and
  // "key", it is named once, and the message lists names alphabetically with ", " between them.
  std::set<std::string> found;
  for (const auto& entry : connection_) {
    // Keys are lowered before the lookup, so matching ignores case; a listed name is found only if
    // it is stored in lower case.
    std::string lowered = internal::py_lower(entry.key());
    if (CREDENTIAL_CONNECTION_KEYS.contains(lowered)) found.insert(std::move(lowered));
  }
  // An empty connection, or one without any listed key, passes and returns *this so calls can be
  // chained.
  if (found.empty()) return *this;
  std::string names;
  for (const auto& name : found) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  throw DatastoreValueError(
      "Credential-like keys are not allowed in config['connection']; use the top-level credentials parameter "
      "instead: " +
      names + ".");
}

}  // namespace tavlo_datastore::data_store
