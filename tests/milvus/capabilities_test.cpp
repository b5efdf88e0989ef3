// The requests the Milvus store and its capabilities make, against a recording
// client: paging by primary key, filters that admit no row, clears, update batches of
// whole rows, the encryption of metadata given as top-level keys, the hybrid
// collection layout, hybrid search requests and the checks of an existing collection.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "milvus/recording_client.hpp"
#include "support/fake_em_invoker.hpp"
#include "support/log_capture.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/milvus/data_store.hpp"
#include "tavlo_datastore/data_store/milvus/query.hpp"
#include "tavlo_datastore/encryptor/aes_gcm_encryptor.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
namespace m = tavlo_datastore::data_store::milvus;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::core::filters;
using caps::HybridSearchType;
using caps::SearchConfig;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::DatastoreRuntimeError;
using tavlo_datastore::DatastoreValueError;
using tavlo_test::FakeEMInvoker;
using tavlo_test::RecordingMilvusClient;

// Every store in these tests sends its requests to the recording client, which logs each call and
// answers from the replies a test queues, so the tests check the requests themselves.
std::shared_ptr<m::MilvusDataStore> store_over(const std::shared_ptr<RecordingMilvusClient>& client) {
  m::MilvusDataStoreArgs args{.uri = "http://stand-in:19530", .collection_name = "docs"};
  return m::MilvusDataStore::create(std::move(args), client);
}

// Ids are zero-padded to six digits so that their string order matches their numeric order, which
// the paging by id depends on: r000009 sorts before r000010, while an unpadded r9 would sort after
// r10.
std::vector<m::Row> id_rows(int from, int count) {
  std::vector<m::Row> rows;
  for (int i = from; i < from + count; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "r%06d", i);
    rows.push_back(m::Row{{"id", id}, {"content", "text"}, {"metadata", json::object{{"i", i}}}});
  }
  return rows;
}

// A query page holds 16384 rows. With a limit of 20000 the first page is full, so a second query
// ANDs the caller's filter with id > the last id seen and asks only for the 3616 rows still
// allowed.
TEST(MilvusRequests, ReadsBeyondOneQueryPageByPrimaryKey) {
  auto client = std::make_shared<RecordingMilvusClient>();
  client->query_replies = {id_rows(0, 16384), id_rows(16384, 10)};
  auto s = store_over(client);
  s->with_fulltext();
  caps::RetrieveArgs args{.filters = eq("metadata.k", "v"), .options = QueryOptions({.limit = 20000})};
  auto chunks = syncify(s->fulltext()->retrieve(args));
  // That is 16384 rows from the first page plus 10 from the short second page.
  EXPECT_EQ(chunks.size(), 16394u);
  ASSERT_EQ(client->queries.size(), 2u);
  EXPECT_EQ(client->queries[0].filter, R"(metadata["k"] == "v")");
  EXPECT_EQ(client->queries[0].limit, 16384);
  EXPECT_EQ(client->queries[1].filter, R"(((metadata["k"] == "v") and (id > "r016383")))");
  EXPECT_EQ(client->queries[1].limit, 20000 - 16384);
  EXPECT_EQ(client->queries[1].output_fields, (std::vector<std::string>{"id", "content", "metadata"}));

  // Without a limit or a filter, the first page goes out with the empty expression
  // and a limit; the next ones after the last id.
  client->queries.clear();
  // Without a limit, paging stops only at a short or empty page: two full pages and an empty reply
  // make three queries and 32768 chunks.
  client->query_replies = {id_rows(0, 16384), id_rows(16384, 16384), {}};
  EXPECT_EQ(syncify(s->fulltext()->retrieve()).size(), 32768u);
  ASSERT_EQ(client->queries.size(), 3u);
  EXPECT_EQ(client->queries[0].filter, "");
  EXPECT_EQ(client->queries[2].filter, R"(id > "r032767")");

  // A full page out of primary-key order would hide the rows it skipped: refused.
  std::vector<m::Row> shuffled = id_rows(0, 16384);
  // Swapping two rows inside a full page leaves its last id unchanged, so only an order check on
  // the page itself can notice it.
  std::swap(shuffled[10], shuffled[20]);
  client->queries.clear();
  client->query_replies = {shuffled, id_rows(16384, 10)};
  EXPECT_THROW(syncify(s->fulltext()->retrieve()), DatastoreRuntimeError);
  // The check runs before the next query, so no second page is asked for.
  EXPECT_EQ(client->queries.size(), 1u);
  // A last page may come in any order.
  std::vector<m::Row> last = id_rows(16384, 100);
  // A page shorter than 16384 rows ends the paging, so no later query depends on its last id;
  // 16384 + 100 gives 16484 chunks.
  std::swap(last[0], last[99]);
  client->query_replies = {id_rows(0, 16384), last};
  EXPECT_EQ(syncify(s->fulltext()->retrieve()).size(), 16484u);
}

