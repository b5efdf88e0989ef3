#pragma once
// The Redis query engine: how a chunk is laid out as a hash, how hashes and search
// results are read back into chunks, the search commands with server-side ordering and
// automatic paging, the key scans, and the batched deletes and rewrites that the Redis
// capabilities share.
//
// Keys. The fulltext capability keeps a chunk at "<index>:<id>", the vector capability
// at "<index>::<id>"; one index covers both (its prefix is "<index>:"). Searches give
// documents by key; a chunk's id is read from the hash's own "id" field (the key is
// never cut at its last ":", so ids holding ":" come back whole), and writes and
// deletes address the keys the searches found. A create removes the chunk's hash in
// the other capability's key form in the same transaction, so an id names one hash.
//
// Every FT.SEARCH goes out with DIALECT 2.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/logging_fwd.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/core/filters/schema.hpp"
#include "tavlo_datastore/data_store/redis/query_translator.hpp"
#include "tavlo_datastore/net/redis.hpp"
#include "tavlo_inference/em_invoker.hpp"

namespace tavlo_datastore::data_store::redis {

using core::filters::QueryOptions;
using tavlo_core::Chunk;
using tavlo_core::Task;
using ClientPtr = std::shared_ptr<net::RedisClient>;

// The logger of the query engine, "redis_query".
std::shared_ptr<tavlo_core::Logger> query_logger();

// ---- keys ----

// A capability's key form: "<index>" + separator + id.
struct KeyForm {
  std::string index_name{};
  std::string separator = ":";

  std::string key(std::string_view id) const;
  // The other capability's key of the same id ("::" for ":" and the reverse).
  std::string other_key(std::string_view id) const;
  // The prefix every key of the index has: "<index>:".
  std::string index_prefix() const { return index_name + ":"; }
};

// The id without one leading prefix: "<index>::", "::", "<index>:" or ":", tried in
// that order; an id with none is given back unchanged.
std::string strip_index_prefix(std::string_view doc_id, std::string_view index_name);

// A key pattern of SCAN MATCH that matches exactly the keys beginning with `prefix`
// (its glob characters * ? [ ] \ escaped).
std::string glob_escape(std::string_view prefix);

// ---- the hash of a chunk ----

// Field name to value, in order (values are bytes).
using HashFields = std::vector<std::pair<std::string, std::string>>;

// "metadata_" + key with every "." replaced by "_", one entry per top-level key, in
// the metadata's order: a boolean "1"/"0"; a number of a "numeric" field its text
// form; a list the text forms of its items joined with ","; anything else its text
// form.
HashFields metadata_field_mapping(const boost::json::object& metadata, const FieldDescriptions& fields);

// The hash of a chunk: "id" (without the index prefix when an index is given),
// "content", "metadata" (JSON text, "{}" when empty), "vector" (packed little-endian
// float32) when asked and given, then the metadata fields.
HashFields prepare_chunk_document(const Chunk& chunk, const FieldDescriptions& fields, bool include_vector = false,
                                  const std::optional<tavlo_inference::Vector>& vector = std::nullopt,
                                  std::string_view index_name = {});

// The vector as packed little-endian float32, and back (a length that is not a
// multiple of 4 gives none).
std::string pack_vector(const tavlo_inference::Vector& vector);
std::optional<tavlo_inference::Vector> unpack_vector(std::string_view bytes);

// "metadata.score" -> "metadata_score".
std::string normalize_field_name_for_schema(std::string_view field_name);

// One description per top-level metadata key of the chunks ("metadata.<key>"), in order
// of first appearance; the last value seen decides the type: a boolean TAG, a number
// NUMERIC, anything else TEXT.
FieldDescriptions infer_filterable_fields_from_chunks(const std::vector<Chunk>& chunks);

// Refuses a metadata value of a "numeric" field that is not a number (a boolean
// passes) with DatastoreValueError.
void validate_metadata_dict(const boost::json::object& metadata, const FieldDescriptions& fields);
void validate_metadata_fields(const std::vector<Chunk>& chunks, const FieldDescriptions& fields);
// Refuses content that is empty or only white space.
void validate_chunk_content(const std::vector<Chunk>& chunks);

// ---- reading back ----

// A chunk from its id, content and metadata JSON; metadata that is not a JSON map
// gives an empty map (with a warning when a logger is given).
Chunk create_chunk_from_data(std::string chunk_id, std::string content, std::string_view metadata_str,
                             const std::shared_ptr<tavlo_core::Logger>& logger = nullptr);

// A hash as HGETALL gives it.
struct StoredHash {
  std::string key{};
  HashFields fields{};  // empty when the key holds no hash

