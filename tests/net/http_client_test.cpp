// The HTTP stack against the recording stand-in server: request shapes, responses,
// the one mapping of failures (the blocking session and the asynchronous client
// run the same table), connection reuse and bounds, large bodies, and TLS with
// host verification against a local TLS server.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/system/system_error.hpp>

#include "net/net_test_util.hpp"
#include "support/python_runner.hpp"
#include "support/recording_server.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/net/http.hpp"
#include "tavlo_datastore/net/http_client_internal.hpp"

namespace {

namespace asio = boost::asio;
using namespace tavlo_datastore::net;
using tavlo_test::CannedResponse;
using tavlo_test::RecordedRequest;
using tavlo_test::RecordingServer;

// The same tests run through the blocking session and the asynchronous client.
class HttpPaths : public ::testing::TestWithParam<bool> {
 protected:
  bool async() const { return GetParam(); }

  void use_defaults(const HttpHeaders& defaults) {
    if (async()) {
      HttpClientOptions options;
      options.default_headers = defaults;
      client_ = std::make_unique<HttpClient>(options);
    } else {
      session_ = std::make_unique<HttpSession>();
      for (const auto& [n, v] : defaults) session_->set_default_header(n, v);
    }
  }

  HttpResponse send(HttpRequest request) {
    if (!client_ && !session_) use_defaults({});
    if (async()) return tavlo_test::send_sync(*client_, std::move(request));
    return session_->request(request);
  }

  std::unique_ptr<HttpSession> session_;
  std::unique_ptr<HttpClient> client_;
};

INSTANTIATE_TEST_SUITE_P(BlockingAndAsync, HttpPaths, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "async" : "blocking"; });

TEST_P(HttpPaths, RequestShapes) {
  RecordingServer server;
  use_defaults({{"X-Token", "default-token"}, {"Accept", "application/json"}});
  struct Case {
    std::string name;
    HttpRequest request;
    std::string method;
    std::string target;
    std::string body;
    std::optional<std::string> content_type;  // nullopt: no Content-Type header
    std::string token;
  };
  const std::string base = server.url();
  const std::vector<Case> cases = {
      {"GET with parameters, encoded and in order",
       HttpRequest{.url = base + "/a/b", .params = {{"q", "x y&z"}, {"n", "1/2"}}},
       "GET", "/a/b?q=x%20y%26z&n=1%2F2", "", std::nullopt, "default-token"},
      {"parameters after an existing query",
       HttpRequest{.url = base + "/a?x=1", .params = {{"y", "2"}}}, "GET", "/a?x=1&y=2", "", std::nullopt,
       "default-token"},
      {"a request header replaces the default of that name, whatever its case",
       HttpRequest{.url = base + "/h", .headers = {{"x-token", "own"}}}, "GET", "/h", "", std::nullopt, "own"},
      {"JSON body",
       HttpRequest{.method = "POST", .url = base + "/j", .json = boost::json::parse(R"({"k": [1, "v"]})")},
       "POST", "/j", R"({"k":[1,"v"]})", "application/json", "default-token"},
      {"JSON body with its own content type",
       HttpRequest{.method = "PATCH",
                   .url = base + "/p",
                   .headers = {{"Content-Type", "application/merge-patch+json"}},
                   .json = boost::json::parse(R"({"a": null})")},
       "PATCH", "/p", R"({"a":null})", "application/merge-patch+json", "default-token"},
      {"raw body", HttpRequest{.method = "PUT", .url = base + "/r", .headers = {{"Content-Type", "application/x-ndjson"}},
                               .body = std::string("{}\n{}\n")},
       "PUT", "/r", "{}\n{}\n", "application/x-ndjson", "default-token"},
      {"empty body, no content type",
       HttpRequest{.method = "POST", .url = base + "/e", .empty_body = true}, "POST", "/e", "", std::nullopt,
       "default-token"},
      {"any method", HttpRequest{.method = "LIST", .url = base + "/l"}, "LIST", "/l", "", std::nullopt,
       "default-token"},
  };
  for (const auto& c : cases) send(c.request);
  const auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto& r = recorded[i];
    EXPECT_EQ(r.method, c.method) << c.name;
    EXPECT_EQ(r.target, c.target) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
    EXPECT_EQ(r.header("X-Token"), c.token) << c.name;
    EXPECT_EQ(r.header("Accept"), "application/json") << c.name;
    EXPECT_FALSE(r.has_header("Expect")) << c.name;
    if (c.content_type) {
      EXPECT_EQ(r.header("Content-Type"), *c.content_type) << c.name;
    } else {
      EXPECT_FALSE(r.has_header("Content-Type")) << c.name;
    }
    if (c.request.empty_body) {
      EXPECT_EQ(r.header("Content-Length"), "0") << c.name;
    }
  }
}

