// Concurrent operations of one SQL store from several threads of one io_context: the
// capability's sessions share only the engine's pool; with a set session, counts and
// raw queries share that one session, one call at a time. A mixed load with 64 calls
// in flight whose every read is checked against the ledger of its lane. Callers
// cancelled while their statements run.

#include <atomic>
#include <chrono>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <gtest/gtest.h>

#include "integration/sql/sql_fixture.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::core::filters;
using namespace tavlo_datastore::data_store::sql;
using tavlo_core::Chunk;
using tavlo_core::Task;
using namespace std::chrono_literals;

class SqlConcurrency : public testing::TestWithParam<tavlo_sql_test::Database> {};

Task<void> worker(std::shared_ptr<SQLDataStore> store, int w, std::atomic<int>* errors) {
  try {
    auto cap = store->fulltext();
    std::vector<Chunk> chunks;
    for (int i = 0; i < 20; ++i) {
      Chunk c;
      c.id = "w" + std::to_string(w) + "_" + std::to_string(i);
      c.content = "text " + std::to_string(i);
      c.metadata = json::object{{"w", w}, {"i", i}};
      chunks.push_back(std::move(c));
    }
    caps::CreateArgs create_args{.batch_size = 7};
    co_await cap->create(std::move(chunks), std::move(create_args));
    caps::RetrieveArgs mine{.filters = eq("metadata.w", w)};
    auto found = co_await cap->retrieve(std::move(mine));
    if (found.size() != 20) ++*errors;
    caps::UpdateArgs touch{.filters = and_(eq("metadata.w", w), lt("metadata.i", 5))};
    json::object values{{"content", "touched"}};
    co_await cap->update(std::move(values), std::move(touch));
    auto n = co_await store->get_size(eq("metadata.w", w));
    if (n != 20) ++*errors;
    json::object params{{"w", "w" + std::to_string(w) + "_%"}};
    std::string sql = "SELECT count(*) AS n FROM " +
                      tavlo_datastore::net::sql::quote_identifier(store->table_name(), store->engine()->dialect()) +
                      " WHERE id LIKE :w";
    auto rows = co_await store->query(std::move(sql), params);
    if (rows.rows.size() != 1) ++*errors;
    caps::DeleteArgs drop{.filters = and_(eq("metadata.w", w), gte("metadata.i", 10))};
    co_await cap->delete_(std::move(drop));
  } catch (const std::exception& e) {
    ADD_FAILURE() << "worker " << w << ": " << e.what();
    ++*errors;
  }
}

Task<void> counter(std::shared_ptr<SQLDataStore> store, std::atomic<int>* errors) {
  try {
    for (int i = 0; i < 5; ++i) {
      auto n = co_await store->get_size();
      if (n < 0) ++*errors;
      auto rows = co_await store->query("SELECT 1 AS one");
      if (rows.rows.size() != 1) ++*errors;
    }
  } catch (const std::exception& e) {
    ADD_FAILURE() << "counter: " << e.what();
    ++*errors;
  }
}

void run_on_threads(std::vector<Task<void>> tasks) {
  asio::io_context ctx;
  for (auto& task : tasks) {
    asio::co_spawn(ctx, std::move(task), [](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "a task failed";
    });
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&ctx] { ctx.run(); });
  for (auto& t : threads) t.join();
}

