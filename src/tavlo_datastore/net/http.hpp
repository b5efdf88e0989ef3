#pragma once
// The HTTP shapes of the library: requests, responses, the error family every HTTP
// client raises, and the blocking session of the synchronous clients (OpenBao).
// The asynchronous client is in net/http_client_internal.hpp; both share one
// request preparation and one mapping of transport failures.
//
// Errors form one family under HttpRequestError (an OSError). A time-out is also a
// tavlo_core::TimeoutError and a connection failure also a tavlo_core::ConnectionError,
// so code that handles those kinds for every client (retries, say) handles HTTP too.
// A status error carries the response; transport failures do not. Messages name the
// URL without its user information and never hold a header value.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "tavlo_core/exceptions.hpp"

namespace tavlo_datastore::net {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Value of the first of `headers` named `name` (case-insensitive), if any.
std::optional<std::string> header_value(const HttpHeaders& headers, std::string_view name);

struct HttpResponse {
  long status_code = 0;
  std::string reason{};   // reason phrase of the status line
  std::string url{};      // the URL that was requested
  HttpHeaders headers{};
  std::string text{};     // the body
  // The request was sent more than once to get this answer: a connection kept from an
  // earlier request closed without answering, and it went again on a new one (as HTTP
  // clients do for a kept connection the server closed meanwhile). The server may have
  // acted on the first sending too.
  bool resent = false;

  // Throws HttpStatusError ("404 Client Error: Not Found for url: ...") for a
  // status from 400 to 599.
  void raise_for_status() const;
  // The body read with Python's json.loads (tavlo_core::ValueError when it is not
  // JSON).
  boost::json::value json() const;
  // Value of the first header named `name` (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
};

// Any failure of a request. `type_name()` names the concrete class.
class HttpRequestError : public virtual tavlo_core::OSError {
 public:
  explicit HttpRequestError(const std::string& message, std::shared_ptr<const HttpResponse> response = nullptr)
      : tavlo_core::OSError(message), response_(std::move(response)) {}

  // The server's response, when the failure carries one (status and redirect errors).
  const HttpResponse* response() const noexcept { return response_.get(); }
  virtual std::string_view type_name() const noexcept { return "HttpRequestError"; }

 protected:
  // For the sub-classes, which initialise the virtual OSError base themselves.
  explicit HttpRequestError(std::shared_ptr<const HttpResponse> response) : response_(std::move(response)) {}

 private:
  std::shared_ptr<const HttpResponse> response_;
};

// The server answered with a status from 400 to 599.
class HttpStatusError : public HttpRequestError {
 public:
  explicit HttpStatusError(const std::string& message, std::shared_ptr<const HttpResponse> response = nullptr)
      : tavlo_core::OSError(message), HttpRequestError(std::move(response)) {}
  std::string_view type_name() const noexcept override { return "HttpStatusError"; }
};

// No connection could be made or kept (refused, reset, name not resolved, TLS
// handshake or certificate check failed). `unsent()` is true when the failure came
// before any byte of the request left (the host was not found, or no connection could
// be made): the server cannot have acted on it, so sending it again repeats nothing.
class HttpConnectionError : public HttpRequestError, public tavlo_core::ConnectionError {
 public:
  explicit HttpConnectionError(const std::string& message, std::shared_ptr<const HttpResponse> response = nullptr,
                               bool unsent = false)
      : tavlo_core::OSError(message),
        HttpRequestError(std::move(response)),
        tavlo_core::ConnectionError(message),
        unsent_(unsent) {}
  std::string_view type_name() const noexcept override { return "HttpConnectionError"; }
  bool unsent() const noexcept { return unsent_; }

 private:
  bool unsent_;
};

// The request did not complete within its time-out.
class HttpTimeoutError : public HttpRequestError, public tavlo_core::TimeoutError {
 public:
  explicit HttpTimeoutError(const std::string& message, std::shared_ptr<const HttpResponse> response = nullptr)
      : tavlo_core::OSError(message), HttpRequestError(std::move(response)), tavlo_core::TimeoutError(message) {}
  std::string_view type_name() const noexcept override { return "HttpTimeoutError"; }
};

// The URL cannot be used (malformed, or a scheme other than http and https).
class HttpInvalidUrlError : public HttpRequestError {
 public:
  explicit HttpInvalidUrlError(const std::string& message, std::shared_ptr<const HttpResponse> response = nullptr)
      : tavlo_core::OSError(message), HttpRequestError(std::move(response)) {}
  std::string_view type_name() const noexcept override { return "HttpInvalidUrlError"; }
};

// The server answered with a redirect (status 300 to 399). Redirects are not
// followed: credential headers would go along to wherever they point, and the
// request was not carried out, so it must not pass as a success. Carries the
// response.
class HttpRedirectError : public HttpRequestError {
 public:
  explicit HttpRedirectError(const std::string& message, std::shared_ptr<const HttpResponse> response = nullptr)
      : tavlo_core::OSError(message), HttpRequestError(std::move(response)) {}
  std::string_view type_name() const noexcept override { return "HttpRedirectError"; }
};

// A header name or value that would break the request's framing (a line break or
// a NUL; in a name also ":" or white space). Raised before anything is sent; the
// message names the header, never its value.
class HttpInvalidHeaderError : public HttpRequestError {
 public:
  explicit HttpInvalidHeaderError(const std::string& message, std::shared_ptr<const HttpResponse> response = nullptr)
      : tavlo_core::OSError(message), HttpRequestError(std::move(response)) {}
  std::string_view type_name() const noexcept override { return "HttpInvalidHeaderError"; }
};

struct HttpRequest {
  std::string method{"GET"};
  std::string url{};
  // Query parameters, percent-encoded and appended in order.
  std::vector<std::pair<std::string, std::string>> params{};
  // Extra headers; a header named here replaces a default of the session or
  // client of that name.
  HttpHeaders headers{};
  // JSON body, sent with "Content-Type: application/json" unless `headers` sets
  // another content type. No body when absent.
  std::optional<boost::json::value> json{};
  // Raw body, sent as is (with the content type `headers` gives, none otherwise);
  // ignored when `json` is set.
  std::optional<std::string> body{};
  // Sends an empty body (Content-Length: 0) when neither `json` nor `body` is set.
  bool empty_body = false;
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Sends the URL's path as written, without removing "." and ".." segments (an S3
  // object name may hold them; removed, the request would name another object).
  bool path_as_is = false;
};

// The blocking client: one connection-reusing handle guarded by a mutex, so the
// requests of one session from several threads run one after another.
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

// Percent-encodes everything but A-Z a-z 0-9 - . _ ~.
std::string percent_encode(std::string_view value);

// Percent-encodes each "/"-separated segment of `value` and refuses empty, "."
// and ".." segments with DatastoreValueError, so that a name can never reach
// another endpoint. `what` names the value in the message ("path", "mount point",
// "key name").
std::string url_path_segments(std::string_view value, std::string_view what);

// `url` without the user information of its authority ("https://user:pw@host/x"
// gives "https://host/x"): the form that messages and logs show.
std::string redact_url(std::string_view url);

}  // namespace tavlo_datastore::net
