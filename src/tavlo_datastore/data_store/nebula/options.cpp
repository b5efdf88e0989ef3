/*
 * Turns the constructor's keyword arguments into NebulaDataStoreArgs through ConstructorOptions.
 * The five required names are checked before any value is read, each option is then read into its
 * field, and finish is called once, after every read.
 */
#include "tavlo_datastore/data_store/nebula/options.hpp"

#include "tavlo_datastore/data_store/constructor_options.hpp"

namespace tavlo_datastore::data_store::nebula {

NebulaDataStoreArgs NebulaDataStoreArgs::from_kwargs(boost::json::object kwargs) {
  NebulaDataStoreArgs args;
  ConstructorOptions in("NebulaDataStore", std::move(kwargs));
  for (const char* required : {"url", "port", "user", "password", "space"}) (void)in.required(required);
  in.read("url", args.url);
  in.read("port", args.port);
  in.read("user", args.user);
  in.read("password", args.password);
  in.read("space", args.space);
  in.read("operation_wait_time", args.operation_wait_time);
  in.read("max_connection_pool_size", args.max_connection_pool_size);
  in.finish();
  return args;
}

}  // namespace tavlo_datastore::data_store::nebula
