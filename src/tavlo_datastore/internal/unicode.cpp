/*
 * Decodes UTF-8 one code point at a time through decode_one, which every decoder, counter and
 * scanner here shares, so all of them split invalid bytes into the same U+FFFD units. The
 * character classes answer ASCII inline and send other code points to ICU's general category,
 * numeric type and bidirectional class. py_lower converts to UTF-16 for ICU's lower-casing and
 * back again. py_strip and find_words walk the text with byte offsets from the same decoder and
 * cut substrings of the original bytes, so kept text comes back byte for byte, invalid sequences
 * included.
 */
#include "tavlo_datastore/internal/unicode.hpp"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

namespace tavlo_datastore::internal {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point starting at `p` (p < end). Returns the number of bytes
// consumed: a well-formed sequence, or the maximal ill-formed subpart (at least
// one byte), in which case `cp` is U+FFFD.
inline std::size_t decode_one(const unsigned char* p, const unsigned char* end,
                              char32_t& cp) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t value;
  // C0 and C1 could only start overlong two-byte forms, so they fall to the final branch together
  // with stray continuation bytes and F5..FF, each consuming a single byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;       // overlong
    else if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;       // overlong
    else if (b0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    cp = kReplacement;
    return 1;
  }
  std::size_t i = 1;
  // Stops at the first byte that is past the end or outside its allowed range, and that byte is
  // not consumed, so it starts the next decode. For E2 82 41 the loop breaks at i == 2, two bytes
  // become one U+FFFD, and 41 then decodes as 'A'.
  for (; i <= need; ++i) {
    if (p + i >= end) break;
    const unsigned char b = p[i];
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) break;
    value = (value << 6) | (b & 0x3F);
  }
  if (i <= need) {
    cp = kReplacement;
    return i;
  }
  cp = value;
  return need + 1;
}

// Surrogates and values above U+10FFFF have no UTF-8 form.
inline bool encodable(char32_t cp) {
  return cp < 0xD800 || (cp > 0xDFFF && cp <= 0x10FFFF);
}

// Calls f(cp, offset, length) for each code point of UTF-8 text.
template <typename F>
inline void for_each_code_point(std::string_view text, F&& f) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  const auto* p = begin;
  while (p < end) {
    char32_t cp;
    const std::size_t n = decode_one(p, end, cp);
    f(cp, static_cast<std::size_t>(p - begin), n);
    p += n;
  }
}

inline bool is_ascii(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

inline bool is_numeric(char32_t cp) {
  return u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

}  // namespace

std::u32string utf8_to_u32(std::string_view text) {
  std::u32string out;
  // Each code point takes at least one byte, so the byte count bounds the result's length.
  out.reserve(text.size());
  for_each_code_point(text, [&](char32_t cp, std::size_t, std::size_t) { out.push_back(cp); });
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Replacing first means the four-byte branch only ever sees values up to U+10FFFF.
  if (!encodable(cp)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string u32_to_utf8(std::u32string_view text) {
  std::string out;
  // Only a lower bound, because a code point may take up to four bytes.
  out.reserve(text.size());
  for (const char32_t cp : text) append_utf8(out, cp);
  return out;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  for_each_code_point(text, [&](char32_t, std::size_t, std::size_t) { ++count; });
  return count;
}

std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& cp, bool& valid) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const std::size_t n = decode_one(p, reinterpret_cast<const unsigned char*>(text.data()) + text.size(), cp);
  // U+FFFD itself is EF BF BD; any other sequence decoding to it is ill-formed.
  valid = cp != kReplacement || (n == 3 && p[0] == 0xEF);
  return n;
}

bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII bytes are always well-formed and skip the decoder.
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    bool valid;
    i += decode_utf8(text, i, cp, valid);
    if (!valid) return false;
  }
  return true;
}

bool is_alpha(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  // Values above U+10FFFF are refused here, before they reach ICU's property lookup.
  if (cp > 0x10FFFF) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_L_MASK) != 0;
}

bool is_alnum(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  }
  if (cp > 0x10FFFF) return false;
  // is_numeric accepts any numeric type, not just Decimal or Digit, so fractions and Roman
  // numerals count as alphanumeric.
  return is_alpha(cp) || is_numeric(cp);
}

bool is_word_char(char32_t cp) { return cp == U'_' || is_alnum(cp); }

bool is_printable(char32_t cp) {
  // Of the ASCII range, only space through '~' is printable; above it, any separator or other
  // category (C* or Z*) is not printable.
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  if (cp > 0x10FFFF) return false;
  constexpr std::uint32_t kNotPrintable = U_GC_C_MASK | U_GC_Z_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & kNotPrintable) == 0;
}

