// The PostgreSQL translator (golden texts, path parts, parameters), the pgvector text
// form, the identifier check and the option binders: pure functions, no database.

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/translation_golden.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/data_store/postgres/options.hpp"
#include "tavlo_datastore/data_store/postgres/query_translator.hpp"
#include "tavlo_datastore/data_store/postgres/utils.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::core::filters;
using namespace tavlo_datastore::data_store::postgresql;
using tavlo_datastore::net::sql::Dialect;
using tavlo_datastore::net::sql::render;
using tavlo_datastore::net::sql::render_inline;

// The chunk table as the store makes it (metadata jsonb), or as it was made before
// (metadata json).
std::shared_ptr<const TableDesc> chunk_table(const std::string& metadata_type = "jsonb") {
  // Each call builds a new description and shares it as const. Only the metadata type varies, and
  // that alone decides whether the expected texts read the column directly as jsonb or first wrap
  // it in CAST(... AS jsonb).
  TableDesc t;
  t.name = "chunks";
  t.dialect = Dialect::POSTGRESQL;
  // These four names are what a filter's leading segment resolves against. A filter on "colour",
  // or on a path starting with it, names no column here and is refused with the missing_column
  // text.
  t.columns = {{"id", "character varying", false, false},
               {"content", "text", false, true},
               {"metadata", metadata_type, true, true},
               {"embedding", "vector(3)", false, true}};
  t.primary_key = {"id"};
  return std::make_shared<const TableDesc>(std::move(t));
}

// Brings the two shapes of a filter input to one: a FilterClause is lifted through
// to_query_filter, a QueryFilter passes unchanged, and an absent input stays nullopt, which the
// translator reads as no filter.
std::optional<QueryFilter> tree_of(const std::optional<FilterInput>& f) {
  if (!f) return std::nullopt;
  if (const auto* clause = std::get_if<FilterClause>(&*f)) return clause->to_query_filter();
  return std::get<QueryFilter>(*f);
}

// The condition (translate) or the WHERE form (translate_where) with values inline.
tavlo_test::TranslateToText inline_text(const std::string& metadata_type = "jsonb", bool where = false) {
  // Captures by value, so the returned function outlives this call. Each invocation makes a new
  // translator over a new table description.
  return [metadata_type, where](const std::optional<FilterInput>& f) -> std::optional<std::string> {
    PostgreSQLQueryTranslator translator(chunk_table(metadata_type));
    // translate keeps the three-valued condition everywhere; translate_where may swap in jsonb
    // containment, as WhereForms shows. An empty result means no condition at all, which the
    // golden rows write as nullopt.
    auto condition = where ? translator.translate_where(tree_of(f)) : translator.translate(tree_of(f));
    if (!condition) return std::nullopt;
    // render_inline writes values as SQL literals so whole texts can be compared;
    // HostilePartsAndValuesAreParameters uses render to check the parameter list instead.
    return render_inline(*condition, Dialect::POSTGRESQL);
  };
}

// The element expression of a path, as the golden rows write it: the jsonb column as
// it is, another converted.
std::string element(const std::string& parts, const std::string& document = "\"chunks\".\"metadata\"") {
  // Parts arrive already quoted and comma-separated; for example, element("'key', 'nested', '1'")
  // gives jsonb_extract_path("chunks"."metadata", 'key', 'nested', '1').
  return "jsonb_extract_path(" + document + ", " + parts + ")";
}
std::string text_read(const std::string& parts) {
  // The CASE has no ELSE, so an element that is not a JSON string reads as NULL and any comparison
  // with it is unknown rather than false. #>> '{}' takes the string's text without its JSON
  // quotes.
  return "(CASE WHEN jsonb_typeof(" + element(parts) + ") = 'string' THEN (" + element(parts) + " #>> '{}') END)";
}
std::string number_read(const std::string& parts) {
  // Same guard for numbers. The cast to numeric makes 10 > 9 a numeric comparison and lets a
  // stored 5 equal 5.0.
  return "(CASE WHEN jsonb_typeof(" + element(parts) + ") = 'number' THEN CAST(" + element(parts) +
         " AS numeric) END)";
}
std::string bool_read(const std::string& parts) {
  return "(CASE WHEN jsonb_typeof(" + element(parts) + ") = 'boolean' THEN CAST(" + element(parts) +
         " AS boolean) END)";
}
std::string present(const std::string& parts) {
  // jsonb_typeof gives NULL for a missing path and 'null' for a JSON null. The <> turns the first
  // into NULL and the second into false, and COALESCE makes NULL false, so a missing key and an
  // explicit null both count as absent.
  return "COALESCE(jsonb_typeof(" + element(parts) + ") <> 'null', FALSE)";
}
// The WHERE form of an equality: containment of the document.
std::string contains(const std::string& documents, const std::string& column = "\"chunks\".\"metadata\"") {
  // @> is jsonb containment. `documents` is either one CAST document or an ANY(ARRAY[...]) list,
  // and `column` is the cast expression when the column is json.
  return "(" + column + " @> " + documents + ")";
}

