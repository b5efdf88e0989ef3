#pragma once
// Envelope encryption through a key management service: every value is
// encrypted with AES-GCM under a fresh data key, stored beside the data key
// wrapped by the service.
//
// Stored form (the "KMS envelope"): standard Base64 of the UTF-8 bytes of the
// JSON text {"encrypted_data": <AES-GCM encrypted value>, "encrypted_dek":
// <wrapped key text>} in Python's default json.dumps layout.

#include <memory>
#include <string>
#include <string_view>

#include "tavlo_datastore/encryptor/encryptor.hpp"
#include "tavlo_datastore/kms/kms.hpp"

namespace tavlo_datastore::encryptor {

class KmsEncryptor : public BaseEncryptor {
 public:
  // Stores the service; no check and no request. A null service fails at use
  // with tavlo_core::TypeError.
  explicit KmsEncryptor(std::shared_ptr<kms::BaseKeyManagementService> kms);

  // The service; owned by the caller.
  const std::shared_ptr<kms::BaseKeyManagementService>& kms() const noexcept { return kms_; }

  // One get_dek request; the plain data key lives only for the call.
  std::string encrypt(std::string_view plaintext) override;
  // One decrypt request to unwrap the stored key. A missing member raises
  // tavlo_core::KeyError naming it ("'encrypted_data'" first, then
  // "'encrypted_dek'") before the service is called. Errors of the service, of
  // AES-GCM and of decoding pass unchanged.
  std::string decrypt(std::string_view ciphertext) override;

 private:
  std::shared_ptr<kms::BaseKeyManagementService> kms_;
};

}  // namespace tavlo_datastore::encryptor
