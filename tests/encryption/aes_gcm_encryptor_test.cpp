// AES-GCM encryptor: key checks, the stored form, tamper detection and the
// interoperability of the stored form with Python's cryptography package.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "encryption/python_interop.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/encryptor.hpp"
#include "tavlo_datastore/encryptor/codec.hpp"
#include "tavlo_datastore/encryptor/encryptor.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

using tavlo_datastore::DatastoreNotImplementedError;
using tavlo_datastore::DatastoreValueError;
using tavlo_datastore::encryptor::AESGCMEncryptor;
using tavlo_datastore::encryptor::BaseEncryptor;
using tavlo_datastore::encryptor::InvalidTag;
namespace codec = tavlo_datastore::encryptor::codec;

// Byte i is seed + 7*i, wrapping modulo 256; seed 1 gives 1, 8, 15, 22, and so on. The same n and
// seed always give the same bytes, so two calls can stand for "the same key", and seed 99 gives a
// different one.
std::vector<std::uint8_t> key_of(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> key(n);
  for (std::size_t i = 0; i < n; ++i) key[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return key;
}

// Turns the raw bytes of a string into hex text, so bytes such as line breaks or non-ASCII can be
// passed to Python as one argument and compared with its hex output.
std::string hex_of(const std::string& s) {
  return tavlo_test::to_hex(std::vector<std::uint8_t>(s.begin(), s.end()));
}

// Accepts only ASCII letters, digits, '+', '/' and '='; an empty text passes. The cast to unsigned
// char keeps bytes above 0x7f from reaching isalnum as negative values.
bool only_base64_alphabet(const std::string& text) {
  for (const char c : text) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=')) return false;
  }
  return true;
}

// 16 and 24 bytes are the other AES key sizes and 31 and 33 are off by one; each must be refused
// with the byte count named in the message.
TEST(AesGcmEncryptor, AcceptsOnly32ByteKeys) {
  EXPECT_NO_THROW(AESGCMEncryptor(key_of(32)));
  for (const std::size_t n : {0, 16, 24, 31, 33}) {
    try {
      AESGCMEncryptor encryptor(key_of(n));
      // Reached only if the constructor returned instead of throwing.
      FAIL() << "accepted a key of " << n << " bytes";
    } catch (const DatastoreValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Key must be exactly 32 bytes, got " + std::to_string(n) +
                                           " bytes. Correct the value and retry.");
      EXPECT_EQ(e.code(), "TAVLO-DS-VALIDATION");
    }
  }
}

// The stored form is Base64 of a 12-byte nonce, the ciphertext (as long as the plaintext) and a
// 16-byte tag. For empty text that is 28 bytes, which is 40 characters. Because 28 mod 3 is 1, the
// last group ends in "==".
TEST(AesGcmEncryptor, StoredFormLengthAndAlphabet) {
  AESGCMEncryptor encryptor(key_of(32));
  const std::string empty = encryptor.encrypt("");
  EXPECT_EQ(empty.size(), 40u);
  EXPECT_TRUE(empty.ends_with("=="));
  EXPECT_EQ(codec::base64_decode(empty).size(), 28u);
  EXPECT_EQ(encryptor.decrypt(empty), "");

  // n counts UTF-8 bytes, not characters.
  for (const std::string& text : {std::string("a"), std::string("hello world"), std::string("caf\xc3\xa9 \xf0\x9f\x98\x80"),
                                 std::string(1000, 'x'), std::string("\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e")}) {
    const std::string stored = encryptor.encrypt(text);
    const std::size_t n = text.size();
    // 4 * ceil((n + 28) / 3), written as integer division. For "a", n = 1 gives (31 / 3) = 10
    // groups, which is 40 characters. For "hello world", n = 11 gives 41 / 3 = 13 groups, which is
    // 52 characters.
    EXPECT_EQ(stored.size(), 4 * ((n + 28 + 2) / 3)) << text;
    EXPECT_TRUE(only_base64_alphabet(stored));
    EXPECT_EQ(encryptor.decrypt(stored), text);
  }
}

// The first 12 decoded bytes are the nonce, so equal plaintexts must still give different stored
// values. A second instance built from the same key bytes must read both, so nothing but the key
// ties a value to its encryptor.
TEST(AesGcmEncryptor, FreshNonceEveryCallAndKeyOnlyIdentity) {
  AESGCMEncryptor a(key_of(32));
  AESGCMEncryptor b(key_of(32));  // another instance, same key bytes
  const std::string first = a.encrypt("same text");
  const std::string second = a.encrypt("same text");
  EXPECT_NE(first, second);
  EXPECT_NE(codec::base64_decode(first).substr(0, 12), codec::base64_decode(second).substr(0, 12));
  EXPECT_EQ(b.decrypt(first), "same text");
  EXPECT_EQ(b.decrypt(second), "same text");
  // key() hands back exactly the bytes given to the constructor.
  EXPECT_EQ(std::vector<std::uint8_t>(a.key().begin(), a.key().end()), key_of(32));
}

