// Key-value store records, the contract's read-merge-write patch, and the request
// shapes of the OpenBao clients (key-value store and transit KMS) against a
// recording stand-in server. The real server is exercised in
// tests/integration/openbao.

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "support/recording_server.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/key_value_store.hpp"
#include "tavlo_datastore/kms.hpp"

namespace {

using tavlo_datastore::DatastoreNotImplementedError;
using tavlo_datastore::DatastoreValueError;
using tavlo_datastore::OpenBaoAuthenticationError;
using tavlo_datastore::key_value_store::BaseKeyValueStore;
using tavlo_datastore::key_value_store::HttpConnectionError;
using tavlo_datastore::key_value_store::HttpRedirectError;
using tavlo_datastore::key_value_store::HttpRequestError;
using tavlo_datastore::key_value_store::HttpResponse;
using tavlo_datastore::key_value_store::HttpStatusError;
using tavlo_datastore::key_value_store::HttpTimeoutError;
using tavlo_datastore::key_value_store::Metadata;
using tavlo_datastore::key_value_store::OpenBaoKeyValueStore;
using tavlo_datastore::key_value_store::ReadOption;
using tavlo_datastore::key_value_store::Secret;
using tavlo_datastore::key_value_store::SecretData;
using tavlo_datastore::key_value_store::WriteOption;
using tavlo_datastore::kms::Bytes;
using tavlo_datastore::kms::OpenBaoKeyManagementService;
using tavlo_test::CannedResponse;
using tavlo_test::RecordedRequest;
using tavlo_test::RecordingServer;

// ---- records -----------------------------------------------------------------------

TEST(KeyValueRecords, DefaultsEqualityAndMaskedTextForms) {
  const Metadata m({.version = 3});
  EXPECT_EQ(m.version(), 3);
  EXPECT_FALSE(m.created_time());
  EXPECT_FALSE(m.deletion_time());
  EXPECT_FALSE(m.destroyed());
  EXPECT_FALSE(m.custom_metadata());
  EXPECT_EQ(m.to_string(),
            "Metadata(version=3, created_time=None, deletion_time=None, destroyed=False, custom_metadata=None)");
  EXPECT_EQ(m, Metadata({.version = 3}));
  EXPECT_NE(m, Metadata({.version = 3, .destroyed = true}));

  const Secret s(SecretData{{"password", "hunter22"}, {"pin", "1234"}, {"user", "alice"}},
                 Metadata({.version = 1, .created_time = "2024-01-01T00:00:00Z", .custom_metadata =
                                                                                     boost::json::object{{"team", "a"}}}));
  // Secret values are masked like tokens: 4 characters and "..." when longer, "****" otherwise.
  EXPECT_EQ(s.to_string(),
            "Secret(data={'password': 'hunt...', 'pin': '****', 'user': 'alic...'}, metadata=Metadata(version=1, "
            "created_time='2024-01-01T00:00:00Z', deletion_time=None, destroyed=False, custom_metadata={'team': "
            "'a'}))");
  // Checks the masking separately from the exact format above: the full password text never
  // appears in the text form.
  EXPECT_EQ(s.to_string().find("hunter22"), std::string::npos);
  EXPECT_EQ(s, Secret(SecretData{{"user", "alice"}, {"pin", "1234"}, {"password", "hunter22"}}, s.metadata()));

  // WriteOption(0) keeps its zero in the text form, even though the contract's patch treats a cas
  // of 0 as not given.
  EXPECT_EQ(ReadOption().to_string(), "ReadOption(version=None)");
  EXPECT_EQ(WriteOption(0).to_string(), "WriteOption(cas=0)");
  EXPECT_EQ(WriteOption(5), WriteOption(5));
  EXPECT_NE(ReadOption(1), ReadOption());
}

// ---- the contract's patch ----------------------------------------------------------

HttpStatusError status_error(long status) {
  // The response carries only a status code, which is enough for patch to tell a refusal such as
  // 409 from 500. The message is the status plus " error", so 400 gives "400 error", which the
  // last patch test matches.
  auto response = std::make_shared<HttpResponse>();
  response->status_code = status;
  return HttpStatusError(std::to_string(status) + " error", response);
}

// Serves reads from `stored` and answers writes from a script of outcomes.
class ScriptedStore : public BaseKeyValueStore {
 public:
  // Each read returns these contents, and patch merges its data over them.
  SecretData stored{{"a", "1"}, {"b", "2"}};
  // Each read reports this version, and each write whose outcome does not throw adds one. The
  // first patch below therefore reads 4 and the second reads 5.
  std::int64_t version = 4;
  // Each write pops and runs the front outcome, so a throwing outcome makes exactly that attempt
  // fail.
  std::deque<std::function<void()>> write_outcomes;  // empty: success
  std::deque<std::function<void()>> read_outcomes;
  int reads = 0;
  int writes = 0;
  // One entry per write attempt, holding the data and the cas, or nullopt when no options were
  // passed. It is appended before the outcome runs, so refused attempts are recorded too.
  std::vector<std::pair<SecretData, std::optional<std::int64_t>>> written;

