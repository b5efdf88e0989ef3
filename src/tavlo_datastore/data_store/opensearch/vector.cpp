/*
 * Implements OpenSearchVectorCapability over two connections: the store's client, through
 * ElasticLikeCore, for index checks and creation, update, delete and clear, and a KnnVectorStore
 * for bulk writes and k-NN search. The constructor derives the k-NN URL and settings from the
 * client before it builds that store, so both share the client's host, credentials and retry
 * settings. Retrieval translates the normalized filters once, asks the k-NN store for limit plus
 * offset hits, drops the offset and turns each hit into a Chunk. Each coroutine first takes
 * shared_from_this so the capability outlives its awaits.
 */
#include "tavlo_datastore/data_store/opensearch/vector.hpp"

#include <unistd.h>

#include <algorithm>
#include <utility>

#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/data_store/opensearch/knn_store_internal.hpp"
#include "tavlo_datastore/data_store/opensearch/translator.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/net/elastic_client_internal.hpp"

namespace tavlo_datastore::data_store::opensearch {

namespace json = boost::json;
using tavlo_core::Chunk;
using tavlo_core::Task;

namespace {

std::string local_host_name() {
  // The buffer is zeroed and gethostname gets one byte less than its size, so the last byte stays
  // NUL and the name is terminated even when truncated.
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof(buffer) - 1) != 0) return "localhost";
  return buffer;
}

std::string space_type_of(const std::optional<std::string>& distance_strategy) {
  // Example: none or "" gives "l2"; "cosinesimil" passes unchanged.
  return distance_strategy && !distance_strategy->empty() ? *distance_strategy : std::string("l2");
}

// The chunk id of a hit: the metadata's "chunk_id", else the document id, else the
// metadata's "id", else a new random id (the first non-empty one).
std::string chunk_id_of(const KnnDocument& document) {
  // usable follows Python truthiness: null, "", false, 0, [] and {} count as absent, so a metadata
  // chunk_id of 0 falls through to the document id.
  const auto usable = [](const json::value* v) {
    if (!v || v->is_null()) return false;
    if (v->is_string()) return !v->get_string().empty();
    if (v->is_bool()) return v->get_bool();
    if (v->is_number()) return v->to_number<double>() != 0.0;
    if (v->is_array()) return !v->get_array().empty();
    return !v->get_object().empty();
  };
  const auto text = [](const json::value& v) {
    // Non-string ids, such as the number 42, become text through py_str.
    return v.is_string() ? std::string(v.get_string()) : internal::py_str(v);
  };
  if (const json::value* v = document.metadata.if_contains("chunk_id"); usable(v)) return text(*v);
  if (!document.id.empty()) return document.id;
  if (const json::value* v = document.metadata.if_contains("id"); usable(v)) return text(*v);
  // Reached only when none of the three ids is usable, so such a hit gets a different id on each
  // search.
  return tavlo_core::new_uuid();
}

}  // namespace

std::string OpenSearchVectorCapability::build_opensearch_url(const net::ElasticClient& client,
                                                             const std::optional<std::string>& opensearch_url) {
  // A given URL is returned without looking at the client's hosts at all.
  if (opensearch_url) return *opensearch_url;
  const std::vector<net::ElasticHost> hosts = client.host_entries();
  if (hosts.empty()) {
    throw DatastoreValueError(
        "Unable to determine OpenSearch URL. Client transport has no hosts configured. Check the datastore "
        "connection and configuration, then retry.");
  }
  const net::ElasticHost& first = hosts.front();
  const std::string host = first.host.empty() ? local_host_name() : first.host;
  const int port = first.port.value_or(9200);
  const bool tls = client.use_ssl() || first.use_ssl;
  return std::string(tls ? "https" : "http") + "://" + host + ":" + std::to_string(port);
}

json::object OpenSearchVectorCapability::build_connection_params(const net::ElasticClient& client,
                                                                 const std::string& url,
                                                                 const std::optional<json::object>& user_params) {
  json::object params;
  // Basic auth is used only when user or password is non-empty; otherwise a raw "http_auth" kept
  // in the client's settings is passed on as is.
  if (const auto& auth = client.basic_auth(); auth && !(auth->first.empty() && auth->second.empty())) {
    params["http_auth"] = json::array{json::value(auth->first), json::value(auth->second)};
  } else if (const json::value* kept = client.settings().if_contains("http_auth")) {
    params["http_auth"] = *kept;
  }
  // rfind at position 0 is a prefix test: only an https URL turns the TLS settings on, and an http
  // URL adds none of them.
  if (url.rfind("https://", 0) == 0) {
    params["verify_certs"] = true;
    params["ssl_show_warn"] = true;
    params["use_ssl"] = true;
  }
  // The k-NN connection retries as the client does.
  for (const std::string_view name : {"max_retries", "retry_on_status", "retry_on_timeout"}) {
    if (const json::value* kept = client.settings().if_contains(name)) params[name] = *kept;
  }
  // User params are applied last, so they override any derived key, including http_auth and the
  // TLS flags.
  if (user_params) {
    for (const auto& [name, value] : *user_params) params[name] = value;
  }
  return params;
}

