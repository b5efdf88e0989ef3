/*
 * Implements the Elasticsearch hybrid capability, which writes chunks together with one vector per
 * VECTOR field and searches them with a single bool query of match and knn clauses. On writes,
 * do_create embeds the plaintext with each VECTOR config's invoker, and do_create_from_vector
 * takes vectors the caller gives. Both build a map of chunk id to field to vector and pass it to
 * write_batch, which declares the vector fields on a new index and then bulk-writes. On reads,
 * do_retrieve embeds the query and hands over to do_retrieve_by_vector, which builds the clauses
 * and runs them through run_hybrid_search. Updates pass through prepare_update_values, then
 * do_update. Every path picks its components out of config_ through fulltext_configs and
 * vector_configs.
 */
#include "tavlo_datastore/data_store/elasticsearch/hybrid.hpp"

#include <algorithm>
#include <utility>

#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/core/capabilities/encryption_capability.hpp"
#include "tavlo_datastore/data_store/elasticsearch/translator.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/net/elastic_client_internal.hpp"

namespace tavlo_datastore::data_store::elasticsearch {

using elastic_core::member;
using elastic_core::vector_json;

namespace json = boost::json;
using caps::HybridSearchType;
using elastic_core::SearchRequest;
using tavlo_core::Chunk;
using tavlo_core::Task;

namespace {

// Returns the configuration unchanged, so the constructor can validate and store it in one member
// initializer; an empty list throws before config_ is set.
std::vector<caps::SearchConfig> checked_config(std::vector<caps::SearchConfig> config) {
  if (config.empty()) {
    throw DatastoreValueError(
        "At least one SearchConfig is required for hybrid capability. Provide the missing value and retry.");
  }
  return config;
}

}  // namespace

// Builds through the base's make, so the constructor's ConstructionKey is supplied there. The
// empty-configuration check happens inside the constructor.
std::shared_ptr<ElasticsearchHybridCapability> ElasticsearchHybridCapability::create(ElasticsearchHybridArgs args) {
  return make<ElasticsearchHybridCapability>(std::move(args));
}

// Delegates to the protected constructor with the Elasticsearch translator and this class's logger
// name.
ElasticsearchHybridCapability::ElasticsearchHybridCapability(ConstructionKey key, ElasticsearchHybridArgs args)
    : ElasticsearchHybridCapability(std::move(key), std::move(args), std::make_shared<ElasticsearchQueryTranslator>(),
                                    "ElasticsearchHybridCapability") {}

// logger_name is passed to the core as an lvalue rather than moved, because logger_ reads it again
// below. The base classes are built before config_, so an empty configuration throws only after
// the core exists.
ElasticsearchHybridCapability::ElasticsearchHybridCapability(
    ConstructionKey key, ElasticsearchHybridArgs args,
    std::shared_ptr<const elastic_core::ElasticLikeQueryTranslator> translator, std::string logger_name)
    : caps::BaseHybridCapability(std::move(key), caps::CapabilityOptions{.encryption = args.encryption,
                                                                        .default_batch_size = args.default_batch_size}),
      ElasticLikeCore(args.index_name, args.client, std::move(translator), logger_name),
      config_(checked_config(std::move(args.config))),
      logger_(tavlo_core::LoggerManager().get_logger(logger_name)) {}

// Advertises the same feature set as the fulltext store, because filters and options go through
// the same translator.
const caps::QueryFeatureSupport& ElasticsearchHybridCapability::query_features() const {
  return elastic_core::ELASTIC_FULLTEXT_FEATURES;
}

// Returns copies of the FULLTEXT configs in configuration order. Each call builds a new vector, so
// loops that call it repeatedly re-filter config_ every time.
std::vector<caps::SearchConfig> ElasticsearchHybridCapability::fulltext_configs() const {
  std::vector<caps::SearchConfig> out;
  for (const auto& c : config_) {
    if (c.search_type() == HybridSearchType::FULLTEXT) out.push_back(c);
  }
  return out;
}

// Returns copies of the VECTOR configs in configuration order, as fulltext_configs does for
// FULLTEXT.
std::vector<caps::SearchConfig> ElasticsearchHybridCapability::vector_configs() const {
  std::vector<caps::SearchConfig> out;
  for (const auto& c : config_) {
    if (c.search_type() == HybridSearchType::VECTOR) out.push_back(c);
  }
  return out;
}

// ---- indexing ---------------------------------------------------------------------

Task<void> ElasticsearchHybridCapability::do_create(std::vector<Chunk> chunks, caps::Kwargs kwargs) {
  // An empty batch returns before any invoker call or index creation.
  if (chunks.empty()) co_return;
  // Holds a reference to the capability so it stays alive across the co_await suspensions below.
  auto self = shared_from_this();
  // The template has encrypted the batch: the vectors come from the plaintext.
  const std::shared_ptr<caps::EncryptionCapability> enc = encryption();
  // Content is decrypted for embedding only when encryption is enabled and its configuration
  // covers "content"; otherwise the stored content is already plaintext.
  const bool content_encrypted = enc && enc->is_enabled() && enc->encryption_config().contains("content");
  std::vector<std::string> contents;
  contents.reserve(chunks.size());
  for (const Chunk& c : chunks) contents.push_back(content_encrypted ? enc->decrypt_field(c.content) : c.content);
  // field -> one vector per chunk.
  json::object embeddings_by_id;
  // Makes one invoker call per VECTOR config with the whole batch. For example, 3 chunks and
  // configs "v1" and "v2" give {id: {"v1": [...], "v2": [...]}} for each of the 3 ids.
  for (const caps::SearchConfig& config : vector_configs()) {
    if (!config.em_invoker()) {
      throw DatastoreValueError("em_invoker is required for VECTOR search config field '" + config.field() +
                                "'. Provide the missing value and retry.");
    }
    std::vector<tavlo_inference::Vector> vectors = co_await config.em_invoker()->invoke(contents);
    // A count mismatch throws, because vectors are paired with chunks by position.
    if (vectors.size() != chunks.size()) {
      throw DatastoreValueError("The embedding invoker of field '" + config.field() + "' gave " +
                                std::to_string(vectors.size()) + " vectors for " + std::to_string(chunks.size()) +
                                " chunks. Correct the invoker and retry.");
    }
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      // Creates the per-id object on first use. A duplicate chunk id shares one entry, and the
      // later chunk's vector overwrites the earlier one.
      json::value& per_id = embeddings_by_id[chunks[i].id];
      if (!per_id.is_object()) per_id = json::object();
      per_id.get_object()[config.field()] = vector_json(vectors[i]);
    }
  }
  co_await write_batch(std::move(chunks), std::move(embeddings_by_id), std::move(kwargs));
}

