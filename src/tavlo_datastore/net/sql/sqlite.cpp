// The SQLite client of the SQL layer: libsqlite3, each connection on a thread of its own.
// A file database gets WAL journaling and a busy time-out (which the switch to WAL
// waits within as well); the in-memory database is one connection that the engine's
// pool shares.

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iterator>
#include <string>
#include <thread>

#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/net/sql/blocking_internal.hpp"

namespace tavlo_datastore::net::sql::detail {

namespace json = boost::json;

std::string sqlite_path(const SqlUrl& url) {
  // sqlite:///relative.db, sqlite:////absolute.db, sqlite:// and sqlite:///:memory:.
  return url.database.value_or("");
}

bool sqlite_in_memory(const SqlUrl& url) {
  const std::string path = sqlite_path(url);
  return path.empty() || path == ":memory:" || url.option("mode") == std::optional<std::string>("memory");
}

namespace {

class SqliteConnection final : public BlockingConnection {
 public:
  SqliteConnection() = default;
  ~SqliteConnection() override { close(); }

  // Opens the database (on the connection's thread).
  void open(const SqlUrl& url, ConnectSettings settings);

  using BlockingConnection::execute_many;
  // The sets are made on the connection's thread, each just before it is bound (and
  // dropped after).
  Task<void> execute_many(std::string sql, std::size_t count, SqlSession::RowSource rows) override {
    auto job = [this, sql = std::move(sql), count, rows = std::move(rows)]() {
      Statement stmt(*this, sql);
      for (std::size_t i = 0; i < count; ++i) run_set(stmt.get(), rows(i));
    };
    co_await on_own_thread(std::move(job));
  }

  std::optional<bool> transaction_open() const noexcept override {
    if (db_ == nullptr) return std::nullopt;
    return sqlite3_get_autocommit(db_) == 0;
  }

  void close() noexcept override {
    if (db_ != nullptr) {
      sqlite3_close_v2(db_);
      db_ = nullptr;
    }
  }

  // query_only for the length of the statement, inside a transaction as outside one.
  Task<SqlResult> execute_read_only(SqlText statement, std::optional<std::size_t> max_rows,
                                    bool in_transaction) override {
    (void)in_transaction;
    std::vector<std::string> before{"PRAGMA query_only = 1"};
    std::vector<std::string> after{"PRAGMA query_only = 0"};
    return execute(std::move(statement), max_rows, std::move(before), std::move(after));
  }
  bool read_only_call_resets_session() const noexcept override { return true; }

  void guard_session(bool on) noexcept override { guarded_.store(on, std::memory_order_relaxed); }
  // Nothing to undo: a guarded statement cannot change the connection (see authorize),
  // and query_only is switched off by the statement after it.
  Task<void> reset_session() override { co_return; }

 protected:
  SqlResult execute_blocking(const SqlText& statement, std::optional<std::size_t> max_rows) override {
    Statement stmt(*this, statement.sql);
    bind(stmt.get(), statement.params);
    SqlResult result;
    const int n = sqlite3_column_count(stmt.get());
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt.get(), i);
      result.columns.emplace_back(name != nullptr ? name : "");
    }
    while (true) {
      if (max_rows && result.rows.size() >= *max_rows) {
        // One more step tells whether rows were left unread.
        if (step(stmt.get()) == SQLITE_ROW) result.truncated = true;
        break;
      }
      if (step(stmt.get()) != SQLITE_ROW) break;
      std::vector<SqlValue> row;
      row.reserve(static_cast<std::size_t>(n));
      for (int i = 0; i < n; ++i) row.push_back(column(stmt.get(), i));
      result.rows.push_back(std::move(row));
    }
    result.affected = sqlite3_changes64(db_);
    return result;
  }

  void execute_many_blocking(const std::string& sql, const std::vector<std::vector<SqlValue>>& sets) override {
    Statement stmt(*this, sql);
    for (const auto& params : sets) run_set(stmt.get(), params);
  }