// The exact refusal text for the fuzzy operator; the golden rows compare error messages word for
// word.
const std::string PG_FUZZY =
    "Operator 'fuzzy' is not supported by PostgreSQL datastores. Consider using TEXT_CONTAINS for substring matching "
    "or implement fuzzy logic at the application layer. Use a datastore or option that supports it.";
// The refusal for a filter whose first segment names no column of "chunks"; the same text comes
// whether the segment stands alone, starts a path, or comes under fuzzy.
std::string missing_column(const std::string& name) {
  return "Column '" + name + "' does not exist in table 'chunks'. Check the name or id and retry.";
}

// Each row holds a name, a filter, the expected inline SQL (nullopt for no condition) and, when
// present, the message the translation must fail with.
TEST(PostgresTranslator, Golden) {
  // An empty tree gives no condition, but NOT of an empty AND renders as 1 = 0. Paths with no
  // parts ("metadata.", "metadata.[]") compare the whole column, cast to jsonb, with the value
  // written as JSON. A NOT over two children is refused by count. array_contains yields no
  // condition and no error.
  const std::vector<tavlo_test::GoldenTranslation> table = {
      {"none", std::nullopt, std::nullopt},
      {"empty tree", QueryFilter(), std::nullopt},
      {"negated empty tree", not_(and_()), "1 = 0"},
      // The element is read by the value's kind: numbers compare as numbers ("10" > 9),
      // 5.0 equals a stored 5, and an element of another JSON type reads as NULL.
      {"text on a path", eq("metadata.category", "news"), "(" + text_read("'category'") + " = 'news')"},
      {"number on a path", gt("metadata.page", 9), "(" + number_read("'page'") + " > 9)"},
      {"float on a path, compared as a decimal", eq("metadata.page", 5.0),
       "(" + number_read("'page'") + " = CAST('5.0' AS numeric))"},
      {"boolean on a path", eq("metadata.ok", true), "(" + bool_read("'ok'") + " = TRUE)"},
      {"nested path and index", eq("metadata.key.nested[1]", "x"),
       "(" + text_read("'key', 'nested', '1'") + " = 'x')"},
      {"exists", exists("metadata.flag"), present("'flag'")},
      {"null means missing", eq("metadata.flag", nullptr), "(NOT " + present("'flag'") + ")"},
      {"nin holds only where the member is there", nin("metadata.tag", json::array{"a", "b"}),
       "(NOT (" + text_read("'tag'") + " IN ('a', 'b')))"},
      {"contains ignores case, escapes % and _", text_contains("content", "50%_off"),
       R"(("chunks"."content" ILIKE E'%50\\%\\_off%' ESCAPE E'\\'))"},
      {"contains the text of a number", text_contains("metadata.code", 42),
       "(" + text_read("'code'") + R"( ILIKE '%42%' ESCAPE E'\\'))"},
      {"no parts: the whole column", eq("metadata.", "x"),
       R"((CAST("chunks"."metadata" AS jsonb) = CAST('"x"' AS jsonb)))"},
      {"[] gives no parts", ne("metadata.[]", 1), R"((CAST("chunks"."metadata" AS jsonb) <> CAST('1' AS jsonb)))"},
      {"path on a text column is cast, not refused", eq("content.x", "y"),
       "((CASE WHEN jsonb_typeof(" + element("'x'", R"(CAST("chunks"."content" AS jsonb))") + ") = 'string' THEN (" +
           element("'x'", R"(CAST("chunks"."content" AS jsonb))") + " #>> '{}') END) = 'y')"},
      {"missing column is refused", eq("colour", "red"), std::nullopt, missing_column("colour")},
      {"missing path column is refused", eq("colour.shade", "red"), std::nullopt, missing_column("colour")},
      {"fuzzy on a missing column", fuzzy("colour", "x"), std::nullopt, missing_column("colour")},
      {"fuzzy", fuzzy("content", "x"), std::nullopt, PG_FUZZY},
      {"not over two", QueryFilter({eq("id", "a"), eq("id", "b")}, FilterCondition::NOT), std::nullopt,
       "NOT condition must have exactly one filter, got 2. Correct the value and retry."},
      {"array_contains gives no condition", array_contains("metadata.tags", "a"), std::nullopt},
  };
  // Default form: a jsonb metadata column through translate.
  tavlo_test::expect_translations(table, inline_text());
  // A json column (tables made before the store made jsonb ones) is converted to jsonb.
  const std::string converted = R"(CAST("chunks"."metadata" AS jsonb))";
  // A json column needs the cast inside every jsonb_extract_path; this one row checks that path.
  tavlo_test::expect_translations(
      {{"json column", exists("metadata.flag"),
        "COALESCE(jsonb_typeof(" + element("'flag'", converted) + ") <> 'null', FALSE)"}},
      inline_text("json"));
}

