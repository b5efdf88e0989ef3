#pragma once
// Webhook signatures: HMAC-SHA-256, as 64 lower-case hexadecimal digits, over
// "<timestamp>.<payload bytes>", verified within a tolerance of the current time.
//
// A text payload is signed as its UTF-8 bytes, so text and bytes forms of one
// payload give one signature. The secret's UTF-8 bytes are the HMAC key; an empty
// secret is refused with DatastoreValueError (an empty key authenticates nothing).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tavlo_datastore::signature {

// Default largest distance, in seconds, between a time stamp and the current time.
inline constexpr std::int64_t DEFAULT_TOLERANCE_SECONDS = 300;

// The signature of `timestamp` (exactly as passed), ".", and the payload.
std::string generate_webhook_signature_with_timestamp(std::string_view payload, std::string_view secret,
                                                      std::string_view timestamp);
std::string generate_webhook_signature_with_timestamp(std::span<const std::uint8_t> payload,
                                                      std::string_view secret, std::string_view timestamp);

// True when `timestamp` (a whole number of Unix seconds; surrounding white space
// and a sign allowed) lies within `tolerance_seconds` of the current time and
// `received_signature` equals the signature over the time stamp text as received,
// compared in constant time. An unreadable or stale time stamp answers false
// before any HMAC is computed; a signature of another length, or holding
// characters beyond ASCII, answers false.
bool verify_webhook_signature_with_timestamp(std::string_view payload, std::string_view secret,
                                             std::string_view received_signature, std::string_view timestamp,
                                             std::int64_t tolerance_seconds = DEFAULT_TOLERANCE_SECONDS);
bool verify_webhook_signature_with_timestamp(std::span<const std::uint8_t> payload, std::string_view secret,
                                             std::string_view received_signature, std::string_view timestamp,
                                             std::int64_t tolerance_seconds = DEFAULT_TOLERANCE_SECONDS);

}  // namespace tavlo_datastore::signature
