// The building blocks of the in-memory store: equality index, filter evaluator,
// candidate selection with query options, deletion by filter and similarity search.

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "support/translation_golden.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/math.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/in_memory/chunk_map.hpp"
#include "tavlo_datastore/data_store/in_memory/index.hpp"
#include "tavlo_datastore/data_store/in_memory/query.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::core::filters;
using namespace tavlo_datastore::data_store::in_memory;
using tavlo_core::Chunk;
using tavlo_datastore::DatastoreTypeError;
using tavlo_datastore::DatastoreValueError;

// Parses the metadata text into an object; the score is left empty unless given, which the
// ordering and index tests rely on.
Chunk chunk(std::string id, std::string content, std::string metadata_json = "{}",
            std::optional<double> score = std::nullopt) {
  return Chunk{.id = std::move(id),
               .content = std::move(content),
               .metadata = json::parse(metadata_json).as_object(),
               .score = score};
}

// For selections, which hand out shared pointers to stored chunks.
std::vector<std::string> ids_of(const std::vector<ChunkPtr>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c->id);
  return out;
}
// For similarity search, which hands out chunk values carrying their score.
std::vector<std::string> ids_of(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.id);
  return out;
}

// Builds paging options; limit and offset go straight into QueryOptions with no other setting.
QueryOptions limit_offset(std::int64_t limit, std::optional<std::int64_t> offset = std::nullopt) {
  return QueryOptions({.limit = limit, .offset = offset});
}

// ---- index ----------------------------------------------------------------------------------

TEST(InMemoryIndex, AnswersEnteredIdsAndMovesChunksWhenTheirValuesChange) {
  // The repeated path is entered once, so two fields remain; an indexed path with no entries
  // answers an empty set, while a path not indexed answers null, meaning the caller must scan
  // instead.
  InMemoryIndex index(std::vector<std::string>{"metadata.category", "metadata.status", "metadata.category"});
  EXPECT_EQ(index.indexed_fields().size(), 2u);
  ASSERT_NE(index.get_candidate_ids_for_eq("metadata.category", "a"), nullptr);
  EXPECT_TRUE(index.get_candidate_ids_for_eq("metadata.category", "a")->empty());
  EXPECT_EQ(index.get_candidate_ids_for_eq("metadata.other", "a"), nullptr);

  // The chunk is entered under every indexed path it has a value for: category "a" and status 1.
  index.index_chunk(chunk("1", "x", R"({"category": "a", "status": 1})"));
  EXPECT_EQ(*index.get_candidate_ids_for_eq("metadata.category", "a"), IdSet{"1"});
  EXPECT_TRUE(index.get_candidate_ids_for_eq("metadata.category", "b")->empty());
  // An integer entry is found by a real of the same value.
  EXPECT_EQ(*index.get_candidate_ids_for_eq("metadata.status", 1.0), IdSet{"1"});

  // Indexing the same id again moves it: its "a" entry goes, "b" takes it, and since status is now
  // absent the status entry for 1 empties.
  index.index_chunk(chunk("1", "x", R"({"category": "b"})"));
  EXPECT_TRUE(index.get_candidate_ids_for_eq("metadata.category", "a")->empty());
  EXPECT_EQ(*index.get_candidate_ids_for_eq("metadata.category", "b"), IdSet{"1"});
  EXPECT_TRUE(index.get_candidate_ids_for_eq("metadata.status", 1)->empty());

  // Removing an id never entered is a no-op; removing "1" brings both counts to zero, yet an
  // indexed path still answers an empty set rather than null.
  index.remove_chunk("never-entered");
  index.remove_chunk("1");
  EXPECT_EQ(index.path_count(), 0u);
  EXPECT_EQ(index.record_count(), 0u);
  EXPECT_TRUE(index.get_candidate_ids_for_eq("metadata.category", "b")->empty());
}

TEST(InMemoryIndex, ChunkFieldsAndWhatIsNeverEntered) {
  // Indexes the chunk fields id, content and score, a nested metadata path, and a path without the
  // "metadata." prefix.
  InMemoryIndex index(std::vector<std::string>{"id", "content", "score", "metadata.a.b", "bare"});
  index.index_chunk(chunk("1", "text", R"({"a": {"b": 2}, "bare": "x"})", 0.5));
  // Chunk 2 has no score and its "a" is a number, so neither score nor "metadata.a.b" gets an
  // entry for it.
  index.index_chunk(chunk("2", "other", R"({"a": 5})"));  // no score, "a" not a map
  index.index_chunk(chunk("3", "none"));                  // no metadata
  EXPECT_EQ(*index.get_candidate_ids_for_eq("id", "1"), IdSet{"1"});
  EXPECT_EQ(*index.get_candidate_ids_for_eq("content", "other"), IdSet{"2"});
  EXPECT_EQ(*index.get_candidate_ids_for_eq("score", 0.5), IdSet{"1"});
  EXPECT_EQ(*index.get_candidate_ids_for_eq("metadata.a.b", 2), IdSet{"1"});
  // A bare path and a none value cannot be answered faithfully: not indexed.
  EXPECT_EQ(index.get_candidate_ids_for_eq("bare", "x"), nullptr);
  EXPECT_EQ(index.get_candidate_ids_for_eq("metadata.a.b", nullptr), nullptr);

  // clear drops the entries but keeps the indexed paths, so "id" answers empty and an unindexed
  // path still answers null.
  index.clear();
  EXPECT_TRUE(index.get_candidate_ids_for_eq("id", "1")->empty());
  EXPECT_EQ(index.get_candidate_ids_for_eq("not-indexed", "1"), nullptr);

  // A default index has no paths: it enters nothing and answers null for everything.
  InMemoryIndex no_paths;
  no_paths.index_chunk(chunk("1", "x", R"({"a": 1})"));
  EXPECT_EQ(no_paths.record_count(), 0u);
  EXPECT_EQ(no_paths.get_candidate_ids_for_eq("metadata.a", 1), nullptr);
}

TEST(InMemoryIndex, ListsAndMapsAreKeysAndIndexingNeverFails) {
  // Lists and maps are stored as whole keys, and entering them must not throw.
  InMemoryIndex index(std::vector<std::string>{"metadata.tags"});
  EXPECT_NO_THROW(index.index_chunk(chunk("1", "x", R"({"tags": ["a", "b"]})")));
  EXPECT_NO_THROW(index.index_chunk(chunk("2", "x", R"({"tags": {"k": 1}})")));
  EXPECT_EQ(*index.get_candidate_ids_for_eq("metadata.tags", json::parse(R"(["a", "b"])")), IdSet{"1"});
  // The lookup map holds 1.0 where the stored one holds 1, and still finds chunk 2: numbers
  // compare by value inside containers too.
  EXPECT_EQ(*index.get_candidate_ids_for_eq("metadata.tags", json::parse(R"({"k": 1.0})")), IdSet{"2"});
  // A list is one key, so its element "a" alone finds nothing here.
  EXPECT_TRUE(index.get_candidate_ids_for_eq("metadata.tags", "a")->empty());
}

