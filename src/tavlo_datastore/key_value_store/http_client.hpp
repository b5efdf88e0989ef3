#pragma once
// The blocking HTTP client of the OpenBao clients (the key-value store here and
// the transit key management service): a session with default headers that keeps
// its connection open between requests, JSON request bodies, per-request
// time-outs, any method (LIST and PATCH included), and a status test that turns
// statuses 400 to 599 into errors.
//
// Errors form one family under HttpRequestError (an OSError): a status error
// carries the response; connection failures, time-outs and unusable URLs do not.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "tavlo_core/exceptions.hpp"

namespace tavlo_datastore::key_value_store {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  long status_code = 0;
  std::string reason{};   // reason phrase of the status line
  std::string url{};      // the URL that was requested
  HttpHeaders headers{};
  std::string text{};     // the body

  // Throws HttpStatusError ("404 Client Error: Not Found for url: ...") for a
  // status from 400 to 599.
  void raise_for_status() const;
  // The body read with Python's json.loads (tavlo_core::ValueError when it is not
  // JSON).
  boost::json::value json() const;
};

// Any failure of a request. `type_name()` names the concrete class.
class HttpRequestError : public tavlo_core::OSError {
 public:
  explicit HttpRequestError(const std::string& message, std::shared_ptr<const HttpResponse> response = nullptr)
      : tavlo_core::OSError(message), response_(std::move(response)) {}

  // The server's response, when the failure carries one (status errors).
  const HttpResponse* response() const noexcept { return response_.get(); }
  virtual std::string_view type_name() const noexcept { return "HttpRequestError"; }

 private:
  std::shared_ptr<const HttpResponse> response_;
};

// The server answered with a status from 400 to 599.
class HttpStatusError : public HttpRequestError {
 public:
  using HttpRequestError::HttpRequestError;
  std::string_view type_name() const noexcept override { return "HttpStatusError"; }
};

// No connection could be made or kept (refused, reset, name not resolved).
class HttpConnectionError : public HttpRequestError {
 public:
  using HttpRequestError::HttpRequestError;
  std::string_view type_name() const noexcept override { return "HttpConnectionError"; }
};

// The request did not complete within its time-out.
class HttpTimeoutError : public HttpRequestError {
 public:
  using HttpRequestError::HttpRequestError;
  std::string_view type_name() const noexcept override { return "HttpTimeoutError"; }
};

// The URL cannot be used (malformed, or a scheme other than http and https).
class HttpInvalidUrlError : public HttpRequestError {
 public:
  using HttpRequestError::HttpRequestError;
  std::string_view type_name() const noexcept override { return "HttpInvalidUrlError"; }
};

// The server answered with a redirect (status 300 to 399). Redirects are not
// followed: the token header would go along to wherever they point, and the
// request was not carried out, so it must not pass as a success. Carries the
// response.
class HttpRedirectError : public HttpRequestError {
 public:
  using HttpRequestError::HttpRequestError;
  std::string_view type_name() const noexcept override { return "HttpRedirectError"; }
};

// A header name or value that would break the request's framing (a line break or
// a NUL; in a name also ":" or white space). Raised before anything is sent; the
// message names the header, never its value.
class HttpInvalidHeaderError : public HttpRequestError {
 public:
  using HttpRequestError::HttpRequestError;
  std::string_view type_name() const noexcept override { return "HttpInvalidHeaderError"; }
};

struct HttpRequest {
  std::string method{"GET"};
  std::string url{};
  // Query parameters, percent-encoded and appended in order.
  std::vector<std::pair<std::string, std::string>> params{};
  // Extra headers; a header named here replaces a session default of that name.
  HttpHeaders headers{};
  // JSON body, sent with "Content-Type: application/json" unless `headers` sets
  // another content type. No body when absent.
  std::optional<boost::json::value> json{};
  // Sends an empty body (Content-Length: 0) when `json` is absent.
  bool empty_body = false;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

// One connection-reusing client handle guarded by a mutex: requests of one
// session from several threads run one after another.
class HttpSession {
 public:
  HttpSession();
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Adds (or replaces) a header sent with every request.
  void set_default_header(std::string name, std::string value);
  HttpHeaders default_headers() const;

  // Sends the request and returns the response whatever its status, except a
  // redirect, which raises HttpRedirectError. Transport failures raise
  // HttpConnectionError, HttpTimeoutError, HttpInvalidUrlError or
  // HttpRequestError; a header that could smuggle another header or request
  // raises HttpInvalidHeaderError before anything is sent.
  HttpResponse request(const HttpRequest& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Percent-encodes each "/"-separated segment of `value` (everything but
// A-Z a-z 0-9 - . _ ~) and refuses empty, "." and ".." segments with
// DatastoreValueError, so that a name can never reach another endpoint.
// `what` names the value in the message ("path", "mount point", "key name").
std::string url_path_segments(std::string_view value, std::string_view what);

// Member `name` of a JSON object: tavlo_core::KeyError ("'name'") when absent,
// tavlo_core::TypeError when `value` is not an object.
const boost::json::value& json_member(const boost::json::value& value, std::string_view name);

}  // namespace tavlo_datastore::key_value_store
