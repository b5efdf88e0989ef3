// The read-only guard of raw SQL, URLs and their normalisation, literals and the
// ":name" placeholders: pure functions, no database.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tavlo_datastore/data_store/sql/data_store.hpp"
#include "tavlo_datastore/data_store/sql/query.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::data_store::sql;
using namespace tavlo_datastore::net::sql;

const std::string READ_ONLY = "Raw SQL query only supports read-only statements. Use a read-only statement and retry.";
const std::string NON_EMPTY = "Raw SQL query must be a non-empty string. Check the input and retry.";

// "" when accepted, else the refusal's message.
std::string verdict(const std::string& query, std::optional<Dialect> dialect = std::nullopt) {
  try {
    validate_raw_sql_query(query, dialect);
    return "";
  } catch (const tavlo_datastore::DatastoreValueError& e) {
    return e.what();
  }
}

TEST(SqlGuard, AcceptsReadOnlyTexts) {
  for (const char* q : {
           "select 1",
           "  -- note\n/* block */ SELECT 1",
           "SELECT 1;",
           "SELECT 1;  -- trailing",
           "SELECT 'a;b'",
           "SELECT 'DELETE FROM chunks'",
           "SELECT \"update\" FROM t",
           "SELECT last_update, deleted_at FROM t",
           "SELECT id FROM settings",
           "SELECT 1 OFFSET 2",
           "WITH x AS (SELECT 1) SELECT * FROM x",
           "EXPLAIN SELECT 1",
           "SELECT $$ drop table t $$",
           "SELECT $fn$ x $other$ y $fn$",
           "SELECT 'it''s; DELETE'",
       }) {
    EXPECT_EQ(verdict(q), "") << q;
  }
}

TEST(SqlGuard, RefusesWritesAndHiddenWrites) {
  const std::vector<std::pair<std::string, std::optional<Dialect>>> refused = {
      {"(SELECT 1)", std::nullopt},
      {"VALUES (1)", std::nullopt},
      {"SHOW TABLES", std::nullopt},
      {"TABLE chunks", std::nullopt},
      {"PRAGMA table_info(chunks)", std::nullopt},
      {"SELECT 1;;", std::nullopt},
      {"SELECT 1; SELECT 2", std::nullopt},
      {"SELECT id FROM chunks FOR UPDATE", std::nullopt},
      {"explain analyze select 1", std::nullopt},
      {"WITH d AS (DELETE FROM chunks RETURNING *) SELECT * FROM d", std::nullopt},
      {"SELECT replace(content, 'a', 'b') FROM chunks", std::nullopt},
      {"SELECT * INTO t2 FROM chunks", std::nullopt},
      {"SELECT 1 INTO OUTFILE '/tmp/x'", Dialect::MYSQL},
      // Overlapping marks are read as the database reads them.
      {"SELECT '--' , 1; DELETE FROM chunks", std::nullopt},
      {"SELECT /*! INTO OUTFILE '/tmp/x' */ 1", Dialect::MYSQL},
      {"SELECT 1 --1 INTO OUTFILE '/tmp/x'", Dialect::MYSQL},
      {"SELECT 'a\\'' INTO t --'", Dialect::MYSQL},
      {"SELECT E'a\\'' INTO t --'", Dialect::POSTGRESQL},
      {"SELECT $$ x $$ , 1 INTO t", Dialect::SQLITE},
      {"SELECT 1 /* open DELETE", std::nullopt},
  };
  for (const auto& [q, dialect] : refused) {
    EXPECT_EQ(verdict(q, dialect), READ_ONLY) << q;
  }
  EXPECT_EQ(verdict(""), NON_EMPTY);
  EXPECT_EQ(verdict(" \n\t "), NON_EMPTY);
}

TEST(SqlGuard, ReadsWordsAsUnicodeRunsOfWordCharacters) {
  // A keyword counts as a whole word: one glued to another word character (a non-ASCII
  // letter, a digit, "_") is another word; non-ASCII white space and bytes that are not
  // UTF-8 separate words; the letters that fold to ASCII (long s, Kelvin sign) fold.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"SELECT 1 AS d\u00e9lete", ""},
      {"SELECT 1 AS \u00f1drop", ""},
      {"SELECT 1 AS drop2, 2 AS _set", ""},
      {"SELECT 1 AS truncated_value", ""},
      {"SELECT 1 AS \u017fet", READ_ONLY},
      {"SELECT 1 AS \u212aill", READ_ONLY},
      {"SELECT 1 AS optimize", READ_ONLY},
      {"SELECT 1\u00a0DROP", READ_ONLY},
      {"SELECT 1 \xff" "DROP", READ_ONLY},
      {"SELECT 1;\u3000", ""},
      {"SELECT 1;\u3000x", READ_ONLY},
      {"\u3000\u00a0", NON_EMPTY},
  };
  for (const auto& [q, expected] : cases) EXPECT_EQ(verdict(q), expected) << q;
}

