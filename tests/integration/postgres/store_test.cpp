// The PostgreSQL store with pgvector on the real server: construction and
// registration, JSONB filters, the vector capability's set-up on first use, and its
// search, create, update, delete and clear.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "integration/postgres/pg_fixture.hpp"
#include "support/log_capture.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/data_store/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
namespace sql = tavlo_datastore::data_store::sql;
using namespace tavlo_datastore::core::filters;
using namespace tavlo_pg_test;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::DatastoreRuntimeError;
using tavlo_datastore::DatastoreValueError;
using tavlo_datastore::data_store::CapabilityType;
using tavlo_inference::Vector;

Chunk chunk(std::string id, std::string content, json::object metadata = {}) {
  Chunk c;
  c.id = std::move(id);
  c.content = std::move(content);
  c.metadata = std::move(metadata);
  return c;
}

std::vector<std::string> ids_of(const std::vector<Chunk>& chunks) {
  std::vector<std::string> ids;
  for (const auto& c : chunks) ids.push_back(c.id);
  return ids;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

template <class E, class F>
std::string message_of(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    return std::string("another error: ") + e.what();
  }
  return "no error";
}

using PgStore = PgTest;
using PgVector = PgTest;

TEST_F(PgStore, ConstructionAndRegistration) {
  auto owned = pg::PostgreSQLDataStore::create({.engine_or_url = url_});
  EXPECT_EQ(owned->table_name(), "chunks");
  EXPECT_EQ(owned->embedding_column(), "embedding");
  EXPECT_EQ(owned->embedding_dimension(), 1536);
  EXPECT_TRUE(owned->owns_engine());
  EXPECT_EQ(owned->engine()->max_connections(), 20);  // pool 10 + overflow 10
  EXPECT_EQ(owned->supported_capabilities(), (std::vector<CapabilityType>{CapabilityType::FULLTEXT, CapabilityType::VECTOR}));
  EXPECT_THROW(owned->fulltext(), tavlo_datastore::data_store::NotRegisteredException);
  EXPECT_THROW(owned->vector(), tavlo_datastore::data_store::NotRegisteredException);
  EXPECT_THROW(owned->graph(), tavlo_datastore::data_store::NotSupportedException);
  owned->with_fulltext();
  EXPECT_NE(std::dynamic_pointer_cast<pg::PostgreSQLFulltextCapability>(owned->BaseDataStore::fulltext()), nullptr);
  EXPECT_EQ(owned->fulltext()->default_batch_size(), std::nullopt);
  owned->with_vector(invoker_, {{"default_batch_size", 50}});
  auto first = owned->vector();
  EXPECT_EQ(first->default_batch_size(), std::optional<std::int64_t>(50));
  EXPECT_EQ(first->embedding_dimension(), 1536);
  // The dimension is fixed at construction: naming it again is a duplicate argument,
  // and the earlier handler stays.
  EXPECT_THROW(owned->with_vector(invoker_, {{"embedding_dimension", 3}}), tavlo_core::TypeError);
  EXPECT_EQ(owned->vector(), first);
  syncify(owned->close());

  // Only PostgreSQL.
  EXPECT_EQ(message_of<DatastoreValueError>([] { pg::PostgreSQLDataStore::create({.engine_or_url = "sqlite:///:memory:"}); }),
            "PostgreSQLDataStore works on PostgreSQL only, not sqlite. Use a postgresql URL or engine and retry.");
  auto maria = SqlEngine::create("mariadb://u:pw@127.0.0.1:1/db");
  EXPECT_THROW(pg::PostgreSQLDataStore::create({.engine_or_url = maria}), DatastoreValueError);
  EXPECT_THROW(pg::PostgreSQLDataStore::translate_query_filter(eq("id", "a"), "chunks", std::string("sqlite:///x.db")),
               DatastoreValueError);

  // A store over the caller's engine leaves it open for the others that share it.
  const std::string t = table();
  auto a = store(t);
  syncify(a->close());
  auto b = store(t);
  syncify(b->fulltext()->create(chunk("x", "y")));
  EXPECT_EQ(syncify(b->get_size()), 1);
}

