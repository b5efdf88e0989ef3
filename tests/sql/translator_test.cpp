// The SQL translator: golden texts per dialect, key and path checks, options.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/translation_golden.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/data_store/sql/query_translator.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::core::filters;
using namespace tavlo_datastore::data_store::sql;
using tavlo_datastore::net::sql::render_inline;
using tavlo_datastore::net::sql::to_expr;

// Each test gets a fresh three-column table description. Only the metadata column's declared type
// varies, which lets tests contrast PostgreSQL json with jsonb.
std::shared_ptr<const TableDesc> chunk_table(Dialect dialect, std::string name = "chunks",
                                             std::string metadata_type = "json") {
  TableDesc t;
  t.name = std::move(name);
  t.dialect = dialect;
  t.columns = {{"id", "varchar", false, false},
               {"content", "text", false, true},
               {"metadata", std::move(metadata_type), true, true}};
  t.primary_key = {"id"};
  return std::make_shared<const TableDesc>(std::move(t));
}

// The condition (translate) or its WHERE form (translate_where), values inline.
tavlo_test::TranslateToText inline_text(Dialect dialect, std::string metadata_type = "json", bool where = false) {
  // A FilterClause is first turned into a tree, while a QueryFilter is used as it is. Absent input
  // gives an absent tree. A translator that returns no condition maps to nullopt (no WHERE at
  // all); otherwise the condition is rendered with its values inlined as literals. A new
  // translator is built on every call.
  return [dialect, metadata_type, where](const std::optional<FilterInput>& f) -> std::optional<std::string> {
    SQLQueryTranslator translator(chunk_table(dialect, "chunks", metadata_type));
    std::optional<QueryFilter> tree;
    if (f) {
      tree = std::holds_alternative<FilterClause>(*f) ? std::get<FilterClause>(*f).to_query_filter()
                                                      : std::get<QueryFilter>(*f);
    }
    auto condition = where ? translator.translate_where(tree) : translator.translate(tree);
    if (!condition) return std::nullopt;
    return render_inline(*condition, dialect);
  };
}

// Error texts are compared verbatim, so any change to the message wording breaks these
// expectations.
const std::string NOT_TWO = "NOT condition must have exactly one filter, got 2. Correct the value and retry.";
const std::string FUZZY =
    "Operator 'fuzzy' is not supported by SQL datastores. Consider using TEXT_CONTAINS for substring matching or "
    "implement fuzzy logic at the application layer. Use a datastore or option that supports it.";

TEST(SqlTranslator, SqliteGolden) {
  // Each row is a name, an input, the expected text and optionally the expected error message. An
  // empty subtree acts as true, so OR-ing it with a clause leaves no condition, and its negation
  // becomes 1 = 0, which absorbs an AND. On SQLite a path read is guarded by json_valid and
  // json_type, so a non-JSON value or a mismatched type yields NULL and the comparison is not
  // true. The LIKE pattern wraps the value in % and escapes %, _ and backslash. The path-syntax
  // check runs before the column lookup. An unsupported array_contains clause is dropped from an
  // AND, leaving the other clause alone.
  const std::vector<tavlo_test::GoldenTranslation> table = {
      {"none", std::nullopt, std::nullopt},
      {"empty tree", QueryFilter(), std::nullopt},
      // Trees without clauses read as truth values: every row (no condition) or none.
      {"or over an empty tree", or_(and_(), eq("id", "a")), std::nullopt},
      {"and over an empty or", and_(or_()), std::nullopt},
      {"negated empty tree", not_(and_()), "1 = 0"},
      {"clause and a negated empty tree", and_(eq("id", "a"), not_(or_())), "1 = 0"},
      {"id equality", eq("id", "c1"), R"(("chunks"."id" = 'c1'))"},
      {"quote in a value", eq("content", "it's"), R"(("chunks"."content" = 'it''s'))"},
      {"integer on a path",
       eq("metadata.page", 3),
       R"(((CASE WHEN (CASE WHEN json_valid("chunks"."metadata") THEN json_type("chunks"."metadata", '$."page"') END) IN ('integer', 'real') THEN json_extract("chunks"."metadata", '$."page"') END) = 3))"},
      {"contains escapes % _ and \\",
       text_contains("content", "50%_a\\b"),
       R"(("chunks"."content" LIKE '%50\%\_a\\b%' ESCAPE '\'))"},
      {"exists on a path",
       exists("metadata.a[0]"),
       R"((COALESCE((CASE WHEN json_valid("chunks"."metadata") THEN json_type("chunks"."metadata", '$."a"[0]') END) <> 'null', 0) = 1))"},
      {"in on a plain column", in_("id", json::array{"a", "b"}), R"(("chunks"."id" IN ('a', 'b')))"},
      {"empty in", in_("id", json::array{}), "1 = 0"},
      {"in of null on a text column", in_("id", nullptr), "1 = 0"},
      {"nin of null on a text column", nin("id", nullptr), "1 = 1"},
      {"empty nin", nin("id", json::array{}), "1 = 1"},
      {"not over two", QueryFilter({eq("id", "a"), eq("id", "b")}, FilterCondition::NOT), std::nullopt, NOT_TWO},
      {"fuzzy", fuzzy("content", "x"), std::nullopt, FUZZY},
      {"fuzzy on a missing column", fuzzy("nope", "x"), std::nullopt,
       "Column 'nope' does not exist in table 'chunks'. Check the name or id and retry."},
      {"path checked before column", eq("nope.a-b", 1), std::nullopt,
       "Invalid JSON path 'a-b'. JSON paths must contain only alphanumeric characters, underscores, dots, and square "
       "brackets. Correct the value and retry."},
      {"path on a text column", eq("content.x", 1), std::nullopt,
       "Column 'content' is not JSON-capable for nested path filtering. Correct the value and retry."},
      {"array_contains gives no condition", array_contains("metadata.tags", "a"), std::nullopt},
      {"and keeps the supported clause", and_(eq("id", "a"), array_contains("metadata.tags", "a")),
       R"(("chunks"."id" = 'a'))"},
  };
  tavlo_test::expect_translations(table, inline_text(Dialect::SQLITE));
}

