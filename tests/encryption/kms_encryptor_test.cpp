// The KMS envelope encryptor over a stand-in key management service, and the
// envelope's interoperability with Python.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "encryption/python_interop.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/encryptor.hpp"
#include "tavlo_datastore/encryptor/codec.hpp"
#include "tavlo_datastore/encryptor/key_ring.hpp"
#include "tavlo_datastore/encryptor/kms_encryptor.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/kms.hpp"

namespace {

using tavlo_datastore::DatastoreNotImplementedError;
using tavlo_datastore::DatastoreValueError;
using tavlo_datastore::encryptor::AESGCMEncryptor;
using tavlo_datastore::encryptor::InvalidTag;
using tavlo_datastore::encryptor::KeyRotatingEncryptor;
using tavlo_datastore::encryptor::KmsEncryptor;
using tavlo_datastore::kms::BaseKeyManagementService;
using tavlo_datastore::kms::Bytes;
namespace codec = tavlo_datastore::encryptor::codec;

// Wraps a data key as "wrapped:" + hex; counts the calls.
class StubKms : public BaseKeyManagementService {
 public:
  // Number of random bytes get_dek makes. One test sets it to 16 to get a key the encryptor must
  // refuse, then puts it back to 32.
  std::size_t key_size = 32;
  // The call counters let tests check that refused input never reaches the service (count 0) and
  // that each decrypt unwraps exactly once.
  std::atomic<int> get_dek_calls{0};
  std::atomic<int> decrypt_calls{0};
  // Every text that decrypt received, in order, so a test can check which wrapped key the
  // encryptor sent, even an empty one.
  std::vector<std::string> decrypt_inputs;

  // Returns the raw key together with its wrapped form. A 32-byte key wraps to 8 prefix characters
  // plus 64 lowercase hex digits, 72 characters in all.
  std::pair<Bytes, std::string> get_dek() override {
    ++get_dek_calls;
    const std::string raw = codec::random_bytes(key_size);
    Bytes dek(raw.begin(), raw.end());
    return {dek, "wrapped:" + tavlo_test::to_hex(dek)};
  }
  // Routes through decrypt, so the counters and decrypt_inputs record the unwrap no matter which
  // of the two entry points the encryptor uses.
  Bytes decrypt_dek(const Bytes& encrypted_dek) override { return decrypt(encrypted_dek); }
  Bytes encrypt(const Bytes& plaintext) override { return plaintext; }
  Bytes decrypt(const Bytes& ciphertext) override {
    ++decrypt_calls;
    const std::string text(ciphertext.begin(), ciphertext.end());
    decrypt_inputs.push_back(text);
    // Any text without the prefix, the empty text included, throws ValueError. The test of empty
    // keys expects this exception to come back through the encryptor unchanged.
    if (!text.starts_with("wrapped:")) throw tavlo_core::ValueError("unknown wrapped key");
    Bytes out;
    // Reads two hex digits at a time after the 8-character prefix; an odd trailing digit is
    // dropped. For example, "wrapped:0011" yields the two bytes 0x00 and 0x11.
    for (std::size_t i = 8; i + 1 < text.size(); i += 2) {
      out.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
  }
};

// gtest builds a new fixture for each test, so each test starts with a fresh service whose
// counters are zero, shared with its encryptor.
struct KmsEncryptorTest : ::testing::Test {
  std::shared_ptr<StubKms> service = std::make_shared<StubKms>();
  KmsEncryptor encryptor{service};

