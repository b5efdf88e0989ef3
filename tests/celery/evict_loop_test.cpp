// One run of the eviction task with a scripted strategy over an in-memory store and its
// ownership lock in Redis (TAVLO_TEST_REDIS_URL, database 14, the lock's client made
// from that URL as from a task queue's broker): how a run ends, what it logs, and that
// a revoked run, cancelled mid-pass, gives its lock back at once.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

#include <boost/asio/io_context.hpp>

#include "cache/manager_support.hpp"
#include "support/log_capture.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/celery_tasks.hpp"
#include "tavlo_datastore/data_store/in_memory/data_store.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace em = tavlo_datastore::cache::vector_cache::eviction_manager;
namespace es = tavlo_datastore::cache::vector_cache::eviction_strategy;
namespace json = boost::json;
using tavlo_core::syncify;
using tavlo_datastore::net::RedisClient;
using tavlo_datastore::net::RedisClientOptions;
using tavlo_eviction_test::eventually;
using tavlo_eviction_test::ScriptedStrategy;

// Fails its second pass only.
class SecondPassFails : public es::BaseEvictionStrategy {
 public:
  std::atomic<int> passes{0};

 protected:
  tavlo_core::Task<json::object> do_prepare_metadata(es::Kwargs) override { co_return json::object{}; }
  tavlo_core::Task<void> do_evict(es::EvictionStore) override {
    if (++passes == 2) throw tavlo_core::RuntimeError("second pass broke");
    co_return;
  }
};

class EvictLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("TAVLO_TEST_REDIS_URL");
    if (url == nullptr || *url == '\0') GTEST_SKIP() << "TAVLO_TEST_REDIS_URL is not set";
    RedisClientOptions options = RedisClientOptions::from_url(url);
    options.db = 14;
    broker_ = "redis://" + options.host + ":" + std::to_string(options.port) + "/14";
    raw_ = RedisClient::create(options);
    // One configuration, and so one lock key, per test and process.
    config_ = json::object{{"data_store_id", "in-memory/evict_loop_test"},
                           {"test", std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                                        "_" + std::to_string(::getpid())}};
    key_ = em::_derive_lock_key(config_);
  }
  void TearDown() override {
    if (raw_) syncify(raw_->command({"DEL", key_}));
  }

  em::EvictLoopArgs args(std::optional<std::int64_t> max_runs) {
    return em::EvictLoopArgs{.datastore_config = config_, .check_interval = 1, .max_runs = max_runs};
  }
  em::EvictLoopContext self(std::optional<std::string> id, bool with_broker = true) {
    em::EvictLoopContext out;
    out.request_id = std::move(id);
    if (with_broker) out.broker_url = broker_;
    return out;
  }
  std::optional<std::string> holder() {
    auto reply = syncify(raw_->command({"GET", key_}));
    if (reply.is_nil()) return std::nullopt;
    return reply.str;
  }
  void run(em::EvictLoopContext s, em::EvictLoopArgs a, std::shared_ptr<es::BaseEvictionStrategy> strategy) {
    syncify(em::detail::evict_loop_with(std::move(s), std::move(a),
                                        tavlo_datastore::data_store::InMemoryDataStore::create(), std::move(strategy)));
  }

  std::string broker_;
  std::shared_ptr<RedisClient> raw_;
  json::object config_;
  std::string key_;
};

TEST_F(EvictLoop, ARunRevokedMidPassGivesItsLockBackAtOnce) {
  auto blocked = std::make_shared<ScriptedStrategy>();
  blocked->block = true;
  // The run on a context and a thread of its own, as a worker runs it.
  boost::asio::io_context ctx;
  auto task = std::make_shared<em::detail::BackgroundTask>(ctx.get_executor());
  task->start(em::detail::evict_loop_with(self("revoked-run"), args(std::nullopt),
                                          tavlo_datastore::data_store::InMemoryDataStore::create(), blocked));
  std::thread thread([&] { ctx.run(); });
  ASSERT_TRUE(eventually([&] { return blocked->in_pass.load(); }));
  EXPECT_EQ(holder(), "revoked-run");

  task->cancel();  // what a revocation with terminate does
  thread.join();
  EXPECT_EQ(blocked->cancelled.load(), 1);
  EXPECT_FALSE(holder());  // not left until its expiry, twice the interval

  // The next run takes the lock at its first try and evicts.
  tavlo_test::LogCapture logs(spdlog::level::info);
  auto next = std::make_shared<ScriptedStrategy>();
  run(self("next-run"), args(1), next);
  EXPECT_EQ(next->passes.load(), 1);
  EXPECT_FALSE(logs.has("Eviction lock already held by another worker. Exiting task."));
  EXPECT_FALSE(holder());
}

