// The eviction ownership lock: its key, its client, and two workers contending for one
// key on a real server (database 11 of TAVLO_TEST_REDIS_URL), also where the server
// refuses scripts (a private server, TAVLO_TEST_REDIS_SERVER_BIN) and the key changes
// hands between the read and the write.

#include "tavlo_datastore/build_config.hpp"

#if TAVLO_WITH_REDIS

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/private_redis.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/tasks.hpp"
#include "tavlo_datastore/data_store/in_memory/data_store.hpp"
#include "tavlo_datastore/data_store/redis/data_store.hpp"

namespace {

namespace json = boost::json;
namespace em = tavlo_datastore::cache::vector_cache::eviction_manager;
using namespace std::chrono_literals;
using em::EvictionLock;
using tavlo_core::syncify;
using tavlo_datastore::net::RedisClient;
using tavlo_datastore::net::RedisClientOptions;
using tavlo_datastore::net::RedisReply;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

RedisReply text(std::string s) {
  RedisReply r;
  r.type = RedisReply::Type::STRING;
  r.str = std::move(s);
  return r;
}

TEST(EvictionLockKey, DerivedFromTheConfigurationAndTheQueue) {
  const json::object config{{"data_store_id", "in-memory/cache"},
                            {"credentials", nullptr},
                            {"config", {{"b", 1}, {"a", json::array{1.5, "\xc3\xa9"}}}}};
  const json::object reordered{{"config", {{"a", json::array{1.5, "\xc3\xa9"}}, {"b", 1}}},
                               {"data_store_id", "in-memory/cache"},
                               {"credentials", nullptr}};
  // The same text, and so the same key, as every other worker writes.
  EXPECT_EQ(em::_derive_lock_key(config), "tavlo_evict_lock:93149265c4d0c9f4");
  EXPECT_EQ(em::_derive_lock_key(reordered), em::_derive_lock_key(config));
  EXPECT_EQ(em::_derive_lock_key(config, "cache_eviction"), em::_derive_lock_key(config));
  EXPECT_NE(em::_derive_lock_key(config, "other"), em::_derive_lock_key(config));
  EXPECT_EQ(em::_derive_lock_key({{"data_store_id", "redis/x"}}, "other"), "tavlo_evict_lock:ef2bb6a8bff303cb");
  // The scripts every worker runs, byte for byte.
  EXPECT_EQ(em::LUA_RELEASE_SCRIPT,
            "\nif redis.call('GET', KEYS[1]) == ARGV[1] then\n    return redis.call('DEL', KEYS[1])\nelse\n    return 0\nend\n");
  EXPECT_EQ(em::LUA_REFRESH_SCRIPT,
            "\nif redis.call('GET', KEYS[1]) == ARGV[1] then\n    return redis.call('EXPIRE', KEYS[1], ARGV[2])\nelse\n"
            "    return 0\nend\n");
}

TEST(EvictionLock, IntervalsAndTheDisabledLock) {
  struct Case {
    std::int64_t check_interval, ttl, heartbeat;
  };
  for (const Case& c : std::vector<Case>{{60, 120, 30}, {5, 10, 2}, {3, 6, 1}, {1, 2, 1}}) {
    EvictionLock lock(nullptr, "k", "t", c.check_interval);
    EXPECT_EQ(lock.ttl(), c.ttl);
    EXPECT_EQ(lock.heartbeat_interval(), c.heartbeat);
  }
  EvictionLock disabled(nullptr, "k", "t", 60);
  EXPECT_TRUE(syncify(disabled.acquire_or_refresh()));
  EXPECT_EQ(disabled.start_heartbeat(), nullptr);
  syncify(disabled.release());
  EXPECT_FALSE(disabled.lock_lost());
}

TEST(EvictionLock, TokenMatch) {
  EXPECT_TRUE(em::_is_token_match(text("tok"), "tok"));
  EXPECT_FALSE(em::_is_token_match(text("other"), "tok"));
  EXPECT_FALSE(em::_is_token_match(text(""), ""));
  EXPECT_FALSE(em::_is_token_match(RedisReply{}, "tok"));
  EXPECT_THROW(em::_is_token_match(text("\xff"), "tok"), tavlo_core::ValueError);
}

TEST(EvictionLock, ResolvesTheStoreClientOrTheBrokers) {
  tavlo_test::LogCapture logs;
  RedisClientOptions options;
  options.port = 1;
  auto client = RedisClient::create(options);
  tavlo_datastore::data_store::RedisDataStore::Args args{.index_name = "i", .client = client};
  auto redis_store = tavlo_datastore::data_store::RedisDataStore::create(std::move(args));
  auto other_store = tavlo_datastore::data_store::InMemoryDataStore::create();

  EXPECT_EQ(em::_resolve_redis_client("redis://127.0.0.1:2", redis_store), std::make_pair(client, true));
  auto [broker, supported] = em::_resolve_redis_client("rediss://user:s3cret@broker.example:6380/2", other_store);
  ASSERT_TRUE(broker);
  EXPECT_TRUE(supported);
  EXPECT_EQ(broker->options().host, "broker.example");
  EXPECT_EQ(em::_resolve_redis_client("amqp://guest@rabbit//", other_store), std::make_pair(em::RedisClientPtr(), false));
  EXPECT_EQ(em::_resolve_redis_client(std::nullopt, nullptr), std::make_pair(em::RedisClientPtr(), false));
  EXPECT_TRUE(logs.records().empty());
  // A Redis broker URL the client cannot read.
  EXPECT_EQ(em::_resolve_redis_client("redis://user:s3cret@host:notaport", other_store),
            std::make_pair(em::RedisClientPtr(), false));
  const auto warnings = logs.texts(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Could not connect to Redis broker for locking", 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[0].find("s3cret"), std::string::npos);
  // Closing a client twice does no harm.
  syncify(broker->close());
  syncify(broker->close());
}

TEST(EvictionLock, ServerErrorsAnswerFalseWithoutCredentials) {
  tavlo_test::LogCapture logs;
  auto unreachable = RedisClient::create(RedisClientOptions::from_url("redis://worker:s3cret@127.0.0.1:1/0"));
  EvictionLock lock(unreachable, "tavlo_evict_lock:0000000000000000", "t", 60);
  EXPECT_FALSE(syncify(lock.acquire_or_refresh()));
  syncify(lock.release());
  const auto warnings = logs.texts(spdlog::level::warn);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].rfind("Error managing lock: ", 0), 0u) << warnings[0];
  EXPECT_NE(warnings[0].find(". Lock operation failed."), std::string::npos) << warnings[0];
  EXPECT_EQ(warnings[1].rfind("Error releasing lock: ", 0), 0u) << warnings[1];
  for (const std::string& w : warnings) EXPECT_EQ(w.find("s3cret"), std::string::npos) << w;
}

