#pragma once
// The key matchers of the hybrid caches: ExactKeyMatcher, FuzzyKeyMatcher and
// SemanticKeyMatcher (built with the elasticsearch component). The contract
// BaseKeyMatcher is used from key_matcher/key_matcher.hpp.

#include "tavlo_datastore/build_config.hpp"
#include "tavlo_datastore/cache/hybrid_cache/key_matcher/exact_key_matcher.hpp"
#include "tavlo_datastore/cache/hybrid_cache/key_matcher/fuzzy_key_matcher.hpp"
#if TAVLO_WITH_ELASTICSEARCH
#include "tavlo_datastore/cache/hybrid_cache/key_matcher/semantic_key_matcher.hpp"
#endif

namespace tavlo_datastore::cache::hybrid_cache::key_matcher {
// Exported: ExactKeyMatcher, FuzzyKeyMatcher, SemanticKeyMatcher (in this order).
}  // namespace tavlo_datastore::cache::hybrid_cache::key_matcher
