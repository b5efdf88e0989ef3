#pragma once
// AES-256-GCM field encryption under a raw 32-byte key.
//
// Stored form (the "AES-GCM encrypted value"): standard Base64 (padded, no line
// breaks) of nonce (12 random bytes) || ciphertext (as long as the plaintext's
// UTF-8 bytes) || GCM tag (16 bytes). No associated data, no version byte, no key
// id: the text is 4 * ceil((n + 28) / 3) characters long.

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <string_view>

#include "tavlo_datastore/encryptor/encryptor.hpp"

namespace tavlo_datastore::encryptor {

// The ValueError texts of a plaintext that is not UTF-8, at encryption and after
// decryption. Neither quotes the plaintext.
inline constexpr std::string_view PLAINTEXT_NOT_UTF8_MESSAGE = "The plaintext is not valid UTF-8 text.";
inline constexpr std::string_view DECRYPTED_NOT_UTF8_MESSAGE = "The decrypted plaintext is not valid UTF-8 text.";

// The only key length accepted.
inline constexpr std::size_t KEY_LENGTH_BYTES = 32;
// Length of the nonce drawn for each value and read back at decryption.
inline constexpr std::size_t NONCE_LENGTH_BYTES = 12;

// Authentication of a GCM value failed (wrong key, or altered nonce, ciphertext
// or tag, or a value too short to hold a tag). Like the cipher facility it stands
// for, it carries no message and belongs to no generic error kind.
class InvalidTag : public std::exception {
 public:
  const char* what() const noexcept override { return ""; }
};

// The AES-GCM cipher keyed once: authenticated encryption with a caller-supplied
// nonce. Safe for concurrent use: every call works on its own cipher context.
class AESGCM {
 public:
  // Accepts AES key lengths (16, 24 or 32 bytes); throws tavlo_core::ValueError
  // otherwise.
  explicit AESGCM(std::span<const std::uint8_t> key);
  ~AESGCM();
  AESGCM(const AESGCM&) = delete;
  AESGCM& operator=(const AESGCM&) = delete;

  // Returns ciphertext || 16-byte tag. The nonce must be 8 to 128 bytes long
  // (tavlo_core::ValueError otherwise); `aad` enters the tag.
  std::string encrypt(std::string_view nonce, std::string_view data, std::string_view aad = {}) const;
  // Verifies the tag before any plaintext is returned: throws InvalidTag on any
  // mismatch and tavlo_core::ValueError for a nonce outside 8 to 128 bytes.
  std::string decrypt(std::string_view nonce, std::string_view data, std::string_view aad = {}) const;

 private:
  std::array<unsigned char, 32> key_{};
  std::size_t key_size_ = 0;
};

class AESGCMEncryptor : public BaseEncryptor {
 public:
  // Throws DatastoreValueError "Key must be exactly 32 bytes, got {length} bytes.
  // Correct the value and retry." unless the key has KEY_LENGTH_BYTES bytes.
  explicit AESGCMEncryptor(std::span<const std::uint8_t> key);
  ~AESGCMEncryptor() override;

  // The key bytes, unchanged.
  std::span<const std::uint8_t, KEY_LENGTH_BYTES> key() const noexcept { return key_; }
  // The cipher keyed with key(), shared by every call.
  const AESGCM& aesgcm() const noexcept { return aesgcm_; }

  // Returns the AES-GCM encrypted value of the UTF-8 bytes of `plaintext` under a
  // fresh random nonce. Bytes that are not UTF-8 raise tavlo_core::ValueError
  // (PLAINTEXT_NOT_UTF8_MESSAGE): decrypt could never give them back as text.
  std::string encrypt(std::string_view plaintext) override;
  // Decodes the Base64 value leniently and returns the plaintext. Fails with the
  // Base64 decoder's ValueError, InvalidTag (wrong key, altered or short value),
  // the cipher's ValueError for a value shorter than 8 bytes, or a ValueError
  // (DECRYPTED_NOT_UTF8_MESSAGE) for authenticated bytes that are not UTF-8. Never
  // returns partial plaintext, and no error quotes it.
  std::string decrypt(std::string_view ciphertext) override;

 private:
  std::array<std::uint8_t, KEY_LENGTH_BYTES> key_{};
  AESGCM aesgcm_;
};

}  // namespace tavlo_datastore::encryptor
