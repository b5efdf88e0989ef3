/*
 * Tests how DataStoreConfig and its nested records (fulltext, vector, hybrid, encryption, file and
 * the embedding-invoker reference) are built from JSON maps, from designated-initializer Fields
 * and through setters, and how they refuse bad input. Every refusal is read through failures(),
 * which turns a thrown ValidationError into ordered (location, message) pairs so a test can
 * compare the whole report at once. locations() narrows that report to the dotted locations raised
 * by from_json. The tests expect the credential rule and its message to match across JSON, Fields
 * and setters, and expect a refused setter to leave the stored value as it was.
 */
#include "tavlo_datastore/data_store/config.hpp"

#include <gtest/gtest.h>

#include "support/recording_capabilities.hpp"
#include "tavlo_core/json.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::data_store {
namespace {

using boost::json::object;
using boost::json::value;

// The (location, message) pairs of a validation failure.
std::vector<std::pair<std::string, std::string>> failures(const std::function<void()>& fn) {
  // If fn returns normally, control falls past the catch to ADD_FAILURE, which records a non-fatal
  // failure and returns an empty list, so the caller's comparison fails too instead of the test
  // stopping; exceptions of any other type propagate out.
  try {
    fn();
  } catch (const tavlo_core::ValidationError& e) {
    std::vector<std::pair<std::string, std::string>> out;
    // Issues keep the order the error reports them in, and tests compare against ordered vectors,
    // e.g. {"connection", "capabilities.0", "extra"}.
    for (const auto& issue : e.errors()) out.emplace_back(issue.loc, issue.msg);
    return out;
  }
  ADD_FAILURE() << "expected a validation error";
  return {};
}

std::vector<std::string> locations(const value& input) {
  std::vector<std::string> out;
  // The parsed config is thrown away; only the locations of the thrown report are kept.
  for (auto& [loc, msg] : failures([&] { DataStoreConfig::from_json(input); })) out.push_back(loc);
  return out;
}

TEST(DataStoreConfigTest, EmptyMapGivesDefaults) {
  // An empty map is a valid input: each section falls back to its default.
  auto config = DataStoreConfig::from_json(object{});
  EXPECT_TRUE(config.connection().empty());
  EXPECT_FALSE(config.capabilities().has_value());
  EXPECT_TRUE(config.fulltext().extra().empty());
  // fulltext() yields a record even when the input has no "fulltext" key, while the other sections
  // stay unset unless the input names them.
  EXPECT_FALSE(config.vector() || config.hybrid() || config.encryption() || config.file());
}

TEST(DataStoreConfigTest, NestedMapsBecomeRecordsAndExtraFieldsFollowEachPolicy) {
  value input = tavlo_core::parse_json(R"({
    "connection": {"host": "localhost", "port": 9200},
    "capabilities": ["fulltext", "Vector", "hybrid"],
    "fulltext": {"query_field": "text"},
    "vector": {"em_invoker_config": {"model_id": "openai/x", "credentials": "k", "config": {"a": 1}},
               "dimension": 3},
    "hybrid": {"config": [{"search_type": "vector"}, {"search_type": "fulltext", "field": "t"}], "top": 2},
    "file": {"prefix": "p"}
  })");
  // Declared keys are bound to typed fields; any undeclared key inside fulltext, vector, hybrid or
  // file goes to that section's extra() instead of being refused.
  auto config = DataStoreConfig::from_json(input);
  EXPECT_EQ(config.connection(), (object{{"host", "localhost"}, {"port", 9200}}));
  ASSERT_TRUE(config.capabilities());
  ASSERT_EQ(config.capabilities()->size(), 3u);
  EXPECT_EQ(std::get<std::string>(config.capabilities()->at(1)), "Vector");  // names are checked by the factory
  EXPECT_EQ(config.fulltext().extra(), (object{{"query_field", "text"}}));
  ASSERT_TRUE(config.vector());
  // A JSON map cannot carry an invoker object, so em_invoker stays null and only the reference
  // filled from "em_invoker_config" is set.
  EXPECT_EQ(config.vector()->em_invoker(), nullptr);
  ASSERT_TRUE(config.vector()->em_invoker_config());
  EXPECT_EQ(config.vector()->em_invoker_config()->model_id(), "openai/x");
  EXPECT_EQ(config.vector()->em_invoker_config()->credentials(), value("k"));
  EXPECT_EQ(config.vector()->em_invoker_config()->config(), (object{{"a", 1}}));
  // "dimension" is not a declared VectorConfig key, so it is kept in extra() as given.
  EXPECT_EQ(config.vector()->extra(), (object{{"dimension", 3}}));
  ASSERT_TRUE(config.hybrid());
  ASSERT_EQ(config.hybrid()->config().size(), 2u);
  // Map entries stay maps, even when they would not make a valid SearchConfig.
  EXPECT_EQ(std::get<object>(config.hybrid()->config()[0]), (object{{"search_type", "vector"}}));
  // "top" likewise ends up in hybrid's extra(), while "config" keeps both list entries.
  EXPECT_EQ(config.hybrid()->extra(), (object{{"top", 2}}));
  EXPECT_EQ(config.file()->extra(), (object{{"prefix", "p"}}));

