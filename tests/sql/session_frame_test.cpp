// The session frame of the SQL capabilities' operations: a transaction the database
// rolled back as a deadlock victim or a serialization failure runs again on a new
// session (bounded); any other failure does not.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavlo_core/async.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/data_store/sql/session_internal.hpp"

namespace {

using namespace tavlo_datastore::net::sql;
using tavlo_core::Task;
using tavlo_datastore::data_store::sql::in_session;
using tavlo_datastore::data_store::sql::SQL_ROLLBACK_ATTEMPTS;

struct Case {
  std::string name;
  std::vector<std::string> failures;  // the SQLSTATE of each failing run, in order
  int runs;                           // the runs expected
  bool fails;                         // the operation fails in the end
};

TEST(SqlSessionFrame, RunsARolledBackTransactionAgain) {
  auto engine = SqlEngine::create("sqlite:///:memory:");
  auto logger = tavlo_core::LoggerManager().get_logger("SessionFrameTest");
  const std::vector<Case> cases = {
      {"deadlocks, then success", {"40P01", "40001"}, 3, false},
      {"rolled back every time", std::vector<std::string>(SQL_ROLLBACK_ATTEMPTS + 2, "40001"), SQL_ROLLBACK_ATTEMPTS,
       true},
      {"a constraint is not run again", {"23505"}, 1, true},
      {"an error without a state is not run again", {""}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int runs = 0;
    std::vector<std::shared_ptr<SqlSession>> sessions;
    auto body = [&](std::shared_ptr<SqlSession> session) -> Task<void> {
      ++runs;
      sessions.push_back(session);
      if (runs <= static_cast<int>(c.failures.size())) throw SqlError("refused", c.failures[runs - 1]);
      SqlText select{"SELECT 1"};
      co_await session->execute(std::move(select));
    };
    std::optional<std::string> failure;
    try {
      tavlo_core::syncify(in_session(engine->session(), *logger, std::string("Failed: "), "Failed. Retry.", body));
    } catch (const tavlo_datastore::DatastoreRuntimeError& e) {
      failure = e.what();
    }
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(failure.has_value(), c.fails);
    EXPECT_EQ(failure.value_or("Failed. Retry."), "Failed. Retry.");
    // Each run has a session of its own.
    for (std::size_t i = 1; i < sessions.size(); ++i) EXPECT_NE(sessions[i], sessions[i - 1]);
  }
}

}  // namespace
