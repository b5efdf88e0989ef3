/*
 * Builds the Elasticsearch store on the shared elastic-like base, handing the base the
 * ELASTICSEARCH engine type and an Elasticsearch query translator, and creates its three
 * capabilities when the base asks for them. create goes through make with a ConstructionKey, and
 * from_kwargs first turns kwargs into Args, naming the store in any error. Each initialize_* hook
 * parses its own options, then gives the new capability the store's client and a fresh encryption
 * capability from initialize_encryption_capability. The typed accessors downcast the capability
 * pointers the base keeps.
 */
#include "tavlo_datastore/data_store/elasticsearch/data_store.hpp"

#include <utility>

#include "tavlo_datastore/data_store/elasticsearch/translator.hpp"

namespace tavlo_datastore::data_store::elasticsearch {

namespace json = boost::json;
namespace caps = core::capabilities;

std::shared_ptr<ElasticsearchDataStore> ElasticsearchDataStore::create(Args args) {
  return make<ElasticsearchDataStore>(std::move(args));
}

std::shared_ptr<ElasticsearchDataStore> ElasticsearchDataStore::from_kwargs(Kwargs kwargs) {
  return create(Args::from_kwargs(std::move(kwargs), "ElasticsearchDataStore"));
}

ElasticsearchDataStore::ElasticsearchDataStore(ConstructionKey key, Args args)
    : ElasticLikeDataStore(std::move(key), elastic_core::EngineType::ELASTICSEARCH, std::move(args),
                           std::make_shared<ElasticsearchQueryTranslator>()) {}

std::vector<CapabilityType> ElasticsearchDataStore::supported_capabilities() const {
  return {CapabilityType::FULLTEXT, CapabilityType::VECTOR, CapabilityType::HYBRID};
}

std::optional<json::object> ElasticsearchDataStore::translate_query_filter(
    const std::optional<core::filters::FilterInput>& query_filter, Kwargs) {
  // An absent filter returns nullopt at once, so no translator is built.
  if (!query_filter) return std::nullopt;
  // The method is static, so it builds its own translator instead of using the one the store
  // holds.
  ElasticsearchQueryTranslator translator;
  return translator.translate(caps::Filters(query_filter));
}

std::shared_ptr<ElasticsearchFulltextCapability> ElasticsearchDataStore::fulltext() const {
  // static_pointer_cast does no runtime check: this relies on the base holding the object that
  // initialize_fulltext_capabilities made. An empty pointer stays empty.
  return std::static_pointer_cast<ElasticsearchFulltextCapability>(BaseDataStore::fulltext());
}

std::shared_ptr<ElasticsearchVectorCapability> ElasticsearchDataStore::vector() const {
  return std::static_pointer_cast<ElasticsearchVectorCapability>(BaseDataStore::vector());
}

std::shared_ptr<ElasticsearchHybridCapability> ElasticsearchDataStore::hybrid() const {
  return std::static_pointer_cast<ElasticsearchHybridCapability>(BaseDataStore::hybrid());
}

std::shared_ptr<caps::BaseFulltextCapability> ElasticsearchDataStore::initialize_fulltext_capabilities(
    Kwargs kwargs) {
  ElasticsearchFulltextOptions options =
      ElasticsearchFulltextOptions::from_kwargs("ElasticsearchDataStore.with_fulltext", std::move(kwargs));
  // The fulltext index is the option's index_name run through index_or. The hybrid hook below
  // passes the store's index_name() directly.
  ElasticsearchFulltextArgs args{.index_name = index_or(options.index_name),
                                 .client = client(),
                                 .query_field = std::move(options.query_field),
                                 .encryption = initialize_encryption_capability(),
                                 .default_batch_size = options.default_batch_size};
  return ElasticsearchFulltextCapability::create(std::move(args));
}

std::shared_ptr<caps::BaseVectorCapability> ElasticsearchDataStore::initialize_vector_capabilities(
    EMInvokerPtr em_invoker, Kwargs kwargs) {
  ElasticsearchVectorOptions options = ElasticsearchVectorOptions::from_kwargs(std::move(kwargs));
  // Vector args also carry the invoker moved in by the caller, plus the retrieval and distance
  // strategies from the parsed options.
  ElasticsearchVectorArgs args{.index_name = index_or(options.index_name),
                               .client = client(),
                               .em_invoker = std::move(em_invoker),
                               .query_field = std::move(options.query_field),
                               .vector_query_field = std::move(options.vector_query_field),
                               .retrieval_strategy = options.retrieval_strategy,
                               .distance_strategy = std::move(options.distance_strategy),
                               .encryption = initialize_encryption_capability(),
                               .default_batch_size = options.default_batch_size};
  return ElasticsearchVectorCapability::create(std::move(args));
}

std::shared_ptr<caps::BaseHybridCapability> ElasticsearchDataStore::initialize_hybrid_capabilities(
    std::vector<caps::SearchConfig> config, Kwargs kwargs) {
  ElasticsearchHybridOptions options =
      ElasticsearchHybridOptions::from_kwargs("ElasticsearchDataStore.with_hybrid", std::move(kwargs));
  // Any index option is ignored here: hybrid search always targets the store's own index.
  ElasticsearchHybridArgs args{.index_name = index_name(),
                               .client = client(),
                               .config = std::move(config),
                               .encryption = initialize_encryption_capability(),
                               .default_batch_size = options.default_batch_size};
  return ElasticsearchHybridCapability::create(std::move(args));
}

}  // namespace tavlo_datastore::data_store::elasticsearch