TEST_P(SqlConcurrency, OperationsFromManyThreads) {
  auto url = tavlo_sql_test::url_of(GetParam());
  if (!url) GTEST_SKIP() << GetParam().variable << " is not set";
  auto engine = tavlo_datastore::net::sql::SqlEngine::create(*url);
  const std::string table = tavlo_sql_test::unique_table("conc");
  auto store = SQLDataStore::create(SQLDataStore::Args{.engine_or_url = engine, .table_name = table});
  tavlo_core::syncify(store->initialize());
  store->with_fulltext();
  std::atomic<int> errors{0};
  std::vector<Task<void>> tasks;
  for (int w = 0; w < 6; ++w) tasks.push_back(worker(store, w, &errors));
  run_on_threads(std::move(tasks));
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(tavlo_core::syncify(store->get_size()), 60);

  // With a set session: counts and raw queries from several threads share it.
  auto session = engine->session();
  store->set_session(session);
  std::vector<Task<void>> counters;
  for (int i = 0; i < 4; ++i) counters.push_back(counter(store, &errors));
  run_on_threads(std::move(counters));
  EXPECT_EQ(errors.load(), 0);
  store->set_session(nullptr);
  tavlo_core::syncify(session->close());

  std::vector<std::string> drop{"DROP TABLE " + tavlo_datastore::net::sql::quote_identifier(table, engine->dialect())};
  tavlo_core::syncify(engine->run_in_transaction(std::move(drop)));
  tavlo_core::syncify(engine->dispose());
}

// ---- many calls in flight, each lane keeping a ledger ----------------------------------

// One lane of the mixed load: creates, filtered retrieves, updates and deletes of its own
// chunks, checked against its ledger (id -> content) at every read; `*calls` counts the
// calls made, `*failures` the calls that failed or read something else than the ledger.
struct Lane {
  int index = 0;
  std::map<std::string, std::string> ledger;
  int next = 0;
};

// True when `error` is a store call that failed because the database kept choosing its
// transaction as a deadlock victim (SQLSTATE 40001) after the store's attempts: the
// transaction was rolled back, nothing of the call was kept.
bool deadlock_victim(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    const tavlo_core::BaseError* base = tavlo_core::as_base_error(e);
    if (base == nullptr || !base->cause()) return false;
    try {
      std::rethrow_exception(base->cause());
    } catch (const tavlo_datastore::net::sql::SqlError& cause) {
      return cause.sqlstate() == "40001";
    } catch (...) {
      return false;
    }
  }
}

// `*deadlocks` (null: none allowed) counts calls that failed as deadlock victims; the
// lane goes on with its ledger as it was.
Task<void> run_lane(std::shared_ptr<SQLDataStore> store, Lane* lane, int operations, std::atomic<int>* calls,
                    std::atomic<int>* failures, std::atomic<int>* deadlocks) {
  auto cap = store->fulltext();
  std::mt19937 random(static_cast<unsigned>(lane->index) * 7919u + 1u);
  auto mine = [lane](int n) { return and_(eq("metadata.lane", lane->index), eq("metadata.n", n)); };
  for (int op = 0; op < operations; ++op) {
    const int kind = lane->ledger.empty() ? 0 : static_cast<int>(random() % 4);
    std::string what;
    std::exception_ptr error;
    try {
      if (kind == 0) {
        what = "create";
        std::vector<Chunk> chunks;
        const int count = 1 + static_cast<int>(random() % 3);
        for (int i = 0; i < count; ++i) {
          Chunk c;
          const int n = lane->next++;
          c.id = "l" + std::to_string(lane->index) + "_" + std::to_string(n);
          c.content = "created " + std::to_string(n);
          c.metadata = json::object{{"lane", lane->index}, {"n", n}};
          chunks.push_back(c);
        }
        caps::CreateArgs args{};
        co_await cap->create(chunks, std::move(args));
        for (const Chunk& c : chunks) lane->ledger[c.id] = c.content;
      } else if (kind == 1) {
        what = "retrieve";
        caps::RetrieveArgs args{.filters = eq("metadata.lane", lane->index), .options = QueryOptions({.limit = 1000})};
        std::vector<Chunk> found = co_await cap->retrieve(std::move(args));
        std::map<std::string, std::string> seen;
        for (const Chunk& c : found) seen[c.id] = c.content;
        if (seen != lane->ledger) {
          ADD_FAILURE() << "lane " << lane->index << " read " << seen.size() << " chunks, its ledger has "
                        << lane->ledger.size();
          ++*failures;
        }
      } else {
        auto it = lane->ledger.begin();
        std::advance(it, static_cast<long>(random() % lane->ledger.size()));
        const std::string id = it->first;
        const int n = std::stoi(id.substr(id.find('_') + 1));
        if (kind == 2) {
          what = "update";
          const std::string content = "updated " + std::to_string(op);
          json::object values{{"content", content}};
          caps::UpdateArgs args{.filters = mine(n)};
          co_await cap->update(std::move(values), std::move(args));
          lane->ledger[id] = content;
        } else {
          what = "delete";
          caps::DeleteArgs args{.filters = mine(n)};
          co_await cap->delete_(std::move(args));
          lane->ledger.erase(id);
        }
      }
    } catch (...) {
      error = std::current_exception();
    }
    ++*calls;
    if (error && deadlocks != nullptr && deadlock_victim(error)) {
      ++*deadlocks;
      continue;
    }
    if (error) {
      ADD_FAILURE() << "lane " << lane->index << ", " << what << ": " << tavlo_core::exception_message(error);
      ++*failures;
      co_return;  // the ledger no longer tells what the store holds
    }
  }
}

