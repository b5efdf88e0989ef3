/*
 * Binds named options onto the option structs that the Elasticsearch and OpenSearch stores share:
 * the store's construction arguments, with_fulltext and with_hybrid. Each binder starts from the
 * struct's defaults, reads each key it knows into the matching field, then calls finish on the
 * reader. The store-argument binder takes the class name second; the other two take the function
 * name first.
 */
#include "tavlo_datastore/data_store/_elastic_core/options.hpp"

#include <utility>

#include "tavlo_datastore/data_store/constructor_options.hpp"

namespace tavlo_datastore::data_store::elastic_core {

ElasticLikeDataStoreArgs ElasticLikeDataStoreArgs::from_kwargs(boost::json::object kwargs, std::string class_name) {
  ElasticLikeDataStoreArgs args;
  ConstructorOptions in(std::move(class_name), std::move(kwargs));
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

ElasticLikeFulltextOptions ElasticLikeFulltextOptions::from_kwargs(std::string function, boost::json::object kwargs) {
  ElasticLikeFulltextOptions options;
  KeywordArguments in(std::move(function), std::move(kwargs));
  in.read("index_name", options.index_name);
  in.read("query_field", options.query_field);
  // default_batch_size is read with the capabilities' shared default_batch_size_option, so both
  // binders treat it alike.
  in.read("default_batch_size", options.default_batch_size, core::capabilities::default_batch_size_option);
  in.finish();
  return options;
}

ElasticLikeHybridOptions ElasticLikeHybridOptions::from_kwargs(std::string function, boost::json::object kwargs) {
  ElasticLikeHybridOptions options;
  KeywordArguments in(std::move(function), std::move(kwargs));
  in.read("default_batch_size", options.default_batch_size, core::capabilities::default_batch_size_option);
  in.finish();
  return options;
}

}  // namespace tavlo_datastore::data_store::elastic_core
