#pragma once
// The adapter of blocking clients (SQLite, MariaDB): their calls run on the worker
// pool; the session that holds a connection makes one call at a time, so one
// connection's calls run in order, one after another.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/net/sql/driver_internal.hpp"

namespace tavlo_datastore::net::sql::detail {

class BlockingConnection : public SqlConnection {
 public:
  Task<SqlResult> execute(SqlText statement, std::optional<std::size_t> max_rows, std::vector<std::string> before,
                          std::vector<std::string> after) override {
    auto job = [this, statement = std::move(statement), max_rows, before = std::move(before),
                after = std::move(after)]() { return execute_around(statement, max_rows, before, after); };
    co_return co_await tavlo_core::asyncify(std::move(job));
  }
  Task<void> execute_many(std::string sql, std::vector<std::vector<SqlValue>> param_sets) override {
    auto job = [this, sql = std::move(sql), sets = std::move(param_sets)]() { execute_many_blocking(sql, sets); };
    co_await tavlo_core::asyncify(std::move(job));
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
};

}  // namespace tavlo_datastore::net::sql::detail