// Every operation given a filter that admits no row returns empty, zero or nothing, and none of
// them reaches the client.
TEST(MilvusRequests, AFilterThatAdmitsNoRowSendsNothing) {
  auto client = std::make_shared<RecordingMilvusClient>();
  auto s = store_over(client);
  s->with_fulltext().with_vector(std::make_shared<FakeEMInvoker>(), {{"dimension", 3}});
  // The not_ of a default QueryFilter inside the conjunction makes the whole filter admit no row,
  // as the checks below show.
  const QueryFilter nothing = and_(eq("id", "a"), not_(QueryFilter()));
  EXPECT_TRUE(syncify(s->fulltext()->retrieve({.filters = nothing})).empty());
  EXPECT_TRUE(syncify(s->vector()->retrieve_by_vector({1, 2, 3}, {.filters = nothing})).empty());
  EXPECT_EQ(syncify(s->get_size(nothing)), 0);
  syncify(s->fulltext()->delete_({.filters = nothing}));
  json::object values{{"content", "x"}};
  syncify(s->fulltext()->update(values, {.filters = nothing}));
  // A limit of 0 asks nothing either.
  caps::RetrieveArgs zero{.options = QueryOptions({.limit = 0})};
  EXPECT_TRUE(syncify(s->fulltext()->retrieve(zero)).empty());
  // gtest evaluates the streamed message only on failure, so front() is read only when calls is
  // non-empty.
  EXPECT_TRUE(client->calls.empty()) << client->calls.front();
}

// A size query asks only for count(*), with the translated filter and no limit, and the count is
// read from that column of the single reply row.
TEST(MilvusRequests, CountsWithCountStar) {
  auto client = std::make_shared<RecordingMilvusClient>();
  client->query_replies = {{m::Row{{"count(*)", 42}}}};
  auto s = store_over(client);
  EXPECT_EQ(syncify(s->get_size(eq("metadata.a", 1))), 42);
  ASSERT_EQ(client->queries.size(), 1u);
  EXPECT_EQ(client->queries[0].output_fields, (std::vector<std::string>{"count(*)"}));
  EXPECT_EQ(client->queries[0].filter, R"(metadata["a"] == 1)");
  EXPECT_FALSE(client->queries[0].limit.has_value());
  // A refused filter becomes the size error.
  try {
    syncify(s->get_size(exists("metadata.a")));
    ADD_FAILURE() << "nothing raised";
  } catch (const DatastoreRuntimeError& e) {
    EXPECT_STREQ(e.what(), "Failed to get size. Check the datastore connection and configuration, then retry.");
  }
}

// Clearing queries up to CLEAR_BATCH_SIZE ids, deletes them by id, and queries again until a reply
// comes back empty, so one full batch then an empty reply makes query, delete, query. The caller's
// options reach the delete but not the query.
TEST(MilvusRequests, ClearDeletesIdsBatchByBatch) {
  auto client = std::make_shared<RecordingMilvusClient>();
  client->query_replies = {id_rows(0, static_cast<int>(m::CLEAR_BATCH_SIZE)), {}};
  auto s = store_over(client);
  s->with_fulltext();
  syncify(s->fulltext()->clear({{"timeout", 5}}));
  EXPECT_EQ(client->calls, (std::vector<std::string>{"query", "delete", "query"}));
  EXPECT_EQ(client->queries[0].limit, m::CLEAR_BATCH_SIZE);
  EXPECT_TRUE(client->queries[0].options.empty());
  EXPECT_EQ(client->deletes[0].options, (json::object{{"timeout", 5}}));
  EXPECT_EQ(client->deletes[0].ids->size(), static_cast<std::size_t>(m::CLEAR_BATCH_SIZE));

  client->calls.clear();
  tavlo_test::LogCapture logs;
  // A max_iterations of 0 allows no round at all: nothing is sent, and the warning says the
  // collection may still hold rows.
  syncify(s->fulltext()->clear({{"max_iterations", 0}}));
  EXPECT_TRUE(client->calls.empty());
  EXPECT_TRUE(logs.has("clear_collection exhausted max iterations (0); collection may not be fully cleared"));
}

