// The pure parts of the Milvus store: in-memory ordering and paging, dotted paths,
// metadata updates, URIs, the wire forms of vectors, hybrid weights and embedding
// shapes, and the option binders.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/milvus/client_internal.hpp"
#include "tavlo_datastore/data_store/milvus/constants.hpp"
#include "tavlo_datastore/data_store/milvus/hybrid.hpp"
#include "tavlo_datastore/data_store/milvus/options.hpp"
#include "tavlo_datastore/data_store/milvus/query.hpp"
#include "tavlo_datastore/data_store/milvus/utils.hpp"
#include "tavlo_datastore/data_store/milvus/vector.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
namespace m = tavlo_datastore::data_store::milvus;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_datastore::DatastoreValueError;

// Builds a chunk with empty content. The score stays unset unless one is given, which the ordering
// cases use to test chunks that have no score.
Chunk with(std::string id, json::object metadata, std::optional<double> score = std::nullopt) {
  return Chunk{.id = std::move(id), .content = "", .metadata = std::move(metadata), .score = score};
}

// Reduces chunks to their ids in order, so each ordering check compares plain id lists.
std::vector<std::string> ids(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const Chunk& c : chunks) out.push_back(c.id);
  return out;
}

// Ordering by one metadata value of mixed kinds. The ascending case expects booleans first, then
// numbers compared by value whether integer or double (2.5 before 3), then strings, then arrays,
// and the chunk without the key last.
TEST(MilvusOrdering, KindsAndMissingValuesHaveFixedPlaces) {
  const std::vector<Chunk> chunks{with("t", {{"v", true}}),         with("3", {{"v", 3}}),
                                  with("b", {{"v", "b"}}),          with("2.5", {{"v", 2.5}}),
                                  with("list", {{"v", json::array{1}}}), with("none", {})};
  EXPECT_EQ(ids(m::apply_query_options(chunks, QueryOptions({.order = {{"metadata.v", "asc"}}}))),
            (std::vector<std::string>{"t", "2.5", "3", "b", "list", "none"}));
  // Descending reverses the kinds, but the chunk without the value still comes last: missing
  // values take no part in the reversal.
  EXPECT_EQ(ids(m::apply_query_options(chunks, QueryOptions({.order = {{"metadata.v", "desc"}}}))),
            (std::vector<std::string>{"list", "b", "3", "2.5", "t", "none"}));
  // A third entry of "first" moves the chunk without the value to the front, in either direction.
  EXPECT_EQ(ids(m::apply_query_options(chunks, QueryOptions({.order = {{"metadata.v", "desc", "first"}}}))).front(),
            "none");
  EXPECT_EQ(ids(m::apply_query_options(chunks, QueryOptions({.order = {{"metadata.v", "asc", "first"}}}))).front(),
            "none");
}

TEST(MilvusOrdering, StableKeysOffsetAndLimit) {
  const std::vector<Chunk> chunks{with("a", {{"cat", "x"}, {"p", 1}}), with("b", {{"cat", "y"}, {"p", 5}}),
                                  with("c", {{"cat", "x"}, {"p", 3}}), with("d", {{"cat", "x"}, {"p", 3}}),
                                  with("e", {{"cat", "y"}, {"p", 2.0}})};
  // Keys apply in turn. cat ascending puts x (a, c, d) before y (b, e). Within x, p descending
  // gives c and d (both 3, kept in input order) and then a at 1. Within y, b at 5 comes before e
  // at 2.0.
  QueryOptions two_keys({.order = {{"metadata.cat", "asc"}, {"metadata.p", "desc"}}});
  EXPECT_EQ(ids(m::apply_query_options(chunks, two_keys)), (std::vector<std::string>{"c", "d", "a", "b", "e"}));
  // Offset is applied before limit: skipping a and b leaves c, d and e, and a limit of three keeps
  // them all.
  EXPECT_EQ(ids(m::apply_query_options(chunks, QueryOptions({.limit = 3, .offset = 2}))),
            (std::vector<std::string>{"c", "d", "e"}));
  // A limit of zero yields nothing; it does not mean "no limit".
  EXPECT_TRUE(m::apply_query_options(chunks, QueryOptions({.limit = 0})).empty());
  // An offset past the end gives an empty result, not an error.
  EXPECT_TRUE(m::apply_query_options(chunks, QueryOptions({.limit = 2, .offset = 5})).empty());
  // Default options return the chunks in their input order, unchanged.
  EXPECT_EQ(ids(m::apply_query_options(chunks, QueryOptions())), ids(chunks));
  // Score: a chunk without one sorts as 0; 2 and 2.0 are equal keys (input order kept).
  const std::vector<Chunk> scored{with("none", {}), with("half", {}, 0.5), with("zero", {}, 0.0),
                                  with("two", {{"n", 2}}), with("two.0", {{"n", 2.0}})};
  // half sorts highest because every other chunk has either no score or zero, and both count as 0.
  EXPECT_EQ(ids(m::apply_query_options(scored, QueryOptions({.order = {{"score", "desc"}}}))).front(), "half");
  // Chunks without metadata.n follow those that have it, and keep their input order among
  // themselves.
  EXPECT_EQ(ids(m::apply_query_options(scored, QueryOptions({.order = {{"metadata.n", "asc"}}}))),
            (std::vector<std::string>{"two", "two.0", "none", "half", "zero"}));
  // NaN keeps the ordering strict and weak.
  const std::vector<Chunk> nans{with("nan", {{"n", std::nan("")}}), with("1", {{"n", 1}}),
                                with("nan2", {{"n", std::nan("")}}), with("0", {{"n", 0}})};
  // Both NaN values sort after every number and tie with each other, so nan stays ahead of nan2 as
  // in the input.
  EXPECT_EQ(ids(m::apply_query_options(nans, QueryOptions({.order = {{"metadata.n", "asc"}}}))),
            (std::vector<std::string>{"0", "1", "nan", "nan2"}));
}

