// The OpenBao clients against a real OpenBao dev server (scripts/servers/openbao.sh):
// token check, key-value version 2 operations, transit data keys and the KMS
// envelope encryptor. Skipped when TAVLO_TEST_OPENBAO_URL is unset.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/encryptor/kms_encryptor.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/key_value_store.hpp"
#include "tavlo_datastore/kms.hpp"

namespace {

using tavlo_datastore::OpenBaoAuthenticationError;
using tavlo_datastore::encryptor::KmsEncryptor;
using tavlo_datastore::key_value_store::BaseKeyValueStore;
using tavlo_datastore::key_value_store::HttpStatusError;
using tavlo_datastore::key_value_store::OpenBaoKeyValueStore;
using tavlo_datastore::key_value_store::ReadOption;
using tavlo_datastore::key_value_store::Secret;
using tavlo_datastore::key_value_store::SecretData;
using tavlo_datastore::key_value_store::WriteOption;
using tavlo_datastore::kms::Bytes;
using tavlo_datastore::kms::OpenBaoKeyManagementService;

// Returns the fallback when the variable is unset or set to the empty string, so exporting
// TAVLO_TEST_OPENBAO_TOKEN="" still gives "tavlo-root-token".
std::string env_or(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

// The fixture skips every test when TAVLO_TEST_OPENBAO_URL is missing or empty. Otherwise it gives
// each test its own path prefix on the shared dev server.
class OpenBao : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("TAVLO_TEST_OPENBAO_URL");
    if (url == nullptr || *url == '\0') GTEST_SKIP() << "TAVLO_TEST_OPENBAO_URL is not set";
    url_ = url;
    token_ = env_or("TAVLO_TEST_OPENBAO_TOKEN", "tavlo-root-token");
    kv_mount_ = env_or("TAVLO_TEST_OPENBAO_KV_MOUNT", "secret");
    transit_mount_ = env_or("TAVLO_TEST_OPENBAO_TRANSIT_MOUNT", "transit");
    transit_key_ = env_or("TAVLO_TEST_OPENBAO_TRANSIT_KEY", "tavlo-kek");
    // The random number and the test name keep paths from earlier runs and other tests apart.
    // Checks such as list(prefix_) returning exactly "dir/" and "svc" rely on this.
    std::random_device rd;
    prefix_ = "tavlo-test-" + std::to_string(rd()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  // Turns a call into a number: 0 if it returns, the HTTP status if it throws HttpStatusError, and
  // -1 if that error carries no response. Any other exception passes through and fails the test.
  static long status_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const HttpStatusError& e) {
      return e.response() != nullptr ? e.response()->status_code : -1;
    }
    return 0;
  }

  std::string url_, token_, kv_mount_, transit_mount_, transit_key_, prefix_;
};

TEST_F(OpenBao, AuthenticationCheck) {
  // The trailing slash on the URL must be accepted as well.
  EXPECT_NO_THROW(OpenBaoKeyValueStore(url_ + "/", token_, kv_mount_));
  EXPECT_NO_THROW(OpenBaoKeyManagementService(url_, token_, transit_key_, transit_mount_));
  // Each bad-token constructor must throw OpenBaoAuthenticationError whose cause is a 403
  // HttpStatusError. If it returns normally, FAIL() ends the test.
  for (const auto& make : std::vector<std::function<void()>>{
           [&] { OpenBaoKeyValueStore(url_, "not-a-token", kv_mount_); },
           [&] { OpenBaoKeyManagementService(url_, "not-a-token", transit_key_, transit_mount_); }}) {
    try {
      make();
      FAIL() << "a bad token was accepted";
    } catch (const OpenBaoAuthenticationError& e) {
      EXPECT_EQ(e.debug_info().at("error_type"), "HttpStatusError");
      try {
        // Rethrows the stored cause to test its type. A cause that is not an HttpStatusError
        // escapes and errors the test.
        std::rethrow_exception(e.cause());
      } catch (const HttpStatusError& cause) {
        EXPECT_EQ(cause.response()->status_code, 403);
      }
    }
  }
}

