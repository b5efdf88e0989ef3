#include "tavlo_datastore/data_store/nebula/client_internal.hpp"

#include <utility>

namespace tavlo_datastore::data_store::nebula {

PooledSession::~PooledSession() {
  if (!session_) return;
  try {
    session_->release();
  } catch (...) {
    // The connection is dropped by the client; nothing more to give back.
  }
}

Task<std::shared_ptr<PooledSession>> PooledSession::take(std::shared_ptr<net::nebula::ConnectionPool> pool,
                                                         std::string user, std::string password) {
  auto job = [pool, user, password] { return pool->get_session(user, password); };
  std::unique_ptr<net::nebula::Session> session = co_await tavlo_core::asyncify(std::move(job));
  co_return std::make_shared<PooledSession>(std::move(session));
}

Task<net::nebula::ResultSet> PooledSession::execute(std::string statement) {
  std::shared_ptr<net::nebula::Session> session = session_;
  auto job = [session, statement] { return session->execute(statement); };
  co_return co_await tavlo_core::asyncify(std::move(job));
}

Task<void> PooledSession::release() {
  std::shared_ptr<net::nebula::Session> session = std::move(session_);
  if (!session) co_return;
  auto job = [session] { session->release(); };
  co_await tavlo_core::asyncify(std::move(job));
}

std::string query_failed_message(const net::nebula::ResultSet& result) {
  return "Nebula query failed: " + result.error_msg + ". Check the datastore connection and configuration, then retry.";
}

}  // namespace tavlo_datastore::data_store::nebula
