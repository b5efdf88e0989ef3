// The HTTP stack against its peer, a bare libcurl round trip, in the same run and
// against the same local server (a small Asio HTTP/1.1 server in this program):
//
//   BM_IoThreadHop           the hop to the library's I/O thread and back, alone
//   BM_CurlEasyPerform       curl_easy_perform on one reused handle (the peer)
//   BM_HttpSession           the blocking session of the synchronous clients
//   BM_HttpClient            the asynchronous client, awaited from a coroutine
//   BM_HttpClient64          64 requests in flight at once from one caller thread
//   BM_Paired/<us>           bare, asynchronous and blocking requests alternately,
//                            with <us> microseconds of service time in the server
//
// Wall-clock times. The callers here run on io_contexts, so their requests are
// driven on their own threads; BM_IoThreadHop is what a caller on another kind
// of executor adds (its requests are driven by the library's I/O thread).
// BM_Paired reports the median per-request ratios to the bare round trip as
// async_overhead_pct and session_overhead_pct: alternating the paths request by
// request lets the load of a shared machine fall on all of them alike, which
// separate benchmarks a few seconds apart do not. BM_HttpClient64 reports
// `threads_added`: threads the process gained while the 64 requests were in
// flight (0: no thread per request).

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/net/http.hpp"
#include "tavlo_datastore/net/http_client_internal.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using tavlo_datastore::net::HttpClient;
using tavlo_datastore::net::HttpClientOptions;
using tavlo_datastore::net::HttpRequest;
using tavlo_datastore::net::HttpResponse;
using tavlo_datastore::net::HttpSession;

constexpr const char* kBody = R"({"data": {"value": "benchmark"}})";

// Answers every request with the same small JSON document, keeping connections
// alive. One thread.
class LocalServer {
 public:
  LocalServer() : acceptor_(ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    acceptor_.listen(512);
    asio::co_spawn(ctx_, accept(), asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~LocalServer() {
    ctx_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/v1/x"; }

 private:
  asio::awaitable<void> accept() {
    while (true) {
      tcp::socket socket = co_await acceptor_.async_accept(asio::use_awaitable);
      socket.set_option(tcp::no_delay(true));
      asio::co_spawn(ctx_, serve(std::move(socket)), asio::detached);
    }
  }

  static asio::awaitable<void> serve(tcp::socket socket) {
    const std::string body = kBody;
    const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
    std::string buffer;
    try {
      while (true) {
        const std::size_t head = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), "\r\n\r\n",
                                                                 asio::use_awaitable);
        // "?delay_us=N" in the target: the answer takes N microseconds of service time.
        if (const auto d = buffer.find("delay_us="); d != std::string::npos && d < head) {
          asio::steady_timer timer(socket.get_executor(), std::chrono::microseconds(std::stol(buffer.substr(d + 9))));
          co_await timer.async_wait(asio::use_awaitable);
        }
        std::size_t length = 0;
        const auto at = buffer.find("Content-Length: ");
        if (at != std::string::npos && at < head) length = std::stoul(buffer.substr(at + 16));
        if (buffer.size() < head + length) {
          co_await asio::async_read(socket, asio::dynamic_buffer(buffer),
                                    asio::transfer_exactly(head + length - buffer.size()), asio::use_awaitable);
        }
        buffer.erase(0, head + length);
        co_await asio::async_write(socket, asio::buffer(response), asio::use_awaitable);
      }
    } catch (const std::exception&) {
      // The client closed the connection.
    }
  }

  asio::io_context ctx_{1};
  tcp::acceptor acceptor_;
  std::thread thread_;
};

LocalServer& server() {
  static LocalServer s;
  return s;
}

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

size_t append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void BM_CurlEasyPerform(benchmark::State& state) {
  const std::string url = server().url();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(body.data());
  }
  curl_easy_cleanup(h);
  state.SetItemsProcessed(state.iterations());
}

void BM_HttpSession(benchmark::State& state) {
  const std::string url = server().url();
  HttpSession session;
  session.set_default_header("X-Vault-Token", "benchmark-token");
  for (auto _ : state) {
    HttpResponse r = session.request(HttpRequest{.url = url});
    if (r.status_code != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r.text.data());
  }
  state.SetItemsProcessed(state.iterations());
}

tavlo_core::Task<void> sequential(benchmark::State& state, HttpClient& client, std::string url) {
  for (auto _ : state) {
    HttpRequest request{.url = url};
    HttpResponse r = co_await client.send(std::move(request));
    if (r.status_code != 200) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(r.text.data());
  }
}

