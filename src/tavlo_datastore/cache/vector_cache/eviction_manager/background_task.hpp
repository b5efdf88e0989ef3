#pragma once
// A coroutine that runs in the background on a strand, can be asked to end from any
// thread, and can be waited for from any executor: the loop of the in-process manager
// and the heartbeat of the eviction lock.
//
//   auto task = std::make_shared<detail::BackgroundTask>(tavlo_core::io_executor());
//   task->start(loop(task));                          // loop reads task->stop_requested()
//   ...
//   task->cancel();                                   // any thread
//   std::exception_ptr outcome = co_await task->join();

#include <exception>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "tavlo_core/async.hpp"

namespace tavlo_datastore::cache::vector_cache::eviction_manager::detail {

class BackgroundTask {
 public:
  // The task will run on a new strand of `executor`.
  explicit BackgroundTask(boost::asio::any_io_executor executor);
  ~BackgroundTask();
  BackgroundTask(const BackgroundTask&) = delete;
  BackgroundTask& operator=(const BackgroundTask&) = delete;

  // Spawns `task` (once). A task that the caller should be able to end reads
  // stop_requested() and lets the cancellation of its awaited operations pass.
  void start(tavlo_core::Task<void> task);
  // Asks the task to end: stop_requested() turns true, and the operation it awaits is
  // cancelled (operation_aborted). From any thread; repeating it does nothing more.
  void cancel();
  bool stop_requested() const noexcept;
  // True once the task has ended.
  bool done() const noexcept;
  // Waits until the task has ended and gives its outcome: null when it returned, else
  // its error (a cancellation among them). Cancelling the wait ends only the wait.
  tavlo_core::Task<std::exception_ptr> join();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tavlo_datastore::cache::vector_cache::eviction_manager::detail