  Secret read(const std::string&, std::optional<ReadOption>) override {
    ++reads;
    if (!read_outcomes.empty()) {
      auto f = read_outcomes.front();
      read_outcomes.pop_front();
      // An outcome that throws leaves the read without a result, so patch never sees stored data
      // on that attempt.
      f();
    }
    return Secret(stored, Metadata({.version = version}));
  }
  void write(const std::string&, const SecretData& data, std::optional<WriteOption> options) override {
    ++writes;
    // Recording comes before the outcome so a failed attempt still leaves its data and cas behind.
    written.emplace_back(data, options ? options->cas() : std::nullopt);
    if (!write_outcomes.empty()) {
      auto f = write_outcomes.front();
      write_outcomes.pop_front();
      f();
    }
    // Only reached when the outcome did not throw, so refused writes leave the version unchanged.
    version += 1;
  }
  // These overrides only forward to the base bodies, so the contract test can show that those
  // bodies raise.
  void delete_(const std::string& p, const std::vector<std::int64_t>& v) override { BaseKeyValueStore::delete_(p, v); }
  void undelete(const std::string& p, const std::vector<std::int64_t>& v) override {
    BaseKeyValueStore::undelete(p, v);
  }
  void destroy(const std::string& p, const std::vector<std::int64_t>& v) override { BaseKeyValueStore::destroy(p, v); }
  std::vector<std::string> list(const std::string& p) override { return BaseKeyValueStore::list(p); }
};

TEST(KeyValuePatch, MergesAndGuardsWithTheVersionRead) {
  ScriptedStore store;
  // Patch reads version 4, then merges over the stored {a:1, b:2}: b is overwritten and c is
  // added. It writes the merged data with cas 4, the version it read.
  store.patch("p", SecretData{{"b", "20"}, {"c", "3"}});
  ASSERT_EQ(store.written.size(), 1u);
  EXPECT_EQ(store.written[0].first, (SecretData{{"a", "1"}, {"b", "20"}, {"c", "3"}}));
  EXPECT_EQ(store.written[0].second, 4);

  store.patch("p", SecretData{}, 0);  // empty data still writes; cas 0 = not given
  // Merging nothing over the stored contents writes them back unchanged. The cas is 5 because the
  // first write raised the version from 4.
  EXPECT_EQ(store.written[1].first, store.stored);
  EXPECT_EQ(store.written[1].second, 5);

  store.patch("p", SecretData{}, 2);  // a given cas guards every attempt
  // The given cas is 2, not the 6 that the preceding read reported.
  EXPECT_EQ(store.written[2].second, 2);
}

// The cases show that 409 and 400 refusals are retried with a fresh read before each write, for at
// most three attempts. A 500, a connection error or any other error raises after one attempt, and
// a failing read stops patch before it writes.
TEST(KeyValuePatch, RetriesOnlyRefusedWrites) {
  struct Case {
    const char* name;
    std::vector<std::function<void()>> writes;
    std::vector<std::function<void()>> reads;
    int expected_reads, expected_writes;
    bool expect_error;
  };
  // refuse(409) returns a callable that throws a 409 status error when the store runs it as an
  // outcome.
  const auto refuse = [](long status) { return [status] { throw status_error(status); }; };
  const auto ok = [] {};
  const std::vector<Case> cases = {
      {"409 twice then ok", {refuse(409), refuse(409), ok}, {}, 3, 3, false},
      {"400 three times", {refuse(400), refuse(400), refuse(400)}, {}, 3, 3, true},
      {"500 at once", {refuse(500)}, {}, 1, 1, true},
      {"no response at once", {[] { throw HttpConnectionError("refused"); }}, {}, 1, 1, true},
      {"other error at once", {[] { throw tavlo_core::RuntimeError("boom"); }}, {}, 1, 1, true},
      {"read refused", {}, {refuse(409)}, 1, 0, true},
      {"second read fails", {refuse(409)}, {ok, refuse(400)}, 2, 1, true},
  };
  // Each case gets a new store, so versions, counters and queues never carry over between cases.
  for (const auto& c : cases) {
    ScriptedStore store;
    store.write_outcomes.assign(c.writes.begin(), c.writes.end());
    store.read_outcomes.assign(c.reads.begin(), c.reads.end());
    bool raised = false;
    try {
      store.patch("p", SecretData{{"x", "1"}});
    } catch (const std::exception&) {
      raised = true;
    }
    EXPECT_EQ(raised, c.expect_error) << c.name;
    // reads equal writes in the retry cases because patch reads again before every attempt.
    EXPECT_EQ(store.reads, c.expected_reads) << c.name;
    EXPECT_EQ(store.writes, c.expected_writes) << c.name;
  }
  // The third refusal is the error raised, unchanged.
  ScriptedStore store;
  // n counts the refusals thrown so far: attempts 0 and 1 give 409, attempt 2 gives 400.
  int n = 0;
  for (int i = 0; i < 3; ++i) store.write_outcomes.push_back([&n] { throw status_error(n++ < 2 ? 409 : 400); });
  try {
    store.patch("p", {});
    FAIL();
  } catch (const HttpStatusError& e) {
    // The message is that of the third attempt's 400, so the last refusal comes out as it was
    // thrown, not wrapped or replaced.
    EXPECT_EQ(std::string(e.what()), "400 error");
  }
}

// ScriptedStore forwards these four operations to BaseKeyValueStore, so this shows the base bodies
// raising rather than doing nothing.
TEST(KeyValueContract, BaseBodiesRaiseNotImplemented) {
  ScriptedStore store;
  EXPECT_THROW(store.delete_("p", {1}), DatastoreNotImplementedError);
  EXPECT_THROW(store.undelete("p", {1}), DatastoreNotImplementedError);
  EXPECT_THROW(store.destroy("p", {1}), DatastoreNotImplementedError);
  EXPECT_THROW(store.list("p"), DatastoreNotImplementedError);
}

// ---- OpenBao key-value store: request shapes ------------------------------------------

const char* kReadBody =
    R"({"data": {"data": {"user": "bob"}, "metadata": {"version": 3, "created_time": "2024-05-01T10:00:00Z",
        "deletion_time": ""}}})";

