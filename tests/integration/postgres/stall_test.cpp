// Calls to a PostgreSQL server that stops answering: a stalled server (every process
// of it stopped with SIGSTOP) met on a pooled connection, and a listener that accepts
// connections and never answers. Each call ends with the library's TimeoutError after
// its time-out, while another store on the same I/O thread keeps working (a blocking
// call on that thread would stop it); the stalled store works again once its server
// resumes; and a statement that runs out of time is cancelled on the server, not left
// running there. The stalled server is a private one (private_server.hpp); the other
// store works on the shared test server.

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "integration/postgres/pg_fixture.hpp"
#include "integration/postgres/private_server.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
namespace sqlnet = tavlo_datastore::net::sql;
using namespace tavlo_pg_test;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_core::Task;

constexpr double TIMEOUT = 2.0;  // seconds, the stalled store's connect and command time-outs
// How long a call may go on beyond its time-out before the test calls it hung.
constexpr std::chrono::seconds HUNG(60);

Chunk chunk(const std::string& id) {
  Chunk c;
  c.id = id;
  c.content = "content of " + id;
  c.metadata = {{"n", 1}};
  return c;
}

std::shared_ptr<pg::PostgreSQLDataStore> store_on(const std::string& url, const std::string& table,
                                                  json::object engine_kwargs = {}) {
  auto store =
      pg::PostgreSQLDataStore::create({.engine_or_url = url, .table_name = table, .engine_kwargs = engine_kwargs});
  store->with_fulltext();
  return store;
}

Task<void> create(std::shared_ptr<pg::PostgreSQLDataStore> store, std::string id) {
  std::vector<Chunk> chunks{chunk(id)};
  co_await store->fulltext()->create(std::move(chunks));
}

// What one call on a silent server gave while another store worked on the same thread.
struct Outcome {
  std::exception_ptr error;  // null: the call succeeded
  bool finished = false;
  double seconds = 0;
  int other_calls = 0;  // calls the other store completed meanwhile
};

// Runs `call` and, meanwhile, calls of `other` one after another, all on one thread;
// gives up HUNG after the time-out.
Outcome run_beside(std::function<Task<void>()> call, std::shared_ptr<pg::PostgreSQLDataStore> other) {
  asio::io_context context;
  Outcome outcome;
  const auto started = std::chrono::steady_clock::now();
  asio::co_spawn(context, call(), [&](std::exception_ptr error) {
    outcome.error = error;
    outcome.finished = true;
    outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  });
  auto others = [&]() -> Task<void> {
    static int i = 0;  // ids new to the other store's table
    while (!outcome.finished) {
      co_await create(other, "o" + std::to_string(i++));
      ++outcome.other_calls;
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::use_awaitable);
    }
  };
  std::exception_ptr other_error;
  asio::co_spawn(context, others(), [&](std::exception_ptr e) { other_error = e; });
  context.run_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(TIMEOUT) + HUNG));
  if (other_error) ADD_FAILURE() << "the other store failed: " << tavlo_core::exception_message(other_error);
  return outcome;
}

void expect_timed_out(const Outcome& outcome) {
  ASSERT_TRUE(outcome.finished) << "the call still runs " << HUNG.count() << " s after its time-out";
  ASSERT_TRUE(outcome.error) << "the call succeeded";
  try {
    std::rethrow_exception(outcome.error);
  } catch (const tavlo_core::TimeoutError&) {
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a TimeoutError: " << e.what();
  }
  EXPECT_GE(outcome.seconds, TIMEOUT * 0.9);
  EXPECT_GT(outcome.other_calls, 0) << "the other store made no call while this one waited";
}

class PgStall : public testing::Test {
 protected:
  void SetUp() override {
    const std::optional<std::string> bin = PrivatePostgres::bin();
    const std::optional<std::string> shared = url();
    if (!bin || !shared) GTEST_SKIP() << "TAVLO_TEST_POSTGRES_BIN or TAVLO_TEST_POSTGRES_URL is not set";
    server_ = std::make_unique<PrivatePostgres>(*bin);
    other_table_ = unique_table("stall_other");
    other_ = store_on(*shared, other_table_);
    syncify(other_->initialize());
  }
  void TearDown() override {
    if (!other_) return;
    std::vector<std::string> drop{"DROP TABLE IF EXISTS " + tavlo_pg_test::quoted(other_table_)};
    syncify(other_->engine()->run_in_transaction(std::move(drop)));
    syncify(other_->close());
  }

  json::object timeouts() const { return {{"command_timeout", TIMEOUT}, {"connect_timeout", TIMEOUT}}; }

  std::unique_ptr<PrivatePostgres> server_;
  std::string other_table_;
  std::shared_ptr<pg::PostgreSQLDataStore> other_;
};

TEST_F(PgStall, StalledServerTimesOutOnAPooledConnectionAndRecovers) {
  auto store = store_on(server_->url(), "chunks", timeouts());
  syncify(store->initialize());
  syncify(create(store, "before"));  // leaves an open connection in the pool

  server_->stall();
  expect_timed_out(run_beside([store] { return create(store, "during"); }, other_));
  // A call that needs a new connection meets the connect time-out.
  expect_timed_out(run_beside([store] { return create(store, "during 2"); }, other_));
  server_->resume();

  syncify(create(store, "after"));
  std::vector<std::string> ids;
  for (const Chunk& c : syncify(store->fulltext()->retrieve())) ids.push_back(c.id);
  EXPECT_NE(std::find(ids.begin(), ids.end(), "before"), ids.end());
  EXPECT_NE(std::find(ids.begin(), ids.end(), "after"), ids.end());
  syncify(store->close());
}

TEST_F(PgStall, ListenerThatNeverAnswersTimesOut) {
  SilentListener listener;
  auto store = store_on("postgresql://u:pw@127.0.0.1:" + std::to_string(listener.port()) + "/db", "chunks", timeouts());
  // Twice: a time-out leaves nothing behind that would hang the next call.
  for (int i = 0; i < 2; ++i) expect_timed_out(run_beside([store] { return create(store, "x"); }, other_));
  syncify(store->close());
}

TEST_F(PgStall, StatementOutOfTimeIsCancelledOnTheServer) {
  json::object kwargs = timeouts();
  auto engine = sqlnet::SqlEngine::create(server_->url(), {.kwargs = kwargs});
  auto session = engine->session();
  EXPECT_THROW(syncify(session->execute(sqlnet::SqlText{"SELECT pg_sleep(600) AS tavlo_cancel_probe"})),
               sqlnet::SqlTimeoutError);
  syncify(session->close());
  // Left alone, the server would sleep on for ten minutes: the statement's own
  // connection is closed, which the server notices only when it next writes to it.
  auto probe = engine->session();
  sqlnet::SqlText running{
      "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%tavlo_cancel_probe%' AND state = 'active' "
      "AND pid <> pg_backend_pid()"};
  std::int64_t left = -1;
  const auto give_up = std::chrono::steady_clock::now() + HUNG;
  while (left != 0 && std::chrono::steady_clock::now() < give_up) {
    left = syncify(probe->read(running)).rows.at(0).at(0).as_int64();
    if (left != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(left, 0) << "the statement still runs on the server";
  syncify(probe->close());
  syncify(engine->dispose());
}

}  // namespace
