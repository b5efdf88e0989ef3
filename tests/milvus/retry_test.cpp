// The Milvus client's answers to "try again", through a gRPC relay that answers every
// call itself (no Milvus server): UNAVAILABLE and the server's rate-limit refusal are
// sent again, a bounded number of times within the call's time-out, and a server that
// keeps answering so fails the call with that last answer; any other failure stands at
// once; the caller's cancellation ends the waits.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/grpc_fault_relay.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/data_store/milvus/client.hpp"
#include "tavlo_datastore/data_store/milvus/client_internal.hpp"
#include "tavlo_datastore/net/grpc.hpp"

namespace {

namespace asio = boost::asio;
namespace m = tavlo_datastore::data_store::milvus;
using Relay = tavlo_test::GrpcFaultRelay;
using std::chrono::milliseconds;
using tavlo_core::syncify;

// Short waits: the attempts, not the time, are under test.
constexpr tavlo_datastore::net::RetryPolicy QUICK{.max_retries = 3, .base_delay = milliseconds(10), .max_delay = milliseconds(40)};

// Every test reaches the relay through this, with QUICK's short waits and a 10 second timeout
// unless it passes a slower policy or a shorter timeout.
std::shared_ptr<m::MilvusClient> client_on(const Relay& relay, tavlo_datastore::net::RetryPolicy policy = QUICK,
                                           double timeout = 10) {
  return m::make_milvus_client({.uri = relay.uri(), .timeout = timeout}, policy);
}

// A HasCollection reply (BoolResponse: status = 1, value = 2).
std::string has_collection_reply(int code, int legacy_code, const std::string& reason, bool value) {
  // Starts from the relay's status message. When value is true the value field's bytes are
  // appended; when false nothing is, so the reply reads as false.
  std::string out = Relay::milvus_status_reply(code, legacy_code, reason);
  if (value) out += std::string("\x10\x01", 2);
  return out;
}

TEST(MilvusRetry, AnAnswerThatAsksForAnotherTryIsSentAgainThenSucceeds) {
  struct Case {
    const char* name;
    Relay::Answer answer;
  };
  const std::vector<Case> cases{
      {"UNAVAILABLE", Relay::unavailable()},
      {"rate limit", Relay::milvus_rate_limited()},
      {"legacy rate limit", Relay::reply(has_collection_reply(0, 49, "rate limit exceeded", false))},
  };
  // Each case gets a fresh relay so its counts start at zero.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay;
    // Held by shared_ptr because the rule is copied into the relay, and the copies must share one
    // count across attempts. The answers at counts 0 and 1 are the case's retry answer; the third
    // is the successful reply.
    auto answers = std::make_shared<int>(0);
    const std::string ok = has_collection_reply(0, 0, "", true);
    relay.set_rule([answers, c, ok](const std::string&, int) {
      return Relay::Decision{.action = Relay::Action::ANSWER, .answer = (*answers)++ < 2 ? c.answer : Relay::reply(ok)};
    });
    auto client = client_on(relay);
    EXPECT_TRUE(syncify(client->has_collection("c")));
    // Two retryable answers and then success make three attempts, which QUICK's three retries
    // allow.
    EXPECT_EQ(relay.count("HasCollection"), 3);
  }
}

TEST(MilvusRetry, AServerThatKeepsAskingFailsTheCallWithItsLastAnswer) {
  {
    Relay relay;
    relay.set_rule(Relay::always(Relay::unavailable()));
    auto client = client_on(relay);
    try {
      syncify(client->has_collection("c"));
      ADD_FAILURE() << "nothing raised";
    } catch (const tavlo_datastore::net::GrpcConnectionError& e) {
      const std::string text = e.what();
      EXPECT_EQ(e.status_code(), 14);
      EXPECT_NE(text.find("gRPC call HasCollection failed: UNAVAILABLE: upstream connect error"), std::string::npos)
          << text;
      EXPECT_NE(text.find("(4 attempts)"), std::string::npos) << text;
    }
    // One first attempt plus QUICK.max_retries = 3 retries gives 4, the number the message
    // reports.
    EXPECT_EQ(relay.count("HasCollection"), 1 + QUICK.max_retries);
  }
  {
    Relay relay;
    relay.set_rule(Relay::always(Relay::milvus_rate_limited()));
    auto client = client_on(relay);
    try {
      syncify(client->has_collection("c"));
      ADD_FAILURE() << "nothing raised";
    } catch (const m::MilvusError& e) {
      EXPECT_EQ(e.code(), 8);
      EXPECT_EQ(e.reason(), "request is rejected by grpc RateLimiter middleware, please retry later");
    }
    EXPECT_EQ(relay.count("HasCollection"), 1 + QUICK.max_retries);
  }
}

