#pragma once
// The query and mutation functions the Milvus capabilities share: in-memory ordering
// and paging, filtered queries, rows to chunks, the rows an update touches and their
// entities, deletes by filter, by identifiers or after ordering and limiting, and
// clearing a collection batch by batch.
//
// A Milvus query answers at most 16384 rows and refuses the empty expression without
// a limit, so every read "without a limit" here pages through the matching rows by
// primary key (id > <last id of the page>) until the last page; no operation acts on
// part of its rows silently. A filter that admits no row (by the walker's rules)
// sends nothing.
//
// A collection that does not exist (yet) holds no row: the reads below find nothing
// in it, and the deletes and clears delete nothing, without an error (is_missing_collection).
//
// Extra options (`kwargs`) reach the client calls named below; one that repeats an
// argument a function sets itself is refused with tavlo_core::TypeError before any
// call.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/logging_fwd.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/core/filters/schema.hpp"
#include "tavlo_datastore/data_store/milvus/client.hpp"
#include "tavlo_datastore/data_store/milvus/query_translator.hpp"
#include "tavlo_datastore/utils/batching.hpp"

namespace tavlo_datastore::data_store::milvus {

using core::filters::QueryOptions;
using tavlo_core::Chunk;
using LoggerPtr = std::shared_ptr<tavlo_core::Logger>;
using ClientPtr = std::shared_ptr<MilvusClient>;

// Identifiers fetched, then deleted, per iteration of clear_collection.
inline constexpr std::int64_t CLEAR_BATCH_SIZE = 16384;
inline constexpr std::int64_t DEFAULT_MAX_CLEAR_ITERATIONS = 10000;
// Rows per page of a read without a limit (the server's largest limit).
inline constexpr std::int64_t QUERY_PAGE_SIZE = 16384;

// True when `error` is the server's refusal of a call on a collection it does not
// have (Milvus's error code 100, "collection not found").
bool is_missing_collection(const std::exception_ptr& error);

// The client's query, answering no row for a collection that does not exist.
Task<std::vector<Row>> query_existing(ClientPtr client, QueryRequest request);

// The client's searches, answering no hit for a collection that does not exist.
Task<SearchResult> search_existing(ClientPtr client, SearchRequest request);
Task<SearchResult> hybrid_search_existing(ClientPtr client, HybridSearchRequest request);

// The client's delete; nothing (0) for a collection that does not exist. Answers the
// number of rows the server reports deleted.
Task<std::int64_t> delete_existing(ClientPtr client, DeleteRequest request);

// Copies `chunks`, sorts them stably by every sort key of `options.order()` (the first
// key first; "desc" keys from greatest to least), then skips the offset and keeps at
// most the limit.
std::vector<Chunk> apply_query_options(std::vector<Chunk> chunks, const QueryOptions& options);

// Refuses an option that repeats one of `taken` ("<call>() got multiple values for
// keyword argument '<name>'").
void refuse_repeated_arguments(const Kwargs& kwargs, std::string_view call, std::initializer_list<std::string_view> taken);

// The rows matching an expression (the empty text: every row) with the output
// fields ("id" among them): one query when a limit of at most QUERY_PAGE_SIZE is
// given, else pages by primary key until the limit or the last page. Paging needs
// the server's pages in ascending primary-key order (the Milvus engine answers a
// limited query so): a full page out of that order would hide the rows it skipped,
// and raises DatastoreRuntimeError instead (milvus-lite 3 answers in its own order).
Task<std::vector<Row>> query_rows(ClientPtr client, std::string collection_name, std::string expression,
                                  std::vector<std::string> output_fields, std::optional<std::int64_t> limit,
                                  Kwargs kwargs = {});

// Empties the collection: up to `max_iterations` times, the ids of up to
// CLEAR_BATCH_SIZE rows, then one delete of them (with `kwargs`); stops at a batch
// shorter than CLEAR_BATCH_SIZE. When the bound runs out, logs a warning on this
// module's logger.
Task<void> clear_collection(ClientPtr client, std::string collection_name,
                            std::int64_t max_iterations = DEFAULT_MAX_CLEAR_ITERATIONS, Kwargs kwargs = {});

// The rows ("id", `query_field`, "metadata") matching the filters, at most
// `options->limit()` of them (a limit of 0: none, without a request); other options
// are the caller's to apply.
Task<std::vector<Row>> execute_query(ClientPtr client, std::string collection_name, std::string query_field,
                                     std::optional<QueryFilter> filters = std::nullopt,
                                     std::optional<QueryOptions> options = std::nullopt, Kwargs kwargs = {});

// One chunk per row: id as text, content from `query_field` (empty when missing),
// metadata when a non-empty map (else empty), no score.
std::vector<Chunk> convert_query_results_to_chunks(const std::vector<Row>& results, std::string_view query_field);

// The rows an update touches, or none after a log line: no filters or an empty tree
// (warning "No filters provided for update operation. Skipping update."), filters
// that constrain nothing (warning "Empty filter expression for update operation.
// Skipping update."), no matching row (info "No records found matching the
// filters.").
Task<std::optional<std::vector<Row>>> query_update_records(ClientPtr client, std::string collection_name,
                                                           std::optional<QueryFilter> filters,
                                                           std::vector<std::string> output_fields, LoggerPtr logger);

// One entity per row: {"id", `query_field`: the update's "content" when given and not
// none (else the row's), "metadata": the row's merged with the metadata updates}.
// `also_excluded` keys stay out of the metadata updates.
std::vector<Row> prepare_update_entities(const std::vector<Row>& results, const boost::json::object& update_values,
                                         std::string_view query_field,
                                         const std::vector<std::string>& also_excluded = {});

// The per-batch step (for run_batched) of an update that writes its entities back
// whole: one upsert of the batch's rows, with `kwargs`.
utils::AsyncBatchFn<Row> upsert_whole_rows(ClientPtr client, std::string collection_name, Kwargs kwargs);

// Deletes the rows matching the filters by expression; nothing for filters that
// constrain nothing or admit no row.
Task<void> delete_by_filter(ClientPtr client, std::string collection_name, std::optional<QueryFilter> filters,
                            Kwargs kwargs = {});

// Deletes the chunks' rows by id; an empty list logs "No records found matching the
// filters and options." at info and sends nothing.
Task<void> delete_by_ids(ClientPtr client, std::string collection_name, std::vector<Chunk> chunks, LoggerPtr logger,
                         Kwargs kwargs = {});

// Reads every matching row, applies the options (order, offset, limit) in memory and
// deletes what remains by id.
Task<void> delete_with_options(ClientPtr client, std::string collection_name, std::string query_field,
                               std::optional<QueryFilter> filters, QueryOptions options, LoggerPtr logger,
                               Kwargs kwargs = {});

// A capability's delete: nothing (after `no_filters_message` at info) for filters that
// constrain nothing; else by the options' window (delete_with_options) when `windowed`,
// by expression otherwise.
Task<void> delete_rows(ClientPtr client, std::string collection_name, std::string query_field,
                       std::optional<QueryFilter> filters, std::optional<QueryOptions> options, bool windowed,
                       LoggerPtr logger, std::string no_filters_message, Kwargs kwargs);

// A capability's clear: clear_collection with "max_iterations" (default
// DEFAULT_MAX_CLEAR_ITERATIONS) taken from `kwargs`.
Task<void> clear_rows(ClientPtr client, std::string collection_name, Kwargs kwargs);

// The number of rows matching the filters (every row without), by count(*).
Task<std::int64_t> count_rows(ClientPtr client, std::string collection_name, std::optional<QueryFilter> filters);

}  // namespace tavlo_datastore::data_store::milvus