Task<void> ElasticsearchHybridCapability::do_create_from_vector(std::vector<Chunk> chunks,
                                                                std::optional<caps::FieldChunkVectors> dense_vectors,
                                                                caps::Kwargs kwargs) {
  // field -> (chunk id -> vector), matched to the batch's chunks by id.
  json::object by_id;
  // A missing dense_vectors counts as empty, so any VECTOR config then throws; with no VECTOR
  // configs, the batch is written without vectors.
  const caps::FieldChunkVectors given = dense_vectors.value_or(caps::FieldChunkVectors{});
  for (const caps::SearchConfig& config : vector_configs()) {
    // Only the first entry for a field name is used. Given fields that match no VECTOR config are
    // ignored.
    auto it = std::find_if(given.begin(), given.end(), [&](const auto& f) { return f.first == config.field(); });
    if (it == given.end()) {
      throw DatastoreValueError("dense_vectors must contain key '" + config.field() +
                                "' for VECTOR config. Correct the value and retry.");
    }
    // Vectors are keyed by their chunk's id. Ids that are not in this batch are stored in by_id
    // but never read by write_batch.
    for (const auto& [chunk, vector] : it->second) {
      json::value& per_id = by_id[chunk.id];
      if (!per_id.is_object()) per_id = json::object();
      per_id.get_object()[config.field()] = vector_json(vector);
    }
  }
  // The second pass requires every chunk of the batch to have a vector for every VECTOR field
  // before anything is written.
  for (const caps::SearchConfig& config : vector_configs()) {
    for (const Chunk& chunk : chunks) {
      const json::value* per_id = by_id.if_contains(chunk.id);
      if (!per_id || !per_id->get_object().contains(config.field())) {
        throw DatastoreValueError("Chunk id '" + chunk.id + "' missing vector for field '" + config.field() +
                                  "'. Provide the missing value and retry.");
      }
    }
  }
  co_await write_batch(std::move(chunks), std::move(by_id), std::move(kwargs));
}

