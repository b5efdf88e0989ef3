#pragma once
// RedisFulltextCapability: chunks as hashes at "<index>:<id>" under a search index of
// the Redis search module (ON HASH PREFIX "<index>:"), found by filtered searches and
// by fuzzy matches of their content.
//
// The index is ensured once per capability, under an AsyncMutex: found (its filterable
// fields read back with FT.INFO) or created (by a first create with the fields inferred
// from its chunks, by any other operation with none). Its schema: "id" TAG, "content"
// TEXT, "metadata" TEXT, then one field per filterable field (NUMERIC, TAG or TEXT;
// TAG fields case-sensitive). Every metadata key is also written as a hash field of
// its own, indexed or not; a filter on a field the index does not hold is refused.
//
// When the server no longer has the index (a restart without its data, a dropped
// index), the first call that meets it makes it again as the store knew it and, for a
// read, update or delete, runs once more; a create checks the index in its own
// transaction. Content or metadata that is not valid UTF-8 is refused before anything
// is written.
//
// A chunk is also reached by its id alone (ChunkIdAccess): its hash is read, changed
// or deleted at its key in either key form, exactly, without a search and without
// needing the index (the caches over the store use it for their entries).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavlo_core/async.hpp"
#include "tavlo_core/logging_fwd.hpp"
#include "tavlo_datastore/core/capabilities/chunk_id_access.hpp"
#include "tavlo_datastore/core/capabilities/fulltext_capability.hpp"
#include "tavlo_datastore/data_store/redis/query_translator.hpp"
#include "tavlo_datastore/net/redis.hpp"

