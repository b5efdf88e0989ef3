// The filter translation into Redis search query text: the worked examples of the
// translation (with no field types known), the typed forms by field type, escaping
// of hostile keys and values, and the errors.

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/translation_golden.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/redis/query_translator.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::core::filters;
using tavlo_datastore::data_store::redis::FieldDescriptions;
using tavlo_datastore::data_store::redis::RedisQueryTranslator;
using tavlo_test::GoldenTranslation;
using tavlo_test::MATCHES_NOTHING;

// `complete`: the fields are every field of the index, as a capability knows them.
tavlo_test::TranslateToText translate_with(FieldDescriptions fields, bool complete = false) {
  // The returned function captures the descriptions and the flag by value. Each row therefore
  // translates against the same fields, however many rows are run.
  return [fields, complete](const std::optional<FilterInput>& f) -> std::optional<std::string> {
    // A fresh translator is built for every row, so no state from one translation can reach the
    // next. The getter hands back a copy of the captured descriptions each time it is asked.
    RedisQueryTranslator translator([fields] { return fields; }, complete);
    // An absent filter is walked as an empty optional QueryFilter. The "none" row expects no query
    // text for it.
    if (!f) return tavlo_test::golden_text(translator.walk(std::optional<QueryFilter>()));
    // A present filter goes through golden_text the same way as the absent one, so both kinds of
    // rows are compared alike.
    return tavlo_test::golden_text(translator.walk(*f));
  };
}

// With no field types known, each field takes the untyped forms. Numbers become closed ranges, as
// in 18 giving "[18 18]". Booleans become 1 or 0. Texts are escaped where they stand. In a range,
// "(" marks an exclusive bound, so GT 18 gives "[(18 +inf]". Keys turn their dots into
// underscores, so "metadata.a.b" becomes "@metadata_a_b".
TEST(RedisQueryTranslator, WorkedExamplesWithoutFieldTypes) {
  // Each row holds a name, the input, the expected text and, where the third member is {}, the
  // expected refusal message. An expected std::nullopt means the filter constrains nothing.
  // MATCHES_NOTHING means no document can match, as for IN of an empty list, which an OR then
  // drops beside a real clause.
  const std::vector<GoldenTranslation> table = {
      {"EQ number", eq("metadata.age", 18), "@metadata_age:[18 18]"},
      {"EQ boolean", eq("metadata.active", true), "@metadata_active:1"},
      // The value stays inside its field (the text form without parentheses would
      // negate "in" only and match "progress" anywhere).
      {"NE text with a space", ne("metadata.status", "in progress"), "-@metadata_status:(in progress)"},
      {"EQ escaped", eq("metadata.url", "a.b/c"), "@metadata_url:a\\.b\\/c"},
      {"GT", gt("metadata.age", 18), "@metadata_age:[(18 +inf]"},
      {"LTE float", lte("metadata.score", 0.5), "@metadata_score:[-inf 0.5]"},
      {"IN", in_("metadata.tag", json::array{"x", "y-z"}), "@metadata_tag:(x|y\\-z)"},
      {"ALL", all_("metadata.tag", json::array{"x", "y"}), "@metadata_tag:{x} @metadata_tag:{y}"},
      {"TEXT_CONTAINS on content", text_contains("content", "foo"), "@content:*foo*"},
      {"AND with a nested OR", and_(eq("a", 1), or_(eq("b", "x"), eq("c", "y"))), "@a:[1 1] (@b:x | @c:y)"},
      {"none", std::nullopt, std::nullopt},
      {"empty tree", QueryFilter(), std::nullopt},
      // The walker's reading: an empty member is TRUE (dropped by AND).
      {"only an empty nested tree", and_(and_()), std::nullopt},
      {"AND of two", and_(eq("a", 1), eq("b", 2)), "@a:[1 1] @b:[2 2]"},
      {"OR of two", or_(eq("a", 1), eq("b", 2)), "@a:[1 1] | @b:[2 2]"},
      {"NOT of one", not_(eq("a", 1)), "-(@a:[1 1])"},
      {"NOT of a group", not_(and_(eq("a", 1), eq("b", 2))), "-((@a:[1 1] @b:[2 2]))"},
      {"NOT of nothing", not_(and_()), MATCHES_NOTHING},
      {"NOT of two", QueryFilter(std::vector<FilterInput>{eq("a", 1), eq("b", 2)}, FilterCondition::NOT), {},
       "NOT condition must have exactly one filter, got 2. Correct the value and retry."},
      {"boolean false", eq("k", false), "@k:0"},
      {"IN with a boolean", in_("k", json::array{true}), "@k:(True)"},
      {"ARRAY_CONTAINS false", array_contains("k", false), "@k:{False}"},
      {"EQ 3.0", eq("k", 3.0), "@k:[3.0 3.0]"},
      {"EQ -5", eq("k", -5), "@k:[-5 -5]"},
      {"IN [-5]", in_("k", json::array{-5}), "@k:(\\-5)"},
      {"IN [1.5]", in_("k", json::array{1.5}), "@k:(1\\.5)"},
      {"ARRAY_CONTAINS with a space", array_contains("k", "a b"), "@k:{a b}"},
      {"nested keys", eq("metadata.a.b", 1), "@metadata_a_b:[1 1]"},
      // Lists that constrain nothing or everything fold into the tree.
      {"IN of nothing", in_("k", json::array{}), MATCHES_NOTHING},
      {"NIN of nothing", nin("k", json::array{}), std::nullopt},
      {"ALL of nothing beside a clause", and_(all_("k", json::array{}), eq("a", 1)), "@a:[1 1]"},
      {"TEXT_CONTAINS of the empty text", text_contains("k", ""), std::nullopt},
      {"OR with a member that matches nothing", or_(in_("k", json::array{}), eq("a", 1)), "@a:[1 1]"},
  };
  // Empty descriptions, with `complete` left false, so a field the translator does not know is
  // translated in the untyped form rather than refused.
  tavlo_test::expect_translations(table, translate_with({}));
}

