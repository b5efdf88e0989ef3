#pragma once
// The hybrid capability of the OpenSearch store: one search whose bool query holds a
// "match" clause per FULLTEXT component and a "knn" clause per VECTOR component under
// "should", each boosted by its component's weight; the engine adds up the boosted
// scores. It is the Elasticsearch hybrid capability (documents, embedding before
// encryption, updates with re-embedding) with OpenSearch's clauses and request:
//
//   {"query": {"bool": {"should": [{"match": {"text": {"query": q, "boost": 0.3}}},
//                                  {"knn": {"embedding": {"vector": [...], "k": 10,
//                                                         "filter": f, "boost": 0.7}}}],
//                       "minimum_should_match": 1, "filter": [f]}},
//    "size": 10, "from": 0, "sort": [...], "_source": ["text", "metadata", ...]}
//
// Each knn clause asks for k = max(offset + limit, 1) neighbours with the filter inside
// it, so later pages and filtered searches keep their vector hits. A search the engine
// refuses is logged ("Error during OpenSearch hybrid search: ...") and answers no
// chunks. A new index gets its VECTOR fields declared as k-NN vectors (lucene engine,
// cosine similarity) on the first write.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavlo_datastore/data_store/elasticsearch/hybrid.hpp"

namespace tavlo_datastore::data_store::opensearch {

namespace caps = core::capabilities;
using tavlo_core::Task;

// The Elasticsearch hybrid capability's arguments.
using OpenSearchHybridArgs = elasticsearch::ElasticsearchHybridArgs;

class OpenSearchHybridCapability : public elasticsearch::ElasticsearchHybridCapability {
 public:
  // Refuses an empty configuration (DatastoreValueError).
  static std::shared_ptr<OpenSearchHybridCapability> create(OpenSearchHybridArgs args);
  OpenSearchHybridCapability(ConstructionKey key, OpenSearchHybridArgs args);

  using caps::BaseHybridCapability::create;

  std::vector<boost::json::object> build_vector_should_clauses(
      const caps::FieldVectors& dense_vectors, std::int64_t window,
      const std::optional<boost::json::object>& filter) const override;

  // The request body of a search (for tests of the request shape).
  boost::json::object search_body(std::vector<boost::json::object> should_clauses,
                                  const caps::NormalizedFilters& filters, std::int64_t limit,
                                  const caps::Options& options) const;

 protected:
  Task<std::vector<caps::Chunk>> run_hybrid_search(std::vector<boost::json::object> should_clauses,
                                                   caps::NormalizedFilters filters, caps::Options options) override;
  Task<void> create_index_for_vectors(boost::json::object dimensions) override;

 private:
  std::shared_ptr<tavlo_core::Logger> logger_;
};

}  // namespace tavlo_datastore::data_store::opensearch