// Answers GETs on data paths with kReadBody and LISTs with an empty data object. Every other
// request, including the token lookup the constructor sends, gets 200 with "{}".
CannedResponse openbao_like(const RecordedRequest& r) {
  if (r.target.find("/data/") != std::string::npos && r.method == "GET") return {200, "OK", kReadBody};
  if (r.method == "LIST") return {200, "OK", R"({"data": {}})"};
  return {200, "OK", "{}"};
}

// Bodies are compared as parsed JSON, so formatting differences in the serialized text do not
// matter.
boost::json::value body_of(const RecordedRequest& r) { return boost::json::parse(r.body); }

TEST(OpenBaoKeyValueStoreRequests, ShapesOfEveryOperation) {
  RecordingServer server(openbao_like);
  // Trailing slashes on the URL are stripped, as the base_url check shows. The namespace is sent
  // on every request.
  OpenBaoKeyValueStore store(server.url() + "///", "s.tokenvalue", "secret", std::string("team-a"));
  EXPECT_EQ(store.base_url(), server.url());
  // The token is masked in the text form: its first four characters followed by "...".
  EXPECT_EQ(store.to_string(), "OpenBaoKeyValueStore(base_url=" + server.url() + ", token=s.to..., mount_point=secret)");

  // Construction has already sent the token lookup as request 0, so this read is request 1.
  const Secret secret = store.read("app/db");
  EXPECT_EQ(secret.data(), (SecretData{{"user", "bob"}}));
  // An empty deletion_time string is kept as "" rather than read as absent.
  EXPECT_EQ(secret.metadata(), Metadata({.version = 3, .created_time = "2024-05-01T10:00:00Z", .deletion_time = ""}));
  // A ReadOption with no version adds no query, so request 2 has the same target as request 1.
  store.read("app/db", ReadOption());
  store.read("app/db", ReadOption(3));
  // With no options or an empty WriteOption, the body has no "options" key. WriteOption(0) sends
  // cas 0 explicitly, unlike the contract's patch, which treats 0 as not given.
  store.write("app/db", SecretData{{"k", "v"}});
  store.write("app/db", SecretData{{"k", "v"}}, WriteOption());
  store.write("app/db", SecretData{{"k", "v"}}, WriteOption(0));
  // This store's own patch sends one PATCH with the cas in the body and no read beforehand
  // (request 7).
  store.patch("app/db", SecretData{{"k", "v2"}}, WriteOption(7));
  // Versions are sent in the given order, duplicates included.
  store.delete_("app/db", {3, 1, 3});
  store.undelete("app/db", {2});
  store.destroy("app/db", {1});
  // The LIST answer has no "keys" field, and the result is an empty list rather than an error.
  EXPECT_TRUE(store.list("app/").empty());
  // Called through the base with a plain integer cas, patch raises TypeError and sends nothing:
  // the count below leaves no request for it.
  EXPECT_THROW(static_cast<BaseKeyValueStore&>(store).patch("app/db", {}, 5), tavlo_core::TypeError);
  // Through the base with no cas, this is still the store's single PATCH request (request 12),
  // with no read before it.
  static_cast<BaseKeyValueStore&>(store).patch("app/db", SecretData{{"z", "1"}});  // one merge request

  const auto r = server.requests();
  // The 13 requests are: lookup, 3 reads, 3 writes, patch, delete, undelete, destroy, list and the
  // final patch.
  ASSERT_EQ(r.size(), 13u);
  for (const auto& req : r) {
    EXPECT_EQ(req.header("X-Vault-Token"), "s.tokenvalue");
    EXPECT_EQ(req.header("X-Vault-Namespace"), "team-a");  // on every request, the check included
  }
  EXPECT_EQ(r[0].method, "GET");
  EXPECT_EQ(r[0].target, "/v1/auth/token/lookup-self");
  EXPECT_EQ(r[1].target, "/v1/secret/data/app/db");
  EXPECT_EQ(r[2].target, "/v1/secret/data/app/db");
  EXPECT_EQ(r[3].target, "/v1/secret/data/app/db?version=3");
  EXPECT_EQ(r[4].method, "POST");
  EXPECT_EQ(body_of(r[4]), boost::json::parse(R"({"data": {"k": "v"}})"));
  EXPECT_EQ(body_of(r[5]), boost::json::parse(R"({"data": {"k": "v"}})"));
  EXPECT_EQ(body_of(r[6]), boost::json::parse(R"({"data": {"k": "v"}, "options": {"cas": 0}})"));
  EXPECT_EQ(r[7].method, "PATCH");
  EXPECT_EQ(r[7].header("Content-Type"), "application/merge-patch+json");
  EXPECT_EQ(body_of(r[7]), boost::json::parse(R"({"data": {"k": "v2"}, "options": {"cas": 7}})"));
  // Writes are JSON, while patch uses the merge-patch content type checked above.
  EXPECT_EQ(r[4].header("Content-Type"), "application/json");
  EXPECT_EQ(r[8].target, "/v1/secret/delete/app/db");
  EXPECT_EQ(body_of(r[8]), boost::json::parse(R"({"versions": [3, 1, 3]})"));
  EXPECT_EQ(r[9].target, "/v1/secret/undelete/app/db");
  EXPECT_EQ(r[10].target, "/v1/secret/destroy/app/db");
  EXPECT_EQ(r[11].method, "LIST");
  // List goes to the metadata path, not the data path used by read and write.
  EXPECT_EQ(r[11].target, "/v1/secret/metadata/app/");
  EXPECT_EQ(r[12].method, "PATCH");
  EXPECT_EQ(body_of(r[12]), boost::json::parse(R"({"data": {"z": "1"}})"));
  // One connection for the whole store.
  EXPECT_EQ(server.connections(), 1u);
}