TEST_P(HttpPaths, ResponsesOfEveryStatusAreReturnedAndReadable) {
  RecordingServer server([](const RecordedRequest& r) {
    if (r.target == "/missing") return CannedResponse{.status = 404, .reason = "Not Found", .body = R"({"errors": []})"};
    return CannedResponse{.status = 201,
                          .reason = "Created",
                          .body = R"({"id": 7})",
                          .headers = {{"X-Request-Id", "abc"}, {"Content-Type", "application/json; charset=utf-8"}}};
  });
  HttpResponse created = send(HttpRequest{.method = "POST", .url = server.url() + "/things", .empty_body = true});
  EXPECT_EQ(created.status_code, 201);
  EXPECT_EQ(created.reason, "Created");
  EXPECT_EQ(created.header("x-request-id"), "abc");
  EXPECT_EQ(created.json(), boost::json::parse(R"({"id": 7})"));
  EXPECT_NO_THROW(created.raise_for_status());

  HttpResponse missing = send(HttpRequest{.url = server.url() + "/missing"});
  EXPECT_EQ(missing.status_code, 404);
  EXPECT_EQ(missing.text, R"({"errors": []})");
  try {
    missing.raise_for_status();
    FAIL() << "no status error";
  } catch (const HttpStatusError& e) {
    EXPECT_STREQ(e.what(), ("404 Client Error: Not Found for url: " + server.url() + "/missing").c_str());
    ASSERT_NE(e.response(), nullptr);
    EXPECT_EQ(e.response()->status_code, 404);
  }
}

// One mapping of failures for both paths: the class, and the generic kinds it is.
TEST_P(HttpPaths, FailuresMapOntoOneErrorFamily) {
  RecordingServer server([](const RecordedRequest& r) {
    if (r.target == "/slow") return CannedResponse{.delay = std::chrono::seconds(5)};
    if (r.target == "/drop") return CannedResponse{.drop = true};
    if (r.target == "/moved") {
      return CannedResponse{.status = 301, .reason = "Moved Permanently", .body = "",
                            .headers = {{"Location", "http://elsewhere.example/x"}}};
    }
    return CannedResponse{};
  });
  std::string refused_url;
  {
    RecordingServer gone;
    refused_url = gone.url() + "/x";
  }
  struct Case {
    std::string name;
    HttpRequest request;
    std::string type;
    bool timeout = false;
    bool connection = false;
    bool reached_server = true;
  };
  const std::string base = server.url();
  const std::vector<Case> cases = {
      {"refused", HttpRequest{.url = refused_url}, "HttpConnectionError", false, true, false},
      {"closed without an answer", HttpRequest{.url = base + "/drop"}, "HttpConnectionError", false, true},
      {"time-out", HttpRequest{.url = base + "/slow", .timeout = std::chrono::milliseconds(200)}, "HttpTimeoutError",
       true, false},
      {"redirect, not followed", HttpRequest{.url = base + "/moved"}, "HttpRedirectError"},
      {"scheme other than http and https", HttpRequest{.url = "ftp://127.0.0.1/x"}, "HttpInvalidUrlError", false,
       false, false},
      {"malformed URL", HttpRequest{.url = "http://"}, "HttpInvalidUrlError", false, false, false},
      {"line break in a header value",
       HttpRequest{.url = base + "/x", .headers = {{"X-Token", "secret-value\r\nX-Admin: 1"}}},
       "HttpInvalidHeaderError", false, false, false},
      {"colon in a header name", HttpRequest{.url = base + "/x", .headers = {{"X-A: b", "v"}}},
       "HttpInvalidHeaderError", false, false, false},
  };
  for (const auto& c : cases) {
    const std::size_t before = server.requests().size();
    const std::exception_ptr error = tavlo_test::error_of([&] { send(c.request); });
    ASSERT_TRUE(error) << c.name;
    try {
      std::rethrow_exception(error);
    } catch (const HttpRequestError& e) {
      EXPECT_EQ(e.type_name(), c.type) << c.name << ": " << e.what();
      EXPECT_EQ(dynamic_cast<const tavlo_core::TimeoutError*>(&e) != nullptr, c.timeout) << c.name;
      EXPECT_EQ(dynamic_cast<const tavlo_core::ConnectionError*>(&e) != nullptr, c.connection) << c.name;
      EXPECT_EQ(std::string(e.what()).find("secret-value"), std::string::npos) << c.name;
      if (c.type == "HttpRedirectError") {
        ASSERT_NE(e.response(), nullptr);
        EXPECT_EQ(e.response()->status_code, 301);
        EXPECT_NE(std::string(e.what()).find("location: http://elsewhere.example/x"), std::string::npos);
      }
    }
    // Each kind is caught once by the handlers of the generic kinds.
    EXPECT_THROW(std::rethrow_exception(error), tavlo_core::OSError) << c.name;
    EXPECT_THROW(std::rethrow_exception(error), std::exception) << c.name;
    EXPECT_EQ(server.requests().size() > before, c.reached_server) << c.name;
  }
  EXPECT_EQ(server.requests().size(), 3u);  // drop, slow and moved; the redirect is not followed
}