TEST_F(PgStore, JsonbFiltersCompareByTheValuesKind) {
  auto s = store(table());
  auto full = s->fulltext();
  syncify(full->create(std::vector<Chunk>{
      chunk("int5", "Apple pie", {{"page", 5}, {"category", "News"}}),
      chunk("int10", "b", {{"page", 10}, {"category", "sport"}}),
      chunk("float9_5", "c", {{"page", 9.5}, {"flag", nullptr}}),
      chunk("text10", "d", {{"page", "10"}, {"flag", false}}),
      chunk("bool", "e", {{"page", true}, {"items", json::array{"x", 7}}}),
  }));
  auto ids = [&](FilterInput f) { return sorted(ids_of(syncify(full->retrieve({.filters = f})))); };
  // Numbers compare as numbers ("10" > "9" as text would drop int10 and keep text10).
  EXPECT_EQ(ids(gt("metadata.page", 9)), (std::vector<std::string>{"float9_5", "int10"}));
  EXPECT_EQ(ids(eq("metadata.page", 5.0)), std::vector<std::string>{"int5"});
  EXPECT_EQ(ids(eq("metadata.page", "10")), std::vector<std::string>{"text10"});
  EXPECT_EQ(ids(eq("metadata.page", true)), std::vector<std::string>{"bool"});
  EXPECT_EQ(ids(eq("metadata.items[1]", 7)), std::vector<std::string>{"bool"});
  EXPECT_EQ(ids(eq("metadata.items.0", "x")), std::vector<std::string>{"bool"});
  // ILIKE: case is ignored; % and _ match themselves.
  EXPECT_EQ(ids(text_contains("metadata.category", "NEWS")), std::vector<std::string>{"int5"});
  EXPECT_EQ(ids(text_contains("content", "apple")), std::vector<std::string>{"int5"});
  EXPECT_TRUE(ids(text_contains("content", "A_ple")).empty());
  // EXISTS: present and not JSON null; NIN only where the member is there.
  EXPECT_EQ(ids(exists("metadata.flag")), std::vector<std::string>{"text10"});
  EXPECT_EQ(ids(nin("metadata.category", json::array{"News"})), std::vector<std::string>{"int10"});
  EXPECT_EQ(syncify(s->get_size(gt("metadata.page", 9))), 2);
  // A hostile path part is a parameter: no match, no error.
  EXPECT_TRUE(ids(eq("metadata.a'); DROP TABLE x; --", 1)).empty());

  // A clause on a column the table lacks is refused everywhere, and changes nothing.
  const std::string refused = "Column 'colour' does not exist in table '" + s->table_name() +
                              "'. Check the name or id and retry.";
  EXPECT_EQ(message_of<DatastoreValueError>([&] { syncify(full->retrieve({.filters = eq("colour", "red")})); }), refused);
  EXPECT_EQ(message_of<DatastoreValueError>([&] {
              syncify(full->update(json::object{{"content", "gone"}}, {.filters = eq("colour.shade", "red")}));
            }),
            refused);
  EXPECT_EQ(message_of<DatastoreValueError>([&] {
              syncify(s->vector()->delete_({.filters = eq("colour", "red"), .options = QueryOptions({.limit = 2})}));
            }),
            refused);
  EXPECT_EQ(message_of<DatastoreRuntimeError>([&] { syncify(s->get_size(eq("colour", "red"))); }),
            "Failed to get size. Check the datastore connection and configuration, then retry.");
  EXPECT_EQ(syncify(s->get_size()), 5);
  EXPECT_TRUE(ids(eq("content", "gone")).empty());

  auto text = pg::PostgreSQLDataStore::translate_query_filter(eq("metadata.category", "it's"), s->table_name(),
                                                              sql::EngineOrUrl(url_));
  ASSERT_TRUE(text.has_value());
  // The store's table has a jsonb column: read as it is, not converted per row.
  EXPECT_NE(text->find("jsonb_extract_path(" + quoted(s->table_name()) + ".\"metadata\", 'category')"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find("'it''s'"), std::string::npos) << *text;
}

// The store makes its table with a jsonb column and an index of it; a table made
// before with a json column is read and filtered all the same. Both translators (the
// PostgreSQL store's, the SQL store's), on both tables, through retrieve, get_size
// and a filtered delete, answer as SQL's three-valued logic over values read by the
// filter value's kind: the WHERE forms (containment outside NOT) and the conditions
// under NOT select the rows the typed reads do.
TEST_F(PgStore, FiltersAnswerAlikeOnJsonbAndJsonTables) {
  const std::string made = table("made");
  const std::string legacy = table("legacy");
  run("CREATE TABLE " + quoted(legacy) + " (id VARCHAR NOT NULL, content TEXT, metadata JSON, PRIMARY KEY (id))");
  auto pg_made = store(made);
  auto pg_legacy = store(legacy);  // initialize() leaves a table that exists as it is
  auto index_of = [&](const std::string& t) {
    json::object params{{"t", t}};
    auto rows = syncify(pg_made->query("SELECT indexdef FROM pg_indexes WHERE tablename = :t AND indexdef LIKE "
                                       "'%jsonb_path_ops%'",
                                       params));
    return rows.rows.size();
  };
  EXPECT_EQ(index_of(made), 1u);
  EXPECT_EQ(index_of(legacy), 0u);

  const std::vector<Chunk> chunks{
      chunk("a", "x", {{"k", "1"}, {"n", 1}, {"b", true}, {"nested", json::object{{"x", "y"}}}, {"big", 1e17}}),
      chunk("b", "x", {{"k", 1}, {"n", 1.0}, {"b", 1}, {"nested", json::object{{"x", 1}}}, {"small", 1e-07}}),
      chunk("c", "x", {{"k", "x"}, {"n", 9007199254740993LL}, {"b", false}, {"zero", -0.0}}),
      chunk("d", "x", {{"k", nullptr}, {"n", 2.5}}),
      chunk("e", "x", {}),
  };
  std::vector<std::shared_ptr<sql::SQLDataStore>> stores{pg_made, pg_legacy};
  for (const std::string& t : {made, legacy}) {
    auto generic = sql::SQLDataStore::create({.engine_or_url = engine_, .table_name = t});
    generic->with_fulltext();
    stores.push_back(generic);
  }
  syncify(pg_made->fulltext()->create(chunks));
  syncify(pg_legacy->fulltext()->create(chunks));

  // Values and their kinds come back (a float of 1e17 stays a float on jsonb, which would
  // read 1e+17 as an integer).
  for (const auto& s : {pg_made, pg_legacy}) {
    auto back = syncify(s->fulltext()->retrieve({.options = QueryOptions({.order_by = std::string("id")})}));
    ASSERT_EQ(back.size(), chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(back[i].metadata, chunks[i].metadata) << back[i].id;
    EXPECT_TRUE(back[0].metadata.at("big").is_double());
  }

  using Ids = std::vector<std::string>;
  const std::vector<std::pair<FilterInput, Ids>> cases{
      {eq("metadata.k", "1"), {"a"}},
      {eq("metadata.k", 1), {"b"}},
      {not_(eq("metadata.k", "1")), {"c"}},  // b holds a number there, d null, e nothing: unknown
      {ne("metadata.k", "1"), {"c"}},
      {in_("metadata.k", json::array{"1", "x"}), {"a", "c"}},
      {not_(in_("metadata.k", json::array{"1"})), {"c"}},
      {nin("metadata.k", json::array{"1"}), {"c"}},
      {eq("metadata.n", 1), {"a", "b"}},
      {eq("metadata.n", 9007199254740992.0), {}},  // numbers compare exactly
      {not_(eq("metadata.n", 9007199254740992.0)), {"a", "b", "c", "d"}},
      {gt("metadata.n", 2), {"c", "d"}},
      {in_("metadata.n", json::array{1, 2.5}), {"a", "b", "d"}},
      {eq("metadata.b", true), {"a"}},
      {eq("metadata.nested.x", "y"), {"a"}},
      {and_(eq("metadata.k", "1"), eq("metadata.n", 1)), {"a"}},
      {or_(eq("metadata.k", 1), eq("metadata.b", false)), {"b", "c"}},
      {not_(or_(eq("metadata.k", "x"), eq("metadata.n", 2.5))), {"a"}},
      {eq("metadata.k", nullptr), {"d", "e"}},
      {exists("metadata.nested"), {"a", "b"}},
      {text_contains("metadata.k", "1"), {"a"}},
  };
  for (std::size_t si = 0; si < stores.size(); ++si) {
    auto cap = std::static_pointer_cast<sql::SQLFulltextCapability>(stores[si]->BaseDataStore::fulltext());
    for (std::size_t ci = 0; ci < cases.size(); ++ci) {
      SCOPED_TRACE("store " + std::to_string(si) + ", case " + std::to_string(ci));
      const auto& [filter, expected] = cases[ci];
      EXPECT_EQ(sorted(ids_of(syncify(cap->retrieve({.filters = filter})))), expected);
      EXPECT_EQ(syncify(stores[si]->get_size(filter)), static_cast<std::int64_t>(expected.size()));
    }
  }
  // A filtered delete takes the WHERE form too.
  for (const auto& s : {pg_made, pg_legacy}) {
    syncify(s->fulltext()->delete_({.filters = or_(eq("metadata.k", "x"), eq("metadata.n", 1))}));
    EXPECT_EQ(sorted(ids_of(syncify(s->fulltext()->retrieve()))), (Ids{"d", "e"}));
  }
}

// A text holding NUL cannot be sent to PostgreSQL whole: the create is refused, nothing
// of it stored (never stored cut short at the NUL).
TEST_F(PgStore, TextWithNulIsRefused) {
  auto s = store(table());
  std::vector<Chunk> chunks{chunk("ok", "fine"), chunk("nul", std::string("a\0b", 3))};
  auto refused = message_of<DatastoreRuntimeError>([&] { syncify(s->fulltext()->create(chunks)); });
  EXPECT_EQ(refused, "Failed to create records. Check the datastore connection and configuration, then retry.");
  EXPECT_EQ(syncify(s->get_size()), 0);
}

// The column's type as the catalogue gives it, or "" when the table lacks it.
std::string column_type(const std::shared_ptr<pg::PostgreSQLDataStore>& s, const std::string& column) {
  json::object params{{"t", quoted(s->table_name())}, {"c", column}};
  auto rows = syncify(s->query(
      "SELECT format_type(a.atttypid, a.atttypmod) AS type FROM pg_attribute a "
      "WHERE a.attrelid = CAST(:t AS regclass) AND a.attname = :c AND NOT a.attisdropped",
      params));
  return rows.rows.empty() ? "" : std::string(rows.rows[0][0].as_string());
}

TEST_F(PgVector, SetUpOnFirstUse) {
  tavlo_test::LogCapture logs(spdlog::level::info);
  // Names with capitals are quoted: the column lands on this table, under this name.
  const std::string t = table("Chunks");
  auto s = pg::PostgreSQLDataStore::create(
      {.engine_or_url = engine_, .table_name = t, .embedding_column = "Embedding", .embedding_dimension = 3});
  syncify(s->initialize());
  s->with_vector(invoker_);
  auto vec = s->vector();
  syncify(vec->create_from_vector({}));  // nothing: no set-up
  EXPECT_FALSE(vec->index_ensured());
  EXPECT_EQ(column_type(s, "Embedding"), "");
  syncify(vec->create_from_vector({{chunk("a", "x"), {1, 0, 0}}}));
  EXPECT_TRUE(vec->index_ensured());
  EXPECT_EQ(column_type(s, "Embedding"), "vector(3)");
  syncify(vec->create(chunk("b", "y")));
  syncify(vec->ensure_index());
  const auto infos = logs.texts(spdlog::level::info);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "pgvector extension is available."), 1);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "Added column 'Embedding' (vector(3)) to table '" + t + "'."), 1);
  // The translator made before the column was added works on the table read again.
  EXPECT_EQ(ids_of(syncify(vec->retrieve_by_vector({1, 0, 0}, {.filters = eq("id", "a")}))),
            std::vector<std::string>{"a"});

  // The table is read before names are checked; names and dimension only matter when
  // the column must be added.
  auto missing = pg::PostgreSQLDataStore::create({.engine_or_url = engine_, .table_name = "no_such_table_here"});
  missing->with_vector(invoker_);
  EXPECT_EQ(message_of<DatastoreRuntimeError>([&] { syncify(missing->vector()->ensure_index()); }),
            "Table 'no_such_table_here' not found in database. Check the name or id and retry.");
  const std::string odd = table("my-table");
  auto odd_store = pg::PostgreSQLDataStore::create({.engine_or_url = engine_, .table_name = odd});
  syncify(odd_store->initialize());
  odd_store->with_vector(invoker_);
  EXPECT_EQ(message_of<DatastoreValueError>([&] { syncify(odd_store->vector()->ensure_index()); }),
            "Invalid table_name: must be a non-empty alphanumeric identifier (letters, digits, underscores). Check the "
            "input and retry.");
  const std::string zero = table();
  auto zero_store = pg::PostgreSQLDataStore::create({.engine_or_url = engine_, .table_name = zero, .embedding_dimension = 0});
  syncify(zero_store->initialize());
  zero_store->with_vector(invoker_);
  EXPECT_EQ(message_of<DatastoreValueError>([&] { syncify(zero_store->vector()->ensure_index()); }),
            "embedding_dimension must be a positive integer. Correct the value and retry.");
  EXPECT_FALSE(zero_store->vector()->index_ensured());
  // A column of that name is taken as it is, whatever its dimension.
  run("ALTER TABLE " + quoted(zero) + " ADD COLUMN embedding vector(5)");
  zero_store->with_vector(invoker_);
  syncify(zero_store->vector()->ensure_index());
  EXPECT_TRUE(zero_store->vector()->index_ensured());
}