TEST_P(SqlConcurrency, SixtyFourCallsInFlightKeepEveryLedger) {
  auto url = tavlo_sql_test::url_of(GetParam());
  if (!url) GTEST_SKIP() << GetParam().variable << " is not set";
  // More connections than the worker pool has threads: no call may wait for a thread
  // held by a call that waits for it.
  const int connections = static_cast<int>(tavlo_core::worker_pool_size()) + 8;
  tavlo_datastore::net::sql::EngineOptions options{.pool_size = connections, .max_overflow = 8};
  auto engine = tavlo_datastore::net::sql::SqlEngine::create(*url, std::move(options));
  const std::string table = tavlo_sql_test::unique_table("ledger");
  auto store = SQLDataStore::create(SQLDataStore::Args{.engine_or_url = engine, .table_name = table});
  tavlo_core::syncify(store->initialize());
  store->with_fulltext();

  constexpr int LANES = 64;
  constexpr int OPERATIONS = 24;
  std::vector<Lane> lanes(LANES);
  std::atomic<int> calls{0};
  std::atomic<int> failures{0};
  // MariaDB's updates and deletes filtered on JSON scan the table and lock every row
  // they read; under this load a transaction can lose every one of the store's attempts.
  // Such a call fails cleanly (nothing kept), which the ledgers check; nothing else may.
  std::atomic<int> deadlocks{0};
  std::atomic<int>* allowed_deadlocks = GetParam().name == "mariadb" ? &deadlocks : nullptr;
  std::vector<Task<void>> tasks;
  for (int i = 0; i < LANES; ++i) {
    lanes[i].index = i;
    tasks.push_back(run_lane(store, &lanes[i], OPERATIONS, &calls, &failures, allowed_deadlocks));
  }
  run_on_threads(std::move(tasks));
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(calls.load(), LANES * OPERATIONS);
  EXPECT_LT(deadlocks.load(), LANES * OPERATIONS / 100);

  // The store holds exactly what the ledgers say.
  std::map<std::string, std::string> expected;
  for (const Lane& lane : lanes) expected.insert(lane.ledger.begin(), lane.ledger.end());
  caps::RetrieveArgs all{.options = QueryOptions({.limit = 100000})};
  std::map<std::string, std::string> stored;
  for (const Chunk& c : tavlo_core::syncify(store->fulltext()->retrieve(std::move(all)))) stored[c.id] = c.content;
  EXPECT_EQ(stored, expected);

  std::vector<std::string> drop{"DROP TABLE " + tavlo_datastore::net::sql::quote_identifier(table, engine->dialect())};
  tavlo_core::syncify(engine->run_in_transaction(std::move(drop)));
  tavlo_core::syncify(engine->dispose());
}

// ---- callers cancelled while their statements run --------------------------------------

