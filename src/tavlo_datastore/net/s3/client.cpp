/*
 * Implements the S3 client. Each operation names its method, bucket, object, query, body and
 * headers and hands them to send. send signs a fresh request for each attempt, passes it to the
 * Transport, and retries under one RetryBudget when the reply or failure asks for it. send returns
 * the last reply with the attempt count and whether an earlier attempt may have acted. The
 * operations turn statuses of 300 and above into S3Error through raise_reply. The conditional put
 * and delete read the object back to tell their own earlier effect from a real refusal.
 */
#include "tavlo_datastore/net/s3/client.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <ctime>

#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/net/http_client_internal.hpp"
#include "tavlo_datastore/net/retry_internal.hpp"
#include "tavlo_datastore/net/s3/signer.hpp"

namespace tavlo_datastore::net::s3 {
namespace {

using tavlo_core::Task;

// Produces the UTC timestamp in the basic form x-amz-date carries. Its first eight characters are
// the date used by the scope and the signing key. gmtime_r fills a local tm rather than gmtime's
// shared static one.
std::string amz_now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &tm);
  return buffer;
}

// An absent child yields an empty string rather than an error, so a missing Code, Message or Key
// reads as empty.
std::string xml_child(const pugi::xml_node& node, const char* name) { return node.child(name).text().as_string(); }

// Form decoding of a name in a listing: "%XX" is the byte XX and "+" a space.
std::string url_decode(std::string_view text) {
  // -1 marks a non-hex character, so a '%' not followed by two hex digits is kept literally.
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present and valid. For example, "a%2Fb" decodes to "a/b", while "100%"
    // and "%zz" keep their '%' unchanged.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else if (text[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The S3 code and message of an error reply's XML body (empty without them).
std::pair<std::string, std::string> error_of(const Reply& reply) {
  // A body that is empty, is not XML, or has no Error root leaves both strings empty.
  std::pair<std::string, std::string> out;
  if (!reply.body.empty()) {
    pugi::xml_document doc;
    if (doc.load_buffer(reply.body.data(), reply.body.size())) {
      auto error = doc.child("Error");
      out.first = xml_child(error, "Code");
      out.second = xml_child(error, "Message");
    }
  }
  return out;
}

[[noreturn]] void raise_reply(const Reply& reply, const std::string& resource, int attempts = 1,
                              bool acted_earlier = false) {
  auto [code, message] = error_of(reply);
  // With no S3 message, the status is reported instead. For example, a bodiless 403 gives the
  // message "HTTP status 403" and an empty code.
  if (message.empty()) message = "HTTP status " + std::to_string(reply.status);
  throw S3Error(reply.status, std::move(code), std::move(message), resource, attempts, acted_earlier);
}

// A server's "try again": an internal error, a gateway's or load balancer's failure, or
// throttling (503 SlowDown; some servers throttle with another status, the code says
// it); and a request whose body the server stopped waiting for (400 RequestTimeout).
bool asks_to_retry(const Reply& reply) {
  // Server and gateway errors are retried whatever their body says.
  switch (reply.status) {
    case 500:
    case 502:
    case 503:
    case 504:
      return true;
    default:
      break;
  }
  // Replies below 400 are never retried, and their body is not parsed for a code.
  if (reply.status < 400) return false;
  const std::string code = error_of(reply).first;
  // SlowDown is retried at any status of 400 or more, but RequestTimeout only with status 400.
  return code == "SlowDown" || (reply.status == 400 && code == "RequestTimeout");
}

// ---- the transport ---------------------------------------------------------------

Task<Reply> send_over(std::shared_ptr<HttpClient> client, Request request) {
  // path_as_is keeps the signed path unaltered on the wire, because the signature covers it
  // exactly.
  HttpRequest http{.method = std::move(request.method),
                   .url = std::move(request.url),
                   .headers = std::move(request.headers),
                   .body = std::move(request.body),
                   .timeout = request.timeout,
                   .path_as_is = true};
  auto response = co_await client->send(std::move(http));
  // The HTTP layer's resent flag is carried into the Reply so send can count it as a possibly
  // acted-on sending.
  co_return Reply{.status = response.status_code, .headers = std::move(response.headers),
                  .body = std::move(response.text), .resent = response.resent};
}

}  // namespace