TEST_P(HttpPaths, CredentialsOfTheUrlStayOutOfMessages) {
  RecordingServer server([](const RecordedRequest&) { return CannedResponse{.status = 500, .reason = "Oops"}; });
  const std::string authority = "127.0.0.1:" + std::to_string(server.port());
  const HttpResponse r = send(HttpRequest{.url = "http://user:s3cret@" + authority + "/x"});
  EXPECT_EQ(server.requests().at(0).header("Authorization").empty(), false);  // sent, as asked
  const auto status = tavlo_test::error_of([&] { r.raise_for_status(); });
  ASSERT_TRUE(status);
  try {
    std::rethrow_exception(status);
  } catch (const HttpStatusError& e) {
    EXPECT_STREQ(e.what(), ("500 Server Error: Oops for url: http://" + authority + "/x").c_str());
  }
  std::string refused;
  {
    RecordingServer gone;
    refused = "http://user:s3cret@127.0.0.1:" + std::to_string(gone.port()) + "/x";
  }
  try {
    send(HttpRequest{.url = refused});
    FAIL() << "no connection error";
  } catch (const HttpConnectionError& e) {
    EXPECT_EQ(std::string(e.what()).find("s3cret"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("(url: http://127.0.0.1:"), std::string::npos) << e.what();
  }
}

TEST(RedactUrl, DropsOnlyTheUserInformation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://user:pw@host:9200/a?b=c", "https://host:9200/a?b=c"},
      {"http://user@host", "http://host"},
      {"http://host/path@x", "http://host/path@x"},
      {"http://host/?q=a@b", "http://host/?q=a@b"},
      {"http://a:b@c@host/x", "http://host/x"},
      {"no scheme@host/x", "host/x"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(redact_url(in), out) << in;
}

TEST_P(HttpPaths, ConnectionsAreKeptAliveAndReused) {
  RecordingServer server;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(send(HttpRequest{.method = "POST", .url = server.url() + "/x", .json = boost::json::value(i)}).status_code,
              200);
  }
  EXPECT_EQ(server.connections(), 1u);
}

TEST_P(HttpPaths, LargeBodiesBothWays) {
  std::string big(3 * 1024 * 1024 + 17, 'x');
  for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  RecordingServer server([&](const RecordedRequest& r) { return CannedResponse{.body = r.body + big}; });
  const HttpResponse r = send(HttpRequest{.method = "PUT", .url = server.url() + "/big", .body = big});
  EXPECT_EQ(r.text.size(), 2 * big.size());
  EXPECT_TRUE(r.text == big + big);
}

// ---- asynchronous client only ---------------------------------------------------------

TEST(HttpClientAsync, ConnectionsAreBoundedPerClient) {
  RecordingServer server([](const RecordedRequest&) { return CannedResponse{.delay = std::chrono::milliseconds(50)}; });
  HttpClientOptions options;
  options.max_connections = 2;
  HttpClient client(options);
  auto burst = [&]() -> tavlo_core::Task<std::vector<long>> {
    std::vector<tavlo_core::Task<HttpResponse>> tasks;
    for (int i = 0; i < 8; ++i) {
      HttpRequest request{.url = server.url() + "/" + std::to_string(i)};
      tasks.push_back(client.send(std::move(request)));
    }
    auto outcomes = co_await tavlo_core::gather(std::move(tasks));
    std::vector<long> statuses;
    for (auto& o : outcomes) statuses.push_back(o.value().status_code);
    co_return statuses;
  };
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(tavlo_core::syncify(burst()), std::vector<long>(8, 200));
  }
  EXPECT_LE(server.peak_pending(), 2u);
  EXPECT_LE(server.connections(), 2u);  // the second round reused them
  EXPECT_THROW(HttpClient(HttpClientOptions{.max_connections = 0}), tavlo_core::ValueError);
}

