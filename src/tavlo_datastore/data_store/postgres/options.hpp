#pragma once
// The options of the PostgreSQL data store, each a struct with defaults and one binder
// from named options (through KeywordArguments: an unknown option or a value of the
// wrong kind is the call's tavlo_core::TypeError).

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "tavlo_datastore/data_store/sql/options.hpp"

namespace tavlo_datastore::data_store::postgresql {

// Construction options of PostgreSQLDataStore: the SQL store's, and the embedding
// column handed to the vector capability.
struct PostgreSQLDataStoreArgs {
  sql::EngineOrUrl engine_or_url{};
  std::int64_t pool_size = 10;
  std::int64_t max_overflow = 10;
  std::string table_name{sql::CHUNK_TABLE_NAME};
  // The vector column's name and its number of components (checked when the column
  // has to be added).
  std::string embedding_column{"embedding"};
  std::int64_t embedding_dimension = 1536;
  boost::json::object engine_kwargs{};

  // The SQL store's part.
  sql::SQLDataStoreArgs sql_args() const;

  // The SQL store's options plus "embedding_column" (text) and "embedding_dimension"
  // (integer); errors name PostgreSQLDataStore.__init__.
  static PostgreSQLDataStoreArgs from_kwargs(boost::json::object kwargs);
};

// The named options of the store's with_vector.
struct PostgreSQLVectorRegistrationOptions {
  core::capabilities::BatchSize default_batch_size{};

  // "default_batch_size"; a name the store supplies itself (em_invoker, engine,
  // table_name, embedding_column, embedding_dimension) is a duplicate argument:
  // TypeError "PostgreSQLDataStore.with_vector() got multiple values for keyword
  // argument '<name>'".
  static PostgreSQLVectorRegistrationOptions from_kwargs(boost::json::object kwargs);
};

}  // namespace tavlo_datastore::data_store::postgresql
