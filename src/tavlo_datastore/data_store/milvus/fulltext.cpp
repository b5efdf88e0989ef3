/*
 * Stores chunks as rows of one Milvus collection: an id, the content under query_field, a JSON
 * metadata map and a sparse vector column. It serves the fulltext capability's create, retrieve,
 * fuzzy retrieve, update, delete and clear, plus reads, metadata edits and deletes by id. Writes
 * create the collection when it is missing through ensure_index, which a lock serialises. They
 * then go through write_rows, which learns, once per capability, whether the server takes an empty
 * sparse vector or needs a placeholder. Updates and metadata edits read whole rows and upsert them
 * back whole; conditional deletes go as expressions, or through ChunkIdAccess's generic path where
 * encryption or the server's dialect rules that out.
 */
#include "tavlo_datastore/data_store/milvus/fulltext.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/data_store/milvus/constants.hpp"
#include "tavlo_datastore/data_store/milvus/operations_internal.hpp"
#include "tavlo_datastore/data_store/milvus/query.hpp"
#include "tavlo_datastore/data_store/milvus/query_translator.hpp"
#include "tavlo_datastore/data_store/milvus/utils.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/utils/fuzzy.hpp"

namespace tavlo_datastore::data_store::milvus {

namespace json = boost::json;
using Keys = constants::CHUNK_KEYS;
using tavlo_core::Task;

namespace {

// The column the fulltext schema indexes with SPARSE_INVERTED_INDEX; write_rows fills it on every
// row, with an empty map or the placeholder.
constexpr std::string_view SPARSE_FIELD = "sparse_vector";
// Rows fetched for fuzzy matching when kwargs carry no max_candidates.
constexpr std::int64_t DEFAULT_MAX_CANDIDATES = 1000;
// Ids per delete by id, and (id, text) pairs per conditional delete.
constexpr std::size_t ID_DELETE_BATCH = 500;
constexpr std::size_t CONDITIONAL_DELETE_BATCH = 200;

// Every field of a row, its vectors among them (the server leaves out the fields
// that a function fills, or answers them; a write leaves them out).
std::vector<std::string> every_field() { return {std::string(Keys::ID), "*"}; }

// The expression of exactly this id.
std::string id_expression(std::string_view id) {
  // The id goes in as an escaped string literal, so quotes or backslashes in it cannot end the
  // literal early.
  return std::string(Keys::ID) + " == " + MilvusQueryTranslator::escape_string_value(id, true);
}

// True when the server refused a write for its sparse vectors.
bool refuses_sparse_vectors(const std::exception_ptr& error) {
  // Decided by the reason text alone: a MilvusError whose reason mentions "sparse". Any other
  // exception, or a MilvusError with another reason, counts as a different failure.
  try {
    std::rethrow_exception(error);
  } catch (const MilvusError& e) {
    return e.reason().find("sparse") != std::string::npos;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::shared_ptr<MilvusFulltextCapability> MilvusFulltextCapability::create(MilvusFulltextArgs args) {
  return make<MilvusFulltextCapability>(std::move(args));
}

MilvusFulltextCapability::MilvusFulltextCapability(ConstructionKey key, MilvusFulltextArgs args)
    : caps::BaseFulltextCapability(std::move(key), caps::CapabilityOptions{.encryption = std::move(args.encryption),
                                                                          .default_batch_size = args.default_batch_size}),
      collection_name_(std::move(args.collection_name)),
      client_(std::move(args.client)),
      uri_(std::move(args.uri)),
      query_field_(std::move(args.query_field)),
      id_max_length_(args.id_max_length),
      content_max_length_(args.content_max_length),
      logger_(tavlo_core::LoggerManager().get_logger("MilvusFulltextCapability")) {}

const caps::QueryFeatureSupport& MilvusFulltextCapability::query_features() const {
  return MILVUS_FULLTEXT_QUERY_FEATURES;
}

json::object MilvusFulltextCapability::sparse_placeholder() {
  // A single entry at index 0xFFFFFFFE (2^32 - 2, the largest index sparse_vector_bytes accepts),
  // whose weight is the smallest positive float, the denormal minimum, held as a double for JSON.
  return json::object{{std::to_string(0xFFFFFFFEu), static_cast<double>(std::numeric_limits<float>::denorm_min())}};
}

Task<void> MilvusFulltextCapability::write_rows(std::vector<Row> rows, caps::Kwargs kwargs) {
  auto self = shared_from_this();
  // Read once, so every row of this write carries the same form even if a concurrent write settles
  // it meanwhile.
  const SparseForm form = sparse_form_.load();
  const json::value sparse = form == SparseForm::PLACEHOLDER ? json::value(sparse_placeholder()) : json::object();
  for (Row& row : rows) row[SPARSE_FIELD] = sparse;
  // Until the server has taken one write, the rows are kept for a second attempt.
  std::optional<std::vector<Row>> again;
  // The copy is made only while the form is unknown, the one case with a second attempt.
  if (form == SparseForm::UNKNOWN) again = rows;
  UpsertRequest request{.collection_name = collection_name_, .data = std::move(rows), .options = kwargs};
  std::exception_ptr failure;
  try {
    co_await client_->upsert(std::move(request));
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    // The first accepted write settles the form as EMPTY; the compare-exchange leaves a
    // PLACEHOLDER that a concurrent write has set in place.
    if (form == SparseForm::UNKNOWN) {
      SparseForm expected = SparseForm::UNKNOWN;
      sparse_form_.compare_exchange_strong(expected, SparseForm::EMPTY);
    }
    co_return;
  }
  // A failure once the form is settled, or one that does not mention sparse vectors, is raised
  // unchanged.
  if (!again || !refuses_sparse_vectors(failure)) std::rethrow_exception(failure);
  const json::value placeholder = sparse_placeholder();
  for (Row& row : *again) row[SPARSE_FIELD] = placeholder;
  UpsertRequest retry{.collection_name = collection_name_, .data = std::move(*again), .options = std::move(kwargs)};
  // If this second upsert fails too, its failure propagates and the form stays UNKNOWN, so the
  // next write tries the empty form again.
  co_await client_->upsert(std::move(retry));
  sparse_form_.store(SparseForm::PLACEHOLDER);
  logger_->info("The server refuses empty sparse vectors: rows carry a placeholder (collection={})", collection_name_);
}

CollectionSchema MilvusFulltextCapability::create_fulltext_schema() const {
  // The id is a VARCHAR primary key that callers supply (auto_id off), limited to id_max_length.
  // The content field is analysed, for text matching, and limited to content_max_length. The
  // sparse column and a JSON metadata map follow.
  CollectionSchema schema;
  schema.add_field(FieldSchema{.name = std::string(Keys::ID),
                               .datatype = DataType::VARCHAR,
                               .is_primary = true,
                               .auto_id = false,
                               .max_length = id_max_length_});
  schema.add_field(FieldSchema{.name = query_field_,
                               .datatype = DataType::VARCHAR,
                               .max_length = content_max_length_,
                               .enable_analyzer = true});
  schema.add_field(FieldSchema{.name = std::string(SPARSE_FIELD), .datatype = DataType::SPARSE_FLOAT_VECTOR});
  schema.add_field(FieldSchema{.name = std::string(Keys::METADATA), .datatype = DataType::JSON});
  return schema;
}

Task<void> MilvusFulltextCapability::ensure_index() {
  auto self = shared_from_this();
  // One creation at a time per capability: a second caller finds the collection.
  auto guard = co_await collection_lock_.lock();
  // Checked under the lock, so a caller that waited on it finds the collection the first caller
  // made.
  bool exists = co_await client_->has_collection(collection_name_);
  std::exception_ptr failure;
  if (!exists) {
    try {
      CreateCollectionRequest request{.collection_name = collection_name_, .schema = create_fulltext_schema()};
      IndexParams index_params;
      index_params.add_index(IndexParam{.field_name = std::string(SPARSE_FIELD),
                                        .index_type = "SPARSE_INVERTED_INDEX",
                                        .metric_type = "IP"});
      request.index_params = std::move(index_params);
      co_await client_->create_collection(std::move(request));
    } catch (...) {
      failure = std::current_exception();
    }
    // Another program may have made the collection since it was asked for: then it is
    // there now, and this one's creation failed for that alone.
    if (failure && !tavlo_core::is_cancellation(failure)) {
      // A cancellation skips this check and leaves exists false, so the cancellation itself
      // reaches raise_creation_failure.
      exists = co_await detail::made_meanwhile(*client_, collection_name_);
    }
    if (!failure) {
      try {
        // A load that fails after a successful creation leaves exists false, so that failure goes
        // below as a creation failure.
        co_await client_->load_collection(collection_name_);
        logger_->info("Created and loaded collection with fulltext schema (collection={})", collection_name_);
        co_return;
      } catch (...) {
        failure = std::current_exception();
      }
    }
  }
  // An existing collection, or one made meanwhile, is loaded as well. A failed load is only logged
  // at debug level and the call succeeds, but a cancellation during the load propagates.
  if (exists) {
    logger_->info("Collection already exists (collection={})", collection_name_);
    std::exception_ptr load_error;
    try {
      co_await client_->load_collection(collection_name_);
    } catch (...) {
      tavlo_core::rethrow_if_cancelled();
      load_error = std::current_exception();
    }
    if (load_error) {
      try {
        std::rethrow_exception(load_error);
      } catch (const std::exception& e) {
        logger_->debug("Failed to load existing collection (collection={}, error={})", collection_name_, e.what());
      }
    }
    co_return;
  }
  // Reached with the creation or load failure when the collection neither existed nor appeared
  // meanwhile.
  detail::raise_creation_failure(failure, *logger_, "Failed to create collection",
                                 detail::connection_message("Failed to create collection '" + collection_name_ + "'"),
                                 collection_name_);
}

Task<void> MilvusFulltextCapability::do_create(std::vector<caps::Chunk> chunks, caps::Kwargs kwargs) {
  // An empty batch sends nothing, not even the existence check.
  if (chunks.empty()) co_return;
  auto self = shared_from_this();
  // The keys the upsert sets itself ("collection_name" and "data") may not come from kwargs as
  // well.
  refuse_repeated_arguments(kwargs, "upsert", {"collection_name", "data"});
  // Checked on every create; ensure_index is entered only for a missing collection and checks
  // again under its lock.
  const bool exists = co_await client_->has_collection(collection_name_);
  if (!exists) co_await ensure_index();
  std::vector<Row> rows;
  rows.reserve(chunks.size());
  for (caps::Chunk& chunk : chunks) {
    Row row;
    // Id, content and metadata move in as given; write_rows adds the sparse column.
    row[Keys::ID] = std::move(chunk.id);
    row[query_field_] = std::move(chunk.content);
    row[Keys::METADATA] = std::move(chunk.metadata);
    rows.push_back(std::move(row));
  }
  co_await write_rows(std::move(rows), std::move(kwargs));
}

Task<std::vector<caps::Chunk>> MilvusFulltextCapability::do_retrieve(caps::Filters filters, caps::Options options,
                                                                     caps::Kwargs kwargs) {
  auto self = shared_from_this();
  caps::NormalizedFilters normalized = normalize_filters(filters);
  // With an offset or a non-empty order, the query gets no options at all. Every matching row is
  // then fetched, and limit, offset and order all act on the converted chunks here. Otherwise the
  // options, such as a lone limit, go to the server.
  const bool post_process =
      options && ((options->order() && !options->order()->empty()) || options->offset().has_value());
  std::optional<QueryOptions> passed = post_process ? std::nullopt : options;
  std::vector<Row> rows = co_await execute_query(client_, collection_name_, query_field_, std::move(normalized),
                                                 std::move(passed), std::move(kwargs));
  std::vector<caps::Chunk> chunks = convert_query_results_to_chunks(rows, query_field_);
  if (post_process) chunks = apply_query_options(std::move(chunks), *options);
  co_return chunks;
}

Task<std::vector<caps::Chunk>> MilvusFulltextCapability::do_retrieve_fuzzy(std::string query,
                                                                           std::int64_t max_distance,
                                                                           caps::Filters filters,
                                                                           caps::Options options,
                                                                           caps::Kwargs kwargs) {
  auto self = shared_from_this();
  const std::int64_t max_candidates =
      *detail::take_int_option(kwargs, "max_candidates", DEFAULT_MAX_CANDIDATES, "retrieve_fuzzy");
  // The candidate window grows by the offset, so max_candidates rows remain to rank past it:
  // max_candidates 1000 with offset 20 fetches 1020 rows.
  const std::int64_t candidate_limit = max_candidates + (options && options->offset() ? *options->offset() : 0);
  QueryOptions candidates(QueryOptions::Fields{.limit = candidate_limit});
  caps::NormalizedFilters normalized = normalize_filters(filters);
  std::vector<Row> rows = co_await execute_query(client_, collection_name_, query_field_, std::move(normalized),
                                                 std::move(candidates), std::move(kwargs));
  if (rows.empty()) co_return std::vector<caps::Chunk>{};
  const std::vector<std::string> query_words = utils::detail::extract_words(query);
  // A query with no words matches nothing.
  if (query_words.empty()) co_return std::vector<caps::Chunk>{};
  std::vector<std::pair<double, std::size_t>> kept;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const json::value* content = rows[i].if_contains(query_field_);
    std::string_view text;
    // A row without the content field is scored against empty text; a row whose content is not a
    // string is skipped.
    if (content != nullptr) {
      if (!content->is_string()) continue;
      text = content->get_string();
    }
    const double distance = utils::compute_sliding_window_levenshtein_distance(query, text, query_words);
    // The bound is inclusive: max_distance 2 keeps rows at distance 0, 1 or 2.
    if (distance <= static_cast<double>(max_distance)) kept.emplace_back(distance, i);
  }
  if (kept.empty()) co_return std::vector<caps::Chunk>{};
  // The sort is stable, so rows at equal distance keep the order the server returned them in.
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Row> ordered;
  ordered.reserve(kept.size());
  for (const auto& [distance, index] : kept) ordered.push_back(std::move(rows[index]));
  std::vector<caps::Chunk> chunks = convert_query_results_to_chunks(ordered, query_field_);
  // Limit, offset and order act after the ranking, on the kept chunks only.
  if (options) chunks = apply_query_options(std::move(chunks), *options);
  co_return chunks;
}

Task<void> MilvusFulltextCapability::do_update(json::object update_values, caps::Filters filters,
                                               caps::BatchSize batch_size, caps::Kwargs kwargs) {
  auto self = shared_from_this();
  // An absent filter means no update at all, not an update of every row.
  if (!filters) {
    logger_->warn("No filters provided for update operation. Skipping update.");
    co_return;
  }
  refuse_repeated_arguments(kwargs, "upsert", {"collection_name", "data", "partial_update"});
  caps::NormalizedFilters normalized = normalize_filters(filters);
  MilvusFilterWalk walked = MilvusQueryTranslator().walk(normalized);
  if (walked.constrains_nothing()) {
    logger_->warn("Empty filter expression for update operation. Skipping update.");
    co_return;
  }
  // Every field of the rows: an upsert writes whole rows, and a vector left out would
  // be refused (or lost).
  std::vector<Row> rows;
  // When the walk yields no expression to query, rows stay empty and the update ends below as
  // finding no records.
  if (walked.constrains()) {
    rows = co_await query_rows(client_, collection_name_, *std::move(walked).translation(), every_field(),
                               std::nullopt);
  }
  if (rows.empty()) {
    logger_->info("No records found matching the filters.");
    co_return;
  }
  // Metadata given as top-level keys is encrypted like the "metadata" map.
  update_values = detail::encrypt_direct_metadata_updates(encryption(), std::move(update_values),
                                                         {std::string(Keys::CONTENT), std::string(Keys::METADATA)});
  // This capability sets aside only "content" and "metadata": "vector" is metadata.
  json::object updates;
  // The "metadata" map goes in first, then the top-level keys other than content and metadata,
  // which replace entries of the same name: {"metadata": {"a": 1}, "a": 2} sets a to 2. A
  // "metadata" value that is not an object raises TypeError naming its type.
  if (const json::value* metadata = update_values.if_contains(Keys::METADATA)) {
    if (!metadata->is_object()) {
      throw tavlo_core::TypeError("'" + std::string(internal::py_type_name(*metadata)) + "' object is not a mapping");
    }
    updates = metadata->get_object();
  }
  for (const auto& [key, value] : update_values) {
    if (key != Keys::CONTENT && key != Keys::METADATA) updates.insert_or_assign(key, value);
  }
  // A none content changes nothing.
  const json::value* new_content = update_values.if_contains(Keys::CONTENT);
  if (new_content != nullptr && new_content->is_null()) new_content = nullptr;
  // Each row as read (its vectors too), with the new content and metadata.
  for (Row& row : rows) {
    if (new_content != nullptr) {
      row[query_field_] = *new_content;
    } else if (const json::value* content = row.if_contains(query_field_); content == nullptr || content->is_null()) {
      row[query_field_] = "";
    }
    json::object current;
    if (const json::value* metadata = row.if_contains(Keys::METADATA); metadata != nullptr && metadata->is_object()) {
      current = metadata->get_object();
    }
    // The updates are merged onto the row's current map; a missing map, or one that is not an
    // object, counts as empty.
    row[Keys::METADATA] = merge_metadata(current, updates);
  }
  // The rows are upserted in batches of the resolved size, each as the whole row read above.
  const caps::BatchSize effective = resolve_batch_size(batch_size);
  utils::AsyncBatchFn<Row> per_batch = upsert_whole_rows(client_, collection_name_, std::move(kwargs));
  co_await run_batched<Row>(std::move(rows), effective, std::move(per_batch));
}

Task<json::value> MilvusFulltextCapability::do_delete(caps::Filters filters, caps::Options options,
                                                      caps::Kwargs kwargs) {
  auto self = shared_from_this();
  caps::NormalizedFilters normalized = normalize_filters(filters);
  // requires_options_based_delete decides from the options whether delete_rows works on a window
  // of rows instead of on the filter alone.
  const bool windowed = requires_options_based_delete(options);
  std::string no_filters_message = "No filters provided for delete operation. Skipping deletion.";
  co_await delete_rows(client_, collection_name_, query_field_, std::move(normalized), std::move(options), windowed,
                       logger_, std::move(no_filters_message), std::move(kwargs));
  // The delete always answers JSON null.
  co_return json::value(nullptr);
}

Task<void> MilvusFulltextCapability::do_clear(caps::Kwargs kwargs) {
  auto self = shared_from_this();
  co_await clear_rows(client_, collection_name_, std::move(kwargs));
}

// ---- by id --------------------------------------------------------------------------------

Task<std::optional<caps::Chunk>> MilvusFulltextCapability::get_by_id(std::string id) {
  auto self = shared_from_this();
  std::vector<std::string> output_fields{std::string(Keys::ID), query_field_, std::string(Keys::METADATA)};
  // Reads only the id, content and metadata fields, and at most one row.
  std::vector<Row> rows = co_await query_rows(client_, collection_name_, id_expression(id), std::move(output_fields), 1);
  if (rows.empty()) co_return std::nullopt;
  // The chunk is decrypted before it is returned; the row found above makes front() valid.
  std::vector<caps::Chunk> chunks = decrypt_chunks(convert_query_results_to_chunks(rows, query_field_));
  co_return std::move(chunks.front());
}

Task<bool> MilvusFulltextCapability::set_metadata_fields(std::string id, json::object metadata,
                                                         std::vector<std::string> changed) {
  auto self = shared_from_this();
  // The changed keys as they are stored (encrypted where the encryption says).
  json::object touched;
  // Only the changed keys present in `metadata` are encrypted; a changed key absent from it is
  // removed from the stored map below.
  for (const std::string& key : changed) {
    if (const json::value* v = metadata.if_contains(key)) touched.insert_or_assign(key, *v);
  }
  std::vector<caps::Chunk> one;
  one.push_back(caps::Chunk{.id = id, .content = std::string(), .metadata = std::move(touched)});
  // Wrapping the keys in a one-chunk batch lets encrypt_chunks apply its per-key rules to them;
  // the id and the empty content serve only to form the chunk.
  touched = std::move(encrypt_chunks(std::move(one)).front().metadata);

  // The whole row is read and written back, so its vectors and other fields survive the upsert; an
  // unknown id returns false and writes nothing.
  std::vector<Row> rows = co_await query_rows(client_, collection_name_, id_expression(id), every_field(), 1);
  if (rows.empty()) co_return false;
  Row& row = rows.front();
  json::object stored;
  if (const json::value* m = row.if_contains(Keys::METADATA); m != nullptr && m->is_object()) stored = m->get_object();
  // With changed {"a", "b"} and metadata {"a": 1}, a is set to the stored form of 1 and b is
  // erased; other stored keys stay as they are.
  for (const std::string& key : changed) {
    if (const json::value* v = touched.if_contains(key)) {
      stored.insert_or_assign(key, *v);
    } else {
      stored.erase(key);
    }
  }
  row[Keys::METADATA] = std::move(stored);
  UpsertRequest request{.collection_name = collection_name_, .data = std::move(rows)};
  co_await client_->upsert(std::move(request));
  co_return true;
}

Task<void> MilvusFulltextCapability::delete_by_ids(std::vector<std::string> ids) {
  auto self = shared_from_this();
  // For example, 1200 ids go as deletes of 500, 500 and 200.
  for (std::size_t begin = 0; begin < ids.size(); begin += ID_DELETE_BATCH) {
    const std::size_t end = std::min(ids.size(), begin + ID_DELETE_BATCH);
    std::vector<std::string> batch(std::make_move_iterator(ids.begin() + static_cast<std::ptrdiff_t>(begin)),
                                   std::make_move_iterator(ids.begin() + static_cast<std::ptrdiff_t>(end)));
    DeleteRequest request{.collection_name = collection_name_, .ids = std::move(batch)};
    co_await delete_existing(client_, std::move(request));
  }
}

Task<std::int64_t> MilvusFulltextCapability::delete_by_ids_if_metadata(
    std::vector<std::pair<std::string, std::string>> expected, std::string metadata_key) {
  auto self = shared_from_this();
  // A value the capability encrypts is stored differently on each write: read and
  // compared here.
  const std::shared_ptr<caps::EncryptionCapability> encryption = this->encryption();
  // The probe encrypts a dummy value under metadata_key. If the value comes out changed, stored
  // values cannot be matched in an expression, so every pair goes through the generic path.
  if (encryption && encryption->is_enabled()) {
    std::vector<caps::Chunk> probe;
    probe.push_back(caps::Chunk{.id = std::string(), .content = std::string(), .metadata = {{metadata_key, "x"}}});
    if (encrypt_chunks(probe).front().metadata != probe.front().metadata) {
      co_return co_await ChunkIdAccess::delete_by_ids_if_metadata(std::move(expected), std::move(metadata_key));
    }
  }
  const std::string path = std::string(Keys::METADATA) + "[" +
                           MilvusQueryTranslator::escape_string_value(metadata_key, true) + "]";
  std::int64_t deleted = 0;
  for (std::size_t begin = 0; begin < expected.size(); begin += CONDITIONAL_DELETE_BATCH) {
    const std::size_t end = std::min(expected.size(), begin + CONDITIONAL_DELETE_BATCH);
    std::vector<std::string> parts;
    for (std::size_t i = begin; i < end; ++i) {
      // Each pair becomes "id == <id> and metadata[<key>] == <value>", and the batch's pairs are
      // joined with OR. One delete thus removes each row that still holds its expected value; 450
      // pairs go as 200, 200 and 50.
      parts.push_back(id_expression(expected[i].first) + " and " + path + " == " +
                      MilvusQueryTranslator::escape_string_value(expected[i].second, true));
    }
    DeleteRequest request{.collection_name = collection_name_,
                          .filter = MilvusQueryTranslator::combine(core::filters::FilterCondition::OR, std::move(parts))};
    std::exception_ptr refused;
    try {
      deleted += co_await delete_existing(client_, std::move(request));
    } catch (const DatastoreValueError&) {
      // The server cannot be asked this expression (see the client's dialects).
      refused = std::current_exception();
    }
    // Only a DatastoreValueError leads here, and only this batch goes the generic way. Any other
    // failure propagates, after earlier batches have already been deleted.
    if (refused) {
      std::vector<std::pair<std::string, std::string>> batch(
          std::make_move_iterator(expected.begin() + static_cast<std::ptrdiff_t>(begin)),
          std::make_move_iterator(expected.begin() + static_cast<std::ptrdiff_t>(end)));
      // metadata_key is copied rather than moved, since later batches still need it.
      deleted += co_await ChunkIdAccess::delete_by_ids_if_metadata(std::move(batch), metadata_key);
    }
  }
  co_return deleted;
}

std::optional<std::string> MilvusFulltextCapability::id_refusal(const std::string& id) const {
  // The length counts bytes: with id_max_length 100, a 101-byte id is refused.
  if (static_cast<std::int64_t>(id.size()) > id_max_length_) {
    return "its id is " + std::to_string(id.size()) + " bytes long, and the id field of the Milvus store's "
           "collections holds at most " + std::to_string(id_max_length_) + " (the store's id_max_length)";
  }
  // The checks run in order, so only the first reason that applies is returned.
  if (id.find('\0') != std::string::npos) {
    return "its id holds a NUL, a control character that a Milvus primary key cannot hold (milvus-lite 2.5 "
           "fails the write)";
  }
  if (id.find('\r') != std::string::npos) {
    return "its id holds a carriage return, a control character that no Milvus expression can name on "
           "milvus-lite 2.5, so the record could not be read or deleted by its id";
  }
  // nullopt: the id passes every check here.
  return std::nullopt;
}

}  // namespace tavlo_datastore::data_store::milvus