// On PostgreSQL a json column is cast to jsonb, and every dot segment is a text key: "a.0" reads
// key '0', not an element. A backslash switches to an E'' literal with the backslash doubled. On
// MySQL the backslash is doubled and the quote doubled too, and the LIKE escape character is
// written '\\'.
TEST(SqlTranslator, PostgresAndMysqlGolden) {
  tavlo_test::expect_translations(
      {
          {"text on a path", eq("metadata.a.b", "x"),
           R"(((CASE WHEN jsonb_typeof((CAST("chunks"."metadata" AS jsonb) -> 'a' -> 'b')) = 'string' THEN ((CAST("chunks"."metadata" AS jsonb) -> 'a' -> 'b') #>> '{}') END) = 'x'))"},
          {"index and key differ", eq("metadata.a.0", true),
           R"(((CASE WHEN jsonb_typeof((CAST("chunks"."metadata" AS jsonb) -> 'a' -> '0')) = 'boolean' THEN CAST((CAST("chunks"."metadata" AS jsonb) -> 'a' -> '0') AS boolean) END) = TRUE))"},
          {"backslash literal", eq("id", "a\\b"), R"(("chunks"."id" = E'a\\b'))"},
          {"contains", text_contains("id", "x"), R"(("chunks"."id" LIKE '%x%' ESCAPE E'\\'))"},
      },
      inline_text(Dialect::POSTGRESQL));
  tavlo_test::expect_translations(
      {
          {"float on a path", gt("metadata.score", 0.5),
           R"(((CASE WHEN JSON_TYPE(JSON_EXTRACT(`chunks`.`metadata`, '$."score"')) IN ('INTEGER', 'DOUBLE', 'DECIMAL') THEN CAST(JSON_UNQUOTE(JSON_EXTRACT(`chunks`.`metadata`, '$."score"')) AS DOUBLE) END) > 0.5))"},
          {"backslash and quote", eq("id", "a\\'b"), R"((`chunks`.`id` = 'a\\''b'))"},
          {"contains", text_contains("id", "x"), R"((`chunks`.`id` LIKE '%x%' ESCAPE '\\'))"},
      },
      inline_text(Dialect::MYSQL));
}

