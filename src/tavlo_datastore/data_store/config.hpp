#pragma once
// Declarative configuration of a data store for build_data_store: the non-secret
// constructor settings (`connection`), the capabilities to register and the options
// of each capability's registration, the embedding invoker of the vector capability,
// and field encryption.
//
// Each record is built from its Fields (designated initializers), validating, or from
// a JSON dictionary with from_json, in which nested dictionaries become the nested
// records. Failures raise tavlo_core::ValidationError listing every failing location
// ("vector.em_invoker_config.model_id", "hybrid.config.0", "" for the record itself).
// Objects (an embedding invoker, an encryptor, a SearchConfig) cannot travel in JSON:
// give them through the record forms. The records are mutable; a setter checks its
// value as construction does and leaves the record unchanged when it refuses it.
//
// Keys a record does not declare ("extra fields"): FulltextConfig, VectorConfig,
// HybridConfig and FileConfig keep them (`extra()`), and the factory hands them to the
// store's registration as named options; EMInvokerConfig and DataStoreConfig refuse
// them; EncryptionConfig drops them.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_datastore/core/capabilities/hybrid_capability.hpp"
#include "tavlo_datastore/data_store/capability_type.hpp"
#include "tavlo_datastore/encryptor/encryptor.hpp"
#include "tavlo_inference/em_invoker.hpp"

namespace tavlo_datastore::data_store {

// The lower-case key names that count as credentials inside `connection`.
inline const std::set<std::string, std::less<>> CREDENTIAL_CONNECTION_KEYS{
    "access_key", "api_key", "authorization", "cloud_id", "headers",
    "password",   "secret",  "secret_key",    "token",    "username"};

// Options of the fulltext registration: extra fields only.
class FulltextConfig {
 public:
  struct Fields {
    boost::json::object extra{};
  };

  FulltextConfig() = default;
  explicit FulltextConfig(Fields fields) : extra_(std::move(fields.extra)) {}
  static FulltextConfig from_json(const boost::json::value& input);

  const boost::json::object& extra() const noexcept { return extra_; }
  void set_extra(boost::json::object extra) { extra_ = std::move(extra); }

 private:
  boost::json::object extra_;
};

// Options of the file registration: extra fields only.
class FileConfig {
 public:
  struct Fields {
    boost::json::object extra{};
  };

  FileConfig() = default;
  explicit FileConfig(Fields fields) : extra_(std::move(fields.extra)) {}
  static FileConfig from_json(const boost::json::value& input);

  const boost::json::object& extra() const noexcept { return extra_; }
  void set_extra(boost::json::object extra) { extra_ = std::move(extra); }

 private:
  boost::json::object extra_;
};

// A serialisable reference to an embedding invoker, built on demand by the factory.
class EMInvokerConfig {
 public:
  struct Fields {
    std::optional<std::string> model_id{};  // required
    // Text, a map, or none (JSON null).
    boost::json::value credentials{};
    std::optional<boost::json::object> config{};
  };

  explicit EMInvokerConfig(Fields fields);
  static EMInvokerConfig from_json(const boost::json::value& input);

  const std::string& model_id() const noexcept { return model_id_; }
  const boost::json::value& credentials() const noexcept { return credentials_; }
  const std::optional<boost::json::object>& config() const noexcept { return config_; }
  void set_model_id(std::string v) { model_id_ = std::move(v); }
  // Text, a map, or none; anything else raises tavlo_core::ValidationError.
  void set_credentials(boost::json::value v);
  void set_config(std::optional<boost::json::object> v) { config_ = std::move(v); }

 private:
  EMInvokerConfig() = default;

  std::string model_id_;
  boost::json::value credentials_;
  std::optional<boost::json::object> config_;
};

using EMInvokerPtr = std::shared_ptr<tavlo_inference::BaseEMInvoker>;
using EncryptorPtr = std::shared_ptr<encryptor::BaseEncryptor>;

// Options of the vector registration and its embedding invoker: an object, or a
// reference the factory builds one from (at most one of the two).
class VectorConfig {
 public:
  struct Fields {
    EMInvokerPtr em_invoker{};
    std::optional<EMInvokerConfig> em_invoker_config{};
    boost::json::object extra{};
  };

  VectorConfig() = default;
  explicit VectorConfig(Fields fields);
  static VectorConfig from_json(const boost::json::value& input);

  const EMInvokerPtr& em_invoker() const noexcept { return em_invoker_; }
  const std::optional<EMInvokerConfig>& em_invoker_config() const noexcept { return em_invoker_config_; }
  const boost::json::object& extra() const noexcept { return extra_; }
  // Both invoker sources at once raise tavlo_core::ValidationError, as at construction.
  void set_em_invoker(EMInvokerPtr v);
  void set_em_invoker_config(std::optional<EMInvokerConfig> v);
  void set_extra(boost::json::object v) { extra_ = std::move(v); }

