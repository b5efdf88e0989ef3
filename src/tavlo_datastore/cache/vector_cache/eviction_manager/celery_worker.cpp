/*
 * Runs a worker that pops task messages off the broker's Redis lists, starts each registered task
 * on an io_context and thread of its own, and answers remote-control broadcasts from a pattern
 * subscription. start() builds the client and starts two background coroutines on the control
 * io_context: consume_loop, which reaps ended runs, holds back at the concurrency bound and hands
 * each readable, unrevoked, registered request to start_run; and pidbox_loop, which decodes
 * control messages and pushes the answers to the bound reply queues. State's mutex guards the
 * runs, the revoked ids, the finished count and the started/stopped flags, which run threads, the
 * control coroutines and public calls all touch. stop() ends the two loops before cancelling the
 * runs, and closes the client only after every thread has been joined.
 */
#include "tavlo_datastore/cache/vector_cache/eviction_manager/celery_worker.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/background_task.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/tasks.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::cache::vector_cache::eviction_manager {

namespace json = boost::json;
namespace asio = boost::asio;
using net::RedisCommand;

namespace {

// Function-local static: the logger is looked up on the first call only and shared by every later
// call.
const std::shared_ptr<tavlo_core::Logger>& worker_logger() {
  static const std::shared_ptr<tavlo_core::Logger> logger = tavlo_core::LoggerManager().get_logger(
      "tavlo_datastore.cache.vector_cache.eviction_manager.celery_worker");
  return logger;
}

// Wall-clock time as fractional seconds since the epoch, stored as "time_start" in a run's
// description.
double epoch_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string default_hostname() {
  static std::atomic<int> counter{0};
  return "tavlo@" + asio::ip::host_name() + "." + std::to_string(::getpid()) + "." + std::to_string(++counter);
}

// One task run: an io_context and a thread of its own.
struct Run {
  CeleryTaskRequest request;
  // The description that control "active" and EvictionWorker::active() return for this run.
  json::object info;
  asio::io_context ctx{1};
  // Holds the run's coroutine on ctx; revoke and stop end the run by cancelling it.
  std::shared_ptr<detail::BackgroundTask> task;
  std::thread thread;
  // Set by the run's thread once ctx.run() returns; reap, running and active all test it.
  std::atomic<bool> done{false};
  // Revoked with terminate: cancelled, possibly still in its clean-up.
  std::atomic<bool> terminated{false};
};

}  // namespace

// Shared by the worker, the control coroutines (which hold it by shared_ptr) and the run threads
// (which hold it only by weak_ptr).
struct EvictionWorker::State {
  std::shared_ptr<CeleryApp> app;
  EvictionWorkerOptions options;
  std::string hostname;
  std::shared_ptr<net::RedisClient> client;

  asio::io_context ctx{1};
  // Keeps ctx.run() on the control thread from returning while both loops are suspended; stop()
  // resets it before stopping ctx.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread control;
  std::shared_ptr<detail::BackgroundTask> consumer;
  std::shared_ptr<detail::BackgroundTask> pidbox;

  mutable std::mutex mu;
  std::vector<std::shared_ptr<Run>> runs;  // started, not yet reaped
  // Grows only: an id stays revoked for the worker's lifetime. std::less<> allows lookup without
  // building a std::string.
  std::set<std::string, std::less<>> revoked;
  // Runs whose io_context has returned, counted by the run thread only while State still exists.
  std::size_t finished = 0;
  bool started = false;
  bool stopped = false;

  // A run revoked with terminate still counts here until its clean-up ends, so it keeps its
  // concurrency slot until then.
  std::size_t running() const {
    std::lock_guard lock(mu);
    return static_cast<std::size_t>(
        std::count_if(runs.begin(), runs.end(), [](const auto& r) { return !r->done.load(); }));
  }

  // Joins the threads of the runs that have ended.
  void reap() {
    std::vector<std::shared_ptr<Run>> ended;
    {
      std::lock_guard lock(mu);
      // stable_partition keeps the remaining runs in their start order, which is the order
      // "active" lists them in.
      auto split = std::stable_partition(runs.begin(), runs.end(), [](const auto& r) { return !r->done.load(); });
      ended.assign(split, runs.end());
      runs.erase(split, runs.end());
    }
    // Joined after the lock is released, so other callers are not held up while a thread finishes
    // exiting.
    for (auto& r : ended) {
      if (r->thread.joinable()) r->thread.join();
    }
  }

