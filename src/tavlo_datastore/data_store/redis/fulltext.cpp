/*
 * Stores chunks as Redis hashes under a search-module index and serves filtered retrieval, fuzzy
 * content matches, filtered updates and deletes, full clears and direct by-id access. Each
 * coroutine takes `keep = self()` so the capability outlives its suspensions. Searches and updates
 * learn the index's fields through ensure_index_exists or with_index, which fill the IndexState
 * that the query translator reads from, so filters are always translated against the fields known
 * at that moment. By-id operations skip the index: they address both key forms of an id and use
 * Lua scripts run by EVAL, so each check and write happens in one server step.
 */
#include "tavlo_datastore/data_store/redis/fulltext.hpp"

#include <algorithm>
#include <utility>

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/data_store/redis/operations_internal.hpp"
#include "tavlo_datastore/data_store/redis/query.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::redis {

namespace caps = core::capabilities;
namespace json = boost::json;
using core::filters::FilterOperator;
using core::filters::QueryFeatureSupport;
using core::filters::QueryOptionFeature;

// Built on the first call and shared by every capability through query_features; the sets here are
// what the translator and selection code are expected to accept.
const QueryFeatureSupport& redis_query_features() {
  static const QueryFeatureSupport features(QueryFeatureSupport::Fields{
      .filter_operators = {FilterOperator::EQ, FilterOperator::NE, FilterOperator::GT, FilterOperator::LT,
                           FilterOperator::GTE, FilterOperator::LTE, FilterOperator::IN, FilterOperator::NIN,
                           FilterOperator::TEXT_CONTAINS},
      .query_options = {QueryOptionFeature::LIMIT, QueryOptionFeature::OFFSET, QueryOptionFeature::ORDER_BY,
                        QueryOptionFeature::ORDER, QueryOptionFeature::ORDER_DESC}});
  return features;
}

// The fixed hash fields every chunk carries, handed with the parsed FT.INFO to
// filterable_fields_from_index in current_index_fields.
const std::vector<std::string>& fixed_fields() {
  static const std::vector<std::string> names = {"id", "content", "metadata", "vector"};
  return names;
}

// Construction goes through make with a ConstructionKey, so every instance is owned by a
// shared_ptr, which self() and shared_from_this need.
std::shared_ptr<RedisFulltextCapability> RedisFulltextCapability::create(RedisCapabilityArgs args) {
  return make<RedisFulltextCapability>(std::move(args));
}

// index_ is declared before translator_, so it is already set when the translator's lambda copies
// it; the lambda reads fields at each call, so the translator sees fields that arrive after the
// index is ensured.
RedisFulltextCapability::RedisFulltextCapability(ConstructionKey key, RedisCapabilityArgs args)
    : BaseFulltextCapability(std::move(key), std::move(args.options)),
      index_name_(std::move(args.index_name)),
      client_(std::move(args.client)),
      logger_(tavlo_core::LoggerManager().get_logger("RedisFulltextCapability")),
      index_(std::make_shared<IndexState>(std::move(args.known_index))),
      translator_([index = index_] { return index->fields(); }, true) {}

const QueryFeatureSupport& RedisFulltextCapability::query_features() const { return redis_query_features(); }

// Empty until the shared IndexState holds the fields of an ensured index.
FieldDescriptions RedisFulltextCapability::filterable_fields() const { return index_->fields(); }

namespace {

// Fixed FT.CREATE schema part: "id" as a case-sensitive TAG split on ",", content and metadata as
// TEXT; the coroutine finishes without suspending and is wrapped in a std::function below.
Task<IndexPlan> fulltext_index_plan() {
  co_return IndexPlan{.fixed = {"id", "TAG", "SEPARATOR", ",", "CASESENSITIVE", "content", "TEXT", "metadata", "TEXT"},
                      .kind = "index",
                      .default_schema = "content and metadata"};
}

}  // namespace

