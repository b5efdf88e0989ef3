// The Redis hybrid cache against a real server: its commands and stored strings, the
// TTL probes, values it refuses, and neutral answers (with a warning) when the server
// fails. Database 14 holds these tests' keys (each test its own prefix); database 15
// is emptied by the clear test alone.

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "hybrid_cache/hostile_keys.hpp"
#include "hybrid_cache/support.hpp"
#include "integration/redis/redis_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/private_redis.hpp"
#include "tavlo_datastore/cache/hybrid_cache/key_matcher.hpp"
#include "tavlo_datastore/cache/hybrid_cache/redis_hybrid_cache.hpp"
#include "tavlo_datastore/net/redis.hpp"

namespace tavlo_test {
namespace {

namespace json = boost::json;
using tavlo_datastore::net::RedisClient;
using tavlo_datastore::net::RedisClientOptions;

// These tests' keys live in this database of the shared server, and each test's keys carry its own
// prefix, so TearDown removes only its own.
constexpr std::int64_t CACHE_DB = 14;
// The shown tests use this database only on a private server, because clear ends in a FLUSHDB.
constexpr std::int64_t FLUSHED_DB = 15;

// The connection settings are parsed once per test, and caches and raw clients are then built from
// them on demand. A test may repoint server_ at a private server before it builds any of them.
class RedisHybridCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = tavlo_redis_test::redis_url();
    if (!url_) GTEST_SKIP() << "TAVLO_TEST_REDIS_URL is not set";
    server_ = RedisClientOptions::from_url(*url_);
    // The prefix holds the process id and the test name, so parallel runs and different tests do
    // not share keys; e.g. pid 4242 in HostileKeys gives "tavlo_hybrid:4242:HostileKeys:".
    prefix_ = "tavlo_hybrid:" + std::to_string(::getpid()) + ":" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name() + ":";
  }
  void TearDown() override {
    // Tests on a private server reset url_, so nothing on the shared server is cleaned for them.
    if (!url_) return;
    auto client = raw();
    auto left = send(client, {"KEYS", prefix_ + "*"});
    tavlo_datastore::net::RedisCommand del{"DEL"};
    // del starts with only "DEL", so a size above one means at least one key matched; Redis
    // rejects a DEL with no keys.
    for (const auto& k : left.elements) del.push_back(k.str);
    if (del.size() > 1) send(client, std::move(del));
  }
  std::shared_ptr<hc::RedisHybridCache> make(std::shared_ptr<km::BaseKeyMatcher> matcher = nullptr,
                                              std::int64_t db = CACHE_DB) {
    hc::RedisHybridCacheArgs args{.db = db, .key_matcher = std::move(matcher)};
    // An absent password in the URL becomes an empty string.
    return hc::RedisHybridCache::create(server_.host, server_.port, server_.password.value_or(""), std::move(args));
  }
  std::shared_ptr<RedisClient> raw(std::int64_t db = CACHE_DB) {
    auto options = server_;
    // A copy of the parsed options with the database overridden, separate from the cache's own
    // connection, so the test reads what the cache really wrote.
    options.db = db;
    return RedisClient::create(options);
  }
  std::string key(const std::string& name) const { return prefix_ + name; }
  static tavlo_datastore::net::RedisReply send(const std::shared_ptr<RedisClient>& client,
                                               tavlo_datastore::net::RedisCommand command) {
    return run(client->command(std::move(command)));
  }

  std::optional<std::string> url_;
  RedisClientOptions server_;
  std::string prefix_;
};

