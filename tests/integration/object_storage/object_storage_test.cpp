// The object-storage store against a real S3 server (SeaweedFS, which checks
// signatures), and a differential test of the two file stores. Skips when
// TAVLO_TEST_S3_URL is unset.

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "integration/object_storage/relay_rules.hpp"
#include "support/python_runner.hpp"
#include "support/two_programs.hpp"
#include "support/two_programs_create.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/file_system/codec.hpp"
#include "tavlo_datastore/data_store/file_system/data_store.hpp"
#include "tavlo_datastore/data_store/file_system/file.hpp"
#include "tavlo_datastore/data_store/object_storage/data_store.hpp"
#include "tavlo_datastore/data_store/object_storage/file.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/net/s3/client.hpp"

namespace tavlo_test {
namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
namespace fs_store = tavlo_datastore::data_store::file_system;
namespace os_store = tavlo_datastore::data_store::object_storage;
using caps::FileValue;

template <class T>
T run(tavlo_core::Task<T> task) {
  return tavlo_core::syncify(std::move(task));
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// One bucket for every test (each bucket costs the server its own volumes); each test
// names its objects under a prefix of its own.
const std::string BUCKET = "tavlo-tests";

std::string unique_prefix() {
  std::random_device rd;
  return "run-" + std::to_string(rd() % 1000000000u);
}

class RealS3Test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("TAVLO_TEST_S3_URL").empty()) GTEST_SKIP() << "TAVLO_TEST_S3_URL is not set";
  }
  std::shared_ptr<os_store::ObjectStorageFileCapability> make(std::string format = "json", std::string secret = "") {
    os_store::ObjectStorageFileCapability::Args args{
        .endpoint_url = env("TAVLO_TEST_S3_URL"),
        .access_key = env("TAVLO_TEST_S3_ACCESS_KEY"),
        .secret_key = secret.empty() ? env("TAVLO_TEST_S3_SECRET_KEY") : secret,
        .bucket_name = BUCKET,
        .object_prefix = "/" + prefix_ + "/",
        .serialization_format = std::move(format),
        .create_bucket = true};
    return os_store::ObjectStorageFileCapability::create(std::move(args));
  }
  std::string prefix_ = unique_prefix();
};

// Two programs over one bucket create the same new keys at the same moment: each key is
// created by one of them and holds its content and metadata; the other is refused and
// removes the payload it had put, so each key leaves its two objects only.
TEST_F(RealS3Test, TwoProgramsCreatingTheSameNewKeysAtOnce) {
  if (const char* shared = std::getenv("TAVLO_TEST_S3_SHARED_PREFIX")) prefix_ = shared;
  auto cap = make();
  EXPECT_FALSE(run(cap->exists("r0/c0")));  // the bucket is there before the race
  if (program_role()) {
    create_race::play_second(*cap);
    return;
  }
  TestProgram second("second", {"TAVLO_TEST_S3_SHARED_PREFIX=" + prefix_});
  const auto outcomes = create_race::play_first(second, *cap);
  EXPECT_TRUE(second.finish().passed());
  create_race::expect_one_creator_per_key(outcomes, *cap, [](const std::string& key) {
    return "File key '" + key + "' already exists in object storage datastore. Use update() to modify existing files.";
  });
  std::set<std::string> expected;
  for (const auto& [key, lines] : outcomes) {
    const auto document = run(cap->retrieve_metadata(key));
    ASSERT_TRUE(document.has_value()) << key;
    expected.insert({cap->metadata_object_name(key), std::string(document->at("payload_object_name").as_string())});
  }
  tavlo_datastore::net::s3::Client client({.endpoint = env("TAVLO_TEST_S3_URL"),
                                           .access_key = env("TAVLO_TEST_S3_ACCESS_KEY"),
                                           .secret_key = env("TAVLO_TEST_S3_SECRET_KEY")});
  std::vector<std::string> left_behind;
  for (const auto& name : run(client.list_objects(BUCKET, prefix_ + "/"))) {
    if (expected.erase(name) == 0) left_behind.push_back(name);
  }
  EXPECT_TRUE(expected.empty()) << expected.size() << " objects missing, the first " << *expected.begin();
  EXPECT_TRUE(left_behind.empty()) << left_behind.size() << " objects left behind, the first " << left_behind.front();
  run(cap->clear());
}

