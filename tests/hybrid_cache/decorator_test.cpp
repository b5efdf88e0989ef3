// The caching decorator of the hybrid caches, on the in-memory cache: default keys from
// the name and the arguments, key functions, misses and hits, the time to live.

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hybrid_cache/support.hpp"
#include "tavlo_datastore/cache/hybrid_cache/in_memory_hybrid_cache.hpp"
#include "tavlo_datastore/cache/hybrid_cache/utils.hpp"

namespace tavlo_test {
namespace {

namespace json = boost::json;
using tavlo_datastore::cache::CacheArgs;
using tavlo_datastore::cache::named;

TEST(HybridCacheDecorator, DefaultKeysFromTheNameAndTheArguments) {
  auto cache = hc::InMemoryHybridCache::create();
  int runs = 0;
  auto get_user = [&runs](int id, std::string lang, int b) -> tavlo_core::Task<std::string> {
    ++runs;
    co_return std::to_string(id) + lang + std::to_string(b);
  };
  CacheArgs args{.name = "get_user"};
  auto cached = cache->cache(args)(get_user);
  EXPECT_EQ(run(cached(1, std::string("a"), named("b", 2))), "1a2");
  // The key is the one Python derives for get_user(1, 'a', b=2).
  const std::string key = hc::generate_key_from_func("get_user", json::array{1, "a"}, json::object{{"b", 2}});
  EXPECT_EQ(key, "2158bee9f25cf259f4d4b6bf3cc5e4ac2e384c3f12c417a5dc15802014d478cb");
  EXPECT_EQ(run(cache->retrieve(key)), json::value("1a2"));
  // Another function under the same name, same arguments: the same entry.
  auto other = cache->cache(args)([](int, std::string, int) -> std::string { return "never runs"; });
  EXPECT_EQ(run(other(1, std::string("a"), named("b", 2))), "1a2");
  EXPECT_EQ(runs, 1);

  // Named arguments in any order give one key.
  auto two_named = cache->cache(CacheArgs{.name = "f"})([&runs](int a, int b) {
    ++runs;
    return a * 10 + b;
  });
  EXPECT_EQ(run(two_named(named("a", 1), named("b", 2))), 12);
  EXPECT_EQ(run(two_named(named("b", 2), named("a", 1))), 12);
  EXPECT_EQ(runs, 2);
}

TEST(HybridCacheDecorator, KeyFunctionsMissesAndFalsyHits) {
  auto cache = hc::InMemoryHybridCache::create();
  int runs = 0;
  auto key_func = [](int id) { return "user:" + std::to_string(id); };
  auto cached = cache->cache(CacheArgs{})([&runs](int id) { return ++runs + id * 0; }, key_func);
  auto wrapper_result = cached(1);  // a plain function gives an awaitable wrapper
  static_assert(std::is_same_v<decltype(wrapper_result), tavlo_core::Task<int>>);
  EXPECT_EQ(run(std::move(wrapper_result)), 1);
  EXPECT_EQ(run(cached(1)), 1);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(run(cache->retrieve("user:1")), json::value(1));

  // Falsy results are hits; only none is a miss (and runs again, stored again).
  struct Case {
    std::string name;
    json::value result;
    int expected_runs;  // after two calls
  };
  const std::vector<Case> cases = {
      {"zero", 0, 1}, {"false", false, 1}, {"empty text", "", 1}, {"empty list", json::array{}, 1}, {"none", nullptr, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int calls = 0;
    auto f = cache->cache(CacheArgs{.name = c.name})([&calls, &c]() -> json::value {
      ++calls;
      return c.result;
    });
    EXPECT_EQ(run(f()), c.result);
    EXPECT_EQ(run(f()), c.result);
    EXPECT_EQ(calls, c.expected_runs);
  }
}

TEST(HybridCacheDecorator, TimeToLiveAndRefusedSettings) {
  auto cache = hc::InMemoryHybridCache::create();
  int runs = 0;
  // A bad time to live is not seen when decorating; the first miss runs the function
  // and then fails.
  auto bad = cache->cache(CacheArgs{.name = "bad", .ttl = json::value("-1h")})([&runs] { return ++runs; });
  EXPECT_THROW(run(bad()), tavlo_datastore::DatastoreValueError);
  EXPECT_EQ(runs, 1);

  auto timed = cache->cache(CacheArgs{.name = "timed", .ttl = json::value("1h")})([] { return 7; });
  EXPECT_EQ(run(timed()), 7);
  auto entries = cache->in_memory_cache();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries.begin()->second.expire_time.has_value());

  try {
    cache->cache(CacheArgs{.name = "f", .matching_strategy = tavlo_datastore::cache::MatchingStrategy::FUZZY});
    ADD_FAILURE() << "accepted";
  } catch (const tavlo_core::TypeError& e) {
    EXPECT_EQ(std::string(e.what()), "BaseHybridCache.cache() got an unexpected keyword argument 'matching_strategy'");
  }
}

}  // namespace
}  // namespace tavlo_test