// Known types pick the form of each clause. A TAG number matches both its integer and float
// spellings: 3 gives "{3 | 3\\.0}", and IN [1.5, 2] gives "1\\.5 | 2\\.0 | 2". The type names are
// given in mixed case ("tag", "NUMERIC") and both are read alike.
TEST(RedisQueryTranslator, TypedForms) {
  // Only four fields are described. Yet "id" is read as TAG and "content" as TEXT, and
  // "metadata.v" with the type "vector" falls back to the untyped form.
  const FieldDescriptions fields = {
      {"metadata.tag", "tag"}, {"metadata.n", "NUMERIC"}, {"metadata.s", "text"}, {"metadata.v", "vector"}};
  // In these rows NUMERIC IN drops repeated values, so [1, 2, 1] yields two ranges. A bare key "n"
  // takes the type of "metadata.n" but keeps its own query name "@n". A text value on a NUMERIC
  // field matches nothing under EQ and everything under NE.
  const std::vector<GoldenTranslation> table = {
      {"TAG text", eq("metadata.tag", "in progress"), "@metadata_tag:{in\\ progress}"},
      {"TAG boolean", eq("metadata.tag", true), "@metadata_tag:{1 | True}"},
      {"TAG number", eq("metadata.tag", 3), "@metadata_tag:{3 | 3\\.0}"},
      {"TAG NE", ne("metadata.tag", "x"), "-@metadata_tag:{x}"},
      {"TAG IN", in_("metadata.tag", json::array{"a", "b c"}), "@metadata_tag:{a | b\\ c}"},
      {"TAG IN numbers", in_("metadata.tag", json::array{1.5, 2}), "@metadata_tag:{1\\.5 | 2\\.0 | 2}"},
      {"TAG NIN", nin("metadata.tag", json::array{"a"}), "-@metadata_tag:{a}"},
      {"TAG IN of the empty text only", in_("metadata.tag", json::array{""}), MATCHES_NOTHING},
      {"TAG ALL", all_("metadata.tag", json::array{"a", "b"}), "@metadata_tag:{a} @metadata_tag:{b}"},
      {"TAG ALL inside OR", or_(all_("metadata.tag", json::array{"a", "b"}), eq("metadata.n", 1)),
       "(@metadata_tag:{a} @metadata_tag:{b}) | @metadata_n:[1 1]"},
      {"TAG ARRAY_CONTAINS", array_contains("metadata.tag", "x y"), "@metadata_tag:{x\\ y}"},
      // A wildcard over tags can stall the server: refused.
      {"TAG TEXT_CONTAINS", text_contains("metadata.tag", "ab"), {},
       "Operator text_contains can only be used with TEXT fields, but field 'metadata.tag' is of type TAG. Use EQ, NE, "
       "IN or NIN for TAG fields instead."},
      {"TAG value that looks like a wildcard", eq("metadata.tag", "w'*x*'"), "@metadata_tag:{w\\'\\*x\\*\\'}"},
      {"TAG range refused", gt("metadata.tag", 1), {},
       "Operator > can only be used with NUMERIC fields, but field 'metadata.tag' is of type TAG. Use EQ or NE for "
       "TAG fields instead."},
      {"NUMERIC EQ", eq("metadata.n", 2.5), "@metadata_n:[2.5 2.5]"},
      {"NUMERIC EQ boolean", eq("metadata.n", true), "@metadata_n:[1 1]"},
      {"NUMERIC EQ text matches nothing", eq("metadata.n", "5"), MATCHES_NOTHING},
      {"NUMERIC NE text matches everything", ne("metadata.n", "5"), std::nullopt},
      {"NUMERIC IN is a union of ranges", in_("metadata.n", json::array{1, 2, 1}),
       "@metadata_n:[1 1] | @metadata_n:[2 2]"},
      {"NUMERIC NIN", nin("metadata.n", json::array{1, 2}), "-(@metadata_n:[1 1] | @metadata_n:[2 2])"},
      {"NUMERIC IN beside a clause", and_(in_("metadata.n", json::array{1, 2}), eq("metadata.tag", "a")),
       "(@metadata_n:[1 1] | @metadata_n:[2 2]) @metadata_tag:{a}"},
      {"bare key finds metadata.n", gte("n", 3), "@n:[3 +inf]"},
      {"NUMERIC TEXT_CONTAINS", text_contains("metadata.n", "1"), MATCHES_NOTHING},
      {"TEXT word", eq("metadata.s", "Hello"), "@metadata_s:Hello"},
      // Stop words are not indexed: they leave the phrase, and a value of stop words
      // only matches nothing (the search module would drop the clause instead).
      {"TEXT phrase", eq("metadata.s", "work in progress"), "@metadata_s:\"work progress\""},
      {"TEXT stop words only", eq("metadata.s", "The a"), MATCHES_NOTHING},
      {"TEXT NE stop word", ne("metadata.s", "a"), std::nullopt},
      {"TEXT punctuation splits words", eq("metadata.s", "x.b/c \"d\""), "@metadata_s:\"x b c d\""},
      {"TEXT without words", eq("metadata.s", "--"), MATCHES_NOTHING},
      {"TEXT NE phrase", ne("metadata.s", "big progress"), "-@metadata_s:\"big progress\""},
      {"TEXT IN", in_("metadata.s", json::array{"x", "b c", "the"}), "@metadata_s:(x|\"b c\")"},
      {"TEXT boolean", eq("metadata.s", false), "@metadata_s:(0|False)"},
      {"TEXT_CONTAINS one word", text_contains("metadata.s", "lph"), "@metadata_s:*lph*"},
      {"TEXT_CONTAINS words", text_contains("metadata.s", "sun flower"), "@metadata_s:\"sun flower\""},
      {"TEXT range refused", lt("metadata.s", 1), {},
       "Operator < can only be used with NUMERIC fields, but field 'metadata.s' is of type TEXT. Use EQ or NE for "
       "TEXT fields instead."},
      {"content is TEXT", eq("content", "x b"), "@content:\"x b\""},
      {"id is TAG", eq("id", "c-1"), "@id:{c\\-1}"},
      {"id range refused", gt("id", 1), {},
       "Operator > can only be used with NUMERIC fields, but field 'id' is of type TAG. Use EQ or NE for TAG fields "
       "instead."},
      {"another type keeps the plain form", eq("metadata.v", "x y"), "@metadata_v:(x y)"},
  };
  // `complete` is false here, so fields outside the list, such as the bare "n", are still
  // translated.
  tavlo_test::expect_translations(table, translate_with(fields));
}

