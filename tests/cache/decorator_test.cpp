// The decorator machinery on its own: key text forms, named arguments, the wrapper
// shapes and the conversions, over a cache side that keeps results in a map.

#include <atomic>
#include <functional>
#include <type_traits>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache/decorator.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace user_space {
// A type of an application's own, with its key text found by argument-dependent lookup.
struct UserId {
  int id;
};
inline std::string to_key_text(const UserId& u) { return "user#" + std::to_string(u.id); }

// A record as the library's records are: to_json and from_json.
class Profile {
 public:
  Profile(std::string name, int age) : name_(std::move(name)), age_(age) {}
  boost::json::object to_json() const { return {{"name", name_}, {"age", age_}}; }
  static Profile from_json(const boost::json::value& v) {
    const auto& o = v.as_object();
    return Profile(std::string(o.at("name").as_string()), static_cast<int>(o.at("age").as_int64()));
  }
  const std::string& name() const { return name_; }
  int age() const { return age_; }

 private:
  std::string name_;
  int age_;
};
}  // namespace user_space

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::cache;
using tavlo_core::syncify;
using tavlo_core::Task;

// Keeps saved results as JSON and answers every stored value as a hit (only a missing
// key misses); the key is the name and the texts joined by "|", named ones as name=text.
class MapCalls : public CachedCalls {
 public:
  std::string default_key(const std::string& name, const CallArguments& call) const override {
    std::string key = name;
    for (const auto& a : call.positional()) key += "|" + a.text() + (a.is_text() ? "(s)" : "");
    for (const auto& [n, a] : call.named()) key += "|" + n + "=" + a.text() + (a.is_text() ? "(s)" : "");
    return key;
  }
  Task<std::optional<CachedValue>> lookup(std::string key) override {
    lookups.push_back(key);
    auto it = values.find(key);
    if (it == values.end()) co_return std::nullopt;
    co_return CachedValue(it->second);
  }
  Task<void> save(std::string key, json::value result) override {
    values[key] = std::move(result);
    co_return;
  }

  std::map<std::string, json::value> values;
  std::vector<std::string> lookups;
};

