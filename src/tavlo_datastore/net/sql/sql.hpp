#pragma once
// The library's SQL layer: one asynchronous interface over PostgreSQL (libpq, its
// socket watched on the caller's executor), MariaDB/MySQL (libmariadb) and SQLite (libsqlite3),
// the last two with each connection's calls in order on a thread of its own (but a
// MariaDB read-only statement without values, whose socket is watched on the caller's
// executor: see SqlSession::execute_read_only).
//
//   auto engine = SqlEngine::create(SqlUrl::parse("postgresql://u:pw@127.0.0.1:5432/db"));
//   auto session = engine->session();
//   SqlText insert = render(Insert{...}, engine->dialect());
//   co_await session->execute(insert);
//   co_await session->commit();
//   co_await session->close();
//
// Pieces:
//   SqlUrl        "dialect[+driver]://user:pw@host:port/db?opts", parsed and rendered
//                 (with the password in clear, or masked for logs and messages)
//   SqlEngine     a URL and a bounded pool of connections; sessions; disposal
//   SqlSession    one connection (taken at its first statement) and one transaction
//                 (begun with that statement) until commit, rollback or close; one
//                 call at a time
//   TableDesc     one table as the database's catalogue describes it (reflect_table)
//   SqlExpr       a condition or value expression: SQL text with values kept apart,
//                 rendered with bound parameters or with inline literals per dialect
//   Select, Insert, Update, Delete   statements over one table
//   SqlError      the one error family of the layer, with the SQLSTATE when known
//
// Identifiers are always quoted; values always travel as parameters, except in
// render_inline, which writes them as literals of the dialect (escaped by one
// function per dialect, sql_literal).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"

namespace tavlo_datastore::net::sql {

using tavlo_core::Task;

// ---- dialects, values, errors -------------------------------------------------------

enum class Dialect { POSTGRESQL, MYSQL, SQLITE };
// "postgresql", "mysql", "sqlite".
std::string_view dialect_name(Dialect dialect);

// A value bound to a statement or read from a result: null, bool, int64, uint64,
// double, string. Objects and arrays bound as parameters are sent as their JSON text.
using SqlValue = boost::json::value;

// The one error family of the layer: a failed connection, statement, commit or
// session, a URL that cannot be parsed, a dialect or driver that is not known. The
// message never holds a password.
class SqlError : public tavlo_core::RuntimeError {
 public:
  // `duplicate_key`: the statement broke a unique key of a table (always so for the
  // SQLSTATE 23505; SQLite and MySQL report that under the wider class 23000).
  explicit SqlError(const std::string& message, std::string sqlstate = {}, bool duplicate_key = false)
      : tavlo_core::RuntimeError(message),
        sqlstate_(std::move(sqlstate)),
        duplicate_key_(duplicate_key || sqlstate_ == "23505") {}
  // The SQLSTATE the server reported ("23505", "42P01", ...), or "" when none.
  const std::string& sqlstate() const noexcept { return sqlstate_; }
  // True when a row was refused because a unique key of its table (a primary key
  // among them) holds its value already.
  bool is_duplicate_key() const noexcept { return duplicate_key_; }

 private:
  std::string sqlstate_;
  bool duplicate_key_;
};

// A server that did not answer in time: connecting (connect_timeout), a PostgreSQL
// statement or pipeline (command_timeout), or a MariaDB/MySQL read or write while a
// statement ran (URL options read_timeout and write_timeout, seconds, 60 by default).
// The call was given up and its connection is closed (a PostgreSQL statement is also
// cancelled on the server where the server can still be reached). A
// tavlo_core::TimeoutError, not a SqlError: callers that turn the layer's errors into
// errors of their own let it pass as it is.
class SqlTimeoutError : public tavlo_core::TimeoutError {
 public:
  explicit SqlTimeoutError(const std::string& message)
      : tavlo_core::OSError(message), tavlo_core::TimeoutError(message) {}
};

// ---- URLs ---------------------------------------------------------------------------

struct SqlUrl {
  std::string dialect;             // "postgresql", "mysql", "mariadb", "sqlite", ...
  std::optional<std::string> driver{};
  std::optional<std::string> username{};
  std::optional<std::string> password{};
  std::optional<std::string> host{};
  std::optional<int> port{};
  std::optional<std::string> database{};
  std::vector<std::pair<std::string, std::string>> query{};

