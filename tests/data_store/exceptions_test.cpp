/*
 * Tests the two capability errors, NotSupportedException and NotRegisteredException: their
 * message, code and debug information built from a capability and a DataStoreClass, their place
 * among exception types, and their JSON round trip through to_json and rebuild_capability_error.
 * DataStoreClass names a C++ class through of<T>() and is found again by find(qualified_name). The
 * two empty classes exist only so that each has a name. The remaining tests pin DataStoreType and
 * CapabilityType texts, their order and lookup, and the tables and key lists from constants.
 */
#include "tavlo_datastore/data_store/exceptions.hpp"

#include <gtest/gtest.h>

#include "tavlo_datastore/data_store/constants.hpp"

namespace tavlo_datastore::data_store {
namespace {

class InMemoryDataStore {};  // stands for a store class by name only
class OtherDataStore {};

TEST(CapabilityErrorsTest, MessagesAndDebugInformationAreBuiltFromCapabilityAndClass) {
  // The CapabilityType enum is shown in the message as its lowercase text, 'graph'.
  NotSupportedException not_supported(CapabilityType::GRAPH, DataStoreClass::of<InMemoryDataStore>());
  EXPECT_EQ(not_supported.message(), "Capability 'graph' is not supported by this datastore (InMemoryDataStore).");
  EXPECT_STREQ(not_supported.what(), not_supported.message().c_str());
  // what() returns the same text as message().
  EXPECT_EQ(not_supported.code(), "TAVLO-DS-CAPABILITY-NOT-SUPPORTED");
  EXPECT_EQ(not_supported.capability(), "graph");
  EXPECT_EQ(not_supported.store_class_name(), "InMemoryDataStore");
  EXPECT_EQ(not_supported.class_obj(), DataStoreClass::of<InMemoryDataStore>());
  // The built debug information holds the error's own class name, the capability text and the
  // store's unqualified class name.
  EXPECT_EQ(not_supported.debug_info(), (boost::json::object{{"class_name", "NotSupportedException"},
                                                            {"capability", "graph"},
                                                            {"datastore_class", "InMemoryDataStore"}}));

  // The capability may also be given as a plain string.
  NotRegisteredException not_registered("vector", DataStoreClass::of<InMemoryDataStore>());
  EXPECT_EQ(not_registered.message(),
            "Capability 'vector' is supported in InMemoryDataStore data store but not registered in this instance "
            "yet.");
  EXPECT_EQ(not_registered.code(), "TAVLO-DS-CAPABILITY-NOT-REGISTERED");
  EXPECT_EQ(not_registered.debug_info().at("class_name"), "NotRegisteredException");
  EXPECT_EQ(NotRegisteredException::DEFAULT_MESSAGE,
            "Capability is not registered in this datastore instance. Register it before use.");
  EXPECT_EQ(NotSupportedException::DEFAULT_MESSAGE,
            "Capability is not supported by this datastore. Use a datastore that supports it.");
}

TEST(CapabilityErrorsTest, GivenMessageAndDebugInformationAreKeptUnchanged) {
  boost::json::object info{{"stage", "lookup"}};
  // A given message and debug information replace the built ones unchanged, and the capability
  // text is kept even though it names no CapabilityType.
  NotSupportedException e("anything at all", DataStoreClass::of<OtherDataStore>(), "custom text", info);
  EXPECT_EQ(e.message(), "custom text");
  EXPECT_EQ(e.debug_info(), info);
  EXPECT_EQ(e.capability(), "anything at all");
}

TEST(CapabilityErrorsTest, CaughtAsLibraryErrorAndStdExceptionButNoGenericKind) {
  auto raise = [] { throw NotRegisteredException(CapabilityType::FULLTEXT, DataStoreClass::of<OtherDataStore>()); };
  EXPECT_THROW(raise(), BaseDatastoreError);
  EXPECT_THROW(raise(), std::exception);
  // runtime_error and logic_error are caught before std::exception, so the test passes only if the
  // error derives from neither. as_base_error then finds the library base inside a plain
  // std::exception.
  try {
    raise();
  } catch (const std::runtime_error&) {
    FAIL() << "must not be a runtime error";
  } catch (const std::logic_error&) {
    FAIL() << "must not be a logic error";
  } catch (const std::exception& e) {
    ASSERT_NE(tavlo_core::as_base_error(e), nullptr);
    EXPECT_EQ(tavlo_core::as_base_error(e)->class_name(), "NotRegisteredException");
  }
}

TEST(CapabilityErrorsTest, JsonFormRebuildsTheSameError) {
  struct Case {
    std::exception_ptr original;
  };
  // Covers a built message, a given message, and given debug information with no message.
  std::vector<std::exception_ptr> originals{
      std::make_exception_ptr(NotSupportedException(CapabilityType::HYBRID, DataStoreClass::of<InMemoryDataStore>())),
      std::make_exception_ptr(NotRegisteredException("vector", DataStoreClass::of<OtherDataStore>(), "given text")),
      std::make_exception_ptr(NotSupportedException("file", DataStoreClass::of<OtherDataStore>(), std::nullopt,
                                                    boost::json::object{{"stage", "x"}})),
  };
  for (const auto& original : originals) {
    boost::json::object form;
    const BaseDatastoreError* before = nullptr;
    std::string capability;
    // Starts from a placeholder value that each catch branch overwrites.
    DataStoreClass class_obj = DataStoreClass::of<InMemoryDataStore>();
    try {
      std::rethrow_exception(original);
    } catch (const NotSupportedException& e) {
      form = e.to_json();
      before = &e;
      capability = e.capability();
      class_obj = e.class_obj();
    } catch (const NotRegisteredException& e) {
      form = e.to_json();
      before = &e;
      capability = e.capability();
      class_obj = e.class_obj();
    }
    ASSERT_NE(before, nullptr);
    // The form survives a trip through text.
    boost::json::object parsed = boost::json::parse(boost::json::serialize(form)).as_object();
    try {
      // rebuild_capability_error returns an exception_ptr; rethrowing it lets the rebuilt error be
      // inspected as BaseDatastoreError.
      std::rethrow_exception(rebuild_capability_error(parsed));
    } catch (const BaseDatastoreError& after) {
      EXPECT_EQ(after.class_name(), before->class_name());
      EXPECT_EQ(after.code(), before->code());
      EXPECT_EQ(after.message(), before->message());
      EXPECT_EQ(after.debug_info(), before->debug_info());
      if (const auto* e = dynamic_cast<const NotSupportedException*>(&after)) {
        EXPECT_EQ(e->capability(), capability);
        EXPECT_EQ(e->class_obj(), class_obj);
      } else if (const auto* r = dynamic_cast<const NotRegisteredException*>(&after)) {
        EXPECT_EQ(r->capability(), capability);
        EXPECT_EQ(r->class_obj(), class_obj);
        EXPECT_EQ(r->store_class_name(), class_obj.name());
      } else {
        FAIL() << "rebuilt error has another class";
      }
    }
  }
}

TEST(CapabilityErrorsTest, RebuildRefusesUnknownClasses) {
  boost::json::object form =
      NotSupportedException(CapabilityType::GRAPH, DataStoreClass::of<InMemoryDataStore>()).to_json();
  boost::json::object unknown_store = form;
  // "class_obj" holds a qualified class name, and a name that find cannot resolve is refused as
  // DatastoreValueError.
  unknown_store["class_obj"] = "nowhere::Store";
  EXPECT_THROW(rebuild_capability_error(unknown_store), DatastoreValueError);
  boost::json::object unknown_error = form;
  // An "error_class" other than the two capability errors is refused the same way.
  unknown_error["error_class"] = "KeyError";
  EXPECT_THROW(rebuild_capability_error(unknown_error), DatastoreValueError);
  // A class rebuilds only its own form.
  EXPECT_THROW(NotRegisteredException::from_json(form), DatastoreValueError);
  EXPECT_EQ(NotSupportedException::from_json(form).message(),
            "Capability 'graph' is not supported by this datastore (InMemoryDataStore).");
}

TEST(DataStoreClassTest, NamesWithoutNamespacesAndFindsDescribedClasses) {
  auto c = DataStoreClass::of<InMemoryDataStore>();
  EXPECT_EQ(c.name(), "InMemoryDataStore");
  // Only that the qualified name contains the short name is checked, not its exact form.
  EXPECT_NE(c.qualified_name().find("InMemoryDataStore"), std::string::npos);
  // find resolves a qualified name to an equal DataStoreClass; an unknown name gives nullopt.
  auto found = DataStoreClass::find(c.qualified_name());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, c);
  EXPECT_FALSE(DataStoreClass::find("no::Such").has_value());
}

TEST(DataStoreTypeTest, ValuesOrderAndLookup) {
  std::vector<std::string> values;
  for (auto type : internal::enum_members<DataStoreType>()) values.emplace_back(to_string(type));
  // Members come in this order, which is alphabetical by text; multi-word names use hyphens.
  EXPECT_EQ(values, (std::vector<std::string>{"chroma", "elasticsearch", "file-system", "in-memory", "milvus",
                                              "object-storage", "opensearch", "redis"}));
  EXPECT_EQ(internal::parse_enum<DataStoreType>("redis"), DataStoreType::REDIS);
  EXPECT_TRUE(DataStoreType::REDIS == "redis");
  // Parsing is exact: a different case, leading whitespace or the empty string each throw
  // ValueError.
  for (const char* bad : {"Redis", " redis", "REDIS", ""}) {
    EXPECT_THROW(internal::parse_enum<DataStoreType>(bad), tavlo_core::ValueError) << bad;
  }
}

TEST(DataStoreTypeTest, DefaultCapabilitiesPerType) {
  // All eight types default to a single capability: file for file-system and object-storage,
  // fulltext for every other type.
  ASSERT_EQ(DEFAULT_CAPABILITIES_BY_TYPE.size(), 8u);
  for (const auto& [type, capabilities] : DEFAULT_CAPABILITIES_BY_TYPE) {
    bool file_type = type == DataStoreType::FILE_SYSTEM || type == DataStoreType::OBJECT_STORAGE;
    EXPECT_EQ(capabilities, std::vector<CapabilityType>{file_type ? CapabilityType::FILE : CapabilityType::FULLTEXT})
        << to_string(type);
  }
  EXPECT_EQ(DEFAULT_CAPABILITY, std::vector<CapabilityType>{CapabilityType::FULLTEXT});
  // Both key lists iterate in sorted order.
  EXPECT_EQ(std::vector<std::string>(ELASTIC_CREDENTIAL_KEYS.begin(), ELASTIC_CREDENTIAL_KEYS.end()),
            (std::vector<std::string>{"api_key", "cloud_id", "password", "username"}));
  EXPECT_EQ(std::vector<std::string>(RESERVED_CONSTRUCTOR_KEYS.begin(), RESERVED_CONSTRUCTOR_KEYS.end()),
            (std::vector<std::string>{"bucket_name", "collection_name", "index_name", "root_dir"}));
}

TEST(CapabilityTypeTest, MembersEqualTheirTexts) {
  // Comparison with text is case-sensitive, matching parse_enum.
  EXPECT_TRUE(CapabilityType::VECTOR == "vector");
  EXPECT_FALSE(CapabilityType::VECTOR == "Vector");
  EXPECT_EQ(internal::parse_enum<CapabilityType>("file"), CapabilityType::FILE);
  EXPECT_THROW(internal::parse_enum<CapabilityType>("FILE"), tavlo_core::ValueError);
}

}  // namespace
}  // namespace tavlo_datastore::data_store
