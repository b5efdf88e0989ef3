// The Thrift implementation of the Nebula session client: blocking connections to
// the graph service (TSocket, header transport, compact protocol), pooled and
// bounded, each session signed in on one connection and signed out when released.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <thrift/TApplicationException.h>
#include <thrift/TOutput.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/protocol/THeaderProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TTransportException.h>

#include "nebula_wire/GraphService.h"
#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/net/nebula/session.hpp"

namespace tavlo_datastore::net::nebula {

namespace wire_ns = tavlo_datastore::net::nebula::wire;
namespace json = boost::json;
using apache::thrift::TException;
using apache::thrift::transport::TTransportException;

namespace {

// ---- values ---------------------------------------------------------------------

json::value to_json(const wire_ns::Value& value);

// Pads the year to four digits and the month and day to two.
std::string date_text(int year, int month, int day) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return buf;
}

// Pads the microseconds to six digits: (9, 5, 0, 42) gives "09:05:00.000042".
std::string time_text(int hour, int minute, int sec, std::int32_t microsec) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06d", hour, minute, sec, static_cast<int>(microsec));
  return buf;
}

// Folds seconds and microseconds into one signed microsecond total, then prints its magnitude with
// a single sign, so parts of opposite sign combine: months 2, seconds -1, microseconds 250000
// gives total -750000 and "P2MT-0.750000S".
std::string duration_text(const wire_ns::Duration& d) {
  const long long total = static_cast<long long>(d.seconds) * 1000000LL + d.microseconds;
  // Negating in unsigned arithmetic stays defined even for the most negative total.
  const unsigned long long magnitude = total < 0 ? 0ULL - static_cast<unsigned long long>(total) : total;
  char buf[96];
  std::snprintf(buf, sizeof buf, "P%dMT%s%llu.%06lluS", static_cast<int>(d.months), total < 0 ? "-" : "",
                magnitude / 1000000ULL, magnitude % 1000000ULL);
  return buf;
}

// Uses the shortest form that round-trips from to_chars; if conversion fails, end is replaced by
// buf and nothing is appended.
void append_number(std::string& out, double x) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, x);
  out.append(buf, ec == std::errc() ? end : buf);
}

// Writes "x y" pairs joined by ", ", so {(1,2),(3.5,4)} gives "1 2, 3.5 4".
void append_coordinates(std::string& out, const std::vector<wire_ns::Coordinate>& coords) {
  for (std::size_t i = 0; i < coords.size(); ++i) {
    if (i > 0) out += ", ";
    append_number(out, coords[i].x);
    out += ' ';
    append_number(out, coords[i].y);
  }
}

// Tests the union members in a fixed order: point, then line string, then polygon. If none is set,
// the result is an empty string. Each polygon ring gets its own parentheses.
std::string geography_text(const wire_ns::Geography& g) {
  std::string out;
  if (g.__isset.ptVal) {
    out = "POINT(";
    append_coordinates(out, {g.ptVal.coord});
    out += ")";
  } else if (g.__isset.lsVal) {
    out = "LINESTRING(";
    append_coordinates(out, g.lsVal.coordList);
    out += ")";
  } else if (g.__isset.pgVal) {
    out = "POLYGON(";
    for (std::size_t i = 0; i < g.pgVal.coordListList.size(); ++i) {
      if (i > 0) out += ", ";
      out += "(";
      append_coordinates(out, g.pgVal.coordListList[i]);
      out += ")";
    }
    out += ")";
  }
  return out;
}

json::object properties_json(const std::map<std::string, wire_ns::Value>& props) {
  json::object out;
  for (const auto& [name, value] : props) out.insert_or_assign(name, to_json(value));
  return out;
}

// Tags are keyed by name, so a repeated tag name keeps only the last one's properties.
json::object vertex_json(const wire_ns::Vertex& v) {
  json::object tags;
  for (const wire_ns::Tag& tag : v.tags) tags.insert_or_assign(tag.name, properties_json(tag.props));
  json::object out;
  out.emplace("vid", to_json(v.vid));
  out.emplace("tags", std::move(tags));
  return out;
}

// Takes ends that are already converted, so callers can swap them to present a reversed edge in
// its own direction.
json::object edge_json(json::value src, json::value dst, const std::string& name, std::int64_t rank,
                       const std::map<std::string, wire_ns::Value>& props) {
  json::object out;
  out.emplace("src", std::move(src));
  out.emplace("dst", std::move(dst));
  out.emplace("type", name);
  out.emplace("rank", rank);
  out.emplace("properties", properties_json(props));
  return out;
}

