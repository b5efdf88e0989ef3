/*
 * Builds and runs HTTP requests through libcurl. CurlRequest turns an HttpRequest and a set of
 * default headers into a URL with its query string, a checked header list and a body. apply()
 * points an easy handle at that data, and the static callbacks gather the status line, headers and
 * body back into the same object. finish() detaches the request from the handle, maps a transport
 * failure to an exception and builds the HttpResponse, refusing redirects. HttpSession holds one
 * handle and its defaults under one mutex, so prepare, apply, perform and finish all run under
 * that lock, and the CurlRequest must outlive curl_easy_perform.
 */
#include "tavlo_datastore/net/http.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <mutex>

#include <boost/json/serialize.hpp>

#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/net/curl_internal.hpp"

namespace tavlo_datastore::net {
namespace {

// Compares as ASCII without regard to case; unequal lengths fail before any character is compared.
// The cast to unsigned char keeps std::tolower defined for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// Drops trailing CR, LF, space and tab, since libcurl hands header lines over with their "\r\n".
// Drops only leading spaces and tabs.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return std::string(s);
}

// Refuses what would let a header (a token, a namespace) end its line early and
// add headers or requests of its own.
void check_header(const std::string& name, const std::string& value) {
  // The explicit length 6 keeps the NUL in the set; built from a plain C string, the set would end
  // before it. The name "X-A:b" or "X A" is refused, and so is an empty name.
  if (name.empty() || name.find_first_of(std::string_view(":\r\n\0 \t", 6)) != std::string::npos) {
    throw HttpInvalidHeaderError("Invalid header name: it must not be empty or hold ':', white space, line breaks "
                                 "or NUL characters");
  }
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    throw HttpInvalidHeaderError("Invalid value of the header " + internal::py_repr(name) +
                                 ": line breaks and NUL characters are not allowed");
  }
}

// On failure curl_slist_append returns null and leaves the old list untouched, so it stays owned
// and freed. On success it returns the head, which can be the old pointer itself. Releasing first
// stops reset() from freeing the list that is still in use.
void append_header(std::unique_ptr<curl_slist, detail::SlistDeleter>& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) throw tavlo_core::RuntimeError("Out of memory building HTTP headers");
  (void)list.release();
  list.reset(next);
}

}  // namespace

// ---- helpers -----------------------------------------------------------------------

std::string percent_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size());
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      // High nibble, then low nibble: a space (0x20) becomes "%20" and '/' becomes "%2F", so a
      // segment can never add a path separator.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Example: "a/b c" gives "a/b%20c". "a//b", "a/", "/a" and "" each hold an empty segment and
// throw, as does "a/../b".
std::string url_path_segments(std::string_view value, std::string_view what) {
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = value.find('/', start);
    const std::string_view segment =
        value.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") {
      throw DatastoreValueError("Invalid " + std::string(what) + " " + internal::py_repr(value) +
                                ": empty, '.' and '..' segments are not allowed. Correct the value and retry.");
    }
    if (!out.empty()) out += '/';
    out += percent_encode(segment);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string redact_url(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t authority = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", authority), url.size());
  const std::size_t at = url.substr(0, end).rfind('@');
  if (at == std::string_view::npos || at < authority) return std::string(url);
  return std::string(url.substr(0, authority)) + std::string(url.substr(at + 1));
}

// ---- responses ---------------------------------------------------------------------

void HttpResponse::raise_for_status() const {
  // Any status outside 400 to 599 returns without throwing, including 0, 1xx, 2xx and 3xx. The
  // error holds a copy of this response.
  const char* kind = nullptr;
  if (status_code >= 400 && status_code < 500) kind = "Client Error";
  if (status_code >= 500 && status_code < 600) kind = "Server Error";
  if (kind == nullptr) return;
  throw HttpStatusError(std::to_string(status_code) + " " + kind + ": " + reason + " for url: " + redact_url(url),
                        std::make_shared<const HttpResponse>(*this));
}

boost::json::value HttpResponse::json() const { return internal::py_json_loads(text); }