// For a list, a scalar and an empty list, selection through the index must equal the scan,
// whatever the index itself proposes.
TEST(InMemoryIndex, NarrowingByListAndMapValuesKeepsEveryMatch) {
  ChunkMap store;
  store.put(chunk("1", "x", R"({"tags": ["a", "b"]})"));
  store.put(chunk("2", "x", R"({"tags": {"k": 1}})"));
  store.put(chunk("3", "x", R"({"tags": ["a", "b"], "other": 1})"));
  store.put(chunk("4", "x", R"({"tags": "a"})"));
  InMemoryIndex index(std::vector<std::string>{"metadata.tags"});
  index.rebuild(store);
  for (const json::value& value : {json::parse(R"(["a", "b"])"), json::value("a"), json::parse("[]")}) {
    const QueryFilter f = and_(eq("metadata.tags", value));
    EXPECT_EQ(ids_of(get_chunks_from_store(store, f, std::nullopt, &index)), ids_of(get_chunks_from_store(store, f)))
        << json::serialize(value);
  }
  // Only the two whole-list matches come back, in store order; the scalar "a" of chunk 4 and the
  // map of chunk 2 do not match.
  EXPECT_EQ(ids_of(get_chunks_from_store(store, and_(eq("metadata.tags", json::parse(R"(["a", "b"])"))),
                                         std::nullopt, &index)),
            (std::vector<std::string>{"1", "3"}));
}

// The stale entry fed before rebuild must vanish: rebuild starts from nothing and enters the three
// map chunks only.
TEST(InMemoryIndex, RebuildEqualsFeedingEveryChunkInOrder) {
  ChunkMap store;
  store.put(chunk("1", "x", R"({"c": "a"})"));
  store.put(chunk("2", "x", R"({"c": "b"})"));
  store.put(chunk("3", "x", R"({"c": "a"})"));
  InMemoryIndex index(std::vector<std::string>{"metadata.c"});
  index.index_chunk(chunk("stale", "x", R"({"c": "a"})"));
  index.rebuild(store);
  EXPECT_EQ(*index.get_candidate_ids_for_eq("metadata.c", "a"), (IdSet{"1", "3"}));
  EXPECT_EQ(*index.get_candidate_ids_for_eq("metadata.c", "b"), IdSet{"2"});
  EXPECT_EQ(index.record_count(), 3u);
}

// Paths split on every dot and descend through objects only: "a.b.c" stops at the number 1, the
// literal key "x.y" is never reached, and "." splits into two empty keys that lead to 3.
TEST(NestedValue, FollowsMapsOnly) {
  const json::object obj = json::parse(R"({"a": {"b": 1}, "x.y": 2, "": {"": 3}})").as_object();
  EXPECT_EQ(get_nested_value(obj, "a.b"), json::value(1));
  EXPECT_EQ(get_nested_value(obj, "a.c"), std::nullopt);
  EXPECT_EQ(get_nested_value(obj, "a.b.c"), std::nullopt);
  EXPECT_EQ(get_nested_value(obj, "x.y"), std::nullopt);
  EXPECT_EQ(get_nested_value(obj, "."), json::value(3));
}

// ---- evaluator ---------------------------------------------------------------------------------

struct EvalCase {
  // Label printed when the case fails.
  const char* name;
  // Either a single clause or a whole tree.
  FilterInput filter;
  // Metadata text for the chunk the case is evaluated against.
  std::string metadata;
  bool expected;
};

TEST(FilterEvaluator, OperatorsOverChunkFields) {
  // Each case runs against a chunk with id "c" and content "Alpha". Among the rules pinned here:
  // eq with null matches an absent or null entry, ne on an absent entry is true yet nin on it is
  // false, in and nin with a text instead of a list treat it as no list, a list equals only a
  // whole equal list, true equals 1 but the text "1" never equals 1, and ordering comparisons
  // between text and number are false.
  const std::vector<EvalCase> cases = {
      {"eq none on absent", eq("metadata.x", nullptr), "{}", true},
      {"eq none on stored none", eq("metadata.x", nullptr), R"({"x": null})", true},
      {"eq none on value", eq("metadata.x", nullptr), R"({"x": 1})", false},
      {"ne none on value", ne("metadata.x", nullptr), R"({"x": 1})", true},
      {"ne none on absent", ne("metadata.x", nullptr), "{}", false},
      {"gt none", gt("metadata.x", nullptr), R"({"x": 1})", false},
      {"ne on absent", ne("metadata.x", 1), "{}", true},
      {"exists on none", exists("metadata.x"), R"({"x": null})", false},
      {"exists on value", exists("metadata.x"), R"({"x": 0})", true},
      {"exists score without score", exists("score"), "{}", false},
      {"in on text filter", in_("metadata.x", "x"), R"({"x": "x"})", false},
      {"nin on text filter", nin("metadata.x", "x"), R"({"x": "x"})", true},
      {"in absent", in_("metadata.x", json::parse(R"(["x"])")), "{}", false},
      {"nin absent", nin("metadata.x", json::parse(R"(["x"])")), "{}", false},
      {"in list", in_("metadata.x", json::parse(R"(["a", "x"])")), R"({"x": "x"})", true},
      {"in long list numeric", in_("metadata.x", json::parse("[1,2,3,4,5,6,7,8,9,10]")), R"({"x": 7.0})", true},
      {"nin long list", nin("metadata.x", json::parse("[1,2,3,4,5,6,7,8,9,10]")), R"({"x": 11})", true},
      {"eq list whole", eq("metadata.x", json::parse(R"(["a", "b"])")), R"({"x": ["a", "b"]})", true},
      {"eq element", eq("metadata.x", "a"), R"({"x": ["a", "b"]})", false},
      {"array_contains", array_contains("metadata.x", "a"), R"({"x": ["a", "b"]})", true},
      {"array_contains map key", array_contains("metadata.x", "k"), R"({"x": {"k": 1}})", true},
      {"array_contains absent", array_contains("metadata.x", "a"), "{}", false},
      {"any empty field", any_("metadata.x", json::parse(R"(["a"])")), R"({"x": []})", false},
      {"any hit", any_("metadata.x", json::parse(R"(["z", "b"])")), R"({"x": ["a", "b"]})", true},
      {"all empty filter list", all_("metadata.x", json::array()), R"({"x": []})", true},
      {"all on text field", all_("metadata.x", json::array()), R"({"x": "abc"})", false},
      {"all subset", all_("metadata.x", json::parse(R"(["a", "b"])")), R"({"x": ["b", "c", "a"]})", true},
      {"all missing one", all_("metadata.x", json::parse(R"(["a", "d"])")), R"({"x": ["b", "c", "a"]})", false},
      {"text_contains", text_contains("metadata.x", "Alp"), R"({"x": "Alpha"})", true},
      {"text_contains case", text_contains("metadata.x", "alp"), R"({"x": "Alpha"})", false},
      {"text_contains empty", text_contains("metadata.x", ""), R"({"x": "Alpha"})", true},
      {"fuzzy colour", fuzzy("metadata.x", "colour"), R"({"x": "COLOR"})", true},
      {"fuzzy sunflowers", fuzzy("metadata.x", "sunflowers"), R"({"x": "Sun Flower"})", true},
      {"fuzzy sunflower", fuzzy("metadata.x", "sunflower"), R"({"x": "sun flour"})", false},
      {"fuzzy empty one char", fuzzy("metadata.x", ""), R"({"x": "a"})", true},
      {"fuzzy empty two chars", fuzzy("metadata.x", ""), R"({"x": "ab"})", false},
      {"fuzzy number field", fuzzy("metadata.x", "5"), R"({"x": 5})", false},
      {"gt real", gt("metadata.x", 5), R"({"x": 5.5})", true},
      {"gt text vs number", gt("metadata.x", 5), R"({"x": "6"})", false},
      {"lte equal", lte("metadata.x", 5), R"({"x": 5.0})", true},
      {"gte list", gte("metadata.x", json::parse("[1, 2]")), R"({"x": [1, 3]})", true},
      {"nested path", eq("metadata.user.name", "x"), R"({"user": {"name": "x"}})", true},
      {"nested on text", eq("metadata.user.name", "x"), R"({"user": "x"})", false},
      {"dotted bare key", eq("user.name", "x"), R"({"user.name": "x", "user": {"name": "y"}})", true},
      {"metadata.id reads metadata", eq("metadata.id", "m"), R"({"id": "m"})", true},
      {"bare vector key", exists("vector"), R"({"vector": [1]})", true},
      {"upper ID is metadata", eq("ID", "c"), "{}", false},
      {"true equals 1", eq("metadata.x", true), R"({"x": 1})", true},
      {"text never equals number", eq("metadata.x", "1"), R"({"x": 1})", false},
      // The id ("c") and the content ("Alpha") are texts that are never none.
      {"content eq", eq("content", "Alpha"), "{}", true},
      {"content eq number", eq("content", 1), "{}", false},
      {"content ne", ne("content", "alpha"), "{}", true},
      {"content eq none", eq("content", nullptr), "{}", false},
      {"content ne none", ne("content", nullptr), "{}", true},
      {"content exists", exists("content"), "{}", true},
      {"id in list", in_("id", json::parse(R"(["b", "c"])")), "{}", true},
      {"id in text", in_("id", "c"), "{}", false},
      {"id nin list", nin("id", json::parse(R"(["C", "d"])")), "{}", true},
      {"id in long list", in_("id", json::parse(R"(["a","b","c","d","e","f","g","h"])")), "{}", true},
      {"id nin long list", nin("id", json::parse(R"(["a","b","c","d","e","f","g","h"])")), "{}", false},
      {"content text_contains", text_contains("content", "lph"), "{}", true},
      {"content fuzzy", fuzzy("content", "ALPA"), "{}", true},
      {"content gt", gt("content", "Al"), "{}", true},
  };
  // Clauses are turned into one-clause trees so every case goes through the same evaluate_filter
  // overload.
  for (const auto& c : cases) {
    const Chunk ch = chunk("c", "Alpha", c.metadata);
    const QueryFilter tree = std::holds_alternative<FilterClause>(c.filter)
                                 ? std::get<FilterClause>(c.filter).to_query_filter()
                                 : std::get<QueryFilter>(c.filter);
    EXPECT_EQ(evaluate_filter(ch, tree), c.expected) << c.name;
  }
}

