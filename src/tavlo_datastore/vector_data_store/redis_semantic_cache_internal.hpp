#pragma once
// The semantic cache under the Redis vector store: entries as hashes at
// "<name>:<entry id>" under one search index named <name> (prefix "<name>:"),
// written and searched through the store's RedisClient.
//
// The index is made by the first store, once the first vector's length is known:
//   FT.CREATE <name> ON HASH PREFIX 1 <name>: STOPWORDS 0 SCHEMA
//     prompt TEXT response TEXT prompt_hash TAG CASESENSITIVE
//     prompt_vector VECTOR FLAT 6 TYPE FLOAT32 DIM <n> DISTANCE_METRIC COSINE
//     <each filterable field: TEXT, TAG or NUMERIC by its type>
// An entry holds "prompt", "response", "prompt_vector" (little-endian float32),
// "prompt_hash" (the hex SHA-256 of the prompt: exact look-ups of any prompt, however
// long, and in its own case), "entry_id", "metadata" (JSON text, when given) and its
// filter fields (under their index names: "a.b" as "a_b"). A store rewrites the whole
// hash (a stored entry keeps nothing of an earlier one) and sets its time to live, in
// one transaction; when that transaction finds the index gone (dropped by a clear
// elsewhere), the index is made again, and indexes what was written before it.
// Searches of a missing index find nothing.
// Every FT.SEARCH goes out with DIALECT 2; searches that read every match page with
// LIMIT until all are read.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/redis/query.hpp"
#include "tavlo_inference/em_invoker.hpp"

namespace tavlo_datastore::vector_data_store {

using data_store::redis::FieldDescriptions;
using data_store::redis::SearchDocument;

// A filter value as an entry holds it: texts as they are, booleans "1"/"0", other
// values in their text form.
std::string stored_text(const boost::json::value& value);

// The hex SHA-256 of a text.
std::string redis_cache_digest(std::string_view text);

class RedisSemanticCache {
 public:
  struct StoreArgs {
    std::string prompt{};
    // The text whose embedding the entry keeps; none: the prompt.
    std::optional<std::string> embed_text{};
    std::string response{};
    // Stored as JSON text when given.
    std::optional<boost::json::object> metadata{};
    // Values of filterable fields (texts, numbers, booleans as "1"/"0").
    boost::json::object filters{};
    // Seconds; none: no expiry.
    std::optional<std::int64_t> ttl{};
    // None: the digest of the prompt and the filters (the same prompt with the same
    // filters is one entry).
    std::optional<std::string> entry_id{};
  };

  struct CheckArgs {
    std::string prompt{};
    std::int64_t num_results = 1;
    // Keeps only hits within this cosine distance.
    std::optional<double> distance_threshold{};
    // A search query text the hits must match.
    std::optional<std::string> filter_expression{};
  };

  struct Hit {
    SearchDocument document{};
    double vector_distance = 0;
  };

  // `embedding` may be null: then store and check raise DatastoreValueError naming
  // `owner` (the store's class name) and its `embedding` parameter.
  RedisSemanticCache(std::shared_ptr<net::RedisClient> client, std::string name,
                     std::shared_ptr<tavlo_inference::BaseEMInvoker> embedding, FieldDescriptions filterable_fields,
                     std::string owner);

  const std::string& name() const noexcept { return name_; }
  const std::shared_ptr<net::RedisClient>& client() const noexcept { return client_; }
  const FieldDescriptions& filterable_fields() const noexcept { return fields_; }
  std::string key_of(std::string_view entry_id) const { return name_ + ":" + std::string(entry_id); }

  // Embeds the entries' embed_text or prompt (one invoker call for all, awaited before
  // anything is written), then writes the entries, in transactions of up to 500;
  // answers their keys, in order. Nothing for no entries.
  tavlo_core::Task<std::vector<std::string>> store(std::vector<StoreArgs> entries);
  // The nearest entries of the prompt's embedding (KNN), nearest first, each with
  // every stored field but the vector.
  tavlo_core::Task<std::vector<Hit>> check(CheckArgs args);
  // Every document the query text matches (VERBATIM when asked), read in pages; the
  // fields read are `return_fields` (none: all). A missing index gives none.
  tavlo_core::Task<std::vector<SearchDocument>> search_all(std::string query, bool verbatim,
                                                           std::vector<std::string> return_fields = {});
  // Deletes the keys (one DEL; nothing for none).
  tavlo_core::Task<void> drop_keys(std::vector<std::string> keys);
  tavlo_core::Task<void> drop_ids(std::vector<std::string> entry_ids);
  // Drops the index and every entry it holds (FT.DROPINDEX DD); a missing index is
  // fine.
  tavlo_core::Task<void> clear();

 private:
  tavlo_core::Task<void> create_index(std::int64_t dimension);
  // The invoker, or DatastoreValueError naming the store's `embedding` parameter.
  const std::shared_ptr<tavlo_inference::BaseEMInvoker>& embedder() const;
  bool index_known() const;
  void set_index_known(bool known);

  std::shared_ptr<net::RedisClient> client_;
  std::string name_;
  std::shared_ptr<tavlo_inference::BaseEMInvoker> embedding_;
  FieldDescriptions fields_;
  std::string owner_;
  mutable std::mutex mutex_;
  bool index_known_ = false;
};

}  // namespace tavlo_datastore::vector_data_store
