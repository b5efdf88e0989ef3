// Celery's protocol both ways against a real Celery 5 worker and client
// (scripts/servers/celery.sh): what the manager sends reaches the Python worker intact,
// a second manager attaches to it and a revocation terminates it; what Python sends,
// inspects and revokes reaches EvictionWorker, which evicts on the Redis data store
// (TAVLO_TEST_REDIS_URL) under the ownership lock and gives the lock back however its
// run ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "integration/celery/celery_support.hpp"
#include "integration/redis/redis_test_support.hpp"
#include "support/log_capture.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/celery_eviction_manager.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/celery_worker.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy/build_eviction_strategy.hpp"
#include "tavlo_datastore/data_store/factory/build_data_store.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace {

namespace em = tavlo_datastore::cache::vector_cache::eviction_manager;
namespace es = tavlo_datastore::cache::vector_cache::eviction_strategy;
namespace json = boost::json;
using namespace tavlo_celery_test;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::net::RedisClient;
using tavlo_datastore::net::RedisClientOptions;
using tavlo_redis_test::RedisDataStore;

const std::string EVICT_LOOP(em::EVICT_LOOP_TASK_NAME);

// ---- C++ to Python ----

class CeleryToPython : public CeleryFixture {
 protected:
  void SetUp() override {
    CeleryFixture::SetUp();
    if (IsSkipped()) return;
    broker_client_ = RedisClient::create(RedisClientOptions::from_url(*broker_));
  }
  void TearDown() override {
    for (const std::string& id : to_revoke_) em::CeleryApp::create(*broker_)->revoke(id, true);
  }

  // What the stub worker recorded for the task id.
  std::vector<json::value> received(const std::string& id) {
    auto reply = syncify(broker_client_->command({"LRANGE", "tavlo_stub:received:" + id, "0", "-1"}));
    std::vector<json::value> out;
    for (const auto& r : reply.elements) out.push_back(json::parse(r.str));
    return out;
  }

  std::shared_ptr<RedisClient> broker_client_;
  std::vector<std::string> to_revoke_;
};

std::shared_ptr<em::CeleryEvictionManager> manager_for(std::shared_ptr<em::CeleryApp> app, const json::object& store,
                                                       em::CeleryEvictionManagerArgs args = {}) {
  json::object strategy{{"strategy_type", "ttl"}, {"ttl", "1h"}};
  es::Kwargs kwargs = strategy;
  auto live = tavlo_datastore::data_store::build_data_store("in-memory/celery_wire");
  return em::CeleryEvictionManager::create(live, es::build_eviction_strategy(std::move(kwargs)), std::move(app),
                                           store, strategy, std::move(args));
}

TEST_F(CeleryToPython, TheWorkerRunsWhatTheManagerSentAndASecondManagerAttachesAndRevokes) {
  const json::object store{{"data_store_id", "redis/" + unique("wire")},
                           {"credentials", "redis://user:s3cret@cache.example:6380/2"},
                           {"config", json::object{{"nested", json::array{1, 2.5, "\xc3\xa9"}}}}};
  auto first = manager_for(em::CeleryApp::create(*broker_), store, {.check_interval = 30, .max_runs = 5});
  first->start();
  const std::string id = first->task_id();
  to_revoke_.push_back(id);

  ASSERT_TRUE(eventually([&] { return received(id).size() == 1; }));
  const json::object record = received(id).front().as_object();
  EXPECT_EQ(record.at("name"), json::value(EVICT_LOOP));
  EXPECT_EQ(record.at("id"), json::value(id));
  EXPECT_EQ(record.at("queue"), json::value("cache_eviction"));
  EXPECT_EQ(record.at("args"), json::array{});
  const json::object expected{{"datastore_config", store},
                              {"eviction_strategy_config", json::object{{"strategy_type", "ttl"}, {"ttl", "1h"}}},
                              {"check_interval", 30},
                              {"queue", "cache_eviction"},
                              {"max_runs", 5}};
  EXPECT_EQ(record.at("kwargs"), expected);

  // A manager of another application with the same settings finds the task running
  // and attaches to it instead of sending a second copy.
  auto second = manager_for(em::CeleryApp::create(*broker_), store, {.check_interval = 30, .max_runs = 5});
  ASSERT_EQ(second->task_id(), id);
  ASSERT_TRUE(eventually([&] { return lists(json::value(*em::CeleryApp::create(*broker_)->inspect()->active()), id); }));
  second->start();
  ASSERT_TRUE(second->result());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(received(id).size(), 1U);

  // Its revocation terminates the run on the Python worker.
  second->stop();
  EXPECT_TRUE(eventually([&] {
    std::optional<json::object> active = em::CeleryApp::create(*broker_)->inspect()->active();
    return active && !lists(json::value(*active), id);
  }));
}

