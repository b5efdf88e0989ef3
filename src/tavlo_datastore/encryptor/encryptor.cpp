/*
 * Default bodies of the encryptor contract. Both throw DatastoreNotImplementedError and run only
 * when an override calls them explicitly.
 */
#include "tavlo_datastore/encryptor/encryptor.hpp"

#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::encryptor {

std::string BaseEncryptor::encrypt(std::string_view /*plaintext*/) { throw DatastoreNotImplementedError(); }

std::string BaseEncryptor::decrypt(std::string_view /*ciphertext*/) { throw DatastoreNotImplementedError(); }

}  // namespace tavlo_datastore::encryptor