// translate_where: outside every NOT an equality on a path of object keys is JSONB
// containment of the whole document (which the store's GIN index answers); elsewhere,
// and where containment cannot say the same, the three-valued condition stays.
TEST(PostgresTranslator, WhereForms) {
  // An IN on a path becomes containment against any of one-key documents, one per member. The
  // integer 1 appears in its document as 1.0.
  const std::string in_two =
      contains(R"(ANY (ARRAY[CAST('{"page": 1.0}' AS jsonb), CAST('{"page": 2.5}' AS jsonb)]))");
  // Plain keys outside NOT become one containment document each; quotes inside it are doubled
  // ("o''x"). Under NOT, on parts that may index an array ("[0]", "-1"), and for nin or null, the
  // typed read stays. A list value gives (1 = NULL), never true. NaN has no JSON form, so it
  // compares as 'NaN'::float8.
  const std::vector<tavlo_test::GoldenTranslation> table = {
      {"text", eq("metadata.category", "news"), contains(R"(CAST('{"category": "news"}' AS jsonb))")},
      {"number and boolean", and_(eq("metadata.page", 5.0), eq("metadata.ok", true)),
       "(" + contains(R"(CAST('{"page": 5.0}' AS jsonb))") + " AND " + contains(R"(CAST('{"ok": true}' AS jsonb))") +
           ")"},
      {"nested keys", eq("metadata.user.name", "o'x"), contains(R"(CAST('{"user": {"name": "o''x"}}' AS jsonb))")},
      {"in", in_("metadata.page", json::array{1, 2.5}), in_two},
      {"in with one member", in_("metadata.tag", json::array{"a"}), contains(R"(CAST('{"tag": "a"}' AS jsonb))")},
      {"inside or", or_(eq("metadata.a", 1), ne("metadata.b", 2)),
       "(" + contains(R"(CAST('{"a": 1}' AS jsonb))") + " OR (" + number_read("'b'") + " <> 2))"},
      // Under NOT a clause on an element of another kind must stay unknown (no row).
      {"under not", not_(eq("metadata.category", "news")), "(NOT (" + text_read("'category'") + " = 'news'))"},
      {"a part that may index an array", eq("metadata.items[0]", "x"), "(" + text_read("'items', '0'") + " = 'x')"},
      {"a signed part", eq("metadata.a.-1", "x"), "(" + text_read("'a', '-1'") + " = 'x')"},
      {"a list value", eq("metadata.tags", json::array{"x"}), "(1 = NULL)"},
      {"no finite JSON for NaN", eq("metadata.page", std::nan("")),
       "(" + number_read("'page'") + " = 'NaN'::float8)"},
      {"the whole column", eq("metadata.", "x"), R"((CAST("chunks"."metadata" AS jsonb) = CAST('"x"' AS jsonb)))"},
      {"null means missing", eq("metadata.flag", nullptr), "(NOT " + present("'flag'") + ")"},
      {"nin", nin("metadata.tag", json::array{"a"}), "(NOT (" + text_read("'tag'") + " IN ('a')))"},
      {"a plain column", eq("id", "c1"), R"(("chunks"."id" = 'c1'))"},
  };
  // Same tree through translate_where on a jsonb column.
  tavlo_test::expect_translations(table, inline_text("jsonb", true));
  // On a json column the document is converted once for the clause.
  tavlo_test::expect_translations(
      {{"json column", eq("metadata.category", "news"),
        contains(R"(CAST('{"category": "news"}' AS jsonb))", R"(CAST("chunks"."metadata" AS jsonb))")}},
      inline_text("json", true));
}

