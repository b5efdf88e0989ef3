#include "tavlo_datastore/data_store/opensearch/options.hpp"

#include <utility>

#include "tavlo_datastore/data_store/constructor_options.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::opensearch {

namespace json = boost::json;

namespace {

core::capabilities::BatchSize batch_size_option(KeywordArguments& in) {
  core::capabilities::BatchSize size;
  in.read("default_batch_size", size, core::capabilities::default_batch_size_option);
  return size;
}

}  // namespace

OpenSearchDataStoreArgs OpenSearchDataStoreArgs::from_kwargs(json::object kwargs) {
  OpenSearchDataStoreArgs args;
  ConstructorOptions in("OpenSearchDataStore", std::move(kwargs));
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

OpenSearchFulltextOptions OpenSearchFulltextOptions::from_kwargs(json::object kwargs) {
  OpenSearchFulltextOptions options;
  KeywordArguments in("OpenSearchDataStore.with_fulltext", std::move(kwargs));
  in.read("index_name", options.index_name);
  in.read("query_field", options.query_field);
  options.default_batch_size = batch_size_option(in);
  in.finish();
  return options;
}

OpenSearchVectorOptions OpenSearchVectorOptions::from_kwargs(json::object kwargs) {
  OpenSearchVectorOptions options;
  KeywordArguments in("OpenSearchDataStore.with_vector", std::move(kwargs));
  in.read("index_name", options.index_name);
  in.read("query_field", options.query_field);
  in.read("vector_query_field", options.vector_query_field);
  in.read("retrieval_strategy", options.retrieval_strategy);
  in.read("distance_strategy", options.distance_strategy);
  in.read("engine", options.engine, [](const json::value& v) {
    if (!v.is_string()) {
      throw tavlo_core::ValueError(internal::py_repr(v) + " is not a valid OpenSearchVectorEngine");
    }
    return internal::parse_enum<OpenSearchVectorEngine>(v.get_string());
  });
  options.default_batch_size = batch_size_option(in);
  in.finish();
  return options;
}

OpenSearchHybridOptions OpenSearchHybridOptions::from_kwargs(json::object kwargs) {
  OpenSearchHybridOptions options;
  KeywordArguments in("OpenSearchDataStore.with_hybrid", std::move(kwargs));
  options.default_batch_size = batch_size_option(in);
  in.finish();
  return options;
}

}  // namespace tavlo_datastore::data_store::opensearch
