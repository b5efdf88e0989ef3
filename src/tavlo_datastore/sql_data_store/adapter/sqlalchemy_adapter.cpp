/*
 * Keeps one process-wide set-up of the SQL layer. initialize either builds an engine from a URL or
 * takes the engine it is given, wraps it in a session factory and a scoped session, and only then
 * swaps both into the shared State under its mutex. engine(), db() and query() read that State
 * under the same mutex, so each sees one whole set-up; query() hands back a query in the calling
 * thread's session of the latest set-up.
 */
#include "tavlo_datastore/sql_data_store/adapter/sqlalchemy_adapter.hpp"

#include <climits>
#include <mutex>
#include <utility>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::sql_data_store::adapter {

namespace json = boost::json;
using net::sql::SqlError;
using net::sql::SqlUrl;

namespace {

// The process-wide set-up. Replaced as a whole under the mutex: a reader never sees
// the engine of one set-up with the scoped session of another.
struct State {
  std::mutex mu;
  std::shared_ptr<SqlEngine> engine;
  std::shared_ptr<ScopedSession> db;
};

// Never destroyed: the last set-up's engine would otherwise close its connections
// during the destruction of statics, after the clients it needs may be gone.
State& state() {
  static State* s = new State();
  return *s;
}

// Only a JSON integer that fits in int is accepted: 2147483648 or 3.0 raises TypeError naming the
// option and the value's type.
int int_option(const json::value& value, std::string_view name) {
  if (value.is_int64() && value.get_int64() >= INT_MIN && value.get_int64() <= INT_MAX) {
    return static_cast<int>(value.get_int64());
  }
  throw tavlo_core::TypeError("Engine option '" + std::string(name) + "' must be an integer, not " +
                              std::string(internal::py_type_name(value)));
}

std::shared_ptr<SqlEngine> engine_from_url(const std::string& url, InitializeArgs& args) {
  const bool sqlite = SQLAlchemyAdapter::_is_sqlite_dialect(url);
  net::sql::EngineOptions options;
  options.pool_size = args.pool_size;
  // For SQLite the max_overflow argument is dropped, so only a kwargs entry can set it.
  if (!sqlite) options.max_overflow = args.max_overflow;
  for (const auto& entry : args.kwargs) {
    const std::string_view name = entry.key();
    // pool_size is always an explicit argument, and so is max_overflow except for SQLite;
    // repeating either in kwargs raises TypeError before any engine is made.
    if (name == "pool_size" || (name == "max_overflow" && !sqlite)) {
      throw tavlo_core::TypeError("SqlEngine::create() got multiple values for keyword argument " +
                                  internal::py_repr(name));
    }
    // Reached only for an SQLite URL: the integer check runs and the value goes into the option
    // field, not the free-form map.
    if (name == "max_overflow") {
      options.max_overflow = int_option(entry.value(), name);
    } else {
      options.kwargs.insert_or_assign(name, entry.value());
    }
  }
  return SqlEngine::create(url, std::move(options));
}

}  // namespace

bool SQLAlchemyAdapter::_is_sqlite_dialect(std::string_view url) {
  const SqlUrl parsed = SqlUrl::parse(url);
  // Only these four dialect names are known; any other, even in a well-formed URL, raises
  // SqlError.
  if (parsed.dialect != "sqlite" && parsed.dialect != "postgresql" && parsed.dialect != "mysql" &&
      parsed.dialect != "mariadb") {
    throw SqlError("Can't load the SQL dialect '" + parsed.dialect + "'");
  }
  return parsed.dialect == "sqlite";
}

void SQLAlchemyAdapter::initialize(EngineOrUrl engine_or_url, InitializeArgs args) {
  std::shared_ptr<SqlEngine> engine;
  if (const auto* url = std::get_if<std::string>(&engine_or_url)) {
    engine = engine_from_url(*url, args);
  } else {
    engine = std::get<std::shared_ptr<SqlEngine>>(std::move(engine_or_url));
  }
  // Built before the lock is taken: if anything above throws, State is untouched and the earlier
  // set-up stays.
  auto db = ScopedSession::create(SessionFactory(engine, args.autocommit, args.autoflush));
  State& s = state();
  std::lock_guard lock(s.mu);
  s.engine = std::move(engine);
  s.db = std::move(db);
}

std::shared_ptr<SqlEngine> SQLAlchemyAdapter::engine() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.engine;
}

std::shared_ptr<ScopedSession> SQLAlchemyAdapter::db() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.db;
}

ModelQuery SQLAlchemyAdapter::query(ModelClass model) {
  if (!model) throw tavlo_core::ValueError("A query needs a table model");
  std::shared_ptr<ScopedSession> scoped = db();
  // With no set-up yet, this is reported as the model lacking a query attribute.
  if (!scoped) {
    throw tavlo_core::KeyError("type object " + internal::py_repr(model->tablename()) +
                               " has no attribute 'query'");
  }
  return scoped->query(std::move(model));
}

}  // namespace tavlo_datastore::sql_data_store::adapter
