/*
 * Carries out the row-level work the Milvus capabilities share. Queries, searches and deletes
 * treat a missing collection as empty. Reading by primary key is paged, chunks are sorted and
 * windowed in memory, whole rows are upserted in batches, and collections are cleared and counted.
 * Filters go through MilvusQueryTranslator's walk, whose answer chooses between no server call
 * (matches nothing), an unfiltered call, or a call with the translated expression. For updates,
 * query_update_records reads matching rows, prepare_update_entities rebuilds them and
 * upsert_whole_rows writes them. For deletes, delete_rows picks either a delete by expression or a
 * query-sort-window-then-delete-by-id path.
 */
#include "tavlo_datastore/data_store/milvus/query.hpp"

#include <algorithm>
#include <utility>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/data_store/milvus/operations_internal.hpp"
#include "tavlo_datastore/data_store/milvus/utils.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::milvus {

namespace json = boost::json;
using Keys = constants::CHUNK_KEYS;

namespace {

const LoggerPtr& module_logger() {
  // The logger is made once, on first use, by a function-local static.
  static const LoggerPtr logger = tavlo_core::LoggerManager().get_logger("tavlo_datastore.data_store.milvus.query");
  return logger;
}

// The rows' ids as text, in row order.
std::vector<std::string> ids_of(const std::vector<Row>& rows) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const Row& row : rows) {
    const json::value* id = row.if_contains(Keys::ID);
    // A row without a text id is skipped, so the list can be shorter than the rows.
    if (id != nullptr && id->is_string()) ids.emplace_back(id->get_string());
  }
  return ids;
}

std::string text_of(const json::value* value) {
  if (value == nullptr || value->is_null()) return {};
  if (value->is_string()) return std::string(value->get_string());
  // A value that is not a text becomes its py_str text; a missing or null value becomes the empty
  // text.
  return internal::py_str(*value);
}

// Milvus's code for a collection the server does not have.
constexpr int COLLECTION_NOT_FOUND = 100;

}  // namespace

// Only a MilvusError with code 100 counts as a missing collection. A null pointer and every other
// error answer false.
bool is_missing_collection(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const MilvusError& e) {
    return e.code() == COLLECTION_NOT_FOUND;
  } catch (...) {
    return false;
  }
}

