#pragma once
// What the tests against the real Elasticsearch and OpenSearch nodes share: a node's
// URL (the tests skip when its variable is unset), fresh index names, an
// administrative client for setting up, refreshing, reading and removing indexes, a
// guard that removes an index, the articles fixture, and the check that an update
// giving new content under any of its keys stores it encrypted and re-embedded.

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/fake_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/capabilities/data_store_capability.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/encryptor/aes_gcm_encryptor.hpp"
#include "tavlo_datastore/net/elastic_client_internal.hpp"

namespace tavlo_elastic_test {

namespace json = boost::json;
using tavlo_core::Chunk;

inline std::optional<std::string> server_url(const char* variable) {
  const char* url = std::getenv(variable);
  if (!url || !*url) return std::nullopt;
  return std::string(url);
}

// A name no other test (or run) uses.
inline std::string fresh_index(const std::string& prefix) {
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         tavlo_core::new_uuid().substr(0, 8);
}

// A client of `engine` ("elasticsearch" or "opensearch") on `url`.
inline std::shared_ptr<tavlo_datastore::net::ElasticClient> admin_client(const std::string& url,
                                                                         const std::string& engine) {
  tavlo_datastore::net::ElasticClientOptions options;
  options.engine = engine;
  options.hosts = {url};
  return std::make_shared<tavlo_datastore::net::ElasticClient>(std::move(options));
}

// Removes the index; a missing one is fine.
inline void delete_index(const std::shared_ptr<tavlo_datastore::net::ElasticClient>& client,
                         const std::string& index) {
  try {
    tavlo_core::syncify(client->delete_index(index));
  } catch (const std::exception&) {
  }
}

// Deletes the index when the scope ends, also when an assertion ended the test early.
class IndexGuard {
 public:
  IndexGuard(std::shared_ptr<tavlo_datastore::net::ElasticClient> client, std::string index)
      : client_(std::move(client)), index_(std::move(index)) {}
  ~IndexGuard() { delete_index(client_, index_); }
  IndexGuard(const IndexGuard&) = delete;
  IndexGuard& operator=(const IndexGuard&) = delete;

 private:
  std::shared_ptr<tavlo_datastore::net::ElasticClient> client_;
  std::string index_;
};

inline std::vector<std::string> ids(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.id);
  return out;
}

inline std::vector<Chunk> articles() {
  return {{.id = "a1", .content = "solar panels convert sunlight", .metadata = {{"topic", "energy"}, {"year", 2021}}},
          {.id = "a2", .content = "wind turbines convert wind", .metadata = {{"topic", "energy"}, {"year", 2019}}},
          {.id = "a3", .content = "the solar system has planets", .metadata = {{"topic", "space"}, {"year", 2020}}},
          {.id = "a4", .content = "black holes bend light", .metadata = {{"topic", "space"}, {"year", 2023}}}};
}

// The stored source of document `id` (refreshes the index first).
inline json::object stored_source(const std::shared_ptr<tavlo_datastore::net::ElasticClient>& client,
                                  const std::string& index, const std::string& id) {
  tavlo_core::syncify(client->refresh(index));
  json::object body{{"query", {{"ids", {{"values", json::array{json::value(id)}}}}}}};
  const json::value response = tavlo_core::syncify(client->search(index, body));
  return response.at("hits").at("hits").at(0).at("_source").as_object();
}

// The key every encrypted-content test encrypts with.
inline std::vector<std::uint8_t> content_key() { return std::vector<std::uint8_t>(32, 7); }

// The new content of document `id` as stored: under `text_field` the ciphertext of
// `plaintext` (never the plaintext itself), under each of `vector_fields` the
// embedding of the plaintext, and nothing under `absent_fields`.
inline void expect_encrypted_and_embedded(const json::object& source, const std::string& text_field,
                                          const std::string& plaintext, const std::vector<std::string>& vector_fields,
                                          const std::vector<std::string>& absent_fields = {}) {
  const json::value* text = source.if_contains(text_field);
  ASSERT_TRUE(text && text->is_string()) << json::serialize(source);
  if (text->get_string() == plaintext) {
    ADD_FAILURE() << text_field << " stored in plaintext";
  } else {
    tavlo_datastore::encryptor::AESGCMEncryptor encryptor(content_key());
    EXPECT_EQ(encryptor.decrypt(text->get_string()), plaintext);
  }
  const tavlo_inference::Vector expected = tavlo_test::FakeEMInvoker::embed(plaintext);
  for (const std::string& field : vector_fields) {
    const json::value* stored = source.if_contains(field);
    ASSERT_TRUE(stored && stored->is_array()) << field << ": " << json::serialize(source);
    std::vector<double> got;
    for (const json::value& x : stored->get_array()) got.push_back(x.to_number<double>());
    EXPECT_EQ(got, std::vector<double>(expected.begin(), expected.end())) << field << " is stale";
  }
  for (const std::string& field : absent_fields) EXPECT_FALSE(source.contains(field)) << field;
}

// The keys that carry new content in an update: "content", "text" and the content
// field's name ("body" in these tests).
inline const std::vector<std::string>& content_keys() {
  static const std::vector<std::string> keys{"content", "text", "body"};
  return keys;
}

