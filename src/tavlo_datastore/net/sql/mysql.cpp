// The MariaDB/MySQL client of the SQL layer: libmariadb, each connection on a thread of
// its own. Every network wait is bounded: connect_timeout while connecting, the read
// and write time-outs (URL options read_timeout, write_timeout) afterwards; a wait that
// runs out closes the connection and raises SqlTimeoutError.
// Statements with values run as prepared statements (values bound, never pasted);
// statements without values run through the text protocol. Multiple statements in
// one text are never enabled.
// A caller's read-only statement takes one round trip on a MariaDB server where it can
// (see MysqlConnection::execute_read_only); the connection's reset after it runs on the
// connection's thread once the caller has its rows, before the connection is lent again.
// Such a statement without values runs on the caller's own executor instead, through the
// client's non-blocking calls, its socket watched there for the length of the call.

#include <mysql.h>

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/net/sql/blocking_internal.hpp"

namespace tavlo_datastore::net::sql::detail {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr unsigned CONNECTION_FAILED = 2002;
constexpr unsigned CONN_HOST_FAILED = 2003;
constexpr unsigned SERVER_GONE = 2006;
constexpr unsigned SERVER_LOST = 2013;

// The read and write time-out when the URL names none (seconds).
constexpr double DEFAULT_IO_TIMEOUT = 60.0;

// True when a failed call of the client ran out of time: the connection was lost (or not
// made) while the socket wait ended on its time-out (the client sets ETIMEDOUT then).
// `sys_errno` is errno right after the failed call.
bool ran_out_of_time(unsigned code, int sys_errno) {
  const bool lost = code == SERVER_LOST || code == SERVER_GONE || code == CONNECTION_FAILED || code == CONN_HOST_FAILED;
  return lost && sys_errno == ETIMEDOUT;
}

// A time-out option of the URL in seconds (a positive number), else `fallback`.
double seconds_option(const SqlUrl& url, std::string_view name, double fallback) {
  const std::optional<std::string> text = url.option(name);
  if (!text) return fallback;
  double value = 0;
  const char* end = text->data() + text->size();
  auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (ec != std::errc() || ptr != end || !(value > 0) || !std::isfinite(value)) {
    throw SqlError("The MySQL option " + std::string(name) + " must be a positive number of seconds, got '" + *text +
                   "'");
  }
  return value;
}

// libmariadb counts time-outs in whole seconds: at least one, rounded up.
unsigned whole_seconds(double seconds) { return static_cast<unsigned>(std::max(1.0, std::ceil(seconds))); }

bool is_integer_type(enum_field_types t) {
  return t == MYSQL_TYPE_TINY || t == MYSQL_TYPE_SHORT || t == MYSQL_TYPE_LONG || t == MYSQL_TYPE_LONGLONG ||
         t == MYSQL_TYPE_INT24 || t == MYSQL_TYPE_YEAR;
}
bool is_float_type(enum_field_types t) { return t == MYSQL_TYPE_FLOAT || t == MYSQL_TYPE_DOUBLE; }
bool is_decimal_type(enum_field_types t) { return t == MYSQL_TYPE_DECIMAL || t == MYSQL_TYPE_NEWDECIMAL; }

// A value read as text, converted by the column's type.
SqlValue from_text(const MYSQL_FIELD& field, const char* data, unsigned long length) {
  std::string_view s(data, length);
  if (is_integer_type(field.type)) {
    if ((field.flags & UNSIGNED_FLAG) != 0) {
      std::uint64_t v = 0;
      std::from_chars(s.data(), s.data() + s.size(), v);
      if (v <= static_cast<std::uint64_t>(INT64_MAX)) return SqlValue(static_cast<std::int64_t>(v));
      return SqlValue(v);
    }
    std::int64_t v = 0;
    std::from_chars(s.data(), s.data() + s.size(), v);
    return SqlValue(v);
  }
  if (is_float_type(field.type) || is_decimal_type(field.type)) {
    if (is_decimal_type(field.type) && s.find_first_of(".eE") == std::string_view::npos) {
      std::int64_t v = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      if (ec == std::errc() && end == s.data() + s.size()) return SqlValue(v);
    }
    double d = 0;
    std::from_chars(s.data(), s.data() + s.size(), d);
    return SqlValue(d);
  }
  return SqlValue(s);
}

// MariaDB runs the statement after it with these variables, and then gives them their
// values back: a read-only statement of its own, with no transaction to begin or end.
constexpr std::string_view READ_ONLY_PREFIX = "SET STATEMENT tx_read_only=1 FOR ";

// Whether READ_ONLY_PREFIX keeps `sql` read-only: true when its first word (after blanks
// and comments) is one of a statement that holds no other statement. A statement that
// does (SET STATEMENT, EXECUTE IMMEDIATE, a body that MariaDB runs from a /*! comment)
// could choose variables of its own and undo the prefix's.
bool read_only_with_prefix(std::string_view sql) {
  for (const SqlSegment& segment : scan_sql(sql, Dialect::MYSQL)) {
    if (segment.kind == SqlSegment::COMMENT) continue;
    if (segment.kind == SqlSegment::QUOTED) return false;
    std::size_t begin = segment.begin;
    while (begin < segment.end && static_cast<unsigned char>(sql[begin]) <= 0x20) ++begin;
    if (begin == segment.end) continue;
    std::size_t end = begin;
    std::string word;
    for (; end < segment.end && std::isalpha(static_cast<unsigned char>(sql[end])); ++end) {
      word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[end]))));
    }
    if (end < segment.end) {
      const auto next = static_cast<unsigned char>(sql[end]);
      if (std::isalnum(next) || next == '_' || next == '$' || next >= 0x80) return false;  // a longer name
    }
    for (const char* reading : {"SELECT", "WITH", "VALUES", "SHOW", "EXPLAIN", "DESCRIBE", "DESC"}) {
      if (word == reading) return true;
    }
    return false;
  }
  return false;
}