Task<void> ElasticsearchHybridCapability::write_batch(std::vector<Chunk> chunks, json::object vectors_by_id,
                                                      caps::Kwargs kwargs) {
  // Returns early so an empty batch sends neither an index creation nor a bulk request.
  if (chunks.empty()) co_return;
  const std::vector<caps::SearchConfig> fulltext = fulltext_configs();
  const std::vector<caps::SearchConfig> vector = vector_configs();
  // A new index gets its vector fields declared from the first vectors written.
  json::object dimensions;
  // Takes each field's dimension from the first chunk with a non-empty array for it. A field that
  // no chunk carries a vector for is not declared.
  for (const caps::SearchConfig& config : vector) {
    for (const Chunk& chunk : chunks) {
      const json::value* per_id = vectors_by_id.if_contains(chunk.id);
      const json::value* v = per_id && per_id->is_object() ? per_id->get_object().if_contains(config.field()) : nullptr;
      if (v && v->is_array() && !v->get_array().empty()) {
        dimensions[config.field()] = static_cast<std::int64_t>(v->get_array().size());
        break;
      }
    }
  }
  // The index creation is asked for only when at least one field has a dimension.
  if (!dimensions.empty()) co_await create_index_for_vectors(std::move(dimensions));
  json::array entries;
  for (Chunk& chunk : chunks) {
    // Each chunk adds two bulk entries, the index action naming the chunk id as document id and
    // then the document.
    entries.emplace_back(json::object{{"index", json::object{{"_index", index_name_}, {"_id", chunk.id}}}});
    json::object document;
    document["metadata"] = chunk.metadata;
    // Assignment order decides collisions: "metadata", then "text", then the FULLTEXT copies, then
    // the vector fields. A later field of the same name overwrites an earlier one.
    document["text"] = chunk.content;
    for (const caps::SearchConfig& config : fulltext) document[config.field()] = chunk.content;
    const json::value* per_id = vectors_by_id.if_contains(chunk.id);
    for (const caps::SearchConfig& config : vector) {
      const json::value* v = per_id && per_id->is_object() ? per_id->get_object().if_contains(config.field()) : nullptr;
      // A chunk with no vector for a field stores null under it.
      document[config.field()] = v ? *v : json::value(nullptr);
    }
    entries.emplace_back(std::move(document));
  }
  co_await bulk_write(std::move(entries), std::move(kwargs));
}

Task<void> ElasticsearchHybridCapability::create_index_for_vectors(json::object dimensions) {
  json::object properties;
  for (const auto& [field, dimension] : dimensions) {
    // Each vector field is mapped as an indexed dense_vector with cosine similarity, an HNSW graph
    // and the dimension found in write_batch.
    properties[field] = json::object{{"type", "dense_vector"},
                                     {"dims", dimension},
                                     {"index", true},
                                     {"similarity", "cosine"},
                                     {"index_options", json::object{{"type", "hnsw"}}}};
  }
  // The header states that an index that already exists is left as it is; the mapping is applied
  // only on creation.
  co_await create_index_if_missing(std::move(properties));
}

