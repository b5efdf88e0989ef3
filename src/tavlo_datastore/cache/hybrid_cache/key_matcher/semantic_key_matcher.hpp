#pragma once
// SemanticKeyMatcher: keeps every stored key as a document of an older Elasticsearch
// vector store (which embeds it) and answers a requested key with the single nearest
// stored key, when that key is also within `max_distance_ratio` edits per character of
// the requested key and still held by the cache. The vector search only picks the
// candidate; its score plays no part. The store makes its index with the first key
// stored: a look-up before that is a miss.
//
// A key document: a chunk with the key as its content and the key again as its
// metadata "original_key", whose keyword sub-field the store maps for exact terms.
// Deletes address that sub-field: the store's text field is analysed, so an exact term
// on it never removes a key of several words or with capitals (and such a stale nearest
// key would hide every other match). Clear removes every document of the index.

#include <memory>

#include "tavlo_datastore/cache/hybrid_cache/key_matcher/fuzzy_key_matcher.hpp"
#include "tavlo_datastore/cache/hybrid_cache/key_matcher/key_matcher.hpp"

namespace tavlo_datastore::vector_data_store {
class BaseVectorDataStore;
class ElasticsearchVectorDataStore;
}  // namespace tavlo_datastore::vector_data_store

namespace tavlo_datastore::cache::hybrid_cache::key_matcher {

class SemanticKeyMatcher : public BaseKeyMatcher, public std::enable_shared_from_this<SemanticKeyMatcher> {
 public:
  // DatastoreValueError "SemanticKeyMatcher is currently only compatible with the
  // `ElasticsearchVectorDataStore`. Correct the value and retry." for another store
  // (checked first), then the fuzzy matcher's ratio message.
  static std::shared_ptr<SemanticKeyMatcher> create(
      std::shared_ptr<vector_data_store::BaseVectorDataStore> vector_data_store,
      double max_distance_ratio = DEFAULT_MAX_DISTANCE_RATIO);

  const std::shared_ptr<vector_data_store::ElasticsearchVectorDataStore>& vector_data_store() const noexcept {
    return store_;
  }
  double max_distance_ratio() const noexcept { return max_distance_ratio_; }

  Task<void> store(std::string key) override;
  Task<std::optional<std::string>> retrieve(std::string key, KeySet cached_keys) override;
  Task<void> delete_(KeyOrKeys key) override;
  Task<void> clear() override;

 private:
  SemanticKeyMatcher(std::shared_ptr<vector_data_store::ElasticsearchVectorDataStore> store, double ratio);

  std::shared_ptr<vector_data_store::ElasticsearchVectorDataStore> store_;
  double max_distance_ratio_;
};

}  // namespace tavlo_datastore::cache::hybrid_cache::key_matcher