// Builds one more node than relationships: the source, then each step's destination. previous
// holds the vid of the last node reached. For A→B←C, the second step's negative type yields an
// edge from C to B.
json::object path_json(const wire_ns::Path& p) {
  json::array nodes;
  json::array relationships;
  nodes.push_back(vertex_json(p.src));
  json::value previous = to_json(p.src.vid);
  for (const wire_ns::Step& step : p.steps) {
    json::value reached = to_json(step.dst.vid);
    // A negative type: the step walked the edge against its direction.
    if (step.type >= 0) {
      relationships.push_back(edge_json(previous, reached, step.name, step.ranking, step.props));
    } else {
      relationships.push_back(edge_json(reached, previous, step.name, step.ranking, step.props));
    }
    nodes.push_back(vertex_json(step.dst));
    previous = std::move(reached);
  }
  json::object out;
  out.emplace("nodes", std::move(nodes));
  out.emplace("relationships", std::move(relationships));
  return out;
}

json::array values_json(const std::vector<wire_ns::Value>& values) {
  json::array out;
  out.reserve(values.size());
  for (const wire_ns::Value& v : values) out.push_back(to_json(v));
  return out;
}

// Turns each row into an object keyed by column name. Values beyond the shorter of row and header
// are dropped, and a repeated column name keeps the last value.
json::array data_set_json(const wire_ns::DataSet& data) {
  json::array out;
  for (const wire_ns::Row& row : data.rows) {
    json::object record;
    for (std::size_t i = 0; i < data.column_names.size() && i < row.values.size(); ++i) {
      record.insert_or_assign(data.column_names[i], to_json(row.values[i]));
    }
    out.push_back(std::move(record));
  }
  return out;
}

// Checks the __isset flags in a fixed order, and the first one that is set decides the result.
json::value to_json(const wire_ns::Value& v) {
  const auto& set = v.__isset;
  if (set.nVal) return nullptr;
  if (set.bVal) return v.bVal;
  if (set.iVal) return v.iVal;
  if (set.fVal) return v.fVal;
  if (set.sVal) return json::string(v.sVal);
  if (set.dVal) return json::string(date_text(v.dVal.year, v.dVal.month, v.dVal.day));
  if (set.tVal) return json::string(time_text(v.tVal.hour, v.tVal.minute, v.tVal.sec, v.tVal.microsec));
  if (set.dtVal) {
    const wire_ns::DateTime& d = v.dtVal;
    return json::string(date_text(d.year, d.month, d.day) + "T" + time_text(d.hour, d.minute, d.sec, d.microsec));
  }
  // Composite members arrive by reference; an empty one reads as the empty form.
  if (set.vVal) return vertex_json(v.vVal ? *v.vVal : wire_ns::Vertex{});
  if (set.eVal) {
    // The edge is copied so that a null reference and a present one share the same code below.
    const wire_ns::Edge e = v.eVal ? *v.eVal : wire_ns::Edge{};
    // A negative type: the edge was met against its direction.
    if (e.type >= 0) return edge_json(to_json(e.src), to_json(e.dst), e.name, e.ranking, e.props);
    return edge_json(to_json(e.dst), to_json(e.src), e.name, e.ranking, e.props);
  }
  if (set.pVal) return path_json(v.pVal ? *v.pVal : wire_ns::Path{});
  if (set.lVal) return v.lVal ? values_json(v.lVal->values) : json::array{};
  if (set.mVal) {
    json::object out;
    if (v.mVal) {
      for (const auto& [key, item] : v.mVal->kvs) out.insert_or_assign(key, to_json(item));
    }
    return out;
  }
  if (set.uVal) {
    json::array out;
    if (v.uVal) {
      for (const wire_ns::Value& item : v.uVal->values) out.push_back(to_json(item));
    }
    return out;
  }
  if (set.gVal) return v.gVal ? data_set_json(*v.gVal) : json::array{};
  if (set.ggVal) return json::string(v.ggVal ? geography_text(*v.ggVal) : std::string());
  if (set.duVal) return json::string(duration_text(v.duVal ? *v.duVal : wire_ns::Duration{}));
  return nullptr;  // a member this client does not know
}