// For example, status 404, code NoSuchKey, resource /b/k and 3 attempts end the message with
// "resource: /b/k (after 3 attempts)". A single attempt adds no suffix.
S3Error::S3Error(long status, std::string code, std::string message, std::string resource, int attempts,
                 bool acted_earlier)
    : tavlo_core::OSError("S3 operation failed; status: " + std::to_string(status) + ", code: " + code +
                          ", message: " + message + ", resource: " + resource +
                          (attempts > 1 ? " (after " + std::to_string(attempts) + " attempts)" : std::string())),
      status_(status),
      code_(std::move(code)),
      message_(std::move(message)),
      attempts_(attempts),
      acted_earlier_(acted_earlier) {}

// A 404 without one of these two codes, such as a bodiless reply, answers false.
bool is_missing_object(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const S3Error& e) {
    return e.status() == 404 && (e.code() == "NoSuchKey" || e.code() == "NoSuchBucket");
  } catch (...) {
    return false;
  }
}

// Any 412 counts, whatever its S3 code.
bool is_precondition_failed(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const S3Error& e) {
    return e.status() == 412;
  } catch (...) {
    return false;
  }
}

// Built once by the constructor and held as a const shared pointer, so every call reads the same
// endpoint, credentials, time-out and retry policy.
struct Client::Settings {
  std::string base_url;
  std::string host;
  SigV4Credentials credentials;
  std::chrono::milliseconds timeout;
  RetryPolicy retry;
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
  // A negative max_retries is clamped to 0, meaning only the first attempt is made.
  settings->retry = RetryPolicy{.max_retries = std::max(options.max_retries, 0),
                                .base_delay = options.retry_base_delay,
                                .max_delay = options.retry_max_delay};
  settings_ = std::move(settings);
  // A null transport is replaced here, so transport_ is callable for every operation.
  if (!transport_) transport_ = default_transport();
}