  // Stored values are base64 of the JSON text, as the check on the empty value shows, so
  // hand-written JSON has to be wrapped the same way.
  static std::string envelope(const std::string& json) { return codec::base64_encode(json); }
};

TEST_F(KmsEncryptorTest, PlaintextThatIsNotUtf8IsRefusedBeforeADataKeyIsAskedFor) {
  try {
    // The byte 0xE9 begins a multi-byte UTF-8 sequence but nothing follows it, so the text is not
    // valid UTF-8.
    encryptor.encrypt("caf\xe9");
    FAIL() << "accepted";
  } catch (const tavlo_core::ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "The plaintext is not valid UTF-8 text.");
  }
  EXPECT_EQ(service->get_dek_calls, 0);
}

// Encrypting the same text twice must give different data and different wrapped keys, because each
// call gets a fresh key from the service.
TEST_F(KmsEncryptorTest, EveryValueGetsItsOwnDataKey) {
  const std::string a = encryptor.encrypt("same");
  const std::string b = encryptor.encrypt("same");
  EXPECT_EQ(service->get_dek_calls, 2);
  const auto ea = codec::decode_json_envelope(a).as_object();
  const auto eb = codec::decode_json_envelope(b).as_object();
  EXPECT_NE(ea.at("encrypted_data"), eb.at("encrypted_data"));
  EXPECT_NE(ea.at("encrypted_dek"), eb.at("encrypted_dek"));
  EXPECT_EQ(encryptor.decrypt(a), "same");
  EXPECT_EQ(encryptor.decrypt(b), "same");
  // Two decrypts make two service calls: a wrapped key is unwrapped every time, not remembered.
  EXPECT_EQ(service->decrypt_calls, 2);
  // The service's general decrypt gets the UTF-8 bytes of the stored wrapped key.
  EXPECT_EQ(service->decrypt_inputs.back(), std::string(eb.at("encrypted_dek").as_string()));

  const std::string empty = encryptor.encrypt("");
  // Even empty plaintext gets a full envelope, with encrypted_data as the first member and ": "
  // after its name, the spacing json.dumps uses.
  EXPECT_TRUE(codec::base64_decode(empty).starts_with("{\"encrypted_data\": \""));
  EXPECT_EQ(encryptor.decrypt(empty), "");
}

TEST_F(KmsEncryptorTest, MissingMembersAreNamedAndTheServiceIsNotCalled) {
  // A real ciphertext, so in the second case only the missing encrypted_dek is wrong.
  const std::string data = AESGCMEncryptor(std::vector<std::uint8_t>(32, 7)).encrypt("x");
  struct Case {
    std::string json;
    std::string message;
  };
  // The KeyError message is the quoted name of the member that is missing. When both are missing,
  // 'encrypted_data' is the one reported.
  for (const auto& c : std::vector<Case>{{"{\"encrypted_dek\": \"wrapped:00\"}", "'encrypted_data'"},
                                         {"{\"encrypted_data\": \"" + data + "\"}", "'encrypted_dek'"},
                                         {"{}", "'encrypted_data'"}}) {
    try {
      encryptor.decrypt(envelope(c.json));
      FAIL() << c.json;
    } catch (const tavlo_core::KeyError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  EXPECT_EQ(service->decrypt_calls, 0);

  // A key-rotation envelope is not a KMS envelope.
  auto ring = std::make_shared<tavlo_datastore::encryptor::key_ring::InMemoryKeyRing>();
  ring->add("k", std::make_shared<AESGCMEncryptor>(std::vector<std::uint8_t>(32, 1)));
  const std::string rotated = KeyRotatingEncryptor(ring, "k").encrypt("x");
  // An envelope made by KeyRotatingEncryptor lacks the KMS members, so decrypt throws KeyError and
  // never calls the service.
  EXPECT_THROW(encryptor.decrypt(rotated), tavlo_core::KeyError);
  EXPECT_EQ(service->decrypt_calls, 0);
}

TEST_F(KmsEncryptorTest, ToleratesOrderAndExtraMembersAndPassesEmptyKeysToTheService) {
  const std::string stored = encryptor.encrypt("value");
  const auto e = codec::decode_json_envelope(stored).as_object();
  // The members come in reverse order with an extra array member; the encryptor reads them by name
  // and ignores the rest.
  const std::string reordered = "{\"extra\": [1, 2], \"encrypted_dek\": \"" +
                                std::string(e.at("encrypted_dek").as_string()) + "\", \"encrypted_data\": \"" +
                                std::string(e.at("encrypted_data").as_string()) + "\"}";
  EXPECT_EQ(encryptor.decrypt(envelope(reordered)), "value");

  const std::string empty_dek = "{\"encrypted_data\": \"" + std::string(e.at("encrypted_data").as_string()) +
                                "\", \"encrypted_dek\": \"\"}";
  // An empty wrapped key is still passed to the service, and it is the service's ValueError that
  // comes back.
  EXPECT_THROW(encryptor.decrypt(envelope(empty_dek)), tavlo_core::ValueError);  // the service's answer
  EXPECT_EQ(service->decrypt_inputs.back(), "");
}

TEST_F(KmsEncryptorTest, WrongKeySizesAndTamperingFail) {
  service->key_size = 16;
  EXPECT_THROW(encryptor.encrypt("x"), DatastoreValueError);
  // The service is asked once; the 16-byte key is refused only after get_dek has returned it.
  EXPECT_EQ(service->get_dek_calls, 1);  // asked, then refused
  service->key_size = 32;

  const std::string stored = encryptor.encrypt("value");
  auto e = codec::decode_json_envelope(stored).as_object();
  std::string raw = codec::base64_decode(std::string(e.at("encrypted_data").as_string()));
  // Flipping the top bit of the last stored byte breaks the AES-GCM authentication check, so
  // decrypt throws InvalidTag instead of returning altered text.
  raw.back() = static_cast<char>(raw.back() ^ 0x80);
  e["encrypted_data"] = codec::base64_encode(raw);
  EXPECT_THROW(encryptor.decrypt(codec::encode_json_envelope(e)), InvalidTag);

  auto short_key = codec::decode_json_envelope(stored).as_object();
  // Unwraps to only two bytes, which gives DatastoreValueError rather than a cryptographic
  // failure.
  short_key["encrypted_dek"] = "wrapped:0011";
  EXPECT_THROW(encryptor.decrypt(codec::encode_json_envelope(short_key)), DatastoreValueError);

  for (const std::string bad : {"A", "[1, 2]", "not json"}) {
    // "A" is passed as it is, not as an envelope; the other two are an envelope of a JSON array
    // and of text that is not JSON. The test only requires some std::exception.
    EXPECT_THROW(encryptor.decrypt(bad == "A" ? bad : envelope(bad)), std::exception) << bad;
  }
}

TEST_F(KmsEncryptorTest, NullServiceIsATypeErrorNotACrash) {
  const std::string stored = encryptor.encrypt("x");
  // An encryptor built without a service throws TypeError in both directions, even for a value a
  // working encryptor made.
  KmsEncryptor none(nullptr);
  EXPECT_THROW(none.encrypt("x"), tavlo_core::TypeError);
  EXPECT_THROW(none.decrypt(stored), tavlo_core::TypeError);
}

// Each override calls the base class body directly, so the test can run the default behaviour of
// every method.
struct IncompleteKms : BaseKeyManagementService {
  std::pair<Bytes, std::string> get_dek() override { return BaseKeyManagementService::get_dek(); }
  Bytes decrypt_dek(const Bytes& b) override { return BaseKeyManagementService::decrypt_dek(b); }
  Bytes encrypt(const Bytes& b) override { return BaseKeyManagementService::encrypt(b); }
  Bytes decrypt(const Bytes& b) override { return BaseKeyManagementService::decrypt(b); }
};

TEST(BaseKeyManagementServiceContract, BaseBodiesRaiseNotImplemented) {
  IncompleteKms kms;
  EXPECT_THROW(kms.get_dek(), DatastoreNotImplementedError);
  EXPECT_THROW(kms.decrypt_dek({}), DatastoreNotImplementedError);
  EXPECT_THROW(kms.encrypt({}), DatastoreNotImplementedError);
  EXPECT_THROW(kms.decrypt({}), DatastoreNotImplementedError);
}

// ---- interoperability with Python ----------------------------------------------

// Reads an envelope of this library (checking its JSON text against json.dumps),
// unwraps the stub's key, decrypts, and writes an envelope of its own.
const char* kPyKms = R"(
import base64, json, os, sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
stored = sys.argv[1]
text = base64.b64decode(stored).decode("utf-8")
env = json.loads(text)
assert json.dumps({"encrypted_data": env["encrypted_data"], "encrypted_dek": env["encrypted_dek"]}) == text, text
key = bytes.fromhex(env["encrypted_dek"][len("wrapped:"):])
raw = base64.b64decode(env["encrypted_data"])
plain = AESGCM(key).decrypt(raw[:12], raw[12:], None).decode("utf-8")
dek = os.urandom(32)
nonce = os.urandom(12)
data = base64.b64encode(nonce + AESGCM(dek).encrypt(nonce, plain.encode("utf-8"), None)).decode("ascii")
mine = {"encrypted_data": data, "encrypted_dek": "wrapped:" + dek.hex()}
print(plain.encode("utf-8").hex())
print(base64.b64encode(json.dumps(mine).encode("utf-8")).decode("ascii"))
)";

TEST_F(KmsEncryptorTest, EnvelopesCrossBetweenThisLibraryAndPython) {
  TAVLO_REQUIRE_PYTHON_CRYPTO();
  // Mixes two-, three- and four-byte UTF-8 sequences, so both sides must agree on the byte
  // encoding.
  const std::string text = "na\xc3\xafve \xe2\x82\xac \xf0\x9f\x8c\x8d";
  const auto result = tavlo_test::run_python(kPyKms, {encryptor.encrypt(text)});
  ASSERT_EQ(result.exit_code, 0);
  // The first output line is the plaintext hex; everything after the newline is Python's envelope.
  const auto nl = result.out.find('\n');
  EXPECT_EQ(result.out.substr(0, nl), tavlo_test::to_hex(std::vector<std::uint8_t>(text.begin(), text.end())));
  EXPECT_EQ(encryptor.decrypt(result.out.substr(nl + 1)), text);
}

}  // namespace
