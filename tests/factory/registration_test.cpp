/*
 * Tests the step that applies a DataStoreConfig's encryption and requested capabilities to an
 * already constructed store, and build_data_store, which runs that step on the store a provider
 * constructs. Registration wraps a TestDataStore that records each hook call, and passes an
 * invoker builder that counts its calls. The cases pin the rules: encryption goes first, then
 * capabilities in request order. Name, support and required-value checks run before any hook, so a
 * refused request leaves the store untouched. An invoker configuration is built once per run, and
 * a failing hook keeps whatever was registered before it.
 */
#include "tavlo_datastore/data_store/factory/registration.hpp"

#include <gtest/gtest.h>

#include "support/test_data_store.hpp"
#include "tavlo_datastore/data_store/factory/build_data_store.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::data_store {
namespace {

namespace caps = core::capabilities;
using boost::json::array;
using boost::json::object;
using caps::HybridSearchType;
using caps::SearchConfig;
using tavlo_test::expect_throw;
using tavlo_test::TestDataStore;
using CT = CapabilityType;

struct Registration {
  std::shared_ptr<TestDataStore> store;
  int invoker_builds = 0;
  // The builder returns this, so a test can tell an invoker built from em_invoker_config from one
  // passed in directly.
  EMInvokerPtr built_invoker = std::make_shared<tavlo_test::FakeEMInvoker>();

  explicit Registration(std::vector<CT> supported = tavlo_test::ALL_CAPABILITY_TYPES)
      : store(TestDataStore::create(std::move(supported))) {}

  // The builder also checks the model id it receives, so it only passes for configs with model_id
  // "provider/model".
  void run(const DataStoreConfig& config, DataStoreType type = DataStoreType::IN_MEMORY) {
    detail::register_configured_capabilities(*store, type, config, [this](const EMInvokerConfig& c) {
      ++invoker_builds;
      EXPECT_EQ(c.model_id(), "provider/model");
      return built_invoker;
    });
  }