TEST(RedisQueryTranslator, HostileKeysAndValuesStayInTheirField) {
  // "metadata.u", used below, is not listed, so its values take the untyped escaping.
  const FieldDescriptions fields = {{"metadata.t", "tag"}, {"metadata.s", "text"}};
  // In the TAG rows, the braces, spaces, pipes and "=>" of a value are each escaped inside the tag
  // braces. In the TEXT row, the value "x\") | (@content:*" keeps only its words "x" and
  // "content".
  const std::vector<GoldenTranslation> table = {
      {"key rewriting the query", eq("metadata.x @content:y", "v"), "@metadata_x\\ \\@content\\:y:v"},
      {"key with braces and $", eq("metadata.a}{$b", 1), "@metadata_a\\}\\{\\$b:[1 1]"},
      {"TAG value closing its braces", eq("metadata.t", "a} | @content:{x"),
       "@metadata_t:{a\\}\\ \\|\\ \\@content\\:\\{x}"},
      {"TAG value with =>", eq("metadata.t", "x=>[KNN 1 @vector $v]"),
       "@metadata_t:{x\\=\\>\\[KNN\\ 1\\ \\@vector\\ \\$v\\]}"},
      {"TEXT value with quotes and parentheses", eq("metadata.s", "x\") | (@content:*"), "@metadata_s:\"x content\""},
      {"unknown field, every special character", eq("metadata.u", "@.,;<>{}[]\":\\-+=~*/%|()&!$"),
       "@metadata_u:\\@\\.\\,\\;\\<\\>\\{\\}\\[\\]\\\"\\:\\\\\\-\\+\\=\\~\\*\\/\\%\\|\\(\\)\\&\\!\\$"},
      {"unknown field, a wildcard pattern", eq("metadata.u", "w'*'"), "@metadata_u:w\\'\\*\\'"},
  };
  // As in the other tests, `complete` is false.
  tavlo_test::expect_translations(table, translate_with(fields));
}

