// The cache over the Redis store (TAVLO_TEST_REDIS_URL) where the store's search only
// narrows: whatever was called first on a new store, an index the application's
// records made, what an exact and a semantic hit cost on the wire, TTL eviction of
// exactly the expired entries, and a store that fails at once when the server does
// not answer.


#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "integration/redis/redis_test_support.hpp"
#include "support/relay.hpp"
#include "support/fake_em_invoker.hpp"
#include "tavlo_datastore/cache.hpp"
#include "tavlo_datastore/cache/utils.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/asyncio_eviction_manager.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy/lfu_eviction_strategy.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy/lru_eviction_strategy.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy/ttl_eviction_strategy.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/encryptor/aes_gcm_encryptor.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_redis_test;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::cache::Cache;
using tavlo_datastore::cache::CacheOptions;
using tavlo_datastore::cache::CacheStoreArgs;
using tavlo_datastore::cache::vector_cache::eviction_strategy::TTLEvictionStrategy;
using tavlo_test::Relay;

// The port of a "redis://[user:password@]host:port[/db]" URL on this machine.
int port_of_url(const std::string& url) {
  std::string rest = url.substr(url.find("://") + 3);
  if (const auto at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  rest = rest.substr(0, rest.find('/'));
  return std::stoi(rest.substr(rest.rfind(':') + 1));
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The TTL strategy with a clock that the test moves.
class MovedClockTTL : public TTLEvictionStrategy {
 public:
  using TTLEvictionStrategy::TTLEvictionStrategy;
  std::atomic<std::int64_t> hours_ahead{0};

 protected:
  std::chrono::system_clock::time_point now() const override {
    return std::chrono::system_clock::now() + std::chrono::hours(hours_ahead.load());
  }
};

class RedisCacheEntries : public RedisFixture {
 protected:
  std::optional<json::value> value_of(const std::shared_ptr<Cache>& cache, const std::string& key) {
    return syncify(cache->retrieve(key));
  }

  // A store on the fixture's index whose traffic passes through `relay`, which counts
  // its round trips.
  std::shared_ptr<RedisDataStore> relayed_store(const Relay& relay) {
    RedisDataStore::Args args{.index_name = index_, .url = "redis://127.0.0.1:" + std::to_string(relay.port())};
    auto store = RedisDataStore::create(std::move(args));
    store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>()).with_fulltext();
    return store;
  }
};

// The first call of a decorated function is a look-up, and an eviction manager's first
// pass or a clear may come before any store; on a new store none of them may leave an
// index the cache's later calls cannot use (a vector create needs the vector field).
TEST_F(RedisCacheEntries, ANewStoreServesWhateverIsCalledFirst) {
  for (int first = 0; first < 4; ++first) {
    const bool with_vector = first > 0;
    SCOPED_TRACE(first);
    const std::string index = fresh_index("first_call");
    indexes_to_drop_.push_back(index);
    auto store = make_store(index);
    if (with_vector) store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
    store->with_fulltext();
    auto cache = store->as_cache();
    const std::shared_ptr<tavlo_datastore::data_store::BaseDataStore> base = store;
    if (first == 2) syncify(cache->clear());
    if (first == 3) syncify(TTLEvictionStrategy::create("1h")->evict(base));
    EXPECT_EQ(value_of(cache, "get_user_7_"), std::nullopt);
    syncify(cache->delete_(std::string("get_user_7_")));
    syncify(cache->store("get_user_7_", json::value("{\"name\": \"ann\"}")));
    EXPECT_EQ(value_of(cache, "get_user_7_"), json::value(json::object{{"name", "ann"}}));
    EXPECT_EQ(value_of(cache, "get_user_7"), std::nullopt);
    syncify(cache->delete_(std::string("get_user_7_")));
    EXPECT_EQ(value_of(cache, "get_user_7_"), std::nullopt);
  }
}

TEST_F(RedisCacheEntries, AnIndexMadeByTheApplicationsRecordsServesTheCache) {
  auto store = make_store();
  store->with_fulltext();
  syncify(store->fulltext()->create(Chunk{.id = "doc-1", .content = "own record", .metadata = {{"category", "doc"}}}));
  auto cache = store->as_cache();
  syncify(cache->store("plain-key", json::value("A")));
  syncify(cache->store("plain*", json::value("B")));
  EXPECT_EQ(value_of(cache, "plain*"), json::value("B"));
  EXPECT_EQ(value_of(cache, "plain-key"), json::value("A"));
  syncify(cache->delete_(std::string("plain*")));
  EXPECT_EQ(value_of(cache, "plain-key"), json::value("A"));
  EXPECT_EQ(value_of(cache, "plain*"), std::nullopt);
  syncify(cache->store("tab\tkey", json::value("C")));
  syncify(cache->clear());
  EXPECT_EQ(value_of(cache, "plain-key"), std::nullopt);
  EXPECT_EQ(value_of(cache, "tab\tkey"), std::nullopt);
  EXPECT_EQ(keys(index_ + ":*").size(), 1u);
}

// The capacity strategies rank the entries they read, not through the index: an index
// made by the application's records, without the fields they rank on, serves them, and
// a pass removes entries only.
TEST_F(RedisCacheEntries, AnIndexWithoutTheFieldsTheEvictionRanksOnServesIt) {
  namespace es = tavlo_datastore::cache::vector_cache::eviction_strategy;
  namespace em = tavlo_datastore::cache::vector_cache::eviction_manager;
  using Base = std::shared_ptr<tavlo_datastore::data_store::BaseDataStore>;
  const std::vector<std::shared_ptr<es::BaseEvictionStrategy>> strategies{es::LFUEvictionStrategy::create(1),
                                                                          es::LRUEvictionStrategy::create(1)};
  for (const auto& strategy : strategies) {
    SCOPED_TRACE(strategy->class_name());
    auto applications = make_store(fresh_index("evict_own"));
    indexes_to_drop_.push_back(applications->index_name());
    applications->with_fulltext();
    syncify(applications->fulltext()->create(Chunk{.id = "doc-1", .content = "own", .metadata = {{"category", "doc"}}}));
    const Base base = applications;
    CacheOptions options{.eviction_manager = em::AsyncIOEvictionManager::create(base, strategy)};
    auto cache = Cache::create(applications, std::move(options));
    for (const char* k : {"k1", "k2", "k3"}) syncify(cache->store(k, json::value(k)));
    syncify(strategy->evict(base));
    EXPECT_EQ(value_of(cache, "k1"), std::nullopt);
    EXPECT_EQ(value_of(cache, "k2"), std::nullopt);
    EXPECT_EQ(value_of(cache, "k3"), json::value("k3"));
    EXPECT_EQ(keys(applications->index_name() + ":*"),
              (std::vector<std::string>{applications->index_name() + ":cache_k3", applications->index_name() + ":doc-1"}));
  }
}

// An exact hit reads the entry and writes its two bookkeeping fields: two round trips,
// the entry's vector and value untouched.
TEST_F(RedisCacheEntries, AnExactHitTakesTwoRoundTripsAndWritesOnlyTheBookkeeping) {
  Relay relay(port_of_url(*url_));
  auto store = relayed_store(relay);
  auto cache = store->as_cache();
  syncify(cache->store("user 7: profile", json::value("[1, 2]")));
  const std::string key = index_ + "::cache_user 7: profile";
  const std::string vector = syncify(raw_->command({"HGET", key, "vector"})).str;
  ASSERT_FALSE(vector.empty());
  EXPECT_EQ(value_of(cache, "user 7: profile"), json::value(json::array{1, 2}));

  relay.reset();
  EXPECT_EQ(value_of(cache, "user 7: profile"), json::value(json::array{1, 2}));
  EXPECT_LE(relay.round_trips(), 2);
  const std::string hit = relay.sent();
  EXPECT_EQ(occurrences(hit, "FT.SEARCH"), 0u);
  EXPECT_EQ(occurrences(hit, "MULTI"), 0u);
  EXPECT_EQ(occurrences(hit, "vector"), 0u) << hit;

  EXPECT_EQ(syncify(raw_->command({"HGET", key, "vector"})).str, vector);
  EXPECT_EQ(syncify(raw_->command({"HGET", key, "metadata_access_count"})).str, "2");
  const json::value metadata = boost::json::parse(syncify(raw_->command({"HGET", key, "metadata"})).str);
  EXPECT_EQ(metadata.at("access_count").to_number<double>(), 2);
  EXPECT_EQ(metadata.at("cache_value"), "[1, 2]");
  EXPECT_EQ(metadata.at("last_used_at"), json::value(syncify(raw_->command({"HGET", key, "metadata_last_used_at"})).str));

  relay.reset();
  EXPECT_EQ(value_of(cache, "user 7: profil"), std::nullopt);
  EXPECT_LE(relay.round_trips(), 1);
  syncify(store->close());
}

// A semantic hit searches, then writes the two bookkeeping fields only while the entry
// is still as the search read it: two round trips. When the entry changed between
// the search and the entry's lock (here: a hit of another program's cache), the write
// is refused, the entry read again and the hit counted on what is stored.
TEST_F(RedisCacheEntries, ASemanticHitTakesTwoRoundTripsAndCountsExactlyWhenItsAnswerIsStale) {
  using tavlo_datastore::cache::CacheRetrieveArgs;
  using tavlo_datastore::cache::MatchingStrategy;
  Relay relay(port_of_url(*url_));
  auto store = relayed_store(relay);
  auto cache = store->as_cache(nullptr, MatchingStrategy::SEMANTIC);
  const std::string fox = "the quick brown fox";
  syncify(cache->store(fox, json::value("\"jumps\"")));
  syncify(cache->store("a lazy dog", json::value("\"sleeps\"")));
  const std::string key = index_ + "::cache_" + fox;
  const std::string vector = syncify(raw_->command({"HGET", key, "vector"})).str;
  ASSERT_FALSE(vector.empty());
  auto count = [&] {
    const json::value metadata = boost::json::parse(syncify(raw_->command({"HGET", key, "metadata"})).str);
    const std::string field = syncify(raw_->command({"HGET", key, "metadata_access_count"})).str;
    EXPECT_EQ(json::value(field), json::value(boost::json::serialize(metadata.at("access_count"))));
    EXPECT_EQ(metadata.at("cache_value"), "\"jumps\"");
    return metadata.at("access_count").to_number<double>();
  };
  auto semantic_hit = [&] {
    CacheRetrieveArgs semantic{.matching_strategy = MatchingStrategy::SEMANTIC, .min_similarity = 0.9};
    return syncify(cache->retrieve(fox, std::move(semantic)));
  };
  EXPECT_EQ(semantic_hit(), json::value("jumps"));
  ASSERT_EQ(count(), 1);

  relay.reset();
  EXPECT_EQ(semantic_hit(), json::value("jumps"));
  EXPECT_LE(relay.round_trips(), 2);
  std::string sent = relay.sent();
  EXPECT_EQ(occurrences(sent, "FT.SEARCH"), 1u) << sent;
  EXPECT_EQ(occurrences(sent, "HMGET") + occurrences(sent, "MULTI") + occurrences(sent, "HGETALL"), 0u) << sent;
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(syncify(raw_->command({"HGET", key, "vector"})).str, vector);

  // The entry's lock is held while the hit searches; another cache over the same
  // index counts a hit of its own before the lock is given back.
  auto elsewhere = make_store();
  elsewhere->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>()).with_fulltext();
  auto other = elsewhere->as_cache();
  auto lock = cache->chunk_lock(tavlo_datastore::cache::generate_cache_id(fox));
  std::optional<tavlo_core::AsyncMutex::Guard> held = lock->try_lock();
  ASSERT_TRUE(held.has_value());
  relay.reset();
  std::optional<json::value> stale_hit;
  std::thread searching([&] { stale_hit = semantic_hit(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (lock->waiting() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(lock->waiting(), 1u);
  EXPECT_EQ(value_of(other, fox), json::value("jumps"));
  EXPECT_EQ(count(), 3);
  held->unlock();
  searching.join();
  EXPECT_EQ(stale_hit, json::value("jumps"));
  EXPECT_EQ(count(), 4);
  sent = relay.sent();
  EXPECT_EQ(occurrences(sent, "FT.SEARCH"), 1u) << sent;
  EXPECT_EQ(occurrences(sent, "HMGET"), 2u) << sent;  // one read: both key forms, pipelined
  EXPECT_EQ(occurrences(sent, "EVAL"), 2u) << sent;

  // The other entry was never written.
  const json::value dog =
      boost::json::parse(syncify(raw_->command({"HGET", index_ + "::cache_a lazy dog", "metadata"})).str);
  EXPECT_EQ(dog.at("access_count").to_number<double>(), 0);
  syncify(elsewhere->close());
  syncify(store->close());
}

// An encrypted value is stored differently on each write: the stored text cannot be
// foretold, so a semantic hit reads the entry again (no conditional write is sent),
// counts exactly, and the value stays encrypted.
TEST_F(RedisCacheEntries, ASemanticHitOnAnEncryptedEntryReadsItAgain) {
  using tavlo_datastore::cache::CacheRetrieveArgs;
  using tavlo_datastore::cache::MatchingStrategy;
  Relay relay(port_of_url(*url_));
  auto store = relayed_store(relay);
  store->with_encryption(std::make_shared<tavlo_datastore::encryptor::AESGCMEncryptor>(std::vector<std::uint8_t>(32, 7)),
                         {"metadata.cache_value"});
  auto cache = store->as_cache(nullptr, MatchingStrategy::SEMANTIC);
  const std::string fox = "the quick brown fox";
  syncify(cache->store(fox, json::value("\"secret jumps\"")));
  const std::string key = index_ + "::cache_" + fox;
  for (int hit = 1; hit <= 2; ++hit) {
    relay.reset();
    CacheRetrieveArgs semantic{.matching_strategy = MatchingStrategy::SEMANTIC, .min_similarity = 0.9};
    EXPECT_EQ(syncify(cache->retrieve(fox, std::move(semantic))), json::value("secret jumps"));
    const std::string sent = relay.sent();
    EXPECT_EQ(occurrences(sent, "HMGET"), 2u) << sent;  // one read: both key forms, pipelined
    EXPECT_EQ(occurrences(sent, "EVAL"), 1u) << sent;
    const std::string stored = syncify(raw_->command({"HGET", key, "metadata"})).str;
    EXPECT_EQ(stored.find("secret"), std::string::npos) << stored;
    EXPECT_EQ(boost::json::parse(stored).at("access_count").to_number<double>(), hit);
  }
  syncify(store->close());
}

// Expired entries go, entries still alive, entries without expiry and the
// application's records stay, whatever their keys hold.
TEST_F(RedisCacheEntries, TTLEvictionDeletesExactlyTheExpiredEntries) {
  auto store = make_store();
  store->with_fulltext();
  syncify(store->fulltext()->create(Chunk{.id = "doc-1", .content = "own record", .metadata = {{"category", "doc"}}}));
  auto strategy = std::make_shared<MovedClockTTL>(std::int64_t{60});
  const std::shared_ptr<tavlo_datastore::data_store::BaseDataStore> base = store;
  auto manager =
      tavlo_datastore::cache::vector_cache::eviction_manager::AsyncIOEvictionManager::create(base, strategy, 0.05);
  CacheOptions options{.eviction_manager = manager};
  auto cache = Cache::create(store, std::move(options));
  for (const char* k : {"short *", "short {a,b}", "short\ttab"}) syncify(cache->store(k, json::value("old")));
  CacheStoreArgs day{.options = {{"ttl", "1d"}}};
  syncify(cache->store("long *", json::value("kept"), day));
  CacheStoreArgs forever{.options = {{"ttl", -1}}};
  syncify(cache->store("forever", json::value("kept"), forever));

  syncify(strategy->evict(base));
  EXPECT_EQ(value_of(cache, "short *"), json::value("old"));

  strategy->hours_ahead = 2;
  for (int pass = 0; pass < 2; ++pass) {
    syncify(strategy->evict(base));
    for (const char* k : {"short *", "short {a,b}", "short\ttab"}) EXPECT_EQ(value_of(cache, k), std::nullopt) << k;
    EXPECT_EQ(value_of(cache, "long *"), json::value("kept"));
    EXPECT_EQ(value_of(cache, "forever"), json::value("kept"));
  }
  EXPECT_EQ(keys(index_ + ":*").size(), 3u);  // doc-1, "long *", "forever"

  // Through the in-process manager's own passes.
  syncify(cache->store("short again", json::value("old")));
  strategy->hours_ahead = 26;
  syncify(cache->start());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (keys(index_ + ":*").size() != 2u && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  syncify(cache->close());
  EXPECT_EQ(value_of(cache, "forever"), json::value("kept"));
  EXPECT_EQ(value_of(cache, "short again"), std::nullopt);
  EXPECT_EQ(value_of(cache, "long *"), std::nullopt);
}

// A store that fails (a value or caller's metadata that is not UTF-8, which the store
// refuses before it sends anything) leaves the entry stored before as it was.
TEST_F(RedisCacheEntries, AStoreThatFailsLeavesTheEntryStoredBefore) {
  auto store = make_store();
  store->with_fulltext();
  auto cache = store->as_cache();
  syncify(cache->store("kept", json::value("v1")));
  EXPECT_THROW(syncify(cache->store("kept", json::value("\xff not text"))), tavlo_datastore::DatastoreValueError);
  CacheStoreArgs bad_metadata{.metadata = json::object{{"note", "\xfe"}}};
  EXPECT_THROW(syncify(cache->store("kept", json::value("v2"), bad_metadata)), tavlo_datastore::DatastoreValueError);
  EXPECT_EQ(value_of(cache, "kept"), json::value("v1"));
}

// Two programs over one index: A's exact hit reads the entry, B stores the key again
// before A's bookkeeping write arrives. The store wins: the write changes nothing, and
// B reads its own value.
TEST_F(RedisCacheEntries, AHitNeverWritesBackAValueStoredAfterItsRead) {
  Relay relay(port_of_url(*url_));
  auto a_store = relayed_store(relay);
  auto a = a_store->as_cache();
  auto b_store = make_store();
  b_store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>()).with_fulltext();
  auto b = b_store->as_cache();
  syncify(b->store("k", json::value("rain")));

  relay.hold_when("EVAL");
  std::optional<json::value> a_hit;
  std::thread reading([&] { a_hit = value_of(a, "k"); });
  const bool held = relay.wait_until_holding();
  if (held) syncify(b->store("k", json::value("sun")));
  relay.release();
  reading.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(a_hit, json::value("rain"));  // read before the store
  EXPECT_EQ(value_of(b, "k"), json::value("sun"));
  const json::value metadata =
      boost::json::parse(syncify(raw_->command({"HGET", index_ + "::cache_k", "metadata"})).str);
  EXPECT_EQ(metadata.at("cache_value"), "sun");
  EXPECT_EQ(metadata.at("access_count").to_number<double>(), 1);  // B's hit alone
  syncify(a_store->close());
  syncify(b_store->close());
}

// A pass reads the entries page by page; an entry stored again (with an expiry an
// hour away) while it reads a later page stays, and every entry still expired goes.
TEST_F(RedisCacheEntries, ATTLPassLeavesAnEntryStoredAgainWhileItRan) {
  namespace em = tavlo_datastore::cache::vector_cache::eviction_manager;
  auto store = make_store();
  store->with_fulltext();
  auto expired = [](const std::string& key) {
    return Chunk{.id = tavlo_datastore::cache::generate_cache_id(key),
                 .content = key,
                 .metadata = {{"original_key", key}, {"cache_value", "old"}, {"expire_at", "2000-01-01T00:00:00"}}};
  };
  // q0 first: the search answers in the order the entries were written.
  syncify(store->fulltext()->create(expired("q0")));
  std::vector<Chunk> rest;
  for (int i = 1; i < 2500; ++i) rest.push_back(expired("q" + std::to_string(i)));
  syncify(store->fulltext()->create(std::move(rest)));
  const std::shared_ptr<tavlo_datastore::data_store::BaseDataStore> base = store;
  auto strategy = TTLEvictionStrategy::create("1h");
  CacheOptions options{.eviction_manager = em::AsyncIOEvictionManager::create(base, strategy)};
  auto cache = Cache::create(store, std::move(options));

  Relay relay(port_of_url(*url_));
  auto passing = relayed_store(relay);
  const std::shared_ptr<tavlo_datastore::data_store::BaseDataStore> passing_base = passing;
  relay.hold_when("LIMIT\r\n$4\r\n1000\r\n");  // the second page
  std::thread pass([&] { syncify(strategy->evict(passing_base)); });
  const bool held = relay.wait_until_holding();
  if (held) syncify(cache->store("q0", json::value("fresh")));
  relay.release();
  pass.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(value_of(cache, "q0"), json::value("fresh"));
  EXPECT_EQ(value_of(cache, "q1"), std::nullopt);
  // The store moved q0 to the end of the search's order, so that pass may have paged
  // past one expired entry; the next pass takes it.
  syncify(strategy->evict(base));
  EXPECT_EQ(keys(index_ + ":*"), std::vector<std::string>{index_ + ":cache_q0"});
  EXPECT_EQ(value_of(cache, "q0"), json::value("fresh"));
  syncify(passing->close());
}

// With an index named "cache_<x>", the id of the key "<x>:rec" would be read by the
// store as the application's record "rec": such a key is refused at store, and no
// lookup or delete of it reaches the application's records.
TEST_F(RedisCacheEntries, AKeyWhoseIdTheStoreReadsAsAnotherIsRefused) {
  const std::string index = "cache_" + fresh_index("prefix");
  indexes_to_drop_.push_back(index);
  const std::string x = index.substr(6);
  auto store = make_store(index);
  store->with_fulltext();
  std::vector<Chunk> own;
  for (const char* id : {"rec", "rec2", "b"}) {
    own.push_back(Chunk{.id = id, .content = std::string("own ") + id, .metadata = {{"category", "doc"}}});
  }
  syncify(store->fulltext()->create(own));
  auto cache = store->as_cache();
  for (const std::string& key : {x + ":rec", x + ":b", x + "::b"}) {
    try {
      syncify(cache->store(key, json::value("cached")));
      ADD_FAILURE() << key << ": stored";
    } catch (const tavlo_datastore::DatastoreValueError& e) {
      EXPECT_NE(std::string(e.what()).find("key prefix"), std::string::npos) << e.what();
    }
    EXPECT_EQ(value_of(cache, key), std::nullopt) << key;
  }
  syncify(cache->delete_(x + ":rec2"));
  syncify(cache->delete_(std::vector<std::string>{x + ":rec", x + "::b"}));
  // A key holding the index's name further on is kept as any other.
  syncify(cache->store("k " + x + ":rec", json::value("cached")));
  EXPECT_EQ(value_of(cache, "k " + x + ":rec"), json::value("cached"));

  std::vector<Chunk> found = syncify(store->fulltext()->retrieve());
  std::map<std::string, Chunk> by_id;
  for (Chunk& c : found) by_id.emplace(c.id, std::move(c));
  for (const char* id : {"rec", "rec2", "b"}) {
    ASSERT_TRUE(by_id.contains(id)) << id;
    EXPECT_EQ(by_id.at(id).content, std::string("own ") + id);
    EXPECT_EQ(by_id.at(id).metadata, (json::object{{"category", "doc"}})) << id;
  }
  EXPECT_EQ(by_id.size(), 4u);
}

// A request that times out says nothing about the entry: store raises it at once,
// without waiting once more for each later request. (Its first request is the read of
// what the entry's id holds, one pipelined HMGET of both key forms.)
TEST(RedisCacheSilentServer, AStoreThatTimesOutFailsAtOnce) {
  if (!redis_url()) GTEST_SKIP() << "TAVLO_TEST_REDIS_URL is not set";
  Relay silent(0);
  RedisClientOptions options = RedisClientOptions::from_url("redis://127.0.0.1:" + std::to_string(silent.port()));
  options.command_timeout = std::chrono::milliseconds(300);
  auto client = RedisClient::create(options);
  RedisDataStore::Args args{.index_name = "silent_cache", .client = client};
  auto store = RedisDataStore::create(std::move(args));
  store->with_fulltext();
  auto cache = store->as_cache();
  bool timed_out = false;
  try {
    syncify(cache->store("k", json::value("v")));
  } catch (const tavlo_core::TimeoutError&) {
    timed_out = true;
  } catch (const tavlo_datastore::DatastoreRuntimeError& e) {
    try {
      std::rethrow_exception(e.cause());
    } catch (const tavlo_core::TimeoutError&) {
      timed_out = true;
    } catch (...) {
    }
  }
  EXPECT_TRUE(timed_out);
  const std::string sent = silent.sent();
  EXPECT_EQ(occurrences(sent, "HMGET"), 2u) << sent;
  EXPECT_EQ(occurrences(sent, "FT.INFO") + occurrences(sent, "FT.SEARCH") + occurrences(sent, "DEL"), 0u) << sent;
  syncify(client->close());
}

}  // namespace
