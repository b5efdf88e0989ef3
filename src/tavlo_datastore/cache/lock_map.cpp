/*
 * Implements the bounded, least-recently-used lock map. order_ is a list kept from least to most
 * recently used. index_ maps each identifier to its list node, and list iterators stay valid
 * across splices and other erasures. Every operation holds mutex_ for its whole body.
 */
#include "tavlo_datastore/cache/lock_map.hpp"

namespace tavlo_datastore::cache {

std::shared_ptr<tavlo_core::AsyncMutex> LockMap::get(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(id); it != index_.end()) {
    // splice moves the node to the back without copying or invalidating the iterator stored in
    // index_.
    order_.splice(order_.end(), order_, it->second);
    return it->second->second;
  }
  // Make room among the locks nobody uses (the map's reference is the only one).
  for (auto it = order_.begin(); order_.size() >= max_locks_ && it != order_.end();) {
    // A use count of 1 means only this map references the lock, so no caller can be waiting on it.
    if (it->second.use_count() == 1) {
      index_.erase(it->first);
      it = order_.erase(it);
    } else {
      ++it;
    }
  }
  auto mutex = std::make_shared<tavlo_core::AsyncMutex>();
  order_.emplace_back(id, mutex);
  index_.emplace(id, std::prev(order_.end()));
  return mutex;
}

void LockMap::erase(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (auto it = index_.find(id); it != index_.end()) {
    order_.erase(it->second);
    index_.erase(it);
  }
}

void LockMap::clear() {
  std::lock_guard lock(mutex_);
  index_.clear();
  order_.clear();
}

std::vector<std::string> LockMap::ids() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(order_.size());
  for (const auto& [id, mutex] : order_) out.push_back(id);
  return out;
}

}  // namespace tavlo_datastore::cache
