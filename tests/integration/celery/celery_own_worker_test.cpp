// The manager with the library's own EvictionWorker over a real broker
// (scripts/servers/celery.sh): a revoked run leaves the worker's "active" answer at
// once, even while its clean-up still runs; a start right after a stop runs the task
// again; and on a broker that stops answering (a private one, stopped with SIGSTOP)
// start and stop end after one time-out, not one per call they would make.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "integration/celery/celery_support.hpp"
#include "support/private_redis.hpp"
#include "support/stop_process.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/celery_eviction_manager.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/celery_worker.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy/build_eviction_strategy.hpp"
#include "tavlo_datastore/data_store/factory/build_data_store.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/net/redis.hpp"

namespace {

namespace em = tavlo_datastore::cache::vector_cache::eviction_manager;
namespace es = tavlo_datastore::cache::vector_cache::eviction_strategy;
namespace json = boost::json;
using namespace tavlo_celery_test;

// A task that runs until it is revoked and then holds its clean-up until the test
// lets it go, so that the worker still has the run while the test asks about it.
struct Held {
  std::mutex mu;
  std::vector<std::string> started;
  std::atomic<bool> release{false};

  bool started_run(const std::string& id) {
    std::lock_guard lock(mu);
    return std::find(started.begin(), started.end(), id) != started.end();
  }
};

tavlo_core::Task<void> held_run(std::shared_ptr<Held> held, em::CeleryTaskRequest request) {
  {
    std::lock_guard lock(held->mu);
    held->started.push_back(request.id);
  }
  std::exception_ptr ended;
  try {
    for (;;) co_await tavlo_core::sleep_for(std::chrono::milliseconds(20));
  } catch (...) {
    ended = std::current_exception();
  }
  co_await boost::asio::this_coro::reset_cancellation_state();
  while (!held->release) co_await tavlo_core::sleep_for(std::chrono::milliseconds(5));
  std::rethrow_exception(ended);
}

class CeleryOwnWorker : public CeleryFixture {
 protected:
  void TearDown() override {
    held_->release = true;
    for (auto& w : workers_) w->stop();
  }

  // A worker of the library on `broker` for the held task on the test's queue, not
  // started yet.
  std::shared_ptr<em::EvictionWorker> unstarted_worker(const std::string& broker) {
    auto app = em::CeleryApp::create(broker);
    auto hold = held_;
    app->register_task(em::CeleryTask{
        .name = task_name_, .run = [hold](em::CeleryTaskRequest r) { return held_run(hold, std::move(r)); }});
    auto w = em::EvictionWorker::create(app, {.queues = {queue_}});
    workers_.push_back(w);
    return w;
  }
  std::shared_ptr<em::EvictionWorker> worker(const std::string& broker) {
    auto w = unstarted_worker(broker);
    w->start();
    return w;
  }

  // A broker of the test's own (not started), one it may stop; it outlives the
  // workers. Null: the test skips.
  tavlo_test::PrivateRedis* private_broker() {
    const auto binary = env("TAVLO_TEST_CELERY_BROKER_BIN");
    if (!binary) return nullptr;
    private_broker_ = std::make_unique<tavlo_test::PrivateRedis>(*binary);
    return private_broker_.get();
  }

  std::shared_ptr<em::CeleryEvictionManager> manager(std::shared_ptr<em::CeleryApp> app) {
    const json::object strategy{{"strategy_type", "ttl"}, {"ttl", "1h"}};
    es::Kwargs kwargs = strategy;
    auto live = tavlo_datastore::data_store::build_data_store("in-memory/celery_own_worker");
    return em::CeleryEvictionManager::create(live, es::build_eviction_strategy(std::move(kwargs)), std::move(app),
                                             json::object{{"data_store_id", "in-memory/" + queue_}}, strategy,
                                             {.check_interval = 30, .queue = queue_, .task_name = task_name_});
  }

  // Whether the worker's answer to "active" lists the id.
  bool listed_active(const std::shared_ptr<em::EvictionWorker>& w, const std::string& id) {
    std::optional<json::object> active = em::CeleryApp::create(*broker_)->inspect()->active();
    return active && lists(json::value(*active), id, w->hostname());
  }

  std::unique_ptr<tavlo_test::PrivateRedis> private_broker_;
  std::shared_ptr<Held> held_ = std::make_shared<Held>();
  std::string task_name_ = unique("tavlo.test.held");
  std::string queue_ = unique("own_worker_q");
  std::vector<std::shared_ptr<em::EvictionWorker>> workers_;
};

TEST_F(CeleryOwnWorker, ARevokedRunLeavesTheActiveAnswerWhileItsCleanUpRuns) {
  auto w = worker(*broker_);
  auto app = em::CeleryApp::create(*broker_);
  const std::string id = unique("held");
  em::SendTaskArgs args{.task_id = id, .queue = queue_};
  app->send_task(task_name_, args);
  ASSERT_TRUE(eventually([&] { return listed_active(w, id); }));

  // The inspection is published after the revocation on the same channel: the worker
  // has handled the revocation when it answers.
  app->async_result(id)->revoke(true);
  EXPECT_FALSE(listed_active(w, id));
  EXPECT_EQ(w->active().size(), 1U);  // the run itself has not ended: its clean-up waits
  EXPECT_EQ(w->finished(), 0U);

  held_->release = true;
  EXPECT_TRUE(eventually([&] { return w->finished() == 1 && w->active().empty(); }));
}

TEST_F(CeleryOwnWorker, AStartRightAfterAStopRunsTheTaskAgain) {
  auto w = worker(*broker_);
  auto m = manager(em::CeleryApp::create(*broker_));
  m->start();
  const std::string first = m->task_id();
  ASSERT_TRUE(eventually([&] { return listed_active(w, first); }));

  m->stop();
  m->start();  // the revoked run is still in its clean-up on the worker
  ASSERT_TRUE(m->result());
  const std::string second = m->result()->id();
  EXPECT_NE(second, first);
  EXPECT_TRUE(em::in_task_family(second, first)) << second;
  EXPECT_TRUE(eventually([&] { return held_->started_run(second) && listed_active(w, second); }))
      << "no run of the task's family is active after stop and start";
  m->stop();
}

// An application of the test that counts the calls reaching the broker (sends,
// inspections, revocations), with short time-outs.
class CountingApp : public em::CeleryApp {
 public:
  static std::shared_ptr<CountingApp> make(const std::string& url) {
    tavlo_datastore::net::RedisClientOptions broker = tavlo_datastore::net::RedisClientOptions::from_url(url);
    broker.connect_timeout = std::chrono::milliseconds(500);
    broker.command_timeout = std::chrono::milliseconds(500);
    return std::shared_ptr<CountingApp>(
        new CountingApp(url, broker, {.inspect_timeout = std::chrono::milliseconds(300)}));
  }

