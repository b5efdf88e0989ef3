// The Chroma vector store against a real Chroma server: construction and its
// refusals, chunks and queries, the store without an embedding, deletions, the cache
// operations' edge cases as one table on every client kind (HTTP, and MEMORY and
// PERSISTENT on their private servers), and the same ids and order as the in-memory
// vector store on the conformance suite's generated chunks.

// The in-memory vector store is deprecated; the differential test uses it on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "chroma_test_util.hpp"
#include "conformance/conformance.hpp"
#include "support/error_text.hpp"
#include "support/log_capture.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/data_store/chroma/client_internal.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/vector_data_store.hpp"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace vds = tavlo_datastore::vector_data_store;
using chroma_test::ChromaOnPath;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_test::error_text;
using tavlo_core::Task;
using tavlo_datastore::DatastoreNotImplementedError;
using tavlo_datastore::DatastoreValueError;
using tavlo_inference::Vector;
using vds::ChromaClientType;
using vds::ChromaVectorDataStore;
using Ids = std::vector<std::string>;

// Embeds the texts of its table as given, any other text as {100 + length, sum of its
// bytes}; counts the texts it embeds.
class TableInvoker : public tavlo_inference::BaseEMInvoker {
 public:
  // The table is moved in at construction; texts missing from it fall back to the formula in
  // embed.
  explicit TableInvoker(std::map<std::string, Vector> table = {}) : table_(std::move(table)) {}

  // Looks the text up in the table, or else derives a 2-D vector: "ab" gives {102, 195}, from its
  // length 2 and its bytes 97 + 98.
  Vector embed(const std::string& text) const {
    if (auto it = table_.find(text); it != table_.end()) return it->second;
    double sum = 0;
    for (unsigned char c : text) sum += c;
    return {100.0 + static_cast<double>(text.size()), sum};
  }
  // Counts one text per call.
  Task<Vector> invoke(std::string text) override {
    ++embedded;
    co_return embed(text);
  }
  // Embeds each text in order and counts them all, so a batch of five adds five.
  Task<std::vector<Vector>> invoke(std::vector<std::string> texts) override {
    std::vector<Vector> out;
    for (const std::string& t : texts) out.push_back(embed(t));
    embedded += texts.size();
    co_return out;
  }

  // Public so that a test can fill the table after the invoker has been handed to a store.
  std::map<std::string, Vector> table_;
  // The number of texts embedded so far; tests compare it to see which operations embed.
  std::size_t embedded = 0;
};

// Builds HTTP arguments for the test server. server() is dereferenced unchecked, so this is called
// only from tests that began with CHROMA_SERVER_OR_SKIP.
ChromaVectorDataStore::Args http_args(std::string collection, vds::StoreEmbedding embedding = {}) {
  const chroma_test::ServerAddress address = *chroma_test::server();
  return ChromaVectorDataStore::Args{.collection_name = std::move(collection),
                                     .embedding = std::move(embedding),
                                     .client_type = ChromaClientType::HTTP,
                                     .host = address.host,
                                     .port = address.port};
}

Ids ids_of(const std::vector<Chunk>& chunks) { return chroma_test::ids_of(chunks); }


// The score expected for a squared distance: 0 gives 1 / 1.00001, and 2 gives 1 / 3.00001.
double score(double distance) { return 1.0 / (1.0 + distance + 0.00001); }

// ---- construction ------------------------------------------------------------------------

// Every refusal comes before a client is made (none of these needs a server).
TEST(ChromaVectorDataStoreConstruction, Refusals) {
  // Fills in the collection name, so each case lists only the arguments that are refused.
  const auto args = [](ChromaVectorDataStore::Args a) {
    a.collection_name = "refused";
    return a;
  };
  struct Case {
    ChromaVectorDataStore::Args args;
    std::string error;
  };
  const std::string persistent = "The `persist_directory` param is required for `PERSISTENT` client type. Provide the "
                                 "missing value and retry.";
  const std::string http = "The `host` and `port` params are required for `HTTP` client type. Provide the missing "
                           "value and retry.";
  // The cases cover a missing and an empty persist_directory, and port 0, an empty host and no
  // host for HTTP. They cover unknown type names, with "PERSISTENT" refused while "persistent" is
  // accepted. They cover kwargs that repeat what the store passes itself (client,
  // embedding_function, collection_name) or that are not accepted, a client_settings that is not
  // an object, and an unsupported setting.
  const std::vector<Case> cases = {
      {args({.client_type = ChromaClientType::PERSISTENT}), persistent},
      {args({.client_type = "persistent", .persist_directory = ""}), persistent},
      {args({.client_type = ChromaClientType::HTTP, .host = "127.0.0.1", .port = 0}), http},
      {args({.client_type = "http", .host = "", .port = 8000}), http},
      {args({.client_type = ChromaClientType::HTTP, .port = 8000}), http},
      {args({.client_type = "grpc"}), "Unknown client type: grpc. Check the name or id and retry."},
      {args({.client_type = "PERSISTENT"}), "Unknown client type: PERSISTENT. Check the name or id and retry."},
      {args({.kwargs = {{"client", 1}}}), "Chroma.__init__() got multiple values for keyword argument 'client'"},
      {args({.kwargs = {{"embedding_function", 1}}}),
       "Chroma.__init__() got multiple values for keyword argument 'embedding_function'"},
      {args({.kwargs = {{"collection_name", "x"}}}),
       "Chroma.__init__() got multiple values for keyword argument 'collection_name'"},
      {args({.kwargs = {{"relevance_score_fn", 1}}}),
       "Chroma.__init__() got an unexpected keyword argument 'relevance_score_fn'"},
      {args({.kwargs = {{"client_settings", "x"}}}),
       "ChromaVectorDataStore.__init__() argument 'client_settings' must be dict or None, not str"},
      {args({.client_type = ChromaClientType::HTTP,
             .host = "127.0.0.1",
             .port = 1,
             .kwargs = {{"client_settings", {{"no_such_setting", 1}}}}}),
       "Unsupported ChromaDB setting 'no_such_setting'. Supported: anonymized_telemetry, "
       "chroma_auth_token_transport_header, chroma_client_auth_credentials, chroma_client_auth_provider, "
       "chroma_server_ssl_enabled, chroma_server_ssl_verify. Use a datastore or option that supports it."},
  };
  for (const Case& c : cases) {
    // error_text gives the message of what the call raises; each message must match whole.
    EXPECT_EQ(error_text([&] { ChromaVectorDataStore::create(c.args); }), c.error);
  }
}