std::optional<std::string> header_value(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (iequals(n, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const { return header_value(headers, name); }

// ---- the shared libcurl layer --------------------------------------------------------

namespace detail {

void curl_global() {
  static std::once_flag once;
  // curl_global_init must run before any handle is created and is not safe to race. call_once runs
  // it once per process, whichever thread is first.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// `sent` is true once on_send has counted a send. Only the resolve and connect failures can report
// the request as unsent. Send and receive errors after a partial exchange never count as unsent.
[[noreturn]] void raise_transport(CURLcode code, const char* detail, const std::string& url, bool sent) {
  std::string message = std::string(curl_easy_strerror(code));
  if (detail != nullptr && *detail != '\0') message += std::string(": ") + detail;
  message += " (url: " + redact_url(url) + ")";
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      throw HttpTimeoutError(message);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      throw HttpInvalidUrlError(message);
    // No connection: nothing of the request left.
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      throw HttpConnectionError(message, nullptr, !sent);
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    // TLS: the handshake, or the check of the server's certificate and name.
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      throw HttpConnectionError(message);
    default:
      throw HttpRequestError(message);
  }
}

CurlRequest::CurlRequest(HttpRequest request, const HttpHeaders& defaults)
    : method_(std::move(request.method)), url_(std::move(request.url)), path_as_is_(request.path_as_is) {
  if (!request.params.empty()) {
    url_ += url_.find('?') == std::string::npos ? '?' : '&';
    bool first = true;
    for (const auto& [k, v] : request.params) {
      if (!first) url_ += '&';
      first = false;
      url_ += percent_encode(k) + "=" + percent_encode(v);
    }
  }

  // Headers: the defaults, replaced by the request's own of the same name.
  HttpHeaders headers;
  // The +1 is room for the Content-Type that may be added below.
  headers.reserve(defaults.size() + request.headers.size() + 1);
  for (const auto& d : defaults) {
    // A default is dropped when the request names the same header in any letter case. The
    // request's own headers then follow in their given order, and repeats among them are all sent.
    if (!has_header(request.headers, d.first)) headers.push_back(d);
  }
  headers.insert(headers.end(), request.headers.begin(), request.headers.end());
  // `empty_body` alone still marks a body, so apply() sets POSTFIELDS to "" and size 0, and
  // libcurl sends Content-Length: 0.
  has_body_ = request.json.has_value() || request.body.has_value() || request.empty_body;
  if (request.json) {
    body_ = boost::json::serialize(*request.json);
    if (!has_header(headers, "Content-Type")) headers.emplace_back("Content-Type", "application/json");
  } else if (request.body) {
    body_ = std::move(*request.body);
  }
  // A body without a JSON payload is sent without a content type unless one is
  // given (libcurl would otherwise label it as form data).
  if (has_body_ && !request.json && !has_header(headers, "Content-Type")) headers.emplace_back("Content-Type", "");

  for (const auto& [n, v] : headers) {
    check_header(n, v);
    append_header(headers_, n + ": " + v);
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  append_header(headers_, "Expect:");
  // libcurl reads a time-out of 0 as "no time-out". Clamping to at least 1 ms turns a zero or
  // negative timeout into an almost immediate failure instead of an endless wait.
  timeout_ms_ = static_cast<long>(std::max<std::int64_t>(1, request.timeout.count()));
}

// libcurl keeps pointers to the header list, the error buffer, the POST body and `this`, and does
// not copy any of them. They must stay alive until finish() has unset them.
void CurlRequest::apply(CURL* h, const TlsSettings& tls) {
  curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, path_as_is_ ? 1L : 0L);
  // Any other scheme fails with CURLE_UNSUPPORTED_PROTOCOL, which raise_transport maps to
  // HttpInvalidUrlError.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Stops libcurl from using signals for its time-outs, which would be unsafe with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms_);
  // The connect phase gets the whole budget too, and the total time-out still bounds both.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms_);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "tavlo-datastore");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlRequest::on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlRequest::on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &CurlRequest::on_send);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, this);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (tls.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, tls.ca_file->c_str());
  if (method_ == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (method_ == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }
  if (has_body_) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
  }
}

// The options are unset before raise_transport can throw, so a failed request leaves no pointers
// into this object in the reused handle.
HttpResponse CurlRequest::finish(CURL* h, CURLcode code) {
  // Nothing of this request may outlive it in the handle.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, nullptr);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, nullptr);
  if (code != CURLE_OK) raise_transport(code, error_, url_, sends_ > 0);

  HttpResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status_code);
  response.reason = std::move(reason_);
  response.url = std::move(url_);
  response.headers = std::move(received_headers_);
  response.text = std::move(received_);
  // Two or more counted sends mean libcurl retried on a fresh connection after a kept one failed.
  response.resent = sends_ > 1;
  // Redirects end here because FOLLOWLOCATION is never set, so libcurl hands the 3xx back as is.
  if (response.status_code >= 300 && response.status_code < 400) {
    std::string message = std::to_string(response.status_code) + " Redirection: " + response.reason +
                          " for url: " + redact_url(response.url) + " (redirects are not followed";
    if (auto location = response.header("Location")) message += "; location: " + redact_url(*location);
    message += ")";
    throw HttpRedirectError(message, std::make_shared<const HttpResponse>(std::move(response)));
  }
  return response;
}

size_t CurlRequest::on_body(char* data, size_t size, size_t count, void* self) {
  static_cast<CurlRequest*>(self)->received_.append(data, size * count);
  // Returning anything but the full size makes libcurl abort the transfer with a write error.
  return size * count;
}

// Called each time the request is about to leave on a connection, new or kept.
int CurlRequest::on_send(void* self, char*, char*, int, int) {
  ++static_cast<CurlRequest*>(self)->sends_;
  return CURL_PREREQFUNC_OK;
}

// libcurl calls this once per header line, including the status line and the closing blank line.
// The blank line has no colon and is skipped.
size_t CurlRequest::on_header(char* data, size_t size, size_t count, void* self) {
  auto* r = static_cast<CurlRequest*>(self);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue, say) starts the headers afresh.
    r->received_headers_.clear();
    r->reason_.clear();
    const auto first = line.find(' ');
    // "HTTP/1.1 404 Not Found\r\n" gives the reason "Not Found". "HTTP/2 200\r\n" has no second
    // space and leaves the reason empty.
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) r->reason_ = trim(line.substr(second + 1));
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    r->received_headers_.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    // Room for the announced body up front (up to 64 MiB: the announcement is the
    // server's word, not a promise), instead of growing it piece by piece. A reply
    // to HEAD announces a body it does not carry.
    const auto& [name, value] = r->received_headers_.back();
    std::uint64_t length = 0;
    if (r->method_ != "HEAD" && iequals(name, "Content-Length") &&
        std::from_chars(value.data(), value.data() + value.size(), length).ec == std::errc()) {
      // 64 << 20 is 64 MiB. A larger or unparsable Content-Length only limits or skips the
      // reservation; the body is still read in full.
      r->received_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(length, std::uint64_t{64} << 20)));
    }
  }
  return size * count;
}

}  // namespace detail

