/*
 * Stores chunks for hybrid search in one Milvus collection: an id, the query-field text, a JSON
 * metadata field, and for each config either a text field whose BM25 function fills a sparse field
 * (fulltext) or a dense float field (vector). Dense vectors come from each vector config's
 * em_invoker, and their lengths are recorded under a mutex because the schema needs them before
 * the collection can be made. ensure_index makes or checks the collection under a lock, and may
 * wait for another program to finish its indexes. Retrieval sends one ANN request per fulltext
 * config (only for a non-empty query) and per vector config that has a vector. One request goes
 * out as a plain search; several go out as a hybrid search weighted by normalized config weights.
 * Updates read rows with every component field, fill text and vectors, and upsert whole rows;
 * deletes and clears go through shared row helpers.
 */
#include "tavlo_datastore/data_store/milvus/hybrid.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <utility>

#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/data_store/milvus/constants.hpp"
#include "tavlo_datastore/data_store/milvus/operations_internal.hpp"
#include "tavlo_datastore/data_store/milvus/query.hpp"
#include "tavlo_datastore/data_store/milvus/utils.hpp"
#include "tavlo_datastore/data_store/milvus/vector.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::milvus {

namespace json = boost::json;
using Keys = constants::CHUNK_KEYS;
using caps::HybridSearchType;
using caps::SearchConfig;
using tavlo_core::Task;
using tavlo_inference::Vector;

namespace {

// Only a JSON array counts, so an object, a string or a number passed as embeddings is refused by
// normalize_batch_embeddings.
bool is_sequence(const json::value& v) { return v.is_array(); }

// Builds the field list for error messages: each name in internal::py_repr form, joined by ", "
// inside brackets; no names gives "[]".
std::string bracketed(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += internal::py_repr(names[i]);
  }
  return out + "]";
}

// Thrown by validate_existing_collection once it gives up waiting for the indexes of these fields.
[[noreturn]] void missing_indexes(const std::vector<std::string>& fields) {
  throw DatastoreRuntimeError(
      "Existing Milvus collection is not compatible with hybrid capability. Missing indexes for fields: " +
      bracketed(fields) + ". Provide the missing value and retry.");
}

// Thrown wherever a vector must be computed for a VECTOR config that has no em_invoker.
[[noreturn]] void missing_invoker(const std::string& field) {
  throw DatastoreValueError("em_invoker is required for VECTOR field '" + field +
                            "'. Provide the missing value and retry.");
}

// Turns each element of an array into a double and throws on the first element that is not a
// number; a value that is not an array gives an empty vector.
Vector to_vector(const json::value& item) {
  Vector out;
  if (const json::array* list = item.if_array()) {
    out.reserve(list->size());
    for (const json::value& x : *list) {
      if (!x.is_number()) {
        throw DatastoreValueError("Embedding vectors must hold numbers. Pass a value of the supported type and retry.");
      }
      out.push_back(x.to_number<double>());
    }
  }
  return out;
}

json::array to_json(const Vector& vector) {
  json::array out;
  out.reserve(vector.size());
  for (double x : vector) out.push_back(x);
  return out;
}

// The text form of a search hit's id.
std::string coerce_chunk_id(const json::value& id) {
  if (id.is_null()) throw DatastoreValueError("Milvus search hit is missing an id. Provide the missing value and retry.");
  if (id.is_string()) return std::string(id.get_string());
  return internal::py_str(id);
}

// True only with an enabled encryption whose config lists the content key; then stored content is
// ciphertext, and embeddings must be made from decrypted text.
bool content_encrypted(const std::shared_ptr<caps::EncryptionCapability>& encryption) {
  return encryption && encryption->is_enabled() &&
         encryption->encryption_config().contains(std::string(Keys::CONTENT));
}

}  // namespace

// Accepts either a list of vectors or one flat vector, and checks the count. With expected_count
// 2, [[0.1,0.2],[0.3,0.4]] gives two vectors. With expected_count 1, [0.1,0.2] gives one vector,
// but with 3 it throws. An empty answer throws in every case.
std::vector<Vector> normalize_batch_embeddings(const json::value& embeddings, std::size_t expected_count) {
  if (!is_sequence(embeddings)) {
    throw DatastoreValueError("Unsupported embedding result type: " + std::string(internal::py_type_name(embeddings)) +
                              ". Pass a value of the supported type and retry.");
  }
  const json::array& items = embeddings.get_array();
  if (items.empty()) throw DatastoreValueError("Embedding invoker returned an empty result. Check the input and retry.");
  std::vector<Vector> vectors;
  // The first item alone decides the shape: once it is an array, every item is read as a vector,
  // and an item that is not an array becomes an empty one.
  if (is_sequence(items.front())) {
    for (const json::value& item : items) vectors.push_back(to_vector(item));
  } else {
    if (expected_count != 1) {
      throw DatastoreValueError("Embedding invoker returned a single vector for batched input. Expected " +
                                std::to_string(expected_count) + " vectors. Check the input and retry.");
    }
    vectors.push_back(to_vector(embeddings));
  }
  if (vectors.size() != expected_count) {
    throw DatastoreValueError("Embedding invoker returned an unexpected number of vectors. Expected " +
                              std::to_string(expected_count) + ", got " + std::to_string(vectors.size()) +
                              ". Check the input and retry.");
  }
  return vectors;
}

