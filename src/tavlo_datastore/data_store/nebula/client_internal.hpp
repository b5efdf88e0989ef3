#pragma once
// One session of the Nebula session client for one operation of the store or its
// graph capability. The client blocks, so every call runs on the worker pool through
// tavlo_core::asyncify; the session goes back to the pool when the operation ends,
// by whatever path (an error or a cancellation releases it from the destructor).
//
//   auto session = co_await PooledSession::take(pool, user, password);
//   net::nebula::ResultSet r = co_await session->execute("USE " + space);
//   co_await session->release();

#include <memory>
#include <string>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/net/nebula/session.hpp"

namespace tavlo_datastore::data_store::nebula {

using tavlo_core::Task;

class PooledSession {
 public:
  explicit PooledSession(std::unique_ptr<net::nebula::Session> session) : session_(std::move(session)) {}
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
};

// "Nebula query failed: <server message>. Check the datastore connection and
// configuration, then retry."
std::string query_failed_message(const net::nebula::ResultSet& result);

}  // namespace tavlo_datastore::data_store::nebula
