// The strategy factory: which strategy a configuration builds, and what it refuses.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "support/error_text.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
namespace es = tavlo_datastore::cache::vector_cache::eviction_strategy;
using es::build_eviction_strategy;
using es::EvictionStrategyType;

// "TTL 3600", "LRU 100", "LFU 50": the kind and setting of a built strategy.
std::string describe(const std::shared_ptr<es::BaseEvictionStrategy>& s) {
  // The casts are tried in turn, and dynamic_pointer_cast answers null for an object of another
  // type, so the first matching kind names the result. A strategy of none of the three kinds gives
  // "?", which no case expects, so it fails the comparison.
  if (auto ttl = std::dynamic_pointer_cast<es::TTLEvictionStrategy>(s)) return "TTL " + std::to_string(ttl->ttl());
  if (auto lru = std::dynamic_pointer_cast<es::LRUEvictionStrategy>(s)) return "LRU " + std::to_string(lru->max_entries());
  if (auto lfu = std::dynamic_pointer_cast<es::LFUEvictionStrategy>(s)) return "LFU " + std::to_string(lfu->max_entries());
  return "?";
}

// Each case pairs a configuration with the description its built strategy must give. "error" marks
// a configuration whose build must throw.
TEST(BuildEvictionStrategy, BuildsFromConfiguration) {
  struct Case {
    json::object config;
    std::string built;
  };
  // The rows give worked readings of the rules. "1h" becomes a ttl of 3600. 10.7 truncates to 10.
  // " +1_2 " is read as 12 and true as 1. " -0_7 " reads as zero, so it is refused even though a
  // valid capacity follows.
  const std::vector<Case> cases = {
      {{{"strategy_type", "TTL"}, {"ttl", "1h"}}, "TTL 3600"},
      {{{"type", "lru"}, {"capacity", "100"}}, "LRU 100"},
      {{{"strategy_type", "lfu"}, {"max_capacity", 50}}, "LFU 50"},
      // strategy_type wins; type is not looked at.
      {{{"strategy_type", "ttl"}, {"type", "lru"}, {"ttl", "1h"}}, "TTL 3600"},
      {{{"strategy_type", nullptr}, {"type", "LrU"}, {"max_entries", 3}}, "LRU 3"},
      {{{"type", "ttl"}, {"ttl", 0}, {"max_entries", 5}, {"unknown", true}}, "TTL 0"},
      // The capacity: the first name given and not null, read as int() reads it.
      {{{"type", "lru"}, {"max_entries", nullptr}, {"max_capacity", nullptr}, {"capacity", 5}}, "LRU 5"},
      {{{"type", "lru"}, {"max_entries", 10}, {"capacity", 5}}, "LRU 10"},
      {{{"type", "lfu"}, {"max_entries", 10.7}}, "LFU 10"},
      {{{"type", "lfu"}, {"max_entries", " -0_7 "}, {"capacity", 1}}, "error"},
      {{{"type", "lfu"}, {"max_entries", " +1_2 "}}, "LFU 12"},
      {{{"type", "lfu"}, {"max_entries", true}}, "LFU 1"},
  };
  // The cases run independently. A throwing build is recorded as "error" instead of ending the
  // loop, so every row is checked in one run.
  for (const Case& c : cases) {
    std::string built;
    try {
      built = describe(build_eviction_strategy(c.config));
    } catch (const std::exception&) {
      // Any std::exception counts here, whatever its type. The Refusals test checks the exact
      // messages and types.
      built = "error";
    }
    // The serialized configuration is streamed into the failure message, so a failing row names
    // itself.
    EXPECT_EQ(built, c.built) << json::serialize(c.config);
  }
  // The overload taking a type uses that type. The configuration's strategy_type of "ttl" does not
  // override it, and the capacity of 50 still comes from max_capacity.
  EXPECT_EQ(describe(build_eviction_strategy(EvictionStrategyType::LFU, {{"max_capacity", 50}, {"strategy_type", "ttl"}})),
            "LFU 50");
  EXPECT_EQ(es::to_string(EvictionStrategyType::TTL), "ttl");
  // The enum compares equal to its lower-case text, the same text to_string gives.
  EXPECT_TRUE(EvictionStrategyType::LRU == "lru");
  // Two calls build two strategies.
  const json::object ttl{{"type", "ttl"}, {"ttl", 5}};
  // shared_ptr equality compares addresses. Unequal pointers show that each call makes a new
  // strategy object rather than handing back one instance.
  EXPECT_NE(build_eviction_strategy(ttl), build_eviction_strategy(ttl));
}

