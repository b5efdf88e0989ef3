/*
 * Implements envelope encryption through a key service. encrypt refuses non-UTF-8 text, asks the
 * service for a fresh data key and its wrapped form, encrypts the value with AES-GCM under the
 * plain key and packs both texts into a JSON envelope. decrypt reverses this: it decodes the
 * envelope, checks its shape and members, has the service unwrap the key, then decrypts. A
 * KeyWiper wipes the plain key however either call ends, and shape errors copy Python's messages.
 */
#include "tavlo_datastore/encryptor/kms_encryptor.hpp"

#include <openssl/crypto.h>

#include <boost/json/object.hpp>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/encryptor/aes_gcm_encryptor.hpp"
#include "tavlo_datastore/encryptor/codec.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::encryptor {
namespace {

// Wipes a data key when the call ends, however it ends.
struct KeyWiper {
  // A reference, not a copy, so the cleanse reaches the very buffer the AES-GCM encryptor was
  // built from.
  kms::Bytes& key;
  ~KeyWiper() {
    if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
  }
};

// An absent member raises KeyError with the Python repr of its name, for example
// "'encrypted_dek'", and no default is used.
const boost::json::value& required(const boost::json::object& envelope, std::string_view name) {
  const boost::json::value* v = envelope.if_contains(name);
  if (v == nullptr) throw tavlo_core::KeyError(internal::py_repr(name));
  return *v;
}

// A null service stands for None: using it fails with a type error instead of
// dereferencing nothing.
kms::BaseKeyManagementService& service(const std::shared_ptr<kms::BaseKeyManagementService>& kms,
                                       const char* operation) {
  if (!kms) throw tavlo_core::TypeError(std::string("'NoneType' object has no attribute '") + operation + "'");
  return *kms;
}

}  // namespace

KmsEncryptor::KmsEncryptor(std::shared_ptr<kms::BaseKeyManagementService> kms) : kms_(std::move(kms)) {}

std::string KmsEncryptor::encrypt(std::string_view plaintext) {
  // Refused before a data key is asked for, with the AES-GCM encryptor's error.
  if (!codec::is_utf8(plaintext)) throw tavlo_core::ValueError(std::string(PLAINTEXT_NOT_UTF8_MESSAGE));
  // dek is the plain data key and encrypted_dek its wrapped form, which is stored as it came from
  // the service.
  auto [dek, encrypted_dek] = service(kms_, "get_dek").get_dek();
  // Declared after dek, so it is destroyed first and cleanses the key while the buffer still
  // lives, even when AES-GCM throws.
  KeyWiper wipe{dek};
  AESGCMEncryptor aes(dek);
  std::string encrypted_data = aes.encrypt(plaintext);
  boost::json::object envelope;
  // boost::json::object keeps insertion order, so "encrypted_data" comes before "encrypted_dek" in
  // the encoded text.
  envelope.emplace("encrypted_data", std::move(encrypted_data));
  envelope.emplace("encrypted_dek", std::move(encrypted_dek));
  return codec::encode_json_envelope(envelope);
}

std::string KmsEncryptor::decrypt(std::string_view ciphertext) {
  const boost::json::value parsed = codec::decode_json_envelope(ciphertext);
  const boost::json::object* envelope = parsed.if_object();
  // Valid JSON that is not an object, such as a list, fails as Python subscripting would.
  if (envelope == nullptr) {
    throw tavlo_core::TypeError("'" + std::string(internal::py_type_name(parsed)) +
                                "' object is not subscriptable");
  }
  // Looked up before "encrypted_dek", so an envelope missing both reports "'encrypted_data'".
  const boost::json::value& encrypted_data = required(*envelope, "encrypted_data");
  const boost::json::value& encrypted_dek = required(*envelope, "encrypted_dek");
  // A non-text key fails here, before any request to the service.
  const auto* dek_text = encrypted_dek.if_string();
  if (dek_text == nullptr) {
    throw tavlo_core::TypeError("'" + std::string(internal::py_type_name(encrypted_dek)) +
                                "' object has no attribute 'encode'");
  }
  kms::Bytes dek = service(kms_, "decrypt").decrypt(kms::Bytes(dek_text->begin(), dek_text->end()));
  KeyWiper wipe{dek};
  AESGCMEncryptor aes(dek);
  // The data's type is checked only after the key has been unwrapped, so a non-text value still
  // costs one decrypt request.
  const auto* data_text = encrypted_data.if_string();
  if (data_text == nullptr) {
    throw tavlo_core::TypeError("argument should be a bytes-like object or ASCII string, not '" +
                                std::string(internal::py_type_name(encrypted_data)) + "'");
  }
  return aes.decrypt(std::string_view(data_text->data(), data_text->size()));
}

}  // namespace tavlo_datastore::encryptor
