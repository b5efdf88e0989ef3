// Engines, the connection pool, sessions and table reflection of the SQL layer.

#include <algorithm>
#include <chrono>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/net/sql/blocking_internal.hpp"
#include "tavlo_datastore/net/sql/driver_internal.hpp"

namespace tavlo_datastore::net::sql {

namespace asio = boost::asio;
namespace json = boost::json;
using detail::ConnectionPtr;

// ---- threads of blocking connections ------------------------------------------------

struct detail::ConnectionThread::Thread {
  // A single-threaded asio pool, so every job posted to its executor runs in order on that one
  // thread; ConnectionThread hands out its executor and never joins it.
  asio::thread_pool pool{1};
};

namespace {
// The threads kept for reuse. Never destroyed: connections of stores that live until
// the process exits may still use theirs while static objects are destroyed.
struct ThreadStore {
  std::mutex mu;
  // Threads whose connection has gone, each idle and ready to be handed to the next
  // ConnectionThread that is constructed.
  std::vector<detail::ConnectionThread::Thread*> free;
};
ThreadStore& thread_store() {
  // Allocated once, on first use, and never deleted, so the store is still there during static
  // destruction.
  static auto* store = new ThreadStore();
  return *store;
}
}  // namespace

// Reuses the most recently freed thread (taken from the back) when there is one; only when every
// kept thread belongs to a live connection is a new one created, and that happens outside the
// lock.
detail::ConnectionThread::ConnectionThread() {
  ThreadStore& store = thread_store();
  {
    std::lock_guard lock(store.mu);
    if (!store.free.empty()) {
      thread_ = store.free.back();
      store.free.pop_back();
      return;
    }
  }
  thread_ = new Thread();
}

// Gives the thread back to the store instead of stopping it; its pool keeps running idle until a
// later connection takes it.
detail::ConnectionThread::~ConnectionThread() {
  ThreadStore& store = thread_store();
  std::lock_guard lock(store.mu);
  store.free.push_back(thread_);
}

// Every job of the connection goes through this executor, which is what orders one connection's
// calls on its thread.
asio::any_io_executor detail::ConnectionThread::executor() const { return thread_->pool.get_executor(); }

// ---- pool ---------------------------------------------------------------------------

struct SqlPool::Waiter {
  // Emplaced, never assigned (Boost 1.81's any_completion_handler recurses forever on
  // a move assignment).
  std::optional<asio::any_completion_handler<void(boost::system::error_code)>> handler;
  // The acquiring coroutine's executor: finish_waiter posts the completion there, so the coroutine
  // resumes on its own executor and not inside the releasing thread.
  asio::any_io_executor executor;
  // Created by acquire only on the slow path, when the caller has to wait.
  std::shared_ptr<asio::steady_timer> timer;
  // Set exactly once, under the mutex, by whichever of a grant (release, or the initiation's own
  // try_take) or abort (time-out, cancellation) comes first; the other then does nothing, so the
  // handler runs at most once.
  bool done = false;  // guarded by Shared::mu
  // The connection handed over with the place (null: the waiter connects itself).
  ConnectionPtr connection;
};

// Held by shared pointer so that a waiter's abort callback, which holds it weakly, finds nothing
// to do once the pool state is gone.
struct SqlPool::Shared {
  std::mutex mu;
  // A place handed from release straight to a waiter stays counted. Example: max_total 20, in_use
  // 20, a release with a waiter queued leaves in_use at 20.
  int in_use = 0;  // places taken (connections lent out or being opened)
  // Used as a queue: try_take takes from the front and release appends at the back, so the
  // longest-idle connection is reused first.
  std::deque<ConnectionPtr> idle;
  std::list<std::shared_ptr<Waiter>> waiters;
  // Set by dispose and cleared by the next acquire; while set, release closes every connection
  // given back instead of keeping it idle.
  bool disposing = false;
};

namespace {
// Must be called only after `done` was set under the mutex. Cancelling the timer makes its pending
// wait complete with an error, which the timer's lambda ignores; the handler is then moved out and
// invoked once with `ec`.
void finish_waiter(const std::shared_ptr<SqlPool::Waiter>& w, boost::system::error_code ec) {
  asio::post(w->executor, [w, ec]() mutable {
    if (w->timer) w->timer->cancel();
    std::move(*w->handler)(ec);
  });
}
}  // namespace

SqlPool::SqlPool(SqlUrl url, Dialect dialect, Settings settings)
    : url_(std::move(url)), dialect_(dialect), settings_(settings), shared_(std::make_shared<Shared>()) {}

// Only the idle connections are closed here: connections lent out are not held by the pool, and
// come back through release.
SqlPool::~SqlPool() {
  std::lock_guard lock(shared_->mu);
  for (auto& c : shared_->idle) c->close();
  shared_->idle.clear();
}

Task<ConnectionPtr> SqlPool::connect() {
  switch (dialect_) {
    case Dialect::POSTGRESQL: co_return co_await detail::connect_postgresql(url_, settings_.connect);
    case Dialect::MYSQL: co_return co_await detail::connect_mysql(url_, settings_.connect);
    case Dialect::SQLITE: co_return co_await detail::connect_sqlite(url_, settings_.connect);
  }
  // Reached only for a Dialect value outside the three handled above.
  throw SqlError("Unknown SQL dialect");
}

namespace {
// Takes a place for `w` when one is free: an idle connection, or room for a new one.
// Called under the pool's mutex.
bool try_take(SqlPool::Waiter& w, std::deque<ConnectionPtr>& idle, int& in_use, int max_total) {
  // An idle connection passes to the waiter together with its place.
  if (!idle.empty()) {
    w.connection = std::move(idle.front());
    idle.pop_front();
    ++in_use;
    return true;
  }
  // No idle connection but room left: the place is taken with no connection, and the waiter opens
  // one itself. Example: max_total 3, in_use 2, no idle: in_use becomes 3 and true is returned;
  // the next call returns false.
  if (in_use < max_total) {
    ++in_use;
    return true;
  }
  return false;
}
}  // namespace

// Suspends the caller until the waiter is granted a place, times out or is cancelled; the
// completion carries an error code, which use_awaitable raises as system_error when it is
// non-zero, for acquire to catch.
Task<void> SqlPool::wait_for_slot(std::shared_ptr<Waiter> waiter) {
  auto shared = shared_;
  const double timeout = settings_.timeout;
  const int max_total = settings_.max_total;
  auto initiation = [shared, waiter, timeout, max_total](auto handler) {
    // Read before the handler is moved into the waiter, while it is still at hand.
    auto slot = asio::get_associated_cancellation_slot(handler);
    waiter->handler.emplace(std::move(handler));
    // Holds only weak pointers, so the armed timer and the cancellation slot keep neither the pool
    // state nor the waiter alive.
    auto abort = [weak_shared = std::weak_ptr<Shared>(shared),
                  weak_w = std::weak_ptr<Waiter>(waiter)](boost::system::error_code ec) {
      auto s = weak_shared.lock();
      auto w = weak_w.lock();
      if (!s || !w) return;
      {
        std::lock_guard lock(s->mu);
        // Granted or aborted already: nothing left to finish.
        if (w->done) return;
        w->done = true;
        // Removed from the list so that release never grants it afterwards.
        s->waiters.remove(w);
      }
      finish_waiter(w, ec);
    };
    // The timer and the cancellation are armed before the waiter is published: once it
    // is in the list, a releasing thread may grant it and cancel the timer from another
    // thread of the executor at any moment.
    waiter->timer->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(timeout)));
    // A non-zero code means the wait was cancelled by finish_waiter: the waiter was finished
    // another way, and the wait ends without aborting it.
    waiter->timer->async_wait([abort](boost::system::error_code ec) {
      if (!ec) abort(asio::error::timed_out);
    });
    if (slot.is_connected()) {
      // Any cancellation type (terminal, partial or total) aborts the wait with operation_aborted.
      slot.assign([abort](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) abort(asio::error::operation_aborted);
      });
    }
    bool granted = false;
    {
      std::lock_guard lock(shared->mu);
      if (waiter->done) return;  // timed out or cancelled already: finished by abort
      // A place is taken here only when nobody is queued, so a newcomer never overtakes earlier
      // waiters even when a place has just come free.
      if (shared->waiters.empty() && try_take(*waiter, shared->idle, shared->in_use, max_total)) {
        waiter->done = true;
        granted = true;
      } else {
        shared->waiters.push_back(waiter);
      }
    }
    // Finished outside the lock; the completion is posted, not run inline.
    if (granted) finish_waiter(waiter, {});
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      std::move(initiation), asio::use_awaitable);
}

