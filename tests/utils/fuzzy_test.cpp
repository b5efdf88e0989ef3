/*
 * Tests the Levenshtein functions and the sliding-window distance against plain
 * dynamic-programming references. Distances count code points for both UTF-8 and UTF-32 input. The
 * _within forms return the distance only when it is at most the bound, and nullopt otherwise.
 * LevenshteinPattern is built from one string and measured against another. The sliding-window
 * distance lowercases the query, splits the content into lowercase words, and compares the query
 * with each run of consecutive words as long as the query's word count. It returns the least
 * distance, or infinity when no window exists. Fixed seeds keep the random rounds reproducible.
 */
#include "tavlo_datastore/utils/fuzzy.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "support/plain_levenshtein.hpp"
#include "tavlo_datastore/internal/unicode.hpp"

namespace {

using namespace tavlo_datastore::utils;
using tavlo_test::plain_levenshtein;

// Random text over a small alphabet mixing ASCII, Latin-1, CJK, astral code points,
// so that matches are frequent and every mask table path is used.
std::u32string random_text(std::mt19937& rng, std::size_t length, std::size_t alphabet) {
  // Sixteen code points with one- to four-byte UTF-8 forms. Only the first `alphabet` of them are
  // drawn, so a small alphabet gives many repeats.
  static const char32_t pool[] = {U'a', U'b', U'c', U' ', U'\u00e9', U'\u00ff', U'\u4e2d', U'\u6587',
                                  U'\U0001F600', U'\u0100', U'z', U'\u0436', U'\U00010348', U'0', U'_', U'\u00df'};
  // An alphabet larger than the pool is clamped to the pool's size.
  std::uniform_int_distribution<std::size_t> pick(0, std::min(alphabet, std::size(pool)) - 1);
  std::u32string out;
  for (std::size_t i = 0; i < length; ++i) out.push_back(pool[pick(rng)]);
  return out;
}

// Random edits of `base`, so that pairs are close enough for the band to matter.
std::u32string mutate(std::mt19937& rng, std::u32string base, std::size_t edits, std::size_t alphabet) {
  for (std::size_t e = 0; e < edits; ++e) {
    const std::u32string c = random_text(rng, 1, alphabet);
    // Positions run up to base.size() inclusive, so an insertion can append. An erase or replace
    // at that end position changes nothing.
    std::uniform_int_distribution<std::size_t> pos(0, base.size());
    const std::size_t p = pos(rng);
    switch (rng() % 3) {
      case 0: base.insert(p, c); break;
      case 1: if (p < base.size()) base.erase(p, 1); break;
      default: if (p < base.size()) base[p] = c[0]; break;
    }
  }
  return base;
}

TEST(LevenshteinDistance, KnownValues) {
  struct Case {
    const char* a;
    const char* b;
    std::size_t expected;
  };
  // "café"/"cafe" is 1 because é is one code point, not two bytes. "😀a"/"a😀" is 2 because a swap
  // costs two edits.
  const Case cases[] = {
      {"", "", 0},          {"", "abc", 3},          {"abc", "", 3},           {"kitten", "sitting", 3},
      {"flaw", "lawn", 2},  {"café", "cafe", 1},     {"中文", "中国文", 1},     {"😀a", "a😀", 2},
      {"same", "same", 0},  {"ab", "ba", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(levenshtein_distance(c.a, c.b), c.expected) << c.a << " / " << c.b;
    // Each pair is also checked reversed, since the distance must be symmetric.
    EXPECT_EQ(levenshtein_distance(c.b, c.a), c.expected) << c.b << " / " << c.a;
  }
}

TEST(LevenshteinDistance, MatchesPlainDynamicProgrammeOnRandomUnicode) {
  std::mt19937 rng(12345);
  // The lengths sit on both sides of 64 and 128, so inputs that fill one, two or three 64-element
  // blocks are all covered.
  const std::size_t lengths[] = {0, 1, 5, 31, 63, 64, 65, 100, 127, 128, 129, 200, 300};
  for (int round = 0; round < 1500; ++round) {
    const std::size_t alphabet = 2 + round % 15;
    const std::u32string a = random_text(rng, lengths[rng() % std::size(lengths)], alphabet);
    // Odd rounds pair a text with a close edit of itself, and even rounds pair two unrelated
    // texts.
    const std::u32string b = (round % 2) ? mutate(rng, a, rng() % 20, alphabet)
                                         : random_text(rng, lengths[rng() % std::size(lengths)], alphabet);
    const std::size_t expected = plain_levenshtein(a, b);
    ASSERT_EQ(levenshtein_distance(a, b), expected) << "round " << round;
    ASSERT_EQ(LevenshteinPattern(a).distance(b), expected) << "round " << round;
    ASSERT_EQ(LevenshteinPattern(b).distance(a), expected) << "round " << round;
    // The bounds include expected - 1, expected and expected + 1, so both sides of the cutoff are
    // checked. expected - 1 is guarded so that 0 cannot wrap.
    for (std::size_t max : {std::size_t{0}, std::size_t{1}, std::size_t{3}, std::size_t{10}, expected,
                            expected ? expected - 1 : 0, expected + 1, std::size_t{70}, std::size_t{150}}) {
      const auto want = expected <= max ? std::optional<std::size_t>(expected) : std::nullopt;
      ASSERT_EQ(levenshtein_distance_within(a, b, max), want) << "round " << round << " max " << max;
      ASSERT_EQ(LevenshteinPattern(a).distance_within(b, max), want) << "round " << round << " max " << max;
      ASSERT_EQ(LevenshteinPattern(b).distance_within(a, max), want) << "round " << round << " max " << max;
    }
  }
}

// "😀éx" is seven UTF-8 bytes but three code points, so reaching "x" takes 2 deletions. A bound of
// 1 therefore gives nullopt.
TEST(LevenshteinDistance, Utf8TextCountsCodePoints) {
  const std::string a = tavlo_datastore::internal::u32_to_utf8(U"\U0001F600\u00e9x");
  EXPECT_EQ(levenshtein_distance(a, "x"), 2u);
  EXPECT_EQ(levenshtein_distance_within(a, "x", 1), std::nullopt);
  EXPECT_EQ(levenshtein_distance_within(a, "x", 2), 2u);
  const std::string long_a(300, 'a');
  const std::string long_b = std::string(150, 'a') + std::string(150, 'b');
  // The largest size_t bound must not overflow inside the check. Here 150 substitutions turn the
  // last 150 'a's into 'b's.
  EXPECT_EQ(levenshtein_distance_within(long_a, long_b, std::numeric_limits<std::size_t>::max()), 150u);
}

TEST(SlidingWindowDistance, Examples) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* query;
    const char* content;
    double expected;
  };
  // The query keeps its punctuation and is not split. "hello,   world!" against "hello world"
  // costs the comma, two extra spaces and "!" (4). A query with no words, or more words than the
  // content has, gives infinity.
  const Case cases[] = {
      {"quick brown", "The Quick Brown Fox", 0},
      {"Quick, brown", "The Quick Brown Fox", 1},
      {"Hello,   World!", "hello world", 4},
      {"brwn fox", "The Quick Brown Fox", 1},
      {"", "anything here", inf},
      {"!!!", "anything here", inf},
      {"", "", inf},
      {"!!!", "", inf},
      {"a b c", "a b", inf},
      {"a", "", inf},
      {"CAFÉ", "un café noir", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compute_sliding_window_levenshtein_distance(c.query, c.content), c.expected)
        << c.query << " / " << c.content;
  }
}

