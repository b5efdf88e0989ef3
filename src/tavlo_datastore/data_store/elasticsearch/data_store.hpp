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
// indexes ("*", "a,b", "_all") or leaves its path segment is refused.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/data_store/_elastic_core/elastic_like_core.hpp"
#include "tavlo_datastore/data_store/base.hpp"
#include "tavlo_datastore/data_store/elasticsearch/fulltext.hpp"
#include "tavlo_datastore/data_store/elasticsearch/hybrid.hpp"
#include "tavlo_datastore/data_store/elasticsearch/options.hpp"
#include "tavlo_datastore/data_store/elasticsearch/vector.hpp"

namespace tavlo_datastore::data_store::elasticsearch {

// Refuses (DatastoreValueError) an index name that could reach another index or
// endpoint: empty, ".", "..", "_all", longer than 255 bytes, holding one of
// \ / * ? " < > | , # : or a blank or control character, or starting with -, _ or +.
void validate_index_name(const std::string& index_name);

class ElasticsearchDataStore : public BaseDataStore {
 public:
  using Args = ElasticsearchDataStoreArgs;
  static constexpr std::string_view engine = "elasticsearch";

  static std::shared_ptr<ElasticsearchDataStore> create(Args args);
  static std::shared_ptr<ElasticsearchDataStore> from_kwargs(Kwargs kwargs);
  ElasticsearchDataStore(ConstructionKey key, Args args);

  const std::string& index_name() const noexcept { return index_name_; }
  const std::shared_ptr<net::ElasticClient>& client() const noexcept { return client_; }
  bool owns_client() const noexcept { return owns_client_; }

  // FULLTEXT, VECTOR, HYBRID.
  std::vector<CapabilityType> supported_capabilities() const override;
  // The documents of the index that the filters admit (a count request; none without
  // filters). Any failure: DatastoreRuntimeError "Failed to get size. ...".
  Task<std::int64_t> get_size(std::optional<core::filters::FilterInput> filters = std::nullopt) override;

  std::shared_ptr<ElasticsearchFulltextCapability> fulltext() const;
  std::shared_ptr<ElasticsearchVectorCapability> vector() const;
  std::shared_ptr<ElasticsearchHybridCapability> hybrid() const;

  // The query DSL of a filter, or nullopt when it constrains nothing (a filter that
  // admits nothing gives {"match_none": {}}). Translation errors pass unchanged.
  static std::optional<boost::json::object> translate_query_filter(
      const std::optional<core::filters::FilterInput>& query_filter, Kwargs kwargs = {});

  // Closes the client when the store built it.
  Task<void> close();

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
  std::string size_error_source() const override { return std::string(engine); }

 private:
  bool owns_client_;
  std::shared_ptr<net::ElasticClient> client_;
  std::string index_name_;
  std::shared_ptr<elastic_core::ElasticLikeCore> core_;
};

}  // namespace tavlo_datastore::data_store::elasticsearch

namespace tavlo_datastore::data_store {
using elasticsearch::ElasticsearchDataStore;
}  // namespace tavlo_datastore::data_store