// One program updates four keys (a new content, or the metadata only) while another
// deletes them and creates them again, for three seconds. Each update either lands or,
// when the key was deleted meanwhile, is refused as missing; afterwards the raw listing
// of the bucket holds, for each key, its document and the one payload it names: no
// payload is left that no document names (an update that lost its race removed its own,
// a delete the one named by the document it removed).
TEST_F(RealS3Test, UpdatesRacingAnotherProgramsDeletesLeaveNoUnnamedPayload) {
  using namespace std::chrono_literals;
  if (const char* shared = std::getenv("TAVLO_TEST_S3_SHARED_PREFIX")) prefix_ = shared;
  auto cap = make();
  const std::vector<std::string> keys{"u0", "u1", "u2", "u3"};
  const auto deadline = [] { return std::chrono::steady_clock::now() + 3s; };
  if (program_role()) {
    wait_for_start();
    int rounds = 0;
    int back = 0;  // keys an update brought back between the delete and the create
    for (const auto end = deadline(); std::chrono::steady_clock::now() < end; ++rounds) {
      const std::string& key = keys[static_cast<std::size_t>(rounds) % keys.size()];
      run(cap->delete_(key));
      try {
        run(cap->create(key, FileValue("created " + std::to_string(rounds))));
      } catch (const tavlo_datastore::DatastoreValueError&) {
        ++back;
      }
    }
    to_test().send("rounds " + std::to_string(rounds));
    to_test().send("back " + std::to_string(back));
    to_test().send("end");
    return;
  }
  for (const auto& key : keys) run(cap->create(key, FileValue("first")));
  TestProgram second("second", {"TAVLO_TEST_S3_SHARED_PREFIX=" + prefix_});
  ASSERT_TRUE(second.wait_until_ready());
  second.release();
  int landed = 0;
  int refused = 0;
  int round = 0;
  for (const auto end = deadline(); std::chrono::steady_clock::now() < end; ++round) {
    const std::string& key = keys[static_cast<std::size_t>(round) % keys.size()];
    caps::UpdateFileArgs change{.metadata = json::object{{"round", round}}};
    if (round % 2 == 0) change.value = FileValue("updated " + std::to_string(round));
    try {
      run(cap->update(key, change));
      ++landed;
    } catch (const tavlo_datastore::DatastoreValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Cannot update non-existent file key '" + key + "'. Use create() to store new files.");
      ++refused;
    }
  }
  const auto lines = second.lines_until("end");
  EXPECT_TRUE(second.finish().passed());
  ASSERT_TRUE(lines.has_value());
  ASSERT_EQ(lines->size(), 2U);
  std::cout << round << " updates (" << landed << " landed, " << refused << " refused), the other program's "
            << (*lines)[0] << std::endl;
  EXPECT_GT(landed, 0);
  // An update never brings back a key deleted after it read the document.
  EXPECT_EQ((*lines)[1], "back 0");

  tavlo_datastore::net::s3::Client client({.endpoint = env("TAVLO_TEST_S3_URL"),
                                           .access_key = env("TAVLO_TEST_S3_ACCESS_KEY"),
                                           .secret_key = env("TAVLO_TEST_S3_SECRET_KEY")});
  std::set<std::string> named;
  for (const auto& key : keys) {
    const auto document = run(cap->retrieve_metadata(key));
    ASSERT_TRUE(document.has_value()) << key;  // the last create of the other program
    const auto* payload = document->if_contains("payload_object_name");
    ASSERT_TRUE(payload != nullptr && payload->is_string()) << key;
    named.insert(std::string(payload->get_string()));
    EXPECT_TRUE(run(cap->retrieve(key)).has_value()) << key;
  }
  std::vector<std::string> unnamed;
  for (const auto& name : run(client.list_objects(BUCKET, prefix_ + "/1.0.0/"))) {
    if (name.starts_with(prefix_ + "/1.0.0/_metadata/")) continue;
    if (named.erase(name) == 0) unnamed.push_back(name);
  }
  EXPECT_TRUE(named.empty()) << named.size() << " named payloads missing, the first " << *named.begin();
  EXPECT_TRUE(unnamed.empty()) << unnamed.size() << " payloads that no document names, the first "
                               << unnamed.front();
  run(cap->clear());
}

