#pragma once
// A key ring that keeps its encryptors in a map in memory.

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "tavlo_datastore/encryptor/key_ring/key_ring.hpp"

namespace tavlo_datastore::encryptor::key_ring {

// Key id -> encryptor. The encryptors belong to the caller; the ring hands out
// the very objects put in.
using EncryptorMap = std::unordered_map<std::string, std::shared_ptr<BaseEncryptor>>;

class InMemoryKeyRing : public BaseKeyRing {
 public:
  // A map holding at least one entry becomes the ring's store itself (shared, not
  // copied: later changes through the ring or directly are seen on both sides).
  // No map, or an empty one, starts the ring with a new empty map of its own.
  //
  // The ring guards its own operations with a reader-writer lock, so add and
  // remove may run while other threads call get. Changes that the caller makes
  // directly to a shared map are not guarded by the ring.
  explicit InMemoryKeyRing(std::shared_ptr<EncryptorMap> encryptors = nullptr);

  // The map the ring works on.
  const std::shared_ptr<EncryptorMap>& encryptors() const noexcept { return encryptors_; }

  // tavlo_core::KeyError "Key with ID '{key_id}' does not exist. Check the name or
  // id and retry." when absent.
  std::shared_ptr<BaseEncryptor> get(const std::string& key_id) override;
  // tavlo_core::KeyError "Key with ID '{key_id}' already exists. Check the key and
  // retry." when present; never replaces an entry.
  void add(const std::string& key_id, std::shared_ptr<BaseEncryptor> encryptor) override;
  // The "does not exist" error of get when absent.
  void remove(const std::string& key_id) override;

 private:
  std::shared_ptr<EncryptorMap> encryptors_;
  mutable std::shared_mutex mutex_;
};

}  // namespace tavlo_datastore::encryptor::key_ring