TEST(FilterEvaluator, ChunkFieldsAndTrees) {
  // Score 0.25 lets "score" be filtered as a chunk field alongside id and content.
  const Chunk ch = chunk("c1", "Alpha", R"({"a": 1, "b": 2})", 0.25);
  EXPECT_TRUE(evaluate_filter(ch, eq("id", "c1").to_query_filter()));
  EXPECT_TRUE(evaluate_filter(ch, eq("content", "Alpha").to_query_filter()));
  EXPECT_TRUE(evaluate_filter(ch, gt("score", 0.2).to_query_filter()));
  // An empty tree is true under any condition, NOT included.
  for (auto condition : {FilterCondition::AND, FilterCondition::OR, FilterCondition::NOT}) {
    EXPECT_TRUE(evaluate_filter(ch, QueryFilter({}, condition)));
  }
  // The empty member counts as true, so the OR holds even though a=9 fails.
  EXPECT_TRUE(evaluate_filter(ch, or_(QueryFilter(), eq("metadata.a", 9))));
  EXPECT_FALSE(evaluate_filter(ch, and_(eq("metadata.a", 1), eq("metadata.b", 3))));
  EXPECT_TRUE(evaluate_filter(ch, or_(eq("metadata.a", 0), eq("metadata.b", 2))));
  EXPECT_FALSE(evaluate_filter(ch, not_(eq("metadata.a", 1))));
  EXPECT_TRUE(evaluate_filter(ch, not_(and_(eq("metadata.a", 1), eq("metadata.b", 3)))));
}

// Each of these must throw even where the other member already decides the result: an AND whose
// first member is false, an OR whose first member is true.
TEST(FilterEvaluator, ErrorsSurfaceWhateverTheOtherMembersGive) {
  const Chunk ch = chunk("c", "Alpha", R"({"text": "abc", "num": 5, "tags": {"k": 1}})");
  auto raises_type_error = [&](const QueryFilter& f) {
    EXPECT_THROW(evaluate_filter(ch, f), DatastoreTypeError);
  };
  raises_type_error(array_contains("metadata.text", "a").to_query_filter());
  raises_type_error(text_contains("metadata.num", "5").to_query_filter());
  raises_type_error(text_contains("metadata.text", 5).to_query_filter());
  raises_type_error(and_(eq("metadata.num", 0), text_contains("metadata.num", "x")));
  raises_type_error(or_(eq("metadata.num", 5), array_contains("metadata.text", "a")));
  // Pins the exact message of the ARRAY_CONTAINS refusal.
  try {
    evaluate_filter(ch, array_contains("metadata.text", "a").to_query_filter());
  } catch (const DatastoreTypeError& e) {
    EXPECT_STREQ(e.what(),
                 "ARRAY_CONTAINS operator requires an array field value. Use TEXT_CONTAINS for string fields.");
  }
  // A membership test the map cannot perform passes through as a type error.
  EXPECT_THROW(evaluate_filter(ch, array_contains("metadata.tags", json::parse("[1]")).to_query_filter()),
               tavlo_core::TypeError);
}

// The store would find chunks by the bytes of such texts where no server can: it
// refuses them as every back end does, before any chunk is looked at.
TEST(FilterEvaluator, TextsThatAreNotUtf8AreRefused) {
  // A chunk whose content is not valid UTF-8; each golden row's filter is turned into a tree and
  // run against this map, and the helper compares the resulting count, as text, with the row.
  ChunkMap map;
  map.put(chunk("c", "\xa9 x", R"({"title": "a"})"));
  tavlo_test::expect_translations(tavlo_test::invalid_utf8_rows("metadata.title"),
                                  [&](const std::optional<FilterInput>& f) -> std::optional<std::string> {
                                    const QueryFilter tree = std::holds_alternative<FilterClause>(*f)
                                                                 ? std::get<FilterClause>(*f).to_query_filter()
                                                                 : std::get<QueryFilter>(*f);
                                    return std::to_string(get_chunks_from_store(map, tree).size());
                                  });
}

