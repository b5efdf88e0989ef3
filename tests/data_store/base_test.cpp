/*
 * Tests BaseDataStore's capability registry, its access checks, its encryption configuration and
 * its size-error handling. Most tests drive TestDataStore, whose recorded hook_calls and switches
 * (null_hooks, failing_hook, during_hook) let a test watch or disturb each registration hook.
 * BareDataStore shows the base class's default hooks, and NoEncryptionDataStore shows a store
 * whose encryption hook yields nothing. Access checks support first (supported_capabilities) and
 * registration second, and encryption settings are pushed into every encryptable handler, whether
 * it was registered before or after with_encryption.
 */
#include "tavlo_datastore/data_store/base.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/test_data_store.hpp"
#include "tavlo_datastore/data_store/exceptions.hpp"

namespace tavlo_datastore::data_store {
namespace {

using tavlo_test::expect_throw;
using tavlo_test::LogCapture;
using tavlo_test::TestDataStore;
using CT = CapabilityType;

// A store that fills nothing but the two required members.
class BareDataStore : public BaseDataStore {
 public:
  using BaseDataStore::BaseDataStore;
  // Lists FULLTEXT as supported but overrides no registration hook, so every with_* call reaches
  // the base hook that raises DatastoreNotImplementedError.
  std::vector<CapabilityType> supported_capabilities() const override { return {CT::FULLTEXT}; }
  Task<std::int64_t> get_size(std::optional<core::filters::FilterInput>) override { co_return 0; }
  using BaseDataStore::initialize_encryption_capability;
};

// A store whose encryption hook gives nothing.
class NoEncryptionDataStore : public TestDataStore {
 public:
  using TestDataStore::TestDataStore;

