// The PostgreSQL client of the SQL layer: libpq in non-blocking mode, its socket
// (PQsocket) watched on the calling coroutine's own executor for the length of a call
// (an idle connection holds no I/O object, so it outlives any io_context), many
// parameter sets in one pipeline. Every call has a deadline (connect_timeout for the
// connect, command_timeout for a statement or a pipeline): a call that runs out of time
// or is cancelled by its caller closes the connection and has the server cancel its
// statement by a cancel request sent in the background, never waited for.

#include <libpq-fe.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/net/sql/driver_internal.hpp"

namespace tavlo_datastore::net::sql::detail {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

constexpr Oid BOOL_OID = 16;
constexpr Oid INT8_OID = 20;
constexpr Oid INT2_OID = 21;
constexpr Oid INT4_OID = 23;
constexpr Oid OID_OID = 26;
constexpr Oid FLOAT4_OID = 700;
constexpr Oid FLOAT8_OID = 701;
constexpr Oid NUMERIC_OID = 1700;

// What outlives a transaction of a session and is ended before the connection is lent
// again: session advisory locks and prepared statements.
constexpr std::array<const char*, 2> SESSION_RESET{"SELECT pg_advisory_unlock_all()", "DEALLOCATE ALL"};

// After a read-only call: ends the session's advisory locks and tells whether the caller's
// statement left a prepared statement of its own. A caller sends only SQL text, so what it
// prepares is SQL PREPARE's (from_sql); the connection's own are the protocol's. Prepared
// on each connection once, as SESSION_CHECK_NAME.
constexpr const char* SESSION_CHECK =
    "SELECT pg_catalog.pg_advisory_unlock_all(), "
    "EXISTS (SELECT FROM pg_catalog.pg_prepared_statements WHERE from_sql)";
constexpr const char* SESSION_CHECK_NAME = "tavlo_session_check";

// A raw read-only text (with the types of its bound values) that has run PREPARE_AFTER
// times on a connection is prepared there, so that its later runs skip the parse and
// the plan; a connection keeps at most PREPARED_MAX of them (and counts the runs of as
// many other texts).
constexpr int PREPARE_AFTER = 5;
constexpr std::size_t PREPARED_MAX = 24;

// SQLSTATEs of running a prepared statement that another statement made stale: it no
// longer exists (a DEALLOCATE), or the tables it reads changed the columns it answers.
constexpr std::string_view NO_SUCH_STATEMENT = "26000";
constexpr std::string_view PLAN_CHANGED = "0A000";

// The code of the protocol's cancel request (1234 in the high half, 5678 in the low).
constexpr std::uint32_t CANCEL_REQUEST_CODE = 80877102;

std::string trimmed(const char* text) {
  std::string s = text != nullptr ? text : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Parameters in libpq's text form. Texts are passed as they are held (a JSON string keeps
// a terminating NUL); other values are written into `storage`. One Params can be filled
// again for each row of a pipeline, keeping its buffers.
struct Params {
  std::vector<std::string> storage;
  std::vector<const char*> values;
  std::vector<Oid> types;

  Params() = default;
  Params(const std::vector<SqlValue>& params, bool typed) { assign(params, typed); }

  void assign(const std::vector<SqlValue>& params, bool typed) {
    storage.clear();
    values.clear();
    types.clear();
    // Reserved up front: `values` points into `storage`, which must not move.
    storage.reserve(params.size());
    values.reserve(params.size());
    types.reserve(params.size());
    for (const SqlValue& v : params) {
      Oid type = 0;
      const char* value = nullptr;
      switch (v.kind()) {
        case json::kind::null: break;
        case json::kind::bool_:
          value = v.get_bool() ? "true" : "false";
          type = BOOL_OID;
          break;
        case json::kind::int64:
          value = stored(std::to_string(v.get_int64()));
          type = INT8_OID;
          break;
        case json::kind::uint64:
          value = stored(std::to_string(v.get_uint64()));
          type = NUMERIC_OID;
          break;
        case json::kind::double_: {
          const double d = v.get_double();
          if (std::isnan(d)) {
            value = "NaN";
          } else if (std::isinf(d)) {
            value = d > 0 ? "Infinity" : "-Infinity";
          } else {
            value = stored(internal::py_float_repr(d));
          }
          type = FLOAT8_OID;
          break;
        }
        case json::kind::string:
          // libpq takes texts up to their first NUL, and PostgreSQL's texts cannot
          // hold one: refused, never cut short.
          if (v.get_string().find('\0') != json::string::npos) {
            throw SqlError("A text sent to PostgreSQL cannot hold the NUL character (\\u0000)", "22021");
          }
          value = v.get_string().c_str();
          break;
        case json::kind::array:
        case json::kind::object: value = stored(json_text(v, Dialect::POSTGRESQL)); break;
      }
      types.push_back(typed ? type : 0);
      values.push_back(value);
    }
  }
  int count() const { return static_cast<int>(values.size()); }

 private:
  const char* stored(std::string text) {
    storage.push_back(std::move(text));
    return storage.back().c_str();
  }
};

SqlValue read_value(const PGresult* r, int row, int col) {
  if (PQgetisnull(r, row, col)) return SqlValue(nullptr);
  const char* text = PQgetvalue(r, row, col);
  const std::size_t size = static_cast<std::size_t>(PQgetlength(r, row, col));
  std::string_view s(text, size);
  switch (PQftype(r, col)) {
    case BOOL_OID: return SqlValue(s == "t");
    case INT2_OID:
    case INT4_OID:
    case INT8_OID:
    case OID_OID: {
      std::int64_t v = 0;
      std::from_chars(s.data(), s.data() + s.size(), v);
      return SqlValue(v);
    }
    case FLOAT4_OID:
    case FLOAT8_OID: {
      if (s == "NaN") return SqlValue(std::nan(""));
      if (s == "Infinity") return SqlValue(HUGE_VAL);
      if (s == "-Infinity") return SqlValue(-HUGE_VAL);
      double d = 0;
      std::from_chars(s.data(), s.data() + s.size(), d);
      return SqlValue(d);
    }
    case NUMERIC_OID: {
      if (s.find_first_of(".eEN") == std::string_view::npos) {
        std::int64_t v = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        if (ec == std::errc() && end == s.data() + s.size()) return SqlValue(v);
      }
      if (s == "NaN") return SqlValue(std::nan(""));
      double d = 0;
      std::from_chars(s.data(), s.data() + s.size(), d);
      return SqlValue(d);
    }
    default: return SqlValue(s);
  }
}

// Values by key, at most `capacity`: adding one beyond drops the least recently used.
template <class Value>
class Lru {
 public:
  explicit Lru(std::size_t capacity) : capacity_(capacity) {}

  // The value of `key`, now the most recently used; null when there is none.
  Value* find(std::string_view key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return &it->second->second;
  }
  // Adds `key`, which is not there, as the most recently used; answers the value dropped.
  std::optional<Value> insert(std::string key, Value value) {
    order_.emplace_front(std::move(key), std::move(value));
    index_.emplace(order_.front().first, order_.begin());
    if (order_.size() <= capacity_) return std::nullopt;
    return take(std::prev(order_.end()));
  }
  std::optional<Value> erase(std::string_view key) {
    const auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    return take(it->second);
  }
  void clear() noexcept {
    index_.clear();
    order_.clear();
  }

 private:
  using Entries = std::list<std::pair<std::string, Value>>;
  std::optional<Value> take(typename Entries::iterator it) {
    std::optional<Value> value(std::move(it->second));
    index_.erase(std::string_view(it->first));
    order_.erase(it);
    return value;
  }

  std::size_t capacity_;
  Entries order_;  // most recently used first
  std::unordered_map<std::string_view, typename Entries::iterator> index_;  // keys held by order_
};

// True for a text that the server plans (a query: SELECT, WITH, VALUES or TABLE first,
// after blanks, comments and opening parentheses): preparing it saves the plan. Other
// statements are not worth a prepared statement.
bool plannable(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    const char c = sql[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '(') {
      ++i;
    } else if (sql.substr(i, 2) == "--") {
      i = sql.find('\n', i);
      if (i == std::string_view::npos) return false;
    } else if (sql.substr(i, 2) == "/*") {
      // PostgreSQL's block comments nest.
      int depth = 0;
      do {
        if (sql.substr(i, 2) == "/*") {
          ++depth;
          i += 2;
        } else if (sql.substr(i, 2) == "*/") {
          --depth;
          i += 2;
        } else {
          ++i;
        }
      } while (depth > 0 && i < sql.size());
      if (depth > 0) return false;
    } else {
      break;
    }
  }
  std::size_t end = i;
  while (end < sql.size() && std::isalpha(static_cast<unsigned char>(sql[end]))) ++end;
  if (end < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[end])) || sql[end] == '_')) return false;
  std::string word(sql.substr(i, end - i));
  for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return word == "SELECT" || word == "WITH" || word == "VALUES" || word == "TABLE";
}

