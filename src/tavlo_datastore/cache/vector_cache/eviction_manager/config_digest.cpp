/*
 * Turns a configuration map into canonical JSON text and that text into a shortened lower-case
 * hexadecimal SHA-256 digest, so that equal configurations give equal keys; config_json_text's
 * output is the usual input of config_digest.
 */
#include "tavlo_datastore/cache/vector_cache/eviction_manager/config_digest.hpp"

#include <algorithm>
#include <array>

#include <openssl/sha.h>

#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::cache::vector_cache::eviction_manager {

std::string config_json_text(const boost::json::object& config) {
  internal::JsonDumpsOptions options;
  options.ensure_ascii = true;
  options.sort_keys = true;
  return internal::py_json_dumps(boost::json::value(config), options);
}

std::string config_digest(std::string_view text, std::size_t length) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  // Capped at 64, two digits for each of the 32 digest bytes, so the loop never reads past the
  // digest.
  length = std::min<std::size_t>(length, 2 * SHA256_DIGEST_LENGTH);
  out.reserve(length + 1);
  // Two digits per byte; an odd length such as 5 writes 6 digits and the resize trims the last,
  // which is why length + 1 is reserved.
  for (std::size_t i = 0; out.size() < length; ++i) {
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 0x0f];
  }
  out.resize(length);
  return out;
}

}  // namespace tavlo_datastore::cache::vector_cache::eviction_manager