 protected:
  // A null result here makes with_encryption raise DatastoreTypeError and leaves registered
  // handlers without encryption.
  std::shared_ptr<core::capabilities::EncryptionCapability> initialize_encryption_capability(Kwargs) override {
    return nullptr;
  }
};

// Each call gives a new encryptor, so the tests can tell configurations apart by pointer identity.
EncryptorPtr make_encryptor() { return std::make_shared<tavlo_test::FakeEncryptor>(); }

// A kind the class supports but has not registered raises NotRegisteredException naming the class.
// A kind it does not support raises NotSupportedException, even if nothing was registered.
TEST(BaseDataStoreTest, NewStoreHasNoHandlersAndAccessDistinguishesSupportFromRegistration) {
  auto store = TestDataStore::create(std::vector<CT>{CT::FULLTEXT, CT::VECTOR});
  EXPECT_TRUE(store->registered_capabilities().empty());

  auto not_registered = expect_throw<NotRegisteredException>([&] { store->fulltext(); });
  EXPECT_EQ(not_registered.message(),
            "Capability 'fulltext' is supported in TestDataStore data store but not registered in this instance "
            "yet.");
  EXPECT_EQ(not_registered.class_obj(), DataStoreClass::of<TestDataStore>());

  auto not_supported = expect_throw<NotSupportedException>([&] { store->graph(); });
  EXPECT_EQ(not_supported.message(), "Capability 'graph' is not supported by this datastore (TestDataStore).");
  EXPECT_THROW(store->hybrid(), NotSupportedException);
  EXPECT_THROW(store->file(), NotSupportedException);
  EXPECT_THROW(store->vector(), NotRegisteredException);
}

// Registering a kind again runs its hook again and swaps the handler. The kind keeps the position
// it took on its first registration in registered_capabilities.
TEST(BaseDataStoreTest, RegistrationKeepsFirstOrderAndReplacesHandlersInPlace) {
  auto store = TestDataStore::create();
  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  // Each with_* returns the store itself, which lets calls chain.
  BaseDataStore& same = store->with_fulltext({{"index", "a"}}).with_vector(invoker, {{"dim", 3}});
  EXPECT_EQ(&same, store.get());
  auto first = store->fulltext();
  store->with_fulltext({{"index", "b"}});

  EXPECT_EQ(store->registered_capabilities(), (std::vector<CT>{CT::FULLTEXT, CT::VECTOR}));
  EXPECT_NE(store->fulltext(), first);
  EXPECT_EQ(store->vector()->em_invoker(), invoker);
  // Three calls: fulltext with index "a", vector with dim 3, then fulltext again with index "b".
  // Each hook receives its kwargs unchanged.
  ASSERT_EQ(store->hook_calls.size(), 3u);
  EXPECT_EQ(store->hook_calls[0].kwargs, (boost::json::object{{"index", "a"}}));
  EXPECT_EQ(store->hook_calls[1].kwargs, (boost::json::object{{"dim", 3}}));
  EXPECT_EQ(store->hook_calls[1].em_invoker, invoker);
  EXPECT_EQ(store->hook_calls[2].kwargs, (boost::json::object{{"index", "b"}}));

  // The hybrid hook receives the search configs as given; the test reads field "text" back from
  // the recorded call.
  std::vector<core::capabilities::SearchConfig> config{core::capabilities::SearchConfig(
      {.search_type = core::capabilities::HybridSearchType::FULLTEXT, .field = "text"})};
  store->with_graph().with_file({{"x", 1}}).with_hybrid(config, {{"k", "v"}});
  EXPECT_EQ(store->registered_capabilities(), (std::vector<CT>{CT::FULLTEXT, CT::VECTOR, CT::GRAPH, CT::FILE, CT::HYBRID}));
  ASSERT_EQ(store->hook_calls.back().config.size(), 1u);
  EXPECT_EQ(store->hook_calls.back().config[0].field(), "text");
  EXPECT_NE(store->graph(), nullptr);
  EXPECT_NE(store->file(), nullptr);
  EXPECT_NE(store->hybrid(), nullptr);
}

// Registration ignores supported_capabilities, so the fulltext handler is stored, but access still
// refuses it because GRAPH is the only supported kind.
TEST(BaseDataStoreTest, SupportIsCheckedBeforeRegistrationOnAccess) {
  // The hook works although the class does not list the kind as supported.
  auto store = TestDataStore::create(std::vector<CT>{CT::GRAPH});
  store->hooks_take_encryption = false;
  store->with_fulltext();
  EXPECT_EQ(store->registered_capabilities(), std::vector<CT>{CT::FULLTEXT});
  EXPECT_THROW(store->fulltext(), NotSupportedException);
}

// A hook that returns no handler still lists its kind as registered, yet access raises
// NotSupportedException for "vector".
TEST(BaseDataStoreTest, HookWithoutHandlerIsListedButNotSupported) {
  auto store = TestDataStore::create();
  store->null_hooks.insert(CT::VECTOR);
  store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
  EXPECT_EQ(store->registered_capabilities(), std::vector<CT>{CT::VECTOR});
  auto e = expect_throw<NotSupportedException>([&] { store->vector(); });
  EXPECT_EQ(e.capability(), "vector");
}

// A null invoker is refused before the hook runs, so no hook call is recorded and nothing is
// registered.
TEST(BaseDataStoreTest, VectorRegistrationRefusesAMissingInvokerBeforeItsHook) {
  auto store = TestDataStore::create();
  auto e = expect_throw<DatastoreValueError>([&] { store->with_vector(nullptr, {{"dim", 3}}); });
  EXPECT_EQ(e.message(),
            "Embedding model invoker is required to embed texts, but none was given. Provide the missing value and "
            "retry.");
  EXPECT_TRUE(store->hook_calls.empty());
  EXPECT_TRUE(store->registered_capabilities().empty());
}

// When a re-registration's hook throws, the handler from the earlier registration stays in place.
TEST(BaseDataStoreTest, FailingHooksLeaveTheRegistryUnchanged) {
  auto store = TestDataStore::create();
  store->with_fulltext();
  auto handler = store->fulltext();
  store->failing_hook = CT::FULLTEXT;
  EXPECT_THROW(store->with_fulltext(), DatastoreRuntimeError);
  EXPECT_EQ(store->fulltext(), handler);

  // Kinds without a hook: the base hooks raise with the default message.
  auto bare = TestDataStore::create_as<BareDataStore>();
  auto e = expect_throw<DatastoreNotImplementedError>([&] { bare->with_fulltext(); });
  EXPECT_EQ(e.message(), "This datastore operation is not implemented. Use a datastore that supports it.");
  EXPECT_THROW(bare->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>()), DatastoreNotImplementedError);
  EXPECT_THROW(bare->with_graph(), DatastoreNotImplementedError);
  EXPECT_THROW(bare->with_hybrid({}), DatastoreNotImplementedError);
  EXPECT_THROW(bare->with_file(), DatastoreNotImplementedError);
  EXPECT_TRUE(bare->registered_capabilities().empty());
  // The static filter translation of the base class has no default and raises.
  EXPECT_THROW(BaseDataStore::translate_query_filter(core::filters::QueryFilter()), DatastoreNotImplementedError);
  // The qualified call bypasses BareDataStore's override and reaches the base default, which
  // raises.
  EXPECT_THROW(bare->BaseDataStore::supported_capabilities(), DatastoreNotImplementedError);
}

// Lookup by text is case-sensitive: "Fulltext" names no supported kind, and the exception keeps
// the spelling it was given.
TEST(BaseDataStoreTest, CapabilityPropertyByText) {
  auto store = TestDataStore::create(std::vector<CT>{CT::FULLTEXT});
  store->with_fulltext();
  EXPECT_EQ(store->get_capability_property("fulltext"), CapabilityHandler(store->fulltext()));
  auto e = expect_throw<NotSupportedException>([&] { store->get_capability_property("Fulltext"); });
  EXPECT_EQ(e.capability(), "Fulltext");
  EXPECT_THROW(store->get_capability_property("vector"), NotSupportedException);
  EXPECT_THROW(store->get_capability_handler(CT::VECTOR), NotSupportedException);
}

// A null encryptor is checked first, then an empty field list. Neither check stores an encryptor
// or fields, and no capability can be built afterwards.
TEST(BaseDataStoreTest, EncryptionArgumentsAreCheckedBeforeAnyChange) {
  auto store = TestDataStore::create();
  auto e1 = expect_throw<DatastoreValueError>([&] { store->with_encryption(nullptr, {}); });
  EXPECT_EQ(e1.message(), "Encryptor cannot be None. Correct the value and retry.");
  auto e2 = expect_throw<DatastoreValueError>([&] { store->with_encryption(make_encryptor(), {}); });
  EXPECT_EQ(e2.message(), "At least one field must be specified for encryption. Correct the value and retry.");
  EXPECT_EQ(store->encryptor(), nullptr);
  EXPECT_TRUE(store->encrypted_fields().empty());
  EXPECT_EQ(store->build_encryption_capability(), nullptr);
}

// A name that can match no value would leave the value meant by it in plaintext: it
// is refused before any change, also when a configuration is already in place.
TEST(BaseDataStoreTest, EncryptedFieldNamesOfNeitherFormAreRefusedBeforeAnyChange) {
  auto store = TestDataStore::create();
  store->with_fulltext();
  auto encryptor = make_encryptor();
  store->with_encryption(encryptor, {"content", "metadata.owner.email"});
  auto e = expect_throw<DatastoreValueError>(
      [&] { store->with_encryption(make_encryptor(), {"Content", "content", "bogus", "Content"}); });
  EXPECT_EQ(e.message(),
            "Unsupported encrypted field names: 'Content', 'bogus'. A field name is \"content\" or \"metadata.\" "
            "followed by a key path, e.g. \"metadata.owner.email\". Correct the value and retry.");
  // The configuration from the first call is still intact, down to the fulltext handler's
  // encryption.
  EXPECT_EQ(store->encryptor(), encryptor);
  EXPECT_EQ(store->encrypted_fields(), (std::set<std::string>{"content", "metadata.owner.email"}));
  EXPECT_EQ(store->fulltext()->encryption()->encryptor(), encryptor);
}

TEST(BaseDataStoreTest, EncryptionReachesHandlersRegisteredBeforeAndAfter) {
  LogCapture logs;
  auto store = TestDataStore::create();
  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  store->with_fulltext().with_graph().with_vector(invoker).with_file();
  EXPECT_EQ(store->fulltext()->encryption(), nullptr);

  auto encryptor = make_encryptor();
  // The duplicate "content" collapses, because fields are kept as a set.
  store->with_encryption(encryptor, {"content", "metadata.secret", "content"});
  auto capability = store->encryption_capability();
  ASSERT_NE(capability, nullptr);
  EXPECT_EQ(capability->encryptor(), encryptor);
  EXPECT_EQ(capability->encryption_config(), (std::set<std::string>{"content", "metadata.secret"}));
  EXPECT_EQ(store->encrypted_fields(), (std::set<std::string>{"content", "metadata.secret"}));
  // The same object for every handler registered before.
  EXPECT_EQ(store->fulltext()->encryption(), capability);
  EXPECT_EQ(store->vector()->encryption(), capability);
  // A first configuration replaces nothing, so it logs no warning.
  EXPECT_TRUE(logs.texts(spdlog::level::warn).empty());

  // Later registrations get a new capability over the same settings through the hook.
  store->with_hybrid({});
  auto later = store->hybrid()->encryption();
  ASSERT_NE(later, nullptr);
  EXPECT_NE(later, capability);
  EXPECT_EQ(later->encryptor(), encryptor);
  EXPECT_EQ(later->encryption_config(), capability->encryption_config());
  // Each build returns a new capability object, which is why a later registration gets its own
  // instance.
  EXPECT_NE(store->build_encryption_capability(), store->build_encryption_capability());

  // A second configuration warns once and updates every encryptable handler again.
  auto second = make_encryptor();
  store->with_encryption(second, {"metadata.other"});
  EXPECT_EQ(logs.texts(spdlog::level::warn),
            std::vector<std::string>{
                "Overwriting existing encryption configuration. Previous encryptor and fields will be replaced."});
  auto replaced = store->encryption_capability();
  EXPECT_EQ(replaced->encryptor(), second);
  EXPECT_EQ(store->fulltext()->encryption(), replaced);
  EXPECT_EQ(store->vector()->encryption(), replaced);
  EXPECT_EQ(store->hybrid()->encryption(), replaced);
  // Graph and file handlers are not encryptable but stay registered and reachable.
  EXPECT_NE(store->graph(), nullptr);
  EXPECT_NE(store->file(), nullptr);
}

TEST(BaseDataStoreTest, EncryptionConfiguredWhileAHookRunsReachesTheNewHandler) {
  // The hook obtained its encryption (none, or the first) before with_encryption ran
  // and stores its handler afterwards: the handler still gets the latest encryption.
  for (bool configured_before : {false, true}) {
    auto store = TestDataStore::create();
    if (configured_before) store->with_encryption(make_encryptor(), {"content"});
    auto second = make_encryptor();
    // This runs inside the vector hook, after the hook has read the encryption but before its
    // handler is stored.
    store->during_hook = [&] { store->with_encryption(second, {"metadata.k"}); };
    store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
    ASSERT_NE(store->encryption_capability(), nullptr);
    // Streaming configured_before labels which loop pass failed.
    EXPECT_EQ(store->vector()->encryption(), store->encryption_capability()) << configured_before;
    EXPECT_EQ(store->vector()->encryption()->encryptor(), second);
  }
  // Graph and file handlers stay without encryption.
  auto store = TestDataStore::create();
  // Configuring encryption during the graph hook must not throw, although graph handlers take no
  // encryption.
  store->during_hook = [&] { store->with_encryption(make_encryptor(), {"content"}); };
  EXPECT_NO_THROW(store->with_graph());
}

// Stores that can only register graph or file handlers have nothing to encrypt. with_encryption
// stores the settings and then raises DatastoreNotImplementedError.
TEST(BaseDataStoreTest, EncryptionOnStoresWithoutEncryptableCapabilities) {
  for (auto kinds : {std::vector<CT>{CT::GRAPH}, std::vector<CT>{CT::FILE}}) {
    LogCapture logs;
    auto store = TestDataStore::create(kinds);
    auto encryptor = make_encryptor();
    auto e = expect_throw<DatastoreNotImplementedError>([&] { store->with_encryption(encryptor, {"content"}); });
    EXPECT_EQ(e.message(), "This datastore operation is not implemented. Use a datastore that supports it.");
    // The settings are replaced, the capability is not.
    EXPECT_EQ(store->encryptor(), encryptor);
    EXPECT_EQ(store->encryption_capability(), nullptr);
    EXPECT_THROW(store->with_encryption(make_encryptor(), {"content"}), DatastoreNotImplementedError);
    // Only the second call warns, because it overwrites the settings the first call left behind.
    EXPECT_EQ(logs.texts(spdlog::level::warn).size(), 1u);
  }

  // The store has a fulltext handler but a hook that yields no capability. The result is a
  // DatastoreTypeError, and the handler keeps no encryption.
  auto store = TestDataStore::create_as<NoEncryptionDataStore>();
  store->with_fulltext();
  auto e = expect_throw<DatastoreTypeError>([&] { store->with_encryption(make_encryptor(), {"content"}); });
  EXPECT_EQ(e.message(),
            "Expected encryption capability after encryption is configured. Pass a value of the supported type and "
            "retry.");
  EXPECT_EQ(store->fulltext()->encryption(), nullptr);
}

// handle_get_size_error always raises DatastoreRuntimeError with a fixed message and the given
// exception as its cause. A non-empty context is inserted into the error log after "datastore ",
// e.g. "index 'docs'" gives "Failed to get size from datastore index 'docs': connection refused".
TEST(BaseDataStoreTest, SizeErrorsAreLoggedAndRaisedWithTheirCause) {
  LogCapture logs;
  auto store = TestDataStore::create();
  auto cause = std::make_exception_ptr(tavlo_core::ConnectionError("connection refused"));
  for (std::string context : {"", "index 'docs'"}) {
    auto e = expect_throw<DatastoreRuntimeError>([&] { store->handle_get_size_error(cause, context); });
    EXPECT_EQ(e.message(), "Failed to get size. Check the datastore connection and configuration, then retry.");
    EXPECT_EQ(e.cause(), cause);
  }
  auto errors = logs.records();
  std::vector<std::string> texts;
  // Only error records from the base logger count, so log output from anywhere else cannot change
  // the expected list.
  for (const auto& r : errors) {
    if (r.logger == "tavlo_datastore.data_store.base" && r.level == spdlog::level::err) texts.push_back(r.message);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Failed to get size from datastore: connection refused",
                                             "Failed to get size from datastore index 'docs': connection refused"}));
}

}  // namespace
}  // namespace tavlo_datastore::data_store
