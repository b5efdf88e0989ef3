/*
 * Encrypts and decrypts configured chunk fields, with the encryptor as the only cipher. Chunk
 * transforms run through transform_single_chunk. It moves the content through encrypt_field or
 * decrypt_field, and it walks the metadata with transform_metadata_dict, which matches each leaf's
 * dotted path against the configured set. Before a value reaches the encryptor on the encrypt
 * side, checked_plaintext refuses it if it is not UTF-8; that refusal is turned into an
 * EncryptionError that names only the field. Update values follow the same rules through
 * encrypt_update_values. The embedding step only pairs plaintext chunks with their vectors.
 */
#include "tavlo_datastore/core/capabilities/encryption_capability.hpp"

#include <algorithm>
#include <exception>

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/encryptor/codec.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::core::capabilities {

namespace {

using constants::CHUNK_KEYS;

// Full name of the content field; it is compared with the configured set exactly as written.
const std::string kContentField(CHUNK_KEYS::CONTENT);
// The metadata key plus a dot; configured metadata names are this prefix followed by the dotted
// key path.
const std::string kMetadataPrefix = std::string(CHUNK_KEYS::METADATA) + ".";

// Per-direction text for transform_single_chunk's errors: class_name goes into the debug info, and
// advice ends the message.
struct Wording {
  std::string_view verb;              // "encrypt" / "decrypt"
  std::string_view class_name;        // error class
  std::string_view advice;            // tail of the message
};

// A configured value that is not UTF-8 text, found before it reaches the encryptor.
// Such bytes are no text: whatever an encryptor made of them, the decrypted value
// could never be given back as text. Carries the field name, never the value.
class NotUtf8Text : public tavlo_core::ValueError {
 public:
  // The message names the field and never includes the value, so errors and logs cannot leak
  // plaintext.
  explicit NotUtf8Text(std::string field)
      : tavlo_core::ValueError("The value of field '" + field + "' is not valid UTF-8 text."),
        field_(std::move(field)) {}
  const std::string& field() const noexcept { return field_; }

 private:
  std::string field_;
};

// The text to encrypt for the configured field `field`, refused when not UTF-8.
const std::string& checked_plaintext(const std::string& text, const std::string& field) {
  // Only the encrypt side calls this. Bytes that fail here never reach the encryptor.
  if (!encryptor::codec::is_utf8(text)) throw NotUtf8Text(field);
  return text;
}

// For target "for chunk c1" this gives "Failed to encrypt field 'content' for chunk c1: the value
// is not valid UTF-8 text. …".
std::string not_utf8_message(const std::string& field, std::string_view target) {
  return "Failed to encrypt field '" + field + "' " + std::string(target) +
         ": the value is not valid UTF-8 text. Correct the value and retry.";
}

constexpr Wording kEncrypting{"encrypt", "EncryptionError", ". Check the encryption key and configuration, then retry."};
constexpr Wording kDecrypting{"decrypt", "DecryptionError",
                              ". Check that the encryption key matches the one used to encrypt the data, then "
                              "retry."};

}  // namespace

// The constructor does not check the encryptor; a null one is refused only when a field is
// actually transformed (required_encryptor). Bad names throw DatastoreValueError before the object
// exists.
EncryptionCapability::EncryptionCapability(std::shared_ptr<encryptor::BaseEncryptor> encryptor,
                                           std::optional<std::set<std::string>> encrypted_fields)
    : encryptor_(std::move(encryptor)),
      encrypted_fields_(encrypted_fields ? std::move(*encrypted_fields) : std::set<std::string>{}),
      logger_(tavlo_core::LoggerManager().get_logger("EncryptionCapability")) {
  validate_field_names(encrypted_fields_);
}

// Examples: "content" is accepted. "metadata.a.b" is accepted. "metadata" fails the prefix test,
// "metadata." leaves an empty path, and "metadata.a..b" contains an empty key.
bool EncryptionCapability::is_valid_field_name(std::string_view name) {
  if (name == kContentField) return true;
  if (!name.starts_with(kMetadataPrefix)) return false;
  const std::string_view path = name.substr(kMetadataPrefix.size());
  // Non-empty keys: no empty path, no leading, trailing or doubled dot.
  return !path.empty() && !path.starts_with('.') && !path.ends_with('.') && path.find("..") == std::string_view::npos;
}

// Duplicates are dropped with a linear search that keeps the first occurrence, so ["x", "x", "y"]
// lists the repr of x and then of y. The function always throws.
void EncryptionCapability::refuse_field_names(const std::vector<std::string_view>& names) {
  std::vector<std::string_view> unique;
  std::string listed;
  for (const auto name : names) {
    if (std::find(unique.begin(), unique.end(), name) != unique.end()) continue;
    unique.push_back(name);
    if (!listed.empty()) listed += ", ";
    listed += internal::py_repr(name);
  }
  throw DatastoreValueError("Unsupported encrypted field names: " + listed +
                            ". A field name is \"content\" or \"metadata.\" followed by a key path, e.g. "
                            "\"metadata.owner.email\". Correct the value and retry.");
}

std::string EncryptionCapability::encrypt_field(std::string_view value) const {
  return required_encryptor().encrypt(value);
}

std::string EncryptionCapability::decrypt_field(std::string_view value) const {
  return required_encryptor().decrypt(value);
}

// Both encrypt_field and decrypt_field go through here, so every encryptor call shares this check.
encryptor::BaseEncryptor& EncryptionCapability::required_encryptor() const {
  // Built without an encryptor: fail like any encryptor failure instead of crashing.
  if (!encryptor_) throw DatastoreValueError("Encryptor cannot be None. Correct the value and retry.");
  return *encryptor_;
}

// Builds prefix + key so that metadata key "owner.email" is looked up as the configured name with
// the prefix. The reserve avoids regrowing the string while it is built.
bool EncryptionCapability::should_encrypt_metadata_field(std::string_view metadata_key) const {
  std::string name;
  name.reserve(kMetadataPrefix.size() + metadata_key.size());
  name.append(kMetadataPrefix).append(metadata_key);
  return encrypted_fields_.contains(name);
}

template <class Transform>
boost::json::object EncryptionCapability::transform_metadata_dict(const boost::json::object& metadata,
                                                                  const Transform& transform,
                                                                  const std::string& parent_key) const {
  // Nothing can match, so the copy is returned unchanged without walking the tree.
  if (metadata.empty() || encrypted_fields_.empty()) return metadata;
  boost::json::object out(metadata.size());
  for (const auto& entry : metadata) {
    // Dotted path from the metadata root: "email" inside "owner" becomes "owner.email".
    std::string path = parent_key.empty() ? std::string(entry.key()) : parent_key + "." + std::string(entry.key());
    const auto& value = entry.value();
    // Maps are always recursed into and never transformed themselves, so a configured name that
    // points at a map changes nothing.
    if (const auto* nested = value.if_object()) {
      out.emplace(entry.key(), transform_metadata_dict(*nested, transform, path));
    } else if (!value.is_null() && should_encrypt_metadata_field(path)) {
      // Null values are skipped above. Other leaves, including numbers, booleans and lists, are
      // turned into their Python text form before transform is applied.
      out.emplace(entry.key(), transform(path, internal::py_str(value)));
    } else {
      out.emplace(entry.key(), value);
    }
  }
  return out;
}

boost::json::object EncryptionCapability::encrypt_metadata_dict(const boost::json::object& metadata) const {
  return transform_metadata_dict(
      metadata,
      [this](const std::string& path, const std::string& v) {
        // Prefixing the path lets a UTF-8 refusal name the full field, for example
        // "metadata.owner.email".
        return encrypt_field(checked_plaintext(v, kMetadataPrefix + path));
      },
      "");
}

boost::json::object EncryptionCapability::decrypt_metadata_dict(const boost::json::object& metadata) const {
  // Decryption applies no UTF-8 check; the path argument is not used.
  return transform_metadata_dict(
      metadata, [this](const std::string&, const std::string& v) { return decrypt_field(v); }, "");
}

template <bool Encrypt>
Chunk EncryptionCapability::transform_single_chunk(const Chunk& chunk) const {
  const Wording& w = Encrypt ? kEncrypting : kDecrypting;
  // fail reads std::current_exception, so it must only be called inside a catch handler. It logs
  // the cause and then always throws, with that cause chained.
  auto fail = [&](const std::string& message, std::string stage, std::optional<std::vector<std::string>> fields) {
    const auto cause = std::current_exception();
    const std::string original = tavlo_core::exception_message(cause);
    logger_->error("{} Cause: {}", message, original);
    DatastoreDebugInfo info;
    info.class_name = std::string(w.class_name);
    info.error_type = tavlo_core::exception_type_name(cause);
    info.original_message = original;
    info.chunk_id = chunk.id;
    info.stage = std::move(stage);
    info.fields = std::move(fields);
    ErrorInit init{.message = message, .debug_info = info.to_object(), .cause = cause};
    // The exception type is chosen at compile time from the direction.
    if constexpr (Encrypt) {
      throw EncryptionError(std::move(init));
    } else {
      throw DecryptionError(std::move(init));
    }
  };

  const std::string for_chunk = "for chunk " + chunk.id;
  // The copy stays unchanged when "content" is not configured.
  std::string content = chunk.content;
  if (encrypted_fields_.contains(kContentField)) {
    try {
      content = Encrypt ? encrypt_field(checked_plaintext(content, kContentField)) : decrypt_field(content);
    } catch (const NotUtf8Text& e) {
      fail(not_utf8_message(e.field(), for_chunk), "content", std::nullopt);
    } catch (...) {
      fail("Failed to " + std::string(w.verb) + " content field for chunk " + chunk.id + std::string(w.advice),
           "content", std::nullopt);
    }
  }
  boost::json::object metadata;
  try {
    metadata = Encrypt ? encrypt_metadata_dict(chunk.metadata) : decrypt_metadata_dict(chunk.metadata);
  } catch (const NotUtf8Text& e) {
    fail(not_utf8_message(e.field(), for_chunk), "metadata", std::vector<std::string>{e.field()});
  } catch (...) {
    // Only top-level metadata keys whose own prefixed name is configured are collected. For
    // example, metadata {"email": …} with "metadata.email" configured gives " (fields: email)".
    std::vector<std::string> failed_fields;
    for (const auto& entry : chunk.metadata) {
      if (should_encrypt_metadata_field(entry.key())) failed_fields.emplace_back(entry.key());
    }
    std::string field_info;
    if (!failed_fields.empty()) {
      field_info = " (fields: ";
      for (std::size_t i = 0; i < failed_fields.size(); ++i) {
        if (i) field_info += ", ";
        field_info += failed_fields[i];
      }
      field_info += ")";
    }
    fail("Failed to " + std::string(w.verb) + " metadata for chunk " + chunk.id + field_info + std::string(w.advice),
         "metadata", std::move(failed_fields));
  }
  // Encrypted copies drop the score; decrypted copies keep it.
  Chunk out{.id = chunk.id, .content = std::move(content), .metadata = std::move(metadata), .score = std::nullopt};
  if constexpr (!Encrypt) out.score = chunk.score;
  return out;
}

std::vector<Chunk> EncryptionCapability::encrypt_chunks(std::vector<Chunk> chunks) const {
  // When disabled, the input vector is returned as it was. Otherwise the first chunk that fails
  // throws, and no chunks are returned.
  if (!is_enabled()) return chunks;
  std::vector<Chunk> out;
  out.reserve(chunks.size());
  for (const auto& chunk : chunks) out.push_back(transform_single_chunk<true>(chunk));
  if (!out.empty()) logger_->debug("Encrypted {} chunks.", out.size());
  return out;
}

std::vector<Chunk> EncryptionCapability::decrypt_chunks(std::vector<Chunk> chunks) const {
  // Same flow as encrypt_chunks in the decrypt direction.
  if (!is_enabled()) return chunks;
  std::vector<Chunk> out;
  out.reserve(chunks.size());
  for (const auto& chunk : chunks) out.push_back(transform_single_chunk<false>(chunk));
  if (!out.empty()) logger_->debug("Decrypted {} chunks.", out.size());
  return out;
}

Task<std::vector<ChunkVector>> EncryptionCapability::encrypt_embedded_chunks(
    std::vector<Chunk> chunks, std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker) const {
  // Empty input returns before the invoker check, so a null invoker is accepted here. A disabled
  // capability also returns before that check.
  if (chunks.empty()) co_return std::vector<ChunkVector>{};
  if (!is_enabled()) {
    logger_->debug("Encryption is disabled, skipping plaintext embedding preparation.");
    co_return std::vector<ChunkVector>{};
  }
  if (!em_invoker) throw DatastoreValueError(std::string(EM_INVOKER_REQUIRED_MESSAGE));
  std::vector<std::string> texts;
  texts.reserve(chunks.size());
  // Only the plaintext content is embedded; ids and metadata are not sent to the invoker.
  for (const auto& chunk : chunks) texts.push_back(chunk.content);
  auto embeddings = co_await em_invoker->invoke(std::move(texts));
  if (embeddings.size() != chunks.size()) {
    throw DatastoreRuntimeError("Failed to generate embeddings: expected " + std::to_string(chunks.size()) +
                                ", got " + std::to_string(embeddings.size()) +
                                ". Check the embedding model invoker and retry.");
  }
  std::vector<ChunkVector> pairs;
  pairs.reserve(chunks.size());
  // Embeddings are matched to chunks by index. The size check above ensures every index exists in
  // both vectors.
  for (std::size_t i = 0; i < chunks.size(); ++i) pairs.emplace_back(std::move(chunks[i]), std::move(embeddings[i]));
  co_return pairs;
}

boost::json::object EncryptionCapability::encrypt_update_values(const boost::json::object& update_values,
                                                                std::string_view content_field_name) const {
  // The caller's object is copied, so it is never modified.
  boost::json::object result = update_values;
  auto move_content = [&](auto&& convert) {
    // as_const selects the non-mutating lookup. The value is copied on the next line because
    // stable_erase invalidates found.
    const auto* found = std::as_const(result).if_contains(CHUNK_KEYS::CONTENT);
    if (!found) return;
    boost::json::value value = *found;
    result.stable_erase(CHUNK_KEYS::CONTENT);
    // A null content means "no change": it is passed on as it is, never turned into text.
    result.insert_or_assign(content_field_name, value.is_null() ? value : convert(value));
  };
  if (!is_enabled()) {
    // Even when disabled, "content" is still renamed to content_field_name, and its value is not
    // converted to text.
    move_content([](const boost::json::value& v) { return v; });
    return result;
  }
  const bool should_encrypt_content = encrypted_fields_.contains(kContentField);
  try {
    move_content([&](const boost::json::value& v) -> boost::json::value {
      std::string text = internal::py_str(v);
      // Content is always turned into text here; it is encrypted only when "content" is
      // configured.
      if (should_encrypt_content) text = encrypt_field(checked_plaintext(text, kContentField));
      return boost::json::value(std::move(text));
    });
    // Metadata is encrypted only when it is a JSON object; other values pass through untouched.
    if (auto* metadata = result.if_contains(CHUNK_KEYS::METADATA); metadata && metadata->is_object()) {
      *metadata = encrypt_metadata_dict(metadata->get_object());
    }
  } catch (const NotUtf8Text& e) {
    // The encryptor's own errors pass unchanged; this refusal is the capability's.
    DatastoreDebugInfo info;
    info.class_name = "EncryptionError";
    // The stage is derived from the field name: exactly "content" maps to stage "content", and any
    // other name maps to "metadata".
    info.stage = e.field() == kContentField ? "content" : "metadata";
    info.fields = std::vector<std::string>{e.field()};
    throw EncryptionError(ErrorInit{.message = not_utf8_message(e.field(), "in the update values"),
                                    .debug_info = info.to_object()});
  }
  return result;
}

std::vector<Chunk> encrypt_chunks_if_enabled(const std::shared_ptr<EncryptionCapability>& encryption,
                                             std::vector<Chunk> chunks) {
  // A null capability and a disabled one both return the chunks untouched.
  if (encryption && encryption->is_enabled()) return encryption->encrypt_chunks(std::move(chunks));
  return chunks;
}

std::vector<Chunk> decrypt_chunks_if_enabled(const std::shared_ptr<EncryptionCapability>& encryption,
                                             std::vector<Chunk> chunks) {
  if (encryption && encryption->is_enabled()) return encryption->decrypt_chunks(std::move(chunks));
  return chunks;
}

boost::json::object encrypt_update_values_if_enabled(const std::shared_ptr<EncryptionCapability>& encryption,
                                                     boost::json::object update_values) {
  // Always uses the default content field name "content".
  if (encryption && encryption->is_enabled()) return encryption->encrypt_update_values(update_values);
  return update_values;
}

}  // namespace tavlo_datastore::core::capabilities
