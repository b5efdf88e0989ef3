// The task-queue eviction manager against a scripted application: argument checks, the
// derived task id, and what start, stop and close send, attach and revoke.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "support/log_capture.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/celery_eviction_manager.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy/build_eviction_strategy.hpp"
#include "tavlo_datastore/data_store/factory/build_data_store.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/net/redis.hpp"

namespace {

namespace em = tavlo_datastore::cache::vector_cache::eviction_manager;
namespace es = tavlo_datastore::cache::vector_cache::eviction_strategy;
namespace json = boost::json;

// An application whose broker is the test: it records sends, registrations and
// revocations, answers inspections from `active`, `reserved` and `revoked_listed`, and
// counts the calls that would reach the broker.
class ScriptedApp : public em::CeleryApp {
 public:
  // The constructor is private, so make_shared cannot reach it and `new` is wrapped here instead;
  // every ScriptedApp therefore lives in a shared_ptr, which is what the manager takes.
  static std::shared_ptr<ScriptedApp> make() { return std::shared_ptr<ScriptedApp>(new ScriptedApp()); }

  // One record per send_task call that got past the send_fails check, with the name and arguments
  // exactly as the manager passed them.
  struct Sent {
    std::string name;
    em::SendTaskArgs args;
  };
  std::vector<Sent> sent;
  std::vector<std::string> registered;
  std::vector<std::string> revoked;  // "<id> terminate=<0|1>"
  // Each inspector query returns whatever these hold at the moment of the call, so a test can
  // change them between two starts; nullopt stands for a worker reply that carries nothing.
  std::optional<json::object> active, reserved, revoked_listed;
  // Makes inspect() return nullptr; the "no inspector" case shows that start then still sends the
  // task and logs no warning.
  bool no_inspector = false;
  // Raised by inspect(), and by the inspector's revoked(), when set.
  std::exception_ptr inspection_error, revoked_inspection_error;
  // Counts send_task, revoke, each of the inspector's three queries, and inspect() only when it
  // fails; a successful inspect() and register_task are not counted.
  int broker_calls = 0;
  bool registration_fails = false;
  bool send_fails = false;
  bool revoke_fails = false;

  // The count goes up before the failure check, so a failed send still counts as a call; the
  // returned handle is built from args.task_id, which is why tests can match result()->id()
  // against the sent id.
  std::shared_ptr<em::AsyncResult> send_task(std::string name, em::SendTaskArgs args) override {
    ++broker_calls;
    if (send_fails) throw tavlo_core::ConnectionError("broker down");
    sent.push_back({name, args});
    return async_result(args.task_id);
  }
  // A set inspection_error takes precedence over no_inspector, and only this failing path counts
  // as a broker call.
  std::shared_ptr<em::CeleryInspector> inspect() override {
    if (inspection_error) {
      ++broker_calls;
      std::rethrow_exception(inspection_error);
    }
    if (no_inspector) return nullptr;
    return std::make_shared<Inspector>(*this);
  }
  // Records "<id> terminate=<0|1>" only after the revoke_fails check, so a failed revocation
  // leaves no trace in `revoked`.
  void revoke(std::string task_id, bool terminate) override {
    ++broker_calls;
    if (revoke_fails) throw tavlo_core::ConnectionError("broker down");
    revoked.push_back(task_id + " terminate=" + (terminate ? "1" : "0"));
  }
  // Not counted in broker_calls; the runtime_error message is what the registration warning ends
  // with.
  void register_task(em::CeleryTask task) override {
    if (registration_fails) throw std::runtime_error("registry closed");
    registered.push_back(task.name);
  }

 private:
  // The base is given a broker URL and two empty arguments; the overrides above mean no call here
  // goes past this object.
  ScriptedApp() : em::CeleryApp("redis://scripted", {}, {}) {}

