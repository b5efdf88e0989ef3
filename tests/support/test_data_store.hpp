#pragma once
// A data store for tests of the capability registry and the factory.
//
// TestDataStore supports the kinds listed in `supported` (all five by default). Each
// registration hook records its call (kind, named options, invoker, hybrid components
// and the encryption capability it obtained) and builds a recording handler
// (tests/support/recording_capabilities.hpp for fulltext, vector and hybrid; the stubs
// below for graph and file). A hook can be told to fail or to give no handler. The
// protected parts of BaseDataStore are made public.
//
//   auto store = tavlo_test::TestDataStore::create();
//   store->with_fulltext({{"index", "a"}});
//   EXPECT_EQ(store->hook_calls.at(0).kwargs, (boost::json::object{{"index", "a"}}));

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include "support/recording_capabilities.hpp"
#include "tavlo_datastore/core/capabilities/file_capability.hpp"
#include "tavlo_datastore/core/capabilities/graph_capability.hpp"
#include "tavlo_datastore/data_store/base.hpp"
#include "tavlo_datastore/data_store/constructor_options.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_test {

namespace ds = tavlo_datastore::data_store;

// A graph handler whose operations all raise DatastoreNotImplementedError.
class StubGraphCapability : public caps::BaseGraphCapability {
 public:
  tavlo_core::Task<std::optional<tavlo_core::Node>> upsert_node(caps::UpsertNodeArgs) override { fail(); co_return std::nullopt; }
  tavlo_core::Task<std::optional<tavlo_core::Edge>> upsert_relationship(caps::UpsertRelationshipArgs) override {
    fail();
    co_return std::nullopt;
  }
  tavlo_core::Task<std::vector<caps::GraphRow>> retrieve(std::string, std::optional<boost::json::object>) override {
    fail();
    co_return std::vector<caps::GraphRow>{};
  }
  tavlo_core::Task<std::vector<caps::GraphRow>> query(std::string, std::optional<boost::json::object>) override {
    fail();
    co_return std::vector<caps::GraphRow>{};
  }
  tavlo_core::Task<boost::json::value> delete_node(std::string, std::string, std::string) override {
    fail();
    co_return nullptr;
  }
  tavlo_core::Task<std::int64_t> delete_nodes(boost::json::object, std::optional<std::string>) override {
    fail();
    co_return 0;
  }
  tavlo_core::Task<boost::json::value> delete_relationship(std::string, std::string, std::string, std::string,
                                                           std::string) override {
    fail();
    co_return nullptr;
  }

 private:
  static void fail() { throw tavlo_datastore::DatastoreNotImplementedError(); }
};

// A file handler whose operations all raise DatastoreNotImplementedError.
class StubFileCapability : public caps::BaseFileCapability {
 public:
  using caps::BaseFileCapability::delete_;
  tavlo_core::Task<void> create(std::string, caps::FileValue, caps::CreateFileArgs) override {
    fail();
    co_return;
  }
  tavlo_core::Task<std::optional<caps::FileValue>> retrieve(std::string, boost::json::object) override {
    fail();
    co_return std::nullopt;
  }
  tavlo_core::Task<void> update(std::string, caps::UpdateFileArgs) override {
    fail();
    co_return;
  }
  tavlo_core::Task<void> delete_(std::vector<std::string>, boost::json::object) override {
    fail();
    co_return;
  }
  tavlo_core::Task<void> clear(std::optional<std::string>, boost::json::object) override {
    fail();
    co_return;
  }
  tavlo_core::Task<std::vector<std::pair<std::string, caps::FileMetadata>>> list(caps::ListFilesArgs) override {
    fail();
    co_return std::vector<std::pair<std::string, caps::FileMetadata>>{};
  }
  tavlo_core::Task<bool> exists(std::string, boost::json::object) override {
    fail();
    co_return false;
  }
  tavlo_core::Task<std::optional<caps::FileMetadata>> retrieve_metadata(std::string, boost::json::object) override {
    fail();
    co_return std::nullopt;
  }

 private:
  static void fail() { throw tavlo_datastore::DatastoreNotImplementedError(); }
};

inline const std::vector<ds::CapabilityType> ALL_CAPABILITY_TYPES{
    ds::CapabilityType::FULLTEXT, ds::CapabilityType::GRAPH, ds::CapabilityType::HYBRID, ds::CapabilityType::VECTOR,
    ds::CapabilityType::FILE};

class TestDataStore : public ds::BaseDataStore {
 public:
  // One call of a registration hook.
  struct HookCall {
    ds::CapabilityType kind{};
    boost::json::object kwargs{};
    ds::EMInvokerPtr em_invoker{};
    std::vector<caps::SearchConfig> config{};
    // The encryption capability the hook obtained (null when none was configured).
    std::shared_ptr<caps::EncryptionCapability> encryption{};
  };

  static std::shared_ptr<TestDataStore> create(std::vector<ds::CapabilityType> supported = ALL_CAPABILITY_TYPES,
                                               boost::json::object constructor_kwargs = {}) {
    return make<TestDataStore>(std::move(supported), std::move(constructor_kwargs));
  }
  // A store of a class derived from TestDataStore (or BaseDataStore) whose
  // constructor is (ConstructionKey, args...).
  template <class Store, class... Args>
  static std::shared_ptr<Store> create_as(Args&&... args) {
    return make<Store>(std::forward<Args>(args)...);
  }
  TestDataStore(ConstructionKey key, std::vector<ds::CapabilityType> supported = ALL_CAPABILITY_TYPES,
                boost::json::object constructor_kwargs = {})
      : ds::BaseDataStore(std::move(key)),
        supported(std::move(supported)),
        constructor_kwargs(std::move(constructor_kwargs)) {}

