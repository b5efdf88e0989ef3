/*
 * AES-GCM encryption over OpenSSL's EVP interface. AESGCM seals and opens data under a caller's
 * nonce and associated data, and its output is ciphertext followed by a 16-byte tag.
 * AESGCMEncryptor takes a key of exactly KEY_LENGTH_BYTES, draws a random nonce for each message,
 * and returns nonce, ciphertext and tag as one base64 string. Both encrypt paths share seal_into,
 * and every context comes from init_ctx, which picks the cipher by key size. Plaintext must be
 * UTF-8 on the way in and on the way out, and any decrypted buffer that is refused is wiped before
 * the error is raised.
 */
#include "tavlo_datastore/encryptor/aes_gcm_encryptor.hpp"

#include <algorithm>
#include <climits>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/encryptor/codec.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::encryptor {
namespace {

// The full-length GCM tag, which is stored right after the ciphertext and read back from the last
// 16 bytes on decrypt.
constexpr std::size_t kTagLength = 16;

struct CtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }
};
using CtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CtxDeleter>;

// The GCM cipher of each key size, fetched once per process (an implicit fetch on
// every call costs a provider lookup).
const EVP_CIPHER* gcm_cipher(std::size_t key_size) {
  // The three fetches run once, under the thread-safe initialisation of a function-local static,
  // and are never freed. A failed fetch stays null and is refused on every call that needs that
  // size.
  struct Fetched {
    EVP_CIPHER* c128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    EVP_CIPHER* c192 = EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr);
    EVP_CIPHER* c256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  };
  static const Fetched fetched;  // kept for the life of the process
  // Any size other than 16 or 24 selects AES-256; the AESGCM constructor admits only 16, 24 or 32.
  const EVP_CIPHER* cipher = key_size == 16 ? fetched.c128 : key_size == 24 ? fetched.c192 : fetched.c256;
  if (cipher == nullptr) throw tavlo_core::RuntimeError("The AES-GCM cipher is not available");
  return cipher;
}

[[noreturn]] void cipher_failure(const char* what) {
  throw tavlo_core::RuntimeError(std::string("AES-GCM operation failed: ") + what);
}

// A 7-byte or a 129-byte nonce is refused; the bounds are inclusive.
void check_nonce(std::string_view nonce) {
  if (nonce.size() < 8 || nonce.size() > 128) {
    throw tavlo_core::ValueError("Nonce must be between 8 and 128 bytes");
  }
}

// The EVP update calls take int lengths, so the static_cast<int> casts below rely on this check.
void check_length(std::string_view data, std::string_view aad) {
  if (data.size() > INT_MAX || aad.size() > INT_MAX) {
    throw tavlo_core::ValueError("Data or associated data too long. Max 2**31 - 1 bytes");
  }
}

const unsigned char* uc(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

CtxPtr init_ctx(const unsigned char* key, std::size_t key_size, std::string_view nonce, bool encrypt) {
  CtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) cipher_failure("no cipher context");
  const EVP_CIPHER* cipher = gcm_cipher(key_size);
  if (EVP_CipherInit_ex2(ctx.get(), cipher, nullptr, nullptr, encrypt ? 1 : 0, nullptr) != 1) {
    cipher_failure("init");
  }
  if (nonce.size() != NONCE_LENGTH_BYTES &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1) {
    cipher_failure("nonce length");
  }
  if (EVP_CipherInit_ex2(ctx.get(), nullptr, key, uc(nonce), encrypt ? 1 : 0, nullptr) != 1) {
    cipher_failure("key and nonce");
  }
  return ctx;
}

}  // namespace

// The key is copied into a fixed array, and key_size_ records how many of its bytes are used.
AESGCM::AESGCM(std::span<const std::uint8_t> key) {
  if (key.size() != 16 && key.size() != 24 && key.size() != 32) {
    throw tavlo_core::ValueError("AESGCM key must be 128, 192, or 256 bits.");
  }
  std::copy(key.begin(), key.end(), key_.begin());
  key_size_ = key.size();
}

AESGCM::~AESGCM() { OPENSSL_cleanse(key_.data(), key_.size()); }

namespace {
// Encrypts `data` under the nonce into `out` (data.size() + 16 bytes: ciphertext
// then tag).
void seal_into(const unsigned char* key, std::size_t key_size, std::string_view nonce, std::string_view data,
               std::string_view aad, unsigned char* out) {
  check_nonce(nonce);
  check_length(data, aad);
  CtxPtr ctx = init_ctx(key, key_size, nonce, true);
  int len = 0;
  // Associated data goes in with a null output, so it is authenticated but not encrypted. It has
  // to come before the data.
  if (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, uc(aad), static_cast<int>(aad.size())) != 1) {
    cipher_failure("associated data");
  }
  if (!data.empty() && EVP_EncryptUpdate(ctx.get(), out, &len, uc(data), static_cast<int>(data.size())) != 1) {
    cipher_failure("encrypt");
  }
  // For GCM, final writes no bytes, so the tag lands right after the ciphertext. For example, 5
  // data bytes fill out[0..4] and the tag fills out[5..20].
  if (EVP_EncryptFinal_ex(ctx.get(), out + data.size(), &len) != 1) cipher_failure("finish");
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLength, out + data.size()) != 1) {
    cipher_failure("tag");
  }
}
}  // namespace

