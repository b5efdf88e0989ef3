/*
 * Implements Base64, UTF-8 checking, secure random bytes, the JSON envelope layers and buffer
 * wiping. Encoding turns three bytes at a time into two lookups in a 4096-entry table of character
 * pairs. Decoding first tries a strict pass over canonical text; when that refuses, it reruns a
 * lenient character-by-character state machine over the same text. UTF-8 validation skips ASCII
 * eight bytes at a time and gives every other sequence to internal::decode_utf8. The envelope
 * helpers chain these steps in both directions.
 */
#include "tavlo_datastore/encryptor/codec.hpp"

#include <array>
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/internal/unicode.hpp"

namespace tavlo_datastore::encryptor::codec {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::uint8_t, 256> make_decode_table() {
  std::array<std::uint8_t, 256> table{};
  // Every byte outside the alphabet maps to 0xff. Valid entries are 0 to 63, so bit 0x80 alone
  // marks a non-alphabet character.
  for (auto& v : table) v = 0xff;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}
constexpr auto kDecode = make_decode_table();

// Two output characters per 12 input bits.
constexpr std::array<std::array<char, 2>, 4096> make_pair_table() {
  std::array<std::array<char, 2>, 4096> table{};
  // Index i holds 12 bits: its top six pick the first character and its low six the second, e.g. i
  // = 65 gives "BB".
  for (std::size_t i = 0; i < 4096; ++i) table[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
  return table;
}
constexpr auto kPairs = make_pair_table();

std::string encode_raw(const unsigned char* data, std::size_t size) {
  std::string out;
  // Four characters per started group of three bytes: 5 bytes give (5 + 2) / 3 * 4 = 8.
  out.resize((size + 2) / 3 * 4);
  char* o = out.data();
  std::size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    const auto& hi = kPairs[v >> 12];
    const auto& lo = kPairs[v & 0xfff];
    o[0] = hi[0];
    o[1] = hi[1];
    o[2] = lo[0];
    o[3] = lo[1];
    o += 4;
  }
  // One or two trailing bytes are zero-filled to a group and padded: "M" gives "TQ==", "Ma" gives
  // "TWE=".
  if (const std::size_t rest = size - i; rest > 0) {
    std::uint32_t v = std::uint32_t{data[i]} << 16;
    if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
    *o++ = kAlphabet[(v >> 18) & 63];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    *o++ = '=';
  }
  return out;
}

// Canonical input (groups of four alphabet characters, "=" only as the last one
// or two characters) decodes in one tight pass; anything else returns false and
// takes the lenient path, which gives the same bytes for canonical input.
bool decode_canonical(std::string_view text, std::string& out) {
  // Only whole groups of four qualify; any other length goes to the lenient decoder.
  if (text.size() % 4 != 0) return false;
  std::size_t pad = 0;
  // The size check above guarantees at least four characters whenever the text is not empty, so
  // text[size - 2] exists.
  if (!text.empty() && text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t full = text.size() / 4 - (pad > 0 ? 1 : 0);
  out.resize(text.size() / 4 * 3);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint32_t bad = 0;
  for (std::size_t g = 0; g < full; ++g, in += 4, o += 3) {
    const std::uint32_t a = kDecode[in[0]], b = kDecode[in[1]], c = kDecode[in[2]], d = kDecode[in[3]];
    // Errors are gathered with OR and tested once after the loop. Until then out may hold bytes
    // from bad groups, which base64_decode clears before it decodes again.
    bad |= a | b | c | d;
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6) | d;
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
  }
  if ((bad & 0x80) != 0) return false;
  std::size_t produced = full * 3;
  if (pad > 0) {
    const std::uint32_t a = kDecode[in[0]], b = kDecode[in[1]];
    // With "==" the third character is padding and adds nothing. With "=" it carries the low bits
    // of the second byte.
    const std::uint32_t c = pad == 1 ? kDecode[in[2]] : 0;
    if (((a | b | c) & 0x80) != 0) return false;
    const std::uint32_t v = (a << 18) | (b << 12) | (c << 6);
    o[0] = static_cast<unsigned char>(v >> 16);
    produced += 1;
    if (pad == 1) {
      o[1] = static_cast<unsigned char>(v >> 8);
      produced += 1;
    }
  }
  out.resize(produced);
  return true;
}

std::string hex_byte(unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

// Builds Python's UnicodeDecodeError text. end is exclusive, so a two-byte part at 3 reads "bytes
// in position 3-4".
[[noreturn]] void utf8_error(std::string_view bytes, std::size_t start, std::size_t end,
                             const char* reason) {
  std::string msg = "'utf-8' codec can't decode ";
  if (end - start == 1) {
    msg += "byte " + hex_byte(static_cast<unsigned char>(bytes[start])) + " in position " +
           std::to_string(start);
  } else {
    msg += "bytes in position " + std::to_string(start) + "-" + std::to_string(end - 1);
  }
  msg += ": ";
  msg += reason;
  throw tavlo_core::ValueError(msg);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  return encode_raw(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return encode_raw(bytes.data(), bytes.size());
}

std::string base64_decode(std::string_view text) {
  // The whole text is checked first, so a non-ASCII character fails even when it lies past the
  // point where lenient decoding would stop.
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      throw tavlo_core::ValueError("string argument should contain only ASCII characters");
    }
  }
  std::string out;
  if (decode_canonical(text, out)) return out;
  out.clear();
  out.reserve(text.size() / 4 * 3 + 3);
  // quad_pos is the position (0 to 3) of the next data character in its group, left holds the
  // previous character's bits not yet written, and pads counts "=" seen since the last data
  // character.
  int quad_pos = 0;
  int pads = 0;
  std::uint32_t left = 0;
  for (const char c : text) {
    if (c == '=') {
      // Padding counts only after two data characters of a group: "QQ==" stops with one byte. An
      // "=" at quad_pos 0 or 1 is skipped like any stray character, and a data character resets
      // pads.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;  // padding completes the group
      continue;
    }
    const std::uint8_t v = kDecode[static_cast<unsigned char>(c)];
    if (v == 0xff) continue;  // not in the alphabet: skipped
    pads = 0;
    switch (quad_pos) {
      case 0:
        quad_pos = 1;
        left = v;
        break;
      case 1:
        quad_pos = 2;
        out.push_back(static_cast<char>((left << 2) | (v >> 4)));
        left = v & 0x0f;
        break;
      case 2:
        quad_pos = 3;
        out.push_back(static_cast<char>(((left << 4) | (v >> 2)) & 0xff));
        left = v & 0x03;
        break;
      default:
        quad_pos = 0;
        out.push_back(static_cast<char>(((left << 6) | v) & 0xff));
        left = 0;
        break;
    }
  }
  // One leftover character carries only six bits, too few for a byte. Here out holds whole groups,
  // so out.size() / 3 * 4 + 1 counts the data characters: "QUJDR" gives 5.
  if (quad_pos == 1) {
    throw tavlo_core::ValueError(
        "Invalid base64-encoded string: number of data characters (" +
        std::to_string(out.size() / 3 * 4 + 1) + ") cannot be 1 more than a multiple of 4");
  }
  // Two or three leftover characters need padding that never came, as in "QUI".
  if (quad_pos != 0) throw tavlo_core::ValueError("Incorrect padding");
  return out;
}

namespace {
// The byte offset of the first ill-formed sequence, or bytes.size() when the bytes
// are valid UTF-8; `len` receives the length of the ill-formed part.
std::size_t find_invalid_utf8(std::string_view bytes, std::size_t& len) noexcept {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      // Any byte with its high bit set ends the word skip, and the byte loop below takes over.
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    bool valid;
    // decode_utf8 reports how many bytes it consumed and whether they form a valid sequence. On
    // failure that count is the length of the ill-formed part.
    const std::size_t step = internal::decode_utf8(bytes, i, cp, valid);
    if (!valid) {
      len = step;
      return i;
    }
    i += step;
  }
  return n;
}
}  // namespace