TEST_F(PgVector, ColumnAddedMeanwhileCountsAsMade) {
  tavlo_test::LogCapture logs(spdlog::level::info);
  const std::string t = table();
  auto a = store(t);
  auto b = store(t);
  // `a` has read the table without the column; `b` adds it; `a` meets 42701.
  syncify(a->vector()->get_table());
  syncify(b->vector()->ensure_index());
  syncify(a->vector()->ensure_index());
  EXPECT_TRUE(logs.has("info Embedding column 'embedding' was already created concurrently."));
  syncify(a->vector()->create_from_vector({{chunk("a", "x"), {0, 1, 0}}}));
  EXPECT_EQ(syncify(b->vector()->retrieve_by_vector({0, 1, 0})).at(0).id, "a");
}

TEST_F(PgVector, Search) {
  auto s = store(table());
  auto vec = s->vector();
  std::vector<caps::ChunkVector> pairs;
  // Twelve unit vectors at growing angles from (1, 0, 0): v0 nearest, then v1, ...
  for (int i = 0; i < 12; ++i) {
    const double angle = i * 0.25;
    pairs.push_back({chunk("v" + std::to_string(i), "text " + std::to_string(i), {{"rank", 12 - i}}),
                     {std::cos(angle), std::sin(angle), 0}});
  }
  pairs.push_back({chunk("zero", "nothing"), {0, 0, 0}});
  syncify(vec->create_from_vector(pairs));
  syncify(s->fulltext()->create(std::vector<Chunk>{chunk("plain1", "p"), chunk("plain2", "q")}));

  std::vector<std::string> nearest;
  for (int i = 0; i < 12; ++i) nearest.push_back("v" + std::to_string(i));
  auto ids = [&](caps::RetrieveArgs args) { return ids_of(syncify(vec->retrieve_by_vector({1, 0, 0}, args))); };
  EXPECT_EQ(ids({}), std::vector<std::string>(nearest.begin(), nearest.begin() + 10));
  EXPECT_EQ(ids({.options = QueryOptions({.limit = 0})}), std::vector<std::string>(nearest.begin(), nearest.begin() + 10));
  EXPECT_EQ(ids({.options = QueryOptions({.limit = 3, .offset = 2})}), (std::vector<std::string>{"v2", "v3", "v4"}));
  // Ordering options are accepted and not used.
  EXPECT_EQ(ids({.options = QueryOptions({.order = {OrderSpec("metadata.rank", "asc")}, .limit = 2})}),
            (std::vector<std::string>{"v0", "v1"}));
  EXPECT_EQ(ids({.filters = gte("metadata.rank", 11)}), (std::vector<std::string>{"v0", "v1"}));

  // Everything: the zero vector after every directed one (score 0), then the chunks
  // without an embedding, unscored.
  auto all = syncify(vec->retrieve_by_vector({1, 0, 0}, {.options = QueryOptions({.limit = 20})}));
  ASSERT_EQ(all.size(), 15u);
  EXPECT_NEAR(*all[0].score, 1.0, 1e-6);
  for (std::size_t i = 1; i < 12; ++i) EXPECT_LE(*all[i].score, *all[i - 1].score);
  EXPECT_EQ(all[12].id, "zero");
  EXPECT_EQ(all[12].score, std::optional<double>(0.0));
  EXPECT_EQ(sorted({all[13].id, all[14].id}), (std::vector<std::string>{"plain1", "plain2"}));
  EXPECT_FALSE(all[13].score.has_value());
  EXPECT_FALSE(all[14].score.has_value());
  // Opposite: score 0.
  auto opposite = syncify(vec->retrieve_by_vector({-1, 0, 0}, {.filters = eq("id", "v0")}));
  EXPECT_NEAR(*opposite.at(0).score, 0.0, 1e-6);
  // A query of text is embedded first.
  syncify(vec->create(chunk("emb", "embedded text")));
  auto by_text = syncify(vec->retrieve("embedded text", {.options = QueryOptions({.limit = 1})}));
  EXPECT_EQ(by_text.at(0).id, "emb");
  EXPECT_NEAR(*by_text.at(0).score, 1.0, 1e-6);

  tavlo_test::LogCapture logs;
  EXPECT_EQ(message_of<DatastoreRuntimeError>([&] { syncify(vec->retrieve_by_vector({1, 0})); }),
            "Failed to retrieve by vector. Check the datastore connection and configuration, then retry.");
  EXPECT_TRUE(logs.has("error Failed to retrieve by vector: "));
}