Request Client::sign(std::string method, std::string bucket, std::string name,
                     std::vector<std::pair<std::string, std::string>> query, std::optional<std::string> body,
                     Headers extra_headers, std::string amz_date) const {
  // Builds the path-style URI: "/" plus the bucket with slashes encoded, then "/" plus the name
  // with slashes kept. For example, bucket b and name "a b/c" give "/b/a%20b/c". An empty name
  // addresses the bucket itself.
  std::string path(1, '/');
  path += sigv4_encode(bucket, true);
  if (!name.empty()) {
    path += '/';
    path += sigv4_encode(name, false);
  }
  // The body's SHA-256, or that of the empty string when there is no body. It is sent as
  // x-amz-content-sha256 and signed as the payload hash.
  std::string payload_hash = sha256_hex(body ? std::string_view(*body) : std::string_view());
  // Host, date and payload hash are signed together with every extra header. Authorization is
  // appended only after signing, because it cannot cover itself.
  Headers headers{{"Host", settings_->host}, {"x-amz-date", amz_date}, {"x-amz-content-sha256", payload_hash}};
  for (auto& h : extra_headers) headers.push_back(std::move(h));
  SigV4Request to_sign{.method = method, .canonical_uri = path, .query = query, .headers = headers,
                       .payload_hash = payload_hash};
  headers.emplace_back("Authorization", sigv4_authorization(to_sign, settings_->credentials, amz_date));
  std::string url = settings_->base_url + path;
  // The URL's query uses the same sigv4_encode as the signed canonical query, so the server
  // decodes exactly the pairs that were signed. Only their order differs, and the canonical form
  // sorts them.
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

tavlo_core::Task<Client::Exchange> Client::send(std::string method, std::string bucket, std::string name,
                                                std::vector<std::pair<std::string, std::string>> query,
                                                std::optional<std::string> body, Headers extra_headers) {
  // Copies held in the coroutine frame keep the settings and transport alive across every
  // suspension of the retry loop.
  auto settings = settings_;
  auto transport = transport_;
  // One budget for the whole call: the deadline starts here, so every attempt and every wait
  // counts against settings->timeout.
  RetryBudget budget(settings->retry, settings->timeout);
  bool acted_earlier = false;
  for (;;) {
    // Signed anew each time: the signature covers the time of the attempt.
    auto request = sign(method, bucket, name, query, body, extra_headers, amz_now());
    // Each attempt's time-out shrinks to what is left. For example, with a 30 s time-out, 5 s
    // spent on the first attempt and 400 ms waiting, the second attempt gets about 24.6 s.
    request.timeout = budget.attempt_timeout();
    std::optional<Reply> reply;
    std::exception_ptr failure;
    try {
      reply = co_await transport(std::move(request));
    } catch (...) {
      // Every failure is held rather than thrown, so the retry decision below sees it. A failure
      // that is not retried is rethrown unchanged further down.
      failure = std::current_exception();
    }
    // A resend by the HTTP layer on any attempt marks the call as possibly acted on earlier,
    // whether or not send itself retries.
    acted_earlier = acted_earlier || (reply && reply->resent);
    // A cancellation, a time-out, or a connection lost once the request was under way
    // pass at once: only a request that never left is sent again.
    const bool again = failure ? failed_before_sending(failure) : asks_to_retry(*reply);
    if (again) {
      if (auto wait = budget.next_delay()) {
        // A reply that asked for a retry did reach the server, so the next attempt follows one
        // that may have acted. A failure before sending leaves the flag as it was.
        acted_earlier = acted_earlier || !failure;
        co_await tavlo_core::sleep_for(*wait);
        continue;
      }
    }
    // When retries are refused or spent, the last failure passes as it is. Otherwise the last
    // reply, even a "try again", goes to the caller to raise on.
    if (failure) std::rethrow_exception(failure);
    Exchange out{.reply = std::move(*reply), .attempts = budget.attempts(), .acted_earlier = acted_earlier};
    co_return out;
  }
}

// Any 404 counts as absent here, unlike is_missing_object, which also requires NoSuchKey or
// NoSuchBucket.
tavlo_core::Task<std::optional<std::string>> Client::current_object(std::string bucket, std::string name) {
  auto sent = co_await send("GET", bucket, name, {}, std::nullopt, {});
  if (sent.reply.status == 404) co_return std::nullopt;
  if (sent.reply.status >= 300) raise_reply(sent.reply, "/" + bucket + "/" + name, sent.attempts, sent.acted_earlier);
  co_return std::move(sent.reply.body);
}

tavlo_core::Task<bool> Client::bucket_exists(std::string bucket) {
  auto sent = co_await send("HEAD", bucket, "", {}, std::nullopt, {});
  if (sent.reply.status == 404) co_return false;
  // A HEAD reply has an S3 code only if it carried a body; otherwise raise_reply falls back to
  // "HTTP status N".
  if (sent.reply.status >= 300) raise_reply(sent.reply, "/" + bucket, sent.attempts, sent.acted_earlier);
  co_return true;
}

tavlo_core::Task<void> Client::create_bucket(std::string bucket, std::optional<std::string> region) {
  std::optional<std::string> body;
  // An absent region, an empty one, and us-east-1 all send the request with no
  // CreateBucketConfiguration body.
  if (region && !region->empty() && *region != "us-east-1") {
    body = "<CreateBucketConfiguration xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><LocationConstraint>" +
           *region + "</LocationConstraint></CreateBucketConfiguration>";
  }
  auto sent = co_await send("PUT", bucket, "", {}, std::move(body), {});
  if (sent.reply.status >= 300) raise_reply(sent.reply, "/" + bucket, sent.attempts, sent.acted_earlier);
}

tavlo_core::Task<bool> Client::put_object(std::string bucket, std::string name, std::string data,
                                          std::string content_type, bool only_if_absent, std::string if_match) {
  const bool conditional = only_if_absent || !if_match.empty();
  Headers headers{{"Content-Type", std::move(content_type)}};
  if (only_if_absent) headers.emplace_back("If-None-Match", "*");
  if (!if_match.empty()) headers.emplace_back("If-Match", std::move(if_match));
  // A conditional put keeps its bytes, to know its own earlier attempt by them.
  std::optional<std::string> body = conditional ? std::optional<std::string>(data) : std::move(data);
  auto sent = co_await send("PUT", bucket, name, {}, std::move(body), std::move(headers));
  // On success the caller learns whether an earlier attempt may have acted, meaning another
  // program could have written in between.
  if (sent.reply.status < 300) co_return sent.acted_earlier;
  // Only a 412 on a call where an earlier attempt may have acted is checked. A 412 with no such
  // attempt raises at once.
  if (conditional && sent.reply.status == 412 && sent.acted_earlier) {
    // An earlier attempt may have stored the object, its answer a "try again": then the
    // condition fails on this call's own write. The object holding exactly these bytes
    // tells it; a read that fails leaves the 412 as it is.
    std::optional<std::string> now;
    try {
      now = co_await current_object(bucket, name);
    } catch (...) {
      // Any failure of the read that rethrow_if_cancelled does not rethrow is dropped, leaving the
      // 412 to be raised below.
      tavlo_core::rethrow_if_cancelled();
    }
    // Stored bytes equal to data are taken as this call's own earlier write, and the put reports
    // success.
    if (now && *now == data) co_return true;
  }
  raise_reply(sent.reply, "/" + bucket + "/" + name, sent.attempts, sent.acted_earlier);
}

tavlo_core::Task<std::string> Client::get_object(std::string bucket, std::string name) {
  // Drops the ETag. Its errors are those of get_tagged_object.
  co_return (co_await get_tagged_object(std::move(bucket), std::move(name))).body;
}

tavlo_core::Task<Client::TaggedObject> Client::get_tagged_object(std::string bucket, std::string name) {
  auto sent = co_await send("GET", bucket, name, {}, std::nullopt, {});
  if (sent.reply.status >= 300) {
    raise_reply(sent.reply, "/" + bucket + "/" + name, sent.attempts, sent.acted_earlier);
  }
  co_return TaggedObject{.body = std::move(sent.reply.body),
                         .etag = header_value(sent.reply.headers, "ETag").value_or("")};
}

tavlo_core::Task<void> Client::delete_object(std::string bucket, std::string name, std::string if_match) {
  const bool conditional = !if_match.empty();
  Headers headers;
  if (conditional) headers.emplace_back("If-Match", std::move(if_match));
  auto sent = co_await send("DELETE", bucket, name, {}, std::nullopt, std::move(headers));
  if (sent.reply.status < 300) co_return;
  // 404 is accepted alongside 412 because an earlier delete leaves nothing to match. Without an
  // earlier acting attempt, either status raises.
  if (conditional && (sent.reply.status == 412 || sent.reply.status == 404) && sent.acted_earlier) {
    // An earlier attempt may have removed the object: absent now, the object of that
    // ETag is gone, which is what the call asked.
    bool absent = false;
    try {
      // Only absence counts as success. An object still present, whatever its ETag, keeps the
      // original refusal.
      absent = !(co_await current_object(bucket, name)).has_value();
    } catch (...) {
      tavlo_core::rethrow_if_cancelled();
    }
    if (absent) co_return;
  }
  raise_reply(sent.reply, "/" + bucket + "/" + name, sent.attempts, sent.acted_earlier);
}

// Pages through ListObjectsV2. Each page's Contents keys are appended in order, and the next
// request carries NextContinuationToken until a page ends the listing.
tavlo_core::Task<std::vector<std::string>> Client::list_objects(std::string bucket, std::string prefix) {
  std::vector<std::string> names;
  std::optional<std::string> token;
  while (true) {
    // Names come back URL-encoded: XML cannot carry every byte a name may hold.
    std::vector<std::pair<std::string, std::string>> query{
        {"encoding-type", "url"}, {"list-type", "2"}, {"prefix", prefix}};
    // The token is added only after the first page. An empty prefix lists the whole bucket.
    if (token) query.emplace_back("continuation-token", *token);
    auto sent = co_await send("GET", bucket, "", std::move(query), std::nullopt, {});
    const Reply& reply = sent.reply;
    if (reply.status >= 300) raise_reply(reply, "/" + bucket, sent.attempts, sent.acted_earlier);
    pugi::xml_document doc;
    // A success body that fails to parse raises a plain OSError. An XML body without
    // ListBucketResult yields no names and ends the loop, because IsTruncated then reads empty.
    if (!doc.load_buffer(reply.body.data(), reply.body.size())) {
      throw tavlo_core::OSError("S3 listing of bucket '" + bucket + "' answered with a body that is not XML");
    }
    auto result = doc.child("ListBucketResult");
    // Keys are decoded only when the reply states the url encoding, so a server that ignores
    // encoding-type has its keys kept as sent.
    bool encoded = xml_child(result, "EncodingType") == "url";
    for (auto contents : result.children("Contents")) {
      std::string key = xml_child(contents, "Key");
      names.push_back(encoded ? url_decode(key) : std::move(key));
    }
    std::string truncated = xml_child(result, "IsTruncated");
    std::string next = xml_child(result, "NextContinuationToken");
    // Both IsTruncated of "true" and a non-empty token are needed. A truncated page without a
    // token ends the listing instead of repeating the same request.
    if (truncated != "true" || next.empty()) break;
    token = std::move(next);
  }
  co_return names;
}

Transport default_transport() {
  auto client = std::make_shared<HttpClient>();
  // Every request from this transport shares one HttpClient, held by the lambda for as long as any
  // copy of the Transport lives.
  return [client](Request request) { return send_over(client, std::move(request)); };
}

}  // namespace tavlo_datastore::net::s3
