// The Chroma fulltext capability against a real server: records and the metadata
// codec, filters, native and in-memory paging, fuzzy retrieval, updates, deletes,
// clears, and the cases where the capability does more than Chroma's own calls would
// (re-created ids, identifier lists that match nothing, refused negations).

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chroma_test_util.hpp"
#include "support/log_capture.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/encryptor/aes_gcm_encryptor.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/net/http_client_internal.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::core::filters;
using chroma_test::ids_of;
using chroma_test::sorted;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::DatastoreNotImplementedError;
using tavlo_datastore::DatastoreValueError;

using Ids = std::vector<std::string>;

// The fixture sets up a store from chroma_test::http_store for each test and keeps that store's
// fulltext capability in full_. A test that reconfigures store_ (as the encryption test does with
// with_encryption) takes full_ again so that later calls go through the new configuration.
class ChromaFulltext : public ::testing::Test {
 protected:
  void SetUp() override {
    CHROMA_SERVER_OR_SKIP();
    store_ = chroma_test::http_store();
    full_ = store_->fulltext();
  }

  // Keys the retrieved chunks by id so that tests can pick records without depending on the order
  // retrieve returns them. emplace keeps the first chunk of a repeated id.
  std::map<std::string, Chunk> by_id(caps::RetrieveArgs args = {}) {
    std::map<std::string, Chunk> out;
    for (Chunk& c : syncify(full_->retrieve(std::move(args)))) out.emplace(c.id, std::move(c));
    return out;
  }
  // Sorted, so the comparisons ignore retrieval order. Tests where order is the point call ids_of
  // directly instead.
  Ids ids(caps::RetrieveArgs args = {}) { return sorted(ids_of(syncify(full_->retrieve(std::move(args))))); }

  // The shared fixture has three records with varied metadata: a holds a list, b a nested object
  // with a null inside, and c a top-level null and a fractional n. s is "x" for a and c and "y"
  // for b, and n is 1, 2 and 3.5, which the expected ids below rely on.
  void create_abc() {
    syncify(full_->create(std::vector<Chunk>{
        Chunk{.id = "a", .content = "car", .metadata = {{"s", "x"}, {"n", 1}, {"tags", json::array{"p", "q"}}}},
        Chunk{.id = "b", .content = "cat", .metadata = {{"s", "y"}, {"n", 2}, {"cfg", json::object{{"k", nullptr}}}}},
        Chunk{.id = "c", .content = "card", .metadata = {{"s", "x"}, {"n", 3.5}, {"gone", nullptr}}}}));
  }

  std::shared_ptr<chroma_test::ChromaDataStore> store_;
  std::shared_ptr<tavlo_datastore::data_store::chroma::ChromaFulltextCapability> full_;
};

TEST_F(ChromaFulltext, RecordsKeepContentAndMetadataOfAnyShape) {
  create_abc();
  auto chunks = by_id();
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks.at("a").content, "car");
  EXPECT_EQ(chunks.at("a").metadata, (json::object{{"s", "x"}, {"n", 1}, {"tags", json::array{"p", "q"}}}));
  EXPECT_EQ(chunks.at("b").metadata.at("cfg"), (json::object{{"k", nullptr}}));
  EXPECT_TRUE(chunks.at("c").metadata.at("gone").is_null());
  EXPECT_TRUE(chunks.at("c").metadata.at("n").is_double());
  EXPECT_FALSE(chunks.at("a").score.has_value());
  EXPECT_EQ(full_->get_size(), 3);
  EXPECT_EQ(syncify(store_->get_size()), 3);
}