TEST(MilvusUtils, NestedValuesAndEntityFields) {
  // The document holds both a nested a.b and a literal key "a.b" with different values, to show
  // which one a dotted path reaches.
  const json::value doc = json::object{{"a", json::object{{"b", 1}}}, {"a.b", 2}, {"l", json::array{1}}, {"n", nullptr}};
  // The path splits on dots and walks through objects, so it finds the nested 1, not the literal
  // key's 2.
  EXPECT_EQ(*m::get_nested_value(doc, "a.b"), 1);
  EXPECT_EQ(m::get_nested_value(doc, "a.c"), nullptr);
  // Walking past a number into c gives no value rather than an error.
  EXPECT_EQ(m::get_nested_value(doc, "a.b.c"), nullptr);
  EXPECT_TRUE(m::get_nested_value(doc, "a")->is_object());
  // A numeric segment does not index into an array; the walk only enters objects.
  EXPECT_EQ(m::get_nested_value(doc, "l.0"), nullptr);
  // A stored JSON null comes back as a value, which is distinct from the null pointer returned for
  // a missing path.
  EXPECT_TRUE(m::get_nested_value(doc, "n")->is_null());
  // A root that is not an object has no members, so any path reaches nothing.
  EXPECT_EQ(m::get_nested_value(json::value(5), "a"), nullptr);
  // Sort values: a dotted key cannot be reached; "metadata." alone names nothing.
  EXPECT_EQ(m::extract_sort_field_value(with("x", {{"a.b", 1}}), "metadata.a.b"), std::nullopt);
  EXPECT_EQ(m::extract_sort_field_value(with("x", {{"a", 1}}), "metadata."), std::nullopt);
  // Without the metadata. prefix a name reaches nothing, even when the chunk's metadata has that
  // key.
  EXPECT_EQ(m::extract_sort_field_value(with("x", {{"a", 1}}), "a"), std::nullopt);

  // A present null is returned as it stands. The default text applies only when the key is absent,
  // as the next line shows.
  EXPECT_TRUE(m::extract_entity_field(json::object{{"content", nullptr}}, "content", "").is_null());
  EXPECT_EQ(m::extract_entity_field(json::object{}, "content", ""), "");
}

