/*
 * Tests convert_ttl_to_seconds and flatten_dict. convert_ttl_to_seconds takes integers, booleans,
 * text and JSON values, and turns text with an optional unit suffix into seconds. Anything else it
 * refuses with a DatastoreValueError, and the tests check the exact message, which the refusal
 * helper captures. Refusals name kinds with type names such as 'float', 'NoneType' and 'list'.
 * flatten_dict joins nested object keys with a separator, and the tests check both the content and
 * the key order of the result.
 */
#include <gtest/gtest.h>

#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/utils/dict.hpp"
#include "tavlo_datastore/utils/ttl.hpp"

namespace {

using namespace tavlo_datastore::utils;
using boost::json::object;
using tavlo_datastore::DatastoreValueError;

// The unit list quoted at the end of every "Invalid TTL format" message.
const std::string UNITS = "'s', 'm', 'h', 'd', 'w', 'y'";

// Returns the DatastoreValueError message, or "<accepted>" if fn returns. Any other exception type
// escapes and fails the test.
std::string refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const DatastoreValueError& e) {
    return e.what();
  }
  return "<accepted>";
}

TEST(ConvertTtl, Integers) {
  EXPECT_EQ(convert_ttl_to_seconds(300), 300);
  EXPECT_EQ(convert_ttl_to_seconds(0), 0);
  // Booleans count as the integers 1 and 0, both as native values and as JSON values.
  EXPECT_EQ(convert_ttl_to_seconds(true), 1);
  EXPECT_EQ(convert_ttl_to_seconds(false), 0);
  EXPECT_EQ(convert_ttl_to_seconds(boost::json::value(true)), 1);
  EXPECT_EQ(refusal([] { convert_ttl_to_seconds(-1); }), "TTL value cannot be negative. Got -1. Correct the value and retry.");
  EXPECT_EQ(refusal([] { convert_ttl_to_seconds(boost::json::value(-5)); }),
            "TTL value cannot be negative. Got -5. Correct the value and retry.");
}

