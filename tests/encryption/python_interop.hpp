#pragma once
// Helpers for checking the stored formats against Python's own json, base64 and
// cryptography modules (see support/python_runner.hpp for running the scripts).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/python_runner.hpp"

namespace tavlo_test {

// True when python3 with the cryptography package can run here.
inline bool python_crypto_available() {
  static const bool available = [] {
    return std::system("python3 -c 'import cryptography.hazmat.primitives.ciphers.aead' >/dev/null 2>&1") == 0;
  }();
  return available;
}

#define TAVLO_REQUIRE_PYTHON_CRYPTO()                                                        \
  do {                                                                                       \
    if (!::tavlo_test::python_crypto_available()) GTEST_SKIP() << "python3 with cryptography is not installed"; \
  } while (0)

inline std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace tavlo_test