// Each character special anywhere in the query syntax (checked on the server one by
// one) is escaped where it stands: tags and terms escape every ASCII punctuation
// character, "_" included (alone it is a syntax error); phrases keep their words as
// they are (a backslash inside quotes is literal).
TEST(RedisQueryTranslator, EscapingByFieldType) {
  // Lower-case type names. "metadata.u" stays untyped in the rows that use it.
  const FieldDescriptions fields = {{"metadata.t", "tag"}, {"metadata.s", "text"}, {"metadata.n", "numeric"}};
  // This message is shared by three rows. The unknown-field row further down expects the same
  // wording without "TEXT".
  const std::string one_character =
      "Operator text_contains on the TEXT field 'metadata.s' needs a word of at least two characters: the search "
      "index does not match one character inside words. Correct the value and retry.";
  // NaN is unequal to every number, including itself. So EQ and GT with it match nothing, NE
  // matches everything (no query), and IN drops it: IN [NaN, 2] keeps only "[2.0 2.0]".
  const double nan = std::nan("");
  // A TAG value is trimmed and split at commas. " a , b " becomes two tag clauses joined by AND,
  // while ",," or white space alone matches nothing. A control character is refused, and the
  // message shows it as \x01. Length checks for text_contains count UTF-8 characters, not bytes.
  const std::vector<GoldenTranslation> table = {
      {"TAG with # and a space", eq("metadata.t", "x-y #35"), "@metadata_t:{x\\-y\\ \\#35}"},
      {"TAG lone _", eq("metadata.t", "_"), "@metadata_t:{\\_}"},
      {"TAG IN with _", in_("metadata.t", json::array{"a b c", "_"}), "@metadata_t:{a\\ b\\ c | \\_}"},
      {"TAG NE with _", ne("metadata.t", "_"), "-@metadata_t:{\\_}"},
      {"TAG ? ^ ` and _ inside", eq("metadata.t", "a?^`_b"), "@metadata_t:{a\\?\\^\\`\\_b}"},
      {"TAG tab and newline inside", eq("metadata.t", "a\tb\nc"), "@metadata_t:{a\\\tb\\\nc}"},
      {"TAG non-ASCII stays", eq("metadata.t", "über ẞ"), "@metadata_t:{über\\ ẞ}"},
      // The index trims its tags and holds no empty one.
      {"TAG edge white space trimmed", eq("metadata.t", " a\t"), "@metadata_t:{a}"},
      {"TAG only white space", eq("metadata.t", " \t "), MATCHES_NOTHING},
      {"TAG only commas", eq("metadata.t", ",,"), MATCHES_NOTHING},
      {"TAG NE of only commas", ne("metadata.t", " , "), std::nullopt},
      {"TAG parts trimmed", eq("metadata.t", " a , b "), "@metadata_t:{a} @metadata_t:{b}"},
      {"TAG control character", eq("metadata.t", "a\x01" "b"), {},
       "Filter value 'a\\x01b' holds a control character, which a Redis search query cannot carry. Correct the value "
       "and retry."},
      {"TEXT lone _", eq("metadata.s", "_"), "@metadata_s:\\_"},
      {"TEXT IN with _", in_("metadata.s", json::array{"a b c", "_"}), "@metadata_s:(\"b c\"|\\_)"},
      {"TEXT phrase keeps _", eq("metadata.s", "a_b #35"), "@metadata_s:\"a_b 35\""},
      {"TEXT escaped punctuation leaves the phrase", eq("metadata.s", "x\\-y zz"), "@metadata_s:(x\\-y zz)"},
      {"TEXT_CONTAINS with _", text_contains("metadata.s", "_x"), "@metadata_s:*\\_x*"},
      {"TEXT_CONTAINS of one character", text_contains("metadata.s", "x"), {},
       "Operator text_contains on the TEXT field 'metadata.s' needs a word of at least two characters: the search "
       "index does not match one character inside words. Correct the value and retry."},
      {"TEXT_CONTAINS without a word", text_contains("metadata.s", "#-"), {},
       "Operator text_contains on the TEXT field 'metadata.s' needs a word: the search index keeps no punctuation or "
       "white space. Correct the value and retry."},
      // Characters, not bytes: one character of any size is refused, and a word holding
      // one beyond U+FFFF (the index never matches inside it).
      {"TEXT_CONTAINS of one two-byte character", text_contains("metadata.s", "\xC3\xA9"), {}, one_character},
      {"TEXT_CONTAINS of one four-byte character", text_contains("metadata.s", "\xF0\xA0\x80\x80"), {},
       one_character},
      {"TEXT_CONTAINS of one character among punctuation", text_contains("metadata.s", "(\xE4\xB8\xAD?"), {},
       one_character},
      {"TEXT_CONTAINS of two two-byte characters", text_contains("metadata.s", "\xC3\xA9\xC3\xA9"),
       "@metadata_s:*\xC3\xA9\xC3\xA9*"},
      {"TEXT_CONTAINS beyond U+FFFF", text_contains("metadata.s", "a\xF0\x9F\x98\x80"), {},
       "Operator text_contains on the TEXT field 'metadata.s' needs a word without characters beyond U+FFFF: the "
       "search index matches a word holding one only whole, never inside it. Correct the value and retry."},
      {"unknown field TEXT_CONTAINS", text_contains("metadata.u", "a b"), "@metadata_u:*a\\ b*"},
      {"unknown field TEXT_CONTAINS of one character", text_contains("metadata.u", "\xF0\x90\x80\x80"), {},
       "Operator text_contains on the field 'metadata.u' needs a word of at least two characters: the search index "
       "does not match one character inside words. Correct the value and retry."},
      {"NUMERIC NaN equals nothing", eq("metadata.n", nan), MATCHES_NOTHING},
      {"NUMERIC NaN orders nothing", gt("metadata.n", nan), MATCHES_NOTHING},
      {"NUMERIC NE NaN", ne("metadata.n", nan), std::nullopt},
      {"NUMERIC IN skips NaN", in_("metadata.n", json::array{nan, 2}), "@metadata_n:[2.0 2.0]"},
      {"unknown field lone _", eq("metadata.u", "_"), "@metadata_u:\\_"},
      {"unknown field #", eq("metadata.u", "#x y"), "@metadata_u:(\\#x y)"},
      {"unknown field white space only", eq("metadata.u", "  "), MATCHES_NOTHING},
      {"unknown field NaN", eq("metadata.u", nan), MATCHES_NOTHING},
      {"key with # ? ^ `", eq("metadata.a#?^`", 1), "@metadata_a\\#\\?\\^\\`:[1 1]"},
  };
  // Types come from `fields`, and `complete` is false, so "metadata.u" is translated rather than
  // refused.
  tavlo_test::expect_translations(table, translate_with(fields));
}