// `vector` (content field "body", vector field "vector") and `hybrid` (FULLTEXT "body",
// VECTOR "emb") encrypt "content" with content_key() and embed with a FakeEMInvoker;
// each holds one document per content key, of that id. An update that gives new
// content under any of the keys stores it as one under "content" does: encrypted in
// every text field, the vectors those of the new plaintext, no field named after the
// key it came under.
inline void expect_content_updates_encrypted_and_reembedded(
    tavlo_datastore::core::capabilities::DataStoreCapability& vector,
    tavlo_datastore::core::capabilities::DataStoreCapability& hybrid,
    const std::shared_ptr<tavlo_datastore::net::ElasticClient>& client, const std::string& vector_index,
    const std::string& hybrid_index) {
  using tavlo_datastore::core::filters::eq;
  tavlo_core::syncify(client->refresh(vector_index));
  tavlo_core::syncify(client->refresh(hybrid_index));
  for (const std::string& key : content_keys()) {
    SCOPED_TRACE("update under \"" + key + "\"");
    const std::string text = "new " + key;
    tavlo_datastore::core::capabilities::UpdateArgs vector_args{.filters = eq("id", json::value(key))};
    tavlo_core::syncify(vector.update(json::object{{key, text}}, std::move(vector_args)));
    expect_encrypted_and_embedded(stored_source(client, vector_index, key), "body", text, {"vector"},
                                  {"content", "text"});
    tavlo_datastore::core::capabilities::UpdateArgs hybrid_args{.filters = eq("id", json::value(key))};
    tavlo_core::syncify(hybrid.update(json::object{{key, text}}, std::move(hybrid_args)));
    const json::object source = stored_source(client, hybrid_index, key);
    expect_encrypted_and_embedded(source, "body", text, {"emb"}, {"content"});
    expect_encrypted_and_embedded(source, "text", text, {});
  }
}

// Writes 10,000 chunks of 384-number vectors through `vector` in one call without a
// batch size (a single request would be some 90 MB, beyond what a node with a small
// heap accepts) and checks that every one is stored.
template <class Store>
void expect_large_unbatched_create_stored(Store& store, const std::shared_ptr<tavlo_datastore::net::ElasticClient>& admin,
                                          const std::string& index) {
  using tavlo_datastore::core::filters::eq;
  constexpr int COUNT = 10000;
  constexpr int DIMENSION = 384;
  std::vector<tavlo_datastore::core::capabilities::ChunkVector> pairs;
  pairs.reserve(COUNT);
  for (int i = 0; i < COUNT; ++i) {
    tavlo_inference::Vector v(DIMENSION);
    for (int j = 0; j < DIMENSION; ++j) v[j] = std::sin(0.37 * i + 1.13 * j) + 1.5;
    pairs.emplace_back(Chunk{.id = "c" + std::to_string(i), .content = "chunk " + std::to_string(i),
                             .metadata = {{"i", i}}},
                       std::move(v));
  }
  tavlo_core::syncify(store.vector()->create_from_vector(std::move(pairs)));
  tavlo_core::syncify(admin->refresh(index));
  EXPECT_EQ(tavlo_core::syncify(store.get_size()), COUNT);
  EXPECT_EQ(tavlo_core::syncify(store.get_size(eq("metadata.i", COUNT - 1))), 1);
}

// Exact matches on long metadata texts in an index the store made on its first write:
// texts of up to 10922 UTF-16 code units (also of 3-byte characters, 32766 bytes of
// UTF-8, and of emoji, two code units each) are found by equality and IN; a longer
// text is stored all the same.
template <class Store>
void expect_exact_matches_on_long_texts(Store& store, const std::shared_ptr<tavlo_datastore::net::ElasticClient>& admin,
                                        const std::string& index) {
  using tavlo_datastore::core::filters::eq;
  using tavlo_datastore::core::filters::in_;
  std::string euros;
  for (int i = 0; i < 10922; ++i) euros += "\xE2\x82\xAC";  // U+20AC
  std::string emoji;
  for (int i = 0; i < 5461; ++i) emoji += "\xF0\x9F\x98\x80";  // U+1F600
  const std::vector<std::pair<std::string, std::string>> texts{{"t255", std::string(255, 'a')},
                                                               {"t256", std::string(256, 'b')},
                                                               {"t300", std::string(299, 'c') + "#"},
                                                               {"euros", euros},
                                                               {"emoji", emoji},
                                                               {"longer", std::string(10923, 'd')}};
  std::vector<tavlo_datastore::core::capabilities::ChunkVector> pairs;
  for (const auto& [id, text] : texts) {
    pairs.emplace_back(Chunk{.id = id, .content = id, .metadata = {{"s", text}}}, tavlo_inference::Vector{1.0, 0.5});
  }
  tavlo_core::syncify(store.vector()->create_from_vector(std::move(pairs)));
  tavlo_core::syncify(admin->refresh(index));
  EXPECT_EQ(tavlo_core::syncify(store.get_size()), 6);
  for (std::size_t i = 0; i + 1 < texts.size(); ++i) {
    SCOPED_TRACE(texts[i].first);
    EXPECT_EQ(tavlo_core::syncify(store.get_size(eq("metadata.s", json::value(texts[i].second)))), 1);
  }
  EXPECT_EQ(tavlo_core::syncify(store.get_size(in_("metadata.s", std::vector<std::string>{texts[2].second, euros}))), 2);
}

}  // namespace tavlo_elastic_test