// Every request gets the same body, including the constructor's lookup, which shows the lookup
// accepts any 200 body.
TEST(OpenBaoKeyValueStoreRequests, ResponseReading) {
  struct Case {
    std::string body;
    std::function<void(OpenBaoKeyValueStore&)> check;
  };
  const std::vector<Case> cases = {
      {R"({"data": {"data": {}, "metadata": {"version": 1}}})",
       [](OpenBaoKeyValueStore& s) {
         const Secret x = s.read("p");
         // When destroyed and custom_metadata are missing from the response, they fall back to
         // false and absent.
         EXPECT_FALSE(x.metadata().destroyed());
         EXPECT_FALSE(x.metadata().custom_metadata());
       }},
      {R"({"data": {"data": {}, "metadata": {"version": 2, "destroyed": true, "custom_metadata": {"o": "x"}}}})",
       [](OpenBaoKeyValueStore& s) {
         const Secret x = s.read("p");
         EXPECT_TRUE(x.metadata().destroyed());
         EXPECT_EQ(*x.metadata().custom_metadata(), (boost::json::object{{"o", "x"}}));
       }},
      {R"({"data": {"data": {}}})", [](OpenBaoKeyValueStore& s) { EXPECT_THROW(s.read("p"), tavlo_core::KeyError); }},
      {R"({"other": 1})", [](OpenBaoKeyValueStore& s) {
         // Without a top-level data object, read raises KeyError, as it does above when metadata
         // is missing. List treats the missing keys as an empty listing.
         EXPECT_THROW(s.read("p"), tavlo_core::KeyError);
         EXPECT_TRUE(s.list("").empty());
       }},
      {R"({"data": {"keys": ["a", "b/"]}})",
       [](OpenBaoKeyValueStore& s) { EXPECT_EQ(s.list(""), (std::vector<std::string>{"a", "b/"})); }},
      {"not json", [](OpenBaoKeyValueStore& s) { EXPECT_THROW(s.read("p"), tavlo_core::ValueError); }},
  };
  for (const auto& c : cases) {
    // The handler captures c by reference, and the server lives only for this iteration, so it
    // never outlives the case.
    RecordingServer server([&](const RecordedRequest&) { return CannedResponse{200, "OK", c.body}; });
    OpenBaoKeyValueStore store(server.url(), "token", "kv");
    c.check(store);
  }
}