// ---- search -----------------------------------------------------------------------

std::vector<json::object> ElasticsearchHybridCapability::build_fulltext_should_clauses(const std::string& query) const {
  // Builds one match clause per FULLTEXT config, all on the same query text, each boosted by that
  // config's weight.
  std::vector<json::object> clauses;
  for (const caps::SearchConfig& config : fulltext_configs()) {
    clauses.push_back(json::object{
        {"match", json::object{{config.field(), json::object{{"query", query}, {"boost", config.weight()}}}}}});
  }
  return clauses;
}

std::vector<json::object> ElasticsearchHybridCapability::build_vector_should_clauses(
    const caps::FieldVectors& dense_vectors, std::int64_t window, const std::optional<json::object>& filter) const {
  // Bounds the candidate count between 1 and MAX_NUM_CANDIDATES. For example, window 15 gives 150
  // (if that is within the maximum), and window 0 gives 1.
  const std::int64_t num_candidates =
      std::min(std::max<std::int64_t>(window * KNN_NUM_CANDIDATES_MULTIPLIER, 1), elastic_core::MAX_NUM_CANDIDATES);
  std::vector<json::object> clauses;
  for (const caps::SearchConfig& config : vector_configs()) {
    auto it = std::find_if(dense_vectors.begin(), dense_vectors.end(),
                           [&](const auto& f) { return f.first == config.field(); });
    // A VECTOR config with no given vector adds no clause. Given vectors for unconfigured fields
    // are ignored.
    if (it == dense_vectors.end()) continue;
    json::object knn{{"field", config.field()},
                     {"query_vector", vector_json(it->second)},
                     {"num_candidates", num_candidates},
                     {"boost", config.weight()}};
    // The filter inside the clause: the vector search itself looks only at documents
    // the filter admits, instead of filtering its nearest candidates afterwards.
    if (filter) knn["filter"] = *filter;
    clauses.push_back(json::object{{"knn", std::move(knn)}});
  }
  return clauses;
}

Task<std::vector<Chunk>> ElasticsearchHybridCapability::do_retrieve(std::string query, caps::Filters filters,
                                                                    caps::Options options, caps::Kwargs kwargs) {
  caps::FieldVectors vectors;
  for (const caps::SearchConfig& config : vector_configs()) {
    // Configs without an invoker are skipped here, while do_create throws for them. One invoke
    // call is made per remaining config.
    if (!config.em_invoker()) continue;
    tavlo_inference::Vector v = co_await config.em_invoker()->invoke(query);
    vectors.emplace_back(config.field(), std::move(v));
  }
  if (vectors.empty()) {
    throw DatastoreValueError(
        "At least one VECTOR config with em_invoker is required for retrieve(query). Provide the missing value and "
        "retry.");
  }
  // The query text is passed on as well, so FULLTEXT clauses join the knn clauses.
  std::optional<std::string> q = std::move(query);
  std::optional<caps::FieldVectors> dense = std::move(vectors);
  co_return co_await do_retrieve_by_vector(std::move(q), std::move(dense), std::move(filters), std::move(options),
                                           std::move(kwargs));
}

