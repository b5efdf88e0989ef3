/*
 * Speaks Celery's message protocol over a Redis broker: `celery_wire` builds and opens kombu's
 * JSON envelopes, and `CeleryApp` pushes tasks onto queue lists and publishes control commands on
 * the pidbox channel. `AsyncResult` and `CeleryInspector` hold the application and forward to its
 * `revoke` and `broadcast`. One blocking client, made on first use and guarded by `client_mu_`,
 * carries every send and broadcast. A broadcast with a reply window binds this application's reply
 * queue, waits on it until the deadline and then removes the binding and the reply lists.
 * Registered tasks live in a name-keyed map with its own mutex.
 */
#include "tavlo_datastore/cache/vector_cache/eviction_manager/celery_app.hpp"

#include <unistd.h>

#include <algorithm>
#include <map>

#include <boost/asio/ip/host_name.hpp>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/packages.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/encryptor/codec.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::cache::vector_cache::eviction_manager {

namespace json = boost::json;
using net::RedisCommand;
using net::RedisReply;

// ---- the wire ----

namespace celery_wire {

std::string new_id() { return tavlo_core::new_uuid(); }

// `properties` is taken by value, so the caller's object is not changed, and each envelope gets a
// fresh delivery tag.
std::string envelope(std::string_view body, const json::object& headers, json::object properties) {
  properties.insert_or_assign("body_encoding", "base64");
  properties.insert_or_assign("delivery_tag", new_id());
  // Written as json.dumps writes the message map, without building it: the base64
  // text needs no escaping.
  std::string out;
  // Base64 output is about 4/3 of the input, and the 512 bytes leave room for the fixed keys and
  // the headers: a 300-byte body reserves 400 + 512 = 912 bytes. This is only a capacity hint; the
  // string still grows past it.
  out.reserve(body.size() * 4 / 3 + 512);
  out += R"({"body": ")";
  out += encryptor::codec::base64_encode(body);
  out += R"(", "content-encoding": "utf-8", "content-type": "application/json", "headers": )";
  internal::py_json_dumps_to(out, headers);
  out += R"(, "properties": )";
  internal::py_json_dumps_to(out, properties);
  out += '}';
  return out;
}

// Headers and properties are optional and stay empty when they are absent or are not objects; only
// a string body is required.
Message open_envelope(std::string_view text) {
  const json::value parsed = internal::py_json_loads(text);
  const json::object* message = parsed.if_object();
  if (!message) throw tavlo_core::ValueError("Not a broker message: not a JSON object");
  Message out;
  if (const json::value* h = message->if_contains("headers"); h && h->is_object()) out.headers = h->get_object();
  if (const json::value* p = message->if_contains("properties"); p && p->is_object()) {
    out.properties = p->get_object();
  }
  const json::value* body = message->if_contains("body");
  if (!body || !body->is_string()) throw tavlo_core::ValueError("Not a broker message: no body");
  std::string bytes(body->get_string());
  // The body is base64-decoded only when the properties say so; otherwise its text is parsed as
  // JSON as it stands.
  const json::value* encoding = out.properties.if_contains("body_encoding");
  if (encoding && encoding->is_string() && encoding->get_string() == "base64") {
    bytes = encryptor::codec::base64_decode(bytes);
  }
  // A missing content-type is accepted; any type other than application/json is refused.
  const json::value* type = message->if_contains("content-type");
  if (type && type->is_string() && type->get_string() != "application/json") {
    throw tavlo_core::ValueError("Unsupported content type: " + std::string(type->get_string()));
  }
  out.body = internal::py_json_loads(bytes);
  return out;
}

namespace {

// Python's repr of the value with every value under a key "credentials" masked.
void append_masked_repr(std::string& out, const json::value& value);

// Keys keep the object's order. The value under "credentials" is replaced whatever its type, so
// nothing nested under it is printed.
void append_masked_repr(std::string& out, const json::object& object) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : object) {
    if (!first) out += ", ";
    first = false;
    internal::append_py_repr(out, std::string_view(k));
    out += ": ";
    if (k == "credentials") {
      internal::append_py_repr(out, MASKED_VALUE);
    } else {
      append_masked_repr(out, v);
    }
  }
  out += '}';
}

// Arrays and nested objects recurse, so a "credentials" key inside a list of objects is masked
// too.
void append_masked_repr(std::string& out, const json::value& value) {
  if (const json::object* o = value.if_object()) {
    append_masked_repr(out, *o);
  } else if (const json::array* a = value.if_array()) {
    out += '[';
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i) out += ", ";
      append_masked_repr(out, (*a)[i]);
    }
    out += ']';
  } else {
    internal::append_py_repr(out, value);
  }
}

}  // namespace

