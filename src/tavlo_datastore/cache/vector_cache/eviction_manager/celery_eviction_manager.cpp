#include "tavlo_datastore/cache/vector_cache/eviction_manager/celery_eviction_manager.hpp"

#include <cmath>
#include <exception>
#include <utility>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_core/packages.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/config_digest.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::cache::vector_cache::eviction_manager {

namespace json = boost::json;

bool in_task_family(std::string_view id, std::string_view task_id) {
  if (!id.starts_with(task_id)) return false;
  return id.size() == task_id.size() || id.substr(task_id.size()).starts_with(TASK_FAMILY_SEPARATOR);
}

namespace {

const std::shared_ptr<tavlo_core::Logger>& manager_logger() {
  static const std::shared_ptr<tavlo_core::Logger> logger = tavlo_core::LoggerManager().get_logger(
      "tavlo_datastore.cache.vector_cache.eviction_manager.celery_eviction_manager");
  return logger;
}

void check_celery() {
  tavlo_core::register_component("celery");
  tavlo_core::check_optional_packages({"celery"}, "celery");
}

// A failure that says the broker did not answer in time or the connection to it was
// lost: every later call of this start would wait (or fail) the same way.
bool broker_unreachable(const std::exception& e) {
  return dynamic_cast<const tavlo_core::TimeoutError*>(&e) != nullptr ||
         dynamic_cast<const tavlo_core::ConnectionError*>(&e) != nullptr;
}

// The first id of the task's family that one worker's list in `reply` holds, passing
// over the ids in `revoked`.
std::optional<std::string> listed_id(const json::object& reply, const std::string& task_id,
                                     const std::set<std::string, std::less<>>& revoked) {
  for (const auto& [worker, tasks] : reply) {
    const json::array* list = tasks.if_array();
    if (!list) throw tavlo_core::ValueError("malformed reply of worker " + std::string(worker));
    for (const json::value& task : *list) {
      const json::object* description = task.if_object();
      if (!description) throw tavlo_core::ValueError("malformed task description from " + std::string(worker));
      const json::value* id = description->if_contains("id");
      if (id && id->is_string() && in_task_family(id->get_string(), task_id) && !revoked.contains(id->get_string())) {
        return std::string(id->get_string());
      }
    }
  }
  return std::nullopt;
}

}  // namespace

CeleryEvictionManager::CeleryEvictionManager(EvictionStore vector_store,
                                             std::shared_ptr<BaseEvictionStrategy> eviction_strategy,
                                             std::int64_t check_interval)
    : BaseEvictionManager(std::move(vector_store), std::move(eviction_strategy), static_cast<double>(check_interval)) {}

std::shared_ptr<CeleryEvictionManager> CeleryEvictionManager::create(
    EvictionStore vector_store, std::shared_ptr<BaseEvictionStrategy> eviction_strategy,
    std::shared_ptr<CeleryApp> celery_app, json::value datastore_config, json::value eviction_strategy_config,
    CeleryEvictionManagerArgs args) {
  check_celery();
  const double interval = args.check_interval;
  if (!(interval > 0) || std::trunc(interval) != interval || interval > 9.0e15) {
    throw DatastoreValueError("check_interval must be a positive integer. Correct the value and retry.");
  }
  if (args.max_runs && *args.max_runs <= 0) {
    throw DatastoreValueError("max_runs must be a positive integer or None. Correct the value and retry.");
  }
  if (!datastore_config.is_object() || datastore_config.get_object().empty()) {
    throw DatastoreValueError("datastore_config must be a non-empty dictionary. Check the input and retry.");
  }
  if (!eviction_strategy_config.is_object() || (!eviction_strategy_config.get_object().contains("type") &&
                                                !eviction_strategy_config.get_object().contains("strategy_type"))) {
    throw DatastoreValueError(
        "eviction_strategy_config must be a dictionary containing a 'type' or 'strategy_type'. Pass a value of the "
        "supported type and retry.");
  }
  const auto seconds = static_cast<std::int64_t>(interval);
  std::shared_ptr<CeleryEvictionManager> manager(
      new CeleryEvictionManager(std::move(vector_store), std::move(eviction_strategy), seconds));
  manager->celery_app_ = std::move(celery_app);
  manager->datastore_config_ = std::move(datastore_config.get_object());
  manager->eviction_strategy_config_ = std::move(eviction_strategy_config.get_object());
  manager->max_runs_ = args.max_runs;
  manager->queue_ = std::move(args.queue);
  manager->task_name_ = std::move(args.task_name);
  if (args.task_id) {
    manager->task_id_ = std::move(*args.task_id);
  } else {
    std::string text = config_json_text(manager->datastore_config_);
    text += ':';
    text += config_json_text(manager->eviction_strategy_config_);
    text += ':';
    text += std::to_string(seconds);
    text += ':';
    text += manager->queue_;
    manager->task_id_ = std::string(EVICTION_TASK_ID_PREFIX) + config_digest(text);
  }
  return manager;
}