// With the index's complete field list, a clause on a field the index does not hold
// is refused: the server would answer nothing (and its negation everything).
TEST(RedisQueryTranslator, FieldsOutsideTheIndexAreRefused) {
  // The listed fields are the whole index, including a nested key that maps to "metadata_a_b".
  const FieldDescriptions fields = {{"metadata.t", "tag"}, {"metadata.a.b", "numeric"}};
  // The tail names "id" and "content" first, then the described fields in the order they were
  // given.
  const std::string refusal_tail =
      " is not a field of the Redis search index, whose fields are: id, content, metadata.t, metadata.a.b. Filter on "
      "one of them, or declare the field (filterable_fields) when the index is created, then retry.";
  // Fields outside the list are refused whatever the operator, and the NIN and range rows show the
  // check is not limited to EQ. A refusal inside an OR refuses the whole filter.
  const std::vector<GoldenTranslation> table = {
      {"an indexed field", eq("metadata.t", "x"), "@metadata_t:{x}"},
      {"a nested one", eq("metadata.a.b", 1), "@metadata_a_b:[1 1]"},
      {"id and content are always there", and_(eq("id", "c"), eq("content", "word")), "@id:{c} @content:word"},
      {"EQ elsewhere", eq("metadata.other", "x"), {}, "Filter field 'metadata.other'" + refusal_tail},
      {"NE elsewhere", ne("metadata.other", "x"), {}, "Filter field 'metadata.other'" + refusal_tail},
      {"NIN elsewhere", nin("metadata.other", json::array{"x"}), {}, "Filter field 'metadata.other'" + refusal_tail},
      {"a range elsewhere", gt("metadata.other", 1), {}, "Filter field 'metadata.other'" + refusal_tail},
      {"inside an OR", or_(eq("metadata.t", "x"), eq("metadata.other", "y")), {},
       "Filter field 'metadata.other'" + refusal_tail},
      // The bare key would query the index field "t", which is not "metadata_t".
      {"a bare key", eq("t", "x"), {}, "Filter field 't'" + refusal_tail},
  };
  // Passing true marks the list as complete, which turns on the refusal of unlisted fields.
  tavlo_test::expect_translations(table, translate_with(fields, true));
}

