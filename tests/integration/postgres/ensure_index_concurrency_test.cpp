// Concurrent first uses of the vector capability from several threads of one
// io_context: one extension statement and one column statement, then every operation
// goes on over the column. Stores of their own engines (as of several processes)
// meeting a database without their table and the extension at once: each of them
// sets up.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <libpq-fe.h>

#include <gtest/gtest.h>

#include "integration/postgres/pg_fixture.hpp"
#include "support/log_capture.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"

namespace {

namespace asio = boost::asio;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_pg_test;
using tavlo_core::Chunk;
using tavlo_core::Task;

using PgVectorConcurrency = PgTest;

// Even-numbered tasks call ensure_index first and odd ones go straight to create_from_vector, so
// both kinds of first use race. Each task writes chunks w{w}_0 to w{w}_4 and counts an error
// unless its own search returns exactly five with w{w}_0 first.
Task<void> first_use(std::shared_ptr<pg::PostgreSQLVectorCapability> vec, int w, std::atomic<int>* errors) {
  try {
    if (w % 2 == 0) co_await vec->ensure_index();
    std::vector<caps::ChunkVector> pairs;
    for (int i = 0; i < 5; ++i) {
      Chunk c;
      c.id = "w" + std::to_string(w) + "_" + std::to_string(i);
      c.content = "text " + std::to_string(i);
      // The vector is (1, w, i); for w = 2 and i = 0 it is (1, 2, 0), the query's own direction,
      // so that chunk has cosine 1 and ranks first.
      pairs.push_back({std::move(c), {1.0, static_cast<double>(w), static_cast<double>(i)}});
    }
    co_await vec->create_from_vector(std::move(pairs));
    const std::string prefix = "w" + std::to_string(w) + "_";
    // All eight tasks share one table, so the search keeps only ids containing this task's prefix;
    // with w from 0 to 7, "w1_" cannot match another task's ids.
    caps::RetrieveArgs mine{.filters = tavlo_datastore::core::filters::text_contains("id", boost::json::value(prefix))};
    tavlo_inference::Vector query{1.0, static_cast<double>(w), 0.0};
    auto found = co_await vec->retrieve_by_vector(std::move(query), std::move(mine));
    if (found.size() != 5 || found.front().id != prefix + "0") ++*errors;
  } catch (const std::exception& e) {
    ADD_FAILURE() << "task " << w << ": " << e.what();
    ++*errors;
  }
}

// Eight tasks on four threads of one io_context should leave 8 × 5 = 40 rows. Each of the two
// setup log lines appearing exactly once shows the extension and the column were each set up by a
// single task.
TEST_F(PgVectorConcurrency, FirstUsesSetUpOnce) {
  tavlo_test::LogCapture logs(spdlog::level::info);
  const std::string t = table("conc");
  auto s = store(t);
  auto vec = s->vector();
  std::atomic<int> errors{0};
  asio::io_context ctx;
  for (int w = 0; w < 8; ++w) {
    // Reports any exception that escapes first_use's own catch.
    asio::co_spawn(ctx, first_use(vec, w, &errors), [](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "a task failed";
    });
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&ctx] { ctx.run(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(tavlo_core::syncify(s->get_size()), 40);
  const auto infos = logs.texts(spdlog::level::info);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "pgvector extension is available."), 1);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "Added column 'embedding' (vector(3)) to table '" + t + "'."), 1);
}

// Runs `sql` outside a transaction (CREATE/DROP DATABASE), through libpq itself.
void admin(const std::string& url, const std::string& sql) {
  // ASSERT_* in a void helper only returns from admin, so the calling test goes on after a
  // failure.
  PGconn* conn = PQconnectdb(url.c_str());
  ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  // PQexec runs the statement on its own, outside any transaction block, which CREATE DATABASE and
  // DROP DATABASE require.
  PGresult* result = PQexec(conn, sql.c_str());
  const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
  // The error text is copied before PQfinish frees the connection that owns it.
  const std::string error = PQerrorMessage(conn);
  PQclear(result);
  PQfinish(conn);
  ASSERT_TRUE(ok) << sql << ": " << error;
}

Task<void> set_up(std::shared_ptr<pg::PostgreSQLDataStore> store, int w, std::atomic<int>* errors) {
  try {
    co_await store->initialize();
    co_await store->vector()->ensure_index();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "store " << w << ": " << e.what();
    ++*errors;
  }
}

TEST_F(PgVectorConcurrency, StoresOfSeveralEnginesSetUpANewDatabaseAtOnce) {
  // The process id in the name keeps concurrent runs apart. The URL keeps everything up to the
  // last '/', so ".../tavlo" becomes ".../tavlo_new_1234".
  const std::string database = "tavlo_new_" + std::to_string(::getpid());
  const std::string database_url = url_.substr(0, url_.rfind('/') + 1) + database;
  // The race is one of timing: a few fresh databases make it likely.
  for (int round = 0; round < 3; ++round) {
    // WITH (FORCE) also ends any sessions still attached from the previous round.
    admin(url_, "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
    admin(url_, "CREATE DATABASE " + database);
    std::vector<std::shared_ptr<SqlEngine>> engines;
    std::vector<std::shared_ptr<pg::PostgreSQLDataStore>> stores;
    for (int w = 0; w < 6; ++w) {
      engines.push_back(SqlEngine::create(database_url));
      // Connected beforehand, so that the stores' first statements meet at the server.
      std::vector<std::string> ping{"SELECT 1"};
      tavlo_core::syncify(engines.back()->run_in_transaction(std::move(ping)));
      // Each store has its own engine and meets a fresh database without the "chunks" table or the
      // extension.
      stores.push_back(pg::PostgreSQLDataStore::create({.engine_or_url = engines.back(), .table_name = "chunks"}));
      stores.back()->with_vector(invoker_);
    }
    std::atomic<int> errors{0};
    asio::io_context ctx;
    for (int w = 0; w < 6; ++w) {
      asio::co_spawn(ctx, set_up(stores[w], w, &errors), asio::detached);
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([&ctx] { ctx.run(); });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(errors.load(), 0) << "round " << round;
    // Every store, not only the one that won the race, must report its index as ensured.
    for (auto& store : stores) EXPECT_TRUE(store->vector()->index_ensured());
    // The stores are released before their engines are disposed.
    stores.clear();
    for (auto& engine : engines) tavlo_core::syncify(engine->dispose());
  }
  // Removes the last round's database.
  admin(url_, "DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
}

}  // namespace
