// The Milvus filter expression grammar, pinned by golden tables: every worked example
// of the expression forms, the walker's reading of empty members, the value and key
// forms, escaping, and every refusal with its message.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json/array.hpp>

#include "support/translation_golden.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/milvus/data_store.hpp"
#include "tavlo_datastore/data_store/milvus/query_translator.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::core::filters;
using tavlo_datastore::data_store::milvus::MATCH_NOTHING_EXPRESSION;
using tavlo_datastore::data_store::milvus::MilvusDataStore;
using tavlo_datastore::data_store::milvus::MilvusQueryTranslator;
using tavlo_test::GoldenTranslation;
using tavlo_test::MATCHES_NOTHING;
using tavlo_datastore::DatastoreValueError;

// Builds a tree with any members and condition, for shapes the helpers do not make, such as NOT
// with two members or empty nested trees.
QueryFilter tree(std::vector<FilterInput> members, FilterCondition condition = FilterCondition::AND) {
  return QueryFilter(std::move(members), condition);
}

// The walk as golden text (nullopt: the filter constrains nothing).
std::optional<std::string> walked(const std::optional<FilterInput>& filters) {
  // A single clause is turned into a one-clause tree first, so walk only ever receives a tree or
  // nullopt. The golden text of its result is what the tables compare.
  std::optional<QueryFilter> normalized;
  if (filters) {
    normalized = std::holds_alternative<FilterClause>(*filters) ? std::get<FilterClause>(*filters).to_query_filter()
                                                                 : std::get<QueryFilter>(*filters);
  }
  return tavlo_test::golden_text(MilvusQueryTranslator().walk(normalized));
}

TEST(MilvusTranslator, WorkedExamples) {
  // Each row holds a name, the input, and either the expected text (nullopt when nothing is
  // constrained) or an empty expectation followed by the refusal's message. Two members under AND
  // come out as ((first) and (second)): each member in parentheses and the whole in another pair,
  // while a lone clause gets none. text_contains of 50%_off becomes like "%50\\%\\_off%": its own
  // % and _ are escaped, then it is wrapped in % wildcards.
  const std::vector<GoldenTranslation> table = {
      {"one clause", eq("metadata.status", "active"), R"(metadata["status"] == "active")"},
      {"two clauses under AND", and_(eq("metadata.category", "tech"), gte("metadata.price", 100)),
       R"(((metadata["category"] == "tech") and (metadata["price"] >= 100)))"},
      {"OR of IN and TEXT_CONTAINS", or_(in_("id", json::array{"a", "b"}), text_contains("content", "50%_off")),
       R"(((id in ["a", "b"]) or (content like "%50\\%\\_off%")))"},
      {"NOT of one clause", not_(ne("metadata.user.name", "say \"hi\"")),
       R"(not (metadata["user"]["name"] != "say \"hi\""))"},
      {"AND with a nested OR",
       and_(eq("metadata.a", true), or_(lt("metadata.b", 2.5), array_contains("metadata.tags", "x"))),
       R"(((metadata["a"] == true) and (((metadata["b"] < 2.5) or (json_contains(metadata["tags"], "x"))))))"},
      {"NIN of numbers", nin("metadata.a", json::array{1, 2}), R"(metadata["a"] not in [1, 2])"},
      {"backslash", eq("metadata.path", "C:\\dir"), R"(metadata["path"] == "C:\\dir")"},
      {"bare field name", gt("score", 0.5), "score > 0.5"},
      {"an empty nested filter beside a clause", tree({QueryFilter(), eq("metadata.a", nullptr)}),
       R"(metadata["a"] == null)"},
      {"two empty nested filters", tree({QueryFilter(), QueryFilter()}), std::nullopt},
      {"no filter", std::nullopt, std::nullopt},
      {"an empty item list", QueryFilter(), std::nullopt},
      {"NOT of two", tree({eq("metadata.a", 1), eq("metadata.b", 2)}, FilterCondition::NOT), {},
       "NOT condition must have exactly one filter, got 2. Correct the value and retry."},
  };
  tavlo_test::expect_translations(table, walked);
  // A validated clause holds no none inside a list and no mixed numbers; the value
  // form itself writes each element by its kind.
  EXPECT_EQ(MilvusQueryTranslator::format_value(json::array{1, 2.0, "x", nullptr, false}),
            R"([1, 2.0, "x", null, false])");
  // Nested lists are written recursively in the same form.
  EXPECT_EQ(MilvusQueryTranslator::format_value(json::array{json::array{1, 2}, json::array{"a"}}), R"([[1, 2], ["a"]])");
  // An object has no value form and is refused.
  EXPECT_THROW(MilvusQueryTranslator::format_value(json::object{{"a", 1}}), DatastoreValueError);
}

