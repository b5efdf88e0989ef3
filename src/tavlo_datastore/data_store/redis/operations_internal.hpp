#pragma once
// What the Redis capabilities and the store share beyond the query engine.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavlo_core/async.hpp"
#include "tavlo_core/logging_fwd.hpp"
#include "tavlo_datastore/core/capabilities/data_store_capability.hpp"
#include "tavlo_datastore/data_store/redis/query.hpp"
#include "tavlo_datastore/utils/batching.hpp"

namespace tavlo_datastore::data_store::redis {

// The declared support of both capabilities: EQ, NE, GT, LT, GTE, LTE, IN, NIN,
// TEXT_CONTAINS; LIMIT, OFFSET, ORDER_BY, ORDER, ORDER_DESC.
const core::filters::QueryFeatureSupport& redis_query_features();

// The fixed fields of the two index layouts, left out of read-backs.
const std::vector<std::string>& fixed_fields();

// The walk of the filters, with the query engine's handling of failures: a value or
// type error is logged ("<failed>: <error>") and passed on; any other error is logged
// ("<unexpected>: <error>") and becomes DatastoreValueError "Invalid filter structure.
// Correct the value and retry." caused by it.
QueryWalk walk_logged(const RedisQueryTranslator& translator, const std::optional<QueryFilter>& filters,
                      std::string_view failed, std::string_view unexpected);

// The filter text, in parentheses when it holds a top-level union (so that a clause
// written before it binds to all of it).
std::string grouped(const std::string& text);

// The "batch_size" named option: none when absent or null; a value that is not an
// integer (a boolean included) raises DatastoreTypeError "batch_size must be an int or
// None. ...".
core::capabilities::BatchSize batch_size_option(const core::capabilities::Kwargs& kwargs);

// Slices of at most `size` keys.
std::vector<std::vector<std::string>> slices(const std::vector<std::string>& keys, std::size_t size);

// FT.CREATE <index> ON HASH PREFIX 1 <index>: SCHEMA <fixed...> <filterable fields...>
// (a field name given twice is declared once).
net::RedisCommand create_index_command(const std::string& index_name, std::vector<std::string> fixed,
                                       const FieldDescriptions& fields);
// True when an FT.CREATE failure says the index exists already.
bool is_index_exists_error(const std::exception_ptr& error);

// The error's text for logs.
std::string error_text(const std::exception_ptr& error);

// ---- the index of a capability ----

// What the capabilities of one store on one index know of it once one of them has
// ensured it: the FT.CREATE that makes it (sent, or rebuilt from FT.INFO when found)
// and its filterable fields. A capability that finds the index gone makes it again
// from this, whichever capability ensured it first.
class KnownIndex {
 public:
  struct Record {
    net::RedisCommand definition{};
    FieldDescriptions fields{};
  };
  std::optional<Record> get() const {
    std::lock_guard lock(mutex_);
    return record_;
  }
  void set(Record record) {
    std::lock_guard lock(mutex_);
    record_ = std::move(record);
  }

  // Makes the index when the server has none yet, given a first create's chunks (none
  // for any other call). The vector capability sets it on the index it shares: its
  // index holds the vector field that an index made by the fulltext capability would
  // lack, so it makes the index whichever capability is called first.
  using Maker = std::function<Task<void>(std::vector<Chunk>)>;
  void set_maker(Maker maker) {
    std::lock_guard lock(mutex_);
    maker_ = std::move(maker);
  }
  Maker maker() const {
    std::lock_guard lock(mutex_);
    return maker_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Record> record_;
  Maker maker_;
};

// What a capability knows of its index: whether it is known to exist, and its
// filterable fields; the definition is shared (KnownIndex). Shared by the capability
// and its ensure runs.
class IndexState {
 public:
  explicit IndexState(std::shared_ptr<KnownIndex> known)
      : known_(known ? std::move(known) : std::make_shared<KnownIndex>()) {}

  // The filterable fields once the index is known to exist; none before (then the
  // caller ensures it).
  std::optional<FieldDescriptions> ensured() const {
    std::lock_guard lock(mutex_);
    if (!ensured_) return std::nullopt;
    return fields_;
  }
  // The filterable fields as far as they are known (empty before the index is ensured).
  FieldDescriptions fields() const {
    std::lock_guard lock(mutex_);
    return fields_;
  }
  // The definition and fields of the index as the store knows it, once ensured.
  std::optional<KnownIndex::Record> known() const { return known_->get(); }
  const std::shared_ptr<KnownIndex>& shared() const noexcept { return known_; }
  void set_ensured(FieldDescriptions fields, net::RedisCommand definition) {
    known_->set(KnownIndex::Record{.definition = std::move(definition), .fields = fields});
    std::lock_guard lock(mutex_);
    ensured_ = true;
    fields_ = std::move(fields);
  }
  // The server no longer has the index (it restarted without its data, or the index
  // was dropped): the next ensure makes it again from its definition.
  void forget() {
    std::lock_guard lock(mutex_);
    ensured_ = false;
  }
  // Serialises the ensure runs of one capability.
  tavlo_core::AsyncMutex ensure_mutex;

