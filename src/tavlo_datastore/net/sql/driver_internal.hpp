#pragma once
// The connection interface every client of the SQL layer implements, and the pool
// that hands connections to sessions. Internal to net/sql.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavlo_datastore/net/sql/sql.hpp"

namespace tavlo_datastore::net::sql::detail {

struct ConnectSettings {
  double connect_timeout = 10.0;  // seconds
  double command_timeout = 60.0;  // seconds one call may take (PostgreSQL)
};

// One open connection. Its calls are made one at a time (the session that holds it
// serialises them); a failure that leaves the connection unusable (a lost server, a
// cancelled call) marks it broken, and the pool then closes it instead of reusing it.
class SqlConnection {
 public:
  virtual ~SqlConnection() = default;
  // Runs one statement and reads its rows (at most `max_rows` when given; the result
  // is marked truncated when more were there), with the plain statements `before` it
  // and `after` it in the same call (one round trip, or one job on the connection's thread).
  // The `after` statements run whenever all of `before` did, also when the statement
  // failed; a failure of a `before` or `after` statement marks the connection broken.
  // Raises SqlError (the first failure), or SqlTimeoutError when the server did not
  // answer in time (the connection is then broken).
  virtual Task<SqlResult> execute(SqlText statement, std::optional<std::size_t> max_rows,
                                  std::vector<std::string> before = {}, std::vector<std::string> after = {}) = 0;
  // Runs one statement once per parameter set. Raises SqlError.
  virtual Task<void> execute_many(std::string sql, std::vector<std::vector<SqlValue>> param_sets) = 0;
  // The same with the sets made by `rows(i)` as they are sent (see
  // SqlSession::execute_many); by default all are made first.
  virtual Task<void> execute_many(std::string sql, std::size_t count, SqlSession::RowSource rows) {
    std::vector<std::vector<SqlValue>> sets;
    sets.reserve(count);
    for (std::size_t i = 0; i < count; ++i) sets.push_back(rows(i));
    co_await execute_many(std::move(sql), std::move(sets));
  }
  // Runs a caller's statement read-only as the server enforces it (see
  // SqlSession::execute_read_only), inside the open transaction (`in_transaction`), which
  // it leaves as it found it, or else on its own, in as few round trips as the client
  // can; a transaction it begins for the statement is ended before the connection is lent
  // again, by the call or by reset_session. Raises as execute does.
  virtual Task<SqlResult> execute_read_only(SqlText statement, std::optional<std::size_t> max_rows,
                                            bool in_transaction) = 0;
  // True when execute_read_only outside a transaction leaves the session as a new
  // connection has it (it undid in the same call what the statement may have changed, or
  // sent with the statement what undoes it, for finish_pending to confirm, or the
  // statement cannot change it), so that no reset_session is due after it.
  virtual bool read_only_call_resets_session() const noexcept { return false; }
  // Reads what the connection's last call left running on the server (a read-only call's
  // reset, whose answers the caller did not wait for), before anything else is sent on
  // it. False when that failed: the connection is then broken, and must not be used.
  // Raises (the connection broken) only the caller's cancellation and SqlTimeoutError,
  // when the server did not answer in time.
  virtual Task<bool> finish_pending() { co_return true; }
  // Closes the connection (quick, blocking at most for a goodbye message).
  virtual void close() noexcept = 0;
  // Whether a transaction is open, where the client tells without asking the server
  // (nullopt: it cannot). Asked between calls only.
  virtual std::optional<bool> transaction_open() const noexcept { return std::nullopt; }

  // Statements of a caller's own SQL may change the connection's session rather than
  // the database (session settings, session locks, prepared statements, attached
  // databases). While guarded, such a statement is refused where the client can tell
  // it apart (SQLite: a PRAGMA that assigns a value, ATTACH, DETACH, BEGIN, COMMIT,
  // SAVEPOINT and the like); set between calls only.
  virtual void guard_session(bool on) noexcept { (void)on; }
  // Brings the session back to the state a new connection has, after a caller's SQL ran
  // on it, with no transaction open. Never raises: a connection that cannot be reset is
  // marked broken, and the pool closes it instead of reusing it; a client that has no
  // way to reset does just that (the default).
  virtual Task<void> reset_session() {
    mark_broken();
    co_return;
  }
  // The same off the caller's path, where the client has a thread of its own to do it on:
  // takes `self` (which owns this connection), starts the reset there and returns true at
  // once; `then` receives `self` on that thread when the reset has ended (marked broken
  // when it failed) and may destroy it. Elsewhere (the default) returns false and leaves
  // `self` as it is: the caller awaits reset_session instead.
  using Handoff = std::function<void(std::unique_ptr<SqlConnection>)>;
  virtual bool reset_session_detached(std::unique_ptr<SqlConnection>& self, Handoff then) {
    (void)self;
    (void)then;
    return false;
  }

  bool broken() const noexcept { return broken_; }
  void mark_broken() noexcept { broken_ = true; }
  // After a call of the connection was cancelled: marks the connection broken when the
  // cancellation may have left it mid-reply.
  void mark_cancelled() noexcept {
    if (!calls_end_whole()) broken_ = true;
  }

 protected:
  // True when a cancelled call has still run to its end, leaving the connection between
  // two calls (a blocking client's: see BlockingConnection). Then a cancellation costs
  // the transaction at most (the session rolls it back), not the connection: SQLite's
  // in-memory database lives only as long as its one connection.
  virtual bool calls_end_whole() const noexcept { return false; }

 public:

 private:
  bool broken_ = false;
};

using ConnectionPtr = std::unique_ptr<SqlConnection>;

Task<ConnectionPtr> connect_postgresql(SqlUrl url, ConnectSettings settings);
Task<ConnectionPtr> connect_mysql(SqlUrl url, ConnectSettings settings);
Task<ConnectionPtr> connect_sqlite(SqlUrl url, ConnectSettings settings);

// SQLite's database path of a URL ("" or ":memory:" for the in-memory database).
std::string sqlite_path(const SqlUrl& url);
bool sqlite_in_memory(const SqlUrl& url);
// True when the URL opens the database read-only (mode=ro).
bool sqlite_read_only(const SqlUrl& url);

}  // namespace tavlo_datastore::net::sql::detail

namespace tavlo_datastore::net::sql {

// A bounded pool: at most `max_total` connections open at once, at most `max_idle`
// kept open while unused. Waiters are served in order; a wait longer than the pool
// time-out fails with SqlError.
class SqlPool : public std::enable_shared_from_this<SqlPool> {
 public:
  struct Settings {
    int max_idle = 10;
    int max_total = 20;
    double timeout = 30.0;  // seconds
    detail::ConnectSettings connect{};
    // Ends the message of a wait for a connection that timed out.
    std::string exhausted_hint{};
  };
  SqlPool(SqlUrl url, Dialect dialect, Settings settings);
  ~SqlPool();

  // A connection of the pool (an idle one, or a new one while below the bound).
  Task<detail::ConnectionPtr> acquire();
  // Gives a connection back (a broken one, or null, frees its place only).
  void release(detail::ConnectionPtr connection);
  // Closes the idle connections, and every connection given back from now on until
  // the next acquire.
  void dispose();

  const Settings& settings() const noexcept { return settings_; }

  // One coroutine waiting for a place (internal).
  struct Waiter;

 private:
  Task<detail::ConnectionPtr> connect();
  Task<void> wait_for_slot(std::shared_ptr<Waiter> waiter);

  SqlUrl url_;
  Dialect dialect_;
  Settings settings_;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tavlo_datastore::net::sql