class MysqlConnection final : public BlockingConnection {
 public:
  MysqlConnection() = default;
  ~MysqlConnection() override { close(); }

  // Connects (on the connection's thread).
  void open(const SqlUrl& url, ConnectSettings settings);

  void close() noexcept override {
    if (mysql_ != nullptr) {
      mysql_close(mysql_);
      mysql_ = nullptr;
    }
  }

  // Inside a transaction: a savepoint, rolled back. Outside one, on a MariaDB server,
  // a statement that READ_ONLY_PREFIX keeps read-only runs with it, in one round trip;
  // any other (and any on a MySQL server) in a transaction begun read-only in a session
  // made read-only, so that a statement committing on its own (DDL, LOCK TABLES, ...)
  // ends the transaction and then runs outside it, read-only still. The reset that
  // follows (reset_session_detached) ends that transaction and restores the session.
  Task<SqlResult> execute_read_only(SqlText statement, std::optional<std::size_t> max_rows,
                                    bool in_transaction) override {
    std::vector<std::string> before;
    std::vector<std::string> after;
    if (in_transaction) {
      // MySQL cannot make an open transaction read-only: what the statement changes in
      // transactional tables is rolled back to a savepoint instead.
      before = {"SAVEPOINT tavlo_read_only"};
      after = {"ROLLBACK TO SAVEPOINT tavlo_read_only", "RELEASE SAVEPOINT tavlo_read_only"};
    } else if (mariadb_ && read_only_with_prefix(statement.sql)) {
      statement.sql.insert(0, READ_ONLY_PREFIX);
      // Without values: on the caller's executor, with no hop to the connection's
      // thread and back (the thread is idle: the session makes one call at a time).
      if (nonblocking_ && statement.params.empty() && mysql_ != nullptr && mysql_get_socket(mysql_) >= 0) {
        co_return co_await execute_text_here(std::move(statement.sql), max_rows);
      }
      auto job = [this, statement = std::move(statement), max_rows]() { return execute_at_once(statement, max_rows); };
      co_return co_await on_own_thread(std::move(job));
    } else {
      before = {"SET SESSION TRANSACTION READ ONLY", "START TRANSACTION READ ONLY"};
    }
    co_return co_await execute(std::move(statement), max_rows, std::move(before), std::move(after));
  }

