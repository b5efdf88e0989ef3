/*
 * Tests each data store type's credential normaliser, as held in the provider table, against null
 * credentials, accepted forms and refused forms. normalizers() builds a fresh list of (type text,
 * normaliser) pairs on each call. Each test runs a case only against the entry whose type text
 * equals the case's type. Accepted forms must equal the options object the normaliser returns.
 * Refused forms must throw DatastoreValueError carrying the exact text refusal() builds for that
 * type, with no cause and no debug info.
 */
#include "tavlo_datastore/data_store/factory/credentials.hpp"

#include <gtest/gtest.h>

#include "tavlo_datastore/data_store/factory/providers.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::data_store {
namespace {

using boost::json::object;
using boost::json::value;

struct Normalizer {
  std::string type;
  CredentialNormalizer fn;
};

// Each type's normaliser as the factory's table holds it (the in-memory one comes
// from the back end's provider.cpp, the others from the factory).
std::vector<Normalizer> normalizers() {
  std::vector<Normalizer> out;
  for (const char* type : {"in-memory", "file-system", "chroma", "elasticsearch", "opensearch", "milvus", "redis",
                           "object-storage"}) {
    // The text is parsed into DataStoreType and used as the table key, so the loop depends on each
    // of the eight texts parsing and having a provider entry.
    auto data_store_type = internal::parse_enum<DataStoreType>(type);
    out.push_back({type, data_store_providers().at(data_store_type).credential_normalizer});
  }
  return out;
}

// Returns the whole message a refused form must carry. The two types that take no credentials
// share a message of another form. Any type not matched above falls to the last return, so that
// text only fits object-storage.
std::string refusal(const std::string& type) {
  if (type == "in-memory" || type == "file-system") {
    return "Credentials are not supported for data store '" + type + "'. Use a datastore or option that supports it.";
  }
  if (type == "chroma") {
    return "Unsupported credentials for data store 'chroma'. Expected dict with key 'headers'. Provide credentials "
           "in the expected format and retry.";
  }
  if (type == "elasticsearch" || type == "opensearch") {
    return "Unsupported credentials for data store '" + type +
           "'. Expected str or dict with keys: api_key, cloud_id, password, username. Provide credentials in the "
           "expected format and retry.";
  }
  if (type == "milvus") {
    return "Unsupported credentials for data store 'milvus'. Expected str or dict with key 'token'. Provide "
           "credentials in the expected format and retry.";
  }
  if (type == "redis") {
    return "Unsupported credentials for data store 'redis'. Expected str or dict with key 'url'. Provide credentials "
           "in the expected format and retry.";
  }
  return "Unsupported credentials for data store 'object-storage'. Expected dict with keys: access_key, secret_key. "
         "Provide credentials in the expected format and retry.";
}

TEST(CredentialsTest, NoneGivesNoOptionsForEveryType) {
  // Null credentials give an empty options object for every type, even in-memory and file-system,
  // which refuse any other value.
  for (const auto& n : normalizers()) EXPECT_TRUE(n.fn(nullptr).empty()) << n.type;
}

TEST(CredentialsTest, AcceptedForms) {
  struct Case {
    std::string type;
    value credentials;
    object expected;
  };
  // A bare string is wrapped under the type's one key (api_key, token or url), even when it is
  // empty. A map passes through unchanged, keeping null values and non-string values such as token
  // 5.
  std::vector<Case> cases{
      {"elasticsearch", "secret", {{"api_key", "secret"}}},
      {"opensearch", "secret", {{"api_key", "secret"}}},
      {"milvus", "", {{"token", ""}}},
      {"redis", "", {{"url", ""}}},
      {"redis", "redis://h:1", {{"url", "redis://h:1"}}},
      {"elasticsearch", object{{"username", "u"}}, {{"username", "u"}}},
      {"opensearch", object{{"username", "u"}, {"password", nullptr}}, {{"username", "u"}, {"password", nullptr}}},
      {"chroma", object{{"headers", object{{"X", "y"}}}}, {{"headers", object{{"X", "y"}}}}},
      {"milvus", object{{"token", 5}}, {{"token", 5}}},
      {"redis", object{{"url", nullptr}}, {{"url", nullptr}}},
      {"object-storage", object{{"access_key", "a"}, {"secret_key", "s"}}, {{"access_key", "a"}, {"secret_key", "s"}}},
  };
  // Each case is checked only against its own type's normaliser; a case whose type matched no
  // entry would check nothing.
  for (const auto& c : cases) {
    for (const auto& n : normalizers()) {
      if (n.type == c.type) {
        EXPECT_EQ(n.fn(c.credentials), c.expected) << c.type << " " << c.credentials;
      }
    }
  }
}

TEST(CredentialsTest, RefusedFormsCarryTheTypesMessage) {
  struct Case {
    std::string type;
    value credentials;
  };
  // Refusals cover a JSON kind the type does not take, an empty map, an unknown key beside a valid
  // one, a missing required key and an extra key.
  std::vector<Case> cases{
      {"in-memory", ""},
      {"in-memory", object{}},
      {"file-system", "x"},
      {"file-system", object{{"root", "x"}}},
      {"chroma", "x"},
      {"chroma", object{{"headers", 1}, {"tenant", 2}}},
      {"elasticsearch", object{}},
      {"elasticsearch", object{{"api_key", "k"}, {"url", "u"}}},
      {"opensearch", boost::json::array{"k"}},
      {"milvus", 42},
      {"milvus", object{{"uri", "x"}}},
      {"redis", true},
      {"redis", object{}},
      {"object-storage", "x"},
      {"object-storage", object{{"access_key", "a"}}},
      {"object-storage", object{{"access_key", "a"}, {"secret_key", "s"}, {"region", "r"}}},
      {"chroma", 1.5},
  };
  for (const auto& c : cases) {
    for (const auto& n : normalizers()) {
      if (n.type != c.type) continue;
      // Only DatastoreValueError is caught. A normaliser that returns is recorded by ADD_FAILURE,
      // and one that throws another type fails the test through the exception.
      try {
        n.fn(c.credentials);
        ADD_FAILURE() << c.type << " accepted " << c.credentials;
      } catch (const DatastoreValueError& e) {
        EXPECT_EQ(e.message(), refusal(c.type)) << c.credentials;
        EXPECT_EQ(e.cause(), nullptr);
        EXPECT_TRUE(e.debug_info().empty());
      }
    }
  }
}

}  // namespace
}  // namespace tavlo_datastore::data_store