  // Encryption drops undeclared keys (and cannot come from JSON: no encryptor object).
  auto encryption = EncryptionConfig({.encryptor = std::make_shared<tavlo_test::FakeEncryptor>(), .fields = {{}}});
  EXPECT_TRUE(encryption.fields().empty());
}

TEST(DataStoreConfigTest, CredentialLikeConnectionKeysAreRefusedAtTheRoot) {
  struct Case {
    object connection;
    std::string names;
  };
  // Expected names are the offending keys lowercased, deduplicated, sorted and joined by ", ":
  // {"Token", "TOKEN", "api_key"} gives "api_key, token". Values do not matter, so null and ""
  // still count.
  std::vector<Case> cases{
      {{{"API_KEY", "x"}, {"host", "h"}}, "api_key"},
      {{{"Token", 1}, {"TOKEN", 2}, {"api_key", 3}}, "api_key, token"},
      {{{"headers", nullptr}, {"Authorization", "b"}, {"secret", ""}, {"username", "u"}},
       "authorization, headers, secret, username"},
  };
  for (const auto& c : cases) {
    std::string expected =
        "Value error, Credential-like keys are not allowed in config['connection']; use the top-level credentials "
        "parameter instead: " +
        c.names + ".";
    auto found = failures([&] { DataStoreConfig::from_json(object{{"connection", c.connection}}); });
    // The refusal is a single issue at the root location "", not under "connection".
    EXPECT_EQ(found, (std::vector<std::pair<std::string, std::string>>{{"", expected}}));
    // The record form applies the same rule.
    EXPECT_EQ(failures([&] { DataStoreConfig({.connection = c.connection}); }), found);
  }
  // "tokens" and "user" pass, so only whole key names match, not prefixes or near matches.
  EXPECT_NO_THROW(DataStoreConfig::from_json(object{{"connection", {{"tokens", 1}, {"user", "x"}}}}));
}

TEST(DataStoreConfigTest, FieldFailuresAreReportedWithTheirLocations) {
  struct Case {
    std::string input;
    std::vector<std::string> locations;
  };
  // Unknown top-level keys ("vectors", "extra") are refused rather than collected, and so are
  // unknown keys inside em_invoker_config. A null section, a non-map section, a missing required
  // key and a bad list entry are each reported at their own path. A document that is not a map
  // fails at "". From JSON, encryption always reports its encryptor as missing.
  std::vector<Case> cases{
      {R"({"vectors": {}})", {"vectors"}},
      {R"({"fulltext": null})", {"fulltext"}},
      {R"({"connection": [], "capabilities": [1, "x"], "extra": 1})", {"connection", "capabilities.0", "extra"}},
      {R"({"vector": {"em_invoker_config": {"model_id": "m", "other": 1}}})", {"vector.em_invoker_config.other"}},
      {R"({"vector": {"em_invoker_config": {}}})", {"vector.em_invoker_config.model_id"}},
      {R"({"vector": {"em_invoker": "not an object"}})", {"vector.em_invoker"}},
      {R"({"vector": 3})", {"vector"}},
      {R"({"hybrid": {}})", {"hybrid.config"}},
      {R"({"hybrid": {"config": [{}, 3]}})", {"hybrid.config.1"}},
      {R"({"encryption": {"fields": ["content"], "unknown": 1}})", {"encryption.encryptor"}},
      {R"({"encryption": {"encryptor": null, "fields": "content"}})", {"encryption.encryptor", "encryption.fields"}},
      {R"([1, 2])", {""}},
      // The credential rule runs only when every field passed.
      {R"({"connection": {"token": 1}, "vectors": 1})", {"vectors"}},
  };
  // The input text is streamed with a failure so the failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(locations(tavlo_core::parse_json(c.input)), c.locations) << c.input;
}