// Only the first call on an unknown index runs a maker; afterwards ensure_search_index finds the
// index already ensured, and `chunks` only decide fields when a new index is made.
Task<FieldDescriptions> RedisFulltextCapability::ensure_index_exists(std::vector<Chunk> chunks) {
  auto keep = self();
  // A vector capability on the same index makes it, whichever is called first.
  if (!index_->ensured() && !index_->known()) {
    // An empty maker (no other capability registered one) skips straight to this capability's own
    // plan.
    if (KnownIndex::Maker maker = index_->shared()->maker()) co_await maker(chunks);
  }
  std::function<Task<IndexPlan>()> plan = fulltext_index_plan;
  co_return co_await ensure_search_index(index_, client_, index_name_, logger_, std::move(plan), std::nullopt,
                                         std::move(chunks));
}

// The returned function owns a shared_ptr and passes no chunks, so a rebuild after a lost index
// uses what the store already knew rather than new metadata.
std::function<Task<FieldDescriptions>()> RedisFulltextCapability::ensurer() {
  return [keep = self()] { return keep->ensure_index_exists(); };
}

// Captures `this` without ownership, so the caller must keep the capability alive until the walk
// runs; do_update and do_delete hold `keep` for that.
std::function<QueryWalk()> RedisFulltextCapability::walker(caps::NormalizedFilters filters) const {
  return [this, filters = std::move(filters)] {
    return walk_logged(translator_, filters, "Failed to translate filter", "Unexpected error while translating filter");
  };
}

// Content and UTF-8 are checked before anything touches the server; the known fields are used when
// the index was ensured, otherwise this create ensures it and its chunks' metadata choose the
// fields, then metadata is checked against those fields.
Task<void> RedisFulltextCapability::do_create(std::vector<Chunk> chunks, caps::Kwargs) {
  auto keep = self();
  validate_chunk_content(chunks);
  validate_utf8_chunks(chunks);
  std::optional<FieldDescriptions> known = index_->ensured();  // else the chunks decide the fields
  FieldDescriptions fields = known ? std::move(*known) : FieldDescriptions{};
  if (!known) fields = co_await ensure_index_exists(chunks);
  validate_metadata_fields(chunks, fields);
  // Taken before `chunks` is moved into write_indexed_chunks, so the log line reports the count
  // that was passed in.
  const std::size_t count = chunks.size();
  // The exception leaves the try block as a value so it is logged once and then rethrown
  // unchanged; cancellations are rethrown without an error log.
  std::exception_ptr failure;
  try {
    KeyForm form{.index_name = index_name_, .separator = ":"};
    // Fulltext chunks carry no vectors, so the vector list passed to the shared writer is empty.
    std::vector<std::optional<tavlo_inference::Vector>> no_vectors;
    co_await write_indexed_chunks(index_, ensurer(), client_, std::move(form), std::move(chunks),
                                  std::move(no_vectors), std::move(fields), logger_);
    logger_->info("Created {} records in Redis.", count);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!tavlo_core::is_cancellation(failure)) logger_->error("Failed to create records in Redis: {}", error_text(failure));
    std::rethrow_exception(failure);
  }
}

Task<std::vector<Chunk>> RedisFulltextCapability::do_retrieve(caps::Filters filters, caps::Options options,
                                                              caps::Kwargs) {
  auto keep = self();
  // Without options the query is capped at DEFAULT_TOP_K results instead of running unbounded.
  if (!options) options = QueryOptions({.limit = constants::DEFAULT_TOP_K});
  std::vector<Chunk> chunks;
  // Captures locals by reference; with_index is awaited in this frame, and it may call run a
  // second time after rebuilding a lost index, so run assigns chunks rather than appending.
  std::function<Task<void>(FieldDescriptions)> run = [&](FieldDescriptions fields) -> Task<void> {
    QueryWalk walk = walk_logged(translator_, normalize_filters(filters), "Failed to translate filter",
                                 "Unexpected error while translating filter");
    // A filter that can match nothing returns an empty list without sending a query.
    if (walk.matches_nothing()) co_return;
    Selection selection = selection_of(walk, options);
    SearchResult result = co_await execute_query(client_, index_name_, std::move(selection), std::move(fields));
    chunks = parse_redis_documents(std::move(result.docs), index_name_, logger_);
  };
  co_await with_index(index_, ensurer(), std::move(run), logger_, index_name_);
  co_return chunks;
}