TEST(OpenBaoKeyValueStoreRequests, ErrorStatusesRaiseWithTheResponse) {
  RecordingServer server([](const RecordedRequest& r) {
    // The auth route keeps its default answer, so construction succeeds and only the later calls
    // meet the 404.
    if (r.target.starts_with("/v1/auth")) return CannedResponse{};
    return CannedResponse{404, "Not Found", R"({"errors": []})"};
  });
  OpenBaoKeyValueStore store(server.url(), "token", "kv");
  try {
    store.list("missing");
    FAIL();
  } catch (const HttpStatusError& e) {
    ASSERT_NE(e.response(), nullptr);
    EXPECT_EQ(e.response()->status_code, 404);
    // The message has the form "<status> Client Error: <reason> for url: <full url>" and includes
    // the path that was requested.
    EXPECT_EQ(std::string(e.what()), "404 Client Error: Not Found for url: " + server.url() + "/v1/kv/metadata/missing");
  }
  // Read also raises on 404 instead of returning an empty secret.
  EXPECT_THROW(store.read("missing"), HttpStatusError);
}

TEST(OpenBaoKeyValueStoreRequests, RedirectsAreNotFollowedNorTakenForSuccess) {
  RecordingServer server([](const RecordedRequest& r) {
    if (r.target.starts_with("/v1/auth")) return CannedResponse{};
    return CannedResponse{307, "Temporary Redirect", ""};
  });
  OpenBaoKeyValueStore store(server.url(), "token", "kv");
  try {
    store.write("p", SecretData{{"k", "v"}});
    FAIL() << "a write answered with a redirect passed as written";
  } catch (const HttpRedirectError& e) {
    ASSERT_NE(e.response(), nullptr);
    EXPECT_EQ(e.response()->status_code, 307);
  }
  // The two requests are the lookup and the one write. No request went to a redirect target.
  EXPECT_EQ(server.requests().size(), 2u);  // nothing followed

  // Here even the lookup is redirected, so the KMS constructor fails. It reports the redirect
  // through the authentication error's error_type.
  RecordingServer moved([](const RecordedRequest&) { return CannedResponse{301, "Moved Permanently", ""}; });
  try {
    OpenBaoKeyManagementService kms(moved.url(), "token", "k", "transit");
    FAIL();
  } catch (const OpenBaoAuthenticationError& e) {
    EXPECT_EQ(e.debug_info().at("error_type"), "HttpRedirectError");
  }
}

