// Encryptors and key rings used from several threads at once (also run under
// ThreadSanitizer).

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/recording_server.hpp"
#include "tavlo_datastore/encryptor.hpp"
#include "tavlo_datastore/encryptor/key_ring.hpp"
#include "tavlo_datastore/encryptor/kms_encryptor.hpp"
#include "tavlo_datastore/kms.hpp"

namespace {

using tavlo_datastore::encryptor::AESGCMEncryptor;
using tavlo_datastore::encryptor::KeyRotatingEncryptor;
using tavlo_datastore::encryptor::KmsEncryptor;
using tavlo_datastore::encryptor::key_ring::InMemoryKeyRing;
using tavlo_datastore::kms::OpenBaoKeyManagementService;

// All 32 key bytes equal the seed, so distinct seeds give distinct keys.
std::shared_ptr<AESGCMEncryptor> aes(std::uint8_t seed) {
  return std::make_shared<AESGCMEncryptor>(std::vector<std::uint8_t>(32, seed));
}

// Eight threads each make 200 round trips on one shared instance. Mismatches are counted in an
// atomic so the count itself is not a data race.
TEST(EncryptionConcurrency, OneAesGcmEncryptorManyThreads) {
  AESGCMEncryptor encryptor(std::vector<std::uint8_t>(32, 9));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string text = "thread " + std::to_string(t) + " value " + std::to_string(i);
        if (encryptor.decrypt(encryptor.encrypt(text)) != text) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
}

TEST(EncryptionConcurrency, RotationAndRingChangesDuringEncryption) {
  auto ring = std::make_shared<InMemoryKeyRing>();
  ring->add("k0", aes(1));
  KeyRotatingEncryptor encryptor(ring, "k0");
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 6; ++t) {
    // Each worker round-trips its own texts until stop is set, while the main thread changes the
    // ring and the active key.
    workers.emplace_back([&, t] {
      int i = 0;
      while (!stop) {
        const std::string text = std::to_string(t) + ":" + std::to_string(i++);
        if (encryptor.decrypt(encryptor.encrypt(text)) != text) ++failures;
      }
    });
  }
  // Keys are only added, never removed, while the workers run: every envelope
  // names a key that is still there.
  for (int k = 1; k <= 30; ++k) {
    const std::string id = "k" + std::to_string(k);
    ring->add(id, aes(static_cast<std::uint8_t>(k + 1)));
    encryptor.set_active_key_id(id);
    // "scratch" is never made active, so adding and removing it changes the ring under load
    // without touching any key an envelope names.
    ring->add("scratch", aes(200));
    ring->remove("scratch");
    // The pause lets workers write values under each active key before the next rotation.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop = true;
  for (auto& th : workers) th.join();
  EXPECT_EQ(failures, 0);
  // The last loop pass sets k30.
  EXPECT_EQ(encryptor.active_key_id(), "k30");
}

// One transit client (one HTTP session, one connection) shared by the envelope
// encryptor's calls from several threads.
TEST(EncryptionConcurrency, KmsEncryptorOverOneTransitSession) {
  const std::string dek_b64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
  // Any target containing "/datakey/" gets a plaintext and a wrapped key. Every other request gets
  // only the plaintext, and both answers carry the same key text.
  tavlo_test::RecordingServer server([&](const tavlo_test::RecordedRequest& r) {
    if (r.target.find("/datakey/") != std::string::npos) {
      return tavlo_test::CannedResponse{200, "OK",
                                        R"({"data": {"plaintext": ")" + dek_b64 + R"(", "ciphertext": "vault:v1:k"}})"};
    }
    return tavlo_test::CannedResponse{200, "OK", R"({"data": {"plaintext": ")" + dek_b64 + R"("}})"};
  });
  KmsEncryptor encryptor(std::make_shared<OpenBaoKeyManagementService>(server.url(), "token", "kek", "transit"));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        const std::string text = "thread " + std::to_string(t) + " value " + std::to_string(i);
        if (encryptor.decrypt(encryptor.encrypt(text)) != text) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  // 4 threads × 25 round trips × 2 = 200 requests, plus 1, is 201.
  EXPECT_EQ(server.requests().size(), 1u + 4 * 25 * 2);
  // Every request went over a single connection.
  EXPECT_EQ(server.connections(), 1u);
}

}  // namespace