Task<std::vector<Chunk>> ElasticsearchHybridCapability::do_retrieve_by_vector(
    std::optional<std::string> query, std::optional<caps::FieldVectors> dense_vectors, caps::Filters filters,
    caps::Options options, caps::Kwargs) {
  // Filters are normalized once and used both for the knn pre-filter and for the outer search.
  const caps::NormalizedFilters normalized = normalize_filters(filters);
  auto walk = translator_->walk(normalized);
  std::optional<json::object> filter;
  if (walk.constrains()) filter = *walk.translation();
  // A missing or zero limit falls back to DEFAULT_TOP_K.
  const std::int64_t limit = options && options->limit() && *options->limit() != 0 ? *options->limit()
                                                                                    : constants::DEFAULT_TOP_K;
  // The offset counts only when a limit is given. For example, limit 5 and offset 10 give a knn
  // window of 15.
  const std::int64_t offset = options && options->limit() && options->offset() ? *options->offset() : 0;
  std::vector<json::object> clauses;
  if (query && !query->empty() && !fulltext_configs().empty()) clauses = build_fulltext_should_clauses(*query);
  if (dense_vectors && !dense_vectors->empty() && !vector_configs().empty()) {
    for (auto& c : build_vector_should_clauses(*dense_vectors, offset + limit, filter)) clauses.push_back(std::move(c));
  }
  // With no clauses, the call logs a warning and returns empty without a request. This check comes
  // before the matches-nothing check.
  if (clauses.empty()) {
    logger_->warn("No hybrid clauses (need query for FULLTEXT and/or dense_vectors for VECTOR).");
    co_return std::vector<Chunk>{};
  }
  // A filter that can match no document returns empty without sending a search.
  if (walk.matches_nothing()) co_return std::vector<Chunk>{};
  co_return co_await run_hybrid_search(std::move(clauses), normalized, std::move(options));
}

Task<std::vector<Chunk>> ElasticsearchHybridCapability::run_hybrid_search(std::vector<json::object> should_clauses,
                                                                          caps::NormalizedFilters filters,
                                                                          caps::Options options) {
  json::array should;
  for (auto& c : should_clauses) should.emplace_back(std::move(c));
  // minimum_should_match 1 keeps only documents that satisfy at least one match or knn clause; the
  // engine sums the boosted scores of those that do.
  json::object bool_query{{"should", std::move(should)}, {"minimum_should_match", 1}};
  // The translated filter goes into the bool query's non-scoring filter list, in addition to the
  // copy applied next.
  std::optional<json::object> filter = translator_->translate(filters);
  if (filter) {
    json::array f;
    f.emplace_back(*filter);
    bool_query["filter"] = std::move(f);
  }
  SearchRequest search(index_name_);
  search.query(json::object{{"bool", std::move(bool_query)}});
  // The filter a second time, as a required (scoring) clause, with the options.
  translator_->apply_filters_and_options(search, filters, options);
  // The limit is derived the same way as in do_retrieve_by_vector, so the knn window and the
  // requested size agree when no offset is given.
  const std::int64_t limit = options && options->limit() && *options->limit() != 0 ? *options->limit()
                                                                                    : constants::DEFAULT_TOP_K;
  search.slice(0, limit);
  std::optional<json::value> response = co_await safe_execute(std::move(search));
  // A failed search, as reported by safe_execute, yields an empty result rather than an error.
  if (!response) co_return std::vector<Chunk>{};
  // Chunk content is read from "text", which write_batch and do_update always fill.
  co_return create_chunks_from_hits(response_hits(*response), "text");
}

// ---- update, delete, clear --------------------------------------------------------