// An update reads the matching rows with every field (id and *), merges the values into each row,
// and writes whole rows back rather than partial updates, in batches of batch_size: five rows in
// batches of 2 give upserts of 2, 2 and 1.
TEST(MilvusRequests, UpdatesWriteWholeRowsInBatches) {
  auto client = std::make_shared<RecordingMilvusClient>();
  auto s = store_over(client);
  s->with_fulltext();
  std::vector<m::Row> rows = id_rows(0, 5);
  // A row with null metadata and a row with no content show how the merge fills gaps.
  rows[1]["metadata"] = nullptr;
  rows[2].erase("content");
  // Every field the server answers goes back as read (a vector capability's vector).
  rows[0]["dense_vector"] = json::array{1, 2, 3};
  client->query_replies = {rows};
  // Keys of values that are not columns go into metadata and win over the same key inside the
  // given metadata: row 0's metadata {i: 0} becomes {i: 0, a: 2, b: 1, vector: [0.5]}.
  json::object values{{"metadata", json::object{{"a", 1}, {"b", 1}}}, {"a", 2}, {"vector", json::array{0.5}}};
  syncify(s->fulltext()->update(values, {.filters = gte("metadata.i", 0), .batch_size = 2}));
  ASSERT_EQ(client->queries.size(), 1u);
  EXPECT_EQ(client->queries[0].output_fields, (std::vector<std::string>{"id", "*"}));
  ASSERT_EQ(client->upserts.size(), 3u);
  EXPECT_EQ(client->upserts[0].data.size(), 2u);
  EXPECT_EQ(client->upserts[2].data.size(), 1u);
  for (const auto& upsert : client->upserts) EXPECT_FALSE(upsert.partial_update);
  EXPECT_EQ(client->upserts[0].data[0],
            (m::Row{{"id", "r000000"},
                    {"content", "text"},
                    {"metadata", json::object{{"i", 0}, {"a", 2}, {"b", 1}, {"vector", json::array{0.5}}}},
                    {"dense_vector", json::array{1, 2, 3}}}));
  // The row whose metadata was null gets only the merged keys, since it has nothing of its own to
  // keep.
  EXPECT_EQ(client->upserts[0].data[1].at("metadata"),
            (json::object{{"a", 2}, {"b", 1}, {"vector", json::array{0.5}}}));
  // The row read without content is written with an empty content string.
  EXPECT_EQ(client->upserts[1].data[0].at("content"), "");

  // A failing batch stops the update: the later batches are not sent.
  client->upserts.clear();
  client->query_replies = {id_rows(0, 5)};
  // The hook receives the index of each upsert once it is recorded; throwing on index 1 leaves two
  // upserts recorded and keeps the third batch from being sent.
  client->upsert_hook = [](std::size_t index) {
    if (index == 1) throw tavlo_core::RuntimeError("boom");
  };
  EXPECT_THROW(syncify(s->fulltext()->update(values, {.filters = gte("metadata.i", 0), .batch_size = 2})),
               tavlo_core::RuntimeError);
  EXPECT_EQ(client->upserts.size(), 2u);
}

