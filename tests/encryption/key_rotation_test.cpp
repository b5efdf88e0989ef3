// Key rings and the key-rotating encryptor: lookups, rotation, the envelope and
// its interoperability with Python's json and base64 modules.

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "encryption/python_interop.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/encryptor.hpp"
#include "tavlo_datastore/encryptor/codec.hpp"
#include "tavlo_datastore/encryptor/key_ring.hpp"
#include "tavlo_datastore/encryptor/key_ring/key_ring.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

using tavlo_datastore::DatastoreNotImplementedError;
using tavlo_datastore::DatastoreValueError;
using tavlo_datastore::encryptor::AESGCMEncryptor;
using tavlo_datastore::encryptor::BaseEncryptor;
using tavlo_datastore::encryptor::InvalidTag;
using tavlo_datastore::encryptor::KeyRotatingEncryptor;
using tavlo_datastore::encryptor::key_ring::BaseKeyRing;
using tavlo_datastore::encryptor::key_ring::EncryptorMap;
using tavlo_datastore::encryptor::key_ring::InMemoryKeyRing;
namespace codec = tavlo_datastore::encryptor::codec;

// Byte i is seed * 13 + i modulo 256; seed 1 gives 13, 14, … and seed 2 gives 26, 27, …, so the
// interop test can send key_of(2) to Python as k2's key.
std::vector<std::uint8_t> key_of(std::uint8_t seed) {
  std::vector<std::uint8_t> key(32);
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(seed * 13 + i);
  return key;
}

std::shared_ptr<AESGCMEncryptor> aes(std::uint8_t seed) { return std::make_shared<AESGCMEncryptor>(key_of(seed)); }

// The exact KeyError text for an id the ring lacks.
std::string missing(const std::string& id) {
  return "Key with ID '" + id + "' does not exist. Check the name or id and retry.";
}

// Returns the message of a KeyError thrown by f, or a sentinel when none is thrown, so EXPECT_EQ
// shows which case happened; other exceptions pass through.
template <class F>
std::string key_error_of(F&& f) {
  try {
    f();
  } catch (const tavlo_core::KeyError& e) {
    return e.what();
  }
  return "<no KeyError>";
}

TEST(InMemoryKeyRing, GetAddRemove) {
  InMemoryKeyRing ring;
  EXPECT_EQ(key_error_of([&] { ring.get("k1"); }), missing("k1"));
  auto e1 = aes(1);
  ring.add("k1", e1);
  EXPECT_EQ(ring.get("k1"), e1);  // the very object

  auto e2 = aes(2);
  // A duplicate id is refused, and the entry already stored is kept.
  EXPECT_EQ(key_error_of([&] { ring.add("k1", e2); }), "Key with ID 'k1' already exists. Check the key and retry.");
  EXPECT_EQ(ring.get("k1"), e1);  // unchanged after the failed add

  // Ids are compared as texts: case and spaces matter; the empty id is valid.
  EXPECT_EQ(key_error_of([&] { ring.get("K1"); }), missing("K1"));
  EXPECT_EQ(key_error_of([&] { ring.get(" k1"); }), missing(" k1"));
  ring.add("", e2);
  EXPECT_EQ(ring.get(""), e2);

  ring.remove("k1");
  EXPECT_EQ(key_error_of([&] { ring.get("k1"); }), missing("k1"));
  EXPECT_EQ(key_error_of([&] { ring.remove("k1"); }), missing("k1"));
  // Because add refuses duplicates, replacing an entry means removing it first.
  ring.add("k1", e2);  // replace = remove + add
  EXPECT_EQ(ring.get("k1"), e2);
}

// A ring built on a non-empty map works on that very map: its adds appear there and outside
// erasures are seen. Given an empty map, the ring keeps its own instead, so the caller's map stays
// empty.
TEST(InMemoryKeyRing, SharesANonEmptyMapButNotAnEmptyOne) {
  auto filled = std::make_shared<EncryptorMap>();
  auto e1 = aes(1);
  (*filled)["a"] = e1;
  InMemoryKeyRing shared(filled);
  EXPECT_EQ(shared.get("a"), e1);  // no add needed
  shared.add("b", aes(2));
  EXPECT_TRUE(filled->contains("b"));
  filled->erase("a");
  EXPECT_EQ(key_error_of([&] { shared.get("a"); }), missing("a"));

  auto empty = std::make_shared<EncryptorMap>();
  InMemoryKeyRing own(empty);
  own.add("x", aes(3));
  EXPECT_TRUE(empty->empty());
  EXPECT_NE(own.encryptors(), empty);
}