  // COM_RESET_CONNECTION, on the connection's thread while the caller goes on: rolls
  // back, ends table and GET_LOCK locks, drops temporary tables, prepared statements and
  // user variables, and gives the session variables (autocommit, sql_mode, tx_read_only,
  // ...) their global values; the character set stays the one the connection was opened
  // with. So does the current database: one that a statement chose (USE) is left for the
  // URL's again.
  bool reset_session_detached(std::unique_ptr<SqlConnection>& self, Handoff then) override {
    auto job = [this, owner = std::move(self), then = std::move(then)]() mutable {
      reset_blocking();
      then(std::move(owner));  // may destroy this connection: nothing of it is used after
    };
    asio::post(own_executor(), std::move(job));
    return true;
  }

 protected:
  SqlResult execute_blocking(const SqlText& statement, std::optional<std::size_t> max_rows) override {
    if (statement.params.empty()) return execute_text(statement.sql, max_rows);
    Stmt stmt(*this, statement.sql);
    return stmt.run(statement.params, max_rows);
  }

  void execute_many_blocking(const std::string& sql, const std::vector<std::vector<SqlValue>>& sets) override {
    Stmt stmt(*this, sql);
    for (const auto& params : sets) stmt.run(params, std::size_t{0});
  }

 private:
  [[noreturn]] void fail(int sys_errno = errno) {
    fail_with(mysql_errno(mysql_), mysql_error(mysql_), mysql_sqlstate(mysql_), sys_errno);
  }

  // The error of a failed call: SqlTimeoutError when the server did not answer in time,
  // else SqlError; a lost connection is never used again.
  [[noreturn]] void fail_with(unsigned code, const char* message, const char* sqlstate, int sys_errno) {
    if (code == SERVER_GONE || code == SERVER_LOST) mark_broken();
    if (ran_out_of_time(code, sys_errno)) {
      mark_broken();
      throw SqlTimeoutError("The MySQL server at " + where_ + " did not answer within " +
                            internal::py_float_repr(io_timeout_) + " s: " + message);
    }
    // ER_DUP_ENTRY and ER_DUP_ENTRY_WITH_KEY_NAME: a unique key holds the value.
    throw SqlError(message, sqlstate, code == 1062 || code == 1586);
  }

  // One round trip: the text protocol without values; with them MariaDB's direct
  // execution, which sends the statement's preparation and execution together.
  SqlResult execute_at_once(const SqlText& statement, std::optional<std::size_t> max_rows) {
    if (statement.params.empty()) return execute_text(statement.sql, max_rows);
    Stmt stmt(*this);
    return stmt.run_direct(statement.sql, statement.params, max_rows);
  }

  void reset_blocking() noexcept {
    if (mysql_ == nullptr || mysql_reset_connection(mysql_) != 0) {
      mark_broken();
      return;
    }
    if (!on_own_database() && (!database_ || mysql_select_db(mysql_, database_->c_str()) != 0)) mark_broken();
  }

  // Whether the session's current database is the URL's, as the server has told the
  // client with its answers (MariaDB 10.2 and MySQL 5.7 tell of a change of database
  // unless session_track_schema is switched off); false when the server tells nothing.
  bool on_own_database() {
    unsigned long capabilities = 0;
    const char* schema = nullptr;
    if (mariadb_get_infov(mysql_, MARIADB_CONNECTION_SERVER_CAPABILITIES, &capabilities) != 0 ||
        (capabilities & CLIENT_SESSION_TRACKING) == 0 ||
        mariadb_get_infov(mysql_, MARIADB_CONNECTION_SCHEMA, &schema) != 0) {
      return false;
    }
    return std::string_view(schema != nullptr ? schema : "") == database_.value_or("");
  }

  // ---- calls on the caller's executor (the client's non-blocking calls) ----------------