bool is_utf8(std::string_view bytes) noexcept {
  std::size_t len = 0;
  return find_invalid_utf8(bytes, len) == bytes.size();
}

void check_utf8(std::string_view bytes) {
  std::size_t len = 0;
  const std::size_t i = find_invalid_utf8(bytes, len);
  if (i == bytes.size()) return;
  // The ill-formed part is one byte that cannot start a sequence, or the start of a
  // sequence cut short by the end of the data or by a byte that cannot continue it.
  const auto b = static_cast<unsigned char>(bytes[i]);
  // 0xc2 to 0xf4 are the bytes that can open a multibyte sequence. A bad part that starts with one
  // of them and reaches the end of the data was cut short.
  const bool lead = b >= 0xc2 && b <= 0xf4;
  utf8_error(bytes, i, i + len,
             !lead ? "invalid start byte" : i + len == bytes.size() ? "unexpected end of data" : "invalid continuation byte");
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  // A zero count returns an empty string without calling the random source. RAND_bytes reports
  // failure by any result other than 1.
  if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw tavlo_core::RuntimeError("The secure random source failed to produce bytes");
  }
  return out;
}

std::string encode_json_envelope(const boost::json::object& envelope) {
  return base64_encode(internal::py_json_dumps(envelope));
}

boost::json::value decode_json_envelope(std::string_view text) {
  const std::string raw = base64_decode(text);
  // Checked before parsing, so bad bytes fail with the codec's message rather than a JSON error.
  check_utf8(raw);
  return internal::py_json_loads(raw);
}

void secure_wipe(std::string& bytes) noexcept {
  // OPENSSL_cleanse overwrites the bytes in place; the string keeps its length.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace tavlo_datastore::encryptor::codec