TEST(FilterEvaluator, NotOverSeveralMembersIsRefusedAndEmptyTreesAreTrue) {
  const Chunk ch = chunk("c", "x", R"({"a": 1})");
  // A NOT over two clause members is malformed.
  const QueryFilter two_members({eq("metadata.a", 1), eq("metadata.a", 2)}, FilterCondition::NOT);
  try {
    evaluate_filter(ch, two_members);
    // Reached only if no exception was thrown.
    FAIL() << "expected DatastoreValueError";
  } catch (const DatastoreValueError& e) {
    EXPECT_STREQ(e.what(), "NOT condition must have exactly one filter, got 2. Correct the value and retry.");
  }
  // Also nested, and before any chunk is looked at.
  ChunkMap empty;
  // The check also fires when the NOT is nested, and on an empty map, so it runs before any chunk
  // is evaluated.
  EXPECT_THROW(get_chunks_from_store(empty, and_(two_members)), DatastoreValueError);

  // Members without any clause do not count for NOT; the negation applies to the one
  // that holds a clause, else to the first member. An empty tree is true: NOT over it
  // matches nothing, and so does an AND holding such a NOT (the filter walker's rules).
  const QueryFilter nothing = and_(QueryFilter());
  struct TreeCase {
    const char* name;
    QueryFilter tree;
    bool expected;
  };
  // Traces on a=1: for "not: empty then other clause" the clause member a=2 is false, so NOT gives
  // true; "not over not over empty" is not(true) = false, negated again to true; "or: other clause
  // or empty" is false OR true.
  const std::vector<TreeCase> cases = {
      {"not: clause then empty", QueryFilter({eq("metadata.a", 1), QueryFilter()}, FilterCondition::NOT), false},
      {"not: empty then clause", QueryFilter({QueryFilter(), eq("metadata.a", 1)}, FilterCondition::NOT), false},
      {"not: empty then other clause", QueryFilter({nothing, eq("metadata.a", 2)}, FilterCondition::NOT), true},
      {"not: only empty members", QueryFilter({QueryFilter(), nothing}, FilterCondition::NOT), false},
      {"not over not over empty", not_(not_(nothing)), true},
      {"and: clause and not over empty", and_(eq("metadata.a", 1), not_(nothing)), false},
      {"or: other clause or not over empty", or_(eq("metadata.a", 2), not_(nothing)), false},
      {"and: other clause and not over empty", and_(eq("metadata.a", 2), not_(nothing)), false},
      {"or: other clause or empty", or_(eq("metadata.a", 2), nothing), true},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluate_filter(ch, c.tree), c.expected) << c.name;
  // A member that holds a clause counts even when it constrains nothing.
  for (const QueryFilter& tree :
       {QueryFilter({eq("metadata.a", 1), QueryFilter(), or_(eq("metadata.a", 2))}, FilterCondition::NOT),
        QueryFilter({eq("metadata.a", 1), or_(eq("metadata.a", 2), QueryFilter())}, FilterCondition::NOT)}) {
    // Both trees have two members that hold clauses, the OR counting although it holds a single
    // clause or an empty tree beside one.
    try {
      evaluate_filter(ch, tree);
      FAIL() << "expected DatastoreValueError";
    } catch (const DatastoreValueError& e) {
      EXPECT_STREQ(e.what(), "NOT condition must have exactly one filter, got 2. Correct the value and retry.");
    }
  }
}

// ---- candidate selection ------------------------------------------------------------------------

class Selection : public ::testing::Test {
 protected:
  // Chunk "d" has no category; the index is rebuilt after all four puts so it starts in step with
  // the map.
  void SetUp() override {
    store.put(chunk("a", "x", R"({"category": "other", "status": "s1", "n": 1})"));
    store.put(chunk("b", "x", R"({"category": "test", "status": "s2", "n": 5})"));
    store.put(chunk("c", "x", R"({"category": "test", "status": "s1", "n": 9})"));
    store.put(chunk("d", "x", R"({"status": "s2", "n": 2})"));
    indexed.rebuild(store);
  }
  // The same answer with and without the index.
  std::vector<std::string> both(const QueryFilter& f, const std::optional<QueryOptions>& o = std::nullopt) {
    // Records a mismatch between scan and index but returns the scan, so each caller's expectation
    // checks the scan's answer.
    auto plain = ids_of(get_chunks_from_store(store, f, o));
    auto with_index = ids_of(get_chunks_from_store(store, f, o, &indexed));
    EXPECT_EQ(plain, with_index);
    return plain;
  }
  ChunkMap store;
  // The bare "category" path is listed but never entered by the index, so clauses on it always
  // fall back to scanning.
  InMemoryIndex indexed{std::vector<std::string>{"metadata.category", "metadata.status", "category"}};
};

TEST_F(Selection, IndexNarrowsWithoutChangingResults) {
  using V = std::vector<std::string>;
  // Category "test" holds b and c; results keep store order.
  EXPECT_EQ(both(and_(eq("metadata.category", "test"))), (V{"b", "c"}));
  // NOT cannot be narrowed by equality entries, yet must still give the complement a and d.
  EXPECT_EQ(both(not_(eq("metadata.category", "test"))), (V{"a", "d"}));
  EXPECT_EQ(both(or_(eq("metadata.category", "test"))), (V{"b", "c"}));
  // An OR unites test {b, c} with status s2 {b, d}, giving b, c, d without duplicates and in store
  // order.
  EXPECT_EQ(both(or_(eq("metadata.category", "test"), eq("metadata.status", "s2"))), (V{"b", "c", "d"}));
  EXPECT_EQ(both(and_(eq("metadata.category", "test"), gt("metadata.n", 6))), (V{"c"}));
  EXPECT_EQ(both(and_(eq("metadata.category", "test"), eq("metadata.status", "s2"))), (V{"b"}));
  // other {a} intersected with s2 {b, d} is empty.
  EXPECT_EQ(both(and_(eq("metadata.category", "other"), eq("metadata.status", "s2"))), V{});
  // An empty tree selects every chunk.
  EXPECT_EQ(both(QueryFilter()), (V{"a", "b", "c", "d"}));
  // Clauses the index cannot answer exactly must not drop matches.
  EXPECT_EQ(both(and_(eq("metadata.category", nullptr))), (V{"d"}));
  // A bare key reads the top-level metadata entry; the index never enters such a path.
  EXPECT_EQ(both(and_(eq("category", "test"))), (V{"b", "c"}));
}

// The map is changed behind the index's back, so its entries are stale.
TEST_F(Selection, TheEvaluatorDecidesEveryCandidateTheIndexProposes) {
  // The map changed directly, the index not rebuilt: its stale entry proposes "b",
  // which no longer matches, and misses the new "e".
  store.put(chunk("b", "x", R"({"category": "moved", "status": "s2"})"));
  store.put(chunk("e", "x", R"({"category": "test"})"));
  using V = std::vector<std::string>;
  // The stale index proposes b and c; the evaluator rejects b, and e is never proposed, so only c
  // remains.
  EXPECT_EQ(ids_of(get_chunks_from_store(store, and_(eq("metadata.category", "test")), std::nullopt, &indexed)),
            V{"c"});
  EXPECT_EQ(ids_of(get_chunks_from_store(store, or_(eq("metadata.category", "test")), std::nullopt, &indexed)),
            V{"c"});
  // After a rebuild the new chunk e is found too.
  indexed.rebuild(store);
  EXPECT_EQ(both(and_(eq("metadata.category", "test"))), (V{"c", "e"}));
}

TEST_F(Selection, DisjointIndexedClausesNeverReachTheEvaluator) {
  // The second member would raise on every chunk, but no candidate is left.
  const QueryFilter f = and_(eq("metadata.category", "other"), eq("metadata.status", "s2"),
                             text_contains("metadata.n", "x"));
  // With the index, other {a} and s2 {b, d} leave no candidate, so the text test on the number n
  // is never evaluated.
  EXPECT_TRUE(get_chunks_from_store(store, f, std::nullopt, &indexed).empty());
  // Without the index every chunk reaches text_contains on a number and the evaluator throws.
  EXPECT_THROW(get_chunks_from_store(store, f), DatastoreTypeError);
}