std::string masked_kwargs_repr(const json::object& kwargs) {
  std::string out;
  append_masked_repr(out, kwargs);
  return out;
}

// For "celery": "celery", then "celery" + separator + "3", then the same with "6" and with "9".
std::vector<std::string> queue_lists(std::string_view queue) {
  std::vector<std::string> lists{std::string(queue)};
  for (const char* step : {"3", "6", "9"}) lists.push_back(std::string(queue) + std::string(KOMBU_SEPARATOR) + step);
  return lists;
}

// Database 0 gives "/0.celery.pidbox".
std::string pidbox_channel(std::int64_t db) {
  std::string out = "/";
  out += std::to_string(db);
  out += '.';
  out += CELERY_PIDBOX_EXCHANGE;
  return out;
}

}  // namespace celery_wire

// ---- AsyncResult ----

AsyncResult::AsyncResult(std::string id, std::shared_ptr<CeleryApp> app) : id_(std::move(id)), app_(std::move(app)) {}

void AsyncResult::revoke(bool terminate) { app_->revoke(id_, terminate); }

// ---- CeleryInspector ----

CeleryInspector::CeleryInspector(std::shared_ptr<CeleryApp> app, std::chrono::milliseconds timeout)
    : app_(std::move(app)), timeout_(timeout) {}

namespace {

// An empty answer map and no answer at all both come out as nullopt.
std::optional<json::object> non_empty(json::object replies) {
  if (replies.empty()) return std::nullopt;
  return replies;
}

}  // namespace

std::optional<json::object> CeleryInspector::active() {
  json::object arguments{{"safe", nullptr}};
  return non_empty(app_->broadcast("active", std::move(arguments), timeout_));
}

std::optional<json::object> CeleryInspector::reserved() {
  return non_empty(app_->broadcast("reserved", json::object{}, timeout_));
}

std::optional<json::object> CeleryInspector::ping() {
  return non_empty(app_->broadcast("ping", json::object{}, timeout_));
}

std::optional<json::object> CeleryInspector::revoked() {
  return non_empty(app_->broadcast("revoked", json::object{}, timeout_));
}

// ---- CeleryApp ----

namespace {

// Python's repr of the arguments as a tuple: (), (1,), (1, 2).
std::string args_repr(const json::array& args) {
  // The list repr "[1, 2]" becomes "(1, 2)". For [1], "[1]" becomes "(1" and then "(1,)". For [],
  // "[]" becomes "(" and then "()".
  std::string text = internal::py_repr(json::value(args));
  text.front() = '(';
  text.pop_back();
  if (args.size() == 1) text += ',';
  text += ')';
  return text;
}

}  // namespace

struct CeleryApp::Registry {
  mutable std::mutex mu;
  std::map<std::string, CeleryTask, std::less<>> tasks;
};

std::shared_ptr<CeleryApp> CeleryApp::create(std::string broker_url, CeleryAppOptions options) {
  tavlo_core::register_component("celery");
  const std::size_t sep = broker_url.find("://");
  const std::string scheme = sep == std::string::npos ? broker_url : broker_url.substr(0, sep);
  if (scheme != "redis" && scheme != "rediss" && scheme != "unix") {
    throw DatastoreValueError("Unsupported Celery broker scheme: " + scheme + ". Use a redis:// broker URL.");
  }
  net::RedisClientOptions broker = net::RedisClientOptions::from_url(broker_url);
  return std::shared_ptr<CeleryApp>(new CeleryApp(std::move(broker_url), std::move(broker), options));
}

CeleryApp::CeleryApp(std::string broker_url, net::RedisClientOptions broker_options, CeleryAppOptions options)
    : broker_url_(std::move(broker_url)),
      broker_options_(std::move(broker_options)),
      options_(options),
      registry_(std::make_unique<Registry>()),
      oid_(celery_wire::new_id()) {}

CeleryApp::~CeleryApp() = default;

