// One RESP client shared by several threads, each awaiting its own commands (and
// pipelines and transactions) at once, with fewer connections than callers: every
// reply reaches its caller, and the connections stay within the bound.

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/net/redis.hpp"

namespace {

using namespace tavlo_datastore::net;
using tavlo_core::syncify;

TEST(RedisClientConcurrency, SharedClientServesEveryCaller) {
  const char* url = std::getenv("TAVLO_TEST_REDIS_URL");
  if (url == nullptr || *url == '\0') GTEST_SKIP() << "TAVLO_TEST_REDIS_URL is not set";
  RedisClientOptions options = RedisClientOptions::from_url(url);
  options.max_connections = 3;
  auto client = RedisClient::create(options);
  std::atomic<int> wrong{0};
  std::atomic<std::size_t> peak{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        const std::string key = "tavlo:concurrency:" + std::to_string(t) + ":" + std::to_string(i);
        const std::string value = std::to_string(t * 1000 + i);
        if (i % 3 == 0) {
          std::vector<RedisCommand> tx = {{"SET", key, value}, {"GET", key}, {"DEL", key}};
          if (syncify(client->transaction(tx))[1].str != value) ++wrong;
        } else if (i % 3 == 1) {
          std::vector<RedisCommand> batch = {{"SET", key, value}, {"GET", key}, {"DEL", key}};
          if (syncify(client->pipeline(batch))[1].str != value) ++wrong;
        } else {
          syncify(client->command({"SET", key, value}));
          if (syncify(client->command({"GET", key})).str != value) ++wrong;
          syncify(client->command({"DEL", key}));
        }
        std::size_t open = client->open_connections();
        std::size_t seen = peak.load();
        while (open > seen && !peak.compare_exchange_weak(seen, open)) {
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(peak.load(), 3u);
  syncify(client->close());
}

}  // namespace