Task<std::vector<Chunk>> RedisFulltextCapability::do_retrieve_fuzzy(std::string query, std::int64_t max_distance,
                                                                    caps::Filters filters, caps::Options options,
                                                                    caps::Kwargs) {
  auto keep = self();
  std::vector<Chunk> chunks;
  std::function<Task<void>(FieldDescriptions)> run = [&](FieldDescriptions fields) -> Task<void> {
    // Checked inside run, after the index is ensured; with FUZZY_MATCH_MAX_DISTANCE 3, a
    // max_distance of 4 throws DatastoreValueError and no query is sent.
    if (max_distance > FUZZY_MATCH_MAX_DISTANCE) {
      throw DatastoreValueError("max_distance must be " + std::to_string(FUZZY_MATCH_MAX_DISTANCE) +
                                " or less. Correct the value and retry.");
    }
    std::optional<std::string> filter;
    if (filters) {
      // The plain walk is used here, without the logging wrapper do_retrieve uses; a walk that
      // does not constrain adds no filter clause.
      QueryWalk walk = translator_.walk(normalize_filters(filters));
      if (walk.matches_nothing()) co_return;
      if (walk.constrains()) filter = grouped(*walk.translation());
    }
    // A text without words has nothing the index could match.
    std::optional<std::string> terms = fuzzy_terms(query, max_distance);
    // With no words in the query, the result is an empty list and no request is made.
    if (!terms) co_return;
    std::string text = "@";  // appended: "@" + temporary makes g++ 12 warn falsely at -O2
    // The query becomes "@<content key>:<terms>", followed by a space and the grouped filter when
    // one exists.
    text += constants::CHUNK_KEYS::CONTENT;
    text += ':';
    text += *terms;
    if (filter) text += " " + *filter;
    Selection selection;
    selection.text = std::move(text);
    selection.sort = sort_keys_of(options);
    // One request: without a limit of its own, the search module's first page of 10.
    selection.limit = options && options->limit() ? *options->limit() : std::int64_t{10};
    // Offset is set only when options exist; otherwise the search starts at the first result.
    if (options) selection.offset = options->offset();
    SearchResult result = co_await execute_query(client_, index_name_, std::move(selection), std::move(fields));
    chunks = parse_redis_documents(std::move(result.docs), index_name_, logger_);
  };
  co_await with_index(index_, ensurer(), std::move(run), logger_, index_name_);
  co_return chunks;
}