// Returns with a place of the pool taken, and the connection that fills it, opening a new one when
// the place came without one.
Task<ConnectionPtr> SqlPool::acquire() {
  auto self = shared_from_this();
  auto executor = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>();
  waiter->executor = executor;
  bool taken = false;
  {
    std::lock_guard lock(shared_->mu);
    // A new acquire ends a dispose: connections given back from now on may be kept idle again.
    shared_->disposing = false;
    // The same rule as in wait_for_slot: the fast path is taken only when nobody is waiting.
    taken = shared_->waiters.empty() && try_take(*waiter, shared_->idle, shared_->in_use, settings_.max_total);
  }
  if (!taken) {
    // Bound to the caller's executor, so the time-out fires where the caller resumes.
    waiter->timer = std::make_shared<asio::steady_timer>(executor);
    std::exception_ptr error;
    try {
      co_await wait_for_slot(waiter);
    } catch (const boost::system::system_error& e) {
      // Only a time-out becomes SqlError; a cancellation (operation_aborted) goes on as it is.
      if (e.code() != asio::error::timed_out) throw;
      // The message names the configured time-out and max_total, then appends the pool's
      // exhausted_hint; "08000" is the SQLSTATE class of connection exceptions.
      std::string message = "Timed out after " + internal::py_float_repr(settings_.timeout) +
                            " s waiting for a connection of the pool (at most " +
                            std::to_string(settings_.max_total) + " connections)";
      message += settings_.exhausted_hint;
      error = std::make_exception_ptr(SqlError(message, "08000"));
    }
    if (error) std::rethrow_exception(error);
  }
  // The place is ours: the connection handed over, or a new one in it (the place is
  // freed when connecting fails).
  if (waiter->connection) co_return std::move(waiter->connection);
  std::exception_ptr connect_error;
  ConnectionPtr c;
  try {
    // Opened with the place already counted, so concurrent acquires can never open more than
    // max_total connections between them.
    c = co_await connect();
  } catch (...) {
    connect_error = std::current_exception();
  }
  if (connect_error) {
    // Gives up the place: in_use drops, or the place passes to the next waiter, which then opens
    // its own connection.
    release(nullptr);
    std::rethrow_exception(connect_error);
  }
  co_return c;
}

