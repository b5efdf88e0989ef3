#pragma once
// One session of the Nebula session client for one operation of the store or its
// graph capability. The client blocks, so every call runs on the worker pool through
// tavlo_core::asyncify; the session goes back to the pool when the operation ends,
// by whatever path (an error or a cancellation releases it from the destructor).
//
//   auto session = co_await PooledSession::take(pool, user, password);
//   net::nebula::ResultSet r = co_await session->execute("USE " + space);
//   co_await session->release();
//
// Before a session is asked for, the operation waits on its event loop for one of the
// pool's `capacity()` permits (a SessionGate shared by everything that uses the same
// pool): a worker thread then never waits inside get_session for a connection that
// only another operation, itself needing a worker thread, would give back.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/net/nebula/session.hpp"

namespace tavlo_datastore::data_store::nebula {

using tavlo_core::Task;

// A counting semaphore for coroutines: waiters are served in order, each resumed on
// its own executor; a cancelled waiter leaves the queue with operation_aborted.
class SessionGate : public std::enable_shared_from_this<SessionGate> {
 public:
  // Gives its permit back when destroyed (or on release()).
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<SessionGate> gate) : gate_(std::move(gate)) {}
    Permit(Permit&& other) noexcept : gate_(std::move(other.gate_)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        gate_ = std::move(other.gate_);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }
    void release() noexcept {
      if (auto gate = std::move(gate_)) gate->give_back();
    }

   private:
    std::shared_ptr<SessionGate> gate_;
  };

  // `permits` below 1: a gate that never waits.
  explicit SessionGate(std::int64_t permits);

  Task<Permit> acquire();
  std::int64_t available() const;

  // The gate of `pool`, shared by every caller that uses the same pool object.
  static std::shared_ptr<SessionGate> of(const std::shared_ptr<net::nebula::ConnectionPool>& pool);

 private:
  struct Waiter;
  void give_back() noexcept;

  mutable std::mutex mutex_;
  const bool unbounded_;
  std::int64_t available_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

class PooledSession {
 public:
  PooledSession(std::unique_ptr<net::nebula::Session> session, SessionGate::Permit permit)
      : session_(std::move(session)), permit_(std::move(permit)) {}
  ~PooledSession();
  PooledSession(const PooledSession&) = delete;
  PooledSession& operator=(const PooledSession&) = delete;

  // A session of `user` from `pool`; the client's errors pass unchanged.
  static Task<std::shared_ptr<PooledSession>> take(std::shared_ptr<net::nebula::ConnectionPool> pool,
                                                   std::string user, std::string password);
  // Runs one statement; the client's errors pass unchanged.
  Task<net::nebula::ResultSet> execute(std::string statement);
  // Gives the session back (once).
  Task<void> release();

 private:
  std::shared_ptr<net::nebula::Session> session_;
  SessionGate::Permit permit_;
};

// `pool` itself; DatastoreValueError "A Nebula connection pool is required. ..." for
// none.
std::shared_ptr<net::nebula::ConnectionPool> required_pool(std::shared_ptr<net::nebula::ConnectionPool> pool);

// "Nebula query failed: <server message>. Check the datastore connection and
// configuration, then retry."
std::string query_failed_message(const net::nebula::ResultSet& result);

// Waits `seconds` on a timer of the caller's event loop (0 and below: gives way once).
Task<void> wait_seconds(std::int64_t seconds);

// One statement in a session of its own: a session of `user` from `pool`, "USE
// <space>" (its result not read: a space that does not exist shows in the refusal of
// the statement), a wait of `wait` seconds, the statement. The session goes back on
// every path through the worker pool, also after an error or a cancellation (the
// error then passes on).
Task<net::nebula::ResultSet> run_in_space(std::shared_ptr<net::nebula::ConnectionPool> pool, std::string user,
                                          std::string password, std::string space, std::int64_t wait,
                                          std::string statement);

// Runs `step` (statements on `session`) and gives the session back through the worker
// pool, also when the step fails or is cancelled (then the error passes on).
Task<void> with_session(std::shared_ptr<PooledSession> session, Task<void> step);

// The records of a result as maps from column name to cell, in order; none for a
// result without columns. A repeated column name keeps its first place and the later
// column's value.
std::vector<boost::json::object> rows_of(net::nebula::ResultSet& result);

}  // namespace tavlo_datastore::data_store::nebula