namespace tavlo_datastore::data_store::redis {

class IndexState;
class KnownIndex;
struct StoredHash;

// The largest edit distance of retrieve_fuzzy.
inline constexpr int FUZZY_MATCH_MAX_DISTANCE = 3;

// Construction arguments of the Redis capabilities.
struct RedisCapabilityArgs {
  std::string index_name{};
  std::shared_ptr<net::RedisClient> client{};
  core::capabilities::CapabilityOptions options{};
  // What the capabilities of one store on one index share of it (the store gives each
  // the same); none: the capability's own.
  std::shared_ptr<KnownIndex> known_index{};
};

class RedisFulltextCapability : public core::capabilities::BaseFulltextCapability,
                                public core::capabilities::ChunkIdAccess,
                                public core::capabilities::SearchIndexFields {
 public:
  static std::shared_ptr<RedisFulltextCapability> create(RedisCapabilityArgs args);
  // The contract's create operations, which the factory above would hide.
  using core::capabilities::BaseFulltextCapability::create;
  RedisFulltextCapability(ConstructionKey key, RedisCapabilityArgs args);

  // EQ, NE, GT, LT, GTE, LTE, IN, NIN, TEXT_CONTAINS; LIMIT, OFFSET, ORDER_BY, ORDER,
  // ORDER_DESC.
  const core::filters::QueryFeatureSupport& query_features() const override;

  const std::string& index_name() const noexcept { return index_name_; }
  const std::shared_ptr<net::RedisClient>& client() const noexcept { return client_; }
  // The filterable fields of the index as far as they are known (empty before the
  // index is ensured).
  FieldDescriptions filterable_fields() const;
  const RedisQueryTranslator& query_translator() const noexcept { return translator_; }

  // Makes sure the index exists (see above) and gives its filterable fields. `chunks`
  // are those of a first create, whose metadata decide the fields of a new index.
  Task<FieldDescriptions> ensure_index_exists(std::vector<Chunk> chunks = {});

  // ChunkIdAccess: one pipelined HMGET of both key forms; one EVAL that HSETs the
  // "metadata" text and the changed keys' own fields of the hash that exists (none is
  // made), for the conditional write after comparing the hash's "metadata" text with
  // the text a write of the metadata read stores (when a metadata value of it is
  // encrypted, with the stored text, read first and decrypted to compare); one DEL of
  // both key forms of every id.
  Task<std::optional<Chunk>> get_by_id(std::string id) override;
  Task<bool> set_metadata_fields(std::string id, boost::json::object metadata,
                                 std::vector<std::string> changed) override;
  Task<bool> set_metadata_fields_if_unchanged(std::string id, boost::json::object read, boost::json::object metadata,
                                              std::vector<std::string> changed) override;
  Task<void> delete_by_ids(std::vector<std::string> ids) override;
  bool writes_if_unchanged() const noexcept override { return true; }
  // The index keeps metadata texts as words (TAG or TEXT fields).
  bool filters_order_texts() const noexcept override { return false; }
  // One EVAL per 500 ids, comparing the value in the hash's "metadata" text on the
  // server; a value the capability encrypts, or a text the server cannot read as
  // JSON, is compared here after a read (the default of ChunkIdAccess).
  Task<std::int64_t> delete_by_ids_if_metadata(std::vector<std::pair<std::string, std::string>> expected,
                                               std::string metadata_key) override;
  // Refuses an id that begins with "<index>:" or ":" (the store takes that for its
  // key prefix, so the id would name another record) and an id holding a control
  // character other than white space (no search query can carry it).
  std::optional<std::string> id_refusal(const std::string& id) const override;
  // SearchIndexFields: FT.INFO of the index over a blocking connection of its own.
  std::optional<std::vector<std::pair<std::string, std::string>>> current_index_fields() const override;

 protected:
  Task<void> do_create(std::vector<Chunk> chunks, core::capabilities::Kwargs kwargs) override;
  Task<std::vector<Chunk>> do_retrieve(core::capabilities::Filters filters, core::capabilities::Options options,
                                       core::capabilities::Kwargs kwargs) override;
  Task<std::vector<Chunk>> do_retrieve_fuzzy(std::string query, std::int64_t max_distance,
                                             core::capabilities::Filters filters, core::capabilities::Options options,
                                             core::capabilities::Kwargs kwargs) override;
  Task<void> do_update(boost::json::object update_values, core::capabilities::Filters filters,
                       core::capabilities::BatchSize batch_size, core::capabilities::Kwargs kwargs) override;
  Task<boost::json::value> do_delete(core::capabilities::Filters filters, core::capabilities::Options options,
                                     core::capabilities::Kwargs kwargs) override;
  Task<void> do_clear(core::capabilities::Kwargs kwargs) override;

 private:
  std::shared_ptr<RedisFulltextCapability> self() {
    return std::static_pointer_cast<RedisFulltextCapability>(shared_from_this());
  }
  // ensure_index_exists() for the operations that make the index again when the
  // server lost it.
  std::function<Task<FieldDescriptions>()> ensurer();
  // The logged walk of the filters, made when the index's fields are known.
  std::function<QueryWalk()> walker(core::capabilities::NormalizedFilters filters) const;
  // The hash of the stripped id `stripped` in the first key form whose "id" field is
  // it (its id, content and stored metadata text), or none: one pipelined HMGET.
  Task<std::optional<StoredHash>> read_by_id(std::string stripped);
  // The decrypted chunk of a hash read_by_id gave, or none when it cannot be read.
  std::optional<Chunk> chunk_of(const StoredHash& hash);
  // The EVAL of `script` that writes the changed keys of `metadata` (encrypted here)
  // at the hash of the stripped `id`: KEYS both key forms, ARGV `expected` when given,
  // then the HSET's field-value pairs.
  net::RedisCommand metadata_write(std::string_view script, const std::string& id, boost::json::object metadata,
                                   const std::vector<std::string>& changed, std::optional<std::string> expected);

  std::string index_name_;
  std::shared_ptr<net::RedisClient> client_;
  std::shared_ptr<tavlo_core::Logger> logger_;
  std::shared_ptr<IndexState> index_;
  RedisQueryTranslator translator_;
};

}  // namespace tavlo_datastore::data_store::redis
