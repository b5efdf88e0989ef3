#include "tavlo_datastore/key_value_store/http_client.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <curl/curl.h>

#include <boost/json/serialize.hpp>

#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::key_value_store {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool is_unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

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
  if (name.empty() || name.find_first_of(std::string_view(":\r\n\0 \t", 6)) != std::string::npos) {
    throw HttpInvalidHeaderError("Invalid header name: it must not be empty or hold ':', white space, line breaks "
                                 "or NUL characters");
  }
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    throw HttpInvalidHeaderError("Invalid value of the header " + internal::py_repr(name) +
                                 ": line breaks and NUL characters are not allowed");
  }
}

struct Collected {
  std::string body;
  std::string reason;
  HttpHeaders headers;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Collected*>(user)->body.append(data, size * count);
  return size * count;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* c = static_cast<Collected*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line (after a 100 Continue, say) starts the headers afresh.
    c->headers.clear();
    c->reason.clear();
    const auto first = line.find(' ');
    const auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second != std::string_view::npos) c->reason = trim(line.substr(second + 1));
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    c->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return size * count;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

[[noreturn]] void raise_transport(CURLcode code, const char* detail, const std::string& url) {
  std::string message = std::string(curl_easy_strerror(code));
  if (detail != nullptr && *detail != '\0') message += std::string(": ") + detail;
  message += " (url: " + url + ")";
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      throw HttpTimeoutError(message);
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      throw HttpInvalidUrlError(message);
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PARTIAL_FILE:
      throw HttpConnectionError(message);
    default:
      throw HttpRequestError(message);
  }
}

}  // namespace

void HttpResponse::raise_for_status() const {
  const char* kind = nullptr;
  if (status_code >= 400 && status_code < 500) kind = "Client Error";
  if (status_code >= 500 && status_code < 600) kind = "Server Error";
  if (kind == nullptr) return;
  throw HttpStatusError(std::to_string(status_code) + " " + kind + ": " + reason + " for url: " + url,
                        std::make_shared<const HttpResponse>(*this));
}

boost::json::value HttpResponse::json() const { return internal::py_json_loads(text); }

struct HttpSession::Impl {
  std::mutex mutex;
  CURL* handle = nullptr;
  HttpHeaders defaults;
};

HttpSession::HttpSession() : impl_(std::make_unique<Impl>()) {
  global_init();
  impl_->handle = curl_easy_init();
  if (impl_->handle == nullptr) throw tavlo_core::RuntimeError("Failed to create an HTTP client handle");
}

HttpSession::~HttpSession() {
  if (impl_ && impl_->handle != nullptr) curl_easy_cleanup(impl_->handle);
}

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
  std::string url = request.url;
  if (!request.params.empty()) {
    url += url.find('?') == std::string::npos ? '?' : '&';
    bool first = true;
    for (const auto& [k, v] : request.params) {
      if (!first) url += '&';
      first = false;
      url += percent_encode(k) + "=" + percent_encode(v);
    }
  }

  // Headers: the session's defaults, replaced by the request's own of the same name.
  HttpHeaders headers;
  std::lock_guard lock(impl_->mutex);
  for (const auto& d : impl_->defaults) {
    const bool overridden = std::any_of(request.headers.begin(), request.headers.end(),
                                        [&](const auto& h) { return iequals(h.first, d.first); });
    if (!overridden) headers.push_back(d);
  }
  headers.insert(headers.end(), request.headers.begin(), request.headers.end());
  std::string body;
  const bool has_body = request.json.has_value() || request.empty_body;
  if (request.json) {
    body = boost::json::serialize(*request.json);
    const bool typed = std::any_of(headers.begin(), headers.end(),
                                   [](const auto& h) { return iequals(h.first, "Content-Type"); });
    if (!typed) headers.emplace_back("Content-Type", "application/json");
  }

  // A body without a JSON payload is sent without a content type (libcurl would
  // otherwise label it as form data).
  if (has_body && !request.json &&
      std::none_of(headers.begin(), headers.end(), [](const auto& h) { return iequals(h.first, "Content-Type"); })) {
    headers.emplace_back("Content-Type", "");
  }

  std::unique_ptr<curl_slist, SlistDeleter> list;
  for (const auto& [n, v] : headers) {
    check_header(n, v);
    const std::string line = n + ": " + v;
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next == nullptr) throw tavlo_core::RuntimeError("Out of memory building HTTP headers");
    (void)list.release();
    list.reset(next);
  }
  // No "Expect: 100-continue" round trip for larger bodies.
  if (curl_slist* next = curl_slist_append(list.get(), "Expect:"); next != nullptr) {
    (void)list.release();
    list.reset(next);
  }

  CURL* h = impl_->handle;
  curl_easy_reset(h);  // keeps the open connection
  Collected collected;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  const long timeout_ms = static_cast<long>(std::max<std::int64_t>(1, request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "tavlo-datastore");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &collected);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &collected);
  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (has_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }

  const CURLcode rc = curl_easy_perform(h);
  // Nothing of this request may outlive it in the handle.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
  if (rc != CURLE_OK) raise_transport(rc, error_buffer, url);

  HttpResponse response;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status_code);
  response.reason = std::move(collected.reason);
  response.url = std::move(url);
  response.headers = std::move(collected.headers);
  response.text = std::move(collected.body);
  if (response.status_code >= 300 && response.status_code < 400) {
    std::string message = std::to_string(response.status_code) + " Redirection: " + response.reason +
                          " for url: " + response.url + " (redirects are not followed";
    for (const auto& [n, v] : response.headers) {
      if (iequals(n, "Location")) message += "; location: " + v;
    }
    message += ")";
    throw HttpRedirectError(message, std::make_shared<const HttpResponse>(std::move(response)));
  }
  return response;
}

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

const boost::json::value& json_member(const boost::json::value& value, std::string_view name) {
  const boost::json::object* object = value.if_object();
  if (object == nullptr) {
    throw tavlo_core::TypeError("'" + std::string(internal::py_type_name(value)) +
                                "' object is not subscriptable");
  }
  const boost::json::value* member = object->if_contains(name);
  if (member == nullptr) throw tavlo_core::KeyError(internal::py_repr(name));
  return *member;
}

}  // namespace tavlo_datastore::key_value_store