// Takes back one place, with its connection or with none; a broken connection is closed first,
// outside the lock, and from then on only the place goes on.
void SqlPool::release(ConnectionPtr connection) {
  if (connection && connection->broken()) {
    connection->close();
    connection.reset();
  }
  std::shared_ptr<Waiter> next;
  ConnectionPtr to_close;
  {
    std::lock_guard lock(shared_->mu);
    while (!shared_->waiters.empty()) {
      auto w = std::move(shared_->waiters.front());
      shared_->waiters.pop_front();
      // A waiter that was already finished is dropped from the list.
      if (w->done) continue;
      w->done = true;
      // The waiter receives the connection, or null, which makes it connect itself; in_use does
      // not change because the place moves with it.
      w->connection = std::move(connection);  // the place passes on with the connection
      next = std::move(w);
      break;
    }
    if (!next) {
      // Nobody waiting: the place is freed.
      --shared_->in_use;
      if (connection) {
        // Kept only below max_idle and outside a dispose. Example: max_idle 10 with 10 already
        // idle: the connection is closed.
        if (!shared_->disposing && static_cast<int>(shared_->idle.size()) < settings_.max_idle) {
          shared_->idle.push_back(std::move(connection));
        } else {
          to_close = std::move(connection);
        }
      }
    }
  }
  // Closed outside the lock, since close may block for a goodbye message.
  if (to_close) to_close->close();
  if (next) finish_waiter(next, {});
}

// The idle connections are swapped out under the lock and closed outside it; connections lent out
// stay open until they are given back.
void SqlPool::dispose() {
  std::deque<ConnectionPtr> idle;
  {
    std::lock_guard lock(shared_->mu);
    shared_->disposing = true;
    idle.swap(shared_->idle);
  }
  for (auto& c : idle) c->close();
}

// ---- engine -------------------------------------------------------------------------

namespace {

// The driver names a URL may carry for each dialect, checked by create; "mariadb" shares the mysql
// set, and any other dialect gets the empty set, so every driver name is refused for it.
const std::set<std::string>& drivers_of(std::string_view dialect) {
  static const std::set<std::string> postgresql = {"asyncpg", "psycopg", "psycopg2", "psycopg2cffi", "pg8000",
                                                   "psycopg_async"};
  static const std::set<std::string> mysql = {"aiomysql",  "asyncmy",         "pymysql",         "mysqldb",
                                              "mysqlconnector", "mariadbconnector", "cymysql"};
  static const std::set<std::string> sqlite = {"aiosqlite", "pysqlite"};
  static const std::set<std::string> none;
  if (dialect == "postgresql") return postgresql;
  if (dialect == "mysql" || dialect == "mariadb") return mysql;
  if (dialect == "sqlite") return sqlite;
  return none;
}

// Missing or null gives `fallback`; a non-boolean number greater than zero is returned as a
// double; anything else, including 0, negatives and strings, raises ValueError quoting the value.
// Example: 2 gives 2.0, 0 raises.
double seconds_option(const json::object& kwargs, std::string_view name, double fallback) {
  const json::value* v = kwargs.if_contains(name);
  if (v == nullptr || v->is_null()) return fallback;
  if (v->is_number() && !v->is_bool()) {
    double d = v->to_number<double>();
    if (d > 0) return d;
  }
  throw tavlo_core::ValueError(std::string(name) + " must be a positive number of seconds, got " +
                               internal::py_repr(*v));
}

}  // namespace

std::shared_ptr<SqlEngine> SqlEngine::create(std::string_view url, EngineOptions options) {
  return create(SqlUrl::parse(url), std::move(options));
}

