#pragma once
// Field-level encryption of chunks on their way into a back end and out of it.
//
// Configured with an encryptor and a set of field names: "content" (the chunk's
// content) or "metadata." followed by a dotted key path ("metadata.owner.email" names
// the value under "email" of the map under "owner"). Configured values are replaced by
// the encryptor's text on the way in and by the decrypted text on the way out; ids,
// scores, vectors and values that are not configured pass unchanged. A configured
// value that is not text is encrypted as its Python text form ("5", "True"), and
// decrypts to that text. Lists are leaves; a name that designates a map matches nothing.
//
// The object is read-only after construction and takes no lock: the encryptor must
// allow concurrent calls. Nothing given to an operation is modified.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/logging_fwd.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/encryptor/encryptor.hpp"
#include "tavlo_inference/em_invoker.hpp"

namespace tavlo_datastore::core::capabilities {

using tavlo_core::Chunk;
using tavlo_core::Task;
using tavlo_inference::Vector;

// A chunk with its embedding.
using ChunkVector = std::pair<Chunk, Vector>;

// Raised where texts must be embedded but the capability was given no invoker.
inline constexpr std::string_view EM_INVOKER_REQUIRED_MESSAGE =
    "Embedding model invoker is required to embed texts, but none was given. Provide the missing value and retry.";

class EncryptionCapability {
 public:
  // An absent field set is an empty one (encryption disabled). Names of neither form
  // are refused (validate_field_names).
  explicit EncryptionCapability(std::shared_ptr<encryptor::BaseEncryptor> encryptor,
                                std::optional<std::set<std::string>> encrypted_fields = std::nullopt);

  // True for "content" and for "metadata." followed by a key path of non-empty keys
  // joined by "." ("metadata.owner.email"). Names are case-sensitive.
  static bool is_valid_field_name(std::string_view name);
  // Refuses, with DatastoreValueError naming each of them once in the given order,
  // the names is_valid_field_name refuses: such a name matches no value, and the
  // value meant by it would be stored in plaintext. The check of every road into
  // field encryption (this constructor, a store's with_encryption).
  template <class Range>
  static void validate_field_names(const Range& names) {
    std::vector<std::string_view> refused;
    for (const auto& name : names) {
      if (!is_valid_field_name(name)) refused.emplace_back(name);
    }
    if (!refused.empty()) refuse_field_names(refused);
  }

  const std::shared_ptr<encryptor::BaseEncryptor>& encryptor() const noexcept { return encryptor_; }
  // True when at least one field is configured (whatever it names).
  bool is_enabled() const noexcept { return !encrypted_fields_.empty(); }
  // The configured field names.
  const std::set<std::string>& encryption_config() const noexcept { return encrypted_fields_; }

  // Encrypted copies, without scores; the input unchanged when not enabled. A failure
  // raises EncryptionError (stage "content" or "metadata") after logging it. A
  // configured value that is not UTF-8 text never reaches the encryptor: its
  // EncryptionError names the field ("content", "metadata.owner.email"); no message
  // or log line of this class quotes a value.
  std::vector<Chunk> encrypt_chunks(std::vector<Chunk> chunks) const;
  // Decrypted copies keeping their scores; DecryptionError like encrypt_chunks.
  std::vector<Chunk> decrypt_chunks(std::vector<Chunk> chunks) const;
  // Pairs every (plaintext) chunk with the embedding of its content, one invoker call
  // for all; empty when not enabled. Refuses an answer without exactly one embedding
  // per chunk with DatastoreRuntimeError; invoker errors pass unchanged. Encrypts nothing.
  // A null invoker is refused with DatastoreValueError (EM_INVOKER_REQUIRED_MESSAGE).
  Task<std::vector<ChunkVector>> encrypt_embedded_chunks(
      std::vector<Chunk> chunks, std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker) const;
  // A copy with the content moved under `content_field_name` (as text, encrypted when
  // "content" is configured) and configured metadata values encrypted. A null content
  // means "no change" and is passed on untouched. Encryptor errors pass unchanged; a
  // configured value that is not UTF-8 text raises EncryptionError naming the field.
  boost::json::object encrypt_update_values(const boost::json::object& update_values,
                                            std::string_view content_field_name = "content") const;
  // The encryptor's encrypt / decrypt of one value; its errors pass unchanged.
  std::string encrypt_field(std::string_view value) const;
  std::string decrypt_field(std::string_view value) const;

 private:
  [[noreturn]] static void refuse_field_names(const std::vector<std::string_view>& names);
  // The encryptor; refuses a capability built without one (DatastoreValueError).
  encryptor::BaseEncryptor& required_encryptor() const;
  bool should_encrypt_metadata_field(std::string_view metadata_key) const;
  template <class Transform>
  boost::json::object transform_metadata_dict(const boost::json::object& metadata, const Transform& transform,
                                              const std::string& parent_key) const;
  boost::json::object encrypt_metadata_dict(const boost::json::object& metadata) const;
  boost::json::object decrypt_metadata_dict(const boost::json::object& metadata) const;
  template <bool Encrypt>
  Chunk transform_single_chunk(const Chunk& chunk) const;

  std::shared_ptr<encryptor::BaseEncryptor> encryptor_;
  std::set<std::string> encrypted_fields_;
  std::shared_ptr<tavlo_core::Logger> logger_;
};

// encrypt_chunks when `encryption` is given and enabled, else `chunks` unchanged.
std::vector<Chunk> encrypt_chunks_if_enabled(const std::shared_ptr<EncryptionCapability>& encryption,
                                             std::vector<Chunk> chunks);
// decrypt_chunks when `encryption` is given and enabled, else `chunks` unchanged.
std::vector<Chunk> decrypt_chunks_if_enabled(const std::shared_ptr<EncryptionCapability>& encryption,
                                             std::vector<Chunk> chunks);
// encrypt_update_values (content field "content") when enabled, else the values unchanged.
boost::json::object encrypt_update_values_if_enabled(const std::shared_ptr<EncryptionCapability>& encryption,
                                                     boost::json::object update_values);

}  // namespace tavlo_datastore::core::capabilities