TEST(SlidingWindowDistance, GivenQueryWordsFixTheWindowLengthOnly) {
  // Only the count of the given words is used. With 3, "x" against "one two three" (13 code
  // points) costs 1 substitution plus 12 deletions = 13, which beats "two three four" at 14.
  EXPECT_EQ(compute_sliding_window_levenshtein_distance(
                "x", "one two three four", std::vector<std::string>{"a", "b", "c"}),
            13.0);
  EXPECT_TRUE(std::isinf(
      compute_sliding_window_levenshtein_distance("quick", "The Quick Brown", std::vector<std::string>{})));
}

TEST(SlidingWindowDistance, LongQueriesUseEveryWindow) {
  // A query longer than one machine word, matching the last window exactly.
  std::string content;
  std::string query;
  for (int i = 0; i < 40; ++i) content += "word" + std::to_string(i) + " ";
  // Builds "WORD30 WORD31 … WORD39", ten words and 69 characters. Lowercased, it equals the
  // content's last ten words joined by single spaces.
  for (int i = 30; i < 40; ++i) query += (i > 30 ? " " : "") + ("WORD" + std::to_string(i));
  EXPECT_EQ(compute_sliding_window_levenshtein_distance(query, content), 0.0);
}

TEST(SlidingWindowDistance, MatchesWindowByWindowPlainComputation) {
  std::mt19937 rng(777);
  const char* vocabulary[] = {"alpha", "beta", "Gamma", "délta", "中文", "x", "lorem_ipsum", "42"};
  auto words = [&](std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(vocabulary[rng() % std::size(vocabulary)]);
    return out;
  };
  auto join = [](const std::vector<std::string>& w, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < w.size(); ++i) out += (i ? sep : "") + w[i];
    return out;
  };
  for (int round = 0; round < 200; ++round) {
    const auto query_words = words(1 + rng() % 12);
    const auto content_words = words(rng() % 40);
    // Every third round joins the query words with ", ", so query punctuation adds to the
    // distance. The content's " ; " separators disappear when words are extracted.
    const std::string query = join(query_words, round % 3 ? " " : ", ");
    const std::string content = join(content_words, " ; ");
    double expected = std::numeric_limits<double>::infinity();
    const auto lowered_query = tavlo_datastore::internal::utf8_to_u32(tavlo_datastore::internal::py_lower(query));
    const auto content_lower = detail::extract_words(content);
    // Reference: each window of query_words.size() consecutive content words is joined with single
    // spaces and compared with the whole lowercased query.
    for (std::size_t i = 0; i + query_words.size() <= content_lower.size(); ++i) {
      std::vector<std::string> window(content_lower.begin() + static_cast<std::ptrdiff_t>(i),
                                      content_lower.begin() + static_cast<std::ptrdiff_t>(i + query_words.size()));
      const auto candidate = tavlo_datastore::internal::utf8_to_u32(join(window, " "));
      expected = std::min(expected, static_cast<double>(plain_levenshtein(lowered_query, candidate)));
    }
    ASSERT_EQ(compute_sliding_window_levenshtein_distance(query, content), expected) << query << " / " << content;
  }
}

// The apostrophe in "don't" and the hyphen split words, while underscores and digits stay inside a
// word. Cyrillic is lowercased, CJK is kept, and a text of only punctuation yields no words.
TEST(ExtractWords, LowerCasesAndSplitsOnNonWordCharacters) {
  EXPECT_EQ(detail::extract_words("Stop-me now, café_2!"),
            (std::vector<std::string>{"stop", "me", "now", "café_2"}));
  EXPECT_EQ(detail::extract_words("don't"), (std::vector<std::string>{"don", "t"}));
  EXPECT_EQ(detail::extract_words("Привет, 世界"), (std::vector<std::string>{"привет", "世界"}));
  EXPECT_TRUE(detail::extract_words(" ,.!? ").empty());
}

}  // namespace