TEST_F(EvictLoop, HowARunEnds) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> max_runs;
    bool with_broker;
    std::optional<std::string> held_by;  // the key's value before the run
    int passes;
    std::vector<std::string> lines;  // logged, in this order
  };
  const std::vector<Case> cases{
      {"held by another run", std::nullopt, true, "someone-else", 0,
       {"info Eviction lock already held by another worker. Exiting task."}},
      {"one pass", 1, true, std::nullopt, 1, {"info Reached maximum iteration limit (1). Exiting eviction task."}},
      {"no lock client", 1, false, std::nullopt, 1,
       {"warning No Redis client or Celery Redis broker available for locking. Running eviction without distributed "
        "mutual exclusion.",
        "info Reached maximum iteration limit (1). Exiting eviction task."}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.held_by) syncify(raw_->command({"SET", key_, *c.held_by}));
    tavlo_test::LogCapture logs(spdlog::level::info);
    auto strategy = std::make_shared<ScriptedStrategy>();
    run(self("a-run", c.with_broker), args(c.max_runs), strategy);
    EXPECT_EQ(strategy->passes.load(), c.passes);
    for (const std::string& line : c.lines) EXPECT_TRUE(logs.has(line)) << line;
    EXPECT_EQ(holder(), c.held_by);  // another run's key stays; ours is gone
    syncify(raw_->command({"DEL", key_}));
  }
}

TEST_F(EvictLoop, AFailedPassIsLoggedAndCountedAndTheLoopGoesOn) {
  tavlo_test::LogCapture logs(spdlog::level::info);
  auto strategy = std::make_shared<SecondPassFails>();
  run(self("failing"), args(3), strategy);
  EXPECT_EQ(strategy->passes.load(), 3);
  int failures = 0;
  for (const std::string& w : logs.texts(spdlog::level::warn)) {
    failures += w == "Eviction cycle failed\nsecond pass broke";
  }
  EXPECT_EQ(failures, 1);
  EXPECT_TRUE(logs.has("Reached maximum iteration limit (3). Exiting eviction task."));
}

TEST_F(EvictLoop, NonPositiveMaxRunsEndsBeforeAnythingIsBuilt) {
  tavlo_test::LogCapture logs(spdlog::level::info);
  // A configuration that could build no store: never looked at.
  em::EvictLoopArgs a{.datastore_config = json::object{{"no", "store"}}, .check_interval = 1, .max_runs = 0};
  syncify(em::evict_loop_main(self("x"), a));
  a.max_runs = -2;
  syncify(em::evict_loop_main(self("x"), a));
  EXPECT_EQ(logs.texts(spdlog::level::info),
            (std::vector<std::string>{"max_runs is non-positive. Exiting eviction task.",
                                      "max_runs is non-positive. Exiting eviction task."}));
  a.max_runs = 1;
  EXPECT_THROW(syncify(em::evict_loop_main(self("x"), a)), tavlo_datastore::DatastoreValueError);
}

TEST_F(EvictLoop, WithoutARequestIdTheTokenIsTheDigestOfTheLockKeyAndInterval) {
  config_ = json::object{{"data_store_id", "in-memory/evict_loop_test"}};
  key_ = em::_derive_lock_key(config_);
  ASSERT_EQ(key_, "tavlo_evict_lock:bc15153ffe84c581");  // Python's digest of the same JSON text
  for (const std::optional<std::string>& id : {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(id ? "empty id" : "no id");
    auto blocked = std::make_shared<ScriptedStrategy>();
    blocked->block = true;
    std::optional<std::string> seen;
    std::thread releaser([&] {
      if (eventually([&] { return blocked->in_pass.load(); })) seen = holder();
      blocked->release = true;
    });
    run(self(id), args(1), blocked);
    releaser.join();
    EXPECT_EQ(seen, "7499995b28c55396d23fbc0a47c4ba8c06a6f418e8e8999ca292227e795f7fb2");
  }
  EXPECT_FALSE(holder());
}

}  // namespace
