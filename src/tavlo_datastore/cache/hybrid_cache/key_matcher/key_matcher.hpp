#pragma once
// BaseKeyMatcher: which stored key answers a key a hybrid cache is asked for.
//
// A hybrid cache holds one matcher and tells it of every store, delete and clear
// before its own storage step. On a lookup it reads `requires_all_keys()`: when false
// it reads the requested key directly; when true it lists all its keys and reads the
// key `retrieve` answers (none: a miss). `retrieve` answers none or a member of
// `cached_keys`, never a key the cache does not hold.

#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "tavlo_core/async.hpp"

namespace tavlo_datastore::cache::hybrid_cache::key_matcher {

using tavlo_core::Task;

// One key or a list of keys, passed on as the caller gave it.
using KeyOrKeys = std::variant<std::string, std::vector<std::string>>;
// The keys a cache holds.
using KeySet = std::unordered_set<std::string>;

// The keys of a KeyOrKeys as a list (a single key as a list of one).
std::vector<std::string> key_list(const KeyOrKeys& key);

class BaseKeyMatcher {
 public:
  virtual ~BaseKeyMatcher() = default;

  // Whether `retrieve` needs every key the cache holds; true unless a matcher decides
  // from the requested key alone.
  virtual bool requires_all_keys() const noexcept { return true; }

  // Each body here raises DatastoreNotImplementedError with its default message; every
  // concrete matcher overrides all four.
  virtual Task<void> store(std::string key) = 0;
  virtual Task<std::optional<std::string>> retrieve(std::string key, KeySet cached_keys) = 0;
  virtual Task<void> delete_(KeyOrKeys key) = 0;
  virtual Task<void> clear() = 0;

 protected:
  BaseKeyMatcher() = default;
};

}  // namespace tavlo_datastore::cache::hybrid_cache::key_matcher