// Exactly one vector, given either as [[...]] or as [...]; any other count throws.
Vector normalize_single_embedding(const json::value& embedding) {
  return std::move(normalize_batch_embeddings(embedding, 1).front());
}

// Built through make with the ConstructionKey, so the object is always owned by a shared_ptr,
// which shared_from_this in the coroutines relies on.
std::shared_ptr<MilvusHybridCapability> MilvusHybridCapability::create(MilvusHybridArgs args) {
  return make<MilvusHybridCapability>(std::move(args));
}

namespace {
// Runs as the base-class initializer, so an empty config is refused before any member is built. It
// moves only the encryption out of args, which leaves config and the other fields for the member
// initializers that follow.
caps::CapabilityOptions checked_options(MilvusHybridArgs& args) {
  if (args.config.empty()) {
    throw DatastoreValueError(
        "At least one SearchConfig is required for hybrid capability. Provide the missing value and retry.");
  }
  return caps::CapabilityOptions{.encryption = std::move(args.encryption),
                                 .default_batch_size = args.default_batch_size};
}
}  // namespace

// An absent or empty default_index_params_map falls back to vector_index_params_map().
MilvusHybridCapability::MilvusHybridCapability(ConstructionKey key, MilvusHybridArgs args)
    : caps::BaseHybridCapability(std::move(key), checked_options(args)),
      collection_name_(std::move(args.collection_name)),
      client_(std::move(args.client)),
      uri_(std::move(args.uri)),
      config_(std::move(args.config)),
      query_field_(std::move(args.query_field)),
      index_type_(std::move(args.index_type)),
      index_params_(std::move(args.index_params)),
      default_index_params_map_(args.default_index_params_map && !args.default_index_params_map->empty()
                                    ? *args.default_index_params_map
                                    : vector_index_params_map()),
      distance_metric_(std::move(args.distance_metric)),
      id_max_length_(args.id_max_length),
      content_max_length_(args.content_max_length),
      logger_(tavlo_core::LoggerManager().get_logger("MilvusHybridCapability")) {}

const caps::QueryFeatureSupport& MilvusHybridCapability::query_features() const {
  return MILVUS_HYBRID_QUERY_FEATURES;
}

// Keeps the FULLTEXT configs in config order, as copies; schema fields, indexes and search
// requests all follow this order.
std::vector<SearchConfig> MilvusHybridCapability::fulltext_configs() const {
  std::vector<SearchConfig> out;
  for (const SearchConfig& c : config_) {
    if (c.search_type() == HybridSearchType::FULLTEXT) out.push_back(c);
  }
  return out;
}

std::vector<SearchConfig> MilvusHybridCapability::vector_configs() const {
  std::vector<SearchConfig> out;
  for (const SearchConfig& c : config_) {
    if (c.search_type() == HybridSearchType::VECTOR) out.push_back(c);
  }
  return out;
}

// Stays empty until record_dimension has run for the field, from a probe embedding, a create's
// first vectors or given vectors.
std::optional<std::int64_t> MilvusHybridCapability::vector_dimension(const std::string& field) const {
  std::lock_guard lock(dimensions_mutex_);
  auto it = vector_dimensions_.find(field);
  if (it == vector_dimensions_.end()) return std::nullopt;
  return it->second;
}

// Overwrites any earlier value; get_chunk_embeddings refuses a differing length before it gets
// here.
void MilvusHybridCapability::record_dimension(const std::string& field, std::int64_t dimension) {
  std::lock_guard lock(dimensions_mutex_);
  vector_dimensions_[field] = dimension;
}

// Every config's field, fulltext and vector alike, in config order; do_update keeps these names
// out of metadata encryption.
std::vector<std::string> MilvusHybridCapability::component_fields() const {
  std::vector<std::string> out;
  for (const SearchConfig& c : config_) out.push_back(c.field());
  return out;
}

// ---- layout ----

json::object MilvusHybridCapability::resolve_vector_index_params() const {
  if (index_params_) return *index_params_;
  if (const json::value* defaults = default_index_params_map_.if_contains(index_type_); defaults && defaults->is_object()) {
    return defaults->get_object();
  }
  return {};
}

// Field order: primary VARCHAR id without auto id, the query field with an analyzer, JSON
// metadata, then for each fulltext config its text field, its sparse field and a BM25 function
// from text to sparse, then one FLOAT_VECTOR per vector config.
CollectionSchema MilvusHybridCapability::collection_schema() const {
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
  schema.add_field(FieldSchema{.name = std::string(Keys::METADATA), .datatype = DataType::JSON});
  for (const SearchConfig& c : fulltext_configs()) {
    // A fulltext config on the query field reuses that field and gets only its sparse field and
    // function, so no field name is added twice.
    if (c.field() != query_field_) {
      schema.add_field(FieldSchema{.name = c.field(),
                                   .datatype = DataType::VARCHAR,
                                   .max_length = content_max_length_,
                                   .enable_analyzer = true});
    }
    const std::string sparse = sparse_field_name(c.field());
    schema.add_field(FieldSchema{.name = sparse, .datatype = DataType::SPARSE_FLOAT_VECTOR});
    schema.add_function(FunctionSchema{.name = c.field() + "_bm25",
                                       .function_type = FunctionType::BM25,
                                       .input_field_names = {c.field()},
                                       .output_field_names = {sparse}});
  }
  for (const SearchConfig& c : vector_configs()) {
    // The dim is empty unless a length was recorded; ensure_index calls ensure_vector_dimensions
    // first so that every vector field has one.
    schema.add_field(FieldSchema{.name = c.field(), .datatype = DataType::FLOAT_VECTOR, .dim = vector_dimension(c.field())});
  }
  return schema;
}

