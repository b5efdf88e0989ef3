// What the caches over the Milvus store rely on, against both servers: a collection
// that does not exist yet holds nothing (every read finds nothing in it, every delete
// and clear deletes nothing, quietly); the fulltext capability reaches a chunk by its
// id (ChunkIdAccess), keeps a vector capability's vectors when it writes a row of
// its collection, and refuses the ids it cannot hold.

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "integration/milvus/milvus_fixture.hpp"
#include "support/fake_em_invoker.hpp"
#include "support/log_capture.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/milvus/query_translator.hpp"
#include "tavlo_datastore/encryptor/aes_gcm_encryptor.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
namespace m = tavlo_datastore::data_store::milvus;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::DatastoreValueError;
using tavlo_test::FakeEMInvoker;

class IdAccess : public tavlo_test::MilvusServer {
 protected:
  // A store with both capabilities on its collection (COSINE over a FLAT index).
  std::shared_ptr<m::MilvusDataStore> vector_store() {
    auto s = store();
    s->with_fulltext().with_vector(std::make_shared<FakeEMInvoker>(),
                                   {{"dimension", 3}, {"distance_metric", "COSINE"}, {"index_type", "FLAT"}});
    return s;
  }
  // The row of `id` as the server holds it (every field).
  json::object stored_row(const m::MilvusDataStore& s, const std::string& id) {
    m::QueryRequest request{.collection_name = s.collection_name(),
                            .filter = "id == " + m::MilvusQueryTranslator::escape_string_value(id, true),
                            .output_fields = {"id", "*"},
                            .limit = 2};
    auto rows = syncify(s.client()->query(std::move(request)));
    EXPECT_EQ(rows.size(), 1u) << id;
    return rows.empty() ? json::object{} : rows.front();
  }
};
TAVLO_MILVUS_SERVERS(IdAccess);

TEST_P(IdAccess, ACollectionThatDoesNotExistHoldsNothing) {
  tavlo_test::LogCapture logs;
  auto s = vector_store();
  auto fulltext = s->fulltext();
  auto vector = s->vector();
  EXPECT_TRUE(syncify(fulltext->retrieve()).empty());
  EXPECT_TRUE(syncify(fulltext->retrieve({.filters = eq("metadata.k", "v")})).empty());
  EXPECT_TRUE(syncify(fulltext->retrieve({.options = QueryOptions({.order_by = "id", .limit = 5, .offset = 1})})).empty());
  EXPECT_TRUE(syncify(fulltext->retrieve_fuzzy("anything")).empty());
  EXPECT_EQ(syncify(s->get_size()), 0);
  EXPECT_EQ(syncify(s->get_size(eq("metadata.k", "v"))), 0);
  EXPECT_TRUE(syncify(vector->retrieve("anything")).empty());
  syncify(fulltext->update(json::object{{"k", "w"}}, {.filters = eq("id", "a")}));
  syncify(fulltext->delete_({.filters = eq("id", "a")}));
  syncify(fulltext->delete_({.filters = eq("id", "a"), .options = QueryOptions({.limit = 1})}));
  syncify(vector->delete_({.filters = eq("id", "a")}));
  syncify(fulltext->clear());
  syncify(vector->clear());
  EXPECT_EQ(syncify(fulltext->get_by_id("a")), std::nullopt);
  EXPECT_FALSE(syncify(fulltext->set_metadata_fields("a", json::object{{"k", 1}}, {"k"})));
  syncify(fulltext->delete_by_ids({"a", "b"}));
  std::vector<std::pair<std::string, std::string>> expected{{"a", "x"}};
  EXPECT_EQ(syncify(fulltext->delete_by_ids_if_metadata(expected, "k")), 0);
  // A cache over it, whatever it is asked first.
  using tavlo_datastore::cache::MatchingStrategy;
  for (MatchingStrategy strategy : {MatchingStrategy::EXACT, MatchingStrategy::FUZZY, MatchingStrategy::SEMANTIC}) {
    auto cache = s->as_cache(nullptr, strategy);
    EXPECT_EQ(syncify(cache->retrieve("k")), std::nullopt);
    syncify(cache->delete_(std::string("k")));
    syncify(cache->clear());
  }
  namespace strategy = tavlo_datastore::cache::vector_cache::eviction_strategy;
  const std::shared_ptr<tavlo_datastore::data_store::BaseDataStore> base = s;
  syncify(strategy::TTLEvictionStrategy::create("1h")->evict(base));
  syncify(strategy::LRUEvictionStrategy::create(1)->evict(base));
  EXPECT_FALSE(syncify(s->client()->has_collection(s->collection_name())));
  EXPECT_EQ(logs.texts(spdlog::level::err), std::vector<std::string>{});

  // The first store makes it, as a create does.
  auto cache = s->as_cache();
  syncify(cache->store("k", json::value("v")));
  EXPECT_EQ(syncify(cache->retrieve("k")), json::value("v"));
  EXPECT_EQ(syncify(vector->retrieve("k")).size(), 1u);
}