// The value is checked before the field type. The value is not checked against an absent type
// either: GT true on the unknown "metadata.x" is refused for its boolean, and GTE of a text is
// refused for not being a number.
TEST(RedisQueryTranslator, RefusalsOfTheTranslation) {
  // Only "metadata.n" is typed. Most rows use unknown keys, so their refusals come from the
  // operator or the value alone.
  const FieldDescriptions fields = {{"metadata.n", "numeric"}};
  // A value of nullptr stands for None, whatever the operator, fuzzy included. The last row shows
  // that an empty AND, which admits everything, does not keep a refused sibling clause from
  // refusing the OR.
  const std::vector<GoldenTranslation> table = {
      {"EXISTS", exists("metadata.a"), {},
       "Operator 'exists' is not supported by Redis because RediSearch FT.SEARCH query syntax has no "
       "backend-agnostic field-existence predicate for indexed hash fields. Use a datastore or option that supports "
       "it."},
      {"FUZZY", fuzzy("content", "x"), {},
       "Operator 'fuzzy' is not supported by Redis. Consider using TEXT_CONTAINS for substring matching or implement "
       "fuzzy logic at the application layer. Use a datastore or option that supports it."},
      {"FUZZY with none", FilterClause("content", nullptr, FilterOperator::FUZZY), {},
       "Filter value cannot be None for operator fuzzy. Correct the value and retry."},
      {"EQ with none", FilterClause("a", nullptr, FilterOperator::EQ), {},
       "Filter value cannot be None for operator ==. Correct the value and retry."},
      {"GT boolean before the type", gt("metadata.x", true), {},
       "Operator > cannot be used with boolean values. Use EQ or NE instead."},
      {"GTE text on an unknown field", gte("metadata.x", "a"), {},
       "Operator >= requires numeric value. Provide the missing value and retry."},
      {"IN of a text", in_("k", "a"), {}, "Operator IN requires list value. Provide the missing value and retry."},
      {"NIN of a number", nin("k", 1), {}, "Operator NIN requires list value. Provide the missing value and retry."},
      {"ANY of a text", any_("k", "a"), {}, "Operator ANY requires list value. Provide the missing value and retry."},
      {"ALL of a text", all_("k", "a"), {}, "Operator ALL requires list value. Provide the missing value and retry."},
      {"TEXT_CONTAINS of a number", text_contains("k", 1), {},
       "TEXT_CONTAINS operator requires string value. Provide the missing value and retry."},
      // A clause refused anywhere in the tree refuses the tree.
      {"refusal inside an OR that admits everything", or_(and_(), exists("a")), {},
       "Operator 'exists' is not supported by Redis because RediSearch FT.SEARCH query syntax has no "
       "backend-agnostic field-existence predicate for indexed hash fields. Use a datastore or option that supports "
       "it."},
  };
  // `complete` is false, so the refusals here come from operators and values, not from unknown
  // fields.
  tavlo_test::expect_translations(table, translate_with(fields));
}