// Keeps the cells positional under column_names, unlike data_set_json which keys them by name. A
// response without data leaves rows empty. Error codes are copied, not thrown.
ResultSet to_result_set(const wire_ns::ExecutionResponse& response) {
  ResultSet out;
  out.error_code = response.error_code;
  if (response.__isset.error_msg) out.error_msg = response.error_msg;
  if (response.__isset.data) {
    out.column_names = response.data.column_names;
    out.rows.reserve(response.data.rows.size());
    for (const wire_ns::Row& row : response.data.rows) {
      std::vector<json::value> cells;
      cells.reserve(row.values.size());
      for (const wire_ns::Value& v : row.values) cells.push_back(to_json(v));
      out.rows.push_back(std::move(cells));
    }
  }
  return out;
}

// ---- connections ------------------------------------------------------------------

std::string address_text(const HostAddress& address) { return address.host + ":" + std::to_string(address.port); }

// Clamps to the largest int before the cast, so a huge timeout cannot overflow; 2.5 s gives 2500.
int milliseconds(double seconds) {
  return static_cast<int>(std::min(seconds * 1000.0, 2147483647.0));
}

// Raises the client's error for a Thrift failure on `address`.
[[noreturn]] void raise_failure(const TException& e, const HostAddress& address, std::string_view during) {
  const std::string what = e.what();
  const std::string message =
      "Nebula graph service at " + address_text(address) + ": " + std::string(during) + " failed: " + what;
  // A timeout is recognised either by its exception type or by "timed out" in the message. Any
  // other transport failure counts as a connection error.
  if (const auto* transport = dynamic_cast<const TTransportException*>(&e)) {
    if (transport->getType() == TTransportException::TIMED_OUT || what.find("timed out") != std::string::npos) {
      throw NebulaTimeoutError(message);
    }
    throw NebulaConnectionError(message);
  }
  throw NebulaClientError(message);
}

// Owns one socket and the generated client on it. The socket is opened in the constructor, so a
// Connection that exists was connected once. broken_ tells the pool not to reuse it.
class Connection {
 public:
  Connection(HostAddress address, const PoolConfig& config) : address_(std::move(address)) {
    socket_ = std::make_shared<apache::thrift::transport::TSocket>(address_.host, static_cast<int>(address_.port));
    // A timeout of 0 leaves the socket's own defaults in place for connecting, receiving and
    // sending.
    if (config.timeout > 0) {
      socket_->setConnTimeout(milliseconds(config.timeout));
      socket_->setRecvTimeout(milliseconds(config.timeout));
      socket_->setSendTimeout(milliseconds(config.timeout));
    }
    auto protocol = std::make_shared<apache::thrift::protocol::THeaderProtocol>(socket_);
    client_ = std::make_unique<wire_ns::GraphServiceClient>(protocol);
    try {
      socket_->open();
    } catch (const TException& e) {
      raise_failure(e, address_, "connecting");
    }
  }
  ~Connection() { close(); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const HostAddress& address() const noexcept { return address_; }
  wire_ns::GraphServiceClient& client() noexcept { return *client_; }
  bool broken() const noexcept { return broken_; }
  void mark_broken() noexcept { broken_ = true; }

  // noexcept because the destructor calls it, so any close failure is swallowed.
  void close() noexcept {
    try {
      if (socket_ && socket_->isOpen()) socket_->close();
    } catch (...) {
    }
  }

 private:
  HostAddress address_;
  std::shared_ptr<apache::thrift::transport::TSocket> socket_;
  std::unique_ptr<wire_ns::GraphServiceClient> client_;
  bool broken_ = false;
};

class ThriftPool;

// Holds a shared_ptr to the pool, so the pool outlives every session and release() can always hand
// the connection back.
class ThriftSession final : public Session {
 public:
  ThriftSession(std::shared_ptr<ThriftPool> pool, std::unique_ptr<Connection> connection, std::int64_t session_id)
      : pool_(std::move(pool)), connection_(std::move(connection)), session_id_(session_id) {}
  ~ThriftSession() override { release(); }

  ResultSet execute(const std::string& statement) override;
  void release() override;

 private:
  std::shared_ptr<ThriftPool> pool_;
  std::unique_ptr<Connection> connection_;
  std::int64_t session_id_;
};

// total_ counts idle connections, connections held by sessions, and connections being opened, and
// it stays at or below max_connection_pool_size.
class ThriftPool final : public ConnectionPool, public std::enable_shared_from_this<ThriftPool> {
 public:
  ~ThriftPool() override { close(); }