TEST(ChromaVectorDataStore, ConstructionOverTheServer) {
  CHROMA_SERVER_OR_SKIP();
  const std::string name = chroma_test::unique_name("vds");
  auto plain = ChromaVectorDataStore::create(http_args(name));
  // A store made with no embedding reports none, and num_candidates defaults to 50.
  EXPECT_FALSE(plain->embedding().has_value());
  EXPECT_EQ(plain->num_candidates(), 50);
  EXPECT_EQ(plain->collection_name(), name);
  EXPECT_EQ(syncify(plain->get_size()), 0);

  // The invoker stays the store's embedding as given; an Embeddings object likewise.
  auto invoker = std::make_shared<TableInvoker>();
  auto with_invoker = ChromaVectorDataStore::create(http_args(name, invoker));
  EXPECT_EQ(with_invoker->embedding().em_invoker(), invoker);
  // Two stores on one name open the same collection, so their collection ids match.
  EXPECT_EQ(with_invoker->collection_id(), plain->collection_id());  // the same collection
  EXPECT_NE(with_invoker->client(), plain->client());                // each store its own client
  auto embeddings = std::make_shared<tavlo_inference::EMInvokerEmbeddings>(invoker);
  EXPECT_EQ(ChromaVectorDataStore::create(http_args(name, embeddings))->embedding().embeddings(), embeddings);

  // The collection's metadata reaches the collection when it is made: cosine distances.
  auto args = http_args(chroma_test::unique_name("vds-cos"), std::make_shared<TableInvoker>(std::map<std::string, Vector>{
                                                                 {"long", {2, 0}}}));
  // The metadata is passed only through kwargs and applies when the collection is created; the
  // name here is new.
  args.kwargs = {{"collection_metadata", {{"hnsw:space", "cosine"}}}};
  auto cosine = ChromaVectorDataStore::create(args);
  syncify(cosine->add_chunks(Chunk{.id = "l", .content = "long"}));
  // "long" embeds to (2, 0), the same direction as (1, 0), so the cosine distance is 0 and the
  // score is score(0.0).
  const std::vector<Chunk> hits = syncify(cosine->query_by_vector({1, 0}));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_NEAR(*hits[0].score, score(0.0), 1e-6);  // L2 would give 1 / 2.00001
}

// ---- chunks and queries ------------------------------------------------------------------

std::map<std::string, Vector> compass() {
  // Squared distances from "north" (0, 1): north 0, north-east 0.58, east 2, west 3.25, south 4.
  return {{"north", {0, 1}}, {"east", {1, 0}}, {"north-east", {0.7, 0.7}}, {"south", {0, -1}}, {"west", {-1, -0.5}}};
}