std::shared_ptr<SqlEngine> SqlEngine::create(SqlUrl url, EngineOptions options) {
  Dialect dialect;
  if (url.dialect == "postgresql") {
    dialect = Dialect::POSTGRESQL;
  } else if (url.dialect == "mysql" || url.dialect == "mariadb") {
    dialect = Dialect::MYSQL;
  } else if (url.dialect == "sqlite") {
    dialect = Dialect::SQLITE;
  } else {
    throw SqlError("Can't load the SQL dialect '" + url.dialect + "'");
  }
  // The driver is optional; one given must belong to the dialect. Example: "postgresql+asyncpg"
  // passes, "sqlite+asyncpg" raises.
  if (url.driver && !drivers_of(url.dialect).contains(*url.driver)) {
    throw SqlError("Can't load the SQL driver '" + url.scheme() + "'");
  }
  std::vector<std::string> unknown;
  // Only the three time-out names are accepted; every unknown name is collected, quoted, and
  // reported together in one TypeError.
  for (const auto& [key, value] : options.kwargs) {
    if (key != "pool_timeout" && key != "connect_timeout" && key != "command_timeout") {
      unknown.push_back("'" + std::string(key) + "'");
    }
  }
  if (!unknown.empty()) {
    std::string names;
    for (std::size_t i = 0; i < unknown.size(); ++i) names += (i ? ", " : "") + unknown[i];
    throw tavlo_core::TypeError("Invalid argument(s) " + names +
                                " sent to SqlEngine::create, using configuration for the " + url.dialect +
                                " dialect. Please check that the keyword arguments are appropriate for this "
                                "combination of components.");
  }
  return std::shared_ptr<SqlEngine>(new SqlEngine(std::move(url), dialect, std::move(options)));
}

SqlEngine::SqlEngine(SqlUrl url, Dialect dialect, EngineOptions options) : url_(std::move(url)), dialect_(dialect) {
  SqlPool::Settings settings;
  settings.timeout = seconds_option(options.kwargs, "pool_timeout", 30.0);
  settings.connect.connect_timeout = seconds_option(options.kwargs, "connect_timeout", 10.0);
  settings.connect.command_timeout = seconds_option(options.kwargs, "command_timeout", 60.0);
  // An in-memory SQLite database gets one pool of one connection and no writer pool, since every
  // session must share that one connection.
  if (dialect_ == Dialect::SQLITE && detail::sqlite_in_memory(url_)) {
    // One shared connection: the in-memory database lives as long as it does.
    settings.max_idle = 1;
    settings.max_total = 1;
    settings.exhausted_hint = "; the database has one shared connection: commit or close the session that holds it";
  } else {
    // Defaults: 5 for SQLite, 10 otherwise, at least 1; overflow defaults to 10, at least 0.
    // Example: pool_size 5 with no max_overflow gives max_idle 5 and max_total 15.
    const int size = std::max(1, options.pool_size.value_or(dialect_ == Dialect::SQLITE ? 5 : 10));
    const int overflow = std::max(0, options.max_overflow.value_or(10));
    settings.max_idle = size;
    settings.max_total = size + overflow;
    // A read-only SQLite file gets no writer pool: nothing on it can write.
    if (dialect_ == Dialect::SQLITE && !detail::sqlite_read_only(url_)) {
      // SQLite has one writer: transactions take turns on one connection (and readers
      // read on the others, alongside it, in WAL mode).
      SqlPool::Settings writer = settings;
      writer.max_idle = 1;
      writer.max_total = 1;
      writer.exhausted_hint = "; the database has one writer: commit or close the session that writes";
      writer_pool_ = std::make_shared<SqlPool>(url_, dialect_, writer);
    }
  }
  pool_ = std::make_shared<SqlPool>(url_, dialect_, settings);
}

SqlEngine::~SqlEngine() = default;

std::string SqlEngine::text() const { return "SqlEngine(" + url_.render_masked() + ")"; }

// Both pools together. Example: a writable SQLite file with the defaults: 15 + 1 = 16.
int SqlEngine::max_connections() const {
  return pool_->settings().max_total + (writer_pool_ ? writer_pool_->settings().max_total : 0);
}

std::shared_ptr<SqlSession> SqlEngine::session() { return std::make_shared<SqlSession>(shared_from_this()); }

// Disposes both pools; connections held by sessions stay open until they are given back.
Task<void> SqlEngine::dispose() {
  pool_->dispose();
  if (writer_pool_) writer_pool_->dispose();
  co_return;
}

// Runs the statements in one write transaction on a session of its own; the session is closed
// whether the statements succeeded or not, and the first error is raised after that.
Task<void> SqlEngine::run_in_transaction(std::vector<std::string> statements) {
  auto self = shared_from_this();
  auto s = session();
  std::exception_ptr error;
  try {
    co_await s->begin(true);
    for (auto& sql : statements) {
      SqlText text{std::move(sql)};
      co_await s->execute(std::move(text));
    }
    co_await s->commit();
  } catch (...) {
    error = std::current_exception();
  }
  // Clears a pending cancellation so that close's own awaits can still run; without this they
  // would be cancelled as well.
  if (tavlo_core::is_cancellation(error)) co_await asio::this_coro::reset_cancellation_state();
  co_await s->close();
  if (error) std::rethrow_exception(error);
}

namespace {

std::string lower(std::string s) {
  // Through unsigned char, because std::tolower is undefined for negative char values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Null gives the empty string; numbers and other values go through py_str.
std::string text_of(const SqlValue& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_null()) return {};
  return internal::py_str(v);
}

// The strings "YES", "t" and "1" count as true; every other string, a double or a null counts as
// false.
bool truthy(const SqlValue& v) {
  if (v.is_bool()) return v.get_bool();
  if (v.is_int64()) return v.get_int64() != 0;
  if (v.is_uint64()) return v.get_uint64() != 0;
  if (v.is_string()) return v.get_string() == "YES" || v.get_string() == "t" || v.get_string() == "1";
  return false;
}

}  // namespace