  // Parses "dialect[+driver]://[user[:password]@]host[:port][/database][?k=v&...]";
  // user, password and database are percent-decoded. Raises SqlError
  // "Could not parse SQL URL from string '<text, password masked>'".
  static SqlUrl parse(std::string_view text);
  // "dialect" or "dialect+driver".
  std::string scheme() const;
  // The full text, password in clear (percent-encoded where needed).
  std::string render() const;
  // The same with the password shown as "***".
  std::string render_masked() const;
  // The value of a query option, or nullopt.
  std::optional<std::string> option(std::string_view name) const;

  friend bool operator==(const SqlUrl&, const SqlUrl&) = default;
};

// A text in which the password of every URL-like "scheme://user:password@" is masked.
std::string mask_url_passwords(std::string_view text);

// ---- quoting and literals -----------------------------------------------------------

// "name" with inner double quotes doubled (PostgreSQL, SQLite), `name` with inner
// backticks doubled (MySQL). Raises SqlError for an empty name or one holding NUL.
std::string quote_identifier(std::string_view name, Dialect dialect);
// The value as a literal of the dialect: NULL, TRUE/FALSE (1/0 on SQLite), digits,
// the shortest round-trip form of a double, or a quoted text escaped for the dialect
// (objects and arrays as their JSON text). Raises tavlo_core::ValueError for a value
// the dialect has no literal for (NaN and infinities outside PostgreSQL, NUL in a
// PostgreSQL text).
std::string sql_literal(const SqlValue& value, Dialect dialect);
// The JSON text a JSON column or parameter receives: Python's json.dumps form;
// NaN and infinities are refused (tavlo_core::ValueError).
std::string json_text(const SqlValue& value);
// The same for a JSON column of the dialect: on PostgreSQL floats of 1e16 and beyond
// are written in full ("10000000000000000.0"), as jsonb keeps the decimal text it
// reads (1e+16 would come back as the integer 10000000000000000).
std::string json_text(const SqlValue& value, Dialect dialect);

// ---- lexical scan ---------------------------------------------------------------------

// One stretch of an SQL text: code, a comment, or quoted text (strings and quoted
// identifiers) as the dialect reads them. PostgreSQL: -- and /* */ comments (nested),
// '...' with '' and E'...' with backslash escapes, "...", $$...$$ and $tag$...$tag$.
// MySQL: "-- " (dash dash blank), # and /* */ comments, except /*! and /*M!, whose
// body MySQL runs (scanned as code); '...' and "..." with '' / "" and backslash
// escapes; `...`. SQLite: -- and /* */ comments; '...', "...", `...` and [...].
// Generic (no dialect): the common forms (--, /* */, '...', "...", $$...$$,
// $tag$...$tag$). An unterminated comment or quote is code from its opening mark on.
struct SqlSegment {
  enum Kind { CODE, COMMENT, QUOTED } kind;
  std::size_t begin;
  std::size_t end;
};
std::vector<SqlSegment> scan_sql(std::string_view text, std::optional<Dialect> dialect);
// The text with every comment and quoted stretch replaced by one blank.
std::string sql_code_only(std::string_view text, std::optional<Dialect> dialect);

// ---- expressions and statements ---------------------------------------------------

// SQL text with values kept apart: a sequence of text pieces and values.
class SqlExpr {
 public:
  SqlExpr() = default;
  // Raw SQL text (trusted: built by this layer from quoted names and fixed words).
  static SqlExpr raw(std::string text);
  // One bound value.
  static SqlExpr value(SqlValue value);

