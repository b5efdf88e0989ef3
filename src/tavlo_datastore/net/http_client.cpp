#include "tavlo_datastore/net/http_client_internal.hpp"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "tavlo_datastore/net/curl_internal.hpp"

namespace asio = boost::asio;

namespace tavlo_datastore::net {
namespace {

using Signature = void(std::exception_ptr, HttpResponse);
using Clock = std::chrono::steady_clock;

// One request from send() to the caller's resumption. Its fields are written by
// send() before the transfer starts, then only under the client's mutex, except
// the handler and the slot, which the completion takes back to the caller's
// executor.
struct Transfer {
  Transfer(HttpRequest r, const HttpHeaders& defaults) : request(std::move(r), defaults) {}

  detail::CurlRequest request;
  CURL* easy = nullptr;
  // Never move-assigned (Boost 1.81's any_completion_handler recurses forever on it).
  std::optional<asio::any_completion_handler<Signature>> handler;
  asio::any_io_executor work;  // the caller's executor, counted as outstanding work
  // Where this transfer's sockets are watched: the caller's own executor when an
  // io_context runs it, else the library's I/O executor.
  asio::any_io_executor driver;
  asio::cancellation_slot slot;
  enum class State { queued, running, done } state = State::queued;
};

// A socket libcurl asked to watch. The descriptor stays libcurl's: it is watched
// from libcurl's first request to its CURL_POLL_REMOVE, and released (not closed)
// then. libcurl reports the removal before it closes a socket, so a descriptor
// number is never watched for two sockets at once; a socket kept open for reuse
// is watched again when libcurl asks.
//
// It is watched where the transfer that asked for it is driven (`driver` names
// that transfer while this is its caller's context). Such a context may end once
// its caller has resumed, so the watch never outlives that transfer: it ends with
// libcurl's removal (see also hand_over_sockets).
struct Socket {
  Socket(const asio::any_io_executor& ex, int fd, std::uint64_t id, CURL* driver)
      : descriptor(ex, fd), id(id), driver(driver) {}
  ~Socket() {
    if (descriptor.is_open()) (void)descriptor.release();
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  asio::posix::stream_descriptor descriptor;
  std::uint64_t id;  // tells a socket from a later one with the same descriptor number
  CURL* driver;      // the transfer whose caller's context watches it; null: the I/O context
  int wanted = 0;    // CURL_POLL_IN / CURL_POLL_OUT bits
  bool reading = false;
  bool writing = false;
};

// True when `ex` is an io_context's executor or a strand of one: that context's
// reactor can watch sockets, so the transfers of such a caller are driven on its
// own threads and the response resumes it without a hop through the library's
// I/O thread. Other executors' transfers are driven by the library's I/O thread.
bool drives_sockets(const asio::any_io_executor& ex) {
  using Plain = asio::io_context::executor_type;
  return ex.target<Plain>() != nullptr || ex.target<asio::strand<Plain>>() != nullptr;
}

// The library's I/O executor, with libcurl (and the TLS library under it)
// initialised first: their exit-time cleanup is registered before the I/O thread
// exists, so it runs after that thread has been joined and has freed its own
// per-thread TLS state.
asio::any_io_executor io_executor_after_curl_init() {
  detail::curl_global();
  return tavlo_core::io_executor();
}

std::exception_ptr cancelled() {
  return std::make_exception_ptr(
      boost::system::system_error(asio::error::make_error_code(asio::error::operation_aborted)));
}

}  // namespace

// The multi handle, the sockets, the timer and the transfers are guarded by `mu`.
// A request starts on its caller's thread when `mu` is free at once (else on the
// library's I/O thread): it is on the wire before send() suspends. Its socket's
// readiness is then handled where the caller runs when that is an io_context (see
// drives_sockets), so a quick answer is read and the caller resumed on the
// caller's own thread, as a blocking call would; else on the I/O thread. Timer
// expiries and cancellations are handled on the I/O thread. The easy-handle pool
// has its own mutex.
struct HttpClient::Impl : std::enable_shared_from_this<HttpClient::Impl> {
  explicit Impl(HttpClientOptions opts)
      : options(std::move(opts)), io(io_executor_after_curl_init()), timer(io) {
    if (options.max_connections == 0) throw tavlo_core::ValueError("max_connections must be at least 1");
    tls.ca_file = options.ca_file;
    multi = curl_multi_init();
    if (multi == nullptr) throw tavlo_core::RuntimeError("Failed to create an HTTP client handle");
    const long max = static_cast<long>(options.max_connections);
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, max);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, max);
    // One request per connection at a time, HTTP/2 too: the bound above is the
    // number of requests on the wire, and a socket serves one transfer (and so
    // one caller's context, see Socket) at a time.
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_NOTHING));
  }

  ~Impl() {
    // Closes the kept connections (libcurl reports each removal first).
    if (multi != nullptr) curl_multi_cleanup(multi);
    for (CURL* e : pool) curl_easy_cleanup(e);
  }

  // ---- easy handles (any thread) ----

  CURL* acquire_easy() {
    CURL* e = nullptr;
    {
      std::lock_guard lock(pool_mutex);
      if (!pool.empty()) {
        e = pool.back();
        pool.pop_back();
      }
    }
    if (e == nullptr) e = curl_easy_init();
    if (e == nullptr) throw tavlo_core::RuntimeError("Failed to create an HTTP client handle");
    return e;
  }

  void release_easy(CURL* e) {
    curl_easy_reset(e);
    {
      std::lock_guard lock(pool_mutex);
      if (pool.size() < options.max_connections) {
        pool.push_back(e);
        return;
      }
    }
    curl_easy_cleanup(e);
  }

  void prepare(Transfer& t) {
    CURL* e = acquire_easy();
    t.easy = e;
    t.request.apply(e, tls);
  }

  // ---- transfers ----

  void start(const std::shared_ptr<Transfer>& t) {
    if (t->state != Transfer::State::queued) return;
    running.emplace(t->easy, t);
    starting = true;
    const CURLMcode rc = curl_multi_add_handle(multi, t->easy);
    starting = false;
    if (rc != CURLM_OK) {
      running.erase(t->easy);
      std::exception_ptr error;
      try {
        throw HttpRequestError(std::string("Failed to start the request: ") + curl_multi_strerror(rc) +
                               " (url: " + redact_url(t->request.url()) + ")");
      } catch (...) {
        error = std::current_exception();
      }
      finish(t, std::move(error), {});
      return;
    }
    t->state = Transfer::State::running;
    // Connects (or sends on a kept connection) now rather than one turn later.
    act(CURL_SOCKET_TIMEOUT, 0);
  }

  // The caller cancelled: the transfer leaves the multi handle (libcurl closes its
  // connection when the reply was under way) and the caller gets operation_aborted.
  void abort(const std::shared_ptr<Transfer>& t) {
    if (t->state == Transfer::State::done) return;
    if (t->state == Transfer::State::running) {
      running.erase(t->easy);
      curl_multi_remove_handle(multi, t->easy);
      hand_over_sockets(t->easy);
    }
    finish(t, cancelled(), {});
  }

  void finish(const std::shared_ptr<Transfer>& t, std::exception_ptr error, HttpResponse response) {
    t->state = Transfer::State::done;
    CURL* easy = std::exchange(t->easy, nullptr);
    // Nothing of the caller's context stays in the transfer, which a cancellation
    // on its way to the I/O thread may keep after that context has ended.
    t->driver = asio::any_io_executor();
    // Resume the caller on its own executor. The slot is cleared there, where the
    // caller's cancellation is emitted, never from this thread.
    asio::any_io_executor work = std::move(t->work);
    auto resume = [t, error = std::move(error), response = std::move(response)]() mutable {
      if (t->slot.is_connected()) t->slot.clear();
      asio::any_completion_handler<Signature> handler(std::move(*t->handler));
      t->handler.reset();
      std::move(handler)(std::move(error), std::move(response));
    };
    asio::post(work, std::move(resume));
    release_easy(easy);  // after the caller is on its way
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;  // msg dies with the removal below
      auto it = running.find(easy);
      if (it == running.end()) continue;
      std::shared_ptr<Transfer> t = std::move(it->second);
      running.erase(it);
      curl_multi_remove_handle(multi, easy);
      hand_over_sockets(easy);
      std::exception_ptr error;
      HttpResponse response;
      try {
        response = t->request.finish(easy, code);
      } catch (...) {
        error = std::current_exception();
      }
      finish(t, std::move(error), std::move(response));
    }
  }

  void act(curl_socket_t fd, int events) {
    int still_running = 0;
    curl_multi_socket_action(multi, fd, events, &still_running);
    collect_done();
  }

  // ---- sockets and timer ----

  // `easy` has ended, and its caller's context may end once the caller resumes:
  // no socket may stay watched there. libcurl has removed a finished transfer's
  // sockets by now; one it still keeps (a connection shared by several transfers,
  // which this client does not let libcurl do) is watched from the I/O context.
  void hand_over_sockets(CURL* easy) {
    for (auto it = sockets.begin(); it != sockets.end();) {
      if (it->second->driver != easy) {
        ++it;
        continue;
      }
      const int wanted = it->second->wanted;
      const int fd = it->second->descriptor.release();  // pending waits end as aborted
      try {
        it->second = std::make_unique<Socket>(io, fd, ++next_socket_id, nullptr);
      } catch (...) {
        // Left unwatched: its transfers run into their time-outs.
        it = sockets.erase(it);
        continue;
      }
      Socket& s = *it->second;
      s.wanted = wanted;
      if ((wanted & CURL_POLL_IN) != 0) watch(s, CURL_POLL_IN);
      if ((wanted & CURL_POLL_OUT) != 0) watch(s, CURL_POLL_OUT);
      ++it;
    }
  }

  void watch(Socket& s, int direction) {
    const bool read = direction == CURL_POLL_IN;
    bool& pending = read ? s.reading : s.writing;
    if (pending) return;
    pending = true;
    auto on_ready = [weak = weak_from_this(), fd = s.descriptor.native_handle(), id = s.id,
                     direction](boost::system::error_code ec) {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->mu);
      auto it = self->sockets.find(fd);
      if (it == self->sockets.end() || it->second->id != id) return;  // closed meanwhile
      Socket& s = *it->second;
      (direction == CURL_POLL_IN ? s.reading : s.writing) = false;
      if (ec == asio::error::operation_aborted || (s.wanted & direction) == 0) return;
      int events = direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
      if (ec) events |= CURL_CSELECT_ERR;
      self->act(fd, events);
      // libcurl may have closed the socket, or want it again.
      it = self->sockets.find(fd);
      if (it != self->sockets.end() && it->second->id == id && (it->second->wanted & direction) != 0) {
        self->watch(*it->second, direction);
      }
    };
    s.descriptor.async_wait(read ? asio::posix::stream_descriptor::wait_read
                                 : asio::posix::stream_descriptor::wait_write,
                            std::move(on_ready));
  }

  // libcurl's callbacks run inside libcurl: nothing may be thrown through them.
  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void*) noexcept {
    try {
      static_cast<Impl*>(userp)->socket_changed(easy, fd, what);
      return 0;
    } catch (...) {
      return -1;
    }
  }

  void socket_changed(CURL* easy, curl_socket_t fd, int what) {
    auto it = sockets.find(fd);
    if (what == CURL_POLL_REMOVE) {
      // At once: libcurl may close the descriptor right after this call, and its
      // number may then be taken by another socket.
      if (it != sockets.end()) sockets.erase(it);  // pending waits end as aborted
      return;
    }
    if (it == sockets.end()) {
      asio::any_io_executor ex = io;
      CURL* driver = nullptr;
      if (auto r = running.find(easy); r != running.end() && r->second->driver != io) {
        ex = r->second->driver;
        driver = easy;
      }
      it = sockets.emplace(fd, std::make_unique<Socket>(ex, fd, ++next_socket_id, driver)).first;
    }
    Socket& s = *it->second;
    s.wanted = what;
    if ((what & CURL_POLL_IN) != 0) watch(s, CURL_POLL_IN);
    if ((what & CURL_POLL_OUT) != 0) watch(s, CURL_POLL_OUT);
  }

  static int on_timer(CURLM*, long timeout_ms, void* userp) noexcept {
    try {
      static_cast<Impl*>(userp)->timer_changed(timeout_ms);
      return 0;
    } catch (...) {
      return -1;
    }
  }

  // libcurl keeps one deadline at a time, each call replacing the last. Most calls
  // move it later (a new request's time-out), so the timer is set again only for
  // a deadline earlier than the one it waits for; a wait that ends before the
  // deadline waits again, one that finds none does nothing.
  void timer_changed(long timeout_ms) {
    if (timeout_ms < 0) {
      deadline.reset();
      return;
    }
    if (timeout_ms == 0) {
      deadline.reset();
      if (starting) return;  // start() acts right after adding the transfer
      // Not from inside this callback: libcurl forbids re-entering it.
      asio::post(io, [weak = weak_from_this()] {
        if (auto self = weak.lock()) {
          std::lock_guard lock(self->mu);
          self->act(CURL_SOCKET_TIMEOUT, 0);
        }
      });
      return;
    }
    deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    if (!armed || *deadline < armed_for) arm(*deadline);
  }

  void arm(Clock::time_point at) {
    armed = true;
    armed_for = at;
    const std::uint64_t generation = ++timer_generation;
    timer.expires_at(at);  // an earlier wait ends as aborted
    timer.async_wait([weak = weak_from_this(), generation](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lock(self->mu);
      if (generation != self->timer_generation) return;  // set again meanwhile
      self->armed = false;
      if (!self->deadline) return;
      if (Clock::now() < *self->deadline) {
        self->arm(*self->deadline);
        return;
      }
      self->deadline.reset();
      self->act(CURL_SOCKET_TIMEOUT, 0);
    });
  }

  HttpClientOptions options;
  detail::TlsSettings tls;
  asio::any_io_executor io;
  CURLM* multi = nullptr;
  asio::steady_timer timer;
  std::optional<Clock::time_point> deadline;  // libcurl's, if any
  bool armed = false;                         // the timer waits, for `armed_for`
  Clock::time_point armed_for{};
  std::uint64_t timer_generation = 0;         // tells the current wait from ended ones
  std::unordered_map<curl_socket_t, std::unique_ptr<Socket>> sockets;
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running;
  std::uint64_t next_socket_id = 0;
  bool starting = false;  // inside start()'s curl_multi_add_handle
  std::mutex mu;
  std::mutex pool_mutex;
  std::vector<CURL*> pool;  // reset easy handles, reused by later requests
};