  const std::string* field(std::string_view name) const;
};

// Chunks of the non-empty hashes, in order; the id is the hash's "id" field (the key
// without the index prefix when it has none). A hash that cannot be read is left out
// after an error line.
std::vector<Chunk> parse_hash_data_to_chunks(const std::vector<StoredHash>& hashes, std::string_view index_name,
                                             const std::shared_ptr<tavlo_core::Logger>& logger = nullptr);
// The chunk of one hash: none when it is empty or cannot be read (after an error line).
std::optional<Chunk> read_hash_chunk(const StoredHash& hash, std::string_view index_name,
                                     const std::shared_ptr<tavlo_core::Logger>& logger = nullptr);

// ---- searches ----

struct SearchDocument {
  std::string key{};
  HashFields fields{};
  const std::string* field(std::string_view name) const;
};

struct SearchResult {
  std::int64_t total = 0;
  std::vector<SearchDocument> docs{};
};

// One FT.SEARCH.
struct SearchQuery {
  std::string text = "*";
  bool no_content = false;
  // VERBATIM: the query's terms are not expanded by stemming.
  bool verbatim = false;
  std::vector<std::string> return_fields{};  // RETURN (none: every field)
  std::optional<std::pair<std::string, bool>> sort_by{};  // field, descending
  std::optional<std::pair<std::int64_t, std::int64_t>> limit{};  // offset, count
  std::vector<std::pair<std::string, std::string>> params{};

