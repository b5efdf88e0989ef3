#pragma once
// The adapter of blocking clients (SQLite, MariaDB): their calls run on the worker
// pool; the session that holds a connection makes one call at a time, so one
// connection's calls run in order, one after another.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/net/sql/driver.hpp"

namespace tavlo_datastore::net::sql::detail {

class BlockingConnection : public SqlConnection {
 public:
  Task<SqlResult> execute(SqlText statement, std::optional<std::size_t> max_rows) override {
    auto job = [this, statement = std::move(statement), max_rows]() { return execute_blocking(statement, max_rows); };
    co_return co_await tavlo_core::asyncify(std::move(job));
  }
  Task<void> execute_many(std::string sql, std::vector<std::vector<SqlValue>> param_sets) override {
    auto job = [this, sql = std::move(sql), sets = std::move(param_sets)]() { execute_many_blocking(sql, sets); };
    co_await tavlo_core::asyncify(std::move(job));
  }

 protected:
  virtual SqlResult execute_blocking(const SqlText& statement, std::optional<std::size_t> max_rows) = 0;
  virtual void execute_many_blocking(const std::string& sql, const std::vector<std::vector<SqlValue>>& sets) = 0;
};

}  // namespace tavlo_datastore::net::sql::detail
