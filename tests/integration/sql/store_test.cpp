// The SQL data store through its public operations on every database (see
// sql_fixture.hpp): table creation, create/retrieve/update/delete/clear, counts, raw
// queries enforced read-only by the server, filter text, and hostile input.

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include "integration/sql/sql_fixture.hpp"
#include "support/log_capture.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"
#include "tavlo_datastore/data_store/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::core::filters;
using namespace tavlo_datastore::data_store::sql;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_core::Task;
using tavlo_datastore::DatastoreNotImplementedError;
using tavlo_datastore::DatastoreRuntimeError;
using tavlo_datastore::DatastoreValueError;
using tavlo_sql_test::Database;

// Builds a Chunk from id, content and optional metadata; every other field keeps its default, so
// read-back chunks can be compared with these whole.
Chunk chunk(std::string id, std::string content, json::object metadata = {}) {
  Chunk c;
  c.id = std::move(id);
  c.content = std::move(content);
  c.metadata = std::move(metadata);
  return c;
}

// Keeps the order of the retrieval. Callers that set no ordering wrap the result in sorted before
// comparing it.
std::vector<std::string> ids_of(const std::vector<Chunk>& chunks) {
  std::vector<std::string> ids;
  for (const auto& c : chunks) ids.push_back(c.id);
  return ids;
}

// Takes the vector by value and returns it sorted, so the caller's vector is untouched. Retrievals
// without order options promise no row order.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The message of the error `f` raises, and the message of its cause.
template <class E, class F>
std::pair<std::string, std::string> error_of(F&& f) {
  // Runs f once. If it throws E, returns what() and the cause's message. Any other std::exception
  // records a test failure and returns an empty pair, as does a call that throws nothing, so the
  // test's later checks still run. E is caught first, so an E that derives from std::exception
  // never reaches the generic handler.
  try {
    f();
  } catch (const E& e) {
    std::string cause;
    // The cause stays empty when the error has no base form or the base has no cause. Several
    // tests rely on this, reading only .first.
    if (auto base = tavlo_core::as_base_error(e); base && base->cause()) {
      cause = tavlo_core::exception_message(base->cause());
    }
    return {e.what(), cause};
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected error: " << e.what();
    return {};
  }
  ADD_FAILURE() << "no error";
  return {};
}

// Parameterized over the databases from the fixture header. Each test gets one engine and a fresh
// table holding the fulltext capability. Every table made through make_store is dropped in
// TearDown.
class SqlStore : public testing::TestWithParam<Database> {
 protected:
  void SetUp() override {
    auto url = tavlo_sql_test::url_of(GetParam());
    // url_of yields nothing when the database's environment variable is unset. The test is then
    // skipped and engine_ stays null.
    if (!url) GTEST_SKIP() << GetParam().variable << " is not set";
    url_ = *url;
    // One engine serves every store a test creates, including stores over tables that do not
    // exist.
    engine_ = tavlo_datastore::net::sql::SqlEngine::create(url_);
    table_ = tavlo_sql_test::unique_table("chunks");
    store_ = make_store(table_);
    // initialize runs before with_fulltext and before any operation. Calling it again changes
    // nothing (see TablesAndErrors).
    syncify(store_->initialize());
    store_->with_fulltext();
  }
  void TearDown() override {
    // TearDown also runs after GTEST_SKIP in SetUp. By then no engine exists and no table was
    // made.
    if (!engine_) return;
    for (const auto& t : tables_) {
      // Each name is quoted for the engine's dialect, so hostile names such as the one in
      // HostileNamesAndValues drop as a single identifier. IF EXISTS makes a table registered
      // twice harmless.
      std::vector<std::string> drop{"DROP TABLE IF EXISTS " + tavlo_datastore::net::sql::quote_identifier(t, engine_->dialect())};
      // A failed drop is swallowed, so the remaining drops and dispose still run.
      try {
        syncify(engine_->run_in_transaction(std::move(drop)));
      } catch (const std::exception&) {
      }
    }
    syncify(engine_->dispose());
  }