TEST_F(RealS3Test, StoreRoundTrip) {
  os_store::ObjectStorageDataStore::Args args{.endpoint_url = env("TAVLO_TEST_S3_URL"), .bucket_name = BUCKET,
                                              .access_key = env("TAVLO_TEST_S3_ACCESS_KEY"),
                                              .secret_key = env("TAVLO_TEST_S3_SECRET_KEY"),
                                              .object_prefix = prefix_, .create_bucket = true};
  auto store = os_store::ObjectStorageDataStore::create(args);
  store->with_file();
  auto files = store->file();
  EXPECT_EQ(run(store->get_size()), 0);
  std::string big(1 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>(i % 256);
  caps::CreateFileArgs args1{.metadata = json::object{{"author", "ann"}}, .content_type = std::string("text/plain")};
  run(files->create("docs/one", FileValue("h\xc3\xa9llo"), args1));
  run(files->create("docs/big", FileValue::bytes(big)));
  run(files->create("map", FileValue(json::object{{"k", json::array{1, 2.5, nullptr}}})));
  EXPECT_EQ(run(files->retrieve("docs/one")), FileValue("h\xc3\xa9llo"));
  EXPECT_EQ(run(files->retrieve("docs/big")), FileValue::bytes(big));
  EXPECT_EQ((*run(files->retrieve_metadata("docs/one"))).at("author"), "ann");
  caps::UpdateFileArgs change{.value = FileValue(json::array{1}), .ttl = caps::FileTtl{std::int64_t{3600}}};
  run(files->update("map", change));
  EXPECT_EQ(run(files->retrieve("map")), FileValue(json::array{1}));
  caps::CreateFileArgs expired{.ttl = caps::FileTtl{std::int64_t{0}}};
  run(files->create("gone", FileValue("v"), expired));
  EXPECT_EQ(run(store->get_size()), 3);
  caps::ListFilesArgs docs{.prefix = std::string("docs/")};
  EXPECT_EQ(run(files->list(docs)).size(), 2u);
  run(files->clear(std::string("docs")));
  EXPECT_EQ(run(store->get_size()), 1);
  run(files->delete_("map"));
  EXPECT_EQ(run(store->get_size()), 0);
}

TEST_F(RealS3Test, HostileKeysRoundTripAndAddressOnlyTheirObjects) {
  auto cap = make();
  const std::vector<std::string> keys = {"..", "?", "#", "%", "%2F", "a b", "q?x=1&y=2#frag", "+plus", "semi;colon",
                                         "~tilde*", "\xc3\xa9/\xc3\xbc\xe2\x82\xac", "dir/..x", "x/...",
                                         "ctl\x01\x1f", "amp&lt;", "a+b c"};
  // Not here: "\\" and "//", which this server turns into "/" in object names (so
  // "a\\b", "a//b" and "a/b" are one object to it).
  for (std::size_t i = 0; i < keys.size(); ++i) run(cap->create(keys[i], FileValue(static_cast<std::int64_t>(i))));
  std::set<std::string> listed;
  for (const auto& [k, v] : run(cap->list())) listed.insert(k);
  EXPECT_EQ(listed, std::set<std::string>(keys.begin(), keys.end()));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(run(cap->retrieve(keys[i])), FileValue(static_cast<std::int64_t>(i))) << keys[i];
  }
  run(cap->delete_("%"));
  EXPECT_FALSE(run(cap->exists("%")));
  EXPECT_TRUE(run(cap->exists("%2F")));
  // A key with a dot segment names another path: it must never reach another key's
  // objects (the server refuses it; it is not normalised on the way).
  run(cap->create("b", FileValue("mine")));
  EXPECT_ANY_THROW(run(cap->create("a/../b", FileValue("theirs"))));
  EXPECT_EQ(run(cap->retrieve("b")), FileValue("mine"));
}

