#pragma once
// The eviction manager that offloads eviction to task-queue workers: start() sends the
// eviction task (celery_tasks.hpp) once, under a task id derived from the settings,
// unless a worker already runs or holds that id; stop() and close() revoke it with
// terminate. The manager evicts nothing itself; it holds the live store and strategy
// for the caches (the strategy prepares the metadata of new entries).
//
//   auto app = CeleryApp::create("redis://localhost:6379/0");
//   auto manager = CeleryEvictionManager::create(store, strategy, app,
//       boost::json::object{{"data_store_id", "redis/cache"}, {"config", ...}},
//       boost::json::object{{"strategy_type", "ttl"}, {"ttl", 3600}});
//   manager->start();   // sends "tavlo_datastore.cache.evict_loop" to "cache_eviction"
//   manager->stop();
//
// Task id: "tavlo_evict_" and the first 16 hexadecimal digits of the SHA-256 digest of
// "<datastore_config JSON>:<eviction_strategy_config JSON>:<check_interval>:<queue>",
// the JSON texts with sorted keys, ", " and ": " and \u escapes (config_json_text), so
// managers with equal settings in any process address the same task. max_runs, the
// task name and the application do not enter it.
//
// Workers drop every task of an id once it was revoked, so a manager never sends an id
// that it revoked itself (stop) or that a worker lists as revoked (an inspection of the
// revoked ids, by another manager's or an earlier process's stop): it sends a new id of
// the same family instead, "<task id>.<16 hexadecimal digits>". The inspection for a
// running task looks for any id of the family, and attaching takes the id a worker
// lists, never one that this manager revoked (a worker may still list a revoked run
// while it ends). A task that no worker runs or holds any more (its run ended, or its
// worker died and came back) is sent again under the same id, unrevoked: the resumed
// run keeps its token and so takes over the lock key that a crashed run left behind.
//
// start and stop are synchronous and block for their broker round trips (each
// inspection waits for the workers' answers, one second by default: start asks for the
// active, the reserved and, when it sends, the revoked tasks). A call to the broker
// that times out or loses its connection ends start (or stop) at once with that error
// (RedisTimeoutError, RedisConnectionError) instead of making the later calls wait
// again; a cache raises CacheEvictionStartError (CacheEvictionCloseError) with it as
// the cause. The manager holds no lock: one caller at a time (the caches call it under
// their own lock). Logger
// "tavlo_datastore.cache.vector_cache.eviction_manager.celery_eviction_manager".

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_datastore/cache/vector_cache/eviction_manager/celery_app.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/celery_tasks.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/eviction_manager.hpp"

namespace tavlo_datastore::cache::vector_cache::eviction_manager {

inline constexpr std::string_view EVICTION_TASK_ID_PREFIX = "tavlo_evict_";
// Between a task id and the suffix of a later member of its family.
inline constexpr std::string_view TASK_FAMILY_SEPARATOR = ".";

// True for `task_id` itself and for "<task_id>.<anything>".
bool in_task_family(std::string_view id, std::string_view task_id);

// The optional settings of a CeleryEvictionManager.
struct CeleryEvictionManagerArgs {
  // Seconds between passes on the worker: a positive integer.
  double check_interval = DEFAULT_CHECK_INTERVAL;
  // Passes after which the worker's run ends; none: the worker's default (no limit).
  std::optional<std::int64_t> max_runs{};
  std::string queue = std::string(DEFAULT_EVICTION_QUEUE);
  std::string task_name = std::string(EVICT_LOOP_TASK_NAME);
  // none: derived from the settings.
  std::optional<std::string> task_id{};
};

class CeleryEvictionManager : public BaseEvictionManager {
 public:
  // Checks, in this order, raising DatastoreValueError with the first that fails:
  // "check_interval must be a positive integer. Correct the value and retry.",
  // "max_runs must be a positive integer or None. Correct the value and retry.",
  // "datastore_config must be a non-empty dictionary. Check the input and retry.",
  // "eviction_strategy_config must be a dictionary containing a 'type' or
  // 'strategy_type'. Pass a value of the supported type and retry."
  static std::shared_ptr<CeleryEvictionManager> create(EvictionStore vector_store,
                                                       std::shared_ptr<BaseEvictionStrategy> eviction_strategy,
                                                       std::shared_ptr<CeleryApp> celery_app,
                                                       boost::json::value datastore_config,
                                                       boost::json::value eviction_strategy_config,
                                                       CeleryEvictionManagerArgs args = {});

  const std::shared_ptr<CeleryApp>& celery_app() const noexcept { return celery_app_; }
  const boost::json::object& datastore_config() const noexcept { return datastore_config_; }
  const boost::json::object& eviction_strategy_config() const noexcept { return eviction_strategy_config_; }
  std::optional<std::int64_t> max_runs() const noexcept { return max_runs_; }
  const std::string& queue() const noexcept { return queue_; }
  const std::string& task_name() const noexcept { return task_name_; }
  const std::string& task_id() const noexcept { return task_id_; }
  // The handle of the task sent or attached to; null after construction and stop().
  const std::shared_ptr<AsyncResult>& result() const noexcept { return result_; }

  // True when a worker lists an id of the task's family that this manager did not
  // revoke among its active, else its reserved tasks. A failed inspection logs "Could
  // not inspect active/reserved Celery tasks: <error>. Proceeding with start." and
  // answers false; a time-out or a lost connection of the broker is raised.
  bool _is_task_running_or_reserved();
  // Registers the eviction task with the application (a failure logs "Could not
  // register task with Celery app: <error>" and start goes on); attaches to a task of
  // the family that runs or is reserved; else sends the task (under the held handle's
  // id, else the task id; a revoked id is replaced by a new one of the family) with the keyword arguments "datastore_config", "eviction_strategy_config",
  // "check_interval", "queue" and, when set, "max_runs". Errors of the send reach the
  // caller (no handle is left), and so does the first time-out or lost connection of
  // an inspection, before anything is sent.
  void start() override;
  // Revokes the held task with terminate and drops the handle; without one, nothing.
  // The id is not sent again by this manager.
  void stop() override;
  Task<void> close() override;

 private:
  CeleryEvictionManager(EvictionStore vector_store, std::shared_ptr<BaseEvictionStrategy> eviction_strategy,
                        std::int64_t check_interval);

  // The id of the family that a worker lists as active, else as reserved.
  std::optional<std::string> running_or_reserved_id();
  // True when some worker lists the id among its revoked ones (a failed inspection logs
  // a warning and answers false; a time-out or a lost connection is raised).
  bool revoked_on_a_worker(const std::string& id);
  // A new id of the family that this manager never revoked.
  std::string next_family_id() const;

  std::shared_ptr<CeleryApp> celery_app_;
  boost::json::object datastore_config_;
  boost::json::object eviction_strategy_config_;
  std::optional<std::int64_t> max_runs_;
  std::string queue_;
  std::string task_name_;
  std::string task_id_;
  std::shared_ptr<AsyncResult> result_;
  std::set<std::string, std::less<>> revoked_ids_;  // by stop()
};

}  // namespace tavlo_datastore::cache::vector_cache::eviction_manager
