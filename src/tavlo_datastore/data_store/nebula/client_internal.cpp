/*
 * Bounds how many Nebula sessions are in use at once and wraps the blocking session client for
 * coroutines. SessionGate::of hands out one gate per pool object. PooledSession::take first awaits
 * a permit from that gate, then asks the pool for a session on the worker pool, and the
 * PooledSession it returns holds both. Statements run on the worker pool through execute. release
 * or the destructor signs the session out, and the Permit then gives its slot back through
 * give_back, which passes it straight to the oldest queued waiter if there is one. run_in_space
 * and with_session combine these so the session goes back on every path.
 */
#include "tavlo_datastore/data_store/nebula/client_internal.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::data_store::nebula {

namespace asio = boost::asio;

// ---- SessionGate ----------------------------------------------------------------------

enum class WaiterState { waiting, granted, aborted };

// One queued acquire: the awaiting coroutine's handler, the executor it must resume on, its state,
// and its own place in waiters_ so that a cancellation can erase it without a search. It is held
// by shared_ptr so that the queue, the cancellation handler (weakly) and the posted resumption can
// all reach it.
struct SessionGate::Waiter {
  // Never move-assigned (Boost 1.81's any_completion_handler recurses forever on it).
  asio::any_completion_handler<void(boost::system::error_code)> handler;
  asio::any_io_executor executor;
  // Leaves waiting exactly once, for granted or aborted. Whichever of give_back and the
  // cancellation handler sees waiting first under the mutex decides the outcome.
  WaiterState state = WaiterState::waiting;  // guarded by the gate's mutex
  // Used only while state is waiting, when the cancellation handler erases through it.
  std::list<std::shared_ptr<Waiter>>::iterator pos;

  Waiter(asio::any_completion_handler<void(boost::system::error_code)> h, asio::any_io_executor ex)
      : handler(std::move(h)), executor(std::move(ex)) {}
};

namespace {

// Completes the waiter by posting to its own executor rather than calling inline, so the coroutine
// resumes where it awaited and not in the thread that granted or cancelled it. The lambda's copy
// of w keeps the handler alive until it runs.
template <class W>
void resume(const std::shared_ptr<W>& w, boost::system::error_code ec) {
  asio::post(w->executor, [w, ec]() { std::move(w->handler)(ec); });
}

}  // namespace

// Any permits below 1 (0 or negative) make the gate unbounded: acquire never waits and give_back
// does nothing. available_ keeps the raw value, e.g. 0 for a pool of capacity 0.
SessionGate::SessionGate(std::int64_t permits) : unbounded_(permits < 1), available_(permits) {}

std::int64_t SessionGate::available() const {
  std::lock_guard lock(mutex_);
  return available_;
}

// A returned permit goes directly to the head of the queue when someone waits, and back into the
// count otherwise. Handing it over means a newcomer's fast path cannot take it ahead of an older
// waiter. The resumption is posted only after the lock is dropped.
void SessionGate::give_back() noexcept {
  if (unbounded_) return;
  std::shared_ptr<Waiter> next;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++available_;
    } else {
      next = std::move(waiters_.front());
      waiters_.pop_front();
      next->state = WaiterState::granted;  // the permit passes to it
    }
  }
  if (next) resume(next, {});
}