TEST(MilvusRequests, RowsCarryTheSparseVectorTheServerTakes) {
  const json::object empty;
  // The placeholder is a one-entry sparse vector whose weight is the smallest positive float,
  // compared exactly.
  const json::object placeholder{{"4294967294", static_cast<double>(std::numeric_limits<float>::denorm_min())}};
  EXPECT_EQ(m::MilvusFulltextCapability::sparse_placeholder(), placeholder);
  auto sparse_of = [](const m::UpsertRequest& request) {
    std::vector<json::value> out;
    for (const m::Row& row : request.data) out.push_back(row.at("sparse_vector"));
    return out;
  };
  const std::vector<Chunk> chunks{Chunk{.id = "a", .content = "x"}, Chunk{.id = "b", .content = "y"}};
  json::object values{{"n", 1}};

  // A server that takes empty vectors stores them empty, write after write.
  {
    // Each of the two creates is a single upsert with empty sparse vectors and no retry.
    auto client = std::make_shared<RecordingMilvusClient>();
    auto s = store_over(client);
    s->with_fulltext();
    syncify(s->fulltext()->create(chunks));
    syncify(s->fulltext()->create(chunks));
    ASSERT_EQ(client->upserts.size(), 2u);
    for (const auto& upsert : client->upserts) EXPECT_EQ(sparse_of(upsert), (std::vector<json::value>{empty, empty}));
  }
  // A server that refuses them (as milvus-lite 3 does): the write goes again with the
  // placeholder, and every later create carries it at once (an update writes back the
  // vector it read).
  {
    auto client = std::make_shared<RecordingMilvusClient>();
    // The hook refuses, with code 6, any upsert holding an empty sparse vector. It captures a raw
    // pointer because a shared_ptr to the client, stored in the client's own hook, would keep the
    // client alive forever.
    client->upsert_hook = [raw = client.get()](std::size_t index) {
      for (const m::Row& row : raw->upserts[index].data) {
        if (row.at("sparse_vector").as_object().empty()) {
          throw m::MilvusError(6, "sparse vector field 'sparse_vector': sparse vector must contain at least one "
                                  "nonzero float32 weight", "upsert");
        }
      }
    };
    auto s = store_over(client);
    s->with_fulltext();
    syncify(s->fulltext()->create(chunks));
    // The refused create is sent once more, with placeholders and the same ids in the same order.
    ASSERT_EQ(client->upserts.size(), 2u);
    EXPECT_EQ(sparse_of(client->upserts[1]), (std::vector<json::value>{placeholder, placeholder}));
    EXPECT_EQ(client->upserts[1].data[0].at("id"), "a");
    // From here on the store sends placeholders at once: the second create is a single upsert, and
    // the update writes back the placeholder it read, making four upserts in all.
    syncify(s->fulltext()->create(chunks));
    std::vector<m::Row> read = id_rows(0, 1);
    read[0]["sparse_vector"] = placeholder;
    client->query_replies = {read};
    syncify(s->fulltext()->update(values, {.filters = eq("id", "r000000")}));
    ASSERT_EQ(client->upserts.size(), 4u);
    EXPECT_EQ(sparse_of(client->upserts[2]), (std::vector<json::value>{placeholder, placeholder}));
    EXPECT_EQ(sparse_of(client->upserts[3]), (std::vector<json::value>{placeholder}));
  }
  // Any other refusal is the caller's, sent once.
  {
    auto client = std::make_shared<RecordingMilvusClient>();
    // Any refusal other than the empty-sparse-vector one propagates unchanged with no retry,
    // leaving one upsert.
    client->upsert_hook = [](std::size_t) { throw m::MilvusError(65535, "collection not loaded", "upsert"); };
    auto s = store_over(client);
    s->with_fulltext();
    try {
      syncify(s->fulltext()->create(chunks));
      ADD_FAILURE() << "nothing raised";
    } catch (const m::MilvusError& e) {
      EXPECT_EQ(e.code(), 65535);
      EXPECT_EQ(e.reason(), "collection not loaded");
      // Its own class name, as every error kind of the library has.
      EXPECT_EQ(e.class_name(), "MilvusError");
      EXPECT_EQ(tavlo_core::exception_type_name(std::current_exception()), "MilvusError");
      // what() names the operation, the code and the reason passed to the constructor.
      EXPECT_STREQ(e.what(), "Milvus upsert failed (code=65535): collection not loaded");
      // MilvusError derives from tavlo_core::RuntimeError, so handlers for the library's runtime
      // errors catch it.
      EXPECT_NE(dynamic_cast<const tavlo_core::RuntimeError*>(&e), nullptr);
    }
    EXPECT_EQ(client->upserts.size(), 1u);
  }
}

