// The S3 signing (pinned by AWS's published examples), the client's requests, and the
// object-storage capability over an in-memory S3 stand-in with injected failures.

#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "object_storage/fake_s3.hpp"
#include "support/log_capture.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store.hpp"
#include "tavlo_datastore/data_store/exceptions.hpp"
#include "tavlo_datastore/data_store/file_system/codec.hpp"
#include "tavlo_datastore/data_store/object_storage/data_store.hpp"
#include "tavlo_datastore/data_store/object_storage/file.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/net/http.hpp"
#include "tavlo_datastore/net/s3/signer.hpp"

namespace tavlo_test {
namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::data_store::object_storage;
using caps::FileValue;
using tavlo_datastore::DatastoreRuntimeError;
using tavlo_datastore::DatastoreValueError;
using tavlo_datastore::net::SigV4Credentials;
using tavlo_datastore::net::SigV4Request;

template <class T>
T run(tavlo_core::Task<T> task) {
  return tavlo_core::syncify(std::move(task));
}

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// ---- signing --------------------------------------------------------------------------

const std::string EMPTY_HASH = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const SigV4Credentials AWS_EXAMPLE{.access_key = "AKIAIOSFODNN7EXAMPLE",
                                   .secret_key = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
                                   .region = "us-east-1",
                                   .service = "s3"};

TEST(SignerTest, AwsPublishedExamples) {
  // The signing key of the SigV4 documentation.
  SigV4Credentials iam{.secret_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", .region = "us-east-1", .service = "iam"};
  EXPECT_EQ(tavlo_datastore::net::sigv4_signing_key_hex(iam, "20120215"),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");

  // The four S3 examples: GET object with a range, PUT object, GET ?lifecycle, GET
  // ?max-keys=2&prefix=J.
  const std::string host = "examplebucket.s3.amazonaws.com";
  const std::string date = "20130524T000000Z";
  SigV4Request get{.method = "GET", .canonical_uri = "/test.txt",
                   .headers = {{"Host", host}, {"Range", "bytes=0-9"}, {"x-amz-content-sha256", EMPTY_HASH},
                               {"x-amz-date", date}},
                   .payload_hash = EMPTY_HASH};
  EXPECT_EQ(tavlo_datastore::net::sigv4_canonical_request(get),
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\nrange:bytes=0-9\n"
            "x-amz-content-sha256:" + EMPTY_HASH + "\nx-amz-date:20130524T000000Z\n\n"
            "host;range;x-amz-content-sha256;x-amz-date\n" + EMPTY_HASH);
  EXPECT_EQ(tavlo_datastore::net::sigv4_signature(get, AWS_EXAMPLE, date),
            "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(tavlo_datastore::net::sigv4_authorization(get, AWS_EXAMPLE, date),
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
            "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
            "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");

  const std::string body_hash = tavlo_datastore::net::sha256_hex("Welcome to Amazon S3.");
  EXPECT_EQ(body_hash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
  SigV4Request put{.method = "PUT", .canonical_uri = tavlo_datastore::net::sigv4_encode("/test$file.text", false),
                   .headers = {{"Date", "Fri, 24 May 2013 00:00:00 GMT"}, {"Host", host},
                               {"x-amz-date", date}, {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
                               {"x-amz-content-sha256", body_hash}},
                   .payload_hash = body_hash};
  EXPECT_EQ(put.canonical_uri, "/test%24file.text");
  EXPECT_EQ(tavlo_datastore::net::sigv4_signature(put, AWS_EXAMPLE, date),
            "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");

  SigV4Request lifecycle{.method = "GET", .canonical_uri = "/", .query = {{"lifecycle", ""}},
                         .headers = {{"Host", host}, {"x-amz-date", date}, {"x-amz-content-sha256", EMPTY_HASH}},
                         .payload_hash = EMPTY_HASH};
  EXPECT_EQ(tavlo_datastore::net::sigv4_signature(lifecycle, AWS_EXAMPLE, date),
            "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");

  SigV4Request list{.method = "GET", .canonical_uri = "/", .query = {{"prefix", "J"}, {"max-keys", "2"}},
                    .headers = {{"Host", host}, {"x-amz-date", date}, {"x-amz-content-sha256", EMPTY_HASH}},
                    .payload_hash = EMPTY_HASH};
  EXPECT_EQ(tavlo_datastore::net::sigv4_canonical_query(list.query), "max-keys=2&prefix=J");
  EXPECT_EQ(tavlo_datastore::net::sigv4_signature(list, AWS_EXAMPLE, date),
            "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(SignerTest, RequestsCarryTheKeyEncodedOnceAndNeverTheSecret) {
  s3::Client client(s3::ClientOptions{.endpoint = "http://127.0.0.1:9000/", .access_key = "AK", .secret_key = "SECRET"},
                    [](s3::Request) -> tavlo_core::Task<s3::Reply> { co_return s3::Reply{}; });
  auto request = client.sign("GET", "bkt", "a b/..?#%/\xc3\xa9~", {{"prefix", "x/y z"}, {"list-type", "2"}},
                             std::nullopt, {}, "20240101T000000Z");
  EXPECT_EQ(request.url, "http://127.0.0.1:9000/bkt/a%20b/..%3F%23%25/%C3%A9~?prefix=x%2Fy%20z&list-type=2");
  for (const auto& [name, value] : request.headers) {
    EXPECT_EQ(value.find("SECRET"), std::string::npos) << name;
    if (name == "Host") {
      EXPECT_EQ(value, "127.0.0.1:9000");
    }
  }
  EXPECT_TRUE(tavlo_datastore::net::s3::is_missing_object(
      std::make_exception_ptr(s3::S3Error(404, "NoSuchKey", "m", "/b/k"))));
  EXPECT_TRUE(tavlo_datastore::net::s3::is_missing_object(
      std::make_exception_ptr(s3::S3Error(404, "NoSuchBucket", "m", "/b"))));
  for (const auto& e : {std::make_exception_ptr(s3::S3Error(500, "InternalError", "not found 404", "/b/k")),
                        std::make_exception_ptr(s3::S3Error(404, "", "Not Found", "/b/k")),
                        std::make_exception_ptr(tavlo_core::ConnectionError("NoSuchKey 404 not found"))}) {
    EXPECT_FALSE(tavlo_datastore::net::s3::is_missing_object(e));
  }
}

// ---- retries ---------------------------------------------------------------------------

// A transport that answers from a script and keeps every request; the script may throw
// to fail the transport.
class Scripted {
 public:
  using Script = std::function<s3::Reply(const s3::Request&, int attempt)>;
  explicit Scripted(Script script) : script_(std::move(script)) {}
  s3::Transport transport() {
    return [this](s3::Request request) -> tavlo_core::Task<s3::Reply> {
      requests.push_back(request);
      co_return script_(requests.back(), static_cast<int>(requests.size()));
    };
  }
  std::vector<s3::Request> requests;

 private:
  Script script_;
};

s3::ClientOptions fast_retries(int max_retries = 3) {
  return {.endpoint = "http://s3.test:9000", .access_key = "ak", .secret_key = "sk", .max_retries = max_retries,
          .retry_base_delay = std::chrono::milliseconds(1), .retry_max_delay = std::chrono::milliseconds(4)};
}

std::optional<std::string> header_of(const s3::Request& request, const std::string& name) {
  for (const auto& [n, v] : request.headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

// The server's "try again" answers are retried, and a connection that never got made;
// every other answer and failure stands at once (a time-out or a connection lost under
// way may have been carried out).
TEST(S3ClientRetryTest, TryAgainAnswersAreRetriedAndOthersStand) {
  struct Case {
    std::string name;
    std::function<s3::Reply()> fail;  // the answer (or transport failure) of the first two attempts
    bool retried;
  };
  auto reply = [](long status, std::string code) {
    return [status, code] { return code.empty() ? s3::Reply{status, {}, "busy"} : FakeS3::error(status, code); };
  };
  const std::vector<Case> cases{
      {"500 InternalError", reply(500, "InternalError"), true},
      {"502 from a proxy", reply(502, ""), true},
      {"503 SlowDown", reply(503, "SlowDown"), true},
      {"503 without a body", [] { return s3::Reply{503, {}, ""}; }, true},
      {"504 from a proxy", reply(504, ""), true},
      {"throttling under another status", reply(429, "SlowDown"), true},
      {"400 RequestTimeout", reply(400, "RequestTimeout"), true},
      {"no connection made",
       []() -> s3::Reply { throw tavlo_datastore::net::HttpConnectionError("refused", nullptr, true); }, true},
      {"400 InvalidArgument", reply(400, "InvalidArgument"), false},
      {"403 AccessDenied", reply(403, "AccessDenied"), false},
      {"409 BucketAlreadyExists", reply(409, "BucketAlreadyExists"), false},
      {"412 PreconditionFailed", reply(412, "PreconditionFailed"), false},
      {"501 NotImplemented", reply(501, "NotImplemented"), false},
      {"connection lost under way",
       []() -> s3::Reply { throw tavlo_datastore::net::HttpConnectionError("reset", nullptr, false); }, false},
      {"time-out", []() -> s3::Reply { throw tavlo_datastore::net::HttpTimeoutError("timed out"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scripted server([&](const s3::Request&, int attempt) {
      return attempt <= 2 ? c.fail() : s3::Reply{200, {{"ETag", "\"e1\""}}, "body"};
    });
    s3::Client client(fast_retries(), server.transport());
    if (c.retried) {
      EXPECT_EQ(run(client.get_object("b", "k")), "body");
      EXPECT_EQ(server.requests.size(), 3u);
    } else {
      EXPECT_ANY_THROW(run(client.get_object("b", "k")));
      EXPECT_EQ(server.requests.size(), 1u);
    }
  }
  // A refusal that stands is raised as it always was: no count of attempts.
  Scripted forbidden([](const s3::Request&, int) { return FakeS3::error(403, "AccessDenied", "no"); });
  s3::Client client(fast_retries(), forbidden.transport());
  EXPECT_EQ(message_of([&] { run(client.get_object("b", "k")); }),
            "S3 operation failed; status: 403, code: AccessDenied, message: no, resource: /b/k");
}

// A server that keeps answering "try again" fails the call after the last retry with
// the last answer, naming its status and the attempts made; each attempt is signed anew
// and has what is left of the call's time-out. The time-out bounds the attempts and the
// waits together, and cancelling the caller stops the waits.
TEST(S3ClientRetryTest, AServerThatKeepsAnsweringTryAgainFailsWithinTheBound) {
  Scripted busy([](const s3::Request&, int) { return FakeS3::error(503, "SlowDown", "Please reduce your request rate."); });
  s3::Client client(fast_retries(3), busy.transport());
  try {
    run(client.put_object("b", "k", "data", "text/plain"));
    ADD_FAILURE() << "no error";
  } catch (const s3::S3Error& e) {
    EXPECT_EQ(e.status(), 503);
    EXPECT_EQ(e.code(), "SlowDown");
    EXPECT_EQ(e.attempts(), 4);
    EXPECT_TRUE(e.may_have_acted_earlier());
    EXPECT_EQ(std::string(e.what()),
              "S3 operation failed; status: 503, code: SlowDown, message: Please reduce your request rate., "
              "resource: /b/k (after 4 attempts)");
  }
  ASSERT_EQ(busy.requests.size(), 4u);
  for (std::size_t i = 0; i < busy.requests.size(); ++i) {
    const auto& request = busy.requests[i];
    EXPECT_EQ(request.body, std::optional<std::string>("data"));
    const auto date = header_of(request, "x-amz-date");
    const auto authorization = header_of(request, "Authorization");
    ASSERT_TRUE(date && authorization);
    // The signature is the one of this attempt's date.
    EXPECT_EQ(request.headers, client.sign("PUT", "b", "k", {}, std::string("data"), {{"Content-Type", "text/plain"}},
                                           *date).headers);
    if (i > 0) {
      EXPECT_LE(request.timeout, busy.requests[i - 1].timeout);
    }
  }

  // No retries: the first answer stands.
  Scripted once([](const s3::Request&, int) { return FakeS3::error(503, "SlowDown"); });
  s3::Client plain(fast_retries(0), once.transport());
  EXPECT_THROW(run(plain.get_object("b", "k")), s3::S3Error);
  EXPECT_EQ(once.requests.size(), 1u);

  // Waits that would pass the call's time-out are not made.
  auto slow_options = fast_retries(10);
  slow_options.timeout = std::chrono::milliseconds(300);
  slow_options.retry_base_delay = std::chrono::seconds(2);
  slow_options.retry_max_delay = std::chrono::seconds(5);
  Scripted bounded([](const s3::Request&, int) { return FakeS3::error(500, "InternalError"); });
  s3::Client slow(slow_options, bounded.transport());
  EXPECT_THROW(run(slow.get_object("b", "k")), s3::S3Error);
  EXPECT_EQ(bounded.requests.size(), 1u);

  // A caller that gives up during a wait ends the call there.
  slow_options.timeout = std::chrono::seconds(30);
  Scripted waited([](const s3::Request&, int) { return FakeS3::error(503, "SlowDown"); });
  s3::Client patient(slow_options, waited.transport());
  auto give_up = [&]() -> tavlo_core::Task<std::size_t> {
    using namespace boost::asio::experimental::awaitable_operators;
    tavlo_core::Task<std::string> get = patient.get_object("b", "k");
    auto outcome = co_await (std::move(get) || tavlo_core::sleep_for(std::chrono::milliseconds(100)));
    co_return outcome.index();
  };
  EXPECT_EQ(run(give_up()), 1u);
  EXPECT_EQ(waited.requests.size(), 1u);
}

// A conditional put or delete whose answer was lost (the server acted, a "try again"
// came instead) is refused by its own retry: the client looks at the object and knows
// its own write. A first answer of 412, or an object that holds something else, stands.
TEST(S3ClientRetryTest, ConditionalWritesKnowTheirOwnEarlierAttempt) {
  FakeS3 fake;
  fake.add_bucket("bucket");
  // The first put or delete of each object is carried out, its answer replaced by a 503.
  std::set<std::string> answered;
  std::function<void()> meanwhile;  // another program's step after the first attempt
  auto base = fake.transport();
  s3::Transport lossy = [&, base](s3::Request request) -> tavlo_core::Task<s3::Reply> {
    const std::string key = request.method + " " + request.url;
    auto reply = co_await base(request);
    if (request.method != "GET" && answered.insert(key).second) {
      if (meanwhile) meanwhile();
      co_return FakeS3::error(503, "SlowDown");
    }
    co_return reply;
  };
  s3::Client client(fast_retries(), lossy);

  // Created by this call's first attempt: the create succeeds.
  run(client.put_object("bucket", "mine", "v1", "text/plain", /*only_if_absent=*/true));
  EXPECT_EQ(fake.objects().at("mine"), "v1");

  // Another program replaced it after the first attempt: the 412 stands, marked as one
  // that follows an attempt that may have acted.
  meanwhile = [&] { fake.put("theirs", "other"); };
  try {
    run(client.put_object("bucket", "theirs", "v1", "text/plain", /*only_if_absent=*/true));
    ADD_FAILURE() << "no error";
  } catch (const s3::S3Error& e) {
    EXPECT_EQ(e.status(), 412);
    EXPECT_TRUE(e.may_have_acted_earlier());
    EXPECT_TRUE(s3::is_precondition_failed(std::current_exception()));
  }
  EXPECT_EQ(fake.objects().at("theirs"), "other");
  meanwhile = nullptr;

  // A first answer of 412 is the condition failing: no look at the object.
  const auto before = fake.seen().size();
  try {
    run(client.put_object("bucket", "mine", "v1", "text/plain", /*only_if_absent=*/true));
    ADD_FAILURE() << "no error";
  } catch (const s3::S3Error& e) {
    EXPECT_EQ(e.status(), 412);
    EXPECT_FALSE(e.may_have_acted_earlier());
  }
  EXPECT_EQ(fake.seen().size(), before + 1);

  // A conditional delete: its retry refused (the stand-in ignores If-Match; a script
  // answers as a server that honours it), the object absent now: done. Present: refused.
  for (const bool gone : {true, false}) {
    SCOPED_TRACE(gone ? "gone" : "still there");
    Scripted server([&](const s3::Request& r, int attempt) {
      if (r.method == "GET") return gone ? FakeS3::error(404, "NoSuchKey") : s3::Reply{200, {{"ETag", "\"e2\""}}, "x"};
      return attempt == 1 ? FakeS3::error(503, "SlowDown") : FakeS3::error(412, "PreconditionFailed");
    });
    s3::Client deleting(fast_retries(), server.transport());
    if (gone) {
      run(deleting.delete_object("bucket", "doc", "\"e1\""));
    } else {
      EXPECT_THROW(run(deleting.delete_object("bucket", "doc", "\"e1\"")), s3::S3Error);
    }
    ASSERT_EQ(server.requests.size(), 3u);
    EXPECT_EQ(header_of(server.requests[1], "If-Match"), std::optional<std::string>("\"e1\""));
    EXPECT_EQ(server.requests[2].method, "GET");
  }
}

// ---- the capability over the stand-in -------------------------------------------------

class StandInCapability : public ObjectStorageFileCapability {
 public:
  StandInCapability(Args args, s3::Transport transport) : ObjectStorageFileCapability(std::move(args), std::move(transport)) {}
};

class ObjectStorageTest : public ::testing::Test {
 protected:
  std::shared_ptr<ObjectStorageFileCapability> make(ObjectStorageFileCapability::Args args = {}) {
    if (args.endpoint_url.empty()) args.endpoint_url = "http://s3.test:9000";
    if (args.bucket_name.empty()) args.bucket_name = "bucket";
    return std::make_shared<StandInCapability>(std::move(args), fake_.transport());
  }
  std::set<std::string> names() {
    std::set<std::string> out;
    for (const auto& [k, v] : fake_.objects()) out.insert(k);
    return out;
  }
  FakeS3 fake_;
  bool made_ = false;
};

TEST_F(ObjectStorageTest, SettingsNamesAndEndpoints) {
  EXPECT_EQ(message_of([&] { make({.serialization_format = "xml"}); }),
            "Invalid serialization format: xml. Correct the value and retry.");
  EXPECT_EQ(message_of([&] { ObjectStorageFileCapability::create({}); }),
            "Invalid endpoint_url: endpoint_url cannot be empty. Check the input and retry.");
  EXPECT_EQ(message_of([&] { make({.endpoint_url = "ftp://h"}); }), "Invalid endpoint_url: ftp://h. Correct the value and retry.");
  EXPECT_EQ(message_of([&] { make({.endpoint_url = "localhost:9000"}); }),
            "Invalid endpoint_url: localhost:9000. Correct the value and retry.");

  auto plain = make();
  EXPECT_EQ(plain->metadata_object_name("reports/q3"), "1.0.0/_metadata/reports/q3.json");
  EXPECT_EQ(plain->payload_object_name("reports/q3"), "1.0.0/reports/q3.json.gz");
  EXPECT_EQ(plain->payload_object_name("k", "17_abcdef01"), "1.0.0/k_17_abcdef01.json.gz");
  auto prefixed = make({.object_prefix = "/tenant-a/", .serialization_format = "pickle"});
  EXPECT_EQ(prefixed->object_prefix(), "tenant-a");
  EXPECT_EQ(prefixed->payload_object_name("k"), "tenant-a/1.0.0/k.pkl.gz");
  EXPECT_EQ(make({.object_prefix = "///", .namespace_ = ""})->metadata_object_name("k"), "/_metadata/k.json");

  struct Case {
    std::string url;
    std::string endpoint;
    bool tls;
  };
  for (const auto& c : std::vector<Case>{{"https://Host.Example:9000/path?q", "host.example:9000", true},
                                         {"http://user:pw@h", "h", false},
                                         {"HTTP://h:0", "h", false},
                                         {"https:h:9000", "h:9000", true}}) {
    auto [endpoint, tls] = make({.endpoint_url = c.url})->client_endpoint();
    EXPECT_EQ(endpoint, c.endpoint) << c.url;
    EXPECT_EQ(tls, c.tls) << c.url;
  }
  auto bad_port = make({.endpoint_url = "http://h:port"});
  EXPECT_THROW(run(bad_port->exists("k")), tavlo_core::ValueError);
  EXPECT_TRUE(fake_.seen().empty());  // nothing was sent
}

TEST_F(ObjectStorageTest, TheBucketIsTestedOnceAndCreatedWhenAllowed) {
  auto cap = make();
  EXPECT_EQ(message_of([&] { run(cap->exists("k")); }),
            "Failed to initialize object storage file bucket 'bucket'. Check the datastore connection and "
            "configuration, then retry.");
  EXPECT_THROW(run(cap->exists("k")), DatastoreRuntimeError);  // tested again
  auto creating = make({.create_bucket = true});
  EXPECT_FALSE(run(creating->exists("k")));
  EXPECT_FALSE(run(creating->exists("k")));
  std::size_t heads = 0;
  for (const auto& s : fake_.seen()) heads += s.method == "HEAD";
  EXPECT_EQ(heads, 3u);

  // Operations started together on a fresh capability test the bucket once.
  auto fresh = make();
  auto together = [&]() -> tavlo_core::Task<void> {
    std::vector<tavlo_core::Task<bool>> tasks;
    for (int i = 0; i < 4; ++i) tasks.push_back(fresh->exists("k" + std::to_string(i)));
    for (auto& outcome : co_await tavlo_core::gather(std::move(tasks))) EXPECT_FALSE(outcome.value());
  };
  run(together());
  heads = 0;
  for (const auto& s : fake_.seen()) heads += s.method == "HEAD";
  EXPECT_EQ(heads, 4u);
}

TEST_F(ObjectStorageTest, ABucketMadeMeanwhileIsUsed) {
  // Another process creates the bucket between our test and our creation.
  fake_.set_fault([](const FakeS3::Seen& s) -> std::optional<s3::Reply> {
    if (s.method == "PUT" && s.name.empty() && s.query.empty()) {
      return FakeS3::error(409, "BucketAlreadyOwnedByYou");
    }
    return std::nullopt;
  });
  auto creating = make({.create_bucket = true});
  EXPECT_THROW(run(creating->exists("k")), s3::S3Error);  // 409 and still no bucket: refused
  fake_.add_bucket("bucket");
  auto again = make({.create_bucket = true});
  fake_.set_fault([this](const FakeS3::Seen& s) -> std::optional<s3::Reply> {
    if (s.method == "HEAD" && !made_) {
      made_ = true;
      return s3::Reply{404, {}, ""};
    }
    if (s.method == "PUT" && s.name.empty()) return FakeS3::error(409, "BucketAlreadyExists");
    return std::nullopt;
  });
  EXPECT_FALSE(run(again->exists("k")));
}

TEST_F(ObjectStorageTest, FailedRemovalsAreLoggedNotRaised) {
  fake_.add_bucket("bucket");
  auto cap = make({.max_retries = 0});  // the server's first answer stands
  run(cap->create("k", FileValue("v")));
  fake_.set_fault([](const FakeS3::Seen& s) -> std::optional<s3::Reply> {
    if (s.method == "DELETE") return FakeS3::error(500, "InternalError");
    return std::nullopt;
  });
  LogCapture logs(spdlog::level::debug);
  run(cap->delete_("k"));
  auto debug = logs.texts(spdlog::level::debug);
  ASSERT_EQ(debug.size(), 2u);
  EXPECT_TRUE(debug[0].starts_with("Failed to remove raw object '1.0.0/_metadata/k.json' from bucket 'bucket': "));
}

TEST_F(ObjectStorageTest, CreateRetrieveUpdateDeleteAndTheDocument) {
  fake_.add_bucket("bucket");
  auto cap = make();
  caps::CreateFileArgs args{.metadata = json::object{{"author", "ann"}, {"payload_object_name", "mine"}},
                            .ttl = caps::FileTtl{std::int64_t{60}}, .content_type = std::string("text/plain")};
  run(cap->create("r/q", FileValue("text"), args));
  auto document = *run(cap->retrieve_metadata("r/q"));
  std::vector<std::string> keys;
  for (const auto& f : document) keys.emplace_back(f.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"author", "payload_object_name", "expire_time", "serialization_format",
                                            "content_type"}));
  std::string payload = std::string(document.at("payload_object_name").as_string());
  EXPECT_TRUE(payload.starts_with("1.0.0/r/q_")) << payload;
  EXPECT_TRUE(payload.ends_with(".json.gz"));
  EXPECT_EQ(run(cap->retrieve("r/q")), FileValue("text"));
  EXPECT_EQ(message_of([&] { run(cap->create("r/q", FileValue("x"))); }),
            "File key 'r/q' already exists in object storage datastore. Use update() to modify existing files.");

  // Two updates with values leave exactly one payload object; metadata cannot move the
  // system members.
  caps::UpdateFileArgs first{.value = FileValue(json::object{{"a", 1}}),
                             .metadata = json::object{{"payload_object_name", "x"}, {"serialization_format", "y"}}};
  run(cap->update("r/q", first));
  caps::UpdateFileArgs second{.value = FileValue::bytes("raw")};
  run(cap->update("r/q", second));
  EXPECT_EQ(run(cap->retrieve("r/q")), FileValue::bytes("raw"));
  EXPECT_EQ(names().size(), 2u);
  document = *run(cap->retrieve_metadata("r/q"));
  EXPECT_EQ(document.at("serialization_format"), "bytes");
  EXPECT_TRUE(names().contains(std::string(document.at("payload_object_name").as_string())));

  // A bad ttl fails before anything is put.
  auto before = fake_.seen().size();
  caps::UpdateFileArgs bad{.value = FileValue("v"), .ttl = caps::FileTtl{std::string("1h")}};
  EXPECT_THROW(run(cap->update("r/q", bad)), tavlo_core::ValueError);
  caps::CreateFileArgs bad_create{.ttl = caps::FileTtl{std::string("soon")}};
  EXPECT_THROW(run(cap->create("new", FileValue("v"), bad_create)), tavlo_core::ValueError);
  for (std::size_t i = before; i < fake_.seen().size(); ++i) EXPECT_NE(fake_.seen()[i].method, "PUT");
  EXPECT_EQ(names().size(), 2u);

  // Expiry removes both objects.
  caps::CreateFileArgs expired{.ttl = caps::FileTtl{std::int64_t{0}}};
  run(cap->create("gone", FileValue("v"), expired));
  EXPECT_EQ(names().size(), 4u);
  EXPECT_FALSE(run(cap->exists("gone")));
  EXPECT_EQ(names().size(), 2u);

  run(cap->delete_(std::vector<std::string>{"r/q", "never"}));
  EXPECT_TRUE(names().empty());
  EXPECT_EQ(message_of([&] { run(cap->delete_(std::vector<std::string>{""})); }),
            "File key cannot be empty. Check the input and retry.");
}

TEST_F(ObjectStorageTest, OnlyA404NoSuchKeyIsAMissingObject) {
  fake_.add_bucket("bucket");
  auto cap = make({.max_retries = 0});  // the server's first answer stands
  run(cap->create("k", FileValue("v")));
  LogCapture logs;
  // A server error that happens to say "not found" and "404": a failure, not absence.
  fake_.set_fault([](const FakeS3::Seen& s) -> std::optional<s3::Reply> {
    if (s.method == "GET") return FakeS3::error(503, "SlowDown", "404 not found NoSuchKey");
    return std::nullopt;
  });
  try {
    run(cap->exists("k"));
    ADD_FAILURE();
  } catch (const DatastoreRuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to retrieve metadata for key 'k'. Check the datastore connection and configuration, then retry.");
  }
  // create does not overwrite the live entry on a transient failure.
  EXPECT_THROW(run(cap->create("k", FileValue("other"))), DatastoreRuntimeError);
  fake_.set_fault(nullptr);
  EXPECT_EQ(run(cap->retrieve("k")), FileValue("v"));
  EXPECT_EQ(logs.texts(spdlog::level::err).size(), 2u);

  // The payload missing: a warning and none.
  auto document = *run(cap->retrieve_metadata("k"));
  std::string payload(document.at("payload_object_name").as_string());
  fake_.set_fault([payload](const FakeS3::Seen& s) -> std::optional<s3::Reply> {
    if (s.method == "GET" && s.name == payload) return FakeS3::error(404, "NoSuchKey");
    return std::nullopt;
  });
  EXPECT_FALSE(run(cap->retrieve("k")));
  ASSERT_EQ(logs.texts(spdlog::level::warn).size(), 1u);
  EXPECT_TRUE(logs.texts(spdlog::level::warn)[0].starts_with("Payload object '" + payload + "' for key 'k' not found: "));
  // A corrupt payload and a corrupt document: warnings and none.
  fake_.set_fault(nullptr);
  fake_.put(payload, "not gzip");
  EXPECT_FALSE(run(cap->retrieve("k")));
  fake_.put("1.0.0/_metadata/k.json", "{broken");
  EXPECT_FALSE(run(cap->exists("k")));
  EXPECT_EQ(logs.texts(spdlog::level::warn).size(), 3u);
}

TEST_F(ObjectStorageTest, FailedDocumentPutsLeaveTheKeyWhole) {
  fake_.add_bucket("bucket");
  auto cap = make({.max_retries = 0});  // the server's first answer stands
  LogCapture logs;
  // Refused by the server: the new payload goes again.
  fake_.set_fault([](const FakeS3::Seen& s) -> std::optional<s3::Reply> {
    if (s.method == "PUT" && s.name.ends_with(".json")) return FakeS3::error(500, "InternalError");
    return std::nullopt;
  });
  EXPECT_THROW(run(cap->create("k", FileValue("v"))), s3::S3Error);
  EXPECT_TRUE(names().empty());

  // Unknown outcome (the connection dropped): the payload stays, the key is absent.
  fake_.set_fault([](const FakeS3::Seen& s) -> std::optional<s3::Reply> {
    if (s.method == "PUT" && s.name.ends_with(".json")) throw tavlo_core::ConnectionError("reset");
    return std::nullopt;
  });
  EXPECT_THROW(run(cap->create("k", FileValue("v"))), tavlo_core::ConnectionError);
  EXPECT_EQ(names().size(), 1u);
  EXPECT_FALSE(run(cap->exists("k")));
  // An update whose document put is refused keeps the old pair and drops the new payload.
  fake_.set_fault(nullptr);
  run(cap->create("u", FileValue("old")));
  auto before = names();
  fake_.set_fault([](const FakeS3::Seen& s) -> std::optional<s3::Reply> {
    if (s.method == "PUT" && s.name.ends_with(".json")) return FakeS3::error(403, "AccessDenied");
    return std::nullopt;
  });
  caps::UpdateFileArgs change{.value = FileValue("new")};
  EXPECT_THROW(run(cap->update("u", change)), s3::S3Error);
  fake_.set_fault(nullptr);
  EXPECT_EQ(names(), before);
  EXPECT_EQ(run(cap->retrieve("u")), FileValue("old"));
  // A cancellation during the document put removes nothing.
  fake_.set_fault([](const FakeS3::Seen& s) -> std::optional<s3::Reply> {
    if (s.method == "PUT" && s.name.ends_with(".json")) {
      throw boost::system::system_error(boost::asio::error::operation_aborted);
    }
    return std::nullopt;
  });
  EXPECT_THROW(run(cap->update("u", change)), boost::system::system_error);
  fake_.set_fault(nullptr);
  EXPECT_EQ(run(cap->retrieve("u")), FileValue("old"));
  // Refused again after retries: an earlier attempt, answered "try again", may have
  // stored the document, which would name the payload: the payload stays.
  before = names();
  fake_.set_fault([](const FakeS3::Seen& s) -> std::optional<s3::Reply> {
    if (s.method == "PUT" && s.name.ends_with(".json")) return FakeS3::error(500, "InternalError");
    return std::nullopt;
  });
  auto retrying = make({.max_retries = 1});
  try {
    run(retrying->create("r", FileValue("v")));
    ADD_FAILURE() << "no error";
  } catch (const s3::S3Error& e) {
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(e.attempts(), 2);
  }
  fake_.set_fault(nullptr);
  EXPECT_EQ(names().size(), before.size() + 1);
  EXPECT_FALSE(run(cap->exists("r")));
}

// Another program's create lands between this create's look and its document put (the
// look answers no document): the document put, made only where none is, is refused; this
// create removes its own payload and reports the key as existing, logging no error. A
// document in the way that holds no live entry (expired, or unreadable) is removed and
// the create goes on.
TEST_F(ObjectStorageTest, ACreateWhoseDocumentIsPutMeanwhileIsRefused) {
  fake_.add_bucket("bucket");
  auto cap = make();
  caps::CreateFileArgs by_them{.metadata = json::object{{"by", "them"}}};
  run(cap->create("k", FileValue("theirs"), by_them));
  const auto theirs = fake_.objects();
  auto look_finds_nothing = [this] {
    made_ = false;
    fake_.set_fault([this](const FakeS3::Seen& s) -> std::optional<s3::Reply> {
      if (s.method != "GET" || !s.name.ends_with(".json") || made_) return std::nullopt;
      made_ = true;
      return FakeS3::error(404, "NoSuchKey");
    });
  };
  look_finds_nothing();
  LogCapture logs;
  EXPECT_EQ(message_of([&] { run(cap->create("k", FileValue("mine"))); }),
            "File key 'k' already exists in object storage datastore. Use update() to modify existing files.");
  EXPECT_EQ(fake_.objects(), theirs);
  EXPECT_EQ(logs.texts(spdlog::level::err), std::vector<std::string>{});
  // Only the document put carries the condition.
  std::vector<std::string> conditional;
  for (const auto& s : fake_.seen()) {
    if (s.method == "PUT" && !s.if_none_match.empty()) conditional.push_back(s.name + " " + s.if_none_match);
  }
  EXPECT_EQ(conditional, (std::vector<std::string>{"1.0.0/_metadata/k.json *", "1.0.0/_metadata/k.json *"}));

  struct Case {
    std::string name;
    std::string document;
  };
  const std::string expired_payload = "1.0.0/old_1_00000000.json.gz";
  for (const auto& c : std::vector<Case>{
           {"expired", "{\"expire_time\": 1.5, \"payload_object_name\": \"" + expired_payload + "\"}"},
           {"unreadable", "{broken"},
           {"not an object", "[1]"}}) {
    SCOPED_TRACE(c.name);
    fake_.set_fault(nullptr);
    run(cap->clear());
    fake_.put(expired_payload, "old payload");
    fake_.put("1.0.0/_metadata/old.json", c.document);
    look_finds_nothing();
    caps::CreateFileArgs by_me{.metadata = json::object{{"by", "me"}}};
    run(cap->create("old", FileValue("new"), by_me));
    fake_.set_fault(nullptr);
    EXPECT_EQ(run(cap->retrieve("old")), FileValue("new"));
    const auto document = run(cap->retrieve_metadata("old"));
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->at("by"), "me");
    std::set<std::string> expected{"1.0.0/_metadata/old.json",
                                   std::string(document->at("payload_object_name").as_string())};
    if (c.name != "expired") expected.insert(expired_payload);  // named by no readable document: left alone
    EXPECT_EQ(names(), expected);
  }
}

TEST_F(ObjectStorageTest, ListAndClearMatchPlainTextPrefixesAcrossPages) {
  fake_.add_bucket("bucket");
  fake_.page_size = 2;
  auto cap = make();
  for (const std::string key : {"a", "ab", "a/b", "b", "c/d"}) run(cap->create(key, FileValue(key)));
  caps::CreateFileArgs expired{.ttl = caps::FileTtl{std::int64_t{-1}}};
  run(cap->create("a-old", FileValue("v"), expired));
  fake_.put("1.0.0/_metadata/a-stray.txt", "x");

  auto keys_of = [](const auto& listed) {
    std::set<std::string> keys;
    for (const auto& [k, v] : listed) keys.insert(k);
    return keys;
  };
  caps::ListFilesArgs raw{.prefix = std::string("a"), .include_expired = true};
  EXPECT_EQ(keys_of(run(cap->list(raw))), (std::set<std::string>{"a", "ab", "a/b", "a-old"}));
  caps::ListFilesArgs live{.prefix = std::string("a")};
  EXPECT_EQ(keys_of(run(cap->list(live))), (std::set<std::string>{"a", "ab", "a/b"}));
  EXPECT_EQ(keys_of(run(cap->list())), (std::set<std::string>{"a", "ab", "a/b", "b", "c/d"}));
  run(cap->clear(std::string("a")));
  EXPECT_EQ(keys_of(run(cap->list())), (std::set<std::string>{"b", "c/d"}));
  EXPECT_TRUE(names().contains("1.0.0/_metadata/a-stray.txt"));
  run(cap->clear());
  EXPECT_TRUE(keys_of(run(cap->list())).empty());
}

TEST_F(ObjectStorageTest, DataStore) {
  EXPECT_EQ(message_of([&] { ObjectStorageDataStore::create({.serialization_format = "x"}); }),
            "endpoint_url cannot be empty. Check the input and retry.");
  EXPECT_EQ(message_of([&] { ObjectStorageDataStore::create({.endpoint_url = "h", .serialization_format = "x"}); }),
            "Invalid serialization format: 'x'. Expected 'json' or 'pickle'. Correct the value and retry.");
  auto store = ObjectStorageDataStore::create({.endpoint_url = "localhost:9000", .bucket_name = ""});
  EXPECT_THROW(store->with_file(), DatastoreValueError);  // no scheme: refused by the capability
  EXPECT_THROW((void)store->file(), tavlo_datastore::data_store::NotRegisteredException);
  auto settings = store->settings();
  settings.endpoint_url = "http://127.0.0.1:1";  // nothing listens: the first operation fails
  settings.max_retries = 0;
  store->set_settings(settings);
  store->with_file();
  LogCapture logs;
  EXPECT_THROW(run(store->get_size()), DatastoreRuntimeError);
  EXPECT_EQ(logs.texts(spdlog::level::err).size(), 1u);
  tavlo_datastore::core::filters::QueryFilter empty(std::vector<tavlo_datastore::core::filters::FilterInput>{});
  EXPECT_EQ(message_of([&] { run(store->get_size(empty)); }),
            "ObjectStorageDataStore.get_size does not support filters. Use a datastore or option that supports it.");
  auto args = ObjectStorageDataStoreArgs::from_kwargs(
      json::object{{"endpoint_url", "http://h"}, {"bucket_name", "b"}, {"access_key", "a"}, {"secret_key", "s"},
                   {"create_bucket", 1}});
  EXPECT_EQ(args.namespace_, "1.0.0");
  EXPECT_FALSE(args.region);
  EXPECT_TRUE(args.create_bucket);
  EXPECT_EQ(args.max_retries, 5);
  // The retries of a request the server answers with "try again": a count, 0 for none.
  json::object with_retries{{"endpoint_url", "http://h"}, {"bucket_name", "b"}, {"access_key", "a"},
                            {"secret_key", "s"}, {"max_retries", 0}};
  EXPECT_EQ(ObjectStorageDataStoreArgs::from_kwargs(with_retries).max_retries, 0);
  with_retries["max_retries"] = -1;
  EXPECT_EQ(message_of([&] { ObjectStorageDataStoreArgs::from_kwargs(with_retries); }),
            "max_retries must be a non-negative integer. Correct the value and retry.");
  with_retries["max_retries"] = "3";
  EXPECT_THROW(ObjectStorageDataStoreArgs::from_kwargs(with_retries), tavlo_core::TypeError);
  EXPECT_THROW(ObjectStorageDataStore::create({.endpoint_url = "http://h", .max_retries = -1}), DatastoreValueError);
  EXPECT_THROW(make({.max_retries = -1}), DatastoreValueError);
  EXPECT_THROW(ObjectStorageDataStoreArgs::from_kwargs(json::object{{"endpoint_url", "http://h"}}), tavlo_core::TypeError);
  EXPECT_THROW(ObjectStorageDataStoreArgs::from_kwargs(json::object{{"endpoint_url", "http://h"}, {"bucket_name", "b"},
                                                                   {"access_key", "a"}, {"secret_key", "s"},
                                                                   {"port", 1}}),
               tavlo_core::TypeError);

  // Through the factory: the bucket from the name, the keys from the credentials.
  tavlo_datastore::data_store::BuildDataStoreArgs options{
      .credentials = json::object{{"access_key", "a"}, {"secret_key", "s"}},
      .config = json::object{{"capabilities", json::array{"file"}},
                             {"connection", json::object{{"endpoint_url", "http://127.0.0.1:1"}}}}};
  auto built = tavlo_datastore::data_store::build_data_store("object-storage/my-bucket", options);
  auto typed = std::dynamic_pointer_cast<ObjectStorageDataStore>(built);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->settings().bucket_name, "my-bucket");
  EXPECT_EQ(typed->settings().secret_key, "s");
  EXPECT_EQ(typed->settings().max_retries, 5);
  tavlo_datastore::data_store::BuildDataStoreArgs two_retries{
      .credentials = json::object{{"access_key", "a"}, {"secret_key", "s"}},
      .config = json::object{{"capabilities", json::array{"file"}},
                             {"connection", json::object{{"endpoint_url", "http://127.0.0.1:1"}, {"max_retries", 2}}}}};
  auto fewer = tavlo_datastore::data_store::build_data_store("object-storage/my-bucket", two_retries);
  EXPECT_EQ(std::dynamic_pointer_cast<ObjectStorageDataStore>(fewer)->settings().max_retries, 2);
  EXPECT_EQ(std::static_pointer_cast<ObjectStorageFileCapability>(typed->file())->bucket_name(), "my-bucket");
  tavlo_datastore::data_store::BuildDataStoreArgs bad{.credentials = json::object{{"access_key", "a"}}};
  EXPECT_THROW(tavlo_datastore::data_store::build_data_store("object-storage/b", bad), DatastoreValueError);
}

}  // namespace
}  // namespace tavlo_test
