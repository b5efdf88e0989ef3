// The RESP client's blocking pops (BRPOP with a wait of its own) and subscriber
// connections, against the Redis server of TAVLO_TEST_REDIS_URL (database 13, keys and
// channels of this process).

#include <chrono>
#include <cstdlib>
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

class RedisPubSub : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("TAVLO_TEST_REDIS_URL");
    if (url == nullptr || *url == '\0') GTEST_SKIP() << "TAVLO_TEST_REDIS_URL is not set";
    options_ = RedisClientOptions::from_url(url);
    options_.db = 13;
    stem_ = "tavlo:pubsub:" + std::to_string(::getpid()) + ":" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    client_ = RedisClient::create(options_);
  }
  void TearDown() override {
    if (client_) syncify(client_->command({"DEL", stem_ + ":a", stem_ + ":b"}));
  }

  RedisClientOptions options_;
  std::string stem_;
  std::shared_ptr<RedisClient> client_;
};

TEST_F(RedisPubSub, BrpopTakesFromTheFirstListThatHoldsAValueAndWaitsOnlyItsOwnTime) {
  const std::string a = stem_ + ":a", b = stem_ + ":b";
  RedisBlockingClient blocking(options_);
  // Nothing there: nullopt after the wait, with a command time-out far shorter than
  // the wait (the wait bounds the round trip, not the command time-out). The time-out
  // still leaves a busy machine a second for the connection and the reply.
  RedisClientOptions short_timeout = options_;
  short_timeout.command_timeout = 1000ms;
  auto impatient = RedisClient::create(short_timeout);
  RedisBlockingClient impatient_blocking(short_timeout);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(syncify(brpop(impatient, {a, b}, 2500ms)));
  EXPECT_FALSE(brpop(impatient_blocking, {a, b}, 2500ms));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 5000ms);

  syncify(client_->command({"LPUSH", b, "b1"}));
  syncify(client_->command({"LPUSH", a, "a1", "a2"}));
  struct Step {
    std::string key, value;
  };
  for (const Step& expected : {Step{a, "a1"}, Step{a, "a2"}, Step{b, "b1"}}) {
    std::optional<RedisPopped> got = brpop(blocking, {a, b}, 1000ms);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->key, expected.key);
    EXPECT_EQ(got->value, expected.value);
  }

  // A value pushed while the pop waits is taken at once.
  std::thread pusher([&] {
    std::this_thread::sleep_for(200ms);
    syncify(RedisClient::create(options_)->command({"LPUSH", b, std::string("late\0value", 10)}));
  });
  std::optional<RedisPopped> late = syncify(brpop(client_, {a, b}, 10'000ms));
  pusher.join();
  ASSERT_TRUE(late);
  EXPECT_EQ(late->value, std::string("late\0value", 10));
}

TEST_F(RedisPubSub, SubscriberReceivesWhatIsPublishedAfterItsSubscription) {
  const std::string channel = stem_ + ":ch";
  std::unique_ptr<RedisSubscriber> sub = syncify(RedisSubscriber::psubscribe(client_, {channel, stem_ + ":p*"}));
  // Published after psubscribe returned: delivered, in order, with the pattern matched.
  RedisReply first = syncify(client_->command({"PUBLISH", channel, "one"}));
  EXPECT_EQ(first.integer, 1);
  syncify(client_->command({"PUBLISH", stem_ + ":pq", "two"}));
  syncify(client_->command({"PUBLISH", stem_ + ":unmatched", "never"}));
  syncify(client_->command({"PUBLISH", channel, "three"}));
  struct Expected {
    std::string pattern, channel, data;
  };
  for (const Expected& e : {Expected{channel, channel, "one"}, Expected{stem_ + ":p*", stem_ + ":pq", "two"},
                            Expected{channel, channel, "three"}}) {
    RedisPubSubMessage m = syncify(sub->next());
    EXPECT_EQ(m.pattern, e.pattern);
    EXPECT_EQ(m.channel, e.channel);
    EXPECT_EQ(m.data, e.data);
  }
  // The subscription holds its own connection: the client's commands go on beside it.
  EXPECT_EQ(syncify(client_->command({"PING"})).str, "PONG");
  sub->close();
  EXPECT_TRUE(sub->broken());
  // Closed: nobody listens any more.
  EXPECT_TRUE(tavlo_test::eventually([&] {
    return syncify(client_->command({"PUBLISH", channel, "after"})).integer == 0;
  }));
}

TEST_F(RedisPubSub, CancellingAWaitClosesTheSubscription) {
  std::unique_ptr<RedisSubscriber> sub = syncify(RedisSubscriber::psubscribe(client_, {stem_ + ":quiet"}));
  std::exception_ptr outcome = tavlo_test::cancelled_in_flight(sub->next());
  EXPECT_TRUE(tavlo_core::is_cancellation(outcome));
  EXPECT_TRUE(sub->broken());
  EXPECT_THROW(syncify(sub->next()), RedisConnectionError);
}

}  // namespace
