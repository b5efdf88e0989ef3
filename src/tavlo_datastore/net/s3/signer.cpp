/*
 * Computes the SigV4 signature used by the S3 client. A request is first reduced to a canonical
 * string: method, encoded path, sorted encoded query, sorted lower-cased headers, the signed
 * header list and the payload hash. That string is hashed into a string to sign together with the
 * timestamp and scope. An HMAC chain from the secret through date, region and service then yields
 * the key that signs it. All digests are SHA-256 through OpenSSL, written as lower-case hex.
 */
#include "tavlo_datastore/net/s3/signer.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>

#include "tavlo_core/exceptions.hpp"

namespace tavlo_datastore::net {
namespace {

constexpr char HEX_UPPER[] = "0123456789ABCDEF";
constexpr char HEX_LOWER[] = "0123456789abcdef";

// Two lower-case digits per byte, high nibble first, so byte 0x3A becomes "3a".
std::string to_hex(const unsigned char* data, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(HEX_LOWER[data[i] >> 4]);
    out.push_back(HEX_LOWER[data[i] & 15]);
  }
  return out;
}

using Digest = std::array<unsigned char, 32>;

Digest hmac(std::string_view key, std::string_view data) {
  Digest out{};
  unsigned int size = 0;
  // Writes the 32-byte SHA-256 MAC into out. A null return raises rather than leaving a zeroed
  // digest.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out.data(), &size) == nullptr) {
    throw tavlo_core::RuntimeError("HMAC-SHA256 failed");
  }
  return out;
}

std::string_view view(const Digest& d) { return {reinterpret_cast<const char*>(d.data()), d.size()}; }

// Each step keys an HMAC with the previous digest: the prefixed secret over the date, then the
// region, then the service, then "aws4_request". The prefixed copy of the secret is zeroed right
// after its only use. date must be the eight-character day.
Digest signing_key(const SigV4Credentials& credentials, std::string_view date) {
  std::string secret = "AWS4" + credentials.secret_key;
  auto k_date = hmac(secret, date);
  std::fill(secret.begin(), secret.end(), '\0');
  auto k_region = hmac(view(k_date), credentials.region);
  auto k_service = hmac(view(k_region), credentials.service);
  return hmac(view(k_service), "aws4_request");
}

// Drops leading and trailing spaces and tabs and turns each inner run into a single space. For
// example, "  a \t b  " gives "a b".
std::string trim_collapse(std::string_view value) {
  std::string out;
  bool space = false;
  for (char c : value) {
    if (c == ' ' || c == '\t') {
      space = !out.empty();
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Lower-cases ASCII only, independent of the C locale.
std::string lower(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Sorted (name, value) pairs with lower-case names; values of a repeated name joined by ",".
std::vector<std::pair<std::string, std::string>> canonical_headers(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  // Repeated names, compared after lower-casing, merge their values in the order given. For
  // example, ("X-A","1") and ("x-a"," 2 ") become ("x-a","1,2"). The sort then orders by name.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : headers) {
    auto n = lower(name);
    auto v = trim_collapse(value);
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == n; });
    if (it != out.end()) {
      it->second += "," + v;
    } else {
      out.emplace_back(std::move(n), std::move(v));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string scope(const SigV4Credentials& credentials, std::string_view amz_date) {
  // amz_date's first eight characters are its day, giving "yyyymmdd/region/service/aws4_request".
  return std::string(amz_date.substr(0, 8)) + "/" + credentials.region + "/" + credentials.service + "/aws4_request";
}

}  // namespace

// Keeps unreserved ASCII (letters, digits, '-', '.', '_', '~') and, when encode_slash is false,
// '/'. Every other byte, including a space and each byte of a multi-byte character, becomes %XX in
// upper-case hex. For example, "a b/c" with encode_slash false gives "a%20b/c".
std::string sigv4_encode(std::string_view text, bool encode_slash) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // The unsigned cast makes the high nibble of bytes above 127 run 8 to 15 instead of going
    // negative.
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                c == '_' || c == '~' || (c == '/' && !encode_slash);
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(HEX_UPPER[c >> 4]);
      out.push_back(HEX_UPPER[c & 15]);
    }
  }
  return out;
}

std::string sigv4_canonical_query(const std::vector<std::pair<std::string, std::string>>& query) {
  std::vector<std::pair<std::string, std::string>> encoded;
  encoded.reserve(query.size());
  for (const auto& [k, v] : query) encoded.emplace_back(sigv4_encode(k, true), sigv4_encode(v, true));
  // Sorted after encoding, by key and then value, so repeated keys have a fixed order.
  std::sort(encoded.begin(), encoded.end());
  std::string out;
  for (const auto& [k, v] : encoded) {
    if (!out.empty()) out += '&';
    out += k + "=" + v;
  }
  return out;
}

std::string sha256_hex(std::string_view data) {
  Digest d{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d.data());
  return to_hex(d.data(), d.size());
}

std::string sigv4_canonical_request(const SigV4Request& request) {
  auto headers = canonical_headers(request.headers);
  // The lines are: method, URI, query, one "name:value" per header, a blank line, the header names
  // joined by ';', and the payload hash.
  std::string out = request.method + "\n" + request.canonical_uri + "\n" + sigv4_canonical_query(request.query) + "\n";
  std::string signed_headers;
  for (const auto& [n, v] : headers) {
    out += n + ":" + v + "\n";
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += n;
  }
  out += "\n" + signed_headers + "\n" + request.payload_hash;
  return out;
}

std::string sigv4_string_to_sign(const SigV4Request& request, const SigV4Credentials& credentials,
                                 std::string_view amz_date) {
  return "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope(credentials, amz_date) + "\n" +
         sha256_hex(sigv4_canonical_request(request));
}

std::string sigv4_signing_key_hex(const SigV4Credentials& credentials, std::string_view date) {
  auto key = signing_key(credentials, date);
  return to_hex(key.data(), key.size());
}

std::string sigv4_signature(const SigV4Request& request, const SigV4Credentials& credentials,
                            std::string_view amz_date) {
  // The key uses only the day, so it is the same for every request that day. The full timestamp
  // enters through the string to sign.
  auto key = signing_key(credentials, amz_date.substr(0, 8));
  auto sig = hmac(view(key), sigv4_string_to_sign(request, credentials, amz_date));
  return to_hex(sig.data(), sig.size());
}

std::string sigv4_authorization(const SigV4Request& request, const SigV4Credentials& credentials,
                                std::string_view amz_date) {
  std::string signed_headers;
  // Recomputes the same canonical header list, so SignedHeaders names exactly the headers that
  // were signed.
  for (const auto& [n, v] : canonical_headers(request.headers)) {
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += n;
  }
  return "AWS4-HMAC-SHA256 Credential=" + credentials.access_key + "/" + scope(credentials, amz_date) +
         ", SignedHeaders=" + signed_headers + ", Signature=" + sigv4_signature(request, credentials, amz_date);
}

}  // namespace tavlo_datastore::net