// Each sparse field gets a SPARSE_INVERTED_INDEX with the BM25 metric; every dense field shares
// index_type_, distance_metric_ and one resolved parameter object.
IndexParams MilvusHybridCapability::collection_index_params() const {
  IndexParams params;
  for (const SearchConfig& c : fulltext_configs()) {
    params.add_index(IndexParam{.field_name = sparse_field_name(c.field()),
                                .index_type = "SPARSE_INVERTED_INDEX",
                                .metric_type = "BM25"});
  }
  const json::object dense_params = resolve_vector_index_params();
  for (const SearchConfig& c : vector_configs()) {
    params.add_index(IndexParam{
        .field_name = c.field(), .index_type = index_type_, .metric_type = distance_metric_, .params = dense_params});
  }
  return params;
}

// Holding self keeps the capability alive across every suspension. The lock lets only one
// ensure_index of this object check or make the collection at a time, so a create racing another
// create here finds the collection on its second check.
Task<void> MilvusHybridCapability::ensure_index() {
  auto self = shared_from_this();
  auto guard = co_await index_creation_lock_.lock();
  const bool exists = co_await client_->has_collection(collection_name_);
  if (!exists) {
    co_await ensure_vector_dimensions();
    // The failure is stored and handled after the try block because co_await cannot appear inside
    // a catch handler.
    std::exception_ptr failure;
    try {
      CreateCollectionRequest request{
          .collection_name = collection_name_, .schema = collection_schema(), .index_params = collection_index_params()};
      co_await client_->create_collection(std::move(request));
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) {
      co_await client_->load_collection(collection_name_);
      co_return;
    }
    // Made meanwhile by another program: then checked as one that was there, and
    // one that this program saw appear is one still being made.
    tavlo_core::rethrow_if_cancelled(failure);
    // When detail::made_meanwhile says no, the create's own failure is rethrown unchanged;
    // otherwise the collection is checked as one another program is still making.
    if (!co_await detail::made_meanwhile(*client_, collection_name_)) std::rethrow_exception(failure);
    co_await validate_existing_collection(true);
  } else {
    co_await validate_existing_collection(false);
  }
  co_await client_->load_collection(collection_name_);
}

Task<bool> MilvusHybridCapability::may_still_be_made() {
  // Only the server's creation time tells: rows written by a program that found the
  // collection before its indexes, or indexes a server lists late, say nothing about
  // whether the program making them is still at it. One made more than a minute ago
  // is not being made (a minute leaves room for the two clocks to differ); servers
  // that give no creation time (milvus-lite) leave every collection in doubt.
  json::object description = co_await client_->describe_collection(collection_name_);
  const json::value* created = description.if_contains("created_utc_timestamp");
  // A missing, non-numeric, zero or negative creation time leaves the collection in doubt, which
  // allows the wait for its indexes.
  if (created == nullptr || !created->is_number() || created->to_number<double>() <= 0) co_return true;
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Read as milliseconds since the epoch, the unit of now here. Made at 1,000,000 and checked at
  // 1,030,000 gives 30,000 < 60,000, so it may still be made; checked at 1,070,000 it may not.
  co_return static_cast<double>(now.count()) - created->to_number<double>() < 60'000.0;
}

Task<void> MilvusHybridCapability::validate_existing_collection(bool made_meanwhile) {
  // Missing fields or an analyzer switched off throw here at once and are not retried; only
  // missing indexes lead to waiting.
  std::vector<std::string> unindexed = co_await unindexed_fields_of_existing_collection();
  if (unindexed.empty()) co_return;
  // Another program makes a collection in steps: the server lists it, with every
  // field, before that program has made its indexes. A collection that may still be
  // in those steps is given 10 s for them; one the server says it made long ago is
  // refused at once.
  if (!made_meanwhile && !co_await may_still_be_made()) missing_indexes(unindexed);
  // Sleeps of 50, 100, 200 and 400 ms, then 500 ms each, until the indexes appear or the next
  // sleep would pass the 10 s deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto delay = std::chrono::milliseconds(50);
  for (;;) {
    // Checked before sleeping, so the wait never runs past the deadline; the fields named in the
    // error are those of the latest check.
    if (std::chrono::steady_clock::now() + delay > deadline) missing_indexes(unindexed);
    co_await tavlo_core::sleep_for(delay);
    delay = std::min(delay * 2, std::chrono::milliseconds(500));
    unindexed = co_await unindexed_fields_of_existing_collection();
    if (unindexed.empty()) co_return;
  }
}