// On PostgreSQL a jsonb column is read as it is, a json one converted; in a WHERE
// clause an equality outside every NOT on object keys is containment of the document
// (an index [n] reads an array element: not that). Elsewhere the WHERE form is the
// condition itself.
TEST(SqlTranslator, PostgresJsonbAndWhereForms) {
  // With a jsonb column no cast is applied. Numbers are compared as numeric, and the literal is
  // cast to numeric as well.
  tavlo_test::expect_translations(
      {
          {"a jsonb column is not converted", gt("metadata.a", 0.5),
           R"(((CASE WHEN jsonb_typeof(("chunks"."metadata" -> 'a')) = 'number' THEN CAST(("chunks"."metadata" -> 'a') AS numeric) END) > CAST('0.5' AS numeric)))"},
      },
      inline_text(Dialect::POSTGRESQL, "jsonb"));
  // In the WHERE form, key equality becomes containment of a nested document built from the path:
  // "a.0" = "x" gives {"a": {"0": "x"}}. An IN list becomes @> ANY over one document per member.
  // An [n] index, or an equality under a NOT, falls back to the typed CASE read.
  tavlo_test::expect_translations(
      {
          {"containment", eq("metadata.a.0", "x"), R"(("chunks"."metadata" @> CAST('{"a": {"0": "x"}}' AS jsonb)))"},
          {"in", in_("metadata.a", json::array{true, false}),
           R"(("chunks"."metadata" @> ANY (ARRAY[CAST('{"a": true}' AS jsonb), CAST('{"a": false}' AS jsonb)])))"},
          {"an array index", eq("metadata.a[0]", "x"),
           R"(((CASE WHEN jsonb_typeof(("chunks"."metadata" -> 'a' -> 0)) = 'string' THEN (("chunks"."metadata" -> 'a' -> 0) #>> '{}') END) = 'x'))"},
          {"under not", not_(eq("metadata.a", "x")),
           R"((NOT ((CASE WHEN jsonb_typeof(("chunks"."metadata" -> 'a')) = 'string' THEN (("chunks"."metadata" -> 'a') #>> '{}') END) = 'x')))"},
      },
      inline_text(Dialect::POSTGRESQL, "jsonb", true));
  // A json column must be cast to jsonb before @> can be applied.
  tavlo_test::expect_translations(
      {{"a json column is converted", eq("metadata.a", 1),
        R"((CAST("chunks"."metadata" AS jsonb) @> CAST('{"a": 1}' AS jsonb)))"}},
      inline_text(Dialect::POSTGRESQL, "json", true));
  // On SQLite and MySQL the WHERE form must render exactly the same text as the plain condition.
  for (const Dialect dialect : {Dialect::SQLITE, Dialect::MYSQL}) {
    SQLQueryTranslator translator(chunk_table(dialect));
    const QueryFilter filter = and_(eq("metadata.a", "x"), in_("metadata.b", json::array{1, 2}));
    EXPECT_EQ(render_inline(*translator.translate_where(filter), dialect),
              render_inline(*translator.translate(filter), dialect));
  }
}

// The type guard of an IN list is chosen from its members. Mixed integer and float members accept
// both integer and real, strings accept text, and booleans are mapped from the 'true' type name to
// 1. Only substrings are checked here, not the full text.
TEST(SqlTranslator, InListsAreTypedByTheirMembers) {
  SQLQueryTranslator translator(chunk_table(Dialect::SQLITE));
  auto text_of = [&](const FilterClause& clause) {
    auto condition = translator.translate(clause.to_query_filter());
    return condition ? render_inline(*condition, Dialect::SQLITE) : std::string();
  };
  EXPECT_NE(text_of(in_("metadata.v", json::array{1, 2.5})).find("IN ('integer', 'real')"), std::string::npos);
  EXPECT_NE(text_of(in_("metadata.v", json::array{"a"})).find("= 'text' THEN"), std::string::npos);
  EXPECT_NE(text_of(nin("metadata.v", json::array{true})).find("WHEN 'true' THEN 1"), std::string::npos);
}

