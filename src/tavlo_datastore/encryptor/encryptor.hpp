#pragma once
// The encryptor contract: one text in, one encrypted text out, and back.
//
// Implementations must allow concurrent calls of both operations from several
// threads: the field encryption of the stores takes no lock.

#include <string>
#include <string_view>

namespace tavlo_datastore::encryptor {

class BaseEncryptor {
 public:
  virtual ~BaseEncryptor() = default;

  // Returns the encrypted form of `plaintext`.
  // The base body raises DatastoreNotImplementedError with its default message.
  virtual std::string encrypt(std::string_view plaintext) = 0;
  // Returns the plaintext of an encrypted form made by an encryptor of the same
  // kind and key. The base body raises DatastoreNotImplementedError.
  virtual std::string decrypt(std::string_view ciphertext) = 0;

 protected:
  BaseEncryptor() = default;
  BaseEncryptor(const BaseEncryptor&) = default;
  BaseEncryptor& operator=(const BaseEncryptor&) = default;
};

}  // namespace tavlo_datastore::encryptor