  // Construction from named options, the way the factory constructs stores: accepts
  // "name" and "option" (any value) and refuses other options.
  static std::shared_ptr<ds::BaseDataStore> from_kwargs(boost::json::object kwargs,
                                                        std::vector<ds::CapabilityType> supported = ALL_CAPABILITY_TYPES) {
    ds::ConstructorOptions options("TestDataStore", kwargs);
    options.optional("name");
    options.optional("option");
    options.finish();
    return create(std::move(supported), std::move(kwargs));
  }

  std::vector<ds::CapabilityType> supported_capabilities() const override {
    ++supported_reads;
    return supported;
  }

  tavlo_core::Task<std::int64_t> get_size(std::optional<caps::FilterInput>) override { co_return 0; }

  using ds::BaseDataStore::build_encryption_capability;
  using ds::BaseDataStore::encrypted_fields;
  using ds::BaseDataStore::encryption_capability;
  using ds::BaseDataStore::encryptor;
  using ds::BaseDataStore::get_capability_handler;
  using ds::BaseDataStore::get_capability_property;
  using ds::BaseDataStore::handle_get_size_error;
  using ds::BaseDataStore::initialize_encryption_capability;

  std::vector<ds::CapabilityType> supported;
  boost::json::object constructor_kwargs;
  std::vector<HookCall> hook_calls;
  // Kinds whose hook gives no handler.
  std::set<ds::CapabilityType> null_hooks;
  // A kind whose hook raises DatastoreRuntimeError("hook failed").
  std::optional<ds::CapabilityType> failing_hook;
  // Whether the fulltext, vector and hybrid hooks obtain the encryption capability.
  bool hooks_take_encryption = true;
  // Runs inside each hook after it obtained its encryption (what another task might
  // do meanwhile); cleared before it runs, so it runs once.
  std::function<void()> during_hook;
  mutable int supported_reads = 0;

 protected:
  std::shared_ptr<caps::BaseFulltextCapability> initialize_fulltext_capabilities(ds::Kwargs kwargs) override {
    auto encryption = begin(ds::CapabilityType::FULLTEXT, std::move(kwargs));
    if (null_hooks.contains(ds::CapabilityType::FULLTEXT)) return nullptr;
    return RecordingFulltextCapability::create(std::make_shared<Recorder>(),
                                               caps::CapabilityOptions{.encryption = encryption});
  }
  std::shared_ptr<caps::BaseVectorCapability> initialize_vector_capabilities(ds::EMInvokerPtr em_invoker,
                                                                            ds::Kwargs kwargs) override {
    auto encryption = begin(ds::CapabilityType::VECTOR, std::move(kwargs));
    hook_calls.back().em_invoker = em_invoker;
    if (null_hooks.contains(ds::CapabilityType::VECTOR)) return nullptr;
    return RecordingVectorCapability::create(em_invoker, std::make_shared<Recorder>(),
                                             caps::CapabilityOptions{.encryption = encryption});
  }
  std::shared_ptr<caps::BaseGraphCapability> initialize_graph_capabilities(ds::Kwargs kwargs) override {
    begin(ds::CapabilityType::GRAPH, std::move(kwargs), false);
    if (null_hooks.contains(ds::CapabilityType::GRAPH)) return nullptr;
    return std::make_shared<StubGraphCapability>();
  }
  std::shared_ptr<caps::BaseHybridCapability> initialize_hybrid_capabilities(std::vector<caps::SearchConfig> config,
                                                                            ds::Kwargs kwargs) override {
    auto encryption = begin(ds::CapabilityType::HYBRID, std::move(kwargs));
    hook_calls.back().config = std::move(config);
    if (null_hooks.contains(ds::CapabilityType::HYBRID)) return nullptr;
    return RecordingHybridCapability::create(std::make_shared<Recorder>(),
                                             caps::CapabilityOptions{.encryption = encryption});
  }
  std::shared_ptr<caps::BaseFileCapability> initialize_file_capabilities(ds::Kwargs kwargs) override {
    begin(ds::CapabilityType::FILE, std::move(kwargs), false);
    if (null_hooks.contains(ds::CapabilityType::FILE)) return nullptr;
    return std::make_shared<StubFileCapability>();
  }

 private:
  std::shared_ptr<caps::EncryptionCapability> begin(ds::CapabilityType kind, ds::Kwargs kwargs,
                                                    bool takes_encryption = true) {
    if (failing_hook == kind) throw tavlo_datastore::DatastoreRuntimeError("hook failed");
    std::shared_ptr<caps::EncryptionCapability> encryption;
    if (takes_encryption && hooks_take_encryption) encryption = initialize_encryption_capability();
    hook_calls.push_back({.kind = kind, .kwargs = std::move(kwargs), .encryption = encryption});
    if (auto interleaved = std::exchange(during_hook, nullptr)) interleaved();
    return encryption;
  }
};

// Runs `f` and gives the E it throws, so its message and fields can be checked; a
// test failure when it throws nothing.
template <class E, class F>
E expect_throw(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e;
  }
  ADD_FAILURE() << "expected an exception";
  throw std::logic_error("no exception");
}

}  // namespace tavlo_test