std::shared_ptr<AsyncResult> CeleryApp::send_task(std::string name, SendTaskArgs args) {
  std::string id = args.task_id.empty() ? celery_wire::new_id() : std::move(args.task_id);
  const std::string queue = args.queue.empty() ? std::string(CELERY_DEFAULT_QUEUE) : std::move(args.queue);
  // Static, so it is computed once per process, from the process id and host name at the first
  // send.
  static const std::string origin = "gen" + std::to_string(::getpid()) + "@" + boost::asio::ip::host_name();

  json::object headers;
  headers["lang"] = "py";
  headers["task"] = name;
  headers["id"] = id;
  headers["shadow"] = nullptr;
  headers["eta"] = nullptr;
  headers["expires"] = nullptr;
  headers["group"] = nullptr;
  headers["group_index"] = nullptr;
  headers["retries"] = 0;
  headers["timelimit"] = json::array{nullptr, nullptr};
  // The task is its own root and has no parent.
  headers["root_id"] = id;
  headers["parent_id"] = nullptr;
  headers["argsrepr"] = args_repr(args.args);
  headers["kwargsrepr"] = celery_wire::masked_kwargs_repr(args.kwargs);
  headers["origin"] = origin;
  headers["ignore_result"] = nullptr;
  headers["replaced_task_nesting"] = 0;
  headers["stamped_headers"] = nullptr;
  headers["stamps"] = json::object{};

  // Protocol 2 body: positional args, keyword args, and the embed map with no callbacks, errbacks,
  // chain or chord.
  json::array body;
  body.push_back(std::move(args.args));
  body.push_back(std::move(args.kwargs));
  body.push_back(json::object{{"callbacks", nullptr}, {"errbacks", nullptr}, {"chain", nullptr}, {"chord", nullptr}});

  json::object properties;
  properties["correlation_id"] = id;
  // Uses the same routing key that control replies to this application use.
  properties["reply_to"] = oid_;
  properties["delivery_mode"] = 2;
  properties["delivery_info"] = json::object{{"exchange", ""}, {"routing_key", queue}};
  properties["priority"] = 0;
  std::string message = celery_wire::envelope(internal::py_json_dumps(body), headers, std::move(properties));

  std::vector<RedisCommand> commands;
  // The lock spans the declared check, client creation, the pipeline and the record of the queue,
  // so two concurrent first sends to one queue are serialised.
  std::lock_guard lock(client_mu_);
  const bool declared = std::find(declared_queues_.begin(), declared_queues_.end(), queue) != declared_queues_.end();
  if (!declared) {
    // For queue "q" the member is "q", two separators, then "q", which matches the documented
    // binding format.
    const std::string member = queue + std::string(KOMBU_SEPARATOR) + std::string(KOMBU_SEPARATOR) + queue;
    commands.push_back({"SADD", "_kombu.binding." + queue, member});
    commands.push_back({"SADD", "_kombu.binding_permanent." + queue, member});
  }
  commands.push_back({"LPUSH", queue, std::move(message)});
  if (!client_) client_ = std::make_unique<net::RedisBlockingClient>(broker_options_);
  client_->pipeline(std::move(commands));
  // The queue is recorded only after the pipeline returns; a pipeline that throws leaves it
  // undeclared, so the next send repeats the SADDs.
  if (!declared) declared_queues_.push_back(queue);
  return std::make_shared<AsyncResult>(std::move(id), shared_from_this());
}

std::shared_ptr<CeleryInspector> CeleryApp::inspect() {
  return std::make_shared<CeleryInspector>(shared_from_this(), options_.inspect_timeout);
}

std::shared_ptr<AsyncResult> CeleryApp::async_result(std::string task_id) {
  return std::make_shared<AsyncResult>(std::move(task_id), shared_from_this());
}

void CeleryApp::revoke(std::string task_id, bool terminate) {
  // No reply window, so `broadcast` sends without a ticket, sets expires to 0 and returns an empty
  // map at once.
  json::object arguments{{"task_id", std::move(task_id)}, {"terminate", terminate}, {"signal", nullptr}};
  broadcast("revoke", std::move(arguments), std::nullopt);
}

void CeleryApp::register_task(CeleryTask task) {
  if (task.name.empty() || !task.run) {
    throw DatastoreValueError("A Celery task needs a name and a body. Check the input and retry.");
  }
  std::lock_guard lock(registry_->mu);
  std::string name = task.name;
  registry_->tasks.insert_or_assign(std::move(name), std::move(task));
}

std::optional<CeleryTask> CeleryApp::task(std::string_view name) const {
  std::lock_guard lock(registry_->mu);
  auto it = registry_->tasks.find(name);
  if (it == registry_->tasks.end()) return std::nullopt;
  return it->second;
}