std::string AESGCM::encrypt(std::string_view nonce, std::string_view data, std::string_view aad) const {
  std::string out(data.size() + kTagLength, '\0');
  seal_into(key_.data(), key_size_, nonce, data, aad, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string AESGCM::decrypt(std::string_view nonce, std::string_view data, std::string_view aad) const {
  check_nonce(nonce);
  // Input shorter than a tag cannot be authentic, so it is refused before any context is made.
  if (data.size() < kTagLength) throw InvalidTag();
  check_length(data, aad);
  const std::size_t n = data.size() - kTagLength;
  CtxPtr ctx = init_ctx(key_.data(), key_size_, nonce, false);
  int len = 0;
  if (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, uc(aad), static_cast<int>(aad.size())) != 1) {
    cipher_failure("associated data");
  }
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // This plaintext is not yet authenticated. It stays in `out` and is wiped if either later step
  // fails.
  if (n > 0 && EVP_DecryptUpdate(ctx.get(), o, &len, uc(data), static_cast<int>(n)) != 1) {
    codec::secure_wipe(out);
    cipher_failure("decrypt");
  }
  // EVP takes a non-const tag pointer; the tag is copied, not changed.
  std::array<unsigned char, kTagLength> tag{};
  std::copy_n(uc(data) + n, kTagLength, tag.begin());
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLength, tag.data()) != 1) {
    codec::secure_wipe(out);
    cipher_failure("tag");
  }
  // Final compares the computed tag with the one set above, and a mismatch becomes InvalidTag.
  if (EVP_DecryptFinal_ex(ctx.get(), o + n, &len) != 1) {
    codec::secure_wipe(out);  // never hand out unauthenticated plaintext
    throw InvalidTag();
  }
  return out;
}

namespace {
// The error names the expected and the given sizes, never the key bytes.
std::array<std::uint8_t, KEY_LENGTH_BYTES> checked_key(std::span<const std::uint8_t> key) {
  if (key.size() != KEY_LENGTH_BYTES) {
    throw DatastoreValueError("Key must be exactly " + std::to_string(KEY_LENGTH_BYTES) + " bytes, got " +
                              std::to_string(key.size()) + " bytes. Correct the value and retry.");
  }
  std::array<std::uint8_t, KEY_LENGTH_BYTES> out{};
  std::copy(key.begin(), key.end(), out.begin());
  return out;
}
}  // namespace

AESGCMEncryptor::AESGCMEncryptor(std::span<const std::uint8_t> key)
    : key_(checked_key(key)), aesgcm_(key_) {}

AESGCMEncryptor::~AESGCMEncryptor() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::string AESGCMEncryptor::encrypt(std::string_view plaintext) {
  // Bytes that are not UTF-8 are not text: their encryption could never be decrypted
  // (decrypt returns text). The message never quotes the plaintext.
  if (!codec::is_utf8(plaintext)) throw tavlo_core::ValueError(std::string(PLAINTEXT_NOT_UTF8_MESSAGE));
  // nonce || ciphertext || tag in one buffer.
  std::string joined(NONCE_LENGTH_BYTES + plaintext.size() + kTagLength, '\0');
  auto* buffer = reinterpret_cast<unsigned char*>(joined.data());
  // The nonce is written straight into the front of the output buffer, and seal_into writes
  // ciphertext and tag after it.
  if (RAND_bytes(buffer, static_cast<int>(NONCE_LENGTH_BYTES)) != 1) {
    throw tavlo_core::RuntimeError("The secure random source failed to produce bytes");
  }
  seal_into(key_.data(), KEY_LENGTH_BYTES, std::string_view(joined.data(), NONCE_LENGTH_BYTES), plaintext, {},
            buffer + NONCE_LENGTH_BYTES);
  return codec::base64_encode(joined);
}

std::string AESGCMEncryptor::decrypt(std::string_view ciphertext) {
  const std::string raw = codec::base64_decode(ciphertext);
  const std::string_view all(raw);
  // Input shorter than a nonce gives a short nonce and an empty remainder. A 4-byte input, for
  // example, gives a 4-byte nonce, which check_nonce refuses with ValueError.
  const std::string_view nonce = all.substr(0, std::min(all.size(), NONCE_LENGTH_BYTES));
  const std::string_view sealed = all.substr(nonce.size());
  std::string plain = aesgcm_.decrypt(nonce, sealed);
  if (!codec::is_utf8(plain)) {
    codec::secure_wipe(plain);
    // Not the decoder's usual text, which would quote a plaintext byte and its place.
    throw tavlo_core::ValueError(std::string(DECRYPTED_NOT_UTF8_MESSAGE));
  }
  return plain;
}

}  // namespace tavlo_datastore::encryptor