std::shared_ptr<OpenSearchVectorCapability> OpenSearchVectorCapability::create(OpenSearchVectorArgs args) {
  return make<OpenSearchVectorCapability>(std::move(args));
}

// distance_strategy_ is normalized here, so a missing or empty strategy is stored as "l2" and
// every later use, the k-NN store and the default mapping, sees a concrete space type.
OpenSearchVectorCapability::OpenSearchVectorCapability(ConstructionKey key, OpenSearchVectorArgs args)
    : caps::BaseVectorCapability(std::move(key), args.em_invoker,
                                 caps::CapabilityOptions{.encryption = args.encryption,
                                                         .default_batch_size = args.default_batch_size}),
      ElasticLikeCore(args.index_name, args.client, std::make_shared<OpenSearchQueryTranslator>(),
                      "OpenSearchVectorCapability"),
      query_field_(std::move(args.query_field)),
      vector_query_field_(std::move(args.vector_query_field)),
      distance_strategy_(space_type_of(args.distance_strategy)),
      engine_(args.engine),
      logger_(tavlo_core::LoggerManager().get_logger("OpenSearchVectorCapability")) {
  // Checked after the bases are built and before the URL and settings are derived, since both
  // dereference the client.
  if (!client_) throw DatastoreValueError("client is required. Provide the missing value and retry.");
  knn_url_ = build_opensearch_url(*client_, args.opensearch_url);
  knn_settings_ = build_connection_params(*client_, knn_url_, args.connection_params);
  // The k-NN store gets this capability's index, fields, space type and engine text, plus the
  // client's request timeout, so its writes and searches use the same field names as the mapping
  // ensure_index builds.
  KnnVectorStoreArgs store_args{.opensearch_url = knn_url_,
                                .index_name = index_name_,
                                .vector_field = vector_query_field_,
                                .text_field = query_field_,
                                .space_type = distance_strategy_,
                                .engine = std::string(to_string(engine_)),
                                .connection_settings = knn_settings_,
                                .request_timeout = client_->request_timeout()};
  vector_store_ = std::make_shared<KnnVectorStore>(std::move(store_args));
}

OpenSearchVectorCapability::~OpenSearchVectorCapability() = default;

const caps::QueryFeatureSupport& OpenSearchVectorCapability::query_features() const {
  return elastic_core::ELASTIC_VECTOR_FEATURES;
}

Task<void> OpenSearchVectorCapability::close() {
  // self holds the capability, and with it vector_store_, alive until the await completes.
  auto self = shared_from_this();
  co_await vector_store_->close();
}

// ---- index -------------------------------------------------------------------------