TEST_F(Selection, OrderingAndPaging) {
  using V = std::vector<std::string>;
  // Status ascending groups s1 {a n1, c n9} and s2 {b n5, d n2}; n descending inside each gives c,
  // a, b, d.
  const QueryOptions by_status_then_n({.order = {{"metadata.status", "asc"}, {"metadata.n", "desc"}}});
  EXPECT_EQ(both(QueryFilter(), by_status_then_n), (V{"c", "a", "b", "d"}));
  // A missing text field sorts as the empty text.
  EXPECT_EQ(both(QueryFilter(), QueryOptions({.order = {{"metadata.category", "asc"}}})), (V{"d", "a", "b", "c"}));
  // Descending: test, test, other, then d's missing category as the empty text; b stays before c
  // because the sort is stable.
  EXPECT_EQ(both(QueryFilter(), QueryOptions({.order = {{"metadata.category", "desc"}}})), (V{"b", "c", "a", "d"}));
  // A limit of zero returns nothing, not everything.
  EXPECT_EQ(both(QueryFilter(), limit_offset(0)), V{});
  // Skipping three of four chunks leaves d.
  EXPECT_EQ(both(QueryFilter(), limit_offset(10, 3)), (V{"d"}));
  EXPECT_EQ(both(QueryFilter(), limit_offset(5, 10)), V{});
  // The largest limit with an offset must not overflow: it keeps everything after the first two.
  EXPECT_EQ(both(QueryFilter(), limit_offset(std::numeric_limits<std::int64_t>::max(), 2)), (V{"c", "d"}));
  // The single-field order_by form: n descending, c (9) then b (5), cut to two.
  EXPECT_EQ(both(QueryFilter(), QueryOptions({.order_by = "metadata.n", .order_desc = true, .limit = 2})),
            (V{"c", "b"}));
}

TEST(Ordering, StableTiesScoreDefaultsAndIncomparableKeys) {
  // x, y and z share score 0.5; w has no score; x has no age.
  ChunkMap store;
  store.put(chunk("x", "1", "{}", 0.5));
  store.put(chunk("y", "2", R"({"age": 3})", 0.5));
  store.put(chunk("z", "3", R"({"age": 1})", 0.5));
  store.put(chunk("w", "4", R"({"age": 2})"));
  const auto all = get_chunks_from_store(store);
  // Ties on 0.5 keep store order and the missing score of w sorts as 0, so it is last descending
  // and first ascending.
  EXPECT_EQ(ids_of(apply_query_options(all, QueryOptions({.order = {{"score", "desc"}}}))),
            (std::vector<std::string>{"x", "y", "z", "w"}));
  EXPECT_EQ(ids_of(apply_query_options(all, QueryOptions({.order = {{"score", "asc"}}}))),
            (std::vector<std::string>{"w", "x", "y", "z"}));
  // A missing number sorts as "" against numbers: no order.
  EXPECT_THROW(apply_query_options(all, QueryOptions({.order = {{"metadata.age", "asc"}}})), tavlo_core::TypeError);
  // Sorting several chunks by these fields throws, while a single chunk needs no comparison and
  // comes back unchanged.
  for (const char* field : {"text", "vector", "metadata", "metadata."}) {
    EXPECT_THROW(apply_query_options(all, QueryOptions({.order = {{field, "asc"}}})), tavlo_core::TypeError) << field;
    const std::vector<ChunkPtr> one{all.front()};
    EXPECT_EQ(apply_query_options(one, QueryOptions({.order = {{field, "asc"}}})).size(), 1u);
  }
  // A missing score sorts as 0 and a missing metadata field as the empty text.
  EXPECT_EQ(get_sort_value(*all.back(), "score"), json::value(0));
  EXPECT_EQ(get_sort_value(*all.front(), "metadata.age"), json::value(""));
}

TEST(Deletion, ByFiltersKeepsTheIndexInStep) {
  ChunkMap store;
  InMemoryIndex index(std::vector<std::string>{"metadata.c"});
  for (int i = 0; i < 5; ++i) {
    // Odd ids get "odd", even ids "even".
    store.put(chunk(std::to_string(i), "x", i % 2 ? R"({"c": "odd"})" : R"({"c": "even"})"));
  }
  index.rebuild(store);
  // No filter at all deletes nothing, unlike the empty tree below, which deletes everything.
  EXPECT_EQ(delete_chunks_by_filters(store, std::nullopt, &index), 0u);
  EXPECT_EQ(store.size(), 5u);
  // A clause and its one-clause tree select the same ids.
  EXPECT_EQ(find_matching_chunk_ids(store, eq("metadata.c", "odd")),
            find_matching_chunk_ids(store, eq("metadata.c", "odd").to_query_filter()));
  // Deletes ids 1 and 3 and empties their index entry, keeping the survivors in order.
  EXPECT_EQ(delete_chunks_by_filters(store, FilterInput(eq("metadata.c", "odd")), &index), 2u);
  EXPECT_TRUE(index.get_candidate_ids_for_eq("metadata.c", "odd")->empty());
  EXPECT_EQ(store.ids(), (std::vector<std::string>{"0", "2", "4"}));
  // The empty tree matches every remaining chunk; the index ends with no records.
  EXPECT_EQ(delete_chunks_by_filters(store, FilterInput(QueryFilter()), &index), 3u);
  EXPECT_TRUE(store.empty());
  EXPECT_EQ(index.record_count(), 0u);
}

TEST(ChunkMapOrder, ReplaceKeepsPlaceRemoveAndRewriteGoesLast) {
  ChunkMap store;
  // Two hundred chunks in insertion order.
  for (int i = 0; i < 200; ++i) store.put(chunk(std::to_string(i), "x"));
  // Replacing an existing id keeps its position.
  store.put(chunk("5", "replaced"));
  for (int i = 10; i < 200; ++i) store.erase(std::to_string(i));  // compacts on the way
  // An erased id that is put again goes to the end.
  store.erase("3");
  store.put(chunk("3", "again"));
  EXPECT_EQ(store.ids(), (std::vector<std::string>{"0", "1", "2", "4", "5", "6", "7", "8", "9", "3"}));
  EXPECT_EQ(store.find("5")->content, "replaced");
}

// ---- compact storage ------------------------------------------------------------------------

// The text of a chunk with its metadata keys in their order.
std::string text_of(const Chunk& c) { return tavlo_datastore::internal::py_json_dumps(json::value(c.to_json())); }

// Ten chunks c0 to c9 cover a float vector in various key positions, an integer vector, another
// dimension, and values that are not numeric lists.
TEST(ChunkMapStorage, HandsOutEveryChunkAsWrittenWithTheVectorInItsPlace) {
  const char* const cases[] = {
      R"({"a": 1, "vector": [0.5, -0.25, 1.0]})",                  // kept apart, last
      R"({"vector": [0.5, 0.25, 2.0], "a": 1, "b": {"c": [1]}})",  // kept apart, first
      R"({"a": "x", "vector": [1.5, 0.0, -0.0], "b": null})",      // kept apart, between
      R"({"vector": [1, 2.5, 3]})",                                // integers: kept as written
      R"({"vector": [1.0, 2.0]})",                                 // another dimension
      R"({"vector": [true, 1.0, 2.0]})",
      R"({"vector": []})",
      R"({"vector": null, "a": 1})",
      R"({"vector": "1,2,3"})",
      R"({})",
  };
  ChunkMap store;
  std::vector<Chunk> written;
  for (const char* metadata : cases) {
    written.push_back(chunk("c" + std::to_string(written.size()), "text", metadata, 0.5));
    store.put(written.back());
  }
  // The test expects c0 and c2 to hold their vector apart, c3's integer vector not to, though c3
  // is still DENSE, and c4, with two numbers where the earlier vectors had three, to be IRREGULAR.
  EXPECT_TRUE(store.vector_apart(*store.slot_of("c0")));
  EXPECT_TRUE(store.vector_apart(*store.slot_of("c2")));
  EXPECT_FALSE(store.vector_apart(*store.slot_of("c3")));
  EXPECT_EQ(store.vector_state(*store.slot_of("c3")), ChunkMap::VectorState::DENSE);
  EXPECT_EQ(store.vector_state(*store.slot_of("c4")), ChunkMap::VectorState::IRREGULAR);
  // Every chunk reads back with identical text, key order included, both through find and through
  // a copy of its slot's record.
  for (const Chunk& c : written) {
    EXPECT_EQ(text_of(*store.find(c.id)), text_of(c)) << c.id;
    EXPECT_EQ(text_of(store.ref(*store.slot_of(c.id)).copy()), text_of(c)) << c.id;
  }

  // Writing with a vector is writing the list in the metadata: in the place of an
  // entry already there, else last; a list of another dimension stays in the metadata.
  const std::vector<double> v{0.25, -1.0, 3.0};
  // Three metadata shapes for the same id: a "vector" entry replaced in its place, none at all,
  // and a one-number vector.
  for (const char* metadata : {R"({"a": 1, "vector": "old", "b": 2})", R"({"a": 1})", R"({"vector": [1.0]})"}) {
    Chunk with_list = chunk("w", "text", metadata);
    with_list.metadata.insert_or_assign("vector", json::array(v.begin(), v.end()));
    // This overload takes the vector separately from the chunk.
    store.put(chunk("w", "text", metadata), v);
    EXPECT_EQ(text_of(*store.find("w")), text_of(with_list)) << metadata;
  }
  // A two-number vector given separately for a chunk without one appears in the metadata and is
  // IRREGULAR.
  store.put(chunk("odd", "text"), std::vector<double>{1.0, 2.0});
  EXPECT_EQ(text_of(*store.find("odd")), text_of(chunk("odd", "text", R"({"vector": [1.0, 2.0]})")));
  EXPECT_EQ(store.vector_state(*store.slot_of("odd")), ChunkMap::VectorState::IRREGULAR);
}

