#include "tavlo_datastore/data_store/elasticsearch/options.hpp"

#include <utility>

#include "tavlo_datastore/data_store/constructor_options.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::elasticsearch {

namespace json = boost::json;

namespace {

core::capabilities::BatchSize batch_size_option(KeywordArguments& in) {
  core::capabilities::BatchSize size;
  in.read("default_batch_size", size, core::capabilities::default_batch_size_option);
  return size;
}

}  // namespace

ElasticsearchDataStoreArgs ElasticsearchDataStoreArgs::from_kwargs(json::object kwargs) {
  ElasticsearchDataStoreArgs args;
  ConstructorOptions in("ElasticsearchDataStore", std::move(kwargs));
  (void)in.required("index_name");
  in.read("index_name", args.index_name);
  in.read("url", args.url);
  in.read("cloud_id", args.cloud_id);
  in.read("api_key", args.api_key);
  in.read("username", args.username);
  in.read("password", args.password);
  in.read("request_timeout", args.request_timeout);
  in.read("connection_params", args.connection_params);
  in.finish();
  return args;
}

ElasticsearchFulltextOptions ElasticsearchFulltextOptions::from_kwargs(json::object kwargs) {
  ElasticsearchFulltextOptions options;
  KeywordArguments in("ElasticsearchDataStore.with_fulltext", std::move(kwargs));
  in.read("index_name", options.index_name);
  in.read("query_field", options.query_field);
  options.default_batch_size = batch_size_option(in);
  in.finish();
  return options;
}

ElasticsearchVectorOptions ElasticsearchVectorOptions::from_kwargs(json::object kwargs) {
  ElasticsearchVectorOptions options;
  KeywordArguments in("ElasticsearchDataStore.with_vector", std::move(kwargs));
  in.read("index_name", options.index_name);
  in.read("query_field", options.query_field);
  in.read("vector_query_field", options.vector_query_field);
  in.read("retrieval_strategy", options.retrieval_strategy,
          [](const json::value& s) -> std::optional<DenseVectorStrategy> {
            if (s.is_null()) return std::nullopt;
            const json::object* o = s.if_object();
            const json::value* hybrid = o ? o->if_contains("hybrid") : nullptr;
            if (!o || o->size() != (hybrid ? 1u : 0u) || (hybrid && !hybrid->is_bool())) {
              throw DatastoreTypeError("`retrieval_strategy` must be an instance of DenseVectorStrategy, got " +
                                       std::string(internal::py_type_name(s)) +
                                       ". Pass a value of the supported type and retry.");
            }
            return DenseVectorStrategy{.hybrid = hybrid && hybrid->get_bool()};
          });
  in.read("distance_strategy", options.distance_strategy);
  options.default_batch_size = batch_size_option(in);
  in.finish();
  return options;
}

ElasticsearchHybridOptions ElasticsearchHybridOptions::from_kwargs(json::object kwargs) {
  ElasticsearchHybridOptions options;
  KeywordArguments in("ElasticsearchDataStore.with_hybrid", std::move(kwargs));
  options.default_batch_size = batch_size_option(in);
  in.finish();
  return options;
}

}  // namespace tavlo_datastore::data_store::elasticsearch