TEST_F(CeleryToPython, TheMessageCarriesCeleryHeadersAndMasksCredentialsInItsRepr) {
  auto app = em::CeleryApp::create(*broker_);
  const std::string queue = unique("nobody_consumes");
  em::SendTaskArgs args{.task_id = unique("shape"),
                        .kwargs = json::object{{"datastore_config", json::object{{"credentials", "s3cret"}}},
                                               {"credentials", json::object{{"password", "s3cret"}}},
                                               {"n", 1}},
                        .queue = queue};
  auto handle = app->send_task("some.task", args);
  EXPECT_EQ(handle->id(), args.task_id);
  auto popped = syncify(broker_client_->command({"RPOP", queue}));
  syncify(broker_client_->command({"DEL", "_kombu.binding." + queue, "_kombu.binding_permanent." + queue}));
  const em::celery_wire::Message m = em::celery_wire::open_envelope(popped.str);
  EXPECT_EQ(m.headers.at("task"), json::value("some.task"));
  EXPECT_EQ(m.headers.at("id"), json::value(args.task_id));
  EXPECT_EQ(m.headers.at("root_id"), json::value(args.task_id));
  EXPECT_EQ(m.headers.at("argsrepr"), json::value("()"));
  EXPECT_EQ(m.headers.at("kwargsrepr"),
            json::value("{'datastore_config': {'credentials': '********'}, 'credentials': '********', 'n': 1}"));
  EXPECT_EQ(popped.str.find("s3cret", popped.str.find("\"headers\"")), std::string::npos);
  EXPECT_EQ(m.body, (json::array{json::array{}, args.kwargs,
                                 json::object{{"callbacks", nullptr}, {"errbacks", nullptr}, {"chain", nullptr},
                                              {"chord", nullptr}}}));
  EXPECT_EQ(m.properties.at("delivery_info"), (json::object{{"exchange", ""}, {"routing_key", queue}}));
}

TEST_F(CeleryToPython, OnlyRedisBrokersAreTaken) {
  for (const char* url : {"amqp://guest@localhost//", "sqs://", "memory://"}) {
    SCOPED_TRACE(url);
    const std::string scheme = std::string(url).substr(0, std::string(url).find(':'));
    try {
      em::CeleryApp::create(url);
      ADD_FAILURE() << "accepted";
    } catch (const tavlo_datastore::DatastoreValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Unsupported Celery broker scheme: " + scheme + ". Use a redis:// broker URL.");
    }
  }
}

// ---- Python to C++, and C++ workers among themselves ----

class CeleryWorkers : public tavlo_redis_test::RedisFixture {
 protected:
  void SetUp() override {
    broker_ = env("TAVLO_TEST_CELERY_BROKER_URL");
    if (!broker_) GTEST_SKIP() << "TAVLO_TEST_CELERY_BROKER_URL is not set";
    RedisFixture::SetUp();
    if (IsSkipped()) return;
    queue_ = unique("evict_q");
    store_config_ = json::object{{"data_store_id", "redis/" + index_}, {"credentials", *url_}};
    lock_key_ = em::_derive_lock_key(store_config_, queue_);
  }
  void TearDown() override {
    for (auto& w : workers_) w->stop();
    if (broker_ && url_) syncify(raw_->command({"DEL", lock_key_}));
    RedisFixture::TearDown();
  }

  std::shared_ptr<em::EvictionWorker> worker() {
    auto app = em::CeleryApp::create(*broker_);
    app->register_task(em::evict_loop_task());
    auto w = em::EvictionWorker::create(app, {.queues = {queue_}});
    w->start();
    workers_.push_back(w);
    return w;
  }

  json::object kwargs(json::object strategy, std::int64_t check_interval, std::optional<std::int64_t> max_runs = {}) {
    json::object out{{"datastore_config", store_config_},
                     {"eviction_strategy_config", std::move(strategy)},
                     {"check_interval", check_interval},
                     {"queue", queue_}};
    if (max_runs) out["max_runs"] = *max_runs;
    return out;
  }

  void send(const std::string& id, json::object kw) {
    em::SendTaskArgs args{.task_id = id, .kwargs = std::move(kw), .queue = queue_};
    em::CeleryApp::create(*broker_)->send_task(EVICT_LOOP, args);
  }

  std::optional<std::string> lock_holder() {
    auto reply = syncify(raw_->command({"GET", lock_key_}));
    if (reply.is_nil()) return std::nullopt;
    return reply.str;
  }

  bool idle() {
    return std::all_of(workers_.begin(), workers_.end(), [](const auto& w) { return w->active().empty(); });
  }