TEST(PostgresTranslator, PathParts) {
  // Dots and brackets both split. A numeric index loses its leading zeros (007 gives 7) and empty
  // segments vanish (a..b). Bracket content is kept whole even with a dot or quotes. "", "." and
  // "[]" give no parts at all.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"user.name", {"user", "name"}}, {"items[0]", {"items", "0"}},   {"key.nested[1]", {"key", "nested", "1"}},
      {"items[007]", {"items", "7"}},  {"items[000]", {"items", "0"}}, {"a..b", {"a", "b"}},
      {"x[-1]", {"x", "-1"}},          {"a[k.x]", {"a", "k.x"}},       {"tags['x']", {"tags", "'x'"}},
      {"a-b", {"a-b"}},                {"items.0", {"items", "0"}},    {"", {}},
      {".", {}},                       {"[]", {}},
  };
  for (const auto& [path, expected] : cases) {
    std::vector<std::string> parts;
    // std::get would throw if a part came back as another alternative, so this also checks that
    // every part here is a string.
    for (const JsonPathPart& part : PostgreSQLQueryTranslator::jsonb_path_parts(path)) {
      parts.push_back(std::get<std::string>(part));
    }
    EXPECT_EQ(parts, expected) << path;
  }
}

// A key part that closes a quote and appends a statement, and a value that would widen a
// comparison. Neither may show in the SQL text, and each must sit inside some bound parameter. In
// the WHERE form they sit inside the bound JSON document, hence the substring search.
TEST(PostgresTranslator, HostilePartsAndValuesAreParameters) {
  PostgreSQLQueryTranslator translator(chunk_table());
  const std::string part = "a'); DROP TABLE chunks; --";
  const std::string value = "x' OR '1'='1";
  const QueryFilter filter = eq("metadata." + part, json::value(value)).to_query_filter();
  // Both forms: the parts and value as parameters, or inside the bound document.
  for (const bool where : {false, true}) {
    auto condition = where ? translator.translate_where(filter) : translator.translate(filter);
    ASSERT_TRUE(condition.has_value());
    // render, unlike render_inline, keeps values out of the text and returns them in params.
    auto text = render(*condition, Dialect::POSTGRESQL);
    EXPECT_EQ(text.sql.find("DROP"), std::string::npos) << text.sql;
    EXPECT_EQ(text.sql.find("OR '1'"), std::string::npos) << text.sql;
    // True when some string parameter contains `wanted` as a substring; non-string parameters are
    // skipped.
    auto holds = [&](const std::string& wanted) {
      return std::any_of(text.params.begin(), text.params.end(), [&](const json::value& p) {
        return p.is_string() && std::string_view(p.get_string()).find(wanted) != std::string_view::npos;
      });
    };
    EXPECT_TRUE(holds(part) && holds(value)) << text.sql;
  }
}

TEST(PostgresUtils, VectorText) {
  // Integral values gain ".0". Very small and very large magnitudes switch to exponent form
  // (1e-05, 1e+16), -0.0 keeps its sign and infinity prints as inf. 0.1f widened to double shows
  // every digit it really holds.
  EXPECT_EQ(vector_to_pg_text(tavlo_inference::Vector{1, 2.5, -3}), "[1.0,2.5,-3.0]");
  EXPECT_EQ(vector_to_pg_text(tavlo_inference::Vector{}), "[]");
  EXPECT_EQ(vector_to_pg_text(tavlo_inference::Vector{0.00001, 0.0001}), "[1e-05,0.0001]");
  EXPECT_EQ(vector_to_pg_text(tavlo_inference::Vector{1e16, -0.0, std::numeric_limits<double>::infinity()}),
            "[1e+16,-0.0,inf]");
  EXPECT_EQ(vector_to_pg_text(tavlo_inference::Vector{static_cast<double>(0.1f)}), "[0.10000000149011612]");
  // A JSON array is accepted too, with true read as 1.0; null, or a member that is not a number or
  // boolean, raises TypeError.
  EXPECT_EQ(vector_to_pg_text(json::value(json::array{1, 0.5, true})), "[1.0,0.5,1.0]");
  EXPECT_THROW(vector_to_pg_text(json::value(nullptr)), tavlo_core::TypeError);
  EXPECT_THROW(vector_to_pg_text(json::value(json::array{1, "x"})), tavlo_core::TypeError);
}

