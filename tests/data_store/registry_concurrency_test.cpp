// Registration, encryption and capability access from several threads at once.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/recording_capabilities.hpp"
#include "tavlo_datastore/data_store/base.hpp"
#include "tavlo_datastore/data_store/exceptions.hpp"

namespace tavlo_datastore::data_store {
namespace {

// Supports fulltext and vector. Each initialize hook builds a recording capability and passes it
// the store's current encryption capability, so a handler created after with_encryption carries
// it.
class ConcurrentStore : public BaseDataStore {
 public:
  using BaseDataStore::BaseDataStore;
  static std::shared_ptr<ConcurrentStore> create() { return make<ConcurrentStore>(); }
  std::vector<CapabilityType> supported_capabilities() const override {
    return {CapabilityType::FULLTEXT, CapabilityType::VECTOR};
  }
  Task<std::int64_t> get_size(std::optional<core::filters::FilterInput>) override { co_return 0; }
  using BaseDataStore::encryptor;

 protected:
  // Called while fulltext is being registered; another thread may be setting up encryption at the
  // same moment.
  std::shared_ptr<core::capabilities::BaseFulltextCapability> initialize_fulltext_capabilities(Kwargs) override {
    return tavlo_test::RecordingFulltextCapability::create(
        std::make_shared<tavlo_test::Recorder>(),
        core::capabilities::CapabilityOptions{.encryption = initialize_encryption_capability()});
  }
  std::shared_ptr<core::capabilities::BaseVectorCapability> initialize_vector_capabilities(EMInvokerPtr invoker,
                                                                                          Kwargs) override {
    return tavlo_test::RecordingVectorCapability::create(
        invoker, std::make_shared<tavlo_test::Recorder>(),
        core::capabilities::CapabilityOptions{.encryption = initialize_encryption_capability()});
  }
};

TEST(RegistryConcurrencyTest, RegistrationEncryptionAndAccessFromSeveralThreads) {
  auto store = ConcurrentStore::create();
  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  std::atomic<int> lookups{0};
  std::vector<std::thread> threads;
  // Four threads run at once: repeated fulltext and vector registration, 50 encryption
  // reconfigurations, and a reader. fulltext() may throw NotRegisteredException before the first
  // registration, and the reader ignores that.
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) store->with_fulltext();
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 200; ++i) store->with_vector(invoker);
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 50; ++i) {
      store->with_encryption(std::make_shared<tavlo_test::FakeEncryptor>(), {"content"});
    }
  });
  threads.emplace_back([&] {
    for (int i = 0; i < 400; ++i) {
      try {
        if (store->fulltext()) ++lookups;
      } catch (const NotRegisteredException&) {
      }
      (void)store->registered_capabilities();
    }
  });
  for (auto& t : threads) t.join();

  auto registered = store->registered_capabilities();
  // Registering the same capability again does not add entries: 200 calls each still leave two.
  EXPECT_EQ(registered.size(), 2u);
  // Every handler holds the encryption of the last configuration, also a handler
  // whose hook ran while it was configured.
  for (const auto& encryption : {store->fulltext()->encryption(), store->vector()->encryption()}) {
    ASSERT_NE(encryption, nullptr);
    // Compared against the encryptor the store holds now, whichever thread's configuration came
    // last.
    EXPECT_EQ(encryption->encryptor(), store->encryptor());
  }
  // After one more configuration, both handlers share the same encryption object, compared by
  // pointer.
  store->with_encryption(std::make_shared<tavlo_test::FakeEncryptor>(), {"content"});
  EXPECT_EQ(store->fulltext()->encryption(), store->vector()->encryption());
}

}  // namespace
}  // namespace tavlo_datastore::data_store
