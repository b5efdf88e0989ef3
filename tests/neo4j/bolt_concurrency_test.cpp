// The Bolt client used from several threads at once: the pool stays within its bound,
// every statement gets its own records, and cancellations racing with replies leave
// the client usable. Also run under the thread sanitizer.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "support/bolt_stand_in.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/net/bolt.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace tavlo_datastore::net;
using tavlo_test::BoltRun;
using tavlo_test::BoltScript;
using tavlo_test::BoltStandIn;

TEST(BoltClientConcurrency, ThreadsShareABoundedPool) {
  BoltStandIn server;
  server.script = [](const BoltRun& run) {
    // Echo the caller's number so that a mixed-up reply shows.
    return BoltScript{.fields = {"v"}, .records = {{run.parameters.at("v")}}, .delay = std::chrono::milliseconds(1)};
  };
  BoltClientOptions options;
  options.uri = server.uri();
  options.max_connection_pool_size = 3;
  auto client = std::make_shared<BoltClient>(options);
  // Atomic because all four threads increment it whenever a reply lacks exactly one row holding
  // the value sent.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        BoltStatement st;
        st.query = "ECHO";
        // Unique per statement: thread 2, iteration 5 sends 2005, so a reply handed to the wrong
        // caller fails the check.
        st.parameters = {{"v", t * 1000 + i}};
        BoltResult r = tavlo_core::syncify(client->run(std::move(st)));
        if (r.rows.size() != 1 || r.rows[0].at("v") != t * 1000 + i) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Four threads against a bound of three means the pool cannot give each thread its own
  // connection.
  EXPECT_LE(server.connections(), 3);
  EXPECT_LE(client->open_connections(), 3u);
}

TEST(BoltClientConcurrency, CancellationsRacingWithReplies) {
  BoltStandIn server;
  server.script = [](const BoltRun&) {
    return BoltScript{.fields = {"v"}, .records = {{1}}, .delay = std::chrono::milliseconds(2)};
  };
  BoltClientOptions options;
  options.uri = server.uri();
  options.max_connection_pool_size = 4;
  auto client = std::make_shared<BoltClient>(options);
  auto one = [](std::shared_ptr<BoltClient> c) -> tavlo_core::Task<void> {
    BoltStatement st;
    st.query = "Q";
    co_await c->run(std::move(st));
  };
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        asio::io_context io;
        asio::cancellation_signal signal;
        asio::co_spawn(io, one(client), asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                         // Both a normal completion and a cancellation count; any other error
                         // leaves the total short.
                         if (!e || tavlo_core::is_cancellation(e)) ++finished;
                       }));
        // Steps of 500 µs from 0 to 3500 µs, e.g. t=1, i=4 gives 2500 µs, so the signal lands
        // before, around or after the 2 ms reply.
        asio::steady_timer timer(io, std::chrono::microseconds(500 * ((i + t) % 8)));
        timer.async_wait([&](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
        io.run();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Three threads times twenty runs each.
  EXPECT_EQ(finished.load(), 60);
  BoltStatement after;
  after.query = "Q";
  EXPECT_EQ(tavlo_core::syncify(client->run(std::move(after))).rows.size(), 1u);
  EXPECT_LE(client->open_connections(), 4u);
}

}  // namespace