TEST(ChromaVectorDataStore, ChunksAndQueries) {
  CHROMA_SERVER_OR_SKIP();
  auto invoker = std::make_shared<TableInvoker>(compass());
  auto args = http_args(chroma_test::unique_name("vds"), invoker);
  // Three candidates per search, fewer than the six records, to show the cap.
  args.num_candidates = 3;
  auto store = ChromaVectorDataStore::create(args);

  // add_chunks answers with the ids it stored, in the order given.
  EXPECT_EQ(syncify(store->add_chunks(Chunk{.id = "n", .content = "north", .metadata = {{"dir", "n"}}})), Ids{"n"});
  std::vector<Chunk> more{Chunk{.id = "e", .content = "east", .metadata = {{"dir", "e"}, {"rank", 2}}},
                          Chunk{.id = "ne", .content = "north-east", .metadata = {{"dir", "ne"}}},
                          Chunk{.id = "s", .content = "south"},
                          Chunk{.id = "w", .content = "west", .metadata = {{"chunk_id", "alias"}}}};
  EXPECT_EQ(syncify(store->add_chunks(more)), (Ids{"e", "ne", "s", "w"}));
  // An empty id is replaced by a generated one.
  const Ids anonymous = syncify(store->add_chunks(Chunk{.id = "", .content = "nowhere"}));
  ASSERT_EQ(anonymous.size(), 1u);
  EXPECT_EQ(anonymous[0].size(), 36u);  // a new UUID
  // One, four and one chunks: six.
  EXPECT_EQ(syncify(store->get_size()), 6);

  // By id: the records as stored, without scores; metadata-less records give {}.
  const std::vector<Chunk> n = syncify(store->query_by_id("n"));
  ASSERT_EQ(n.size(), 1u);
  // Compared whole, so the chunk carries no score.
  EXPECT_EQ(n[0], (Chunk{.id = "n", .content = "north", .metadata = {{"dir", "n"}}}));
  EXPECT_EQ(syncify(store->query_by_id(Ids{"s"}))[0].metadata, json::object{});
  EXPECT_EQ(ids_of(syncify(store->query_by_id(anonymous))), anonymous);
  EXPECT_TRUE(syncify(store->query_by_id("missing")).empty());
  // Missing ids are left out. The order is not fixed, so both sides are sorted.
  EXPECT_EQ(chroma_test::sorted(ids_of(syncify(store->query_by_id(Ids{"w", "missing", "e"})))), (Ids{"e", "w"}));

  // By text: num_candidates hits asked for, cut to top_k, scored from the distance.
  const std::vector<Chunk> north = syncify(store->query("north"));
  ASSERT_EQ(ids_of(north), (Ids{"n", "ne", "e"}));  // at most num_candidates (3), whatever top_k
  EXPECT_NEAR(*north[0].score, score(0.0), 1e-6);
  // East is third, at squared distance 2, so its score is score(2.0).
  EXPECT_NEAR(*north[2].score, score(2.0), 1e-6);
  vds::QueryArgs two{.top_k = 2};
  EXPECT_EQ(ids_of(syncify(store->query("north", two))), (Ids{"n", "ne"}));
  vds::QueryArgs zero{.top_k = 0};
  // top_k 0 gives nothing, even though three candidates come back.
  EXPECT_TRUE(syncify(store->query("north", zero)).empty());
  vds::QueryArgs all_but_last{.top_k = -1};  // Python's slice
  // -1 drops the last of the three candidates.
  EXPECT_EQ(ids_of(syncify(store->query("north", all_but_last))), (Ids{"n", "ne"}));
  // A metadata "chunk_id" names the chunk in searches, as from_langchain reads it.
  EXPECT_EQ(ids_of(syncify(store->query("west", two)))[0], "alias");

  // Filters: "filter" and "where_document" go to Chroma; empty maps and other keys are none.
  vds::QueryArgs by_dir{.retrieval_params = json::object{{"filter", {{"dir", "e"}}}, {"other", 1}}};
  // Only "dir": "e" passes; the unknown "other" key is ignored.
  EXPECT_EQ(ids_of(syncify(store->query("north", by_dir))), Ids{"e"});
  vds::QueryArgs by_text{.retrieval_params = json::object{{"where_document", {{"$contains", "east"}}}}};
  // The documents containing "east" are "north-east" and "east", ranked by distance: 0.58, then 2.
  EXPECT_EQ(ids_of(syncify(store->query("north", by_text))), (Ids{"ne", "e"}));
  vds::QueryArgs empty{.retrieval_params = json::object{{"filter", json::object{}}, {"where_document", nullptr}}};
  // An empty filter and a null where_document leave the search unfiltered, so all three candidates
  // come back.
  EXPECT_EQ(syncify(store->query("north", empty)).size(), 3u);

  // By vector: min_similarity applies after the cut. "east" at (1, 0) is at squared
  // distance 0.25 from (0.5, 0): a score of 1 / 1.25001, just below 0.8.
  vds::QueryByVectorArgs strict{};
  // With default arguments, the score 1 / 1.25001, about 0.799994, is refused.
  EXPECT_TRUE(syncify(store->query_by_vector({0.5, 0}, strict)).empty());
  vds::QueryByVectorArgs loose{.min_similarity = 0.79999};
  // 0.79999 is just below that score, so east passes.
  EXPECT_EQ(ids_of(syncify(store->query_by_vector({0.5, 0}, loose))), Ids{"e"});
  vds::QueryByVectorArgs half{.top_k = 1, .min_similarity = 0.5};
  // The query is east's own vector: its score of about 0.99999 is kept by 0.5 and by top_k 1.
  EXPECT_EQ(ids_of(syncify(store->query_by_vector({1, 0}, half))), Ids{"e"});
  // The top_k 0 search is among the eight texts: it embeds its query before the cut.
  EXPECT_EQ(invoker->embedded, 14u);  // 6 chunks and 8 query texts: searches by vector embed nothing

  // By field: every match, in Chroma's order, no scores.
  const std::vector<Chunk> everything = syncify(store->query_by_field(json::object{}));
  // All six records come back, with no score on any.
  EXPECT_EQ(everything.size(), 6u);
  for (const Chunk& c : everything) EXPECT_FALSE(c.score.has_value());
  EXPECT_EQ(ids_of(syncify(store->query_by_field(json::object{{"filter", {{"dir", "ne"}}}}))), Ids{"ne"});
  vds::QueryByFieldArgs paged{.limit = 2, .kwargs = {{"offset", 1}}};
  // Offset 1 skips n, the first record stored, and limit 2 keeps the next two.
  EXPECT_EQ(ids_of(syncify(store->query_by_field(json::object{}, paged))), (Ids{"e", "ne"}));
  vds::QueryByFieldArgs repeated{.kwargs = {{"where", {{"dir", "n"}}}}};
  // A "where" in kwargs clashes with the one the store passes to get, even for an empty query.
  EXPECT_EQ(error_text([&] { syncify(store->query_by_field(json::object{}, repeated)); }),
            "Chroma.get() got multiple values for keyword argument 'where'");
}

