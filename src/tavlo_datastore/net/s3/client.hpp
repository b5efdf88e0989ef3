#pragma once
// The S3 client of the object-storage store: path-style requests (the bucket is the
// first path segment, the object name the rest, sent as is: no dot-segment removal),
// signed with SigV4 by signer.hpp; HeadBucket, CreateBucket, PutObject (also on condition
// that the object is absent, or that it is the one of a given ETag), GetObject (with the
// object's ETag), DeleteObject (also on condition of an ETag) and ListObjectsV2 followed
// to its last continuation token.
//
// A reply with a status of 300 or more raises S3Error carrying the status and the S3
// error code and message read from the XML body. Transport failures pass as the
// transport raises them (the library's TimeoutError / ConnectionError kinds). The
// secret key is never part of a message, a log line or a header other than the
// signature it makes.
//
// A server's "try again" is retried, as the usual S3 clients do: a reply of status 500,
// 502, 503 or 504, one whose S3 code is SlowDown, a 400 RequestTimeout, and a
// connection failure before anything of the request left (net::failed_before_sending).
// Each attempt is signed anew (a fresh x-amz-date). The waits double from
// ClientOptions::retry_base_delay up to retry_max_delay, jittered, and every attempt and
// wait of one call fits in ClientOptions::timeout; cancelling the caller stops them.
// When the retries are spent the last reply raises its S3Error (or the last failure
// passes). Other failures (a time-out, a connection lost once the request was under
// way) are never retried: the request may have been carried out.
//
// A retried request may have been carried out by an earlier attempt whose answer was a
// "try again" (a proxy's, or the answer lost), and so may one the HTTP layer sent again
// after its kept connection closed without an answer (Reply::resent):
// S3Error::may_have_acted_earlier() tells.
// Where that would turn the call's own effect into a refusal, the client looks: a
// conditional put (only_if_absent, if_match) whose retry is refused with 412 succeeds
// when the object now holds exactly the bytes it put; a conditional delete whose retry
// is refused with 412 or 404 succeeds when the object is now absent.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"

namespace tavlo_datastore::net::s3 {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One HTTP exchange as the client sends it: the URL's path must reach the server as
// written (no dot-segment removal).
struct Request {
  std::string method{"GET"};
  std::string url{};
  Headers headers{};
  std::optional<std::string> body{};
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};
struct Reply {
  long status = 0;
  Headers headers{};
  std::string body{};
  // Sent more than once by the HTTP layer to get this reply (see HttpResponse::resent):
  // the server may have acted on an earlier sending.
  bool resent = false;
};
// Sends a request; raises only for transport failures (any status is a reply).
using Transport = std::function<tavlo_core::Task<Reply>(Request)>;

// An S3 error reply: status, S3 code ("NoSuchKey", "AccessDenied", ...) and message.
// The message: "S3 operation failed; status: <status>, code: <code>, message:
// <message>, resource: <resource>", followed by " (after <n> attempts)" when the request
// was retried.
class S3Error : public tavlo_core::OSError {
 public:
  S3Error(long status, std::string code, std::string message, std::string resource, int attempts = 1,
          bool acted_earlier = false);
  long status() const noexcept { return status_; }
  const std::string& code() const noexcept { return code_; }
  const std::string& s3_message() const noexcept { return message_; }
  // The attempts made: 1 when the first answer stood.
  int attempts() const noexcept { return attempts_; }
  // True when an attempt before the one answered here reached the server: answered with
  // a "try again", or with nothing on a kept connection, it may have been carried out all
  // the same (a proxy's answer, or the server's lost), so this answer does not prove that
  // nothing was done.
  bool may_have_acted_earlier() const noexcept { return acted_earlier_; }