// Each case expects the exact text of the error thrown for its configuration.
TEST(BuildEvictionStrategy, Refusals) {
  struct Case {
    json::object config;
    std::string message;
  };
  // The common tail of the unsupported-type message. The type is quoted as it was read: 7 as '7',
  // true as 'True', the empty string as ''.
  const std::string unsupported_end = "'. Use a supported eviction strategy type and retry.";
  const std::vector<Case> cases = {
      {{}, "Eviction strategy requires a 'strategy_type' or 'type' parameter. Provide the missing value and retry."},
      {{{"strategy_type", nullptr}, {"type", nullptr}, {"ttl", 5}},
       "Eviction strategy requires a 'strategy_type' or 'type' parameter. Provide the missing value and retry."},
      {{{"type", "ttl"}}, "TTL eviction strategy requires a 'ttl' parameter. Provide the missing value and retry."},
      {{{"type", "ttl"}, {"ttl", nullptr}, {"max_entries", 5}},
       "TTL eviction strategy requires a 'ttl' parameter. Provide the missing value and retry."},
      {{{"type", "lru"}, {"ttl", 5}},
       "LRU eviction strategy requires 'max_entries' or 'max_capacity' or 'capacity'. Provide the missing value and "
       "retry."},
      {{{"type", "LFU"}},
       "LFU eviction strategy requires 'max_entries' or 'max_capacity' or 'capacity'. Provide the missing value and "
       "retry."},
      {{{"type", "fifo"}}, "Unsupported eviction strategy type: 'fifo" + unsupported_end},
      {{{"strategy_type", " ttl"}, {"ttl", 5}}, "Unsupported eviction strategy type: ' ttl" + unsupported_end},
      {{{"type", ""}}, "Unsupported eviction strategy type: '" + unsupported_end},
      {{{"type", 7}}, "Unsupported eviction strategy type: '7" + unsupported_end},
      {{{"type", true}}, "Unsupported eviction strategy type: 'True" + unsupported_end},
      // The strategies' own refusals.
      {{{"type", "ttl"}, {"ttl", -1}}, "TTL value cannot be negative. Got -1. Correct the value and retry."},
      {{{"type", "lru"}, {"max_entries", 0}}, "max_entries must be a positive integer. Correct the value and retry."},
      // Python's int() refusals.
      {{{"type", "lfu"}, {"max_entries", "abc"}}, "invalid literal for int() with base 10: 'abc'"},
      {{{"type", "lfu"}, {"max_entries", "1.5"}}, "invalid literal for int() with base 10: '1.5'"},
      {{{"type", "lfu"}, {"capacity", json::array{1}}},
       "int() argument must be a string, a bytes-like object or a real number, not 'list'"},
  };
  // error_text runs the build and answers the thrown error's text. A build that does not throw
  // fails the comparison.
  for (const Case& c : cases) {
    EXPECT_EQ(tavlo_test::error_text([&] { build_eviction_strategy(c.config); }), c.message) << json::serialize(c.config);
  }
  // Library errors for the factory's own refusals, generic ones for int()'s.
  EXPECT_THROW(build_eviction_strategy({{"type", "fifo"}}), tavlo_datastore::DatastoreValueError);
  // A string that is not a base-10 integer literal fails as in the "abc" row.
  EXPECT_THROW(build_eviction_strategy({{"type", "lfu"}, {"max_entries", "abc"}}), tavlo_core::ValueError);
  // A list as capacity fails with the type error of the 'list' row.
  EXPECT_THROW(build_eviction_strategy({{"type", "lfu"}, {"capacity", json::array{1}}}), tavlo_core::TypeError);
}

}  // namespace
