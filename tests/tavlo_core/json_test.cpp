/*
 * Tests parse_json, which returns a boost::json value. The tests check that doubles come back bit
 * for bit and that integers become int64 or uint64 by range, falling back to a double beyond
 * uint64. They also cover duplicate keys, overflow and underflow, and that invalid input and
 * too-deep nesting throw ValueError.
 */
#include "tavlo_core/json.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "tavlo_core/exceptions.hpp"

namespace json = boost::json;
using tavlo_core::parse_json;

TEST(ParseJson, RoundTripsRandomDoublesExactly) {
  // A fixed seed makes every run parse the same 200000 numbers.
  std::mt19937_64 rng(20240611);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const std::size_t n = 200000;
  std::vector<double> expected;
  expected.reserve(n);
  std::string text = "[";
  char buf[64];
  for (std::size_t i = 0; i < n; ++i) {
    double d;
    if (i % 2 == 0) {
      // Any finite bit pattern (all exponents, subnormals included).
      do {
        // Random 64-bit patterns cover every exponent and subnormals; the loop drops infinities
        // and NaNs, which JSON cannot express.
        d = std::bit_cast<double>(rng());
      } while (!std::isfinite(d));
    } else {
      // rng() % 40 - 20 ranges from -20 to 19, so magnitudes span about forty powers of ten.
      d = unit(rng) * std::pow(10.0, static_cast<int>(rng() % 40) - 20);
    }
    expected.push_back(d);
    // Shortest round-trip text; general format may print an integer-looking "1e+16" or
    // "123": force a fraction or exponent so the number is read as a double.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
    ASSERT_EQ(ec, std::errc());
    std::string s(buf, end);
    // For example "123" becomes "123.0", so it is parsed as a double and not as an integer.
    if (s.find_first_of(".eE") == std::string::npos) s += ".0";
    if (i) text += ',';
    text += s;
  }
  text += "]";
  auto v = parse_json(text);
  const auto& arr = v.as_array();
  ASSERT_EQ(arr.size(), n);
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(arr[i].is_double()) << i;
    // Comparing bit patterns also tells apart -0.0 and 0.0, which compare equal as doubles.
    if (std::bit_cast<std::uint64_t>(arr[i].get_double()) != std::bit_cast<std::uint64_t>(expected[i]))
      ++mismatches;
  }
  EXPECT_EQ(mismatches, 0u);
}

TEST(ParseJson, NumbersAndValues) {
  auto v = parse_json(R"( {"a": 1, "b": -9223372036854775808, "c": 18446744073709551615,
      "d": 18446744073709551616, "e": -0.0, "f": 1e400, "g": 1e-400, "h": [true, null, "x\u00e9\ud83d\ude00"],
      "a": 2, "i": 0.1} )");
  const auto& o = v.as_object();
  // Duplicate keys: the last value wins.
  EXPECT_EQ(o.at("a"), json::value(2));
  EXPECT_TRUE(o.at("b").is_int64());
  EXPECT_EQ(o.at("b").get_int64(), INT64_MIN);
  EXPECT_TRUE(o.at("c").is_uint64());
  EXPECT_EQ(o.at("c").get_uint64(), UINT64_MAX);
  // Beyond uint64: a double.
  ASSERT_TRUE(o.at("d").is_double());
  // UINT64_MAX + 1 no longer fits in an integer type, so it is kept as the nearest double.
  EXPECT_EQ(o.at("d").get_double(), 18446744073709551616.0);
  ASSERT_TRUE(o.at("e").is_double());
  EXPECT_TRUE(std::signbit(o.at("e").get_double()));
  // Out-of-range exponents do not fail: 1e400 becomes infinity and 1e-400 becomes zero.
  EXPECT_TRUE(std::isinf(o.at("f").get_double()));
  EXPECT_EQ(o.at("g").get_double(), 0.0);
  EXPECT_EQ(o.at("i").get_double(), 0.1);
  EXPECT_EQ(o.at("h").as_array()[2].as_string(), "x\xc3\xa9\xf0\x9f\x98\x80");
}

TEST(ParseJson, RefusesInvalidInput) {
  const char* cases[] = {
      "",           "   ",        "[1,]",         "{\"a\":1,}",       "NaN",
      "[Infinity]", "-Infinity",  "[1] x",        "[1] [2]",          "\"\\ud800\"",
      "\"\\udc00x\"", "/*c*/ 1",  "\"\xff\"",     "{'a': 1}",         "[1",
  };
  for (const char* c : cases) {
    // Covers empty text, trailing commas, non-standard literals, trailing data, lone surrogate
    // escapes, comments, an invalid byte, single quotes and truncation.
    EXPECT_THROW(parse_json(c), tavlo_core::ValueError) << c;
  }
}

TEST(ParseJson, NestingLimit) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // By default 32 levels of nesting parse and 33 are refused.
  EXPECT_NO_THROW(parse_json(nested(32)));
  EXPECT_THROW(parse_json(nested(33)), tavlo_core::ValueError);
  EXPECT_NO_THROW(parse_json(nested(100), {.max_depth = 100}));
  // A limit below the default is enforced too: 3 levels against max_depth 2.
  EXPECT_THROW(parse_json(nested(3), {.max_depth = 2}), tavlo_core::ValueError);
}
