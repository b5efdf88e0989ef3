#pragma once
// The key management service contract: a key-encryption key that never leaves the
// service, data keys generated and wrapped under it, and short byte strings
// encrypted and decrypted under it. All operations are blocking.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavlo_datastore::kms {

// Raw bytes.
using Bytes = std::vector<std::uint8_t>;

class BaseKeyManagementService {
 public:
  virtual ~BaseKeyManagementService() = default;

  // A data key (plain bytes) and the same key wrapped under the key-encryption key
  // (text).
  virtual std::pair<Bytes, std::string> get_dek() = 0;
  // The data key unwrapped from the UTF-8 bytes of a wrapped key.
  virtual Bytes decrypt_dek(const Bytes& encrypted_dek) = 0;
  // `plaintext` encrypted under the key-encryption key.
  virtual Bytes encrypt(const Bytes& plaintext) = 0;
  // What encrypt encrypted, or the data key when given a wrapped key.
  virtual Bytes decrypt(const Bytes& ciphertext) = 0;
  // Each base body raises DatastoreNotImplementedError with its default message.

 protected:
  BaseKeyManagementService() = default;
};

}  // namespace tavlo_datastore::kms