Task<SessionGate::Permit> SessionGate::acquire() {
  auto self = shared_from_this();
  if (unbounded_) co_return Permit(self);
  // The executor is read before suspending so that the waiter can later be resumed on the
  // coroutine's own executor.
  auto ex = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(mutex_);
    if (available_ > 0) {
      --available_;
      co_return Permit(self);
    }
  }
  // Checks available_ again under the lock. A permit may have been returned between the fast path
  // and this point, and without the recheck the coroutine would queue while that permit sat
  // unused.
  auto initiation = [self, ex](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto w = std::make_shared<Waiter>(asio::any_completion_handler<void(boost::system::error_code)>(std::move(handler)),
                                      ex);
    bool granted_now = false;
    {
      std::lock_guard lock(self->mutex_);
      if (self->available_ > 0) {
        --self->available_;
        w->state = WaiterState::granted;
        granted_now = true;
      } else {
        self->waiters_.push_back(w);
        w->pos = std::prev(self->waiters_.end());
        // A cancellation handler is installed only when the awaiting coroutine has a connected
        // slot. It holds weak pointers, so it keeps neither the gate nor the waiter alive.
        if (slot.is_connected()) {
          slot.assign([weak_gate = std::weak_ptr<SessionGate>(self),
                       weak_w = std::weak_ptr<Waiter>(w)](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) return;
            auto gate = weak_gate.lock();
            auto w = weak_w.lock();
            if (!gate || !w) return;
            bool aborted = false;
            {
              std::lock_guard inner(gate->mutex_);
              // Only a waiter that is still waiting is aborted and removed. One already granted by
              // give_back keeps its permit and completes normally, so the race is settled under
              // the mutex.
              if (w->state == WaiterState::waiting) {
                w->state = WaiterState::aborted;
                gate->waiters_.erase(w->pos);
                aborted = true;
              }
            }
            if (aborted) resume(w, asio::error::operation_aborted);
          });
        }
      }
    }
    // A grant made inside the initiation still completes through a post, so the coroutine resumes
    // after async_initiate has returned.
    if (granted_now) resume(w, {});
  };
  // An operation_aborted completion throws here, so a cancelled waiter never gets a Permit. A
  // granted one owns a permit already counted out of available_.
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(boost::system::error_code)>(
      std::move(initiation), asio::use_awaitable);
  co_return Permit(self);
}

// A process-wide registry keyed by pool address. Entries whose pool has expired are swept on every
// call. A key whose stored pool no longer locks to this one gets a fresh gate sized by capacity().
// Example: two take calls on the same pool share one gate, while a new pool at a reused address
// gets its own.
std::shared_ptr<SessionGate> SessionGate::of(const std::shared_ptr<net::nebula::ConnectionPool>& pool) {
  struct Entry {
    std::weak_ptr<net::nebula::ConnectionPool> pool;
    std::shared_ptr<SessionGate> gate;
  };
  static std::mutex mutex;
  static std::map<const net::nebula::ConnectionPool*, Entry> gates;
  std::lock_guard lock(mutex);
  for (auto it = gates.begin(); it != gates.end();) {
    it = it->second.pool.expired() ? gates.erase(it) : std::next(it);
  }
  Entry& entry = gates[pool.get()];
  if (!entry.gate || entry.pool.lock() != pool) {
    entry.pool = pool;
    entry.gate = std::make_shared<SessionGate>(pool->capacity());
  }
  return entry.gate;
}

// ---- PooledSession ----------------------------------------------------------------------

PooledSession::~PooledSession() {
  // A session already given back by release() has a null session_. Otherwise it is signed out
  // synchronously on the destroying thread, and the permit_ member returns the slot after this
  // body.
  if (!session_) return;
  try {
    session_->release();
  } catch (...) {
    // The connection is dropped by the client; nothing more to give back.
  }
}

// The permit is awaited before get_session, so a worker thread never blocks inside the pool
// waiting for a connection. If get_session throws, permit goes out of scope and returns its slot.
Task<std::shared_ptr<PooledSession>> PooledSession::take(std::shared_ptr<net::nebula::ConnectionPool> pool,
                                                         std::string user, std::string password) {
  std::shared_ptr<SessionGate> gate = SessionGate::of(pool);
  SessionGate::Permit permit = co_await gate->acquire();
  auto job = [pool, user, password] { return pool->get_session(user, password); };
  std::unique_ptr<net::nebula::Session> session = co_await tavlo_core::asyncify(std::move(job));
  co_return std::make_shared<PooledSession>(std::move(session), std::move(permit));
}

Task<net::nebula::ResultSet> PooledSession::execute(std::string statement) {
  // The copied pointer keeps the session alive inside the job even if release() runs meanwhile.
  std::shared_ptr<net::nebula::Session> session = session_;
  auto job = [session, statement] { return session->execute(statement); };
  co_return co_await tavlo_core::asyncify(std::move(job));
}