// Reads a table's columns and primary key from the catalog, on a session of its own. Catalog
// queries go through execute, so they run in a transaction that close rolls back. Returns nullopt
// when no column is found.
Task<std::optional<TableDesc>> SqlEngine::reflect_table(std::string table_name) {
  auto self = shared_from_this();
  auto s = session();
  TableDesc table;
  table.name = table_name;
  table.dialect = dialect_;
  std::exception_ptr error;
  try {
    json::object params{{"t", table_name}};
    // PostgreSQL: only the current schema; each row carries the name, the formatted type,
    // nullability and the base type's name, which decides whether the column is JSON.
    if (dialect_ == Dialect::POSTGRESQL) {
      SqlText columns = text_statement(
          "SELECT a.attname, format_type(a.atttypid, a.atttypmod), NOT a.attnotnull, t.typname "
          "FROM pg_catalog.pg_attribute a JOIN pg_catalog.pg_class c ON c.oid = a.attrelid "
          "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
          "JOIN pg_catalog.pg_type t ON t.oid = a.atttypid "
          "WHERE c.relname = :t AND n.nspname = current_schema() AND c.relkind IN ('r', 'p', 'v', 'm', 'f') "
          "AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
          params, dialect_);
      SqlResult rows = co_await s->execute(std::move(columns));
      for (auto& row : rows.rows) {
        ColumnDesc c;
        c.name = text_of(row[0]);
        c.type = text_of(row[1]);
        c.nullable = truthy(row[2]);
        const std::string udt = text_of(row[3]);
        c.json = udt == "json" || udt == "jsonb";
        table.columns.push_back(std::move(c));
      }
      // Ordered by each column's position in the index's key array, so a composite key keeps its
      // declared order.
      SqlText key = text_statement(
          "SELECT a.attname FROM pg_catalog.pg_index i JOIN pg_catalog.pg_class c ON c.oid = i.indrelid "
          "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
          "JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum = ANY(i.indkey) "
          "WHERE i.indisprimary AND c.relname = :t AND n.nspname = current_schema() "
          "ORDER BY array_position(i.indkey::int2[], a.attnum)",
          params, dialect_);
      SqlResult keys = co_await s->execute(std::move(key));
      for (auto& row : keys.rows) table.primary_key.push_back(text_of(row[0]));
    } else if (dialect_ == Dialect::MYSQL) {
      // MySQL and MariaDB: COLUMN_TYPE (the full type) is reported as the column's type; DATA_TYPE
      // only decides JSON.
      SqlText columns = text_statement(
          "SELECT COLUMN_NAME, DATA_TYPE, IS_NULLABLE, COLUMN_TYPE FROM information_schema.COLUMNS "
          "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = :t ORDER BY ORDINAL_POSITION",
          params, dialect_);
      SqlResult rows = co_await s->execute(std::move(columns));
      SqlText checks = text_statement(
          "SELECT CHECK_CLAUSE FROM information_schema.CHECK_CONSTRAINTS "
          "WHERE CONSTRAINT_SCHEMA = DATABASE() AND TABLE_NAME = :t",
          params, dialect_);
      SqlResult clauses = co_await s->execute(std::move(checks));
      std::set<std::string> json_checked;
      for (auto& row : clauses.rows) {
        // MariaDB's JSON type: LONGTEXT with CHECK (json_valid(`name`)).
        const std::string clause = text_of(row[0]);
        const std::string l = lower(clause);
        // The prefix is matched lower-cased, the name is cut from the clause as written. Example:
        // "json_valid(`doc`)" has 17 characters: 12 of prefix, 2 of suffix, so the name is
        // substr(12, 3) = "doc"; the size check keeps the length from going negative.
        if (l.rfind("json_valid(`", 0) == 0 && clause.size() >= 14 && clause.substr(clause.size() - 2) == "`)") {
          std::string name = clause.substr(12, clause.size() - 14);
          std::string unquoted;
          // A doubled backtick inside the quoted name stands for one. Example: "a``b" becomes
          // "a`b".
          for (std::size_t i = 0; i < name.size(); ++i) {
            unquoted.push_back(name[i]);
            if (name[i] == '`' && i + 1 < name.size() && name[i + 1] == '`') ++i;
          }
          json_checked.insert(unquoted);
        }
      }
      for (auto& row : rows.rows) {
        ColumnDesc c;
        c.name = text_of(row[0]);
        c.type = text_of(row[3]);
        c.nullable = truthy(row[2]);
        const std::string data_type = lower(text_of(row[1]));
        // A longtext column counts as JSON only when a json_valid check names it; its type is then
        // reported as "json".
        c.json = data_type == "json" || (data_type == "longtext" && json_checked.contains(c.name));
        if (c.json) c.type = "json";
        table.columns.push_back(std::move(c));
      }
      SqlText key = text_statement(
          "SELECT COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = DATABASE() "
          "AND TABLE_NAME = :t AND CONSTRAINT_NAME = 'PRIMARY' ORDER BY ORDINAL_POSITION",
          params, dialect_);
      SqlResult keys = co_await s->execute(std::move(key));
      for (auto& row : keys.rows) table.primary_key.push_back(text_of(row[0]));
    } else {
      SqlText columns = text_statement(
          "SELECT name, type, \"notnull\", pk FROM pragma_table_info(:t) ORDER BY cid", params, dialect_);
      SqlResult rows = co_await s->execute(std::move(columns));
      std::vector<std::pair<std::int64_t, std::string>> keys;
      for (auto& row : rows.rows) {
        ColumnDesc c;
        c.name = text_of(row[0]);
        c.type = text_of(row[1]);
        c.nullable = !truthy(row[2]);
        const std::string t = lower(c.type);
        c.json = t == "json" || t == "jsonb";
        const std::int64_t pk = row[3].is_int64() ? row[3].get_int64() : 0;
        if (pk > 0) keys.emplace_back(pk, c.name);
        table.columns.push_back(std::move(c));
      }
      // Sorted by key position. Example: (2, "b"), (1, "a") gives the key a, b.
      std::sort(keys.begin(), keys.end());
      for (auto& [index, name] : keys) table.primary_key.push_back(name);
    }
  } catch (...) {
    error = std::current_exception();
  }
  if (tavlo_core::is_cancellation(error)) co_await asio::this_coro::reset_cancellation_state();
  co_await s->close();
  if (error) std::rethrow_exception(error);
  if (table.columns.empty()) co_return std::nullopt;
  co_return std::move(table);
}