// "secret value" gives 12 + 12 + 16 = 40 decoded bytes, so 320 single-bit changes are tried. A
// change in the nonce, the ciphertext or the tag must each be caught by authentication.
TEST(AesGcmEncryptor, WrongKeyAndEveryFlippedBitFailAuthentication) {
  AESGCMEncryptor encryptor(key_of(32));
  AESGCMEncryptor other(key_of(32, 99));
  const std::string stored = encryptor.encrypt("secret value");
  EXPECT_THROW(other.decrypt(stored), InvalidTag);

  const std::string raw = codec::base64_decode(stored);
  // Every bit of nonce, ciphertext and tag.
  for (std::size_t byte = 0; byte < raw.size(); ++byte) {
    for (int bit = 0; bit < 8; ++bit) {
      std::string tampered = raw;
      // XOR with 1 << bit flips only that bit. The value is re-encoded so that Base64 parsing
      // still succeeds and the failure comes from the tag check.
      tampered[byte] = static_cast<char>(tampered[byte] ^ (1 << bit));
      EXPECT_THROW(encryptor.decrypt(codec::base64_encode(tampered)), InvalidTag) << byte << ":" << bit;
    }
  }
}

TEST(AesGcmEncryptor, TruncatedAndMalformedInputFailCleanly) {
  AESGCMEncryptor encryptor(key_of(32));
  const std::string stored = encryptor.encrypt("some plaintext");
  const std::string raw = codec::base64_decode(stored);
  // Every truncation of the decoded value: short nonce -> cipher's ValueError,
  // otherwise authentication failure.
  for (std::size_t n = 0; n < raw.size(); ++n) {
    const std::string cut = codec::base64_encode(raw.substr(0, n));
    // Cut lengths 0 to 7 must raise ValueError and every longer cut InvalidTag; n never reaches
    // the full length.
    if (n < 8) {
      EXPECT_THROW(encryptor.decrypt(cut), tavlo_core::ValueError) << n;
    } else {
      EXPECT_THROW(encryptor.decrypt(cut), InvalidTag) << n;
    }
  }

  struct Case {
    std::string text;
    std::string message;
  };
  // The cases are: the last padding character dropped, a lone data character, and a valid value
  // followed by a non-ASCII byte pair. Each must give exactly the message shown.
  const std::vector<Case> cases = {
      {stored.substr(0, stored.size() - 1), "Incorrect padding"},
      {"A", "Invalid base64-encoded string: number of data characters (1) cannot be 1 more than a multiple of 4"},
      {stored + "\xc3\xa9", "string argument should contain only ASCII characters"},
  };
  for (const auto& c : cases) {
    try {
      encryptor.decrypt(c.text);
      FAIL() << c.text;
    } catch (const tavlo_core::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(AesGcmEncryptor, LenientBase64Reading) {
  AESGCMEncryptor encryptor(key_of(32));
  const std::string stored = encryptor.encrypt("line breaks are skipped");
  std::string broken = stored;
  // The second index counts the line break already inserted at 10.
  broken.insert(10, "\n");
  broken.insert(20, " ");
  EXPECT_EQ(encryptor.decrypt(broken), "line breaks are skipped");
  // Decoding ends at the padding that completes a group.
  const std::string empty = encryptor.encrypt("");
  // The empty value ends in "==", which completes its last group, so the appended "QUJD" is
  // ignored and the result is still empty.
  EXPECT_EQ(encryptor.decrypt(empty + "QUJD"), "");
}

// Bytes that are not UTF-8 are not text: refused at encryption, since decryption
// could never give them back. Neither error quotes a byte of the plaintext or its place.
TEST(AesGcmEncryptor, PlaintextThatIsNotUtf8IsRefusedWithoutBeingQuoted) {
  // The three inputs are: a lone byte 0xe9, a trailing 0xff, and the three-byte encoding of a
  // surrogate. Each must be refused with the same fixed message.
  AESGCMEncryptor encryptor(key_of(32));
  for (const char* bad : {"caf\xe9", "ok\xff", "\xed\xa0\x80"}) {
    try {
      encryptor.encrypt(bad);
      FAIL() << "accepted";
    } catch (const tavlo_core::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "The plaintext is not valid UTF-8 text.");
    }
  }
  // The same word written as proper UTF-8 is accepted and round-trips.
  EXPECT_EQ(encryptor.decrypt(encryptor.encrypt("caf\xc3\xa9")), "caf\xc3\xa9");

  // Authenticated bytes that are not UTF-8 (made outside this encryptor).
  const std::string nonce(12, '\x01');
  // aesgcm() exposes the inner cipher. Sealing directly with it skips the encryptor's UTF-8 check,
  // and prepending the nonce rebuilds the stored layout, so decrypt authenticates the value and
  // then meets bytes that are not text.
  const std::string sealed = encryptor.aesgcm().encrypt(nonce, std::string("ok\xff", 3));
  try {
    encryptor.decrypt(codec::base64_encode(nonce + sealed));
    FAIL();
  } catch (const tavlo_core::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "The decrypted plaintext is not valid UTF-8 text.");
  }
}

// Each message must match Python's decode error text exactly, including the reported byte or byte
// range and its position. For example, a sequence cut off at the end reports "bytes in position
// 0-1: unexpected end of data".
TEST(Codec, Utf8ErrorsReadLikePython) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"ab\xe0\x80", "'utf-8' codec can't decode byte 0xe0 in position 2: invalid continuation byte"},
      {"\xe2\x82", "'utf-8' codec can't decode bytes in position 0-1: unexpected end of data"},
      {"\xe2\x82x", "'utf-8' codec can't decode bytes in position 0-1: invalid continuation byte"},
      {"\xed\xa0\x80", "'utf-8' codec can't decode byte 0xed in position 0: invalid continuation byte"},
      {"\xc0\x80", "'utf-8' codec can't decode byte 0xc0 in position 0: invalid start byte"},
      {"\xf4\x90\x80\x80", "'utf-8' codec can't decode byte 0xf4 in position 0: invalid continuation byte"},
  };
  for (const auto& c : cases) {
    try {
      codec::check_utf8(c.bytes);
      FAIL() << c.message;
    } catch (const tavlo_core::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Two-, four- and three-byte sequences pass, including U+FFFF, which is valid UTF-8 even though
  // it is a noncharacter.
  EXPECT_NO_THROW(codec::check_utf8("caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbf"));
}

// With the lenient reader, '=' inside the text is skipped until it completes a group ("YW=Jj"
// gives "abc"). Decoding stops after a completed group ("YQ==YWJj" gives "a"), line breaks are
// skipped, and padding alone decodes to nothing.
TEST(Codec, Base64DecodingMatchesPythonCases) {
  struct Case {
    std::string text;
    std::string decoded;
  };
  for (const auto& c : std::vector<Case>{{"YQ==", "a"}, {"YWJj=", "abc"}, {"YW=Jj", "abc"}, {"Y=Q==", "a"},
                                          {"YQ==YWJj", "a"}, {"Y\nQ==", "a"}, {"", ""}, {"====", ""}}) {
    EXPECT_EQ(codec::base64_decode(c.text), c.decoded) << c.text;
  }
  // Data left without enough padding to finish its group is an error: "YQ" and "YQ=" lack '='
  // characters and "YWJ" lacks one.
  for (const std::string bad : {"YQ", "YQ=", "YWJ"}) {
    EXPECT_THROW(codec::base64_decode(bad), tavlo_core::ValueError) << bad;
  }
}

TEST(Codec, Base64RoundTripsEveryLengthOnBothDecodingPaths) {
  // Lengths 0 to 199 cover all three remainders modulo 3, so every padding shape is decoded both
  // by the plain path and by the lenient one.
  for (std::size_t n = 0; n < 200; ++n) {
    const std::string bytes = codec::random_bytes(n);
    const std::string text = codec::base64_encode(bytes);
    ASSERT_EQ(codec::base64_decode(text), bytes) << n;
    std::string wrapped = text;  // a line break forces the lenient path
    wrapped.insert(wrapped.size() / 2, "\r\n");
    ASSERT_EQ(codec::base64_decode(wrapped), bytes) << n;
  }
}

// Python's lenient b64decode on a few thousand random texts made of alphabet
// characters, padding and characters that are skipped: same bytes or same error.
const char* kPyB64 = R"(
import base64, binascii, sys
for arg in sys.argv[1:]:
    text = bytes.fromhex(arg).decode("ascii")
    try:
        print("ok " + base64.b64decode(text).hex())
    except binascii.Error as e:
        print("err " + str(e))
)";

