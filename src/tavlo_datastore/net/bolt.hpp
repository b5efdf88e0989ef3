#pragma once
// The Bolt client of the Neo4j back end: Bolt 5 with PackStream, on Asio, driven by
// the library's I/O context (tavlo_core::io_executor()), so a statement in flight holds
// no thread.
//
// - One server per client: bolt://, bolt+s:// (TLS, certificate and host name
//   verified), bolt+ssc:// (TLS, any certificate) and the neo4j:// forms of the same,
//   which reach the one server they name (no routing).
// - Connections are pooled and reused, at most `max_connection_pool_size` at once;
//   a statement that finds none free waits up to `connection_acquisition_timeout`.
// - Each call of run() is one session: it takes a connection, sends the whole
//   exchange at once (BEGIN, RUN, PULL, COMMIT for a transaction; RUN, PULL for an
//   auto-commit statement), reads every record and gives the connection back. A
//   FAILURE of the server is cleared with RESET (which rolls back the transaction)
//   and raised as Neo4jError with the server's code and message.
// - A refused, lost or broken connection raises ServiceUnavailable (a
//   tavlo_core::ConnectionError). Every wait is bounded: opening a connection by
//   `connection_timeout`, each write of a request and each read of its reply by
//   `read_timeout` (by default the server's receive time-out hint). Running out closes
//   the connection and raises BoltTimeoutError (both a ServiceUnavailable and a
//   tavlo_core::TimeoutError): a stalled server or a listener that never answers ends
//   the statement, which the server may still have run.
// - Cancelling the awaiting coroutine aborts the exchange, closes its connection
//   (the server rolls the transaction back) and throws operation_aborted.
// - No message or log line holds a credential: errors name the server's address.
//
// Values travel as PackStream (net/packstream.hpp): parameters are JSON values; the
// values of records come back as JSON values, nodes and relationships as the maps of
// their properties, temporal and spatial values as text.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"

namespace tavlo_datastore::net {

// A FAILURE reported by the server: a Cypher error, a constraint violation, a refused
// write in a read transaction, an expired transaction time-out, a refused login.
// what() reads "{code: <code>} {message: <message>}".
class Neo4jError : public tavlo_core::RuntimeError {
 public:
  Neo4jError(std::string code, std::string message);
  // The server's status code, e.g. "Neo.ClientError.Statement.SyntaxError".
  const std::string& code() const noexcept { return code_; }
  // The server's message.
  const std::string& server_message() const noexcept { return message_; }

 private:
  std::string code_;
  std::string message_;
};

// The server cannot be reached or the connection broke: refused, reset, closed, no
// common protocol version, malformed data. The error the default retry policies retry.
class ServiceUnavailable : public tavlo_core::ConnectionError {
 public:
  explicit ServiceUnavailable(const std::string& message) : tavlo_core::OSError(message) {}

 protected:
  ServiceUnavailable() = default;  // for sub-classes, which initialise OSError
};

// No connection within `connection_timeout`, or the server silent for `read_timeout`.
class BoltTimeoutError : public ServiceUnavailable, public tavlo_core::TimeoutError {
 public:
  explicit BoltTimeoutError(const std::string& message) : tavlo_core::OSError(message) {}
};

// No pooled connection became free within `connection_acquisition_timeout`.
class ConnectionAcquisitionTimeout : public tavlo_core::TimeoutError {
 public:
  explicit ConnectionAcquisitionTimeout(const std::string& message) : tavlo_core::OSError(message) {}
};

// A statement sent after close().
class DriverClosedError : public tavlo_core::RuntimeError {
 public:
  using tavlo_core::RuntimeError::RuntimeError;
};

// Where the client connects, read from its URI.
struct BoltAddress {
  std::string scheme;  // "bolt", "bolt+s", "bolt+ssc", "neo4j", "neo4j+s", "neo4j+ssc"
  std::string host;    // without IPv6 brackets
  std::uint16_t port = 7687;
  bool tls = false;
  bool verify_certificate = true;  // false for the "+ssc" schemes

