#pragma once
// A bounded map of per-entry asynchronous locks, the least recently used first.
//
// get() gives the lock of an identifier, making it when missing and moving it to the
// most recently used place. When the map is full, the least recently used locks that
// nobody holds a reference to are dropped first; a lock that a caller still holds (or
// is about to take) is never dropped, so two callers of one identifier always share
// one lock. The map may therefore exceed its bound while that many locks are in use.
// erase() and clear() drop locks whatever their state: a holder keeps its lock, and the
// next get() of that identifier makes a new one.
//
// Thread-safe; no operation waits on anything.

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavlo_core/async.hpp"

namespace tavlo_datastore::cache {

class LockMap {
 public:
  explicit LockMap(std::size_t max_locks) : max_locks_(max_locks) {}

  std::shared_ptr<tavlo_core::AsyncMutex> get(const std::string& id);
  void erase(const std::string& id);
  void clear();
  // The identifiers kept, least recently used first.
  std::vector<std::string> ids() const;
  std::size_t max_locks() const noexcept { return max_locks_; }

 private:
  using Entry = std::pair<std::string, std::shared_ptr<tavlo_core::AsyncMutex>>;

  std::size_t max_locks_;
  mutable std::mutex mutex_;
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace tavlo_datastore::cache