  // The table is recorded before the store is created, so it is dropped even if creation throws.
  // Stores built directly with SQLDataStore::create are not recorded.
  std::shared_ptr<SQLDataStore> make_store(const std::string& table) {
    tables_.push_back(table);
    return SQLDataStore::create(SQLDataStore::Args{.engine_or_url = engine_, .table_name = table});
  }
  // Valid only after with_fulltext has run in SetUp.
  std::shared_ptr<SQLFulltextCapability> cap() { return store_->fulltext(); }
  // A coroutine, so callers wrap it in syncify. A batch_size of nullopt leaves batching to the
  // capability.
  Task<void> create(std::vector<Chunk> chunks, caps::BatchSize batch_size = std::nullopt) {
    caps::CreateArgs args{.batch_size = batch_size};
    co_await cap()->create(std::move(chunks), std::move(args));
  }
  std::vector<Chunk> retrieve(std::optional<FilterInput> filters, std::optional<QueryOptions> options = std::nullopt) {
    caps::RetrieveArgs args{.filters = std::move(filters), .options = std::move(options)};
    return syncify(cap()->retrieve(std::move(args)));
  }
  // Counts through the store's get_size, not the capability, and blocks until done.
  std::int64_t size(std::optional<FilterInput> filters = std::nullopt) { return syncify(store_->get_size(filters)); }
  Database db() const { return GetParam(); }
  // Compares against the fixture's database name; the tests check "postgres" and "mariadb".
  bool is(const char* name) const { return GetParam().name == name; }

  std::string url_;
  std::shared_ptr<tavlo_datastore::net::sql::SqlEngine> engine_;
  std::string table_;
  // Every table registered through make_store, possibly with duplicates, dropped in TearDown.
  std::vector<std::string> tables_;
  std::shared_ptr<SQLDataStore> store_;
};

// insert_or_assign means a repeated key keeps its last value.
json::object meta(std::initializer_list<std::pair<std::string, json::value>> entries) {
  json::object o;
  for (auto& [k, v] : entries) o.insert_or_assign(k, v);
  return o;
}