TEST(OpenBaoKeyValueStoreRequests, AuthenticationFailures) {
  RecordingServer refusing([](const RecordedRequest&) { return CannedResponse{403, "Forbidden", R"({"errors": ["permission denied"]})"}; });
  try {
    // The constructor sends the token lookup, so a 403 fails construction itself.
    OpenBaoKeyValueStore store(refusing.url(), "bad", "kv");
    FAIL();
  } catch (const OpenBaoAuthenticationError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to authenticate with OpenBao. Check the datastore connection and configuration, then retry.");
    EXPECT_EQ(e.code(), "TAVLO-DS-OPENBAO-AUTH");
    EXPECT_EQ(e.debug_info().at("class_name"), "OpenBaoAuthenticationError");
    EXPECT_EQ(e.debug_info().at("error_type"), "HttpStatusError");
    EXPECT_EQ(e.debug_info().at("original_message").as_string(),
              "403 Client Error: Forbidden for url: " + refusing.url() + "/v1/auth/token/lookup-self");
    // cause() holds the original status error, which can be rethrown with its type intact.
    EXPECT_THROW(std::rethrow_exception(e.cause()), HttpStatusError);
  }
  // Unreachable server and unusable URL: the same error.
  int port;
  {
    RecordingServer gone;
    // Once the block ends the server is gone, and its port is used as an address with nothing
    // answering.
    port = gone.port();
  }
  // A refused connection, an unsupported scheme and an unparsable URL all surface at construction
  // as the same authentication error.
  EXPECT_THROW(OpenBaoKeyValueStore("http://127.0.0.1:" + std::to_string(port), "t", "kv"), OpenBaoAuthenticationError);
  EXPECT_THROW(OpenBaoKeyValueStore("ftp://127.0.0.1:1", "t", "kv"), OpenBaoAuthenticationError);
  EXPECT_THROW(OpenBaoKeyValueStore("http://[bad", "t", "kv"), OpenBaoAuthenticationError);

  // An empty namespace sends no header; 200 with any body is accepted.
  RecordingServer lenient([](const RecordedRequest&) { return CannedResponse{200, "OK", "not json"}; });
  // An empty namespace behaves like none. The four-character token "abcd" is not longer than four
  // characters, so it is masked as "****".
  OpenBaoKeyValueStore store(lenient.url(), "abcd", "kv", std::string(""));
  EXPECT_FALSE(lenient.requests()[0].has_header("X-Vault-Namespace"));
  EXPECT_EQ(store.to_string(), "OpenBaoKeyValueStore(base_url=" + lenient.url() + ", token=****, mount_point=kv)");

  // A token or namespace that would add headers of its own is refused before
  // anything is sent, and the failure's text does not show the token.
  const std::size_t sent = lenient.requests().size();
  // The three inputs are a token with CR LF, a namespace with LF, and a ten-character token with
  // an embedded NUL. The pair type is spelled out so the NUL is not lost at the literal's end.
  for (const auto& [token, ns] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"s.secret\r\nX-Injected: 1", std::nullopt},
           {"s.secret", std::string("team\nX-Injected: 1")},
           {std::string("s.secret\0x", 10), std::nullopt}}) {
    try {
      OpenBaoKeyValueStore injected(lenient.url(), token, "kv", ns);
      FAIL() << "accepted a header with a line break";
    } catch (const OpenBaoAuthenticationError& e) {
      EXPECT_EQ(e.debug_info().at("error_type"), "HttpInvalidHeaderError");
      // The token text must not leak through the reported original message.
      EXPECT_EQ(std::string(e.debug_info().at("original_message").as_string()).find("s.secret"), std::string::npos);
    }
    // The KMS constructor validates the same inputs and fails the same way.
    EXPECT_THROW(OpenBaoKeyManagementService(lenient.url(), token, "k", "transit", ns), OpenBaoAuthenticationError);
  }
  // The count is unchanged, which shows every refusal happened before anything was sent.
  EXPECT_EQ(lenient.requests().size(), sent);
}

TEST(OpenBaoKeyValueStoreRequests, RequestsAreBoundedByTheTimeout) {
  RecordingServer slow([](const RecordedRequest& r) {
    if (!r.target.starts_with("/v1/auth")) std::this_thread::sleep_for(std::chrono::milliseconds(1600));
    return CannedResponse{};
  });
  // The fifth argument is the timeout. The handler answers the lookup at once, so construction
  // succeeds, but it holds other requests for 1600 ms.
  OpenBaoKeyValueStore store(slow.url(), "token", "kv", std::nullopt, 1);
  EXPECT_THROW(store.write("p", {}), HttpTimeoutError);
}