// ---- session --------------------------------------------------------------------------

struct SqlSession::State {
  // Only in_transaction() reads under this mutex from outside a call; every other field is touched
  // under `calls`.
  mutable std::mutex mu;  // guards in_transaction for readers outside a call
  // Each public call holds this lock for its whole run, so one session's calls use the connection
  // one at a time.
  tavlo_core::AsyncMutex calls;
  ConnectionPtr connection;
  // Tells give_back and release which pool the connection goes back to.
  bool writer = false;  // the connection came from the engine's write_pool()
  bool in_transaction = false;
  // A caller's SQL ran on the connection: its session is reset before it goes back.
  bool reset_session = false;
};

SqlSession::SqlSession(std::shared_ptr<SqlEngine> engine)
    : engine_(std::move(engine)), state_(std::make_shared<State>()) {}

// Closing here is synchronous: there is no ROLLBACK and no reset, so a connection with an open
// transaction or a changed session is marked broken, and the pool closes it.
SqlSession::~SqlSession() {
  // A session dropped without close: the connection cannot be reused mid-transaction,
  // nor with a session a caller's SQL may have changed (resetting it takes a call).
  if (state_->connection) {
    if (state_->in_transaction || state_->reset_session) state_->connection->mark_broken();
    give_back();
  }
}

bool SqlSession::in_transaction() const {
  std::lock_guard lock(state_->mu);
  return state_->in_transaction;
}

// Does nothing while a connection is held. Otherwise it loops: each connection whose
// finish_pending fails is marked broken and released (closed, its place freed) and another is
// acquired; one whose finish_pending raised ends the loop by rethrowing after the release.
Task<void> SqlSession::ensure_connection(bool write) {
  if (state_->connection) co_return;
  state_->writer = write;
  SqlPool& pool = write ? engine_->write_pool() : engine_->pool();
  while (true) {
    ConnectionPtr connection = co_await pool.acquire();
    // What the connection's last user left running ends first; a connection where that
    // failed is closed, and another taken (a time-out or a cancellation is raised).
    std::exception_ptr error;
    bool usable = false;
    try {
      usable = co_await connection->finish_pending();
    } catch (...) {
      error = std::current_exception();
    }
    if (usable) {
      state_->connection = std::move(connection);
      co_return;
    }
    connection->mark_broken();
    pool.release(std::move(connection));
    if (error) std::rethrow_exception(error);
  }
}

namespace {
SqlText plain(std::string sql) { return SqlText{std::move(sql)}; }

// `write`: SQLite takes the write lock at once (a deferred transaction that reads first
// could not take it later once another connection has committed meanwhile).
std::string begin_sql(Dialect dialect, bool write) {
  switch (dialect) {
    case Dialect::POSTGRESQL: return "BEGIN";
    case Dialect::MYSQL: return "START TRANSACTION";
    // SQLite only: a write transaction begins IMMEDIATE; the other dialects ignore `write`.
    case Dialect::SQLITE: return write ? "BEGIN IMMEDIATE" : "BEGIN";
  }
  return "BEGIN";
}

// Awaits a call of the connection; a cancellation that left the connection mid-reply
// marks it broken, so that the pool never reuses it.
Task<SqlResult> guarded(detail::SqlConnection& c, Task<SqlResult> call) {
  // Only a cancellation touches the connection here; any other error is rethrown unchanged.
  std::exception_ptr error;
  try {
    co_return co_await std::move(call);
  } catch (...) {
    error = std::current_exception();
  }
  if (tavlo_core::is_cancellation(error)) c.mark_cancelled();
  std::rethrow_exception(error);
}

// Runs a statement on the connection (with plain statements before and after it in
// the same call).
Task<SqlResult> run(detail::SqlConnection& c, SqlText statement, std::optional<std::size_t> max_rows,
                    std::vector<std::string> before = {}, std::vector<std::string> after = {}) {
  return guarded(c, c.execute(std::move(statement), max_rows, std::move(before), std::move(after)));
}
}  // namespace