TEST(ConvertTtl, AcceptedTexts) {
  // The cases pin each unit: m=60, h=3600, d=86400, w=604800, y=31536000. Text is trimmed and
  // lowercased ("2H"), and a leading "+", single underscores between digits, leading zeros and
  // non-ASCII decimal digits are all accepted.
  const std::pair<const char*, std::int64_t> cases[] = {
      {"2m", 120},      {"1h", 3600},    {"1y", 31536000}, {"2w", 2 * 604800}, {"0s", 0},
      {" 2H ", 7200},   {"300", 300},    {"+5m", 300},     {"1_000s", 1000},   {"2 h", 7200},
      {"\u0663d", 3 * 86400},  // ARABIC-INDIC DIGIT THREE
      {"\u00a07\u3000", 7},    // Unicode white space around
      {"2\u2028\x0bh", 7200},   // before the unit: skipped by the number
      {"007", 7},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(convert_ttl_to_seconds(text), expected) << text;
}

TEST(ConvertTtl, RefusedTexts) {
  // Refusals are tried in this order: empty after trimming, then a leading minus (even "-0"), then
  // an unknown suffix with no integer ("Invalid TTL format"), then a bad number before a known
  // suffix. "5ms" ends in "s", so its number part is "5m".
  const std::pair<const char*, std::string> cases[] = {
      {"", "TTL string cannot be empty. Provide a value like '2h' or '1d' and retry."},
      {"   ", "TTL string cannot be empty. Provide a value like '2h' or '1d' and retry."},
      {"-5m", "TTL value cannot be negative. Got '-5m'. Correct the value and retry."},
      {" -0", "TTL value cannot be negative. Got '-0'. Correct the value and retry."},
      {"abc", "Invalid TTL format: 'abc'. Use an integer or a unit suffix from: " + UNITS + "."},
      {"1.5", "Invalid TTL format: '1.5'. Use an integer or a unit suffix from: " + UNITS + "."},
      {"1e3", "Invalid TTL format: '1e3'. Use an integer or a unit suffix from: " + UNITS + "."},
      {"ABC'", "Invalid TTL format: \"abc'\". Use an integer or a unit suffix from: " + UNITS + "."},
      {"h", "Invalid TTL value: '' is not a valid integer. Correct the value and retry."},
      {"1.5h", "Invalid TTL value: '1.5' is not a valid integer. Correct the value and retry."},
      {"5ms", "Invalid TTL value: '5m' is not a valid integer. Correct the value and retry."},
      {"1 000s", "Invalid TTL value: '1 000' is not a valid integer. Correct the value and retry."},
      {"1__0s", "Invalid TTL value: '1__0' is not a valid integer. Correct the value and retry."},
      {"_1s", "Invalid TTL value: '_1' is not a valid integer. Correct the value and retry."},
      {"1_s", "Invalid TTL value: '1_' is not a valid integer. Correct the value and retry."},
      {"+ 5s", "Invalid TTL value: '+ 5' is not a valid integer. Correct the value and retry."},
      {"\u00b2s", "Invalid TTL value: '\u00b2' is not a valid integer. Correct the value and retry."},
      // int() skips Unicode white space but not the ASCII separators U+001C..U+001F.
      {"2\x1cy", "Invalid TTL value: '2\\x1c' is not a valid integer. Correct the value and retry."},
      {"5\x1f" "7", "Invalid TTL format: '5\\x1f7'. Use an integer or a unit suffix from: " + UNITS + "."},
      {"9223372036854775807m", "TTL value '9223372036854775807m' is too large. Correct the value and retry."},
  };
  for (const auto& [text, message] : cases) {
    EXPECT_EQ(refusal([&] { convert_ttl_to_seconds(text); }), message) << text;
  }
  EXPECT_EQ(convert_ttl_to_seconds("9223372036854775807"), 9223372036854775807);
}

TEST(ConvertTtl, OtherKindsAreRefusedByTypeName) {
  const std::string prefix = "TTL must be either a string with unit suffix (e.g., '2h', '1d') or an integer. Got ";
  // A double is refused even though 2.5 is numeric.
  EXPECT_EQ(refusal([] { convert_ttl_to_seconds(2.5); }), prefix + "'float'. Correct the value and retry.");
  EXPECT_EQ(refusal([] { convert_ttl_to_seconds(boost::json::value(nullptr)); }),
            prefix + "'NoneType'. Correct the value and retry.");
  EXPECT_EQ(refusal([] { convert_ttl_to_seconds(boost::json::value(boost::json::array{})); }),
            prefix + "'list'. Correct the value and retry.");
  // A JSON string is read as text, so "1d" gives 86400.
  EXPECT_EQ(convert_ttl_to_seconds(boost::json::value("1d")), 86400);
  // A null pointer is none, not a text to read.
  const char* no_text = nullptr;
  EXPECT_EQ(refusal([&] { convert_ttl_to_seconds(no_text); }), prefix + "'NoneType'. Correct the value and retry.");
  // A literal nullptr is treated the same as a null char pointer.
  EXPECT_EQ(refusal([] { convert_ttl_to_seconds(nullptr); }), prefix + "'NoneType'. Correct the value and retry.");
}

TEST(FlattenDict, Examples) {
  struct Case {
    const char* name;
    object input;
    std::string parent;
    std::string sep;
    object expected;
  };
  // Lists are leaves and are never searched. An empty nested object adds no key. An empty key adds
  // no prefix at the top level but gives "a." below it. When a flattened key repeats, the later
  // value wins but stays in the first one's place, so "a.b" ends as 2 ahead of "c".
  const std::vector<Case> cases{
      {"nested", {{"a", {{"b", 1}, {"c", 2}}}, {"d", 3}}, "", ".", {{"a.b", 1}, {"a.c", 2}, {"d", 3}}},
      {"deep", {{"a", {{"b", {{"c", 1}}}}}}, "", ".", {{"a.b.c", 1}}},
      {"lists are leaves",
       {{"a", boost::json::array{1, {{"b", 2}}}}},
       "",
       ".",
       {{"a", boost::json::array{1, {{"b", 2}}}}}},
      {"empty map vanishes", {{"a", object{}}, {"b", 1}}, "", ".", {{"b", 1}}},
      {"empty key parent", {{"", {{"x", 1}}}}, "", ".", {{"x", 1}}},
      {"empty key child", {{"a", {{"", 1}}}}, "", ".", {{"a.", 1}}},
      {"later wins, first place kept",
       {{"a.b", 1}, {"c", 0}, {"a", {{"b", 2}}}},
       "",
       ".",
       {{"a.b", 2}, {"c", 0}}},
      {"parent key", {{"a", 1}}, "root", ".", {{"root.a", 1}}},
      {"separator", {{"a", {{"b", 1}}}}, "", "__", {{"a__b", 1}}},
      {"empty", {}, "", ".", {}},
  };
  for (const auto& c : cases) {
    const auto out = flatten_dict(c.input, c.parent, c.sep);
    EXPECT_EQ(out, c.expected) << c.name;
    // Order matters too.
    std::vector<std::string> got, want;
    for (const auto& e : out) got.emplace_back(e.key());
    for (const auto& e : c.expected) want.emplace_back(e.key());
    EXPECT_EQ(got, want) << c.name;
  }
}

// 20000 nested levels must flatten to one key: "k." repeated 20000 times (40000 characters) plus
// "leaf" (4).
TEST(FlattenDict, DeepNestingNeedsNoRecursion) {
  object root;
  object* level = &root;
  for (int i = 0; i < 20000; ++i) level = &(*level)["k"].emplace_object();
  (*level)["leaf"] = 1;
  const auto out = flatten_dict(root);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out.begin()->key().size(), 20000u * 2 + 4);
}

}  // namespace
