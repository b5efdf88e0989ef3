#pragma once
// The task queue of the offloaded eviction: a Celery application spoken to over its
// Redis broker, in Celery's own message protocol (version 2, JSON bodies, kombu's
// Redis transport), so that tasks sent from here run on Python workers and tasks sent
// by Python applications run on EvictionWorker, and Celery's own tools (inspect,
// revoke) see both.
//
//   auto app = CeleryApp::create("redis://localhost:6379/0");
//   SendTaskArgs args{.task_id = "tavlo_evict_...", .kwargs = kwargs, .queue = "cache_eviction"};
//   std::shared_ptr<AsyncResult> handle = app->send_task("tavlo_datastore.cache.evict_loop", args);
//   auto inspector = app->inspect();                  // every worker
//   std::optional<boost::json::object> active = inspector->active();
//   handle->revoke(true);                             // terminate where it runs
//
// What travels on the broker (one Redis database, the broker URL's):
// - a task: the JSON envelope LPUSHed to the list named by the queue, after the queue
//   is declared once per application (the members "<queue>\x06\x16\x06\x16<queue>" of
//   "_kombu.binding.<queue>" and "_kombu.binding_permanent.<queue>"); its body is
//   [args, kwargs, embed] in base64, its headers name the task, its id and reprs of its
//   arguments ("credentials" entries masked in "kwargsrepr", which workers log);
// - a control command: the envelope PUBLISHed to "/<db>.celery.pidbox"; commands that
//   want answers name a reply queue "<oid>.reply.celery.pidbox", bound to the exchange
//   "reply.celery.pidbox" for the wait, where workers LPUSH {hostname: answer}.
//
// Only Redis brokers (redis://, rediss://, unix://); JSON only; no eta, countdown,
// retries, results or chords. The calls are synchronous, as Celery's: each blocks the
// calling thread for its round trips, over one connection of the application's own,
// used by one call at a time. Failures of the broker are the RESP client's errors; an
// inspection whose wait for answers times out or loses the connection raises at once,
// without the clean-up of its reply queue (the next inspection's clean-up removes it).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/net/redis.hpp"

namespace tavlo_datastore::cache::vector_cache::eviction_manager {

// Celery's default queue, and the exchanges of its remote control.
inline constexpr std::string_view CELERY_DEFAULT_QUEUE = "celery";
inline constexpr std::string_view CELERY_PIDBOX_EXCHANGE = "celery.pidbox";
inline constexpr std::string_view CELERY_REPLY_EXCHANGE = "reply.celery.pidbox";
// kombu's separator in binding members and priority list names.
inline constexpr std::string_view KOMBU_SEPARATOR = "\x06\x16";
// The text that stands for a masked value in a task's argument reprs.
inline constexpr std::string_view MASKED_VALUE = "********";

class CeleryApp;

// The settings of one send_task.
struct SendTaskArgs {
  // The task's id; empty: a new UUID.
  std::string task_id{};
  boost::json::array args{};
  boost::json::object kwargs{};
  // The queue (list) the task goes to; empty: "celery".
  std::string queue{};
};

// A handle of a task by its id.
class AsyncResult {
 public:
  AsyncResult(std::string id, std::shared_ptr<CeleryApp> app);
  virtual ~AsyncResult() = default;
  const std::string& id() const noexcept { return id_; }
  const std::shared_ptr<CeleryApp>& app() const noexcept { return app_; }
  // Broadcasts "revoke" for the id to every worker: a worker drops the task when it
  // arrives and, with `terminate`, ends it where it already runs. Waits for no answer.
  virtual void revoke(bool terminate = false);

 private:
  std::string id_;
  std::shared_ptr<CeleryApp> app_;
};

// The remote inspection of every worker: each call broadcasts a command and gathers
// the answers that arrive within the reply window. The answer maps each worker's name
// to its list of task descriptions ({"id", "name", "args", "kwargs", ...});
// nullopt when no worker answered.
class CeleryInspector {
 public:
  CeleryInspector(std::shared_ptr<CeleryApp> app, std::chrono::milliseconds timeout);
  virtual ~CeleryInspector() = default;
  // The tasks being executed.
  virtual std::optional<boost::json::object> active();
  // The tasks received and not yet started.
  virtual std::optional<boost::json::object> reserved();
  // {worker: {"ok": "pong"}} of the workers that answer.
  virtual std::optional<boost::json::object> ping();
  // {worker: [task id, ...]}: the ids each worker drops when a task of theirs arrives.
  virtual std::optional<boost::json::object> revoked();

