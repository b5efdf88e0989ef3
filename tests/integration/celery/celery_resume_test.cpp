// The manager against real Celery 5 workers (scripts/servers/celery.sh) when the task's
// id must be sent again: after the worker crashed mid-run and came back, and after the
// manager's own stop. Workers drop every later task of an id they saw revoked, so each
// case shows the run starting again on the worker, not just a send reported as done.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/host_name.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "integration/celery/celery_support.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/celery_eviction_manager.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy/build_eviction_strategy.hpp"
#include "tavlo_datastore/data_store/factory/build_data_store.hpp"
#include "tavlo_datastore/net/redis.hpp"

namespace {

namespace em = tavlo_datastore::cache::vector_cache::eviction_manager;
namespace es = tavlo_datastore::cache::vector_cache::eviction_strategy;
namespace json = boost::json;
using namespace tavlo_celery_test;
using tavlo_core::syncify;
using tavlo_datastore::net::RedisClient;
using tavlo_datastore::net::RedisClientOptions;

// A Celery worker of this test: the stub application of the test bed on a queue of its
// own, in a session of its own so that a SIGKILL of the session takes its pool too.
class PrivateWorker {
 public:
  PrivateWorker(std::string broker, std::string queue, std::string node)
      : broker_(std::move(broker)), queue_(std::move(queue)), node_(std::move(node)) {}
  ~PrivateWorker() {
    kill_hard();
    if (!::testing::Test::HasFailure()) std::remove(log_.c_str());
  }

  void start() {
    const std::string python = *env("TAVLO_TEST_CELERY_PYTHON");
    const std::string celery = python.substr(0, python.rfind('/')) + "/celery";
    const std::string stub_dir = *env("TAVLO_TEST_CELERY_STUB_DIR");
    std::vector<std::string> argv{celery,      "--workdir", stub_dir, "-A", "stub_app", "worker", "-Q",
                                  queue_,      "-c",        "1",      "-n", node_,      "--without-gossip",
                                  "--without-mingle", "--without-heartbeat", "-l", "INFO"};
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      ::setsid();
      ::setenv("TAVLO_CELERY_BROKER_URL", broker_.c_str(), 1);
      if (std::FILE* out = std::freopen(log_.c_str(), "a", stdout)) ::dup2(::fileno(out), 2);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(celery.c_str(), args.data());
      ::_exit(127);
    }
    // Ready once it answers a ping.
    auto app = em::CeleryApp::create(broker_);
    ASSERT_TRUE(eventually(
        [&] {
          std::optional<json::object> pong = app->inspect()->ping();
          return pong && pong->contains(node_);
        },
        std::chrono::seconds(60)))
        << "the worker did not answer; its log: " << log_;
  }

  // A crash: the worker and its pool die at once, with no clean-up.
  void kill_hard() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  const std::string& node() const { return node_; }

 private:
  std::string broker_, queue_, node_;
  std::string log_ = "/tmp/tavlo_resume_worker_" + std::to_string(::getpid()) + ".log";
  pid_t pid_ = -1;
};

class CeleryResume : public CeleryFixture {
 protected:
  void SetUp() override {
    CeleryFixture::SetUp();
    if (IsSkipped()) return;
    if (!env("TAVLO_TEST_CELERY_PYTHON") || !env("TAVLO_TEST_CELERY_STUB_DIR")) {
      GTEST_SKIP() << "TAVLO_TEST_CELERY_PYTHON or TAVLO_TEST_CELERY_STUB_DIR is not set";
    }
    broker_client_ = RedisClient::create(RedisClientOptions::from_url(*broker_));
  }
  void TearDown() override {
    for (auto& m : managers_) m->stop();
    for (const std::string& id : ids_) syncify(broker_client_->command({"DEL", "tavlo_stub:received:" + id}));
  }

  std::shared_ptr<em::CeleryEvictionManager> manager(const std::string& queue) {
    const json::object store{{"data_store_id", "redis/" + unique("resume")}};
    const json::object strategy{{"strategy_type", "ttl"}, {"ttl", "1h"}};
    es::Kwargs kwargs = strategy;
    auto live = tavlo_datastore::data_store::build_data_store("in-memory/celery_resume");
    auto m = em::CeleryEvictionManager::create(live, es::build_eviction_strategy(std::move(kwargs)),
                                               em::CeleryApp::create(*broker_), store, strategy,
                                               {.check_interval = 30, .queue = queue});
    managers_.push_back(m);
    return m;
  }