struct IncompleteRing : BaseKeyRing {
  std::shared_ptr<BaseEncryptor> get(const std::string& k) override { return BaseKeyRing::get(k); }
  void add(const std::string& k, std::shared_ptr<BaseEncryptor> e) override { BaseKeyRing::add(k, std::move(e)); }
  void remove(const std::string& k) override { BaseKeyRing::remove(k); }
};

TEST(BaseKeyRingContract, BaseBodiesRaiseNotImplemented) {
  IncompleteRing ring;
  EXPECT_THROW(ring.get("a"), DatastoreNotImplementedError);
  // The base body must throw before anything is done with the null encryptor.
  EXPECT_THROW(ring.add("a", nullptr), DatastoreNotImplementedError);
  EXPECT_THROW(ring.remove("a"), DatastoreNotImplementedError);
}

// Every test starts with "k1" in the ring. k2 exists but is added only where a test needs it.
class KeyRotation : public ::testing::Test {
 protected:
  std::shared_ptr<InMemoryKeyRing> ring = std::make_shared<InMemoryKeyRing>();
  std::shared_ptr<AESGCMEncryptor> k1 = aes(1), k2 = aes(2);
  void SetUp() override { ring->add("k1", k1); }

  static boost::json::value envelope_of(const std::string& stored) {
    return codec::decode_json_envelope(stored);
  }
  // Wraps hand-written JSON as a stored value, so tests can feed envelopes the encryptor would
  // never write.
  static std::string envelope(const std::string& json) { return codec::base64_encode(json); }
};

TEST_F(KeyRotation, RotateKeepsOldValuesReadableWhileTheirKeyStays) {
  KeyRotatingEncryptor encryptor(ring, "k1");
  const std::string old_value = encryptor.encrypt("first");
  EXPECT_EQ(envelope_of(old_value).as_object().at("key_id"), "k1");

  ring->add("k2", k2);
  encryptor.set_active_key_id("k2");
  EXPECT_EQ(encryptor.active_key_id(), "k2");
  const std::string new_value = encryptor.encrypt("second");
  EXPECT_EQ(envelope_of(new_value).as_object().at("key_id"), "k2");
  // decrypt uses the key_id named in the envelope, not the active id.
  EXPECT_EQ(encryptor.decrypt(old_value), "first");   // names k1, not the active key
  EXPECT_EQ(encryptor.decrypt(new_value), "second");

  ring->remove("k1");
  // Once k1 leaves the ring, values written under it can no longer be read.
  EXPECT_EQ(key_error_of([&] { encryptor.decrypt(old_value); }), missing("k1"));
}

TEST_F(KeyRotation, UnknownActiveKey) {
  // The id is first looked up on encrypt, so only writing fails. Reading works because it follows
  // the envelope's id.
  KeyRotatingEncryptor lazy(ring, "absent");  // no check at construction
  EXPECT_EQ(key_error_of([&] { lazy.encrypt("x"); }), missing("absent"));
  KeyRotatingEncryptor writer(ring, "k1");
  EXPECT_EQ(lazy.decrypt(writer.encrypt("readable")), "readable");

  try {
    // Setting an absent id throws, the ring's KeyError is nested as the cause, and the old active
    // id stays in force.
    writer.set_active_key_id("nope");
    FAIL();
  } catch (const tavlo_core::KeyError& e) {
    EXPECT_EQ(std::string(e.what()), missing("nope"));
    // The ring's own error is attached as the cause.
    EXPECT_THROW(std::rethrow_if_nested(e), tavlo_core::KeyError);
  }
  EXPECT_EQ(writer.active_key_id(), "k1");
}

TEST_F(KeyRotation, EnvelopeFormAndTolerantReading) {
  KeyRotatingEncryptor encryptor(ring, "k1");
  const std::string stored = encryptor.encrypt("");
  const std::string json = codec::base64_decode(stored);
  // The writer puts key_id before data and separates with ", " and ": ".
  ASSERT_TRUE(json.starts_with("{\"key_id\": \"k1\", \"data\": \""));
  EXPECT_EQ(encryptor.decrypt(stored), "");

  const std::string inner = k1->encrypt("payload");
  // Reading accepts the fields in any order and ignores extra ones.
  EXPECT_EQ(encryptor.decrypt(envelope("{\"data\": \"" + inner + "\", \"key_id\": \"k1\", \"extra\": 1}")), "payload");

  // Non-ASCII key ids are written as \u escapes and read back.
  const std::string id = "cl\xc3\xa9-\xf0\x9f\x94\x91";
  ring->add(id, k2);
  KeyRotatingEncryptor unicode(ring, id);
  const std::string u = unicode.encrypt("v");
  EXPECT_NE(codec::base64_decode(u).find("\"cl\\u00e9-\\ud83d\\udd11\""), std::string::npos);
  EXPECT_EQ(unicode.decrypt(u), "v");
}

