/*
 * Stores encryptors under string ids in a map guarded by mutex_. get takes a shared lock and may
 * run alongside other gets, while add and remove take the exclusive lock. Every absent id raises
 * the same KeyError text through missing().
 */
#include "tavlo_datastore/encryptor/key_ring/in_memory_key_ring.hpp"

#include <mutex>

#include "tavlo_core/exceptions.hpp"

namespace tavlo_datastore::encryptor::key_ring {
namespace {

[[noreturn]] void missing(const std::string& key_id) {
  throw tavlo_core::KeyError("Key with ID '" + key_id + "' does not exist. Check the name or id and retry.");
}

}  // namespace

// A non-empty map is adopted as it is. An empty or null one is replaced, so the ring never shares
// an empty map with the caller.
InMemoryKeyRing::InMemoryKeyRing(std::shared_ptr<EncryptorMap> encryptors)
    : encryptors_(encryptors && !encryptors->empty() ? std::move(encryptors)
                                                     : std::make_shared<EncryptorMap>()) {}

std::shared_ptr<BaseEncryptor> InMemoryKeyRing::get(const std::string& key_id) {
  std::shared_lock lock(mutex_);
  const auto it = encryptors_->find(key_id);
  if (it == encryptors_->end()) missing(key_id);
  return it->second;
}

void InMemoryKeyRing::add(const std::string& key_id, std::shared_ptr<BaseEncryptor> encryptor) {
  std::unique_lock lock(mutex_);
  if (encryptors_->contains(key_id)) {
    throw tavlo_core::KeyError("Key with ID '" + key_id + "' already exists. Check the key and retry.");
  }
  encryptors_->emplace(key_id, std::move(encryptor));
}

void InMemoryKeyRing::remove(const std::string& key_id) {
  std::unique_lock lock(mutex_);
  const auto it = encryptors_->find(key_id);
  if (it == encryptors_->end()) missing(key_id);
  encryptors_->erase(it);
}

}  // namespace tavlo_datastore::encryptor::key_ring
