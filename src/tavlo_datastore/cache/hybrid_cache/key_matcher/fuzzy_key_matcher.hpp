#pragma once
// FuzzyKeyMatcher: a requested key matches the nearest held key by Levenshtein
// distance (in code points, case-sensitive), when that distance is at most
// `max_distance_ratio` times the requested key's length. With the default 0.05 a key
// of up to 19 characters matches only itself, 20 to 39 characters allow one edit,
// 40 to 59 two, and so on. Of equally near keys the first one met wins. Meant for
// readable keys, not for digests.

#include "tavlo_datastore/cache/hybrid_cache/key_matcher/key_matcher.hpp"

namespace tavlo_datastore::cache::hybrid_cache::key_matcher {

inline constexpr double DEFAULT_MAX_DISTANCE_RATIO = 0.05;

// Refuses a ratio outside [0, 1] (NaN included) with DatastoreValueError "Fuzzy
// distance ratio must be between 0 and 1. Correct the value and retry."
void check_max_distance_ratio(double ratio);

// The edit-distance check of every lookup (the component "levenshtein" of the
// "distance" extra), then the held key answering `key`, or none.
std::optional<std::string> nearest_key_within_ratio(const std::string& key, const KeySet& cached_keys,
                                                    double max_distance_ratio);

class FuzzyKeyMatcher : public BaseKeyMatcher {
 public:
  explicit FuzzyKeyMatcher(double max_distance_ratio = DEFAULT_MAX_DISTANCE_RATIO);

  double max_distance_ratio() const noexcept { return max_distance_ratio_; }

  // store, delete_ and clear keep nothing and do nothing.
  Task<void> store(std::string key) override;
  Task<std::optional<std::string>> retrieve(std::string key, KeySet cached_keys) override;
  Task<void> delete_(KeyOrKeys key) override;
  Task<void> clear() override;

 private:
  double max_distance_ratio_;
};

}  // namespace tavlo_datastore::cache::hybrid_cache::key_matcher
