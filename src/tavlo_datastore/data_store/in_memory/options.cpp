/*
 * Binds named options into the in-memory store's option structs: each binder wraps the object in a
 * reader labelled with the name of the call, used in its errors, reads each known option into its
 * field and then calls finish.
 */
#include "tavlo_datastore/data_store/in_memory/options.hpp"

#include <string>
#include <utility>

#include "tavlo_datastore/data_store/constructor_options.hpp"

namespace tavlo_datastore::data_store::in_memory {

InMemoryDataStoreArgs InMemoryDataStoreArgs::from_kwargs(boost::json::object kwargs) {
  InMemoryDataStoreArgs args;
  ConstructorOptions in("InMemoryDataStore", std::move(kwargs));
  in.read("indexed", args.indexed);
  in.read("indexed_fields", args.indexed_fields);
  in.finish();
  return args;
}

InMemoryRegistrationOptions InMemoryRegistrationOptions::from_kwargs(std::string_view registration,
                                                                     boost::json::object kwargs) {
  InMemoryRegistrationOptions options;
  KeywordArguments in("InMemoryDataStore." + std::string(registration), std::move(kwargs));
  in.read("default_batch_size", options.default_batch_size, core::capabilities::default_batch_size_option);
  in.finish();
  return options;
}

}  // namespace tavlo_datastore::data_store::in_memory
