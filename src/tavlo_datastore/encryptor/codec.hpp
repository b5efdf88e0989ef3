#pragma once
// Byte-level helpers shared by the encryptors and the OpenBao clients: standard
// Base64 (RFC 4648, section 4) with the lenient reading of Python's
// base64.b64decode, strict UTF-8 checking with Python's UnicodeDecodeError text,
// and the operating system's secure random source. Byte strings are std::string.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace tavlo_datastore::encryptor::codec {

// Standard alphabet, "=" padding, no line breaks.
std::string base64_encode(std::string_view bytes);
std::string base64_encode(std::span<const std::uint8_t> bytes);

// Lenient decoding: text holding characters beyond ASCII fails ("string argument
// should contain only ASCII characters"); other characters outside the alphabet
// are skipped; decoding stops at the first padding that completes a group of four;
// data characters that padding cannot complete fail ("Incorrect padding", or the
// "cannot be 1 more than a multiple of 4" message). Errors are
// tavlo_core::ValueError.
std::string base64_decode(std::string_view text);

// Throws tavlo_core::ValueError with Python's message ("'utf-8' codec can't decode
// byte 0xff in position 3: invalid start byte") unless `bytes` is valid UTF-8.
// Surrogates, overlong forms and code points above U+10FFFF are invalid.
void check_utf8(std::string_view bytes);
// True when `bytes` is valid UTF-8 by the rules of check_utf8.
bool is_utf8(std::string_view bytes) noexcept;

// `count` bytes from the cryptographically secure random source.
std::string random_bytes(std::size_t count);

// The outer layers of the encryptors' JSON envelopes: the object's JSON text in
// Python's default json.dumps form (pure ASCII), as standard Base64.
std::string encode_json_envelope(const boost::json::object& envelope);
// Lenient Base64, strict UTF-8, then Python's json.loads. Returns any JSON value;
// the caller checks that it is an object.
boost::json::value decode_json_envelope(std::string_view text);

// Wipes a buffer that held key material or plaintext.
void secure_wipe(std::string& bytes) noexcept;

}  // namespace tavlo_datastore::encryptor::codec