// The encrypted field is declared as metadata.secret, but the update names it as a top-level key.
// Top-level keys that are not columns land in metadata, so the value is encrypted there, while
// plain is stored as given.
TEST(MilvusRequests, MetadataGivenAsTopLevelKeysIsEncryptedToo) {
  auto client = std::make_shared<RecordingMilvusClient>();
  auto s = store_over(client);
  auto encryptor = std::make_shared<tavlo_datastore::encryptor::AESGCMEncryptor>(std::vector<std::uint8_t>(32, 7));
  s->with_encryption(encryptor, {"content", "metadata.secret"});
  s->with_vector(std::make_shared<FakeEMInvoker>(), {{"dimension", 3}});
  client->query_replies = {{m::Row{{"id", "a"}, {"content", "c"}, {"metadata", json::object{}},
                                   {"dense_vector", json::array{1, 2, 3}}}}};
  json::object values{{"secret", "top-level"}, {"plain", "p"}};
  syncify(s->vector()->update(values, {.filters = eq("id", "a")}));
  ASSERT_EQ(client->upserts.size(), 1u);
  const json::object& metadata = client->upserts[0].data[0].at("metadata").get_object();
  EXPECT_EQ(metadata.at("plain"), "p");
  ASSERT_TRUE(metadata.at("secret").is_string());
  EXPECT_NE(metadata.at("secret"), "top-level");
  // The same encryptor turns the stored text back into the value passed in.
  EXPECT_EQ(encryptor->decrypt(std::string(metadata.at("secret").get_string())), "top-level");
}

// Deletes take one of three roads. Without filters nothing is sent and an info line is logged,
// even with a limit. With a filter alone, one delete carries the translated expression. With
// order, limit or offset, the ids are queried first and then deleted by id.
TEST(MilvusRequests, DeletesChooseTheirRoad) {
  auto client = std::make_shared<RecordingMilvusClient>();
  auto s = store_over(client);
  s->with_vector(std::make_shared<FakeEMInvoker>(), {{"dimension", 3}});
  // The capture is at info level, where the no-filters message is logged.
  tavlo_test::LogCapture logs(spdlog::level::info);
  caps::DeleteArgs unfiltered{.options = QueryOptions({.limit = 10})};
  syncify(s->vector()->delete_(unfiltered));
  EXPECT_TRUE(client->calls.empty());
  EXPECT_TRUE(logs.has("No filters provided for delete operation. No operation will be performed."));

  syncify(s->vector()->delete_({.filters = eq("metadata.a", 1)}));
  EXPECT_EQ(client->calls, (std::vector<std::string>{"delete"}));
  EXPECT_EQ(client->deletes.back().filter, R"(metadata["a"] == 1)");

  client->calls.clear();
  client->query_replies = {id_rows(0, 10)};
  // Rows r000000 to r000009 ordered by metadata.i descending run from r000009 down to r000000;
  // offset 2 skips r000009 and r000008, and limit 3 keeps r000007, r000006 and r000005.
  caps::DeleteArgs window{.filters = QueryFilter(),
                          .options = QueryOptions({.order = {{"metadata.i", "desc"}}, .limit = 3, .offset = 2})};
  syncify(s->vector()->delete_(window));
  EXPECT_EQ(client->calls, (std::vector<std::string>{"query", "delete"}));
  EXPECT_EQ(*client->deletes.back().ids, (std::vector<std::string>{"r000007", "r000006", "r000005"}));
}

// Builds one full-text component of a hybrid configuration for the named text field.
SearchConfig fulltext_component(std::string field, double weight = 1.0) {
  return SearchConfig({.search_type = HybridSearchType::FULLTEXT, .field = std::move(field), .weight = weight});
}
// Builds one dense-vector component; top_k, when given, sets that component's own search limit, as
// the retrieval test shows.
SearchConfig vector_component(std::string field, std::shared_ptr<FakeEMInvoker> invoker, double weight = 1.0,
                              std::optional<std::int64_t> top_k = std::nullopt) {
  return SearchConfig({.search_type = HybridSearchType::VECTOR,
                       .field = std::move(field),
                       .weight = weight,
                       .em_invoker = std::move(invoker),
                       .top_k = top_k});
}

