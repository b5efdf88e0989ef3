// The PostgreSQL translator (golden texts, path parts, parameters), the pgvector text
// form, the identifier check and the option binders: pure functions, no database.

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

std::shared_ptr<const TableDesc> chunk_table() {
  TableDesc t;
  t.name = "chunks";
  t.dialect = Dialect::POSTGRESQL;
  t.columns = {{"id", "character varying", false, false},
               {"content", "text", false, true},
               {"metadata", "json", true, true},
               {"embedding", "vector(3)", false, true}};
  t.primary_key = {"id"};
  return std::make_shared<const TableDesc>(std::move(t));
}

std::optional<QueryFilter> tree_of(const std::optional<FilterInput>& f) {
  if (!f) return std::nullopt;
  if (const auto* clause = std::get_if<FilterClause>(&*f)) return clause->to_query_filter();
  return std::get<QueryFilter>(*f);
}

std::optional<std::string> inline_text(const std::optional<FilterInput>& f) {
  PostgreSQLQueryTranslator translator(chunk_table());
  auto condition = translator.translate(tree_of(f));
  if (!condition) return std::nullopt;
  return render_inline(*condition, Dialect::POSTGRESQL);
}

// The element expression of a path, as the golden rows write it.
std::string element(const std::string& parts) {
  return "jsonb_extract_path(CAST(\"chunks\".\"metadata\" AS JSONB), " + parts + ")";
}
std::string text_read(const std::string& parts) {
  return "(CASE WHEN jsonb_typeof(" + element(parts) + ") = 'string' THEN (" + element(parts) + " #>> '{}') END)";
}
std::string number_read(const std::string& parts) {
  return "(CASE WHEN jsonb_typeof(" + element(parts) + ") = 'number' THEN CAST((" + element(parts) +
         " #>> '{}') AS numeric) END)";
}
std::string bool_read(const std::string& parts) {
  return "(CASE WHEN jsonb_typeof(" + element(parts) + ") = 'boolean' THEN CAST((" + element(parts) +
         " #>> '{}') AS boolean) END)";
}
std::string present(const std::string& parts) {
  return "COALESCE(jsonb_typeof(" + element(parts) + ") <> 'null', FALSE)";
}

const std::string PG_FUZZY =
    "Operator 'fuzzy' is not supported by PostgreSQL datastores. Consider using TEXT_CONTAINS for substring matching "
    "or implement fuzzy logic at the application layer. Use a datastore or option that supports it.";
std::string missing_column(const std::string& name) {
  return "Column '" + name + "' does not exist in table 'chunks'. Check the name or id and retry.";
}

TEST(PostgresTranslator, Golden) {
  const std::vector<tavlo_test::GoldenTranslation> table = {
      {"none", std::nullopt, std::nullopt},
      {"empty tree", QueryFilter(), std::nullopt},
      {"negated empty tree", not_(and_()), "1 = 0"},
      // The element is read by the value's kind: numbers compare as numbers ("10" > 9),
      // 5.0 equals a stored 5, and an element of another JSON type reads as NULL.
      {"text on a path", eq("metadata.category", "news"), "(" + text_read("'category'") + " = 'news')"},
      {"number on a path", gt("metadata.page", 9), "(" + number_read("'page'") + " > 9)"},
      {"float on a path", eq("metadata.page", 5.0), "(" + number_read("'page'") + " = 5.0)"},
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
       "(" + std::string("(CASE WHEN jsonb_typeof(jsonb_extract_path(CAST(\"chunks\".\"content\" AS JSONB), 'x')) = "
                         "'string' THEN (jsonb_extract_path(CAST(\"chunks\".\"content\" AS JSONB), 'x') #>> '{}') "
                         "END)") +
           " = 'y')"},
      {"missing column is refused", eq("colour", "red"), std::nullopt, missing_column("colour")},
      {"missing path column is refused", eq("colour.shade", "red"), std::nullopt, missing_column("colour")},
      {"fuzzy on a missing column", fuzzy("colour", "x"), std::nullopt, missing_column("colour")},
      {"fuzzy", fuzzy("content", "x"), std::nullopt, PG_FUZZY},
      {"not over two", QueryFilter({eq("id", "a"), eq("id", "b")}, FilterCondition::NOT), std::nullopt,
       "NOT condition must have exactly one filter, got 2. Correct the value and retry."},
      {"array_contains gives no condition", array_contains("metadata.tags", "a"), std::nullopt},
  };
  tavlo_test::expect_translations(table, inline_text);
}

