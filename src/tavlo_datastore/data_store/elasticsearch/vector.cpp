/*
 * Implements the vector capability over one Elasticsearch index, joining the generic vector
 * capability (embedder, encryption, batch size) with the family core whose client, index name and
 * filter translator these methods use. Writes make sure the index exists, then send one bulk
 * request; retrieval translates the filters, asks similarity_search for limit + offset hits and
 * slices them; update, delete and clear pass normalised filters to the core's shared helpers. The
 * query field, vector field and distance strategy fixed at construction shape every mapping,
 * document and search built here.
 */
#include "tavlo_datastore/data_store/elasticsearch/vector.hpp"

#include <algorithm>
#include <utility>

#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/data_store/elasticsearch/translator.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/net/elastic_client_internal.hpp"

namespace tavlo_datastore::data_store::elasticsearch {

using elastic_core::member;
using elastic_core::vector_json;

namespace json = boost::json;
using elastic_core::SearchRequest;
using tavlo_core::Chunk;
using tavlo_core::Task;

// The constructor needs a ConstructionKey, which make supplies; the result is held by shared_ptr,
// which prepare_update_values relies on.
std::shared_ptr<ElasticsearchVectorCapability> ElasticsearchVectorCapability::create(ElasticsearchVectorArgs args) {
  return make<ElasticsearchVectorCapability>(std::move(args));
}

// An absent retrieval strategy becomes DenseVectorStrategy{}, so strategy_ is always set and
// similarity_search can test hybrid directly.
ElasticsearchVectorCapability::ElasticsearchVectorCapability(ConstructionKey key, ElasticsearchVectorArgs args)
    : caps::BaseVectorCapability(std::move(key), args.em_invoker,
                                 caps::CapabilityOptions{.encryption = args.encryption,
                                                         .default_batch_size = args.default_batch_size}),
      ElasticLikeCore(args.index_name, args.client, std::make_shared<ElasticsearchQueryTranslator>(),
                      "ElasticsearchVectorCapability"),
      query_field_(std::move(args.query_field)),
      vector_query_field_(std::move(args.vector_query_field)),
      strategy_(args.retrieval_strategy.value_or(DenseVectorStrategy{})),
      distance_strategy_(std::move(args.distance_strategy)),
      logger_(tavlo_core::LoggerManager().get_logger("ElasticsearchVectorCapability")) {
  // ensure_index and the first write both call similarity_of on this name, so checking it here
  // makes a bad name fail before any request is sent.
  if (distance_strategy_) (void)similarity_of(*distance_strategy_);  // refuses an unknown name now
}

const caps::QueryFeatureSupport& ElasticsearchVectorCapability::query_features() const {
  return elastic_core::ELASTIC_VECTOR_FEATURES;
}

// Shared by ensure_index and the first write: the content field as text, the vector field as an
// indexed dense_vector of `dimension` numbers, and metadata as an enabled object.
json::object ElasticsearchVectorCapability::default_properties(std::int64_t dimension,
                                                               const std::string& similarity) const {
  json::object properties;
  properties[query_field_] = json::object{{"type", "text"}};
  // The engine picks the index kind: Elasticsearch 8.14 and later quantise the vectors
  // to 8 bits in the graph (int8_hnsw), which moves scores a little for long vectors
  // and much for vectors of a few numbers.
  properties[vector_query_field_] =
      json::object{{"type", "dense_vector"}, {"dims", dimension}, {"index", true}, {"similarity", similarity}};
  properties["metadata"] = json::object{{"type", "object"}, {"enabled", true}};
  return properties;
}

// Looks first and returns early when the index exists, so an existing mapping is never changed;
// only a missing index leads to building a body.
Task<void> ElasticsearchVectorCapability::ensure_index(caps::Kwargs kwargs) {
  const bool exists = co_await client_->index_exists(index_name_);
  if (exists) {
    logger_->info("Index '{}' already exists. Skipping creation.", index_name_);
    co_return;
  }
  json::object mappings;
  const json::value* mapping = kwargs.if_contains("mapping");
  // A custom mapping counts only as a non-empty object; {} or a non-object falls back to the
  // default mapping.
  if (mapping && mapping->is_object() && !mapping->get_object().empty()) {
    logger_->info("Creating Elasticsearch index '{}' with provided custom mapping.", index_name_);
    mappings = mapping->get_object();
  } else {
    logger_->info("Creating Elasticsearch index '{}' with default mapping.", index_name_);
    std::int64_t dimension = 0;
    if (const json::value* d = kwargs.if_contains("dimension"); d && !d->is_null()) {
      // boost::json's to_number throws when the value is not a number that fits an int64.
      dimension = d->to_number<std::int64_t>();
    } else {
      // Costs one embedding call; the probe vector's length becomes the dimension.
      tavlo_inference::Vector probe = co_await em_invoker()->invoke(std::string("test"));
      dimension = static_cast<std::int64_t>(probe.size());
    }
    std::string similarity = "cosine";
    // A string given here is used unchanged as the similarity, while the capability's own strategy
    // goes through similarity_of; a non-string value is ignored.
    if (const json::value* s = kwargs.if_contains("distance_strategy"); s && s->is_string()) {
      similarity = std::string(s->get_string());
    } else if (distance_strategy_) {
      similarity = similarity_of(*distance_strategy_);
    }
    mappings = json::object{{"properties", default_properties(dimension, similarity)},
                            {"dynamic_templates", elastic_core::metadata_dynamic_templates()}};
  }
  json::object settings;
  // Settings that are absent or not an object leave {} in the body.
  if (const json::value* s = kwargs.if_contains("index_settings"); s && s->is_object()) settings = s->get_object();
  json::object body{{"mappings", std::move(mappings)}, {"settings", std::move(settings)}};
  const bool created =
      co_await elastic_core::create_index_or_raise(client_, index_name_, std::move(body), logger_, "Elasticsearch");
  // Made meanwhile by another program (it looked when this one did): found after all.
  if (!created) logger_->info("Index '{}' already exists. Skipping creation.", index_name_);
}

Task<void> ElasticsearchVectorCapability::do_create_from_vector(std::vector<caps::ChunkVector> chunk_vectors,
                                                                caps::Kwargs kwargs) {
  // An empty batch returns before any request, so it does not create the index either.
  if (chunk_vectors.empty()) co_return;
  // The adapter's first write declares the vector field when the index is new.
  const std::string similarity = distance_strategy_ ? similarity_of(*distance_strategy_) : "cosine";
  // The dimension comes from the first vector only; with vectors of 768 numbers the field is
  // declared with dims 768.
  co_await create_index_if_missing(
      default_properties(static_cast<std::int64_t>(chunk_vectors.front().second.size()), similarity));
  json::array entries;
  // Each chunk adds two entries, an index action then its document, so three chunks make six
  // entries.
  for (auto& [chunk, vector] : chunk_vectors) {
    // The chunk id is the document id, so writing a chunk id again replaces that document.
    entries.emplace_back(json::object{{"index", json::object{{"_index", index_name_}, {"_id", chunk.id}}}});
    json::object document;
    // Content and metadata are moved out, which is possible because chunk_vectors is taken by
    // value.
    document[query_field_] = std::move(chunk.content);
    document["metadata"] = std::move(chunk.metadata);
    document[vector_query_field_] = vector_json(vector);
    entries.emplace_back(std::move(document));
  }
  co_await bulk_write(std::move(entries), std::move(kwargs));
}

Task<std::vector<Chunk>> ElasticsearchVectorCapability::similarity_search(tavlo_inference::Vector vector,
                                                                          std::int64_t k, std::int64_t num_candidates,
                                                                          std::optional<json::object> filter) {
  // Refused before any request is sent.
  if (strategy_.hybrid) {
    throw DatastoreValueError(
        "scores are currently not supported in hybrid mode. Use a datastore or option that supports it.");
  }
  std::optional<json::value> knn_filter;
  // knn_search_body takes the filter as a json::value, so the object is moved into one.
  if (filter) knn_filter = json::value(std::move(*filter));
  json::object body = elastic_core::knn_search_body(vector_query_field_, vector, k, num_candidates,
                                                    std::move(knn_filter));
  json::value response;
  // On a missing-index error, response stays a default (null) value and the loop below reads hits
  // from it.
  try {
    response = co_await client_->search(index_name_, std::move(body));
  } catch (const net::ElasticApiError& e) {
    // An index that does not exist yet holds nothing to find.
    if (!elastic_core::is_missing_index(e)) throw;
  }
  std::vector<Chunk> out;
  for (const json::value& hit : ElasticLikeCore::response_hits(response)) {
    const json::value* source = member(hit, "_source");
    const json::value* score = member(hit, "_score");
    // A hit without _source or _score fails the whole search with a KeyError naming the key.
    if (!source || !score) throw tavlo_core::KeyError(!source ? "'_source'" : "'_score'");
    Chunk chunk;
    if (const json::value* text = member(*source, query_field_); text && text->is_string()) {
      chunk.content = std::string(text->get_string());
    }
    if (const json::value* metadata = member(*source, "metadata"); metadata && metadata->is_object()) {
      chunk.metadata = metadata->get_object();
    }
    // The id: the metadata's "chunk_id", else its "id", else the document id.
    const json::value* id = chunk.metadata.if_contains("chunk_id");
    if (!id || id->is_null()) id = chunk.metadata.if_contains("id");
    if (!id || id->is_null()) id = member(hit, "_id");
    if (id && id->is_string()) chunk.id = std::string(id->get_string());
    double value = score->is_number() ? score->to_number<double>() : 0.0;
    // A score that is 0 or not a number falls back to a numeric metadata "score", else no score;
    // 0.82 from the engine is kept as 0.82.
    if (value == 0.0) {
      const json::value* stored = chunk.metadata.if_contains("score");
      chunk.score = stored && stored->is_number() ? std::optional<double>(stored->to_number<double>()) : std::nullopt;
    } else {
      chunk.score = value;
    }
    out.push_back(std::move(chunk));
  }
  co_return out;
}

Task<std::vector<Chunk>> ElasticsearchVectorCapability::do_retrieve_by_vector(tavlo_inference::Vector vector,
                                                                              caps::Filters filters,
                                                                              caps::Options options, caps::Kwargs) {
  // Options are checked before any filter work or request.
  if (options) options->validate_for_vector_retrieval();
  const caps::NormalizedFilters normalized = normalize_filters(filters);
  auto walk = translator_->walk(normalized);
  // A filter that can match nothing returns empty without a request; one that constrains nothing
  // sends no filter.
  if (walk.matches_nothing()) co_return std::vector<Chunk>{};
  std::optional<json::object> filter;
  if (walk.constrains()) filter = std::move(*std::move(walk).translation());
  // Without a limit DEFAULT_TOP_K is used; a limit of 0 returns empty without a request.
  const std::int64_t limit = options && options->limit() ? *options->limit() : constants::DEFAULT_TOP_K;
  if (limit == 0) co_return std::vector<Chunk>{};
  const std::int64_t offset = options && options->offset() ? *options->offset() : 0;
  // The search fetches past the offset: limit 5 and offset 3 ask for 8 hits, with candidates from
  // calculate_fetch_k(8) capped at MAX_NUM_CANDIDATES.
  const std::int64_t fetch = limit + offset;
  std::vector<Chunk> pairs = co_await similarity_search(std::move(vector), fetch,
                                                        std::min(calculate_fetch_k(fetch), elastic_core::MAX_NUM_CANDIDATES),
                                                        std::move(filter));
  // With 3 hits and offset 3 the result is empty and a warning is logged; with 4 hits it is hits
  // [3, 4), one chunk.
  if (offset >= static_cast<std::int64_t>(pairs.size())) {
    logger_->warn("Offset {} exceeds available results ({}). Returning empty list.", offset, pairs.size());
    co_return std::vector<Chunk>{};
  }
  const auto first = pairs.begin() + offset;
  const auto last = pairs.begin() + std::min<std::int64_t>(offset + limit, static_cast<std::int64_t>(pairs.size()));
  co_return std::vector<Chunk>(std::make_move_iterator(first), std::make_move_iterator(last));
}

Task<json::object> ElasticsearchVectorCapability::prepare_update_values(json::object update_values) {
  // Holding self keeps the object alive while the coroutine is suspended in the base call.
  auto self = shared_from_this();
  adopt_content_alias(update_values, query_field_, encryption());
  co_return co_await caps::BaseVectorCapability::prepare_update_values(std::move(update_values));
}

Task<void> ElasticsearchVectorCapability::do_update(json::object update_values, caps::Filters filters, caps::BatchSize,
                                                    caps::Kwargs kwargs) {
  const caps::NormalizedFilters normalized = normalize_filters(filters);
  // An update with no filters is logged and skipped rather than applied to every document.
  if (skip_unfiltered_update(normalized, *logger_, "No filters provided for update operation. Skipping update.")) {
    co_return;
  }
  co_await update_vector_chunks(query_field_, vector_query_field_, std::move(update_values), normalized,
                                std::move(kwargs));
}

Task<json::value> ElasticsearchVectorCapability::do_delete(caps::Filters filters, caps::Options options,
                                                           caps::Kwargs kwargs) {
  // Returns whatever the core's delete gives, after the same filter normalisation as update.
  co_return co_await delete_chunks(normalize_filters(filters), std::move(options), std::move(kwargs));
}

Task<void> ElasticsearchVectorCapability::delete_by_id(std::vector<std::string> ids, caps::Kwargs kwargs) {
  co_await ElasticLikeCore::delete_by_id(std::move(ids), std::move(kwargs));
}

// One id goes the same path as a list, as a one-element vector.
Task<void> ElasticsearchVectorCapability::delete_by_id(std::string id, caps::Kwargs kwargs) {
  std::vector<std::string> ids{std::move(id)};
  co_await ElasticLikeCore::delete_by_id(std::move(ids), std::move(kwargs));
}

// Clearing is left entirely to the core's helper.
Task<void> ElasticsearchVectorCapability::do_clear(caps::Kwargs kwargs) { co_await clear_chunks(std::move(kwargs)); }

}  // namespace tavlo_datastore::data_store::elasticsearch
