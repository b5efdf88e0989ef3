#pragma once
// The k-nearest-neighbour search of the Elasticsearch engine with relevance scores:
// the request body the Elasticsearch vector capability and the dense-vector adapter
// (dense_vector_store_internal.hpp, under the older vector store) both send, the
// retrieval strategy and distance names of a dense-vector field, and the search over
// an adapter that answers (document, score) pairs.
//
//   SimilaritySearchArgs args{.k = 4, .num_candidates = 50, .query = "solar"};
//   auto pairs = co_await asimilarity_search_with_relevance_scores(adapter, std::move(args));
//   for (auto& [document, score] : pairs) ...   // best first; the score is the engine's

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/utils/document.hpp"
#include "tavlo_inference/em_invoker.hpp"

namespace tavlo_datastore::data_store::elastic_core {

class ElasticsearchDenseVectorStore;

// The retrieval strategy of a dense-vector search. Hybrid mode gives no scores, so
// searches with scores refuse it.
struct DenseVectorStrategy {
  bool hybrid = false;
};

// The similarity of a dense_vector field for a distance strategy name ("COSINE" or
// "cosine", "DOT_PRODUCT", "EUCLIDEAN_DISTANCE"/"l2_norm", "MAX_INNER_PRODUCT");
// DatastoreValueError for another name.
std::string similarity_of(const std::string& distance_strategy);

// The body of a kNN search of `vector` on `vector_field`: the top-level "knn" section
// ({"field", "query_vector", "k", "num_candidates"}, then "filter" when given: one
// clause map or a list of them) and "size" k.
boost::json::object knn_search_body(const std::string& vector_field, const tavlo_inference::Vector& vector,
                                    std::int64_t k, std::int64_t num_candidates,
                                    std::optional<boost::json::value> filter);

// Gets the generated search body and the query text (none for a search by vector);
// answers the body to send.
using CustomQuery = std::function<boost::json::object(boost::json::object body, std::optional<std::string> query)>;
// Builds the document of one raw hit ({"_id", "_score", "_source", ...}).
using DocBuilder = std::function<utils::Document(const boost::json::object& hit)>;

// The default document of a hit: id "_id", page content the source's `content_field`
// (empty when absent or not text), metadata the source's "metadata" (empty when
// absent or not a map).
utils::Document default_doc_builder(const boost::json::object& hit, std::string_view content_field);

struct SimilaritySearchArgs {
  // Hits to answer, and candidates of the search (at least k).
  std::int64_t k = 0;
  std::int64_t num_candidates = 0;
  // The text to search for (embedded by the adapter), or the vector itself.
  std::optional<std::string> query{};
  std::optional<tavlo_inference::Vector> query_vector{};
  // One clause map or a list of them, inside the kNN section.
  std::optional<boost::json::value> filter{};
  CustomQuery custom_query{};
  DocBuilder doc_builder{};
};

// The adapter's kNN search: one (document, score) pair per hit, in the order of the
// hits; the score is the hit's "_score" as the engine gives it. An adapter whose
// strategy is hybrid is refused before any request: DatastoreValueError "scores are
// currently not supported in hybrid mode. Use a datastore or option that supports
// it.". Errors of the adapter, the embeddings and the client pass unchanged.
tavlo_core::Task<std::vector<std::pair<utils::Document, double>>> asimilarity_search_with_relevance_scores(
    std::shared_ptr<ElasticsearchDenseVectorStore> vector_store, SimilaritySearchArgs args);

}  // namespace tavlo_datastore::data_store::elastic_core