// Maps each described field by name, skipping entries that are not objects or have no string name.
// The id, metadata, query, fulltext text, sparse and dense fields must all exist. Text fields must
// not have their analyzer switched off. The result is the sparse and dense fields without an
// index, in sorted order.
Task<std::vector<std::string>> MilvusHybridCapability::unindexed_fields_of_existing_collection() {
  json::object description = co_await client_->describe_collection(collection_name_);
  std::map<std::string, json::object> fields;
  if (const json::value* list = description.if_contains("fields"); list != nullptr && list->is_array()) {
    for (const json::value& f : list->get_array()) {
      if (!f.is_object()) continue;
      const json::value* name = f.get_object().if_contains("name");
      if (name != nullptr && name->is_string()) fields[std::string(name->get_string())] = f.get_object();
    }
  }
  // The query field is checked as a text field even when no fulltext config names it, since the
  // schema always gives it an analyzer.
  std::vector<std::string> text_fields{query_field_};
  std::vector<std::string> indexed_fields;
  for (const SearchConfig& c : fulltext_configs()) {
    text_fields.push_back(c.field());
    indexed_fields.push_back(sparse_field_name(c.field()));
  }
  for (const SearchConfig& c : vector_configs()) indexed_fields.push_back(c.field());
  // A set, so a fulltext config on the query field is required once, and missing names come out
  // sorted.
  std::set<std::string> required{std::string(Keys::ID), std::string(Keys::METADATA)};
  required.insert(text_fields.begin(), text_fields.end());
  required.insert(indexed_fields.begin(), indexed_fields.end());
  std::vector<std::string> missing;
  for (const std::string& name : required) {
    if (!fields.contains(name)) missing.push_back(name);
  }
  if (!missing.empty()) {
    throw DatastoreRuntimeError("Existing Milvus collection is not compatible with hybrid capability. Missing fields: " +
                                bracketed(missing) + ". Drop the collection or add the missing fields, then retry.");
  }
  for (const std::string& name : text_fields) {
    const json::object& field = fields.at(name);
    const json::value* analyzer = field.if_contains("enable_analyzer");
    // The flag is read at the top level of the field first, then under "params"; only an explicit
    // false refuses, while an absent or non-boolean flag passes.
    if (analyzer == nullptr || analyzer->is_null()) {
      const json::value* params = field.if_contains("params");
      analyzer = params != nullptr && params->is_object() ? params->get_object().if_contains("enable_analyzer") : nullptr;
    }
    if (analyzer != nullptr && analyzer->is_bool() && !analyzer->get_bool()) {
      throw DatastoreRuntimeError("Existing Milvus collection is not compatible with hybrid capability. Field '" + name +
                                  "' must enable analyzer support for BM25.");
    }
  }
  // Only the field_name of each listed index is read; its type and metric are not compared with
  // the configs.
  std::vector<json::object> indexes = co_await client_->list_indexes(collection_name_);
  std::set<std::string> indexed;
  for (const json::object& index : indexes) {
    const json::value* field = index.if_contains("field_name");
    if (field != nullptr && field->is_string()) indexed.insert(std::string(field->get_string()));
  }
  std::set<std::string> sorted(indexed_fields.begin(), indexed_fields.end());
  std::vector<std::string> unindexed;
  for (const std::string& name : sorted) {
    if (!indexed.contains(name)) unindexed.push_back(name);
  }
  co_return unindexed;
}

// ---- embeddings ----

Task<void> MilvusHybridCapability::ensure_vector_dimensions() {
  for (const SearchConfig& c : vector_configs()) {
    if (vector_dimension(c.field())) continue;
    if (!c.em_invoker()) missing_invoker(c.field());
    std::vector<std::string> texts{"test"};
    json::value answer = co_await c.em_invoker()->invoke_raw(std::move(texts));
    record_dimension(c.field(), static_cast<std::int64_t>(normalize_single_embedding(answer).size()));
  }
}

// Each chunk id gets an entry first, so chunks have one even with no vector configs. Each vector
// config embeds all contents in one call. Two chunks with one id share an entry, and the later
// chunk's vector stays.
Task<DenseVectorsById> MilvusHybridCapability::get_chunk_embeddings(std::vector<caps::Chunk> chunks) {
  DenseVectorsById out;
  for (const caps::Chunk& chunk : chunks) out[chunk.id];
  std::vector<std::string> texts;
  texts.reserve(chunks.size());
  for (const caps::Chunk& chunk : chunks) texts.push_back(chunk.content);
  for (const SearchConfig& c : vector_configs()) {
    if (!c.em_invoker()) missing_invoker(c.field());
    json::value answer = co_await c.em_invoker()->invoke_raw(texts);
    std::vector<Vector> vectors = normalize_batch_embeddings(answer, chunks.size());
    // vectors holds at least one here: an empty answer throws in normalize_batch_embeddings, and
    // both callers return before embedding no chunks.
    const std::size_t dimension = vectors.front().size();
    for (const Vector& v : vectors) {
      if (v.size() != dimension) {
        throw DatastoreValueError("Embedding invoker returned inconsistent vector lengths for field '" + c.field() +
                                  "'. Check the input and retry.");
      }
    }
    // A length that differs from the recorded one throws: recorded 768 and returned 384 fails, so
    // rows never disagree with the collection's dim.
    if (auto recorded = vector_dimension(c.field()); recorded && *recorded != static_cast<std::int64_t>(dimension)) {
      throw DatastoreValueError("Embedding dimension mismatch for field '" + c.field() + "'. Expected " +
                                std::to_string(*recorded) + ", got " + std::to_string(dimension) +
                                ". Use an em_invoker with the expected dimension and retry.");
    }
    record_dimension(c.field(), static_cast<std::int64_t>(dimension));
    for (std::size_t i = 0; i < chunks.size(); ++i) out[chunks[i].id][c.field()] = std::move(vectors[i]);
  }
  co_return out;
}