TEST_F(OpenBao, KeyValueWriteReadVersionsAndCheckAndSet) {
  OpenBaoKeyValueStore store(url_, token_, kv_mount_);
  const std::string path = prefix_ + "/db";
  store.write(path, SecretData{{"user", "app"}, {"password", "p1"}});
  Secret v1 = store.read(path);
  EXPECT_EQ(v1.data(), (SecretData{{"password", "p1"}, {"user", "app"}}));
  EXPECT_EQ(v1.metadata().version(), 1);
  EXPECT_TRUE(v1.metadata().created_time().has_value());
  EXPECT_FALSE(v1.metadata().destroyed());

  // Check-and-set with version 1 matches the current version, so the write succeeds and creates
  // version 2.
  store.write(path, SecretData{{"user", "app"}, {"password", "p2"}}, WriteOption(1));
  EXPECT_EQ(store.read(path).metadata().version(), 2);
  // A stale check-and-set version is refused by the server.
  EXPECT_EQ(status_of([&] { store.write(path, SecretData{{"x", "y"}}, WriteOption(1)); }), 400);
  // cas 0 only writes a path that does not exist yet.
  EXPECT_EQ(status_of([&] { store.write(path, SecretData{{"x", "y"}}, WriteOption(0)); }), 400);
  // On a path that was never written, cas 0 succeeds.
  store.write(prefix_ + "/fresh", SecretData{{"x", "y"}}, WriteOption(0));

  // The store's patch: one merge request.
  store.patch(path, SecretData{{"password", "p3"}, {"extra", "e"}}, WriteOption(2));
  const Secret v3 = store.read(path);
  EXPECT_EQ(v3.metadata().version(), 3);
  EXPECT_EQ(v3.data(), (SecretData{{"extra", "e"}, {"password", "p3"}, {"user", "app"}}));
  // A cas of 1 against version 3 is stale and is refused.
  EXPECT_EQ(status_of([&] { store.patch(path, SecretData{{"a", "b"}}, WriteOption(1)); }), 400);

  // Older versions stay readable.
  EXPECT_EQ(store.read(path, ReadOption(1)).data().at("password"), "p1");
  EXPECT_EQ(store.read(path, ReadOption(1)).metadata().version(), 1);
  EXPECT_EQ(status_of([&] { store.read(prefix_ + "/absent"); }), 404);
  // The string form of a secret must not reveal its values.
  EXPECT_EQ(store.read(path).to_string().find("p3"), std::string::npos);
}

// The contract's read-merge-write patch over the real server.
class ContractPatchStore : public BaseKeyValueStore {
 public:
  // Keeps a reference only, so the wrapped store must outlive this object.
  explicit ContractPatchStore(OpenBaoKeyValueStore& inner) : inner_(inner) {}
  Secret read(const std::string& p, std::optional<ReadOption> o) override { return inner_.read(p, o); }
  // Counts the writes that the inherited patch issues, so a test can see how many attempts it
  // made.
  void write(const std::string& p, const SecretData& d, std::optional<WriteOption> o) override {
    ++writes;
    inner_.write(p, d, o);
  }
  void delete_(const std::string& p, const std::vector<std::int64_t>& v) override { inner_.delete_(p, v); }
  void undelete(const std::string& p, const std::vector<std::int64_t>& v) override { inner_.undelete(p, v); }
  void destroy(const std::string& p, const std::vector<std::int64_t>& v) override { inner_.destroy(p, v); }
  std::vector<std::string> list(const std::string& p) override { return inner_.list(p); }
  // Public so the test can reset it before each measured call.
  int writes = 0;

 private:
  OpenBaoKeyValueStore& inner_;
};

TEST_F(OpenBao, ContractPatchMergesAndRetriesRefusedWrites) {
  OpenBaoKeyValueStore store(url_, token_, kv_mount_);
  ContractPatchStore contract(store);
  const std::string path = prefix_ + "/cfg";
  store.write(path, SecretData{{"a", "1"}, {"b", "2"}});
  // The inherited patch reads, merges and writes. {a:1,b:2} merged with {b:20,c:3} gives
  // {a:1,b:20,c:3} as version 2.
  contract.patch(path, SecretData{{"b", "20"}, {"c", "3"}});
  EXPECT_EQ(store.read(path).data(), (SecretData{{"a", "1"}, {"b", "20"}, {"c", "3"}}));
  EXPECT_EQ(store.read(path).metadata().version(), 2);

  // A stale cas is refused with 400 on each of the three attempts.
  contract.writes = 0;
  // A cas of 1 against version 2 fails on every attempt. The 400 comes from the last attempt, and
  // a count of 3 shows two retries after the first refusal.
  EXPECT_EQ(status_of([&] { contract.patch(path, SecretData{{"d", "4"}}, 1); }), 400);
  EXPECT_EQ(contract.writes, 3);
}

