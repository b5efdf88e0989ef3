#pragma once
// The engine and session adapter of the relational SQL data store: one engine, one
// scoped session and the query property of the table models per process, set up
// from an engine or a database URL and replaced by every later set-up.
//
//   SQLAlchemyAdapter::initialize("postgresql://u:pw@127.0.0.1:5432/app");
//   auto session = (*SQLAlchemyAdapter::db())();          // this thread's session
//   ModelQuery query = SQLAlchemyAdapter::query(users);  // over users, in that session
//
// Everything is class-level (static): an instance, if made, acts on the class.
// Whoever kept the objects of an earlier set-up keeps using them; nothing is disposed
// when a set-up replaces them. A set-up opens no connection: a wrong host, database
// or credential shows at first use.

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/object.hpp>

#include "tavlo_datastore/net/sql/sql.hpp"
#include "tavlo_datastore/sql_data_store/adapter/model.hpp"

namespace tavlo_datastore::sql_data_store::adapter {

// An engine of the SQL layer, or a database URL as text.
using EngineOrUrl = std::variant<std::string, std::shared_ptr<SqlEngine>>;

struct InitializeArgs {
  int pool_size = 10;      // connections the pool keeps; used only with a URL
  int max_overflow = 10;   // more connections beyond pool_size; only with a URL that is not SQLite
  bool autocommit = false;  // handed to the session factory
  bool autoflush = true;    // handed to the session factory
  // Further engine options by name (see net::sql::EngineOptions), only with a URL.
  // "pool_size", or "max_overflow" where it is passed, raises tavlo_core::TypeError
  // naming it; for an SQLite URL "max_overflow" is an engine option like the others.
  boost::json::object kwargs{};
};

class SQLAlchemyAdapter {
 public:
  // Sets up engine(), db() and the query property: with a URL, a new engine (pool_size,
  // and max_overflow unless the URL is SQLite, whose engines take no overflow from
  // here); with an engine, that engine itself (null included), the other arguments
  // unused. Then a session factory over the engine and a scoped session over it. A
  // failure (a URL that cannot be parsed, a dialect or driver the layer does not know,
  // an engine option refused, the duplicate-option TypeError) passes unchanged and
  // leaves the earlier set-up in place.
  static void initialize(EngineOrUrl engine_or_url, InitializeArgs args = {});
  // True when the URL's dialect is SQLite (whatever driver it names). A URL that
  // cannot be parsed, or names a dialect the layer does not know, raises
  // net::sql::SqlError.
  static bool _is_sqlite_dialect(std::string_view url);

  // The engine and the scoped session of the latest set-up (null before the first).
  static std::shared_ptr<SqlEngine> engine();
  static std::shared_ptr<ScopedSession> db();
  // The query property of the models: a query over `model` in the calling thread's
  // session of the latest set-up. Before any set-up the models have no such property:
  // tavlo_core::KeyError "type object '<table>' has no attribute 'query'".
  static ModelQuery query(ModelClass model);
};

}  // namespace tavlo_datastore::sql_data_store::adapter