 private:
  class Statement {
   public:
    Statement(SqliteConnection& c, const std::string& sql) {
      const char* tail = nullptr;
      int rc = sqlite3_prepare_v2(c.db_, sql.c_str(), static_cast<int>(sql.size()), &stmt_, &tail);
      if (rc != SQLITE_OK) c.fail(rc);
      if (stmt_ == nullptr) throw SqlError("The SQL text holds no statement");
      // Only one statement: whatever follows must be blanks, separators or comments.
      while (tail != nullptr && *tail != '\0') {
        sqlite3_stmt* next = nullptr;
        const char* rest = nullptr;
        rc = sqlite3_prepare_v2(c.db_, tail, -1, &next, &rest);
        if (next != nullptr) {
          sqlite3_finalize(next);
          sqlite3_finalize(stmt_);
          stmt_ = nullptr;
          throw SqlError("You can only execute one statement at a time.");
        }
        if (rc != SQLITE_OK || rest == tail) break;
        tail = rest;
      }
    }
    ~Statement() {
      if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    }
    sqlite3_stmt* get() const { return stmt_; }

   private:
    sqlite3_stmt* stmt_ = nullptr;
  };

  // Runs the prepared statement once with `params`.
  void run_set(sqlite3_stmt* stmt, const std::vector<SqlValue>& params) {
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    bind(stmt, params);
    while (step(stmt) == SQLITE_ROW) {
    }
  }

  [[noreturn]] void fail(int rc) {
    const int extended = sqlite3_extended_errcode(db_);
    std::string message = sqlite3_errmsg(db_);
    // SQLSTATE-like classes for the errors callers tell apart.
    std::string state;
    if ((extended & 0xff) == SQLITE_CONSTRAINT) state = "23000";
    const bool duplicate_key = extended == SQLITE_CONSTRAINT_PRIMARYKEY || extended == SQLITE_CONSTRAINT_UNIQUE;
    if (rc == SQLITE_NOMEM || rc == SQLITE_IOERR || rc == SQLITE_CANTOPEN || rc == SQLITE_CORRUPT) mark_broken();
    throw SqlError(message, state, duplicate_key);
  }

  int step(sqlite3_stmt* stmt) {
    const int rc = sqlite3_step(stmt);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail(rc);
    return rc;
  }

  void bind(sqlite3_stmt* stmt, const std::vector<SqlValue>& params) {
    const int expected = sqlite3_bind_parameter_count(stmt);
    if (expected != static_cast<int>(params.size())) {
      throw SqlError("Incorrect number of bindings supplied. The current statement uses " + std::to_string(expected) +
                     ", and there are " + std::to_string(params.size()) + " supplied.");
    }
    for (std::size_t k = 0; k < params.size(); ++k) {
      const int i = static_cast<int>(k) + 1;
      const SqlValue& v = params[k];
      int rc = SQLITE_OK;
      switch (v.kind()) {
        case json::kind::null: rc = sqlite3_bind_null(stmt, i); break;
        case json::kind::bool_: rc = sqlite3_bind_int64(stmt, i, v.get_bool() ? 1 : 0); break;
        case json::kind::int64: rc = sqlite3_bind_int64(stmt, i, v.get_int64()); break;
        case json::kind::uint64:
          if (v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
            rc = sqlite3_bind_int64(stmt, i, static_cast<sqlite3_int64>(v.get_uint64()));
          } else {
            rc = sqlite3_bind_double(stmt, i, static_cast<double>(v.get_uint64()));
          }
          break;
        case json::kind::double_: rc = sqlite3_bind_double(stmt, i, v.get_double()); break;
        case json::kind::string: {
          const auto& s = v.get_string();
          rc = sqlite3_bind_text64(stmt, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        }
        case json::kind::array:
        case json::kind::object: {
          std::string text = json_text(v);
          rc = sqlite3_bind_text64(stmt, i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
          break;
        }
      }
      if (rc != SQLITE_OK) fail(rc);
    }
  }

  static SqlValue column(sqlite3_stmt* stmt, int i) {
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER: return SqlValue(static_cast<std::int64_t>(sqlite3_column_int64(stmt, i)));
      case SQLITE_FLOAT: return SqlValue(sqlite3_column_double(stmt, i));
      case SQLITE_NULL: return SqlValue(nullptr);
      default: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        const int size = sqlite3_column_bytes(stmt, i);
        return SqlValue(std::string_view(text != nullptr ? text : "", static_cast<std::size_t>(size)));
      }
    }
  }