TEST(VectorConfigTest, AtMostOneInvokerSource) {
  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  // Giving both an invoker object and an invoker reference is refused as one root-level issue.
  auto both = failures([&] {
    VectorConfig({.em_invoker = invoker, .em_invoker_config = EMInvokerConfig({.model_id = "m"})});
  });
  EXPECT_EQ(both, (std::vector<std::pair<std::string, std::string>>{
                      {"", "Value error, Provide either config['vector']['em_invoker'] or "
                           "config['vector']['em_invoker_config'], not both."}}));
  EXPECT_NO_THROW(VectorConfig({.em_invoker = invoker}));
  // Neither source is also accepted: a VectorConfig may be built with no invoker at all.
  EXPECT_NO_THROW(VectorConfig(VectorConfig::Fields{}));
  // model_id is required, and credentials refuses an integer; the setter test below shows a
  // string, a map or null is accepted.
  EXPECT_EQ(failures([&] { EMInvokerConfig(EMInvokerConfig::Fields{}); }).at(0).first, "model_id");
  EXPECT_EQ(failures([&] { EMInvokerConfig({.model_id = "m", .credentials = 3}); }).at(0).first, "credentials");
}

TEST(RecordFormsTest, RequiredFieldsAndSetters) {
  // Each required field is reported at its own name: HybridConfig needs config, and
  // EncryptionConfig needs both encryptor and fields.
  EXPECT_EQ(failures([&] { HybridConfig(HybridConfig::Fields{}); }).at(0).first, "config");
  EXPECT_EQ(failures([&] { EncryptionConfig({.fields = std::vector<std::string>{"content"}}); }).at(0).first,
            "encryptor");
  EXPECT_EQ(failures([&] { EncryptionConfig({.encryptor = std::make_shared<tavlo_test::FakeEncryptor>()}); })
                .at(0)
                .first,
            "fields");

  // A default-constructed config can be filled afterwards through setters.
  DataStoreConfig config;
  config.set_connection({{"host", "h"}});
  EXPECT_EQ(config.connection().size(), 1u);
  // CapabilityRequest holds either a CapabilityType or a string, and each element keeps the
  // alternative it was given, so element 0 reads back as the enum.
  config.set_capabilities(std::vector<CapabilityRequest>{CapabilityType::VECTOR, "fulltext"});
  EXPECT_EQ(std::get<CapabilityType>(config.capabilities()->at(0)), CapabilityType::VECTOR);
}

// A setter refuses what construction refuses, with the same error, and leaves the
// record as it was: a credential cannot reach `connection` through an assignment.
TEST(RecordFormsTest, SettersCheckAsConstructionDoes) {
  using Failures = std::vector<std::pair<std::string, std::string>>;
  DataStoreConfig config({.connection = {{"host", "h"}}});
  // The setter gives the same root-level credential message as construction, here for a single key
  // "Password" lowercased to "password".
  EXPECT_EQ(failures([&] { config.set_connection({{"Password", "x"}, {"host", "h"}}); }),
            (Failures{{"", "Value error, Credential-like keys are not allowed in config['connection']; use the "
                           "top-level credentials parameter instead: password."}}));
  // After the refusal, connection still holds the earlier value.
  EXPECT_EQ(config.connection(), (object{{"host", "h"}}));

  EMInvokerConfig reference({.model_id = "m", .credentials = "key"});
  // A refused credentials value is reported at "credentials" and leaves "key" in place.
  EXPECT_EQ(failures([&] { reference.set_credentials(3); }),
            (Failures{{"credentials", "Input should be a valid string or a valid dictionary"}}));
  EXPECT_EQ(reference.credentials(), value("key"));
  // A map and then null are both accepted as credentials, so neither call throws.
  reference.set_credentials(object{{"k", "v"}});
  reference.set_credentials(nullptr);

  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  VectorConfig from_object({.em_invoker = invoker});
  // With em_invoker set, adding em_invoker_config breaks the one-source rule: one issue is raised
  // and the reference stays unset.
  EXPECT_EQ(failures([&] { from_object.set_em_invoker_config(EMInvokerConfig({.model_id = "m"})); }).size(), 1u);
  EXPECT_FALSE(from_object.em_invoker_config());
  VectorConfig from_reference({.em_invoker_config = EMInvokerConfig({.model_id = "m"})});
  // The same holds the other way: the invoker is refused while a reference is set.
  EXPECT_EQ(failures([&] { from_reference.set_em_invoker(invoker); }).size(), 1u);
  EXPECT_FALSE(from_reference.em_invoker());
  // Switching sources: clear one, then set the other.
  from_reference.set_em_invoker_config(std::nullopt);
  from_reference.set_em_invoker(invoker);
  EXPECT_EQ(from_reference.em_invoker(), invoker);

  auto encryptor = std::make_shared<tavlo_test::FakeEncryptor>();
  EncryptionConfig encryption({.encryptor = encryptor, .fields = std::vector<std::string>{"content"}});
  // A null encryptor is refused, and the earlier encryptor is kept.
  EXPECT_EQ(failures([&] { encryption.set_encryptor(nullptr); }),
            (Failures{{"encryptor", "Input should be an instance of BaseEncryptor"}}));
  EXPECT_EQ(encryption.encryptor(), encryptor);
}

}  // namespace
}  // namespace tavlo_datastore::data_store
