// The Thrift session client from many threads at once: the pool's bound holds, every
// session is signed in and out, and the store's counts (blocking calls on the worker
// pool, resumed on a multi-threaded event loop) add up.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "nebula/thrift_server.hpp"
#include "tavlo_datastore/data_store/nebula/data_store.hpp"

namespace {

namespace nebula = tavlo_datastore::net::nebula;
using tavlo_test::GraphServer;

// Awaits one size count from the store and adds it to the shared atomic total. The test expects
// every call to add 4, which is the sum of the two scripted count replies of 2 each.
tavlo_core::Task<void> count_into(std::shared_ptr<tavlo_datastore::data_store::nebula::NebulaDataStore> store,
                                  std::atomic<int>* total) {
  const std::int64_t size = co_await store->get_size();
  *total += static_cast<int>(size);
}

TEST(NebulaThriftConcurrency, ManyThreadsShareABoundedPool) {
  GraphServer server;
  nebula::PoolConfig config;
  // Three connections for eight threads means threads must wait for a session to be released
  // before they can get one. The long wait_timeout lets them wait rather than fail.
  config.max_connection_pool_size = 3;
  config.wait_timeout = 60;
  auto pool = nebula::make_thrift_connection_pool();
  ASSERT_TRUE(pool->init({server.address()}, config));
  constexpr int THREADS = 8;
  constexpr int ROUNDS = 25;
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < ROUNDS; ++i) {
        try {
          auto session = pool->get_session("root", "secret");
          // Failures are counted rather than asserted inside the worker threads. Both an
          // unsuccessful reply and a thrown exception add one, and the main thread checks the
          // total once all threads are joined.
          if (!session->execute("RETURN " + std::to_string(t)).is_succeeded()) ++failures;
          session->release();
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  // The server counts each accepted connection once, so a count of three or fewer shows that the
  // 200 sessions reused the bounded pool's connections.
  EXPECT_LE(server.events->connections.load(), 3);
  // Each of the 200 released sessions should sign out. The wait gives late sign-outs up to five
  // seconds to reach the handler.
  ASSERT_TRUE(server.handler->wait_for_sign_outs(THREADS * ROUNDS));
  pool->close();
}

TEST(NebulaThriftConcurrency, StoreCountsFromAMultiThreadedEventLoop) {
  GraphServer server;
  // Both count statements are scripted to answer one row with the single column c holding 2.
  for (const char* statement : {"MATCH (n) RETURN count(n) AS c", "MATCH ()-[r]->() RETURN count(r) AS c"}) {
    tavlo_test::wire::ExecutionResponse reply;
    reply.error_code = 0;
    reply.__isset.data = true;
    reply.data.column_names = {"c"};
    tavlo_test::wire::Row row;
    row.values = {tavlo_test::iv(2)};
    reply.data.rows = {row};
    server.handler->replies[statement] = reply;
  }
  tavlo_datastore::data_store::nebula::NebulaDataStoreArgs args;
  args.url = "127.0.0.1";
  args.port = server.address().port;
  args.user = "root";
  args.password = "secret";
  args.space = "docs";
  args.max_connection_pool_size = 4;
  auto store = tavlo_datastore::data_store::nebula::NebulaDataStore::create(args);

  constexpr int COUNTS = 40;
  boost::asio::io_context io;
  std::atomic<int> total = 0;
  std::atomic<int> failures = 0;
  for (int i = 0; i < COUNTS; ++i) {
    // Each coroutine starts on its own strand of the shared io_context, so the four threads that
    // run it resume the coroutines on different threads. The completion handler counts every
    // coroutine that ended in an exception.
    boost::asio::co_spawn(boost::asio::make_strand(io), count_into(store, &total), [&failures](std::exception_ptr e) {
      if (e) ++failures;
    });
  }
  std::vector<std::thread> threads;
  // io.run returns once no work is left, so these joins end only after all 40 coroutines have
  // finished.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(total.load(), COUNTS * 4);
  EXPECT_LE(server.events->connections.load(), 4);
  // syncify drives the store's asynchronous close to completion before the server is destroyed.
  tavlo_core::syncify(store->close());
}

}  // namespace