TEST(MilvusRetry, OtherFailuresStandAtOnce) {
  struct Case {
    const char* name;
    Relay::Answer answer;
    const char* expected;  // in the message
  };
  // DEADLINE_EXCEEDED from the server is reported with the client's 10 second timeout, and a
  // server refusal with its code. None of these is retried.
  const std::vector<Case> cases{
      {"INTERNAL", Relay::status(::grpc::StatusCode::INTERNAL, "stream terminated"), "INTERNAL"},
      {"UNKNOWN", Relay::status(::grpc::StatusCode::UNKNOWN, "handler failed"), "UNKNOWN"},
      {"RESOURCE_EXHAUSTED", Relay::status(::grpc::StatusCode::RESOURCE_EXHAUSTED, "message too large"),
       "RESOURCE_EXHAUSTED"},
      {"UNAUTHENTICATED", Relay::status(::grpc::StatusCode::UNAUTHENTICATED, "bad token"), "UNAUTHENTICATED"},
      {"DEADLINE_EXCEEDED", Relay::status(::grpc::StatusCode::DEADLINE_EXCEEDED, ""), "timed out after 10.0 s"},
      {"server refusal", Relay::reply(has_collection_reply(1100, 5, "invalid parameter", false)), "code=1100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Relay relay;
    relay.set_rule(Relay::always(c.answer));
    auto client = client_on(relay);
    try {
      syncify(client->has_collection("c"));
      ADD_FAILURE() << "nothing raised";
    } catch (const std::exception& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
      // The attempt count is written only into the messages of calls that were retried.
      EXPECT_EQ(std::string(e.what()).find("attempts"), std::string::npos) << e.what();
    }
    // One request in all shows that this failure was not sent again.
    EXPECT_EQ(relay.count(), 1);
  }
}

TEST(MilvusRetry, TheCallsTimeOutBoundsItsAttempts) {
  // Each wait is at least half a second: none fits in the call's half second.
  Relay relay;
  relay.set_rule(Relay::always(Relay::unavailable()));
  // Waits of a full second against a half-second timeout mean the client gives up after the first
  // failure instead of sleeping past its deadline. The error is that failure's, not a timeout.
  const tavlo_datastore::net::RetryPolicy slow{.max_retries = 10, .base_delay = milliseconds(1000), .max_delay = milliseconds(1000)};
  auto client = client_on(relay, slow, 0.5);
  EXPECT_THROW(syncify(client->has_collection("c")), tavlo_datastore::net::GrpcConnectionError);
  EXPECT_EQ(relay.count(), 1);
}

TEST(MilvusRetry, CancellationEndsTheWaitBetweenAttempts) {
  Relay relay;
  relay.set_rule(Relay::always(Relay::unavailable()));
  // Each wait is 20 seconds inside a 120 second timeout, so the cancellation at 300 ms lands in
  // the first wait. Without it, io.run() would keep going through the 20 second waits.
  const tavlo_datastore::net::RetryPolicy slow{.max_retries = 3, .base_delay = milliseconds(20000), .max_delay = milliseconds(20000)};
  auto client = client_on(relay, slow, 120);
  asio::io_context io;
  asio::cancellation_signal signal;
  std::exception_ptr outcome;
  bool finished = false;
  asio::co_spawn(io, client->has_collection("c"),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, bool) {
                   outcome = e;
                   finished = true;
                 }));
  asio::steady_timer timer(io, milliseconds(300));
  timer.async_wait([&](boost::system::error_code) { signal.emit(asio::cancellation_type::terminal); });
  io.run();
  ASSERT_TRUE(finished);
  EXPECT_TRUE(tavlo_core::is_cancellation(outcome));
  // A count of one shows the wait was ended rather than followed by another attempt.
  EXPECT_EQ(relay.count(), 1);
}

}  // namespace