  SqlExpr& append(std::string_view text);
  SqlExpr& append(const SqlExpr& other);
  SqlExpr& append_value(SqlValue value);
  bool empty() const noexcept { return pieces_.empty(); }

  using Piece = std::variant<std::string, SqlValue>;
  const std::vector<Piece>& pieces() const noexcept { return pieces_; }

 private:
  std::vector<Piece> pieces_;
};

// Composition helpers (each result is parenthesised where precedence matters).
SqlExpr operator+(SqlExpr a, const SqlExpr& b);
SqlExpr sql_and(std::vector<SqlExpr> parts);  // one part stands alone
SqlExpr sql_or(std::vector<SqlExpr> parts);
SqlExpr sql_not(const SqlExpr& part);
SqlExpr sql_true();
SqlExpr sql_false();

// The table-qualified column reference "table"."column".
SqlExpr column_ref(std::string_view table, std::string_view column, Dialect dialect);

// A statement rendered for one dialect: the text with the dialect's placeholders ($n
// on PostgreSQL, ? elsewhere) and the values in placeholder order.
struct SqlText {
  std::string sql;
  std::vector<SqlValue> params{};
};
SqlText render(const SqlExpr& expr, Dialect dialect);
// The text with every value written inline as a literal of the dialect.
std::string render_inline(const SqlExpr& expr, Dialect dialect);

// A textual statement with named placeholders ":name" (outside quotes and comments,
// not "::", not preceded by a word character or a colon), rendered for the dialect
// with `params` bound by name. A placeholder without a value raises SqlError
// "A value is required for bind parameter '<name>'". Extra values are ignored.
SqlText text_statement(std::string_view text, const boost::json::object& params, Dialect dialect);

struct OrderTerm {
  SqlExpr expr{};
  bool descending = false;
  // nullopt: the engine's default placement of NULL; true: NULLS FIRST; false: LAST.
  std::optional<bool> nulls_first{};
};

struct Select {
  std::string table{};
  // Column names; empty: every column ("table".*). Ignored when `count` is set.
  std::vector<std::string> columns{};
  bool count = false;  // SELECT count(*)
  std::optional<SqlExpr> where{};
  std::vector<OrderTerm> order_by{};
  std::optional<std::int64_t> limit{};
  std::optional<std::int64_t> offset{};
};
struct Insert {
  std::string table{};
  std::vector<std::string> columns{};
};
struct Update {
  std::string table{};
  std::vector<std::pair<std::string, SqlValue>> values{};
  std::optional<SqlExpr> where{};
};
struct Delete {
  std::string table{};
  std::optional<SqlExpr> where{};
};

SqlExpr to_expr(const Select& statement, Dialect dialect);
SqlExpr to_expr(const Update& statement, Dialect dialect);
SqlExpr to_expr(const Delete& statement, Dialect dialect);
// "INSERT INTO "t" ("a", "b") VALUES (<p>, <p>)": one parameter set per row.
std::string insert_sql(const Insert& statement, Dialect dialect);
// The same with `rows` rows in one statement: "... VALUES (<p>, <p>), (<p>, <p>)",
// the parameters row after row.
std::string insert_sql(const Insert& statement, std::size_t rows, Dialect dialect);

// ---- catalogue ------------------------------------------------------------------------

struct ColumnDesc {
  std::string name;
  std::string type;  // as the catalogue names it ("text", "jsonb", "longtext", "JSON", ...)
  bool json = false;  // a JSON column (PostgreSQL json/jsonb, SQLite declared JSON,
                      // MariaDB's LONGTEXT with a json_valid CHECK, MySQL json)
  bool nullable = true;
};

struct TableDesc {
  std::string name;
  Dialect dialect = Dialect::SQLITE;
  std::vector<ColumnDesc> columns{};
  std::vector<std::string> primary_key{};  // in key order