TEST(Codec, LenientBase64MatchesPythonOnRandomInput) {
  // The fixed seed makes the 3000 texts the same on every run, so a mismatch can be reproduced.
  std::mt19937 rng(20240501);
  // The pool mixes alphabet characters, '=' (twice, so padding is drawn more often), and line
  // breaks, spaces, '-' and '_', which the lenient reader skips.
  const std::string pool = "QUJDa8+/==\n -_";
  std::vector<std::string> texts, args;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    const int n = static_cast<int>(rng() % 14);
    for (int k = 0; k < n; ++k) text.push_back(pool[rng() % pool.size()]);
    texts.push_back(text);
    // Hex keeps spaces and line breaks intact as a single command-line argument.
    args.push_back(hex_of(text));
  }
  const auto result = tavlo_test::run_python(kPyB64, args);
  ASSERT_EQ(result.exit_code, 0);
  std::istringstream lines(result.out);
  for (const auto& text : texts) {
    std::string expected;
    // Python prints one line per argument in order, so the i-th line answers the i-th text; a
    // missing line stops the test.
    ASSERT_TRUE(std::getline(lines, expected));
    std::string actual;
    try {
      // Builds the same "ok <hex>" or "err <message>" line the script prints, so the comparison
      // covers both results and error texts.
      actual = "ok " + hex_of(codec::base64_decode(text));
    } catch (const tavlo_core::ValueError& e) {
      actual = std::string("err ") + e.what();
    }
    ASSERT_EQ(actual, expected) << '"' << text << '"';
  }
}