TEST_P(IdAccess, AHybridSearchOfACollectionThatDoesNotExistFindsNothing) {
  auto invoker = std::make_shared<FakeEMInvoker>();
  auto s = store();
  s->with_hybrid({caps::SearchConfig({.search_type = caps::HybridSearchType::FULLTEXT, .field = "content"}),
                  caps::SearchConfig(
                      {.search_type = caps::HybridSearchType::VECTOR, .field = "dense", .em_invoker = invoker})},
                 {{"distance_metric", "COSINE"}});
  EXPECT_TRUE(syncify(s->hybrid()->retrieve("quick fox")).empty());
  caps::HybridRetrieveByVectorArgs text_only{.query = "lazy dog"};
  EXPECT_TRUE(syncify(s->hybrid()->retrieve_by_vector(text_only)).empty());
}

// An application's own update through the fulltext capability, of rows the vector
// capability wrote: each row goes back with its vector as read.
TEST_P(IdAccess, AnUpdateThroughFulltextKeepsTheVectors) {
  auto s = vector_store();
  syncify(s->vector()->create(std::vector<Chunk>{Chunk{.id = "a", .content = "the cat", .metadata = {{"n", 1}}},
                                                 Chunk{.id = "b", .content = "a dog", .metadata = {{"n", 2}}}}));
  const json::value before = stored_row(*s, "a").at("dense_vector");
  syncify(s->fulltext()->update(json::object{{"metadata", json::object{{"tag", "x"}}}}, {.filters = gte("metadata.n", 1)}));
  EXPECT_EQ(stored_row(*s, "a").at("dense_vector"), before);
  EXPECT_EQ(stored_row(*s, "a").at("metadata"), (json::object{{"n", 1}, {"tag", "x"}}));
  auto hits = syncify(s->vector()->retrieve("the cat", {.options = QueryOptions({.limit = 1})}));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits.front().id, "a");
  EXPECT_NEAR(hits.front().score.value_or(NAN), 1.0, 1e-5);
  EXPECT_EQ(hits.front().metadata, (json::object{{"n", 1}, {"tag", "x"}}));
}

TEST_P(IdAccess, ChunksAreReachedByTheirIdsExactly) {
  auto s = vector_store();
  auto fulltext = s->fulltext();
  const std::vector<std::string> ids{"plain", "q\"q", "back\\slash", "a b\tc\nd", "ключ 🔑", "ctl\x01", "x''y", "%_"};
  std::vector<Chunk> chunks;
  for (const std::string& id : ids) chunks.push_back(Chunk{.id = id, .content = "c " + id, .metadata = {{"k", id}}});
  syncify(s->vector()->create(chunks));
  for (const std::string& id : ids) {
    auto got = syncify(fulltext->get_by_id(id));
    ASSERT_TRUE(got) << id;
    EXPECT_EQ(got->id, id);
    EXPECT_EQ(got->content, "c " + id);
    EXPECT_EQ(got->metadata, (json::object{{"k", id}}));
  }
  for (const char* absent : {"plai", "plain ", "q", "x'y", "%", ""}) EXPECT_EQ(syncify(fulltext->get_by_id(absent)), std::nullopt);

  // A metadata write puts the changed keys into the row as it is read now: what another
  // writer stored under the other keys stays, a changed key the metadata lacks goes,
  // and the vector stays.
  const json::value vector = stored_row(*s, "q\"q").at("dense_vector");
  syncify(fulltext->update(json::object{{"other", "theirs"}, {"gone", 1}}, {.filters = eq("id", "q\"q")}));
  EXPECT_TRUE(syncify(fulltext->set_metadata_fields("q\"q", json::object{{"k", "q\"q"}, {"n", 5}}, {"n", "gone"})));
  EXPECT_EQ(syncify(fulltext->get_by_id("q\"q"))->metadata, (json::object{{"k", "q\"q"}, {"other", "theirs"}, {"n", 5}}));
  EXPECT_EQ(stored_row(*s, "q\"q").at("dense_vector"), vector);
  EXPECT_EQ(stored_row(*s, "q\"q").at("content"), "c q\"q");
  // Nothing is written for an id that is not there.
  EXPECT_FALSE(syncify(fulltext->set_metadata_fields("zz", json::object{{"n", 1}}, {"n"})));
  EXPECT_EQ(syncify(fulltext->get_by_id("zz")), std::nullopt);

  // Deletes by id, and by id while the metadata holds the text read.
  syncify(fulltext->delete_by_ids({"plain", "zz", "a b\tc\nd"}));
  EXPECT_EQ(syncify(s->get_size()), static_cast<std::int64_t>(ids.size()) - 2);
  std::vector<std::pair<std::string, std::string>> expected{
      {"back\\slash", "back\\slash"}, {"ключ 🔑", "another text"}, {"ctl\x01", "ctl\x01"}, {"zz", "zz"}};
  EXPECT_EQ(syncify(fulltext->delete_by_ids_if_metadata(expected, "k")), 2);
  std::vector<std::string> left;
  for (const Chunk& c : syncify(fulltext->retrieve())) left.push_back(c.id);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"%_", "q\"q", "x''y", "ключ 🔑"}));
}

