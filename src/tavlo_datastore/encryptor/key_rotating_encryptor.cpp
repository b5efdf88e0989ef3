/*
 * Wraps encryptors held in a key ring and records which key was used. encrypt reads the active id
 * under lock_, fetches that encryptor from the ring, and stores its output beside the id in a JSON
 * object, Base64-encoded by codec. decrypt peels these layers back, checks the object's fields
 * with Python-style errors, and passes the inner data to the encryptor named by the stored key_id.
 * Values written under an earlier active key therefore still decrypt as long as the ring keeps
 * that key.
 */
#include "tavlo_datastore/encryptor/key_rotating_encryptor.hpp"

#include <exception>

#include <boost/json/object.hpp>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/encryptor/codec.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::encryptor {
namespace {

// Read in place of an absent field, so a missing field and a falsy one go through the same check
// below.
const boost::json::value kNull{};

std::string missing_key_message(const std::string& key_id) {
  return "Key with ID '" + key_id + "' does not exist. Check the name or id and retry.";
}

// A null ring or a null encryptor in the ring stands for None: calling it fails
// with a type error instead of dereferencing nothing.
template <class T>
T& present(const std::shared_ptr<T>& p, const char* operation) {
  if (!p) throw tavlo_core::TypeError(std::string("'NoneType' object has no attribute '") + operation + "'");
  return *p;
}

}  // namespace

KeyRotatingEncryptor::KeyRotatingEncryptor(std::shared_ptr<key_ring::BaseKeyRing> key_ring,
                                           std::string active_key_id)
    : key_ring_(std::move(key_ring)), active_key_id_(std::move(active_key_id)) {}

std::string KeyRotatingEncryptor::active_key_id() const {
  std::lock_guard lock(lock_);
  return active_key_id_;
}

void KeyRotatingEncryptor::set_active_key_id(std::string value) {
  // The ring's KeyError is nested inside one that carries the standard message. The ring lookup
  // runs outside lock_, which guards only the assignment.
  try {
    (void)present(key_ring_, "get").get(value);  // only a check, made before the lock is taken
  } catch (const tavlo_core::KeyError&) {
    std::throw_with_nested(tavlo_core::KeyError(missing_key_message(value)));
  }
  std::lock_guard lock(lock_);
  active_key_id_ = std::move(value);
}

std::string KeyRotatingEncryptor::encrypt(std::string_view plaintext) {
  // Read once, so the envelope names the same key that encrypted the data even if the active id
  // changes in the meantime.
  const std::string key_id = active_key_id();
  const std::shared_ptr<BaseEncryptor> inner = present(key_ring_, "get").get(key_id);
  std::string data = present(inner, "encrypt").encrypt(plaintext);
  boost::json::object envelope;
  envelope.emplace("key_id", key_id);
  envelope.emplace("data", std::move(data));
  return codec::encode_json_envelope(envelope);
}

std::string KeyRotatingEncryptor::decrypt(std::string_view ciphertext) {
  const boost::json::value parsed = codec::decode_json_envelope(ciphertext);
  const boost::json::object* envelope = parsed.if_object();
  if (envelope == nullptr) {
    throw tavlo_core::TypeError("'" + std::string(internal::py_type_name(parsed)) +
                                "' object has no attribute 'get'");
  }
  const boost::json::value* key_id = envelope->if_contains("key_id");
  const boost::json::value* data = envelope->if_contains("data");
  if (key_id == nullptr) key_id = &kNull;
  if (data == nullptr) data = &kNull;
  // Any field that py_truthy rejects counts as missing, including an absent one.
  if (!internal::py_truthy(*key_id) || !internal::py_truthy(*data)) {
    throw DatastoreValueError("Invalid ciphertext format: missing key_id or data. Provide the missing value and retry.");
  }
  std::shared_ptr<BaseEncryptor> inner;
  // Only a string names a key. A failed lookup surfaces as the ring's own KeyError.
  if (const auto* id = key_id->if_string()) {
    inner = present(key_ring_, "get").get(std::string(*id));
  } else if (key_id->is_array() || key_id->is_object()) {
    throw tavlo_core::TypeError("unhashable type: '" + std::string(internal::py_type_name(*key_id)) + "'");
  } else {
    // Ids are texts: a number or boolean names no key of the ring.
    throw tavlo_core::KeyError(missing_key_message(internal::py_str(*key_id)));
  }
  // data is checked only after the key is found, so an unknown key id is reported first.
  const auto* text = data->if_string();
  if (text == nullptr) {
    throw tavlo_core::TypeError("argument should be a bytes-like object or ASCII string, not '" +
                                std::string(internal::py_type_name(*data)) + "'");
  }
  return present(inner, "decrypt").decrypt(std::string_view(text->data(), text->size()));
}

}  // namespace tavlo_datastore::encryptor
