// The code of docs/encryption.md, run as the page shows it against the PostgreSQL test
// server: the fields turned on over a key ring's encryptor, and over the key management
// service of the OpenBao test server. (The page's other blocks are
// examples/encryption.cpp, run by scripts/test.sh.)

// docs:begin setup
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/postgres.hpp"
#include "tavlo_datastore/encryptor.hpp"                             // AESGCMEncryptor, KeyRotatingEncryptor
#include "tavlo_datastore/encryptor/codec.hpp"                       // Base64, random bytes
#include "tavlo_datastore/encryptor/key_ring/in_memory_key_ring.hpp"
#include "tavlo_datastore/encryptor/kms_encryptor.hpp"
#include "tavlo_datastore/kms/openbao_kms.hpp"

namespace F = tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_datastore::core::capabilities::RetrieveArgs;
using tavlo_datastore::core::capabilities::UpdateArgs;
// docs:end setup

#include <cstdint>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "pages/page_support.hpp"

namespace {

// The test's table, left by an earlier run or by this one.
tavlo_core::Task<void> drop_table(std::string url, std::string table) {
  auto engine = tavlo_datastore::net::sql::SqlEngine::create(url);
  std::vector<std::string> drop{"DROP TABLE IF EXISTS " + table};
  co_await engine->run_in_transaction(std::move(drop));
  co_await engine->dispose();
}

// The member `key` of the envelope a stored value holds ("" when it is no envelope
// holding that member).
std::string envelope_member(const boost::json::value& stored, const std::string& key) {
  if (!stored.is_string()) return "(not a text)";
  try {
    boost::json::value envelope = tavlo_datastore::encryptor::codec::decode_json_envelope(stored.as_string());
    return envelope.is_object() && envelope.as_object().contains(key) ? "present" : "";
  } catch (const std::exception&) {
    return "";
  }
}

// `envelope_key`: the member every stored value of `encryptor` holds.
tavlo_core::Task<void> page(std::string url, std::string table,
                            std::shared_ptr<tavlo_inference::BaseEMInvoker> embedder,
                            std::shared_ptr<tavlo_datastore::encryptor::BaseEncryptor> encryptor,
                            std::string envelope_key) {
  co_await drop_table(url, table);
  auto store = tavlo_datastore::data_store::postgresql::PostgreSQLDataStore::create(
      {.engine_or_url = url, .table_name = table, .embedding_dimension = 32});
  co_await store->initialize();

  // docs:begin turning_on
  store->with_fulltext().with_vector(embedder).with_encryption(encryptor, {"content", "metadata.owner"});
  // docs:end turning_on

  std::vector<tavlo_core::Chunk> chunks = {
      {.id = "1", .content = "Ana's banana bread with walnuts", .metadata = {{"owner", "ana"}, {"category", "baking"}}},
      {.id = "2", .content = "Bo's tomato soup with basil", .metadata = {{"owner", "bo"}, {"category", "soup"}}},
      {.id = "3", .content = "Ana's carrot and ginger soup", .metadata = {{"owner", "ana"}, {"category", "soup"}}}};
  auto create = store->vector()->create(std::move(chunks));
  co_await std::move(create);

  // Read back as plaintext: the vector search ranks by the plaintext's embedding.
  tavlo_datastore::core::capabilities::RetrieveArgs soup{
      .filters = tavlo_datastore::core::filters::eq("metadata.category", "soup"),
      .options = tavlo_datastore::core::filters::QueryOptions({.limit = 1})};
  auto nearest = store->vector()->retrieve("tomato soup with basil", std::move(soup));
  std::vector<tavlo_core::Chunk> found = co_await std::move(nearest);
  tavlo_pages::expect("nearest soup", tavlo_pages::ids(found), "2");
  tavlo_pages::expect("its content", found.front().content, "Bo's tomato soup with basil");
  tavlo_pages::expect("its owner", boost::json::serialize(found.front().metadata.at("owner")), "\"bo\"");
  tavlo_pages::expect("its category", boost::json::serialize(found.front().metadata.at("category")), "\"soup\"");

  // Stored: the two fields encrypted, the other metadata and the id as they are.
  boost::json::object params{{"id", "1"}};
  std::string select = "SELECT id, content, metadata->>'owner', metadata->>'category', embedding IS NOT NULL FROM " +
                       table + " WHERE id = :id";
  auto query = store->query(std::move(select), params);
  auto rows = co_await std::move(query);
  tavlo_pages::expect("stored rows", std::to_string(rows.rows.size()), "1");
  const auto& row = rows.rows.front();
  tavlo_pages::expect("stored id", boost::json::serialize(row.at(0)), "\"1\"");
  tavlo_pages::expect("stored content", envelope_member(row.at(1), envelope_key), "present");
  tavlo_pages::expect("stored owner", envelope_member(row.at(2), envelope_key), "present");
  tavlo_pages::expect("stored category", boost::json::serialize(row.at(3)), "\"baking\"");
  tavlo_pages::expect("stored embedding", boost::json::serialize(row.at(4)), "true");

  co_await store->close();
  co_await drop_table(url, table);
}

}  // namespace

#include "tavlo_core/async.hpp"

TEST(Pages, Encryption) {
  auto url = tavlo_pages::server("POSTGRES_URL");
  if (!url) GTEST_SKIP() << "TAVLO_TEST_POSTGRES_URL is not set";
  // A key ring of one new key, under the key-rotating encryptor (values name their key).
  std::string key = tavlo_datastore::encryptor::codec::random_bytes(tavlo_datastore::encryptor::KEY_LENGTH_BYTES);
  auto aes = std::make_shared<tavlo_datastore::encryptor::AESGCMEncryptor>(
      std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  auto ring = std::make_shared<tavlo_datastore::encryptor::key_ring::InMemoryKeyRing>();
  ring->add("2026-01", aes);
  auto encryptor = std::make_shared<tavlo_datastore::encryptor::KeyRotatingEncryptor>(ring, "2026-01");
  tavlo_core::syncify(page(*url, "docs_page_encryption", tavlo_pages::toy_embedder(), encryptor, "key_id"));
}

TEST(Pages, EncryptionWithKms) {
  auto url = tavlo_pages::server("POSTGRES_URL");
  if (!url) GTEST_SKIP() << "TAVLO_TEST_POSTGRES_URL is not set";
  auto openbao = tavlo_pages::server("OPENBAO_URL");
  auto token = tavlo_pages::server("OPENBAO_TOKEN");
  if (!openbao || !token) GTEST_SKIP() << "TAVLO_TEST_OPENBAO_URL or TAVLO_TEST_OPENBAO_TOKEN is not set";
  auto kms = std::make_shared<tavlo_datastore::kms::OpenBaoKeyManagementService>(
      *openbao, *token,
      tavlo_pages::server("OPENBAO_TRANSIT_KEY").value_or("tavlo-kek"),
      tavlo_pages::server("OPENBAO_TRANSIT_MOUNT").value_or("transit"));
  auto encryptor = std::make_shared<tavlo_datastore::encryptor::KmsEncryptor>(kms);
  tavlo_core::syncify(page(*url, "docs_page_encryption_kms", tavlo_pages::toy_embedder(), encryptor, "encrypted_dek"));
}