bool is_space(char32_t cp) {
  // 0x1C..0x1F count as space here, as in str.isspace().
  if (cp < 0x80) return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  if (cp > 0x10FFFF) return false;
  const auto c = static_cast<UChar32>(cp);
  // Zs, or bidirectional class WS, B or S, as the header gives for str.isspace().
  if (u_charType(c) == U_SPACE_SEPARATOR) return true;
  const UCharDirection dir = u_charDirection(c);
  return dir == U_WHITE_SPACE_NEUTRAL || dir == U_BLOCK_SEPARATOR || dir == U_SEGMENT_SEPARATOR;
}

bool is_decimal(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  if (cp > 0x10FFFF) return false;
  return u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE) == U_NT_DECIMAL;
}

bool is_digit(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  if (cp > 0x10FFFF) return false;
  const int type = u_getIntPropertyValue(static_cast<UChar32>(cp), UCHAR_NUMERIC_TYPE);
  return type == U_NT_DECIMAL || type == U_NT_DIGIT;
}

int decimal_value(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9' ? static_cast<int>(cp - '0') : -1;
  if (!is_digit(cp)) return -1;
  // ICU returns the value as a double. The range check below limits the result to 0..9 and gives
  // -1 otherwise.
  const double v = u_getNumericValue(static_cast<UChar32>(cp));
  if (v >= 0 && v <= 9) return static_cast<int>(v);
  return -1;
}

std::string py_lower(std::string_view text) {
  // ASCII lower-casing maps byte to byte and never changes length, so ICU is skipped.
  if (is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  // ICU's root-locale full lower-casing: SpecialCasing's unconditional mappings
  // plus the Final_Sigma context, as Python's str.lower.
  std::u16string in;
  in.reserve(text.size());
  // Invalid UTF-8 has already turned into U+FFFD here; code points above the BMP are split into a
  // surrogate pair for ICU.
  for_each_code_point(text, [&](char32_t cp, std::size_t, std::size_t) {
    if (cp < 0x10000) {
      in.push_back(static_cast<char16_t>(cp));
    } else {
      in.push_back(static_cast<char16_t>(U16_LEAD(cp)));
      in.push_back(static_cast<char16_t>(U16_TRAIL(cp)));
    }
  });
  // Full lower-casing can lengthen text (U+0130 becomes two code units), so the first buffer has
  // some spare room.
  std::u16string lowered(in.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(reinterpret_cast<UChar*>(lowered.data()),
                                   static_cast<int32_t>(lowered.size()),
                                   reinterpret_cast<const UChar*>(in.data()),
                                   static_cast<int32_t>(in.size()), "", &status);
    // ICU reports the needed length in n, so the buffer is sized exactly to it and the conversion
    // runs a second time.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lowered.assign(static_cast<std::size_t>(n), u'\0');
      continue;
    }
    // Any other ICU failure returns the input unchanged.
    if (U_FAILURE(status)) return std::string(text);
    // Drops the zero-filled tail that ICU did not write.
    lowered.resize(static_cast<std::size_t>(n));
    break;
  }
  std::string out;
  out.reserve(text.size() + 4);
  for (std::size_t i = 0; i < lowered.size();) {
    char32_t cp;
    U16_NEXT(lowered.data(), i, lowered.size(), cp);
    append_utf8(out, cp);
  }
  return out;
}

std::string py_strip(std::string_view text) {
  // first == text.size() marks that no non-space character has been seen yet. For "  ab " first
  // becomes 2 and last becomes 4, which gives "ab".
  std::size_t first = text.size();
  std::size_t last = 0;  // one past the last kept byte
  for_each_code_point(text, [&](char32_t cp, std::size_t offset, std::size_t len) {
    if (is_space(cp)) return;
    if (first == text.size()) first = offset;
    last = offset + len;
  });
  // Empty or all-space text leaves first >= last, which gives an empty string.
  if (first >= last) return {};
  return std::string(text.substr(first, last - first));
}

std::vector<std::string> find_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t start = 0;
  bool in_word = false;
  // A run opens at the first word character and closes at the next non-word character. For "a_b,
  // c" that gives "a_b" and "c", and the last run is closed after the loop.
  for_each_code_point(text, [&](char32_t cp, std::size_t offset, std::size_t) {
    const bool word = is_word_char(cp);
    if (word && !in_word) {
      start = offset;
    } else if (!word && in_word) {
      words.emplace_back(text.substr(start, offset - start));
    }
    in_word = word;
  });
  if (in_word) words.emplace_back(text.substr(start));
  return words;
}

}  // namespace tavlo_datastore::internal