TEST(OpenBaoUrlSegments, NamesCannotReachAnotherEndpoint) {
  RecordingServer server(openbao_like);
  OpenBaoKeyValueStore store(server.url(), "token", "kv");
  // Dot segments and empty segments are refused before any request.
  for (const std::string path : {"..", "../sys/mounts", "a/../../sys/seal", "a//b", "/a", "a/.", ""}) {
    EXPECT_THROW(store.read(path), DatastoreValueError) << path;
    EXPECT_THROW(store.write(path, {}), DatastoreValueError) << path;
  }
  EXPECT_THROW(store.list("../x"), DatastoreValueError);
  // The mount point is checked at construction the same way as paths.
  EXPECT_THROW(OpenBaoKeyValueStore(server.url(), "token", "../sys"), DatastoreValueError);
  const std::size_t before = server.requests().size();

  // Everything else is percent-encoded, one segment at a time.
  store.read("a b/c?d=1#e/%2e%2e/caf\xc3\xa9");
  const auto r = server.requests();
  ASSERT_EQ(r.size(), before + 1);
  // The percent sign itself is encoded, so "%2e%2e" becomes "%252e%252e" and cannot turn into a
  // dot segment on the server.
  EXPECT_EQ(r.back().target, "/v1/kv/data/a%20b/c%3Fd%3D1%23e/%252e%252e/caf%C3%A9");
}

// ---- OpenBao transit KMS: request shapes ------------------------------------------------

TEST(OpenBaoKmsRequests, ShapesOfEveryOperation) {
  const std::string dek_b64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";  // bytes 0..31
  // Answers by the operation segment in the path. The datakey route returns the plaintext and a
  // wrapped ciphertext, and decrypt returns that same plaintext, so the round trip can be
  // compared.
  RecordingServer server([&](const RecordedRequest& r) {
    if (r.target.find("/datakey/") != std::string::npos) {
      return CannedResponse{200, "OK", R"({"data": {"plaintext": ")" + dek_b64 + R"(", "ciphertext": "vault:v1:abc"}})"};
    }
    if (r.target.find("/decrypt/") != std::string::npos) {
      return CannedResponse{200, "OK", R"({"data": {"plaintext": ")" + dek_b64 + R"("}})"};
    }
    if (r.target.find("/encrypt/") != std::string::npos) {
      return CannedResponse{200, "OK", R"({"data": {"ciphertext": "vault:v1:xyz"}})"};
    }
    return CannedResponse{};
  });
  // The key name has a space that must be encoded. The trailing slashes are stripped and no
  // namespace is given.
  OpenBaoKeyManagementService kms(server.url() + "//", "root-token", "my key", "transit", std::nullopt);
  // The token is masked to four characters plus "...", and the remaining fields are elided.
  EXPECT_EQ(kms.to_string(), "OpenBao(base_url=" + server.url() + ", token=root..., ...)");

  // get_dek returns the base64-decoded plaintext key and the wrapped ciphertext text as the server
  // gave it.
  const auto [dek, wrapped] = kms.get_dek();
  ASSERT_EQ(dek.size(), 32u);
  EXPECT_EQ(dek[31], 31);
  EXPECT_EQ(wrapped, "vault:v1:abc");
  const Bytes wrapped_bytes(wrapped.begin(), wrapped.end());
  // decrypt_dek and decrypt both send the wrapped text as the ciphertext and return the decoded
  // plaintext.
  EXPECT_EQ(kms.decrypt_dek(wrapped_bytes), dek);
  EXPECT_EQ(kms.decrypt(wrapped_bytes), dek);
  const Bytes encrypted = kms.encrypt(Bytes{});
  EXPECT_EQ(std::string(encrypted.begin(), encrypted.end()), "vault:v1:xyz");
  EXPECT_THROW(kms.decrypt(Bytes{0xff, 0xfe}), tavlo_core::ValueError);  // not UTF-8: no request

  const auto r = server.requests();
  // The five requests are: lookup, datakey, two decrypts and encrypt. The decrypt with bytes that
  // are not UTF-8 sent nothing.
  ASSERT_EQ(r.size(), 5u);
  EXPECT_FALSE(r[0].has_header("X-Vault-Namespace"));
  EXPECT_EQ(r[1].method, "POST");
  EXPECT_EQ(r[1].target, "/v1/transit/datakey/plaintext/my%20key");
  // The datakey POST carries an empty body with an explicit zero length.
  EXPECT_EQ(r[1].body, "");
  EXPECT_EQ(r[1].header("Content-Length"), "0");
  EXPECT_FALSE(r[1].has_header("Content-Type"));  // no body, so no content type
  EXPECT_EQ(r[2].target, "/v1/transit/decrypt/my%20key");
  EXPECT_EQ(body_of(r[2]), boost::json::parse(R"({"ciphertext": "vault:v1:abc"})"));
  // Both decrypt calls send identical requests, so they share one request path.
  EXPECT_EQ(r[3].body, r[2].body);  // decrypt and decrypt_dek send one request
  EXPECT_EQ(r[3].target, r[2].target);
  EXPECT_EQ(r[4].target, "/v1/transit/encrypt/my%20key");
  // Encrypting empty bytes sends an empty plaintext string.
  EXPECT_EQ(body_of(r[4]), boost::json::parse(R"({"plaintext": ""})"));
  for (const auto& req : r) EXPECT_EQ(req.header("X-Vault-Token"), "root-token");

  // The key name and mount are validated at construction before any lookup: the count stays 5.
  EXPECT_THROW(OpenBaoKeyManagementService(server.url(), "t", "../../sys/seal", "transit"), DatastoreValueError);
  EXPECT_THROW(OpenBaoKeyManagementService(server.url(), "t", "k", "transit/.."), DatastoreValueError);
  EXPECT_EQ(server.requests().size(), 5u);
}