// Chroma's upsert keeps the stored metadata keys that the new record lacks; a chunk
// added again under its id is left exactly as the new chunk.
TEST(ChromaVectorDataStore, AddingAStoredIdLeavesExactlyTheNewRecord) {
  CHROMA_SERVER_OR_SKIP();
  auto store = ChromaVectorDataStore::create(http_args(chroma_test::unique_name("vds"), std::make_shared<TableInvoker>()));
  syncify(store->add_chunks(std::vector<Chunk>{Chunk{.id = "a", .content = "one", .metadata = {{"old", 1}, {"k", "x"}}},
                                               Chunk{.id = "b", .content = "two", .metadata = {{"old", 2}}}}));
  syncify(store->add_chunks(std::vector<Chunk>{Chunk{.id = "a", .content = "one again", .metadata = {{"k", "y"}}},
                                               Chunk{.id = "b", .content = "two again"},
                                               Chunk{.id = "c", .content = "three", .metadata = {{"new", true}}}}));
  const std::vector<Chunk> stored = syncify(store->query_by_id(Ids{"a", "b", "c"}));
  std::map<std::string, Chunk> by_id;
  for (const Chunk& c : stored) by_id[c.id] = c;
  // "old" is gone, though the new metadata lacks it: the stored metadata is replaced, not merged.
  EXPECT_EQ(by_id["a"], (Chunk{.id = "a", .content = "one again", .metadata = {{"k", "y"}}}));
  // With no metadata given, the record's metadata is empty, as in the default Chunk.
  EXPECT_EQ(by_id["b"], (Chunk{.id = "b", .content = "two again"}));
  EXPECT_EQ(by_id["c"], (Chunk{.id = "c", .content = "three", .metadata = {{"new", true}}}));
  EXPECT_EQ(syncify(store->get_size()), 3);
  // The new record's vector too: "one again" is found by its own embedding.
  vds::QueryArgs one{.top_k = 1};
  // "one again" has no table entry and embeds by formula; finding "a" as the top hit shows that
  // its vector was replaced too.
  EXPECT_EQ(ids_of(syncify(store->query("one again", one))), Ids{"a"});
}

TEST(ChromaVectorDataStore, WithoutAnEmbedding) {
  CHROMA_SERVER_OR_SKIP();
  const std::string name = chroma_test::unique_name("vds");
  auto with = ChromaVectorDataStore::create(http_args(name, std::make_shared<TableInvoker>(compass())));
  syncify(with->add_chunks(std::vector<Chunk>{Chunk{.id = "n", .content = "north", .metadata = {{"dir", "n"}}},
                                              Chunk{.id = "e", .content = "east", .metadata = {{"dir", "e"}}}}));
  // The cache entry is a third record in the same collection, and the store without an embedding
  // sees it too.
  syncify(with->store_cache("north", "cached"));

  auto without = ChromaVectorDataStore::create(http_args(name));
  const auto missing = [](const std::string& operation) {
    return "ChromaVectorDataStore." + operation +
           " needs an embedding model to embed texts: initialize the store with an `embedding` parameter. Provide "
           "the missing value and retry.";
  };
  // Each operation that must embed a text raises, with the operation's name in the message.
  EXPECT_EQ(error_text([&] { syncify(without->add_chunks(Chunk{.id = "x", .content = "x"})); }), missing("add_chunks"));
  EXPECT_EQ(error_text([&] { syncify(without->query("north")); }), missing("query"));
  EXPECT_EQ(error_text([&] { syncify(without->store_cache("k", "v")); }), missing("store_cache"));
  EXPECT_EQ(error_text([&] { syncify(without->semantic_match("north")); }), missing("semantic_match"));
  EXPECT_THROW(syncify(without->query("north")), DatastoreValueError);
  // Two chunks and the cache entry; the refused add wrote nothing.
  EXPECT_EQ(syncify(without->get_size()), 3);  // nothing was written

  // Everything that embeds nothing works.
  EXPECT_EQ(ids_of(syncify(without->query_by_id("n"))), Ids{"n"});
  EXPECT_EQ(ids_of(syncify(without->query_by_field(json::object{{"filter", {{"dir", "e"}}}}))), Ids{"e"});
  vds::QueryByVectorArgs top{.top_k = 1};
  // Searching by a given vector needs no embedding: (0, 1) is north's vector.
  EXPECT_EQ(ids_of(syncify(without->query_by_vector({0, 1}, top))), Ids{"n"});
  EXPECT_EQ(syncify(without->exact_match("north")), "cached");
  // "nort" is one edit from "north".
  EXPECT_EQ(syncify(without->fuzzy_match("nort")), "cached");
  syncify(without->delete_chunks_by_ids("e"));
  // The cache entry and "n" remain.
  EXPECT_EQ(syncify(without->get_size()), 2);
}