  const ColumnDesc* find(std::string_view column) const;
};

// ---- results ----------------------------------------------------------------------

struct SqlResult {
  std::vector<std::string> columns{};
  std::vector<std::vector<SqlValue>> rows{};
  // True when rows were left unread because a row limit was reached.
  bool truncated = false;
  // Rows changed by an INSERT, UPDATE or DELETE (when the driver tells).
  std::int64_t affected = 0;
};

// ---- engines and sessions -----------------------------------------------------------

class SqlConnection;
class SqlPool;

// Engine options: the pool bounds (ignored for SQLite's in-memory database, which is
// one shared connection) and further options by name.
struct EngineOptions {
  std::optional<int> pool_size{};
  std::optional<int> max_overflow{};
  // Options by name: "pool_timeout" (seconds to wait for a connection, default 30),
  // "connect_timeout" (seconds, default 10), "command_timeout" (seconds one call to a
  // PostgreSQL server may take, default 60: a statement, or the statements of one
  // pipeline; see SqlTimeoutError). Another name raises tavlo_core::TypeError.
  boost::json::object kwargs{};
};

class SqlSession;

class SqlEngine : public std::enable_shared_from_this<SqlEngine> {
 public:
  // Picks the client from the URL's dialect and driver: "postgresql" (drivers
  // asyncpg, psycopg, psycopg2, psycopg2cffi, pg8000, or none), "mysql" and "mariadb"
  // (aiomysql, asyncmy, pymysql, mysqldb, mysqlconnector, mariadbconnector, or none),
  // "sqlite" (aiosqlite, pysqlite, or none). Another dialect or driver raises SqlError.
  // Connects lazily: nothing is sent until a session runs a statement.
  static std::shared_ptr<SqlEngine> create(SqlUrl url, EngineOptions options = {});
  static std::shared_ptr<SqlEngine> create(std::string_view url, EngineOptions options = {});
  ~SqlEngine();

  const SqlUrl& url() const noexcept { return url_; }
  Dialect dialect() const noexcept { return dialect_; }
  // "SqlEngine(<url with the password masked>)".
  std::string text() const;
  // The most connections the pool opens (pool_size + max_overflow; 1 for SQLite's
  // in-memory database). A SQLite file database has one more: its writer.
  int max_connections() const;

  // A new session (no connection is taken until its first statement).
  std::shared_ptr<SqlSession> session();
  // Closes the idle connections and every connection returned from now on. The
  // engine stays usable: a later session opens new connections.
  Task<void> dispose();

  // Reads one table's description over one connection; nullopt when the database has
  // no such table.
  Task<std::optional<TableDesc>> reflect_table(std::string table_name);
  // Runs `statements` in one transaction on one connection, committed at the end,
  // rolled back on an error.
  Task<void> run_in_transaction(std::vector<std::string> statements);

  // The pool of the connections that sessions read on outside a transaction.
  SqlPool& pool() const { return *pool_; }
  // The pool transactions take their connection from. A SQLite file database has one
  // writer: a pool of one connection, whose waiters wait without holding a thread
  // (transactions on connections of their own would wait for SQLite's write lock in its
  // busy loop, and fail with "database is locked" after its time-out). Elsewhere the
  // same pool as pool().
  SqlPool& write_pool() const { return writer_pool_ ? *writer_pool_ : *pool_; }
  // True when transactions have a writer of their own (see write_pool()).
  bool has_writer() const noexcept { return writer_pool_ != nullptr; }

 private:
  SqlEngine(SqlUrl url, Dialect dialect, EngineOptions options);
  SqlUrl url_;
  Dialect dialect_;
  std::shared_ptr<SqlPool> pool_;
  std::shared_ptr<SqlPool> writer_pool_;
};

class SqlSession : public std::enable_shared_from_this<SqlSession> {
 public:
  explicit SqlSession(std::shared_ptr<SqlEngine> engine);
  ~SqlSession();
  SqlSession(const SqlSession&) = delete;
  SqlSession& operator=(const SqlSession&) = delete;

  const std::shared_ptr<SqlEngine>& engine() const noexcept { return engine_; }
  Dialect dialect() const noexcept { return engine_->dialect(); }
  bool in_transaction() const;