struct Noted {
  std::optional<long> status;
  bool resumed_there = false;
  std::exception_ptr error;
};

tavlo_core::Task<void> request_and_note(HttpClient* client, std::string url, std::function<bool()> resumed_there,
                                        Noted* out) {
  HttpRequest request{.url = std::move(url)};
  const HttpResponse r = co_await client->send(std::move(request));
  out->status = r.status_code;
  out->resumed_there = resumed_there();
}

// Whatever runs the caller: its own io_context (which then watches the request's
// connection itself), a strand of an io_context run by several threads, or a
// thread pool (whose requests the library's I/O thread drives).
TEST(HttpClientAsync, ResumesOnTheCallersOwnExecutor) {
  RecordingServer server;
  HttpClient client;
  auto spawn = [&](asio::any_io_executor ex, std::function<bool()> resumed_there, Noted& out) {
    asio::co_spawn(ex, request_and_note(&client, server.url() + "/x", std::move(resumed_there), &out),
                   [&out](std::exception_ptr e) { out.error = e; });
  };
  Noted own, stranded, pooled;
  {
    asio::io_context ctx;
    spawn(ctx.get_executor(), [&] { return ctx.get_executor().running_in_this_thread(); }, own);
    ctx.run();  // returns only once the request is done: it counts as the context's work
  }
  {
    asio::io_context ctx(2);
    auto strand = asio::make_strand(ctx);
    spawn(strand, [strand] { return strand.running_in_this_thread(); }, stranded);
    std::thread second([&] { ctx.run(); });
    ctx.run();
    second.join();
  }
  {
    asio::thread_pool pool(2);
    spawn(pool.get_executor(), [&] { return pool.get_executor().running_in_this_thread(); }, pooled);
    pool.join();  // once the request is done
  }
  for (const auto& [name, noted] : {std::pair<const char*, Noted*>{"own io_context", &own},
                                    {"strand", &stranded}, {"thread pool", &pooled}}) {
    EXPECT_FALSE(noted->error) << name;
    EXPECT_EQ(noted->status, 200) << name;
    EXPECT_TRUE(noted->resumed_there) << name;
  }
}

// A caller on an io_context is answered while the library's I/O thread is busy:
// its requests (a first one, which connects, and one on the kept connection) are
// driven on the caller's own thread. The I/O thread is held by a handler that
// lets go when the test is done with it (or after a while, should it be needed).
TEST(HttpClientAsync, AnIoContextCallerIsServedOnItsOwnThread) {
  RecordingServer server;
  HttpClient client;
  std::promise<void> entered;
  std::promise<void> release;
  std::atomic<bool> io_busy{true};
  asio::post(tavlo_core::io_executor(), [&, released = release.get_future()] {
    entered.set_value();
    released.wait_for(std::chrono::seconds(20));
    io_busy = false;
  });
  entered.get_future().wait();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(tavlo_test::send_sync(client, HttpRequest{.url = server.url() + "/x"}).status_code, 200);
    EXPECT_TRUE(io_busy) << "request " << i << " waited for the library's I/O thread";
  }
  release.set_value();
  EXPECT_EQ(server.connections(), 1u);
}