TEST_F(OpenBao, KeyValueDeleteUndeleteDestroyAndList) {
  OpenBaoKeyValueStore store(url_, token_, kv_mount_);
  const std::string path = prefix_ + "/svc";
  store.write(path, SecretData{{"k", "v1"}});
  store.write(path, SecretData{{"k", "v2"}});

  // Soft-deletes version 1 so that reading it gives 404. undelete then makes it readable again.
  store.delete_(path, {1});
  EXPECT_EQ(status_of([&] { store.read(path, ReadOption(1)); }), 404);
  store.undelete(path, {1});
  EXPECT_EQ(store.read(path, ReadOption(1)).data().at("k"), "v1");

  // Destroying version 1 cannot be undone. The latest version (2) stays readable.
  store.destroy(path, {1});
  EXPECT_EQ(status_of([&] { store.read(path, ReadOption(1)); }), 404);
  EXPECT_EQ(store.read(path).data().at("k"), "v2");

  store.write(prefix_ + "/dir/child", SecretData{{"k", "v"}});
  std::vector<std::string> keys = store.list(prefix_);
  // Sorted because the order of the listing is not relied on.
  std::sort(keys.begin(), keys.end());
  // Only direct children are listed. A folder shows with a trailing slash.
  EXPECT_EQ(keys, (std::vector<std::string>{"dir/", "svc"}));
  EXPECT_EQ(store.list(prefix_ + "/dir/"), (std::vector<std::string>{"child"}));
  const std::vector<std::string> root = store.list("");
  EXPECT_NE(std::find(root.begin(), root.end(), prefix_ + "/"), root.end());
  // A prefix with nothing below it gives 404 rather than an empty list.
  EXPECT_EQ(status_of([&] { store.list(prefix_ + "/nothing-here"); }), 404);
}

TEST_F(OpenBao, TransitDataKeysAndEncryption) {
  // The doubled trailing slash must be tolerated.
  OpenBaoKeyManagementService kms(url_ + "//", token_, transit_key_, transit_mount_);
  // Returns the plaintext data key and its transit-wrapped form. The wrapped form carries the
  // "vault:v1:" ciphertext prefix.
  const auto [dek, wrapped] = kms.get_dek();
  EXPECT_EQ(dek.size(), 32u);
  EXPECT_TRUE(wrapped.starts_with("vault:v1:")) << wrapped;
  const Bytes wrapped_bytes(wrapped.begin(), wrapped.end());
  EXPECT_EQ(kms.decrypt_dek(wrapped_bytes), dek);
  // decrypt_dek and the general decrypt must both unwrap the same data key.
  EXPECT_EQ(kms.decrypt(wrapped_bytes), dek);
  EXPECT_NE(kms.get_dek().first, dek);  // a new key every call

  // Covers empty input and bytes outside printable text.
  for (const Bytes& plain : {Bytes{}, Bytes{'h', 'i'}, Bytes{0x00, 0xff, 0x10}}) {
    EXPECT_EQ(kms.decrypt(kms.encrypt(plain)), plain);
  }
  OpenBaoKeyManagementService unknown(url_, token_, "no-such-key", transit_mount_);
  // Only failure is required here: any HttpStatusError status will do.
  EXPECT_NE(status_of([&] { unknown.decrypt(wrapped_bytes); }), 0);
}

TEST_F(OpenBao, KmsEnvelopeRoundTrip) {
  auto kms = std::make_shared<OpenBaoKeyManagementService>(url_, token_, transit_key_, transit_mount_);
  KmsEncryptor encryptor(kms);
  // Non-ASCII UTF-8 bytes check that multibyte text survives the envelope.
  const std::string text = "card 4111 \xe2\x80\x94 caf\xc3\xa9 \xf0\x9f\x92\xb3";
  const std::string a = encryptor.encrypt(text);
  const std::string b = encryptor.encrypt(text);
  // The same plaintext must encrypt differently on each call.
  EXPECT_NE(a, b);
  EXPECT_EQ(encryptor.decrypt(a), text);
  EXPECT_EQ(encryptor.decrypt(b), text);
  EXPECT_EQ(encryptor.decrypt(encryptor.encrypt("")), "");
  // Another instance over the same key reads the values.
  KmsEncryptor other(std::make_shared<OpenBaoKeyManagementService>(url_, token_, transit_key_, transit_mount_));
  EXPECT_EQ(other.decrypt(a), text);
}

}  // namespace