  // "host:port" ("[::1]:7687" for an IPv6 address): the form messages show.
  std::string display() const;
  // Parses "scheme://host[:port][/...][?...]"; user information in the URI is refused
  // (credentials go in BoltClientOptions::auth). tavlo_core::ValueError for a URI that
  // cannot be used; the message never repeats the user information.
  static BoltAddress parse(std::string_view uri);
};

struct BoltAuth {
  std::string scheme = "basic";
  std::string principal{};
  std::string credentials{};
};

// The read and write time-out when neither the options nor the server give one.
inline constexpr std::chrono::duration<double> DEFAULT_READ_TIMEOUT{120.0};

struct BoltClientOptions {
  std::string uri{};
  // Login sent with every new connection; none logs in with the scheme "none".
  std::optional<BoltAuth> auth{};
  std::size_t max_connection_pool_size = 100;
  // Connecting, the TLS handshake and the login together.
  std::chrono::duration<double> connection_timeout{30.0};
  // Waiting for a free pooled connection.
  std::chrono::duration<double> connection_acquisition_timeout{60.0};
  // The longest wait for the server while a statement runs: for each write of the
  // request and for each read of the reply (a record, a summary, a keep-alive). None:
  // the time-out the server asks for at login (connection.recv_timeout_seconds; Neo4j
  // 5 asks for 120 s and sends keep-alives meanwhile), else DEFAULT_READ_TIMEOUT. A
  // statement that computes longer without sending anything needs a longer time-out.
  std::optional<std::chrono::duration<double>> read_timeout{};
  // PEM file of the authorities trusted for bolt+s (the system's when unset).
  std::optional<std::string> trusted_certificates{};
  std::string user_agent = "tavlo-datastore/0.1";
};

enum class BoltAccessMode { WRITE, READ };

// One statement and how it runs.
struct BoltStatement {
  std::string query{};
  boost::json::object parameters{};
  // The database; empty: none named, so the server uses the user's home database.
  std::string database{};
  BoltAccessMode mode = BoltAccessMode::WRITE;
  // true: in a transaction of its own (BEGIN ... COMMIT); false: auto-commit.
  bool transaction = true;
  // Transaction time-out sent to the server (0 included); none: the server's default.
  std::optional<std::chrono::milliseconds> timeout{};
};

struct BoltResult {
  // The columns, in the order of the RETURN clause.
  std::vector<std::string> keys{};
  // One map per record, column name to value, in the order the server sent them.
  std::vector<boost::json::object> rows{};
  // What the summary of the records reports about the statement (deprecated forms,
  // unknown labels, ...): its "notifications" list (Bolt 5.0 to 5.4) or its
  // "statuses" list (5.5 on), each entry as the server sent it; empty without one.
  boost::json::array notifications{};
};

// A transaction time-out in seconds as sent to the server: rounded to milliseconds,
// at least 1 ms for a positive value under half a millisecond (0 means "none" to the
// server). tavlo_core::ValueError for a negative or non-finite value.
std::chrono::milliseconds bolt_timeout(double seconds);

class BoltClient {
 public:
  // Checks the options (tavlo_core::ValueError for a URI, pool size or time-out that
  // cannot be used) and opens nothing: connections are made by the first statements.
  explicit BoltClient(BoltClientOptions options);
  // Statements still in flight finish normally: they keep the client's state alive.
  ~BoltClient();
  BoltClient(const BoltClient&) = delete;
  BoltClient& operator=(const BoltClient&) = delete;

  // Runs the statement on a pooled connection and gives every record. Resumes the
  // awaiting coroutine on its own executor.
  tavlo_core::Task<BoltResult> run(BoltStatement statement);

  // Says GOODBYE on the idle connections and closes them; connections in use close
  // when their statement ends. Later statements raise DriverClosedError.
  tavlo_core::Task<void> close();

  // The server's agent as its login answered ("Neo4j/5.26.18"; empty when it gave
  // none). Known after the first connection; before that, one is opened (and kept in
  // the pool), so the errors are those of a statement's connection.
  tavlo_core::Task<std::string> server_agent();

  const BoltAddress& address() const noexcept;
  const BoltClientOptions& options() const noexcept;

  // Connections open now (in use or idle), for tests and diagnostics.
  std::size_t open_connections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavlo_datastore::net