  std::atomic<int> calls{0};

  std::shared_ptr<em::AsyncResult> send_task(std::string name, em::SendTaskArgs args) override {
    ++calls;
    return em::CeleryApp::send_task(std::move(name), std::move(args));
  }
  std::shared_ptr<em::CeleryInspector> inspect() override {
    return std::make_shared<Inspector>(std::static_pointer_cast<CountingApp>(shared_from_this()));
  }
  void revoke(std::string task_id, bool terminate) override {
    ++calls;
    em::CeleryApp::revoke(std::move(task_id), terminate);
  }

 private:
  using em::CeleryApp::CeleryApp;

  struct Inspector : em::CeleryInspector {
    explicit Inspector(std::shared_ptr<CountingApp> app)
        : em::CeleryInspector(app, app->options().inspect_timeout), app(std::move(app)) {}
    std::optional<json::object> active() override {
      ++app->calls;
      return em::CeleryInspector::active();
    }
    std::optional<json::object> reserved() override {
      ++app->calls;
      return em::CeleryInspector::reserved();
    }
    std::optional<json::object> revoked() override {
      ++app->calls;
      return em::CeleryInspector::revoked();
    }
    std::shared_ptr<CountingApp> app;
  };
};

TEST_F(CeleryOwnWorker, OnAStalledBrokerStartAndStopEndAfterOneTimeOut) {
  tavlo_test::PrivateRedis* broker = private_broker();
  if (!broker) GTEST_SKIP() << "TAVLO_TEST_CELERY_BROKER_BIN is not set";
  ASSERT_NO_FATAL_FAILURE(broker->start());
  auto w = worker(broker->url());
  auto app = CountingApp::make(broker->url());
  auto m = manager(app);
  m->start();
  ASSERT_TRUE(m->result());
  const std::string id = m->result()->id();
  ASSERT_TRUE(eventually([&] { return held_->started_run(id); }));

  ASSERT_TRUE(tavlo_test::stop_process(broker->pid()));
  struct ResumeBroker {
    pid_t pid;
    ~ResumeBroker() { ::kill(pid, SIGCONT); }
  } resume{broker->pid()};

  app->calls = 0;
  EXPECT_THROW(m->stop(), tavlo_datastore::net::RedisTimeoutError);
  EXPECT_EQ(app->calls, 1);
  EXPECT_TRUE(m->result());  // kept: a later stop revokes it

  // start would inspect the active, the reserved and the revoked tasks, then send.
  app->calls = 0;
  EXPECT_THROW(m->start(), tavlo_datastore::net::RedisTimeoutError);
  EXPECT_EQ(app->calls, 1);

  // Through a cache: its start error, caused by the broker's time-out.
  auto store = tavlo_datastore::data_store::build_data_store("in-memory/celery_stalled");
  store->with_fulltext();
  auto cache = tavlo_datastore::cache::Cache::create(store, {.eviction_manager = m});
  app->calls = 0;
  try {
    tavlo_core::syncify(cache->start());
    ADD_FAILURE() << "the cache started";
  } catch (const tavlo_datastore::CacheEvictionStartError& e) {
    ASSERT_TRUE(e.cause());
    EXPECT_THROW(std::rethrow_exception(e.cause()), tavlo_datastore::net::RedisTimeoutError);
  }
  EXPECT_EQ(app->calls, 1);

  // Answering again, the broker takes the revocation and the run ends.
  ::kill(broker->pid(), SIGCONT);
  m->stop();
  EXPECT_FALSE(m->result());
  held_->release = true;
  EXPECT_TRUE(eventually([&] { return w->finished() == 1; }));
}

TEST_F(CeleryOwnWorker, AWorkerThatCannotReachItsBrokerStaysUnstartedAndStartsLater) {
  tavlo_test::PrivateRedis* broker = private_broker();
  if (!broker) GTEST_SKIP() << "TAVLO_TEST_CELERY_BROKER_BIN is not set";
  auto w = unstarted_worker(broker->url());  // nothing listens on the broker's port yet
  EXPECT_THROW(w->start(), tavlo_datastore::net::RedisConnectionError);
  w->stop();  // nothing to end

  ASSERT_NO_FATAL_FAILURE(broker->start());
  w->start();
  const std::string id = unique("after_the_broker_came");
  em::SendTaskArgs args{.task_id = id, .queue = queue_};
  em::CeleryApp::create(broker->url())->send_task(task_name_, args);
  EXPECT_TRUE(eventually([&] { return held_->started_run(id); }));
}

}  // namespace