Task<json::object> ElasticsearchHybridCapability::prepare_update_values(json::object update_values) {
  // Holds a reference to the capability so it stays alive across the embedding suspensions.
  auto self = shared_from_this();
  // The template has encrypted "content"; the text is embedded from its plaintext.
  const std::shared_ptr<caps::EncryptionCapability> enc = encryption();
  const bool content_encrypted = enc && enc->is_enabled() && enc->encryption_config().contains("content");
  std::optional<json::value> plain_content;
  if (const json::value* content = update_values.if_contains("content")) {
    // Only a string "content" is decrypted; any other value is used as it stands.
    plain_content = content_encrypted && content->is_string() ? json::value(enc->decrypt_field(content->get_string()))
                                                              : *content;
  }
  // The source text: "content", else "text", else the first FULLTEXT field holding text.
  const json::value* source = plain_content ? &*plain_content : nullptr;
  // Falls back to "text" when "content" is absent, null or empty. For example, {"content": "",
  // "body": "new"} with a FULLTEXT field "body" finds no "text" and embeds "new".
  if (!source || source->is_null() || (source->is_string() && source->get_string().empty())) {
    source = update_values.if_contains("text");
  }
  std::optional<std::string> text;
  if (source && source->is_string()) {
    text = std::string(source->get_string());
  } else {
    for (const caps::SearchConfig& config : fulltext_configs()) {
      if (const json::value* v = update_values.if_contains(config.field()); v && v->is_string()) {
        text = std::string(v->get_string());
        break;
      }
    }
  }
  if (text) {
    json::object embedded;
    for (const caps::SearchConfig& config : vector_configs()) {
      // Unlike retrieval, every VECTOR config must have an invoker once new text is present.
      if (!config.em_invoker()) {
        throw DatastoreValueError("em_invoker is required for VECTOR config field '" + config.field() +
                                  "' when updating text. Provide the missing value and retry.");
      }
      tavlo_inference::Vector v = co_await config.em_invoker()->invoke(*text);
      embedded[config.field()] = vector_json(v);
    }
    // Vectors are written into the update only after every invoker has returned.
    for (auto& [field, vector] : embedded) update_values[field] = std::move(vector);
  }
  // The key that holds the text moves to "content", encrypted as "content" is.
  std::optional<std::string> text_key;
  // The text key moves only when "content" is absent. If "content" is present, a "text" or
  // FULLTEXT key stays as given.
  if (!update_values.contains("content")) {
    if (update_values.contains("text")) {
      text_key = "text";
    } else {
      for (const caps::SearchConfig& config : fulltext_configs()) {
        if (update_values.contains(config.field())) {
          text_key = config.field();
          break;
        }
      }
    }
  }
  if (text_key) {
    // For example, {"text": "hi"} becomes {"content": <"hi" encrypted if "content" is encrypted>}
    // plus the vector fields.
    json::object content{{"content", std::move(update_values[*text_key])}};
    update_values.stable_erase(*text_key);
    content = caps::encrypt_update_values_if_enabled(enc, std::move(content));
    update_values["content"] = std::move(content["content"]);
  }
  co_return update_values;
}

Task<void> ElasticsearchHybridCapability::do_update(json::object update_values, caps::Filters filters,
                                                    caps::BatchSize, caps::Kwargs kwargs) {
  // Content is fanned out to "text" and to every FULLTEXT field, so the stored text and what
  // retrieval reads stay equal. For example, {"content": "x"} with FULLTEXT field "body" becomes
  // {"text": "x", "body": "x"}.
  if (json::value* content = update_values.if_contains("content")) {
    json::value moved = std::move(*content);
    update_values.erase("content");
    // "text" is what retrieval reads: it is rewritten with every FULLTEXT field.
    update_values.erase("text");
    update_values["text"] = moved;
    for (const caps::SearchConfig& config : fulltext_configs()) {
      update_values.erase(config.field());
      update_values[config.field()] = moved;
    }
  }
  // The update is applied by query over the normalized filters.
  co_await update_by_query(std::move(update_values), normalize_filters(filters), std::move(kwargs));
}

Task<json::value> ElasticsearchHybridCapability::do_delete(caps::Filters filters, caps::Options options,
                                                           caps::Kwargs kwargs) {
  // A delete without filters logs, changes nothing and returns null, so it never empties the
  // index; do_clear does that.
  if (!filters) {
    logger_->info("No filters provided, delete is a no-op.");
    co_return json::value(nullptr);
  }
  co_return co_await delete_chunks(normalize_filters(filters), std::move(options), std::move(kwargs));
}

// Clearing goes through the shared core.
Task<void> ElasticsearchHybridCapability::do_clear(caps::Kwargs kwargs) { co_await clear_chunks(std::move(kwargs)); }

}  // namespace tavlo_datastore::data_store::elasticsearch
