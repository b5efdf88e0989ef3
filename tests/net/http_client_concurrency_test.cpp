// The asynchronous HTTP client under concurrency (also run under ThreadSanitizer):
// many requests in flight on one thread, caller cancellation (single-threaded and
// on strands of a multi-threaded io_context), and the library's time-out.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "net/net_test_util.hpp"
#include "support/recording_server.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/net/http.hpp"
#include "tavlo_datastore/net/http_client_internal.hpp"

namespace {

namespace asio = boost::asio;
using namespace tavlo_datastore::net;
using tavlo_test::CannedResponse;
using tavlo_test::RecordedRequest;
using tavlo_test::RecordingServer;

CannedResponse slow_unless_fast(const RecordedRequest& r) {
  if (r.target.starts_with("/fast")) return CannedResponse{.body = r.target};
  return CannedResponse{.body = r.target, .delay = std::chrono::seconds(5)};
}

// All 64 requests are in flight at once (the server holds every answer until it
// has seen all of them), the caller runs on one thread, and no thread is started
// for them.
TEST(HttpClientConcurrency, SixtyFourRequestsInFlightOnOneThread) {
  constexpr int kRequests = 64;
  RecordingServer server([](const RecordedRequest& r) {
    return CannedResponse{.body = r.target, .hold = r.target != "/warm-up"};
  });
  HttpClientOptions options;
  options.max_connections = kRequests;
  HttpClient client(options);
  EXPECT_EQ(tavlo_test::send_sync(client, HttpRequest{.url = server.url() + "/warm-up"}).status_code, 200);
  const std::size_t threads_before = tavlo_test::thread_count();

  asio::io_context ctx;  // run by this thread only
  std::size_t threads_in_flight = 0;
  std::vector<std::string> bodies;
  auto all = [&]() -> tavlo_core::Task<void> {
    std::vector<tavlo_core::Task<HttpResponse>> tasks;
    for (int i = 0; i < kRequests; ++i) {
      HttpRequest request{.url = server.url() + "/r" + std::to_string(i)};
      tasks.push_back(client.send(std::move(request)));
    }
    auto watch = [&]() -> tavlo_core::Task<HttpResponse> {
      for (int i = 0; i < 5000 && server.peak_pending() < static_cast<std::size_t>(kRequests); ++i) {
        co_await tavlo_core::sleep_for(std::chrono::milliseconds(2));
      }
      threads_in_flight = tavlo_test::thread_count();
      server.release();
      co_return HttpResponse{};
    };
    tasks.push_back(watch());
    auto outcomes = co_await tavlo_core::gather(std::move(tasks));
    for (int i = 0; i < kRequests; ++i) bodies.push_back(outcomes[i].value().text);
  };
  asio::co_spawn(ctx, all(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.run();

  ASSERT_EQ(bodies.size(), static_cast<std::size_t>(kRequests));
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(bodies[i], "/r" + std::to_string(i));
  EXPECT_EQ(server.peak_pending(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(threads_in_flight, threads_before);
}

TEST(HttpClientConcurrency, CancellingTheCallerAbortsTheTransfer) {
  RecordingServer server(slow_unless_fast);
  HttpClient client;
  asio::io_context ctx;
  asio::cancellation_signal signal;
  std::exception_ptr error;
  bool done = false;
  HttpRequest request{.url = server.url() + "/slow"};
  asio::co_spawn(ctx, client.send(std::move(request)),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, HttpResponse) {
                   error = e;
                   done = true;
                 }));
  asio::steady_timer timer(ctx, std::chrono::milliseconds(1));
  timer.async_wait([&](auto) {
    // Once the server holds the request, so that the cancellation meets a reply under way.
    ASSERT_TRUE(tavlo_test::eventually([&] { return server.requests().size() == 1; }));
    signal.emit(asio::cancellation_type::terminal);
  });
  ctx.run();
  ASSERT_TRUE(done);
  EXPECT_TRUE(tavlo_core::is_cancellation(error));
  EXPECT_THROW(std::rethrow_exception(error), boost::system::system_error);
  // The connection left mid-reply was closed, not kept for the next request.
  EXPECT_TRUE(tavlo_test::eventually([&] { return server.abandoned() == 1; }));
  EXPECT_EQ(tavlo_test::send_sync(client, HttpRequest{.url = server.url() + "/fast"}).text, "/fast");
  EXPECT_EQ(server.connections(), 2u);
}

TEST(HttpClientConcurrency, CancellingARequestWaitingForAConnection) {
  RecordingServer server([](const RecordedRequest& r) {
    return CannedResponse{.body = r.target, .delay = std::chrono::milliseconds(300)};
  });
  HttpClientOptions options;
  options.max_connections = 1;
  HttpClient client(options);
  auto race = [&]() -> tavlo_core::Task<void> {
    using namespace asio::experimental::awaitable_operators;
    HttpRequest first{.url = server.url() + "/first"};
    HttpRequest second{.url = server.url() + "/second"};
    auto holder = client.send(std::move(first));
    auto waiting = [&](HttpRequest r) -> tavlo_core::Task<void> {
      auto send = client.send(std::move(r));
      auto give_up = tavlo_core::sleep_for(std::chrono::milliseconds(50));
      auto winner = co_await (std::move(send) || std::move(give_up));
      EXPECT_EQ(winner.index(), 1u);  // the wait for the connection was cut short
    };
    auto outcomes = co_await tavlo_core::gather(std::move(holder), waiting(std::move(second)));
    EXPECT_EQ(std::get<0>(outcomes).value().text, "/first");
    std::get<1>(outcomes).value();
  };
  tavlo_core::syncify(race());
  const auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 1u);  // the cancelled request never reached the server
  EXPECT_EQ(recorded[0].target, "/first");
}

TEST(HttpClientConcurrency, TheLibrarysTimeOutIsATimeoutErrorNotACancellation) {
  RecordingServer server(slow_unless_fast);
  HttpClient client;
  const auto error = tavlo_test::error_of([&] {
    tavlo_test::send_sync(client, HttpRequest{.url = server.url() + "/slow", .timeout = std::chrono::milliseconds(100)});
  });
  ASSERT_TRUE(error);
  EXPECT_FALSE(tavlo_core::is_cancellation(error));
  EXPECT_THROW(std::rethrow_exception(error), tavlo_core::TimeoutError);
  EXPECT_THROW(std::rethrow_exception(error), HttpTimeoutError);
}

// Callers on strands of an io_context run by four threads race their requests
// against short timers: the losers are cancelled while their transfers run.
TEST(HttpClientConcurrency, CancellationOnStrandsOfAMultiThreadedContext) {
  RecordingServer server(slow_unless_fast);
  HttpClient client;
  asio::io_context ctx(4);
  constexpr int kCallers = 32;
  std::atomic<int> cancelled{0};
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  // A failure other than the cancellation is counted, not hidden by `||` (which
  // waits for the first success).
  auto attempt = [&](HttpRequest request) -> tavlo_core::Task<void> {
    std::exception_ptr error;
    try {
      const HttpResponse r = co_await client.send(std::move(request));
      if (r.status_code == 200) ++answered;
      co_return;
    } catch (...) {
      error = std::current_exception();
    }
    if (tavlo_core::is_cancellation(error)) std::rethrow_exception(error);
    ++failed;
  };
  auto caller = [&](int i) -> tavlo_core::Task<void> {
    using namespace asio::experimental::awaitable_operators;
    for (int round = 0; round < 3; ++round) {
      const bool fast = (i + round) % 3 == 0;
      HttpRequest request{.url = server.url() + (fast ? "/fast" : "/slow") + std::to_string(i)};
      auto send = attempt(std::move(request));
      auto give_up = tavlo_core::sleep_for(std::chrono::milliseconds(fast ? 10000 : 1 + (i * 7 + round) % 20));
      auto winner = co_await (std::move(send) || std::move(give_up));
      if (winner.index() == 1) ++cancelled;
    }
  };
  for (int i = 0; i < kCallers; ++i) {
    asio::co_spawn(asio::make_strand(ctx), caller(i), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) threads.emplace_back([&] { ctx.run(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(answered + cancelled, kCallers * 3);
  EXPECT_GT(cancelled, 0);
  EXPECT_GT(answered, 0);
  // The client is still sound.
  EXPECT_EQ(tavlo_test::send_sync(client, HttpRequest{.url = server.url() + "/fast-after"}).text, "/fast-after");
}

// A client's state (its connections, its libcurl handles) is destroyed by the time
// the library's I/O thread has run what was queued when the client went away,
// whichever thread let go of it last: here the I/O thread (which drives the
// requests of a caller on a thread pool) may still be finishing the request that
// has just completed. The process's exit relies on it (the I/O thread is stopped
// once the clients are gone; state handed to it after that leaked). The client's
// connection is looked at from the I/O thread, in the handler queued right after
// the client went.
TEST(HttpClientConcurrency, AClientIsGoneOnceTheIoThreadHasRunWhatWasQueued) {
  RecordingServer server;
  asio::thread_pool caller(1);
  int left_open = 0;
  for (int i = 0; i < 1000; ++i) {
    // The server has closed its ends of the earlier connections (no descriptor of
    // this process is closed while connection_to looks at them).
    ASSERT_TRUE(tavlo_test::eventually([&] { return server.open_connections() == 0; }));
    auto client = std::make_unique<HttpClient>();
    std::promise<long> status;
    asio::co_spawn(caller, client->send(HttpRequest{.url = server.url() + "/x"}),
                   [&](std::exception_ptr e, HttpResponse r) {
                     if (e) status.set_exception(e);
                     if (!e) status.set_value(r.status_code);
                   });
    ASSERT_EQ(status.get_future().get(), 200);
    ASSERT_EQ(server.connections(), static_cast<std::size_t>(i + 1));
    const int fd = tavlo_test::connection_to(server.port());
    ASSERT_GE(fd, 0);
    const int port = tavlo_test::local_port(fd);
    client.reset();
    bool open = false;
    auto look = [&]() -> tavlo_core::Task<void> {
      open = tavlo_test::local_port(fd) == port;
      co_return;
    };
    tavlo_core::syncify(tavlo_core::run_on(tavlo_core::io_executor(), look()));
    if (open) ++left_open;
  }
  EXPECT_EQ(left_open, 0);
}

}  // namespace