// A missing collection is created with the hybrid layout and then loaded. The base fields come
// first, then each full-text field with an analyzer and its _sparse_vector field (content, already
// a base field, adds only its sparse field), then each dense field with the dimension found by
// probing the invoker. Each full-text field gets a BM25 function named after it.
TEST(MilvusHybridRequests, ANewCollectionGetsTheLayout) {
  auto client = std::make_shared<RecordingMilvusClient>();
  client->exists = false;
  auto invoker = std::make_shared<FakeEMInvoker>();
  auto s = store_over(client);
  s->with_hybrid({fulltext_component("content"), fulltext_component("title"), vector_component("dense", invoker),
                  vector_component("dense2", invoker)},
                 {{"index_type", "HNSW"}});
  syncify(s->hybrid()->ensure_index());
  ASSERT_EQ(client->creations.size(), 1u);
  const m::CollectionSchema& schema = client->creations[0].schema;
  using DT = m::DataType;
  const std::vector<m::FieldSchema> expected{
      {.name = "id", .datatype = DT::VARCHAR, .is_primary = true, .auto_id = false, .max_length = 100},
      {.name = "content", .datatype = DT::VARCHAR, .max_length = 65535, .enable_analyzer = true},
      {.name = "metadata", .datatype = DT::JSON},
      {.name = "content_sparse_vector", .datatype = DT::SPARSE_FLOAT_VECTOR},
      {.name = "title", .datatype = DT::VARCHAR, .max_length = 65535, .enable_analyzer = true},
      {.name = "title_sparse_vector", .datatype = DT::SPARSE_FLOAT_VECTOR},
      {.name = "dense", .datatype = DT::FLOAT_VECTOR, .dim = 3},
      {.name = "dense2", .datatype = DT::FLOAT_VECTOR, .dim = 3}};
  EXPECT_EQ(schema.fields, expected);
  const std::vector<m::FunctionSchema> functions{
      {.name = "content_bm25", .input_field_names = {"content"}, .output_field_names = {"content_sparse_vector"}},
      {.name = "title_bm25", .input_field_names = {"title"}, .output_field_names = {"title_sparse_vector"}}};
  EXPECT_EQ(schema.functions, functions);
  // HNSW, chosen by the index_type option, is built with these parameters and the inner-product
  // metric on each dense field, beside a BM25 inverted index on each sparse field.
  const json::object hnsw{{"M", 16}, {"efConstruction", 100}};
  const std::vector<m::IndexParam> indexes{
      {.field_name = "content_sparse_vector", .index_type = "SPARSE_INVERTED_INDEX", .metric_type = "BM25"},
      {.field_name = "title_sparse_vector", .index_type = "SPARSE_INVERTED_INDEX", .metric_type = "BM25"},
      {.field_name = "dense", .index_type = "HNSW", .metric_type = "IP", .params = hnsw},
      {.field_name = "dense2", .index_type = "HNSW", .metric_type = "IP", .params = hnsw}};
  EXPECT_EQ(client->creations[0].index_params->indexes, indexes);
  // One probe per field without a recorded dimension.
  EXPECT_EQ(invoker->calls().size(), 2u);
  EXPECT_EQ(client->calls, (std::vector<std::string>{"has_collection", "create_collection", "load_collection"}));
}

// An existing collection is checked in stages, each failing with its own message: missing fields
// are listed first, then each full-text field must enable its analyzer, then the listed indexes
// must cover every vector field.
TEST(MilvusHybridRequests, AnExistingCollectionIsCheckedAgainstTheLayout) {
  auto client = std::make_shared<RecordingMilvusClient>();
  auto s = store_over(client);
  s->with_hybrid({fulltext_component("title"), vector_component("dense", std::make_shared<FakeEMInvoker>())});
  auto field = [](std::string name, json::object params = {}) {
    return json::object{{"name", std::move(name)}, {"params", std::move(params)}};
  };
  client->description = {{"fields", json::array{field("id"), field("content"), field("title"), field("dense")}}};
  auto message = [&] {
    try {
      syncify(s->hybrid()->ensure_index());
    } catch (const DatastoreRuntimeError& e) {
      return std::string(e.what());
    }
    return std::string("<nothing>");
  };
  EXPECT_EQ(message(),
            "Existing Milvus collection is not compatible with hybrid capability. Missing fields: ['metadata', "
            "'title_sparse_vector']. Drop the collection or add the missing fields, then retry.");
  client->description = {{"fields", json::array{field("id"), field("content"), field("metadata"),
                                                field("title", {{"enable_analyzer", false}}),
                                                field("title_sparse_vector"), field("dense")}}};
  EXPECT_EQ(message(),
            "Existing Milvus collection is not compatible with hybrid capability. Field 'title' must enable analyzer "
            "support for BM25.");
  client->description = {{"fields", json::array{field("id"), field("content"), field("metadata"), field("title"),
                                                field("title_sparse_vector"), field("dense")}}};
  client->indexes = {json::object{{"field_name", "title_sparse_vector"}}};
  // An index missing on a collection that no program can still be making (the server
  // made it an hour ago) is refused at once, after one look.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // 3'600'000 ms puts the creation time one hour before now.
  client->description["created_utc_timestamp"] = now_ms - 3'600'000;
  client->calls.clear();
  EXPECT_EQ(message(),
            "Existing Milvus collection is not compatible with hybrid capability. Missing indexes for fields: "
            "['dense']. Provide the missing value and retry.");
  // An old collection gets a single list_indexes call and no wait for an index to appear.
  EXPECT_EQ(std::count(client->calls.begin(), client->calls.end(), "list_indexes"), 1);
  client->indexes.push_back(json::object{{"field_name", "dense"}});
  EXPECT_EQ(message(), "<nothing>");
  // With every index present, the check passes and the collection is loaded.
  EXPECT_EQ(client->calls.back(), "load_collection");
}