TEST_F(RedisHybridCacheTest, StoredStringsAndTimesToLive) {
  auto cache = make();
  auto client = raw();
  struct Case {
    std::string name;
    json::value value;
    std::optional<hc::Ttl> ttl;
    // When this is empty the value must be refused: GET finds nothing, exactly one warning is
    // logged, and retrieve misses.
    std::optional<std::string> stored;  // the Redis string; none: refused
    std::int64_t ttl_reply;             // -1: no expiry; else at least this much
  };
  // A zero TTL is stored without expiry; "1h" is checked as at least 3590 to allow the seconds
  // that pass before the TTL probe; 1e16 is stored as the text "1e+16".
  const std::vector<Case> cases = {
      {"text", "h\u00e9llo", std::nullopt, "h\u00e9llo", -1},
      {"zero", "v", hc::Ttl(0), "v", -1},
      {"hour", "v", hc::Ttl("1h"), "v", 3590},
      {"int", 42, std::nullopt, "42", -1},
      {"float", 1.5, std::nullopt, "1.5", -1},
      {"big float", 1e16, std::nullopt, "1e+16", -1},
      {"bool", true, std::nullopt, std::nullopt, 0},
      {"null", nullptr, std::nullopt, std::nullopt, 0},
      {"list", json::array{1}, std::nullopt, std::nullopt, 0},
      {"map", json::object{{"a", 1}}, std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture per case, so each case's warnings are counted alone.
    LogCapture logs;
    run(cache->store(key(c.name), c.value, c.ttl));
    auto got = send(client, {"GET", key(c.name)});
    if (!c.stored) {
      EXPECT_TRUE(got.is_nil());
      ASSERT_EQ(logs.texts(spdlog::level::warn).size(), 1u);
      EXPECT_EQ(run(cache->retrieve(key(c.name))), std::nullopt);
      continue;
    }
    EXPECT_EQ(got.str, *c.stored);
    // A value that is accepted logs nothing at all, not even below warning level.
    EXPECT_TRUE(logs.records().empty());
    auto ttl = send(client, {"TTL", key(c.name)}).integer;
    if (c.ttl_reply == -1) {
      EXPECT_EQ(ttl, -1);
    } else {
      EXPECT_GE(ttl, c.ttl_reply);
    }
    auto value = run(cache->retrieve(key(c.name)));
    ASSERT_TRUE(value);
    // Every stored value reads back as a JSON string: the int 42 comes back as "42".
    EXPECT_EQ(*value, json::value(*c.stored));  // values read back as text
  }
  // A negative time to live given to the hook itself: the server refuses SETEX.
  LogCapture logs;
  // Calling _store directly skips store's TTL check; the server then rejects a non-positive SETEX
  // expiry, and the cache answers with one warning instead of an error.
  run(cache->_store(key("negative"), "v", -5));
  EXPECT_TRUE(send(client, {"GET", key("negative")}).is_nil());
  EXPECT_EQ(logs.texts(spdlog::level::warn).size(), 1u);
  // Through store, the negative Ttl is refused with an exception before any command is sent.
  EXPECT_THROW(run(cache->store(key("negative"), "v", hc::Ttl(-5))), tavlo_datastore::DatastoreValueError);
}

TEST_F(RedisHybridCacheTest, MissesTellTheMatcherAndOtherTypesAreMisses) {
  auto log = std::make_shared<std::vector<std::string>>();
  auto matcher = std::make_shared<RecordingMatcher>(log, false);
  auto cache = make(matcher);
  auto client = raw();
  EXPECT_EQ(run(cache->retrieve(key("missing"))), std::nullopt);
  // A miss tells the matcher to delete exactly that key, and nothing else is recorded.
  EXPECT_EQ(*log, std::vector<std::string>({"matcher.delete " + key("missing")}));

  // GET on a hash is a wrong-type error from the server; the cache turns it into a miss with one
  // warning.
  send(client, {"HSET", key("hash"), "f", "v"});
  LogCapture logs;
  EXPECT_EQ(run(cache->retrieve(key("hash"))), std::nullopt);
  EXPECT_EQ(logs.texts(spdlog::level::warn).size(), 1u);
  send(client, {"DEL", key("hash")});
}

TEST_F(RedisHybridCacheTest, ListingDeleteAndFuzzyLookup) {
  auto cache = make(std::make_shared<km::FuzzyKeyMatcher>(0.1));
  auto client = raw();
  // Written by the raw client, not the cache, and still listed by retrieve_all_keys and removable
  // by delete_.
  send(client, {"SET", key("by someone else"), "x"});
  run(cache->store(key("forever"), "a"));
  run(cache->store(key("timed"), "b", hc::Ttl(100)));
  auto keys = run(cache->retrieve_all_keys());
  for (const auto& name : {"by someone else", "forever", "timed"}) EXPECT_TRUE(keys.contains(key(name))) << name;

  // The misspelled key is found only through the fuzzy matcher.
  auto value = run(cache->retrieve(key("forevr")));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, json::value("a"));

  run(cache->delete_(std::vector<std::string>{key("forever"), key("timed")}));
  // An empty list must pass without error, although a bare DEL would be rejected by the server.
  run(cache->delete_(std::vector<std::string>{}));
  EXPECT_TRUE(send(client, {"GET", key("forever")}).is_nil());
  EXPECT_TRUE(send(client, {"GET", key("timed")}).is_nil());
  EXPECT_EQ(send(client, {"GET", key("by someone else")}).str, "x");
  // The single-key overload of delete_.
  run(cache->delete_(key("by someone else")));
  EXPECT_TRUE(send(client, {"GET", key("by someone else")}).is_nil());
}