  // Holds a reference to its app and reads the app's fields on every query rather than copying
  // them when it is made.
  struct Inspector : em::CeleryInspector {
    explicit Inspector(ScriptedApp& app) : em::CeleryInspector(nullptr, {}), app(app) {}
    std::optional<json::object> active() override {
      ++app.broker_calls;
      return app.active;
    }
    std::optional<json::object> reserved() override {
      ++app.broker_calls;
      return app.reserved;
    }
    std::optional<json::object> revoked() override {
      ++app.broker_calls;
      // The call is counted before the rethrow, which is why a time-out at this query gives three
      // broker calls: active, reserved, revoked.
      if (app.revoked_inspection_error) std::rethrow_exception(app.revoked_inspection_error);
      return app.revoked_listed;
    }
    ScriptedApp& app;
  };
};

// The inner config lists "b" before "a" and holds a mixed-type array and a non-ASCII string, so
// the reordered case in the task-id test compares a different key order over the same values.
json::object store_config() {
  return json::object{{"data_store_id", "redis/cache"},
                      {"credentials", "redis://h:1"},
                      {"config", json::object{{"b", json::array{1, 2.5}}, {"a", "\xc3\xa9"}}}};
}
// The strategy settings the manager is given, and also the source of the strategy object that the
// manager helper always builds.
json::object strategy_config() { return json::object{{"strategy_type", "ttl"}, {"ttl", 3600}}; }

// The built strategy always comes from strategy_config(), while `store` and `strategy` are the
// JSON that create checks and that the task id and task arguments are derived from; the validation
// cases therefore vary only the JSON.
std::shared_ptr<em::CeleryEvictionManager> manager(std::shared_ptr<em::CeleryApp> app,
                                                   em::CeleryEvictionManagerArgs args = {},
                                                   json::value store = store_config(),
                                                   json::value strategy = strategy_config()) {
  // Each call builds a new in-memory store under the same name, so managers made by one test share
  // no store object through this helper.
  auto data_store = tavlo_datastore::data_store::build_data_store("in-memory/celery_manager");
  es::Kwargs kwargs = strategy_config();
  return em::CeleryEvictionManager::create(data_store, es::build_eviction_strategy(std::move(kwargs)), std::move(app),
                                           std::move(store), std::move(strategy), std::move(args));
}

TEST(CeleryEvictionManager, RefusesArgumentsInTheOrderOfItsChecks) {
  // The messages are compared whole, so a change of wording in any of them fails this test.
  const std::string interval = "check_interval must be a positive integer. Correct the value and retry.";
  const std::string runs = "max_runs must be a positive integer or None. Correct the value and retry.";
  const std::string store = "datastore_config must be a non-empty dictionary. Check the input and retry.";
  const std::string strategy =
      "eviction_strategy_config must be a dictionary containing a 'type' or 'strategy_type'. Pass a value of the "
      "supported type and retry.";
  struct Case {
    const char* name;
    double check_interval;
    std::optional<std::int64_t> max_runs;
    json::value store;
    json::value strategy;
    std::string error;  // empty: accepted
  };
  // The last two cases fix the order of the checks: with every argument bad the interval error
  // wins, and with a valid interval a max_runs of -1 is reported although both configurations are
  // bad too. 1.5 is refused, so the interval must be whole even though it is passed as a double.
  const std::vector<Case> cases{
      {"interval 0", 0, {}, store_config(), strategy_config(), interval},
      {"negative interval", -5, {}, store_config(), strategy_config(), interval},
      {"fractional interval", 1.5, {}, store_config(), strategy_config(), interval},
      {"max_runs 0", 60, 0, store_config(), strategy_config(), runs},
      {"max_runs none", 60, {}, store_config(), strategy_config(), ""},
      {"empty store config", 60, {}, json::object{}, strategy_config(), store},
      {"store config not a map", 60, {}, json::array{1}, strategy_config(), store},
      {"strategy without a type", 60, {}, store_config(), json::object{{"ttl", 1}}, strategy},
      {"strategy not a map", 60, {}, store_config(), json::value("ttl"), strategy},
      {"only strategy_type", 60, {}, store_config(), json::object{{"strategy_type", "lru"}}, ""},
      {"only type", 60, {}, store_config(), json::object{{"type", "lru"}}, ""},
      {"every argument bad: the interval's check comes first", 0, -1, json::object{}, json::value(nullptr), interval},
      {"runs before the configurations", 60, -1, json::object{}, json::value(nullptr), runs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Designated initializers leave queue, task name and task id at their defaults.
    em::CeleryEvictionManagerArgs args{.check_interval = c.check_interval, .max_runs = c.max_runs};
    if (c.error.empty()) {
      EXPECT_NO_THROW(manager(ScriptedApp::make(), args, c.store, c.strategy));
      continue;
    }
    // Only DatastoreValueError is caught, so a refusal of any other type escapes the loop and
    // fails the test.
    try {
      manager(ScriptedApp::make(), args, c.store, c.strategy);
      ADD_FAILURE() << "accepted";
    } catch (const tavlo_datastore::DatastoreValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(CeleryEvictionManager, DerivesTheTaskIdFromWhatTheWorkerRunsOn) {
  auto app = ScriptedApp::make();
  // The value Python's json.dumps(sort_keys=True) and hashlib give for these settings.
  EXPECT_EQ(manager(app)->task_id(), "tavlo_evict_81b17c1dec3697f8");

  // Keys in another order, at every level: the same id.
  json::object reordered{{"config", json::object{{"a", "\xc3\xa9"}, {"b", json::array{1, 2.5}}}},
                         {"credentials", "redis://h:1"},
                         {"data_store_id", "redis/cache"}};
  // The id does not depend on key order, at the top level or inside nested objects.
  EXPECT_EQ(manager(app, {}, reordered)->task_id(), "tavlo_evict_81b17c1dec3697f8");

  const std::string base = manager(app)->task_id();
  json::object other_store = store_config();
  other_store["credentials"] = "redis://h:2";
  // Different credentials in the store configuration give a different id.
  EXPECT_NE(manager(app, {}, other_store)->task_id(), base);
  // So do a different strategy ttl (60 rather than 3600), a different check_interval and a
  // different queue.
  EXPECT_NE(manager(app, {}, store_config(), json::object{{"strategy_type", "ttl"}, {"ttl", 60}})->task_id(), base);
  EXPECT_NE(manager(app, {.check_interval = 61})->task_id(), base);
  EXPECT_NE(manager(app, {.queue = "other"})->task_id(), base);
  // max_runs, the task name and which app instance is used leave the id unchanged.
  EXPECT_EQ(manager(app, {.max_runs = 3})->task_id(), base);
  EXPECT_EQ(manager(app, {.task_name = "elsewhere.evict"})->task_id(), base);
  EXPECT_EQ(manager(ScriptedApp::make())->task_id(), base);
  // An explicit task_id is used as given, with no prefix or hashing.
  EXPECT_EQ(manager(app, {.task_id = "mine"})->task_id(), "mine");
}

TEST(CeleryEvictionManager, StartRegistersAndSendsTheTaskWithItsKeywordArguments) {
  // The task arguments include max_runs only in the run where it is set, as the expected object
  // below shows.
  for (const bool with_runs : {false, true}) {
    SCOPED_TRACE(with_runs);
    auto app = ScriptedApp::make();
    em::CeleryEvictionManagerArgs args{.check_interval = 30, .queue = "evictions"};
    if (with_runs) args.max_runs = 2;
    auto m = manager(app, args);
    m->start();
    ASSERT_EQ(app->sent.size(), 1U);
    // The registered task and the sent task carry the same name, and start registers it once.
    EXPECT_EQ(app->registered, std::vector<std::string>{"tavlo_datastore.cache.evict_loop"});
    EXPECT_EQ(app->sent[0].name, "tavlo_datastore.cache.evict_loop");
    EXPECT_EQ(app->sent[0].args.task_id, m->task_id());
    EXPECT_EQ(app->sent[0].args.queue, "evictions");
    // No positional arguments are sent: every setting travels in kwargs, both configurations
    // included in full.
    EXPECT_TRUE(app->sent[0].args.args.empty());
    json::object expected{{"datastore_config", store_config()},
                          {"eviction_strategy_config", strategy_config()},
                          {"check_interval", 30},
                          {"queue", "evictions"}};
    if (with_runs) expected["max_runs"] = 2;
    EXPECT_EQ(app->sent[0].args.kwargs, expected);
    ASSERT_TRUE(m->result());
    EXPECT_EQ(m->result()->id(), m->task_id());
  }
}

TEST(CeleryEvictionManager, AttachesToATaskThatAWorkerRunsOrHolds) {
  auto app = ScriptedApp::make();
  const std::string id = manager(app)->task_id();
  // Only the third entry matches: one entry has no id and another has a different id, and both are
  // skipped.
  const json::array listed{json::object{{"name", "x"}}, json::object{{"id", "other"}}, json::object{{"id", id}}};
  struct Case {
    const char* name;
    std::optional<json::object> active, reserved;
  };
  // In the first case w1 lists nothing; in the second, active holds only an unrelated id, so the
  // match must be found among the reserved tasks.
  const std::vector<Case> cases{
      {"active", json::object{{"w1", json::array{}}, {"w2", listed}}, std::nullopt},
      {"only reserved", json::object{{"w1", json::array{json::object{{"id", "other"}}}}},
       json::object{{"w2", listed}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app->active = c.active;
    app->reserved = c.reserved;
    // The inspections find the id, so start attaches to it instead of sending.
    auto m = manager(app);  // one that never revoked the id
    m->start();
    EXPECT_TRUE(app->sent.empty());
    ASSERT_TRUE(m->result());
    EXPECT_EQ(m->result()->id(), m->task_id());
    const auto held = m->result();
    m->start();  // still running: the first handle stays
    EXPECT_EQ(m->result(), held);
    EXPECT_TRUE(app->sent.empty());
    // Stops each manager so the next case starts from a manager without a handle; `revoked_listed`
    // stays nullopt, so the app's own revocation record does not reach the next manager.
    m->stop();
  }
}

TEST(CeleryEvictionManager, AStartAfterTheTaskEndedSendsTheSameIdAgainUnrevoked) {
  // Workers drop any later task of a revoked id: revoking the id about to be sent again
  // (a run ended, or its worker crashed and came back) would leave nothing running.
  auto app = ScriptedApp::make();
  auto m = manager(app);
  m->start();
  // With active and reserved both nullopt, the first run is not found, so the same id is sent a
  // second time.
  m->start();  // not listed by any worker
  ASSERT_EQ(app->sent.size(), 2U);
  EXPECT_EQ(app->sent[1].args.task_id, m->task_id());
  // Sending again does not revoke the old id first.
  EXPECT_TRUE(app->revoked.empty());
  ASSERT_TRUE(m->result());
  EXPECT_EQ(m->result()->id(), m->task_id());
}

TEST(CeleryEvictionManager, AfterItsOwnStopAManagerSendsANewIdOfTheFamilyAndAttachesToAnyMember) {
  auto app = ScriptedApp::make();
  auto m = manager(app);
  m->start();
  m->stop();
  // This manager revoked the base id on its stop, so the next send uses a member of the family
  // instead.
  m->start();
  ASSERT_EQ(app->sent.size(), 2U);
  const std::string second = app->sent[1].args.task_id;
  EXPECT_NE(second, m->task_id());
  EXPECT_TRUE(em::in_task_family(second, m->task_id())) << second;
  // The member is the base id plus 17 characters: a dot and a 16-character suffix, the same shape
  // as the live id in the next test.
  EXPECT_EQ(second.size(), m->task_id().size() + 17);
  EXPECT_EQ(m->result()->id(), second);
  m->stop();
  m->start();
  ASSERT_EQ(app->sent.size(), 3U);
  EXPECT_NE(app->sent[2].args.task_id, second);
  // Each stop revokes the id that manager held with terminate=1, in the order of the stops.
  EXPECT_EQ(app->revoked, (std::vector<std::string>{m->task_id() + " terminate=1", second + " terminate=1"}));

  // A manager of the same settings elsewhere attaches to the member a worker runs, and
  // its stop revokes that member.
  auto other = manager(app);
  const std::string running = app->sent[2].args.task_id;
  // "<id>x" is not in the family because it lacks the dot, so only `running` matches and nothing
  // new is sent.
  app->active = json::object{{"w1", json::array{json::object{{"id", m->task_id() + "x"}}, json::object{{"id", running}}}}};
  other->start();
  EXPECT_EQ(app->sent.size(), 3U);
  ASSERT_TRUE(other->result());
  EXPECT_EQ(other->result()->id(), running);
  other->stop();
  // The second manager revokes the member it attached to, though another manager sent it.
  EXPECT_EQ(app->revoked.back(), running + " terminate=1");

  // An id that a worker still lists as revoked (a stop in another process, say) is
  // never sent: the worker would drop it.
  auto fresh = manager(ScriptedApp::make());
  // celery_app() returns the app the manager was built with, so the static cast back to
  // ScriptedApp holds.
  auto fresh_app = std::static_pointer_cast<ScriptedApp>(fresh->celery_app());
  // The w1 list is unrelated, w2 mixes a number with the id, and w3 is not a list at all; the id
  // is still found, so a member of the family is sent instead of the base id.
  fresh_app->revoked_listed =
      json::object{{"w1", json::array{"unrelated"}}, {"w2", json::array{1, fresh->task_id()}}, {"w3", "bad"}};
  fresh->start();
  ASSERT_EQ(fresh_app->sent.size(), 1U);
  EXPECT_TRUE(em::in_task_family(fresh_app->sent[0].args.task_id, fresh->task_id()));
  EXPECT_NE(fresh_app->sent[0].args.task_id, fresh->task_id());
  fresh_app->revoked_listed = json::object{{"w1", json::array{"unrelated"}}};
  // The same app with the id no longer listed as revoked: a new manager sends the base id itself.
  auto unrevoked = manager(fresh_app);
  unrevoked->start();
  EXPECT_EQ(fresh_app->sent.back().args.task_id, unrevoked->task_id());

  // Family membership: the id itself and "<id>.<suffix>", nothing else.
  EXPECT_TRUE(em::in_task_family("tavlo_evict_ab", "tavlo_evict_ab"));
  // A member needs the dot right after the base id, so a longer or a shorter id does not count.
  EXPECT_TRUE(em::in_task_family("tavlo_evict_ab.0123", "tavlo_evict_ab"));
  EXPECT_FALSE(em::in_task_family("tavlo_evict_abc", "tavlo_evict_ab"));
  EXPECT_FALSE(em::in_task_family("tavlo_evict_a", "tavlo_evict_ab"));
}

TEST(CeleryEvictionManager, NeverAttachesToAnIdItRevokedWhateverTheWorkersList) {
  // A worker may list a run for a moment after its revocation (while its clean-up
  // runs): attaching to it would leave nothing running once it ends.
  struct Case {
    const char* name;
    bool in_active;    // else among the reserved tasks
    bool live_member;  // a member of the family that the manager did not revoke is listed after it
  };
  const std::vector<Case> cases{
      {"still active", true, false}, {"still reserved", false, false}, {"listed before a live member", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = ScriptedApp::make();
    auto m = manager(app);
    m->start();
    m->stop();
    const std::string revoked = m->task_id();
    // A family member: the revoked id, a dot and a 16-character suffix.
    const std::string live = revoked + ".0123456789abcdef";
    json::array listed{json::object{{"id", revoked}}};
    if (c.live_member) listed.push_back(json::object{{"id", live}});
    (c.in_active ? app->active : app->reserved) = json::object{{"w1", listed}};
    m->start();
    ASSERT_TRUE(m->result());
    // The live member is chosen even though the revoked id is listed before it, and the single
    // send from the first start is the only one.
    if (c.live_member) {
      EXPECT_EQ(app->sent.size(), 1U);
      EXPECT_EQ(m->result()->id(), live);
      continue;
    }
    // With only the revoked id listed, start sends a new family member rather than attaching.
    ASSERT_EQ(app->sent.size(), 2U);
    EXPECT_NE(app->sent[1].args.task_id, revoked);
    EXPECT_TRUE(em::in_task_family(app->sent[1].args.task_id, revoked));
    EXPECT_EQ(m->result()->id(), app->sent[1].args.task_id);
  }
}

TEST(CeleryEvictionManager, ABrokerThatTimesOutOrDropsTheConnectionEndsStartAtOnce) {
  // Every later call of the start would wait out the same time-out: the first one is
  // raised, nothing is sent and nothing is logged.
  using tavlo_datastore::net::RedisConnectionError;
  using tavlo_datastore::net::RedisTimeoutError;
  struct Case {
    const char* name;
    std::exception_ptr error;
    // Compared with typeid, so the raised error must be of exactly this type, not a subclass or a
    // wrapper.
    const std::type_info& kind;
    bool at_revoked;  // the inspection of the revoked ids fails, not the first one
    int broker_calls;
  };
  const std::vector<Case> cases{
      {"time-out", std::make_exception_ptr(RedisTimeoutError("timed out")), typeid(RedisTimeoutError), false, 1},
      {"lost connection", std::make_exception_ptr(RedisConnectionError("reset")), typeid(RedisConnectionError), false,
       1},
      {"time-out of the revoked inspection", std::make_exception_ptr(RedisTimeoutError("timed out")),
       typeid(RedisTimeoutError), true, 3},  // active, reserved, revoked
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavlo_test::LogCapture logs;
    auto app = ScriptedApp::make();
    (c.at_revoked ? app->revoked_inspection_error : app->inspection_error) = c.error;
    auto m = manager(app);
    try {
      m->start();
      ADD_FAILURE() << "started";
    } catch (const std::exception& e) {
      // typeid on a reference to a polymorphic type gives the dynamic type of the exception that
      // was thrown.
      EXPECT_EQ(typeid(e), c.kind) << e.what();
    }
    EXPECT_EQ(app->broker_calls, c.broker_calls);
    EXPECT_TRUE(app->sent.empty());
    EXPECT_FALSE(m->result());
    // The failure reaches the caller unlogged, unlike the response error in the next test.
    EXPECT_TRUE(logs.texts(spdlog::level::warn).empty());
  }
}

TEST(CeleryEvictionManager, InspectionAndRegistrationFailuresAreLoggedAndTheTaskIsSent) {
  struct Case {
    const char* name;
    void (*script)(ScriptedApp&);
    std::vector<std::string> warnings;  // the beginnings of the lines
  };
  // The id comes from a different app; the app does not enter the id, so it is the one every case
  // below expects.
  const std::string id = manager(ScriptedApp::make())->task_id();
  // A response error, unlike a time-out or a lost connection, is logged and start goes on; the
  // failing inspect() also fails the revoked query, so two warnings appear and the base id is
  // still sent.
  const std::vector<Case> cases{
      {"inspection refused",
       [](ScriptedApp& a) {
         a.inspection_error = std::make_exception_ptr(tavlo_datastore::net::RedisResponseError("NOPERM no access"));
       },
       {"Could not inspect active/reserved Celery tasks: NOPERM no access. Proceeding with start.",
        "Could not inspect revoked Celery tasks: NOPERM no access. Sending under the id " + id + "."}},
      {"malformed reply",
       [](ScriptedApp& a) { a.active = json::object{{"w1", json::object{{"error", "x"}}}}; },
       {"Could not inspect active/reserved Celery tasks: malformed reply of worker w1. Proceeding with start."}},
      {"no inspector", [](ScriptedApp& a) { a.no_inspector = true; }, {}},
      {"registration fails", [](ScriptedApp& a) { a.registration_fails = true; },
       {"Could not register task with Celery app: registry closed"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavlo_test::LogCapture logs;
    auto app = ScriptedApp::make();
    c.script(*app);
    manager(app)->start();
    ASSERT_EQ(app->sent.size(), 1U);
    EXPECT_EQ(app->sent[0].args.task_id, id);
    const std::vector<std::string> warnings = logs.texts(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), c.warnings.size());
    for (std::size_t i = 0; i < warnings.size(); ++i) {
      // rfind with position 0 checks only that each line begins with the expected text, since the
      // logged lines may carry more after it.
      EXPECT_EQ(warnings[i].rfind(c.warnings[i], 0), 0U) << warnings[i];
    }
  }
}

TEST(CeleryEvictionManager, StopRevokesTheHeldHandleOnce) {
  auto app = ScriptedApp::make();
  auto m = manager(app);
  // With no handle held, stop revokes nothing.
  m->stop();  // nothing held
  EXPECT_TRUE(app->revoked.empty());
  m->start();
  m->stop();
  // The first stop released the handle, so the second one and the close below add no revocation.
  m->stop();
  // syncify runs the asynchronous close to completion before the checks.
  tavlo_core::syncify(m->close());
  EXPECT_EQ(app->revoked, std::vector<std::string>{m->task_id() + " terminate=1"});
  EXPECT_FALSE(m->result());
  // The manager revoked its id on the stop, so this start sends a family member, and close revokes
  // that held handle the way stop does.
  m->start();
  tavlo_core::syncify(m->close());
  ASSERT_EQ(app->revoked.size(), 2U);
  EXPECT_EQ(app->revoked[1], app->sent[1].args.task_id + " terminate=1");
}

TEST(CeleryEvictionManager, FailedSendsAndRevocationsReachTheCaller) {
  auto app = ScriptedApp::make();
  auto m = manager(app);
  app->send_fails = true;
  // A failed send reaches the caller, and the manager holds no handle afterwards.
  EXPECT_THROW(m->start(), tavlo_core::ConnectionError);
  EXPECT_FALSE(m->result());
  app->send_fails = false;
  m->start();
  app->revoke_fails = true;
  // A failed revocation also reaches the caller instead of being logged.
  EXPECT_THROW(m->stop(), tavlo_core::ConnectionError);
  EXPECT_TRUE(m->result());  // still held: a later stop can revoke it
}

}  // namespace
