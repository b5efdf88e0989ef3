// Unicode helpers against Python 3.11's str methods and re's \w.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json.hpp>
#include <unicode/uchar.h>

#include "support/python_runner.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/internal/unicode.hpp"

namespace tavlo_datastore::internal {
namespace {

namespace json = boost::json;
using Words = std::vector<std::string>;

// Python 3.11 knows Unicode 14; ICU here knows 15. Characters assigned in 15 differ.
bool known_to_python(char32_t cp) {
  // u_charAge reports the Unicode version in which cp was first assigned; only the major number is
  // compared, and unassigned code points report version 0, so they stay in the comparison.
  UVersionInfo age;
  u_charAge(static_cast<UChar32>(cp), age);
  return age[0] <= 14;
}

// Each case lists the maximal runs of word characters that find_words must return, in order;
// spaces, punctuation, emoji and undecodable bytes end a run, and text with no word character
// gives an empty list.
TEST(Unicode, FindWords) {
  struct Case {
    std::string_view text;
    Words words;
  };
  const Case cases[] = {
      {"Hello, world! foo_bar 42", {"Hello", "world", "foo_bar", "42"}},
      {"Привет, мир", {"Привет", "мир"}},
      {"日本語のテキスト。次", {"日本語のテキスト", "次"}},
      {"مرحبا بالعالم", {"مرحبا", "بالعالم"}},
      {"नमस्ते दुनिया", {"नमस", "त", "द", "न", "य"}},  // combining vowel signs are not \w
      {"x² ½ ١٢٣ Ⅻ", {"x²", "½", "١٢٣", "Ⅻ"}},
      {"...!?;:-—«»\"' \t\n", {}},
      {"", {}},
      {"__", {"__"}},
      {"e\xCC\x81t\xC3\xA9", {"e", "t\xC3\xA9"}},  // decomposed accent splits as in Python
      {"a\xFF" "b", {"a", "b"}},                     // invalid bytes are not word characters
      {"😀emoji😀", {"emoji"}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_words(c.text), c.words) << c.text;
}

// These fixed cases cover where Python's lower() and strip() go beyond ASCII: one character
// lowering to two, context-dependent sigma, and whitespace that includes multibyte separators.
TEST(Unicode, LowerStripAndClasses) {
  EXPECT_EQ(py_lower("HeLLo ÀÉÎ"), "hello àéî");
  EXPECT_EQ(py_lower("\xC4\xB0"), "i\xCC\x87");  // U+0130 has a two-character lower form
  EXPECT_EQ(py_lower("ΟΔΟΣ ΣΑ"), "οδος σα");      // final sigma at a word end
  EXPECT_EQ(py_lower("ẞ"), "ß");
  // Every leading and trailing character here is whitespace to Python, so only the inner space
  // between a and b survives.
  EXPECT_EQ(py_strip(" \t\n\x0b\x0c\r\x1c\xC2\x85\xC2\xA0\xE3\x80\x80 a b \xE2\x80\xA8"), "a b");
  EXPECT_EQ(py_strip("\xE2\x80\x8B" "a\xE2\x80\x8B"), "\xE2\x80\x8B" "a\xE2\x80\x8B");  // U+200B is not space
  EXPECT_EQ(py_strip("   "), "");
  // is_printable follows str.isprintable: the plain space is the only whitespace counted
  // printable, the separator and format characters here are not, an astral emoji is, and a value
  // past U+10FFFF is rejected rather than looked up.
  EXPECT_TRUE(is_printable(U' '));
  EXPECT_FALSE(is_printable(0xA0));
  EXPECT_FALSE(is_printable(0x2028));
  EXPECT_FALSE(is_printable(0xAD));
  EXPECT_TRUE(is_printable(0x1F600));
  EXPECT_FALSE(is_printable(0x110000));
  // The numeric predicates differ: a superscript digit is a digit but not decimal, yet
  // decimal_value still gives 2 for it, so decimal_value tracks unicodedata.digit rather than
  // isdecimal and gives -1 for anything that is not a digit.
  EXPECT_TRUE(is_decimal(0x0663));
  EXPECT_FALSE(is_decimal(0xB2));
  EXPECT_TRUE(is_digit(0xB2));
  EXPECT_EQ(decimal_value(0x0663), 3);
  EXPECT_EQ(decimal_value(0xB2), 2);
  EXPECT_EQ(decimal_value(0xBD), -1);  // ½ is numeric, not a digit
  EXPECT_TRUE(is_word_char(0xBD));
}

// Malformed input decodes with one U+FFFD per maximal subpart, as Python's 'replace' handler does:
// a truncated but valid prefix gives one replacement, while a sequence that fails at its second
// byte gives one per byte.
TEST(Unicode, Utf8Conversion) {
  struct Case {
    std::string_view bytes;
    std::u32string code_points;
  };
  const Case cases[] = {
      {"a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", U"a\u00e9\u65e5\U0001F600"},
      {"\xC3", U"\uFFFD"},                          // truncated
      {"\xF0\x9F\x98", U"\uFFFD"},                  // truncated, one maximal subpart
      {"\xE0\x80\x80", U"\uFFFD\uFFFD\uFFFD"},      // overlong
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},      // encoded surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\x80x\xFF", U"\uFFFDx\uFFFD"},
  };
  // The decoder, the counter and the validator must agree on each case: the count includes every
  // replacement, and the input is valid exactly when no replacement was produced, which holds only
  // because no case contains an encoded U+FFFD itself.
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_to_u32(c.bytes), c.code_points);
    EXPECT_EQ(code_point_count(c.bytes), c.code_points.size());
    EXPECT_EQ(is_valid_utf8(c.bytes), c.code_points.find(U'\uFFFD') == std::u32string::npos);
  }
  EXPECT_EQ(u32_to_utf8(U"a\u00e9\U0001F600"), "a\xC3\xA9\xF0\x9F\x98\x80");
  // Encoding maps a surrogate and a value above U+10FFFF each to the three-byte encoding of
  // U+FFFD.
  EXPECT_EQ(u32_to_utf8(std::u32string{0xD800, 0x110000}), "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_TRUE(is_valid_utf8("\xEF\xBF\xBD"));
}

// Every code point's classes against Python's str methods and re's \w.
TEST(UnicodePython, CharacterClassesOfEveryCodePoint) {
  if (!tavlo_test::python3_available()) GTEST_SKIP() << "python3 is not installed";
  // The script writes two bytes per code point: a flag byte with the same bit values as ours below
  // plus 64 for a \w match, then unicodedata.digit plus one, so 0 means no digit; a JSON map of
  // every code point whose lower() differs follows. Surrogates get zero bytes and a placeholder
  // 'a', keeping the joined text one character per code point so that m.start() is the code point.
  const std::string script = R"PY(
import json, re, sys, unicodedata
flags = bytearray()
chars = []
lower = {}
for cp in range(0x110000):
    if 0xD800 <= cp <= 0xDFFF:
        flags += b'\0\0'
        chars.append('a')
        continue
    c = chr(cp)
    chars.append(c)
    f = (c.isprintable() * 1 | c.isspace() * 2 | c.isdecimal() * 4 | c.isdigit() * 8 |
         c.isalnum() * 16 | c.isalpha() * 32)
    flags += bytes([f, unicodedata.digit(c, -1) + 1])
    if c.lower() != c:
        lower[cp] = c.lower()
text = ''.join(chars)
for m in re.finditer(r'\w', text):
    cp = m.start()
    if not 0xD800 <= cp <= 0xDFFF:
        flags[2 * cp] |= 64
with open(sys.argv[2], 'wb') as out:
    out.write(bytes(flags))
    out.write(json.dumps(lower).encode())
)PY";
  const std::string out = tavlo_test::run_python_on_input(script, "");
  ASSERT_GT(out.size(), 2u * 0x110000);
  // json.dumps turns the integer keys into decimal strings, which is why the lookup below uses
  // std::to_string(cp).
  const json::value lower = json::parse(std::string_view(out).substr(2 * 0x110000));
  int failures = 0;
  for (char32_t cp = 0; cp < 0x110000 && failures < 20; ++cp) {
    // Surrogates carry only placeholders, and code points newer than Python's Unicode would differ
    // for that reason alone.
    if ((cp >= 0xD800 && cp <= 0xDFFF) || !known_to_python(cp)) continue;
    const auto expected = static_cast<unsigned char>(out[2 * cp]);
    // This undoes the script's shift: a stored 0 becomes -1 (no digit), and a stored 4 becomes 3.
    const int digit = static_cast<unsigned char>(out[2 * cp + 1]) - 1;
    const unsigned ours = (is_printable(cp) ? 1u : 0u) | (is_space(cp) ? 2u : 0u) | (is_decimal(cp) ? 4u : 0u) |
                          (is_digit(cp) ? 8u : 0u) | (is_alnum(cp) ? 16u : 0u) | (is_alpha(cp) ? 32u : 0u) |
                          (is_word_char(cp) ? 64u : 0u);
    if (ours != expected || decimal_value(cp) != digit) {
      ++failures;
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(cp) << ": flags " << ours << " python "
                    << static_cast<unsigned>(expected) << std::dec << ", digit " << decimal_value(cp) << " python "
                    << digit;
    }
    const std::string one = u32_to_utf8(std::u32string(1, cp));
    const auto* py = lower.as_object().if_contains(std::to_string(cp));
    // A code point missing from the map is one Python leaves unchanged, so its own encoding is the
    // expected lower form.
    const std::string_view want = py != nullptr ? std::string_view(py->as_string()) : std::string_view(one);
    if (py_lower(one) != want) {
      ++failures;
      ADD_FAILURE() << "lower of U+" << std::hex << static_cast<std::uint32_t>(cp) << ": " << py_lower(one)
                    << " python " << want;
    }
  }
}