 private:
  long status_;
  std::string code_;
  std::string message_;
  int attempts_;
  bool acted_earlier_;
};

// True for an S3Error of status 404 whose code is NoSuchKey or NoSuchBucket: the one
// failure that means "no such object".
bool is_missing_object(const std::exception_ptr& error);
// True for an S3Error of status 412: a conditional request whose condition failed (a
// put with only_if_absent of an object that exists; a put or delete with if_match of
// an object that is absent or has another ETag).
bool is_precondition_failed(const std::exception_ptr& error);

struct ClientOptions {
  // "http://host[:port]" or "https://host[:port]".
  std::string endpoint{};
  std::string access_key{};
  std::string secret_key{};
  // Signing region; "us-east-1" when empty.
  std::string region{};
  // The time-out of one call, all its attempts and the waits between them included.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
  // Attempts after the first when the server answers "try again" (above); 0: none.
  int max_retries = 5;
  // The wait before the first retry, doubled before each further one up to
  // retry_max_delay; each wait is drawn between half of that and the whole.
  std::chrono::milliseconds retry_base_delay{200};
  std::chrono::milliseconds retry_max_delay{std::chrono::seconds(5)};
};

class Client {
 public:
  // `transport` null: the library's HTTP transport.
  explicit Client(ClientOptions options, Transport transport = nullptr);

  // True when the bucket exists (HEAD 200), false for 404; S3Error otherwise.
  tavlo_core::Task<bool> bucket_exists(std::string bucket);
  // Creates the bucket, with the location constraint of `region` when it is not
  // us-east-1.
  tavlo_core::Task<void> create_bucket(std::string bucket, std::optional<std::string> region);
  // `only_if_absent`: sent with "If-None-Match: *" (signed like every header): a server
  // that honours it stores the object only when no object of that name exists, in one
  // step, and refuses otherwise with 412 PreconditionFailed (is_precondition_failed); a
  // server that ignores it replaces the object.
  // `if_match` (not empty): sent as "If-Match": a server that honours it stores the
  // object only when the object of that name has this ETag, and refuses with 412
  // otherwise (absent included); a server that ignores it replaces the object.
  // A conditional put refused with 412 after an earlier attempt reached the server reads
  // the object: holding exactly `data`, it was this call's earlier attempt, and the put
  // succeeds; otherwise (or when the read fails) the 412 stands.
  // Answers true when the put succeeded after an earlier attempt that the server may
  // have carried out: another program may have acted between the two.
  tavlo_core::Task<bool> put_object(std::string bucket, std::string name, std::string data, std::string content_type,
                                    bool only_if_absent = false, std::string if_match = {});
  tavlo_core::Task<std::string> get_object(std::string bucket, std::string name);
  // The object's bytes and its ETag as the server sent it (quotes included; empty when
  // the reply carries none).
  struct TaggedObject {
    std::string body;
    std::string etag;
  };
  tavlo_core::Task<TaggedObject> get_tagged_object(std::string bucket, std::string name);
  // `if_match` (not empty): removes the object only when it has this ETag (412
  // otherwise), on a server that honours the condition. Refused with 412 or 404 after an
  // earlier attempt reached the server, it succeeds when the object is now absent: the
  // object of that ETag is gone, by this call's earlier attempt or by another's delete.
  tavlo_core::Task<void> delete_object(std::string bucket, std::string name, std::string if_match = {});
  // Every object name that begins with `prefix`, at any depth, in the server's order.
  tavlo_core::Task<std::vector<std::string>> list_objects(std::string bucket, std::string prefix);

  // The signed request for an exchange (exposed for the tests of the signing).
  Request sign(std::string method, std::string bucket, std::string name,
               std::vector<std::pair<std::string, std::string>> query, std::optional<std::string> body,
               Headers extra_headers, std::string amz_date) const;

 private:
  // The last reply of one call and how it came: the attempts made, and whether an
  // attempt before the last one reached the server.
  struct Exchange {
    Reply reply;
    int attempts = 1;
    bool acted_earlier = false;
  };
  tavlo_core::Task<Exchange> send(std::string method, std::string bucket, std::string name,
                                  std::vector<std::pair<std::string, std::string>> query,
                                  std::optional<std::string> body, Headers extra_headers);
  // The object's bytes, nullopt when there is no such object (404).
  tavlo_core::Task<std::optional<std::string>> current_object(std::string bucket, std::string name);

  struct Settings;
  std::shared_ptr<const Settings> settings_;
  Transport transport_;
};

// The library's asynchronous HTTP client (net/http_client_internal.hpp), its own
// connections kept alive; sends the path as is.
Transport default_transport();

}  // namespace tavlo_datastore::net::s3
