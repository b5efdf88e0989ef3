// The older NebulaGraph graph store from a multi-threaded event loop, over the Thrift
// client against the in-process server: many upserts at once share the store's pool of
// ten sessions, each step's session goes back, and every upsert answers its own node.

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "nebula/thrift_server.hpp"
#include "tavlo_datastore/graph_data_store.hpp"

namespace {

using tavlo_datastore::graph_data_store::NebulaGraphDataStore;
using tavlo_datastore::graph_data_store::Node;

tavlo_core::Task<void> upsert(std::shared_ptr<NebulaGraphDataStore> store, int i, std::atomic<int>* answered) {
  Node node{.id = "p" + std::to_string(i), .type = "Person", .metadata = {{"n", i}}};
  const std::optional<Node> stored = co_await store->upsert_node(node);
  // No row is read back here: the passed node comes back.
  if (stored == node) ++*answered;
}

TEST(NebulaGraphStoreConcurrency, UpsertsFromAMultiThreadedEventLoopShareTenSessions) {
  tavlo_test::GraphServer server;
  auto store = NebulaGraphDataStore::create({.url = "127.0.0.1", .port = server.address().port, .user = "root",
                                             .password = "secret", .space = "social", .operation_wait_time = 0});
  constexpr int UPSERTS = 40;
  boost::asio::io_context io;
  std::atomic<int> answered = 0;
  std::atomic<int> failures = 0;
  for (int i = 0; i < UPSERTS; ++i) {
    boost::asio::co_spawn(boost::asio::make_strand(io), upsert(store, i, &answered), [&failures](std::exception_ptr e) {
      if (e) ++failures;
    });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&io] { io.run(); });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(answered.load(), UPSERTS);
  EXPECT_LE(server.events->connections.load(), 10);
  // Three steps per upsert (schema check, insert, read-back), each in a session of its own.
  ASSERT_TRUE(server.handler->wait_for_sign_outs(3 * UPSERTS));
  {
    std::lock_guard lock(server.handler->mutex);
    EXPECT_EQ(server.handler->executed.size(), static_cast<std::size_t>(6 * UPSERTS));
  }
  tavlo_core::syncify(store->close());
}

}  // namespace