TEST_F(KeyRotation, InvalidEnvelopes) {
  KeyRotatingEncryptor encryptor(ring, "k1");
  const std::string inner = k1->encrypt("x");
  const std::string msg = "Invalid ciphertext format: missing key_id or data. Provide the missing value and retry.";
  // Each of these must give the same message: a missing or null field, an empty key_id or data, or
  // a key_id or data that is not a string.
  for (const std::string& json : std::vector<std::string>{"{\"data\": \"" + inner + "\"}", "{\"key_id\": \"k1\"}",
                                 "{\"key_id\": null, \"data\": \"" + inner + "\"}",
                                 "{\"key_id\": \"\", \"data\": \"" + inner + "\"}",
                                 "{\"key_id\": \"k1\", \"data\": \"\"}", "{\"key_id\": 0, \"data\": \"x\"}",
                                 "{\"key_id\": \"k1\", \"data\": []}"}) {
    try {
      encryptor.decrypt(envelope(json));
      FAIL() << json;
    } catch (const DatastoreValueError& e) {
      EXPECT_EQ(std::string(e.what()), msg);
    }
  }
  // Not an object, not JSON, not Base64, not UTF-8: errors that are not library errors.
  for (const std::string json : {"[1]", "\"text\"", "3", "true", "null", "{oops"}) {
    try {
      encryptor.decrypt(envelope(json));
      FAIL() << json;
    } catch (const DatastoreValueError&) {
      FAIL() << "library error for " << json;
    } catch (const std::exception&) {
    }
  }
  // "A" fails Base64 decoding, and a lone 0xff decodes to a JSON text that is not UTF-8.
  EXPECT_THROW(encryptor.decrypt("A"), tavlo_core::ValueError);
  EXPECT_THROW(encryptor.decrypt(codec::base64_encode(std::string("\xff"))), tavlo_core::ValueError);
  // A tampered inner value fails in the inner encryptor.
  std::string raw = codec::base64_decode(inner);
  // "x" gives 12 + 1 + 16 = 29 inner bytes, so byte 20 lies in the tag. The envelope itself stays
  // valid, so InvalidTag must come from the inner encryptor.
  raw[20] = static_cast<char>(raw[20] ^ 1);
  EXPECT_THROW(encryptor.decrypt(envelope("{\"key_id\": \"k1\", \"data\": \"" + codec::base64_encode(raw) + "\"}")),
               InvalidTag);
}

struct EmptyEncryptor : BaseEncryptor {
  std::string encrypt(std::string_view) override { return ""; }
  std::string decrypt(std::string_view) override { return ""; }
};

TEST_F(KeyRotation, InnerEncryptorReturningEmptyTextMakesAnUnreadableEnvelope) {
  ring->add("empty", std::make_shared<EmptyEncryptor>());
  KeyRotatingEncryptor encryptor(ring, "empty");
  // The envelope is written with an empty data field, which reading refuses as invalid.
  EXPECT_THROW(encryptor.decrypt(encryptor.encrypt("x")), DatastoreValueError);
}

TEST_F(KeyRotation, NullRingOrNullEncryptorIsATypeErrorNotACrash) {
  KeyRotatingEncryptor writer(ring, "k1");
  const std::string stored = writer.encrypt("x");
  auto holes = std::make_shared<EncryptorMap>();
  (*holes)["k1"] = nullptr;  // a ring entry that holds nothing
  KeyRotatingEncryptor over_hole(std::make_shared<InMemoryKeyRing>(holes), "k1");
  KeyRotatingEncryptor no_ring(nullptr, "k1");
  const std::vector<std::function<void()>> calls = {
      [&] { over_hole.encrypt("x"); }, [&] { over_hole.decrypt(stored); }, [&] { no_ring.encrypt("x"); },
      [&] { no_ring.decrypt(stored); }, [&] { no_ring.set_active_key_id("k1"); }};
  // All five calls, including set_active_key_id on a null ring, must throw TypeError.
  for (std::size_t i = 0; i < calls.size(); ++i) EXPECT_THROW(calls[i](), tavlo_core::TypeError) << i;
}

// ---- interoperability with Python ----------------------------------------------