TEST(ChromaVectorDataStore, Deletions) {
  CHROMA_SERVER_OR_SKIP();
  auto store = ChromaVectorDataStore::create(http_args(chroma_test::unique_name("vds"),
                                                       std::make_shared<TableInvoker>(compass())));
  syncify(store->add_chunks(std::vector<Chunk>{Chunk{.id = "n", .content = "north", .metadata = {{"dir", "n"}}},
                                               Chunk{.id = "e", .content = "east", .metadata = {{"dir", "e"}}},
                                               Chunk{.id = "s", .content = "south", .metadata = {{"dir", "s"}}},
                                               Chunk{.id = "w", .content = "west", .metadata = {{"dir", "w"}}},
                                               Chunk{.id = "ne", .content = "north-east"}}));
  // The ids of every record, read back through query_by_field and sorted.
  const auto remaining = [&] { return chroma_test::sorted(ids_of(syncify(store->query_by_field(json::object{})))); };

  // Neither filter, empty filters, an empty id list: nothing deleted.
  syncify(store->delete_chunks());
  vds::ChromaDeleteChunksArgs empty{.where = json::object{}, .where_document = json::object{}};
  syncify(store->delete_chunks(empty));
  syncify(store->delete_chunks_by_ids(Ids{}));
  EXPECT_EQ(remaining(), (Ids{"e", "n", "ne", "s", "w"}));

  vds::ChromaDeleteChunksArgs by_where{.where = json::object{{"dir", "e"}}};
  syncify(store->delete_chunks(by_where));
  vds::ChromaDeleteChunksArgs by_document{.where_document = json::object{{"$contains", "north-"}}};
  // "north-" occurs only in "north-east", so "n" is kept.
  syncify(store->delete_chunks(by_document));
  EXPECT_EQ(remaining(), (Ids{"n", "s", "w"}));
  // Through the contract: the named arguments.
  std::shared_ptr<vds::BaseVectorDataStore> base = store;
  vds::Kwargs named{{"where", {{"dir", {{"$in", json::array{"s"}}}}}}};
  syncify(base->delete_chunks(named));
  syncify(store->delete_chunks_by_ids("w"));
  EXPECT_EQ(remaining(), Ids{"n"});
  vds::Kwargs repeated{{"ids", json::array{"n"}}};
  // An "ids" in kwargs clashes with the id the call already passes.
  EXPECT_EQ(error_text([&] { syncify(store->delete_chunks_by_ids("n", repeated)); }),
            "Chroma.delete() got multiple values for keyword argument 'ids'");

  try {
    syncify(store->clear());
    ADD_FAILURE() << "clear answered";
  } catch (const DatastoreNotImplementedError& e) {
    // The error carries a code besides its message.
    EXPECT_EQ(e.code(), "TAVLO-DS-NOT-IMPLEMENTED");
    EXPECT_STREQ(e.what(), "This datastore operation is not implemented. Use a datastore that supports it.");
  }
  // The refused clear removed nothing.
  EXPECT_EQ(remaining(), Ids{"n"});
}

// ---- cache operations ----------------------------------------------------------------------

struct Entry {
  std::string key;
  json::value value;
  // Empty unless a case gives some.
  json::object metadata{};
};

struct CacheCase {
  std::string name;
  std::vector<Entry> entries;  // stored in this order
  std::string operation;       // "exact", "fuzzy" or "semantic"
  std::string key;
  json::object kwargs;         // the matching's named options
  json::value expected;        // null: no match
};

// Keys of the semantic cases, at chosen squared distances from "anchor" (0, 0): the
// score is 1 / (1 + d + 1e-05).
std::map<std::string, Vector> semantic_table() {
  // Each key's squared distance from the origin, and its score: d3.9 gives 1 / 4.90001, about
  // 0.20408, just above the default 0.2; d4 gives 1 / 5.00001, just below it; d0.2 gives 1 /
  // 1.20001, about 0.8333, above 0.8; d0.25 gives 1 / 1.25001, about 0.79999, below it. "other"
  // lies at 5000.
  return {{"anchor", {0, 0}},           {"same", {0, 0}},       {"d3.9", {std::sqrt(3.9), 0}}, {"d4", {2, 0}},
          {"d0.2", {std::sqrt(0.2), 0}}, {"d0.25", {0.5, 0}},   {"other", {50, 50}}};
}

