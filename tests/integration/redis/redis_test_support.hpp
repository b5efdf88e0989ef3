/*
 * RedisFixture gives each test its own index name and a raw client on the server named by the
 * environment. Tests build stores on that index through make_store, then look at what the store
 * wrote (keys, hashes, the index's attributes, the list of indexes) through the raw client.
 * TearDown drops the extra indexes listed in indexes_to_drop_ and then the test's own index, and
 * deletes every key under "<index>:" for each of them. When the URL is unset, SetUp skips the test
 * before raw_ is set, so TearDown does nothing.
 */
#pragma once
// Shared pieces of the Redis integration tests: the server's address, a fresh index
// name per test (dropped with its documents afterwards), a raw client for looking at
// what the store wrote, and small helpers.

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/redis/data_store.hpp"
#include "tavlo_datastore/net/redis.hpp"

namespace tavlo_redis_test {

// An empty value counts as unset, so the tests skip rather than try to connect to an empty URL.
inline std::optional<std::string> redis_url() {
  const char* v = std::getenv("TAVLO_TEST_REDIS_URL");
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// A new index name, unique in this run of this process.
inline std::string fresh_index(const std::string& stem) {
  // The counter is shared by all fixtures of the process and increments on each call, so two calls
  // never return the same name.
  static std::atomic<int> counter{0};
  // The salt is drawn once per process and cut to five digits, so processes sharing one server are
  // unlikely to collide; e.g. stem "CountsAndTranslatesWithTheIndexFields", salt 1234567 and the
  // first call give "tavlo_it_CountsAndTranslatesWithTheIndexFields_34567_1".
  static const unsigned salt = std::random_device{}();
  return "tavlo_it_" + stem + "_" + std::to_string(salt % 100000) + "_" + std::to_string(++counter);
}

using tavlo_datastore::data_store::redis::RedisDataStore;
using tavlo_datastore::net::RedisClient;
using tavlo_datastore::net::RedisClientOptions;
using tavlo_datastore::net::RedisCommand;
using tavlo_datastore::net::RedisReply;

// One index of one test: the store, a raw client, and clean-up of the index and of
// every key under its prefix.
class RedisFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = redis_url();
    // The skip comes before raw_ is created, and TearDown relies on a null raw_ to know that
    // nothing needs cleaning.
    if (!url_) GTEST_SKIP() << "TAVLO_TEST_REDIS_URL is not set";
    raw_ = RedisClient::create(RedisClientOptions::from_url(*url_));
    index_ = fresh_index(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }

  void TearDown() override {
    if (!raw_) return;
    // Extra indexes are dropped before the test's own index, each with its documents' keys.
    for (const std::string& index : indexes_to_drop_) drop(index);
    drop(index_);
  }

  void drop(const std::string& index) {
    RedisCommand dropindex{"FT.DROPINDEX", index};
    // Failures are swallowed because the index may never have been created, or the test may
    // already have dropped it.
    try {
      tavlo_core::syncify(raw_->command(std::move(dropindex)));
    } catch (const std::exception&) {
    }
    std::string pattern;
    // Glob characters are backslash-escaped so KEYS matches the name literally; e.g. index "a*b"
    // gives the pattern "a\*b:*".
    for (char c : index + ":") {
      if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') pattern += '\\';
      pattern += c;
    }
    // Keys are deleted one command per key.
    for (const std::string& key : keys(pattern + "*")) tavlo_core::syncify(raw_->command({"DEL", key}));
  }

  std::shared_ptr<RedisDataStore> make_store(const std::string& index = {}) {
    // An empty argument selects the fixture's own index.
    RedisDataStore::Args args{.index_name = index.empty() ? index_ : index, .url = *url_};
    return RedisDataStore::create(std::move(args));
  }

  std::vector<std::string> keys(const std::string& pattern) {
    RedisReply reply = tavlo_core::syncify(raw_->command({"KEYS", pattern}));
    std::vector<std::string> out;
    for (const RedisReply& k : reply.elements) out.push_back(k.str);
    // Sorted so that comparisons with expected lists do not depend on the order KEYS returns.
    std::sort(out.begin(), out.end());
    return out;
  }

  // The hash at `key`, as field -> value.
  std::map<std::string, std::string> hash(const std::string& key) {
    RedisReply reply = tavlo_core::syncify(raw_->command({"HGETALL", key}));
    std::map<std::string, std::string> out;
    // HGETALL replies alternate field and value; a trailing unpaired element would be ignored.
    for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2) out[reply.elements[i].str] = reply.elements[i + 1].str;
    return out;
  }

  // "name TYPE" per field of the index, in order.
  std::vector<std::string> schema(const std::string& index = {}) {
    RedisCommand info{"FT.INFO", index.empty() ? index_ : index};
    RedisReply reply = tavlo_core::syncify(raw_->command(std::move(info)));
    std::vector<std::string> out;
    // The FT.INFO reply is a flat list of name/value pairs; only the value after "attributes" is
    // read, a list with one entry per field.
    for (std::size_t i = 0; i + 1 < reply.elements.size(); i += 2) {
      if (reply.elements[i].str != "attributes") continue;
      for (const RedisReply& a : reply.elements[i + 1].elements) {
        std::string name, type;
        // Each attribute is itself a flat list; the values after "attribute" and "type" give e.g.
        // "content TEXT". A missing key leaves that part empty.
        for (std::size_t j = 0; j + 1 < a.elements.size(); ++j) {
          if (a.elements[j].str == "attribute") name = a.elements[j + 1].str;
          if (a.elements[j].str == "type") type = a.elements[j + 1].str;
        }
        out.push_back(name + " " + type);
      }
    }
    return out;
  }

  bool index_exists(const std::string& index) {
    RedisCommand list{"FT._LIST"};
    // FT._LIST returns the names of all indexes on the server, not only this test's.
    RedisReply reply = tavlo_core::syncify(raw_->command(std::move(list)));
    for (const RedisReply& r : reply.elements) {
      if (r.str == index) return true;
    }
    return false;
  }

  std::optional<std::string> url_;
  std::shared_ptr<RedisClient> raw_;
  std::string index_;
  // Tests append indexes they create under other names here, so TearDown drops them too.
  std::vector<std::string> indexes_to_drop_;
};

template <class Chunks>
std::vector<std::string> ids_of(const Chunks& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.id);
  return out;
}

// Ids are sorted so tests can compare results whose order the server does not fix.
template <class Chunks>
std::vector<std::string> sorted_ids(const Chunks& chunks) {
  std::vector<std::string> out = ids_of(chunks);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tavlo_redis_test