// The prepared statements a connection keeps for raw read-only texts, under names of
// its own, and the runs it counts of texts not prepared yet.
class PreparedStatements {
 public:
  // How one run of a text goes: under `name`, prepared first in the same call when
  // `prepare`.
  struct Use {
    std::string key;
    std::string name;
    bool prepare = false;
  };

  // How a run of `sql` with bound values of `types` goes: nothing while it runs unnamed.
  std::optional<Use> use(std::string_view sql, const std::vector<Oid>& types) {
    std::string key(sql);
    key.push_back('\0');
    for (const Oid type : types) {
      key += std::to_string(type);
      key.push_back(',');
    }
    if (const std::string* name = prepared_.find(key)) return Use{std::move(key), *name, false};
    if (int* runs = counted_.find(key)) {
      if (++*runs < PREPARE_AFTER) return std::nullopt;
      counted_.erase(key);
    } else if (PREPARE_AFTER > 1) {
      counted_.insert(std::move(key), 1);
      return std::nullopt;
    }
    std::string name = "tavlo_raw_" + std::to_string(++serial_);
    if (std::optional<std::string> dropped = prepared_.insert(key, name)) dropped_.push_back(std::move(*dropped));
    return Use{std::move(key), std::move(name), true};
  }
  // The statement of `key` is not on the server (its prepare failed, or a statement of
  // the caller deallocated it), or is to be deallocated (`deallocate`).
  void forget(std::string_view key, bool deallocate) {
    std::optional<std::string> name = prepared_.erase(key);
    if (name && deallocate) dropped_.push_back(std::move(*name));
  }
  // The names of the statements dropped since the last call, to deallocate.
  std::vector<std::string> take_dropped() { return std::exchange(dropped_, {}); }
  // Every prepared statement of the session was deallocated.
  void clear() noexcept {
    prepared_.clear();
    counted_.clear();
    dropped_.clear();
  }