HttpClient::HttpClient(HttpClientOptions options) {
  // The state lives and dies on the I/O thread: the last owner (this client or a
  // request in flight) hands it there to be destroyed, or destroys it at once when
  // it lets go on that thread (a handler of the I/O thread that held the state while
  // the client went away, say). Never posted from the I/O thread to itself: the
  // thread may have been told to stop meanwhile (at exit), and what it queues then
  // would never run, leaving the handles and connections open.
  auto* impl = new Impl(std::move(options));
  impl_ = std::shared_ptr<Impl>(impl, [](Impl* p) {
    const asio::any_io_executor io = p->io;
    asio::dispatch(io, [p] { delete p; });
  });
}

HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const noexcept { return impl_->options; }

tavlo_core::Task<HttpResponse> HttpClient::send(HttpRequest request) {
  std::shared_ptr<Impl> impl = impl_;
  auto t = std::make_shared<Transfer>(std::move(request), impl->options.default_headers);
  impl->prepare(*t);

  auto initiation = [impl, t](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    const asio::any_io_executor caller = asio::get_associated_executor(handler, impl->io);
    t->work = asio::prefer(caller, asio::execution::outstanding_work.tracked);
    t->driver = drives_sockets(caller) ? caller : impl->io;
    t->handler.emplace(std::move(handler));
    t->slot = slot;
    if (slot.is_connected()) {
      // Runs where the caller is cancelled: only hands the abort to the I/O thread.
      slot.assign([weak_impl = std::weak_ptr<Impl>(impl), weak_t = std::weak_ptr<Transfer>(t),
                   io = impl->io](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        asio::post(io, [weak_impl, weak_t] {
          auto self = weak_impl.lock();
          auto transfer = weak_t.lock();
          if (!self || !transfer) return;
          std::lock_guard lock(self->mu);
          self->abort(transfer);
        });
      });
    }
    // Last: once started, the transfer may complete and resume the caller at any
    // time, so nothing of the caller's is touched after this.
    if (std::unique_lock lock(impl->mu, std::try_to_lock); lock.owns_lock()) {
      impl->start(t);
    } else {
      asio::post(impl->io, [impl, t] {
        std::lock_guard lock(impl->mu);
        impl->start(t);
      });
    }
  };
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), Signature>(std::move(initiation),
                                                                                   asio::use_awaitable);
}

}  // namespace tavlo_datastore::net