// Overriding with calls to the base bodies makes the class instantiable while still running
// BaseEncryptor's own implementations.
struct Incomplete : BaseEncryptor {
  std::string encrypt(std::string_view p) override { return BaseEncryptor::encrypt(p); }
  std::string decrypt(std::string_view c) override { return BaseEncryptor::decrypt(c); }
};

TEST(BaseEncryptorContract, BaseBodiesRaiseNotImplemented) {
  Incomplete e;
  // Unary plus turns each capture-free lambda into a plain function pointer, so both share one
  // type and fit in the same initializer list.
  for (const auto& call : {+[](Incomplete& x) { x.encrypt("a"); }, +[](Incomplete& x) { x.decrypt("a"); }}) {
    try {
      call(e);
      FAIL();
    } catch (const DatastoreNotImplementedError& err) {
      EXPECT_EQ(std::string(err.what()), DatastoreNotImplementedError::DEFAULT_MESSAGE);
    }
  }
}

// ---- interoperability with Python ----------------------------------------------

const char* kPyDecrypt = R"(
import base64, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes.fromhex(sys.argv[1])
raw = base64.b64decode(sys.argv[2])
plain = AESGCM(key).decrypt(raw[:12], raw[12:], None).decode("utf-8")
sys.stdout.write(plain.encode("utf-8").hex())
)";

const char* kPyEncrypt = R"(
import base64, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes.fromhex(sys.argv[1])
text = bytes.fromhex(sys.argv[2]).decode("utf-8")
nonce = os.urandom(12)
sys.stdout.write(base64.b64encode(nonce + AESGCM(key).encrypt(nonce, text.encode("utf-8"), None)).decode("ascii"))
)";

TEST(AesGcmInterop, ValuesCrossBetweenThisLibraryAndPython) {
  TAVLO_REQUIRE_PYTHON_CRYPTO();
  AESGCMEncryptor encryptor(key_of(32));
  const std::string key_hex = tavlo_test::to_hex(key_of(32));
  for (const std::string& text : {std::string(""), std::string("plain ascii"),
                                 std::string("caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80")}) {
    // Python decodes our stored value, splits off the first 12 bytes as the nonce and prints the
    // plaintext as hex, which must equal our input.
    const auto py_plain = tavlo_test::run_python(kPyDecrypt, {key_hex, encryptor.encrypt(text)});
    ASSERT_EQ(py_plain.exit_code, 0);
    EXPECT_EQ(py_plain.out, hex_of(text));

    const auto py_stored = tavlo_test::run_python(kPyEncrypt, {key_hex, hex_of(text)});
    ASSERT_EQ(py_stored.exit_code, 0);
    // The opposite direction: Python's value, built with its own random nonce, must decrypt here.
    EXPECT_EQ(encryptor.decrypt(py_stored.out), text);
    // The same layout gives the same length formula as our own stored form.
    EXPECT_EQ(py_stored.out.size(), 4 * ((text.size() + 28 + 2) / 3));
  }
}

}  // namespace