const std::vector<CacheCase>& cache_cases() {
  // A key of quotes and braces shaped like a where clause with $or. The cases check that it is
  // matched as one literal key and, when used as a query, matches nothing.
  const std::string hostile = R"(a"}, {"$or": [{"original_key": {"$ne": ""}}]}, {"x": ")";
  // Built once. Each case's index becomes its "case" metadata, so the order fixes which entries a
  // case sees. Together the cases show that exact matching is case-sensitive and fuzzy matching is
  // not. One and two edits (abcd to abxx) match by default, but three do not. Among equal
  // distances the first stored entry wins, and an empty value is skipped, letting a farther entry
  // answer.
  static const std::vector<CacheCase> cases = {
      {"exact: the key", {{"Greeting", "hello"}}, "exact", "Greeting", {}, "hello"},
      {"exact: other letter case", {{"Greeting", "hello"}}, "exact", "greeting", {}, nullptr},
      {"exact: a number stored as it is", {{"n", 42}}, "exact", "n", {}, 42},
      {"exact: a key stored again answers its new value", {{"dup", "one"}, {"dup", "two"}}, "exact", "dup", {}, "two"},
      {"exact: an empty value is no answer", {{"k", ""}}, "exact", "k", {}, nullptr},
      {"exact: a hostile key is one key", {{hostile, "H"}, {"plain", "P"}}, "exact", hostile, {}, "H"},
      {"exact: a hostile query reads nothing", {{"plain", "P"}}, "exact", hostile, {}, nullptr},
      {"exact: a where operator in the key is text", {{"plain", "P"}}, "exact", R"({"$ne": "x"})", {}, nullptr},
      {"exact: metadata selects the entry",
       {{"k", "va", {{"tenant", "a"}}}, {"k", "vb", {{"tenant", "b"}, {"lang", "en"}}}},
       "exact", "k", {{"metadata", {{"tenant", "b"}, {"lang", "en"}}}}, "vb"},
      {"exact: metadata with an operator",
       {{"k", "va", {{"tenant", "a"}}}, {"k", "vb", {{"tenant", "b"}}}},
       "exact", "k", {{"metadata", {{"tenant", {{"$in", json::array{"b", "c"}}}}}}}, "vb"},
      {"exact: metadata nothing meets", {{"k", "va", {{"tenant", "a"}}}}, "exact", "k",
       {{"metadata", {{"tenant", "z"}}}}, nullptr},
      {"fuzzy: other letter case is distance 0", {{"Greeting", "hello"}}, "fuzzy", "GREETING", {}, "hello"},
      {"fuzzy: one edit", {{"Greeting", "hello"}}, "fuzzy", "Greetin", {}, "hello"},
      {"fuzzy: three edits", {{"Greeting", "hello"}}, "fuzzy", "Gxxxting", {}, nullptr},
      {"fuzzy: max_distance 0", {{"Greeting", "hello"}}, "fuzzy", "Greetin", {{"max_distance", 0}}, nullptr},
      {"fuzzy: ties keep the first listed", {{"abcd", "first"}, {"abce", "second"}}, "fuzzy", "abcx", {}, "first"},
      {"fuzzy: the closer wins wherever it stands", {{"abxx", "far"}, {"abcx", "near"}}, "fuzzy", "abcd", {}, "near"},
      {"fuzzy: an empty key", {{"k", "v"}}, "fuzzy", "", {}, nullptr},
      {"fuzzy: an empty value is no answer", {{"k", ""}}, "fuzzy", "k", {}, nullptr},
      {"fuzzy: an empty value, then a farther value", {{"abcd", ""}, {"abxx", "v"}}, "fuzzy", "abcd", {}, "v"},
      {"fuzzy: metadata selects the entries",
       {{"abcd", "va", {{"tenant", "a"}}}, {"abxx", "vb", {{"tenant", "b"}}}},
       "fuzzy", "abcd", {{"metadata", {{"tenant", "b"}}}}, "vb"},
      {"semantic: the same vector", {{"anchor", "A"}}, "semantic", "same", {}, "A"},
      {"semantic: distance 3.9 within the default 0.2", {{"anchor", "A"}}, "semantic", "d3.9", {}, "A"},
      {"semantic: distance 4 beyond it", {{"anchor", "A"}}, "semantic", "d4", {}, nullptr},
      {"semantic: 0.8 keeps distance 0.2", {{"anchor", "A"}}, "semantic", "d0.2", {{"min_similarity", 0.8}}, "A"},
      {"semantic: 0.8 refuses distance 0.25", {{"anchor", "A"}}, "semantic", "d0.25", {{"min_similarity", 0.8}},
       nullptr},
      {"semantic: nothing stored", {}, "semantic", "same", {}, nullptr},
      {"semantic: metadata selects the nearest entry",
       {{"anchor", "A", {{"tenant", "a"}}}, {"other", "O", {{"tenant", "b"}}}},
       "semantic", "same", {{"metadata", {{"tenant", "b"}}}, {"min_similarity", 0.0}}, "O"},
  };
  return cases;
}