TEST_F(RedisHybridCacheTest, DecoratedResultsComeBackFromTheirText) {
  auto cache = make();
  int runs = 0;
  // Each argument gets its own key under the test prefix.
  auto key_func = [this](int id) { return key("square:" + std::to_string(id)); };
  auto square = cache->cache(tavlo_datastore::cache::CacheArgs{})(
      [&runs](int id) -> tavlo_core::Task<int> {
        ++runs;
        co_return id * id;
      },
      key_func);
  EXPECT_EQ(run(square(9)), 81);
  // The int result is stored as its text.
  EXPECT_EQ(send(raw(), {"GET", key("square:9")}).str, "81");
  EXPECT_EQ(run(square(9)), 81);  // the text "81" read as the int 81
  // The second call was answered from the cache, so the function ran only once.
  EXPECT_EQ(runs, 1);
  // Every argument maps to the same key, so the first result is returned for any later argument.
  auto echo = cache->cache(tavlo_datastore::cache::CacheArgs{})([](std::string s) { return s; },
                                                               [this](std::string) { return key("echo"); });
  EXPECT_EQ(run(echo(std::string("[1, 2]"))), "[1, 2]");
  // The text "[1, 2]" is not parsed as a JSON array when it is read back.
  EXPECT_EQ(run(echo(std::string("other"))), "[1, 2]");  // a text stays the text
}

TEST_F(RedisHybridCacheTest, ClearEmptiesTheWholeDatabaseAfterTheMatcher) {
  // A server of its own: the search module drops every index of the server on a FLUSHDB
  // of any database, which would take the indexes of other tests on the shared one.
  const char* binary = std::getenv("TAVLO_TEST_REDIS_SERVER_BIN");
  if (binary == nullptr || *binary == '\0') GTEST_SKIP() << "TAVLO_TEST_REDIS_SERVER_BIN is not set";
  tavlo_test::PrivateRedis server(binary);
  ASSERT_NO_FATAL_FAILURE(server.start());
  // Pointing server_ at the private server makes both make and raw connect there.
  server_ = RedisClientOptions::from_url(server.url());
  url_.reset();  // nothing to clean on the shared server; this one goes with the test
  auto log = std::make_shared<std::vector<std::string>>();
  auto cache = make(std::make_shared<RecordingMatcher>(log, false), FLUSHED_DB);
  auto client = raw(FLUSHED_DB);
  // A key the cache never wrote; clear must remove it too.
  send(client, {"SET", key("other"), "x"});
  run(cache->store(key("mine"), "y"));
  run(cache->clear());
  // Zero keys: clear flushes the whole database, not only the keys the cache stored.
  EXPECT_EQ(send(client, {"DBSIZE"}).integer, 0);
  // The matcher's clear is the last thing recorded.
  EXPECT_EQ(log->back(), "matcher.clear");
}

TEST_F(RedisHybridCacheTest, HostileKeys) {
  // A server of its own: the walk ends with a clear, a FLUSHDB.
  const char* binary = std::getenv("TAVLO_TEST_REDIS_SERVER_BIN");
  if (binary == nullptr || *binary == '\0') GTEST_SKIP() << "TAVLO_TEST_REDIS_SERVER_BIN is not set";
  tavlo_test::PrivateRedis server(binary);
  ASSERT_NO_FATAL_FAILURE(server.start());
  server_ = RedisClientOptions::from_url(server.url());
  url_.reset();
  // The cache is built on the flushed database of the private server, with no matcher.
  check_hostile_keys(make(nullptr, FLUSHED_DB), {});
}

TEST_F(RedisHybridCacheTest, AnUnreachableServerGivesNeutralAnswersAndWarnings) {
  hc::RedisHybridCacheArgs args{.db = 0};
  // Nothing listens on loopback port 1, so every call fails to connect; the password is given only
  // to check that it never appears in the logs.
  auto cache = hc::RedisHybridCache::create("127.0.0.1", 1, "s3cret-word", std::move(args));
  LogCapture logs;
  EXPECT_NO_THROW(run(cache->store("k", "v")));
  EXPECT_EQ(run(cache->retrieve("k")), std::nullopt);
  EXPECT_TRUE(run(cache->retrieve_all_keys()).empty());
  EXPECT_NO_THROW(run(cache->delete_("k")));
  EXPECT_NO_THROW(run(cache->clear()));
  auto warnings = logs.texts(spdlog::level::warn);
  // Five calls, each failing with exactly one warning and none of them throwing.
  EXPECT_EQ(warnings.size(), 5u);
  for (const auto& line : warnings) {
    EXPECT_EQ(line.find("s3cret-word"), std::string::npos) << line;
    EXPECT_TRUE(line.starts_with("Redis hybrid cache: ")) << line;
  }
}

}  // namespace
}  // namespace tavlo_test