TEST_F(ChromaFulltext, FiltersSelectAsTheyRead) {
  create_abc();
  struct Row {
    const char* name;
    QueryFilter filter;
    Ids expected;
  };
  // Worked rows: "not gte" keeps only a, since n >= 2 holds for b (2) and c (3.5). "in" {1,2}
  // gives a and b. The "zz" in "ids" names no record and simply adds nothing. An empty and_ member
  // does not narrow, and NIN of an empty list excludes nothing.
  const std::vector<Row> rows = {
      {"eq", and_(eq("metadata.s", "x")), {"a", "c"}},
      {"unprefixed", and_(eq("s", "y")), {"b"}},
      {"ne, also where the key is missing", and_(ne("metadata.n", 1)), {"b", "c"}},
      {"gt on numbers", and_(gt("metadata.n", 1)), {"b", "c"}},
      {"not gte", not_(gte("metadata.n", 2)), {"a"}},
      {"in", and_(in_("metadata.n", std::vector<int>{1, 2})), {"a", "b"}},
      {"nin", and_(nin("metadata.s", std::vector<std::string>{"x"})), {"b"}},
      {"or of metadata", or_(eq("metadata.s", "y"), eq("metadata.n", 1)), {"a", "b"}},
      {"ids", and_(in_("id", std::vector<std::string>{"a", "b", "zz"})), {"a", "b"}},
      {"ids and metadata", and_(in_("id", std::vector<std::string>{"a", "b"}), eq("metadata.s", "x")), {"a"}},
      {"ids unite under OR", or_(eq("id", "a"), eq("id", "c")), {"a", "c"}},
      {"empty member of AND", and_(eq("metadata.s", "x"), and_()), {"a", "c"}},
      {"nin empty admits all", and_(nin("metadata.s", json::array{})), {"a", "b", "c"}},
  };
  // Each row is checked twice: once through the capability's retrieve and once through the
  // store-level count, which must equal the number of expected ids.
  for (const Row& row : rows) {
    EXPECT_EQ(ids({.filters = row.filter}), row.expected) << row.name;
    EXPECT_EQ(syncify(store_->get_size(row.filter)), static_cast<std::int64_t>(row.expected.size())) << row.name;
  }
  // A lone clause is its one-clause tree.
  EXPECT_EQ(ids({.filters = eq("metadata.s", "x")}), (Ids{"a", "c"}));
  EXPECT_EQ(syncify(store_->get_size(FilterInput(eq("metadata.s", "x")))), 2);
}

// Both filters allow no id at all: a and b cannot both be the id, and IN of an empty list admits
// none. Update and delete, through both capabilities and with or without a limit, must then
// complete. The final two checks show that no record was changed or removed.
TEST_F(ChromaFulltext, IdentifierListsThatAllowNothingMatchNothing) {
  create_abc();
  const QueryFilter disjoint = and_(eq("id", "a"), eq("id", "b"));
  const QueryFilter empty_in = and_(in_("id", json::array{}), eq("metadata.s", "x"));
  for (const QueryFilter& f : {disjoint, empty_in}) {
    EXPECT_EQ(ids({.filters = f}), Ids{});
    EXPECT_EQ(syncify(store_->get_size(f)), 0);
    syncify(full_->update(json::object{{"metadata", {{"s", "changed"}}}}, {.filters = f}));
    syncify(full_->delete_({.filters = f}));
    syncify(full_->delete_({.filters = f, .options = QueryOptions({.limit = 5})}));
    syncify(store_->vector()->update(json::object{{"metadata", {{"s", "changed"}}}}, {.filters = f}));
    syncify(store_->vector()->delete_({.filters = f}));
  }
  EXPECT_EQ(ids({.filters = eq("metadata.s", "x")}), (Ids{"a", "c"}));
  EXPECT_EQ(syncify(store_->get_size()), 3);
}