// Ensures the index first, skips an unfiltered update with a log line, encrypts the direct
// entries, then gathers every matching key before updating them in batches of the resolved size.
Task<void> RedisFulltextCapability::do_update(json::object update_values, caps::Filters filters,
                                              caps::BatchSize batch_size, caps::Kwargs) {
  auto keep = self();
  co_await ensure_index_exists();
  const caps::NormalizedFilters normalized = normalize_filters(filters);
  // Returns before any key is searched or written when the helper reports the update should be
  // skipped.
  if (skip_unfiltered_update(normalized, *logger_, UNFILTERED_UPDATE_SKIPPED)) co_return;
  auto encrypt = [this](json::object values) { return encrypt_update_values(std::move(values)); };
  update_values = encrypt_direct_entries(std::move(update_values), encrypt);
  std::exception_ptr failure;
  try {
    // Runs on the already encrypted values, so it checks the text that will actually be stored.
    validate_utf8_update(update_values);
    const caps::BatchSize size = resolve_batch_size(batch_size);
    std::vector<std::string> keys = co_await indexed_matching_keys(
        index_, ensurer(), logger_, client_, index_name_, walker(normalized), std::nullopt,
        constants::DEFAULT_REDIS_QUERY_BATCH_SIZE);
    // Read after the key search, which may have ensured a lost index again and so refreshed the
    // fields.
    FieldDescriptions fields = filterable_fields();
    if (keys.empty()) {
      logger_->info("No records found matching the filters.");
    } else {
      // Counted before `keys` is moved into run_batched.
      const std::size_t count = keys.size();
      // A chunk the vector capability wrote keeps its vector.
      utils::AsyncBatchFn<std::string> per_batch =
          update_batches(client_, index_name_, update_values, fields, logger_, UpdateVectors{.keep_stored = true});
      co_await run_batched<std::string>(std::move(keys), size, std::move(per_batch));
      logger_->info("Updated {} records in Redis.", count);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!tavlo_core::is_cancellation(failure)) logger_->error("Failed to update records in Redis: {}", error_text(failure));
    std::rethrow_exception(failure);
  }
}

// An empty delete is decided before the index is ensured, so a no-op never contacts the server;
// every path that returns gives JSON null.
Task<json::value> RedisFulltextCapability::do_delete(caps::Filters filters, caps::Options options,
                                                     caps::Kwargs kwargs) {
  auto keep = self();
  const caps::NormalizedFilters normalized = normalize_filters(filters);
  if (skip_empty_delete(normalized, options, *logger_, "No filters or options provided, delete is a no-op.")) {
    co_return json::value(nullptr);
  }
  co_await ensure_index_exists();
  std::exception_ptr failure;
  try {
    // The batch size comes from kwargs, falling back to the delete default.
    const caps::BatchSize size = resolve_batch_size(batch_size_option(kwargs), constants::DefaultBatchSize::DELETE);
    // Every matching key is known before the first one is deleted.
    std::vector<std::string> keys =
        co_await indexed_matching_keys(index_, ensurer(), logger_, client_, index_name_, walker(normalized), options,
                                       constants::DEFAULT_REDIS_QUERY_BATCH_SIZE);
    // The total is the number of keys the server reports deleted, which the log distinguishes from
    // zero.
    const std::int64_t total = co_await delete_in_slices(client_, std::move(keys), size);
    if (total == 0) {
      logger_->info("No chunks matched for deletion.");
    } else {
      logger_->info("Deleted {} chunks from Redis store.", total);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!tavlo_core::is_cancellation(failure)) {
      logger_->error("Failed to delete records from Redis: {}", error_text(failure));
    }
    std::rethrow_exception(failure);
  }
  co_return json::value(nullptr);
}

// Walks keys by prefix with SCAN instead of the index, so it also clears hashes when the index is
// missing; keys are deleted whenever the pending list reaches the delete batch size.
Task<void> RedisFulltextCapability::do_clear(caps::Kwargs) {
  auto keep = self();
  std::exception_ptr failure;
  try {
    // Escaping makes characters of the index name that SCAN's glob treats specially match as
    // written; only the trailing "*" is a wildcard.
    const std::string pattern = glob_escape(index_name_ + ":") + "*";
    // Cursor "0" starts the iteration, and the server returning "0" ends it.
    std::string cursor = "0";
    std::vector<std::string> pending;
    std::int64_t total = 0;
    do {
      // COUNT is a hint per call; a reply may hold more or fewer keys, including none, while the
      // cursor continues.
      net::RedisCommand scan{"SCAN", cursor, "MATCH", pattern, "COUNT", "100"};
      net::RedisReply reply = co_await client_->command(std::move(scan));
      // The reply is the next cursor then the array of keys; `.at` throws if the reply has another
      // shape, which is caught and rethrown below.
      cursor = reply.elements.at(0).str;
      for (net::RedisReply& key : reply.elements.at(1).elements) pending.push_back(std::move(key.str));
      if (pending.size() >= static_cast<std::size_t>(constants::DefaultBatchSize::DELETE)) {
        total += co_await delete_keys_batched(client_, std::move(pending));
        pending.clear();
      }
    } while (cursor != "0");
    // Deletes the keys left over from the last scans below the batch size.
    if (!pending.empty()) total += co_await delete_keys_batched(client_, std::move(pending));
    if (total > 0) logger_->info("Cleared {} records from Redis store.", total);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (!tavlo_core::is_cancellation(failure)) logger_->error("Failed to clear records from Redis: {}", error_text(failure));
    std::rethrow_exception(failure);
  }
}

