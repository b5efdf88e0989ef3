#pragma once
// The adapter of blocking clients (SQLite, MariaDB). Each connection has a thread of
// its own on which all its calls run, one after another (the session that holds the
// connection makes one call at a time). Never the shared worker pool: a call that waits
// for a database lock would hold a pool thread while the session holding that lock may
// need one for its next statement, and enough such waits starve the pool.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/net/sql/driver_internal.hpp"

namespace tavlo_datastore::net::sql::detail {

// A thread that runs the calls of one connection at a time. Threads are kept for reuse
// when their connection goes, never ended: a thread that handed a call to one may still
// be inside the hand-over (signalling the thread's condition variable) after the call
// has run and its connection has gone. Reuse keeps the thread alive; the number kept is
// the largest number of blocking connections that were ever open at once.
class ConnectionThread {
 public:
  ConnectionThread();
  ~ConnectionThread();
  ConnectionThread(const ConnectionThread&) = delete;
  ConnectionThread& operator=(const ConnectionThread&) = delete;
  boost::asio::any_io_executor executor() const;

  struct Thread;  // one thread and its queue

 private:
  Thread* thread_;
};

class BlockingConnection : public SqlConnection {
 public:
  BlockingConnection() = default;
  // The derived class closes its handle first; the thread then goes back for reuse (no
  // call of the connection is running: a caller resumes only once its call has ended).
  ~BlockingConnection() override = default;

  Task<SqlResult> execute(SqlText statement, std::optional<std::size_t> max_rows, std::vector<std::string> before,
                          std::vector<std::string> after) override {
    auto job = [this, statement = std::move(statement), max_rows, before = std::move(before),
                after = std::move(after)]() { return execute_around(statement, max_rows, before, after); };
    co_return co_await on_own_thread(std::move(job));
  }
  Task<void> execute_many(std::string sql, std::vector<std::vector<SqlValue>> param_sets) override {
    auto job = [this, sql = std::move(sql), sets = std::move(param_sets)]() { execute_many_blocking(sql, sets); };
    co_await on_own_thread(std::move(job));
  }

  // Runs the blocking call `f` on the connection's thread (see tavlo_core::asyncify).
  template <class F>
  Task<std::invoke_result_t<F&>> on_own_thread(F f) {
    return tavlo_core::asyncify_on(thread_.executor(), std::move(f));
  }

 protected:
  virtual SqlResult execute_blocking(const SqlText& statement, std::optional<std::size_t> max_rows) = 0;

 private:
  SqlResult execute_around(const SqlText& statement, std::optional<std::size_t> max_rows,
                           const std::vector<std::string>& before, const std::vector<std::string>& after) {
    for (const std::string& sql : before) {
      try {
        execute_blocking(SqlText{sql}, std::nullopt);
      } catch (...) {
        mark_broken();  // half set up: never reused
        throw;
      }
    }
    std::exception_ptr error;
    SqlResult result;
    try {
      result = execute_blocking(statement, max_rows);
    } catch (...) {
      error = std::current_exception();
    }
    for (const std::string& sql : after) {
      try {
        execute_blocking(SqlText{sql}, std::nullopt);
      } catch (...) {
        mark_broken();
        if (!error) error = std::current_exception();
      }
    }
    if (error) std::rethrow_exception(error);
    return result;
  }

 protected:
  virtual void execute_many_blocking(const std::string& sql, const std::vector<std::vector<SqlValue>>& sets) = 0;

  // A cancelled call has run to its end on the connection's thread all the same.
  bool calls_end_whole() const noexcept override { return true; }

  // The connection's thread, for work the caller does not wait for.
  boost::asio::any_io_executor own_executor() const { return thread_.executor(); }

 private:
  ConnectionThread thread_;
};

}  // namespace tavlo_datastore::net::sql::detail
