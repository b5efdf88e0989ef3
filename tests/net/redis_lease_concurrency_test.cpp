// Leases of one client from several threads: optimistic increments (WATCH, GET, MULTI,
// SET, EXEC, again when the key changed) lose no update, and the pool's bound holds
// (TAVLO_TEST_REDIS_URL, database 12).

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/net/redis.hpp"

namespace {

using tavlo_core::syncify;
using tavlo_core::Task;
using namespace tavlo_datastore::net;

// Retries until one optimistic increment commits and returns the number of attempts it took, 1
// when no other thread wrote the key between WATCH and EXEC. Each attempt takes a fresh lease, so
// no connection is held across retries.
Task<int> increment(std::shared_ptr<RedisClient> client, std::string key) {
  for (int attempt = 1;; ++attempt) {
    auto lease = co_await client->lease();
    RedisCommand watch{"WATCH", key};
    co_await lease->command(std::move(watch));
    RedisCommand get{"GET", key};
    const RedisReply current = co_await lease->command(std::move(get));
    // A nil reply means the key does not exist yet, so the first increment writes 1.
    const int value = current.is_nil() ? 0 : std::stoi(current.str);
    std::vector<RedisCommand> set{{"SET", key, std::to_string(value + 1)}};
    auto done = co_await lease->transaction(std::move(set));
    // An empty result means EXEC was refused because the watched key changed; the loop then reads
    // the new value again.
    if (done) co_return attempt;
  }
}

TEST(RedisLeaseConcurrency, OptimisticIncrementsLoseNothing) {
  const char* url = std::getenv("TAVLO_TEST_REDIS_URL");
  if (url == nullptr || *url == '\0') GTEST_SKIP() << "TAVLO_TEST_REDIS_URL is not set";
  RedisClientOptions options = RedisClientOptions::from_url(url);
  options.db = 12;
  // Three connections for six threads, so leases must wait for one another.
  options.max_connections = 3;
  auto client = RedisClient::create(options);
  // The process id keeps concurrent runs from sharing a counter.
  const std::string key = "tavlo:lease:counter:" + std::to_string(::getpid());
  syncify(client->command({"DEL", key}));

  constexpr int THREADS = 6, EACH = 25;
  std::vector<std::thread> threads;
  std::atomic<int> retries{0};
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < EACH; ++i) retries += syncify(increment(client, key)) - 1;
    });
  }
  for (auto& t : threads) t.join();
  // With no lost update the counter ends at 6 × 25 = 150.
  EXPECT_EQ(syncify(client->command({"GET", key})).str, std::to_string(THREADS * EACH));
  EXPECT_LE(client->open_connections(), 3u);
  syncify(client->command({"DEL", key}));
  RecordProperty("retries", retries.load());
}

}  // namespace