// Checks an envelope of this library byte for byte against json.dumps, and
// decrypts it; then writes one of its own.
const char* kPyEnvelope = R"(
import base64, json, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key = bytes.fromhex(sys.argv[1])
stored = sys.argv[2]
text = base64.b64decode(stored).decode("utf-8")
env = json.loads(text)
assert json.dumps({"key_id": env["key_id"], "data": env["data"]}) == text, text
assert base64.b64encode(text.encode("utf-8")).decode("ascii") == stored
raw = base64.b64decode(env["data"])
plain = AESGCM(key).decrypt(raw[:12], raw[12:], None).decode("utf-8")
nonce = os.urandom(12)
inner = base64.b64encode(nonce + AESGCM(key).encrypt(nonce, plain.encode("utf-8"), None)).decode("ascii")
mine = base64.b64encode(json.dumps({"key_id": env["key_id"], "data": inner}).encode("utf-8")).decode("ascii")
print(env["key_id"].encode("utf-8").hex())
print(plain.encode("utf-8").hex())
print(mine)
)";

// The envelope's JSON text, byte for byte, against json.dumps for key ids with
// every kind of character that the writer escapes or keeps.
const char* kPyDumps = R"(
import json, sys
for arg in sys.argv[1:]:
    key_id, data = arg.split(",")
    print(json.dumps({"key_id": bytes.fromhex(key_id).decode("utf-8"), "data": data}))
)";

TEST_F(KeyRotation, EnvelopeJsonTextMatchesPythonForEveryKindOfCharacter) {
  // The ids cover an embedded NUL (the length argument keeps it), control characters, tab, line
  // feed and carriage return, DEL, quote, backslash and slash, two-byte, three-byte and four-byte
  // characters, and HTML-sensitive ASCII.
  const std::vector<std::string> ids = {
      "plain",       std::string("nul\0x", 5), "\x01\x1f", "tab\t nl\n cr\r", "\x7f del",
      "q\"b\\s/",    "\xc2\x80\xc2\xa0",        "\xe2\x80\xa8\xe2\x80\xa9", "\xef\xbf\xbf\xef\xbb\xbf",
      "\xf0\x90\x80\x80 \xf4\x8f\xbf\xbf",     "<>&'",
  };
  std::vector<std::string> args, stored;
  for (const auto& id : ids) {
    // Every id maps to the same k1 encryptor; only the envelope text is under test.
    ring->add(id, k1);
    KeyRotatingEncryptor encryptor(ring, id);
    const std::string value = encryptor.encrypt("v");
    EXPECT_EQ(encryptor.decrypt(value), "v");
    const auto env = envelope_of(value).as_object();
    // Neither hex nor Base64 contains a comma, so the script's split(",") yields exactly the id
    // and the data.
    args.push_back(tavlo_test::to_hex(std::vector<std::uint8_t>(id.begin(), id.end())) + "," +
                   std::string(env.at("data").as_string()));
    stored.push_back(codec::base64_decode(value));
  }
  const auto result = tavlo_test::run_python(kPyDumps, args);
  ASSERT_EQ(result.exit_code, 0);
  std::istringstream lines(result.out);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::string expected;
    ASSERT_TRUE(std::getline(lines, expected));
    // Python's json.dumps escapes line breaks, so each output line is one whole envelope, compared
    // byte for byte with ours.
    EXPECT_EQ(stored[i], expected) << i;
  }
}

TEST_F(KeyRotation, EnvelopesCrossBetweenThisLibraryAndPython) {
  TAVLO_REQUIRE_PYTHON_CRYPTO();
  const std::string id = "key-\xc3\xa9t\xc3\xa9";
  const std::string text = "r\xc3\xa9sum\xc3\xa9 \xf0\x9f\x93\x84";
  ring->add(id, k2);
  KeyRotatingEncryptor encryptor(ring, id);
  // k2 was made from key_of(2), so Python gets the same key bytes. It prints three lines: the id
  // as hex, the plaintext as hex, then its own envelope.
  const auto result = tavlo_test::run_python(kPyEnvelope, {tavlo_test::to_hex(key_of(2)), encryptor.encrypt(text)});
  ASSERT_EQ(result.exit_code, 0);
  const auto first = result.out.find('\n');
  const auto second = result.out.find('\n', first + 1);
  EXPECT_EQ(result.out.substr(0, first), tavlo_test::to_hex(std::vector<std::uint8_t>(id.begin(), id.end())));
  EXPECT_EQ(result.out.substr(first + 1, second - first - 1),
            tavlo_test::to_hex(std::vector<std::uint8_t>(text.begin(), text.end())));
  // The rest of the output still ends with the newline from Python's print, and decrypt must
  // accept the value with it.
  EXPECT_EQ(encryptor.decrypt(result.out.substr(second + 1)), text);
}

}  // namespace
