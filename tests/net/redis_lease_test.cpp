// The RESP client's held connections (lease) and per-call time-outs, against the Redis
// server of TAVLO_TEST_REDIS_URL (database 12, keys of this process).

#include <chrono>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "net/net_test_util.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/net/redis.hpp"

namespace {

using namespace std::chrono_literals;
using tavlo_core::syncify;
using tavlo_core::Task;
using namespace tavlo_datastore::net;

class RedisLease : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("TAVLO_TEST_REDIS_URL");
    if (url == nullptr || *url == '\0') GTEST_SKIP() << "TAVLO_TEST_REDIS_URL is not set";
    options_ = RedisClientOptions::from_url(url);
    options_.db = 12;
    key_ = "tavlo:lease:" + std::to_string(::getpid()) + ":" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    other_ = RedisClient::create(options_);
  }
  void TearDown() override {
    if (other_) syncify(other_->command({"DEL", key_}));
  }

  std::shared_ptr<RedisClient> client(std::size_t max_connections = 8) {
    RedisClientOptions o = options_;
    o.max_connections = max_connections;
    return RedisClient::create(o);
  }

  RedisClientOptions options_;
  std::string key_;
  std::shared_ptr<RedisClient> other_;  // another party changing the key
};

// Compare and set over one connection: WATCH, GET, then MULTI ... EXEC, which runs
// only when nobody touched the key in between.
TEST_F(RedisLease, TransactionRunsOnlyWhenTheWatchedKeyStayed) {
  auto c = client();
  syncify(other_->command({"SET", key_, "mine"}));
  struct Case {
    std::string name;
    std::function<void()> meanwhile;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"untouched", [] {}, true},
      {"rewritten", [&] { syncify(other_->command({"SET", key_, "theirs"})); }, false},
      {"expired", [&] {
         syncify(other_->command({"PEXPIRE", key_, "20"}));
         std::this_thread::sleep_for(100ms);
       }, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    syncify(other_->command({"SET", key_, "mine"}));
    auto lease = syncify(c->lease());
    syncify(lease->command({"WATCH", key_}));
    EXPECT_EQ(syncify(lease->command({"GET", key_})).str, "mine");
    k.meanwhile();
    std::optional<std::vector<RedisReply>> done = syncify(lease->transaction({{"EXPIRE", key_, "100"}}));
    EXPECT_EQ(done.has_value(), k.runs);
    if (done) {
      ASSERT_EQ(done->size(), 1u);
      EXPECT_EQ((*done)[0].integer, 1);
      EXPECT_GT(syncify(other_->command({"TTL", key_})).integer, 90);
    } else {
      EXPECT_LT(syncify(other_->command({"TTL", key_})).integer, 0);  // EXPIRE did not run
    }
    lease->release();
  }
  // Clean leases went back to the pool: one connection served them all.
  EXPECT_EQ(c->open_connections(), 1u);
}

TEST_F(RedisLease, HoldsItsConnectionUntilReleased) {
  auto c = client(1);
  auto lease = syncify(c->lease());
  RedisCallOptions quick{.timeout = 150ms};
  // The only connection is held: another caller waits and runs out of time.
  EXPECT_THROW(syncify(c->command({"PING"}, quick)), RedisTimeoutError);
  EXPECT_EQ(syncify(lease->command({"PING"})).str, "PONG");
  lease->release();
  lease->release();
  EXPECT_TRUE(lease->broken());
  EXPECT_THROW(syncify(lease->command({"PING"})), RedisConnectionError);
  EXPECT_EQ(syncify(c->command({"PING"})).str, "PONG");
  EXPECT_EQ(c->open_connections(), 1u);

  // A lease given back with its WATCH open (or after a command that changes the
  // connection) is closed rather than handed to the next caller.
  for (RedisCommand left : {RedisCommand{"WATCH", key_}, RedisCommand{"MULTI"}, RedisCommand{"CLIENT", "SETNAME", "x"}}) {
    auto held = syncify(c->lease());
    syncify(held->command(left));
    held.reset();
    EXPECT_EQ(c->open_connections(), 0u) << left.front();
    EXPECT_EQ(syncify(c->command({"PING"})).str, "PONG");
  }
  // The pool's bound holds while a lease waits for the connection another one holds.
  auto first = syncify(c->lease());
  EXPECT_THROW(syncify(c->lease(quick)), RedisTimeoutError);
}

// Cancelling the coroutine that awaits a leased round trip closes the connection.
TEST_F(RedisLease, CancellationClosesTheConnection) {
  auto c = client(1);
  auto lease = syncify(c->lease());
  const std::exception_ptr outcome = tavlo_test::cancelled_in_flight(lease->command({"BLPOP", key_, "10"}));
  EXPECT_TRUE(tavlo_core::is_cancellation(outcome));
  EXPECT_TRUE(lease->broken());
  EXPECT_THROW(syncify(lease->command({"PING"})), RedisConnectionError);
  lease.reset();
  EXPECT_EQ(c->open_connections(), 0u);
  EXPECT_EQ(syncify(c->command({"PING"})).str, "PONG");
}

// A call's own time-out replaces command_timeout, shorter or longer.
TEST_F(RedisLease, PerCallTimeOut) {
  RedisClientOptions o = options_;
  o.command_timeout = 300ms;
  auto c = RedisClient::create(o);
  EXPECT_THROW(syncify(c->command({"BLPOP", key_, "1"})), RedisTimeoutError);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(syncify(c->command({"BLPOP", key_, "5"}, RedisCallOptions{.timeout = 100ms})), RedisTimeoutError);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
  // BLPOP answers nil after its second, within the call's 5 s.
  RedisCallOptions patient{.timeout = 5000ms};
  EXPECT_TRUE(syncify(c->command({"BLPOP", key_, "1"}, patient)).is_nil());
  EXPECT_EQ(syncify(c->pipeline({{"BLPOP", key_, "1"}, {"PING"}}, true, patient)).back().str, "PONG");
  EXPECT_EQ(syncify(c->transaction({{"SET", key_, "v"}}, patient)).front().str, "OK");
  auto lease = syncify(c->lease(patient));
  EXPECT_TRUE(syncify(lease->command({"BLPOP", key_ + ":none", "1"}, patient)).is_nil());
  EXPECT_THROW(syncify(lease->command({"BLPOP", key_ + ":none", "1"})), RedisTimeoutError);
  EXPECT_TRUE(lease->broken());
}

}  // namespace