  bool init(const std::vector<HostAddress>& addresses, const PoolConfig& config) override {
    if (config.max_connection_pool_size < 1) throw tavlo_core::ValueError("max_connection_pool_size must be at least 1");
    // Written as negated comparisons so that NaN is rejected too.
    if (!(config.timeout >= 0) || !(config.wait_timeout >= 0)) {
      throw tavlo_core::ValueError("timeout and wait_timeout must not be negative");
    }
    {
      std::lock_guard lock(mutex_);
      if (initialised_ || closed_ || addresses.empty()) return false;
    }
    // Every address must answer; the probing connections stay as idle connections.
    std::vector<std::unique_ptr<Connection>> opened;
    // Connects without the lock so slow hosts do not block other callers. If any address fails,
    // the exception leaves init and the connections already in opened are closed as it unwinds.
    for (const HostAddress& address : addresses) opened.push_back(std::make_unique<Connection>(address, config));
    std::lock_guard lock(mutex_);
    // Checked again because another init or close may have run while connecting. Probes beyond the
    // maximum are closed when opened goes out of scope.
    if (initialised_ || closed_) return false;
    addresses_ = addresses;
    config_ = config;
    initialised_ = true;
    for (auto& connection : opened) {
      if (static_cast<std::int64_t>(total_) >= config_.max_connection_pool_size) break;
      idle_.push_back(std::move(connection));
      ++total_;
    }
    return true;
  }

  // Loops only to replace a reused idle connection whose transport failed. A failure on a fresh
  // connection, or a non-transport failure, is raised.
  std::unique_ptr<Session> get_session(const std::string& user, const std::string& password) override {
    for (;;) {
      bool reused = false;
      std::unique_ptr<Connection> connection = acquire(reused);
      wire_ns::AuthResponse response;
      try {
        connection->client().authenticate(response, user, password);
      } catch (const TException& e) {
        connection->mark_broken();
        const HostAddress address = connection->address();
        give_back(std::move(connection));
        // An idle connection the server has dropped meanwhile: it is gone now; try
        // the next one (in the end a new connection, whose failure is reported).
        if (reused && dynamic_cast<const TTransportException*>(&e) != nullptr) continue;
        raise_failure(e, address, "signing in");
      }
      if (response.error_code != SUCCEEDED) {
        // A rejected sign-in leaves the connection healthy, so it goes back unbroken for reuse.
        give_back(std::move(connection));
        throw NebulaAuthError("Nebula authentication failed: " +
                              (response.__isset.error_msg ? response.error_msg
                                                          : "error code " + std::to_string(response.error_code)));
      }
      return std::make_unique<ThriftSession>(shared_from_this(), std::move(connection), response.session_id);
    }
  }

  // Closes only idle connections at once. Those held by sessions are closed later by give_back,
  // which sees closed_. notify_all wakes every waiter in acquire, and each then throws from
  // check_usable.
  void close() override {
    std::deque<std::unique_ptr<Connection>> idle;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      idle.swap(idle_);
      total_ -= idle.size();
    }
    available_.notify_all();
    idle.clear();  // closes the sockets outside the lock
  }

  std::int64_t capacity() const override {
    std::lock_guard lock(mutex_);
    return initialised_ ? config_.max_connection_pool_size : 0;
  }

  // Takes back a connection; a broken one, or any after close(), is closed.
  void give_back(std::unique_ptr<Connection> connection) {
    {
      std::lock_guard lock(mutex_);
      if (!connection->broken() && !closed_) {
        idle_.push_back(std::move(connection));
      } else {
        --total_;
      }
    }
    // Notified after the lock is released. A waiter may now find an idle connection or a free
    // slot.
    available_.notify_one();
    // If the connection was not kept, its socket is closed here, outside the lock.
    connection.reset();
  }