// A key named like another key's payload at one of its generations ("x_<ms>_<hex8>")
// shares that payload's name without a generation: deleting it while it has no document
// leaves the other key's payload, which removes an older tree's payload all the same.
TEST_F(RealS3Test, DeletingAKeyNamedLikeAnotherKeysGenerationLeavesThatKeysPayload) {
  auto cap = make();
  run(cap->create("x", FileValue("kept")));
  const std::optional<caps::FileMetadata> document = run(cap->retrieve_metadata("x"));
  ASSERT_TRUE(document);
  const std::string payload(document->at("payload_object_name").as_string());
  const std::size_t name_at = payload.rfind('/') + 1;
  ASSERT_TRUE(payload.ends_with(".json.gz")) << payload;
  const std::string lookalike = payload.substr(name_at, payload.size() - name_at - std::string(".json.gz").size());
  ASSERT_EQ(cap->payload_object_name(lookalike), payload);
  EXPECT_FALSE(run(cap->exists(lookalike)));
  run(cap->delete_(lookalike));
  EXPECT_EQ(run(cap->retrieve("x")), FileValue("kept"));

  // An older tree's payload without a generation, whose document is gone, is removed.
  tavlo_datastore::net::s3::Client client({.endpoint = env("TAVLO_TEST_S3_URL"),
                                           .access_key = env("TAVLO_TEST_S3_ACCESS_KEY"),
                                           .secret_key = env("TAVLO_TEST_S3_SECRET_KEY")});
  for (const char* key : {"old", "y_1797235586226_7c74aa0c"}) {
    const std::string name = cap->payload_object_name(key);
    run(client.put_object(BUCKET, name, "left", "application/gzip"));
    run(cap->delete_(key));
    EXPECT_EQ(run(client.list_objects(BUCKET, name)), std::vector<std::string>{}) << key;
  }
  run(cap->clear());
}

TEST_F(RealS3Test, AWrongSignatureIsRefused) {
  auto good = make();
  EXPECT_FALSE(run(good->exists("k")));  // creates the bucket
  auto bad = make("json", "not-the-secret");
  try {
    run(bad->exists("k"));
    ADD_FAILURE() << "a wrong secret was accepted";
  } catch (const tavlo_datastore::net::s3::S3Error& e) {
    EXPECT_EQ(e.status(), 403);
    EXPECT_EQ(std::string(e.what()).find("not-the-secret"), std::string::npos);
  }
}

// ---- a server that answers "try again" ------------------------------------------------

using s3_relay::answered_by_relay;
using s3_relay::first_attempts;
using s3_relay::objects_below;
using Relay = HttpFaultRelay;

class RetryS3Test : public RealS3Test {
 protected:
  std::shared_ptr<os_store::ObjectStorageDataStore> store_through(const Relay& relay, std::string prefix,
                                                                  int max_retries = 5) {
    os_store::ObjectStorageDataStore::Args args{.endpoint_url = relay.url(),
                                                .bucket_name = BUCKET,
                                                .access_key = env("TAVLO_TEST_S3_ACCESS_KEY"),
                                                .secret_key = env("TAVLO_TEST_S3_SECRET_KEY"),
                                                .object_prefix = std::move(prefix),
                                                .create_bucket = true,
                                                .max_retries = max_retries};
    auto store = os_store::ObjectStorageDataStore::create(std::move(args));
    store->with_file();
    return store;
  }
};