TEST(SqlGuard, SetvalPassesTheLexicalCheck) {
  // setval is one word: the lexical check cannot see that it writes; the server's
  // read-only transaction refuses it (see the store tests).
  EXPECT_EQ(verdict("SELECT setval('s', 1)"), "");
}

TEST(SqlGuard, FetchSizes) {
  EXPECT_EQ(get_raw_query_fetch_size(std::nullopt, 5000), 1000);
  EXPECT_EQ(get_raw_query_fetch_size(10000, 10000), 1);
  EXPECT_EQ(get_raw_query_fetch_size(5, 0), 6);
  EXPECT_EQ(get_first_sql_keyword("/* x */ -- y\n  select"), "SELECT");
  EXPECT_EQ(get_first_sql_keyword("/* open select"), "");
}

TEST(SqlUrls, ParseRenderAndMask) {
  SqlUrl url = SqlUrl::parse("postgresql+asyncpg://us%40er:p%40ss:w@db.example:5433/name?sslmode=require");
  EXPECT_EQ(url.dialect, "postgresql");
  EXPECT_EQ(url.driver, std::optional<std::string>("asyncpg"));
  EXPECT_EQ(url.username, std::optional<std::string>("us@er"));
  EXPECT_EQ(url.password, std::optional<std::string>("p@ss:w"));
  EXPECT_EQ(url.port, std::optional<int>(5433));
  EXPECT_EQ(url.database, std::optional<std::string>("name"));
  EXPECT_EQ(url.option("sslmode"), std::optional<std::string>("require"));
  EXPECT_EQ(SqlUrl::parse(url.render()), url);
  EXPECT_EQ(url.render_masked(), "postgresql+asyncpg://us%40er:***@db.example:5433/name?sslmode=require");
  EXPECT_EQ(SqlUrl::parse("sqlite:////tmp/x.db").database, std::optional<std::string>("/tmp/x.db"));
  EXPECT_EQ(mask_url_passwords("can't reach mysql://u:secret@h/db now"), "can't reach mysql://u:***@h/db now");
  try {
    SqlUrl::parse("not a url with secret://u:pw@");
    FAIL();
  } catch (const SqlError& e) {
    EXPECT_EQ(std::string(e.what()).find("pw@"), std::string::npos) << e.what();
  }
}

TEST(SqlUrls, Normalisation) {
  EXPECT_EQ(std::get<std::string>(SQLDataStore::normalize_async_url(std::string("postgresql://u:pw@h/db"))),
            "postgresql+asyncpg://u:pw@h/db");
  EXPECT_EQ(std::get<std::string>(SQLDataStore::normalize_async_url(std::string("sqlite:///:memory:"))),
            "sqlite+aiosqlite:///:memory:");
  EXPECT_EQ(std::get<std::string>(SQLDataStore::normalize_async_url(std::string("mysql+pymysql://h/db"))),
            "mysql+pymysql://h/db");
  EXPECT_EQ(std::get<std::string>(SQLDataStore::normalize_async_url(std::string("mariadb://h/db"))), "mariadb://h/db");
  EXPECT_EQ(std::get<SqlUrl>(SQLDataStore::normalize_async_url(SqlUrl::parse("mysql://u:pw@h/db"))).driver,
            std::optional<std::string>("aiomysql"));
  EXPECT_EQ(SQLDataStore::convert_to_sync_url(std::string("postgresql://u:pw@h/db")), "postgresql://u:pw@h/db");
  EXPECT_EQ(SQLDataStore::convert_to_sync_url(std::string("mysql+pymysql://u:pw@h/db")), "mysql+pymysql://u:pw@h/db");
}

TEST(SqlUrls, EngineChoiceAndStoreConstruction) {
  EXPECT_THROW(SqlEngine::create("mssql://h/db"), SqlError);
  EXPECT_THROW(SqlEngine::create("postgresql+nosuch://h/db"), SqlError);
  EXPECT_EQ(SqlEngine::create("mariadb+mariadbconnector://h/db")->dialect(), Dialect::MYSQL);
  EXPECT_EQ(SqlEngine::create("sqlite:///:memory:")->max_connections(), 1);
  json::object pool_kwargs{{"pool_recycle", 5}};
  try {
    SQLDataStore::create(SQLDataStore::Args{.engine_or_url = std::string("postgresql://u:pw@h/db"),
                                            .engine_kwargs = pool_kwargs});
    FAIL();
  } catch (const tavlo_datastore::DatastoreValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "engine_kwargs contains pool-related parameters that conflict with pool_size/max_overflow: "
              "{'pool_recycle'}. Use pool_size and max_overflow parameters directly, or pass all pool settings via "
              "engine_kwargs.");
  }
  // With a caller's engine the same options are ignored.
  auto engine = SqlEngine::create("sqlite:///:memory:");
  auto store = SQLDataStore::create(SQLDataStore::Args{.engine_or_url = engine, .engine_kwargs = pool_kwargs});
  EXPECT_FALSE(store->owns_engine());
  EXPECT_EQ(store->engine(), engine);
  auto owned = SQLDataStore::create(SQLDataStore::Args{.engine_or_url = std::string("postgresql://u:secret@h/db")});
  EXPECT_EQ(owned->engine()->url().driver, std::optional<std::string>("asyncpg"));
  EXPECT_EQ(owned->engine()->text().find("secret"), std::string::npos);
  EXPECT_EQ(owned->supported_capabilities(), std::vector<tavlo_datastore::data_store::CapabilityType>{
                                                 tavlo_datastore::data_store::CapabilityType::FULLTEXT});
}