TEST(PostgresTranslator, PathParts) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"user.name", {"user", "name"}}, {"items[0]", {"items", "0"}},   {"key.nested[1]", {"key", "nested", "1"}},
      {"items[007]", {"items", "7"}},  {"items[000]", {"items", "0"}}, {"a..b", {"a", "b"}},
      {"x[-1]", {"x", "-1"}},          {"a[k.x]", {"a", "k.x"}},       {"tags['x']", {"tags", "'x'"}},
      {"a-b", {"a-b"}},                {"items.0", {"items", "0"}},    {"", {}},
      {".", {}},                       {"[]", {}},
  };
  for (const auto& [path, expected] : cases) {
    std::vector<std::string> parts;
    for (const JsonPathPart& part : PostgreSQLQueryTranslator::jsonb_path_parts(path)) {
      parts.push_back(std::get<std::string>(part));
    }
    EXPECT_EQ(parts, expected) << path;
  }
}

TEST(PostgresTranslator, HostilePartsAndValuesAreParameters) {
  PostgreSQLQueryTranslator translator(chunk_table());
  const std::string part = "a'); DROP TABLE chunks; --";
  auto condition = translator.translate(eq("metadata." + part, "x' OR '1'='1").to_query_filter());
  ASSERT_TRUE(condition.has_value());
  auto text = render(*condition, Dialect::POSTGRESQL);
  EXPECT_EQ(text.sql.find("DROP"), std::string::npos) << text.sql;
  EXPECT_EQ(text.sql.find("OR '1'"), std::string::npos) << text.sql;
  EXPECT_NE(std::find(text.params.begin(), text.params.end(), json::value(part)), text.params.end());
  EXPECT_NE(std::find(text.params.begin(), text.params.end(), json::value("x' OR '1'='1")), text.params.end());
}

TEST(PostgresUtils, VectorText) {
  EXPECT_EQ(vector_to_pg_text(tavlo_inference::Vector{1, 2.5, -3}), "[1.0,2.5,-3.0]");
  EXPECT_EQ(vector_to_pg_text(tavlo_inference::Vector{}), "[]");
  EXPECT_EQ(vector_to_pg_text(tavlo_inference::Vector{0.00001, 0.0001}), "[1e-05,0.0001]");
  EXPECT_EQ(vector_to_pg_text(tavlo_inference::Vector{1e16, -0.0, std::numeric_limits<double>::infinity()}),
            "[1e+16,-0.0,inf]");
  EXPECT_EQ(vector_to_pg_text(tavlo_inference::Vector{static_cast<double>(0.1f)}), "[0.10000000149011612]");
  EXPECT_EQ(vector_to_pg_text(json::value(json::array{1, 0.5, true})), "[1.0,0.5,1.0]");
  EXPECT_THROW(vector_to_pg_text(json::value(nullptr)), tavlo_core::TypeError);
  EXPECT_THROW(vector_to_pg_text(json::value(json::array{1, "x"})), tavlo_core::TypeError);
}

TEST(PostgresUtils, IdentifierCheck) {
  for (const char* name : {"chunks", "_c1", "Chunks_2"}) EXPECT_NO_THROW(validate_sql_identifier(name, "table_name"));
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
  PostgreSQLDataStoreArgs defaults;
  EXPECT_EQ(defaults.table_name, "chunks");
  EXPECT_EQ(defaults.pool_size, 10);
  EXPECT_EQ(defaults.max_overflow, 10);
  EXPECT_EQ(defaults.embedding_column, "embedding");
  EXPECT_EQ(defaults.embedding_dimension, 1536);
  auto args = PostgreSQLDataStoreArgs::from_kwargs(
      {{"engine_or_url", "postgresql://h/db"}, {"embedding_dimension", 384}, {"table_name", "t"}});
  EXPECT_EQ(args.embedding_dimension, 384);
  EXPECT_EQ(args.sql_args().table_name, "t");
  auto type_error = [](auto f) -> std::string {
    try {
      f();
    } catch (const tavlo_core::TypeError& e) {
      return e.what();
    }
    return "no TypeError";
  };
  EXPECT_EQ(type_error([] { PostgreSQLDataStoreArgs::from_kwargs({{"engine_or_url", "x"}, {"dimension", 3}}); }),
            "PostgreSQLDataStore.__init__() got an unexpected keyword argument 'dimension'");
  EXPECT_EQ(PostgreSQLVectorRegistrationOptions::from_kwargs({{"default_batch_size", 50}}).default_batch_size,
            std::optional<std::int64_t>(50));
  EXPECT_EQ(type_error([] { PostgreSQLVectorRegistrationOptions::from_kwargs({{"embedding_dimension", 3}}); }),
            "PostgreSQLDataStore.with_vector() got multiple values for keyword argument 'embedding_dimension'");
  EXPECT_EQ(type_error([] { PostgreSQLVectorRegistrationOptions::from_kwargs({{"colour", 1}}); }),
            "PostgreSQLDataStore.with_vector() got an unexpected keyword argument 'colour'");
}

}  // namespace