TEST(ChunkMapStorage, RowsOfRemovedChunksAreFreedAndTheirSlotsServeAgain) {
  // Rows live in blocks of 256 slots; a block whose rows are all removed is freed, and
  // made again for the chunks that take its slots.
  ChunkMap store;
  // Distinct i give vectors of distinct direction, so only k699 scores exactly 1 against v(699).
  auto v = [](int i) { return std::vector<double>{0.5 * i, 1.0, -0.25 * i}; };
  // Six hundred chunks fill slots 0 to 599.
  for (int i = 0; i < 600; ++i) store.put(chunk("k" + std::to_string(i), "x"), v(i));
  // Erasing k0 to k299 removes every row of the first block of 256 slots.
  for (int i = 0; i < 300; ++i) store.erase("k" + std::to_string(i));
  // The hundred new chunks take freed slots.
  for (int i = 600; i < 700; ++i) store.put(chunk("k" + std::to_string(i), "x"), v(i));
  // Checks old survivors at both ends and new chunks at both ends.
  for (int i : {300, 599, 600, 699}) {
    Chunk expected = chunk("k" + std::to_string(i), "x");
    const std::vector<double> numbers = v(i);
    expected.metadata["vector"] = json::array(numbers.begin(), numbers.end());
    EXPECT_EQ(text_of(*store.find(expected.id)), text_of(expected)) << i;
  }
  const auto top = similarity_search(v(699), store, std::nullopt, limit_offset(1));
  ASSERT_EQ(top.size(), 1u);
  EXPECT_EQ(top.front().id, "k699");
  // 600 written, 300 removed, 100 written again leaves 400 dense rows.
  EXPECT_EQ(store.dense_count(), 400u);
}

TEST(ChunkMapStorage, FiltersOrderingAndTheIndexReadTheVectorKeptApart) {
  // c2's vector is integers and c3 has none.
  std::vector<Chunk> plain;
  for (const char* metadata : {R"({"vector": [0.5, -0.25, 1.0], "n": 1})", R"({"n": 2, "vector": [0.5, 2.0, 1.0]})",
                               R"({"vector": [1, 2, 3], "n": 3})", R"({"n": 4})"}) {
    plain.push_back(chunk("c" + std::to_string(plain.size()), "x", metadata));
  }
  ChunkMap store;
  for (const Chunk& c : plain) store.put(c);
  std::vector<ChunkPtr> list;
  // The same chunks as plain shared pointers, the reference the map's answers are checked against.
  for (const Chunk& c : plain) list.push_back(std::make_shared<const Chunk>(c));

  const json::value first = json::parse("[0.5, -0.25, 1.0]");
  const QueryFilter filters[] = {
      and_(eq("metadata.vector", first)),
      and_(ne("metadata.vector", first)),
      and_(eq("vector", first)),  // a bare key reads the top-level entry
      and_(array_contains("metadata.vector", 0.5)),
      and_(exists("metadata.vector")),
      and_(eq("metadata.vector.0", 0.5)),
      and_(gt("metadata.vector", json::parse("[0.5, 0.0]"))),
  };
  // Selection from the map must equal apply_filters over the plain list for each filter, including
  // element and ordering tests on the vector.
  for (const QueryFilter& f : filters) {
    EXPECT_EQ(ids_of(get_chunks_from_store(store, f)), ids_of(apply_filters(list, f))) << f.to_json();
  }
  // Vector descending, then n ascending, over chunks that have a vector.
  const QueryOptions by_vector({.order = {{"metadata.vector", "desc"}, {"metadata.n", "asc"}}});
  const QueryFilter with_vector = and_(exists("metadata.vector"));
  EXPECT_EQ(ids_of(get_chunks_from_store(store, with_vector, by_vector)),
            ids_of(apply_query_options(apply_filters(list, with_vector), by_vector)));
  // A missing vector sorts as the empty text, which no list orders against.
  EXPECT_THROW(get_chunks_from_store(store, std::nullopt, by_vector), tavlo_core::TypeError);

  // An index handed to the map at construction; the map enters each put chunk, so no rebuild is
  // needed.
  auto index = std::make_shared<InMemoryIndex>(std::vector<std::string>{"metadata.vector"});
  ChunkMap indexed(index);
  for (const Chunk& c : plain) indexed.put(c);
  // Only c0 equals the float vector.
  EXPECT_EQ(*index->get_candidate_ids_for_eq("metadata.vector", first), IdSet{"c0"});
  EXPECT_EQ(ids_of(get_chunks_from_store(indexed, and_(eq("metadata.vector", first)), std::nullopt, index.get())),
            std::vector<std::string>{"c0"});
}

