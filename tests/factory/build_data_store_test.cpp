/*
 * Tests the data-store factory. parse_data_store_id splits an identifier into a type and a name,
 * normalize_config turns an absent, JSON or record configuration into a DataStoreConfig, and
 * build_data_store checks its inputs in a fixed order before calling the provider's constructor
 * with the merged options. TestFactory copies the provider table and replaces every constructor
 * with one that records its options and returns a TestDataStore, so tests see exactly what the
 * factory would pass to a back end. The provider-table tests then check the unaltered table,
 * including the messages given for back ends this build lacks.
 */
#include "tavlo_datastore/data_store/factory/build_data_store.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "support/test_data_store.hpp"
#include "tavlo_core/json.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::data_store {
namespace {

using boost::json::object;
using boost::json::value;
using tavlo_test::expect_throw;
using tavlo_test::TestDataStore;
using CT = CapabilityType;

// The real provider table with every constructor replaced by one that builds a
// TestDataStore and records the options it was given.
struct TestFactory {
  // A copy of the table, so replacing constructors below leaves the table that
  // data_store_providers() returns untouched.
  DataStoreProviderTable providers = data_store_providers();
  // The options of each construction, in call order. It stays empty when a build is refused, which
  // proves nothing was constructed.
  std::vector<object> constructed_with;
  std::vector<std::shared_ptr<TestDataStore>> stores;
  std::vector<CT> supported = tavlo_test::ALL_CAPABILITY_TYPES;
  int invoker_builds = 0;
  // The invoker builder in build() counts its calls and returns this one object each time.
  EMInvokerPtr built_invoker = std::make_shared<tavlo_test::FakeEMInvoker>();

  TestFactory() {
    for (auto& [type, provider] : providers) {
      // The lambda captures this, so a TestFactory must not be copied or moved after construction:
      // a copy's table would still record into the original.
      provider.datastore_class = [this](object kwargs) -> std::shared_ptr<BaseDataStore> {
        constructed_with.push_back(kwargs);
        auto store = TestDataStore::create(supported, std::move(kwargs));
        stores.push_back(store);
        return store;
      };
    }
  }