// Each request's first attempt is answered by the relay with S3's throttling (503
// SlowDown) or with the answer of a server that is starting (500 InternalError): every
// call of a new store succeeds, the first (which checks the bucket) included, and each
// does its work once: a key is its two objects, and none after its delete.
TEST_F(RetryS3Test, TryAgainAnswersAreRetried) {
  Relay relay(s3_relay::server_port());
  for (const auto& [name, answer] : {std::pair{"slow-down", Relay::slow_down()},
                                     std::pair{"internal-error", Relay::internal_error()}}) {
    SCOPED_TRACE(name);
    const std::string prefix = prefix_ + "/" + name;
    relay.set_rule(first_attempts(1, answer));
    auto files = store_through(relay, prefix)->file();
    EXPECT_EQ(run(files->retrieve("k1")), std::nullopt);
    run(files->create("k1", FileValue("one")));
    EXPECT_EQ(run(files->retrieve("k1")), FileValue("one"));
    EXPECT_EQ(objects_below(BUCKET, prefix + "/").size(), 2U);
    caps::UpdateFileArgs change{.value = FileValue("two"), .metadata = json::object{{"round", 2}}};
    run(files->update("k1", change));
    EXPECT_EQ(run(files->retrieve("k1")), FileValue("two"));
    EXPECT_EQ(run(files->list()).size(), 1U);
    EXPECT_EQ(objects_below(BUCKET, prefix + "/").size(), 2U);
    run(files->delete_("k1"));
    EXPECT_FALSE(run(files->exists("k1")));
    EXPECT_EQ(objects_below(BUCKET, prefix + "/"), std::vector<std::string>{});
    EXPECT_GE(answered_by_relay(relay), 10);
  }
}

// The server carries out a conditional write and its answer is lost: the relay answers
// "try again" instead, or closes the kept connection without an answer (the HTTP layer
// then sends the request again on a new connection, as HTTP clients do, even with no
// retries asked for). The second sending is refused (412) because of the call's own
// first one, and the call knows it. A create is not refused as taken, an update not
// taken for a lost race, a delete leaves no payload; each key is its two objects, and
// none after the delete.
TEST_F(RetryS3Test, ConditionalWritesWhoseAnswerWasLost) {
  Relay relay(s3_relay::server_port());
  for (const auto& [name, action, max_retries] :
       {std::tuple{"answered-try-again", Relay::Action::PASS_THEN_ANSWER, 5},
        std::tuple{"connection-closed", Relay::Action::PASS_THEN_CLOSE, 0}}) {
    SCOPED_TRACE(name);
    const std::string objects = prefix_ + "/" + name + "/";
    auto files = store_through(relay, prefix_ + "/" + name, max_retries)->file();
    auto lose_first = [&relay, action](std::string method, std::string condition, Relay::Answer answer) {
      relay.set_rule(first_attempts(
          1, std::move(answer),
          [method, condition](const Relay::Request& r) { return r.method == method && r.header(condition); },
          action));
    };
    // The second sending refused by the server itself, after a first it carried out.
    auto refused_by_server = [&relay] {
      int count = 0;
      for (const auto& seen : relay.seen()) count += seen.action == Relay::Action::PASS && seen.status == 412;
      return count;
    };

    lose_first("PUT", "If-None-Match", Relay::slow_down());
    run(files->create("k", FileValue("one")));
    EXPECT_EQ(refused_by_server(), 1);
    EXPECT_EQ(run(files->retrieve("k")), FileValue("one"));
    EXPECT_EQ(objects_below(BUCKET, objects).size(), 2U);

    lose_first("PUT", "If-Match", Relay::internal_error());
    caps::UpdateFileArgs new_value{.value = FileValue("two")};
    run(files->update("k", new_value));
    EXPECT_EQ(refused_by_server(), 1);
    EXPECT_EQ(run(files->retrieve("k")), FileValue("two"));
    EXPECT_EQ(objects_below(BUCKET, objects).size(), 2U);

    lose_first("PUT", "If-Match", Relay::slow_down());
    caps::UpdateFileArgs new_metadata{.metadata = json::object{{"author", "ann"}}};
    run(files->update("k", new_metadata));
    EXPECT_EQ(refused_by_server(), 1);
    const auto document = run(files->retrieve_metadata("k"));
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->at("author"), "ann");
    EXPECT_EQ(run(files->retrieve("k")), FileValue("two"));
    EXPECT_EQ(objects_below(BUCKET, objects).size(), 2U);

    lose_first("DELETE", "If-Match", Relay::slow_down());
    run(files->delete_("k"));
    EXPECT_EQ(refused_by_server(), 1);
    EXPECT_FALSE(run(files->exists("k")));
    EXPECT_EQ(objects_below(BUCKET, objects), std::vector<std::string>{});
  }
}

