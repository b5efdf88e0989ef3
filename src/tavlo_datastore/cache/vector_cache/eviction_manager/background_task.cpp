#include "tavlo_datastore/cache/vector_cache/eviction_manager/background_task.hpp"

#include <atomic>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace tavlo_datastore::cache::vector_cache::eviction_manager::detail {

namespace asio = boost::asio;

// Shared with the spawned task's completion. `ended` is held from the spawn until the
// task has ended, so that join() can wait for it from any executor; `outcome` is
// written before it is let go. `signal` is touched on the strand only.
struct BackgroundTask::State {
  explicit State(asio::any_io_executor executor) : strand(asio::make_strand(std::move(executor))) {}

  asio::any_io_executor strand;
  std::atomic<bool> stop_requested{false};
  std::atomic<bool> done{false};
  asio::cancellation_signal signal;
  tavlo_core::AsyncMutex ended;
  std::optional<tavlo_core::AsyncMutex::Guard> holding;
  std::exception_ptr outcome;
};

namespace {

tavlo_core::Task<std::exception_ptr> join_state(std::shared_ptr<BackgroundTask::State> state) {
  auto guard = co_await state->ended.lock();
  co_return state->outcome;
}

}  // namespace

BackgroundTask::BackgroundTask(asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

BackgroundTask::~BackgroundTask() = default;

void BackgroundTask::start(tavlo_core::Task<void> task) {
  std::shared_ptr<State> state = state_;
  state->holding = state->ended.try_lock();
  auto finish = [state](std::exception_ptr outcome) {
    state->outcome = std::move(outcome);
    state->done = true;
    state->holding.reset();
  };
  asio::co_spawn(state->strand, std::move(task), asio::bind_cancellation_slot(state->signal.slot(), std::move(finish)));
}

void BackgroundTask::cancel() {
  if (state_->stop_requested.exchange(true)) return;
  asio::post(state_->strand, [state = state_] {
    if (!state->done) state->signal.emit(asio::cancellation_type::terminal);
  });
}

bool BackgroundTask::stop_requested() const noexcept { return state_->stop_requested; }

bool BackgroundTask::done() const noexcept { return state_->done; }

tavlo_core::Task<std::exception_ptr> BackgroundTask::join() { return join_state(state_); }

}  // namespace tavlo_datastore::cache::vector_cache::eviction_manager::detail
