/*
 * Supports dense-vector search in the Elasticsearch store. It maps a distance-strategy name to the
 * engine's similarity name, builds a kNN request body and turns a search hit into a Document. It
 * also runs a scored similarity search: the hits come from the store's knn_hits, and each document
 * is built either by the caller's doc_builder or by default_doc_builder, then paired with its
 * _score.
 */
#include "tavlo_datastore/data_store/_elastic_core/search.hpp"

#include <cctype>
#include <utility>

#include "tavlo_datastore/data_store/_elastic_core/constants.hpp"
#include "tavlo_datastore/data_store/_elastic_core/dense_vector_store_internal.hpp"
#include "tavlo_datastore/data_store/_elastic_core/elastic_like_core.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::data_store::elastic_core {

namespace json = boost::json;

// Matching ignores case: "euclidean_distance" and "L2_NORM" both give "l2_norm", and any other
// name throws.
std::string similarity_of(const std::string& distance_strategy) {
  std::string upper;
  for (char c : distance_strategy) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper == "COSINE") return "cosine";
  if (upper == "DOT_PRODUCT") return "dot_product";
  if (upper == "EUCLIDEAN_DISTANCE" || upper == "L2_NORM") return "l2_norm";
  if (upper == "MAX_INNER_PRODUCT") return "max_inner_product";
  throw DatastoreValueError("Unknown distance strategy: " + distance_strategy +
                            ". Use COSINE, DOT_PRODUCT, EUCLIDEAN_DISTANCE or MAX_INNER_PRODUCT and retry.");
}

// The filter goes inside the knn section, where the engine applies it while choosing neighbours.
// size equals k, so k=5 with num_candidates=50 returns at most 5 hits.
json::object knn_search_body(const std::string& vector_field, const tavlo_inference::Vector& vector, std::int64_t k,
                             std::int64_t num_candidates, std::optional<json::value> filter) {
  json::object knn{{"field", vector_field}, {"query_vector", vector_json(vector)}, {"k", k},
                   {"num_candidates", num_candidates}};
  if (filter) knn["filter"] = std::move(*filter);
  return json::object{{"knn", std::move(knn)}, {"size", k}};
}

// A missing or non-string _id or content field leaves that member of the document at its default.
// Metadata is copied only when it is an object.
utils::Document default_doc_builder(const json::object& hit, std::string_view content_field) {
  utils::Document document;
  if (const json::value* id = hit.if_contains(ELASTIC_RESPONSE_KEYS::ID); id && id->is_string()) {
    document.id = std::string(id->get_string());
  }
  if (const json::value* source = hit.if_contains(ELASTIC_RESPONSE_KEYS::SOURCE)) {
    if (const json::value* text = member(*source, content_field); text && text->is_string()) {
      document.page_content = std::string(text->get_string());
    }
    if (const json::value* metadata = member(*source, "metadata"); metadata && metadata->is_object()) {
      document.metadata = metadata->get_object();
    }
  }
  return document;
}

// Hybrid mode is refused before any request is sent.
tavlo_core::Task<std::vector<std::pair<utils::Document, double>>> asimilarity_search_with_relevance_scores(
    std::shared_ptr<ElasticsearchDenseVectorStore> vector_store, SimilaritySearchArgs args) {
  if (vector_store->strategy().hybrid) {
    throw DatastoreValueError(
        "scores are currently not supported in hybrid mode. Use a datastore or option that supports it.");
  }
  // doc_builder is copied out because args is moved into knn_hits on the next line.
  DocBuilder doc_builder = args.doc_builder;
  json::array hits = co_await vector_store->knn_hits(std::move(args));
  std::vector<std::pair<utils::Document, double>> out;
  out.reserve(hits.size());
  for (const json::value& value : hits) {
    const json::object* hit = value.if_object();
    // A single malformed hit fails the whole call: a non-map hit raises TypeError, and a missing
    // or non-numeric _score raises KeyError. No partial list is returned.
    if (hit == nullptr) throw tavlo_core::TypeError("a search hit is not a map");
    const json::value* score = hit->if_contains("_score");
    if (score == nullptr || !(score->is_number())) throw tavlo_core::KeyError("'_score'");
    utils::Document document =
        doc_builder ? doc_builder(*hit) : default_doc_builder(*hit, vector_store->query_field());
    out.emplace_back(std::move(document), score->to_number<double>());
  }
  co_return out;
}

}  // namespace tavlo_datastore::data_store::elastic_core