// Runs `task` on a context of this thread and cancels it (the standard way) after
// `delay`; gives its error (null when it finished first).
std::exception_ptr run_cancelled_after(Task<void> task, std::chrono::microseconds delay) {
  asio::io_context ctx;
  asio::cancellation_signal signal;
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(ctx, std::move(task), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   error = e;
                   done = true;
                 }));
  asio::steady_timer timer(ctx, delay);
  timer.async_wait([&](boost::system::error_code) {
    if (!done) signal.emit(asio::cancellation_type::terminal);
  });
  ctx.run();
  EXPECT_TRUE(done);
  return error;
}

// A statement that runs for a while on each database.
std::string slow_statement(tavlo_datastore::net::sql::Dialect dialect) {
  switch (dialect) {
    case tavlo_datastore::net::sql::Dialect::SQLITE:
      return "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4000000) SELECT count(*) FROM c";
    case tavlo_datastore::net::sql::Dialect::MYSQL: return "SELECT SLEEP(1.5)";
    case tavlo_datastore::net::sql::Dialect::POSTGRESQL: return "SELECT pg_sleep(1.5)";
  }
  return {};
}

Task<void> discard_rows(Task<tavlo_datastore::net::sql::SqlResult> task) { co_await std::move(task); }

std::int64_t count_of(const std::shared_ptr<SQLDataStore>& store, FilterInput filter) {
  return tavlo_core::syncify(store->get_size(std::move(filter)));
}

TEST_P(SqlConcurrency, ACancelledStatementRollsItsTransactionBackAndTheEngineWorksOn) {
  using namespace tavlo_datastore::net::sql;
  auto url = tavlo_sql_test::url_of(GetParam());
  if (!url) GTEST_SKIP() << GetParam().variable << " is not set";
  auto engine = SqlEngine::create(*url);
  const std::string table = tavlo_sql_test::unique_table("cancel");
  auto store = SQLDataStore::create(SQLDataStore::Args{.engine_or_url = engine, .table_name = table});
  tavlo_core::syncify(store->initialize());
  store->with_fulltext();
  auto cap = store->fulltext();
  Insert columns{table, {"id", "content", "metadata"}};
  const std::string insert = insert_sql(columns, engine->dialect());

  // A transaction writes a row, then its caller is cancelled while the next statement
  // runs: the caller gets the cancellation once the statement has ended, and closing
  // the session leaves no row.
  auto session = engine->session();
  SqlText row{insert, {SqlValue("written"), SqlValue("text"), SqlValue("{}")}};
  tavlo_core::syncify(session->execute(std::move(row)));
  SqlText slow{slow_statement(engine->dialect())};
  std::exception_ptr error = run_cancelled_after(discard_rows(session->execute(std::move(slow))), 200ms);
  EXPECT_TRUE(tavlo_core::is_cancellation(error)) << tavlo_core::exception_message(error);
  tavlo_core::syncify(session->close());
  EXPECT_EQ(count_of(store, eq("id", "written")), 0);

  // Store creates cancelled at moments spread over their steps (waiting for a
  // connection, beginning, inserting, committing): each batch is stored whole or not at
  // all, a call that was not cancelled stored it, and no other error comes out.
  int cancelled = 0;
  for (int attempt = 0; attempt < 14; ++attempt) {
    const std::string prefix = "a" + std::to_string(attempt) + "_";
    std::vector<Chunk> batch;
    for (int i = 0; i < 10; ++i) {
      Chunk c;
      c.id = prefix + std::to_string(i);
      c.content = "batch " + std::to_string(attempt);
      c.metadata = json::object{{"batch", attempt}};
      batch.push_back(std::move(c));
    }
    const auto delay = std::chrono::microseconds(attempt == 0 ? 0 : 25 << attempt);
    auto create = [cap, batch]() -> Task<void> {
      caps::CreateArgs args{};
      co_await cap->create(batch, std::move(args));
    };
    std::exception_ptr outcome = run_cancelled_after(create(), delay);
    SCOPED_TRACE("cancelled after " + std::to_string(delay.count()) + " us");
    if (outcome) {
      EXPECT_TRUE(tavlo_core::is_cancellation(outcome)) << tavlo_core::exception_message(outcome);
      ++cancelled;
    }
    const std::int64_t stored = count_of(store, eq("metadata.batch", attempt));
    EXPECT_TRUE(stored == 0 || stored == 10) << stored;
    if (!outcome) {
      EXPECT_EQ(stored, 10);
    }
  }
  EXPECT_GT(cancelled, 0);

  // The engine works on: a new batch is stored and read back.
  std::vector<Chunk> after(1);
  after[0].id = "after";
  after[0].content = "after";
  caps::CreateArgs args{};
  tavlo_core::syncify(cap->create(std::move(after), std::move(args)));
  EXPECT_EQ(count_of(store, eq("id", "after")), 1);

  std::vector<std::string> drop{"DROP TABLE " + quote_identifier(table, engine->dialect())};
  tavlo_core::syncify(engine->run_in_transaction(std::move(drop)));
  tavlo_core::syncify(engine->dispose());
}

