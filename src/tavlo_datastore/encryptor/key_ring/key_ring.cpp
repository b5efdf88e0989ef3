/*
 * Bodies of the pure virtual key ring operations. Each throws DatastoreNotImplementedError, so an
 * override that delegates to its base reports the operation as not implemented.
 */
#include "tavlo_datastore/encryptor/key_ring/key_ring.hpp"

#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::encryptor::key_ring {

std::shared_ptr<BaseEncryptor> BaseKeyRing::get(const std::string& /*key_id*/) {
  throw DatastoreNotImplementedError();
}

void BaseKeyRing::add(const std::string& /*key_id*/, std::shared_ptr<BaseEncryptor> /*encryptor*/) {
  throw DatastoreNotImplementedError();
}

void BaseKeyRing::remove(const std::string& /*key_id*/) { throw DatastoreNotImplementedError(); }

}  // namespace tavlo_datastore::encryptor::key_ring