TEST(MilvusUtils, MetadataUpdatesAndMerges) {
  json::object request{{"content", "c"}, {"metadata", json::object{{"a", 1}, {"b", 2}}}, {"b", 3}, {"id", "i"},
                       {"vector", json::array{1}}, {"title", "t"}};
  // The nested metadata keys are lifted to the top level and top-level keys override them (b goes
  // from 2 to 3). content and vector are dropped, while id and the other fields stay.
  EXPECT_EQ(m::prepare_metadata_updates(request), (json::object{{"a", 1}, {"b", 3}, {"id", "i"}, {"title", "t"}}));
  // Component fields of a hybrid capability stay out when named.
  EXPECT_EQ(m::prepare_metadata_updates(request, {"title"}), (json::object{{"a", 1}, {"b", 3}, {"id", "i"}}));
  // A request that holds only a vector leaves nothing to update.
  EXPECT_EQ(m::prepare_metadata_updates(json::object{{"vector", 1}}), json::object{});
  // A metadata entry that is not an object is a type error rather than being skipped.
  EXPECT_THROW(m::prepare_metadata_updates(json::object{{"metadata", nullptr}}), tavlo_core::TypeError);
  // The merge is shallow: the new a replaces the old object whole, so x is lost, while the
  // untouched b survives.
  EXPECT_EQ(m::merge_metadata(json::object{{"a", json::object{{"x", 1}}}, {"b", 1}},
                              json::object{{"a", json::object{{"y", 2}}}}),
            (json::object{{"a", json::object{{"y", 2}}}, {"b", 1}}));

  // r1 has text but null metadata; r2 has metadata but no text field at all.
  const std::vector<m::Row> rows{m::Row{{"id", "r1"}, {"content", "old"}, {"metadata", nullptr}},
                                 m::Row{{"id", "r2"}, {"metadata", json::object{{"k", 1}}}}};
  // The update carries a null content and a new k, and the third argument names the row's text
  // field.
  auto entities = m::prepare_update_entities(rows, json::object{{"content", nullptr}, {"k", 2}}, "content");
  // A null content in the update leaves the existing text in place, and null metadata becomes an
  // object holding the update.
  EXPECT_EQ(entities[0], (m::Row{{"id", "r1"}, {"content", "old"}, {"metadata", json::object{{"k", 2}}}}));
  // A row without text gets the empty text. k goes from 1 to 2, and content never enters the
  // metadata.
  EXPECT_EQ(entities[1], (m::Row{{"id", "r2"}, {"content", ""}, {"metadata", json::object{{"k", 2}}}}));
  // When the text field is named body, the entity carries a body key holding the empty text.
  entities = m::prepare_update_entities(rows, json::object{{"content", ""}}, "body");
  EXPECT_EQ(entities[0].at("body"), "");
}

TEST(MilvusUtils, BaseSchema) {
  // The first argument names the text field; the second and third are the maximum lengths of the
  // id and the text.
  const m::CollectionSchema schema = m::create_base_schema("content", 100, 65535);
  // Exactly three fields, in the order id, text, metadata.
  ASSERT_EQ(schema.fields.size(), 3u);
  // The id is a VARCHAR primary key with auto_id off, so every row must bring its own id.
  EXPECT_EQ(schema.fields[0], (m::FieldSchema{.name = "id", .datatype = m::DataType::VARCHAR, .is_primary = true,
                                              .auto_id = false, .max_length = 100}));
  EXPECT_EQ(schema.fields[1], (m::FieldSchema{.name = "content", .datatype = m::DataType::VARCHAR, .max_length = 65535}));
  EXPECT_EQ(schema.fields[2], (m::FieldSchema{.name = "metadata", .datatype = m::DataType::JSON}));
}

TEST(MilvusFeatureSets, HybridSharesTheOtherSets) {
  // Comparing addresses checks that hybrid reuses the very same set objects, not equal copies.
  EXPECT_EQ(&m::MILVUS_HYBRID_FILTER_OPERATORS, &m::MILVUS_FULLTEXT_FILTER_OPERATORS);
  EXPECT_EQ(&m::MILVUS_HYBRID_QUERY_OPTIONS, &m::MILVUS_VECTOR_QUERY_OPTIONS);
  EXPECT_EQ(m::MILVUS_FULLTEXT_FILTER_OPERATORS.size(), 11u);
  EXPECT_EQ(m::MILVUS_VECTOR_FILTER_OPERATORS.size(), 10u);
  // ANY is accepted by the fulltext set but not by the vector set.
  EXPECT_TRUE(m::MILVUS_FULLTEXT_FILTER_OPERATORS.contains(FilterOperator::ANY));
  EXPECT_FALSE(m::MILVUS_VECTOR_FILTER_OPERATORS.contains(FilterOperator::ANY));
  // The fulltext set accepts none of these three operators.
  for (FilterOperator op : {FilterOperator::ALL, FilterOperator::EXISTS, FilterOperator::FUZZY}) {
    EXPECT_FALSE(m::MILVUS_FULLTEXT_FILTER_OPERATORS.contains(op));
  }
}

