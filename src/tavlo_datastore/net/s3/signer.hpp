#pragma once
// AWS Signature Version 4 for S3 requests, signed by us with OpenSSL: the payload's
// SHA-256, the path percent-encoded once (every byte but the unreserved characters and
// "/"), the query sorted and encoded, the headers lower-cased, trimmed and sorted.
// Pinned by AWS's published examples (tests/object_storage/s3_test.cpp).
//
// The secret key goes into the signing key only: it is never part of a text this module
// returns.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavlo_datastore::net {

struct SigV4Credentials {
  std::string access_key{};
  std::string secret_key{};
  std::string region{"us-east-1"};
  std::string service{"s3"};
};

struct SigV4Request {
  std::string method{"GET"};
  // The path as sent: already encoded with s3_encode_path.
  std::string canonical_uri{"/"};
  // Query parameters, not encoded.
  std::vector<std::pair<std::string, std::string>> query{};
  // Every header to sign, "host" and "x-amz-date" included.
  std::vector<std::pair<std::string, std::string>> headers{};
  // Hex SHA-256 of the body ("UNSIGNED-PAYLOAD" is not used here).
  std::string payload_hash{};
};

// Percent-encodes every byte but A-Z a-z 0-9 - . _ ~ (and "/" unless `encode_slash`),
// with upper-case hex digits.
std::string sigv4_encode(std::string_view text, bool encode_slash);
// The canonical query string: pairs encoded (with "/"), sorted by name then value.
std::string sigv4_canonical_query(const std::vector<std::pair<std::string, std::string>>& query);
// Lower-case hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

std::string sigv4_canonical_request(const SigV4Request& request);
// `amz_date` is the request's time, "YYYYMMDD'T'HHMMSS'Z'".
std::string sigv4_string_to_sign(const SigV4Request& request, const SigV4Credentials& credentials,
                                 std::string_view amz_date);
// Hex signing key of a date ("YYYYMMDD"), for the published key examples.
std::string sigv4_signing_key_hex(const SigV4Credentials& credentials, std::string_view date);
std::string sigv4_signature(const SigV4Request& request, const SigV4Credentials& credentials,
                            std::string_view amz_date);
// The Authorization header's value.
std::string sigv4_authorization(const SigV4Request& request, const SigV4Credentials& credentials,
                                std::string_view amz_date);

}  // namespace tavlo_datastore::net