 private:
  Lru<std::string> prepared_{PREPARED_MAX};
  Lru<int> counted_{PREPARED_MAX};
  std::vector<std::string> dropped_;
  std::uint64_t serial_ = 0;
};

// Holds a TCP socket's partial segments back while it lives (TCP_CORK); nothing on other
// sockets. What was held leaves when it ends.
class Cork {
 public:
  explicit Cork(int fd) : fd_(fd) {
    int on = 1;
    if (fd_ < 0 || ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on) != 0) fd_ = -1;
  }
  ~Cork() {
    int off = 0;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
  }
  Cork(const Cork&) = delete;
  Cork& operator=(const Cork&) = delete;

 private:
  int fd_;
};

// What a cancel request needs: the server's address and the backend's pid and key.
struct CancelTarget {
  sockaddr_storage address{};
  socklen_t length = 0;
  std::uint32_t pid = 0;
  std::uint32_t key = 0;
};

// libpq's PGcancel starts, from version 10 to 16, with the server's address and the
// backend's pid and key (struct pg_cancel of libpq-int.h). libpq tells the key only to
// its own PQcancel, which blocks until the server answers (forever, when it never
// does), so the key is read from there: only when libpq is one of those versions and
// the pid and address read are those libpq gives for the connection (PQbackendPID and
// the socket's peer). A wrong key would only make the server ignore the request.
struct PgCancelPrefix {
  struct {
    sockaddr_storage address;
    socklen_t length;
  } raddr;  // libpq's SockAddr, padded as a struct of its own
  int pid;
  int key;
};

bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  switch (a.ss_family) {
    case AF_INET: {
      const auto& x = reinterpret_cast<const sockaddr_in&>(a);
      const auto& y = reinterpret_cast<const sockaddr_in&>(b);
      return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
    }
    case AF_INET6: {
      const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
      const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
      return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
    }
    case AF_UNIX: {
      const auto& x = reinterpret_cast<const sockaddr_un&>(a);
      const auto& y = reinterpret_cast<const sockaddr_un&>(b);
      return std::strncmp(x.sun_path, y.sun_path, sizeof x.sun_path) == 0;
    }
    default: return false;
  }
}

// The cancel target of an open connection, or nothing when it cannot be known.
std::optional<CancelTarget> cancel_target(PGconn* conn) {
  const int version = PQlibVersion();
  if (conn == nullptr || version < 100000 || version >= 170000) return std::nullopt;
  const int pid = PQbackendPID(conn);
  const int fd = PQsocket(conn);
  if (pid == 0 || fd < 0) return std::nullopt;
  CancelTarget target;
  target.length = sizeof target.address;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&target.address), &target.length) != 0) return std::nullopt;
  PGcancel* cancel = PQgetCancel(conn);
  if (cancel == nullptr) return std::nullopt;
  PgCancelPrefix prefix;
  std::memcpy(&prefix, cancel, sizeof prefix);
  PQfreeCancel(cancel);
  if (prefix.pid != pid || !same_address(prefix.raddr.address, target.address)) return std::nullopt;
  target.pid = static_cast<std::uint32_t>(prefix.pid);
  target.key = static_cast<std::uint32_t>(prefix.key);
  return target;
}

// The cancel request of the protocol on a connection of its own: the request, then a
// wait until the server closes that connection, all within `timeout` seconds. Any
// failure is dropped: the statement's own connection is closed already, so the server
// ends the statement at the latest when it next writes to it.
Task<void> cancel_request(CancelTarget target, double timeout) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<asio::generic::stream_protocol::socket>(ex);
  asio::steady_timer timer(ex);
  timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(timeout)));
  // The library's I/O context has one thread: the handler and this coroutine never
  // run at once.
  timer.async_wait([socket](boost::system::error_code ec) {
    if (ec) return;
    boost::system::error_code ignored;
    socket->close(ignored);
  });
  const std::array<std::uint32_t, 4> packet{htonl(16), htonl(CANCEL_REQUEST_CODE), htonl(target.pid),
                                            htonl(target.key)};
  boost::system::error_code ec;
  const asio::generic::stream_protocol::endpoint endpoint(&target.address, target.length);
  co_await socket->async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  if (!ec) co_await asio::async_write(*socket, asio::buffer(packet), asio::redirect_error(asio::use_awaitable, ec));
  char byte = 0;
  while (!ec) {
    co_await socket->async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
  }
  timer.cancel();
}

// Sends the cancel request on the library's I/O context (it outlives the caller's
// context, and the caller never waits for it).
void send_cancel_request(const CancelTarget& target, double timeout) {
  asio::co_spawn(tavlo_core::io_executor(), cancel_request(target, timeout),
                 [](const std::exception_ptr&) { /* best effort: see cancel_request */ });
}

class PgConnection final : public SqlConnection {
 public:
  PgConnection(PGconn* conn, ConnectSettings settings) : conn_(conn), settings_(settings) {}
  ~PgConnection() override { close(); }