// ---- by id ----

namespace {

// HSETs the arguments at the first of the two keys that exists; 0 when neither does
// (no hash is made).
constexpr std::string_view SET_FIELDS_IF_PRESENT =
    "local key = KEYS[1] "
    "if redis.call('EXISTS', key) == 0 then key = KEYS[2] "
    "if redis.call('EXISTS', key) == 0 then return 0 end end "
    "redis.call('HSET', key, unpack(ARGV)) "
    "return 1";

// The same, only while the hash's "metadata" is still ARGV[1] (the HSET's arguments
// follow it); 0 when it differs or neither key exists.
constexpr std::string_view SET_FIELDS_IF_UNCHANGED =
    "local key = KEYS[1] "
    "if redis.call('EXISTS', key) == 0 then key = KEYS[2] "
    "if redis.call('EXISTS', key) == 0 then return 0 end end "
    "if redis.call('HGET', key, 'metadata') ~= ARGV[1] then return 0 end "
    "redis.call('HSET', key, unpack(ARGV, 2)) "
    "return 1";

// Deletes each hash of KEYS (two key forms per id) whose "id" field is its id (ARGV
// after the metadata key) while its "metadata" text holds the expected text (ARGV
// after the ids) under the metadata key ARGV[1]. Answers the number deleted, then the
// positions (from 1) of the ids whose metadata text could not be read as JSON.
constexpr std::string_view DELETE_IF_METADATA =
    "local field = ARGV[1] "
    "local n = #KEYS / 2 "
    "local out = {0} "
    "for i = 1, n do "
    "  for j = 0, 1 do "
    "    local key = KEYS[2 * i - 1 + j] "
    "    local hash = redis.call('HMGET', key, 'id', 'metadata') "
    "    if hash[1] == ARGV[1 + i] and hash[2] then "
    "      local ok, metadata = pcall(cjson.decode, hash[2]) "
    "      if not ok or type(metadata) ~= 'table' then "
    "        table.insert(out, i) "
    "      elseif metadata[field] == ARGV[1 + n + i] then "
    "        out[1] = out[1] + redis.call('DEL', key) "
    "      end "
    "    end "
    "  end "
    "end "
    "return out";

// Ids compared and deleted per script call.
constexpr std::size_t CONDITIONAL_DELETE_BATCH = 500;

// The "metadata" text of a hash holding `metadata` (already encrypted).
std::string stored_metadata_text(const json::object& metadata) {
  // Empty metadata is stored as "{}"; the conditional script compares this text byte for byte with
  // the stored one, so writes and expectations must both come from this function.
  return metadata.empty() ? std::string("{}") : internal::py_json_dumps(metadata);
}

}  // namespace

