// The PostgreSQL client of the SQL layer: libpq in non-blocking mode, its socket
// (PQsocket) watched on the calling coroutine's own executor for the length of a call
// (an idle connection holds no I/O object, so it outlives any io_context), many
// parameter sets in one pipeline, and PQcancel when the caller cancels a statement.

#include <libpq-fe.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
        case json::kind::string: value = v.get_string().c_str(); break;
        case json::kind::array:
        case json::kind::object: value = stored(json_text(v)); break;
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

class PgConnection final : public SqlConnection {
 public:
  explicit PgConnection(PGconn* conn) : conn_(conn) {}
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
    if (before.empty() && after.empty()) co_return co_await do_execute(std::move(statement), max_rows);
    co_return co_await do_execute_around(std::move(statement), max_rows, std::move(before), std::move(after));
  }

  Task<void> execute_many(std::string sql, std::vector<std::vector<SqlValue>> param_sets) override {
    ex_ = co_await asio::this_coro::executor;
    const std::size_t count = param_sets.size();
    SqlSession::RowSource rows = [&param_sets](std::size_t i) { return std::move(param_sets[i]); };
    co_await do_execute_many(std::move(sql), count, std::move(rows));
  }

  Task<void> execute_many(std::string sql, std::size_t count, SqlSession::RowSource rows) override {
    ex_ = co_await asio::this_coro::executor;
    co_await do_execute_many(std::move(sql), count, std::move(rows));
  }

  // Connects (on the I/O context).
  Task<void> connect(double timeout) {
    ex_ = co_await asio::this_coro::executor;
    SocketScope scope{this};
    asio::steady_timer timer(ex_);
    timer.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(timeout)));
    // The handler may already be queued when connecting ends: it then finds `waiting`
    // false and touches nothing (everything here runs on the one I/O thread).
    struct Watch {
      bool waiting = true;
      bool timed_out = false;
    };
    auto watch = std::make_shared<Watch>();
    timer.async_wait([this, watch](boost::system::error_code ec) {
      if (!ec && watch->waiting) {
        watch->timed_out = true;
        boost::system::error_code ignored;
        if (socket_) socket_->cancel(ignored);
      }
    });
    std::exception_ptr error;
    try {
      while (true) {
        const PostgresPollingStatusType status = PQconnectPoll(conn_);
        if (status == PGRES_POLLING_OK) break;
        if (status == PGRES_POLLING_FAILED) throw SqlError(mask_url_passwords(trimmed(PQerrorMessage(conn_))), "08001");
        co_await wait(status == PGRES_POLLING_READING ? asio::posix::stream_descriptor::wait_read
                                                      : asio::posix::stream_descriptor::wait_write);
      }
    } catch (...) {
      error = std::current_exception();
    }
    watch->waiting = false;
    timer.cancel();
    if (watch->timed_out) throw SqlError("Timed out connecting to the PostgreSQL server", "08001");
    if (error) std::rethrow_exception(error);
    if (PQsetnonblocking(conn_, 1) != 0) throw SqlError(trimmed(PQerrorMessage(conn_)), "08001");
  }

 private:
  // The socket is watched only while a call runs (SocketScope): an idle connection
  // holds nothing of the I/O context, so it can be closed from any thread, also after
  // the library's I/O context is gone at exit.
  void drop_socket() noexcept {
    if (socket_) {
      boost::system::error_code ignored;
      socket_->cancel(ignored);
      socket_->release();
      socket_.reset();
    }
  }
  struct SocketScope {
    PgConnection* c;
    ~SocketScope() { c->drop_socket(); }
  };

  // (Re)binds the watched socket to libpq's current one.
  void watch_socket() {
    const int fd = PQsocket(conn_);
    if (fd < 0) {
      mark_broken();
      throw SqlError("The connection to the PostgreSQL server is lost", "08006");
    }
    if (socket_ && socket_->native_handle() == fd) return;
    drop_socket();
    socket_.emplace(ex_, fd);
  }

  Task<void> wait(asio::posix::stream_descriptor::wait_type type) {
    watch_socket();
    std::exception_ptr error;
    try {
      co_await socket_->async_wait(type, asio::use_awaitable);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      if (tavlo_core::is_cancellation(error)) cancel_running();
      std::rethrow_exception(error);
    }
  }

  // Waits until the socket can be read or written.
  Task<void> wait_either() {
    watch_socket();
    auto [order, e1, e2] = co_await asio::experimental::make_parallel_group(
                               socket_->async_wait(asio::posix::stream_descriptor::wait_read, asio::deferred),
                               socket_->async_wait(asio::posix::stream_descriptor::wait_write, asio::deferred))
                               .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    if (e1 && e2) {
      if (e1 == asio::error::operation_aborted) {
        cancel_running();
        tavlo_core::throw_cancelled();
      }
      throw SqlError(e1.message(), "08006");
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      cancel_running();
      tavlo_core::throw_cancelled();
    }
  }

  // Asks the server to stop the running statement; the connection is not reused.
  void cancel_running() {
    mark_broken();
    if (conn_ == nullptr) return;
    if (PGcancel* cancel = PQgetCancel(conn_)) {
      char buffer[256];
      PQcancel(cancel, buffer, sizeof buffer);
      PQfreeCancel(cancel);
    }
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
      co_await wait_either();
      if (!PQconsumeInput(conn_)) connection_error();
    }
  }

  // Waits until a result can be taken without blocking.
  Task<void> ready() {
    while (PQisBusy(conn_)) {
      co_await wait(asio::posix::stream_descriptor::wait_read);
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
    SocketScope scope{this};
    if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) connection_error();
    if (!PQenterPipelineMode(conn_)) throw SqlError(trimmed(PQerrorMessage(conn_)));
    std::exception_ptr send_error;
    try {
      for (const std::string& sql : before) {
        if (!PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) connection_error();
      }
      Params params(statement.params, true);
      if (!PQsendQueryParams(conn_, statement.sql.c_str(), params.count(), params.types.data(), params.values.data(),
                             nullptr, nullptr, 0)) {
        connection_error();
      }
      for (const std::string& sql : after) {
        if (!PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0)) connection_error();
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
    SqlResult result;
    std::optional<SqlError> error;
    std::size_t error_index = 0;
    std::size_t index = 0;
    while (true) {
      co_await ready();
      PGresult* r = PQgetResult(conn_);
      if (r == nullptr) {
        if (PQstatus(conn_) != CONNECTION_OK) connection_error();
        ++index;  // the end of one statement's results
        continue;
      }
      const ExecStatusType status = PQresultStatus(r);
      if (status == PGRES_PIPELINE_SYNC) {
        PQclear(r);
        break;
      }
      if (status == PGRES_FATAL_ERROR) {
        if (!error) {
          error.emplace(result_error(r));
          error_index = index;
        }
      } else if (index == before.size() && (status == PGRES_TUPLES_OK || status == PGRES_COMMAND_OK) &&
                 result.columns.empty()) {
        read_rows(r, max_rows, result);
      }
      PQclear(r);
    }
    if (!PQexitPipelineMode(conn_)) mark_broken();
    if (error && error_index == before.size()) {
      // The statement failed: the pipeline skipped what came after it; run that now.
      for (const std::string& sql : after) {
        std::exception_ptr after_error;
        try {
          SqlText plain{sql};
          co_await do_execute(std::move(plain), std::nullopt);
        } catch (...) {
          after_error = std::current_exception();
        }
        if (after_error) {
          tavlo_core::rethrow_if_cancelled(after_error);
          mark_broken();
          break;
        }
      }
    } else if (error) {
      mark_broken();  // a statement before or after failed: never reused half set up
    }
    if (error) throw *error;
    co_return std::move(result);
  }

  Task<SqlResult> do_execute(SqlText statement, std::optional<std::size_t> max_rows) {
    SocketScope scope{this};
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
    SocketScope scope{this};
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
    std::optional<SqlError> error;
    while (true) {
      co_await ready();
      PGresult* r = PQgetResult(conn_);
      if (r == nullptr) {
        if (PQstatus(conn_) != CONNECTION_OK) connection_error();
        continue;
      }
      const ExecStatusType status = PQresultStatus(r);
      if (status == PGRES_PIPELINE_SYNC) {
        PQclear(r);
        break;
      }
      if (status == PGRES_FATAL_ERROR && !error) error.emplace(result_error(r));
      PQclear(r);
    }
    if (!PQexitPipelineMode(conn_)) mark_broken();
    if (error) throw *error;
  }

  PGconn* conn_;
  asio::any_io_executor ex_;  // the executor of the call in progress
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
  auto connection = std::make_unique<PgConnection>(conn);
  // The server's notices ("relation ... already exists, skipping") are not errors and
  // not the library's to print.
  PQsetNoticeProcessor(conn, [](void*, const char*) {}, nullptr);
  if (PQstatus(conn) == CONNECTION_BAD) {
    std::string message = mask_url_passwords(trimmed(PQerrorMessage(conn)));
    throw SqlError(message, "08001");
  }
  co_await connection->connect(settings.connect_timeout);
  co_return connection;
}

}  // namespace

Task<ConnectionPtr> connect_postgresql(SqlUrl url, ConnectSettings settings) {
  co_return co_await open_postgresql(std::move(url), settings);
}

}  // namespace tavlo_datastore::net::sql::detail