// Opens a transaction on the session's connection unless one is open. Where the engine has a
// writer pool, every transaction begins as a write one.
Task<void> SqlSession::ensure_transaction(bool write) {
  co_await ensure_connection(true);
  if (state_->in_transaction) co_return;
  // Cancelled already: no BEGIN is sent.
  auto cancellation = co_await asio::this_coro::cancellation_state;
  // Checked before anything is sent, so a caller cancelled already sends no BEGIN.
  if (cancellation.cancelled() != asio::cancellation_type::none) tavlo_core::throw_cancelled();
  std::exception_ptr error;
  try {
    co_await run(*state_->connection, plain(begin_sql(dialect(), write || engine_->has_writer())), std::nullopt);
  } catch (...) {
    error = std::current_exception();
  }
  // A BEGIN cancelled on its way, on a connection that is still usable, has run all the
  // same: the transaction is open, and is rolled back when the session is closed.
  if (!error || (tavlo_core::is_cancellation(error) && !state_->connection->broken())) {
    std::lock_guard lock(state_->mu);
    state_->in_transaction = true;
  }
  if (error) std::rethrow_exception(error);
}

// Ends the session's hold on its connection: rolls back when asked and a transaction is open,
// resets the session when a caller's SQL ran on it, then gives the connection back. Of the
// ROLLBACK's errors only a cancellation is raised; any other failure marks the connection broken.
Task<void> SqlSession::release(bool rollback) {
  if (!state_->connection) co_return;
  std::exception_ptr error;
  // A transaction the connection knows to have ended (a COMMIT that ran to its end for
  // a caller cancelled meanwhile) needs no ROLLBACK, which SQLite would refuse.
  const bool open = state_->connection->transaction_open().value_or(true);
  // A broken connection gets no ROLLBACK: the pool closes it anyway.
  if (state_->in_transaction && open && rollback && !state_->connection->broken()) {
    try {
      co_await run(*state_->connection, plain("ROLLBACK"), std::nullopt);
    } catch (...) {
      error = std::current_exception();
      state_->connection->mark_broken();
    }
  }
  {
    std::lock_guard lock(state_->mu);
    state_->in_transaction = false;
  }
  if (state_->reset_session) {
    state_->reset_session = false;
    if (!state_->connection->broken()) {
      // Where the client can, the reset runs while the caller goes on, and the connection
      // goes back to the pool when it has ended (its place stays taken until then).
      std::shared_ptr<SqlPool> pool = (state_->writer ? engine_->write_pool() : engine_->pool()).shared_from_this();
      detail::SqlConnection::Handoff then = [pool](ConnectionPtr c) { pool->release(std::move(c)); };
      // On true the connection has already left state_ (it was taken through the reference), so
      // give_back is not called; its place is freed only when the reset ends.
      if (state_->connection->reset_session_detached(state_->connection, std::move(then))) {
        if (error && tavlo_core::is_cancellation(error)) std::rethrow_exception(error);
        co_return;
      }
      co_await state_->connection->reset_session();
    }
  }
  give_back();
  if (error && tavlo_core::is_cancellation(error)) std::rethrow_exception(error);
}

// Moving the connection out leaves the session without one, so its next call acquires a new one.
void SqlSession::give_back() {
  state_->reset_session = false;
  SqlPool& pool = state_->writer ? engine_->write_pool() : engine_->pool();
  pool.release(std::move(state_->connection));
}

// Always uses a write connection; outside a transaction the BEGIN is sent before the statement in
// the same call. Example: on a new session the call carries "BEGIN" and then the statement.
Task<SqlResult> SqlSession::execute(SqlText statement, std::optional<std::size_t> max_rows) {
  auto self = shared_from_this();
  auto guard = co_await state_->calls.lock();
  co_await ensure_connection(true);
  std::vector<std::string> before;
  if (!state_->in_transaction) {
    // Cancelled already: no BEGIN is sent (one sent is rolled back when the session closes).
    auto cancellation = co_await asio::this_coro::cancellation_state;
    if (cancellation.cancelled() != asio::cancellation_type::none) tavlo_core::throw_cancelled();
    // The transaction begins with this statement, in the same call.
    before.push_back(begin_sql(dialect(), engine_->has_writer()));
    std::lock_guard lock(state_->mu);
    // Set before the call is made, so a failure of the statement still leaves the transaction to
    // be rolled back when the session closes.
    state_->in_transaction = true;
  }
  co_return co_await run(*state_->connection, std::move(statement), max_rows, std::move(before));
}

