#pragma once
// Unicode helpers with Python 3.11's semantics for str methods and the `re`
// module's \w on str patterns. Text is UTF-8; a "character" is a code point.
//
// Invalid UTF-8 never throws: every byte that does not start a well-formed
// sequence (overlong forms, encoded surrogates, code points above U+10FFFF,
// truncated sequences, stray continuation bytes) decodes to U+FFFD, one per
// maximal ill-formed subpart, as the WHATWG/Unicode recommendation says.
// code_point_count counts the same way, so it equals utf8_to_u32(t).size().

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tavlo_datastore::internal {

// Decodes UTF-8 (invalid sequences become U+FFFD, see above).
std::u32string utf8_to_u32(std::string_view text);
// Encodes code points as UTF-8. Surrogates (U+D800..U+DFFF) and values above
// U+10FFFF cannot be encoded and are written as U+FFFD.
std::string u32_to_utf8(std::u32string_view text);
// Appends the UTF-8 form of one code point (U+FFFD for surrogates / out of range).
void append_utf8(std::string& out, char32_t cp);
// Number of code points in UTF-8 text (len(str) in Python).
std::size_t code_point_count(std::string_view text);
// Decodes the code point at byte offset `pos` (< text.size()) into `cp` and
// returns the number of bytes it occupies. An ill-formed subpart gives U+FFFD and
// sets `valid` to false (a well-formed U+FFFD in the text sets it to true).
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& cp, bool& valid);
// True when the text is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// \w of Python's re on str patterns: str.isalnum() or '_'.
bool is_word_char(char32_t cp);
// str.isalnum() for one character: alphabetic (categories L*), decimal, digit or
// numeric (Nd, No, Nl and characters with a numeric value).
bool is_alnum(char32_t cp);
// str.isalpha() for one character (general categories Lu, Ll, Lt, Lm, Lo).
bool is_alpha(char32_t cp);
// str.isprintable() for one character: false for categories Cc, Cf, Cs, Co, Cn,
// Zl, Zp and Zs other than the ASCII space.
bool is_printable(char32_t cp);
// str.isspace() for one character (bidirectional class WS, B or S, or category Zs).
bool is_space(char32_t cp);
// str.isdecimal() for one character (category Nd).
bool is_decimal(char32_t cp);
// str.isdigit() for one character (numeric type Decimal or Digit).
bool is_digit(char32_t cp);
// The decimal value 0..9 of a decimal or digit character, -1 otherwise.
int decimal_value(char32_t cp);

// str.lower(): full lower-case mapping (e.g. U+0130 becomes "i\u0307").
std::string py_lower(std::string_view text);
// str.strip() with no arguments: removes leading and trailing is_space characters.
std::string py_strip(std::string_view text);

// re.findall(r"\w+", text): the maximal runs of word characters, in order.
std::vector<std::string> find_words(std::string_view text);

}  // namespace tavlo_datastore::internal
