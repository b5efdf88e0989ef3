/*
 * Builds the OpenSearch store on the shared Elastic-like base, giving it the OpenSearch engine
 * type and an OpenSearch query translator, and turns each capability request into that
 * capability's argument struct. Each initializer parses its options from the kwargs and hands over
 * the store's client and the result of initialize_encryption_capability(). The vector initializer
 * also forwards the kept url and connection parameters for its separate k-NN connection. The typed
 * accessors downcast what the base registered, so they depend on these initializers being the ones
 * that built each capability.
 */
#include "tavlo_datastore/data_store/opensearch/data_store.hpp"

#include <utility>

#include "tavlo_datastore/data_store/opensearch/translator.hpp"

namespace tavlo_datastore::data_store::opensearch {

namespace json = boost::json;
namespace caps = core::capabilities;

std::shared_ptr<OpenSearchDataStore> OpenSearchDataStore::create(Args args) {
  return make<OpenSearchDataStore>(std::move(args));
}

std::shared_ptr<OpenSearchDataStore> OpenSearchDataStore::from_kwargs(Kwargs kwargs) {
  // Parses the kwargs into Args, tagged with the class name, and then goes through create like any
  // other construction.
  return create(Args::from_kwargs(std::move(kwargs), "OpenSearchDataStore"));
}

// The url and connection parameters are kept before the base consumes its copy of the
// arguments.
OpenSearchDataStore::OpenSearchDataStore(ConstructionKey key, Args args)
    : ElasticLikeDataStore(std::move(key), elastic_core::EngineType::OPENSEARCH, args,
                           std::make_shared<OpenSearchQueryTranslator>()),
      url_(std::move(args.url)),
      connection_params_(std::move(args.connection_params)) {}

std::vector<CapabilityType> OpenSearchDataStore::supported_capabilities() const {
  return {CapabilityType::FULLTEXT, CapabilityType::HYBRID, CapabilityType::VECTOR};
}

std::optional<json::object> OpenSearchDataStore::translate_query_filter(
    const std::optional<core::filters::FilterInput>& query_filter, Kwargs) {
  // An absent filter gives nullopt without building a translator. A present one is wrapped in
  // caps::Filters and translated by a local translator, so this static needs no store instance.
  if (!query_filter) return std::nullopt;
  OpenSearchQueryTranslator translator;
  return translator.translate(caps::Filters(query_filter));
}

std::shared_ptr<OpenSearchFulltextCapability> OpenSearchDataStore::fulltext() const {
  // static_pointer_cast does no check. It holds only because initialize_fulltext_capabilities
  // returns an OpenSearchFulltextCapability. A null base result stays null. The same holds for
  // vector() and hybrid().
  return std::static_pointer_cast<OpenSearchFulltextCapability>(BaseDataStore::fulltext());
}

std::shared_ptr<OpenSearchVectorCapability> OpenSearchDataStore::vector() const {
  return std::static_pointer_cast<OpenSearchVectorCapability>(BaseDataStore::vector());
}

std::shared_ptr<OpenSearchHybridCapability> OpenSearchDataStore::hybrid() const {
  return std::static_pointer_cast<OpenSearchHybridCapability>(BaseDataStore::hybrid());
}

std::shared_ptr<caps::BaseFulltextCapability> OpenSearchDataStore::initialize_fulltext_capabilities(Kwargs kwargs) {
  // The context string passed with the kwargs names the with_fulltext entry point, unlike the
  // vector options parse below, which gets none.
  OpenSearchFulltextOptions options =
      OpenSearchFulltextOptions::from_kwargs("OpenSearchDataStore.with_fulltext", std::move(kwargs));
  // Fulltext and vector resolve their index through index_or from the option, while hybrid always
  // uses index_name().
  OpenSearchFulltextArgs args{.index_name = index_or(options.index_name),
                              .client = client(),
                              .query_field = std::move(options.query_field),
                              .encryption = initialize_encryption_capability(),
                              .default_batch_size = options.default_batch_size};
  return OpenSearchFulltextCapability::create(std::move(args));
}

std::shared_ptr<caps::BaseVectorCapability> OpenSearchDataStore::initialize_vector_capabilities(
    EMInvokerPtr em_invoker, Kwargs kwargs) {
  OpenSearchVectorOptions options = OpenSearchVectorOptions::from_kwargs(std::move(kwargs));
  // url_ and connection_params_ are copied, not moved, because the store keeps them for its
  // accessors and for any later vector initialization.
  OpenSearchVectorArgs args{.index_name = index_or(options.index_name),
                            .em_invoker = std::move(em_invoker),
                            .client = client(),
                            .opensearch_url = url_,
                            .query_field = std::move(options.query_field),
                            .vector_query_field = std::move(options.vector_query_field),
                            .retrieval_strategy = std::move(options.retrieval_strategy),
                            .distance_strategy = std::move(options.distance_strategy),
                            .engine = options.engine,
                            .connection_params = connection_params_,
                            .encryption = initialize_encryption_capability(),
                            .default_batch_size = options.default_batch_size};
  return OpenSearchVectorCapability::create(std::move(args));
}

std::shared_ptr<caps::BaseHybridCapability> OpenSearchDataStore::initialize_hybrid_capabilities(
    std::vector<caps::SearchConfig> config, Kwargs kwargs) {
  OpenSearchHybridOptions options =
      OpenSearchHybridOptions::from_kwargs("OpenSearchDataStore.with_hybrid", std::move(kwargs));
  // Uses index_name() directly, so any index option given to with_hybrid has no effect on the
  // target index.
  OpenSearchHybridArgs args{.index_name = index_name(),
                            .client = client(),
                            .config = std::move(config),
                            .encryption = initialize_encryption_capability(),
                            .default_batch_size = options.default_batch_size};
  return OpenSearchHybridCapability::create(std::move(args));
}

}  // namespace tavlo_datastore::data_store::opensearch