// As above, and another program changes the key between the lost answer and the retry:
// the retry is refused (412) with another program's document in place, or, the key
// deleted, made. A create whose document had its metadata changed since has created the
// key, and one whose key was deleted makes it whole again; an update whose document
// (and so its payload) was replaced puts its payload again and is made over the other's;
// a delete whose document was removed and the key created again removes the removed
// document's payload, and the new entry in its turn. No payload is left that no document
// names, and none is missing.
TEST_F(RetryS3Test, ConditionalWritesWhoseAnswerWasLostAndAnotherProgramActedBeforeTheRetry) {
  Relay relay(s3_relay::server_port());
  auto files = store_through(relay, prefix_)->file();
  auto other = make();  // the other program, straight to the server
  // The first matching request is carried out and answered "try again"; `meanwhile`
  // runs when its retry arrives, before the retry passes.
  auto lose_first = [&relay](std::string method, std::string condition, std::function<void()> meanwhile) {
    auto attempts = std::make_shared<int>(0);
    relay.set_rule([=](const Relay::Request& r, int) {
      if (r.method != method || !r.header(condition)) return Relay::Decision{};
      ++*attempts;
      if (*attempts == 1) return Relay::Decision{.action = Relay::Action::PASS_THEN_ANSWER, .answer = Relay::slow_down()};
      if (*attempts == 2) meanwhile();
      return Relay::Decision{};
    });
  };
  const std::string objects = prefix_ + "/";
  auto payload_of = [&](const std::string& key) {
    const auto document = run(other->retrieve_metadata(key));
    return document ? std::string(document->at("payload_object_name").as_string()) : std::string();
  };

  caps::UpdateFileArgs their_metadata{.metadata = json::object{{"by", "them"}}};
  lose_first("PUT", "If-None-Match", [&] { run(other->update("c", their_metadata)); });
  run(files->create("c", FileValue("mine")));
  EXPECT_EQ(run(files->retrieve("c")), FileValue("mine"));
  EXPECT_EQ(run(files->retrieve_metadata("c"))->at("by"), "them");

  // Deleted meanwhile, with the payload the document named: the retry finds no document
  // and puts it, and the payload is put again. Before, the key held a document whose
  // payload was gone: it existed, read as absent, and could not be created again.
  lose_first("PUT", "If-None-Match", [&] { run(other->delete_("g")); });
  run(files->create("g", FileValue("mine")));
  EXPECT_EQ(run(files->retrieve("g")), FileValue("mine"));

  run(files->create("u", FileValue("first")));
  caps::UpdateFileArgs their_value{.value = FileValue("theirs")};
  lose_first("PUT", "If-Match", [&] { run(other->update("u", their_value)); });
  caps::UpdateFileArgs my_value{.value = FileValue("mine")};
  run(files->update("u", my_value));
  EXPECT_EQ(run(files->retrieve("u")), FileValue("mine"));

  run(files->create("d", FileValue("old")));
  lose_first("DELETE", "If-Match", [&] { run(other->create("d", FileValue("new"))); });
  run(files->delete_("d"));
  EXPECT_FALSE(run(files->exists("d")));

  relay.set_rule(nullptr);
  const auto names = objects_below(BUCKET, objects);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{other->metadata_object_name("c"), payload_of("c"), other->metadata_object_name("g"),
                                   payload_of("g"), other->metadata_object_name("u"), payload_of("u")}));
}