// ---- writes ----

std::vector<Row> MilvusHybridCapability::build_entities(const std::vector<caps::Chunk>& chunks,
                                                        const DenseVectorsById& dense) const {
  const std::vector<SearchConfig> fulltext = fulltext_configs();
  const std::vector<SearchConfig> vectors = vector_configs();
  std::vector<Row> entities;
  entities.reserve(chunks.size());
  for (const caps::Chunk& chunk : chunks) {
    Row entity;
    entity[Keys::ID] = chunk.id;
    entity[query_field_] = chunk.content;
    entity[Keys::METADATA] = chunk.metadata;
    for (const SearchConfig& c : fulltext) entity[c.field()] = chunk.content;
    for (const SearchConfig& c : vectors) {
      auto by_chunk = dense.find(chunk.id);
      const Vector* vector = nullptr;
      if (by_chunk != dense.end()) {
        if (auto it = by_chunk->second.find(c.field()); it != by_chunk->second.end()) vector = &it->second;
      }
      if (vector == nullptr) {
        throw DatastoreValueError("Missing dense vector for chunk '" + chunk.id + "' field '" + c.field() +
                                  "'. Provide the missing value and retry.");
      }
      entity[c.field()] = to_json(*vector);
    }
    entities.push_back(std::move(entity));
  }
  return entities;
}

// Embeds every chunk once, from the content as given, before batching; encrypt_chunks runs
// afterwards, per batch. The vectors are shared read-only by all batches, and self is captured so
// the capability outlives them.
Task<void> MilvusHybridCapability::create(std::vector<caps::Chunk> chunks, caps::CreateArgs args) {
  if (chunks.empty()) co_return;
  auto self = shared_from_this();
  refuse_repeated_arguments(args.kwargs, "create", {"dense_vectors"});
  DenseVectorsById embedded = co_await get_chunk_embeddings(chunks);
  auto dense = std::make_shared<const DenseVectorsById>(std::move(embedded));
  utils::AsyncBatchFn<caps::Chunk> per_batch = [self, dense, kwargs = args.kwargs](std::vector<caps::Chunk> batch) {
    auto* capability = static_cast<MilvusHybridCapability*>(self.get());
    return capability->create_batch(capability->encrypt_chunks(std::move(batch)), dense, kwargs);
  };
  co_await run_batched_create<caps::Chunk>(caps::SpanOperation::CREATE, std::move(chunks), args.batch_size,
                                           std::move(per_batch));
}

// Embeds a decrypted copy when content encryption is on, then writes the chunks as given in one
// create_batch.
Task<void> MilvusHybridCapability::do_create(std::vector<caps::Chunk> chunks, caps::Kwargs kwargs) {
  if (chunks.empty()) co_return;
  auto self = shared_from_this();
  refuse_repeated_arguments(kwargs, "create", {"dense_vectors"});
  // The chunks are encrypted here; their vectors come from the plaintext.
  std::vector<caps::Chunk> plain = chunks;
  if (content_encrypted(encryption())) {
    for (caps::Chunk& chunk : plain) chunk.content = encryption()->decrypt_field(chunk.content);
  }
  DenseVectorsById embedded = co_await get_chunk_embeddings(std::move(plain));
  auto dense = std::make_shared<const DenseVectorsById>(std::move(embedded));
  co_await create_batch(std::move(chunks), std::move(dense), std::move(kwargs));
}

// Checks for the collection on each batch and calls ensure_index only when it is missing;
// ensure_index checks again under its lock. The kwargs become the upsert's options.
Task<void> MilvusHybridCapability::create_batch(std::vector<caps::Chunk> chunks,
                                                std::shared_ptr<const DenseVectorsById> dense, caps::Kwargs kwargs) {
  auto self = shared_from_this();
  refuse_repeated_arguments(kwargs, "upsert", {"collection_name", "data"});
  const bool exists = co_await client_->has_collection(collection_name_);
  if (!exists) co_await ensure_index();
  UpsertRequest request{
      .collection_name = collection_name_, .data = build_entities(chunks, *dense), .options = std::move(kwargs)};
  co_await client_->upsert(std::move(request));
}

// With the collection missing, the first vector of each non-empty field list sets that field's
// dimension. Fields still without one are probed, and then the collection is made.
Task<void> MilvusHybridCapability::do_create_from_vector(std::vector<caps::Chunk> chunks,
                                                         std::optional<caps::FieldChunkVectors> dense_vectors,
                                                         caps::Kwargs kwargs) {
  if (chunks.empty()) co_return;
  auto self = shared_from_this();
  refuse_repeated_arguments(kwargs, "upsert", {"collection_name", "data"});
  const bool exists = co_await client_->has_collection(collection_name_);
  if (!exists) {
    if (dense_vectors) {
      for (const auto& [field, pairs] : *dense_vectors) {
        if (!pairs.empty()) record_dimension(field, static_cast<std::int64_t>(pairs.front().second.size()));
      }
    }
    co_await ensure_vector_dimensions();
    co_await ensure_index();
  }
  // Vectors are keyed by the id of the chunk they were given with, so a vector reaches a row of
  // chunks only when the ids match; build_entities throws for any vector config left without one.
  DenseVectorsById by_id;
  if (dense_vectors) {
    for (const auto& [field, pairs] : *dense_vectors) {
      for (const auto& [chunk, vector] : pairs) by_id[chunk.id][field] = vector;
    }
  }
  UpsertRequest request{
      .collection_name = collection_name_, .data = build_entities(chunks, by_id), .options = std::move(kwargs)};
  co_await client_->upsert(std::move(request));
}