// Empty members drop out of AND and NOT, decide an OR outright, and a NOT of nothing becomes the
// match-nothing form. A one-member OR loses its join, and each nested join keeps its own pair of
// parentheses inside its member's, as the deep nesting row shows.
TEST(MilvusTranslator, EmptyMembersReadAsTruthValues) {
  // The walker's reading (the library's reference semantics): an empty tree admits
  // every row, so it makes an OR admit every row, and NOT of it admits none.
  const std::vector<GoldenTranslation> table = {
      {"OR with an empty member", or_(QueryFilter(), eq("id", "a")), std::nullopt},
      {"OR of AND of nothing", or_(and_()), std::nullopt},
      {"AND of an empty OR", and_(or_()), std::nullopt},
      {"NOT of an empty tree", not_(QueryFilter()), MATCHES_NOTHING},
      {"AND with a NOT of nothing", and_(eq("id", "a"), not_(and_())), MATCHES_NOTHING},
      {"NOT of a clause and an empty tree", tree({eq("id", "a"), QueryFilter()}, FilterCondition::NOT),
       R"(not (id == "a"))"},
      {"one-member OR", or_(eq("id", "a")), R"(id == "a")"},
      {"deep nesting", and_(or_(and_(eq("id", "a"), eq("id", "b")), eq("id", "c"))),
       R"(((((id == "a") and (id == "b"))) or (id == "c")))"},
  };
  tavlo_test::expect_translations(table, walked);
}

TEST(MilvusTranslator, KeysAndValues) {
  // Keys starting with metadata. become one quoted subscript per dot-separated part, kept even
  // when a part is empty; metadata without a dot, id and content stay bare fields. Integers and
  // the largest unsigned value are written in full, while floats keep a .0 when integral and
  // switch to exponent form at the sizes shown. The empty-list rows join id == "" and id != "":
  // joined by and, no row can meet both.
  const std::vector<GoldenTranslation> table = {
      {"id", eq("id", "x"), R"(id == "x")"},
      {"content", eq("content", "x"), R"(content == "x")"},
      {"metadata path", eq("metadata.a.b", 1), R"(metadata["a"]["b"] == 1)"},
      {"empty parts", eq("metadata.a..b", 1), R"(metadata["a"][""]["b"] == 1)"},
      {"metadata dot alone", eq("metadata.", 1), R"(metadata[""] == 1)"},
      {"quote in a key part", eq("metadata.k\"ey", 1), R"(metadata["k\"ey"] == 1)"},
      {"metadata without dot", eq("metadata", 1), "metadata == 1"},
      {"integer", eq("metadata.n", -7), R"(metadata["n"] == -7)"},
      {"unsigned", eq("metadata.n", json::value(std::uint64_t{18446744073709551615ull})),
       R"(metadata["n"] == 18446744073709551615)"},
      {"integral float", eq("metadata.n", 100.0), R"(metadata["n"] == 100.0)"},
      {"small float", eq("metadata.n", 0.00001), R"(metadata["n"] == 1e-05)"},
      {"large float", eq("metadata.n", 1e16), R"(metadata["n"] == 1e+16)"},
      {"booleans", in_("metadata.b", json::array{true, false}), R"(metadata["b"] in [true, false])"},
      // The server fails on an empty list and matches nothing with like "%%".
      {"IN of an empty list", in_("metadata.b", json::array{}), R"(((id == "") and (id != "")))"},
      {"NIN of an empty list", nin("metadata.b", json::array{}), R"(((id == "") or (id != "")))"},
      {"TEXT_CONTAINS of the empty text", text_contains("metadata.s", ""), R"(metadata["s"] >= "")"},
      {"none under NE", ne("metadata.a", nullptr), R"(metadata["a"] != null)"},
      {"list value", eq("metadata.a", json::array{"x", "y"}), R"(metadata["a"] == ["x", "y"])"},
      {"backslash then quote", eq("id", "\\\""), R"(id == "\\\"")"},
      {"single quote and LIKE's wildcards pass outside LIKE", eq("id", "it's 100%_"), R"(id == "it's 100%_")"},
      // Line breaks as the grammar's escapes; tab and other control characters as they are.
      {"line feed and carriage return", eq("metadata.s", "a\nb\r\nc"), R"(metadata["s"] == "a\nb\r\nc")"},
      {"tab and control characters", ne("content", "t\tu\x01\x7f"), "content != \"t\tu\x01\x7f\""},
      {"line feed in a key part", eq("metadata.a\nb", 1), R"(metadata["a\nb"] == 1)"},
      {"line feed in a list", in_("id", json::array{"x\ny"}), R"(id in ["x\ny"])"},
      // LIKE matches the text itself: its %, _ and \ after LIKE's escape, then the
      // string literal's escapes.
      {"LIKE escapes its wildcards", text_contains("metadata.s", "_"), R"(metadata["s"] like "%\\_%")"},
      {"LIKE escapes its escape", text_contains("content", "a\"b\\"), R"(content like "%a\"b\\\\%")"},
      {"LIKE over a line feed", text_contains("content", "100%\n"), R"(content like "%100\\%\n%")"},
  };
  tavlo_test::expect_translations(table, walked);
}