// A server that keeps answering "try again" fails the call after the last retry, with
// the last answer: its status, and the attempts made.
TEST_F(RetryS3Test, AServerThatKeepsAnsweringTryAgainFailsTheCall) {
  Relay relay(s3_relay::server_port());
  relay.set_rule(Relay::always(Relay::slow_down()));
  auto files = store_through(relay, prefix_, /*max_retries=*/2)->file();
  try {
    run(files->retrieve("k1"));
    ADD_FAILURE() << "no error";
  } catch (const tavlo_datastore::net::s3::S3Error& e) {
    EXPECT_EQ(e.status(), 503);
    EXPECT_EQ(e.attempts(), 3);
    const std::string text = e.what();
    // The answer to a HEAD has no body: the status alone says it.
    EXPECT_TRUE(text.starts_with("S3 operation failed; status: 503, ")) << text;
    EXPECT_TRUE(text.ends_with("resource: /" + BUCKET + " (after 3 attempts)")) << text;
  }
  EXPECT_EQ(relay.count("HEAD"), 3);

  // The bucket answers, its objects' reads keep meeting 500.
  relay.set_rule(Relay::always(Relay::internal_error(), [](const Relay::Request& r) { return r.method == "GET"; }));
  try {
    run(files->retrieve("k1"));
    ADD_FAILURE() << "no error";
  } catch (const tavlo_datastore::DatastoreRuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to retrieve metadata for key 'k1'. Check the datastore connection and configuration, then "
              "retry.");
    const std::string cause = tavlo_core::exception_message(e.cause());
    EXPECT_TRUE(cause.starts_with("S3 operation failed; status: 500, code: InternalError, ")) << cause;
    EXPECT_TRUE(cause.ends_with(" (after 3 attempts)")) << cause;
  }
  EXPECT_EQ(relay.count("GET"), 3);
}

// ---- the two stores side by side -------------------------------------------------------

struct Outcome {
  std::string error;  // the error's kind, empty on success
  std::string text;   // a comparable rendering of the result
};

std::string kind_of(const std::exception& e) {
  if (dynamic_cast<const tavlo_datastore::DatastoreValueError*>(&e)) return "DatastoreValueError";
  if (dynamic_cast<const tavlo_core::ValueError*>(&e)) return "ValueError";
  return "other: " + std::string(e.what());
}

std::string render(const std::optional<FileValue>& v) {
  if (!v) return "none";
  if (v->is_bytes()) return "bytes:" + v->as_bytes();
  return json::serialize(v->as_json());
}

// A document without the object-store member, its expiry reduced to "null", "past" or
// "future" (the two stores read the clock at slightly different moments).
std::string render(std::optional<caps::FileMetadata> d, double now) {
  if (!d) return "none";
  d->erase("payload_object_name");
  if (auto* e = d->if_contains("expire_time"); e != nullptr && e->is_number()) {
    *e = e->to_number<double>() <= now ? "past" : "future";
  }
  return json::serialize(*d);
}

class DifferentialTest : public RealS3Test, public ::testing::WithParamInterface<std::string> {};