TEST(OpenBaoKmsRequests, FailuresPassUnchanged) {
  struct Case {
    CannedResponse answer;
    std::function<void(OpenBaoKeyManagementService&)> check;
  };
  // Error statuses come out as HttpStatusError, not wrapped. A body without data, or data without
  // the needed field, raises KeyError. A plaintext that does not decode, or a body that is not
  // JSON, raises ValueError.
  const std::vector<Case> cases = {
      {{400, "Bad Request", R"({"errors": ["bad"]})"},
       [](OpenBaoKeyManagementService& k) { EXPECT_THROW(k.get_dek(), HttpStatusError); }},
      {{500, "Internal Server Error", "{}"},
       [](OpenBaoKeyManagementService& k) { EXPECT_THROW(k.decrypt(Bytes{'x'}), HttpStatusError); }},
      {{200, "OK", R"({"nodata": 1})"},
       [](OpenBaoKeyManagementService& k) { EXPECT_THROW(k.get_dek(), tavlo_core::KeyError); }},
      {{200, "OK", R"({"data": {"ciphertext": "c"}})"},
       [](OpenBaoKeyManagementService& k) { EXPECT_THROW(k.get_dek(), tavlo_core::KeyError); }},
      {{200, "OK", R"({"data": {"plaintext": "A"}})"},
       [](OpenBaoKeyManagementService& k) { EXPECT_THROW(k.decrypt(Bytes{'x'}), tavlo_core::ValueError); }},
      {{200, "OK", "<html>"},
       [](OpenBaoKeyManagementService& k) { EXPECT_THROW(k.encrypt(Bytes{'x'}), tavlo_core::ValueError); }},
  };
  for (const auto& c : cases) {
    RecordingServer server([&](const RecordedRequest& r) {
      // Only the auth route gets the default answer, so construction succeeds and each case's
      // answer reaches the operation under test.
      return r.target.starts_with("/v1/auth") ? CannedResponse{} : c.answer;
    });
    // The "abcd" token is masked as "****" because it is no longer than four characters.
    OpenBaoKeyManagementService kms(server.url(), "abcd", "k", "transit", std::string("ns1"));
    EXPECT_EQ(kms.to_string(), "OpenBao(base_url=" + server.url() + ", token=****, ...)");
    c.check(kms);
    // The failing request also carried the namespace.
    EXPECT_EQ(server.requests().back().header("X-Vault-Namespace"), "ns1");
  }
  RecordingServer refusing([](const RecordedRequest&) { return CannedResponse{403, "Forbidden", "{}"}; });
  // As with the key-value store, a refused lookup makes the KMS constructor raise the
  // authentication error.
  EXPECT_THROW(OpenBaoKeyManagementService(refusing.url(), "bad", "k", "transit"), OpenBaoAuthenticationError);
}

TEST(OpenBaoKmsRequests, RequestsAreBoundedByTheTimeout) {
  RecordingServer slow([](const RecordedRequest& r) {
    if (!r.target.starts_with("/v1/auth")) std::this_thread::sleep_for(std::chrono::milliseconds(800));
    return CannedResponse{};
  });
  // The timeout is 300 ms while the handler holds non-auth requests for 800 ms, so get_dek times
  // out and the error passes through as HttpTimeoutError.
  OpenBaoKeyManagementService kms(slow.url(), "token", "k", "transit", std::nullopt, std::chrono::milliseconds(300));
  EXPECT_THROW(kms.get_dek(), HttpTimeoutError);
}

}  // namespace