// Both key forms are read in one pipeline; the first whose "id" field equals `stripped` wins, so
// form.key is preferred over other_key.
Task<std::optional<StoredHash>> RedisFulltextCapability::read_by_id(std::string stripped) {
  auto keep = self();
  const KeyForm form{.index_name = index_name_, .separator = ":"};
  std::vector<net::RedisCommand> commands;
  for (std::string key : {form.key(stripped), form.other_key(stripped)}) {
    commands.push_back({"HMGET", std::move(key), std::string(constants::CHUNK_KEYS::ID),
                        std::string(constants::CHUNK_KEYS::CONTENT), std::string(constants::CHUNK_KEYS::METADATA)});
  }
  std::vector<net::RedisReply> replies = co_await client_->pipeline(std::move(commands));
  for (std::size_t i = 0; i < replies.size(); ++i) {
    auto& e = replies[i].elements;
    // Skips a reply of the wrong size, a missing hash (nil id) or a hash at that key belonging to
    // another id.
    if (e.size() != 3 || e[0].is_nil() || e[0].str != stripped) continue;
    StoredHash hash{.key = i == 0 ? form.key(stripped) : form.other_key(stripped)};
    hash.fields.emplace_back(std::string(constants::CHUNK_KEYS::ID), std::move(e[0].str));
    hash.fields.emplace_back(std::string(constants::CHUNK_KEYS::CONTENT), std::move(e[1].str));
    hash.fields.emplace_back(std::string(constants::CHUNK_KEYS::METADATA),
                             e[2].is_nil() ? std::string("{}") : std::move(e[2].str));
    co_return hash;
  }
  co_return std::nullopt;
}

// Wraps the chunk in a one-element vector because decrypt_chunks works on vectors; an unreadable
// hash gives none.
std::optional<Chunk> RedisFulltextCapability::chunk_of(const StoredHash& hash) {
  std::optional<Chunk> chunk = read_hash_chunk(hash, index_name_, logger_);
  if (!chunk) return std::nullopt;
  std::vector<Chunk> one;
  one.push_back(std::move(*chunk));
  one = decrypt_chunks(std::move(one));
  return std::move(one.front());
}

Task<std::optional<Chunk>> RedisFulltextCapability::get_by_id(std::string id) {
  auto keep = self();
  // Stripping first makes "<index>:x" and "x" read the same record.
  std::optional<StoredHash> hash = co_await read_by_id(strip_index_prefix(id, index_name_));
  if (!hash) co_return std::nullopt;
  co_return chunk_of(*hash);
}

// Metadata is encrypted and validated before the command is built; ARGV is `expected` when given,
// the name "metadata", the whole metadata text, then field-value pairs for the changed keys
// present in it. With `expected` E, SET_FIELDS_IF_UNCHANGED compares ARGV[1]=E and HSETs ARGV from
// 2 onward.
net::RedisCommand RedisFulltextCapability::metadata_write(std::string_view script, const std::string& id,
                                                          json::object metadata, const std::vector<std::string>& changed,
                                                          std::optional<std::string> expected) {
  std::vector<Chunk> one;
  one.push_back(Chunk{.id = id, .content = std::string(), .metadata = std::move(metadata)});
  one = encrypt_chunks(std::move(one));
  json::object& stored = one.front().metadata;
  const FieldDescriptions fields = filterable_fields();
  validate_metadata_dict(stored, fields);
  json::object touched;
  for (const std::string& key : changed) {
    // A changed key missing from the metadata adds no field of its own; the full metadata text
    // still records the change.
    if (const json::value* v = stored.if_contains(key)) touched.insert_or_assign(key, *v);
  }
  const KeyForm form{.index_name = index_name_, .separator = ":"};
  net::RedisCommand eval{"EVAL", std::string(script), "2", form.key(id), form.other_key(id)};
  // Pushed first so it lands at ARGV[1], where SET_FIELDS_IF_UNCHANGED reads it.
  if (expected) eval.push_back(std::move(*expected));
  eval.push_back(std::string(constants::CHUNK_KEYS::METADATA));
  eval.push_back(stored_metadata_text(stored));
  for (auto& [name, value] : metadata_field_mapping(touched, fields)) {
    eval.push_back(std::move(name));
    eval.push_back(std::move(value));
  }
  return eval;
}