// Raw queries cancelled at moments spread over their steps (taking the connection,
// sending, waiting for the answer, the reset that follows it), each after the same text
// ran 0 to 6 times on the connection (a text run often runs as a statement the
// connection prepared): each ends with the cancellation or its rows, and the next query
// finds the session as a new connection has it, with no lock of the cancelled one held.
TEST_P(SqlConcurrency, ACancelledRawQueryLeavesNothingToTheNextOne) {
  using tavlo_datastore::net::sql::Dialect;
  using tavlo_datastore::net::sql::SqlEngine;
  auto url = tavlo_sql_test::url_of(GetParam());
  if (!url) GTEST_SKIP() << GetParam().variable << " is not set";
  auto engine = SqlEngine::create(*url);
  auto store = SQLDataStore::create(
      SQLDataStore::Args{.engine_or_url = engine, .table_name = tavlo_sql_test::unique_table("rawcancel")});
  const Dialect dialect = engine->dialect();
  std::string locking;
  std::string held;
  if (dialect == Dialect::POSTGRESQL) {
    locking = "SELECT pg_advisory_lock(7302, 1) AS v, pg_sleep(0.002) AS w";
    held = "SELECT count(*) AS v FROM pg_locks WHERE locktype = 'advisory' AND classid = 7302";
  } else if (dialect == Dialect::MYSQL) {
    locking = "SELECT GET_LOCK('tavlo_rawcancel', 0) AS v, SLEEP(0.002) AS w";
    held = "SELECT IS_USED_LOCK('tavlo_rawcancel') IS NOT NULL AS v";
  } else {
    locking = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) SELECT count(*) AS v FROM c";
  }
  int cancelled = 0;
  for (int attempt = 0; attempt < 14; ++attempt) {
    const auto delay = std::chrono::microseconds(attempt == 0 ? 0 : 25 << attempt);
    SCOPED_TRACE("cancelled after " + std::to_string(delay.count()) + " us");
    for (int run = 0; run < attempt % 7; ++run) tavlo_core::syncify(store->query(locking));
    auto call = [store, locking]() -> Task<void> { co_await store->query(locking); };
    std::exception_ptr outcome = run_cancelled_after(call(), delay);
    if (outcome) {
      EXPECT_TRUE(tavlo_core::is_cancellation(outcome)) << tavlo_core::exception_message(outcome);
      ++cancelled;
    }
    EXPECT_EQ(tavlo_core::syncify(store->query("SELECT 1 AS v")).rows.at(0).at(0), json::value(1));
    if (!held.empty()) {
      // The server ends a closed connection's session a moment after the close.
      json::value count;
      for (int i = 0; i < 100; ++i) {
        count = tavlo_core::syncify(store->query(held)).rows.at(0).at(0);
        if (count == json::value(0)) break;
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_EQ(count, json::value(0));
    }
  }
  EXPECT_GT(cancelled, 0);
  tavlo_core::syncify(engine->dispose());
}

INSTANTIATE_TEST_SUITE_P(Databases, SqlConcurrency, testing::ValuesIn(tavlo_sql_test::databases()),
                         tavlo_sql_test::database_name);

}  // namespace