 private:
  std::shared_ptr<CeleryApp> app_;
  std::chrono::milliseconds timeout_;
};

// One task as a worker received it.
struct CeleryTaskRequest {
  std::string id{};
  std::string name{};
  // The queue it was taken from.
  std::string queue{};
  boost::json::array args{};
  boost::json::object kwargs{};
  // The worker's node name ("celery@host").
  std::string hostname{};
  // The application of the worker that runs it.
  std::shared_ptr<CeleryApp> app{};
};

// A task that a worker of the application can run: its registered name and its body,
// awaited on an io_context of the run's own. Cancellation of the body is the
// revocation with terminate.
struct CeleryTask {
  std::string name{};
  std::function<tavlo_core::Task<void>(CeleryTaskRequest)> run{};
};

// The settings of an application.
struct CeleryAppOptions {
  // How long an inspection waits for answers.
  std::chrono::milliseconds inspect_timeout{1000};
};

class CeleryApp : public std::enable_shared_from_this<CeleryApp> {
 public:
  // Refuses a broker URL that is not a Redis one with DatastoreValueError
  // "Unsupported Celery broker scheme: <scheme>. Use a redis:// broker URL.", and one
  // the RESP client cannot read with its error. Connects on first use.
  static std::shared_ptr<CeleryApp> create(std::string broker_url, CeleryAppOptions options = {});
  virtual ~CeleryApp();
  CeleryApp(const CeleryApp&) = delete;
  CeleryApp& operator=(const CeleryApp&) = delete;

  // conf.broker_url
  const std::string& broker_url() const noexcept { return broker_url_; }
  const net::RedisClientOptions& broker_options() const noexcept { return broker_options_; }
  const CeleryAppOptions& options() const noexcept { return options_; }

  // Publishes the task `name` to its queue and gives its handle.
  virtual std::shared_ptr<AsyncResult> send_task(std::string name, SendTaskArgs args);
  // control.inspect(): an inspector over every worker (null: none, which callers treat
  // as no running task).
  virtual std::shared_ptr<CeleryInspector> inspect();
  // A handle of an existing task.
  virtual std::shared_ptr<AsyncResult> async_result(std::string task_id);
  // control.revoke
  virtual void revoke(std::string task_id, bool terminate);
  // Makes `task` runnable by the application's workers under its name (a later
  // registration of the name replaces the earlier one). A task without a name or body
  // is refused with DatastoreValueError.
  virtual void register_task(CeleryTask task);
  // The registered task of that name.
  std::optional<CeleryTask> task(std::string_view name) const;

  // A control command broadcast to every worker, with `arguments`; with a reply window,
  // the answers that came within it ({worker: answer}, in arrival order).
  boost::json::object broadcast(std::string command, boost::json::object arguments,
                                std::optional<std::chrono::milliseconds> reply_window);

 protected:
  CeleryApp(std::string broker_url, net::RedisClientOptions broker_options, CeleryAppOptions options);

 private:
  struct Registry;
  std::string broker_url_;
  net::RedisClientOptions broker_options_;
  CeleryAppOptions options_;
  std::unique_ptr<Registry> registry_;
  std::mutex client_mu_;  // one call at a time on the connection
  std::unique_ptr<net::RedisBlockingClient> client_;
  std::vector<std::string> declared_queues_;  // guarded by client_mu_
  std::string oid_;                           // this application's reply routing key
};

// ---- the wire (shared by the application and the worker) ----
namespace celery_wire {

// The JSON envelope of a message on kombu's Redis transport around `body` (JSON text,
// carried in base64).
std::string envelope(std::string_view body, const boost::json::object& headers, boost::json::object properties);
// The body (decoded JSON text), the headers and the properties of an envelope.
// Refuses what is no envelope with tavlo_core::ValueError.
struct Message {
  boost::json::value body{};
  boost::json::object headers{};
  boost::json::object properties{};
};
Message open_envelope(std::string_view text);
// Python's repr of a task's keyword arguments with every value under a key
// "credentials", at any depth, replaced by MASKED_VALUE.
std::string masked_kwargs_repr(const boost::json::object& kwargs);
// The priority lists of a queue in the order a worker pops them (priority 0 first):
// "<queue>", "<queue>\x06\x163", "<queue>\x06\x166", "<queue>\x06\x169".
std::vector<std::string> queue_lists(std::string_view queue);
// "/<db>.celery.pidbox"
std::string pidbox_channel(std::int64_t db);
// A new random UUID text.
std::string new_id();

}  // namespace celery_wire

}  // namespace tavlo_datastore::cache::vector_cache::eviction_manager