Task<std::vector<Row>> query_existing(ClientPtr client, QueryRequest request) {
  std::exception_ptr failure;
  try {
    co_return co_await client->query(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  // The failure is kept as an exception_ptr and tested after the handler. Any error other than a
  // missing collection propagates unchanged; a missing collection answers no rows.
  if (!is_missing_collection(failure)) std::rethrow_exception(failure);
  co_return std::vector<Row>{};
}

Task<SearchResult> search_existing(ClientPtr client, SearchRequest request) {
  std::exception_ptr failure;
  try {
    co_return co_await client->search(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  // A missing collection answers an empty search result; other errors propagate.
  if (!is_missing_collection(failure)) std::rethrow_exception(failure);
  co_return SearchResult{};
}

Task<SearchResult> hybrid_search_existing(ClientPtr client, HybridSearchRequest request) {
  std::exception_ptr failure;
  try {
    co_return co_await client->hybrid_search(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  // The hybrid search follows the same rule: a missing collection gives an empty result.
  if (!is_missing_collection(failure)) std::rethrow_exception(failure);
  co_return SearchResult{};
}

Task<std::int64_t> delete_existing(ClientPtr client, DeleteRequest request) {
  std::exception_ptr failure;
  try {
    co_return co_await client->delete_(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  // Deleting from a missing collection counts 0 deleted rows.
  if (!is_missing_collection(failure)) std::rethrow_exception(failure);
  co_return 0;
}

std::vector<Chunk> apply_query_options(std::vector<Chunk> chunks, const QueryOptions& options) {
  if (options.order() && !options.order()->empty()) {
    const auto& order = *options.order();
    // The order specs are applied from last to first with a stable sort, so the first spec ends up
    // the primary key. For example, with [a asc, b desc] the chunks are sorted by b descending,
    // then stably by a ascending, and chunks with equal a keep their b-descending order.
    for (auto spec = order.rbegin(); spec != order.rend(); ++spec) {
      std::vector<SortKey> keys;
      keys.reserve(chunks.size());
      // Keys are computed once per pass and indexed by the chunk's position before that pass.
      for (const Chunk& chunk : chunks) keys.push_back(get_sort_key(chunk, *spec));
      std::vector<std::size_t> positions(chunks.size());
      for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
      const bool descending = spec->direction() == "desc";
      std::stable_sort(positions.begin(), positions.end(), [&](std::size_t a, std::size_t b) {
        // Descending swaps the comparator's arguments rather than negating its result. This keeps
        // a strict ordering, so equal keys stay in their prior order.
        return descending ? sort_key_less(keys[b], keys[a]) : sort_key_less(keys[a], keys[b]);
      });
      std::vector<Chunk> sorted;
      sorted.reserve(chunks.size());
      for (std::size_t p : positions) sorted.push_back(std::move(chunks[p]));
      chunks = std::move(sorted);
    }
  }
  // A negative or missing offset counts as 0.
  const auto offset = static_cast<std::size_t>(std::max<std::int64_t>(options.offset().value_or(0), 0));
  if (!options.limit()) {
    // Without a limit only the offset is dropped; an offset at or past the size leaves no chunks.
    if (offset > 0) chunks.erase(chunks.begin(), chunks.begin() + static_cast<std::ptrdiff_t>(std::min(offset, chunks.size())));
    return chunks;
  }
  // A negative limit counts as 0 and gives no chunks. Example: 10 chunks, offset 8, limit 5 gives
  // end = min(10, 13) = 10, so 2 chunks come back.
  const auto limit = static_cast<std::size_t>(std::max<std::int64_t>(*options.limit(), 0));
  if (offset >= chunks.size()) return {};
  const std::size_t end = std::min(chunks.size(), offset + limit);
  return std::vector<Chunk>(std::make_move_iterator(chunks.begin() + static_cast<std::ptrdiff_t>(offset)),
                            std::make_move_iterator(chunks.begin() + static_cast<std::ptrdiff_t>(end)));
}

// Each name in `taken` is one this code sets on the request itself. Finding it in the caller's
// options raises the Python-style TypeError naming `call`.
void refuse_repeated_arguments(const Kwargs& kwargs, std::string_view call, std::initializer_list<std::string_view> taken) {
  for (std::string_view name : taken) {
    if (kwargs.contains(name)) {
      throw tavlo_core::TypeError(std::string(call) + "() got multiple values for keyword argument '" +
                                  std::string(name) + "'");
    }
  }
}

Task<std::vector<Row>> query_rows(ClientPtr client, std::string collection_name, std::string expression,
                                  std::vector<std::string> output_fields, std::optional<std::int64_t> limit,
                                  Kwargs kwargs) {
  // A limit of 0 or less answers no rows without a server call.
  if (limit && *limit <= 0) co_return std::vector<Row>{};
  // The id is always read, because paging needs it as its cursor. When the caller did not ask for
  // it, it is removed again at the end.
  const bool add_id = std::find(output_fields.begin(), output_fields.end(), Keys::ID) == output_fields.end();
  if (add_id) output_fields.emplace_back(Keys::ID);
  std::vector<Row> rows;
  // A limit up to QUERY_PAGE_SIZE needs only one request; no limit or a larger one pages.
  if (limit && *limit <= QUERY_PAGE_SIZE) {
    QueryRequest request{.collection_name = collection_name,
                         .filter = expression,
                         .output_fields = output_fields,
                         .limit = limit,
                         .options = kwargs};
    rows = co_await query_existing(client, std::move(request));
  } else {
    // Page by primary key: each page asks for the rows after the greatest id seen.
    std::optional<std::string> cursor;
    for (;;) {
      // Each page asks for what is still missing to reach the limit, at most QUERY_PAGE_SIZE.
      const std::int64_t wanted =
          limit ? std::min<std::int64_t>(QUERY_PAGE_SIZE, *limit - static_cast<std::int64_t>(rows.size()))
                : QUERY_PAGE_SIZE;
      std::string page_filter = expression;
      if (cursor) {
        const std::string after =
            std::string(Keys::ID) + " > " + MilvusQueryTranslator::escape_string_value(*cursor, true);
        // The caller's expression is parenthesised and joined with "id > last" by "and". With no
        // expression the cursor condition stands alone.
        page_filter = expression.empty() ? after : "((" + expression + ") and (" + after + "))";
      }
      QueryRequest request{.collection_name = collection_name,
                           .filter = std::move(page_filter),
                           .output_fields = output_fields,
                           .limit = wanted,
                           .options = kwargs};
      std::vector<Row> page = co_await query_existing(client, std::move(request));
      const auto got = static_cast<std::int64_t>(page.size());
      std::optional<std::string> last;
      bool ascending = true;
      for (Row& row : page) {
        const json::value* id = row.if_contains(Keys::ID);
        if (id != nullptr && id->is_string()) {
          // `last` tracks the greatest text id, compared as strings. Any id not above the one
          // before marks the page as out of order.
          if (!last || std::string_view(id->get_string()) > *last) {
            last = std::string(id->get_string());
          } else {
            ascending = false;
          }
        }
        rows.push_back(std::move(row));
      }
      // Paging stops on a short page (no more rows), a page with no text id to continue from, or a
      // reached limit. These checks come before the order check, so an out-of-order final page is
      // still accepted.
      if (got < wanted || !last || (limit && static_cast<std::int64_t>(rows.size()) >= *limit)) break;
      // Only a full page that must be continued is refused when out of order. Continuing after its
      // largest id could skip rows the server had not sent yet.
      if (!ascending) {
        throw DatastoreRuntimeError(
            "The Milvus server answered a page of " + std::to_string(got) +
            " rows out of primary-key order, so the rows after it cannot be read page by page. Read at most " +
            std::to_string(QUERY_PAGE_SIZE) + " rows at a time (give a limit), or use a server that answers in "
            "primary-key order, then retry.");
      }
      cursor = std::move(last);
    }
  }
  if (add_id) {
    // The id is removed only when the caller did not list it among the output fields.
    for (Row& row : rows) row.erase(Keys::ID);
  }
  co_return rows;
}

namespace {

// The request is moved into this coroutine, so the Task returned for a batch owns everything it
// sends.
Task<void> upsert_rows(ClientPtr client, UpsertRequest request) { co_await client->upsert(std::move(request)); }

}  // namespace

utils::AsyncBatchFn<Row> upsert_whole_rows(ClientPtr client, std::string collection_name, Kwargs kwargs) {
  return [client = std::move(client), collection_name = std::move(collection_name),
          kwargs = std::move(kwargs)](std::vector<Row> batch) {
    // Each call copies the captured collection name and options into its own request, so a batch
    // function can run many times.
    UpsertRequest request{.collection_name = collection_name, .data = std::move(batch), .options = kwargs};
    return upsert_rows(client, std::move(request));
  };
}

Task<void> clear_collection(ClientPtr client, std::string collection_name, std::int64_t max_iterations,
                            Kwargs kwargs) {
  // The query uses no caller options, and the delete forwards them; only the delete's own names
  // are refused.
  refuse_repeated_arguments(kwargs, "delete", {"collection_name", "ids"});
  // Each round reads at most CLEAR_BATCH_SIZE ids with an empty filter and deletes them by id. An
  // empty answer ends the clearing at once.
  for (std::int64_t i = 0; i < max_iterations; ++i) {
    QueryRequest request{.collection_name = collection_name,
                         .filter = "",
                         .output_fields = {std::string(Keys::ID)},
                         .limit = CLEAR_BATCH_SIZE};
    std::vector<Row> rows = co_await query_existing(client, std::move(request));
    if (rows.empty()) co_return;
    DeleteRequest del{.collection_name = collection_name, .ids = ids_of(rows), .options = kwargs};
    co_await delete_existing(client, std::move(del));
    // A short batch was the last, since fewer rows remained than one batch holds.
    if (static_cast<std::int64_t>(rows.size()) < CLEAR_BATCH_SIZE) co_return;
  }
  // When every round came back full, the loop ends after max_iterations with only this warning; no
  // error is raised.
  module_logger()->warn("clear_collection exhausted max iterations ({}); collection may not be fully cleared",
                        max_iterations);
}

Task<std::vector<Row>> execute_query(ClientPtr client, std::string collection_name, std::string query_field,
                                     std::optional<QueryFilter> filters, std::optional<QueryOptions> options,
                                     Kwargs kwargs) {
  refuse_repeated_arguments(kwargs, "query", {"collection_name", "filter", "output_fields", "limit"});
  std::string expression;
  if (filters && !filters->filters().empty()) {
    MilvusFilterWalk walked = MilvusQueryTranslator().walk(filters);
    // A filter that can match nothing answers no rows with no server call. A walk that constrains
    // nothing leaves the expression empty, so every row is read.
    if (walked.matches_nothing()) co_return std::vector<Row>{};
    if (walked.constrains()) expression = *std::move(walked).translation();
  }
  std::vector<std::string> output_fields{std::string(Keys::ID), query_field, std::string(Keys::METADATA)};
  // Only the limit reaches the server; offset and order are left to apply_query_options.
  std::optional<std::int64_t> limit = options ? options->limit() : std::nullopt;
  co_return co_await query_rows(std::move(client), std::move(collection_name), std::move(expression),
                                std::move(output_fields), limit, std::move(kwargs));
}

std::vector<Chunk> convert_query_results_to_chunks(const std::vector<Row>& results, std::string_view query_field) {
  std::vector<Chunk> chunks;
  chunks.reserve(results.size());
  for (const Row& row : results) {
    // A missing or null id or content becomes the empty text.
    Chunk chunk{.id = text_of(row.if_contains(Keys::ID)), .content = text_of(row.if_contains(query_field))};
    // Metadata is kept only when it is an object; otherwise the chunk keeps its default.
    if (const json::value* metadata = row.if_contains(Keys::METADATA); metadata != nullptr && metadata->is_object()) {
      chunk.metadata = metadata->get_object();
    }
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

Task<std::optional<std::vector<Row>>> query_update_records(ClientPtr client, std::string collection_name,
                                                           std::optional<QueryFilter> filters,
                                                           std::vector<std::string> output_fields, LoggerPtr logger) {
  // Without filters nothing is updated, so an update never silently covers every row.
  if (!filters || filters->filters().empty()) {
    logger->warn("No filters provided for update operation. Skipping update.");
    co_return std::nullopt;
  }
  MilvusFilterWalk walked = MilvusQueryTranslator().walk(filters);
  // A filter that constrains nothing is skipped too. A filter that matches nothing neither
  // constrains nor queries, and ends below as "no records".
  if (walked.constrains_nothing()) {
    logger->warn("Empty filter expression for update operation. Skipping update.");
    co_return std::nullopt;
  }
  std::vector<Row> rows;
  if (walked.constrains()) {
    // No limit is given, so every matching row is read, page by page.
    rows = co_await query_rows(std::move(client), std::move(collection_name), *std::move(walked).translation(),
                               std::move(output_fields), std::nullopt);
  }
  if (rows.empty()) {
    logger->info("No records found matching the filters.");
    co_return std::nullopt;
  }
  co_return rows;
}

std::vector<Row> prepare_update_entities(const std::vector<Row>& results, const json::object& update_values,
                                         std::string_view query_field, const std::vector<std::string>& also_excluded) {
  const json::object updates = prepare_metadata_updates(update_values, also_excluded);
  const json::value* new_content = update_values.if_contains(Keys::CONTENT);
  // A null "content" counts as no new text. The row then keeps its stored text, or the empty text
  // when the row lacks the field.
  if (new_content != nullptr && new_content->is_null()) new_content = nullptr;
  std::vector<Row> entities;
  entities.reserve(results.size());
  for (const Row& row : results) {
    json::value id = nullptr;
    if (const json::value* v = row.if_contains(Keys::ID)) id = *v;
    json::value content = json::string();
    if (new_content != nullptr) {
      content = *new_content;
    } else if (const json::value* v = row.if_contains(query_field)) {
      content = *v;
    }
    json::object current;
    // Stored metadata that is not an object is treated as empty before the updates are merged into
    // it.
    if (const json::value* v = row.if_contains(Keys::METADATA); v != nullptr && v->is_object()) current = v->get_object();
    Row entity;
    entity[Keys::ID] = std::move(id);
    entity[query_field] = std::move(content);
    entity[Keys::METADATA] = merge_metadata(current, updates);
    entities.push_back(std::move(entity));
  }
  return entities;
}

Task<void> delete_by_filter(ClientPtr client, std::string collection_name, std::optional<QueryFilter> filters,
                            Kwargs kwargs) {
  refuse_repeated_arguments(kwargs, "delete", {"collection_name", "filter"});
  MilvusFilterWalk walked = MilvusQueryTranslator().walk(filters);
  // A walk that does not constrain deletes nothing. Neither an empty filter nor one that matches
  // nothing ever reaches the server as a delete of all rows.
  if (!walked.constrains()) co_return;
  DeleteRequest del{.collection_name = std::move(collection_name),
                    .filter = *std::move(walked).translation(),
                    .options = std::move(kwargs)};
  co_await delete_existing(std::move(client), std::move(del));
}

Task<void> delete_by_ids(ClientPtr client, std::string collection_name, std::vector<Chunk> chunks, LoggerPtr logger,
                         Kwargs kwargs) {
  refuse_repeated_arguments(kwargs, "delete", {"collection_name", "ids"});
  // An empty window makes no server call.
  if (chunks.empty()) {
    logger->info("No records found matching the filters and options.");
    co_return;
  }
  std::vector<std::string> ids;
  ids.reserve(chunks.size());
  for (Chunk& chunk : chunks) ids.push_back(std::move(chunk.id));
  DeleteRequest del{.collection_name = std::move(collection_name), .ids = std::move(ids), .options = std::move(kwargs)};
  co_await delete_existing(std::move(client), std::move(del));
}

Task<void> delete_with_options(ClientPtr client, std::string collection_name, std::string query_field,
                               std::optional<QueryFilter> filters, QueryOptions options, LoggerPtr logger,
                               Kwargs kwargs) {
  // All matching rows are read with no limit, ordered and windowed in memory, then deleted by id.
  // The caller's options go to both the query and the delete.
  std::vector<Row> rows = co_await execute_query(client, collection_name, query_field, std::move(filters),
                                                 std::nullopt, kwargs);
  std::vector<Chunk> chunks = apply_query_options(convert_query_results_to_chunks(rows, query_field), options);
  co_await delete_by_ids(std::move(client), std::move(collection_name), std::move(chunks), std::move(logger),
                         std::move(kwargs));
}

Task<std::int64_t> count_rows(ClientPtr client, std::string collection_name, std::optional<QueryFilter> filters) {
  std::string expression;
  if (filters && !filters->filters().empty()) {
    MilvusFilterWalk walked = MilvusQueryTranslator().walk(filters);
    if (walked.matches_nothing()) co_return 0;
    if (walked.constrains()) expression = *std::move(walked).translation();
  }
  QueryRequest request{
      .collection_name = std::move(collection_name), .filter = std::move(expression), .output_fields = {"count(*)"}};
  std::vector<Row> rows = co_await query_existing(std::move(client), std::move(request));
  if (rows.empty()) co_return 0;
  const json::value* count = rows.front().if_contains("count(*)");
  // A missing or non-numeric count answers 0.
  if (count == nullptr || !count->is_number()) co_return 0;
  co_return count->to_number<std::int64_t>();
}

Task<void> delete_rows(ClientPtr client, std::string collection_name, std::string query_field,
                       std::optional<QueryFilter> filters, std::optional<QueryOptions> options, bool windowed,
                       LoggerPtr logger, std::string no_filters_message, Kwargs kwargs) {
  // Without filters nothing is deleted; the caller's message is only logged.
  if (!filters) {
    logger->info("{}", no_filters_message);
    co_return;
  }
  // A windowed delete requires `options` to be present, because it is read without a check.
  if (windowed) {
    co_await delete_with_options(std::move(client), std::move(collection_name), std::move(query_field),
                                 std::move(filters), std::move(*options), std::move(logger), std::move(kwargs));
  } else {
    co_await delete_by_filter(std::move(client), std::move(collection_name), std::move(filters), std::move(kwargs));
  }
}

Task<void> clear_rows(ClientPtr client, std::string collection_name, Kwargs kwargs) {
  // "max_iterations" is removed from the options before they reach delete, so it is never sent to
  // the server. Absent or null, it becomes DEFAULT_MAX_CLEAR_ITERATIONS, so the result always has
  // a value.
  const std::int64_t max_iterations =
      *detail::take_int_option(kwargs, "max_iterations", DEFAULT_MAX_CLEAR_ITERATIONS, "clear");
  co_await clear_collection(std::move(client), std::move(collection_name), max_iterations, std::move(kwargs));
}

}  // namespace tavlo_datastore::data_store::milvus
