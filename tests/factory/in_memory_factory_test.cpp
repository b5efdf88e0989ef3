// build_data_store through the real provider table, with the in-memory store.
#include <gtest/gtest.h>

#include "support/recording_capabilities.hpp"
#include "tavlo_datastore/data_store.hpp"
#include "tavlo_datastore/data_store/in_memory/data_store.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::data_store {
namespace {

using boost::json::array;
using boost::json::object;
using CT = CapabilityType;

TEST(InMemoryFactoryTest, DefaultsAndConfiguredCapabilitiesWithEncryption) {
  // The bare type text builds an InMemoryDataStore whose default registration is FULLTEXT alone,
  // so asking for the vector capability throws NotRegisteredException.
  auto plain = build_data_store("in-memory");
  ASSERT_NE(std::dynamic_pointer_cast<in_memory::InMemoryDataStore>(plain), nullptr);
  EXPECT_EQ(plain->registered_capabilities(), std::vector<CT>{CT::FULLTEXT});
  EXPECT_THROW(plain->vector(), NotRegisteredException);

  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  auto encryptor = std::make_shared<tavlo_test::FakeEncryptor>();
  // Capabilities may mix an enum value and a text. They register in request order, VECTOR then
  // FULLTEXT, and the encryption config reaches both capabilities with the same encryptor and
  // field set.
  DataStoreConfig config({.connection = {{"indexed", true}},
                          .capabilities = std::vector<CapabilityRequest>{CT::VECTOR, "fulltext"},
                          .vector = VectorConfig({.em_invoker = invoker}),
                          .encryption = EncryptionConfig({.encryptor = encryptor, .fields = {{"content"}}})});
  auto store = build_data_store("in-memory/notes", {.config = config});
  EXPECT_EQ(store->registered_capabilities(), (std::vector<CT>{CT::VECTOR, CT::FULLTEXT}));
  EXPECT_EQ(store->vector()->em_invoker(), invoker);
  ASSERT_NE(store->fulltext()->encryption(), nullptr);
  EXPECT_EQ(store->fulltext()->encryption()->encryptor(), encryptor);
  EXPECT_EQ(store->vector()->encryption()->encryption_config(), std::set<std::string>{"content"});
}

TEST(InMemoryFactoryTest, RefusalsBeforeAndAfterConstruction) {
  // Returns the refusal message, or "no error" when the build succeeds, so an accepted capability
  // shows as a message mismatch.
  auto unsupported = [](const char* capability) {
    try {
      build_data_store("in-memory", {.config = object{{"capabilities", array{"fulltext", capability}}}});
    } catch (const DatastoreValueError& e) {
      return e.message();
    }
    return std::string("no error");
  };
  EXPECT_EQ(unsupported("hybrid"),
            "Capability 'hybrid' is not supported by data store 'in-memory'. Use a datastore or option that supports "
            "it.");
  EXPECT_EQ(unsupported("graph"),
            "Capability 'graph' is not supported by data store 'in-memory'. Use a datastore or option that supports "
            "it.");
  // Further refusals: any credentials for in-memory, even an empty string; an unknown connection
  // key, which surfaces as tavlo_core::TypeError; and a vector request with no embedding invoker.
  EXPECT_THROW(build_data_store("in-memory", {.credentials = ""}), DatastoreValueError);
  EXPECT_THROW(build_data_store("in-memory", {.config = object{{"connection", {{"unknown", 1}}}}}),
               tavlo_core::TypeError);
  EXPECT_THROW(build_data_store("in-memory", {.config = object{{"capabilities", array{"vector"}}}}),
               DatastoreValueError);
}

}  // namespace
}  // namespace tavlo_datastore::data_store

namespace tavlo_datastore::data_store {
namespace {

TEST(DataStorePackageTest, PublishesTheVeryEntities) {
  // Checks that the package-level names are the very entities. The InMemoryDataStore alias is the
  // same type at compile time, build_data_store converts to the expected function pointer type,
  // and DataStoreType compares equal to its text.
  static_assert(std::is_same_v<InMemoryDataStore, in_memory::InMemoryDataStore>);
  using Build = std::shared_ptr<BaseDataStore> (*)(std::string, BuildDataStoreArgs);
  Build build = &build_data_store;
  EXPECT_NE(build, nullptr);
  EXPECT_TRUE(DataStoreType::IN_MEMORY == "in-memory");
}

}  // namespace
}  // namespace tavlo_datastore::data_store