json::object CeleryApp::broadcast(std::string command, json::object arguments,
                                  std::optional<std::chrono::milliseconds> reply_window) {
  // A fresh ticket per call lets the loop below tell this call's answers from late answers to an
  // earlier call.
  const std::string ticket = celery_wire::new_id();
  const std::string reply_queue = oid_ + "." + std::string(CELERY_REPLY_EXCHANGE);
  const std::string binding_key = "_kombu.binding." + std::string(CELERY_REPLY_EXCHANGE);
  const std::string member = oid_ + std::string(KOMBU_SEPARATOR) + std::string(KOMBU_SEPARATOR) + reply_queue;

  json::object body;
  body["method"] = command;
  body["arguments"] = std::move(arguments);
  body["destination"] = nullptr;
  body["pattern"] = nullptr;
  body["matcher"] = nullptr;
  // Only a call that waits for answers carries a ticket and a reply route.
  if (reply_window) {
    body["ticket"] = ticket;
    body["reply_to"] = json::object{{"exchange", CELERY_REPLY_EXCHANGE}, {"routing_key", oid_}};
  }
  // Wall-clock seconds: with now at 1000.0 and a 1000 ms window, expires is 1001.0.
  const auto now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  json::object headers;
  headers["clock"] = 1;
  headers["expires"] = reply_window ? json::value(now + std::chrono::duration<double>(*reply_window).count())
                                    : json::value(0);
  json::object properties;
  properties["delivery_mode"] = 2;
  properties["delivery_info"] = json::object{{"exchange", CELERY_PIDBOX_EXCHANGE}, {"routing_key", ""}};
  properties["priority"] = 0;
  std::string message = celery_wire::envelope(internal::py_json_dumps(body), headers, std::move(properties));

  std::lock_guard lock(client_mu_);
  if (!client_) client_ = std::make_unique<net::RedisBlockingClient>(broker_options_);
  std::vector<RedisCommand> commands;
  // The binding goes in the same pipeline ahead of the PUBLISH, so it exists before any worker can
  // answer.
  if (reply_window) commands.push_back({"SADD", binding_key, member});
  commands.push_back({"PUBLISH", celery_wire::pidbox_channel(broker_options_.db), std::move(message)});
  client_->pipeline(std::move(commands));

  json::object replies;
  if (!reply_window) return replies;
  std::exception_ptr failure;
  try {
    const auto deadline = std::chrono::steady_clock::now() + *reply_window;
    for (;;) {
      // The time left is recomputed each round, and duration_cast truncates, so under 1 ms left
      // counts as 0 and ends the wait.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      // Waits on all four priority lists of the reply queue for at most the time left; nullopt
      // means nothing arrived in that time.
      std::optional<net::RedisPopped> popped = net::brpop(*client_, celery_wire::queue_lists(reply_queue), left);
      if (!popped) break;
      celery_wire::Message reply;
      try {
        reply = celery_wire::open_envelope(popped->value);
      } catch (const tavlo_core::ValueError&) {
        continue;  // not a reply this application can read
      }
      // A reply without a ticket header is accepted; only a ticket that differs is skipped.
      const json::value* t = reply.headers.if_contains("ticket");
      if (t && !(t->is_string() && t->get_string() == ticket)) continue;  // an answer to an earlier call
      if (const json::object* answer = reply.body.if_object()) {
        // A second answer from the same worker replaces its first.
        for (const auto& [worker, value] : *answer) replies.insert_or_assign(worker, value);
      }
    }
  } catch (const tavlo_core::TimeoutError&) {
    throw;  // the broker is out of reach: the clean-up would wait out a time-out again
  } catch (const tavlo_core::ConnectionError&) {
    throw;
  } catch (...) {
    // Any other error is held back so that the clean-up still runs before it is rethrown.
    failure = std::current_exception();
  }
  // Drops the binding and deletes every reply list, so late replies do not reach the next
  // inspection.
  std::vector<RedisCommand> cleanup;
  cleanup.push_back({"SREM", binding_key, member});
  for (std::string& list : celery_wire::queue_lists(reply_queue)) cleanup.push_back({"DEL", std::move(list)});
  try {
    client_->pipeline(std::move(cleanup));
  } catch (const std::exception&) {
    // A clean-up error is raised only when no earlier failure is pending; otherwise the earlier
    // failure is the one rethrown.
    if (!failure) throw;
  }
  if (failure) std::rethrow_exception(failure);
  return replies;
}

}  // namespace tavlo_datastore::cache::vector_cache::eviction_manager
