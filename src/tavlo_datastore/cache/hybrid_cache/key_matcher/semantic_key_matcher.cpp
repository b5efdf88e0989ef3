/*
 * Implements the semantic matcher over an Elasticsearch vector store. create checks the store's
 * type and then the ratio. store adds one key chunk. retrieve takes the single top hit of a vector
 * query and accepts it only when its edit distance to the requested key is within the ratio and
 * the cache still holds it. delete_ and clear remove documents with an exact-terms query or a
 * match-all query, and each coroutine holds a shared_from_this while it is suspended.
 */
#include "tavlo_datastore/cache/hybrid_cache/key_matcher/semantic_key_matcher.hpp"

#include <cmath>

#include <boost/json.hpp>

#include "tavlo_core/packages.hpp"
#include "tavlo_datastore/data_store/_elastic_core/elastic_like_core.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/unicode.hpp"
#include "tavlo_datastore/net/elastic.hpp"
#include "tavlo_datastore/utils/fuzzy.hpp"
#include "tavlo_datastore/vector_data_store/elasticsearch_vector_data_store.hpp"

namespace tavlo_datastore::cache::hybrid_cache::key_matcher {

namespace json = boost::json;
namespace vds = tavlo_datastore::vector_data_store;

namespace {

// The exact form of a key document's key (see the header).
constexpr std::string_view KEY_FIELD = "original_key";
// The keyword sub-field keeps the key unanalysed, so a terms query on it matches exactly the
// stored key.
constexpr std::string_view KEY_TERM_FIELD = "metadata.original_key.keyword";

}  // namespace

std::shared_ptr<SemanticKeyMatcher> SemanticKeyMatcher::create(std::shared_ptr<vds::BaseVectorDataStore> vector_data_store,
                                                               double max_distance_ratio) {
  // The cast gives null for any other store type and for a null pointer, so both are refused.
  auto store = std::dynamic_pointer_cast<vds::ElasticsearchVectorDataStore>(vector_data_store);
  if (!store) {
    throw DatastoreValueError(
        "SemanticKeyMatcher is currently only compatible with the `ElasticsearchVectorDataStore`. Correct the value "
        "and retry.");
  }
  check_max_distance_ratio(max_distance_ratio);
  // The constructor is private and shared_from_this needs shared ownership, so create builds the
  // shared_ptr with new; make_shared cannot reach a private constructor.
  return std::shared_ptr<SemanticKeyMatcher>(new SemanticKeyMatcher(std::move(store), max_distance_ratio));
}

SemanticKeyMatcher::SemanticKeyMatcher(std::shared_ptr<vds::ElasticsearchVectorDataStore> store, double ratio)
    : store_(std::move(store)), max_distance_ratio_(ratio) {}

Task<void> SemanticKeyMatcher::store(std::string key) {
  // Holding self keeps the matcher alive across the suspension at the await; the other coroutines
  // do the same.
  auto self = shared_from_this();
  std::vector<tavlo_core::Chunk> chunks;
  tavlo_core::Chunk chunk;
  chunk.content = key;
  chunk.metadata = json::object{{KEY_FIELD, key}};
  chunks.push_back(std::move(chunk));
  co_await store_->add_chunks(std::move(chunks));
}

Task<std::optional<std::string>> SemanticKeyMatcher::retrieve(std::string key, KeySet cached_keys) {
  auto self = shared_from_this();
  // The levenshtein component of the distance extra is checked on every lookup, before any query
  // is sent.
  tavlo_core::check_optional_packages({"levenshtein"}, "distance");
  // Only the single nearest document is needed, and its score is never read.
  vds::ElasticsearchQueryArgs args{.top_k = 1};
  std::vector<tavlo_core::Chunk> found;
  try {
    found = co_await store_->query(key, std::move(args));
  } catch (const net::ElasticApiError& e) {
    // The store makes its index with the first key stored: before that, a look-up is
    // a miss.
    if (!data_store::elastic_core::is_missing_index(e)) throw;
  }
  if (found.empty()) co_return std::nullopt;
  std::string candidate = found.front().content;
  const auto distance = utils::levenshtein_distance(key, candidate);
  // Worked example: a key of 40 code points with ratio 0.05 gives a bound of 2.0, so a candidate 2
  // edits away passes and one 3 edits away is a miss.
  const double bound = max_distance_ratio_ * static_cast<double>(internal::code_point_count(key));
  // A candidate the cache no longer holds is a miss, so the answer is always none or a member of
  // cached_keys.
  if (static_cast<double>(distance) <= bound && cached_keys.contains(candidate)) co_return candidate;
  co_return std::nullopt;
}

Task<void> SemanticKeyMatcher::delete_(KeyOrKeys key) {
  auto self = shared_from_this();
  json::array keys;
  for (auto& one : key_list(key)) keys.emplace_back(json::string(one));
  // Every key of a single key or a list goes into one terms query, so a single delete request
  // covers them all.
  json::object query{{"terms", json::object{{KEY_TERM_FIELD, std::move(keys)}}}};
  co_await store_->delete_chunks(std::move(query));
}

Task<void> SemanticKeyMatcher::clear() {
  auto self = shared_from_this();
  json::object query{{"match_all", json::object{}}};
  co_await store_->delete_chunks(std::move(query));
}

}  // namespace tavlo_datastore::cache::hybrid_cache::key_matcher