TEST(MilvusClientPieces, Uris) {
  // Each row gives a URI together with the target, TLS flag and database name expected from it.
  struct Row {
    const char* uri;
    const char* target;
    bool tls;
    const char* db;
  };
  // A bare host takes port 19530. https turns TLS on, and its single path segment becomes the
  // database. Brackets around an IPv6 host are kept, a trailing slash names no database, and a
  // unix socket keeps its absolute path after a unix: prefix.
  for (const Row& row : std::vector<Row>{{"http://127.0.0.1:19530", "127.0.0.1:19530", false, ""},
                                         {"https://milvus.example:443/prod", "milvus.example:443", true, "prod"},
                                         {"localhost", "localhost:19530", false, ""},
                                         {"tcp://h:1", "h:1", false, ""},
                                         {"http://[::1]:19530/", "[::1]:19530", false, ""},
                                         {"unix:///tmp/milvus.sock", "unix:/tmp/milvus.sock", false, ""}}) {
    SCOPED_TRACE(row.uri);
    const m::MilvusTarget target = m::parse_milvus_uri(row.uri);
    EXPECT_EQ(target.target, row.target);
    EXPECT_EQ(target.tls, row.tls);
    EXPECT_EQ(target.db_name, row.db);
  }
  // Each of these is refused: an empty text, an unknown scheme, a port of 0, above 65535 or not
  // numeric, user info before the host, a missing host, more than one path segment, and a relative
  // socket path.
  for (const char* bad : {"", "ftp://h:1", "http://h:0", "http://h:70000", "http://h:x", "http://user:pw@h:1",
                          "http://:19530", "http://h:1/a/b", "unix:relative"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(m::parse_milvus_uri(bad), DatastoreValueError);
  }
}

TEST(MilvusClientPieces, VectorBytes) {
  // One float becomes four bytes.
  EXPECT_EQ(m::float_vector_bytes({1.0}), std::string("\x00\x00\x80\x3f", 4));
  std::int64_t dim = 0;
  // The dimension comes back through the out parameter.
  const std::string bytes = m::sparse_vector_bytes(json::object{{"7", 0.5}, {"2", 1.0}}, dim);
  // The dimension is the highest index plus one: 7 + 1 = 8.
  EXPECT_EQ(dim, 8);
  // Two entries take eight bytes each, and the first four bytes of the first entry hold its index.
  ASSERT_EQ(bytes.size(), 16u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x02\x00\x00\x00", 4));  // ascending by index
  // Reading the bytes back gives the same pairs, with keys in ascending order.
  EXPECT_EQ(m::sparse_vector_from_bytes(bytes), (json::object{{"2", 1.0}, {"7", 0.5}}));
  // An empty sparse vector encodes to no bytes.
  EXPECT_EQ(m::sparse_vector_bytes(json::object{}, dim), "");
  EXPECT_THROW(m::sparse_vector_bytes(json::object{{"-1", 1}}, dim), DatastoreValueError);
  // 4294967295 is the largest unsigned 32-bit value; this index is refused too, like the negative
  // one above.
  EXPECT_THROW(m::sparse_vector_bytes(json::object{{"4294967295", 1}}, dim), DatastoreValueError);
  // Values must be numbers; a string value is refused.
  EXPECT_THROW(m::sparse_vector_bytes(json::object{{"1", "x"}}, dim), DatastoreValueError);
}

TEST(MilvusClientPieces, ExpressionsAreRewrittenForTheServersParser) {
  // No server version selects the milvus-lite 2.5 rules, a milvus_lite 3 version string selects
  // the lite 3 rules, and any other version is read as Milvus.
  const m::ExpressionDialect lite25 = m::expression_dialect(std::nullopt);
  const m::ExpressionDialect lite3 = m::expression_dialect("milvus_lite-3.2.2");
  const m::ExpressionDialect milvus = m::expression_dialect("v2.6.1");
  EXPECT_TRUE(lite25.line_continuation);
  EXPECT_FALSE(lite25.like_escapes_partial);
  EXPECT_TRUE(lite3.like_escapes_partial);
  EXPECT_FALSE(lite3.line_continuation);
  // Milvus needs neither rewrite.
  EXPECT_FALSE(milvus.line_continuation || milvus.like_escapes_partial);

  struct Row {
    const char* name;
    const m::ExpressionDialect& dialect;
    std::string expression;
    std::optional<std::string> expected;  // none: refused
  };
  // Each row names its dialect and input expression, and gives either the rewritten form or no
  // value when that dialect must refuse the expression.
  const std::vector<Row> table = {
      // milvus-lite 2.5 reads \n as the letter n: a line feed goes after a backslash.
      {"line feed", lite25, R"(id == "a\nb")", "id == \"a\\\nb\""},
      {"line feed in single quotes", lite25, R"(metadata["k"] == 'x\n')", "metadata[\"k\"] == 'x\\\n'"},
      {"an escaped backslash before n stays", lite25, R"(id == "a\\nb")", R"(id == "a\\nb")"},
      {"quotes and LIKE escapes stay", lite25, R"(metadata["s"] like "%\"\\_%")", R"(metadata["s"] like "%\"\\_%")"},
      {"carriage return", lite25, R"(id == "a\rb")", std::nullopt},
      // Its keys are JSON text: escapes as they are, control characters escaped.
      {"keys", lite25, "metadata[\"a\\n\\r\tb\x07\"][\"\x1f\"] == \"\t\"",
       "metadata[\"a\\n\\r\\tb\\u0007\"][\"\\u001f\"] == \"\t\""},
      {"a list is no key", lite25, "id in [\"\x07\\n\"]", "id in [\"\x07\\\n\"]"},
      // milvus-lite 3 has no LIKE escape on JSON paths; on fields it misreads an escaped
      // backslash.
      {"escaped wildcard on a JSON path", lite3, R"(metadata["s"] like "%\\_%")", std::nullopt},
      {"escaped backslash on a nested path", lite3, R"(((id == "y") or (metadata["a"]["b"] like "%x\\\\%")))",
       std::nullopt},
      {"escaped wildcard on a field", lite3, R"(content like "%\\%%")", R"(content like "%\\%%")"},
      {"escaped backslash on a field", lite3, R"(content like "%a\\\\b%")", std::nullopt},
      {"line feed and quote on a JSON path", lite3, R"(metadata["s"] like "%a\n\"%")", R"(metadata["s"] like "%a\n\"%")"},
      {"a backslash outside LIKE", lite3, R"(metadata["like"] == "\\")", R"(metadata["like"] == "\\")"},
      {"the word like inside a text", lite3, R"(metadata["s"] == "like" and id == "\\_")",
       R"(metadata["s"] == "like" and id == "\\_")"},
      // Milvus itself reads the grammar as written.
      {"Milvus", milvus, R"(metadata["s"] like "%\\_%" or id == "\r\n")", R"(metadata["s"] like "%\\_%" or id == "\r\n")"},
  };
  // Rows with an expected text compare the rewritten expression; the other rows must throw.
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    if (row.expected) {
      EXPECT_EQ(m::adapt_expression(row.expression, row.dialect), *row.expected);
      continue;
    }
    // A refusal must be a DatastoreValueError whose message contains the dialect's server text.
    try {
      (void)m::adapt_expression(row.expression, row.dialect);
      ADD_FAILURE() << "not refused";
    } catch (const DatastoreValueError& e) {
      EXPECT_NE(std::string(e.what()).find(row.dialect.server), std::string::npos) << e.what();
    }
  }
}

TEST(MilvusHybridPieces, WeightsAndEmbeddingShapes) {
  // Each weight is divided by the sum: 2, 1 and 1 sum to 4, giving 0.5, 0.25 and 0.25.
  EXPECT_EQ(m::MilvusHybridCapability::normalize_hybrid_weights({2, 1, 1}), (std::vector<double>{0.5, 0.25, 0.25}));
  // A zero weight is allowed as long as the sum is positive.
  EXPECT_EQ(m::MilvusHybridCapability::normalize_hybrid_weights({1, 0}), (std::vector<double>{1.0, 0.0}));
  // No weights gives back no weights, rather than the zero-sum error.
  EXPECT_TRUE(m::MilvusHybridCapability::normalize_hybrid_weights({}).empty());
  // Returns the DatastoreValueError message, or "<nothing>" when the call does not throw, so a
  // missing refusal shows up as a mismatched text. Other exception types are not caught.
  auto message = [](auto f) {
    try {
      f();
    } catch (const DatastoreValueError& e) {
      return std::string(e.what());
    }
    return std::string("<nothing>");
  };
  EXPECT_EQ(message([] { m::MilvusHybridCapability::normalize_hybrid_weights({1, -1}); }),
            "Hybrid weights must be non-negative. Correct the value and retry.");
  EXPECT_EQ(message([] { m::MilvusHybridCapability::normalize_hybrid_weights({0}); }),
            "Hybrid weights must sum to a positive value. Correct the value and retry.");

  // A flat array is taken as the one vector.
  EXPECT_EQ(m::normalize_single_embedding(json::array{1, 2}), (tavlo_inference::Vector{1, 2}));
  // A list that holds a single vector is unwrapped.
  EXPECT_EQ(m::normalize_single_embedding(json::array{json::array{1, 2}}), (tavlo_inference::Vector{1, 2}));
  // Two vectors where one is expected is refused, and the message gives both counts.
  EXPECT_EQ(message([] { m::normalize_single_embedding(json::array{json::array{1}, json::array{2}}); }),
            "Embedding invoker returned an unexpected number of vectors. Expected 1, got 2. Check the input and retry.");
  // Batched input expects a list of vectors, so a flat list is refused.
  EXPECT_EQ(message([] { m::normalize_batch_embeddings(json::array{1, 2}, 2); }),
            "Embedding invoker returned a single vector for batched input. Expected 2 vectors. Check the input and "
            "retry.");
  EXPECT_EQ(message([] { m::normalize_batch_embeddings(json::array{}, 1); }),
            "Embedding invoker returned an empty result. Check the input and retry.");
  // A JSON string is refused, and the message calls its type str.
  EXPECT_EQ(message([] { m::normalize_batch_embeddings(json::value("text"), 1); }),
            "Unsupported embedding result type: str. Pass a value of the supported type and retry.");
}

TEST(MilvusOptions, BindersReadTheirOptionsAndRefuseOthers) {
  // uri and collection_name are required; token and timeout are optional.
  const m::MilvusDataStoreArgs args = m::MilvusDataStoreArgs::from_kwargs(
      json::object{{"uri", "http://h:1"}, {"collection_name", "c"}, {"token", "t"}, {"timeout", 5}});
  EXPECT_EQ(args.uri, "http://h:1");
  EXPECT_EQ(args.collection_name, "c");
  EXPECT_EQ(args.token, "t");
  // The integer timeout is read as a double.
  EXPECT_EQ(args.timeout, 5.0);
  // id_max_length defaults to 100 when not given.
  EXPECT_EQ(args.id_max_length, 100);
  // Leaving out collection_name is a type error.
  EXPECT_THROW(m::MilvusDataStoreArgs::from_kwargs(json::object{{"uri", "u"}}), tavlo_core::TypeError);
  // An unknown option such as db is refused.
  EXPECT_THROW(m::MilvusDataStoreArgs::from_kwargs(json::object{{"uri", "u"}, {"collection_name", "c"}, {"db", 1}}),
               tavlo_core::TypeError);

  const m::MilvusVectorOptions vector = m::MilvusVectorOptions::from_kwargs(
      json::object{{"dimension", 4}, {"distance_metric", "COSINE"}, {"index_params", json::object{{"M", 8}}}});
  EXPECT_EQ(vector.dimension, 4);
  EXPECT_EQ(vector.distance_metric, "COSINE");
  // Options that are not given take defaults: the vector field name and the index type.
  EXPECT_EQ(vector.vector_field, "dense_vector");
  EXPECT_EQ(vector.index_type, "IVF_FLAT");
  try {
    // A batch size of zero is refused as a value error, not a type error.
    m::MilvusFulltextOptions::from_kwargs(json::object{{"default_batch_size", 0}});
    ADD_FAILURE() << "not refused";
  } catch (const DatastoreValueError& e) {
    EXPECT_STREQ(e.what(), "Batch size must be a positive integer, got 0. Correct the value and retry.");
  }
  // The hybrid binder does not accept a dimension option.
  EXPECT_THROW(m::MilvusHybridOptions::from_kwargs(json::object{{"dimension", 3}}), tavlo_core::TypeError);
}

TEST(MilvusVectorPieces, IndexParameters) {
  using V = m::MilvusVectorCapability;
  // With no parameters given, HNSW gets its defaults.
  EXPECT_EQ(V::get_index_params("HNSW", std::nullopt), (json::object{{"M", 16}, {"efConstruction", 100}}));
  // Given parameters replace the defaults whole; efConstruction is not added back.
  EXPECT_EQ(V::get_index_params("HNSW", json::object{{"M", 8}}), (json::object{{"M", 8}}));
  // An empty object falls back to the defaults, unlike a non-empty one.
  EXPECT_EQ(V::get_index_params("IVF_FLAT", json::object{}), (json::object{{"nlist", 128}}));
  // Index names match case-sensitively, so lower-case hnsw gets no parameters.
  EXPECT_EQ(V::get_index_params("hnsw", std::nullopt), json::object{});
}

}  // namespace