TEST_F(PgVector, CreateUpdateDeleteClear) {
  tavlo_test::LogCapture logs(spdlog::level::info);
  auto s = store(table());
  auto vec = s->vector();
  auto size = [&] { return syncify(s->get_size()); };
  std::vector<caps::ChunkVector> pairs;
  for (int i = 0; i < 8; ++i) {
    pairs.push_back({chunk("d" + std::to_string(i), "c" + std::to_string(i), {{"rank", i}, {"keep", true}}),
                     {1, static_cast<double>(i), 0}});
  }
  syncify(vec->create_from_vector(pairs));
  EXPECT_TRUE(logs.has("info Created 8 records in table '" + s->table_name() + "'."));
  // A blank content refuses the whole batch; a stored id fails it whole.
  EXPECT_EQ(message_of<DatastoreValueError>(
                [&] { syncify(vec->create_from_vector({{chunk("n1", "ok"), {1, 1, 1}}, {chunk("n2", "  "), {1, 1, 1}}})); }),
            "Chunk content cannot be empty. Check the input and retry.");
  EXPECT_EQ(message_of<DatastoreRuntimeError>(
                [&] { syncify(vec->create_from_vector({{chunk("n3", "ok"), {1, 1, 1}}, {chunk("d0", "again"), {1, 1, 1}}})); }),
            "Failed to create records. Check the datastore connection and configuration, then retry.");
  EXPECT_EQ(size(), 8);

  // Update: "vector" writes the embedding column; new content is embedded again;
  // "metadata" replaces the map.
  syncify(vec->update(json::object{{"vector", json::array{0, 0, 1}}}, {.filters = eq("id", "d1")}));
  EXPECT_EQ(syncify(vec->retrieve_by_vector({0, 0, 1}, {.options = QueryOptions({.limit = 1})})).at(0).id, "d1");
  syncify(vec->update(json::object{{"content", "fresh words"}, {"metadata", json::object{{"rank", 100}}}},
                      {.filters = eq("id", "d2")}));
  auto fresh = syncify(vec->retrieve_by_vector(tavlo_test::FakeEMInvoker::embed("fresh words"),
                                               {.options = QueryOptions({.limit = 1})}));
  EXPECT_EQ(fresh.at(0).id, "d2");
  EXPECT_EQ(fresh.at(0).metadata, (json::object{{"rank", 100}}));
  // Filters that constrain nothing skip, with the absent-filter line.
  syncify(vec->update(json::object{{"content", "all"}}));
  syncify(vec->update(json::object{{"content", "all"}}, {.filters = and_()}));
  EXPECT_EQ(logs.texts(spdlog::level::warn),
            std::vector<std::string>(2, "No filters provided for update operation. Skipping update."));
  EXPECT_TRUE(syncify(s->fulltext()->retrieve({.filters = eq("content", "all")})).empty());

  // Delete: nothing without filters (also with options, also for an empty tree).
  syncify(vec->delete_({.options = QueryOptions({.order = {OrderSpec("metadata.rank", "asc")}, .limit = 2})}));
  syncify(vec->delete_({.filters = or_(and_())}));
  EXPECT_EQ(size(), 8);
  // With a filter, a limit and an ordering: exactly the first rows of that order.
  syncify(vec->delete_({.filters = eq("metadata.keep", true),
                        .options = QueryOptions({.order = {OrderSpec("metadata.rank", "desc")}, .limit = 2})}));
  EXPECT_EQ(sorted(ids_of(syncify(s->fulltext()->retrieve()))),
            (std::vector<std::string>{"d0", "d1", "d2", "d3", "d4", "d5"}));
  syncify(vec->delete_({.filters = eq("id", "nobody"), .options = QueryOptions({.limit = 5})}));
  syncify(vec->delete_({.filters = lt("metadata.rank", 2)}));
  EXPECT_EQ(size(), 4);
  const auto infos = logs.texts(spdlog::level::info);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "No filters provided for delete operation. No records will be deleted."),
            2);
  EXPECT_EQ(std::count(infos.begin(), infos.end(), "Deleted records from table '" + s->table_name() + "'."), 3);

  // Clear: an empty table that keeps its embedding column.
  syncify(vec->clear());
  EXPECT_EQ(size(), 0);
  EXPECT_EQ(column_type(s, "embedding"), "vector(3)");
  EXPECT_TRUE(logs.has("info Cleared all records from table '" + s->table_name() + "'."));
}

}  // namespace
