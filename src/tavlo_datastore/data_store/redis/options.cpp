/*
 * Fills the Redis store's option structs from a JSON map of named options. Each binder, named
 * after its call, reads the known keys into fields that keep their defaults, and finish runs after
 * every read. The constructor uses ConstructorOptions, registrations use KeywordArguments, and
 * default_batch_size goes through default_batch_size_option.
 */
#include "tavlo_datastore/data_store/redis/options.hpp"

#include <string>
#include <utility>

#include "tavlo_datastore/data_store/constructor_options.hpp"

namespace tavlo_datastore::data_store::redis {

RedisDataStoreArgs RedisDataStoreArgs::from_kwargs(boost::json::object kwargs) {
  RedisDataStoreArgs args;
  ConstructorOptions in("RedisDataStore", std::move(kwargs));
  in.read("index_name", args.index_name);
  in.read("url", args.url);
  in.finish();
  return args;
}

RedisRegistrationOptions RedisRegistrationOptions::from_kwargs(std::string_view registration,
                                                               boost::json::object kwargs) {
  RedisRegistrationOptions options;
  KeywordArguments in("RedisDataStore." + std::string(registration), std::move(kwargs));
  in.read("index_name", options.index_name);
  in.read("default_batch_size", options.default_batch_size, core::capabilities::default_batch_size_option);
  in.finish();
  return options;
}

}  // namespace tavlo_datastore::data_store::redis
