/*
 * Bodies of the pure virtual contract. Each of the four throws DatastoreNotImplementedError, so a
 * subclass that calls up to its base fails when called.
 */
#include "tavlo_datastore/kms/kms.hpp"

#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::kms {

std::pair<Bytes, std::string> BaseKeyManagementService::get_dek() { throw DatastoreNotImplementedError(); }

Bytes BaseKeyManagementService::decrypt_dek(const Bytes& /*encrypted_dek*/) {
  throw DatastoreNotImplementedError();
}

Bytes BaseKeyManagementService::encrypt(const Bytes& /*plaintext*/) { throw DatastoreNotImplementedError(); }

Bytes BaseKeyManagementService::decrypt(const Bytes& /*ciphertext*/) { throw DatastoreNotImplementedError(); }

}  // namespace tavlo_datastore::kms