TEST(PostgresUtils, IdentifierCheck) {
  // Accepted names start with a letter or underscore and go on with letters, digits or
  // underscores.
  for (const char* name : {"chunks", "_c1", "Chunks_2"}) EXPECT_NO_THROW(validate_sql_identifier(name, "table_name"));
  // Empty, a leading digit, a hyphen, a semicolon, a non-ASCII letter and a space are each
  // refused. The message names the field passed as the second argument.
  for (const char* name : {"", "1chunks", "my-table", "chunks;x", "tÿ", "a b"}) {
    try {
      validate_sql_identifier(name, "embedding_column");
      ADD_FAILURE() << name;
    } catch (const tavlo_datastore::DatastoreValueError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Invalid embedding_column: must be a non-empty alphanumeric identifier (letters, digits, underscores). "
                "Check the input and retry.");
    }
  }
}

TEST(PostgresOptions, Binders) {
  // Defaults as the store reads them when no keyword gives a value.
  PostgreSQLDataStoreArgs defaults;
  EXPECT_EQ(defaults.table_name, "chunks");
  EXPECT_EQ(defaults.pool_size, 10);
  EXPECT_EQ(defaults.max_overflow, 10);
  EXPECT_EQ(defaults.embedding_column, "embedding");
  EXPECT_EQ(defaults.embedding_dimension, 1536);
  // from_kwargs fills fields by keyword name, and sql_args carries table_name into the SQL store's
  // own arguments.
  auto args = PostgreSQLDataStoreArgs::from_kwargs(
      {{"engine_or_url", "postgresql://h/db"}, {"embedding_dimension", 384}, {"table_name", "t"}});
  EXPECT_EQ(args.embedding_dimension, 384);
  EXPECT_EQ(args.sql_args().table_name, "t");
  // Returns the TypeError's message, or "no TypeError" when none is thrown; any other exception
  // escapes and fails the test.
  auto type_error = [](auto f) -> std::string {
    try {
      f();
    } catch (const tavlo_core::TypeError& e) {
      return e.what();
    }
    return "no TypeError";
  };
  // An unknown keyword is refused in Python's wording, naming the constructor and the keyword.
  EXPECT_EQ(type_error([] { PostgreSQLDataStoreArgs::from_kwargs({{"engine_or_url", "x"}, {"dimension", 3}}); }),
            "PostgreSQLDataStore.__init__() got an unexpected keyword argument 'dimension'");
  EXPECT_EQ(PostgreSQLVectorRegistrationOptions::from_kwargs({{"default_batch_size", 50}}).default_batch_size,
            std::optional<std::int64_t>(50));
  // The registration options refuse embedding_dimension as a second value for that keyword, while
  // an unknown one such as colour gets the unexpected-keyword text.
  EXPECT_EQ(type_error([] { PostgreSQLVectorRegistrationOptions::from_kwargs({{"embedding_dimension", 3}}); }),
            "PostgreSQLDataStore.with_vector() got multiple values for keyword argument 'embedding_dimension'");
  EXPECT_EQ(type_error([] { PostgreSQLVectorRegistrationOptions::from_kwargs({{"colour", 1}}); }),
            "PostgreSQLDataStore.with_vector() got an unexpected keyword argument 'colour'");
}

TEST(PostgresTranslator, TextsThatAreNotUtf8AreRefused) {
  // Shared invalid-UTF-8 rows, run through both translate and translate_where.
  tavlo_test::expect_translations(tavlo_test::invalid_utf8_rows("metadata.title"), inline_text());
  tavlo_test::expect_translations(tavlo_test::invalid_utf8_rows("metadata.title"), inline_text("jsonb", true));
}

}  // namespace