// Each refused call raises DatastoreNotImplementedError before anything is written. The last check
// confirms that all three records survive the attempted deletes and update.
TEST_F(ChromaFulltext, NegatedIdentifiersAndOrAcrossPartsAreRefused) {
  create_abc();
  try {
    syncify(full_->delete_({.filters = not_(eq("id", "a"))}));
    ADD_FAILURE() << "nothing raised";
  } catch (const DatastoreNotImplementedError& e) {
    // The message text is compared exactly, so any change to its wording fails this test.
    EXPECT_EQ(std::string(e.what()),
              "ChromaDB does not support id operator <FilterOperator.NE: '!='>; only EQ and IN are allowed. Use a "
              "datastore or option that supports it.");
  }
  EXPECT_THROW(syncify(store_->vector()->delete_({.filters = not_(in_("id", std::vector<std::string>{"a"}))})),
               DatastoreNotImplementedError);
  // Even a read is refused when OR joins an id clause with a metadata clause.
  EXPECT_THROW(syncify(full_->retrieve({.filters = or_(eq("id", "a"), eq("metadata.s", "y"))})),
               DatastoreNotImplementedError);
  EXPECT_THROW(syncify(full_->update(json::object{{"metadata", {{"s", "z"}}}},
                                     {.filters = or_(eq("id", "a"), eq("metadata.s", "y"))})),
               DatastoreNotImplementedError);
  EXPECT_EQ(ids(), (Ids{"a", "b", "c"}));
}

// Re-creating an id replaces the whole record. a's old s, n and tags are gone rather than merged
// with {"only": true}. With d added once, the count becomes 4.
TEST_F(ChromaFulltext, RecreatingAnIdReplacesTheRecord) {
  create_abc();
  syncify(full_->create(Chunk{.id = "a", .content = "new", .metadata = {{"only", true}}}));
  // Within one batch the last chunk of an id wins.
  syncify(full_->create(std::vector<Chunk>{Chunk{.id = "d", .content = "first"}, Chunk{.id = "d", .content = "second"}}));
  auto chunks = by_id();
  EXPECT_EQ(chunks.at("a").content, "new");
  EXPECT_EQ(chunks.at("a").metadata, (json::object{{"only", true}}));
  EXPECT_EQ(chunks.at("d").content, "second");
  EXPECT_EQ(chunks.size(), 4u);
}

// limit 0 yields nothing, and limit 2 offset 1 over three records yields two. Ordered by n
// descending, the result is c (3.5), b (2), a (1).
TEST_F(ChromaFulltext, NativePagingAndInMemoryOrdering) {
  create_abc();
  EXPECT_EQ(ids_of(syncify(full_->retrieve({.options = QueryOptions({.limit = 0})}))), Ids{});
  EXPECT_EQ(syncify(full_->retrieve({.options = QueryOptions({.limit = 2, .offset = 1})})).size(), 2u);
  EXPECT_EQ(ids_of(syncify(full_->retrieve({.options = QueryOptions({.order_by = "metadata.n", .order_desc = true})}))),
            (Ids{"c", "b", "a"}));
  // Worked example: s ascending puts the "x" records first, and within them n descending gives c
  // (3.5) then a (1). b ("y") follows, and the limit of 2 cuts it off.
  const QueryOptions two_keys({.order = {{"metadata.s", "asc"}, {"metadata.n", "desc"}}, .limit = 2});
  EXPECT_EQ(ids_of(syncify(full_->retrieve({.options = two_keys}))), (Ids{"c", "a"}));
  // Missing values sort last ascending unless placed first.
  const QueryOptions missing_first({.order = {{"metadata.tags", "asc", "first"}}});
  // Only a has tags, so with missing values placed first, b and c come ahead of it and a is last.
  EXPECT_EQ(ids_of(syncify(full_->retrieve({.options = missing_first}))).back(), "a");
}

