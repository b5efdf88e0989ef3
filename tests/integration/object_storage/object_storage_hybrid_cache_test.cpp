// The object-storage hybrid cache against the real S3 server (SeaweedFS): entries
// round-trip through the signed requests, listings and clears stay under the cache's
// own prefix, a missing bucket without create_bucket is the initialisation error, and
// keys the server would fold onto another key's objects, or cannot sign, are refused
// before any request.

#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "hybrid_cache/hostile_keys.hpp"
#include "hybrid_cache/support.hpp"
#include "integration/object_storage/relay_rules.hpp"
#include "support/two_programs.hpp"
#include "support/two_programs_cache.hpp"
#include "tavlo_datastore/cache/hybrid_cache/key_matcher.hpp"
#include "tavlo_datastore/cache/hybrid_cache/object_storage_hybrid_cache.hpp"
#include "tavlo_datastore/net/s3/client.hpp"

namespace tavlo_test {
namespace {

namespace json = boost::json;

std::string env_value(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

class RealS3HybridCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env_value("TAVLO_TEST_S3_URL").empty()) GTEST_SKIP() << "TAVLO_TEST_S3_URL is not set";
    std::random_device rd;
    prefix_ = "hybrid-" + std::to_string(rd() % 1000000000u);
  }
  std::shared_ptr<hc::ObjectStorageHybridCache> make(std::string version = "1.0.0",
                                                     std::shared_ptr<km::BaseKeyMatcher> matcher = nullptr,
                                                     std::string bucket = "tavlo-tests", bool create = true) {
    hc::ObjectStorageHybridCacheArgs args{.endpoint_url = env_value("TAVLO_TEST_S3_URL"),
                                          .access_key = env_value("TAVLO_TEST_S3_ACCESS_KEY"),
                                          .secret_key = env_value("TAVLO_TEST_S3_SECRET_KEY"),
                                          .bucket_name = std::move(bucket),
                                          .object_prefix = "/" + prefix_ + "/",
                                          .cache_version = std::move(version),
                                          .key_matcher = std::move(matcher),
                                          .create_bucket = create};
    return hc::ObjectStorageHybridCache::create(std::move(args));
  }
  std::string prefix_;
};

TEST_F(RealS3HybridCacheTest, RoundTripListingAndClear) {
  auto cache = make("1.0.0", std::make_shared<km::FuzzyKeyMatcher>(0.1));
  auto neighbour = make("1.0.01");
  run(cache->store("team/report", json::object{{"rows", json::array{1, 2, 3}}}, hc::Ttl("1h")));
  run(cache->store("weather in Paris", "rain"));
  run(neighbour->store("team/report", "other version"));
  EXPECT_EQ(run(cache->retrieve_all_keys()), km::KeySet({"team/report", "weather in Paris"}));
  EXPECT_EQ(*run(cache->retrieve("team/report")), (json::object{{"rows", json::array{1, 2, 3}}}));
  EXPECT_EQ(*run(cache->retrieve("weather in Parys")), json::value("rain"));
  run(cache->delete_("weather in Paris"));
  EXPECT_EQ(run(cache->retrieve_all_keys()), km::KeySet({"team/report"}));
  run(cache->clear());
  EXPECT_TRUE(run(cache->retrieve_all_keys()).empty());
  EXPECT_EQ(*run(neighbour->retrieve("team/report")), json::value("other version"));
  run(neighbour->clear());
}

// Two programs over one prefix store the same keys at once, and one reads the keys the
// other is storing: no store fails, both answer each key alike, no read costs the other
// an entry, and every key ends as its two objects.
TEST_F(RealS3HybridCacheTest, TwoProgramsStoringAndReadingTheSameKeys) {
  if (const char* shared = std::getenv("TAVLO_TEST_S3_SHARED_PREFIX")) prefix_ = shared;
  auto cache = make();
  if (program_role()) {
    cache_race::play_second(*cache);
    return;
  }
  TestProgram second("second", {"TAVLO_TEST_S3_SHARED_PREFIX=" + prefix_});
  cache_race::play_first(second, *cache);
  EXPECT_TRUE(second.finish().passed());
  std::set<std::string> expected;
  for (const auto& key : cache_race::all_keys()) {
    expected.insert({cache->payload_object_name(key), cache->metadata_object_name(key)});
  }
  tavlo_datastore::net::s3::Client client({.endpoint = env_value("TAVLO_TEST_S3_URL"),
                                           .access_key = env_value("TAVLO_TEST_S3_ACCESS_KEY"),
                                           .secret_key = env_value("TAVLO_TEST_S3_SECRET_KEY")});
  const auto names = run(client.list_objects("tavlo-tests", prefix_ + "/"));
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
  run(cache->clear());
}