// ---- retrieval ----

std::vector<double> MilvusHybridCapability::normalize_hybrid_weights(const std::vector<double>& weights) {
  if (weights.empty()) return {};
  double total = 0;
  for (double w : weights) {
    if (w < 0) throw DatastoreValueError("Hybrid weights must be non-negative. Correct the value and retry.");
    total += w;
  }
  if (!(total > 0)) throw DatastoreValueError("Hybrid weights must sum to a positive value. Correct the value and retry.");
  std::vector<double> out;
  out.reserve(weights.size());
  for (double w : weights) out.push_back(w / total);
  return out;
}

// Configs without an em_invoker are skipped here, unlike in create, so a query can search only the
// fields it can embed.
Task<std::vector<caps::Chunk>> MilvusHybridCapability::do_retrieve(std::string query, caps::Filters filters,
                                                                   caps::Options options, caps::Kwargs kwargs) {
  auto self = shared_from_this();
  refuse_repeated_arguments(kwargs, "_retrieve_by_vector", {"dense_vectors"});
  caps::FieldVectors dense;
  for (const SearchConfig& c : vector_configs()) {
    if (!c.em_invoker()) continue;
    std::vector<std::string> texts{query};
    json::value answer = co_await c.em_invoker()->invoke_raw(std::move(texts));
    dense.emplace_back(c.field(), normalize_single_embedding(answer));
  }
  co_return co_await do_retrieve_by_vector(std::move(query), std::move(dense), std::move(filters), std::move(options),
                                           std::move(kwargs));
}

