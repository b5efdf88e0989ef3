#pragma once
// The key ring contract: encryptors kept under key identifiers.

#include <memory>
#include <string>

#include "tavlo_datastore/encryptor/encryptor.hpp"

namespace tavlo_datastore::encryptor::key_ring {

class BaseKeyRing {
 public:
  virtual ~BaseKeyRing() = default;

  // Returns the very encryptor stored under `key_id`. An id the ring does not hold
  // must be reported with a tavlo_core::KeyError: the key-rotating encryptor
  // relies on that kind.
  virtual std::shared_ptr<BaseEncryptor> get(const std::string& key_id) = 0;
  virtual void add(const std::string& key_id, std::shared_ptr<BaseEncryptor> encryptor) = 0;
  virtual void remove(const std::string& key_id) = 0;
  // Each base body raises DatastoreNotImplementedError with its default message.

 protected:
  BaseKeyRing() = default;
};

}  // namespace tavlo_datastore::encryptor::key_ring