  // How many runs of the id the stub worker has begun.
  std::size_t runs_of(const std::string& id) {
    if (std::find(ids_.begin(), ids_.end(), id) == ids_.end()) ids_.push_back(id);
    return static_cast<std::size_t>(syncify(broker_client_->command({"LLEN", "tavlo_stub:received:" + id})).integer);
  }

  bool active_on(const std::string& id, const std::string& node = {}) {
    std::optional<json::object> active = em::CeleryApp::create(*broker_)->inspect()->active();
    return active && lists(json::value(*active), id, node);
  }

  std::shared_ptr<RedisClient> broker_client_;
  std::vector<std::shared_ptr<em::CeleryEvictionManager>> managers_;
  std::vector<std::string> ids_;
};

TEST_F(CeleryResume, AfterTheWorkerCrashedMidRunAndCameBackStartRunsTheTaskAgain) {
  const std::string queue = unique("resume_q");
  PrivateWorker worker(*broker_, queue, unique("resume") + "@" + boost::asio::ip::host_name());
  ASSERT_NO_FATAL_FAILURE(worker.start());
  auto m = manager(queue);
  m->start();
  const std::string id = m->task_id();
  ASSERT_TRUE(eventually([&] { return runs_of(id) == 1; }));
  ASSERT_TRUE(eventually([&] { return active_on(id, worker.node()); }));

  worker.kill_hard();
  ASSERT_NO_FATAL_FAILURE(worker.start());
  EXPECT_FALSE(active_on(id));

  // The id is sent again, unrevoked: the restarted worker runs it (the resumed run
  // keeps the token of the crashed one).
  m->start();
  ASSERT_TRUE(m->result());
  EXPECT_EQ(m->result()->id(), id);
  EXPECT_TRUE(eventually([&] { return runs_of(id) == 2; })) << "the restarted worker did not run the task";
  EXPECT_TRUE(eventually([&] { return active_on(id, worker.node()); }));

  m->stop();
  EXPECT_TRUE(eventually([&] { return !active_on(id); }));
}

TEST_F(CeleryResume, AStartAfterTheManagersOwnStopRunsTheTaskAgainUnderANewIdOfTheFamily) {
  // The shared worker of the test bed consumes "cache_eviction".
  auto m = manager("cache_eviction");
  m->start();
  const std::string first = m->task_id();
  ASSERT_TRUE(eventually([&] { return runs_of(first) == 1; }));
  m->stop();
  ASSERT_TRUE(eventually([&] { return !active_on(first); }));

  m->start();
  ASSERT_TRUE(m->result());
  const std::string second = m->result()->id();
  EXPECT_NE(second, first);  // the worker would drop the revoked id
  EXPECT_TRUE(em::in_task_family(second, first));
  EXPECT_TRUE(eventually([&] { return runs_of(second) == 1; })) << "the worker did not run the task again";
  ASSERT_TRUE(eventually([&] { return active_on(second); }));

  // Another manager with the same settings attaches to the running member.
  auto other = em::CeleryEvictionManager::create(m->vector_store(), m->eviction_strategy(),
                                                 em::CeleryApp::create(*broker_), m->datastore_config(),
                                                 m->eviction_strategy_config(), {.check_interval = 30});
  ASSERT_EQ(other->task_id(), first);
  other->start();
  ASSERT_TRUE(other->result());
  EXPECT_EQ(other->result()->id(), second);
  EXPECT_EQ(runs_of(second), 1U);
  other->stop();
  EXPECT_TRUE(eventually([&] { return !active_on(second); }));

  // A manager that never sent anything (an application started again, say) finds the
  // task id among the worker's revoked ones and sends a new member too.
  auto late = em::CeleryEvictionManager::create(m->vector_store(), m->eviction_strategy(),
                                                em::CeleryApp::create(*broker_), m->datastore_config(),
                                                m->eviction_strategy_config(), {.check_interval = 30});
  managers_.push_back(late);
  late->start();
  ASSERT_TRUE(late->result());
  const std::string third = late->result()->id();
  EXPECT_TRUE(em::in_task_family(third, first));
  EXPECT_NE(third, first);
  EXPECT_NE(third, second);
  EXPECT_TRUE(eventually([&] { return runs_of(third) == 1; })) << "the worker did not run the task again";
}

}  // namespace
