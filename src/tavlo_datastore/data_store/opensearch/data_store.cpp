#include "tavlo_datastore/data_store/opensearch/data_store.hpp"

#include <utility>

#include "tavlo_datastore/data_store/_elastic_core/client_factory.hpp"
#include "tavlo_datastore/data_store/elasticsearch/data_store.hpp"
#include "tavlo_datastore/data_store/opensearch/translator.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/net/elastic_client_internal.hpp"

namespace tavlo_datastore::data_store::opensearch {

namespace json = boost::json;
namespace caps = core::capabilities;
using tavlo_core::Task;

namespace {

// The registration's index, else the store's.
std::string index_or(const std::optional<std::string>& index, const std::string& store_index) {
  if (!index || index->empty()) return store_index;
  elasticsearch::validate_index_name(*index);
  return *index;
}

}  // namespace

std::shared_ptr<OpenSearchDataStore> OpenSearchDataStore::create(Args args) {
  return make<OpenSearchDataStore>(std::move(args));
}

std::shared_ptr<OpenSearchDataStore> OpenSearchDataStore::from_kwargs(Kwargs kwargs) {
  return create(Args::from_kwargs(std::move(kwargs)));
}

OpenSearchDataStore::OpenSearchDataStore(ConstructionKey key, Args args)
    : BaseDataStore(std::move(key)),
      owns_client_(args.client == nullptr),
      url_(args.url),
      connection_params_(args.connection_params) {
  elasticsearch::validate_index_name(args.index_name);
  elastic_core::ClientArgs client_args{.client = std::move(args.client),
                                       .url = std::move(args.url),
                                       .cloud_id = std::move(args.cloud_id),
                                       .api_key = std::move(args.api_key),
                                       .username = std::move(args.username),
                                       .password = std::move(args.password),
                                       .request_timeout = args.request_timeout,
                                       .connection_params = std::move(args.connection_params)};
  client_ = elastic_core::create_client(elastic_core::EngineType::OPENSEARCH, std::move(client_args));
  index_name_ = std::move(args.index_name);
  core_ = std::make_shared<elastic_core::ElasticLikeCore>(index_name_, client_,
                                                          std::make_shared<OpenSearchQueryTranslator>());
}

std::vector<CapabilityType> OpenSearchDataStore::supported_capabilities() const {
  return {CapabilityType::FULLTEXT, CapabilityType::HYBRID, CapabilityType::VECTOR};
}

std::optional<json::object> OpenSearchDataStore::translate_query_filter(
    const std::optional<core::filters::FilterInput>& query_filter, Kwargs) {
  if (!query_filter) return std::nullopt;
  OpenSearchQueryTranslator translator;
  return translator.translate(caps::Filters(query_filter));
}

Task<std::int64_t> OpenSearchDataStore::get_size(std::optional<core::filters::FilterInput> filters) {
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    std::optional<json::object> query = translate_query_filter(filters);
    std::int64_t count = co_await core_->get_index_count_with_filters(std::move(query));
    co_return count;
  } catch (...) {
    failure = std::current_exception();
  }
  tavlo_core::rethrow_if_cancelled(failure);
  handle_get_size_error(failure, "index '" + index_name_ + "'");
}

std::shared_ptr<OpenSearchFulltextCapability> OpenSearchDataStore::fulltext() const {
  return std::static_pointer_cast<OpenSearchFulltextCapability>(BaseDataStore::fulltext());
}

std::shared_ptr<OpenSearchVectorCapability> OpenSearchDataStore::vector() const {
  return std::static_pointer_cast<OpenSearchVectorCapability>(BaseDataStore::vector());
}

std::shared_ptr<OpenSearchHybridCapability> OpenSearchDataStore::hybrid() const {
  return std::static_pointer_cast<OpenSearchHybridCapability>(BaseDataStore::hybrid());
}

std::shared_ptr<caps::BaseFulltextCapability> OpenSearchDataStore::initialize_fulltext_capabilities(Kwargs kwargs) {
  OpenSearchFulltextOptions options = OpenSearchFulltextOptions::from_kwargs(std::move(kwargs));
  OpenSearchFulltextArgs args{.index_name = index_or(options.index_name, index_name_),
                              .client = client_,
                              .query_field = std::move(options.query_field),
                              .encryption = initialize_encryption_capability(),
                              .default_batch_size = options.default_batch_size};
  return OpenSearchFulltextCapability::create(std::move(args));
}

std::shared_ptr<caps::BaseVectorCapability> OpenSearchDataStore::initialize_vector_capabilities(
    EMInvokerPtr em_invoker, Kwargs kwargs) {
  OpenSearchVectorOptions options = OpenSearchVectorOptions::from_kwargs(std::move(kwargs));
  OpenSearchVectorArgs args{.index_name = index_or(options.index_name, index_name_),
                            .em_invoker = std::move(em_invoker),
                            .client = client_,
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
  OpenSearchHybridOptions options = OpenSearchHybridOptions::from_kwargs(std::move(kwargs));
  OpenSearchHybridArgs args{.index_name = index_name_,
                            .client = client_,
                            .config = std::move(config),
                            .encryption = initialize_encryption_capability(),
                            .default_batch_size = options.default_batch_size};
  return OpenSearchHybridCapability::create(std::move(args));
}

Task<void> OpenSearchDataStore::close() {
  auto self = shared_from_this();
  if (owns_client_ && client_) co_await client_->close();
}

}  // namespace tavlo_datastore::data_store::opensearch