Task<void> OpenSearchVectorCapability::ensure_index(caps::Kwargs kwargs) {
  auto self = shared_from_this();
  // The look and the create are separate requests; the create below handles an index made in
  // between.
  const bool exists = co_await check_index_exists();
  if (exists) {
    logger_->info("Index '{}' already exists. Skipping creation.", index_name_);
    co_return;
  }
  json::object mappings;
  const json::value* mapping = kwargs.if_contains("mapping");
  // A mapping that is not a non-empty object, such as {} or a string, is ignored and the default
  // k-NN mapping is built instead.
  if (mapping && mapping->is_object() && !mapping->get_object().empty()) {
    logger_->info("Creating OpenSearch index '{}' with provided custom mapping.", index_name_);
    mappings = mapping->get_object();
  } else {
    logger_->info("Creating OpenSearch index '{}' with default mapping.", index_name_);
    std::int64_t dimension = 0;
    // An explicit null dimension counts as absent and triggers the probe; a float such as 384.0 is
    // not an integer here and raises DatastoreTypeError.
    if (const json::value* d = kwargs.if_contains("dimension"); d && !d->is_null()) {
      if (!d->is_int64() && !d->is_uint64()) {
        throw DatastoreTypeError("dimension must be an integer, got " + std::string(internal::py_type_name(*d)) +
                                 ". Pass a value of the supported type and retry.");
      }
      dimension = d->to_number<std::int64_t>();
    } else {
      // Only ValueError, RuntimeError and OSError from the probe are caught; each is kept as the
      // cause of the DatastoreValueError below, and any other exception propagates unchanged.
      std::exception_ptr failure;
      std::string reason;
      try {
        // The probe's length is the dimension: a 384-float embedding gives 384.
        tavlo_inference::Vector probe = co_await em_invoker()->invoke(std::string("test"));
        dimension = static_cast<std::int64_t>(probe.size());
      } catch (const tavlo_core::ValueError& e) {
        failure = std::current_exception();
        reason = e.what();
      } catch (const tavlo_core::RuntimeError& e) {
        failure = std::current_exception();
        reason = e.what();
      } catch (const tavlo_core::OSError& e) {
        // Connection and time-out errors.
        failure = std::current_exception();
        reason = e.what();
      }
      if (failure) {
        logger_->error("Failed to infer dimension from embedding model: {}", reason);
        throw DatastoreValueError(tavlo_core::ErrorInit{
            .message = "Failed to infer vector dimension from embedding model. Provide the 'dimension' parameter "
                       "explicitly and retry.",
            .cause = failure});
      }
    }
    // The capability's space type applies unless the call names one; a null value keeps it, and a
    // call's value affects only this mapping, not the k-NN store.
    std::string space_type = distance_strategy_;
    if (const json::value* s = kwargs.if_contains("distance_strategy"); s && !s->is_null()) {
      if (!s->is_string()) {
        throw DatastoreTypeError("distance_strategy must be a str, got " + std::string(internal::py_type_name(*s)) +
                                 ". Pass a value of the supported type and retry.");
      }
      space_type = std::string(s->get_string());
    }
    mappings = json::object{{"properties", default_knn_properties(query_field_, vector_query_field_, dimension,
                                                                  space_type, std::string(to_string(engine_)))},
                            {"dynamic_templates", elastic_core::metadata_dynamic_templates()}};
  }
  json::object settings;
  // index_settings that is not an object is ignored, leaving settings empty.
  if (const json::value* s = kwargs.if_contains("index_settings"); s && s->is_object()) settings = s->get_object();
  // operator[] inserts a null "index" when absent, which is then replaced by an empty object; any
  // other non-object value is a type error.
  json::value& index = settings["index"];
  if (!index.is_object()) {
    if (!index.is_null()) {
      throw DatastoreTypeError("index_settings['index'] must be a dict. Pass a value of the supported type and retry.");
    }
    index = json::object();
  }
  // knn is set true only when the caller did not set it, so an explicit "knn": false is kept.
  if (!index.get_object().contains("knn")) index.get_object()["knn"] = true;
  json::object body{{"mappings", std::move(mappings)}, {"settings", std::move(settings)}};
  const bool created =
      co_await elastic_core::create_index_or_raise(client_, index_name_, std::move(body), logger_, "OpenSearch");
  // Made meanwhile by another program (it looked when this one did): found after all.
  if (!created) logger_->info("Index '{}' already exists. Skipping creation.", index_name_);
}

// ---- ingestion and search ----------------------------------------------------------

Task<void> OpenSearchVectorCapability::do_create_from_vector(std::vector<caps::ChunkVector> chunk_vectors,
                                                             caps::Kwargs kwargs) {
  // An empty batch returns before any work, so no request is sent.
  if (chunk_vectors.empty()) co_return;
  auto self = shared_from_this();
  std::vector<std::pair<std::string, tavlo_inference::Vector>> text_embeddings;
  std::vector<json::object> metadatas;
  std::vector<std::string> ids;
  text_embeddings.reserve(chunk_vectors.size());
  metadatas.reserve(chunk_vectors.size());
  ids.reserve(chunk_vectors.size());
  // The three lists stay aligned by position: the i-th text with its vector, metadata and id all
  // come from the i-th chunk, which add_embeddings relies on.
  for (auto& [chunk, vector] : chunk_vectors) {
    text_embeddings.emplace_back(std::move(chunk.content), std::move(vector));
    metadatas.push_back(std::move(chunk.metadata));
    ids.push_back(std::move(chunk.id));
  }
  co_await vector_store_->add_embeddings(std::move(text_embeddings), std::move(metadatas), std::move(ids),
                                         std::move(kwargs));
}