// Encrypted metadata: reads decrypt, a metadata write encrypts the keys it writes, and
// a conditional delete on an encrypted key compares the decrypted text.
TEST_P(IdAccess, IdAccessAppliesTheEncryption) {
  auto s = store();
  auto encryptor = std::make_shared<tavlo_datastore::encryptor::AESGCMEncryptor>(std::vector<std::uint8_t>(32, 7));
  s->with_encryption(encryptor, {"metadata.secret"});
  s->with_fulltext();
  auto fulltext = s->fulltext();
  syncify(fulltext->create(std::vector<Chunk>{Chunk{.id = "a", .content = "x", .metadata = {{"secret", "s1"}}},
                                              Chunk{.id = "b", .content = "y", .metadata = {{"secret", "s2"}}}}));
  EXPECT_EQ(syncify(fulltext->get_by_id("a"))->metadata, (json::object{{"secret", "s1"}}));
  EXPECT_TRUE(syncify(fulltext->set_metadata_fields("a", json::object{{"secret", "s3"}, {"n", 1}}, {"secret", "n"})));
  EXPECT_EQ(syncify(fulltext->get_by_id("a"))->metadata, (json::object{{"secret", "s3"}, {"n", 1}}));
  const json::value raw = stored_row(*s, "a").at("metadata").at("secret");
  EXPECT_NE(raw, "s3");
  std::vector<std::pair<std::string, std::string>> expected{{"a", "s3"}, {"b", "s1"}};
  EXPECT_EQ(syncify(fulltext->delete_by_ids_if_metadata(expected, "secret")), 1);
  EXPECT_EQ(syncify(fulltext->get_by_id("a")), std::nullopt);
  EXPECT_TRUE(syncify(fulltext->get_by_id("b")));
}

// The ids the fulltext capability cannot hold are refused with their reason, and a
// cache refuses the keys of such ids at once: a lookup of them is a miss.
TEST_P(IdAccess, IdsTheStoreCannotHoldAreRefused) {
  auto s = vector_store();
  auto fulltext = s->fulltext();
  const std::string longest(100, 'k');
  EXPECT_EQ(fulltext->id_refusal(longest), std::nullopt);
  EXPECT_EQ(fulltext->id_refusal("a'b"), std::nullopt);
  struct Case {
    std::string id;
    std::string reason;
  };
  const std::vector<Case> cases{{longest + "k", "101 bytes long"},
                                {"\xc3\xa9" + std::string(50, 'x') + std::string(50, 'y'), "102 bytes long"},
                                {std::string("nul\0", 4), "control character"},
                                {"cr\r", "control character"}};
  for (const Case& c : cases) {
    auto why = fulltext->id_refusal(c.id);
    ASSERT_TRUE(why) << c.id;
    EXPECT_NE(why->find(c.reason), std::string::npos) << *why;
  }
  // The longest id the store's collections hold is kept.
  syncify(s->vector()->create(Chunk{.id = longest, .content = "long"}));
  EXPECT_EQ(syncify(fulltext->get_by_id(longest))->content, "long");

  auto cache = s->as_cache();
  const std::string key(200, 'q');
  try {
    syncify(cache->store(key, json::value("v")));
    ADD_FAILURE() << "stored";
  } catch (const DatastoreValueError& e) {
    EXPECT_NE(std::string(e.what()).find("id_max_length"), std::string::npos) << e.what();
  }
  EXPECT_EQ(syncify(cache->retrieve(key)), std::nullopt);
  EXPECT_EQ(syncify(s->get_size()), 1);
}

// milvus-lite 2.5 fails every write of a row whose primary key holds a single quote;
// the write is refused with that reason, and nothing is kept. milvus-lite 3 holds it.
TEST_P(IdAccess, AnIdWithASingleQuoteIsHeldOrRefusedClearly) {
  auto s = vector_store();
  auto cache = s->as_cache();
  if (lite3()) {
    syncify(cache->store("what's up", json::value("v")));
    EXPECT_EQ(syncify(cache->retrieve("what's up")), json::value("v"));
    syncify(cache->delete_(std::string("what's up")));
    EXPECT_EQ(syncify(s->get_size()), 0);
    return;
  }
  try {
    syncify(cache->store("what's up", json::value("v")));
    ADD_FAILURE() << "stored";
  } catch (const DatastoreValueError& e) {
    EXPECT_NE(std::string(e.what()).find("single quote"), std::string::npos) << e.what();
  }
  EXPECT_EQ(syncify(cache->retrieve("what's up")), std::nullopt);
  EXPECT_EQ(syncify(s->get_size()), 0);
}

}  // namespace
