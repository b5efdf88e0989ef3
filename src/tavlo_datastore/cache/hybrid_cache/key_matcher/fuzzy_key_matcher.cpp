/*
 * Picks the held key nearest to a requested one by Levenshtein distance over code points, within a
 * bound set by a ratio of the requested key's length.
 */
#include "tavlo_datastore/cache/hybrid_cache/key_matcher/fuzzy_key_matcher.hpp"

#include <cmath>
#include <limits>

#include "tavlo_core/packages.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/unicode.hpp"
#include "tavlo_datastore/utils/fuzzy.hpp"

namespace tavlo_datastore::cache::hybrid_cache::key_matcher {

namespace {

// The library's own edit distance (utils/fuzzy) is always compiled in.
[[maybe_unused]] const bool levenshtein_registered = (tavlo_core::register_component("levenshtein"), true);

}  // namespace

void check_max_distance_ratio(double ratio) {
  // Written as a negated range test, so NaN is refused too.
  if (!(ratio >= 0.0 && ratio <= 1.0)) {
    throw DatastoreValueError("Fuzzy distance ratio must be between 0 and 1. Correct the value and retry.");
  }
}

std::optional<std::string> nearest_key_within_ratio(const std::string& key, const KeySet& cached_keys,
                                                    double max_distance_ratio) {
  tavlo_core::check_optional_packages({"levenshtein"}, "distance");
  const std::u32string wanted = internal::utf8_to_u32(key);
  // Only a distance within the bound can be answered, and only a strictly smaller one
  // replaces the best so far: both cut the banded computation short.
  const double bound = max_distance_ratio * static_cast<double>(wanted.size());
  // For example, ratio 0.3 and a key of 5 code points give a bound of 1.5, which floors to 1 edit.
  // An empty key allows only exact matches.
  const auto bound_edits = static_cast<std::size_t>(std::floor(bound));
  const std::string* best = nullptr;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  for (const auto& held : cached_keys) {
    if (held == key) return held;
    std::size_t limit = bound_edits;
    // best_distance is at least 1 here, because a distance of 0 has already returned. So after a
    // best at distance 1, the limit drops to 0.
    if (best != nullptr) limit = std::min(limit, best_distance - 1);
    const std::u32string candidate = internal::utf8_to_u32(held);
    auto distance = utils::levenshtein_distance_within(std::u32string_view(wanted), std::u32string_view(candidate), limit);
    // A candidate with no distance within the limit is skipped.
    if (!distance) continue;
    if (*distance == 0) return held;  // equal code points from different bytes (invalid UTF-8)
    // Only a strictly smaller distance replaces the best, so among ties the first one iterated is
    // kept.
    if (best == nullptr || *distance < best_distance) {
      best = &held;
      best_distance = *distance;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

FuzzyKeyMatcher::FuzzyKeyMatcher(double max_distance_ratio) : max_distance_ratio_(max_distance_ratio) {
  // The ratio is checked after the member is set, so an out-of-range value raises from the
  // constructor.
  check_max_distance_ratio(max_distance_ratio);
}

Task<void> FuzzyKeyMatcher::store(std::string) { co_return; }

Task<std::optional<std::string>> FuzzyKeyMatcher::retrieve(std::string key, KeySet cached_keys) {
  co_return nearest_key_within_ratio(key, cached_keys, max_distance_ratio_);
}

Task<void> FuzzyKeyMatcher::delete_(KeyOrKeys) { co_return; }

Task<void> FuzzyKeyMatcher::clear() { co_return; }

}  // namespace tavlo_datastore::cache::hybrid_cache::key_matcher