TEST(ChunkMapStorage, AnIndexKeptInStepAnswersAsTheScanThroughChurn) {
  // Writes, replacements (with keys that come and go), removals and reused slots;
  // the selection through the index the map keeps in step must equal the scan, and
  // every chunk must read back as last written.
  auto index = std::make_shared<InMemoryIndex>(std::vector<std::string>{"metadata.c", "metadata.k", "id"});
  // The map keeps this index in step on every put and erase.
  ChunkMap store(index);
  // A plain model holding what each id was last written as.
  std::map<std::string, Chunk> expected;
  std::uint64_t seed = 3;
  // A fixed-seed generator returning values below n, so every run takes the same 4000 steps.
  auto below = [&seed](std::uint64_t n) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % n;
  };
  const QueryFilter filters[] = {
      and_(eq("metadata.c", "a")),
      and_(eq("metadata.c", "b"), eq("metadata.k", 2)),
      and_(eq("metadata.c", "a"), gt("metadata.n", 50)),
      or_(eq("metadata.k", 1)),
      and_(eq("id", "7"), eq("metadata.k", 0)),
      and_(eq("metadata.c", "zz")),
  };
  // For each filter, the slots selected through the index must name the same ids in the same order
  // as a scan.
  auto check = [&](int step) {
    for (const QueryFilter& f : filters) {
      std::vector<std::string> through_index, scanned;
      for (std::size_t s : select_slots(store, f, index.get())) through_index.push_back(store.record(s).id);
      for (std::size_t s : select_slots(store, f, nullptr)) scanned.push_back(store.record(s).id);
      ASSERT_EQ(through_index, scanned) << "step " << step << " " << f.to_json();
    }
  };
  // Ids are drawn from 300, so writes often replace and erasures sometimes miss.
  for (int step = 0; step < 4000; ++step) {
    const std::string id = std::to_string(below(300));
    if (below(4) == 0) {
      // erase reports whether the id existed, exactly as the model does.
      EXPECT_EQ(store.erase(id), expected.erase(id) == 1);
    } else {
      json::object metadata{{"c", below(3) == 0 ? "a" : "b"}, {"k", static_cast<std::int64_t>(below(3))},
                            {"n", static_cast<std::int64_t>(below(100))}};
      // Extra list-valued keys and the vector key appear on some writes and vanish on the next
      // write of the same id.
      if (below(5) == 0) metadata["extra" + std::to_string(below(50))] = json::array{1, 2};
      if (below(3) == 0) metadata["vector"] = json::array{0.5 * static_cast<double>(below(4)), 1.0};
      Chunk c{.id = id, .content = "x", .metadata = std::move(metadata)};
      expected.insert_or_assign(id, c);
      store.put(std::move(c));
    }
    // Compares index and scan every 500 steps.
    if (step % 500 == 499) check(step);
  }
  // in_step_with confirms the index matches the map after churn.
  ASSERT_TRUE(index->in_step_with(store));
  ASSERT_EQ(store.size(), expected.size());
  for (const auto& [id, c] : expected) EXPECT_EQ(text_of(*store.find(id)), text_of(c)) << id;
  std::vector<std::string> in_order;
  // for_each visits slots in the same order that ids() lists.
  store.for_each([&](std::size_t s) { in_order.push_back(store.record(s).id); });
  EXPECT_EQ(in_order, store.ids());

  // Changed otherwise, the index is out of step: its answers only narrow, the
  // evaluator decides, until it is rebuilt from the map.
  index->index_chunk(chunk(expected.begin()->first, "x", R"({"c": "a", "k": 1})"));
  // Indexing a chunk directly, bypassing the map, leaves the index out of step; check must still
  // pass because the evaluator decides every candidate.
  EXPECT_FALSE(index->in_step_with(store));
  check(-1);
  index->rebuild(store);
  EXPECT_TRUE(index->in_step_with(store));
  check(-2);
}

// ---- similarity search ----------------------------------------------------------------------------

Chunk vchunk(std::string id, std::vector<double> v, std::string extra = "") {
  json::array a;
  for (double x : v) a.emplace_back(x);
  // An empty extra means empty metadata; the vector is added after parsing.
  Chunk c = chunk(std::move(id), "content", extra.empty() ? "{}" : extra);
  c.metadata["vector"] = std::move(a);
  return c;
}

TEST(SimilaritySearch, RanksByCosineWithStableTiesAndPages) {
  ChunkMap store;
  // Against query (1, 0): a and d score 1, c about 0.707, b 0, e -1; n has no vector and is left
  // out.
  store.put(vchunk("a", {1, 0}));
  store.put(vchunk("b", {0, 1}));
  store.put(vchunk("c", {1, 1}));
  store.put(vchunk("d", {2, 0}));  // ties with "a"
  store.put(chunk("n", "no vector"));
  store.put(vchunk("e", {-1, 0}));

  const auto all = similarity_search({1, 0}, store);
  // a and d tie at 1 and keep store order.
  EXPECT_EQ(ids_of(all), (std::vector<std::string>{"a", "d", "c", "b", "e"}));
  EXPECT_DOUBLE_EQ(*all[0].score, 1.0);
  EXPECT_DOUBLE_EQ(*all[4].score, -1.0);
  // Returned chunks carry their vector and a score, while the stored chunk gains no score.
  EXPECT_TRUE(all[0].metadata.contains("vector"));
  EXPECT_FALSE(store.find("a")->score.has_value());

  EXPECT_EQ(ids_of(similarity_search({1, 0}, store, std::nullopt, limit_offset(1))), std::vector<std::string>{"a"});
  // Offset 1, limit 2 over a, d, c, b, e gives d and c.
  EXPECT_EQ(ids_of(similarity_search({1, 0}, store, std::nullopt, limit_offset(2, 1))),
            (std::vector<std::string>{"d", "c"}));
  EXPECT_TRUE(similarity_search({1, 0}, store, std::nullopt, limit_offset(0)).empty());
  // Offset 5 of five ranked chunks leaves nothing; offset 3 with limit 10 leaves b and e.
  EXPECT_TRUE(similarity_search({1, 0}, store, std::nullopt, limit_offset(3, 5)).empty());
  EXPECT_EQ(similarity_search({1, 0}, store, std::nullopt, limit_offset(10, 3)).size(), 2u);
  // A filter restricts candidates before ranking.
  EXPECT_EQ(ids_of(similarity_search({1, 0}, store, and_(eq("id", "b")))), std::vector<std::string>{"b"});
}

TEST(SimilaritySearch, OrderIsRefusedOnlyWithScoredCandidates) {
  ChunkMap store;
  // The limit is zero, so the refusal does not depend on anything being returned.
  const QueryOptions ordered({.order = {{"score", "desc"}}, .limit = 0});
  EXPECT_TRUE(similarity_search({1, 0}, store, std::nullopt, ordered).empty());
  store.put(chunk("n", "no vector", R"({"vector": null})"));
  // A null vector is not scored, so the order option is still not refused.
  EXPECT_TRUE(similarity_search({1, 0}, store, std::nullopt, ordered).empty());
  store.put(vchunk("a", {1, 0}));
  try {
    // With one scored candidate the order option is refused.
    similarity_search({1, 0}, store, std::nullopt, ordered);
    FAIL();
  } catch (const DatastoreValueError& e) {
    EXPECT_STREQ(e.what(),
                 "order is not supported for vector similarity retrieval. Use a datastore or option that supports it.");
  }
  // An empty order list counts as no order.
  EXPECT_EQ(similarity_search({1, 0}, store, std::nullopt, QueryOptions({.order = std::vector<OrderSpec>{}})).size(),
            1u);
}

TEST(SimilaritySearch, DenseScoresEqualTheCoreCosineBitForBit) {
  ChunkMap store;
  std::vector<std::vector<double>> vectors;
  std::uint64_t seed = 42;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    // Scales the top 53 bits of the state into [-0.5, 0.5).
    return static_cast<double>(seed >> 11) / 9007199254740992.0 - 0.5;
  };
  for (int i = 0; i < 37; ++i) {
    std::vector<double> v(13);
    for (double& x : v) x = next();
    // The zero vector must score 0, as the core cosine gives it.
    if (i == 7) v.assign(13, 0.0);  // a zero vector scores 0
    vectors.push_back(v);
    store.put(vchunk("v" + std::to_string(i), v));
  }
  // Erasing v3 leaves a freed slot among the rows; the reference list drops it too.
  store.erase("v3");
  vectors.erase(vectors.begin() + 3);
  std::vector<double> query(13);
  for (double& x : query) x = next();
  const std::vector<double> expected = tavlo_core::cosine(query, vectors);
  const auto found = similarity_search(query, store);
  ASSERT_EQ(found.size(), expected.size());
  std::vector<double> sorted = expected;
  // Only scores are compared, sorted descending, so the order of ties between ids does not matter.
  std::stable_sort(sorted.begin(), sorted.end(), std::greater<>());
  for (std::size_t i = 0; i < found.size(); ++i) EXPECT_EQ(*found[i].score, sorted[i]) << i;
}

