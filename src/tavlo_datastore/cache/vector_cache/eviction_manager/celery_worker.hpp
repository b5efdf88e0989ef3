#pragma once
// A task-queue worker in this process: it takes the tasks of its queues from the Celery
// application's Redis broker and runs the ones registered with the application (the
// eviction task among them), each on an io_context and a thread of the run's own, at
// most `concurrency` at once. It answers Celery's remote control as a worker does
// ("ping", "active", "reserved", "revoke", "revoked"), so that `celery inspect`, the task-queue
// manager and AsyncResult.revoke see and stop its runs.
//
//   auto app = CeleryApp::create(broker_url);
//   app->register_task(evict_loop_task());
//   auto worker = EvictionWorker::create(app, {.queues = {"cache_eviction"}});
//   worker->start();
//   ...
//   worker->stop();                                    // ends the runs (cancelled) and waits
//
// - A task whose name is not registered is logged ("Received unregistered task of type
//   '<name>'. The message has been ignored and discarded.") and dropped, as Celery does.
// - "revoke" remembers the ids (a later task with such an id is dropped, "Discarding
//   revoked task: <name>[<id>]"); with terminate it cancels the runs of those ids: the
//   run's clean-up still runs (the eviction task releases its lock there), and "active"
//   no longer lists them from then on.
// - Messages are taken off the list when received (no redelivery after a crash).
//
// Logger "tavlo_datastore.cache.vector_cache.eviction_manager.celery_worker". Every
// operation may be called from any thread; start() and stop() (and the destructor, which
// stops) block, so they are called from a thread that runs no io_context (there they
// raise RuntimeError, as tavlo_core::syncify does).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "tavlo_datastore/cache/vector_cache/eviction_manager/celery_app.hpp"

namespace tavlo_datastore::cache::vector_cache::eviction_manager {

struct EvictionWorkerOptions {
  // The queues (lists) consumed; empty: "cache_eviction".
  std::vector<std::string> queues{};
  // The node name in control answers; empty: "tavlo@<host name>.<process id>".
  std::string hostname{};
  // Runs at once; a worker at its bound takes no further task until one ends.
  std::size_t concurrency = 4;
  // How long one wait on the queues lasts before the worker looks at its state again.
  std::chrono::milliseconds poll_interval{1000};
};

class EvictionWorker : public std::enable_shared_from_this<EvictionWorker> {
 public:
  static std::shared_ptr<EvictionWorker> create(std::shared_ptr<CeleryApp> app, EvictionWorkerOptions options = {});
  ~EvictionWorker();
  EvictionWorker(const EvictionWorker&) = delete;
  EvictionWorker& operator=(const EvictionWorker&) = delete;

  // Subscribes to the remote control and starts consuming; returns once the
  // subscription is in place (a broadcast after it reaches this worker). Repeating it
  // does nothing. Broker failures at the subscription raise the RESP client's error
  // and leave the worker unstarted: stop() does nothing, and start() may be called
  // again.
  void start();
  // Stops consuming, cancels the runs and waits until they have ended. Repeating it
  // does nothing.
  void stop();

  const std::string& hostname() const noexcept;
  // The descriptions of the runs that have not ended: those "active" answers, and the
  // runs revoked with terminate that are still in their clean-up.
  boost::json::array active() const;
  // Tasks run to their end (successfully or not) since start.
  std::size_t finished() const;

  struct State;

 private:
  explicit EvictionWorker(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace tavlo_datastore::cache::vector_cache::eviction_manager
