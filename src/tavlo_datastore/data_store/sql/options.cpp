/*
 * Binds named options to the SQL store's two option structs. Each binder wraps the map in an
 * options reader and reads each known name into a field, which keeps its default when the name is
 * absent. It then calls finish, after which an unknown or ill-typed option surfaces as the call's
 * error.
 */
#include "tavlo_datastore/data_store/sql/options.hpp"

#include <string>
#include <utility>

#include "tavlo_datastore/data_store/constructor_options.hpp"

namespace tavlo_datastore::data_store::sql {

SQLDataStoreArgs SQLDataStoreArgs::from_kwargs(boost::json::object kwargs, std::string class_name) {
  SQLDataStoreArgs args;
  ConstructorOptions in(std::move(class_name), std::move(kwargs));
  in.required("engine_or_url");  // the missing-argument TypeError
  std::string url;
  // The value is read as text and then stored in the variant, so this binder only ever yields a
  // URL text, never a parsed URL or an engine.
  in.read("engine_or_url", url);
  args.engine_or_url = std::move(url);
  in.read("pool_size", args.pool_size);
  in.read("max_overflow", args.max_overflow);
  in.read("table_name", args.table_name);
  in.read("engine_kwargs", args.engine_kwargs);
  in.finish();
  return args;
}

SQLRegistrationOptions SQLRegistrationOptions::from_kwargs(std::string_view function, boost::json::object kwargs) {
  SQLRegistrationOptions options;
  KeywordArguments in(std::string(function), std::move(kwargs));
  in.read("default_batch_size", options.default_batch_size, core::capabilities::default_batch_size_option);
  in.finish();
  return options;
}

}  // namespace tavlo_datastore::data_store::sql