TEST_P(SqlStore, CreateRetrieveCountAndPage) {
  tavlo_test::LogCapture logs(spdlog::level::info);
  std::vector<Chunk> chunks;
  // Metadata for chunk i: page i, score i/2.0 (0, 0.5, … 3.0), even for even i, kind "x" for i<3
  // and "y" otherwise. nested.tags[1] holds i.
  for (int i = 0; i < 7; ++i) {
    json::object nested{{"user", json::object{{"name", "n" + std::to_string(i)}}}, {"tags", json::array{"a", i}}};
    chunks.push_back(chunk("c" + std::to_string(i), "text " + std::to_string(i),
                           meta({{"page", i}, {"score", i / 2.0}, {"even", i % 2 == 0}, {"kind", i < 3 ? "x" : "y"},
                                 {"nested", nested}})));
  }
  // Seven chunks with batch size 3 are written as batches of 3, 3 and 1, one log line each, as
  // checked below.
  syncify(create(chunks, 3));
  EXPECT_EQ(logs.texts(spdlog::level::info),
            (std::vector<std::string>{"Created 3 records in table '" + table_ + "'.",
                                      "Created 3 records in table '" + table_ + "'.",
                                      "Created 1 records in table '" + table_ + "'."}));
  // Everything reads back, nested metadata included.
  auto all = retrieve(std::nullopt);
  ASSERT_EQ(all.size(), 7u);
  auto c3 = *std::find_if(all.begin(), all.end(), [](const Chunk& c) { return c.id == "c3"; });
  // Equality with the input shows nested metadata round-trips.
  EXPECT_EQ(c3, chunks[3]);
  // A plain retrieval assigns no score.
  EXPECT_FALSE(c3.score.has_value());

  EXPECT_EQ(size(), 7);
  // kind "x" covers i=0,1,2, so the count is 3. A QueryFilter holding the one clause counts the
  // same, and an empty QueryFilter counts all 7.
  EXPECT_EQ(size(eq("metadata.kind", "x")), 3);
  EXPECT_EQ(size(QueryFilter({eq("metadata.kind", "x")})), 3);
  EXPECT_EQ(size(QueryFilter()), 7);
  EXPECT_EQ(sorted(ids_of(retrieve(gte("metadata.page", 5)))), (std::vector<std::string>{"c5", "c6"}));
  // score = i/2.0 < 1.0 holds only for i=0 and i=1.
  EXPECT_EQ(sorted(ids_of(retrieve(lt("metadata.score", 1.0)))), (std::vector<std::string>{"c0", "c1"}));
  EXPECT_EQ(sorted(ids_of(retrieve(eq("metadata.even", false)))), (std::vector<std::string>{"c1", "c3", "c5"}));
  // The list mixes int 1, double 2.0 and 9. Pages 1 and 2 match, so 2.0 equals the stored integer
  // 2; no page is 9.
  EXPECT_EQ(sorted(ids_of(retrieve(in_("metadata.page", json::array{1, 2.0, 9})))), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_EQ(sorted(ids_of(retrieve(eq("metadata.nested.user.name", "n4")))), std::vector<std::string>{"c4"});
  // tags is ["a", i], so index 1 equal to 6 selects c6.
  EXPECT_EQ(sorted(ids_of(retrieve(eq("metadata.nested.tags[1]", 6)))), std::vector<std::string>{"c6"});
  // "t 2" is a substring of "text 2" only.
  EXPECT_EQ(sorted(ids_of(retrieve(text_contains("content", "t 2")))), std::vector<std::string>{"c2"});
  // c0 by id, plus kind "y" (i≥3) with page > 5, which is only c6.
  EXPECT_EQ(sorted(ids_of(retrieve(or_(eq("id", "c0"), and_(eq("metadata.kind", "y"), gt("metadata.page", 5)))))),
            (std::vector<std::string>{"c0", "c6"}));
  EXPECT_EQ(sorted(ids_of(retrieve(not_(eq("metadata.kind", "x"))))), (std::vector<std::string>{"c3", "c4", "c5", "c6"}));
  // A value of another kind than the stored one reads as NULL: no match, no error.
  EXPECT_EQ(retrieve(eq("metadata.kind", 1)).size(), 0u);
  // nested is an object, so comparing it with a number matches nothing.
  EXPECT_EQ(retrieve(gt("metadata.nested", 1)).size(), 0u);

  // Ordered by page descending: c6, c5, c4…. Offset 1 skips c6 and limit 2 keeps c5 and c4.
  QueryOptions page({.order_by = std::string("metadata.page"), .order_desc = true, .limit = 2, .offset = 1});
  EXPECT_EQ(ids_of(retrieve(std::nullopt, page)), (std::vector<std::string>{"c5", "c4"}));
  // A limit of 0 returns no rows rather than meaning "no limit".
  QueryOptions by_id({.order = {OrderSpec("id", "asc")}, .limit = 0});
  EXPECT_TRUE(retrieve(std::nullopt, by_id).empty());
}

TEST_P(SqlStore, UpdateDeleteAndClear) {
  tavlo_test::LogCapture logs(spdlog::level::info);
  std::vector<Chunk> chunks;
  // Six chunks d0..d5 with n = i and keep = 1.
  for (int i = 0; i < 6; ++i) chunks.push_back(chunk("d" + std::to_string(i), "c", meta({{"n", i}, {"keep", 1}})));
  syncify(create(chunks));
  // Without filters: nothing changes, one log line each (also with delete options).
  syncify(cap()->update(json::object{{"content", "z"}}));
  caps::DeleteArgs no_filters{.options = QueryOptions({.limit = 1})};
  syncify(cap()->delete_(no_filters));
  EXPECT_TRUE(logs.has("warning No filters provided for update operation. Skipping update."));
  EXPECT_TRUE(logs.has("info No filters provided for delete operation. No records will be deleted."));
  EXPECT_EQ(size(), 6);
  // A metadata update replaces the whole map; content alone leaves metadata.
  caps::UpdateArgs one{.filters = eq("id", "d1")};
  // After this, d1's metadata lacks keep, as the expectation below shows.
  syncify(cap()->update(json::object{{"metadata", json::object{{"n", 100}}}}, one));
  caps::UpdateArgs two{.filters = eq("id", "d2")};
  syncify(cap()->update(json::object{{"content", "new"}}, two));
  auto d1 = retrieve(eq("id", "d1")).at(0);
  auto d2 = retrieve(eq("id", "d2")).at(0);
  EXPECT_EQ(d1.metadata, meta({{"n", 100}}));
  EXPECT_EQ(d2.content, "new");
  // A content-only update leaves d2's original metadata {n:2, keep:1}.
  EXPECT_EQ(d2.metadata, meta({{"n", 2}, {"keep", 1}}));
  EXPECT_TRUE(logs.has("info Updated records in table '" + table_ + "'."));
  // An update naming no column fails in the database.
  caps::UpdateArgs bad{.filters = eq("id", "d1")};
  // An unknown column in an update surfaces as DatastoreRuntimeError with a generic message. An
  // unknown column in a filter is a DatastoreValueError instead (see TablesAndErrors).
  auto [message, cause] = error_of<DatastoreRuntimeError>([&] { syncify(cap()->update(json::object{{"nope", 1}}, bad)); });
  EXPECT_EQ(message, "Failed to update records. Check the datastore connection and configuration, then retry.");
  // Delete by options: the first two of the ordering, nothing else.
  caps::DeleteArgs window{.filters = gte("metadata.keep", 1),
                          .options = QueryOptions({.order = {OrderSpec("id", "desc")}, .limit = 2})};
  // keep ≥ 1 matches all six rows. Ordering by id descending with limit 2 deletes d5 and d4,
  // leaving d0..d3.
  syncify(cap()->delete_(window));
  EXPECT_EQ(sorted(ids_of(retrieve(std::nullopt))), (std::vector<std::string>{"d0", "d1", "d2", "d3"}));
  caps::DeleteArgs by_filter{.filters = in_("id", json::array{"d0", "d3"})};
  // Removes d0 and d3, leaving d1 and d2.
  syncify(cap()->delete_(by_filter));
  EXPECT_EQ(sorted(ids_of(retrieve(std::nullopt))), (std::vector<std::string>{"d1", "d2"}));
  EXPECT_TRUE(logs.has("info Deleted records from table '" + table_ + "'."));
  syncify(cap()->clear());
  EXPECT_EQ(size(), 0);
  EXPECT_TRUE(logs.has("info Cleared all records from table '" + table_ + "'."));
  // Clearing an empty table must not throw; nothing else is checked.
  syncify(cap()->clear());  // an empty table clears too
}

TEST_P(SqlStore, FiltersWithoutClausesReadEveryRowAndWriteNone) {
  // A retrieval reads a given tree as it stands: one that admits every row has no WHERE
  // clause; one that admits none (a negated empty tree) finds nothing. An update or a
  // delete never reaches every row through such a tree: one that constrains nothing
  // skips as absent filters do (whatever the options), one that admits none changes
  // nothing.
  struct Case {
    const char* name;
    QueryFilter filter;
    // True when the tree constrains nothing; false when it admits no row.
    bool every_row;
  };
  // Going by the expectations, an empty and_ or or_ constrains nothing, and so do groups built
  // only from such trees. Even or_ with a real clause constrains nothing once one branch does. A
  // not_ over an empty group admits no row, and and_ with such a not_ admits none.
  const std::vector<Case> cases{
      {"and_()", and_(), true},
      {"or_(and_())", or_(and_()), true},
      {"or_(and_(), clause)", or_(and_(), eq("id", "e0")), true},
      {"and_(or_())", and_(or_()), true},
      {"not_(and_())", not_(and_()), false},
      {"and_(clause, not_(or_()))", and_(eq("id", "e0"), not_(or_())), false},
  };
  // Ordering by id makes exact vector comparisons hold.
  const QueryOptions by_id({.order = {OrderSpec("id", "asc")}});
  const std::vector<std::string> all{"e0", "e1", "e2"};
  const std::vector<std::string> none;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture lives for one case, so has() sees only this case's log lines.
    tavlo_test::LogCapture logs(spdlog::level::info);
    // Each case starts again from e0..e2 with their original content.
    syncify(cap()->clear());
    syncify(create({chunk("e0", "a"), chunk("e1", "b"), chunk("e2", "c")}));
    EXPECT_EQ(ids_of(retrieve(c.filter, by_id)), c.every_row ? all : none);
    EXPECT_EQ(size(c.filter), c.every_row ? 3 : 0);
    caps::UpdateArgs update{.filters = c.filter};
    syncify(cap()->update(json::object{{"content", "changed"}}, update));
    // No row ever gets the new content. Every-row cases skip the update; admit-none cases run it
    // and it matches nothing.
    EXPECT_EQ(ids_of(retrieve(eq("content", "changed"), by_id)), none);
    EXPECT_EQ(logs.has("warning No filters provided for update operation. Skipping update."), c.every_row);
    // Options-based: the first two of the ordering.
    caps::DeleteArgs window{.filters = c.filter, .options = QueryOptions({.order = {OrderSpec("id", "asc")}, .limit = 2})};
    // A windowed delete and a plain one with order_desc. Neither removes a row in any case, as the
    // next check shows.
    syncify(cap()->delete_(window));
    caps::DeleteArgs plain{.filters = c.filter, .options = QueryOptions({.order_desc = true})};
    syncify(cap()->delete_(plain));
    EXPECT_EQ(ids_of(retrieve(std::nullopt, by_id)), all);
    EXPECT_EQ(logs.has("info No filters provided for delete operation. No records will be deleted."), c.every_row);
  }
}

