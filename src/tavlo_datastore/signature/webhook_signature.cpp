/*
 * Signs and checks webhook payloads with HMAC-SHA-256 over the time stamp text, a ".", and the
 * payload. Both public entry points first refuse an empty secret; signing then joins the parts and
 * hex-encodes the digest. Verifying first reads the time stamp as Python's int() would and rejects
 * it when it is unreadable or too far from the current time, and only then computes the HMAC and
 * compares it in constant time. The byte overloads only view their bytes as text, so a text and a
 * byte payload with the same bytes give the same signature.
 */
#include "tavlo_datastore/signature/webhook_signature.hpp"

#include <chrono>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::signature {
namespace {

// Called by both signing and verifying before anything else, so an empty secret throws even when
// the time stamp would have been rejected.
void check_secret(std::string_view secret) {
  if (secret.empty()) {
    throw DatastoreValueError("Webhook secret must not be empty. Provide a shared secret and retry.");
  }
}

// HMAC-SHA-256 of `message` under the secret's bytes, as lower-case hex.
std::string _generate_webhook_signature(std::string_view message, std::string_view secret) {
  // EVP_MAX_MD_SIZE holds any digest; HMAC sets length to the real size, 32 bytes for SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // An empty string_view may hold a null data() pointer, so a pointer to one valid byte is passed
  // instead, together with a length of 0.
  static const unsigned char kEmpty = 0;
  const auto* key = secret.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(secret.data());
  const auto* data = message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data());
  if (HMAC(EVP_sha256(), key, static_cast<int>(secret.size()), data, message.size(), digest, &length) == nullptr) {
    throw tavlo_core::RuntimeError("HMAC-SHA-256 computation failed");
  }
  // Each byte becomes two digits, high nibble first: 0xA7 gives "a7", and 32 bytes give 64
  // characters.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// The time stamp is used exactly as received, without parsing: "42" and "{}" give "42.{}". The
// reserve matches the final size, so the string is allocated once.
std::string signed_payload(std::string_view timestamp, std::string_view payload) {
  std::string message;
  message.reserve(timestamp.size() + 1 + payload.size());
  message.append(timestamp).append(".").append(payload);
  return message;
}

// Views the bytes without copying them, so the result is valid only while the caller's buffer
// lives.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// The time stamp as int() reads it; nullopt when it is not a number or lies beyond 64 bits.
std::optional<std::int64_t> parse_timestamp(std::string_view text) {
  // Surrounding white space and a sign are accepted as int() accepts them; a value that does not
  // fit in 64 bits gives nullopt rather than a truncated number.
  const std::optional<internal::PyInt> number = internal::py_parse_int(text);
  if (!number || number->overflow) return std::nullopt;
  return number->value;
}

// Both directions count and the bound is inclusive: with now 1000 and a stamp of 1300, diff is
// -300 and passes a tolerance of 300, while 1301 fails.
bool within_tolerance(std::string_view timestamp, std::int64_t tolerance_seconds) {
  const std::optional<std::int64_t> webhook_time = parse_timestamp(timestamp);
  if (!webhook_time) return false;
  const std::int64_t current_time =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A distance beyond 64 bits exceeds every tolerance.
  std::int64_t diff = 0;
  // INT64_MIN is excluded because negating it below would overflow.
  if (__builtin_sub_overflow(current_time, *webhook_time, &diff) || diff == INT64_MIN) return false;
  return (diff < 0 ? -diff : diff) <= tolerance_seconds;
}

// The early length check reveals only the length. Inputs of equal length are compared by
// CRYPTO_memcmp, whose time does not depend on where the bytes differ.
bool constant_time_equal(std::string_view expected, std::string_view received) {
  if (expected.size() != received.size()) return false;
  for (const char c : received) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;  // can never match a hex digest
  }
  return CRYPTO_memcmp(expected.data(), received.data(), expected.size()) == 0;
}

// The freshness check comes before the HMAC, so stale or unreadable time stamps cost no digest
// computation.
bool verify(std::string_view payload, std::string_view secret, std::string_view received_signature,
            std::string_view timestamp, std::int64_t tolerance_seconds) {
  check_secret(secret);
  if (!within_tolerance(timestamp, tolerance_seconds)) return false;
  const std::string expected = _generate_webhook_signature(signed_payload(timestamp, payload), secret);
  return constant_time_equal(expected, received_signature);
}

}  // namespace

std::string generate_webhook_signature_with_timestamp(std::string_view payload, std::string_view secret,
                                                      std::string_view timestamp) {
  check_secret(secret);
  return _generate_webhook_signature(signed_payload(timestamp, payload), secret);
}

std::string generate_webhook_signature_with_timestamp(std::span<const std::uint8_t> payload,
                                                      std::string_view secret, std::string_view timestamp) {
  // Forwards to the text overload, which also performs the secret check.
  return generate_webhook_signature_with_timestamp(as_text(payload), secret, timestamp);
}

bool verify_webhook_signature_with_timestamp(std::string_view payload, std::string_view secret,
                                             std::string_view received_signature, std::string_view timestamp,
                                             std::int64_t tolerance_seconds) {
  return verify(payload, secret, received_signature, timestamp, tolerance_seconds);
}

bool verify_webhook_signature_with_timestamp(std::span<const std::uint8_t> payload, std::string_view secret,
                                             std::string_view received_signature, std::string_view timestamp,
                                             std::int64_t tolerance_seconds) {
  // Same path as the text overload, over a view of the caller's bytes.
  return verify(as_text(payload), secret, received_signature, timestamp, tolerance_seconds);
}

}  // namespace tavlo_datastore::signature