Task<bool> RedisFulltextCapability::set_metadata_fields(std::string id, json::object metadata,
                                                       std::vector<std::string> changed) {
  auto keep = self();
  net::RedisCommand eval = metadata_write(SET_FIELDS_IF_PRESENT, strip_index_prefix(id, index_name_),
                                          std::move(metadata), changed, std::nullopt);
  net::RedisReply reply = co_await client_->command(std::move(eval));
  // True only for the script's integer 1, meaning one of the two key forms existed and was
  // written.
  co_return reply.is_integer() && reply.integer == 1;
}

Task<bool> RedisFulltextCapability::set_metadata_fields_if_unchanged(std::string id, json::object read,
                                                                    json::object metadata,
                                                                    std::vector<std::string> changed) {
  auto keep = self();
  const std::string stripped = strip_index_prefix(id, index_name_);
  // The text a write of `read` stores. An encrypted value is stored differently on each
  // write, so that text cannot be foretold: the stored text is read, and the write is
  // made only while it is still the text whose decryption is `read`.
  std::vector<Chunk> before;
  before.push_back(Chunk{.id = stripped, .content = std::string(), .metadata = std::move(read)});
  std::string expected;
  const std::shared_ptr<caps::EncryptionCapability> encryption = this->encryption();
  // When encryption leaves the read metadata unchanged, the expected text is built locally and no
  // extra read is made.
  if (encryption && encryption->is_enabled() && encrypt_chunks(before).front().metadata != before.front().metadata) {
    std::optional<StoredHash> hash = co_await read_by_id(stripped);
    // A record that vanished, or whose decrypted metadata differs from `read`, gives false without
    // writing.
    if (!hash) co_return false;
    std::optional<Chunk> stored = chunk_of(*hash);
    if (!stored || stored->metadata != before.front().metadata) co_return false;
    // The raw stored text, still encrypted, is what the script compares against.
    expected = *hash->field(constants::CHUNK_KEYS::METADATA);
  } else {
    expected = stored_metadata_text(before.front().metadata);
  }
  net::RedisCommand eval =
      metadata_write(SET_FIELDS_IF_UNCHANGED, stripped, std::move(metadata), changed, std::move(expected));
  net::RedisReply reply = co_await client_->command(std::move(eval));
  co_return reply.is_integer() && reply.integer == 1;
}

// Deletes both key forms of every id in slices of the delete batch size; ids that do not exist are
// simply not counted by the server.
Task<void> RedisFulltextCapability::delete_by_ids(std::vector<std::string> ids) {
  auto keep = self();
  const KeyForm form{.index_name = index_name_, .separator = ":"};
  std::vector<std::string> keys;
  keys.reserve(ids.size() * 2);
  for (const std::string& id : ids) {
    const std::string stripped = strip_index_prefix(id, index_name_);
    keys.push_back(form.key(stripped));
    keys.push_back(form.other_key(stripped));
  }
  co_await delete_in_slices(client_, std::move(keys), constants::DefaultBatchSize::DELETE);
}