TEST_P(SqlStore, DuplicatesFailTheirBatchOnly) {
  tavlo_test::LogCapture logs;
  syncify(create({chunk("a", "1")}));
  auto [message, cause] = error_of<DatastoreRuntimeError>([&] {
    // Batch size 2 gives [b, c] and [a, d]. The first batch is written; the second fails on the
    // duplicate a, so d is missing and the earlier a keeps content "1".
    syncify(create({chunk("b", "2"), chunk("c", "3"), chunk("a", "again"), chunk("d", "4")}, 2));
  });
  EXPECT_EQ(message, "Failed to create records. Check the datastore connection and configuration, then retry.");
  // The database's own error is kept as the cause.
  EXPECT_FALSE(cause.empty());
  EXPECT_EQ(sorted(ids_of(retrieve(std::nullopt))), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(retrieve(eq("id", "a")).at(0).content, "1");
  // Ids differing in case are two chunks everywhere.
  syncify(create({chunk("A", "upper")}));
  // a, b, c and A make four rows.
  EXPECT_EQ(size(), 4);
  // A value JSON cannot hold fails its batch as a create error.
  auto nan = error_of<DatastoreRuntimeError>([&] { syncify(create({chunk("n", "x", meta({{"v", std::nan("")}}))})); });
  // A NaN fails with the same create message as the duplicate id above.
  EXPECT_EQ(nan.first, message);
}

TEST_P(SqlStore, ModelRows) {
  tavlo_test::LogCapture logs(spdlog::level::info);
  std::vector<SqlCreateItem> items;
  // A SqlModel naming the capability's table, with raw column values, is created in one call
  // alongside a plain Chunk.
  items.emplace_back(SqlModel{.table_name = table_, .values = {{"id", "m1"}, {"content", "model"},
                                                              {"metadata", json::object{{"k", 1}}}}});
  items.emplace_back(chunk("c1", "chunk"));
  syncify(cap()->create(items));
  EXPECT_EQ(sorted(ids_of(retrieve(std::nullopt))), (std::vector<std::string>{"c1", "m1"}));
  EXPECT_EQ(retrieve(eq("metadata.k", 1)).at(0).id, "m1");
  // The log line counts only the SqlModel records.
  EXPECT_TRUE(logs.has("info Created 1 SqlModel records in table '" + table_ + "'."));
  std::vector<SqlCreateItem> mixed;
  mixed.emplace_back(chunk("c2", "chunk"));
  // A model naming another table is rejected with DatastoreValueError.
  mixed.emplace_back(SqlModel{.table_name = std::string("other"), .values = {{"id", "m2"}}});
  auto [message, cause] = error_of<DatastoreValueError>([&] { syncify(cap()->create(mixed)); });
  EXPECT_EQ(message, "SqlModel.table_name='other' but this capability operates on table '" + table_ +
                         "'. Pass only models that map to this capability's table.");
  // Still 2: c2 from the mixed call was not written either.
  EXPECT_EQ(size(), 2);
}

TEST_P(SqlStore, TablesAndErrors) {
  // initialize twice changes nothing; a store over a missing table fails on use.
  syncify(store_->initialize());
  // Not made through make_store, so TearDown does not drop it. The failure shows only when it is
  // used.
  auto missing = SQLDataStore::create(SQLDataStore::Args{.engine_or_url = engine_, .table_name = "no_such_table"});
  missing->with_fulltext();
  auto [message, cause] = error_of<DatastoreRuntimeError>([&] { syncify(missing->fulltext()->retrieve()); });
  EXPECT_EQ(message, "Table 'no_such_table' not found in database. Check the name or id and retry.");
  // get_size wraps every failure, with its cause.
  auto unregistered = make_store(table_);
  auto size_error = error_of<DatastoreRuntimeError>([&] { syncify(unregistered->get_size()); });
  EXPECT_EQ(size_error.first, "Failed to get size. Check the datastore connection and configuration, then retry.");
  // Here the unsupported operator appears only in the cause, under the generic get_size message.
  auto fuzzy_error = error_of<DatastoreRuntimeError>([&] { size(fuzzy("content", "x")); });
  EXPECT_NE(fuzzy_error.second.find("Operator 'fuzzy' is not supported"), std::string::npos);
  // retrieve_fuzzy raises DatastoreNotImplementedError directly rather than a wrapped runtime
  // error.
  auto fuzzy_retrieve = error_of<DatastoreNotImplementedError>([&] { syncify(cap()->retrieve_fuzzy("x")); });
  EXPECT_EQ(fuzzy_retrieve.first,
            "Fuzzy search is not supported in SQL fulltext capability. Use a datastore or option that supports it.");
  auto bad_column = error_of<DatastoreValueError>([&] { retrieve(eq("nope", 1)); });
  EXPECT_EQ(bad_column.first, "Column 'nope' does not exist in table '" + table_ + "'. Check the name or id and retry.");
}

TEST_P(SqlStore, HostileNamesAndValues) {
  // A table name full of quoting characters is one identifier.
  const std::string weird = tavlo_sql_test::unique_table("we\"ird`na'me; DROP TABLE x");
  auto store = make_store(weird);
  syncify(store->initialize());
  store->with_fulltext();
  // The first chunk's content holds %, _ and \, which LIKE patterns can treat as special. The
  // second chunk is a near miss that differs in those characters only.
  std::vector<Chunk> chunks{chunk("x'); DROP TABLE chunks; --", "50% of a_b \\ c", meta({{"q'uote", "\"; --"}})),
                            chunk("plain", "50 of ab c")};
  caps::CreateArgs args;
  syncify(store->fulltext()->create(chunks, args));
  // Unescaped, "50%" would also match "50 of ab c". Only the first chunk matching shows % is taken
  // literally.
  caps::RetrieveArgs contains{.filters = text_contains("content", "50%")};
  EXPECT_EQ(ids_of(syncify(store->fulltext()->retrieve(contains))), std::vector<std::string>{chunks[0].id});
  caps::RetrieveArgs underscore{.filters = text_contains("content", "a_b")};
  EXPECT_EQ(ids_of(syncify(store->fulltext()->retrieve(underscore))), std::vector<std::string>{chunks[0].id});
  caps::RetrieveArgs backslash{.filters = text_contains("content", "\\")};
  EXPECT_EQ(ids_of(syncify(store->fulltext()->retrieve(backslash))), std::vector<std::string>{chunks[0].id});
  caps::RetrieveArgs by_id{.filters = eq("id", json::value(chunks[0].id))};
  // The whole chunk, with its quoted id and metadata key, reads back equal.
  EXPECT_EQ(syncify(store->fulltext()->retrieve(by_id)).at(0), chunks[0]);
  caps::RetrieveArgs bad_path{.filters = eq("metadata.a'b", 1)};
  EXPECT_THROW(syncify(store->fulltext()->retrieve(bad_path)), DatastoreValueError);
  // Both chunks are stored and the table is intact.
  EXPECT_EQ(syncify(store->get_size()), 2);
}

TEST_P(SqlStore, RawQueries) {
  syncify(create({chunk("r1", "a"), chunk("r2", "b"), chunk("r3", "c")}));
  // The raw SQL text embeds the table name quoted for the dialect.
  const std::string t = tavlo_datastore::net::sql::quote_identifier(table_, engine_->dialect());
  json::object params{{"low", "r2"}};
  // :low is bound from params. id >= 'r2' keeps r2 and r3, ordered by id.
  RowTable rows = syncify(store_->query("SELECT id, content FROM " + t + " WHERE id >= :low ORDER BY id", params));
  EXPECT_EQ(rows.columns, (std::vector<std::string>{"id", "content"}));
  ASSERT_EQ(rows.rows.size(), 2u);
  EXPECT_EQ(rows.rows[1][0], json::value("r3"));
  // The third argument is the row cap. Exactly 3 rows under a cap of 3 passes; under a cap of 2 it
  // fails, and the cap appears in the message.
  EXPECT_EQ(syncify(store_->query("SELECT id FROM " + t, std::nullopt, 3)).rows.size(), 3u);
  auto capped = error_of<DatastoreValueError>([&] { syncify(store_->query("SELECT id FROM " + t, std::nullopt, 2)); });
  EXPECT_EQ(capped.first, "Raw SQL query returned more than the maximum allowed rows (2). Check the input and retry.");
  // A cap of 0 is rejected even for a query returning one row.
  EXPECT_THROW(syncify(store_->query("SELECT 1", std::nullopt, 0)), DatastoreValueError);
  // An empty result still reports its column names, here the alias x.
  RowTable empty = syncify(store_->query("SELECT id AS x FROM " + t + " WHERE 1 = 0"));
  EXPECT_EQ(empty.columns, std::vector<std::string>{"x"});
  EXPECT_TRUE(empty.rows.empty());
  auto failed = error_of<DatastoreRuntimeError>([&] { syncify(store_->query("SELECT * FROM no_such_table_here")); });
  EXPECT_EQ(failed.first, "SQL database query failed. Check the datastore connection and configuration, then retry.");
  // A DELETE is refused as a value error, and the count below shows no row went.
  EXPECT_THROW(syncify(store_->query("DELETE FROM " + t)), DatastoreValueError);
  EXPECT_EQ(size(), 3);
}

TEST_P(SqlStore, RawQueriesAreReadOnlyOnTheServer) {
  // Statements the lexical check lets through but that would write: the server's
  // read-only transaction refuses them.
  std::vector<std::string> writers;
  // These are SELECT statements that change sequence state. Other databases get no writers, so the
  // loops below do nothing for them.
  if (is("postgres")) {
    std::vector<std::string> setup{"CREATE SEQUENCE IF NOT EXISTS tavlo_seq_test"};
    syncify(engine_->run_in_transaction(std::move(setup)));
    writers = {"SELECT setval('tavlo_seq_test', 42)", "SELECT nextval('tavlo_seq_test')"};
  } else if (is("mariadb")) {
    std::vector<std::string> setup{"CREATE SEQUENCE IF NOT EXISTS tavlo_seq_test"};
    syncify(engine_->run_in_transaction(std::move(setup)));
    writers = {"SELECT nextval(tavlo_seq_test)"};
  }
  for (const auto& sql : writers) {
    auto refused = error_of<DatastoreRuntimeError>([&] { syncify(store_->query(sql)); });
    EXPECT_EQ(refused.first, "SQL database query failed. Check the datastore connection and configuration, then retry.")
        << sql;
  }
  // On a set session: the read-only part ends with the query; the session's own
  // transaction goes on and can write and commit.
  syncify(create({chunk("s1", "x")}));
  // SQLite's in-memory database is one connection, which the set session holds from
  // its first statement: the capability's table must be known before.
  EXPECT_EQ(size(), 1);
  // With a session set, store operations use it. The writes below therefore stay in its open
  // transaction until commit.
  auto session = engine_->session();
  store_->set_session(session);
  const std::string t = tavlo_datastore::net::sql::quote_identifier(table_, engine_->dialect());
  syncify(session->begin());
  // A raw query inside the session's own transaction still reads.
  EXPECT_EQ(syncify(store_->query("SELECT id FROM " + t)).rows.size(), 1u);
  // MySQL cannot make an open transaction read-only: there only the lexical check holds.
  if (!is("mariadb")) {
    // Inside the open transaction, the sequence writers are still refused, except on MariaDB.
    for (const auto& sql : writers) EXPECT_THROW(syncify(store_->query(sql)), DatastoreRuntimeError) << sql;
  }
  tavlo_datastore::net::sql::SqlText insert{"INSERT INTO " + t + " (id, content) VALUES ('s2', 'y')"};
  syncify(session->execute(std::move(insert)));
  // get_size runs on the set session and counts its uncommitted insert.
  EXPECT_EQ(syncify(store_->get_size()), 2);  // the set session sees its own write
  syncify(session->commit());
  // Clearing the session returns the store to the engine. The count then comes from outside the
  // session and sees only the committed row.
  store_->set_session(nullptr);
  EXPECT_EQ(size(), 2);
  syncify(session->close());
  // writers is non-empty only on PostgreSQL and MariaDB, exactly where the sequence was created.
  if (!writers.empty()) {
    std::vector<std::string> drop{"DROP SEQUENCE IF EXISTS tavlo_seq_test"};
    syncify(engine_->run_in_transaction(std::move(drop)));
  }
}

// Databases another engine can open too (a private in-memory SQLite database cannot be).
class SqlStoreSharedDatabase : public SqlStore {};

TEST_P(SqlStoreSharedDatabase, FilterAsText) {
  // The url gives the translation a way to reflect the table. The single quote in "it's" is
  // doubled in the inlined literal.
  auto text = SQLDataStore::translate_query_filter(eq("id", "it's"), table_, EngineOrUrl(url_));
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("it''s"), std::string::npos) << *text;
  // Columns are qualified by the quoted table name followed by a dot.
  EXPECT_NE(text->find(tavlo_datastore::net::sql::quote_identifier(table_, engine_->dialect()) + "."),
            std::string::npos);
  // An empty QueryFilter and an absent filter both translate to nothing, whether a url or an
  // engine is given.
  EXPECT_EQ(SQLDataStore::translate_query_filter(QueryFilter(), table_, EngineOrUrl(url_)), std::nullopt);
  EXPECT_EQ(SQLDataStore::translate_query_filter(std::nullopt, table_, EngineOrUrl(engine_)), std::nullopt);
  auto missing = error_of<DatastoreRuntimeError>(
      [&] { SQLDataStore::translate_query_filter(eq("id", 1), "no_such_table", EngineOrUrl(url_)); });
  EXPECT_EQ(missing.first, "Table 'no_such_table' not found in database. Check the name or id and retry.");
  // Without engine_or_url, the table cannot be reflected, so the call fails before any lookup.
  auto absent = error_of<DatastoreValueError>([&] { SQLDataStore::translate_query_filter(eq("id", 1), table_); });
  EXPECT_EQ(absent.first, "engine_or_url is required for table reflection. Provide the missing value and retry.");
}