void BM_HttpClient(benchmark::State& state) {
  HttpClientOptions options;
  options.default_headers = {{"X-Vault-Token", "benchmark-token"}};
  HttpClient client(options);
  asio::io_context ctx(1);  // the caller's own context, on this thread
  asio::co_spawn(ctx, sequential(state, client, server().url()), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
  state.SetItemsProcessed(state.iterations());
}

// Lets the requests started before it get under way, then counts the threads.
tavlo_core::Task<HttpResponse> sample_threads(std::size_t before, std::size_t* added) {
  for (int i = 0; i < 4; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  const std::size_t now = thread_count();
  *added = std::max(*added, now > before ? now - before : 0);
  co_return HttpResponse();
}

// The paths compared request by request, alternately, so that the load of a shared
// machine falls on both alike: per iteration one bare libcurl round trip, one
// request of the asynchronous client and one of the blocking session. Reports
// the median of the per-pair ratios as overheads in percent, and the median
// times. The argument is the server's service time in microseconds.
tavlo_core::Task<void> paired(benchmark::State& state, HttpClient& client, HttpSession& session, CURL* bare,
                              std::string url) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> bare_ns, async_ns, session_ns;
  std::string body;
  curl_easy_setopt(bare, CURLOPT_URL, url.c_str());
  curl_easy_setopt(bare, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(bare, CURLOPT_WRITEFUNCTION, &append);
  curl_easy_setopt(bare, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    auto t0 = Clock::now();
    body.clear();
    if (curl_easy_perform(bare) != CURLE_OK) state.SkipWithError("request failed");
    auto t1 = Clock::now();
    HttpRequest request{.url = url};
    HttpResponse r = co_await client.send(std::move(request));
    auto t2 = Clock::now();
    HttpResponse b = session.request(HttpRequest{.url = url});
    auto t3 = Clock::now();
    if (r.status_code != 200 || b.status_code != 200) state.SkipWithError("request failed");
    bare_ns.push_back(std::chrono::duration<double, std::nano>(t1 - t0).count());
    async_ns.push_back(std::chrono::duration<double, std::nano>(t2 - t1).count());
    session_ns.push_back(std::chrono::duration<double, std::nano>(t3 - t2).count());
  }
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  std::vector<double> async_ratio, session_ratio;
  for (std::size_t i = 0; i < bare_ns.size(); ++i) {
    async_ratio.push_back(async_ns[i] / bare_ns[i]);
    session_ratio.push_back(session_ns[i] / bare_ns[i]);
  }
  state.counters["bare_us"] = median(bare_ns) / 1000;
  state.counters["async_us"] = median(async_ns) / 1000;
  state.counters["session_us"] = median(session_ns) / 1000;
  state.counters["async_overhead_pct"] = (median(async_ratio) - 1) * 100;
  state.counters["session_overhead_pct"] = (median(session_ratio) - 1) * 100;
}

void BM_Paired(benchmark::State& state) {
  const std::string url = server().url() + "?delay_us=" + std::to_string(state.range(0));
  HttpClientOptions options;
  options.default_headers = {{"X-Vault-Token", "benchmark-token"}};
  HttpClient client(options);
  HttpSession session;
  session.set_default_header("X-Vault-Token", "benchmark-token");
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* bare = curl_easy_init();
  asio::io_context ctx(1);
  asio::co_spawn(ctx, paired(state, client, session, bare, url), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
  curl_easy_cleanup(bare);
}

tavlo_core::Task<void> batches(benchmark::State& state, HttpClient& client, std::string url, std::size_t* added) {
  const std::size_t before = thread_count();
  for (auto _ : state) {
    std::vector<tavlo_core::Task<HttpResponse>> tasks;
    tasks.reserve(64);
    for (int i = 0; i < 64; ++i) {
      HttpRequest request{.url = url};
      tasks.push_back(client.send(std::move(request)));
    }
    tasks.push_back(sample_threads(before, added));  // while the 64 are in flight
    auto outcomes = co_await tavlo_core::gather(std::move(tasks));
    outcomes.pop_back();
    for (auto& o : outcomes) {
      if (!o.has_value() || o.value().status_code != 200) state.SkipWithError("request failed");
    }
  }
}

void BM_HttpClient64(benchmark::State& state) {
  HttpClientOptions options;
  options.max_connections = 64;
  HttpClient client(options);
  HttpRequest warm_up{.url = server().url()};
  (void)tavlo_core::syncify(client.send(std::move(warm_up)));  // starts the library's I/O thread
  std::size_t added = 0;
  asio::io_context ctx(1);  // one caller thread for all 64
  asio::co_spawn(ctx, batches(state, client, server().url(), &added), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
  state.SetItemsProcessed(state.iterations() * 64);
  state.counters["threads_added"] = static_cast<double>(added);
}

// The hop to the library's I/O thread and back to the caller's, with nothing done
// there: what a request adds when its caller is not on an io_context.
tavlo_core::Task<void> nothing() { co_return; }

tavlo_core::Task<void> hops(benchmark::State& state) {
  for (auto _ : state) co_await tavlo_core::run_on(tavlo_core::io_executor(), nothing());
}

void BM_IoThreadHop(benchmark::State& state) {
  asio::io_context ctx(1);
  asio::co_spawn(ctx, hops(state), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
}

BENCHMARK(BM_IoThreadHop)->UseRealTime();
BENCHMARK(BM_CurlEasyPerform)->UseRealTime();
BENCHMARK(BM_HttpSession)->UseRealTime();
BENCHMARK(BM_HttpClient)->UseRealTime();
BENCHMARK(BM_HttpClient64)->UseRealTime();
BENCHMARK(BM_Paired)->Arg(0)->Arg(200)->Arg(1000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