// A renewal that fails is logged at debug level and tried again; it is no loss.
TEST(EvictionLock, HeartbeatGoesOnAfterAFailedRenewal) {
  tavlo_test::LogCapture logs(spdlog::level::debug);
  auto unreachable = RedisClient::create(RedisClientOptions::from_url("redis://127.0.0.1:1/0"));
  EvictionLock lock(unreachable, "tavlo_evict_lock:0000000000000000", "t", 1);
  auto heartbeat = lock.start_heartbeat();
  auto failures = [&] {
    int n = 0;
    for (const std::string& line : logs.texts(spdlog::level::debug)) n += line.rfind("Error renewing lock heartbeat: ", 0) == 0;
    return n;
  };
  for (int i = 0; i < 1000 && failures() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(failures(), 2);
  EXPECT_FALSE(lock.lock_lost());
  EXPECT_FALSE(heartbeat->done());
  heartbeat->cancel();
  EXPECT_TRUE(tavlo_core::is_cancellation(syncify(heartbeat->join())));
}

// Two workers and one key on a server; `raw` looks at the key.
class LockOnServer : public ::testing::Test {
 protected:
  void connect(const std::string& url, std::int64_t db) {
    RedisClientOptions options = RedisClientOptions::from_url(url);
    options.db = db;
    raw_ = RedisClient::create(options);
    worker_a_ = RedisClient::create(options);
    worker_b_ = RedisClient::create(options);
    key_ = "tavlo_evict_lock:test-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  void TearDown() override {
    if (raw_) syncify(raw_->command({"DEL", key_}));
  }
  std::string held() { return syncify(raw_->command({"GET", key_})).str; }
  std::int64_t ttl() { return syncify(raw_->command({"TTL", key_})).integer; }

  std::shared_ptr<RedisClient> raw_, worker_a_, worker_b_;
  std::string key_;
};

class LockOnSharedServer : public LockOnServer {
 protected:
  void SetUp() override {
    const std::optional<std::string> url = env("TAVLO_TEST_REDIS_URL");
    if (!url) GTEST_SKIP() << "TAVLO_TEST_REDIS_URL is not set";
    connect(*url, 11);
  }
};

TEST_F(LockOnSharedServer, OneOfTwoHoldersWinsUntilItReleases) {
  EvictionLock a(worker_a_, key_, "token-a", 60);
  EvictionLock b(worker_b_, key_, "token-b", 50);
  EXPECT_TRUE(syncify(a.acquire_or_refresh()));
  EXPECT_EQ(held(), "token-a");
  EXPECT_GT(ttl(), 110);
  // The other worker's token: false, the key and its expiry untouched; its release
  // changes nothing.
  syncify(raw_->command({"EXPIRE", key_, "30"}));
  EXPECT_FALSE(syncify(b.acquire_or_refresh()));
  syncify(b.release());
  EXPECT_EQ(held(), "token-a");
  EXPECT_LE(ttl(), 30);
  // The holder's own refresh puts the expiry back.
  EXPECT_TRUE(syncify(a.acquire_or_refresh()));
  EXPECT_GT(ttl(), 110);
  syncify(a.release());
  EXPECT_TRUE(syncify(raw_->command({"GET", key_})).is_nil());
  EXPECT_TRUE(syncify(b.acquire_or_refresh()));
  EXPECT_EQ(held(), "token-b");
}

TEST_F(LockOnSharedServer, ScriptReplies) {
  auto eval = [&](std::string script) { return syncify(em::_eval_lua_script(worker_a_, std::move(script), 1, {key_})); };
  EXPECT_EQ(eval("return 1"), true);
  EXPECT_EQ(eval("return 0"), false);
  EXPECT_EQ(eval("return 'x'"), std::nullopt);
  EXPECT_EQ(eval("this is no Lua"), std::nullopt);
  EXPECT_EQ(syncify(em::_eval_lua_script(nullptr, "return 1", 0, {})), std::nullopt);
}

// The heartbeat keeps the key alive through a pass and notices when it is taken.
TEST_F(LockOnSharedServer, HeartbeatRenewsAndNoticesALoss) {
  tavlo_test::LogCapture logs;
  EvictionLock a(worker_a_, key_, "token-a", 1);  // ttl 2, a renewal every second
  ASSERT_TRUE(syncify(a.acquire_or_refresh()));
  auto heartbeat = a.start_heartbeat();
  ASSERT_TRUE(heartbeat);
  std::this_thread::sleep_for(3500ms);
  EXPECT_EQ(held(), "token-a");  // renewed beyond its two seconds
  EXPECT_FALSE(a.lock_lost());
  syncify(raw_->command({"SET", key_, "token-b", "EX", "60"}));
  for (int i = 0; i < 600 && !a.lock_lost(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(a.lock_lost());
  EXPECT_TRUE(syncify(heartbeat->join()) == nullptr);  // it ended by itself
  EXPECT_EQ(logs.texts(spdlog::level::warn),
            (std::vector<std::string>{"Lost eviction lock ownership during heartbeat renewal. Stopping heartbeat."}));
  EXPECT_EQ(held(), "token-b");
  // The next pass's heartbeat starts clear, and is cancelled by its caller.
  syncify(raw_->command({"DEL", key_}));
  ASSERT_TRUE(syncify(a.acquire_or_refresh()));
  auto next = a.start_heartbeat();
  EXPECT_FALSE(a.lock_lost());
  next->cancel();
  EXPECT_TRUE(tavlo_core::is_cancellation(syncify(next->join())));
  EXPECT_FALSE(a.lock_lost());
}

// A lock that lets another worker take the key between its read and its write, as an
// expiry at that moment would.
class ContestedLock : public EvictionLock {
 public:
  using EvictionLock::EvictionLock;
  // Awaited once, at the next such moment.
  std::function<tavlo_core::Task<void>()> meanwhile;

 protected:
  tavlo_core::Task<void> between_read_and_write() override {
    auto once = std::exchange(meanwhile, nullptr);
    if (once) co_await once();
  }
};

class LockWithoutScripts : public LockOnServer {
 protected:
  void SetUp() override {
    const std::optional<std::string> binary = env("TAVLO_TEST_REDIS_SERVER_BIN");
    if (!binary) GTEST_SKIP() << "TAVLO_TEST_REDIS_SERVER_BIN is not set";
    server_.emplace(*binary);
    ASSERT_NO_FATAL_FAILURE(server_->start());
    connect(server_->url(), 0);
    syncify(raw_->command({"ACL", "SETUSER", "default", "-@scripting"}));
    ASSERT_THROW(syncify(raw_->command({"EVAL", "return 1", "0"})), tavlo_datastore::net::RedisResponseError);
  }

  std::optional<tavlo_test::PrivateRedis> server_;
};

TEST_F(LockWithoutScripts, HoldersExcludeEachOtherOverTheHeldConnection) {
  ContestedLock a(worker_a_, key_, "token-a", 60);
  ContestedLock b(worker_b_, key_, "token-b", 50);
  EXPECT_TRUE(syncify(a.acquire_or_refresh()));
  EXPECT_FALSE(syncify(b.acquire_or_refresh()));
  syncify(raw_->command({"EXPIRE", key_, "30"}));
  EXPECT_TRUE(syncify(a.acquire_or_refresh()));  // refreshed: GET, compare, EXPIRE
  EXPECT_GT(ttl(), 110);

  // The key expires after A's read and B takes it: A's refresh must not touch B's key.
  a.meanwhile = [&]() -> tavlo_core::Task<void> {
    tavlo_datastore::net::RedisCommand expired{"DEL", key_};
    co_await raw_->command(std::move(expired));
    const bool taken = co_await b.acquire_or_refresh();
    EXPECT_TRUE(taken);
  };
  EXPECT_FALSE(syncify(a.acquire_or_refresh()));
  EXPECT_EQ(held(), "token-b");
  EXPECT_LE(ttl(), 100);  // B's expiry, not A's 120

  // Nor A's release, when B takes the key in the same gap.
  syncify(raw_->command({"SET", key_, "token-a", "EX", "120"}));
  a.meanwhile = [&]() -> tavlo_core::Task<void> {
    tavlo_datastore::net::RedisCommand taken{"SET", key_, "token-b", "EX", "100"};
    co_await raw_->command(std::move(taken));
  };
  syncify(a.release());
  EXPECT_EQ(held(), "token-b");

  // The holder's release over the held connection deletes the key.
  syncify(b.release());
  EXPECT_TRUE(syncify(raw_->command({"GET", key_})).is_nil());
  // Every lease went back clean: one connection per worker.
  EXPECT_LE(worker_a_->open_connections(), 1u);
}

}  // namespace

#endif  // TAVLO_WITH_REDIS
