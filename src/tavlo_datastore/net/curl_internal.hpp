#pragma once
// What the blocking session and the asynchronous client share on libcurl: one
// request preparation (URL, headers, body, options on an easy handle) and one
// reading of the outcome (response, redirect refusal, transport failures mapped
// onto the HttpRequestError family).

#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "tavlo_datastore/net/http.hpp"

namespace tavlo_datastore::net::detail {

// curl_global_init, once per process.
void curl_global();

struct SlistDeleter {
  void operator()(curl_slist* l) const noexcept { curl_slist_free_all(l); }
};

// TLS settings applied to every request (peer and host are always verified).
struct TlsSettings {
  std::optional<std::string> ca_file{};  // PEM bundle to trust instead of the system's
};

// One request from preparation to outcome. Holds everything libcurl reads or writes
// while the transfer runs, so it stays at one address (not copyable or movable).
class CurlRequest {
 public:
  // Builds the URL, headers (`defaults` replaced by the request's own of the same
  // name) and body (taken over, not copied). Throws HttpInvalidHeaderError before
  // anything is sent.
  CurlRequest(HttpRequest request, const HttpHeaders& defaults);
  CurlRequest(const CurlRequest&) = delete;
  CurlRequest& operator=(const CurlRequest&) = delete;

  // Sets this request's options on `handle` (a fresh or reset handle).
  void apply(CURL* handle, const TlsSettings& tls);
  // The response, or the mapped failure for `code`; a redirect raises
  // HttpRedirectError. Also clears the handle's pointers into this object.
  HttpResponse finish(CURL* handle, CURLcode code);

  const std::string& url() const noexcept { return url_; }

 private:
  std::string method_;
  std::string url_;
  std::string body_;
  bool has_body_ = false;
  bool path_as_is_ = false;
  long timeout_ms_ = 0;
  std::unique_ptr<curl_slist, SlistDeleter> headers_;

  // Written by libcurl's callbacks.
  std::string received_;
  std::string reason_;
  HttpHeaders received_headers_;
  char error_[CURL_ERROR_SIZE] = {0};
  // How many times libcurl sent the request in this transfer.
  int sends_ = 0;

  static size_t on_body(char* data, size_t size, size_t count, void* self);
  static int on_send(void* self, char* primary_ip, char* local_ip, int primary_port, int local_port);
  static size_t on_header(char* data, size_t size, size_t count, void* self);
};

// Raises the HttpRequestError family member for a transport failure `code`.
// `sent`: the request left at least once in this transfer (libcurl may send it again
// on a new connection when a kept one closes without an answer, and that connection can
// fail to be made), so the failure is not one before sending.
[[noreturn]] void raise_transport(CURLcode code, const char* detail, const std::string& url, bool sent = false);

}  // namespace tavlo_datastore::net::detail