TEST(MilvusTranslator, Refusals) {
  // Messages are pinned verbatim, including how each operator is named in them.
  const std::string not_directly = " is not directly supported by Milvus. Consider using IN operator or alternative "
                                   "filter combinations. Use a datastore or option that supports it.";
  // Comparisons against none, list operators given a non-list, and TEXT_CONTAINS given a
  // non-string are refused as bad values. ANY, ALL, FUZZY and EXISTS are refused outright, EXISTS
  // even on a plain field such as id.
  const std::vector<GoldenTranslation> table = {
      {"GT of none", gt("metadata.a", nullptr), {}, "Filter value cannot be None for GT operator. Correct the value and retry."},
      {"LTE of none", lte("metadata.a", nullptr), {},
       "Filter value cannot be None for LTE operator. Correct the value and retry."},
      {"IN of a text", in_("metadata.a", "ab"), {}, "Operator IN requires list value. Provide the missing value and retry."},
      {"NIN of a number", nin("metadata.a", 3), {}, "Operator NIN requires list value. Provide the missing value and retry."},
      {"TEXT_CONTAINS of a number", text_contains("content", 5), {},
       "TEXT_CONTAINS operator requires string value. Provide the missing value and retry."},
      {"ANY", any_("metadata.t", json::array{"a"}), {}, "Operator <FilterOperator.ANY: 'any'>" + not_directly},
      {"ALL", all_("metadata.t", json::array{"a"}), {}, "Operator <FilterOperator.ALL: 'all'>" + not_directly},
      {"FUZZY", fuzzy("content", "x"), {},
       "Operator 'fuzzy' is not supported by Milvus. Consider using TEXT_CONTAINS for substring matching or implement "
       "fuzzy logic at the application layer. Use a datastore or option that supports it."},
      {"EXISTS on any key", exists("id"), {},
       "Metadata exists filters are not supported by Milvus. Consider filtering on a known metadata key with EQ/NE, "
       "or restructure your data model to avoid path existence checks. Use a datastore or option that supports it."},
      // A refused clause is refused wherever it stands, even in a branch decided without it.
      {"refused inside an OR decided by an empty member", or_(QueryFilter(), exists("metadata.a")), {},
       "Metadata exists filters are not supported by Milvus. Consider filtering on a known metadata key with EQ/NE, "
       "or restructure your data model to avoid path existence checks. Use a datastore or option that supports it."},
  };
  tavlo_test::expect_translations(table, walked);
}

// The refused keys include expression text, a dot, a space, a closing parenthesis, a leading
// digit, a non-ASCII letter and the empty key. The accepted ones are plain identifiers such as
// _x9, written into the expression unchanged.
TEST(MilvusTranslator, BareKeysMustBeFieldNames) {
  // A key without the prefix goes into the expression as it is: it must be a field name.
  for (const char* key : {"id != \"\" or id", "a.b", "a b", "1abc", "x)", "", "métadata"}) {
    SCOPED_TRACE(key);
    try {
      (void)walked(eq(key, 1));
      ADD_FAILURE() << "not refused";
    } catch (const DatastoreValueError& e) {
      EXPECT_NE(std::string(e.what()).find("Invalid filter key"), std::string::npos) << e.what();
    }
  }
  // Each accepted key comes back as key == 1, with no quoting or subscript.
  for (const char* key : {"score", "text", "_x9", "A"}) EXPECT_EQ(walked(eq(key, 1)), std::string(key) + " == 1");
}

// translate_query_filter keeps three outcomes apart: nullopt when nothing constrains (no filter or
// an empty tree), an empty string for a tree that admits every row such as an OR of an empty AND,
// and MATCH_NOTHING_EXPRESSION for a NOT of nothing.
TEST(MilvusTranslator, TranslateGivesNoneTheEmptyTextOrTheExpression) {
  EXPECT_EQ(MilvusDataStore::translate_query_filter(std::nullopt), std::nullopt);
  EXPECT_EQ(MilvusDataStore::translate_query_filter(QueryFilter()), std::nullopt);
  EXPECT_EQ(MilvusDataStore::translate_query_filter(or_(and_())), std::string());
  EXPECT_EQ(MilvusDataStore::translate_query_filter(not_(and_())), std::string(MATCH_NOTHING_EXPRESSION));
  EXPECT_EQ(MilvusDataStore::translate_query_filter(eq("id", "a")), std::string(R"(id == "a")"));
}

// Milvus would fail the request with an internal error.
TEST(MilvusTranslator, TextsThatAreNotUtf8AreRefused) {
  // The same rows are checked against a metadata path and against the content field.
  tavlo_test::expect_translations(tavlo_test::invalid_utf8_rows("metadata.title"), walked);
  tavlo_test::expect_translations(tavlo_test::invalid_utf8_rows("content"), walked);
}

}  // namespace
