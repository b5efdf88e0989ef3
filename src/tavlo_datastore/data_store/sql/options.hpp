#pragma once
// The options of the SQL data store, each a struct with defaults and one binder from
// named options. Every binder reads through KeywordArguments, so an unknown option or a
// value of the wrong kind is the call's tavlo_core::TypeError.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/object.hpp>

#include "tavlo_datastore/core/capabilities/data_store_capability.hpp"
#include "tavlo_datastore/data_store/sql/schema.hpp"
#include "tavlo_datastore/net/sql/sql.hpp"

namespace tavlo_datastore::data_store::sql {

using net::sql::SqlEngine;
using net::sql::SqlUrl;

// An engine of the caller's, or a URL (text or parsed) to make one from.
using EngineOrUrl = std::variant<std::string, SqlUrl, std::shared_ptr<SqlEngine>>;

// Construction options of SQLDataStore (and of the stores built on it).
struct SQLDataStoreArgs {
  EngineOrUrl engine_or_url{};
  // The connections the pool keeps, and the ones it may open beyond them (not
  // applied to SQLite URLs, nor to a caller's engine).
  std::int64_t pool_size = 10;
  std::int64_t max_overflow = 10;
  std::string table_name{CHUNK_TABLE_NAME};
  // Further engine options by name ("pool_timeout", "connect_timeout",
  // "command_timeout"; see net::sql::EngineOptions); ignored with a caller's engine.
  boost::json::object engine_kwargs{};

  // "engine_or_url" (a URL text, required), "pool_size" and "max_overflow" (integers),
  // "table_name" (text) and "engine_kwargs" (a map); errors name
  // `class_name`.__init__.
  static SQLDataStoreArgs from_kwargs(boost::json::object kwargs, std::string class_name = "SQLDataStore");
};

// The named options of the store's with_fulltext.
struct SQLRegistrationOptions {
  // The capability's default batch size (none: the operation's own default).
  core::capabilities::BatchSize default_batch_size{};

  // "default_batch_size" (see core::capabilities::default_batch_size_option);
  // `function` ("SQLDataStore.with_fulltext") names the call in errors.
  static SQLRegistrationOptions from_kwargs(std::string_view function, boost::json::object kwargs);
};

}  // namespace tavlo_datastore::data_store::sql