  // The runs that have not ended; `with_terminated` false: without the revoked ones.
  json::array active(bool with_terminated) const {
    json::array out;
    std::lock_guard lock(mu);
    for (const auto& r : runs) {
      if (!r->done && (with_terminated || !r->terminated)) out.push_back(r->info);
    }
    return out;
  }

  // Remembers the ids; with terminate, cancels their runs.
  void revoke(const std::vector<std::string>& ids, bool terminate) {
    std::lock_guard lock(mu);
    for (const std::string& id : ids) revoked.insert(id);
    if (!terminate) return;
    for (const auto& r : runs) {
      if (!r->done && std::find(ids.begin(), ids.end(), r->request.id) != ids.end()) {
        // Marked before the cancel, so "active" stops listing the run at once even though its
        // clean-up may still be running.
        r->terminated = true;
        r->task->cancel();
      }
    }
  }
};

namespace {

using WorkerState = EvictionWorker::State;

// Every outcome is caught and logged here, so no exception leaves the run's BackgroundTask; a
// cancellation is told apart from a failure and logged as a revocation.
Task<void> run_body(CeleryTask task, CeleryTaskRequest request) {
  const std::string label = request.name + "[" + request.id + "]";
  std::exception_ptr failure;
  try {
    // Built inside the try so a throw from task.run itself, before any await, is logged like a
    // failure of the body.
    Task<void> body = task.run(std::move(request));
    co_await std::move(body);
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    worker_logger()->info("Task {} succeeded", label);
  } else if (tavlo_core::is_cancellation(failure)) {
    worker_logger()->info("Task {} terminated (revoked)", label);
  } else {
    worker_logger()->error("Task {} raised unexpected: {}", label, tavlo_core::exception_message(failure));
  }
}

void start_run(const std::shared_ptr<WorkerState>& st, CeleryTask task, CeleryTaskRequest request) {
  auto run = std::make_shared<Run>();
  run->request = request;
  json::object delivery{{"exchange", ""}, {"routing_key", request.queue}, {"priority", 0}, {"redelivered", false}};
  run->info = json::object{{"id", request.id},
                           {"name", request.name},
                           {"args", request.args},
                           {"kwargs", request.kwargs},
                           {"type", request.name},
                           {"hostname", st->hostname},
                           {"time_start", epoch_seconds()},
                           {"acknowledged", true},
                           {"delivery_info", std::move(delivery)},
                           {"worker_pid", static_cast<std::int64_t>(::getpid())}};
  // Nothing runs yet: the coroutine is only scheduled on ctx, which no thread runs until the
  // thread below starts.
  run->task = std::make_shared<detail::BackgroundTask>(run->ctx.get_executor());
  run->task->start(run_body(std::move(task), std::move(request)));
  {
    std::lock_guard lock(st->mu);
    // Listed before the thread exists, so revoke and stop can find the run however soon it ends.
    st->runs.push_back(run);
  }
  // The thread gets a raw pointer rather than a shared_ptr: Run owns the std::thread, and it stays
  // in runs until the thread has been joined.
  Run* raw = run.get();
  // Weak, so a finishing run thread never keeps the worker's State alive.
  std::weak_ptr<WorkerState> weak = st;
  run->thread = std::thread([raw, weak] {
    raw->ctx.run();
    if (auto s = weak.lock()) {
      // done and finished change together under mu, so running() and finished() never disagree
      // about a run.
      std::lock_guard lock(s->mu);
      ++s->finished;
      raw->done = true;
    } else {
      raw->done = true;
    }
  });
}

// The request of a task message, or nullopt (logged) for one that cannot be read.
std::optional<CeleryTaskRequest> read_task(const std::shared_ptr<WorkerState>& st, const net::RedisPopped& popped) {
  CeleryTaskRequest request;
  try {
    celery_wire::Message m = celery_wire::open_envelope(popped.value);
    const json::value* name = m.headers.if_contains("task");
    const json::value* id = m.headers.if_contains("id");
    const json::array* body = m.body.if_array();
    // Protocol 2 requires headers "task" and "id" as strings and a body of at least [args array,
    // kwargs object].
    if (!name || !name->is_string() || !id || !id->is_string() || !body || body->size() < 2 ||
        !(*body)[0].is_array() || !(*body)[1].is_object()) {
      throw tavlo_core::ValueError("not a task message of protocol 2");
    }
    request.name = std::string(name->get_string());
    request.id = std::string(id->get_string());
    request.args = (*body)[0].get_array();
    request.kwargs = (*body)[1].get_object();
  } catch (const std::exception& e) {
    worker_logger()->error("Cannot read a message from {}: {}. The message has been discarded.", popped.key,
                           e.what());
    return std::nullopt;
  }
  const std::size_t sep = popped.key.find(KOMBU_SEPARATOR);
  // The popped key may carry a suffix after KOMBU_SEPARATOR; the queue is the part before it, or
  // the whole key when there is none.
  request.queue = sep == std::string::npos ? popped.key : popped.key.substr(0, sep);
  request.hostname = st->hostname;
  request.app = st->app;
  return request;
}

Task<void> consume_loop(std::shared_ptr<WorkerState> st) {
  // Every list of every queue, gathered once; a single brpop waits on all of them.
  std::vector<std::string> lists;
  for (const std::string& q : st->options.queues) {
    for (std::string& l : celery_wire::queue_lists(q)) lists.push_back(std::move(l));
  }
  for (;;) {
    st->reap();
    // max(1, …) lets a concurrency of 0 still run one task; e.g. with concurrency 4 and four runs
    // not done, the loop only sleeps 50 ms and re-reaps, popping nothing.
    if (st->running() >= std::max<std::size_t>(1, st->options.concurrency)) {
      co_await tavlo_core::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    std::optional<net::RedisPopped> popped;
    std::exception_ptr failure;
    try {
      // brpop waits up to poll_interval and yields nullopt on timeout, so reaping and the bound
      // check happen at least that often.
      popped = co_await net::brpop(st->client, lists, st->options.poll_interval);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // Only a cancellation ends the loop (that is how stop() ends it); any other broker error is
      // logged and retried after a second.
      tavlo_core::rethrow_if_cancelled(failure);
      worker_logger()->warn("consumer: Cannot read from the broker: {}. Trying again in 1 s.",
                            tavlo_core::exception_message(failure));
      co_await tavlo_core::sleep_for(std::chrono::seconds(1));
      continue;
    }
    if (!popped) continue;
    std::optional<CeleryTaskRequest> request = read_task(st, *popped);
    if (!request) continue;
    bool revoked = false;
    {
      std::lock_guard lock(st->mu);
      revoked = st->revoked.contains(request->id);
    }
    if (revoked) {
      worker_logger()->info("Discarding revoked task: {}[{}]", request->name, request->id);
      continue;
    }
    std::optional<CeleryTask> task = st->app->task(request->name);
    if (!task) {
      worker_logger()->error("Received unregistered task of type '{}'. The message has been ignored and discarded.",
                             request->name);
      continue;
    }
    worker_logger()->info("Task {}[{}] received", request->name, request->id);
    start_run(st, std::move(*task), std::move(*request));
  }
}

// The answer of one control command.
json::value control_answer(const std::shared_ptr<WorkerState>& st, std::string_view method,
                           const json::object& arguments) {
  if (method == "ping") return json::object{{"ok", "pong"}};
  // A revoked run is no longer listed, even while its clean-up still runs: a sender
  // that asks right after its revocation must not take it for the live run.
  if (method == "active") return st->active(false);
  // Tasks start as soon as they are popped, so none is ever held waiting and the list is always
  // empty.
  if (method == "reserved") return json::array{};
  if (method == "revoked") {
    json::array ids;
    std::lock_guard lock(st->mu);
    for (const std::string& id : st->revoked) ids.emplace_back(id);
    return ids;
  }
  if (method == "revoke") {
    std::vector<std::string> ids;
    // task_id may be one string or an array; entries that are not strings are skipped.
    if (const json::value* id = arguments.if_contains("task_id")) {
      if (id->is_string()) ids.emplace_back(id->get_string());
      if (const json::array* many = id->if_array()) {
        for (const json::value& v : *many) {
          if (v.is_string()) ids.emplace_back(v.get_string());
        }
      }
    }
    const json::value* terminate = arguments.if_contains("terminate");
    // Terminates only when "terminate" is the boolean true; any other value just remembers the
    // ids.
    st->revoke(ids, terminate && terminate->is_bool() && terminate->get_bool());
    std::string joined;
    // Joins the ids with ", ", e.g. ["a", "b"] answers "tasks a, b flagged as revoked".
    for (const std::string& id : ids) joined += (joined.empty() ? "" : ", ") + id;
    return json::object{{"ok", "tasks " + joined + " flagged as revoked"}};
  }
  // An unknown command still gets an answer, an error object naming the method.
  return json::object{{"error", "No such command: " + std::string(method)}};
}

// Sends {hostname: answer} to the queues bound to the reply exchange under the
// routing key.
Task<void> send_reply(std::shared_ptr<WorkerState> st, std::string exchange, std::string routing_key, json::value ticket,
                      json::value answer) {
  // The set "_kombu.binding.<exchange>" holds one member per bound queue: routing key, separator,
  // pattern, separator, queue name.
  RedisCommand members{"SMEMBERS", "_kombu.binding." + exchange};
  net::RedisReply bound = co_await st->client->command(std::move(members));
  json::object body{{st->hostname, std::move(answer)}};
  json::object headers{{"ticket", std::move(ticket)}, {"clock", 1}};
  json::object properties;
  properties["delivery_mode"] = 1;
  properties["delivery_info"] = json::object{{"exchange", exchange}, {"routing_key", routing_key}};
  properties["priority"] = 0;
  const std::string message = celery_wire::envelope(internal::py_json_dumps(body), headers, std::move(properties));
  std::vector<RedisCommand> pushes;
  for (const net::RedisReply& m : bound.elements) {
    const std::size_t first = m.str.find(KOMBU_SEPARATOR);
    // Members whose routing key differs from the reply's are skipped; the queue name is taken from
    // after the second separator.
    if (first == std::string::npos || m.str.substr(0, first) != routing_key) continue;
    const std::size_t second = m.str.find(KOMBU_SEPARATOR, first + KOMBU_SEPARATOR.size());
    if (second == std::string::npos) continue;
    pushes.push_back({"LPUSH", m.str.substr(second + KOMBU_SEPARATOR.size()), message});
  }
  // One pipeline pushes to every matching queue; with no match nothing is sent.
  if (!pushes.empty()) co_await st->client->pipeline(std::move(pushes));
}

Task<void> handle_control(std::shared_ptr<WorkerState> st, std::string data) {
  celery_wire::Message m = celery_wire::open_envelope(data);
  const json::object* body = m.body.if_object();
  if (!body) co_return;
  const json::value* method = body->if_contains("method");
  if (!method || !method->is_string()) co_return;
  // An array destination without this worker's hostname means the message is for other workers; a
  // missing or non-array destination addresses all.
  if (const json::value* dest = body->if_contains("destination"); dest && dest->is_array()) {
    const json::array& names = dest->get_array();
    if (std::none_of(names.begin(), names.end(),
                     [&](const json::value& n) { return n.is_string() && n.get_string() == st->hostname; })) {
      co_return;
    }
  }
  json::object arguments;
  if (const json::value* a = body->if_contains("arguments"); a && a->is_object()) arguments = a->get_object();
  // The command takes effect (a revoke included) before reply_to is checked, so a message without
  // reply_to still revokes.
  json::value answer = control_answer(st, std::string(method->get_string()), arguments);
  const json::value* reply_to = body->if_contains("reply_to");
  if (!reply_to || !reply_to->is_object()) co_return;
  const json::value* exchange = reply_to->get_object().if_contains("exchange");
  const json::value* key = reply_to->get_object().if_contains("routing_key");
  if (!exchange || !exchange->is_string() || !key || !key->is_string()) co_return;
  json::value ticket = body->contains("ticket") ? body->at("ticket") : json::value(nullptr);
  co_await send_reply(st, std::string(exchange->get_string()), std::string(key->get_string()), std::move(ticket),
                      std::move(answer));
}

// Begins with the subscription made in start(); a broken one is dropped and remade after a second,
// while an error that leaves it intact, such as a message open_envelope cannot read, is logged and
// the next message read at once.
Task<void> pidbox_loop(std::shared_ptr<WorkerState> st, std::shared_ptr<net::RedisSubscriber> subscriber) {
  const std::string channel = celery_wire::pidbox_channel(st->app->broker_options().db);
  for (;;) {
    std::exception_ptr failure;
    try {
      if (!subscriber) {
        std::vector<std::string> patterns{channel};
        std::unique_ptr<net::RedisSubscriber> fresh =
            co_await net::RedisSubscriber::psubscribe(st->client, std::move(patterns));
        subscriber = std::move(fresh);
      }
      net::RedisPubSubMessage message = co_await subscriber->next();
      co_await handle_control(st, std::move(message.data));
    } catch (...) {
      failure = std::current_exception();
    }
    if (!failure) continue;
    if (tavlo_core::is_cancellation(failure)) {
      // The subscription is closed before the cancellation is rethrown, so stop()'s join on this
      // task sees it end.
      if (subscriber) subscriber->close();
      std::rethrow_exception(failure);
    }
    if (subscriber && subscriber->broken()) subscriber.reset();
    worker_logger()->warn("pidbox: {}", tavlo_core::exception_message(failure));
    if (!subscriber) co_await tavlo_core::sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace

std::shared_ptr<EvictionWorker> EvictionWorker::create(std::shared_ptr<CeleryApp> app, EvictionWorkerOptions options) {
  auto st = std::make_shared<State>();
  if (options.queues.empty()) options.queues.emplace_back(DEFAULT_EVICTION_QUEUE);
  st->hostname = options.hostname.empty() ? default_hostname() : options.hostname;
  st->app = std::move(app);
  st->options = std::move(options);
  // Built with new because the constructor is private and std::make_shared cannot reach it.
  return std::shared_ptr<EvictionWorker>(new EvictionWorker(std::move(st)));
}

EvictionWorker::EvictionWorker(std::shared_ptr<State> state) : state_(std::move(state)) {}

EvictionWorker::~EvictionWorker() {
  try {
    // stop() can raise, e.g. when called on a thread running an io_context; the error is logged so
    // it never leaves the destructor.
    stop();
  } catch (const std::exception& e) {
    worker_logger()->error("Could not stop the worker {}: {}", state_->hostname, e.what());
  }
}

const std::string& EvictionWorker::hostname() const noexcept { return state_->hostname; }

// Unlike the control "active" answer, this includes runs revoked with terminate that are still in
// clean-up.
json::array EvictionWorker::active() const { return state_->active(true); }

std::size_t EvictionWorker::finished() const {
  std::lock_guard lock(state_->mu);
  return state_->finished;
}

void EvictionWorker::start() {
  std::shared_ptr<State> st = state_;
  {
    std::lock_guard lock(st->mu);
    // The flag is set under mu before any work, so of concurrent start() calls only one proceeds.
    if (st->started) return;
    st->started = true;
  }
  net::RedisClientOptions options = st->app->broker_options();
  // The broker option is raised to at least 4 connections, e.g. a configured 1 becomes 4, while a
  // larger value is kept.
  options.max_connections = std::max<std::size_t>(options.max_connections, 4);
  st->client = net::RedisClient::create(options);
  const std::string channel = celery_wire::pidbox_channel(options.db);
  std::vector<std::string> patterns{channel};
  std::shared_ptr<net::RedisSubscriber> subscriber;
  try {
    // Subscribed synchronously so start() returns only once broadcasts reach this worker.
    subscriber = tavlo_core::syncify(net::RedisSubscriber::psubscribe(st->client, std::move(patterns)));
  } catch (...) {
    // Not started: nothing runs, stop() has nothing to end, and a later start tries again.
    std::shared_ptr<net::RedisClient> client = std::move(st->client);
    tavlo_core::syncify(client->close());
    std::lock_guard lock(st->mu);
    st->started = false;
    throw;
  }
  // The guard is in place before the thread starts, so ctx.run() does not return at once for lack
  // of work.
  st->work.emplace(st->ctx.get_executor());
  // The lambda holds st, keeping State alive until stop() joins this thread.
  st->control = std::thread([st] { st->ctx.run(); });
  st->pidbox = std::make_shared<detail::BackgroundTask>(st->ctx.get_executor());
  st->pidbox->start(pidbox_loop(st, std::move(subscriber)));
  st->consumer = std::make_shared<detail::BackgroundTask>(st->ctx.get_executor());
  st->consumer->start(consume_loop(st));
}

void EvictionWorker::stop() {
  std::shared_ptr<State> st = state_;
  {
    std::lock_guard lock(st->mu);
    // Does nothing if never started or already stopped.
    if (!st->started || st->stopped) return;
    st->stopped = true;
  }
  // Both loops are cancelled and joined first, so no new run starts after the runs below are
  // cancelled.
  st->consumer->cancel();
  st->pidbox->cancel();
  tavlo_core::syncify(st->consumer->join());
  tavlo_core::syncify(st->pidbox->join());
  {
    std::lock_guard lock(st->mu);
    for (const auto& r : st->runs) {
      if (!r->done) r->task->cancel();
    }
  }
  // A copy is joined outside mu: each run thread takes mu before setting done, so joining while
  // holding it would deadlock.
  std::vector<std::shared_ptr<Run>> runs;
  {
    std::lock_guard lock(st->mu);
    runs = st->runs;
  }
  for (auto& r : runs) {
    if (r->thread.joinable()) r->thread.join();
  }
  // Every thread is joined by now, so this empties runs.
  st->reap();
  st->work.reset();
  st->ctx.stop();
  if (st->control.joinable()) st->control.join();
  // The client closes last, after both loops and every run that used it have ended.
  tavlo_core::syncify(st->client->close());
}

}  // namespace tavlo_datastore::cache::vector_cache::eviction_manager