  void close() noexcept override {
    drop_socket();
    if (conn_ != nullptr) {
      PQfinish(conn_);
      conn_ = nullptr;
    }
  }

  Task<SqlResult> execute(SqlText statement, std::optional<std::size_t> max_rows, std::vector<std::string> before,
                          std::vector<std::string> after) override {
    // The socket is watched on the caller's own executor, for this call only.
    ex_ = co_await asio::this_coro::executor;
    CallScope call(this, settings_.command_timeout);
    co_await finish_tail();
    if (before.empty() && after.empty()) co_return co_await do_execute(std::move(statement), max_rows);
    co_return co_await do_execute_around(std::move(statement), max_rows, std::move(before), std::move(after));
  }

  // Outside a transaction: BEGIN READ ONLY and the statement, a sync, then ROLLBACK and
  // the session's check (SESSION_CHECK), all sent at once (one round trip). The caller has
  // its rows (or the statement's error) at the first sync; the server runs the rest
  // whether the statement failed or not, and its answers are read before anything else
  // is sent on the connection (finish_pending, or the next call), which also ends what
  // the check found. A text run often runs as a statement the connection prepared
  // (PreparedStatements), prepared in the same pipeline. Inside a transaction: a
  // read-only savepoint, rolled back, in one pipeline.
  Task<SqlResult> execute_read_only(SqlText statement, std::optional<std::size_t> max_rows,
                                    bool in_transaction) override {
    if (in_transaction) {
      std::vector<std::string> before{"SAVEPOINT tavlo_read_only", "SET TRANSACTION READ ONLY"};
      std::vector<std::string> after{"ROLLBACK TO SAVEPOINT tavlo_read_only", "RELEASE SAVEPOINT tavlo_read_only"};
      co_return co_await execute(std::move(statement), max_rows, std::move(before), std::move(after));
    }
    ex_ = co_await asio::this_coro::executor;
    CallScope call(this, settings_.command_timeout);
    co_await finish_tail();
    std::optional<SqlResult> result = co_await run_read_only(statement, max_rows, true);
    if (!result) {
      // Its prepared statement was gone or stale (and is forgotten): once more, unnamed.
      co_await finish_tail();
      result = co_await run_read_only(statement, max_rows, false);
    }
    co_return std::move(*result);
  }
  bool read_only_call_resets_session() const noexcept override { return true; }

  Task<bool> finish_pending() override {
    if (tail_syncs_ == 0) co_return true;
    std::exception_ptr error;
    try {
      ex_ = co_await asio::this_coro::executor;
      CallScope call(this, settings_.command_timeout);
      co_await finish_tail();
    } catch (...) {
      error = std::current_exception();
    }
    if (!error) co_return true;
    mark_broken();
    tavlo_core::rethrow_if_cancelled(error);
    // A server that did not answer in time would keep a new connection waiting too.
    try {
      std::rethrow_exception(error);
    } catch (const SqlTimeoutError&) {
      throw;
    } catch (...) {
    }
    co_return false;
  }

  // Settings and temporary objects go with the rolled-back transaction; what outlives
  // it is ended here, in one round trip (see SESSION_RESET).
  Task<void> reset_session() override {
    std::exception_ptr error;
    try {
      ex_ = co_await asio::this_coro::executor;
      CallScope call(this, settings_.command_timeout);
      co_await finish_tail();
      forget_prepared();
      co_await run_pipeline(std::vector<std::string>(SESSION_RESET.begin(), SESSION_RESET.end()));
    } catch (...) {
      error = std::current_exception();
    }
    if (error) mark_broken();
  }

  Task<void> execute_many(std::string sql, std::vector<std::vector<SqlValue>> param_sets) override {
    ex_ = co_await asio::this_coro::executor;
    CallScope call(this, settings_.command_timeout);
    co_await finish_tail();
    const std::size_t count = param_sets.size();
    SqlSession::RowSource rows = [&param_sets](std::size_t i) { return std::move(param_sets[i]); };
    co_await do_execute_many(std::move(sql), count, std::move(rows));
  }

  Task<void> execute_many(std::string sql, std::size_t count, SqlSession::RowSource rows) override {
    ex_ = co_await asio::this_coro::executor;
    CallScope call(this, settings_.command_timeout);
    co_await finish_tail();
    co_await do_execute_many(std::move(sql), count, std::move(rows));
  }

  // Connects, within the connect time-out.
  Task<void> connect() {
    ex_ = co_await asio::this_coro::executor;
    CallScope call(this, settings_.connect_timeout);
    connecting_ = true;
    while (true) {
      const PostgresPollingStatusType status = PQconnectPoll(conn_);
      if (status == PGRES_POLLING_OK) break;
      if (status == PGRES_POLLING_FAILED) throw SqlError(mask_url_passwords(trimmed(PQerrorMessage(conn_))), "08001");
      co_await wait(status == PGRES_POLLING_READING ? Ready::READ : Ready::WRITE);
    }
    connecting_ = false;
    if (PQsetnonblocking(conn_, 1) != 0) throw SqlError(trimmed(PQerrorMessage(conn_)), "08001");
  }

 private:
  enum class Ready { READ, WRITE, EITHER };

