/*
 * Specialises the Elasticsearch hybrid capability for OpenSearch. build_vector_should_clauses
 * turns each configured VECTOR field into a filtered, boosted knn clause. run_hybrid_search sends
 * the clauses through search_body as one bool query and maps the hits back to chunks. Client
 * request failures are logged and answered with an empty list instead of being thrown.
 * create_index_for_vectors supplies the k-NN mapping handed to create_index_if_missing.
 */
#include "tavlo_datastore/data_store/opensearch/hybrid.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/data_store/opensearch/translator.hpp"
#include "tavlo_datastore/net/elastic_client_internal.hpp"

namespace tavlo_datastore::data_store::opensearch {

using elastic_core::member;
using elastic_core::vector_json;

namespace json = boost::json;
using caps::HybridSearchType;
using tavlo_core::Chunk;

std::shared_ptr<OpenSearchHybridCapability> OpenSearchHybridCapability::create(OpenSearchHybridArgs args) {
  return make<OpenSearchHybridCapability>(std::move(args));
}

OpenSearchHybridCapability::OpenSearchHybridCapability(ConstructionKey key, OpenSearchHybridArgs args)
    : ElasticsearchHybridCapability(
          std::move(key),
          std::move(args), std::make_shared<OpenSearchQueryTranslator>(), "OpenSearchHybridCapability"),
      logger_(tavlo_core::LoggerManager().get_logger("OpenSearchHybridCapability")) {}

std::vector<json::object> OpenSearchHybridCapability::build_vector_should_clauses(
    const caps::FieldVectors& dense_vectors, std::int64_t window, const std::optional<json::object>& filter) const {
  // k is the window clamped to at least 1, so the knn clause always has a positive k. For example,
  // window 0 still asks for 1 neighbour, and window 25 asks for 25.
  const std::int64_t k = std::max<std::int64_t>(window, 1);
  std::vector<json::object> clauses;
  // Clauses follow the order of vector_configs(). A configured field with no vector in
  // dense_vectors is skipped, so the result can be shorter than the configuration or empty. If
  // dense_vectors repeats a field, find_if uses the first entry.
  for (const caps::SearchConfig& config : vector_configs()) {
    auto it = std::find_if(dense_vectors.begin(), dense_vectors.end(),
                           [&](const auto& f) { return f.first == config.field(); });
    if (it == dense_vectors.end()) continue;
    json::object knn{{"vector", vector_json(it->second)}, {"k", k}};
    // Inside the clause the filter restricts the neighbour search itself; in the bool
    // query alone it would only drop neighbours found among every document.
    if (filter) knn["filter"] = *filter;
    // The component weight becomes the clause boost, so the engine's summed score weighs each
    // component by its configured weight.
    knn["boost"] = config.weight();
    clauses.push_back(json::object{{"knn", json::object{{config.field(), std::move(knn)}}}});
  }
  return clauses;
}

json::object OpenSearchHybridCapability::search_body(std::vector<json::object> should_clauses,
                                                     const caps::NormalizedFilters& filters, std::int64_t limit,
                                                     const caps::Options& options) const {
  json::array should;
  for (auto& c : should_clauses) should.emplace_back(std::move(c));
  // minimum_should_match 1 requires a document to match at least one component. Without it, the
  // bool filter alone could admit documents that match no clause.
  json::object bool_query{{"should", std::move(should)}, {"minimum_should_match", 1}};
  // The top-level filter clause is added only when translation yields one. A filter that
  // constrains nothing adds no "filter" key.
  if (std::optional<json::object> filter = translator_->translate(filters)) {
    json::array f;
    f.emplace_back(std::move(*filter));
    bool_query["filter"] = std::move(f);
  }
  json::object body{{"query", json::object{{"bool", std::move(bool_query)}}}, {"size", limit}};
  if (options) {
    // Offset becomes "from". Without options, none of "from", "sort" or "_source" is set.
    if (options->offset()) body["from"] = *options->offset();
    std::vector<json::object> sort = elastic_core::ElasticLikeQueryTranslator::sort_entries(*options);
    if (!sort.empty()) {
      json::array entries;
      for (auto& e : sort) entries.emplace_back(std::move(e));
      body["sort"] = std::move(entries);
    }
    // _source is restricted only for a non-empty include list. "text" and "metadata" come first
    // because the hit mapping reads them, followed by the requested fields in order without
    // repeats. For example, ["url","text","url"] gives ["text","metadata","url"].
    if (options->include_fields() && !options->include_fields()->empty()) {
      json::array source;
      std::set<std::string> seen;
      for (const std::string& field : {std::string("text"), std::string("metadata")}) {
        seen.insert(field);
        source.emplace_back(field);
      }
      for (const std::string& field : *options->include_fields()) {
        if (seen.insert(field).second) source.emplace_back(field);
      }
      body["_source"] = std::move(source);
    }
  }
  return body;
}

Task<std::vector<Chunk>> OpenSearchHybridCapability::run_hybrid_search(std::vector<json::object> should_clauses,
                                                                       caps::NormalizedFilters filters,
                                                                       caps::Options options) {
  // self keeps the capability alive while the coroutine is suspended on the search.
  auto self = shared_from_this();
  // A missing or zero limit falls back to DEFAULT_TOP_K. For example, limit 0 searches with the
  // default size rather than asking for nothing.
  const std::int64_t limit = options && options->limit() && *options->limit() != 0 ? *options->limit()
                                                                                    : constants::DEFAULT_TOP_K;
  json::object body = search_body(std::move(should_clauses), filters, limit, options);
  // Only ElasticApiError and HttpRequestError are caught; any other exception propagates. The
  // caught one is kept and rethrown once, only to read its what() for the log.
  std::exception_ptr failure;
  json::value response;
  try {
    response = co_await client_->search(index_name_, std::move(body));
  } catch (const net::ElasticApiError&) {
    failure = std::current_exception();
  } catch (const net::HttpRequestError&) {
    failure = std::current_exception();
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      logger_->error("Error during OpenSearch hybrid search: {}", e.what());
    }
    co_return std::vector<Chunk>{};
  }
  std::vector<Chunk> chunks;
  // Every hit becomes a chunk even when fields are missing. A non-string _id leaves the id empty,
  // content comes only from a string "text", and metadata is taken only when it is an object.
  for (const json::value& hit : response_hits(response)) {
    Chunk chunk;
    if (const json::value* id = member(hit, "_id"); id && id->is_string()) chunk.id = std::string(id->get_string());
    if (const json::value* source = member(hit, "_source")) {
      if (const json::value* text = member(*source, "text"); text && text->is_string()) {
        chunk.content = std::string(text->get_string());
      }
      if (const json::value* metadata = member(*source, "metadata"); metadata && metadata->is_object()) {
        chunk.metadata = metadata->get_object();
      }
    }
    chunks.push_back(std::move(chunk));
  }
  co_return chunks;
}

Task<void> OpenSearchHybridCapability::create_index_for_vectors(json::object dimensions) {
  auto self = shared_from_this();
  json::object properties;
  // Each field in dimensions becomes a knn_vector of its given dimension, with HNSW, cosinesimil
  // and lucene fixed here, whatever other distance settings the store uses.
  for (const auto& [field, dimension] : dimensions) {
    properties[field] = json::object{
        {"type", "knn_vector"},
        {"dimension", dimension},
        {"method", json::object{{"name", "hnsw"}, {"space_type", "cosinesimil"}, {"engine", "lucene"}}}};
  }
  // index.knn true enables k-NN search on the index. Header comments say the mapping is applied
  // only to a new index on the first write.
  json::object settings{{"index", json::object{{"knn", true}}}};
  co_await create_index_if_missing(std::move(properties), std::move(settings));
}

}  // namespace tavlo_datastore::data_store::opensearch
