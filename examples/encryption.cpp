// Field encryption example: a PostgreSQLDataStore whose chunk contents and one
// metadata field are stored encrypted, under keys kept in a key ring.
//
//   example_encryption [URL [TABLE]]
//
// URL is postgresql://user:password@host:port/database; without one the example reads
// the environment variable POSTGRES_URL. TABLE defaults to "tavlo_example_encrypted";
// the example empties it first and last. When the environment variables OPENBAO_URL
// and OPENBAO_TOKEN are set (OPENBAO_TRANSIT_MOUNT, default "transit", and
// OPENBAO_TRANSIT_KEY, default "tavlo-kek", name the transit engine's key), the
// example also encrypts a value through that key management service.
//
// It makes a key, encrypts "content" and "metadata.owner", shows what filters, counts
// and a raw query see of the encrypted fields, rotates to a new key and re-encrypts
// what is stored. It exits with 1 when the store answers other than expected.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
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
using tavlo_core::Task;
using tavlo_datastore::core::capabilities::RetrieveArgs;
using tavlo_datastore::core::capabilities::UpdateArgs;

#include "example_support.hpp"

using tavlo_example::expect;
using tavlo_example::HashingEmbedder;
using tavlo_example::ids;

namespace {

// docs:begin key
namespace codec = tavlo_datastore::encryptor::codec;
using tavlo_datastore::encryptor::AESGCMEncryptor;

// An AES-256-GCM encryptor over a key kept as Base64 text (32 bytes once decoded).
std::shared_ptr<AESGCMEncryptor> encryptor_of(const std::string& key_base64) {
  std::string key = codec::base64_decode(key_base64);
  auto encryptor = std::make_shared<AESGCMEncryptor>(
      std::span(reinterpret_cast<const std::uint8_t*>(key.data()), key.size()));
  codec::secure_wipe(key);
  return encryptor;
}

// A new key: 32 bytes from the system's secure random source, as Base64 (the same as
// `openssl rand -base64 32`). Make it once and keep it where your secrets live.
std::string new_key() { return codec::base64_encode(codec::random_bytes(tavlo_datastore::encryptor::KEY_LENGTH_BYTES)); }
// docs:end key

// docs:begin key_id
// The key id that a stored value of the key-rotating encryptor names.
std::string key_id_of(const boost::json::value& stored) {
  boost::json::value envelope = codec::decode_json_envelope(stored.as_string());
  return std::string(envelope.as_object().at("key_id").as_string());
}
// docs:end key_id

Task<void> run(std::string url, std::string table) {
  // docs:begin ring
  using tavlo_datastore::encryptor::KeyRotatingEncryptor;
  using tavlo_datastore::encryptor::key_ring::InMemoryKeyRing;

  // A key ring holds encryptors under key ids; the key-rotating encryptor writes under
  // the active id and names it in every value, so values stay readable after a rotation.
  auto ring = std::make_shared<InMemoryKeyRing>();
  ring->add("2026-01", encryptor_of(new_key()));
  auto encryptor = std::make_shared<KeyRotatingEncryptor>(ring, "2026-01");
  // docs:end ring

  // docs:begin store
  using tavlo_datastore::data_store::postgresql::PostgreSQLDataStore;
  auto store = PostgreSQLDataStore::create(
      {.engine_or_url = url, .table_name = table, .embedding_dimension = HashingEmbedder::DIMENSION});
  co_await store->initialize();
  // The contents and the metadata value "owner" are encrypted on their way in and
  // decrypted on their way out; ids, other metadata and embeddings stay as they are.
  store->with_fulltext()
      .with_vector(std::make_shared<HashingEmbedder>())
      .with_encryption(encryptor, {"content", "metadata.owner"});
  co_await store->fulltext()->clear();

  // Each content is embedded from its plaintext, then encrypted.
  std::vector<Chunk> chunks = {
      {.id = "1", .content = "Ana's banana bread with walnuts", .metadata = {{"owner", "ana"}, {"category", "baking"}}},
      {.id = "2", .content = "Bo's tomato soup with basil", .metadata = {{"owner", "bo"}, {"category", "soup"}}},
      {.id = "3", .content = "Ana's carrot and ginger soup", .metadata = {{"owner", "ana"}, {"category", "soup"}}},
  };
  co_await store->vector()->create(std::move(chunks));

  // Retrievals answer plaintext: vector search (the embeddings were made from the
  // plaintext) and filters on fields that are not encrypted work as usual.
  RetrieveArgs soup{.filters = F::eq("metadata.category", "soup"), .options = F::QueryOptions({.limit = 1})};
  std::vector<Chunk> found = co_await store->vector()->retrieve("tomato soup with basil", std::move(soup));
  expect("nearest soup", ids(found), "2");
  expect("its content", found.at(0).content, "Bo's tomato soup with basil");
  expect("its owner", std::string(found.at(0).metadata.at("owner").as_string()), "bo");
  // docs:end store

  // docs:begin filters
  // An encrypted field holds a different text for every value written (a fresh nonce
  // each time): filters on it match nothing, and a count by it is 0. Counting rows
  // and filtering on other fields are not affected.
  RetrieveArgs by_owner{.filters = F::eq("metadata.owner", "ana")};
  expect("filter on an encrypted field", ids(co_await store->fulltext()->retrieve(std::move(by_owner))), "");
  RetrieveArgs by_word{.filters = F::text_contains("content", "tomato soup")};
  expect("text search in encrypted content", ids(co_await store->fulltext()->retrieve(std::move(by_word))), "");
  expect("count", std::to_string(co_await store->get_size()), "3");
  expect("count by owner", std::to_string(co_await store->get_size(F::eq("metadata.owner", "ana"))), "0");
  expect("count by category", std::to_string(co_await store->get_size(F::eq("metadata.category", "soup"))), "2");

  // A raw query reads the table as it is: encrypted values are Base64 texts (here the
  // key-rotating encryptor's envelope, naming the key).
  boost::json::object params{{"id", "1"}};
  auto rows = co_await store->query(
      "SELECT content, metadata->>'owner' AS owner, metadata->>'category' AS category FROM " + table +
          " WHERE id = :id",
      params);
  const boost::json::value& content = rows.rows.at(0).at(0);
  expect("stored content is plaintext", content.as_string() == "Ana's banana bread with walnuts" ? "yes" : "no", "no");
  expect("stored content's key", key_id_of(content), "2026-01");
  expect("stored owner's key", key_id_of(rows.rows.at(0).at(1)), "2026-01");
  expect("stored category", std::string(rows.rows.at(0).at(2).as_string()), "baking");
  // docs:end filters

  // docs:begin rotation
  // Rotation: add the new key and make it the active one. New values are written under
  // it; values written before name "2026-01" and are still read with that key.
  ring->add("2026-02", encryptor_of(new_key()));
  encryptor->set_active_key_id("2026-02");

  // Re-encrypt what is stored: read every chunk (decrypted) and write its fields back
  // (encrypted under the active key). A fulltext update leaves the embeddings alone.
  RetrieveArgs everything{.options = F::QueryOptions({.order = {{"id", "asc"}}})};
  std::vector<Chunk> all = co_await store->fulltext()->retrieve(std::move(everything));
  for (const Chunk& chunk : all) {
    boost::json::object values{{"content", chunk.content}, {"metadata", chunk.metadata}};
    // A filter value is a JSON value: a std::string goes in as boost::json::string.
    UpdateArgs one{.filters = F::eq("id", boost::json::string(chunk.id))};
    co_await store->fulltext()->update(std::move(values), std::move(one));
  }

  // Nothing names the old key any more: it can leave the ring.
  ring->remove("2026-01");
  auto after = co_await store->query("SELECT content FROM " + table + " WHERE id = :id", params);
  expect("stored content's key after rotation", key_id_of(after.rows.at(0).at(0)), "2026-02");
  RetrieveArgs first{.filters = F::eq("id", "1")};
  std::vector<Chunk> again = co_await store->fulltext()->retrieve(std::move(first));
  expect("content after rotation", again.at(0).content, "Ana's banana bread with walnuts");
  // docs:end rotation

  co_await store->fulltext()->clear();
  co_await store->close();
}

// docs:begin kms
// Envelope encryption through a key management service (OpenBao's transit engine):
// every value gets a fresh data key, stored beside the value wrapped by the service's
// key, which never leaves the service. Each encrypt and each decrypt is one request.
std::shared_ptr<tavlo_datastore::encryptor::KmsEncryptor> kms_encryptor(std::string url, std::string token,
                                                                        std::string mount, std::string key_name) {
  using tavlo_datastore::kms::OpenBaoKeyManagementService;
  auto kms = std::make_shared<OpenBaoKeyManagementService>(std::move(url), std::move(token), std::move(key_name),
                                                           std::move(mount));
  return std::make_shared<tavlo_datastore::encryptor::KmsEncryptor>(std::move(kms));
}
// docs:end kms

std::string env_or(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  int status = tavlo_example::run_example(argc, argv, "POSTGRES_URL", "tavlo_example_encrypted",
                                          "postgresql://user:password@host:port/db [table]", run);
  const std::string openbao = env_or("OPENBAO_URL", "");
  if (status != 0 || openbao.empty()) return status;
  try {
    auto encryptor = kms_encryptor(openbao, env_or("OPENBAO_TOKEN", ""), env_or("OPENBAO_TRANSIT_MOUNT", "transit"),
                                   env_or("OPENBAO_TRANSIT_KEY", "tavlo-kek"));
    const std::string stored = encryptor->encrypt("Ana's banana bread with walnuts");
    boost::json::value envelope = codec::decode_json_envelope(stored);
    expect("KMS envelope holds a wrapped key", envelope.as_object().contains("encrypted_dek") ? "yes" : "no", "yes");
    expect("KMS round trip", encryptor->decrypt(stored), "Ana's banana bread with walnuts");
  } catch (const std::exception& e) {
    std::cerr << "example failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
