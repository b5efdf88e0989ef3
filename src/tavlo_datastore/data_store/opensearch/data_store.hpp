#pragma once
// OpenSearchDataStore: the capability-based store over one OpenSearch index, with the
// fulltext, vector (k-NN) and hybrid capabilities. It takes a ready client of the
// OpenSearch engine or builds one from a URL (OpenSearch connects by URL only:
// `cloud_id` and `api_key` are refused when the store builds its client); every
// capability it registers shares that one client, and the store closes it only when
// it built it. The vector capability also opens a k-NN connection of its own, to the
// store's URL with the same credentials and TLS settings.
//
//   auto store = OpenSearchDataStore::create({.index_name = "articles",
//                                             .url = "http://127.0.0.1:9200"});
//   store->with_fulltext().with_vector(invoker, {{"distance_strategy", "cosinesimil"}});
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
#include "tavlo_datastore/data_store/opensearch/fulltext.hpp"
#include "tavlo_datastore/data_store/opensearch/hybrid.hpp"
#include "tavlo_datastore/data_store/opensearch/options.hpp"
#include "tavlo_datastore/data_store/opensearch/vector.hpp"

namespace tavlo_datastore::data_store::opensearch {

class OpenSearchDataStore : public elastic_core::ElasticLikeDataStore {
 public:
  using Args = OpenSearchDataStoreArgs;
  static constexpr std::string_view engine = "opensearch";

  // Raises the client factory's errors: DatastoreTypeError for a client of another
  // engine; DatastoreValueError for cloud_id, api_key or a missing url when the store
  // builds its client; tavlo_core::TypeError for a colliding or unknown connection
  // parameter; DatastoreValueError for an index name that is refused.
  static std::shared_ptr<OpenSearchDataStore> create(Args args);
  static std::shared_ptr<OpenSearchDataStore> from_kwargs(Kwargs kwargs);
  OpenSearchDataStore(ConstructionKey key, Args args);

  // The url and connection parameters given at construction (handed to the vector
  // capability's k-NN connection).
  const std::optional<std::string>& url() const noexcept { return url_; }
  const std::optional<boost::json::object>& connection_params() const noexcept { return connection_params_; }

  // FULLTEXT, HYBRID, VECTOR.
  std::vector<CapabilityType> supported_capabilities() const override;

  std::shared_ptr<OpenSearchFulltextCapability> fulltext() const;
  std::shared_ptr<OpenSearchVectorCapability> vector() const;
  std::shared_ptr<OpenSearchHybridCapability> hybrid() const;

  // The query DSL of a filter, or nullopt when it constrains nothing (a filter that
  // admits nothing gives {"match_none": {}}). Translation errors pass unchanged.
  static std::optional<boost::json::object> translate_query_filter(
      const std::optional<core::filters::FilterInput>& query_filter, Kwargs kwargs = {});

 protected:
  // Options: OpenSearchFulltextOptions.
  std::shared_ptr<core::capabilities::BaseFulltextCapability> initialize_fulltext_capabilities(
      Kwargs kwargs) override;
  // Options: OpenSearchVectorOptions; the store's url and connection parameters go to
  // the k-NN connection.
  std::shared_ptr<core::capabilities::BaseVectorCapability> initialize_vector_capabilities(
      EMInvokerPtr em_invoker, Kwargs kwargs) override;
  // Options: OpenSearchHybridOptions. Always on the store's own index.
  std::shared_ptr<core::capabilities::BaseHybridCapability> initialize_hybrid_capabilities(
      std::vector<core::capabilities::SearchConfig> config, Kwargs kwargs) override;

 private:
  std::optional<std::string> url_;
  std::optional<boost::json::object> connection_params_;
};

}  // namespace tavlo_datastore::data_store::opensearch

namespace tavlo_datastore::data_store {
using opensearch::OpenSearchDataStore;
}  // namespace tavlo_datastore::data_store