TEST_P(DifferentialTest, RandomSequencesGiveTheSameValuesAndDocuments) {
  TempDir dir;
  fs_store::FileSystemFileCapability::Args fs_args{.root_dir = dir.path().string(), .namespace_ = "1.0.0",
                                                   .serialization_format = GetParam()};
  std::vector<std::shared_ptr<caps::BaseFileCapability>> stores{fs_store::FileSystemFileCapability::create(fs_args),
                                                                make(GetParam())};
  std::mt19937 rng(12345);
  // First segments are single letters, so plain-text and path-segment prefix matching
  // agree on the prefixes below (the two stores differ there by design).
  const std::vector<std::string> keys = {"a", "a/x", "a/x/y", "b", "b/z", "c/d/e"};
  const std::vector<std::string> prefixes = {"a", "b", "c", ""};
  auto random_value = [&]() -> FileValue {
    switch (rng() % 6) {
      case 0: return FileValue("text " + std::to_string(rng() % 100));
      case 1: return FileValue::bytes(std::string("\0\xff", 2) + std::to_string(rng() % 100));
      case 2: return FileValue(json::object{{"n", rng() % 100}, {"l", json::array{1.5, "\xc3\xa9", nullptr}}});
      case 3: return FileValue(json::array{true, false, static_cast<std::int64_t>(rng() % 1000) - 500});
      case 4: return FileValue(nullptr);
      default: return FileValue(2.25);
    }
  };
  auto random_ttl = [&]() -> std::optional<caps::FileTtl> {
    switch (rng() % 5) {
      case 0: return caps::FileTtl{std::int64_t{0}};
      case 1: return caps::FileTtl{std::int64_t{3600}};
      case 2: return caps::FileTtl{std::string(" 3600.5 ")};
      default: return std::nullopt;
    }
  };
  for (int step = 0; step < 150; ++step) {
    int op = static_cast<int>(rng() % 7);
    std::string key = keys[rng() % keys.size()];
    std::string prefix = prefixes[rng() % prefixes.size()];
    FileValue value = random_value();
    auto ttl = random_ttl();
    json::object metadata{{"step", step}, {"tag", std::string(1, static_cast<char>('p' + rng() % 3))}};
    bool with_value = rng() % 2 == 0;
    bool include_expired = rng() % 2 == 0;
    std::vector<Outcome> outcomes;
    for (auto& store : stores) {
      Outcome out;
      try {
        switch (op) {
          case 0:
          case 1: {
            caps::CreateFileArgs args{.metadata = metadata, .ttl = ttl, .content_type = std::string("t/x")};
            run(store->create(key, value, args));
            break;
          }
          case 2: {
            caps::UpdateFileArgs args{.metadata = metadata, .ttl = ttl};
            if (with_value) args.value = value;
            run(store->update(key, args));
            break;
          }
          case 3:
            run(store->delete_(key));
            break;
          case 4:
            run(store->clear(std::optional<std::string>(prefix)));
            break;
          default: {
            caps::ListFilesArgs args{.prefix = prefix, .include_expired = include_expired};
            std::map<std::string, std::string> listed;
            for (auto& [k, d] : run(store->list(args))) listed[k] = render(d, tavlo_datastore::data_store::file_system::now_seconds());
            for (const auto& [k, d] : listed) out.text += k + "=" + d + ";";
          }
        }
      } catch (const std::exception& e) {
        out.error = kind_of(e);
      }
      outcomes.push_back(out);
    }
    ASSERT_EQ(outcomes[0].error, outcomes[1].error) << "step " << step << " op " << op << " key " << key;
    ASSERT_EQ(outcomes[0].text, outcomes[1].text) << "step " << step;
    // Every key reads the same from both.
    for (const auto& k : keys) {
      double now = tavlo_datastore::data_store::file_system::now_seconds();
      auto fs_doc = run(stores[0]->retrieve_metadata(k));
      auto os_doc = run(stores[1]->retrieve_metadata(k));
      ASSERT_EQ(render(fs_doc, now), render(os_doc, now)) << "step " << step << " key " << k;
      ASSERT_EQ(render(run(stores[0]->retrieve(k))), render(run(stores[1]->retrieve(k)))) << "step " << step << " key " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, DifferentialTest, ::testing::Values("json", "pickle"));

}  // namespace
}  // namespace tavlo_test