// PostgreSQL only: the client cancels a running statement on the server (a cancel
// request, sent without waiting for it).
class SqlStorePostgres : public SqlStore {};

TEST_P(SqlStorePostgres, CancellationStopsTheServerStatement) {
  // A separate io_context runs the query on its own thread, while this thread polls through
  // syncify.
  asio::io_context ctx;
  asio::cancellation_signal signal;
  std::exception_ptr outcome;
  bool done = false;
  // The spawned query's completion is tied to the signal's slot, so emitting the signal cancels
  // it.
  asio::co_spawn(ctx, store_->query("SELECT pg_sleep(30)"),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, RowTable) {
                   outcome = e;
                   done = true;
                 }));
  // Cancel once the statement runs on the server.
  auto running = [&] {
    json::object params{{"q", "SELECT pg_sleep(30)"}};
    auto rows = syncify(store_->query("SELECT count(*) AS n FROM pg_stat_activity WHERE state = 'active' AND query = :q",
                                      params));
    return rows.rows.at(0).at(0) == json::value(1);
  };
  // join returns once the spawned query completes, which here happens after cancellation.
  std::thread loop([&] { ctx.run(); });
  // Polls for up to 200 × 25 ms = 5 s, then cancels even if the sleep was never seen running.
  for (int i = 0; i < 200 && !running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // The signal is emitted on the io_context's thread, the same thread as the coroutine it cancels.
  asio::post(ctx, [&] { signal.emit(asio::cancellation_type::terminal); });
  loop.join();
  ASSERT_TRUE(done);
  EXPECT_TRUE(tavlo_core::is_cancellation(outcome));
  // The server stopped the statement (the cancel request), and the store works on.
  bool stopped = false;
  // The assignment in the condition records the last poll. The loop stops as soon as the sleep is
  // gone, or after 5 s.
  for (int i = 0; i < 200 && !(stopped = !running()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(stopped);
  // The store still answers a query after the cancellation.
  EXPECT_EQ(syncify(store_->query("SELECT 1 AS one")).rows.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Databases, SqlStore, testing::ValuesIn(tavlo_sql_test::databases()),
                         tavlo_sql_test::database_name);

std::vector<Database> databases_except(const std::string& name) {
  std::vector<Database> kept;
  for (const Database& db : tavlo_sql_test::databases()) {
    if (db.name != name) kept.push_back(db);
  }
  return kept;
}

std::vector<Database> database_named(const std::string& name) {
  std::vector<Database> kept;
  for (const Database& db : tavlo_sql_test::databases()) {
    if (db.name == name) kept.push_back(db);
  }
  return kept;
}

// Every database except sqlite_memory.
INSTANTIATE_TEST_SUITE_P(Databases, SqlStoreSharedDatabase, testing::ValuesIn(databases_except("sqlite_memory")),
                         tavlo_sql_test::database_name);
// Only the database named postgres, so this suite has no instances when postgres is not listed.
INSTANTIATE_TEST_SUITE_P(Databases, SqlStorePostgres, testing::ValuesIn(database_named("postgres")),
                         tavlo_sql_test::database_name);

}  // namespace