// Against "abc": "abc" is at distance 0, while "abd" and "abcd" are at distance 1. "xyz" is beyond
// max_distance 1 and is excluded. The two ties come back as 1 then 4. Fuzzy results carry no
// score.
TEST_F(ChromaFulltext, FuzzyRetrievalRanksWholeContents) {
  syncify(full_->create(std::vector<Chunk>{Chunk{.id = "1", .content = "abd"}, Chunk{.id = "2", .content = "abc"},
                                           Chunk{.id = "3", .content = "xyz"}, Chunk{.id = "4", .content = "abcd"}}));
  const auto found = syncify(full_->retrieve_fuzzy("abc", {.max_distance = 1}));
  EXPECT_EQ(ids_of(found), (Ids{"2", "1", "4"}));
  EXPECT_FALSE(found.front().score.has_value());
  // Skipping one and taking one of the ranked 2, 1, 4 leaves just "1".
  EXPECT_EQ(ids_of(syncify(full_->retrieve_fuzzy("abc", {.max_distance = 1, .options = QueryOptions({.limit = 1, .offset = 1})}))),
            Ids{"1"});
  // With max_distance 0, only an exact "abc" could match, and the id filter allows just "abd", so
  // nothing comes back.
  EXPECT_EQ(ids_of(syncify(full_->retrieve_fuzzy("abc", {.max_distance = 0, .filters = eq("id", "1")}))), Ids{});
}

// A top-level "s" in the update wins over metadata.s ("direct", not "meta"). The unrelated key
// "keep" survives, so metadata is merged. A numeric content is stored as the text "42". The
// "vector" entry does not replace the embedding.
TEST_F(ChromaFulltext, UpdatesMergeMetadataAndKeepEmbeddings) {
  syncify(store_->vector()->create_from_vector(
      std::vector<caps::ChunkVector>{{Chunk{.id = "v", .content = "vec", .metadata = {{"s", "old"}, {"keep", 1}}}, {1.0, 0.0, 0.0}}}));
  syncify(full_->update(json::object{{"metadata", {{"s", "meta"}}}, {"s", "direct"}, {"vector", json::array{9, 9, 9}},
                                     {"content", 42}},
                        {.filters = eq("id", "v")}));
  auto chunks = by_id();
  EXPECT_EQ(chunks.at("v").content, "42");
  EXPECT_EQ(chunks.at("v").metadata, (json::object{{"s", "direct"}, {"keep", 1}}));
  // The record keeps its embedding: it is still at distance 0 from its vector.
  const auto found = syncify(store_->vector()->retrieve_by_vector({1.0, 0.0, 0.0}, {.options = QueryOptions({.limit = 1})}));
  ASSERT_EQ(ids_of(found), Ids{"v"});
  // At distance 0 the score is 1 / (1 + 0 + 1e-05), that is 1 / 1.00001, so the record still holds
  // its original embedding.
  EXPECT_DOUBLE_EQ(*found.front().score, 1.0 / 1.00001);

  // An update whose filter matches nothing logs at info level. An update with no filters only logs
  // a warning and writes nothing.
  tavlo_test::LogCapture logs(spdlog::level::info);
  syncify(full_->update(json::object{{"metadata", {{"s", "z"}}}}, {.filters = eq("metadata.s", "nothing")}));
  syncify(full_->update(json::object{{"metadata", {{"s", "z"}}}}, {}));
  EXPECT_TRUE(logs.has("info No records found matching the filters."));
  EXPECT_TRUE(logs.has("warning No filters provided for update operation. No operation will be performed."));
}

// Deleting where s is "y" removes b. Then, among the "x" records, ordering by n descending and
// taking one selects c (3.5) over a (1), so only a remains.
TEST_F(ChromaFulltext, DeletesByFilterBySelectionAndClear) {
  create_abc();
  syncify(full_->delete_({.filters = eq("metadata.s", "y")}));
  EXPECT_EQ(ids(), (Ids{"a", "c"}));
  // The selection decides: the highest n among the matches.
  syncify(full_->delete_({.filters = eq("metadata.s", "x"),
                          .options = QueryOptions({.order = {{"metadata.n", "desc"}}, .limit = 1})}));
  EXPECT_EQ(ids(), Ids{"a"});
  tavlo_test::LogCapture logs(spdlog::level::info);
  // With neither filters nor options, delete logs and removes nothing. The second clear, on an
  // already empty collection, must also complete.
  syncify(full_->delete_({}));
  EXPECT_TRUE(logs.has("info No filters or options provided, delete is a no-op."));
  EXPECT_EQ(ids(), Ids{"a"});
  syncify(full_->clear());
  EXPECT_EQ(ids(), Ids{});
  syncify(full_->clear());
}

