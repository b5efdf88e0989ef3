#include "tavlo_datastore/data_store/elasticsearch/data_store.hpp"

#include <utility>

#include "tavlo_datastore/data_store/_elastic_core/client_factory.hpp"
#include "tavlo_datastore/data_store/constructor_options.hpp"
#include "tavlo_datastore/data_store/elasticsearch/translator.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/net/elastic_client_internal.hpp"

namespace tavlo_datastore::data_store::elasticsearch {

namespace json = boost::json;
namespace caps = core::capabilities;
using tavlo_core::Task;

namespace {

[[noreturn]] void wrong_kind(const std::string& function, std::string_view name, std::string_view expected,
                             const json::value& value) {
  throw tavlo_core::TypeError(function + "() argument '" + std::string(name) + "' must be " + std::string(expected) +
                              ", not " + std::string(internal::py_type_name(value)));
}

std::optional<std::string> optional_text(KeywordArguments& in, std::string_view name) {
  const json::value* v = in.optional(name);
  if (!v || v->is_null()) return std::nullopt;
  if (!v->is_string()) wrong_kind(in.function(), name, "str", *v);
  return std::string(v->get_string());
}

caps::BatchSize batch_size_option(KeywordArguments& in) {
  const json::value* v = in.optional("default_batch_size");
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(v->get_uint64());
  wrong_kind(in.function(), "default_batch_size", "int", *v);
}

// The registration's index, else the store's.
std::string index_option(KeywordArguments& in, const std::string& store_index) {
  std::optional<std::string> index = optional_text(in, "index_name");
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

ElasticsearchDataStoreArgs ElasticsearchDataStoreArgs::from_kwargs(json::object kwargs) {
  ElasticsearchDataStoreArgs args;
  ConstructorOptions in("ElasticsearchDataStore", std::move(kwargs));
  const json::value& index = in.required("index_name");
  if (!index.is_string()) wrong_kind(in.function(), "index_name", "str", index);
  args.index_name = std::string(index.get_string());
  args.url = optional_text(in, "url");
  args.cloud_id = optional_text(in, "cloud_id");
  args.api_key = optional_text(in, "api_key");
  args.username = optional_text(in, "username");
  args.password = optional_text(in, "password");
  if (const json::value* t = in.optional("request_timeout"); t && !t->is_null()) {
    if (!t->is_number() || t->is_bool()) wrong_kind(in.function(), "request_timeout", "int", *t);
    args.request_timeout = t->to_number<double>();
  }
  if (const json::value* p = in.optional("connection_params"); p && !p->is_null()) {
    if (!p->is_object()) wrong_kind(in.function(), "connection_params", "dict", *p);
    args.connection_params = p->get_object();
  }
  in.finish();
  return args;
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
  KeywordArguments in("ElasticsearchDataStore.with_fulltext", std::move(kwargs));
  ElasticsearchFulltextArgs args;
  args.index_name = index_option(in, index_name_);
  args.client = client_;
  args.query_field = optional_text(in, "query_field").value_or("text");
  args.default_batch_size = batch_size_option(in);
  in.finish();
  args.encryption = initialize_encryption_capability();
  return ElasticsearchFulltextCapability::create(std::move(args));
}

std::shared_ptr<caps::BaseVectorCapability> ElasticsearchDataStore::initialize_vector_capabilities(
    EMInvokerPtr em_invoker, Kwargs kwargs) {
  KeywordArguments in("ElasticsearchDataStore.with_vector", std::move(kwargs));
  ElasticsearchVectorArgs args;
  args.index_name = index_option(in, index_name_);
  args.client = client_;
  args.em_invoker = std::move(em_invoker);
  args.query_field = optional_text(in, "query_field").value_or("text");
  args.vector_query_field = optional_text(in, "vector_query_field").value_or("vector");
  if (const json::value* s = in.optional("retrieval_strategy"); s && !s->is_null()) {
    const json::object* o = s->if_object();
    const json::value* hybrid = o ? o->if_contains("hybrid") : nullptr;
    if (!o || (o->size() != (hybrid ? 1u : 0u)) || (hybrid && !hybrid->is_bool())) {
      throw DatastoreTypeError("`retrieval_strategy` must be an instance of DenseVectorStrategy, got " +
                               std::string(internal::py_type_name(*s)) +
                               ". Pass a value of the supported type and retry.");
    }
    args.retrieval_strategy = DenseVectorStrategy{.hybrid = hybrid && hybrid->get_bool()};
  }
  args.distance_strategy = optional_text(in, "distance_strategy");
  args.default_batch_size = batch_size_option(in);
  in.finish();
  args.encryption = initialize_encryption_capability();
  return ElasticsearchVectorCapability::create(std::move(args));
}

std::shared_ptr<caps::BaseHybridCapability> ElasticsearchDataStore::initialize_hybrid_capabilities(
    std::vector<caps::SearchConfig> config, Kwargs kwargs) {
  KeywordArguments in("ElasticsearchDataStore.with_hybrid", std::move(kwargs));
  ElasticsearchHybridArgs args;
  args.index_name = index_name_;
  args.client = client_;
  args.config = std::move(config);
  args.default_batch_size = batch_size_option(in);
  in.finish();
  args.encryption = initialize_encryption_capability();
  return ElasticsearchHybridCapability::create(std::move(args));
}

Task<void> ElasticsearchDataStore::close() {
  if (owns_client_ && client_) co_await client_->close();
}

}  // namespace tavlo_datastore::data_store::elasticsearch