  // The connection's socket watched on the caller's executor for one call; every wait
  // bounded by the time-out the client asks for (else the read and write time-out).
  class CallerSide {
   public:
    CallerSide(MysqlConnection& c, asio::any_io_executor ex)
        : c_(c), socket_(ex, mysql_get_socket(c.mysql_)), timer_(ex) {}
    ~CallerSide() {
      boost::system::error_code ignored;
      socket_.cancel(ignored);
      socket_.release();  // the client's socket: never closed here
    }
    CallerSide(const CallerSide&) = delete;
    CallerSide& operator=(const CallerSide&) = delete;

    // Waits for what `status` (MYSQL_WAIT_*) asks and gives what is ready. A wait that
    // runs out of time raises SqlTimeoutError; the caller's cancellation is raised as it is.
    Task<int> wait(int status) {
      using asio::experimental::make_parallel_group;
      using asio::experimental::wait_for_one;
      using Socket = asio::posix::stream_descriptor;
      const double seconds = (status & MYSQL_WAIT_TIMEOUT) != 0
                                 ? mysql_get_timeout_value_ms(c_.mysql_) / 1000.0
                                 : c_.io_timeout_;
      timer_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(seconds)));
      const bool read = (status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT)) != 0;
      const bool write = (status & MYSQL_WAIT_WRITE) != 0;
      int ready = 0;
      bool timed_out = false;
      boost::system::error_code socket_error;
      if (read && write) {
        auto [order, r, w, t] = co_await make_parallel_group(socket_.async_wait(Socket::wait_read, asio::deferred),
                                                             socket_.async_wait(Socket::wait_write, asio::deferred),
                                                             timer_.async_wait(asio::deferred))
                                    .async_wait(wait_for_one(), asio::use_awaitable);
        timed_out = order[0] == 2 && !t;
        if (order[0] != 2) {
          socket_error = order[0] == 0 ? r : w;
          ready = order[0] == 0 ? MYSQL_WAIT_READ : MYSQL_WAIT_WRITE;
        }
      } else {
        auto [order, r, t] = co_await make_parallel_group(
                                 socket_.async_wait(write ? Socket::wait_write : Socket::wait_read, asio::deferred),
                                 timer_.async_wait(asio::deferred))
                                 .async_wait(wait_for_one(), asio::use_awaitable);
        timed_out = order[0] == 1 && !t;
        if (order[0] == 0) {
          socket_error = r;
          ready = write ? MYSQL_WAIT_WRITE : MYSQL_WAIT_READ;
        }
      }
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) tavlo_core::throw_cancelled();
      if (timed_out) {
        throw SqlTimeoutError("The MySQL server at " + c_.where_ + " did not answer within " +
                              internal::py_float_repr(c_.io_timeout_) + " s");
      }
      if (socket_error) throw SqlError(socket_error.message(), "08S01");
      co_return ready;
    }

   private:
    MysqlConnection& c_;
    asio::posix::stream_descriptor socket_;
    asio::steady_timer timer_;
  };

  // Runs one non-blocking call of the client to its end: `start()` begins it, `cont(ready)`
  // goes on with what became ready; each returns what it waits for next (0: done). A wait
  // that fails (time-out, cancellation, a broken socket) gives the connection up: its
  // socket is shut, so that the client's call ends at once (failing) and frees what it
  // holds, and the connection is never lent again.
  template <class Start, class Cont>
  Task<void> drive(CallerSide& side, Start& start, Cont& cont) {
    int status = start();
    std::exception_ptr error;
    while (status != 0) {
      int ready = 0;
      try {
        ready = co_await side.wait(status);
      } catch (...) {
        error = std::current_exception();
        break;
      }
      status = cont(ready);
    }
    if (!error) co_return;
    give_up();
    // Everything it waits for has happened: on a shut socket, and past its time-out.
    for (int i = 0; status != 0 && i < 64; ++i) status = cont(status);
    std::rethrow_exception(error);
  }

  // Shuts the socket (reads and writes fail at once from now on) and marks the connection
  // broken.
  void give_up() noexcept {
    mark_broken();
    if (mysql_ != nullptr) {
      const my_socket fd = mysql_get_socket(mysql_);
      if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    }
  }

  // execute_text on the caller's executor (see CallerSide, drive).
  Task<SqlResult> execute_text_here(std::string sql, std::optional<std::size_t> max_rows) {
    CallerSide side(*this, co_await asio::this_coro::executor);
    int err = 0;
    auto query_start = [&] { return mysql_real_query_start(&err, mysql_, sql.data(), sql.size()); };
    auto query_cont = [&](int ready) { return mysql_real_query_cont(&err, mysql_, ready); };
    co_await drive(side, query_start, query_cont);
    if (err != 0) fail();
    SqlResult result;
    MYSQL_RES* res = mysql_use_result(mysql_);
    if (res == nullptr) {
      if (mysql_field_count(mysql_) != 0) fail();
      result.affected = static_cast<std::int64_t>(mysql_affected_rows(mysql_));
      co_return std::move(result);
    }
    const unsigned n = mysql_num_fields(res);
    const MYSQL_FIELD* fields = mysql_fetch_fields(res);
    std::exception_ptr error;
    try {
      for (unsigned i = 0; i < n; ++i) result.columns.emplace_back(fields[i].name, fields[i].name_length);
      MYSQL_ROW row = nullptr;
      auto fetch_start = [&] { return mysql_fetch_row_start(&row, res); };
      auto fetch_cont = [&](int ready) { return mysql_fetch_row_cont(&row, res, ready); };
      while (true) {
        co_await drive(side, fetch_start, fetch_cont);
        if (row == nullptr) break;
        if (max_rows && result.rows.size() >= *max_rows) {
          result.truncated = true;
          break;
        }
        const unsigned long* lengths = mysql_fetch_lengths(res);
        std::vector<SqlValue> values;
        values.reserve(n);
        for (unsigned i = 0; i < n; ++i) {
          values.push_back(row[i] == nullptr ? SqlValue(nullptr) : from_text(fields[i], row[i], lengths[i]));
        }
        result.rows.push_back(std::move(values));
      }
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      // Whatever failed, the rest of the answer is not read: the connection goes.
      give_up();
      mysql_free_result(res);
      std::rethrow_exception(error);
    }
    const int sys_errno = errno;
    const bool failed = mysql_errno(mysql_) != 0 && !result.truncated;
    // Reads what is left.
    auto free_start = [&] { return mysql_free_result_start(res); };
    auto free_cont = [&](int ready) { return mysql_free_result_cont(res, ready); };
    co_await drive(side, free_start, free_cont);
    if (failed) fail(sys_errno);
    co_return std::move(result);
  }

  // ---- calls on the connection's thread ------------------------------------------------------

  SqlResult execute_text(const std::string& sql, std::optional<std::size_t> max_rows) {
    if (mysql_real_query(mysql_, sql.data(), sql.size()) != 0) fail();
    SqlResult result;
    MYSQL_RES* res = mysql_use_result(mysql_);
    if (res == nullptr) {
      if (mysql_field_count(mysql_) != 0) fail();
      result.affected = static_cast<std::int64_t>(mysql_affected_rows(mysql_));
      return result;
    }
    const unsigned n = mysql_num_fields(res);
    const MYSQL_FIELD* fields = mysql_fetch_fields(res);
    for (unsigned i = 0; i < n; ++i) result.columns.emplace_back(fields[i].name, fields[i].name_length);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
      if (max_rows && result.rows.size() >= *max_rows) {
        result.truncated = true;
        break;
      }
      const unsigned long* lengths = mysql_fetch_lengths(res);
      std::vector<SqlValue> values;
      values.reserve(n);
      for (unsigned i = 0; i < n; ++i) {
        values.push_back(row[i] == nullptr ? SqlValue(nullptr) : from_text(fields[i], row[i], lengths[i]));
      }
      result.rows.push_back(std::move(values));
    }
    const int sys_errno = errno;
    const bool failed = mysql_errno(mysql_) != 0 && !result.truncated;
    mysql_free_result(res);  // reads what is left
    if (failed) fail(sys_errno);
    return result;
  }

  // The values of a statement bound for libmariadb (kept alive until it has run).
  class Binds {
   public:
    explicit Binds(const std::vector<SqlValue>& params)
        : binds_(params.size()),
          texts_(params.size()),
          ints_(params.size()),
          doubles_(params.size()),
          lengths_(params.size()) {
      for (std::size_t i = 0; i < params.size(); ++i) {
        MYSQL_BIND& b = binds_[i];
        std::memset(&b, 0, sizeof b);
        const SqlValue& v = params[i];
        switch (v.kind()) {
          case json::kind::null: b.buffer_type = MYSQL_TYPE_NULL; break;
          case json::kind::bool_:
            ints_[i] = v.get_bool() ? 1 : 0;
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &ints_[i];
            break;
          case json::kind::int64:
            ints_[i] = v.get_int64();
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = &ints_[i];
            break;
          case json::kind::uint64:
            ints_[i] = static_cast<std::int64_t>(v.get_uint64());
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.is_unsigned = 1;
            b.buffer = &ints_[i];
            break;
          case json::kind::double_:
            doubles_[i] = v.get_double();
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = &doubles_[i];
            break;
          case json::kind::string: texts_[i] = std::string(v.get_string()); break;
          case json::kind::array:
          case json::kind::object: texts_[i] = json_text(v); break;
        }
        if (v.is_string() || v.is_array() || v.is_object()) {
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = texts_[i].data();
          lengths_[i] = texts_[i].size();
          b.buffer_length = texts_[i].size();
          b.length = &lengths_[i];
        }
      }
    }
    Binds(const Binds&) = delete;
    Binds& operator=(const Binds&) = delete;
    bool empty() const noexcept { return binds_.empty(); }
    MYSQL_BIND* data() noexcept { return binds_.data(); }

   private:
    std::vector<MYSQL_BIND> binds_;
    std::vector<std::string> texts_;
    std::vector<std::int64_t> ints_;
    std::vector<double> doubles_;
    std::vector<unsigned long> lengths_;
  };

  class Stmt {
   public:
    // A statement not prepared yet (see run_direct).
    explicit Stmt(MysqlConnection& c) : c_(c), stmt_(mysql_stmt_init(c.mysql_)) {
      if (stmt_ == nullptr) c.fail();
    }
    // Prepares `sql` (one round trip).
    Stmt(MysqlConnection& c, const std::string& sql) : Stmt(c) {
      if (mysql_stmt_prepare(stmt_, sql.data(), sql.size()) != 0) fail();
    }
    ~Stmt() { mysql_stmt_close(stmt_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    // Runs the prepared statement with `params`; reads at most `max_rows` rows when given.
    SqlResult run(const std::vector<SqlValue>& params, std::optional<std::size_t> max_rows) {
      const unsigned expected = mysql_stmt_param_count(stmt_);
      if (expected != params.size()) {
        throw SqlError("Incorrect number of bindings supplied: the statement uses " + std::to_string(expected) +
                       ", and there are " + std::to_string(params.size()) + " supplied.");
      }
      Binds binds(params);
      if (!binds.empty() && mysql_stmt_bind_param(stmt_, binds.data()) != 0) fail();
      if (mysql_stmt_execute(stmt_) != 0) fail();
      return fetch(max_rows);
    }

    // Prepares `sql` and runs it with `params` in one round trip (MariaDB 10.2 and later).
    SqlResult run_direct(const std::string& sql, const std::vector<SqlValue>& params,
                         std::optional<std::size_t> max_rows) {
      unsigned int count = static_cast<unsigned int>(params.size());
      if (mysql_stmt_attr_set(stmt_, STMT_ATTR_PREBIND_PARAMS, &count) != 0) fail();
      Binds binds(params);
      if (!binds.empty() && mysql_stmt_bind_param(stmt_, binds.data()) != 0) fail();
      if (mariadb_stmt_execute_direct(stmt_, sql.data(), sql.size()) != 0) fail();
      return fetch(max_rows);
    }

   private:
    // Reads the rows of the statement that ran (at most `max_rows` when given).
    SqlResult fetch(std::optional<std::size_t> max_rows) {
      SqlResult result;
      MYSQL_RES* meta = mysql_stmt_result_metadata(stmt_);
      if (meta == nullptr) {
        result.affected = static_cast<std::int64_t>(mysql_stmt_affected_rows(stmt_));
        return result;
      }
      const unsigned n = mysql_num_fields(meta);
      const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
      for (unsigned i = 0; i < n; ++i) result.columns.emplace_back(fields[i].name, fields[i].name_length);
      std::vector<MYSQL_BIND> out(n);
      std::vector<std::vector<char>> buffers(n);
      std::vector<std::int64_t> out_ints(n);
      std::vector<double> out_doubles(n);
      std::vector<unsigned long> out_lengths(n);
      std::vector<my_bool> nulls(n);
      std::vector<my_bool> errors(n);
      for (unsigned i = 0; i < n; ++i) {
        MYSQL_BIND& b = out[i];
        std::memset(&b, 0, sizeof b);
        b.is_null = &nulls[i];
        b.length = &out_lengths[i];
        b.error = &errors[i];
        if (is_integer_type(fields[i].type)) {
          b.buffer_type = MYSQL_TYPE_LONGLONG;
          b.buffer = &out_ints[i];
          b.is_unsigned = (fields[i].flags & UNSIGNED_FLAG) != 0;
        } else if (is_float_type(fields[i].type)) {
          b.buffer_type = MYSQL_TYPE_DOUBLE;
          b.buffer = &out_doubles[i];
        } else {
          buffers[i].resize(256);
          b.buffer_type = MYSQL_TYPE_STRING;
          b.buffer = buffers[i].data();
          b.buffer_length = buffers[i].size();
        }
      }
      if (mysql_stmt_bind_result(stmt_, out.data()) != 0) {
        mysql_free_result(meta);
        fail();
      }
      bool failed = false;
      int sys_errno = 0;
      while (true) {
        const int rc = mysql_stmt_fetch(stmt_);
        if (rc == MYSQL_NO_DATA) break;
        if (rc == 1) {
          sys_errno = errno;
          failed = true;
          break;
        }
        if (max_rows && result.rows.size() >= *max_rows) {
          result.truncated = true;
          break;
        }
        std::vector<SqlValue> values;
        values.reserve(n);
        for (unsigned i = 0; i < n; ++i) {
          if (nulls[i]) {
            values.emplace_back(nullptr);
          } else if (is_integer_type(fields[i].type)) {
            if (out[i].is_unsigned && static_cast<std::uint64_t>(out_ints[i]) > static_cast<std::uint64_t>(INT64_MAX)) {
              values.emplace_back(static_cast<std::uint64_t>(out_ints[i]));
            } else {
              values.emplace_back(out_ints[i]);
            }
          } else if (is_float_type(fields[i].type)) {
            values.emplace_back(out_doubles[i]);
          } else {
            if (out_lengths[i] > buffers[i].size()) {
              // Truncated: read the whole value.
              std::vector<char> whole(out_lengths[i]);
              MYSQL_BIND b;
              std::memset(&b, 0, sizeof b);
              unsigned long length = 0;
              b.buffer_type = MYSQL_TYPE_STRING;
              b.buffer = whole.data();
              b.buffer_length = whole.size();
              b.length = &length;
              if (mysql_stmt_fetch_column(stmt_, &b, i, 0) != 0) {
                sys_errno = errno;
                failed = true;
                break;
              }
              values.push_back(from_text(fields[i], whole.data(), length));
            } else {
              values.push_back(from_text(fields[i], buffers[i].data(), out_lengths[i]));
            }
          }
        }
        if (failed) break;
        result.rows.push_back(std::move(values));
      }
      mysql_free_result(meta);
      if (failed) fail(sys_errno);
      mysql_stmt_free_result(stmt_);
      return result;
    }

    [[noreturn]] void fail(int sys_errno = errno) {
      c_.fail_with(mysql_stmt_errno(stmt_), mysql_stmt_error(stmt_), mysql_stmt_sqlstate(stmt_), sys_errno);
    }

    MysqlConnection& c_;
    MYSQL_STMT* stmt_;
  };

  MYSQL* mysql_ = nullptr;
  std::string where_;        // host:port (or the socket's path), for messages
  double io_timeout_ = 0.0;  // the larger of the read and write time-outs, for messages
  // The server is MariaDB 10.2 or later (SET STATEMENT, direct execution).
  bool mariadb_ = false;
  // The client's non-blocking calls are enabled (see execute_text_here).
  bool nonblocking_ = false;
  std::optional<std::string> database_;  // the URL's
};

void MysqlConnection::open(const SqlUrl& url, ConnectSettings settings) {
  static std::once_flag library_once;
  std::call_once(library_once, [] {
    mysql_library_init(0, nullptr, nullptr);
    std::atexit([] { mysql_library_end(); });
  });
  const double read_timeout = seconds_option(url, "read_timeout", DEFAULT_IO_TIMEOUT);
  const double write_timeout = seconds_option(url, "write_timeout", DEFAULT_IO_TIMEOUT);
  mysql_ = mysql_init(nullptr);
  if (mysql_ == nullptr) throw SqlError("Out of memory while connecting to MySQL", "08001");
  const std::optional<std::string> socket = url.option("unix_socket");
  const std::string host = url.host.value_or("localhost");
  where_ = socket ? *socket : host + ":" + std::to_string(url.port.value_or(3306));
  io_timeout_ = std::max(read_timeout, write_timeout);
  unsigned timeout = whole_seconds(settings.connect_timeout);
  unsigned read = whole_seconds(read_timeout);
  unsigned write = whole_seconds(write_timeout);
  mysql_options(mysql_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
  mysql_options(mysql_, MYSQL_OPT_READ_TIMEOUT, &read);
  mysql_options(mysql_, MYSQL_OPT_WRITE_TIMEOUT, &write);
  std::string charset = url.option("charset").value_or("utf8mb4");
  mysql_options(mysql_, MYSQL_SET_CHARSET_NAME, charset.c_str());
  // Non-blocking calls beside the blocking ones (the client switches its socket's mode
  // as each kind of call begins).
  nonblocking_ = mysql_options(mysql_, MYSQL_OPT_NONBLOCK, nullptr) == 0;
  if (mysql_real_connect(mysql_, host.c_str(), url.username ? url.username->c_str() : nullptr,
                         url.password ? url.password->c_str() : nullptr,
                         url.database && !url.database->empty() ? url.database->c_str() : nullptr,
                         static_cast<unsigned>(url.port.value_or(0)), socket ? socket->c_str() : nullptr,
                         CLIENT_FOUND_ROWS) == nullptr) {
    const int sys_errno = errno;
    const std::string message = mask_url_passwords(mysql_error(mysql_));
    if (ran_out_of_time(mysql_errno(mysql_), sys_errno)) {
      throw SqlTimeoutError("The MySQL server at " + where_ + " did not answer within " +
                            internal::py_float_repr(settings.connect_timeout) + " s: " + message);
    }
    throw SqlError(message, mysql_sqlstate(mysql_));
  }
  const char* server_type = nullptr;
  unsigned long server_version = 0;
  mariadb_ = mariadb_get_infov(mysql_, MARIADB_CONNECTION_SERVER_TYPE, &server_type) == 0 &&
             mariadb_get_infov(mysql_, MARIADB_CONNECTION_SERVER_VERSION_ID, &server_version) == 0 &&
             server_type != nullptr && std::string_view(server_type) == "MariaDB" && server_version >= 100200;
  if (url.database && !url.database->empty()) database_ = *url.database;
}

}  // namespace

Task<ConnectionPtr> connect_mysql(SqlUrl url, ConnectSettings settings) {
  auto connection = std::make_unique<MysqlConnection>();
  MysqlConnection* c = connection.get();
  auto job = [c, url = std::move(url), settings]() { c->open(url, settings); };
  co_await c->on_own_thread(std::move(job));
  co_return connection;
}

}  // namespace tavlo_datastore::net::sql::detail