  // Record rule: refuses both invoker sources at once (DatastoreValueError).
  const VectorConfig& validate_em_invoker_source() const;

 private:
  // `candidate` after the record rule of construction.
  static VectorConfig checked(VectorConfig candidate);

  EMInvokerPtr em_invoker_;
  std::optional<EMInvokerConfig> em_invoker_config_;
  boost::json::object extra_;
};

// One hybrid component: a SearchConfig record, or a map the factory validates into
// one later.
using HybridEntry = std::variant<core::capabilities::SearchConfig, boost::json::object>;

// Options of the hybrid registration.
class HybridConfig {
 public:
  struct Fields {
    std::optional<std::vector<HybridEntry>> config{};  // required
    boost::json::object extra{};
  };

  explicit HybridConfig(Fields fields);
  static HybridConfig from_json(const boost::json::value& input);

  const std::vector<HybridEntry>& config() const noexcept { return config_; }
  const boost::json::object& extra() const noexcept { return extra_; }
  void set_config(std::vector<HybridEntry> v) { config_ = std::move(v); }
  void set_extra(boost::json::object v) { extra_ = std::move(v); }

 private:
  HybridConfig() = default;

  std::vector<HybridEntry> config_;
  boost::json::object extra_;
};

// Field encryption of the store. An empty field list, or a name that is neither
// "content" nor "metadata.<key path>", is valid here; the store's with_encryption
// refuses them.
class EncryptionConfig {
 public:
  struct Fields {
    EncryptorPtr encryptor{};                         // required
    std::optional<std::vector<std::string>> fields{};  // required
  };

  explicit EncryptionConfig(Fields fields);
  static EncryptionConfig from_json(const boost::json::value& input);

  const EncryptorPtr& encryptor() const noexcept { return encryptor_; }
  const std::vector<std::string>& fields() const noexcept { return fields_; }
  // A null encryptor raises tavlo_core::ValidationError, as at construction.
  void set_encryptor(EncryptorPtr v);
  void set_fields(std::vector<std::string> v) { fields_ = std::move(v); }

 private:
  EncryptionConfig() = default;

  EncryptorPtr encryptor_;
  std::vector<std::string> fields_;
};

// A capability named in a configuration: a member, or any text (the factory refuses
// texts that name no capability).
using CapabilityRequest = std::variant<CapabilityType, std::string>;

// The whole configuration of a data store.
class DataStoreConfig {
 public:
  struct Fields {
    boost::json::object connection{};
    // nullopt: the data store type's default capabilities.
    std::optional<std::vector<CapabilityRequest>> capabilities{};
    FulltextConfig fulltext{};
    std::optional<VectorConfig> vector{};
    std::optional<HybridConfig> hybrid{};
    std::optional<EncryptionConfig> encryption{};
    std::optional<FileConfig> file{};
  };

  // Every field at its default.
  DataStoreConfig() = default;
  explicit DataStoreConfig(Fields fields);
  static DataStoreConfig from_json(const boost::json::value& input);

  const boost::json::object& connection() const noexcept { return connection_; }
  const std::optional<std::vector<CapabilityRequest>>& capabilities() const noexcept { return capabilities_; }
  const FulltextConfig& fulltext() const noexcept { return fulltext_; }
  const std::optional<VectorConfig>& vector() const noexcept { return vector_; }
  const std::optional<HybridConfig>& hybrid() const noexcept { return hybrid_; }
  const std::optional<EncryptionConfig>& encryption() const noexcept { return encryption_; }
  const std::optional<FileConfig>& file() const noexcept { return file_; }
  // Credential-like keys raise tavlo_core::ValidationError, as at construction.
  void set_connection(boost::json::object v);
  void set_capabilities(std::optional<std::vector<CapabilityRequest>> v) { capabilities_ = std::move(v); }
  void set_fulltext(FulltextConfig v) { fulltext_ = std::move(v); }
  void set_vector(std::optional<VectorConfig> v) { vector_ = std::move(v); }
  void set_hybrid(std::optional<HybridConfig> v) { hybrid_ = std::move(v); }
  void set_encryption(std::optional<EncryptionConfig> v) { encryption_ = std::move(v); }
  void set_file(std::optional<FileConfig> v) { file_ = std::move(v); }

  // Record rule: refuses credential-like keys in `connection` (DatastoreValueError
  // naming them in lower case, sorted; values are never shown).
  const DataStoreConfig& reject_credentials_in_connection() const;

 private:
  boost::json::object connection_;
  std::optional<std::vector<CapabilityRequest>> capabilities_;
  FulltextConfig fulltext_;
  std::optional<VectorConfig> vector_;
  std::optional<HybridConfig> hybrid_;
  std::optional<EncryptionConfig> encryption_;
  std::optional<FileConfig> file_;
};

}  // namespace tavlo_datastore::data_store