  std::shared_ptr<TestDataStore> build(std::string id, BuildDataStoreArgs args = {}) {
    auto store = detail::build_data_store(
        providers,
        [this](const EMInvokerConfig&) {
          ++invoker_builds;
          return built_invoker;
        },
        std::move(id), std::move(args));
    // Null when the provider returns something other than a TestDataStore, for instance after a
    // test has put back another constructor.
    return std::dynamic_pointer_cast<TestDataStore>(store);
  }
};

std::string invalid_id(const std::string& id) {
  return "Invalid data_store_id: '" + id + "'. Expected format '<data_store_type>/<name>'. Correct the value and retry.";
}

TEST(ParseDataStoreIdTest, ValidIdentifiers) {
  struct Case {
    std::string id;
    DataStoreType type;
    std::string name;
  };
  // Surrounding whitespace is trimmed, and in-memory with a missing or blank name gets "default".
  // Only the first slash splits, so "logs/2024" and "/var/data" keep their later slashes.
  std::vector<Case> cases{
      {"in-memory", DataStoreType::IN_MEMORY, "default"},
      {"  in-memory\t", DataStoreType::IN_MEMORY, "default"},
      {"in-memory/", DataStoreType::IN_MEMORY, "default"},
      {"in-memory/   ", DataStoreType::IN_MEMORY, "default"},
      {"in-memory/notes", DataStoreType::IN_MEMORY, "notes"},
      {" redis / idx ", DataStoreType::REDIS, "idx"},
      {"elasticsearch/logs/2024", DataStoreType::ELASTICSEARCH, "logs/2024"},
      {"file-system//var/data", DataStoreType::FILE_SYSTEM, "/var/data"},
      {"object-storage/bucket", DataStoreType::OBJECT_STORAGE, "bucket"},
  };
  for (const auto& c : cases) {
    auto [type, name] = detail::parse_data_store_id(c.id);
    EXPECT_EQ(type, c.type) << c.id;
    EXPECT_EQ(name, c.name) << c.id;
  }
}

TEST(ParseDataStoreIdTest, InvalidIdentifiers) {
  struct Case {
    std::string id;
    std::string message;
  };
  std::string types =
      "Valid types include:\n- 'chroma'\n- 'elasticsearch'\n- 'file-system'\n- 'in-memory'\n- 'milvus'\n"
      "- 'object-storage'\n- 'opensearch'\n- 'redis'. Correct the value and retry.";
  // Types must match exactly and are case-sensitive ("Redis", "in_memory"). Other types need a
  // slash and a non-blank name, and an id made only of whitespace is reported as ''.
  std::vector<Case> cases{
      {"redis", invalid_id("redis")},
      {"  ", invalid_id("")},
      {"", invalid_id("")},
      {"Redis/x", "Invalid data store type: 'Redis'. " + types},
      {"/x", "Invalid data store type: ''. " + types},
      {"in_memory/x", "Invalid data store type: 'in_memory'. " + types},
      {"redis/", "Data store name is required for 'redis'. Provide the missing value and retry."},
      {"file-system/  ", "Data store name is required for 'file-system'. Provide the missing value and retry."},
  };
  for (const auto& c : cases) {
    auto e = expect_throw<DatastoreValueError>([&] { detail::parse_data_store_id(c.id); });
    EXPECT_EQ(e.message(), c.message) << c.id;
    bool type_error = c.message.starts_with("Invalid data store type");
    // Only errors about an unknown type carry a cause.
    EXPECT_EQ(e.cause() != nullptr, type_error) << c.id;
  }
}

TEST(NormalizeConfigTest, NoneAndMapsAndRecords) {
  std::optional<DataStoreConfig> storage;
  for (DataStoreConfigInput input : {DataStoreConfigInput{}, DataStoreConfigInput{value(nullptr)},
                                     DataStoreConfigInput{value(object{})}}) {
    // An absent input, JSON null and an empty object all give an empty connection and no
    // capability list.
    const auto& config = detail::normalize_config(input, storage);
    EXPECT_TRUE(config.connection().empty());
    EXPECT_FALSE(config.capabilities());
  }
  DataStoreConfigInput record = DataStoreConfig({.connection = {{"host", "h"}}});
  // A record is returned by reference from the input itself; storage is used only for inputs that
  // need converting.
  EXPECT_EQ(&detail::normalize_config(record, storage), &std::get<DataStoreConfig>(record));
}

TEST(NormalizeConfigTest, ValidationFailuresNameOnlyTheirLocations) {
  struct Case {
    std::string json;
    std::string fields;
  };
  // The message lists every location that failed. Problems with the document as a whole, such as a
  // root that is not an object or the key "Password" in connection, are reported as <root>.
  std::vector<Case> cases{
      {R"({"vectors": {}})", "vectors"},
      {R"({"vectors": {}, "fulltext": null})", "fulltext, vectors"},
      {R"([1])", "<root>"},
      {R"("text")", "<root>"},
      {R"({"connection": {"Password": "p"}})", "<root>"},
      {R"({"hybrid": {"config": [1]}, "vector": {"em_invoker_config": {"x": 1}}})",
       "vector.em_invoker_config.model_id, vector.em_invoker_config.x, hybrid.config.0"},
  };
  for (const auto& c : cases) {
    std::optional<DataStoreConfig> storage;
    DataStoreConfigInput input{tavlo_core::parse_json(c.json)};
    auto e = expect_throw<DatastoreValueError>([&] { detail::normalize_config(input, storage); });
    EXPECT_EQ(e.message(), "Invalid datastore configuration: " + c.fields + ". Correct these fields and retry.")
        << c.json;
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_THROW(std::rethrow_exception(e.cause()), tavlo_core::ValidationError);
  }
}

TEST(BuildDataStoreTest, ConstructorOptionsFromConnectionCredentialsAndName) {
  TestFactory factory;
  object connection{{"url", "redis://connection"}, {"option", 1}};
  DataStoreConfigInput config = DataStoreConfig({.connection = connection, .capabilities = std::vector<CapabilityRequest>{}});
  // A credentials string replaces the connection's url, other connection options stay, and the
  // name goes in as index_name. The caller's config is left unchanged.
  factory.build("redis/idx", {.credentials = "redis://credentials", .config = config});
  EXPECT_EQ(factory.constructed_with.back(),
            (object{{"url", "redis://credentials"}, {"option", 1}, {"index_name", "idx"}}));
  EXPECT_EQ(std::get<DataStoreConfig>(config).connection(), connection);

  // Credential objects are merged into the options, and a name containing a slash is kept whole.
  factory.build("elasticsearch/a/b", {.credentials = object{{"username", "u"}, {"password", "p"}},
                                      .config = object{{"capabilities", boost::json::array{}}}});
  EXPECT_EQ(factory.constructed_with.back(), (object{{"username", "u"}, {"password", "p"}, {"index_name", "a/b"}}));

  // The in-memory provider passes no name.
  factory.build("in-memory/notes", {.config = object{{"connection", {{"option", true}}}}});
  EXPECT_EQ(factory.constructed_with.back(), (object{{"option", true}}));
  factory.build("object-storage/bkt", {.credentials = object{{"access_key", "a"}, {"secret_key", "s"}},
                                       .config = object{{"capabilities", boost::json::array{}}}});
  // The object-storage name goes in as bucket_name.
  EXPECT_EQ(factory.constructed_with.back(), (object{{"access_key", "a"}, {"secret_key", "s"}, {"bucket_name", "bkt"}}));

  // Every call builds a new store.
  auto a = factory.build("in-memory");
  auto b = factory.build("in-memory");
  // Nothing is cached: each call constructs a new store.
  EXPECT_NE(a, b);
}

TEST(BuildDataStoreTest, InputsAreCheckedInOrderBeforeAnythingIsBuilt) {
  struct Case {
    std::string id;
    value credentials;
    value config;
    std::string message_start;
  };
  // The checks run in this order: identifier, configuration, reserved keys, then credentials. Each
  // case breaks an earlier check and a later one, so the earlier message must win.
  std::vector<Case> cases{
      // identifier before configuration
      {"redis", nullptr, object{{"bad", 1}}, "Invalid data_store_id"},
      // configuration before credentials
      {"in-memory", "secret", object{{"bad", 1}}, "Invalid datastore configuration: bad."},
      // reserved keys (sorted, for any type) before credentials
      {"chroma/c", "not accepted", object{{"connection", {{"index_name", 1}, {"bucket_name", 2}}}},
       "config['connection'] cannot override reserved datastore constructor keys: bucket_name, index_name."},
      {"in-memory", nullptr, object{{"connection", {{"root_dir", "/"}}}},
       "config['connection'] cannot override reserved datastore constructor keys: root_dir."},
      // credentials
      {"in-memory", object{}, nullptr, "Credentials are not supported for data store 'in-memory'."},
      {"file-system//tmp", "x", nullptr, "Credentials are not supported for data store 'file-system'."},
  };
  for (const auto& c : cases) {
    TestFactory factory;
    auto e = expect_throw<DatastoreValueError>(
        [&] { factory.build(c.id, {.credentials = c.credentials, .config = c.config}); });
    EXPECT_TRUE(e.message().starts_with(c.message_start)) << e.message();
    // No constructor ran in any refused case.
    EXPECT_TRUE(factory.constructed_with.empty()) << c.id;
  }
}

TEST(BuildDataStoreTest, ConstructionErrorsPassUnchanged) {
  TestFactory factory;
  // The constructor is swapped for one that rejects unknown options, to show the factory lets its
  // TypeError through without wrapping it.
  factory.providers.at(DataStoreType::IN_MEMORY).datastore_class = [](object kwargs) {
    return TestDataStore::from_kwargs(std::move(kwargs));
  };
  auto e = expect_throw<tavlo_core::TypeError>(
      [&] { factory.build("in-memory", {.config = object{{"connection", {{"unknown", 1}}}}}); });
  EXPECT_STREQ(e.what(), "TestDataStore.__init__() got an unexpected keyword argument 'unknown'");

  // A back end missing from this build (one that comes with an install extra), after
  // every input check passed.
  auto real = data_store_providers();
  const std::vector<DataStoreType> built = built_data_store_types();
  // Checks only the first of these types missing from this build; if all of them are built,
  // nothing is checked.
  for (DataStoreType type : {DataStoreType::CHROMA, DataStoreType::ELASTICSEARCH, DataStoreType::MILVUS,
                             DataStoreType::OPENSEARCH, DataStoreType::REDIS, DataStoreType::OBJECT_STORAGE}) {
    if (std::find(built.begin(), built.end(), type) != built.end()) continue;
    EXPECT_THROW(real.at(type).datastore_class({}), tavlo_core::ImportError) << to_string(type);
    break;
  }
}

TEST(ProviderTableTest, EveryTypeHasItsNormalizerAndNameField) {
  const auto& table = data_store_providers();
  // Eight types, each with a constructor and a credential normalizer. A null credential always
  // normalizes to an empty object, and the name fields together equal the reserved keys.
  ASSERT_EQ(table.size(), 8u);
  std::set<std::string> name_fields;
  for (const auto& [type, provider] : table) {
    EXPECT_TRUE(provider.datastore_class && provider.credential_normalizer) << to_string(type);
    if (provider.name_field) name_fields.insert(*provider.name_field);
    EXPECT_TRUE(provider.credential_normalizer(nullptr).empty());
  }
  EXPECT_EQ(name_fields, (std::set<std::string>(RESERVED_CONSTRUCTOR_KEYS.begin(), RESERVED_CONSTRUCTOR_KEYS.end())));
  EXPECT_FALSE(table.at(DataStoreType::IN_MEMORY).name_field);
  // A Milvus credential string becomes a token option.
  EXPECT_EQ(table.at(DataStoreType::MILVUS).credential_normalizer("t"), (object{{"token", "t"}}));
}

TEST(ProviderTableTest, BuiltBackEndsGiveTheirRowsTheOthersRefuseNamingOnlyRealOptions) {
  // Every back end of this source tree that the build has switched on (the in-memory
  // one always in the test builds); the message lists them.
  const std::vector<DataStoreType> built = built_data_store_types();
  ASSERT_NE(std::find(built.begin(), built.end(), DataStoreType::IN_MEMORY), built.end());
  std::string built_text;
  for (DataStoreType type : built) {
    if (!built_text.empty()) built_text += ", ";
    built_text += "'" + std::string(to_string(type)) + "'";
  }
  const auto& table = data_store_providers();
  // The in-memory row is the back end's own (in_memory/provider.cpp).
  auto store = table.at(DataStoreType::IN_MEMORY).datastore_class({{"indexed", true}});
  EXPECT_EQ(store->data_store_class().name(), "InMemoryDataStore");
  EXPECT_THROW(table.at(DataStoreType::IN_MEMORY).credential_normalizer("secret"), DatastoreValueError);

  // Types without a back end in this build: the message lists the built types and
  // names no build option, since none exists for them.
  auto message_of = [](const DataStoreProvider& provider) {
    try {
      provider.datastore_class({});
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // A type missing from the build names itself and the built types, but names no build option.
  for (const auto& [type, provider] : table) {
    if (std::find(built.begin(), built.end(), type) != built.end()) continue;
    const std::string message = message_of(provider);
    EXPECT_NE(message.find("Data store type '" + std::string(to_string(type)) +
                           "' is not part of this build (built types: " + built_text + ")"),
              std::string::npos)
        << message;
    EXPECT_EQ(message.find("TAVLO_WITH_"), std::string::npos) << message;
  }
  // Redis, when missing, throws ImportError in particular.
  if (std::find(built.begin(), built.end(), DataStoreType::REDIS) == built.end()) {
    EXPECT_THROW(table.at(DataStoreType::REDIS).datastore_class({}), tavlo_core::ImportError);
  }

  // A back end switched off in a build: the message names its option.
  EXPECT_EQ(message_of(detail::unavailable_provider(DataStoreType::REDIS, "TAVLO_WITH_REDIS")),
            "Missing optional packages: redis. Install them with the 'redis' extra (build with TAVLO_WITH_REDIS=ON).");
  // In-memory switched off throws DatastoreNotImplementedError and says the option is OFF.
  auto off = detail::unavailable_provider(DataStoreType::IN_MEMORY, "TAVLO_WITH_IN_MEMORY");
  EXPECT_THROW(off.datastore_class({}), DatastoreNotImplementedError);
  EXPECT_EQ(message_of(off),
            "Data store type 'in-memory' is not part of this build (TAVLO_WITH_IN_MEMORY=OFF; built types: " +
                built_text + "). Use a datastore that supports it.");
  // An unavailable provider keeps its type's name field: none for in-memory, index_name for Redis.
  EXPECT_EQ(off.name_field, std::nullopt);
  EXPECT_EQ(detail::unavailable_provider(DataStoreType::REDIS).name_field, "index_name");
}

}  // namespace
}  // namespace tavlo_datastore::data_store