 private:
  // An idle connection, or a new one while fewer than the maximum exist; waits for
  // one to be given back otherwise.
  std::unique_ptr<Connection> acquire(bool& reused) {
    std::unique_lock lock(mutex_);
    check_usable();
    // wait_timeout is capped at 1e9 s so the duration conversion stays in range. A wait_timeout of
    // 0 puts the deadline at now, so a full pool fails on the first wait.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                               std::chrono::duration<double>(std::min(config_.wait_timeout, 1e9)));
    // Loops to absorb spurious wakeups and wakeups whose slot another thread already took.
    while (!closed_ && idle_.empty() && static_cast<std::int64_t>(total_) >= config_.max_connection_pool_size) {
      // Checks the state again after a timeout, since a give_back may have landed just then.
      if (available_.wait_until(lock, deadline) == std::cv_status::timeout && idle_.empty() &&
          static_cast<std::int64_t>(total_) >= config_.max_connection_pool_size && !closed_) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", config_.wait_timeout);
        throw NebulaTimeoutError("No free connection in the Nebula connection pool within " + std::string(seconds) +
                                 " s (all " + std::to_string(config_.max_connection_pool_size) +
                                 " connections in use).");
      }
    }
    // Needed because close() may have run while this thread waited.
    check_usable();
    if (!idle_.empty()) {
      std::unique_ptr<Connection> connection = std::move(idle_.front());
      idle_.pop_front();
      reused = true;
      return connection;
    }
    // The slot is reserved before unlocking, so concurrent callers cannot open more than the
    // maximum between them.
    ++total_;
    const HostAddress address = next_address();
    const PoolConfig config = config_;
    lock.unlock();
    return open_counted(address, config);
  }

  // Opens a connection already counted in total_; uncounts it when opening fails.
  std::unique_ptr<Connection> open_counted(const HostAddress& address, const PoolConfig& config) {
    try {
      return std::make_unique<Connection>(address, config);
    } catch (...) {
      {
        std::lock_guard lock(mutex_);
        --total_;
      }
      // Opening failed, so the reserved slot is free again and a waiter may use it.
      available_.notify_one();
      throw;
    }
  }

  void check_usable() const {
    if (closed_) throw NebulaClientError("The Nebula connection pool is closed.");
    if (!initialised_) throw NebulaClientError("The Nebula connection pool is not initialised.");
  }

  // Round robin that advances before use. With three addresses, successive calls pick indexes 1,
  // 2, 0, 1 and so on.
  HostAddress next_address() {
    next_ = (next_ + 1) % addresses_.size();
    return addresses_[next_];
  }

  mutable std::mutex mutex_;
  std::condition_variable available_;
  std::vector<HostAddress> addresses_;
  PoolConfig config_;
  std::deque<std::unique_ptr<Connection>> idle_;
  // Unsigned, and compared with the signed maximum through casts at each use.
  std::size_t total_ = 0;  // idle and taken connections
  std::size_t next_ = 0;
  bool initialised_ = false;
  bool closed_ = false;
};

// Server-side errors come back inside the ResultSet. Only Thrift failures throw, and they mark the
// connection broken so the pool discards it on release.
ResultSet ThriftSession::execute(const std::string& statement) {
  if (!connection_) throw NebulaClientError("The Nebula session was released.");
  wire_ns::ExecutionResponse response;
  try {
    connection_->client().execute(response, session_id_, statement);
  } catch (const TException& e) {
    connection_->mark_broken();
    raise_failure(e, connection_->address(), "running a statement");
  }
  return to_result_set(response);
}

// Idempotent: the first call moves connection_ out, so later calls return at once. A broken
// connection skips the sign-out because it could not reach the server.
void ThriftSession::release() {
  if (!connection_) return;
  if (!connection_->broken()) {
    try {
      connection_->client().signout(session_id_);
    } catch (const TException&) {
      connection_->mark_broken();
    }
  }
  pool_->give_back(std::move(connection_));
}

// Thrift reports socket troubles on standard error; the client raises them as its
// own errors, so they go to the library's log at debug level instead.
void log_thrift_output(const char* message) {
  tavlo_core::LoggerManager().get_logger("tavlo_datastore.net.nebula")->debug("Thrift: {}", message);
}

}  // namespace

std::shared_ptr<ConnectionPool> make_thrift_connection_pool() {
  static std::once_flag routed;
  // The routing is installed once per process, however many pools are made. Each pool starts
  // uninitialised until init() succeeds.
  std::call_once(routed, [] { apache::thrift::GlobalOutput.setOutputFunction(log_thrift_output); });
  return std::make_shared<ThriftPool>();
}

}  // namespace tavlo_datastore::net::nebula

namespace tavlo_datastore::net::nebula::wire {

// Sets of values need an order; the order of their serialised forms is a total one.
bool Value::operator<(const Value& other) const {
  // Serialises each value with the compact protocol and compares the byte strings
  // lexicographically, so every comparison costs two serialisations.
  auto bytes = [](const Value& v) {
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    apache::thrift::protocol::TCompactProtocol protocol(buffer);
    v.write(&protocol);
    return buffer->getBufferAsString();
  };
  return bytes(*this) < bytes(other);
}

}  // namespace tavlo_datastore::net::nebula::wire
