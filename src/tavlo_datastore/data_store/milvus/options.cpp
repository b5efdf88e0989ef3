/*
 * Binds the named options of the store's construction and of its three registrations (full-text,
 * vector, hybrid) into their option structs. Each binder reads through a ConstructorOptions or
 * KeywordArguments reader that carries the call's name for its errors, and finishes that reader
 * after the last read.
 */
#include "tavlo_datastore/data_store/milvus/options.hpp"

#include <utility>

#include "tavlo_datastore/data_store/constructor_options.hpp"
#include "tavlo_datastore/utils/batching.hpp"

namespace tavlo_datastore::data_store::milvus {

namespace {

// A registration's batch-size default: refused when 0 or less, before anything else
// of the registration happens.
core::capabilities::BatchSize batch_size_option(const boost::json::value& value) {
  core::capabilities::BatchSize size = core::capabilities::default_batch_size_option(value);
  utils::validate_batch_size(size);
  return size;
}

}  // namespace

MilvusDataStoreArgs MilvusDataStoreArgs::from_kwargs(boost::json::object kwargs) {
  MilvusDataStoreArgs args;
  // Construction uses ConstructorOptions under the name MilvusDataStore. Only "uri" and
  // "collection_name" are marked required, each just before it is read.
  ConstructorOptions in("MilvusDataStore", std::move(kwargs));
  in.required("uri");
  in.read("uri", args.uri);
  in.required("collection_name");
  in.read("collection_name", args.collection_name);
  in.read("token", args.token);
  in.read("timeout", args.timeout);
  in.read("id_max_length", args.id_max_length);
  in.read("content_max_length", args.content_max_length);
  // Every read has to come before finish, which closes the binding.
  in.finish();
  return args;
}

MilvusFulltextOptions MilvusFulltextOptions::from_kwargs(boost::json::object kwargs) {
  MilvusFulltextOptions options;
  KeywordArguments in("MilvusDataStore.with_fulltext", std::move(kwargs));
  // default_batch_size goes through batch_size_option, so a size of 0 or less is refused as soon
  // as it is read, before the other options.
  in.read("default_batch_size", options.default_batch_size, batch_size_option);
  in.read("collection_name", options.collection_name);
  in.read("query_field", options.query_field);
  in.finish();
  return options;
}

MilvusVectorOptions MilvusVectorOptions::from_kwargs(boost::json::object kwargs) {
  MilvusVectorOptions options;
  KeywordArguments in("MilvusDataStore.with_vector", std::move(kwargs));
  in.read("default_batch_size", options.default_batch_size, batch_size_option);
  in.read("collection_name", options.collection_name);
  // Beyond the full-text set, the vector registration also takes the dimension, the metric, the
  // vector field and the index settings.
  in.read("dimension", options.dimension);
  in.read("distance_metric", options.distance_metric);
  in.read("vector_field", options.vector_field);
  in.read("index_type", options.index_type);
  in.read("index_params", options.index_params);
  in.read("query_field", options.query_field);
  in.finish();
  return options;
}

MilvusHybridOptions MilvusHybridOptions::from_kwargs(boost::json::object kwargs) {
  MilvusHybridOptions options;
  KeywordArguments in("MilvusDataStore.with_hybrid", std::move(kwargs));
  // The hybrid registration reads the same batch size, collection and query field, plus the index
  // settings and distance metric, but no dimension or vector field.
  in.read("default_batch_size", options.default_batch_size, batch_size_option);
  in.read("collection_name", options.collection_name);
  in.read("query_field", options.query_field);
  in.read("index_type", options.index_type);
  in.read("index_params", options.index_params);
  in.read("distance_metric", options.distance_metric);
  in.finish();
  return options;
}

}  // namespace tavlo_datastore::data_store::milvus
