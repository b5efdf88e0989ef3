#pragma once
// The fulltext capability of the OpenSearch store: chunks as documents of one index
// ({<query field>: content, "metadata": {...}}, the chunk id as the document id),
// retrieved by one of five strategies: by field filters, BM25, and three suggestion
// strategies that give texts (autocomplete, autosuggest, shingles); fuzzy retrieval,
// update, delete and clear through the family's shared core.
//
// OpenSearch serves the same requests as Elasticsearch, so the capability is the
// Elasticsearch one with the OpenSearch translator and one difference in the request:
// a completion suggestion completes its "text" (Elasticsearch: its "prefix").
//
//   FulltextRetrieveArgs args{.strategy = SupportedQueryMethods::BM25, .query = "solar"};
//   FulltextResult result = co_await store->fulltext()->retrieve(std::move(args));
//
// What differs from a plain reading of the strategies, on purpose:
// - BM25's k1 and b are index similarity settings that no query can carry: they are
//   checked, left out of the request, and one warning says so;
// - retrieve_fuzzy refuses a max_distance outside 0..2 (DatastoreValueError) before any
//   request (the engine's fuzziness has no larger edit distance);
// - autosuggest and shingles restrict their matches by retrieve's `filters`;
// - delete with options selects its window by one search; a failed search raises
//   instead of deleting nothing quietly, and options without a limit delete by the
//   filters alone;
// - update without filters changes every document (as the contract of this store
//   says), and a filter that admits nothing sends nothing;
// - a filter clause on "id" addresses the document id.

#include <memory>
#include <string>

#include "tavlo_datastore/data_store/elasticsearch/fulltext.hpp"

namespace tavlo_datastore::data_store::opensearch {

namespace caps = core::capabilities;
using elasticsearch::FulltextResult;
using elasticsearch::FulltextRetrieveArgs;
using elasticsearch::SupportedQueryMethods;
using tavlo_core::Task;

// The Elasticsearch fulltext capability's arguments.
using OpenSearchFulltextArgs = elasticsearch::ElasticsearchFulltextArgs;

class OpenSearchFulltextCapability : public elasticsearch::ElasticsearchFulltextCapability {
 public:
  static std::shared_ptr<OpenSearchFulltextCapability> create(OpenSearchFulltextArgs args);
  using caps::BaseFulltextCapability::create;
  OpenSearchFulltextCapability(ConstructionKey key, OpenSearchFulltextArgs args);

 protected:
  // Through the contract's retrieve, a "strategy" other than "bm25" is a by-field
  // retrieval (the suggestion strategies answer texts only through the dispatcher).
  Task<std::vector<caps::Chunk>> do_retrieve(caps::Filters filters, caps::Options options,
                                             caps::Kwargs kwargs) override;
};

}  // namespace tavlo_datastore::data_store::opensearch