  std::vector<std::string> stored_ids(const std::shared_ptr<RedisDataStore>& store) {
    return tavlo_redis_test::sorted_ids(syncify(store->fulltext()->retrieve()));
  }

  std::optional<std::string> broker_;
  std::string queue_;
  json::object store_config_;
  std::string lock_key_;
  std::vector<std::shared_ptr<em::EvictionWorker>> workers_;
};

std::string local_text(std::chrono::seconds offset) {
  return tavlo_datastore::internal::py_local_isoformat(std::chrono::system_clock::now(), offset);
}

Chunk entry(std::string id, json::object metadata) {
  return Chunk{.id = std::move(id), .content = "k", .metadata = std::move(metadata)};
}

// Cache entries (they carry "original_key": a pass removes nothing else).
std::vector<Chunk> lru_entries() {
  auto access = [](std::string key, std::int64_t count, std::int64_t ago) {
    return entry(key, json::object{{"original_key", key},
                                   {"access_count", count},
                                   {"last_used_at", local_text(std::chrono::seconds(-ago))}});
  };
  return {access("old1", 9, 500), access("new1", 0, 10), access("old2", 9, 400), access("new2", 0, 20)};
}

TEST_F(CeleryWorkers, PythonSendsInspectsAndRevokesARunThatEvictsOnTheRedisStore) {
  auto store = make_store();
  store->with_fulltext();
  syncify(store->fulltext()->create(lru_entries()));
  auto w = worker();
  const std::string id = unique("from_python");
  drive({"send", EVICT_LOOP, id, queue_,
         tavlo_datastore::internal::py_json_dumps(kwargs(json::object{{"strategy_type", "lru"}, {"max_entries", 2}}, 30))});

  ASSERT_TRUE(eventually([&] { return lists(drive({"inspect", "active"}), id, w->hostname()); }));
  EXPECT_TRUE(eventually([&] { return stored_ids(store) == std::vector<std::string>{"new1", "new2"}; }));
  EXPECT_EQ(lock_holder(), id);

  drive({"revoke", id, "terminate"});
  ASSERT_TRUE(eventually([&] { return idle(); }));
  EXPECT_FALSE(lock_holder());  // given back by the revoked run, not left to expire
  EXPECT_FALSE(lists(drive({"inspect", "active"}), id));
  // The worker tells the id among its revoked ones, as the manager asks before a send.
  const json::value revoked = drive({"inspect", "revoked"});
  const json::value* mine = revoked.is_object() ? revoked.get_object().if_contains(w->hostname()) : nullptr;
  ASSERT_TRUE(mine && mine->is_array());
  EXPECT_NE(std::find(mine->get_array().begin(), mine->get_array().end(), json::value(id)), mine->get_array().end());
  syncify(store->close());
}

TEST_F(CeleryWorkers, TwoWorkersOnOneConfigurationEvictOneAtATimeAndARevokedRunFreesTheLockAtOnce) {
  tavlo_test::LogCapture logs(spdlog::level::info);
  auto store = make_store();
  store->with_fulltext();
  syncify(store->fulltext()->create(lru_entries()));
  worker();
  worker();
  const json::object strategy{{"strategy_type", "lru"}, {"max_entries", 100}};
  const std::string owner = unique("owner");
  send(owner, kwargs(strategy, 30));
  ASSERT_TRUE(eventually([&] { return lock_holder() == owner; }));

  // The second run finds the key held by another token and ends without evicting.
  const std::string second = unique("second");
  send(second, kwargs(strategy, 30));
  EXPECT_TRUE(eventually([&] { return logs.has("Eviction lock already held by another worker. Exiting task."); }));
  EXPECT_EQ(lock_holder(), owner);

  // Revoked with terminate while it runs: its clean-up deletes the key, so the next run
  // takes the lock at once instead of after the key's expiry (60 s).
  em::CeleryApp::create(*broker_)->async_result(owner)->revoke(true);
  ASSERT_TRUE(eventually([&] { return idle(); }));
  EXPECT_FALSE(lock_holder());
  const std::string next = unique("next");
  send(next, kwargs(strategy, 30));
  EXPECT_TRUE(eventually([&] { return lock_holder() == next; }, std::chrono::seconds(20)));
  em::CeleryApp::create(*broker_)->async_result(next)->revoke(true);
  ASSERT_TRUE(eventually([&] { return idle(); }));
  EXPECT_FALSE(lock_holder());

  // A run that ends by its own limit gives the key back too.
  const std::string bounded = unique("bounded");
  send(bounded, kwargs(strategy, 30, 1));
  EXPECT_TRUE(eventually([&] { return logs.has("Reached maximum iteration limit (1). Exiting eviction task."); }));
  ASSERT_TRUE(eventually([&] { return idle(); }));
  EXPECT_FALSE(lock_holder());
  syncify(store->close());
}