// ---- the blocking session ------------------------------------------------------------

struct HttpSession::Impl {
  // One mutex guards both the handle and the defaults, so a request always sees one consistent set
  // of default headers.
  std::mutex mutex;
  CURL* handle = nullptr;
  HttpHeaders defaults;
};

HttpSession::HttpSession() : impl_(std::make_unique<Impl>()) {
  detail::curl_global();
  impl_->handle = curl_easy_init();
  if (impl_->handle == nullptr) throw tavlo_core::RuntimeError("Failed to create an HTTP client handle");
}

HttpSession::~HttpSession() {
  if (impl_ && impl_->handle != nullptr) curl_easy_cleanup(impl_->handle);
}

// Replacing a header keeps the stored name's spelling and position and changes only its value.
void HttpSession::set_default_header(std::string name, std::string value) {
  std::lock_guard lock(impl_->mutex);
  for (auto& [n, v] : impl_->defaults) {
    if (iequals(n, name)) {
      v = std::move(value);
      return;
    }
  }
  impl_->defaults.emplace_back(std::move(name), std::move(value));
}

HttpHeaders HttpSession::default_headers() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->defaults;
}

HttpResponse HttpSession::request(const HttpRequest& request) {
  std::lock_guard lock(impl_->mutex);
  // The request is prepared under the lock, so it snapshots the defaults; a header that fails the
  // check throws here, before the handle is touched.
  detail::CurlRequest prepared(request, impl_->defaults);
  CURL* h = impl_->handle;
  // Resetting clears every option of the previous request, such as NOBODY after a HEAD or a custom
  // method, before apply() sets this one's.
  curl_easy_reset(h);  // keeps the open connection
  prepared.apply(h, detail::TlsSettings{});
  const CURLcode rc = curl_easy_perform(h);
  return prepared.finish(h, rc);
}

}  // namespace tavlo_datastore::net