Task<std::int64_t> RedisFulltextCapability::delete_by_ids_if_metadata(
    std::vector<std::pair<std::string, std::string>> expected, std::string metadata_key) {
  auto keep = self();
  // An encrypted value is compared here, after its decryption.
  const std::shared_ptr<caps::EncryptionCapability> encryption = this->encryption();
  // When the metadata key is configured for encryption, every pair goes to the ChunkIdAccess
  // default, which compares after decryption.
  if (encryption && encryption->encryption_config().contains("metadata." + metadata_key)) {
    co_return co_await ChunkIdAccess::delete_by_ids_if_metadata(std::move(expected), std::move(metadata_key));
  }
  const KeyForm form{.index_name = index_name_, .separator = ":"};
  std::int64_t deleted = 0;
  std::vector<std::pair<std::string, std::string>> unread;
  // Batches of 500 pairs: 1200 pairs give batches [0,500), [500,1000) and [1000,1200) with numkeys
  // 1000, 1000 and 400.
  for (std::size_t begin = 0; begin < expected.size(); begin += CONDITIONAL_DELETE_BATCH) {
    const std::size_t end = std::min(expected.size(), begin + CONDITIONAL_DELETE_BATCH);
    net::RedisCommand eval{"EVAL", std::string(DELETE_IF_METADATA), std::to_string(2 * (end - begin))};
    std::vector<std::string> ids;
    for (std::size_t i = begin; i < end; ++i) {
      ids.push_back(strip_index_prefix(expected[i].first, index_name_));
      eval.push_back(form.key(ids.back()));
      eval.push_back(form.other_key(ids.back()));
    }
    // ARGV layout matches the script: ARGV[1] the metadata key, then n ids at 1+i, then n expected
    // values at 1+n+i.
    eval.push_back(metadata_key);
    for (std::string& id : ids) eval.push_back(std::move(id));
    for (std::size_t i = begin; i < end; ++i) eval.push_back(expected[i].second);
    net::RedisReply reply = co_await client_->command(std::move(eval));
    if (reply.elements.empty()) continue;
    deleted += reply.elements.front().integer;
    for (std::size_t k = 1; k < reply.elements.size(); ++k) {
      // Script positions count from 1 within the batch: begin 500 and position 3 give index 502;
      // the bound check keeps out-of-batch positions out.
      const auto at = begin + static_cast<std::size_t>(reply.elements[k].integer) - 1;
      if (at < end) unread.push_back(std::move(expected[at]));
    }
  }
  // A metadata text the server's JSON reader refuses is read and compared here.
  if (!unread.empty()) deleted += co_await ChunkIdAccess::delete_by_ids_if_metadata(std::move(unread), metadata_key);
  co_return deleted;
}

// Refuses ids the key scheme would change or a search query could not carry; none means the id is
// accepted.
std::optional<std::string> RedisFulltextCapability::id_refusal(const std::string& id) const {
  const std::string stripped = strip_index_prefix(id, index_name_);
  // A change after stripping means the id starts with a prefix the store takes: with index "docs",
  // id "docs:7" names the record "7".
  if (stripped != id) {
    return "the Redis store takes the leading \"" + id.substr(0, id.size() - stripped.size()) +
           "\" of the id " + internal::py_repr(json::value(json::string(id))) +
           " for its key prefix, so the id would name the record " +
           internal::py_repr(json::value(json::string(stripped)));
  }
  for (char c : id) {
    const auto u = static_cast<unsigned char>(c);
    const bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    // Bytes below 0x20 and 0x7F are refused unless they are tab, newline, carriage return,
    // vertical tab or form feed.
    if ((u < 0x20 || u == 0x7F) && !space) {
      return "its id holds a control character, which a Redis search query cannot carry, so a lookup or delete "
             "with filters could not name it";
    }
  }
  return std::nullopt;
}

std::optional<std::vector<std::pair<std::string, std::string>>> RedisFulltextCapability::current_index_fields() const {
  // A separate blocking connection with the client's options, so this can run outside a coroutine.
  net::RedisBlockingClient reader(client_->options());
  net::RedisReply info;
  try {
    info = reader.command({"FT.INFO", index_name_});
  } catch (const net::RedisResponseError&) {
    // An unknown-index reply means the index does not exist and gives none; any other error
    // propagates.
    if (is_unknown_index_error(std::current_exception())) return std::nullopt;
    throw;
  }
  std::vector<std::pair<std::string, std::string>> out;
  for (FieldDescription& f : filterable_fields_from_index(parse_index_info(info), fixed_fields())) {
    // Types are lowercased, so "TAG" is reported as "tag".
    for (char& c : f.type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.emplace_back(std::move(f.name), std::move(f.type));
  }
  return out;
}

}  // namespace tavlo_datastore::data_store::redis