// TTL through the worker on the Redis store, whose query language orders no texts: each
// pass reads the cache entries and deletes by id exactly those whose expiry text lies
// before now; the run ends at its limit and gives the lock back.
TEST_F(CeleryWorkers, TtlThroughTheWorkerOnTheRedisStore) {
  tavlo_test::LogCapture logs(spdlog::level::info);
  auto store = make_store();
  store->with_fulltext();
  syncify(store->fulltext()->create(
      {entry("gone", json::object{{"original_key", "gone"}, {"ttl", 60}, {"expire_at", local_text(std::chrono::seconds(-3600))}}),
       entry("kept", json::object{{"original_key", "kept"}, {"ttl", 3600}, {"expire_at", local_text(std::chrono::seconds(3600))}})}));
  worker();
  send(unique("ttl"), kwargs(json::object{{"strategy_type", "ttl"}, {"ttl", "1h"}}, 1, 2));
  EXPECT_TRUE(eventually([&] { return logs.has("Reached maximum iteration limit (2). Exiting eviction task."); }));
  ASSERT_TRUE(eventually([&] { return idle(); }));
  for (const std::string& w : logs.texts(spdlog::level::warn)) {
    EXPECT_EQ(w.rfind("Eviction cycle failed", 0), std::string::npos) << w;
  }
  EXPECT_EQ(stored_ids(store), (std::vector<std::string>{"kept"}));
  EXPECT_FALSE(lock_holder());
  syncify(store->close());
}

// A worker process that crashes mid-run leaves the lock key behind, holding the run's
// token, until it expires (twice the interval). The manager's next start sends the same
// id again, unrevoked: the run on the restarted worker carries the same token, takes
// the key over at once and evicts. (A revoked id would be dropped by the worker; a new
// id would find the key held by another token and end without evicting.)
TEST_F(CeleryWorkers, AfterAWorkerCrashTheManagersStartResumesEvictionUnderTheLeftLock) {
  tavlo_test::LogCapture logs(spdlog::level::info);
  auto store = make_store();
  store->with_fulltext();
  const json::object strategy{{"strategy_type", "lru"}, {"max_entries", 2}};
  es::Kwargs strategy_kwargs = strategy;
  std::shared_ptr<tavlo_datastore::data_store::BaseDataStore> live = store;
  auto m = em::CeleryEvictionManager::create(live, es::build_eviction_strategy(std::move(strategy_kwargs)),
                                             em::CeleryApp::create(*broker_), store_config_, strategy,
                                             {.check_interval = 30, .queue = queue_});
  const std::string id = m->task_id();
  auto first = worker();
  m->start();
  ASSERT_TRUE(eventually([&] { return lock_holder() == id; }));

  // The crash: the run is gone and its worker with it, the key stays (what a killed
  // process leaves; the stop here runs the clean-up, so the key is written back).
  first->stop();
  workers_.clear();
  syncify(raw_->command({"SET", lock_key_, id, "EX", "60"}));

  syncify(store->fulltext()->create(lru_entries()));
  worker();
  m->start();
  ASSERT_TRUE(m->result());
  EXPECT_EQ(m->result()->id(), id);
  // The restarted worker's run evicts down to the capacity.
  EXPECT_TRUE(eventually([&] { return stored_ids(store) == std::vector<std::string>{"new1", "new2"}; }));
  EXPECT_EQ(lock_holder(), id);
  EXPECT_FALSE(logs.has("Discarding revoked task: " + EVICT_LOOP + "[" + id + "]"));
  EXPECT_FALSE(logs.has("Eviction lock already held by another worker. Exiting task."));
  m->stop();
  ASSERT_TRUE(eventually([&] { return idle(); }));
  EXPECT_FALSE(lock_holder());
  syncify(store->close());
}

TEST_F(CeleryWorkers, AnUnregisteredTaskIsLoggedAndDropped) {
  tavlo_test::LogCapture logs;
  auto w = worker();
  em::SendTaskArgs args{.task_id = unique("stray"), .queue = queue_};
  em::CeleryApp::create(*broker_)->send_task("nobody.registered.this", args);
  EXPECT_TRUE(eventually([&] {
    return logs.has("Received unregistered task of type 'nobody.registered.this'. The message has been ignored and "
                    "discarded.");
  }));
  EXPECT_TRUE(w->active().empty());
  EXPECT_EQ(syncify(RedisClient::create(RedisClientOptions::from_url(*broker_))->command({"LLEN", queue_})).integer, 0);
}

}  // namespace