  // Runs one statement (beginning the transaction first when none is open) and gives
  // its rows; with `max_rows`, at most that many rows are read (the result is then
  // marked truncated when more were there). A transaction runs on a connection of the
  // engine's write_pool(); on a SQLite file database it takes the write lock at once.
  Task<SqlResult> execute(SqlText statement, std::optional<std::size_t> max_rows = std::nullopt);
  Task<SqlResult> execute(const SqlExpr& statement);
  // Runs one reading statement: inside the open transaction when there is one, else
  // on its own (no transaction is begun, and the connection goes back at once).
  Task<SqlResult> read(SqlText statement);
  // Runs one statement once per parameter set (PostgreSQL: one pipeline).
  Task<void> execute_many(std::string sql, std::vector<std::vector<SqlValue>> param_sets);
  // The same with `count` parameter sets made by `rows(i)`, in order, each when it is
  // about to be sent: on PostgreSQL the sets made so far travel and run while the next
  // ones are made; on SQLite each set is made on the connection's thread just before it
  // is bound. `rows` may be called on another thread than the caller's (on SQLite, the
  // connection's): what it reads must stay untouched during the call.
  using RowSource = std::function<std::vector<SqlValue>(std::size_t index)>;
  Task<void> execute_many(std::string sql, std::size_t count, RowSource rows);
  // Runs a statement that must not change anything, enforced by the server where it
  // can: PostgreSQL BEGIN READ ONLY (a read-only savepoint inside an open
  // transaction); on MariaDB a statement whose first word is SELECT, WITH, VALUES,
  // SHOW, EXPLAIN, DESCRIBE or DESC as SET STATEMENT tx_read_only=1 FOR <statement>,
  // and any other (and any on MySQL) in START TRANSACTION READ ONLY in a session made
  // read-only for the call, so that a statement committing on its own (DDL) is refused
  // too (inside an open transaction, which MySQL cannot make read-only, a savepoint
  // rolled back afterwards); SQLite PRAGMA query_only. Nothing of it is committed; an
  // open transaction stays open and usable. What the statement may change outside the
  // transaction is not handed on: the connection's session is reset before it goes
  // back to the pool (MySQL: session variables, autocommit included, user variables,
  // GET_LOCK locks, as COM_RESET_CONNECTION does, and the current database;
  // PostgreSQL: session advisory locks and prepared statements, its settings being
  // rolled back with the transaction), and SQLite refuses the statements that would
  // change the connection itself ("not authorized"): a PRAGMA that assigns a value,
  // ATTACH, DETACH, and the statements that begin or end a transaction.
  // Outside a transaction it takes one round trip on PostgreSQL (the set-up, the
  // statement, the rollback and the reset sent at once; the caller waits for the
  // statement only, and the reset's answers are read before the connection's next use,
  // a connection whose reset failed being closed) and on MariaDB for a
  // statement run with SET STATEMENT (three for another); there the reset runs on the
  // connection's thread after the caller has its rows, and the connection goes back to
  // the pool once it has ended. Such a MariaDB statement without values runs on the
  // caller's own executor (the client's non-blocking calls, each wait bounded by the
  // read and write time-outs), with no hop to the connection's thread and back.
  Task<SqlResult> execute_read_only(SqlText statement, std::optional<std::size_t> max_rows = std::nullopt);
  // Begins the transaction now (`write`: SQLite takes the write lock at once).
  Task<void> begin(bool write = false);
  // Commits the open transaction (nothing when none) and gives the connection back.
  Task<void> commit();
  // Rolls the open transaction back and gives the connection back.
  Task<void> rollback();
  // Rolls back what was not committed and gives the connection back; the session
  // can be used again afterwards.
  Task<void> close();

 private:
  struct State;
  Task<void> ensure_connection(bool write);
  Task<void> ensure_transaction(bool write);
  Task<void> release(bool rollback);
  void give_back();

  std::shared_ptr<SqlEngine> engine_;
  std::shared_ptr<State> state_;
};

}  // namespace tavlo_datastore::net::sql