Task<std::vector<caps::Chunk>> MilvusHybridCapability::do_retrieve_by_vector(
    std::optional<std::string> query, std::optional<caps::FieldVectors> dense_vectors, caps::Filters filters,
    caps::Options options, caps::Kwargs kwargs) {
  auto self = shared_from_this();
  // Filters that can match nothing end the call without a server request. Filters that constrain
  // nothing still set an empty expression, which the plain-search branch below uses to overwrite a
  // "filter" kwarg.
  caps::NormalizedFilters normalized = normalize_filters(filters);
  std::optional<std::string> filter_expr;
  if (normalized) {
    MilvusFilterWalk walked = MilvusQueryTranslator().walk(normalized);
    if (walked.matches_nothing()) co_return std::vector<caps::Chunk>{};
    filter_expr = walked.constrains() ? *std::move(walked).translation() : std::string();
  }
  // A missing or zero limit gives DEFAULT_TOP_K; the offset is added on top, so limit 10 and
  // offset 5 fetch 15 hits.
  const std::int64_t page =
      options && options->limit() && *options->limit() != 0 ? *options->limit() : constants::DEFAULT_TOP_K;
  const std::int64_t fetch = page + (options && options->offset() ? *options->offset() : 0);

  std::vector<AnnSearchRequest> requests;
  std::vector<double> weights;
  // Sets metric_type first, then copies the config's "search_params" over it key by key, so those
  // params may replace the metric as well.
  auto params_of = [](const SearchConfig& c, const std::string& metric) {
    json::object param{{"metric_type", metric}};
    if (const json::value* extra = c.extra_kwargs().if_contains("search_params"); extra && extra->is_object()) {
      for (const auto& [key, value] : extra->get_object()) param.insert_or_assign(key, value);
    }
    return param;
  };
  // An empty or absent query sends no fulltext requests, so only dense vectors can then be
  // searched.
  if (query && !query->empty()) {
    for (const SearchConfig& c : fulltext_configs()) {
      requests.push_back(AnnSearchRequest{.data = std::vector<std::string>{*query},
                                          .anns_field = sparse_field_name(c.field()),
                                          .param = params_of(c, "BM25"),
                                          .limit = c.top_k().value_or(fetch),
                                          .expr = filter_expr});
      weights.push_back(c.weight());
    }
  }
  // Only the first entry for each configured field is used; vectors for other fields are ignored.
  if (dense_vectors) {
    for (const SearchConfig& c : vector_configs()) {
      auto it = std::find_if(dense_vectors->begin(), dense_vectors->end(),
                             [&](const auto& entry) { return entry.first == c.field(); });
      if (it == dense_vectors->end()) continue;
      requests.push_back(AnnSearchRequest{.data = std::vector<Vector>{it->second},
                                          .anns_field = c.field(),
                                          .param = params_of(c, distance_metric_),
                                          .limit = c.top_k().value_or(fetch),
                                          .expr = filter_expr});
      weights.push_back(c.weight());
    }
  }
  // Weights are normalized before the empty checks, so invalid weights throw even when nothing is
  // searched or the limit is 0.
  weights = normalize_hybrid_weights(weights);
  if (requests.empty()) co_return std::vector<caps::Chunk>{};
  if (options && options->limit() && *options->limit() == 0) co_return std::vector<caps::Chunk>{};
  const std::vector<std::string> output_fields{std::string(Keys::ID), query_field_, std::string(Keys::METADATA)};
  SearchResult result;
  // One request goes out as a plain search whose limit is fetch, not the config's top_k.
  // Recognized kwargs of the right type replace the matching search setting and are removed, so
  // they are not passed again among the options.
  if (requests.size() == 1) {
    AnnSearchRequest& only = requests.front();
    SearchRequest search{.collection_name = collection_name_,
                         .data = std::move(only.data),
                         .anns_field = only.anns_field,
                         .search_params = only.param,
                         .limit = fetch,
                         .output_fields = output_fields};
    refuse_repeated_arguments(kwargs, "search", {"collection_name", "data"});
    if (auto it = kwargs.find("anns_field"); it != kwargs.end() && it->value().is_string()) {
      search.anns_field = std::string(it->value().get_string());
      kwargs.erase(it);
    }
    if (auto it = kwargs.find("search_params"); it != kwargs.end() && it->value().is_object()) {
      search.search_params = it->value().get_object();
      kwargs.erase(it);
    }
    if (auto it = kwargs.find("limit"); it != kwargs.end() && it->value().is_int64()) {
      search.limit = it->value().get_int64();
      kwargs.erase(it);
    }
    if (auto it = kwargs.find("output_fields"); it != kwargs.end() && it->value().is_array()) {
      search.output_fields.clear();
      for (const json::value& f : it->value().get_array()) {
        if (f.is_string()) search.output_fields.emplace_back(f.get_string());
      }
      kwargs.erase(it);
    }
    // A "filter" kwarg that is not a string is dropped.
    if (auto it = kwargs.find("filter"); it != kwargs.end()) {
      if (it->value().is_string()) search.filter = std::string(it->value().get_string());
      kwargs.erase(it);
    }
    // Filters given to the call take precedence over a "filter" kwarg.
    if (filter_expr) search.filter = filter_expr;
    search.options = std::move(kwargs);
    result = co_await search_existing(client_, std::move(search));
  } else {
    refuse_repeated_arguments(kwargs, "hybrid_search", {"collection_name", "reqs", "ranker", "limit", "output_fields"});
    HybridSearchRequest hybrid{.collection_name = collection_name_,
                               .reqs = std::move(requests),
                               .ranker = WeightedRanker{.weights = std::move(weights)},
                               .limit = fetch,
                               .output_fields = output_fields,
                               .options = std::move(kwargs)};
    result = co_await hybrid_search_existing(client_, std::move(hybrid));
  }
  std::vector<caps::Chunk> chunks;
  if (!result.empty()) {
    // Reads the hits of the first query only; every request carries exactly one query text or
    // vector.
    for (const SearchHit& hit : result.front()) {
      caps::Chunk chunk{.id = coerce_chunk_id(hit.id)};
      chunk.score = hit.distance;
      json::value metadata = extract_entity_field(hit.entity, Keys::METADATA, json::object());
      // Null or an empty object both become an empty map; any other value that is not an object
      // throws.
      if (metadata.is_null() || (metadata.is_object() && metadata.get_object().empty())) metadata = json::object();
      if (!metadata.is_object()) {
        throw DatastoreValueError(
            "Milvus search hit metadata must be a dictionary. Pass a value of the supported type and retry.");
      }
      chunk.metadata = std::move(metadata.get_object());
      const json::value content = extract_entity_field(hit.entity, query_field_, json::string());
      // A string is kept, null becomes empty text, and anything else becomes its internal::py_str
      // text.
      chunk.content = content.is_string() ? std::string(content.get_string())
                                          : (content.is_null() ? std::string() : internal::py_str(content));
      chunks.push_back(std::move(chunk));
    }
  }
  if (options) chunks = apply_query_options(std::move(chunks), *options);
  co_return chunks;
}

// ---- update, delete, clear ----

std::vector<std::string> MilvusHybridCapability::update_output_fields() const {
  std::vector<std::string> fields{std::string(Keys::ID), query_field_, std::string(Keys::METADATA)};
  for (const SearchConfig& c : fulltext_configs()) {
    if (std::find(fields.begin(), fields.end(), c.field()) == fields.end()) fields.push_back(c.field());
  }
  for (const SearchConfig& c : vector_configs()) fields.push_back(c.field());
  return fields;
}

// A non-null "content" supplies the new text, decrypted for embedding when content encryption is
// on. Without "content", the first fulltext field present in config order supplies it and also
// sets "content", encrypted as needed. Every vector config is then embedded from that text.
Task<json::object> MilvusHybridCapability::prepare_update_values(json::object update_values) {
  auto self = shared_from_this();
  const std::shared_ptr<caps::EncryptionCapability> enc = encryption();
  const bool encrypted = content_encrypted(enc);
  std::optional<std::string> text;
  if (const json::value* content = update_values.if_contains(Keys::CONTENT); content != nullptr && !content->is_null()) {
    // The template has encrypted it: the vectors come from the plaintext.
    const std::string stored = content->is_string() ? std::string(content->get_string()) : internal::py_str(*content);
    text = encrypted && content->is_string() ? enc->decrypt_field(stored) : stored;
  } else if (content == nullptr) {
    for (const SearchConfig& c : fulltext_configs()) {
      const json::value* value = update_values.if_contains(c.field());
      if (value == nullptr) continue;
      if (!value->is_null()) {
        text = value->is_string() ? std::string(value->get_string()) : internal::py_str(*value);
        update_values[Keys::CONTENT] = encrypted ? json::value(enc->encrypt_field(*text)) : json::value(*text);
      }
      // Only the first fulltext field found is considered; a null value there also ends the
      // search, without text.
      break;
    }
  }
  if (!text) co_return update_values;
  for (const SearchConfig& c : vector_configs()) {
    if (!c.em_invoker()) missing_invoker(c.field());
    std::vector<std::string> texts{*text};
    json::value answer = co_await c.em_invoker()->invoke_raw(std::move(texts));
    update_values[c.field()] = to_json(normalize_single_embedding(answer));
  }
  co_return update_values;
}