// Hybrid retrieval sends one hybrid search with a request per component and lets the server fuse
// them, with weights normalised to sum to one: 3 and 1 become 0.75 and 0.25. The overall limit is
// limit plus offset, 5 + 1 = 6, which the full-text request also takes, while the vector
// component's top_k of 7 replaces it.
TEST(MilvusHybridRequests, RetrievalSendsOneSearchPerComponentAndFusesOnTheServer) {
  auto client = std::make_shared<RecordingMilvusClient>();
  client->search_reply = {{m::SearchHit{.id = 42, .distance = 0.9, .entity = {{"content", "c"}, {"metadata", nullptr}}},
                           m::SearchHit{.id = "b", .distance = std::nullopt, .entity = {}}}};
  auto invoker = std::make_shared<FakeEMInvoker>();
  auto s = store_over(client);
  s->with_hybrid({fulltext_component("content", 3), vector_component("dense", invoker, 1, 7)});
  caps::RetrieveArgs args{.filters = eq("metadata.a", 1), .options = QueryOptions({.limit = 5, .offset = 1})};
  auto chunks = syncify(s->hybrid()->retrieve("find me", args));
  ASSERT_EQ(client->hybrid_searches.size(), 1u);
  const m::HybridSearchRequest& request = client->hybrid_searches[0];
  EXPECT_EQ(request.ranker.weights, (std::vector<double>{0.75, 0.25}));
  EXPECT_EQ(request.limit, 6);
  ASSERT_EQ(request.reqs.size(), 2u);
  EXPECT_EQ(request.reqs[0].anns_field, "content_sparse_vector");
  EXPECT_EQ(request.reqs[0].param, (json::object{{"metric_type", "BM25"}}));
  EXPECT_EQ(request.reqs[0].limit, 6);
  // The full-text request carries the raw query text, not a vector.
  EXPECT_EQ(std::get<std::vector<std::string>>(request.reqs[0].data), (std::vector<std::string>{"find me"}));
  EXPECT_EQ(request.reqs[1].anns_field, "dense");
  EXPECT_EQ(request.reqs[1].param, (json::object{{"metric_type", "IP"}}));
  EXPECT_EQ(request.reqs[1].limit, 7);
  // The vector request carries the caller's filter as its expression.
  EXPECT_EQ(request.reqs[1].expr, std::optional<std::string>(R"(metadata["a"] == 1)"));
  // The hits past the offset, scores as reported, integer ids as text.
  ASSERT_EQ(chunks.size(), 1u);
  // The offset of 1 drops the first hit, so only b remains, and it has no score because no
  // distance was reported.
  EXPECT_EQ(chunks[0].id, "b");
  EXPECT_FALSE(chunks[0].score.has_value());

  // One component taking part: a plain search with the filter; weights still checked.
  caps::HybridRetrieveByVectorArgs vectors_only{.dense_vectors = caps::FieldVectors{{"dense", {1, 2, 3}}}};
  // With only one dense vector given, a plain search goes out on that field, with a limit of 10
  // since none was set and with no filter; the integer id 42 comes back as "42", and null metadata
  // comes back as an empty object.
  chunks = syncify(s->hybrid()->retrieve_by_vector(vectors_only));
  ASSERT_EQ(client->searches.size(), 1u);
  EXPECT_EQ(client->searches[0].anns_field, "dense");
  EXPECT_EQ(client->searches[0].limit, 10);
  EXPECT_FALSE(client->searches[0].filter.has_value());
  EXPECT_EQ(chunks[0].id, "42");
  EXPECT_EQ(chunks[0].score, 0.9);
  EXPECT_EQ(chunks[0].metadata, json::object{});
  // Nothing to search: nothing sent.
  client->calls.clear();
  EXPECT_TRUE(syncify(s->hybrid()->retrieve_by_vector()).empty());
  EXPECT_TRUE(client->calls.empty());
}