  net::RedisCommand command(std::string_view index_name) const;
};

// Reads an FT.SEARCH reply (its strings are moved into the result).
SearchResult parse_search_reply(net::RedisReply reply, bool no_content);

Task<SearchResult> search(ClientPtr client, std::string index_name, SearchQuery query);

// The chunks of search documents, in order (see parse_hash_data_to_chunks); their id
// and content are moved out of the documents.
std::vector<Chunk> parse_redis_documents(std::vector<SearchDocument> docs, std::string_view index_name,
                                         const std::shared_ptr<tavlo_core::Logger>& logger = nullptr);
// The chunk of one document (its id and content moved out): none when it cannot be
// read (after an error line).
std::optional<Chunk> read_document_chunk(SearchDocument& doc, std::string_view index_name,
                                         const std::shared_ptr<tavlo_core::Logger>& logger = nullptr);

// The sort keys of the options (from `order`, which holds the legacy order_by), as
// (index field, descending).
std::vector<std::pair<std::string, bool>> sort_keys_of(const std::optional<QueryOptions>& options);

// What a retrieval or a scan selects: the query text (none: every document; the
// caller answers "matches nothing" itself), the sort keys and the window.
struct Selection {
  std::optional<std::string> text{};
  std::vector<std::pair<std::string, bool>> sort{};
  std::optional<std::int64_t> offset{};
  std::optional<std::int64_t> limit{};
};
Selection selection_of(const QueryWalk& walk, const std::optional<QueryOptions>& options);

// The matching documents with every field. One sort key is the server's (SORTBY);
// several are applied here, to all matches, before the window (FT.SEARCH takes one).
// With a limit: the window only; without: every match, in pages of 1000 after a count.
// `fields` tells which sort fields are NUMERIC.
Task<SearchResult> execute_query(ClientPtr client, std::string index_name, Selection selection,
                                 FieldDescriptions fields);

// The keys of every matching document (or of the window, with a limit), in the order
// of the sort keys: all collected before the caller changes anything.
Task<std::vector<std::string>> collect_keys(ClientPtr client, std::string index_name, Selection selection,
                                            FieldDescriptions fields, std::int64_t page_size);

// The number of documents the text matches (FT.SEARCH NOCONTENT LIMIT 0 0).
Task<std::int64_t> count_documents(ClientPtr client, std::string index_name, std::string text);

// ---- batched writes ----

// HGETALL of every key, in one pipeline.
Task<std::vector<StoredHash>> fetch_hash_data_batch(ClientPtr client, std::vector<std::string> keys);

// One DEL of all keys (nothing for none); gives the number of keys given.
Task<std::int64_t> delete_keys_batched(ClientPtr client, std::vector<std::string> keys);

// Applies update values to chunks in place: "content" (text, else DatastoreValueError
// "Content must be a string. ..."), the "metadata" map and the other entries but
// "vector" as direct metadata updates (these win); with filterable fields every merged
// metadata is validated before any chunk changes.
void apply_updates_to_chunks(std::vector<Chunk>& chunks, const boost::json::object& update_values,
                             const FieldDescriptions& fields);

// The vectors of rewritten hashes: one for every chunk, or each hash's own stored
// vector (the very bytes), or none.
struct UpdateVectors {
  std::optional<tavlo_inference::Vector> replacement{};
  bool keep_stored = false;
};

// The chunk update of one batch of keys: reads the hashes, applies the values, and
// rewrites every hash whole in one transaction (DEL, then HSET at the same key), so
// fields the chunk no longer has are gone. Keys whose hash vanished are skipped. Gives
// the number of hashes rewritten.
Task<std::int64_t> process_update_batch(ClientPtr client, std::string index_name, std::vector<std::string> keys,
                                        boost::json::object update_values, FieldDescriptions fields,
                                        std::shared_ptr<tavlo_core::Logger> logger, UpdateVectors vectors = {});
// The same for run_batched (no count).
Task<void> update_batch(ClientPtr client, std::string index_name, std::vector<std::string> keys,
                        boost::json::object update_values, FieldDescriptions fields,
                        std::shared_ptr<tavlo_core::Logger> logger, UpdateVectors vectors);

// Writes chunks (and their vectors, when given) at their keys in one transaction:
// one DEL of every key in both key forms, then one HSET per chunk; with
// `check_index`, then FT.EXPLAIN of the form's index, whose error reply (raised as
// RedisResponseError once everything ran) says the index is gone.
Task<void> write_chunks(ClientPtr client, KeyForm form, std::vector<Chunk> chunks,
                        std::vector<std::optional<tavlo_inference::Vector>> vectors, FieldDescriptions fields,
                        bool check_index = false);

// ---- the index ----

// The index's fields as FT.INFO reports them: name, type ("TEXT", "TAG", "NUMERIC",
// "VECTOR", ...) and, for a vector field, its algorithm, data type, dimension and
// metric.
struct IndexField {
  std::string name{};
  std::string type{};
  std::optional<std::string> data_type{};
  std::optional<std::int64_t> dim{};
  std::optional<std::string> distance_metric{};
};
std::vector<IndexField> parse_index_info(const net::RedisReply& reply);

// True when the failure is the server's answer that the index does not exist ("Unknown
// index name" from FT.INFO, "<index>: no such index" from searches).
bool is_unknown_index_error(const std::exception_ptr& error);

// FT.INFO's reply, or none when the server answers that the index does not exist.
// Any other failure (a time-out, a lost connection, another error reply) is raised:
// it says nothing about the index.
Task<std::optional<net::RedisReply>> read_index_info(ClientPtr client, std::string index_name);
// The fields of read_index_info's reply.
Task<std::optional<std::vector<IndexField>>> read_index_fields(ClientPtr client, std::string index_name);

// The FT.CREATE that makes the index FT.INFO describes again: its key type, prefixes
// and every field with the options FT.INFO reports (a vector field's algorithm and
// attributes as FT.CREATE takes them).
net::RedisCommand index_definition_command(const std::string& index_name, const net::RedisReply& info);

// Waits until the index has indexed the documents that existed when it was created
// (FT.CREATE indexes them in the background), reading FT.INFO; gives up after
// `patience` (the caller goes on with what is indexed).
Task<void> wait_until_indexed(ClientPtr client, std::string index_name, std::chrono::milliseconds patience);

// The filterable fields of an existing index: every field but the excluded ones, the
// name turned back into a dotted path ("metadata_score" -> "metadata.score",
// "page_no" -> "page.no") and the type as the index reports it.
FieldDescriptions filterable_fields_from_index(const std::vector<IndexField>& fields,
                                               const std::vector<std::string>& excluded);

// The schema arguments of a filterable field ("<name> NUMERIC", "<name> TAG SEPARATOR ,
// CASESENSITIVE", "<name> TEXT"); none for a description without a name.
std::vector<std::string> schema_field_arguments(const FieldDescription& field);

}  // namespace tavlo_datastore::data_store::redis