TEST_F(RealS3HybridCacheTest, AMissingBucketWithoutCreationFailsEveryOperation) {
  auto cache = make("1.0.0", nullptr, "tavlo-hybrid-absent-" + prefix_, false);
  EXPECT_THROW(run(cache->retrieve("k")), tavlo_datastore::DatastoreRuntimeError);
  EXPECT_THROW(run(cache->store("k", 1)), tavlo_datastore::DatastoreRuntimeError);
  EXPECT_FALSE(cache->initialized());
}

TEST_F(RealS3HybridCacheTest, KeysTheServerWouldFoldOntoAnotherKeyOrCannotSignAreRefused) {
  auto cache = make();
  run(cache->store("", "empty"));
  run(cache->store("a/b", "a/b"));
  struct Case {
    std::string key;
    std::string message;
  };
  const std::string segments = "Empty path segments and the segments '.' and '..' are not allowed.";
  const std::vector<Case> cases{
      // The server folds "//" into "/": these named the objects of "" and "a/b".
      {"/", "Invalid cache key: '/'. " + segments + " Correct the value and retry."},
      {"a//b", "Invalid cache key: 'a//b'. " + segments + " Correct the value and retry."},
      {"/a/b", "Invalid cache key: '/a/b'. " + segments + " Correct the value and retry."},
      {"a/b/", "Invalid cache key: 'a/b/'. " + segments + " Correct the value and retry."},
      {"a/./b", "Invalid cache key: 'a/./b'. " + segments + " Correct the value and retry."},
      {std::string("a\0b", 3),
       "Invalid cache key: 'a\\x00b'. Keys may not hold a NUL character. Correct the value and retry."},
      // Once a 403 signature error from the server.
      {"\xff\xfe bad", "Invalid cache key: b'\\xff\\xfe bad'. Keys must be valid UTF-8 text. Correct the value and retry."},
      // The server reads a backslash as "/": this named the objects of "a/b".
      {"a\\b", "Invalid cache key: 'a\\\\b'. Keys may not hold a backslash. Correct the value and retry."},
      // The server takes object name segments of up to 255 bytes.
      {"a/" + std::string(248, 'k'),
       "Invalid cache key: a path segment of the key makes an object name segment of 256 bytes, longer than the 255 "
       "bytes object storage takes. Correct the value and retry."},
      {std::string(256, 'k') + "/a",
       "Invalid cache key: a path segment of the key makes an object name segment of 256 bytes, longer than the 255 "
       "bytes object storage takes. Correct the value and retry."},
      {std::string(1000, 'k'),
       "Invalid cache key: a key of 1000 bytes makes object names longer than the 1024 bytes object storage takes. "
       "Correct the value and retry."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key.size() > 40 ? c.key.substr(0, 40) : c.key);
    for (int op = 0; op < 3; ++op) {
      try {
        if (op == 0) run(cache->store(c.key, "other"));
        if (op == 1) run(cache->retrieve(c.key));
        if (op == 2) run(cache->delete_(c.key));
        ADD_FAILURE() << "operation " << op << " accepted the key";
      } catch (const tavlo_datastore::DatastoreValueError& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
  EXPECT_EQ(*run(cache->retrieve("")), json::value("empty"));
  EXPECT_EQ(*run(cache->retrieve("a/b")), json::value("a/b"));
  EXPECT_EQ(run(cache->retrieve_all_keys()), km::KeySet({"", "a/b"}));
  // Keys at both limits are taken: a last segment that makes a 255-byte payload name
  // segment, and a key whose metadata object name has 1,024 bytes.
  const std::string last = "a/" + std::string(247, 'k');
  const std::size_t room = 1024 - cache->metadata_object_name("").size();
  std::string longest;
  while (longest.size() + 201 < room) longest += std::string(200, 'k') + "/";
  longest += std::string(room - longest.size(), 'k');
  ASSERT_EQ(cache->metadata_object_name(longest).size(), 1024U);
  for (const std::string& key : {last, longest}) {
    run(cache->store(key, "long"));
    EXPECT_EQ(*run(cache->retrieve(key)), json::value("long"));
  }
  run(cache->clear());
}

// Through a relay that answers each request's first attempt with "try again" (503
// SlowDown, 500 InternalError), or that carries out each put and delete and answers
// "try again" in the server's place: every call of a new cache succeeds, and an entry is
// its two objects, none after its delete. A server that keeps answering "try again"
// fails the call after the last retry, naming its status.
TEST_F(RealS3HybridCacheTest, TryAgainAnswersAreRetried) {
  using Relay = HttpFaultRelay;
  Relay relay(s3_relay::server_port());
  auto through_relay = [&](const std::string& prefix, int max_retries) {
    hc::ObjectStorageHybridCacheArgs args{.endpoint_url = relay.url(),
                                          .access_key = env_value("TAVLO_TEST_S3_ACCESS_KEY"),
                                          .secret_key = env_value("TAVLO_TEST_S3_SECRET_KEY"),
                                          .bucket_name = "tavlo-tests",
                                          .object_prefix = prefix,
                                          .create_bucket = true,
                                          .max_retries = max_retries};
    return hc::ObjectStorageHybridCache::create(std::move(args));
  };
  struct Case {
    std::string name;
    Relay::Rule rule;
  };
  const auto writes = [](const Relay::Request& r) { return r.method == "PUT" || r.method == "DELETE"; };
  std::vector<Case> cases;
  cases.push_back({"slow-down", s3_relay::first_attempts(1, Relay::slow_down())});
  cases.push_back({"internal-error", s3_relay::first_attempts(1, Relay::internal_error())});
  cases.push_back({"answer-lost", s3_relay::first_attempts(1, Relay::slow_down(), writes,
                                                           Relay::Action::PASS_THEN_ANSWER)});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string prefix = prefix_ + "/" + c.name;
    relay.set_rule(std::move(c.rule));
    auto cache = through_relay(prefix, 5);
    EXPECT_EQ(run(cache->retrieve("k")), std::nullopt);
    run(cache->store("k", json::object{{"rows", json::array{1, 2}}}));
    EXPECT_EQ(*run(cache->retrieve("k")), (json::object{{"rows", json::array{1, 2}}}));
    EXPECT_EQ(run(cache->retrieve_all_keys()), km::KeySet({"k"}));
    EXPECT_EQ(s3_relay::objects_below("tavlo-tests", prefix + "/").size(), 2U);
    run(cache->delete_("k"));
    EXPECT_EQ(run(cache->retrieve("k")), std::nullopt);
    EXPECT_EQ(s3_relay::objects_below("tavlo-tests", prefix + "/"), std::vector<std::string>{});
    EXPECT_GE(s3_relay::answered_by_relay(relay), 4);
  }

  auto cache = through_relay(prefix_ + "/busy", 5);
  run(cache->store("k", 1));
  auto busy = through_relay(prefix_ + "/busy", 1);
  run(busy->retrieve("k"));  // the bucket checked
  relay.set_rule(Relay::always(Relay::slow_down()));
  try {
    run(busy->store("k", 2));
    ADD_FAILURE() << "no error";
  } catch (const tavlo_datastore::net::s3::S3Error& e) {
    const std::string text = e.what();
    EXPECT_TRUE(text.starts_with("S3 operation failed; status: 503, code: SlowDown, ")) << text;
    EXPECT_TRUE(text.ends_with(" (after 2 attempts)")) << text;
  }
  // The put, then the two removals of a failed store: each sent twice.
  EXPECT_EQ(relay.count("PUT"), 2);
  EXPECT_EQ(relay.count("DELETE"), 4);
  relay.set_rule(nullptr);
  run(cache->clear());
}

TEST_F(RealS3HybridCacheTest, HostileKeys) {
  check_hostile_keys(make(), {"dot-dot inside", "only slash", "dot", "dot-dot", "10 kB", "NUL inside", "NUL alone",
                              "not UTF-8", "cut UTF-8", "trailing slash", "double slash", "leading slash",
                              "backslash"});
}

}  // namespace
}  // namespace tavlo_test