Task<void> PooledSession::release() {
  // Moving session_ out first turns a second release, or the later destructor, into a no-op.
  std::shared_ptr<net::nebula::Session> session = std::move(session_);
  if (!session) co_return;
  auto job = [session] { session->release(); };
  co_await tavlo_core::asyncify(std::move(job));
  // The slot goes back only after sign-out has finished. If sign-out throws, this line is skipped
  // and the permit_ member's destructor returns the slot instead.
  permit_.release();
}

std::shared_ptr<net::nebula::ConnectionPool> required_pool(std::shared_ptr<net::nebula::ConnectionPool> pool) {
  if (!pool) throw DatastoreValueError("A Nebula connection pool is required. Correct the value and retry.");
  return pool;
}

std::string query_failed_message(const net::nebula::ResultSet& result) {
  return "Nebula query failed: " + result.error_msg + ". Check the datastore connection and configuration, then retry.";
}

// Negative values clamp to zero, e.g. -3 waits zero seconds.
Task<void> wait_seconds(std::int64_t seconds) {
  co_await tavlo_core::sleep_for(std::chrono::duration<double>(static_cast<double>(std::max<std::int64_t>(seconds, 0))));
}

// The step's exception is captured rather than let through, so the release below always runs.
Task<void> with_session(std::shared_ptr<PooledSession> session, Task<void> step) {
  std::exception_ptr error;
  try {
    co_await std::move(step);
  } catch (...) {
    error = std::current_exception();
  }
  // Resets the cancellation state after a cancellation so that the release await below is not
  // cancelled as well.
  if (error && tavlo_core::is_cancellation(error)) co_await asio::this_coro::reset_cancellation_state();
  try {
    co_await session->release();
  } catch (...) {
    // A failed sign-out drops the connection; the step's own outcome is what counts.
    if (!error) error = std::current_exception();
  }
  // The step's error wins. A release error is raised only when the step itself succeeded.
  if (error) std::rethrow_exception(error);
}

namespace {

// Writes into *out, which lives in run_in_space's frame and outlives this step because
// with_session is awaited there.
Task<void> use_wait_execute(std::shared_ptr<PooledSession> session, std::string space, std::int64_t wait,
                            std::string statement, std::optional<net::nebula::ResultSet>* out) {
  net::nebula::ResultSet used = co_await session->execute("USE " + space);
  (void)used;
  co_await wait_seconds(wait);
  out->emplace(co_await session->execute(std::move(statement)));
}

}  // namespace

Task<net::nebula::ResultSet> run_in_space(std::shared_ptr<net::nebula::ConnectionPool> pool, std::string user,
                                          std::string password, std::string space, std::int64_t wait,
                                          std::string statement) {
  std::shared_ptr<PooledSession> session = co_await PooledSession::take(std::move(pool), std::move(user),
                                                                        std::move(password));
  std::optional<net::nebula::ResultSet> result;
  Task<void> step = use_wait_execute(session, std::move(space), wait, std::move(statement), &result);
  co_await with_session(std::move(session), std::move(step));
  // result is always set here: with_session returns normally only when the step finished, and the
  // step's last action is the emplace.
  co_return std::move(*result);
}

// Moves cells out of result, leaving its records hollowed. A record shorter than the column list
// gives only its leading columns, and extra cells are dropped. Example: columns [a, b] and record
// [1] give {a: 1}.
std::vector<boost::json::object> rows_of(net::nebula::ResultSet& result) {
  std::vector<boost::json::object> rows;
  if (result.column_names.empty()) return rows;
  rows.reserve(result.rows.size());
  for (std::vector<boost::json::value>& record : result.rows) {
    boost::json::object row;
    for (std::size_t i = 0; i < result.column_names.size() && i < record.size(); ++i) {
      row.insert_or_assign(result.column_names[i], std::move(record[i]));
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace tavlo_datastore::data_store::nebula