  // The socket is watched, and the call's deadline kept, only while a call runs: an
  // idle connection holds nothing of any I/O context, so it can be closed from any
  // thread, also after the context of its last call (or the library's) is gone.
  void drop_socket() noexcept {
    if (socket_) {
      boost::system::error_code ignored;
      socket_->cancel(ignored);
      socket_->release();
      socket_.reset();
    }
  }
  struct CallScope {
    PgConnection* c;
    CallScope(PgConnection* connection, double timeout) : c(connection) {
      c->timeout_ = timeout;
      c->deadline_.emplace(c->ex_);
      c->deadline_->expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(timeout)));
    }
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;
    ~CallScope() {
      c->drop_socket();
      c->deadline_.reset();
    }
  };

  // (Re)binds the watched socket to libpq's current one.
  void watch_socket() {
    const int fd = conn_ != nullptr ? PQsocket(conn_) : -1;
    if (fd < 0) {
      mark_broken();
      throw SqlError("The connection to the PostgreSQL server is lost", "08006");
    }
    if (socket_ && socket_->native_handle() == fd) return;
    drop_socket();
    socket_.emplace(ex_, fd);
  }

  // Waits until the socket can be read, written, or either, at most until the call's
  // deadline. When the deadline passes first, or the caller cancels, the connection
  // is given up (see abandon) and SqlTimeoutError, or the cancellation, is raised.
  Task<void> wait(Ready what) {
    watch_socket();
    using asio::experimental::make_parallel_group;
    using asio::experimental::wait_for_one;
    using Socket = asio::posix::stream_descriptor;
    bool timed_out = false;
    boost::system::error_code socket_error;
    if (what == Ready::EITHER) {
      auto [order, read, write, timer] =
          co_await make_parallel_group(socket_->async_wait(Socket::wait_read, asio::deferred),
                                       socket_->async_wait(Socket::wait_write, asio::deferred),
                                       deadline_->async_wait(asio::deferred))
              .async_wait(wait_for_one(), asio::use_awaitable);
      timed_out = order[0] == 2 && !timer;
      if (order[0] != 2) socket_error = order[0] == 0 ? read : write;
    } else {
      auto [order, ready, timer] =
          co_await make_parallel_group(
              socket_->async_wait(what == Ready::READ ? Socket::wait_read : Socket::wait_write, asio::deferred),
              deadline_->async_wait(asio::deferred))
              .async_wait(wait_for_one(), asio::use_awaitable);
      timed_out = order[0] == 1 && !timer;
      if (order[0] == 0) socket_error = ready;
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      abandon();
      tavlo_core::throw_cancelled();
    }
    if (timed_out) {
      const bool connecting = connecting_;
      abandon();
      const std::string after = "Timed out after " + internal::py_float_repr(timeout_) + " s ";
      if (connecting) throw SqlTimeoutError(after + "connecting to the PostgreSQL server");
      throw SqlTimeoutError(after + "waiting for the PostgreSQL server; the connection is closed");
    }
    if (socket_error) {
      mark_broken();
      throw SqlError(socket_error.message(), "08006");
    }
  }

  // Gives the connection up (a call ran out of time or was cancelled): it is closed at
  // once, and a statement it runs is cancelled by a cancel request sent in the
  // background; nothing here waits for the server.
  void abandon() noexcept {
    mark_broken();
    if (!connecting_) {
      if (std::optional<CancelTarget> target = cancel_target(conn_)) {
        try {
          send_cancel_request(*target, settings_.connect_timeout);
        } catch (...) {
          // No memory for the request: the closed connection ends the statement later.
        }
      }
    }
    close();
  }

  [[noreturn]] void connection_error() {
    mark_broken();
    throw SqlError(trimmed(PQerrorMessage(conn_)), "08006");
  }

  Task<void> flush() {
    while (true) {
      const int rc = PQflush(conn_);
      if (rc == 0) co_return;
      if (rc < 0) connection_error();
      co_await wait(Ready::EITHER);
      if (!PQconsumeInput(conn_)) connection_error();
    }
  }

  // Waits until a result can be taken without blocking.
  Task<void> ready() {
    while (PQisBusy(conn_)) {
      co_await wait(Ready::READ);
      if (!PQconsumeInput(conn_)) connection_error();
    }
  }

  static SqlError result_error(const PGresult* r) {
    const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
    return SqlError(trimmed(PQresultErrorMessage(r)), state != nullptr ? state : "");
  }

  // Fills `result` from the rows of `r` (at most `max_rows`).
  static void read_rows(const PGresult* r, std::optional<std::size_t> max_rows, SqlResult& result) {
    const int nfields = PQnfields(r);
    for (int c = 0; c < nfields; ++c) result.columns.emplace_back(PQfname(r, c));
    int ntuples = PQntuples(r);
    if (max_rows && static_cast<std::size_t>(ntuples) > *max_rows) {
      ntuples = static_cast<int>(*max_rows);
      result.truncated = true;
    }
    result.rows.reserve(static_cast<std::size_t>(ntuples));
    for (int row = 0; row < ntuples; ++row) {
      std::vector<SqlValue> values;
      values.reserve(static_cast<std::size_t>(nfields));
      for (int c = 0; c < nfields; ++c) values.push_back(read_value(r, row, c));
      result.rows.push_back(std::move(values));
    }
    const char* affected = PQcmdTuples(const_cast<PGresult*>(r));
    if (affected != nullptr && *affected != '\0') result.affected = std::atoll(affected);
  }

  // The statement between `before` and `after` in one pipeline (one round trip).
  Task<SqlResult> do_execute_around(SqlText statement, std::optional<std::size_t> max_rows,
                                    std::vector<std::string> before, std::vector<std::string> after) {
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) connection_error();
    if (!PQenterPipelineMode(conn_)) throw SqlError(trimmed(PQerrorMessage(conn_)));
    co_await send_pipeline([&] {
      for (const std::string& sql : before) send_plain(sql.c_str());
      Params params(statement.params, true);
      if (!PQsendQueryParams(conn_, statement.sql.c_str(), params.count(), params.types.data(), params.values.data(),
                             nullptr, nullptr, 0)) {
        connection_error();
      }
      for (const std::string& sql : after) send_plain(sql.c_str());
      if (!PQpipelineSync(conn_)) connection_error();
    });
    SqlResult result;
    auto [error, error_index] = co_await read_to_sync([&](std::size_t index, const PGresult* r) {
      const ExecStatusType status = PQresultStatus(r);
      if (index == before.size() && (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) &&
          result.columns.empty()) {
        read_rows(r, max_rows, result);
      }
    });
    if (!PQexitPipelineMode(conn_)) mark_broken();
    if (error && error_index == before.size() && !after.empty()) {
      // The statement failed: the pipeline skipped what came after it; run that now, in
      // a pipeline of its own.
      std::exception_ptr after_error;
      try {
        co_await run_pipeline(std::move(after));
      } catch (...) {
        after_error = std::current_exception();
      }
      if (after_error) {
        tavlo_core::rethrow_if_cancelled(after_error);
        mark_broken();
      }
    } else if (error) {
      mark_broken();  // a statement before or after failed: never reused half set up
    }
    if (error) throw *error;
    co_return std::move(result);
  }

  void send_plain(const char* sql) {
    if (!PQsendQueryParams(conn_, sql, 0, nullptr, nullptr, nullptr, nullptr, 0)) connection_error();
  }

  // Queues a pipeline through `queue` (libpq calls that do not wait) and sends it. A
  // failure of either leaves the connection broken, never reused half sent, and is
  // raised.
  template <class Queue>
  Task<void> send_pipeline(Queue queue) {
    std::exception_ptr error;
    try {
      queue();
      co_await flush();
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      mark_broken();
      std::rethrow_exception(error);
    }
  }

  // A read-only call outside a transaction (see execute_read_only): returns at the
  // statement's sync, leaving the rest to finish_tail (tail_syncs_). With `may_prepare`,
  // the statement runs as a prepared one where PreparedStatements says so. Nothing when
  // that prepared statement was gone or stale: it is forgotten, and the call is to run
  // again (after finish_tail).
  Task<std::optional<SqlResult>> run_read_only(const SqlText& statement, std::optional<std::size_t> max_rows,
                                               bool may_prepare) {
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) connection_error();
    // A value that cannot be sent is refused before anything is.
    const Params params(statement.params, true);
    if (!PQenterPipelineMode(conn_)) throw SqlError(trimmed(PQerrorMessage(conn_)));
    std::optional<PreparedStatements::Use> use;
    if (may_prepare && plannable(statement.sql)) use = prepared_.use(statement.sql, params.types);
    std::size_t dropped = 0;
    co_await send_pipeline([&] {
      send_plain("BEGIN READ ONLY");
      if (use && use->prepare &&
          !PQsendPrepare(conn_, use->name.c_str(), statement.sql.c_str(), params.count(), params.types.data())) {
        connection_error();
      }
      const bool sent = use ? PQsendQueryPrepared(conn_, use->name.c_str(), params.count(), params.values.data(),
                                                  nullptr, nullptr, 0)
                            : PQsendQueryParams(conn_, statement.sql.c_str(), params.count(), params.types.data(),
                                                params.values.data(), nullptr, nullptr, 0);
      if (!sent) connection_error();
      // libpq sends what it holds at each sync: the socket is corked meanwhile, so that
      // all parts leave in one segment.
      const Cork cork(PQsocket(conn_));
      if (!PQpipelineSync(conn_)) connection_error();
      send_plain("ROLLBACK");
      if (!session_check_prepared_) {
        if (!PQsendPrepare(conn_, SESSION_CHECK_NAME, SESSION_CHECK, 0, nullptr)) connection_error();
        tail_prepares_check_ = true;
      }
      if (!PQsendQueryPrepared(conn_, SESSION_CHECK_NAME, 0, nullptr, nullptr, nullptr, 0)) connection_error();
      if (!PQpipelineSync(conn_)) connection_error();
      // Statements dropped from the connection's own, each behind a sync of its own: one
      // that is gone already fails alone.
      for (const std::string& name : prepared_.take_dropped()) {
        send_plain(("DEALLOCATE " + name).c_str());
        if (!PQpipelineSync(conn_)) connection_error();
        ++dropped;
      }
    });  // the cork ends here, before the send
    // Results: BEGIN (0), the prepare (1, when sent), the statement.
    const std::size_t statement_index = use && use->prepare ? 2 : 1;
    SqlResult result;
    bool prepared = false;
    auto [error, error_index] = co_await read_to_sync([&](std::size_t index, const PGresult* r) {
      const ExecStatusType status = PQresultStatus(r);
      if (statement_index == 2 && index == 1) {
        prepared = status == PGRES_COMMAND_OK;
      } else if (index == statement_index && (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) &&
                 result.columns.empty()) {
        read_rows(r, max_rows, result);
      }
    });
    tail_syncs_ = 1 + dropped;
    if (error && error_index == 0) mark_broken();  // never reused half set up
    if (use && use->prepare && !prepared) {
      prepared_.forget(use->key, false);  // the caller's text did not prepare: its error is the caller's
    }
    if (error && use && !use->prepare && error_index == statement_index &&
        (error->sqlstate() == NO_SUCH_STATEMENT || error->sqlstate() == PLAN_CHANGED)) {
      prepared_.forget(use->key, error->sqlstate() == PLAN_CHANGED);
      co_return std::nullopt;
    }
    if (error) throw *error;
    co_return std::optional<SqlResult>(std::move(result));
  }

  // Reads what a read-only call left running (its rollback, the session's check and the
  // deallocations of dropped statements), up to its pipeline's last sync, within the call
  // in progress. When the caller's statement left a prepared statement (or the check did
  // not run, or a deallocation failed), every prepared statement of the session ends here,
  // in another round trip, the connection's own with them. A failure marks the connection
  // broken and is raised.
  Task<void> finish_tail() {
    if (tail_syncs_ == 0) co_return;
    const std::size_t syncs = std::exchange(tail_syncs_, 0);
    const bool prepares_check = std::exchange(tail_prepares_check_, false);
    TailOutcome outcome;
    std::exception_ptr failure;
    try {
      // The answers have mostly arrived by now: taken as they are, without a wait.
      if (!PQconsumeInput(conn_)) connection_error();
      outcome = co_await read_tail(syncs, prepares_check);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      mark_broken();
      std::rethrow_exception(failure);
    }
    if (!PQexitPipelineMode(conn_)) mark_broken();
    if (outcome.error) {
      mark_broken();
      throw *outcome.error;
    }
    if (outcome.clean) co_return;
    forget_prepared();
    try {
      co_await run_pipeline(std::vector<std::string>(SESSION_RESET.begin(), SESSION_RESET.end()));
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      mark_broken();
      std::rethrow_exception(failure);
    }
  }

  struct TailOutcome {
    std::optional<SqlError> error;  // the rollback failed
    bool clean = false;             // the check ran and found no prepared statement of the caller's
  };

  // Reads a read-only call's tail: the rollback (0), the check's prepare (1, when
  // `prepares_check`) and the check in the first of `syncs` parts, a deallocation in each
  // other part.
  Task<TailOutcome> read_tail(std::size_t syncs, bool prepares_check) {
    const std::size_t check_index = prepares_check ? 2 : 1;
    bool check_ran = false;
    bool caller_prepared = true;
    Answers first = co_await read_to_sync([&](std::size_t index, const PGresult* r) {
      if (prepares_check && index == 1) {
        session_check_prepared_ = PQresultStatus(r) == PGRES_COMMAND_OK;
      } else if (index == check_index && PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 &&
                 PQnfields(r) == 2) {
        check_ran = true;
        caller_prepared = std::string_view(PQgetvalue(r, 0, 1)) != "f";
      }
    });
    bool deallocated = true;
    for (std::size_t part = 1; part < syncs; ++part) {
      if ((co_await read_to_sync()).error) deallocated = false;
    }
    TailOutcome outcome;
    if (first.error && first.error_index == 0) outcome.error = std::move(first.error);
    outcome.clean = check_ran && !caller_prepared && deallocated;
    co_return outcome;
  }

  // Every prepared statement of the session is about to be deallocated.
  void forget_prepared() noexcept {
    prepared_.clear();
    session_check_prepared_ = false;
  }

  // Plain statements (at least one) in one pipeline, within the call in progress.
  Task<void> run_pipeline(std::vector<std::string> statements) {
    SqlText first{std::move(statements.front())};
    std::vector<std::string> none;
    std::vector<std::string> rest(std::make_move_iterator(statements.begin() + 1),
                                  std::make_move_iterator(statements.end()));
    co_await do_execute_around(std::move(first), std::nullopt, std::move(none), std::move(rest));
  }

  Task<SqlResult> do_execute(SqlText statement, std::optional<std::size_t> max_rows) {
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) connection_error();
    Params params(statement.params, true);
    if (!PQsendQueryParams(conn_, statement.sql.c_str(), params.count(), params.types.data(), params.values.data(),
                           nullptr, nullptr, 0)) {
      if (PQstatus(conn_) != CONNECTION_OK) connection_error();
      throw SqlError(trimmed(PQerrorMessage(conn_)));
    }
    co_await flush();
    SqlResult result;
    std::optional<SqlError> error;
    while (true) {
      co_await ready();
      PGresult* r = PQgetResult(conn_);
      if (r == nullptr) break;
      const ExecStatusType status = PQresultStatus(r);
      if (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) {
        if (result.columns.empty()) read_rows(r, max_rows, result);
      } else if (status != PGRES_EMPTY_QUERY && !error) {
        error.emplace(result_error(r));
      }
      PQclear(r);
    }
    if (PQstatus(conn_) != CONNECTION_OK) mark_broken();
    if (error) throw *error;
    co_return std::move(result);
  }

  // The sets are made one by one as they are sent, so that those sent already run on
  // the server while the next ones are made.
  Task<void> do_execute_many(std::string sql, std::size_t count, SqlSession::RowSource rows) {
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) connection_error();
    if (!PQenterPipelineMode(conn_)) throw SqlError(trimmed(PQerrorMessage(conn_)));
    std::exception_ptr send_error;
    try {
      std::vector<SqlValue> set = count == 0 ? std::vector<SqlValue>{} : rows(0);
      if (!PQsendPrepare(conn_, "", sql.c_str(), static_cast<int>(set.size()), nullptr)) connection_error();
      Params params;
      for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) set = rows(i);
        params.assign(set, false);
        if (!PQsendQueryPrepared(conn_, "", params.count(), params.values.data(), nullptr, nullptr, 0)) {
          connection_error();
        }
        if ((i + 1) % 64 == 0) co_await flush();
      }
      if (!PQpipelineSync(conn_)) connection_error();
      co_await flush();
    } catch (...) {
      send_error = std::current_exception();
    }
    if (send_error) {
      mark_broken();
      std::rethrow_exception(send_error);
    }
    const Answers answers = co_await read_to_sync();
    if (!PQexitPipelineMode(conn_)) mark_broken();
    if (answers.error) throw *answers.error;
  }

  // What a pipeline answered up to a sync: its first failure, and the statement that
  // failed (counted from 0 after the sync before).
  struct Answers {
    std::optional<SqlError> error;
    std::size_t error_index = 0;
  };

  // Reads a pipeline's results up to its next sync. `on_result(index, r)` sees every
  // result but the failures (index: its statement's, counted as in Answers).
  template <class OnResult>
  Task<Answers> read_to_sync(OnResult on_result) {
    Answers answers;
    std::size_t index = 0;
    while (true) {
      co_await ready();
      const std::unique_ptr<PGresult, decltype(&PQclear)> r(PQgetResult(conn_), &PQclear);
      if (r == nullptr) {
        if (PQstatus(conn_) != CONNECTION_OK) connection_error();
        ++index;  // the end of one statement's results
        continue;
      }
      const ExecStatusType status = PQresultStatus(r.get());
      if (status == PGRES_PIPELINE_SYNC) break;
      if (status != PGRES_FATAL_ERROR) {
        on_result(index, r.get());
      } else if (!answers.error) {
        answers.error.emplace(result_error(r.get()));
        answers.error_index = index;
      }
    }
    co_return answers;
  }
  Task<Answers> read_to_sync() {
    return read_to_sync([](std::size_t, const PGresult*) {});
  }

  PGconn* conn_;
  const ConnectSettings settings_;
  // The call in progress: its executor, its deadline (and the time-out it stands for),
  // whether it is the connect.
  asio::any_io_executor ex_;
  std::optional<asio::steady_timer> deadline_;
  double timeout_ = 0;
  bool connecting_ = false;
  // A read-only call returned at its statement's sync: the pipeline still holds the
  // results of what was sent after it, up to this many syncs.
  std::size_t tail_syncs_ = 0;
  // That tail prepares the session's check.
  bool tail_prepares_check_ = false;
  // The session's check is prepared on the connection (SESSION_CHECK_NAME).
  bool session_check_prepared_ = false;
  // The connection's own prepared statements of raw read-only texts.
  PreparedStatements prepared_;
  std::optional<asio::posix::stream_descriptor> socket_;
};