std::optional<std::string> CeleryEvictionManager::running_or_reserved_id() {
  try {
    std::shared_ptr<CeleryInspector> inspector = celery_app_->inspect();
    if (!inspector) return std::nullopt;
    if (std::optional<json::object> active = inspector->active()) {
      if (std::optional<std::string> id = listed_id(*active, task_id_, revoked_ids_)) return id;
    }
    std::optional<json::object> reserved = inspector->reserved();
    if (!reserved) return std::nullopt;
    return listed_id(*reserved, task_id_, revoked_ids_);
  } catch (const std::exception& e) {
    if (broker_unreachable(e)) throw;
    manager_logger()->warn("Could not inspect active/reserved Celery tasks: {}. Proceeding with start.", e.what());
    return std::nullopt;
  }
}

bool CeleryEvictionManager::_is_task_running_or_reserved() { return running_or_reserved_id().has_value(); }

void CeleryEvictionManager::start() {
  check_celery();
  try {
    celery_app_->register_task(evict_loop_task());
  } catch (const std::exception& e) {
    manager_logger()->warn("Could not register task with Celery app: {}", e.what());
  }
  if (std::optional<std::string> running = running_or_reserved_id()) {
    // Attached: the handle addresses the run a worker lists (a handle of an id that no
    // longer runs would revoke nothing on stop).
    if (!result_ || result_->id() != *running) result_ = celery_app_->async_result(*running);
    return;
  }
  // No worker runs or holds the task: the held handle's run ended or its worker died.
  // Its id is sent again unrevoked: workers drop every later task of a revoked id, so a
  // revocation here would have them drop the copy sent now. The same id keeps the
  // run's token, so a run that resumes after a crash takes over the lock key its dead
  // predecessor left. Only an id that was revoked (by this manager, or by any manager
  // as some worker still remembers) is replaced, by a new id of the family.
  std::string id = result_ ? result_->id() : task_id_;
  if (revoked_ids_.contains(id) || revoked_on_a_worker(id)) id = next_family_id();
  result_ = nullptr;
  json::object kwargs;
  kwargs["datastore_config"] = datastore_config_;
  kwargs["eviction_strategy_config"] = eviction_strategy_config_;
  kwargs["check_interval"] = static_cast<std::int64_t>(check_interval());
  kwargs["queue"] = queue_;
  if (max_runs_) kwargs["max_runs"] = *max_runs_;
  SendTaskArgs send;
  send.task_id = std::move(id);
  send.kwargs = std::move(kwargs);
  send.queue = queue_;
  result_ = celery_app_->send_task(task_name_, std::move(send));
}

bool CeleryEvictionManager::revoked_on_a_worker(const std::string& id) {
  try {
    std::shared_ptr<CeleryInspector> inspector = celery_app_->inspect();
    if (!inspector) return false;
    std::optional<json::object> revoked = inspector->revoked();
    if (!revoked) return false;
    for (const auto& [worker, ids] : *revoked) {
      const json::array* list = ids.if_array();
      if (!list) continue;
      for (const json::value& listed : *list) {
        if (listed.is_string() && listed.get_string() == id) return true;
      }
    }
    return false;
  } catch (const std::exception& e) {
    if (broker_unreachable(e)) throw;
    manager_logger()->warn("Could not inspect revoked Celery tasks: {}. Sending under the id {}.", e.what(), id);
    return false;
  }
}

std::string CeleryEvictionManager::next_family_id() const {
  std::string id;
  do {
    std::string uuid = tavlo_core::new_uuid();
    std::erase(uuid, '-');
    id = task_id_ + std::string(TASK_FAMILY_SEPARATOR) + uuid.substr(0, TASK_ID_HASH_LENGTH);
  } while (revoked_ids_.contains(id));
  return id;
}

void CeleryEvictionManager::stop() {
  if (!result_) return;
  result_->revoke(true);
  revoked_ids_.insert(result_->id());
  result_ = nullptr;
}

Task<void> CeleryEvictionManager::close() {
  stop();
  co_return;
}

}  // namespace tavlo_datastore::cache::vector_cache::eviction_manager