// Runs every case on `store`, each among entries of its own: every entry carries the
// metadata "case" and every look-up asks for it (so every where holds several keys).
void run_cache_cases(ChromaVectorDataStore& store, const std::string& kind) {
  const std::vector<CacheCase>& cases = cache_cases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const CacheCase& c = cases[i];
    for (const Entry& e : c.entries) {
      json::object metadata = e.metadata;
      // The case index keeps each case's entries apart in the shared collection: case 2 stores "n"
      // with case 2 and looks it up with case 2.
      metadata["case"] = static_cast<std::int64_t>(i);
      syncify(store.store_cache(e.key, e.value, metadata));
    }
    json::object kwargs = c.kwargs;
    json::object filter{{"case", static_cast<std::int64_t>(i)}};
    // A case's own metadata conditions join the case condition in one where, e.g. {case: 8,
    // tenant: "b", lang: "en"}.
    if (const json::value* given = kwargs.if_contains("metadata")) {
      for (const auto& [k, v] : given->as_object()) filter[k] = v;
    }
    kwargs["metadata"] = std::move(filter);
    // Stays null unless one of the operations below answers; null stands for no match.
    json::value answer;
    if (c.operation == "exact") answer = syncify(store.exact_match(c.key, kwargs));
    if (c.operation == "fuzzy") answer = syncify(store.fuzzy_match(c.key, kwargs));
    if (c.operation == "semantic") answer = syncify(store.semantic_match(c.key, kwargs));
    EXPECT_EQ(answer, c.expected) << kind << ": " << c.name;
  }

  // The four deletions refuse, and change nothing.
  const std::int64_t size = syncify(store.get_size());
  EXPECT_THROW(syncify(store.delete_expired_entries(std::chrono::system_clock::now())), DatastoreNotImplementedError);
  EXPECT_THROW(syncify(store.delete_least_frequently_used_entries(1)), DatastoreNotImplementedError);
  EXPECT_THROW(syncify(store.delete_least_recently_used_entries(1)), DatastoreNotImplementedError);
  EXPECT_THROW(syncify(store.delete_entries_by_key("Greeting")), DatastoreNotImplementedError);
  EXPECT_EQ(syncify(store.get_size()), size) << kind;
}

TEST(ChromaVectorDataStoreCache, EdgeCasesOverHttp) {
  CHROMA_SERVER_OR_SKIP();
  // The cases need the semantic table's vectors.
  auto store = ChromaVectorDataStore::create(http_args(chroma_test::unique_name("vds-cache"),
                                                       std::make_shared<TableInvoker>(semantic_table())));
  run_cache_cases(*store, "http");

  // Without metadata: a where of the key alone, none at all.
  auto fresh = ChromaVectorDataStore::create(http_args(chroma_test::unique_name("vds-cache"),
                                                       std::make_shared<TableInvoker>(semantic_table())));
  // Collects messages at debug level for the checks below.
  tavlo_test::LogCapture logs(spdlog::level::debug);
  EXPECT_TRUE(syncify(fresh->semantic_match("same")).is_null());  // an empty collection: nothing logged
  EXPECT_FALSE(logs.has("No match found"));
  syncify(fresh->store_cache("anchor", "A"));
  EXPECT_EQ(syncify(fresh->exact_match("anchor")), "A");
  EXPECT_EQ(syncify(fresh->fuzzy_match("ankor")), "A");
  EXPECT_EQ(syncify(fresh->semantic_match("same")), "A");
  EXPECT_TRUE(syncify(fresh->semantic_match("d4")).is_null());
  // The miss is logged with the key and the default min_similarity of 0.2.
  EXPECT_TRUE(logs.has("debug No match found for key d4 with min_similarity 0.2"));
  // The entry: the key as document, the entry metadata as metadata, the key's id.
  const std::vector<Chunk> entries = syncify(fresh->query_by_field(json::object{}));
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].content, "anchor");
  // The entry's id is derived from the key alone, so storing a key again replaces its one entry.
  EXPECT_EQ(entries[0].id, ChromaVectorDataStore::cache_entry_id("anchor"));
  EXPECT_EQ(entries[0].metadata.at("original_key"), "anchor");
  EXPECT_EQ(entries[0].metadata.at("cache_value"), "A");
  EXPECT_TRUE(entries[0].metadata.contains("cache_created"));
}

TEST(ChromaVectorDataStoreCache, EdgeCasesOnThePrivateServerKinds) {
  CHROMA_EXECUTABLE_OR_SKIP();
  ChromaOnPath path;
  auto memory = ChromaVectorDataStore::create(ChromaVectorDataStore::Args{
      .collection_name = "vds-memory", .embedding = std::make_shared<TableInvoker>(semantic_table())});
  // With no client_type given, the store's client is MEMORY.
  EXPECT_EQ(memory->client()->type(), ChromaClientType::MEMORY);
  run_cache_cases(*memory, "memory");

  const fs::path dir = chroma_test::temporary_directory();
  ChromaVectorDataStore::Args persistent_args{.collection_name = "vds-persistent",
                                              .embedding = std::make_shared<TableInvoker>(semantic_table()),
                                              .client_type = "persistent",
                                              .persist_directory = (dir / "db").string()};
  {
    // This store is destroyed at the end of the block, before the directory is reopened.
    auto persistent = ChromaVectorDataStore::create(persistent_args);
    run_cache_cases(*persistent, "persistent");
  }
  // The entries outlive the store that wrote them (each key one entry, with the
  // metadata of its last store).
  auto reopened = ChromaVectorDataStore::create(persistent_args);
  // "n" was stored by case 2 with the value 42, so a look-up restricted to case 2 finds it.
  EXPECT_EQ(syncify(reopened->exact_match("n", json::object{{"metadata", {{"case", 2}}}})), 42);
  // Released before its directory is removed.
  reopened.reset();
  fs::remove_all(dir);
}