TEST(SqlTranslator, JsonPathsAndLikePatterns) {
  // An empty path, a quote and non-ASCII bytes are all rejected.
  EXPECT_TRUE(SQLQueryTranslator::is_valid_json_path("a.b[0]"));
  EXPECT_FALSE(SQLQueryTranslator::is_valid_json_path(""));
  EXPECT_FALSE(SQLQueryTranslator::is_valid_json_path("a'b"));
  EXPECT_FALSE(SQLQueryTranslator::is_valid_json_path("\xc3\xa9"));
  using Parts = std::vector<JsonPathPart>;
  // A dot segment stays a string key, while a bracketed integer becomes an int64 index. Bracketed
  // non-numeric text is kept whole as one key, dots included, and text after the bracket starts a
  // new segment. A path of only dots gives no parts.
  EXPECT_EQ(SQLQueryTranslator::parse_json_path("a.0"), (Parts{std::string("a"), std::string("0")}));
  EXPECT_EQ(SQLQueryTranslator::parse_json_path("a[0]"), (Parts{std::string("a"), std::int64_t{0}}));
  EXPECT_EQ(SQLQueryTranslator::parse_json_path("a[b.c]x"), (Parts{std::string("a"), std::string("b.c"), std::string("x")}));
  EXPECT_EQ(SQLQueryTranslator::parse_json_path(".."), Parts{});
  EXPECT_EQ(SQLQueryTranslator::escape_like_pattern("a%b_c\\"), "%a\\%b\\_c\\\\%");
  // These are static calls given only the field name, so the read kind follows from the path text
  // alone, with no table description involved.
  EXPECT_EQ(SQLQueryTranslator::read_for_sort("cache.ttl"), JsonRead::INTEGER);
  EXPECT_EQ(SQLQueryTranslator::read_for_sort("stats.items[0]"), JsonRead::TEXT);
  EXPECT_EQ(SQLQueryTranslator::read_for_sort("expire_at"), JsonRead::FLOAT);
}

TEST(SqlTranslator, Options) {
  SQLQueryTranslator translator(chunk_table(Dialect::POSTGRESQL));
  // On PostgreSQL, NULLS FIRST is rendered natively. A limit of 0 is still emitted, while an
  // offset of 0 is left out.
  QueryOptions options({.order = {OrderSpec("metadata.ttl", "desc", std::string("first")), OrderSpec("id", "asc")},
                        .limit = 0,
                        .offset = 0});
  Select select = translator.apply_options(Select{"chunks"}, options);
  EXPECT_EQ(render_inline(to_expr(select, Dialect::POSTGRESQL), Dialect::POSTGRESQL),
            R"(SELECT "chunks".* FROM "chunks" ORDER BY (CASE WHEN jsonb_typeof((CAST("chunks"."metadata" AS jsonb) -> 'ttl')) = 'number' THEN CAST((CAST("chunks"."metadata" AS jsonb) -> 'ttl') AS numeric) END) DESC NULLS FIRST, "chunks"."id" ASC LIMIT 0)");
  SQLQueryTranslator mysql(chunk_table(Dialect::MYSQL));
  // MySQL has no NULLS LAST, so rows are first ordered by IS NULL ascending: false (0) sorts
  // before true (1), which puts NULLs last.
  QueryOptions nulls_last({.order = {OrderSpec("id", "asc", std::string("last"))}, .limit = 5, .offset = 2});
  EXPECT_EQ(render_inline(to_expr(mysql.apply_options(Select{"chunks"}, nulls_last), Dialect::MYSQL), Dialect::MYSQL),
            "SELECT `chunks`.* FROM `chunks` ORDER BY (`chunks`.`id`) IS NULL ASC, `chunks`.`id` ASC LIMIT 5 OFFSET 2");
  // An unknown sort column throws, and a path on a non-JSON column throws with ordering-specific
  // wording.
  EXPECT_THROW(translator.resolve_sort_field("nope"), tavlo_datastore::DatastoreValueError);
  try {
    translator.resolve_sort_field("content.a-b");
    FAIL();
  } catch (const tavlo_datastore::DatastoreValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Column 'content' is not JSON-capable for nested path ordering. Correct the value and retry.");
  }
}

// Keys and value texts that are not UTF-8 are refused by the walk, on every dialect:
// SQLite and MariaDB would match nothing, PostgreSQL would fail the statement.
TEST(SqlTranslator, TextsThatAreNotUtf8AreRefused) {
  // Each dialect is checked in both the plain form and the WHERE form, against key and value rows
  // built by the support helper.
  for (const Dialect dialect : {Dialect::SQLITE, Dialect::POSTGRESQL, Dialect::MYSQL}) {
    tavlo_test::expect_translations(tavlo_test::invalid_utf8_rows("metadata.title"), inline_text(dialect));
    tavlo_test::expect_translations(tavlo_test::invalid_utf8_rows("content"), inline_text(dialect, "json", true));
  }
}

}  // namespace