// Inside a transaction the transaction's connection is used. Otherwise a read connection is taken
// for this one statement, with no transaction begun, and given back right after it without a
// ROLLBACK.
Task<SqlResult> SqlSession::read(SqlText statement) {
  auto self = shared_from_this();
  auto guard = co_await state_->calls.lock();
  if (state_->in_transaction) co_return co_await run(*state_->connection, std::move(statement), std::nullopt);
  co_await ensure_connection(false);
  std::exception_ptr error;
  SqlResult result;
  try {
    result = co_await run(*state_->connection, std::move(statement), std::nullopt);
  } catch (...) {
    error = std::current_exception();
  }
  // Cleared so that release can still run its awaits after a cancelled read.
  if (tavlo_core::is_cancellation(error)) co_await asio::this_coro::reset_cancellation_state();
  co_await release(false);
  if (error) std::rethrow_exception(error);
  co_return std::move(result);
}

Task<SqlResult> SqlSession::execute(const SqlExpr& statement) {
  SqlText text = render(statement, dialect());
  return execute(std::move(text), std::nullopt);
}

Task<void> SqlSession::execute_many(std::string sql, std::vector<std::vector<SqlValue>> param_sets) {
  auto self = shared_from_this();
  auto guard = co_await state_->calls.lock();
  // No parameter sets: no connection is taken and no transaction begun.
  if (param_sets.empty()) co_return;
  co_await ensure_transaction(true);
  std::exception_ptr error;
  try {
    co_await state_->connection->execute_many(std::move(sql), std::move(param_sets));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    // Only a cancellation touches the connection; after any other error the transaction stays open
    // for the caller to commit or roll back.
    if (tavlo_core::is_cancellation(error)) state_->connection->mark_cancelled();
    std::rethrow_exception(error);
  }
}

Task<void> SqlSession::execute_many(std::string sql, std::size_t count, RowSource rows) {
  auto self = shared_from_this();
  auto guard = co_await state_->calls.lock();
  // A count of zero makes no call, just as an empty set list does.
  if (count == 0) co_return;
  co_await ensure_transaction(true);
  std::exception_ptr error;
  try {
    co_await state_->connection->execute_many(std::move(sql), count, std::move(rows));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    if (tavlo_core::is_cancellation(error)) state_->connection->mark_cancelled();
    std::rethrow_exception(error);
  }
}

// Inside a transaction the transaction's connection is used, and ensure_connection returns at
// once; otherwise a read connection is taken for this call alone and released after it.
Task<SqlResult> SqlSession::execute_read_only(SqlText statement, std::optional<std::size_t> max_rows) {
  auto self = shared_from_this();
  auto guard = co_await state_->calls.lock();
  const bool open = state_->in_transaction;
  co_await ensure_connection(open);
  detail::SqlConnection& c = *state_->connection;
  std::exception_ptr error;
  std::optional<SqlResult> result;
  // What the statement may change outside the transaction (session settings, session
  // locks) is undone before the connection goes back to the pool, unless the call itself
  // undid it; what the client can tell apart beforehand is refused.
  if (open || !c.read_only_call_resets_session()) state_->reset_session = true;
  c.guard_session(true);
  // A failure of the client's set-up or clean-up marks the connection broken (never
  // reused half read-only).
  try {
    result.emplace(co_await guarded(c, c.execute_read_only(std::move(statement), max_rows, open)));
  } catch (...) {
    error = std::current_exception();
  }
  // Lifted whether the call succeeded or failed, before the connection can be reused.
  c.guard_session(false);
  if (tavlo_core::is_cancellation(error)) {
    co_await asio::this_coro::reset_cancellation_state();
    c.mark_cancelled();
  }
  if (!open) {
    // The connection was taken for this call alone.
    co_await release(false);
  } else if (c.broken()) {
    {
      std::lock_guard lock(state_->mu);
      state_->in_transaction = false;
    }
    give_back();
  }
  if (error) std::rethrow_exception(error);
  // `result` is set whenever no error was stored.
  co_return std::move(*result);
}

Task<void> SqlSession::begin(bool write) {
  auto self = shared_from_this();
  auto guard = co_await state_->calls.lock();
  co_await ensure_transaction(write);
}

// Without a connection there is nothing to commit. A failed COMMIT releases the connection with a
// rollback (skipped when the client reports the transaction ended) and raises the COMMIT's error.
Task<void> SqlSession::commit() {
  auto self = shared_from_this();
  auto guard = co_await state_->calls.lock();
  if (!state_->connection) co_return;
  if (state_->in_transaction) {
    std::exception_ptr error;
    try {
      co_await run(*state_->connection, plain("COMMIT"), std::nullopt);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      if (tavlo_core::is_cancellation(error)) co_await asio::this_coro::reset_cancellation_state();
      co_await release(true);
      std::rethrow_exception(error);
    }
  }
  {
    std::lock_guard lock(state_->mu);
    // Cleared before release, so release sends no ROLLBACK; it still resets the session where a
    // caller's SQL ran.
    state_->in_transaction = false;
  }
  co_await release(false);
}

Task<void> SqlSession::rollback() {
  auto self = shared_from_this();
  auto guard = co_await state_->calls.lock();
  co_await release(true);
}

// The same as rollback: the session stays usable afterwards, and its next call acquires a
// connection anew.
Task<void> SqlSession::close() {
  auto self = shared_from_this();
  auto guard = co_await state_->calls.lock();
  co_await release(true);
}

}  // namespace tavlo_datastore::net::sql