TEST(CacheKeyText, BuiltinAndUserTypes) {
  struct Row {
    std::string got;
    std::string want;
  };
  const std::vector<Row> rows{
      {detail::key_text(std::string("a_b")), "a_b"},
      {detail::key_text("plain"), "plain"},
      {detail::key_text(7), "7"},
      {detail::key_text(std::int64_t{-12}), "-12"},
      {detail::key_text(std::uint64_t{18446744073709551615ULL}), "18446744073709551615"},
      {detail::key_text(1.0), "1.0"},
      {detail::key_text(0.1f), "0.10000000149011612"},
      {detail::key_text(1e-5), "1e-05"},
      {detail::key_text(true), "True"},
      {detail::key_text(false), "False"},
      {detail::key_text(nullptr), "None"},
      {detail::key_text(std::optional<int>{}), "None"},
      {detail::key_text(std::optional<int>{3}), "3"},
      {detail::key_text(json::value(nullptr)), "None"},
      {detail::key_text(json::value("x y")), "x y"},
      {detail::key_text(json::value(2.5)), "2.5"},
      {detail::key_text(json::object{{"a", 1}, {"b", "c"}}), "{'a': 1, 'b': 'c'}"},
      {detail::key_text(json::array{1, "x", nullptr, true}), "[1, 'x', None, True]"},
      {detail::key_text(user_space::UserId{42}), "user#42"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(rows[i].got, rows[i].want) << "row " << i;
}

TEST(CacheKeyText, CaptureSplitsPositionalAndNamedInCallOrder) {
  CallArguments call = capture_call(1, named("b", 2), std::string("t"), named("a", "x"));
  ASSERT_EQ(call.positional().size(), 2u);
  EXPECT_EQ(call.positional()[0].text(), "1");
  EXPECT_FALSE(call.positional()[0].is_text());
  EXPECT_EQ(call.positional()[1].text(), "t");
  EXPECT_TRUE(call.positional()[1].is_text());
  ASSERT_EQ(call.named().size(), 2u);
  EXPECT_EQ(call.named()[0].first, "b");
  EXPECT_EQ(call.named()[1].first, "a");
  EXPECT_EQ(call.named()[1].second.text(), "x");
  EXPECT_TRUE(call.named()[1].second.is_text());
}

TEST(CacheDecorator, TaskFunctionRunsOnceThenHits) {
  auto calls = std::make_shared<MapCalls>();
  int runs = 0;
  auto get_user = [&runs](int id, std::string lang) -> Task<json::value> {
    ++runs;
    co_return json::object{{"id", id}, {"lang", lang}};
  };
  Decorator<PlainCalls::blocking> decorate(calls, "get_user");
  auto cached = decorate(get_user);
  auto call = [&]() -> Task<json::value> { co_return co_await cached(7, named("lang", "en")); };

  json::value first = syncify(call());
  json::value second = syncify(call());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(first, (json::object{{"id", 7}, {"lang", "en"}}));
  EXPECT_EQ(second, first);
  EXPECT_EQ(calls->lookups, (std::vector<std::string>{"get_user|7|lang=en(s)", "get_user|7|lang=en(s)"}));
}

TEST(CacheDecorator, PlainFunctionShapes) {
  auto calls = std::make_shared<MapCalls>();
  int runs = 0;
  auto add = [&runs](int a, int b) {
    ++runs;
    return a + b;
  };

  // The blocking shape answers the value at once, through syncify.
  auto sync_add = Decorator<PlainCalls::blocking>(calls, "add")(add);
  static_assert(std::is_same_v<decltype(sync_add(1, 2)), int>);
  EXPECT_EQ(sync_add(1, 2), 3);
  EXPECT_EQ(sync_add(1, 2), 3);
  EXPECT_EQ(runs, 1);

  // ...and is refused where an event loop runs on the calling thread.
  auto nested = [&]() -> Task<void> {
    sync_add(5, 5);
    co_return;
  };
  EXPECT_THROW(syncify(nested()), tavlo_core::RuntimeError);

  // The loop shape answers a task and calls the function on the awaiting thread.
  std::thread::id ran_on{};
  auto where = [&ran_on](int x) {
    ran_on = std::this_thread::get_id();
    return x * 2;
  };
  auto loop_where = Decorator<PlainCalls::on_loop>(calls, "where")(where);
  static_assert(std::is_same_v<decltype(loop_where(1)), Task<int>>);
  std::thread::id awaited_on{};
  auto run = [&]() -> Task<int> {
    awaited_on = std::this_thread::get_id();
    co_return co_await loop_where(21);
  };
  EXPECT_EQ(syncify(run()), 42);
  EXPECT_EQ(ran_on, awaited_on);
  // A wrapper call that is never awaited runs nothing.
  {
    auto never = loop_where(99);
  }
  EXPECT_EQ(calls->values.count("where|99"), 0u);
}

TEST(CacheDecorator, KeyFuncGetsTheFunctionsArgumentsAndNameIsThenOptional) {
  auto calls = std::make_shared<MapCalls>();
  auto f = [](int id, std::string lang) { return lang + std::to_string(id); };
  auto key = [](int id, const std::string& lang) { return "k:" + std::to_string(id) + ":" + lang; };
  auto cached = Decorator<PlainCalls::blocking>(calls, "")(f, key);
  EXPECT_EQ(cached(3, named("lang", "de")), "de3");
  EXPECT_EQ(calls->lookups, std::vector<std::string>{"k:3:de"});

  try {
    Decorator<PlainCalls::blocking>(calls, "")(f);
    FAIL() << "a decoration without name or key_func was accepted";
  } catch (const tavlo_datastore::DatastoreValueError& e) {
    EXPECT_STREQ(e.what(), "A cached function needs a name or a key_func. Provide the missing value and retry.");
  }
}

TEST(CacheDecorator, ResultConversions) {
  auto calls = std::make_shared<MapCalls>();
  int runs = 0;
  auto profile = [&runs](std::string name) {
    ++runs;
    return user_space::Profile(name, 30);
  };
  auto cached = Decorator<PlainCalls::blocking>(calls, "profile")(profile);
  EXPECT_EQ(cached("ann").name(), "ann");
  EXPECT_EQ(calls->values.at("profile|ann(s)"), (json::object{{"name", "ann"}, {"age", 30}}));
  EXPECT_EQ(cached("ann").age(), 30);
  EXPECT_EQ(runs, 1);

  // Containers through value_from / value_to; text results keep their text.
  auto list = Decorator<PlainCalls::blocking>(calls, "list")([](int n) { return std::vector<int>(n, n); });
  EXPECT_EQ(list(2), (std::vector<int>{2, 2}));
  EXPECT_EQ(list(2), (std::vector<int>{2, 2}));
  EXPECT_EQ(calls->values.at("list|2"), (json::array{2, 2}));
  auto text = Decorator<PlainCalls::blocking>(calls, "text")([](int) { return std::string("42"); });
  EXPECT_EQ(text(1), "42");
  EXPECT_EQ(calls->values.at("text|1"), json::value("42"));
  EXPECT_EQ(text(1), "42");
}

TEST(CacheDecorator, AHitThatDoesNotConvertIsAMissLoggedAtWarning) {
  auto calls = std::make_shared<MapCalls>();
  calls->values["count|1"] = "not a number";
  int runs = 0;
  auto cached = Decorator<PlainCalls::blocking>(calls, "count")([&runs](int x) {
    ++runs;
    return x + 1;
  });
  tavlo_test::LogCapture logs;
  EXPECT_EQ(cached(1), 2);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(calls->values.at("count|1"), json::value(2));
  bool warned = false;
  for (const auto& r : logs.records()) {
    if (r.level == spdlog::level::warn && r.message.find("'count|1'") != std::string::npos) warned = true;
  }
  EXPECT_TRUE(warned);
}

TEST(CacheDecorator, ErrorsOfTheFunctionPassAndNothingIsSaved) {
  auto calls = std::make_shared<MapCalls>();
  auto fails = [](int) -> Task<int> {
    throw tavlo_core::ValueError("boom");
    co_return 0;
  };
  auto cached = Decorator<PlainCalls::blocking>(calls, "fails")(fails);
  EXPECT_THROW(syncify(cached(1)), tavlo_core::ValueError);
  EXPECT_TRUE(calls->values.empty());
}

TEST(CacheArgs, UnexpectedMembersAreRefusedByName) {
  CacheArgs args{.name = "f", .matching_config = json::object{{"max_distance", 1}}};
  EXPECT_NO_THROW(refuse_unexpected(args, "VectorCache.cache", CacheArg::matching_strategy | CacheArg::matching_config));
  EXPECT_NO_THROW(refuse_unexpected(CacheArgs{.name = "f", .ttl = 5}, "BaseHybridCache.cache", CacheArg::ttl));
  try {
    refuse_unexpected(args, "Cache.cache", CacheArg::matching_strategy | CacheArg::eviction_config);
    FAIL();
  } catch (const tavlo_core::TypeError& e) {
    EXPECT_STREQ(e.what(), "Cache.cache() got an unexpected keyword argument 'matching_config'");
  }
}

}  // namespace

namespace contract {

using tavlo_datastore::cache::BaseCache;
using tavlo_datastore::cache::CacheArgs;
using tavlo_datastore::cache::CachedCalls;
using tavlo_core::Task;

// Overrides everything by calling up to the contract's bodies.
class CallsUp : public BaseCache {
 public:
  std::shared_ptr<CachedCalls> cached_calls(CacheArgs args) override { return BaseCache::cached_calls(args); }
  Task<std::optional<boost::json::value>> retrieve(std::string key) override { return BaseCache::retrieve(key); }
  Task<void> store(std::string key, boost::json::value value) override { return BaseCache::store(key, value); }
  Task<void> delete_(std::string key) override { return BaseCache::delete_(key); }
  Task<void> delete_(std::vector<std::string> keys) override { return BaseCache::delete_(keys); }
  Task<void> clear() override { return BaseCache::clear(); }
};

// Leaves clear abstract.
class Partial : public BaseCache {
 public:
  std::shared_ptr<CachedCalls> cached_calls(CacheArgs) override { return nullptr; }
  Task<std::optional<boost::json::value>> retrieve(std::string) override { co_return std::nullopt; }
  Task<void> store(std::string, boost::json::value) override { co_return; }
  Task<void> delete_(std::string) override { co_return; }
  Task<void> delete_(std::vector<std::string>) override { co_return; }
};

static_assert(std::is_abstract_v<BaseCache>);
static_assert(std::is_abstract_v<Partial>);
static_assert(!std::is_abstract_v<CallsUp>);

TEST(BaseCacheContract, BodiesRaiseNotImplementedWithTheDefaultMessage) {
  CallsUp cache;
  std::vector<std::function<void()>> calls{
      [&] { cache.cached_calls({}); },
      [&] { tavlo_core::syncify(cache.retrieve("k")); },
      [&] { tavlo_core::syncify(cache.store("k", 1)); },
      [&] { tavlo_core::syncify(cache.delete_(std::string("k"))); },
      [&] { tavlo_core::syncify(cache.delete_(std::vector<std::string>{"k"})); },
      [&] { tavlo_core::syncify(cache.clear()); },
  };
  for (std::size_t i = 0; i < calls.size(); ++i) {
    try {
      calls[i]();
      ADD_FAILURE() << "call " << i << " did not raise";
    } catch (const tavlo_datastore::DatastoreNotImplementedError& e) {
      EXPECT_STREQ(e.what(), "This datastore operation is not implemented. Use a datastore that supports it.");
      EXPECT_EQ(e.code(), "TAVLO-DS-NOT-IMPLEMENTED");
    }
  }
}

TEST(BaseCacheContract, MatchingStrategyTexts) {
  using tavlo_datastore::cache::MatchingStrategy;
  using tavlo_datastore::internal::parse_enum;
  for (auto [member, text] : std::vector<std::pair<MatchingStrategy, std::string>>{
           {MatchingStrategy::EXACT, "exact"}, {MatchingStrategy::FUZZY, "fuzzy"}, {MatchingStrategy::SEMANTIC, "semantic"}}) {
    EXPECT_EQ(to_string(member), text);
    EXPECT_EQ(parse_enum<MatchingStrategy>(text), member);
    EXPECT_TRUE(member == text);
  }
  EXPECT_THROW(parse_enum<MatchingStrategy>("EXACT"), tavlo_core::ValueError);
}

}  // namespace contract