  // The authorizer (consulted while a statement is prepared): while guarded, refuses
  // what would change the connection itself, which query_only does not stop: a PRAGMA
  // that assigns a value (other than the ones that name a table or index to describe),
  // ATTACH and DETACH, and the statements that begin or end transactions (BEGIN, COMMIT,
  // ROLLBACK, SAVEPOINT, RELEASE), which would leave a transaction open on the connection
  // or end the session's own.
  static int authorize(void* self, int action, const char* name, const char* argument, const char*, const char*) {
    if (!static_cast<SqliteConnection*>(self)->guarded_.load(std::memory_order_relaxed)) return SQLITE_OK;
    if (action == SQLITE_ATTACH || action == SQLITE_DETACH || action == SQLITE_TRANSACTION ||
        action == SQLITE_SAVEPOINT) {
      return SQLITE_DENY;
    }
    if (action != SQLITE_PRAGMA || argument == nullptr || name == nullptr) return SQLITE_OK;
    static constexpr const char* DESCRIBING[] = {
        "table_info",       "table_xinfo",       "table_list",      "index_info", "index_xinfo", "index_list",
        "foreign_key_list", "foreign_key_check", "integrity_check", "quick_check",
        // The read-only switch the session sets around the statement itself.
        "query_only"};
    for (const char* allowed : DESCRIBING) {
      if (sqlite3_stricmp(name, allowed) == 0) return SQLITE_OK;
    }
    return SQLITE_DENY;
  }

  sqlite3* db_ = nullptr;
  std::atomic<bool> guarded_{false};
};

// Switches a file database to write-ahead logging (a file already in that mode stays
// as it is). SQLite does not call the busy handler for the switch: it holds the read
// lock when it asks for the write lock, so while another connection switches the same
// file (the first connection of another program opening one new file) or writes to it
// in rollback-journal mode, it answers SQLITE_BUSY at once. So the switch waits here as
// the busy handler would: tried again after short sleeps until the busy time-out has
// passed (one last try at its end); then it fails as before.
void switch_to_wal(sqlite3* db, std::chrono::milliseconds busy_timeout) {
  // The sleeps of SQLite's own busy handler, the last one repeated.
  static constexpr int DELAYS_MS[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  const auto deadline = std::chrono::steady_clock::now() + busy_timeout;
  for (std::size_t attempt = 0;; ++attempt) {
    char* error = nullptr;
    const int rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, &error);
    if (rc == SQLITE_OK) return;
    std::string message = error != nullptr ? error : "SQLite error";
    sqlite3_free(error);
    const int primary = rc & 0xff;
    const auto left = deadline - std::chrono::steady_clock::now();
    if ((primary != SQLITE_BUSY && primary != SQLITE_LOCKED) || left <= left.zero()) throw SqlError(message);
    const auto delay = std::chrono::milliseconds(DELAYS_MS[std::min(attempt, std::size(DELAYS_MS) - 1)]);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(delay, left));
  }
}

void SqliteConnection::open(const SqlUrl& url, ConnectSettings settings) {
  const bool memory = sqlite_in_memory(url);
  std::string path = memory ? std::string(":memory:") : sqlite_path(url);
  // No per-call locking inside SQLite: a connection serves one session at a time, and
  // a session makes one call at a time (see SqlSession).
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (url.option("uri") == std::optional<std::string>("true")) flags |= SQLITE_OPEN_URI;
  if (sqlite_read_only(url)) flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db_ != nullptr ? sqlite3_errmsg(db_) : "unable to open database file";
    close();
    throw SqlError(message, "08001");
  }
  double busy = settings.connect_timeout;
  if (auto timeout = url.option("timeout")) {
    try {
      busy = std::stod(*timeout);
    } catch (const std::exception&) {
      throw SqlError("The SQLite option timeout must be a number of seconds, got " + internal::py_repr(*timeout));
    }
  }
  const int busy_ms = static_cast<int>(std::lround(busy * 1000));
  sqlite3_busy_timeout(db_, busy_ms);
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_set_authorizer(db_, &SqliteConnection::authorize, this);
  // Write-ahead logging: readers (each on a connection of its own) read the last commit
  // while the one writer writes, and the writer never waits for them.
  if (!memory && !(flags & SQLITE_OPEN_READONLY)) switch_to_wal(db_, std::chrono::milliseconds(std::max(busy_ms, 0)));
}

}  // namespace

bool sqlite_read_only(const SqlUrl& url) { return url.option("mode") == std::optional<std::string>("ro"); }

Task<ConnectionPtr> connect_sqlite(SqlUrl url, ConnectSettings settings) {
  auto connection = std::make_unique<SqliteConnection>();
  SqliteConnection* c = connection.get();
  auto job = [c, url = std::move(url), settings]() { c->open(url, settings); };
  co_await c->on_own_thread(std::move(job));
  co_return connection;
}

}  // namespace tavlo_datastore::net::sql::detail