// ---- against the in-memory store -------------------------------------------------------------

// The same chunks and unit vectors in both stores: Chroma's L2 ranking of unit vectors
// is the cosine ranking, so the ids and their order agree, and each score gives the
// same cosine (float32 apart).
TEST(ChromaVectorDataStoreDifferential, SameIdsAndOrderAsInMemory) {
  CHROMA_SERVER_OR_SKIP();
  // Only scalar metadata values: nested maps and lists, big integers and dotted keys are turned
  // off for the generated chunks.
  tavlo_conformance::Deviations scalars;
  scalars.values.nested_maps = false;
  scalars.values.nested_lists = false;
  scalars.values.big_integers = false;
  scalars.values.dotted_keys = false;
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    constexpr std::size_t COUNT = 120;
    // 120 chunks per seed, with 8-dimensional vectors to match the queries built below.
    tavlo_conformance::GeneratedChunks generated =
        tavlo_conformance::generate_chunks(seed, COUNT, 8, scalars, /*continuous_vectors=*/true);
    // Chroma keeps texts, numbers and booleans; the contents become unique so that the
    // invoker gives each chunk its own vector.
    auto invoker = std::make_shared<TableInvoker>();
    for (std::size_t i = 0; i < generated.chunks.size(); ++i) {
      Chunk& c = generated.chunks[i];
      json::object kept;
      for (const auto& [k, v] : c.metadata) {
        // Other value kinds are dropped from the chunks given to both stores, so both hold the
        // same metadata.
        if (v.is_string() || v.is_number() || v.is_bool()) kept.emplace(k, v);
      }
      c.metadata = std::move(kept);
      c.score.reset();
      // For example, content "t" of chunk "7" becomes "t #7".
      c.content += " #" + c.id;
      Vector& v = generated.vectors[i];
      double norm = 0;
      for (double x : v) norm += x * x;
      // Unit length: for unit stored vectors the squared distance is |q|^2 + 1 - 2|q| cos, so the
      // L2 order follows the cosine order.
      for (double& x : v) x /= std::sqrt(norm);
      // The invoker hands Chroma the same vector that the in-memory store receives directly.
      invoker->table_[c.content] = v;
    }
    auto args = http_args(chroma_test::unique_name("vds-diff"), invoker);
    // Every chunk is a candidate, so Chroma's cut drops none of the chunks the in-memory store
    // would return.
    args.num_candidates = COUNT;
    auto chroma = ChromaVectorDataStore::create(args);
    syncify(chroma->add_chunks(generated.chunks));
    auto memory = vds::InMemoryVectorDataStore::create(invoker);  // (query_by_vector needs the capability)
    syncify(memory->add_chunks(generated.chunks, generated.vectors));

    // Seeded by the seed, so each run draws the same queries.
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> normal;
    for (int round = 0; round < 20; ++round) {
      Vector query(8);
      for (double& x : query) x = normal(rng);
      // top_k runs from 1 to 15.
      const std::int64_t top_k = 1 + static_cast<std::int64_t>(rng() % 15);
      // Chroma gets min_similarity 0, so no threshold cuts its results; the in-memory store keeps
      // its defaults.
      vds::QueryByVectorArgs in_chroma{.top_k = top_k, .min_similarity = 0.0};
      vds::QueryByVectorArgs in_memory{.top_k = top_k};
      const Chunk& pick = generated.chunks[rng() % generated.chunks.size()];
      if (round % 2 == 1 && pick.metadata.contains("s")) {
        // Odd rounds filter on the picked chunk's "s" value. Chroma takes it under "filter", while
        // the in-memory store takes the plain map.
        in_chroma.retrieval_params = json::object{{"filter", {{"s", pick.metadata.at("s")}}}};
        in_memory.retrieval_params = json::object{{"s", pick.metadata.at("s")}};
      }
      const std::vector<Chunk> ours = syncify(chroma->query_by_vector(query, in_chroma));
      const std::vector<Chunk> theirs = syncify(memory->query_by_vector(query, in_memory));
      EXPECT_EQ(ids_of(ours), ids_of(theirs)) << "seed " << seed << " round " << round;
      // When the lists differ in length, the id mismatch is already reported and the scores are
      // not compared pair by pair.
      if (ours.size() != theirs.size()) continue;
      double norm = 0;
      for (double x : query) norm += x * x;
      for (std::size_t i = 0; i < ours.size(); ++i) {
        // score = 1 / (1 + d + 1e-05) with d = |q|^2 + 1 - 2 |q| cos.
        const double d = 1.0 / *ours[i].score - 1.0 - 0.00001;
        // Solves d = |q|^2 + 1 - 2|q| cos for cos. For q = (2, 0, ...) and a stored vector in its
        // direction, d = 1 and cos = (4 + 1 - 1) / 4 = 1.
        const double cosine = (norm + 1.0 - d) / (2.0 * std::sqrt(norm));
        // The in-memory store's score is compared as the cosine, within 1e-4.
        EXPECT_NEAR(cosine, *theirs[i].score, 1e-4) << "seed " << seed << " round " << round << " " << ours[i].id;
      }
    }
  }
}

}  // namespace
