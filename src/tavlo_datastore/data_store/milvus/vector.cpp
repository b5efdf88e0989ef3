/*
 * Stores chunks with a dense embedding in one Milvus collection and searches them by similarity.
 * do_create_from_vector calls ensure_index when the collection is missing, then upserts whole
 * rows. Searches translate the normalized filters into a filter expression, ask Milvus for enough
 * hits to cover the offset, turn the hits into scored chunks and apply the query options in
 * memory. Updates read the matching rows with their vectors and upsert them back in batches;
 * delete and clear hand off to shared row helpers. ensure_index and each do_ method first take
 * shared_from_this, so the object outlives their suspensions.
 */
#include "tavlo_datastore/data_store/milvus/vector.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/data_store/milvus/constants.hpp"
#include "tavlo_datastore/data_store/milvus/operations_internal.hpp"
#include "tavlo_datastore/data_store/milvus/query.hpp"
#include "tavlo_datastore/data_store/milvus/utils.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/utils/converter.hpp"

namespace tavlo_datastore::data_store::milvus {

namespace json = boost::json;
using Keys = constants::CHUNK_KEYS;
using tavlo_core::Task;

const json::object& vector_index_params_map() {
  // A function-local static, built once on first use; index types not listed here get no defaults.
  static const json::object map{{"IVF_FLAT", json::object{{"nlist", 128}}},
                                {"HNSW", json::object{{"M", 16}, {"efConstruction", 100}}}};
  return map;
}

namespace {

// Never returns; callers rely on it to stop before anything is sent to Milvus.
[[noreturn]] void dimension_mismatch(std::int64_t expected, std::size_t got) {
  throw DatastoreValueError("Vector dimension mismatch: expected " + std::to_string(expected) + ", got " +
                            std::to_string(got) + ". Correct the value and retry.");
}

// A string id is kept as it is, and any other non-null id, such as an integer, goes through
// py_str; a null id is an error.
std::string hit_id_text(const json::value& id) {
  if (id.is_string()) return std::string(id.get_string());
  if (id.is_null()) throw DatastoreValueError("Milvus search hit is missing an id. Provide the missing value and retry.");
  return internal::py_str(id);
}

}  // namespace

std::shared_ptr<MilvusVectorCapability> MilvusVectorCapability::create(
    std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker, MilvusVectorArgs args) {
  return make<MilvusVectorCapability>(std::move(em_invoker), std::move(args));
}

// The encryption capability and default batch size go to the base class; every other argument is
// kept for the schema, index and client calls.
MilvusVectorCapability::MilvusVectorCapability(ConstructionKey key,
                                               std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker,
                                               MilvusVectorArgs args)
    : caps::BaseVectorCapability(std::move(key), std::move(em_invoker),
                                 caps::CapabilityOptions{.encryption = std::move(args.encryption),
                                                         .default_batch_size = args.default_batch_size}),
      collection_name_(std::move(args.collection_name)),
      client_(std::move(args.client)),
      uri_(std::move(args.uri)),
      dimension_(args.dimension),
      distance_metric_(std::move(args.distance_metric)),
      vector_field_(std::move(args.vector_field)),
      id_max_length_(args.id_max_length),
      content_max_length_(args.content_max_length),
      query_field_(std::move(args.query_field)),
      index_type_(std::move(args.index_type)),
      index_params_(std::move(args.index_params)),
      logger_(tavlo_core::LoggerManager().get_logger("MilvusVectorCapability")) {}

const caps::QueryFeatureSupport& MilvusVectorCapability::query_features() const {
  return MILVUS_VECTOR_QUERY_FEATURES;
}

CollectionSchema MilvusVectorCapability::create_vector_schema() const {
  CollectionSchema schema = create_base_schema(query_field_, id_max_length_, content_max_length_);
  // The vector column follows the three base fields and is sized to dimension_, which inserts,
  // searches and updates all check against.
  schema.add_field(FieldSchema{.name = vector_field_, .datatype = DataType::FLOAT_VECTOR, .dim = dimension_});
  return schema;
}

json::object MilvusVectorCapability::get_index_params(const std::string& index_type,
                                                      const std::optional<json::object>& index_params) {
  // "HNSW" with no params, or with an empty map, gives {"M":16,"efConstruction":100}; a type
  // missing from the defaults map, given no params, gives {}.
  if (index_params && !index_params->empty()) return *index_params;
  if (const json::value* defaults = vector_index_params_map().if_contains(index_type)) return defaults->get_object();
  return {};
}

json::object MilvusVectorCapability::get_default_search_params() const {
  return json::object{{"metric_type", distance_metric_}};
}

double MilvusVectorCapability::distance_to_similarity(double distance) const {
  if (distance_metric_ == "L2") return utils::l2_distance_to_similarity_score(distance);
  // Milvus reports COSINE as the cosine similarity itself (1 for the same direction).
  if (distance_metric_ == "COSINE") return distance;
  // Negative inner products are clamped, so -0.3 scores 0.
  if (distance_metric_ == "IP") return std::max(distance, 0.0);
  return distance;
}

Task<bool> MilvusVectorCapability::has_vector_index() {
  std::vector<json::object> indexes = co_await client_->list_indexes(collection_name_);
  // Any index on the vector field counts, whatever its type or parameters.
  for (const json::object& index : indexes) {
    const json::value* field = index.if_contains("field_name");
    if (field != nullptr && field->is_string() && field->get_string() == vector_field_) co_return true;
  }
  co_return false;
}

Task<void> MilvusVectorCapability::ensure_index(caps::Kwargs kwargs) {
  auto self = shared_from_this();
  std::string index_type = index_type_;
  std::optional<json::object> index_params = index_params_;
  // A null "index_type" keeps the registered type. A null "index_params" clears the registered
  // params, so the type's defaults apply.
  if (const json::value* t = kwargs.if_contains("index_type"); t != nullptr && !t->is_null()) {
    if (!t->is_string()) throw tavlo_core::TypeError("ensure_index() argument 'index_type' must be str");
    index_type = std::string(t->get_string());
  }
  if (const json::value* p = kwargs.if_contains("index_params"); p != nullptr) {
    if (!p->is_null() && !p->is_object()) throw tavlo_core::TypeError("ensure_index() argument 'index_params' must be dict");
    index_params = p->is_null() ? std::nullopt : std::optional<json::object>(p->get_object());
  }
  // Serializes ensure_index calls on this object, including the one a first create makes, so they
  // do not race to create the collection or the index.
  auto guard = co_await index_creation_lock_.lock();
  // Errors are kept as exception_ptr and dealt with after the handler, because co_await cannot
  // appear inside a catch block and the recovery steps need it.
  std::exception_ptr failure;
  try {
    bool existed = co_await client_->has_collection(collection_name_);
    if (!existed) {
      std::exception_ptr create_failure;
      try {
        CreateCollectionRequest request{.collection_name = collection_name_, .schema = create_vector_schema()};
        co_await client_->create_collection(std::move(request));
      } catch (...) {
        create_failure = std::current_exception();
      }
      if (create_failure) {
        // Made meanwhile by another program: then found as if it had been there.
        tavlo_core::rethrow_if_cancelled(create_failure);
        // Cancellation is rethrown first; any other error stands unless the collection now exists.
        // Marking it as existing means this call will not load it if it is already indexed.
        if (!co_await detail::made_meanwhile(*client_, collection_name_)) std::rethrow_exception(create_failure);
        existed = true;
      }
    }
    const bool indexed = co_await has_vector_index();
    if (indexed) {
      // The collection is loaded here only when this call created it; an existing collection that
      // already has the index is left as it is.
      if (!existed) co_await client_->load_collection(collection_name_);
      logger_->info("Index already exists. Skipping index creation.");
    } else {
      // The index uses the same metric as the default search parameters, so later distances match
      // what distance_to_similarity expects.
      IndexParams params;
      params.add_index(IndexParam{.field_name = vector_field_,
                                  .index_type = index_type,
                                  .metric_type = distance_metric_,
                                  .params = get_index_params(index_type, index_params)});
      std::exception_ptr index_failure;
      try {
        co_await client_->create_index(collection_name_, std::move(params));
      } catch (...) {
        index_failure = std::current_exception();
      }
      if (index_failure) {
        // Another program may have indexed the field meanwhile: then it is indexed now.
        tavlo_core::rethrow_if_cancelled(index_failure);
        // If the index is present now, the error is dropped and the collection is still loaded,
        // but nothing is logged as created.
        if (!co_await has_vector_index()) std::rethrow_exception(index_failure);
      }
      co_await client_->load_collection(collection_name_);
      if (!index_failure) logger_->info("Created {} index.", index_type);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // Any error left from the steps above is handed to raise_creation_failure with one shared
    // message.
    detail::raise_creation_failure(failure, *logger_, "Failed to create index",
                                   detail::connection_message("Failed to create index"));
  }
}

Task<void> MilvusVectorCapability::do_create_from_vector(std::vector<caps::ChunkVector> chunk_vectors,
                                                         caps::Kwargs kwargs) {
  // An empty batch returns before any client call, so it neither creates the collection nor
  // upserts.
  if (chunk_vectors.empty()) co_return;
  auto self = shared_from_this();
  // The kwargs become upsert options, so they may not carry "collection_name" or "data", which
  // this method sets itself.
  refuse_repeated_arguments(kwargs, "upsert", {"collection_name", "data"});
  const bool exists = co_await client_->has_collection(collection_name_);
  // Only a missing collection triggers ensure_index, with the registered index type and params. An
  // existing collection without an index is not indexed here.
  if (!exists) co_await ensure_index();
  std::vector<Row> rows;
  rows.reserve(chunk_vectors.size());
  for (auto& [chunk, vector] : chunk_vectors) {
    // Each vector is checked while the rows are built, before the upsert, so one wrong-sized
    // vector means no row is written.
    if (static_cast<std::int64_t>(vector.size()) != dimension_) dimension_mismatch(dimension_, vector.size());
    json::array values;
    values.reserve(vector.size());
    for (double x : vector) values.push_back(x);
    Row row;
    // The chunk's fields are moved out, because chunk_vectors is not used after this loop.
    row[Keys::ID] = std::move(chunk.id);
    row[query_field_] = std::move(chunk.content);
    row[Keys::METADATA] = std::move(chunk.metadata);
    row[vector_field_] = std::move(values);
    rows.push_back(std::move(row));
  }
  UpsertRequest request{.collection_name = collection_name_, .data = std::move(rows), .options = std::move(kwargs)};
  co_await client_->upsert(std::move(request));
}

Task<std::vector<caps::Chunk>> MilvusVectorCapability::do_retrieve_by_vector(tavlo_inference::Vector vector,
                                                                             caps::Filters filters,
                                                                             caps::Options options,
                                                                             caps::Kwargs kwargs) {
  auto self = shared_from_this();
  // The dimension is checked before any filter work or client call.
  if (static_cast<std::int64_t>(vector.size()) != dimension_) dimension_mismatch(dimension_, vector.size());
  refuse_repeated_arguments(kwargs, "search", {"collection_name", "data"});
  caps::NormalizedFilters normalized = normalize_filters(filters);
  MilvusFilterWalk walked = MilvusQueryTranslator().walk(normalized);
  // A filter that can match nothing, or a limit of 0, returns an empty list without calling
  // Milvus.
  if (walked.matches_nothing()) co_return std::vector<caps::Chunk>{};
  if (options && options->limit() && *options->limit() == 0) co_return std::vector<caps::Chunk>{};
  // Milvus is asked for page + offset hits so that a full page remains after the first offset hits
  // are skipped: limit 10 and offset 5 request 15. Without a limit, the page is DEFAULT_TOP_K.
  const std::int64_t page = options && options->limit() ? *options->limit() : constants::DEFAULT_TOP_K;
  const std::int64_t offset = options && options->offset() ? *options->offset() : 0;

  SearchRequest request{.collection_name = collection_name_,
                        .data = std::vector<tavlo_inference::Vector>{std::move(vector)},
                        .anns_field = vector_field_,
                        .search_params = get_default_search_params(),
                        .limit = page + offset,
                        .output_fields = {std::string(Keys::ID), query_field_, std::string(Keys::METADATA)}};
  // Named options replace what was built here; the rest are the client's options.
  if (auto it = kwargs.find("search_params"); it != kwargs.end()) {
    // A null "search_params" keeps the default {"metric_type": ...}.
    if (!it->value().is_null()) {
      if (!it->value().is_object()) throw tavlo_core::TypeError("search() argument 'search_params' must be dict");
      request.search_params = it->value().get_object();
    }
    kwargs.erase(it);
  }
  if (auto it = kwargs.find("limit"); it != kwargs.end()) {
    // An explicit "limit" replaces page + offset as it is.
    if (!it->value().is_int64()) throw tavlo_core::TypeError("search() argument 'limit' must be int");
    request.limit = it->value().get_int64();
    kwargs.erase(it);
  }
  if (auto it = kwargs.find("anns_field"); it != kwargs.end()) {
    if (!it->value().is_string()) throw tavlo_core::TypeError("search() argument 'anns_field' must be str");
    request.anns_field = std::string(it->value().get_string());
    kwargs.erase(it);
  }
  if (auto it = kwargs.find("output_fields"); it != kwargs.end()) {
    if (!it->value().is_array()) throw tavlo_core::TypeError("search() argument 'output_fields' must be list");
    request.output_fields.clear();
    for (const json::value& f : it->value().get_array()) {
      if (!f.is_string()) throw tavlo_core::TypeError("search() argument 'output_fields' must be a list of str");
      request.output_fields.emplace_back(f.get_string());
    }
    kwargs.erase(it);
  }
  if (auto it = kwargs.find("filter"); it != kwargs.end()) {
    // An empty or null "filter" leaves the request unfiltered.
    if (it->value().is_string() && !it->value().get_string().empty()) {
      request.filter = std::string(it->value().get_string());
    } else if (!it->value().is_null() && !it->value().is_string()) {
      throw tavlo_core::TypeError("search() argument 'filter' must be str");
    }
    kwargs.erase(it);
  }
  // A filter built from the normalized filters takes precedence over any "filter" option.
  if (walked.constrains()) request.filter = *std::move(walked).translation();
  // Whatever is left in kwargs goes to the client unchanged.
  request.options = std::move(kwargs);
  SearchResult result = co_await search_existing(client_, std::move(request));
  std::vector<caps::Chunk> chunks = convert_search_results_to_chunks(result);
  if (options) chunks = apply_query_options(std::move(chunks), *options);
  co_return chunks;
}

std::vector<caps::Chunk> MilvusVectorCapability::convert_search_results_to_chunks(const SearchResult& results) const {
  std::vector<caps::Chunk> chunks;
  // Only the first result list is read, since exactly one query vector is sent.
  if (results.empty() || results.front().empty()) return chunks;
  chunks.reserve(results.front().size());
  for (const SearchHit& hit : results.front()) {
    caps::Chunk chunk{.id = hit_id_text(hit.id)};
    // A hit without a distance gets no score.
    if (hit.distance) chunk.score = distance_to_similarity(*hit.distance);
    const json::value content = extract_entity_field(hit.entity, query_field_, json::string());
    // Missing or non-text content becomes an empty string; missing or non-map metadata leaves the
    // chunk's metadata as constructed.
    chunk.content = content.is_string() ? std::string(content.get_string()) : std::string();
    const json::value metadata = extract_entity_field(hit.entity, Keys::METADATA, json::object());
    if (metadata.is_object()) chunk.metadata = metadata.get_object();
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

Task<void> MilvusVectorCapability::do_update(json::object update_values, caps::Filters filters,
                                             caps::BatchSize batch_size, caps::Kwargs kwargs) {
  auto self = shared_from_this();
  caps::NormalizedFilters normalized = normalize_filters(filters);
  // With no filters, the update is skipped; it is never applied to every row.
  if (!normalized || normalized->filters().empty()) {
    logger_->warn("No filters provided for update operation. Skipping update.");
    co_return;
  }
  // "partial_update" is refused because rows are written back whole.
  refuse_repeated_arguments(kwargs, "upsert", {"collection_name", "data", "partial_update"});
  // The vector field is read too, so rows whose vector is not being replaced keep it when they are
  // upserted whole.
  std::vector<std::string> output_fields{std::string(Keys::ID), query_field_, std::string(Keys::METADATA),
                                         vector_field_};
  std::optional<std::vector<Row>> rows =
      co_await query_update_records(client_, collection_name_, std::move(normalized), std::move(output_fields), logger_);
  if (!rows) co_return;
  update_values = detail::encrypt_direct_metadata_updates(
      encryption(), std::move(update_values),
      {std::string(Keys::CONTENT), std::string(Keys::METADATA), std::string(Keys::VECTOR)});
  std::vector<Row> entities = prepare_update_entities(*rows, update_values, query_field_);
  if (entities.empty()) {
    logger_->info("No records found matching the filters for update.");
    co_return;
  }
  const json::value* new_vector = update_values.if_contains(Keys::VECTOR);
  // entities[i] is paired with rows[i] by position in order to take the stored vector.
  for (std::size_t i = 0; i < entities.size(); ++i) {
    // A new "vector" must be a list of exactly dimension_ entries. It is checked on each pass and
    // set on every entity.
    if (new_vector != nullptr) {
      if (!new_vector->is_array()) {
        throw DatastoreValueError("Vector for update must be a list of " + std::to_string(dimension_) +
                                  " numbers. Correct the value and retry.");
      }
      if (static_cast<std::int64_t>(new_vector->get_array().size()) != dimension_) {
        dimension_mismatch(dimension_, new_vector->get_array().size());
      }
      entities[i][vector_field_] = *new_vector;
    } else {
      const json::value* stored = (*rows)[i].if_contains(vector_field_);
      // Without a new vector, each row must still carry its stored one, or the update stops with
      // an error before any batch is written.
      if (stored == nullptr || stored->is_null()) {
        throw DatastoreValueError(
            "Missing vector for update. Base update orchestration should provide 'vector' when content is changed.");
      }
      entities[i][vector_field_] = *stored;
    }
  }
  // The entities are split into batches of the resolved size, and each batch is upserted whole
  // with the leftover kwargs.
  const caps::BatchSize effective = resolve_batch_size(batch_size);
  utils::AsyncBatchFn<Row> per_batch = upsert_whole_rows(client_, collection_name_, std::move(kwargs));
  co_await run_batched<Row>(std::move(entities), effective, std::move(per_batch));
}

Task<json::value> MilvusVectorCapability::do_delete(caps::Filters filters, caps::Options options,
                                                    caps::Kwargs kwargs) {
  auto self = shared_from_this();
  caps::NormalizedFilters normalized = normalize_filters(filters);
  const bool windowed = requires_options_based_delete(options);
  // delete_rows receives this message for the case with no filters, in which nothing is removed.
  std::string no_filters_message = "No filters provided for delete operation. No operation will be performed.";
  co_await delete_rows(client_, collection_name_, query_field_, std::move(normalized), std::move(options), windowed,
                       logger_, std::move(no_filters_message), std::move(kwargs));
  // Yields JSON null once delete_rows has finished, whatever it removed.
  co_return json::value(nullptr);
}

Task<void> MilvusVectorCapability::do_clear(caps::Kwargs kwargs) {
  auto self = shared_from_this();
  // The kwargs are passed to clear_rows as they came.
  co_await clear_rows(client_, collection_name_, std::move(kwargs));
}

}  // namespace tavlo_datastore::data_store::milvus