// 25 records are written in creates of 10, 10 and 5 and updated in batches of 7, 7, 7 and 4. The
// count checks that every batch of the update reached the server.
TEST_F(ChromaFulltext, UpdatesAreWrittenInBatches) {
  std::vector<Chunk> chunks;
  for (int i = 0; i < 25; ++i) chunks.push_back(Chunk{.id = "c" + std::to_string(i), .content = "x", .metadata = {{"g", 1}}});
  syncify(full_->create(chunks, {.batch_size = 10}));
  syncify(full_->update(json::object{{"metadata", {{"touched", true}}}}, {.filters = eq("metadata.g", 1), .batch_size = 7}));
  EXPECT_EQ(syncify(store_->get_size(FilterInput(eq("metadata.touched", true)))), 25);
}

// A text_contains filter fails as a value error and an array_contains filter as not implemented.
// An "ids" entry in kwargs alongside the chunk's own id raises tavlo_core::TypeError.
TEST_F(ChromaFulltext, RefusalsOfTheFeatureSupportAndTheServer) {
  create_abc();
  EXPECT_THROW(syncify(full_->retrieve({.filters = text_contains("content", "car")})), DatastoreValueError);
  EXPECT_THROW(syncify(full_->retrieve({.filters = array_contains("metadata.tags", "p")})), DatastoreNotImplementedError);
  // Chroma compares only numbers with $gt: the server's refusal is a value error with its explanation.
  try {
    // $gt on the text field s is passed to the server, and its refusal comes back as
    // DatastoreValueError carrying the server's explanation.
    syncify(full_->retrieve({.filters = gt("metadata.s", "m")}));
    ADD_FAILURE() << "nothing raised";
  } catch (const DatastoreValueError& e) {
    EXPECT_NE(std::string(e.what()).find("Invalid where clause"), std::string::npos) << e.what();
  }
  EXPECT_THROW(syncify(full_->create(Chunk{.id = "x", .content = "x"}, {.kwargs = {{"ids", json::array{"y"}}}})),
               tavlo_core::TypeError);
}

// ---- reached by id (ChunkIdAccess) ----