// Random text in many scripts: re.findall(r"\w+"), lower(), strip() and len().
TEST(UnicodePython, RandomTextEqualsPython) {
  if (!tavlo_test::python3_available()) GTEST_SKIP() << "python3 is not installed";
  // Each run draws a fresh seed and records it in every failure message, so a failing run can be
  // replayed by fixing the seed.
  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
  // These pieces are chosen to hit the edge cases: varied whitespace, a zero-width character,
  // letters with special case mappings, combining marks, digits and other numerics, and astral
  // characters.
  static const std::u32string kPieces[] = {
      U"abc", U"XYZ", U"_", U"0", U"9", U" ", U"\t", U"\n", U"\u0085", U"\u00a0", U"\u1680", U"\u2003", U"\u3000",
      U"\u200b", U"\u2028", U".", U",", U"!", U"-", U"\u2014", U"\u00ab", U"\u03a3", U"\u03c3", U"\u0391",
      U"\u0130", U"\u0049", U"\u0301", U"\u0308", U"\u0436", U"\u0416", U"\u05d0", U"\u0627", U"\u0663",
      U"\u0915", U"\u093f", U"\u4e2d", U"\u3042", U"\uac00", U"\u00b2", U"\u00bd", U"\u2167", U"\U0001F600",
      U"\U00010400", U"\U0001D400", U"\u1e9e", U"\u00df", U"\ufb01", U"\u01c5", U"\u2160", U"\uff21"};
  json::array strings;
  for (int k = 0; k < 3000; ++k) {
    std::u32string s;
    // Each string has up to 11 parts; about one part in five is a random code point below 0x30000
    // that is neither a surrogate nor newer than Python knows.
    for (std::size_t n = pick(12); n > 0; --n) {
      if (pick(5) == 0) {
        char32_t cp;
        do cp = static_cast<char32_t>(pick(0x30000));
        while ((cp >= 0xD800 && cp <= 0xDFFF) || !known_to_python(cp));
        s.push_back(cp);
      } else {
        s += kPieces[pick(std::size(kPieces))];
      }
    }
    strings.emplace_back(json::string_view(u32_to_utf8(s)));
  }
  json::array byte_strings;  // random bytes, most of them invalid UTF-8
  for (int k = 0; k < 2000; ++k) {
    std::string b;
    for (std::size_t n = pick(8); n > 0; --n) {
      static const unsigned char kBytes[] = {0x41, 0x80, 0xBF, 0xC0, 0xC2, 0xDF, 0xE0, 0xED, 0xEF,
                                             0xF0, 0xF4, 0xF5, 0xFF, 0x9F, 0xA0, 0x90, 0x8F};
      // One byte in three may be any value; the rest come from the fixed table.
      b.push_back(static_cast<char>(pick(3) == 0 ? pick(256) : kBytes[pick(std::size(kBytes))]));
    }
    // Hex keeps the bytes intact through JSON, whose strings can't carry invalid UTF-8; the script
    // reads them back with bytes.fromhex.
    std::string hex;
    for (const char c : b) {
      static constexpr char kHex[] = "0123456789abcdef";
      hex.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
      hex.push_back(kHex[static_cast<unsigned char>(c) & 0xF]);
    }
    byte_strings.emplace_back(json::string_view(hex));
  }
  const std::string script = R"PY(
import json, re, sys
data = json.load(open(sys.argv[1], encoding='utf-8'))
out = {'strings': [[re.findall(r'\w+', s), s.lower(), s.strip(), len(s)] for s in data['strings']],
       'bytes': [bytes.fromhex(h).decode('utf-8', 'replace') for h in data['bytes']]}
json.dump(out, open(sys.argv[2], 'w'))
)PY";
  const json::value input = {{"strings", strings}, {"bytes", byte_strings}};
  const json::value expected = json::parse(tavlo_test::run_python_on_input(script, py_json_dumps(input)));
  const auto& rows = expected.at("strings").as_array();
  ASSERT_EQ(rows.size(), strings.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const std::string_view s = strings[k].as_string();
    const auto& row = rows[k].as_array();
    Words words;
    for (const auto& w : row[0].as_array()) words.emplace_back(w.as_string());
    EXPECT_EQ(find_words(s), words) << py_repr(s);
    EXPECT_EQ(py_lower(s), std::string_view(row[1].as_string())) << py_repr(s);
    EXPECT_EQ(py_strip(s), std::string_view(row[2].as_string())) << py_repr(s);
    // Python's len counts code points, the same unit that code_point_count uses.
    EXPECT_EQ(code_point_count(s), row[3].to_number<std::size_t>()) << py_repr(s);
  }
  const auto& decoded = expected.at("bytes").as_array();
  ASSERT_EQ(decoded.size(), byte_strings.size());
  for (std::size_t k = 0; k < decoded.size(); ++k) {
    std::string bytes;
    const std::string_view hex = byte_strings[k].as_string();
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    // Round-tripping through utf8_to_u32 and u32_to_utf8 must reproduce Python's 'replace'
    // decoding, so the replacements fall in the same places.
    EXPECT_EQ(u32_to_utf8(utf8_to_u32(bytes)), std::string_view(decoded[k].as_string())) << hex;
    // Counting the raw bytes must give the same number as counting the decoded text, so each
    // replacement counts as one code point.
    EXPECT_EQ(code_point_count(bytes), code_point_count(decoded[k].as_string())) << hex;
  }
}

}  // namespace
}  // namespace tavlo_datastore::internal
