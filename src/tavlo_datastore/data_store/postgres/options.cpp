/*
 * Binds named options into the PostgreSQL store's argument structs and splits off the part that
 * belongs to the SQL store.
 */
#include "tavlo_datastore/data_store/postgres/options.hpp"

#include <array>
#include <string>
#include <utility>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/data_store/constructor_options.hpp"

namespace tavlo_datastore::data_store::postgresql {

sql::SQLDataStoreArgs PostgreSQLDataStoreArgs::sql_args() const {
  return sql::SQLDataStoreArgs{.engine_or_url = engine_or_url,
                               .pool_size = pool_size,
                               .max_overflow = max_overflow,
                               .table_name = table_name,
                               .engine_kwargs = engine_kwargs};
}

PostgreSQLDataStoreArgs PostgreSQLDataStoreArgs::from_kwargs(boost::json::object kwargs) {
  PostgreSQLDataStoreArgs args;
  ConstructorOptions in("PostgreSQLDataStore", std::move(kwargs));
  // Checked before any read, so an absent engine_or_url is the first error reported.
  in.required("engine_or_url");  // the missing-argument TypeError
  // Read as text only, so arguments built this way always carry a URL string, never an engine.
  std::string url;
  in.read("engine_or_url", url);
  args.engine_or_url = std::move(url);
  in.read("pool_size", args.pool_size);
  in.read("max_overflow", args.max_overflow);
  in.read("table_name", args.table_name);
  in.read("embedding_column", args.embedding_column);
  in.read("embedding_dimension", args.embedding_dimension);
  in.read("engine_kwargs", args.engine_kwargs);
  // Called after every read, so any name not read above counts as unknown.
  in.finish();
  return args;
}

PostgreSQLVectorRegistrationOptions PostgreSQLVectorRegistrationOptions::from_kwargs(boost::json::object kwargs) {
  // These names are refused before binding, so they give the duplicate-argument message rather
  // than the unknown-option one. For example, {"table_name": "t"} raises "...keyword argument
  // 'table_name'". When several are present, the first one in this list is the one named.
  static constexpr std::array<std::string_view, 5> SUPPLIED{"em_invoker", "engine", "table_name", "embedding_column",
                                                            "embedding_dimension"};
  for (std::string_view name : SUPPLIED) {
    if (kwargs.contains(name)) {
      throw tavlo_core::TypeError("PostgreSQLDataStore.with_vector() got multiple values for keyword argument '" +
                                  std::string(name) + "'");
    }
  }
  PostgreSQLVectorRegistrationOptions options;
  KeywordArguments in("PostgreSQLDataStore.with_vector", std::move(kwargs));
  in.read("default_batch_size", options.default_batch_size, core::capabilities::default_batch_size_option);
  in.finish();
  return options;
}

}  // namespace tavlo_datastore::data_store::postgresql
