#pragma once
// ElasticsearchDataStore: the capability-based store over one Elasticsearch index,
// with the fulltext, vector and hybrid capabilities. It takes a ready client or builds
// one from a URL or an Elastic Cloud id; every capability it registers shares that one
// client (one keep-alive pool), and the store closes it only when it built it.
//
//   auto store = ElasticsearchDataStore::create({.index_name = "articles",
//                                                .url = "http://127.0.0.1:9200"});
//   store->with_fulltext().with_vector(invoker);
//   co_await store->fulltext()->create(chunks);
//
// Index names are checked before they reach a URL: a name that targets several
// indexes ("*", "a,b", "_all") or leaves its path segment is refused. Counts, the
// client and close() are the family's (_elastic_core/data_store.hpp).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_datastore/data_store/_elastic_core/data_store.hpp"
#include "tavlo_datastore/data_store/elasticsearch/fulltext.hpp"
#include "tavlo_datastore/data_store/elasticsearch/hybrid.hpp"
#include "tavlo_datastore/data_store/elasticsearch/options.hpp"
#include "tavlo_datastore/data_store/elasticsearch/vector.hpp"

namespace tavlo_datastore::data_store::elasticsearch {

using elastic_core::validate_index_name;

class ElasticsearchDataStore : public elastic_core::ElasticLikeDataStore {
 public:
  using Args = ElasticsearchDataStoreArgs;
  static constexpr std::string_view engine = "elasticsearch";

  static std::shared_ptr<ElasticsearchDataStore> create(Args args);
  static std::shared_ptr<ElasticsearchDataStore> from_kwargs(Kwargs kwargs);
  ElasticsearchDataStore(ConstructionKey key, Args args);

  // FULLTEXT, VECTOR, HYBRID.
  std::vector<CapabilityType> supported_capabilities() const override;

  std::shared_ptr<ElasticsearchFulltextCapability> fulltext() const;
  std::shared_ptr<ElasticsearchVectorCapability> vector() const;
  std::shared_ptr<ElasticsearchHybridCapability> hybrid() const;

  // The query DSL of a filter, or nullopt when it constrains nothing (a filter that
  // admits nothing gives {"match_none": {}}). Translation errors pass unchanged.
  static std::optional<boost::json::object> translate_query_filter(
      const std::optional<core::filters::FilterInput>& query_filter, Kwargs kwargs = {});

 protected:
  // Options: ElasticsearchFulltextOptions.
  std::shared_ptr<core::capabilities::BaseFulltextCapability> initialize_fulltext_capabilities(
      Kwargs kwargs) override;
  // Options: ElasticsearchVectorOptions.
  std::shared_ptr<core::capabilities::BaseVectorCapability> initialize_vector_capabilities(
      EMInvokerPtr em_invoker, Kwargs kwargs) override;
  // Options: ElasticsearchHybridOptions. Always on the store's own index.
  std::shared_ptr<core::capabilities::BaseHybridCapability> initialize_hybrid_capabilities(
      std::vector<core::capabilities::SearchConfig> config, Kwargs kwargs) override;
};

}  // namespace tavlo_datastore::data_store::elasticsearch

namespace tavlo_datastore::data_store {
using elasticsearch::ElasticsearchDataStore;
}  // namespace tavlo_datastore::data_store