TEST(HttpClientAsync, RequestsInFlightOutliveTheClient) {
  RecordingServer server([](const RecordedRequest&) { return CannedResponse{.delay = std::chrono::milliseconds(100)}; });
  auto client = std::make_unique<HttpClient>();
  asio::io_context ctx;
  std::optional<long> status;
  HttpRequest request{.url = server.url() + "/x"};
  asio::co_spawn(ctx, client->send(std::move(request)), [&](std::exception_ptr e, HttpResponse r) {
    EXPECT_FALSE(e);
    status = r.status_code;
  });
  ctx.poll();  // the request is under way
  client.reset();
  ctx.run();
  EXPECT_EQ(status, 200);
}

// ---- TLS --------------------------------------------------------------------------------

// A local HTTPS server (Python's http.server behind ssl) with a certificate made for
// "localhost" only, which is also the one authority the client is told to trust.
class TlsServer {
 public:
  TlsServer() {
    const auto cert = dir_.path() / "cert.pem";
    const auto key = dir_.path() / "key.pem";
    const std::string make_cert = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost"
                                  " -addext subjectAltName=DNS:localhost -keyout " +
                                  tavlo_test::shell_quote(key.string()) + " -out " +
                                  tavlo_test::shell_quote(cert.string()) + " >/dev/null 2>&1";
    if (std::system(make_cert.c_str()) != 0) return;
    cert_ = cert.string();
    const std::string script = R"(
import http.server, ssl, sys
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "6")
        self.end_headers()
        self.wfile.write(b"secure")
    def log_message(self, *args):
        pass
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
)";
    tavlo_test::write_file(dir_.path() / "server.py", script);
    const std::string command = "python3 " + tavlo_test::shell_quote((dir_.path() / "server.py").string()) + " " +
                                tavlo_test::shell_quote(cert_) + " " + tavlo_test::shell_quote(key.string()) +
                                " & echo $! ; wait";
    pipe_ = ::popen(command.c_str(), "r");
    if (pipe_ == nullptr) return;
    int pid = 0;
    if (std::fscanf(pipe_, "%d %d", &pid, &port_) != 2) port_ = 0;
    pid_ = pid;
  }
  ~TlsServer() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (pipe_ != nullptr) ::pclose(pipe_);
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  bool running() const { return port_ > 0; }
  int port() const { return port_; }
  const std::string& cert() const { return cert_; }

 private:
  tavlo_test::TempDir dir_;
  std::string cert_;
  FILE* pipe_ = nullptr;
  pid_t pid_ = 0;
  int port_ = 0;
};

TEST(HttpClientTls, VerifiesTheCertificateAndTheHostName) {
  if (!tavlo_test::python3_available() || std::system("openssl version >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "python3 and openssl are needed for the local TLS server";
  }
  TlsServer server;
  ASSERT_TRUE(server.running());
  const std::string port = std::to_string(server.port());
  HttpClientOptions trusting;
  trusting.ca_file = server.cert();
  HttpClient client(trusting);
  const HttpResponse ok = tavlo_test::send_sync(client, HttpRequest{.url = "https://localhost:" + port + "/x"});
  EXPECT_EQ(ok.status_code, 200);
  EXPECT_EQ(ok.text, "secure");

  // The certificate names "localhost", not 127.0.0.1.
  EXPECT_THROW(tavlo_test::send_sync(client, HttpRequest{.url = "https://127.0.0.1:" + port + "/x"}),
               tavlo_core::ConnectionError);
  // An authority the client was not told to trust.
  HttpClient plain;
  EXPECT_THROW(tavlo_test::send_sync(plain, HttpRequest{.url = "https://localhost:" + port + "/x"}),
               HttpConnectionError);
  HttpSession session;
  EXPECT_THROW(session.request(HttpRequest{.url = "https://localhost:" + port + "/x"}), HttpConnectionError);
}

}  // namespace