TEST(SimilaritySearch, PagesEqualTheExactRankingEvenForNearTies) {
  // Vectors that differ far below float resolution, exact duplicates (ties), and rows
  // too large or too small for the fast pass: every page must be the slice of the
  // exact ranking, with the exact scores.
  std::uint64_t seed = 7;
  auto next = [&seed] {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(seed >> 11) / 9007199254740992.0 - 0.5;
  };
  constexpr std::size_t dim = 48;
  std::vector<double> base(dim);
  for (double& x : base) x = next();
  ChunkMap store;
  std::vector<std::vector<double>> vectors;
  for (int i = 0; i < 600; ++i) {
    std::vector<double> v = base;
    // Perturbations of three sizes, the smallest far below float resolution.
    const double scale = i % 3 == 0 ? 1e-12 : (i % 3 == 1 ? 1e-8 : 1e-5);
    for (double& x : v) x += scale * next();
    // Every fiftieth row, starting at 7, repeats the previous vector exactly.
    if (i % 50 == 7) v = vectors[static_cast<std::size_t>(i - 1)];  // exact tie with the previous row
    if (i == 100) for (double& x : v) x *= 1e120;                  // huge norm
    if (i == 200) v.assign(dim, 0.0);                               // zero vector
    if (i == 300) v[0] = 1e-320;                                    // a subnormal component
    vectors.push_back(v);
    store.put(vchunk("v" + std::to_string(i), v));
  }
  std::vector<double> query = base;
  for (double& x : query) x += 1e-9 * next();

  // No options: every row is ranked with its exact score.
  const auto exact = similarity_search(query, store);  // no limit: every row scored exactly
  const std::vector<double> reference = tavlo_core::cosine(query, vectors);
  ASSERT_EQ(exact.size(), vectors.size());
  // Ids are "v" plus the row number, so the substring after "v" indexes the reference scores.
  for (const auto& c : exact) EXPECT_EQ(*c.score, reference[std::stoul(c.id.substr(1))]) << c.id;
  // Pages from the top, in the middle and at the tail; {7, 590} ends at 597 of 600, so it holds 7.
  for (const auto& [limit, offset] : std::vector<std::pair<int, int>>{{1, 0}, {10, 0}, {10, 3}, {50, 25}, {7, 590}}) {
    const auto page = similarity_search(query, store, std::nullopt, limit_offset(limit, offset));
    // The page ends at offset plus limit, cut to the ranking's length.
    const std::size_t end = std::min<std::size_t>(exact.size(), static_cast<std::size_t>(limit + offset));
    ASSERT_EQ(page.size(), end - static_cast<std::size_t>(offset)) << limit << "/" << offset;
    for (std::size_t i = 0; i < page.size(); ++i) {
      EXPECT_EQ(page[i].id, exact[static_cast<std::size_t>(offset) + i].id) << limit << "/" << offset << " " << i;
      EXPECT_EQ(*page[i].score, *exact[static_cast<std::size_t>(offset) + i].score);
    }
  }
}

TEST(SimilaritySearch, TiesFollowStoreOrderWhenSlotsAreReused) {
  ChunkMap store;
  // Four equal vectors, then far at right angles to them.
  for (const char* id : {"a", "b", "c", "d"}) store.put(vchunk(id, {1, 1}));
  store.put(vchunk("far", {1, -1}));
  store.erase("a");
  // Store order becomes b, c, d, far, e.
  store.put(vchunk("e", {1, 1}));  // takes the slot "a" had, and goes last
  store.put(vchunk("b", {1, 1}));  // replaced in its place
  const std::vector<std::string> ties{"b", "c", "d", "e"};
  // The four ties score 1 against (2, 2) and keep store order, so e comes before far even though
  // far precedes it in the map.
  EXPECT_EQ(ids_of(similarity_search({2, 2}, store, std::nullopt, limit_offset(4))), ties);
  std::vector<std::string> all = ties;
  all.push_back("far");
  EXPECT_EQ(ids_of(similarity_search({2, 2}, store)), all);
  // A filter that rejects nothing still takes the filtered path; the first three ties come back.
  EXPECT_EQ(ids_of(similarity_search({2, 2}, store, and_(ne("id", "zz")), limit_offset(3))),
            (std::vector<std::string>{"b", "c", "d"}));
}

TEST(SimilaritySearch, VectorsThatCannotBeScoredLeaveTheirChunkOut) {
  ChunkMap store;
  // Only a, bools and b have two numbers; short and long have another length, texts holds strings,
  // and none is no list at all.
  store.put(vchunk("a", {1, 0}));
  store.put(vchunk("short", {1}));
  store.put(vchunk("long", {1, 0, 0}));
  store.put(chunk("texts", "x", R"({"vector": ["1", "0"]})"));
  store.put(chunk("bools", "x", R"({"vector": [true, false]})"));  // numbers to Python: scored
  store.put(chunk("none", "x", R"({"vector": "1,0"})"));           // not a list: no vector at all
  store.put(vchunk("b", {0, 1}));

  std::vector<std::string> left_out;
  // The index argument is null and the last argument collects ids of chunks whose vector could not
  // be scored.
  const auto found = similarity_search({1, 0}, store, std::nullopt, std::nullopt, nullptr, &left_out);
  EXPECT_EQ(ids_of(found), (std::vector<std::string>{"a", "bools", "b"}));
  // none is not listed: without a list it has no vector to refuse.
  EXPECT_EQ(left_out, (std::vector<std::string>{"short", "long", "texts"}));
  // Paged, and through the fast path once the bad chunks are not candidates.
  left_out.clear();
  EXPECT_EQ(ids_of(similarity_search({1, 0}, store, std::nullopt, limit_offset(1), nullptr, &left_out)),
            std::vector<std::string>{"a"});
  // The paged search still reports all three unscorable chunks.
  EXPECT_EQ(left_out.size(), 3u);
  left_out.clear();
  // With only a and b as candidates nothing is unscorable and b ranks first for (0, 1).
  EXPECT_EQ(ids_of(similarity_search({0, 1}, store, or_(eq("id", "a"), eq("id", "b")), limit_offset(1), nullptr,
                                     &left_out)),
            std::vector<std::string>{"b"});
  EXPECT_TRUE(left_out.empty());
  // Only the bad chunks as candidates: nothing scored, so an order option is not refused.
  EXPECT_TRUE(similarity_search({1, 0}, store, and_(eq("id", "texts")), QueryOptions({.order_by = "id"})).empty());

  // Whatever length the query has: the vectors of that length are scored, the others
  // leave their chunk out.
  left_out.clear();
  // A three-number query scores only long; every other list, including bools, a and b, is left
  // out, while none is again not named.
  EXPECT_EQ(ids_of(similarity_search({1, 0, 0}, store, std::nullopt, std::nullopt, nullptr, &left_out)),
            std::vector<std::string>{"long"});
  EXPECT_EQ(left_out, (std::vector<std::string>{"a", "short", "texts", "bools", "b"}));

  // Named in store order also when a slot serves again.
  store.erase("short");
  // short is written again: it takes its old slot but goes to the end of store order.
  store.put(vchunk("short", {1}));  // takes its old slot, goes last
  left_out.clear();
  similarity_search({1, 0}, store, std::nullopt, std::nullopt, nullptr, &left_out);
  // Left-out ids follow store order, so short now comes last.
  EXPECT_EQ(left_out, (std::vector<std::string>{"long", "texts", "short"}));
}

}  // namespace