Task<ConnectionPtr> open_postgresql(SqlUrl url, ConnectSettings settings) {
  std::vector<std::string> keys;
  std::vector<std::string> values;
  auto add = [&](std::string key, std::string value) {
    keys.push_back(std::move(key));
    values.push_back(std::move(value));
  };
  if (url.host) add("host", *url.host);
  if (url.port) add("port", std::to_string(*url.port));
  if (url.database && !url.database->empty()) add("dbname", *url.database);
  if (url.username) add("user", *url.username);
  if (url.password) add("password", *url.password);
  add("client_encoding", "UTF8");
  for (const auto& [key, value] : url.query) add(key, value);
  std::vector<const char*> key_ptrs;
  std::vector<const char*> value_ptrs;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    key_ptrs.push_back(keys[i].c_str());
    value_ptrs.push_back(values[i].c_str());
  }
  key_ptrs.push_back(nullptr);
  value_ptrs.push_back(nullptr);
  PGconn* conn = PQconnectStartParams(key_ptrs.data(), value_ptrs.data(), 0);
  if (conn == nullptr) throw SqlError("Out of memory while connecting to PostgreSQL", "08001");
  auto connection = std::make_unique<PgConnection>(conn, settings);
  // The server's notices ("relation ... already exists, skipping") are not errors and
  // not the library's to print.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  if (PQstatus(conn) == CONNECTION_BAD) {
    std::string message = mask_url_passwords(trimmed(PQerrorMessage(conn)));
    throw SqlError(message, "08001");
  }
  co_await connection->connect();
  co_return connection;
}

}  // namespace

Task<ConnectionPtr> connect_postgresql(SqlUrl url, ConnectSettings settings) {
  co_return co_await open_postgresql(std::move(url), settings);
}

}  // namespace tavlo_datastore::net::sql::detail