 private:
  mutable std::mutex mutex_;
  bool ensured_ = false;
  FieldDescriptions fields_;
  std::shared_ptr<KnownIndex> known_;
};

// How a capability's index is made when it is missing, and whether an existing one
// serves.
struct IndexPlan {
  // The FT.CREATE schema of the fixed fields.
  std::vector<std::string> fixed{};
  // "index" or "vector index", and what the default schema holds, for the log lines.
  std::string kind{};
  std::string default_schema{};
  // Refuses an existing index the capability cannot use (throws); none: every index
  // serves.
  std::function<void(const std::vector<IndexField>&)> check_existing{};
};

// Makes sure the index exists and gives its filterable fields: known once, afterwards
// no request is made. An existing index gives its fields (FT.INFO); a missing one is
// made (FT.CREATE) with `fields`, else the fields inferred from `chunks`; an index the
// store knew (KnownIndex) and the server lost is made again from its definition, then
// taken as found. Only the server's answer that the index is unknown counts as
// missing: a time-out or a lost connection is raised. An index made meanwhile by
// another capability or process is found after all. `plan` is asked once the index
// has been looked up. After FT.CREATE the call waits (up to the client's command
// time-out) until the documents already under the prefix are indexed.
Task<FieldDescriptions> ensure_search_index(std::shared_ptr<IndexState> state, ClientPtr client,
                                            std::string index_name, std::shared_ptr<tavlo_core::Logger> logger,
                                            std::function<Task<IndexPlan>()> plan,
                                            std::optional<FieldDescriptions> fields, std::vector<Chunk> chunks);

// Runs `call` with the filterable fields that `ensure` gives. When the server answers
// that the index is unknown (it restarted without its data, or the index was
// dropped), the state forgets the index, `ensure` makes it again and `call` runs once
// more; any other failure passes unchanged.
Task<void> with_index(std::shared_ptr<IndexState> state, std::function<Task<FieldDescriptions>()> ensure,
                      std::function<Task<void>(FieldDescriptions)> call, std::shared_ptr<tavlo_core::Logger> logger,
                      std::string index_name);

// The keys matching_keys gives for the walk `walk` makes (once the fields are known),
// inside with_index.
Task<std::vector<std::string>> indexed_matching_keys(std::shared_ptr<IndexState> state,
                                                     std::function<Task<FieldDescriptions>()> ensure,
                                                     std::shared_ptr<tavlo_core::Logger> logger, ClientPtr client,
                                                     std::string index_name, std::function<QueryWalk()> walk,
                                                     std::optional<QueryOptions> options, std::int64_t page_size);

// Writes chunks as write_chunks does, with the capability's index checked in the same
// transaction: when the server no longer has it, the chunks are written unindexed and
// the index is made again through `ensure` (FT.CREATE indexes what its prefix holds).
Task<void> write_indexed_chunks(std::shared_ptr<IndexState> state, std::function<Task<FieldDescriptions>()> ensure,
                                ClientPtr client, KeyForm form, std::vector<Chunk> chunks,
                                std::vector<std::optional<tavlo_inference::Vector>> vectors, FieldDescriptions fields,
                                std::shared_ptr<tavlo_core::Logger> logger);

// Refuses chunks whose content or metadata (keys and texts, at any depth) is not valid
// UTF-8 with DatastoreValueError naming the chunk: the hash would hold it, but no read
// could give it back.
void validate_utf8_chunks(const std::vector<Chunk>& chunks);
// The same for the content and metadata of update values.
void validate_utf8_update(const boost::json::object& update_values);

// ---- the operations both capabilities share ----

// The log line of an update without filters, which does nothing.
inline constexpr std::string_view UNFILTERED_UPDATE_SKIPPED =
    "No filters provided for update operation. Skipping update.";

// Top-level entries of an update become metadata entries: they are encrypted as those
// are. The update values with their top-level entries (besides content, metadata and
// vector) encrypted as metadata entries are, by `encrypt` (the capability's encryption
// of update values).
boost::json::object encrypt_direct_entries(boost::json::object update_values,
                                           const std::function<boost::json::object(boost::json::object)>& encrypt);

// The keys of the documents the walk selects (none when it matches nothing), in the
// order of the options' sort keys, every one known before the caller changes anything.
Task<std::vector<std::string>> matching_keys(ClientPtr client, std::string index_name, QueryWalk walk,
                                             std::optional<QueryOptions> options, FieldDescriptions fields,
                                             std::int64_t page_size);

// The batch function of an update (run_batched): each batch of keys is read, updated
// with `update_values` and rewritten (process_update_batch).
utils::AsyncBatchFn<std::string> update_batches(ClientPtr client, std::string index_name,
                                                boost::json::object update_values, FieldDescriptions fields,
                                                std::shared_ptr<tavlo_core::Logger> logger, UpdateVectors vectors);

// Deletes the keys in DELs of at most `size` keys (one per key without a size); gives
// the number of keys.
Task<std::int64_t> delete_in_slices(ClientPtr client, std::vector<std::string> keys,
                                    core::capabilities::BatchSize size);

}  // namespace tavlo_datastore::data_store::redis