TEST(SqlOptions, BindersReadNamedOptions) {
  SQLDataStoreArgs args = SQLDataStoreArgs::from_kwargs(
      {{"engine_or_url", "sqlite:///:memory:"}, {"pool_size", 3}, {"table_name", "t"},
       {"engine_kwargs", json::object{{"pool_timeout", 2}}}});
  EXPECT_EQ(std::get<std::string>(args.engine_or_url), "sqlite:///:memory:");
  EXPECT_EQ(args.pool_size, 3);
  EXPECT_EQ(args.max_overflow, 10);
  EXPECT_EQ(args.table_name, "t");
  EXPECT_EQ(args.engine_kwargs, (json::object{{"pool_timeout", 2}}));
  auto type_error = [](auto f) -> std::string {
    try {
      f();
    } catch (const tavlo_core::TypeError& e) {
      return e.what();
    }
    return "no TypeError";
  };
  EXPECT_EQ(type_error([] { SQLDataStoreArgs::from_kwargs({}); }),
            "SQLDataStore.__init__() missing 1 required positional argument: 'engine_or_url'");
  EXPECT_EQ(type_error([] { SQLDataStoreArgs::from_kwargs({{"engine_or_url", "sqlite://"}, {"poolsize", 1}}); }),
            "SQLDataStore.__init__() got an unexpected keyword argument 'poolsize'");
  EXPECT_EQ(type_error([] { SQLDataStoreArgs::from_kwargs({{"engine_or_url", 5}}); }),
            "SQLDataStore.__init__() argument 'engine_or_url' must be str, not int");

  EXPECT_EQ(SQLRegistrationOptions::from_kwargs("SQLDataStore.with_fulltext", {{"default_batch_size", 5}})
                .default_batch_size,
            std::optional<std::int64_t>(5));
  EXPECT_THROW(SQLRegistrationOptions::from_kwargs("SQLDataStore.with_fulltext", {{"default_batch_size", "x"}}),
               tavlo_datastore::DatastoreValueError);
  auto store = SQLDataStore::create(SQLDataStoreArgs::from_kwargs({{"engine_or_url", "sqlite:///:memory:"}}));
  EXPECT_EQ(type_error([&] { store->with_fulltext({{"batch", 1}}); }),
            "SQLDataStore.with_fulltext() got an unexpected keyword argument 'batch'");
  store->with_fulltext({{"default_batch_size", 7}});
  EXPECT_EQ(store->fulltext()->default_batch_size(), std::optional<std::int64_t>(7));
}

TEST(SqlLiterals, PerDialect) {
  EXPECT_EQ(sql_literal(json::value("a'b\\c"), Dialect::POSTGRESQL), "E'a''b\\\\c'");
  EXPECT_EQ(sql_literal(json::value("a'b\\c"), Dialect::MYSQL), "'a''b\\\\c'");
  EXPECT_EQ(sql_literal(json::value("a'b\\c"), Dialect::SQLITE), "'a''b\\c'");
  EXPECT_EQ(sql_literal(json::value(std::string("a\0b", 3)), Dialect::SQLITE), "('a' || char(0) || 'b')");
  EXPECT_EQ(sql_literal(json::value(true), Dialect::SQLITE), "1");
  EXPECT_EQ(sql_literal(json::value(1.0), Dialect::MYSQL), "1.0");
  EXPECT_THROW(sql_literal(json::value(std::nan("")), Dialect::MYSQL), tavlo_core::ValueError);
  EXPECT_EQ(quote_identifier("a\"b", Dialect::SQLITE), "\"a\"\"b\"");
  EXPECT_EQ(quote_identifier("a`b", Dialect::MYSQL), "`a``b`");
}

TEST(SqlText, NamedPlaceholders) {
  json::object params{{"a", 1}, {"b", "x"}};
  SqlText text = text_statement("SELECT :a, ':a', x::text, :b -- :a\n", params, Dialect::POSTGRESQL);
  EXPECT_EQ(text.sql, "SELECT $1, ':a', x::text, $2 -- :a\n");
  EXPECT_EQ(text.params, (std::vector<SqlValue>{json::value(1), json::value("x")}));
  EXPECT_EQ(text_statement("SELECT :b", params, Dialect::SQLITE).sql, "SELECT ?");
  EXPECT_THROW(text_statement("SELECT :missing", params, Dialect::SQLITE), SqlError);
}

}  // namespace
