#pragma once
// The asynchronous HTTP client of the back ends: libcurl's multi interface, so a
// request in flight holds no thread. A request is driven where its caller runs
// when that is an io_context (or a strand of one): that context watches the
// request's connection and the answer resumes the caller without a hop through
// another thread. Other callers' requests, and the time-outs of all, are driven
// by the library's I/O context (tavlo_core::io_executor()).
//
// - Connections are kept alive and reused per client, at most `max_connections`
//   at once, one request on a connection at a time (HTTP/2 too); further requests
//   wait inside the client for a free connection (their time-out runs meanwhile).
// - TLS always verifies the server's certificate and host name.
// - Each request is bounded by HttpRequest::timeout; running out raises
//   HttpTimeoutError (a tavlo_core::TimeoutError).
// - Cancelling the awaiting coroutine (an Asio cancellation signal, `||` of the
//   awaitable operators) aborts the transfer, closes its connection if the reply
//   was under way, and throws operation_aborted, never a library error.
// - Failures are those of the blocking session (net/http.hpp), mapped the same way.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/net/http.hpp"

namespace tavlo_datastore::net {

struct HttpClientOptions {
  // Largest number of connections open at once (to all hosts together); also the
  // number kept open for reuse.
  std::size_t max_connections = 16;
  // PEM bundle of the authorities to trust instead of the system's.
  std::optional<std::string> ca_file{};
  // Headers sent with every request (a request's own header of the same name wins).
  HttpHeaders default_headers{};
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions options = {});
  // Requests still in flight finish normally: they keep the client's state alive.
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and gives the response whatever its status, except a
  // redirect (HttpRedirectError; redirects are not followed). The awaiting
  // coroutine resumes on its own executor. A header that could smuggle another
  // header or request raises HttpInvalidHeaderError before anything is sent.
  tavlo_core::Task<HttpResponse> send(HttpRequest request);

  const HttpClientOptions& options() const noexcept;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavlo_datastore::net
