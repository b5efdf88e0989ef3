#pragma once
// The NebulaGraph session client: a pool of connections to the graph service from
// which sessions are taken. Every call blocks the calling thread; the Nebula store
// and its graph capability make these calls through tavlo_core::asyncify, so that
// they run on the worker pool and never on the caller's event loop.
//
//   std::shared_ptr<ConnectionPool> pool = make_thrift_connection_pool();
//   pool->init({{"127.0.0.1", 9669}}, PoolConfig{.max_connection_pool_size = 10});
//   std::unique_ptr<Session> session = pool->get_session(user, password);
//   ResultSet result = session->execute("USE my_space");
//   result = session->execute("MATCH (v) RETURN v LIMIT 3");
//   session->release();                                  // also done by the destructor
//
// ConnectionPool and Session are interfaces: the store holds them, the Thrift client
// (net/nebula/thrift_client.cpp, built with the Nebula back end) implements them, and
// tests put a recording stand-in in their place.
//
// Values. A result's cells are the plain forms of the server's values, as JSON:
//   null (and every kind of null)  -> null        bool, int, float, string -> the same
//   list, set                      -> array       map                      -> object
//   date "2024-01-31", time "13:05:09.000120", datetime "2024-01-31T13:05:09.000120"
//   duration "P<months>MT<seconds>.<microseconds>S", geography its WKT text
//   vertex   {"vid": <id>, "tags": {"<tag>": {<properties>}, ...}}
//   edge     {"src": <id>, "dst": <id>, "type": "<edge type>", "rank": <int>,
//             "properties": {...}}                     (src -> dst in the edge's direction)
//   path     {"nodes": [<vertex>, ...], "relationships": [<edge>, ...]}
//   data set an array of objects, one per row, keyed by column name

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "tavlo_core/exceptions.hpp"

namespace tavlo_datastore::net::nebula {

// One address of the graph service: a host name or IP address and a port.
struct HostAddress {
  std::string host{};
  std::int64_t port = 0;

  bool operator==(const HostAddress&) const = default;
};

struct PoolConfig {
  // The pool keeps at most this many connections (at least 1).
  std::int64_t max_connection_pool_size = 10;
  // Seconds allowed for connecting and for each reply; 0: no limit.
  double timeout = 0;
  // Seconds get_session waits for a connection when all of them are taken.
  double wait_timeout = 60;

  bool operator==(const PoolConfig&) const = default;
};

// The error code of a statement the server ran without error.
inline constexpr std::int32_t SUCCEEDED = 0;

// The reply to one statement.
struct ResultSet {
  std::int32_t error_code = SUCCEEDED;
  // The server's error text (empty on success).
  std::string error_msg{};
  // Column names in order; empty for a statement without columns.
  std::vector<std::string> column_names{};
  // The records in order, each with one value per column (see "Values" above).
  std::vector<std::vector<boost::json::value>> rows{};

  bool is_succeeded() const noexcept { return error_code == SUCCEEDED; }
};

// A signed-in session on one connection of a pool.
class Session {
 public:
  virtual ~Session() = default;
  // Runs one statement. Refusals of the server come back in the result set; a failed
  // connection raises ConnectionError or TimeoutError (the connection is then dropped).
  virtual ResultSet execute(const std::string& statement) = 0;
  // Signs out and gives the connection back to the pool; a second call does nothing.
  virtual void release() = 0;
};

class ConnectionPool {
 public:
  virtual ~ConnectionPool() = default;
  // Prepares the pool for `addresses` and checks that each can be reached. Returns
  // false when the pool cannot be used for them (already initialised or closed, no
  // address); raises ConnectionError (or TimeoutError) when an address cannot be
  // reached or resolved, ValueError for an unusable configuration.
  virtual bool init(const std::vector<HostAddress>& addresses, const PoolConfig& config) = 0;
  // A session of `user`, on a free connection (a new one while fewer than the
  // maximum exist; otherwise the first one given back within wait_timeout).
  // NebulaAuthError when the server refuses the credentials, TimeoutError when no
  // connection became free, NebulaClientError when the pool is closed or not
  // initialised. Credentials never appear in a message.
  virtual std::unique_ptr<Session> get_session(const std::string& user, const std::string& password) = 0;
  // Closes every idle connection; connections still in use are closed when given
  // back. Later get_session calls fail.
  virtual void close() = 0;
  // The most sessions the pool hands out at once (0 before init). Asynchronous
  // callers wait for one of these on their event loop before calling get_session, so
  // that no worker thread waits inside it for a connection that only another task
  // (needing a worker thread itself) would give back.
  virtual std::int64_t capacity() const = 0;
};

// A failure of the client that is neither a connection failure nor a time-out: a
// closed pool, a reply that breaks the protocol.
class NebulaClientError : public tavlo_core::RuntimeError {
 public:
  using tavlo_core::RuntimeError::RuntimeError;
};

// The server refused to sign in.
class NebulaAuthError : public NebulaClientError {
 public:
  using NebulaClientError::NebulaClientError;
};

// The connection failed or could not be made.
class NebulaConnectionError : public tavlo_core::ConnectionError {
 public:
  explicit NebulaConnectionError(const std::string& message) : tavlo_core::OSError(message) {}
};

// No reply, connection or free pooled connection within the configured time.
class NebulaTimeoutError : public tavlo_core::TimeoutError {
 public:
  explicit NebulaTimeoutError(const std::string& message) : tavlo_core::OSError(message) {}
};

// A new, uninitialised pool of Thrift connections to the graph service (the header
// transport with the compact protocol).
std::shared_ptr<ConnectionPool> make_thrift_connection_pool();

}  // namespace tavlo_datastore::net::nebula