Task<std::vector<Chunk>> OpenSearchVectorCapability::do_retrieve_by_vector(tavlo_inference::Vector vector,
                                                                           caps::Filters filters,
                                                                           caps::Options options, caps::Kwargs) {
  auto self = shared_from_this();
  // Options are validated before any request, so invalid options fail without network traffic.
  if (options) options->validate_for_vector_retrieval();
  const caps::NormalizedFilters normalized = normalize_filters(filters);
  auto walk = translator_->walk(normalized);
  std::optional<json::object> filter;
  // A filter is sent only when the walk constrains something; otherwise filter stays empty and
  // every document is a candidate.
  if (walk.constrains()) filter = std::move(*std::move(walk).translation());
  // No options or no limit gives DEFAULT_TOP_K; a limit of 0 returns an empty list before any
  // request.
  const std::int64_t top_k = options && options->limit() ? *options->limit() : constants::DEFAULT_TOP_K;
  if (top_k == 0) co_return std::vector<Chunk>{};
  // A filter that admits no document: nothing can match, nothing is sent.
  if (walk.matches_nothing()) co_return std::vector<Chunk>{};
  const std::int64_t offset = options && options->offset() ? *options->offset() : 0;
  // The k-NN search has no offset, so k asks for offset plus limit hits and the first offset hits
  // are dropped below. Example: limit 5, offset 10 gives k = 15 and returns hits 10 to 14.
  const std::int64_t k = top_k + offset;
  const std::int64_t fetch_k = calculate_fetch_k(k);
  std::vector<std::pair<KnnDocument, double>> pairs =
      co_await vector_store_->similarity_search_with_score_by_vector(std::move(vector), k, fetch_k, std::move(filter));
  // An offset equal to the hit count also returns an empty list, with a warning.
  if (offset >= static_cast<std::int64_t>(pairs.size())) {
    logger_->warn("Offset {} exceeds available results ({}). Returning empty list.", offset, pairs.size());
    co_return std::vector<Chunk>{};
  }
  // last is capped by the hit count, so a short result gives fewer chunks than the limit: 12 hits
  // with offset 10 and limit 5 return hits 10 and 11.
  const std::size_t last = static_cast<std::size_t>(std::min<std::int64_t>(offset + top_k, pairs.size()));
  std::vector<Chunk> chunks;
  chunks.reserve(last - static_cast<std::size_t>(offset));
  for (std::size_t i = static_cast<std::size_t>(offset); i < last; ++i) {
    auto& [document, score] = pairs[i];
    Chunk chunk;
    chunk.id = chunk_id_of(document);
    chunk.content = std::move(document.text);
    chunk.metadata = std::move(document.metadata);
    // A score of exactly 0.0 is treated as missing: a numeric "score" in the metadata is used
    // instead, and with neither the chunk keeps its default score.
    if (score != 0.0) {
      chunk.score = score;
    } else if (const json::value* stored = chunk.metadata.if_contains("score"); stored && stored->is_number()) {
      chunk.score = stored->to_number<double>();
    }
    chunks.push_back(std::move(chunk));
  }
  co_return chunks;
}

// ---- update, delete, clear -----------------------------------------------------------

Task<json::object> OpenSearchVectorCapability::prepare_update_values(json::object update_values) {
  auto self = shared_from_this();
  // The alias must be adopted before the base preparation, which works on the renamed "content"
  // key.
  adopt_content_alias(update_values, query_field_, encryption());
  co_return co_await caps::BaseVectorCapability::prepare_update_values(std::move(update_values));
}

Task<void> OpenSearchVectorCapability::do_update(json::object update_values, caps::Filters filters, caps::BatchSize,
                                                 caps::Kwargs kwargs) {
  auto self = shared_from_this();
  const caps::NormalizedFilters normalized = normalize_filters(filters);
  // Without filters the update is skipped with a log rather than applied to every document.
  if (skip_unfiltered_update(normalized, *logger_, "No filters provided for update operation. Skipping update.")) {
    co_return;
  }
  // This capability's field names are passed so the shared update writes the text and vector
  // fields its mapping uses.
  co_await update_vector_chunks(query_field_, vector_query_field_, std::move(update_values), normalized,
                                std::move(kwargs));
}

Task<json::value> OpenSearchVectorCapability::do_delete(caps::Filters filters, caps::Options options,
                                                        caps::Kwargs kwargs) {
  auto self = shared_from_this();
  // Filters are normalized here, so the shared delete receives the same form retrieval and update
  // use.
  co_return co_await delete_chunks(normalize_filters(filters), std::move(options), std::move(kwargs));
}

Task<void> OpenSearchVectorCapability::delete_by_id(std::vector<std::string> ids, caps::Kwargs kwargs) {
  auto self = shared_from_this();
  co_await ElasticLikeCore::delete_by_id(std::move(ids), std::move(kwargs));
}

Task<void> OpenSearchVectorCapability::delete_by_id(std::string id, caps::Kwargs kwargs) {
  auto self = shared_from_this();
  // The single id becomes a one-element list, so both overloads share the one delete request.
  std::vector<std::string> ids{std::move(id)};
  co_await ElasticLikeCore::delete_by_id(std::move(ids), std::move(kwargs));
}

Task<void> OpenSearchVectorCapability::do_clear(caps::Kwargs kwargs) {
  auto self = shared_from_this();
  // Clearing goes through the store's client, not the k-NN connection, which stays open.
  co_await clear_chunks(std::move(kwargs));
}

}  // namespace tavlo_datastore::data_store::opensearch
