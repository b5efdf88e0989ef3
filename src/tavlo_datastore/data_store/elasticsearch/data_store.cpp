#include "tavlo_datastore/data_store/elasticsearch/data_store.hpp"

#include <utility>

#include "tavlo_datastore/data_store/_elastic_core/client_factory.hpp"
#include "tavlo_datastore/data_store/elasticsearch/translator.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/net/elastic_client_internal.hpp"

namespace tavlo_datastore::data_store::elasticsearch {

namespace json = boost::json;
namespace caps = core::capabilities;
using tavlo_core::Task;

namespace {

// The registration's index, else the store's.
std::string index_or(const std::optional<std::string>& index, const std::string& store_index) {
  if (!index || index->empty()) return store_index;
  validate_index_name(*index);
  return *index;
}

}  // namespace

void validate_index_name(const std::string& index_name) {
  const auto refuse = [&](std::string_view why) {
    throw DatastoreValueError("Invalid index name " + internal::py_repr(index_name) + ": " + std::string(why) +
                              ". Use one index name of lowercase letters, digits, '-', '_' and '.'.");
  };
  if (index_name.empty()) refuse("it is empty");
  if (index_name == "." || index_name == "..") refuse("it names a path");
  if (index_name == "_all") refuse("it targets every index");
  if (index_name.size() > 255) refuse("it is longer than 255 bytes");
  const char first = index_name.front();
  if (first == '-' || first == '_' || first == '+') refuse("it starts with '-', '_' or '+'");
  for (unsigned char c : index_name) {
    if (c < 0x20 || c == 0x7f || c == ' ') refuse("it holds a blank or control character");
    if (std::string_view("\\/*?\"<>|,#:").find(static_cast<char>(c)) != std::string_view::npos) {
      refuse("it holds one of \\ / * ? \" < > | , # :");
    }
  }
}

std::shared_ptr<ElasticsearchDataStore> ElasticsearchDataStore::create(Args args) {
  return make<ElasticsearchDataStore>(std::move(args));
}

std::shared_ptr<ElasticsearchDataStore> ElasticsearchDataStore::from_kwargs(Kwargs kwargs) {
  return create(Args::from_kwargs(std::move(kwargs)));
}

ElasticsearchDataStore::ElasticsearchDataStore(ConstructionKey key, Args args)
    : BaseDataStore(std::move(key)), owns_client_(args.client == nullptr) {
  validate_index_name(args.index_name);
  elastic_core::ClientArgs client_args{.client = std::move(args.client),
                                       .url = std::move(args.url),
                                       .cloud_id = std::move(args.cloud_id),
                                       .api_key = std::move(args.api_key),
                                       .username = std::move(args.username),
                                       .password = std::move(args.password),
                                       .request_timeout = args.request_timeout,
                                       .connection_params = std::move(args.connection_params)};
  client_ = elastic_core::create_client(elastic_core::EngineType::ELASTICSEARCH, std::move(client_args));
  index_name_ = std::move(args.index_name);
  core_ = std::make_shared<elastic_core::ElasticLikeCore>(index_name_, client_,
                                                          std::make_shared<ElasticsearchQueryTranslator>());
}

std::vector<CapabilityType> ElasticsearchDataStore::supported_capabilities() const {
  return {CapabilityType::FULLTEXT, CapabilityType::VECTOR, CapabilityType::HYBRID};
}

std::optional<json::object> ElasticsearchDataStore::translate_query_filter(
    const std::optional<core::filters::FilterInput>& query_filter, Kwargs) {
  if (!query_filter) return std::nullopt;
  ElasticsearchQueryTranslator translator;
  return translator.translate(caps::Filters(query_filter));
}

Task<std::int64_t> ElasticsearchDataStore::get_size(std::optional<core::filters::FilterInput> filters) {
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

std::shared_ptr<ElasticsearchFulltextCapability> ElasticsearchDataStore::fulltext() const {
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
  ElasticsearchFulltextOptions options = ElasticsearchFulltextOptions::from_kwargs(std::move(kwargs));
  ElasticsearchFulltextArgs args{.index_name = index_or(options.index_name, index_name_),
                                 .client = client_,
                                 .query_field = std::move(options.query_field),
                                 .encryption = initialize_encryption_capability(),
                                 .default_batch_size = options.default_batch_size};
  return ElasticsearchFulltextCapability::create(std::move(args));
}

std::shared_ptr<caps::BaseVectorCapability> ElasticsearchDataStore::initialize_vector_capabilities(
    EMInvokerPtr em_invoker, Kwargs kwargs) {
  ElasticsearchVectorOptions options = ElasticsearchVectorOptions::from_kwargs(std::move(kwargs));
  ElasticsearchVectorArgs args{.index_name = index_or(options.index_name, index_name_),
                               .client = client_,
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
  ElasticsearchHybridOptions options = ElasticsearchHybridOptions::from_kwargs(std::move(kwargs));
  ElasticsearchHybridArgs args{.index_name = index_name_,
                               .client = client_,
                               .config = std::move(config),
                               .encryption = initialize_encryption_capability(),
                               .default_batch_size = options.default_batch_size};
  return ElasticsearchHybridCapability::create(std::move(args));
}

Task<void> ElasticsearchDataStore::close() {
  if (owns_client_ && client_) co_await client_->close();
}

}  // namespace tavlo_datastore::data_store::elasticsearch