  // Kinds of the recorded hook calls in call order, duplicates kept.
  std::vector<CT> hook_kinds() const {
    std::vector<CT> out;
    for (const auto& call : store->hook_calls) out.push_back(call.kind);
    return out;
  }
};

// Lets one brace list mix capability texts and CapabilityType values.
std::vector<CapabilityRequest> request(std::initializer_list<CapabilityRequest> names) { return names; }

// Defaults to the single field "content"; an empty list is passed where the refusal of no fields
// is tested.
EncryptionConfig encryption(std::vector<std::string> fields = {"content"}) {
  return EncryptionConfig({.encryptor = std::make_shared<tavlo_test::FakeEncryptor>(), .fields = std::move(fields)});
}

TEST(RegistrationTest, DefaultsDuplicatesAndEmptyRequests) {
  {
    Registration r;
    // With no capability request, in-memory registers FULLTEXT and file-system registers FILE.
    r.run(DataStoreConfig());
    EXPECT_EQ(r.store->registered_capabilities(), std::vector<CT>{CT::FULLTEXT});
  }
  {
    Registration r;
    r.run(DataStoreConfig(), DataStoreType::FILE_SYSTEM);
    EXPECT_EQ(r.store->registered_capabilities(), std::vector<CT>{CT::FILE});
  }
  {
    // No capability, but encryption is still set.
    Registration r;
    r.run(DataStoreConfig({.capabilities = request({}), .encryption = encryption()}));
    EXPECT_TRUE(r.store->registered_capabilities().empty());
    EXPECT_NE(r.store->encryption_capability(), nullptr);
  }
  {
    Registration r;
    // The text and the enum name the same kind, so the hook runs twice but FULLTEXT is registered
    // once. The second call still receives the fulltext extra as its kwargs.
    r.run(DataStoreConfig({.capabilities = request({"fulltext", CT::FULLTEXT}),
                           .fulltext = FulltextConfig({.extra = {{"query_field", "body"}}})}));
    EXPECT_EQ(r.hook_kinds(), (std::vector<CT>{CT::FULLTEXT, CT::FULLTEXT}));
    EXPECT_EQ(r.store->hook_calls[1].kwargs, (object{{"query_field", "body"}}));
    EXPECT_EQ(r.store->registered_capabilities(), std::vector<CT>{CT::FULLTEXT});
  }
}

TEST(RegistrationTest, EncryptionComesFirstThenCapabilitiesInRequestOrder) {
  Registration r;
  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  auto config = DataStoreConfig({.capabilities = request({"file", "vector", "fulltext"}),
                                 .vector = VectorConfig({.em_invoker = invoker, .extra = {{"dimension", 3}}}),
                                 .encryption = encryption({"content", "metadata.a"}),
                                 .file = FileConfig({.extra = {{"prefix", "p"}}})});
  r.run(config);
  // Registration follows request order rather than any fixed order of kinds. The vector invoker is
  // given directly, so the builder is never called and invoker_builds stays 0.
  EXPECT_EQ(r.store->registered_capabilities(), (std::vector<CT>{CT::FILE, CT::VECTOR, CT::FULLTEXT}));
  // The store's encryptor is the config's own object.
  EXPECT_EQ(r.store->encryptor(), config.encryption()->encryptor());
  const auto& calls = r.store->hook_calls;
  EXPECT_EQ(calls[0].kwargs, (object{{"prefix", "p"}}));
  EXPECT_EQ(calls[1].em_invoker, invoker);
  EXPECT_EQ(calls[1].kwargs, (object{{"dimension", 3}}));
  // The vector and fulltext hooks ran after encryption was configured.
  ASSERT_NE(calls[1].encryption, nullptr);
  ASSERT_NE(calls[2].encryption, nullptr);
  EXPECT_EQ(calls[2].encryption->encryption_config(), (std::set<std::string>{"content", "metadata.a"}));
  EXPECT_EQ(r.invoker_builds, 0);
}

// Every case is refused before any side effect: no hook runs and no encryptor is set, even where
// valid requests precede the bad one. Only the two invalid-name cases carry a cause. A name
// holding a single quote is quoted with double quotes in the message.
TEST(RegistrationTest, RefusedRequestsLeaveTheStoreAsConstructed) {
  struct Case {
    std::string name;
    std::vector<CT> supported;
    DataStoreConfig config;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({"invalid name", tavlo_test::ALL_CAPABILITY_TYPES,
                   DataStoreConfig({.capabilities = request({"fulltext", "Fulltext"}), .encryption = encryption()}),
                   "Invalid capability: 'Fulltext'. Correct the value and retry."});
  cases.push_back({"quote in name", tavlo_test::ALL_CAPABILITY_TYPES,
                   DataStoreConfig({.capabilities = request({"it's"})}),
                   "Invalid capability: \"it's\". Correct the value and retry."});
  cases.push_back({"not supported", {CT::FULLTEXT},
                   DataStoreConfig({.capabilities = request({"fulltext", "vector"}), .encryption = encryption()}),
                   "Capability 'vector' is not supported by data store 'in-memory'. Use a datastore or option that "
                   "supports it."});
  cases.push_back({"graph unsupported", {CT::FULLTEXT}, DataStoreConfig({.capabilities = request({CT::GRAPH})}),
                   "Capability 'graph' is not supported by data store 'in-memory'. Use a datastore or option that "
                   "supports it."});
  cases.push_back({"vector without invoker", tavlo_test::ALL_CAPABILITY_TYPES,
                   DataStoreConfig({.capabilities = request({"fulltext", "vector"}), .encryption = encryption()}),
                   "Capability 'vector' requires config['vector']['em_invoker'] or "
                   "config['vector']['em_invoker_config']. Provide the missing value and retry."});
  cases.push_back({"hybrid without record", tavlo_test::ALL_CAPABILITY_TYPES,
                   DataStoreConfig({.capabilities = request({"hybrid"})}),
                   "Capability 'hybrid' requires config['hybrid']. Provide the missing value and retry."});
  // A hybrid vector entry with no invoker of its own needs the vector config's invoker, which is
  // absent here.
  cases.push_back({"hybrid vector entry without invoker", tavlo_test::ALL_CAPABILITY_TYPES,
                   DataStoreConfig({.capabilities = request({"fulltext", "hybrid"}),
                                    .hybrid = HybridConfig({.config = std::vector<HybridEntry>{
                                                                object{{"search_type", "vector"}, {"field", "e"}}}}),
                                    .encryption = encryption()}),
                   "Hybrid vector search requires SearchConfig.em_invoker, config['vector']['em_invoker'], or "
                   "config['vector']['em_invoker_config']. Provide the missing value and retry."});
  for (auto& c : cases) {
    Registration r(c.supported);
    auto e = expect_throw<DatastoreValueError>([&] { r.run(c.config); });
    EXPECT_EQ(e.message(), c.message) << c.name;
    EXPECT_EQ(e.cause() != nullptr, c.name.find("name") != std::string::npos) << c.name;
    EXPECT_TRUE(r.store->hook_calls.empty()) << c.name;
    EXPECT_EQ(r.store->encryptor(), nullptr) << c.name;
  }

  // A supported kind without a registrar: the runtime error, also checked before anything.
  Registration graph({CT::FULLTEXT, CT::GRAPH});
  auto e = expect_throw<DatastoreRuntimeError>(
      [&] { graph.run(DataStoreConfig({.capabilities = request({"graph", "vector"})})); });
  EXPECT_EQ(e.message(),
            "Capability 'graph' has no datastore builder registrar. Register a builder for this capability and "
            "retry.");
  EXPECT_EQ(graph.store->supported_reads, 1);
  EXPECT_TRUE(graph.store->hook_calls.empty());
}

// The invoker configuration is built exactly once, even when only fulltext is requested and
// nothing uses it.
TEST(RegistrationTest, InvokerConfigurationIsBuiltOncePerBuild) {
  Registration r;
  auto config = DataStoreConfig(
      {.capabilities = request({"fulltext"}),
       .vector = VectorConfig({.em_invoker_config = EMInvokerConfig({.model_id = "provider/model"})})});
  r.run(config);
  EXPECT_EQ(r.invoker_builds, 1);
  EXPECT_EQ(r.store->registered_capabilities(), std::vector<CT>{CT::FULLTEXT});

  Registration v;
  // With both vector and hybrid needing an invoker, the single built invoker serves the vector
  // hook and also fills the hybrid vector entry.
  config.set_capabilities(request({"vector", "hybrid"}));
  config.set_hybrid(HybridConfig({.config = std::vector<HybridEntry>{object{{"search_type", "vector"}, {"field", "e"}}}}));
  v.run(config);
  EXPECT_EQ(v.invoker_builds, 1);
  EXPECT_EQ(v.store->hook_calls[0].em_invoker, v.built_invoker);
  EXPECT_EQ(v.store->hook_calls[1].config.at(0).em_invoker(), v.built_invoker);
}

// Map entries become SearchConfig records. The fulltext entry gets no invoker, even though it
// names an em_invoker_config. The vector entry's field " embedding " is trimmed to "embedding".
// Its null em_invoker_config counts as absent, so the vector config's invoker x fills it. The
// hybrid extra passes as kwargs.
TEST(RegistrationTest, HybridComponentsAreNormalisedWithoutTouchingTheCallersEntries) {
  auto x = std::make_shared<tavlo_test::FakeEMInvoker>();
  auto own = std::make_shared<tavlo_test::FakeEMInvoker>();
  object fulltext_entry{{"search_type", "fulltext"}, {"field", "text"}, {"em_invoker_config", {{"model_id", "m"}}}};
  object vector_entry{{"search_type", "vector"}, {"field", " embedding "}, {"em_invoker_config", nullptr}};
  SearchConfig record_without({.search_type = HybridSearchType::FULLTEXT, .field = "f"});
  SearchConfig record_with({.search_type = HybridSearchType::VECTOR, .field = "g", .em_invoker = own});
  auto hybrid = HybridConfig({.config = std::vector<HybridEntry>{fulltext_entry, vector_entry, record_without,
                                                                  record_with},
                              .extra = {{"fusion", "rrf"}}});
  Registration r;
  r.run(DataStoreConfig({.capabilities = request({"hybrid"}), .vector = VectorConfig({.em_invoker = x}),
                         .hybrid = hybrid}));
  ASSERT_EQ(r.store->hook_calls.size(), 1u);
  const auto& call = r.store->hook_calls[0];
  EXPECT_EQ(call.kwargs, (object{{"fusion", "rrf"}}));
  ASSERT_EQ(call.config.size(), 4u);
  EXPECT_EQ(call.config[0].search_type(), HybridSearchType::FULLTEXT);
  EXPECT_EQ(call.config[0].em_invoker(), nullptr);
  EXPECT_EQ(call.config[1].search_type(), HybridSearchType::VECTOR);
  EXPECT_EQ(call.config[1].field(), "embedding");
  EXPECT_EQ(call.config[1].em_invoker(), x);
  // Records pass as they are: a FULLTEXT record is not given the default invoker.
  EXPECT_EQ(call.config[2].em_invoker(), nullptr);
  EXPECT_EQ(call.config[3].em_invoker(), own);
  // The caller's entries are unchanged.
  EXPECT_EQ(std::get<object>(hybrid.config()[0]), fulltext_entry);
  EXPECT_EQ(std::get<object>(hybrid.config()[1]), vector_entry);
}

TEST(RegistrationTest, HybridMapEntryRefusals) {
  auto x = std::make_shared<tavlo_test::FakeEMInvoker>();
  struct Case {
    object entry;
    std::string message;
  };
  // A vector map entry may not name both em_invoker and em_invoker_config, nor em_invoker_config
  // alone. Both are refused before any hook.
  std::vector<Case> cases{
      {{{"search_type", "vector"}, {"field", "e"}, {"em_invoker", "y"}, {"em_invoker_config", {{"model_id", "m"}}}},
       "Hybrid vector search config cannot declare multiple embedding invoker sources. Correct the value and retry."},
      {{{"search_type", "vector"}, {"field", "e"}, {"em_invoker_config", {{"model_id", "m"}}}},
       "Hybrid vector search config does not support per-entry em_invoker_config. Use a datastore or option that "
       "supports it."},
  };
  for (const auto& c : cases) {
    Registration r;
    auto config = DataStoreConfig({.capabilities = request({"fulltext", "hybrid"}),
                                   .vector = VectorConfig({.em_invoker = x}),
                                   .hybrid = HybridConfig({.config = std::vector<HybridEntry>{c.entry}})});
    auto e = expect_throw<DatastoreValueError>([&] { r.run(config); });
    EXPECT_EQ(e.message(), c.message);
    EXPECT_TRUE(r.store->hook_calls.empty());
  }
  // A search type written in capitals is no vector entry: the record's own validation refuses it.
  // So is a vector entry whose "em_invoker" is a plain value (a map cannot hold an invoker).
  for (object entry : {object{{"search_type", "VECTOR"}, {"field", "e"}}, object{{"search_type", "fulltext"}},
                       object{{"search_type", "vector"}, {"field", "e"}, {"em_invoker", "name"}}}) {
    Registration r;
    auto config = DataStoreConfig({.capabilities = request({"hybrid"}), .vector = VectorConfig({.em_invoker = x}),
                                   .hybrid = HybridConfig({.config = std::vector<HybridEntry>{entry}})});
    EXPECT_THROW(r.run(config), tavlo_core::ValidationError);
    EXPECT_TRUE(r.store->hook_calls.empty());
  }
}

TEST(RegistrationTest, FailuresWhileRegisteringKeepWhatWasRegisteredBefore) {
  {
    // An empty field list is refused by with_encryption before any capability.
    Registration r;
    auto e = expect_throw<DatastoreValueError>(
        [&] { r.run(DataStoreConfig({.capabilities = request({"fulltext"}), .encryption = encryption({})})); });
    // This check belongs to the encryption step, so it fires before the fulltext hook could run.
    EXPECT_EQ(e.message(), "At least one field must be specified for encryption. Correct the value and retry.");
    EXPECT_TRUE(r.store->hook_calls.empty());
  }
  {
    // A file-only store cannot take encryption; its file capability is not registered.
    Registration r({CT::FILE});
    // Encryption is applied before any capability, so the store's refusal of encryption stops the
    // run before FILE, the file-system default, is registered.
    EXPECT_THROW(r.run(DataStoreConfig({.encryption = encryption()}), DataStoreType::FILE_SYSTEM),
                 DatastoreNotImplementedError);
    EXPECT_TRUE(r.store->registered_capabilities().empty());
  }
  {
    // A failing registration keeps encryption and the capabilities registered before it.
    Registration r;
    // The FILE hook fails as the second request. FULLTEXT, registered first, stays, the encryption
    // stays, and the vector request after it is never registered.
    r.store->failing_hook = CT::FILE;
    auto config = DataStoreConfig({.capabilities = request({"fulltext", "file", "vector"}),
                                   .vector = VectorConfig({.em_invoker = std::make_shared<tavlo_test::FakeEMInvoker>()}),
                                   .encryption = encryption()});
    EXPECT_THROW(r.run(config), DatastoreRuntimeError);
    EXPECT_EQ(r.store->registered_capabilities(), std::vector<CT>{CT::FULLTEXT});
    EXPECT_NE(r.store->encryption_capability(), nullptr);
  }
}

TEST(RegistrationTest, BuildDataStoreRegistersOnTheStoreItReturns) {
  // A copy of the real table with the in-memory constructor replaced, so the returned store can be
  // compared with the one constructed. The invoker builder throws if anything calls it.
  DataStoreProviderTable providers = data_store_providers();
  std::shared_ptr<TestDataStore> constructed;
  providers.at(DataStoreType::IN_MEMORY).datastore_class = [&](object) -> std::shared_ptr<BaseDataStore> {
    constructed = TestDataStore::create();
    return constructed;
  };
  auto no_builder = [](const EMInvokerConfig&) -> EMInvokerPtr { throw tavlo_core::RuntimeError("unused"); };
  auto store = detail::build_data_store(
      providers, no_builder, "in-memory",
      {.config = object{{"capabilities", array{"fulltext", "file"}}, {"file", object{{"a", 1}}}}});
  EXPECT_EQ(store, constructed);
  EXPECT_EQ(store->registered_capabilities(), (std::vector<CT>{CT::FULLTEXT, CT::FILE}));

  // A registration failure after construction propagates; the store is simply dropped.
  EXPECT_THROW(detail::build_data_store(providers, no_builder, "in-memory",
                                        {.config = object{{"capabilities", array{"vector"}}}}),
               DatastoreValueError);
  // constructed now points to the second build's store. The vector refusal came before any hook,
  // so that store has nothing registered.
  EXPECT_TRUE(constructed->registered_capabilities().empty());
}

}  // namespace
}  // namespace tavlo_datastore::data_store