// A hybrid update reads every column by name, writes the new title text into both title and
// content, re-embeds the dense field from that text, and merges the non-column key into metadata
// while component fields stay out of it.
TEST(MilvusHybridRequests, UpdatesEmbedNewTextAndKeepComponentFieldsOutOfMetadata) {
  auto client = std::make_shared<RecordingMilvusClient>();
  auto invoker = std::make_shared<FakeEMInvoker>();
  auto s = store_over(client);
  s->with_hybrid({fulltext_component("title"), vector_component("dense", invoker)});
  client->query_replies = {{m::Row{{"id", "a"},
                                   {"content", "old"},
                                   {"title", "old"},
                                   {"metadata", json::object{{"k", 1}}},
                                   {"dense", json::array{9, 9, 9}}}}};
  json::object values{{"title", "new title"}, {"note", "n"}};
  syncify(s->hybrid()->update(values, {.filters = eq("id", "a")}));
  ASSERT_EQ(client->upserts.size(), 1u);
  const m::Row& row = client->upserts[0].data[0];
  EXPECT_EQ(row.at("content"), "new title");
  EXPECT_EQ(row.at("title"), "new title");
  EXPECT_EQ(row.at("metadata"), (json::object{{"k", 1}, {"note", "n"}}));
  json::array expected;
  // The expected vector is the fake invoker's embedding of the new text, so the stored [9, 9, 9]
  // must have been replaced.
  for (double x : FakeEMInvoker::embed("new title")) expected.push_back(x);
  EXPECT_EQ(row.at("dense"), expected);
  EXPECT_FALSE(client->upserts[0].partial_update);
  // The read names every column of the hybrid layout, so the whole row can be written back.
  EXPECT_EQ(client->queries[0].output_fields, (std::vector<std::string>{"id", "content", "metadata", "title", "dense"}));
}

TEST(MilvusHybridRequests, AFullTextFieldGivenAsItsOwnKeyIsEncryptedLikeTheContent) {
  // The text reaches the content and the field encrypted; the vector comes from the
  // plaintext.
  auto client = std::make_shared<RecordingMilvusClient>();
  auto invoker = std::make_shared<FakeEMInvoker>();
  auto s = store_over(client);
  auto encryptor = std::make_shared<tavlo_datastore::encryptor::AESGCMEncryptor>(std::vector<std::uint8_t>(32, 7));
  s->with_encryption(encryptor, {"content"});
  s->with_hybrid({fulltext_component("title"), vector_component("dense", invoker)});
  client->query_replies = {{m::Row{{"id", "a"},
                                   {"content", "old"},
                                   {"title", "old"},
                                   {"metadata", json::object{}},
                                   {"dense", json::array{9, 9, 9}}}}};
  json::object values{{"title", "secret title"}};
  syncify(s->hybrid()->update(values, {.filters = eq("id", "a")}));
  ASSERT_EQ(client->upserts.size(), 1u);
  const m::Row& row = client->upserts[0].data[0];
  for (const char* field : {"content", "title"}) {
    SCOPED_TRACE(field);
    ASSERT_TRUE(row.at(field).is_string());
    // The ciphertext must not contain the plaintext word.
    EXPECT_EQ(std::string(row.at(field).get_string()).find("secret"), std::string::npos);
    EXPECT_EQ(encryptor->decrypt(std::string(row.at(field).get_string())), "secret title");
  }
  json::array expected;
  for (double x : FakeEMInvoker::embed("secret title")) expected.push_back(x);
  // The dense vector is the embedding of the plaintext, not of the ciphertext.
  EXPECT_EQ(row.at("dense"), expected);
}

}  // namespace
