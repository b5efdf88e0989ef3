#pragma once
// ExactKeyMatcher: a requested key matches only itself. The default matcher of the
// hybrid caches; `requires_all_keys()` is false, so a cache reads the requested key
// directly and never calls `retrieve`.

#include "tavlo_datastore/cache/hybrid_cache/key_matcher/key_matcher.hpp"

namespace tavlo_datastore::cache::hybrid_cache::key_matcher {

class ExactKeyMatcher : public BaseKeyMatcher {
 public:
  ExactKeyMatcher() = default;

  bool requires_all_keys() const noexcept override { return false; }

  // store, delete_ and clear keep nothing and do nothing.
  Task<void> store(std::string key) override;
  // `key` when it is among `cached_keys` (whole-text, case-sensitive), else none.
  Task<std::optional<std::string>> retrieve(std::string key, KeySet cached_keys) override;
  Task<void> delete_(KeyOrKeys key) override;
  Task<void> clear() override;
};

}  // namespace tavlo_datastore::cache::hybrid_cache::key_matcher
