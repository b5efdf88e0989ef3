#include "tavlo_datastore/net/s3/client.hpp"

#include <curl/curl.h>
#include <pugixml.hpp>

#include <ctime>
#include <mutex>

#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/net/s3/signer.hpp"

namespace tavlo_datastore::net::s3 {
namespace {

std::string amz_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
  return buffer;
}

std::string xml_child(const pugi::xml_node& node, const char* name) { return node.child(name).text().as_string(); }

[[noreturn]] void raise_reply(const Reply& reply, const std::string& resource) {
  std::string code;
  std::string message;
  if (!reply.body.empty()) {
    pugi::xml_document doc;
    if (doc.load_buffer(reply.body.data(), reply.body.size())) {
      auto error = doc.child("Error");
      code = xml_child(error, "Code");
      message = xml_child(error, "Message");
    }
  }
  if (message.empty()) message = "HTTP status " + std::to_string(reply.status);
  throw S3Error(reply.status, std::move(code), std::move(message), resource);
}

// ---- the blocking transport ---------------------------------------------------------

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* out) {
  std::string_view line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    static_cast<Headers*>(out)->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

// Idle handles kept for reuse: each keeps its connections open.
class HandleCache {
 public:
  ~HandleCache() {
    for (CURL* h : idle_) curl_easy_cleanup(h);
  }
  CURL* take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        CURL* h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* h) {
    curl_easy_reset(h);
    std::lock_guard lock(mutex_);
    if (idle_.size() < 16) {
      idle_.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }

 private:
  std::mutex mutex_;
  std::vector<CURL*> idle_;
};

void curl_global() { static CurlGlobal global; }

Reply perform(const Request& request) {
  static HandleCache cache;
  struct Lent {
    CURL* h;
    ~Lent() {
      if (h != nullptr) cache.give_back(h);
    }
  } handle{cache.take()};
  if (handle.h == nullptr) throw tavlo_core::RuntimeError("libcurl could not make a handle");
  CURL* h = handle.h;
  curl_slist* list = nullptr;
  for (const auto& [n, v] : request.headers) list = curl_slist_append(list, (n + ": " + v).c_str());
  list = curl_slist_append(list, "Expect:");
  bool typed = false;
  for (const auto& h : request.headers) {
    if (h.first.size() == 12 && curl_strnequal(h.first.c_str(), "Content-Type", 12)) typed = true;
  }
  // A body without a type of its own goes without one (not as form data).
  if (request.body && !typed) list = curl_slist_append(list, "Content-Type:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);
  Reply reply;
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &reply.headers);
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    std::string message = std::string(curl_easy_strerror(code)) + (error[0] ? std::string(": ") + error : "");
    if (code == CURLE_OPERATION_TIMEDOUT) throw tavlo_core::TimeoutError(message);
    throw tavlo_core::ConnectionError(message);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

}  // namespace

S3Error::S3Error(long status, std::string code, std::string message, std::string resource)
    : tavlo_core::OSError("S3 operation failed; status: " + std::to_string(status) + ", code: " + code +
                          ", message: " + message + ", resource: " + resource),
      status_(status),
      code_(std::move(code)),
      message_(std::move(message)) {}

bool is_missing_object(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const S3Error& e) {
    return e.status() == 404 && (e.code() == "NoSuchKey" || e.code() == "NoSuchBucket");
  } catch (...) {
    return false;
  }
}

struct Client::Settings {
  std::string base_url;
  std::string host;
  SigV4Credentials credentials;
  std::chrono::milliseconds timeout;
};

Client::Client(ClientOptions options, Transport transport) : transport_(std::move(transport)) {
  auto settings = std::make_shared<Settings>();
  std::string endpoint = options.endpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  settings->base_url = endpoint;
  auto scheme_end = endpoint.find("://");
  settings->host = scheme_end == std::string::npos ? endpoint : endpoint.substr(scheme_end + 3);
  settings->credentials = SigV4Credentials{.access_key = std::move(options.access_key),
                                           .secret_key = std::move(options.secret_key),
                                           .region = options.region.empty() ? "us-east-1" : options.region,
                                           .service = "s3"};
  settings->timeout = options.timeout;
  settings_ = std::move(settings);
  if (!transport_) transport_ = default_transport();
  // libcurl's (and OpenSSL's) one-time set-up on the caller's thread, not on a worker.
  curl_global();
}