// The field getter is called at translation time, not cached at construction, so a change to the
// fields between two calls changes the output.
TEST(RedisQueryTranslator, FieldGetterIsAskedAtEveryTranslation) {
  // Counts the getter's calls across the translations below.
  int calls = 0;
  // Captured by reference in the getter, so the assignment further down is seen by the next
  // translation.
  FieldDescriptions fields;
  RedisQueryTranslator translator([&] {
    ++calls;
    return fields;
  });
  // With no types, the text "x" takes the untyped form, even on a key later declared numeric.
  EXPECT_EQ(translator.translate(and_(eq("metadata.n", "x"))), std::optional<std::string>("@metadata_n:x"));
  // The field becomes NUMERIC for the next translate call only. The translator itself is
  // unchanged.
  fields = {{"metadata.n", "numeric"}};
  // The same key now yields a numeric range, so the fields were asked for again.
  EXPECT_EQ(translator.translate(and_(eq("metadata.n", 2))), std::optional<std::string>("@metadata_n:[2 2]"));
  // At least two calls, one per translation above. More calls per translation are allowed.
  EXPECT_GE(calls, 2);
  // With no filter, translate returns no query text.
  EXPECT_EQ(translator.translate(std::nullopt), std::nullopt);
  // A filter that matches nothing comes back as this literal query: a tag clause on the field
  // "__tavlo_no_field__".
  EXPECT_EQ(translator.translate(and_(in_("metadata.n", json::array{}))),
            std::optional<std::string>("@__tavlo_no_field__:{none}"));
}

// A fuzzy query: one term per word the index holds, all required.
TEST(RedisQueryTranslator, FuzzyTermsAreOnePerWord) {
  using tavlo_datastore::data_store::redis::fuzzy_terms;
  // One case of fuzzy_terms: the input text, the distance and the expected terms, or std::nullopt
  // when no word remains.
  struct Row {
    const char* text;
    // The number of "%" placed on each side of a word. In the rows, 0 and -1 both leave words
    // bare.
    std::int64_t distance;
    // A single word stands alone, and several words are parenthesized so that all of them are
    // required.
    std::optional<std::string> terms;
  };
  // Distance 2 wraps each word in two "%" on each side, and distance 3 in three. Stop words such
  // as "is", "the" and "of" are dropped beside other words but kept when they are all there is, as
  // in "it is". A word holding a character beyond U+FFFF is left bare. Punctuation alone or an
  // empty text gives no terms.
  const std::vector<Row> rows = {
      {"alpha", 2, "%%alpha%%"},
      {"What is the capital of France?", 2, "(%%What%% %%capital%% %%France%%)"},
      {"What is the capital of France?", 0, "(What capital France)"},
      {"alpha", -1, "alpha"},
      {"a-b", 1, "%b%"},  // split as the index splits it; "a" is a stop word
      {"a_b x\\-y", 3, "(%%%a\\_b%%% %%%x\\-y%%%)"},
      {"tab\there", 1, "(%tab% %here%)"},
      {"the", 1, "%the%"},  // stop words only: kept
      {"it is", 2, "(%%it%% %%is%%)"},
      {"q\xF0\x9F\x98\x80z word", 2, "(q\xF0\x9F\x98\x80z %%word%%)"},  // matched whole
      {"?! ", 2, std::nullopt},
      {"", 2, std::nullopt},
  };
  // Every row is checked, even after an earlier one fails.
  for (const Row& row : rows) {
    // On failure the message names the text and the distance, since several rows share a text.
    EXPECT_EQ(fuzzy_terms(row.text, row.distance), row.terms) << row.text << " within " << row.distance;
  }
}

// The invalid-UTF-8 rows come from the shared support for the key "metadata.title". That key is
// not described here, so these rows use the untyped path.
TEST(RedisQueryTranslator, TextsThatAreNotUtf8AreRefused) {
  // Empty descriptions and `complete` false, so the refusals come from the bytes of the values
  // alone.
  tavlo_test::expect_translations(tavlo_test::invalid_utf8_rows("metadata.title"), translate_with(FieldDescriptions{}));
}

}  // namespace