Task<void> MilvusHybridCapability::do_update(json::object update_values, caps::Filters filters,
                                             caps::BatchSize batch_size, caps::Kwargs kwargs) {
  auto self = shared_from_this();
  refuse_repeated_arguments(kwargs, "upsert", {"collection_name", "data", "partial_update"});
  caps::NormalizedFilters normalized = normalize_filters(filters);
  // An empty optional ends the update with no write.
  std::optional<std::vector<Row>> rows = co_await query_update_records(client_, collection_name_, std::move(normalized),
                                                                       update_output_fields(), logger_);
  if (!rows) co_return;
  const std::vector<std::string> components = component_fields();
  const std::shared_ptr<caps::EncryptionCapability> enc = encryption();
  // Metadata given as top-level keys is encrypted like the "metadata" map; a
  // full-text field's own text like the content.
  std::vector<std::string> reserved{std::string(Keys::CONTENT), std::string(Keys::METADATA), std::string(Keys::VECTOR)};
  reserved.insert(reserved.end(), components.begin(), components.end());
  update_values = detail::encrypt_direct_metadata_updates(enc, std::move(update_values), reserved);
  if (content_encrypted(enc)) {
    for (const SearchConfig& c : fulltext_configs()) {
      if (auto it = update_values.find(c.field()); it != update_values.end() && it->value().is_string()) {
        it->value() = enc->encrypt_field(it->value().get_string());
      }
    }
  }
  std::vector<Row> entities = prepare_update_entities(*rows, update_values, query_field_, components);
  const std::vector<SearchConfig> fulltext = fulltext_configs();
  const std::vector<SearchConfig> vectors = vector_configs();
  // Entities are read as index-aligned with the queried rows, each entity beside the row it came
  // from.
  for (std::size_t i = 0; i < entities.size(); ++i) {
    Row& entity = entities[i];
    const Row& row = (*rows)[i];
    // The new text: a none content changes nothing.
    json::value text = entity[query_field_];
    for (const SearchConfig& c : fulltext) {
      const json::value* given = update_values.if_contains(c.field());
      // A fulltext field given a non-null value keeps it; otherwise it takes the entity's
      // query-field text, so its BM25 input follows the content.
      entity[c.field()] = given != nullptr && !given->is_null() ? *given : text;
    }
    for (const SearchConfig& c : vectors) {
      const json::value* given = update_values.if_contains(c.field());
      const json::value* stored = row.if_contains(c.field());
      // A non-null vector in the update wins, and otherwise the stored one is written back; with
      // neither, the update throws before any batch is written.
      const json::value* vector = given != nullptr && !given->is_null() ? given : stored;
      if (vector == nullptr || vector->is_null()) {
        const json::value* id = row.if_contains(Keys::ID);
        throw DatastoreValueError("Missing dense vector for chunk '" + (id ? internal::py_str(*id) : std::string()) +
                                  "' field '" + c.field() + "'. Provide the missing value and retry.");
      }
      entity[c.field()] = *vector;
    }
  }
  // Upserts the finished rows batch after batch, with the resolved batch size.
  const caps::BatchSize effective = resolve_batch_size(batch_size);
  utils::AsyncBatchFn<Row> per_batch = upsert_whole_rows(client_, collection_name_, std::move(kwargs));
  co_await run_batched<Row>(std::move(entities), effective, std::move(per_batch));
}

Task<json::value> MilvusHybridCapability::do_delete(caps::Filters filters, caps::Options options, caps::Kwargs kwargs) {
  auto self = shared_from_this();
  caps::NormalizedFilters normalized = normalize_filters(filters);
  // Windowed when a limit or a non-empty order_by is given, which tells delete_rows to pick the
  // rows in memory before deleting.
  const bool windowed = options && (options->limit() || (options->order_by() && !options->order_by()->empty()));
  std::string no_filters_message = "No filters provided for delete operation. No operation will be performed.";
  co_await delete_rows(client_, collection_name_, query_field_, std::move(normalized), std::move(options), windowed,
                       logger_, std::move(no_filters_message), std::move(kwargs));
  // A null result, however many rows the delete removed.
  co_return json::value(nullptr);
}

// Holds self while clear_rows deletes every row of the collection.
Task<void> MilvusHybridCapability::do_clear(caps::Kwargs kwargs) {
  auto self = shared_from_this();
  co_await clear_rows(client_, collection_name_, std::move(kwargs));
}

}  // namespace tavlo_datastore::data_store::milvus