// A record read by its id comes back whole; a metadata write sends the changed keys
// alone, which Chroma merges into what is stored: a key another writer changed since
// the read keeps its new value, the document and the embedding stay, and a changed key
// the new metadata lacks is removed. An id not held is never written.
TEST_F(ChromaFulltext, ById_TheChangedKeysAloneAreWritten) {
  const json::object read{{"original_key", "k"}, {"cache_value", "rain"}, {"access_count", 0},
                          {"last_used_at", "t0"}, {"tags", json::array{1, 2}}};
  syncify(store_->vector()->create(Chunk{.id = "e", .content = "entry", .metadata = read}));
  std::optional<Chunk> got = syncify(full_->get_by_id("e"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content, "entry");
  EXPECT_EQ(got->metadata, read);
  // Ids match exactly: a differing case or a trailing space finds nothing.
  EXPECT_EQ(syncify(full_->get_by_id("E")), std::nullopt);
  EXPECT_EQ(syncify(full_->get_by_id("e ")), std::nullopt);

  // Another writer stores a new value after the read.
  syncify(full_->update(json::object{{"metadata", {{"cache_value", "sun"}}}}, {.filters = eq("id", "e")}));
  // after_hit is built from the earlier read, so its cache_value is the stale "rain". Because only
  // access_count and last_used_at are named as changed, the stored "sun" is kept.
  json::object after_hit = read;
  after_hit["access_count"] = 1;
  after_hit["last_used_at"] = "t1";
  EXPECT_TRUE(syncify(full_->set_metadata_fields("e", after_hit, {"access_count", "last_used_at"})));
  got = syncify(full_->get_by_id("e"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->content, "entry");
  EXPECT_EQ(got->metadata, (json::object{{"original_key", "k"}, {"cache_value", "sun"}, {"access_count", 1},
                                         {"last_used_at", "t1"}, {"tags", json::array{1, 2}}}));
  // The embedding of "entry" is the record's still.
  const auto nearest = syncify(store_->vector()->retrieve_by_vector(tavlo_test::FakeEMInvoker::embed("entry"),
                                                                    {.options = QueryOptions({.limit = 1})}));
  ASSERT_EQ(ids_of(nearest), Ids{"e"});
  // A score of 1 / 1.00001 means distance 0, so the metadata write left the embedding of "entry"
  // in place.
  EXPECT_NEAR(*nearest.front().score, 1.0 / 1.00001, 1e-6);

  // A key named as changed but absent from the new metadata is removed from the stored record.
  after_hit.erase("last_used_at");
  EXPECT_TRUE(syncify(full_->set_metadata_fields("e", after_hit, {"last_used_at"})));
  EXPECT_FALSE(syncify(full_->get_by_id("e"))->metadata.contains("last_used_at"));

  // For an id the store does not hold, set_metadata_fields returns false and creates no record, as
  // the next line confirms.
  EXPECT_FALSE(syncify(full_->set_metadata_fields("gone", after_hit, {"access_count"})));
  EXPECT_EQ(syncify(full_->get_by_id("gone")), std::nullopt);
  EXPECT_FALSE(full_->writes_if_unchanged());
  EXPECT_FALSE(full_->filters_order_texts());
  // The empty id is refused. An id with a control byte, a space and non-ASCII bytes is not.
  EXPECT_TRUE(full_->id_refusal(""));
  EXPECT_FALSE(full_->id_refusal("cache_\x01 \xf0\x9f\x94\x91"));
}

// A conditional delete removes a record only while its key holds the expected text,
// compared by the server byte for byte (NUL and control characters included); ids
// not held, records without the key and records holding another text stay.
TEST_F(ChromaFulltext, ById_DeletesOnlyWhileTheKeyHoldsTheExpectedText) {
  using namespace std::string_literals;
  // Expected outcomes: a matches "ka" and c matches byte for byte despite its NUL and control
  // character, so both are deleted (count 2). b holds another text, d lacks the key, and e's "nul"
  // differs from "nul\0" by the trailing NUL, so all three stay. "missing" is not held.
  syncify(full_->create(std::vector<Chunk>{
      Chunk{.id = "a", .content = "a", .metadata = {{"original_key", "ka"}}},
      Chunk{.id = "b", .content = "b", .metadata = {{"original_key", "kb"}}},
      Chunk{.id = "c", .content = "c", .metadata = {{"original_key", "nul\0x\x01"s}}},
      Chunk{.id = "d", .content = "d", .metadata = {{"category", "doc"}}},
      Chunk{.id = "e", .content = "e", .metadata = {{"original_key", "nul"}}}}));
  const std::int64_t deleted = syncify(full_->delete_by_ids_if_metadata(
      {{"a", "ka"}, {"b", "other"}, {"c", "nul\0x\x01"s}, {"d", "kd"}, {"e", "nul\0"s}, {"missing", "ka"}},
      "original_key"));
  EXPECT_EQ(deleted, 2);
  EXPECT_EQ(ids(), (Ids{"b", "d", "e"}));
  // An id the store does not hold is passed over, and the other id is still deleted.
  syncify(full_->delete_by_ids({"b", "missing"}));
  EXPECT_EQ(ids(), (Ids{"d", "e"}));
}

// With the key encrypted, the stored ciphertext is read, decrypted and compared here;
// a metadata write encrypts what it writes and leaves the other encrypted keys as
// they are.
TEST_F(ChromaFulltext, ById_EncryptedValuesAreComparedAndWrittenAsEveryWrite) {
  // A fixed 32-byte key, the size AES-256 takes.
  std::vector<std::uint8_t> key(32, 7);
  store_->with_encryption(std::make_shared<tavlo_datastore::encryptor::AESGCMEncryptor>(key),
                          {"metadata.original_key", "metadata.cache_value", "metadata.access_count"});
  full_ = store_->fulltext();
  syncify(full_->create(std::vector<Chunk>{
      Chunk{.id = "a", .content = "a", .metadata = {{"original_key", "ka"}, {"cache_value", "v"}, {"access_count", "0"}}},
      Chunk{.id = "b", .content = "b", .metadata = {{"original_key", "kb"}, {"cache_value", "w"}}}}));
  EXPECT_TRUE(syncify(full_->set_metadata_fields(
      "a", json::object{{"original_key", "ka"}, {"cache_value", "v"}, {"access_count", "1"}}, {"access_count"})));
  // A second store on the same collection, without encryption, reads the stored bytes as they are.
  // Both the rewritten access_count and the untouched cache_value differ from their plain text, so
  // both are held encrypted.
  auto plain = chroma_test::ChromaDataStore::create(chroma_test::http_args(store_->collection_name()));
  plain->with_fulltext();
  const std::optional<Chunk> raw = syncify(plain->fulltext()->get_by_id("a"));
  ASSERT_TRUE(raw);
  EXPECT_NE(raw->metadata.at("access_count"), "1");
  EXPECT_NE(raw->metadata.at("cache_value"), "v");
  EXPECT_EQ(syncify(full_->get_by_id("a"))->metadata,
            (json::object{{"original_key", "ka"}, {"cache_value", "v"}, {"access_count", "1"}}));
  // a's stored original_key decrypts to "ka" and is deleted. b's decrypts to "kb", not "ka", so b
  // stays and the count is 1.
  EXPECT_EQ(syncify(full_->delete_by_ids_if_metadata({{"a", "ka"}, {"b", "ka"}}, "original_key")), 1);
  EXPECT_EQ(ids(), Ids{"b"});
}

// A collection removed from the server since the capability was made holds nothing:
// reads by id find nothing, writes and deletes by id do nothing, and none raises.
TEST_F(ChromaFulltext, ById_ACollectionRemovedSinceIsEmptyQuietly) {
  syncify(full_->create(Chunk{.id = "a", .content = "a", .metadata = {{"original_key", "ka"}}}));
  const chroma_test::ServerAddress address = *chroma_test::server();
  tavlo_datastore::net::HttpClient http;
  // Removes the collection directly through the server's HTTP API for the default tenant and
  // database. The capability made earlier is not told about this.
  tavlo_datastore::net::HttpRequest remove{
      .method = "DELETE",
      .url = "http://" + address.host + ":" + std::to_string(address.port) +
             "/api/v2/tenants/default_tenant/databases/default_database/collections/" + store_->collection_name()};
  // Any 2xx status counts as the collection being gone. A failure here stops the test before the
  // quiet-empty checks.
  ASSERT_LT(syncify(http.send(std::move(remove))).status_code, 300);
  // Capturing from warning level lets the two checks below confirm that none of the by-id calls
  // logged a warning or an error.
  tavlo_test::LogCapture logs(spdlog::level::warn);
  EXPECT_EQ(syncify(full_->get_by_id("a")), std::nullopt);
  EXPECT_FALSE(syncify(full_->set_metadata_fields("a", json::object{{"access_count", 1}}, {"access_count"})));
  syncify(full_->delete_by_ids({"a"}));
  EXPECT_EQ(syncify(full_->delete_by_ids_if_metadata({{"a", "ka"}}, "original_key")), 0);
  EXPECT_EQ(logs.texts(spdlog::level::warn), std::vector<std::string>{});
  EXPECT_EQ(logs.texts(spdlog::level::err), std::vector<std::string>{});
  // The filtered operations still say what happened.
  EXPECT_THROW(syncify(full_->retrieve()), DatastoreValueError);
}

}  // namespace
