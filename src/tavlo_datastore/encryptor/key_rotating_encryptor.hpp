#pragma once
// An encryptor over a key ring: encrypts under the active key and names that key
// in the stored value, so values stay readable after the active key changes.
//
// Stored form (the "key-rotation envelope"): standard Base64 of the UTF-8 bytes
// of the JSON text {"key_id": <id>, "data": <inner encryptor's output>} in
// Python's default json.dumps layout (", " and ": " separators, ASCII only with
// \uXXXX escapes).

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "tavlo_datastore/encryptor/encryptor.hpp"
#include "tavlo_datastore/encryptor/key_ring/key_ring.hpp"

namespace tavlo_datastore::encryptor {

class KeyRotatingEncryptor : public BaseEncryptor {
 public:
  // Makes no check: an active key id missing from the ring shows at the first
  // encrypt. A null ring, or a null encryptor in it, fails at use with
  // tavlo_core::TypeError.
  KeyRotatingEncryptor(std::shared_ptr<key_ring::BaseKeyRing> key_ring, std::string active_key_id);

  // The ring; owned by the caller together with its encryptors.
  const std::shared_ptr<key_ring::BaseKeyRing>& key_ring() const noexcept { return key_ring_; }

  std::string active_key_id() const;
  // Makes `value` the active key id after checking that the ring holds it. An id
  // the ring does not hold raises tavlo_core::KeyError "Key with ID '{value}' does
  // not exist. Check the name or id and retry." (the ring's error nested as its
  // cause, see std::rethrow_if_nested) and leaves the active id unchanged.
  void set_active_key_id(std::string value);

  // The key-rotation envelope of `plaintext` encrypted under the active key.
  std::string encrypt(std::string_view plaintext) override;
  // The plaintext of an envelope, decrypted with the key the envelope names (not
  // the active key). An envelope whose "key_id" or "data" is missing or empty in
  // Python's truth sense raises DatastoreValueError "Invalid ciphertext format:
  // missing key_id or data. Provide the missing value and retry.". Errors of the
  // decoders, the ring and the inner encryptor pass unchanged.
  std::string decrypt(std::string_view ciphertext) override;

 private:
  std::shared_ptr<key_ring::BaseKeyRing> key_ring_;
  mutable std::mutex lock_;  // guards active_key_id_ only
  std::string active_key_id_;
};

}  // namespace tavlo_datastore::encryptor