Request Client::sign(std::string method, std::string bucket, std::string name,
                     std::vector<std::pair<std::string, std::string>> query, std::optional<std::string> body,
                     Headers extra_headers, std::string amz_date) const {
  std::string path(1, '/');
  path += sigv4_encode(bucket, true);
  if (!name.empty()) {
    path += '/';
    path += sigv4_encode(name, false);
  }
  std::string payload_hash = sha256_hex(body ? std::string_view(*body) : std::string_view());
  Headers headers{{"Host", settings_->host}, {"x-amz-date", amz_date}, {"x-amz-content-sha256", payload_hash}};
  for (auto& h : extra_headers) headers.push_back(std::move(h));
  SigV4Request to_sign{.method = method, .canonical_uri = path, .query = query, .headers = headers,
                       .payload_hash = payload_hash};
  headers.emplace_back("Authorization", sigv4_authorization(to_sign, settings_->credentials, amz_date));
  std::string url = settings_->base_url + path;
  if (!query.empty()) {
    url += "?";
    bool first = true;
    for (const auto& [k, v] : query) {
      if (!first) url += "&";
      first = false;
      url += sigv4_encode(k, true) + "=" + sigv4_encode(v, true);
    }
  }
  return Request{.method = std::move(method), .url = std::move(url), .headers = std::move(headers),
                 .body = std::move(body), .timeout = settings_->timeout};
}

tavlo_core::Task<Reply> Client::send(std::string method, std::string bucket, std::string name,
                                     std::vector<std::pair<std::string, std::string>> query,
                                     std::optional<std::string> body, Headers extra_headers) {
  auto request = sign(std::move(method), std::move(bucket), std::move(name), std::move(query), std::move(body),
                      std::move(extra_headers), amz_now());
  auto transport = transport_;
  co_return co_await transport(std::move(request));
}

tavlo_core::Task<bool> Client::bucket_exists(std::string bucket) {
  auto reply = co_await send("HEAD", bucket, "", {}, std::nullopt, {});
  if (reply.status == 404) co_return false;
  if (reply.status >= 300) raise_reply(reply, "/" + bucket);
  co_return true;
}

tavlo_core::Task<void> Client::create_bucket(std::string bucket, std::optional<std::string> region) {
  std::optional<std::string> body;
  if (region && !region->empty() && *region != "us-east-1") {
    body = "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>" +
           *region + "</LocationConstraint></CreateBucketConfiguration>";
  }
  auto reply = co_await send("PUT", bucket, "", {}, std::move(body), {});
  if (reply.status >= 300) raise_reply(reply, "/" + bucket);
}

tavlo_core::Task<void> Client::put_object(std::string bucket, std::string name, std::string data,
                                          std::string content_type) {
  Headers headers{{"Content-Type", std::move(content_type)}};
  auto reply = co_await send("PUT", bucket, name, {}, std::move(data), std::move(headers));
  if (reply.status >= 300) raise_reply(reply, "/" + bucket + "/" + name);
}

tavlo_core::Task<std::string> Client::get_object(std::string bucket, std::string name) {
  auto reply = co_await send("GET", bucket, name, {}, std::nullopt, {});
  if (reply.status >= 300) raise_reply(reply, "/" + bucket + "/" + name);
  co_return std::move(reply.body);
}

tavlo_core::Task<void> Client::delete_object(std::string bucket, std::string name) {
  auto reply = co_await send("DELETE", bucket, name, {}, std::nullopt, {});
  if (reply.status >= 300) raise_reply(reply, "/" + bucket + "/" + name);
}

tavlo_core::Task<std::vector<std::string>> Client::list_objects(std::string bucket, std::string prefix) {
  std::vector<std::string> names;
  std::optional<std::string> token;
  while (true) {
    std::vector<std::pair<std::string, std::string>> query{{"list-type", "2"}, {"prefix", prefix}};
    if (token) query.emplace_back("continuation-token", *token);
    auto reply = co_await send("GET", bucket, "", std::move(query), std::nullopt, {});
    if (reply.status >= 300) raise_reply(reply, "/" + bucket);
    pugi::xml_document doc;
    if (!doc.load_buffer(reply.body.data(), reply.body.size())) {
      throw tavlo_core::OSError("S3 listing of bucket '" + bucket + "' answered with a body that is not XML");
    }
    auto result = doc.child("ListBucketResult");
    for (auto contents : result.children("Contents")) names.emplace_back(xml_child(contents, "Key"));
    std::string truncated = xml_child(result, "IsTruncated");
    std::string next = xml_child(result, "NextContinuationToken");
    if (truncated != "true" || next.empty()) break;
    token = std::move(next);
  }
  co_return names;
}

Transport default_transport() {
  return [](Request request) -> tavlo_core::Task<Reply> {
    auto job = [request = std::move(request)] { return perform(request); };
    co_return co_await tavlo_core::asyncify(std::move(job));
  };
}

}  // namespace tavlo_datastore::net::s3
