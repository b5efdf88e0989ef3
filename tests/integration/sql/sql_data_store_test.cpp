// The relational SQL data store on every database (see sql_fixture.hpp): create,
// read, update and delete over table models, raw queries the server keeps read-only,
// the failure table, column encryption as stored, and hostile names and values.

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <thread>
#include <chrono>
#include <cstdlib>
#include <unistd.h>

#include <gtest/gtest.h>

#include "integration/sql/sql_fixture.hpp"
#include "sql/sql_data_store_support.hpp"
#include "support/log_capture.hpp"
#include "support/relay.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/net/sql/driver_internal.hpp"
#include "tavlo_datastore/sql_data_store.hpp"
#include "tavlo_datastore/sql_data_store/constants.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::sql_data_store;
using tavlo_core::syncify;
using tavlo_datastore::DatastoreRuntimeError;
using tavlo_datastore::DatastoreValueError;
using tavlo_datastore::net::sql::Dialect;
using tavlo_datastore::net::sql::quote_identifier;
using tavlo_datastore::net::sql::SqlError;
using tavlo_sql_data_store_test::holds;
using tavlo_sql_data_store_test::is_encryption_of;
using tavlo_sql_data_store_test::raised;
using tavlo_sql_data_store_test::RecordingEncryptor;
using tavlo_sql_test::Database;
using Args = SQLAlchemySQLDataStore::Args;

constexpr const char* SUFFIX = ". Check the datastore connection and configuration, then retry.";

QueryFilter where(json::object conditions) { return QueryFilter({.conditions = std::move(conditions)}); }

// The values of one column of a table, in row order.
std::vector<json::value> column(const RowTable& table, const std::string& name) {
  const auto it = std::find(table.columns.begin(), table.columns.end(), name);
  EXPECT_NE(it, table.columns.end()) << name;
  std::vector<json::value> out;
  if (it == table.columns.end()) return out;
  const auto index = static_cast<std::size_t>(it - table.columns.begin());
  for (const auto& row : table.rows) out.push_back(row[index]);
  return out;
}

std::vector<std::int64_t> ids(const RowTable& table) {
  std::vector<std::int64_t> out;
  for (const auto& v : column(table, "id")) out.push_back(v.to_number<std::int64_t>());
  return out;
}

std::vector<std::int64_t> sorted(std::vector<std::int64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class SqlDataStoreIt : public testing::TestWithParam<Database> {
 protected:
  void SetUp() override {
    auto url = tavlo_sql_test::url_of(GetParam());
    if (!url) GTEST_SKIP() << GetParam().variable << " is not set";
    url_ = *url;
  }

  void TearDown() override {
    for (auto& [store, table] : made_) {
      std::vector<std::string> drop{"DROP TABLE IF EXISTS " + quote_identifier(table, store->engine()->dialect())};
      try {
        syncify(store->engine()->run_in_transaction(std::move(drop)));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "dropping " << table << ": " << e.what();
      }
    }
  }

  std::shared_ptr<SQLAlchemySQLDataStore> make_store(std::shared_ptr<tavlo_datastore::encryptor::BaseEncryptor> e = {},
                                                      std::vector<std::string> entries = {}) {
    return SQLAlchemySQLDataStore::create(
        {.engine_or_url = url_, .encryptor = std::move(e), .encrypted_table_fields = std::move(entries)});
  }

  Dialect dialect(const std::shared_ptr<SQLAlchemySQLDataStore>& store) const { return store->engine()->dialect(); }

  // Creates `table` (dropped at the end) with an integer key "id" and text columns, and
  // gives its model.
  ModelClass make_table(const std::shared_ptr<SQLAlchemySQLDataStore>& store, const std::string& table,
                        const std::vector<std::string>& text_columns, const std::vector<std::string>& int_columns = {}) {
    const Dialect d = dialect(store);
    std::string ddl = "CREATE TABLE " + quote_identifier(table, d) + " (" + quote_identifier("id", d) +
                      " INTEGER PRIMARY KEY";
    std::vector<std::string> columns{"id"};
    for (const auto& c : text_columns) {
      ddl += ", " + quote_identifier(c, d) + (d == Dialect::MYSQL ? " VARCHAR(255)" : " TEXT");
      columns.push_back(c);
    }
    for (const auto& c : int_columns) {
      ddl += ", " + quote_identifier(c, d) + " INTEGER";
      columns.push_back(c);
    }
    ddl += ")";
    std::vector<std::string> statements{ddl};
    syncify(store->engine()->run_in_transaction(std::move(statements)));
    made_.emplace_back(store, table);
    return TableModel::create(table, std::move(columns));
  }

  // The rows of a table as stored, by id.
  RowTable raw(const std::shared_ptr<SQLAlchemySQLDataStore>& store, const ModelClass& model) {
    const Dialect d = dialect(store);
    return syncify(store->query("SELECT * FROM " + quote_identifier(model->tablename(), d) + " ORDER BY " +
                                quote_identifier("id", d)));
  }

  std::string url_;
  std::vector<std::pair<std::shared_ptr<SQLAlchemySQLDataStore>, std::string>> made_;
};

// ---- create, read, update, delete --------------------------------------------------------------

TEST_P(SqlDataStoreIt, CreateTakesOneRowOrAListInOneTransaction) {
  auto store = make_store();
  auto messages = make_table(store, tavlo_sql_test::unique_table("msg"), {"role", "content"});
  store->create(ModelRow(messages, {{"id", 1}, {"role", "user"}, {"content", "hi"}}));
  std::vector<ModelRow> three{ModelRow(messages, {{"id", 2}, {"role", "user"}}),
                              ModelRow(messages, {{"id", 3}, {"content", "no role"}, {"role", nullptr}}),
                              ModelRow(messages, {{"id", 4}, {"role", "assistant"}, {"content", "ok"}})};
  const std::vector<ModelRow> copy = three;
  store->create(three);
  EXPECT_EQ(three, copy);
  store->create(std::vector<ModelRow>{});
  const RowTable stored = raw(store, messages);
  EXPECT_EQ(stored.columns, (std::vector<std::string>{"id", "role", "content"}));
  EXPECT_EQ(ids(stored), (std::vector<std::int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(column(stored, "content"), (std::vector<json::value>{"hi", nullptr, "no role", "ok"}));
  EXPECT_EQ(column(stored, "role"), (std::vector<json::value>{"user", "user", nullptr, "assistant"}));

  // A list is one transaction: a duplicate key keeps every row of it out.
  std::vector<ModelRow> clash{ModelRow(messages, {{"id", 5}}), ModelRow(messages, {{"id", 1}})};
  const auto error = raised<DatastoreRuntimeError>([&] { store->create(clash); });
  EXPECT_EQ(error.message, std::string(CREATE_ERROR_MSG) + SUFFIX);
  EXPECT_TRUE(holds<SqlError>(error.cause_ptr));
  EXPECT_EQ(ids(raw(store, messages)), (std::vector<std::int64_t>{1, 2, 3, 4}));
}

TEST_P(SqlDataStoreIt, ReadShapes) {
  auto store = make_store();
  auto messages = make_table(store, tavlo_sql_test::unique_table("msg"), {"role", "content"}, {"created_at"});
  std::vector<ModelRow> rows;
  for (int id = 1; id <= 12; ++id) {
    json::value content = id == 12 ? json::value(nullptr) : json::value("c" + std::to_string(id));
    rows.emplace_back(messages, json::object{{"id", id},
                                             {"role", id % 2 ? "user" : "assistant"},
                                             {"content", content},
                                             {"created_at", 100 - id}});
  }
  store->create(rows);
  const std::vector<std::string> all{"id", "role", "content", "created_at"};
  const std::vector<std::int64_t> every{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  struct Case {
    std::string name;
    ReadArgs args;
    std::vector<std::string> columns;
    std::vector<std::int64_t> ids;  // sorted unless `ordered`
    bool ordered = false;
  };
  auto opts = [](QueryOptions::Fields f) { return std::optional<QueryOptions>(QueryOptions(std::move(f))); };
  std::vector<Case> cases;
  cases.push_back({"no filters, no options", {}, all, every});
  cases.push_back({"no columns means all", {.options = opts({.columns = std::vector<std::string>{}})}, all, every});
  cases.push_back({"chosen columns in their order",
                   {.filters = where({{"id", 3}}),
                    .options = opts({.columns = std::vector<std::string>{"role", "content", "id"}})},
                   {"role", "content", "id"},
                   {3}});
  cases.push_back({"descending", {.options = opts({.order_by = "created_at", .order_desc = true})}, all, every, true});
  cases.push_back({"ascending",
                   {.options = opts({.order_by = "created_at"})},
                   all,
                   {12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1},
                   true});
  cases.push_back({"limit", {.options = opts({.order_by = "id", .limit = 10})}, all, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, true});
  cases.push_back({"limit 0 is no limit", {.options = opts({.limit = 0})}, all, every});
  cases.push_back({"two conditions", {.filters = where({{"role", "user"}, {"content", "c3"}})}, all, {3}});
  cases.push_back({"null matches null", {.filters = where({{"content", nullptr}})}, all, {12}});
  cases.push_back({"empty conditions", {.filters = where({})}, all, every});
  cases.push_back({"a hostile value is a value", {.filters = where({{"role", "user' OR '1'='1"}})}, all, {}});
  cases.push_back({"no rows keep the labels",
                   {.filters = where({{"id", 99}}), .options = opts({.columns = std::vector<std::string>{"content"}})},
                   {"content"},
                   {}});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RowTable table = store->read(messages, std::move(c.args));
    EXPECT_EQ(table.columns, c.columns);
    if (std::find(c.columns.begin(), c.columns.end(), "id") != c.columns.end()) {
      EXPECT_EQ(c.ordered ? ids(table) : sorted(ids(table)), c.ids);
    } else {
      EXPECT_EQ(table.rows.size(), c.ids.size());
    }
  }
}

TEST_P(SqlDataStoreIt, UpdateAndDeleteByConditions) {
  auto store = make_store();
  auto messages = make_table(store, tavlo_sql_test::unique_table("msg"), {"role", "content"});
  std::vector<ModelRow> rows;
  for (int id = 1; id <= 4; ++id) rows.emplace_back(messages, json::object{{"id", id}, {"role", "user"}});
  store->create(rows);
  auto roles = [&] { return column(raw(store, messages), "role"); };

  store->update(messages, {{"role", "admin"}, {"content", "x"}}, {.filters = where({{"id", 1}})});
  EXPECT_EQ(roles(), (std::vector<json::value>{"admin", "user", "user", "user"}));
  // Without filters, or with empty conditions, every row.
  store->update(messages, {{"role", "guest"}});
  EXPECT_EQ(roles(), (std::vector<json::value>(4, "guest")));
  store->update(messages, {{"role", "owner"}}, {.filters = where({}), .kwargs = {{"synchronize_session", "fetch"}}});
  EXPECT_EQ(roles(), (std::vector<json::value>(4, "owner")));
  store->update(messages, {{"content", nullptr}}, {.filters = where({{"content", "x"}})});
  EXPECT_EQ(column(raw(store, messages), "content"), (std::vector<json::value>(4, nullptr)));

  store->delete_(messages, {.filters = where({{"id", 2}})});
  store->delete_(messages, {.filters = where({{"id", 3}}), .allow_delete_all = true});
  EXPECT_EQ(ids(raw(store, messages)), (std::vector<std::int64_t>{1, 4}));
  EXPECT_THROW(store->delete_(messages), DatastoreValueError);
  store->delete_(messages, {.allow_delete_all = true});
  EXPECT_TRUE(raw(store, messages).rows.empty());
}

// ---- the failure table -----------------------------------------------------------------------------

// What a caller reads of a failed operation's cause (the page on the store shows it).
std::string reason_of(const std::function<void()>& operation) {
  // docs:begin cause
  try {
    operation();
  } catch (const tavlo_datastore::DatastoreRuntimeError& e) {
    // e.what() names the operation that failed; the reason is its cause.
    try {
      std::rethrow_exception(e.cause());
    } catch (const tavlo_datastore::net::sql::SqlError& cause) {
      // The database's own message, and its SQLSTATE ("" when it gives none).
      return "database [" + cause.sqlstate() + "]: " + cause.what();
    } catch (const std::exception& cause) {
      // A name the model lacks (tavlo_core::KeyError), an encryptor's failure, a
      // time-out (net::sql::SqlTimeoutError), ...
      return std::string("other: ") + cause.what();
    }
  }
  // docs:end cause
  return "no failure";
}

TEST_P(SqlDataStoreIt, FailuresAreLoggedOnceAndCarryTheirCause) {
  auto store = make_store();
  auto messages = make_table(store, tavlo_sql_test::unique_table("msg"), {"role"});
  store->create(ModelRow(messages, {{"id", 1}, {"role", "user"}}));
  // A model of a table the database does not have, and names the model lacks.
  auto missing = TableModel::create(tavlo_sql_test::unique_table("missing"), {"id"});
  auto opts = [](QueryOptions::Fields f) { return std::optional<QueryOptions>(QueryOptions(std::move(f))); };
  struct Case {
    std::string name;
    std::string_view constant;
    std::function<void()> call;
    bool layer;  // the cause is the SQL layer's error; otherwise the attribute lookup's
  };
  const std::vector<Case> cases = {
      {"query of a missing table", QUERY_ERROR_MSG,
       [&] { syncify(store->query("SELECT * FROM " + missing->tablename())); }, true},
      {"create into a missing table", CREATE_ERROR_MSG, [&] { store->create(ModelRow(missing, {{"id", 1}})); }, true},
      {"read of a missing table", READ_ERROR_MSG, [&] { store->read(missing); }, true},
      {"update of a missing table", UPDATE_ERROR_MSG, [&] { store->update(missing, {{"id", 2}}); }, true},
      {"update of a column the model lacks", UPDATE_ERROR_MSG, [&] { store->update(messages, {{"nope", 2}}); }, true},
      {"delete from a missing table", DELETE_ERROR_MSG,
       [&] { store->delete_(missing, {.allow_delete_all = true}); }, true},
      {"read by a condition the model lacks", UNEXPECTED_ERROR_MSG,
       [&] { store->read(messages, {.filters = where({{"nope", 1}})}); }, false},
      {"read of a column the model lacks", UNEXPECTED_ERROR_MSG,
       [&] { store->read(messages, {.options = opts({.columns = std::vector<std::string>{"id", "nope"}})}); }, false},
      {"read ordered by a column the model lacks", UNEXPECTED_ERROR_MSG,
       [&] { store->read(messages, {.options = opts({.order_by = "nope"})}); }, false},
      {"update by a condition the model lacks", UNEXPECTED_ERROR_MSG,
       [&] { store->update(messages, {{"role", "x"}}, {.filters = where({{"id", 1}, {"nope", 1}})}); }, false},
      {"delete by a condition the model lacks", UNEXPECTED_ERROR_MSG,
       [&] { store->delete_(messages, {.filters = where({{"id", 1}, {"nope", 1}})}); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavlo_test::LogCapture logs;
    const auto error = raised<DatastoreRuntimeError>(c.call);
    EXPECT_EQ(error.message, std::string(c.constant) + SUFFIX);
    if (c.layer) {
      EXPECT_TRUE(holds<SqlError>(error.cause_ptr)) << error.cause;
    } else {
      EXPECT_TRUE(holds<tavlo_core::KeyError>(error.cause_ptr)) << error.cause;
      EXPECT_EQ(error.cause, "type object '" + messages->tablename() + "' has no attribute 'nope'");
    }
    const auto lines = logs.texts(spdlog::level::err);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string(c.constant) + ": " + error.cause);
  }
  // Nothing of a failed update or delete was kept.
  EXPECT_EQ(column(raw(store, messages), "role"), (std::vector<json::value>{"user"}));

  // The cause as a caller reads it: the database's reason, with its SQLSTATE where the
  // database has one, and a name the model lacks.
  const std::string database = reason_of([&] { store->read(missing); });
  const Dialect d = dialect(store);
  const std::string code = d == Dialect::POSTGRESQL ? "42P01" : d == Dialect::MYSQL ? "42S02" : "";
  EXPECT_EQ(database.rfind("database [" + code + "]: ", 0), 0u) << database;
  EXPECT_NE(database.find(missing->tablename()), std::string::npos) << database;
  EXPECT_EQ(reason_of([&] { store->read(messages, {.filters = where({{"nope", 1}})}); }),
            "other: type object '" + messages->tablename() + "' has no attribute 'nope'");
}

TEST_P(SqlDataStoreIt, ATimeOutIsTheOperationsFailure) {
  // A statement that outlasts the client's time-out: PostgreSQL's command_timeout,
  // MariaDB's read_timeout.
  Args args{.engine_or_url = url_};
  std::string sleep;
  if (GetParam().name == "postgres") {
    args.kwargs = {{"command_timeout", 1}};
    sleep = "SELECT pg_sleep(30) AS slept";
  } else if (GetParam().name == "mariadb") {
    args.engine_or_url = url_ + (url_.find('?') == std::string::npos ? "?" : "&") + "read_timeout=1";
    sleep = "SELECT SLEEP(30) AS slept";
  } else {
    GTEST_SKIP() << "SQLite has no statement time-out";
  }
  auto store = SQLAlchemySQLDataStore::create(std::move(args));
  tavlo_test::LogCapture logs;
  const auto error = raised<DatastoreRuntimeError>([&] { syncify(store->query(sleep)); });
  EXPECT_EQ(error.message, std::string(QUERY_ERROR_MSG) + SUFFIX);
  EXPECT_TRUE(holds<tavlo_datastore::net::sql::SqlTimeoutError>(error.cause_ptr)) << error.cause;
  EXPECT_EQ(logs.texts(spdlog::level::err).size(), 1u);
}

// ---- raw queries -------------------------------------------------------------------------------------

TEST_P(SqlDataStoreIt, QueryBindsItsParametersAndNeverWrites) {
  auto store = make_store();
  auto messages = make_table(store, tavlo_sql_test::unique_table("msg"), {"role"});
  const std::string t = quote_identifier(messages->tablename(), dialect(store));
  store->create(std::vector<ModelRow>{ModelRow(messages, {{"id", 1}, {"role", "user"}}),
                                      ModelRow(messages, {{"id", 2}, {"role", "admin"}})});
  json::object params{{"role", "admin"}, {"unused", 1}};
  const RowTable admins = syncify(store->query("SELECT id, role AS who FROM " + t + " WHERE role = :role", params));
  EXPECT_EQ(admins.columns, (std::vector<std::string>{"id", "who"}));
  EXPECT_EQ(ids(admins), (std::vector<std::int64_t>{2}));
  const RowTable none = syncify(store->query("SELECT id, role FROM " + t + " WHERE id > 5"));
  EXPECT_EQ(none.columns, (std::vector<std::string>{"id", "role"}));
  EXPECT_TRUE(none.rows.empty());
  json::object hostile{{"role", "x' OR '1'='1"}};
  EXPECT_TRUE(syncify(store->query("SELECT id FROM " + t + " WHERE role = :role", hostile)).rows.empty());
  EXPECT_EQ(raised<DatastoreRuntimeError>([&] { syncify(store->query("SELECT id FROM " + t + " WHERE id = :id")); })
                .message,
            std::string(QUERY_ERROR_MSG) + SUFFIX);

  // Statements that write, also those that answer with rows, fail and leave nothing.
  const std::string ddl_table = quote_identifier(messages->tablename() + "_ddl", dialect(store));
  std::vector<std::string> writes{"INSERT INTO " + t + " (id, role) VALUES (7, 'w')",
                                  "UPDATE " + t + " SET role = 'w'", "DELETE FROM " + t,
                                  "INSERT INTO " + t + " (id, role) VALUES (8, 'w') RETURNING id",
                                  "DELETE FROM " + t + " WHERE id = 1 RETURNING id",
                                  // Statements that commit on their own on MariaDB.
                                  "CREATE TABLE " + ddl_table + " (a INTEGER)", "DROP TABLE " + t};
  if (dialect(store) == Dialect::POSTGRESQL) {
    // A function that writes, called from a SELECT.
    const std::string fn = quote_identifier(messages->tablename() + "_fn", Dialect::POSTGRESQL);
    std::vector<std::string> ddl{"CREATE FUNCTION " + fn + "() RETURNS integer LANGUAGE sql AS $$ INSERT INTO " + t +
                                 " (id, role) VALUES (9, 'w') RETURNING id $$"};
    syncify(store->engine()->run_in_transaction(std::move(ddl)));
    writes.push_back("SELECT " + fn + "() AS id");
    writes.push_back("WITH gone AS (DELETE FROM " + t + " RETURNING id) SELECT id FROM gone");
  }
  if (dialect(store) == Dialect::MYSQL) {
    // Statements that choose their own variables, or run another statement, may not
    // undo the read-only mode.
    const std::string insert = "INSERT INTO " + t + " (id, role) VALUES (7, 'w')";
    const std::string quoted = "INSERT INTO " + t + " (id, role) VALUES (7, ''w'')";
    writes.push_back("SET STATEMENT tx_read_only = 0 FOR " + insert);
    writes.push_back("SET STATEMENT sql_mode = '' FOR " + insert);
    writes.push_back("/*!SET STATEMENT tx_read_only = 0 FOR*/ " + insert);
    writes.push_back("-- a comment\nset statement tx_read_only = 0 for " + insert);
    writes.push_back("EXECUTE IMMEDIATE '" + quoted + "'");
    writes.push_back("EXECUTE IMMEDIATE 'SET STATEMENT tx_read_only = 0 FOR " + quoted + "'");
  }
  for (const std::string& sql : writes) {
    SCOPED_TRACE(sql);
    const auto error = raised<DatastoreRuntimeError>([&] { syncify(store->query(sql)); });
    EXPECT_EQ(error.message, std::string(QUERY_ERROR_MSG) + SUFFIX);
    EXPECT_TRUE(holds<SqlError>(error.cause_ptr)) << error.cause;
  }
  if (dialect(store) == Dialect::POSTGRESQL) {
    std::vector<std::string> drop{"DROP FUNCTION " +
                                  quote_identifier(messages->tablename() + "_fn", Dialect::POSTGRESQL) + "()"};
    syncify(store->engine()->run_in_transaction(std::move(drop)));
  }
  const RowTable after = raw(store, messages);
  EXPECT_EQ(ids(after), (std::vector<std::int64_t>{1, 2}));
  EXPECT_THROW(syncify(store->query("SELECT * FROM " + ddl_table)), DatastoreRuntimeError);
  EXPECT_EQ(column(after, "role"), (std::vector<json::value>{"user", "admin"}));
}

// ---- raw queries leave no session behind -------------------------------------------------------------

// A store of one pooled connection: what a raw query leaves on its session would reach
// every later call.
std::shared_ptr<SQLAlchemySQLDataStore> single_connection_store(const std::string& url) {
  return SQLAlchemySQLDataStore::create({.engine_or_url = url, .pool_size = 1, .max_overflow = 0});
}

// One cell of a raw query's one row.
json::value cell(const std::shared_ptr<SQLAlchemySQLDataStore>& store, const std::string& sql) {
  const RowTable table = syncify(store->query(sql));
  EXPECT_EQ(table.rows.size(), 1u) << sql;
  return table.rows.empty() || table.rows[0].empty() ? json::value() : table.rows[0][0];
}

// Runs a caller's statement, which the store may run or refuse.
void try_query(const std::shared_ptr<SQLAlchemySQLDataStore>& store, const std::string& sql,
               json::object params = {}) {
  try {
    syncify(store->query(sql, std::move(params)));
  } catch (const DatastoreRuntimeError&) {
  }
}

TEST_P(SqlDataStoreIt, ARawQueryLeavesNoSessionSettingBehind) {
  auto store = single_connection_store(url_);
  const Dialect d = dialect(store);
  const std::string table = tavlo_sql_test::unique_table("session");
  const std::string t = quote_identifier(table, d);
  const std::string key = std::to_string(::getpid() % 100000);
  const std::string lock = table + "_lock";
  const std::string attached = (std::filesystem::temp_directory_path() / (table + ".db")).string();
  struct Case {
    std::string statement;  // changes the session of the connection it runs on
    std::string probe;      // a raw query whose one cell shows that part of the session
  };
  std::vector<Case> cases;
  std::string create_ddl;
  if (d == Dialect::MYSQL) {
    create_ddl = "CREATE TABLE " + t + " (id INTEGER PRIMARY KEY, body TEXT)";
    cases = {{"SET SESSION sql_mode = ''", "SELECT @@SESSION.sql_mode AS v"},
             {"SET autocommit = 0", "SELECT @@autocommit AS v"},
             {"SET SESSION TRANSACTION ISOLATION LEVEL SERIALIZABLE", "SELECT @@SESSION.tx_isolation AS v"},
             {"SET NAMES latin1", "SELECT @@character_set_client AS v"},
             {"SET @tavlo_leftover = 1", "SELECT @tavlo_leftover AS v"},
             {"SELECT GET_LOCK('" + lock + "', 0) AS v", "SELECT IS_USED_LOCK('" + lock + "') IS NULL AS v"},
             {"USE information_schema", "SELECT DATABASE() AS v"}};
  } else if (d == Dialect::POSTGRESQL) {
    create_ddl = "CREATE TABLE " + t + " (id INTEGER PRIMARY KEY, body TEXT)";
    cases = {{"SET search_path = pg_catalog", "SELECT current_setting('search_path') AS v"},
             {"SET default_transaction_read_only = on", "SELECT current_setting('default_transaction_read_only') AS v"},
             {"SELECT set_config('statement_timeout', '1', false) AS v",
              "SELECT current_setting('statement_timeout') AS v"},
             {"SELECT pg_advisory_lock(7301, " + key + ") AS v",
              "SELECT count(*) AS v FROM pg_locks WHERE locktype = 'advisory' AND classid = 7301 AND objid = " + key},
             {"PREPARE tavlo_leftover AS SELECT 1",
              "SELECT count(*) AS v FROM pg_prepared_statements WHERE name = 'tavlo_leftover'"}};
  } else {
    create_ddl = "CREATE TABLE " + t + " (id INTEGER PRIMARY KEY, body TEXT CHECK (length(body) <= 10))";
    cases = {{"PRAGMA ignore_check_constraints = 1", "PRAGMA ignore_check_constraints"},
             {"PRAGMA reverse_unordered_selects = ON", "PRAGMA reverse_unordered_selects"},
             {"PRAGMA main.cache_size = 7", "PRAGMA cache_size"},
             {"ATTACH DATABASE '" + attached + "' AS tavlo_extra", "SELECT count(*) AS v FROM pragma_database_list"}};
  }
  std::vector<std::string> ddl{create_ddl};
  syncify(store->engine()->run_in_transaction(std::move(ddl)));
  made_.emplace_back(store, table);
  auto model = TableModel::create(table, {"id", "body"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    const json::value fresh = cell(store, c.probe);
    try_query(store, c.statement);
    EXPECT_EQ(cell(store, c.probe), fresh);
    // The store's own calls find the connection as a new one is.
    store->create(ModelRow(model, {{"id", 1}, {"body", "short"}}));
    EXPECT_EQ(column(store->read(model), "body"), (std::vector<json::value>{"short"}));
    store->delete_(model, {.allow_delete_all = true});
  }
  if (d == Dialect::SQLITE) {
    EXPECT_FALSE(std::filesystem::exists(attached));
    // What only describes the database still answers.
    const std::vector<std::string> describing{"PRAGMA table_info(" + t + ")", "PRAGMA main.index_list(" + t + ")",
                                              "SELECT name FROM pragma_table_info('" + table + "')",
                                              "PRAGMA foreign_keys", "PRAGMA integrity_check"};
    for (const std::string& sql : describing) {
      SCOPED_TRACE(sql);
      EXPECT_NO_THROW(syncify(store->query(sql)));
    }
    EXPECT_EQ(syncify(store->query("PRAGMA table_info(" + t + ")")).rows.size(), 2u);
  }

  // A value a fresh connection refuses is refused after the session was loosened too:
  // MariaDB's strict mode (a TEXT holds 65,535 bytes), SQLite's CHECK constraints.
  std::string loosen;
  json::value too_long;
  if (d == Dialect::MYSQL) {
    loosen = "SET SESSION sql_mode = ''";
    too_long = std::string(70000, 'x');
  } else if (d == Dialect::SQLITE) {
    loosen = "PRAGMA ignore_check_constraints = 1";
    too_long = std::string(11, 'x');
  }
  if (!loosen.empty()) {
    try_query(store, loosen);
    const auto error =
        raised<DatastoreRuntimeError>([&] { store->create(ModelRow(model, {{"id", 2}, {"body", too_long}})); });
    EXPECT_EQ(error.message, std::string(CREATE_ERROR_MSG) + SUFFIX);
    EXPECT_TRUE(raw(store, model).rows.empty());
  }
}

TEST_P(SqlDataStoreIt, ARawQueryLeavesNoTransactionBehind) {
  auto store = single_connection_store(url_);
  const Dialect d = dialect(store);
  auto model = make_table(store, tavlo_sql_test::unique_table("tx"), {"note"});
  const std::string t = quote_identifier(model->tablename(), d);
  // Another client of the database (on SQLite's in-memory database, which lives on the
  // store's one connection, the store's own engine).
  auto other = GetParam().name == "sqlite_memory" ? store->engine()
                                                   : tavlo_datastore::net::sql::SqlEngine::create(url_);
  std::vector<std::string> statements;
  if (d == Dialect::MYSQL) {
    statements = {"SET autocommit = 0", "START TRANSACTION", "SET SESSION TRANSACTION ISOLATION LEVEL SERIALIZABLE"};
  } else if (d == Dialect::POSTGRESQL) {
    statements = {"BEGIN", "SET SESSION CHARACTERISTICS AS TRANSACTION ISOLATION LEVEL SERIALIZABLE", "COMMIT"};
  } else {
    statements = {"BEGIN", "SAVEPOINT tavlo_leftover", "COMMIT"};
  }
  int id = 0;
  for (const std::string& sql : statements) {
    SCOPED_TRACE(sql);
    try_query(store, sql);
    const std::size_t before = store->read(model).rows.size();
    // A row another client commits is read at once.
    ++id;
    std::vector<std::string> insert{"INSERT INTO " + t + " (id, note) VALUES (" + std::to_string(id) + ", 'other')"};
    syncify(other->run_in_transaction(std::move(insert)));
    EXPECT_EQ(store->read(model).rows.size(), before + 1);
    // No transaction of the store's holds the table: another client's ALTER TABLE goes
    // through (a lock wait would fail it after 20 s).
    std::vector<std::string> alter;
    if (d == Dialect::MYSQL) alter.push_back("SET SESSION lock_wait_timeout = 20");
    if (d == Dialect::POSTGRESQL) alter.push_back("SET LOCAL lock_timeout = '20s'");
    alter.push_back("ALTER TABLE " + t + " ADD COLUMN " + quote_identifier("extra" + std::to_string(id), d) +
                    " INTEGER");
    EXPECT_NO_THROW(syncify(other->run_in_transaction(std::move(alter))));
    // The store writes as before.
    ++id;
    EXPECT_NO_THROW(store->create(ModelRow(model, {{"id", id}, {"note", "own"}})));
    EXPECT_EQ(store->read(model).rows.size(), before + 2);
  }
}

TEST_P(SqlDataStoreIt, ARawQueryTakesTheRoundTripsItsGuaranteesNeed) {
  const Dialect d = tavlo_datastore::net::sql::SqlEngine::create(url_)->dialect();
  if (d == Dialect::SQLITE) GTEST_SKIP() << "SQLite has no server";
  auto url = tavlo_datastore::net::sql::SqlUrl::parse(url_);
  tavlo_test::Relay relay(url.port.value());
  url.port = relay.port();
  // One pooled connection: taking it waits until the last call has given it back.
  auto store = SQLAlchemySQLDataStore::create({.engine_or_url = url.render(), .pool_size = 1, .max_overflow = 0});
  auto engine = store->engine();
  auto settled_round_trips = [&] {
    auto connection = syncify(engine->pool().acquire());
    engine->pool().release(std::move(connection));
    return relay.round_trips();
  };
  EXPECT_EQ(column(syncify(store->query("SELECT 1 AS v")), "v"), (std::vector<json::value>{1}));  // connects
  settled_round_trips();

  // PostgreSQL: BEGIN READ ONLY, the statement, ROLLBACK and the session's reset sent at
  // once, a failed statement too, and a statement run often as a prepared one (prepared
  // in the same round trip). MariaDB: the statement read-only on its own, then the
  // connection's reset, sent once the caller has its rows; a statement that may not run
  // so, the read-only set-up (two) first. Each runs a few times in a row.
  struct Case {
    std::string sql;
    json::object params;
    int postgres;
    int mariadb;
    std::optional<std::int64_t> answer;  // the one cell, for a statement that does not fail
    bool postgres_only = false;          // MariaDB answers NULL for a division by zero
  };
  const std::vector<Case> cases{{"SELECT 1 AS v", {}, 1, 2, 1},
                                {"SELECT :v AS v", {{"v", 1}}, 1, 2, 1},
                                {"SELECT :v AS v", {{"v", 2}}, 1, 2, 2},
                                {"SELECT v FROM tavlo_no_such_table", {}, 1, 2, std::nullopt},
                                {"SELECT 1 / :v AS v", {{"v", 0}}, 1, 2, std::nullopt, true},
                                {"SELECT 1 / :v AS v", {{"v", 1}}, 1, 2, 1, true},
                                {"(SELECT 1 AS v)", {}, 1, 4, 1}};
  for (const Case& c : cases) {
    if (c.postgres_only && d != Dialect::POSTGRESQL) continue;
    SCOPED_TRACE(c.sql + " " + json::serialize(c.params));
    for (int run = 0; run < 8; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      relay.reset();
      std::optional<RowTable> rows;
      try {
        rows = syncify(store->query(c.sql, c.params));
      } catch (const DatastoreRuntimeError&) {
      }
      EXPECT_EQ(settled_round_trips(), d == Dialect::POSTGRESQL ? c.postgres : c.mariadb);
      ASSERT_EQ(rows.has_value(), c.answer.has_value());
      if (rows) {
        EXPECT_EQ(column(*rows, "v"), (std::vector<json::value>{*c.answer}));
      }
    }
  }
}

// A reset that fails on the server (here: a role that may not end its advisory locks)
// costs the connection, never the next caller: the query answers, and the next one runs
// on a new connection.
TEST(SqlDataStorePostgres, AConnectionWhoseResetFailedIsNeverLentAgain) {
  const char* admin_url = std::getenv("TAVLO_TEST_POSTGRES_URL");
  if (admin_url == nullptr || *admin_url == '\0') GTEST_SKIP() << "TAVLO_TEST_POSTGRES_URL is not set";
  auto admin = SQLAlchemySQLDataStore::create({.engine_or_url = admin_url});
  const std::string role = "tavlo_no_unlock_" + std::to_string(::getpid());
  const std::string password = "tavlo-no-unlock-pw";
  auto run_admin = [&](std::vector<std::string> statements) {
    syncify(admin->engine()->run_in_transaction(std::move(statements)));
  };
  run_admin({"DROP ROLE IF EXISTS " + role, "CREATE ROLE " + role + " LOGIN PASSWORD '" + password + "'",
             "REVOKE EXECUTE ON FUNCTION pg_advisory_unlock_all() FROM PUBLIC"});
  struct Restore {
    std::function<void()> fn;
    ~Restore() { fn(); }
  } restore{[&] {
    try {
      run_admin({"GRANT EXECUTE ON FUNCTION pg_advisory_unlock_all() TO PUBLIC", "DROP ROLE " + role});
    } catch (const std::exception& e) {
      ADD_FAILURE() << "restoring the database: " << e.what();
    }
  }};

  auto url = tavlo_datastore::net::sql::SqlUrl::parse(admin_url);
  url.username = role;
  url.password = password;
  {
    auto store = SQLAlchemySQLDataStore::create({.engine_or_url = url.render(), .pool_size = 1, .max_overflow = 0});
    const json::value first = cell(store, "SELECT pg_backend_pid() AS v");
    const json::value second = cell(store, "SELECT pg_backend_pid() AS v");
    EXPECT_NE(first, second);
    // The first connection is closed, not kept idle beside the second.
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
      gone = cell(admin, "SELECT count(*) AS v FROM pg_stat_activity WHERE pid = " +
                             std::to_string(first.as_int64())) == json::value(0);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
    syncify(store->engine()->dispose());
  }
}

// A raw text run often runs as a statement its connection prepared, in one round trip,
// and answers as a new connection would also after a caller's statement deallocated it
// or a table change altered the columns it answers. What the caller's own SQL prepares
// (directly or through a function) ends with the call as before.
TEST(SqlDataStorePostgres, ARepeatedRawQueryRunsPreparedWhateverTheCallerDoes) {
  const char* admin_url = std::getenv("TAVLO_TEST_POSTGRES_URL");
  if (admin_url == nullptr || *admin_url == '\0') GTEST_SKIP() << "TAVLO_TEST_POSTGRES_URL is not set";
  auto admin = SQLAlchemySQLDataStore::create({.engine_or_url = admin_url});
  auto run_admin = [&](std::vector<std::string> statements) {
    syncify(admin->engine()->run_in_transaction(std::move(statements)));
  };
  const std::string table = tavlo_sql_test::unique_table("prepared");
  const std::string t = quote_identifier(table, Dialect::POSTGRESQL);
  const std::string preparing = "tavlo_prepares_" + std::to_string(::getpid());
  const std::string deallocating = "tavlo_deallocates_" + std::to_string(::getpid());
  run_admin({"CREATE TABLE " + t + " (id INTEGER PRIMARY KEY, a TEXT)",
             "INSERT INTO " + t + " (id, a) VALUES (1, 'x'), (2, 'y'), (3, 'z')",
             "CREATE FUNCTION " + preparing +
                 "() RETURNS int LANGUAGE plpgsql AS $$ BEGIN EXECUTE 'PREPARE tavlo_by_function AS SELECT 1'; "
                 "RETURN 1; END $$",
             "CREATE FUNCTION " + deallocating +
                 "() RETURNS int LANGUAGE plpgsql AS $$ BEGIN EXECUTE 'DEALLOCATE ALL'; RETURN 1; END $$"});
  struct Restore {
    std::function<void()> fn;
    ~Restore() { fn(); }
  } restore{[&] {
    try {
      run_admin({"DROP TABLE IF EXISTS " + t, "DROP FUNCTION IF EXISTS " + preparing + "()",
                 "DROP FUNCTION IF EXISTS " + deallocating + "()"});
    } catch (const std::exception& e) {
      ADD_FAILURE() << "restoring the database: " << e.what();
    }
  }};

  auto url = tavlo_datastore::net::sql::SqlUrl::parse(admin_url);
  tavlo_test::Relay relay(url.port.value());
  url.port = relay.port();
  auto store = single_connection_store(url.render());
  auto settled_round_trips = [&] {
    auto connection = syncify(store->engine()->pool().acquire());
    store->engine()->pool().release(std::move(connection));
    return relay.round_trips();
  };
  // The statement run often, and what it answers.
  const std::string by_range = "SELECT * FROM " + t + " WHERE id >= :low ORDER BY id";
  std::vector<std::string> columns{"id", "a"};
  auto run_by_range = [&](std::optional<int> round_trips) {
    relay.reset();
    const RowTable rows = syncify(store->query(by_range, json::object{{"low", 2}}));
    EXPECT_EQ(rows.columns, columns);
    EXPECT_EQ(ids(rows), (std::vector<std::int64_t>{2, 3}));
    if (round_trips) {
      EXPECT_EQ(settled_round_trips(), *round_trips);
    }
  };
  // Statements the connection prepared for raw texts with one bound value (the probe has
  // none) and statements a caller's SQL prepared.
  const std::string own = "SELECT count(*) AS v FROM pg_prepared_statements WHERE NOT from_sql AND "
                          "cardinality(parameter_types) = 1";
  const std::string callers = "SELECT count(*) AS v FROM pg_prepared_statements WHERE from_sql";
  EXPECT_EQ(cell(store, callers), json::value(0));  // connects
  settled_round_trips();

  // What a caller's statement does between two runs (through the store, unless `admin`).
  struct Case {
    std::string statement;
    bool admin = false;
  };
  const std::vector<Case> cases{
      {"SELECT 1 AS v"},
      {"DEALLOCATE ALL"},
      {"DEALLOCATE <own>"},
      {"SELECT " + deallocating + "() AS v"},
      {"ALTER TABLE " + t + " ADD COLUMN b INTEGER", true},
      {"ALTER TABLE " + t + " ALTER COLUMN b TYPE TEXT", true},
      {"PREPARE tavlo_leftover AS SELECT 1"},
      {"SELECT " + preparing + "() AS v"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.statement);
    for (int run = 0; run < 6; ++run) run_by_range(1);
    EXPECT_EQ(cell(store, own), json::value(1));
    if (c.admin) {
      run_admin({c.statement});
      if (c.statement.find("ADD COLUMN") != std::string::npos) columns.push_back("b");
    } else if (c.statement == "DEALLOCATE <own>") {
      const json::value name = cell(store, "SELECT name AS v FROM pg_prepared_statements WHERE NOT from_sql AND "
                                            "cardinality(parameter_types) = 1");
      try_query(store, "DEALLOCATE " + std::string(name.as_string()));
    } else {
      try_query(store, c.statement);
    }
    run_by_range(std::nullopt);
    EXPECT_EQ(cell(store, callers), json::value(0));
  }
  // Each run takes one round trip again.
  for (int run = 0; run < 6; ++run) run_by_range(1);
  syncify(store->engine()->dispose());
}

// ---- column encryption ---------------------------------------------------------------------------------

TEST_P(SqlDataStoreIt, EncryptedColumnsHoldTheEncryptorsOutput) {
  auto encryptor = std::make_shared<RecordingEncryptor>();
  const std::string table = tavlo_sql_test::unique_table("users");
  auto store = make_store(encryptor, {table + ".email", table + ".email", table + ".missing", "other.role"});
  auto users = make_table(store, table, {"email", "role"});
  std::vector<ModelRow> rows{ModelRow(users, {{"id", 1}, {"email", "a@x"}, {"role", "admin"}}),
                             ModelRow(users, {{"id", 2}, {"email", ""}, {"role", "user"}}),
                             ModelRow(users, {{"id", 3}, {"email", nullptr}, {"role", "user"}})};
  const std::vector<ModelRow> given = rows;
  store->create(rows);
  EXPECT_EQ(rows, given);  // the caller's rows keep their plain values

  auto check_stored = [&](const std::vector<json::value>& plain) {
    const RowTable stored = raw(store, users);
    const auto emails = column(stored, "email");
    const auto outputs = encryptor->outputs();
    ASSERT_EQ(emails.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
      if (plain[i].is_null()) {
        EXPECT_TRUE(emails[i].is_null());
        continue;
      }
      // Exactly one encryption of the plain value, as the encryptor returned it.
      EXPECT_TRUE(is_encryption_of(emails[i].as_string(), plain[i].as_string())) << emails[i];
      EXPECT_TRUE(outputs.contains(std::string(emails[i].as_string()))) << emails[i];
    }
    EXPECT_EQ(column(stored, "role"), (std::vector<json::value>{"admin", "user", "user"}));
  };
  check_stored({"a@x", "", nullptr});
  EXPECT_EQ(column(store->read(users, {.options = QueryOptions({.order_by = "id"})}), "email"),
            (std::vector<json::value>{"a@x", "", nullptr}));

  const json::object values{{"email", "b@x"}, {"role", "admin"}};
  store->update(users, values, {.filters = where({{"id", 2}})});
  EXPECT_EQ(values, (json::object{{"email", "b@x"}, {"role", "admin"}}));
  store->update(users, {{"role", "user"}}, {.filters = where({{"id", 2}})});
  check_stored({"a@x", "b@x", nullptr});
  store->update(users, {{"email", nullptr}}, {.filters = where({{"id", 2}})});
  check_stored({"a@x", nullptr, nullptr});

  // Columns not selected are not decrypted; no rows keep their labels.
  const RowTable roles =
      store->read(users, {.options = QueryOptions({.columns = std::vector<std::string>{"id", "role"}})});
  EXPECT_EQ(roles.columns, (std::vector<std::string>{"id", "role"}));
  const RowTable empty = store->read(users, {.filters = where({{"id", 99}})});
  EXPECT_EQ(empty.columns, (std::vector<std::string>{"id", "email", "role"}));
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_THROW(store->read(users, {.filters = where({{"email", "a@x"}})}), DatastoreValueError);

  // A cell that is not a ciphertext fails the read as the encryptor's error.
  std::vector<std::string> plant{"UPDATE " + quote_identifier(table, dialect(store)) + " SET " +
                                 quote_identifier("email", dialect(store)) + " = 'plain' WHERE " +
                                 quote_identifier("id", dialect(store)) + " = 3"};
  syncify(store->engine()->run_in_transaction(std::move(plant)));
  const auto error = raised<DatastoreRuntimeError>([&] { store->read(users); });
  EXPECT_EQ(error.message, std::string(UNEXPECTED_ERROR_MSG) + SUFFIX);
  EXPECT_TRUE(holds<tavlo_core::ValueError>(error.cause_ptr));
}

TEST_P(SqlDataStoreIt, ARetryAfterAFailedCreateStoresOneEncryption) {
  auto encryptor = std::make_shared<RecordingEncryptor>();
  const std::string table = tavlo_sql_test::unique_table("users");
  auto store = make_store(encryptor, {table + ".email"});
  auto users = make_table(store, table, {"email"});
  store->create(ModelRow(users, {{"id", 2}, {"email", "taken@x"}}));
  std::vector<ModelRow> rows{ModelRow(users, {{"id", 1}, {"email", "a@x"}}),
                             ModelRow(users, {{"id", 2}, {"email", "b@x"}})};
  // The duplicate key fails the create; its message says "then retry".
  EXPECT_EQ(raised<DatastoreRuntimeError>([&] { store->create(rows); }).message, std::string(CREATE_ERROR_MSG) + SUFFIX);
  store->delete_(users, {.filters = where({{"id", 2}})});
  store->create(rows);
  EXPECT_EQ(column(store->read(users, {.options = QueryOptions({.order_by = "id"})}), "email"),
            (std::vector<json::value>{"a@x", "b@x"}));
  const auto stored = column(raw(store, users), "email");
  EXPECT_TRUE(is_encryption_of(stored[0].as_string(), "a@x"));
  EXPECT_TRUE(is_encryption_of(stored[1].as_string(), "b@x"));
}

TEST_P(SqlDataStoreIt, ADottedTableNameEncryptsOneWayInEveryOperation) {
  auto encryptor = std::make_shared<RecordingEncryptor>();
  const std::string table = "app." + tavlo_sql_test::unique_table("users");
  auto store = make_store(encryptor, {table + ".email"});
  auto users = make_table(store, table, {"email"});
  store->create(ModelRow(users, {{"id", 1}, {"email", "a@x"}}));
  store->create(ModelRow(users, {{"id", 2}, {"email", "b@x"}}));
  store->update(users, {{"email", "c@x"}}, {.filters = where({{"id", 2}})});
  const auto stored = column(raw(store, users), "email");
  EXPECT_TRUE(is_encryption_of(stored[0].as_string(), "a@x")) << stored[0];
  EXPECT_TRUE(is_encryption_of(stored[1].as_string(), "c@x")) << stored[1];
  EXPECT_EQ(column(store->read(users, {.options = QueryOptions({.order_by = "id"})}), "email"),
            (std::vector<json::value>{"a@x", "c@x"}));
  EXPECT_THROW(store->delete_(users, {.filters = where({{"email", "a@x"}})}), DatastoreValueError);
}

// ---- long column names ---------------------------------------------------------------------------------------

// `stem` (one-byte characters) followed by `unit` up to `total_units` characters in all.
std::string long_name(const std::string& stem, std::size_t total_units, const std::string& unit) {
  std::string name = stem;
  for (std::size_t i = stem.size(); i < total_units; ++i) name += unit;
  return name;
}

TEST_P(SqlDataStoreIt, LongColumnNamesAreTheModelsOwnOrRefused) {
  const std::string table = tavlo_sql_test::unique_table("long");
  struct Case {
    std::string name;  // a column name past the dialect's limit, or at it
    bool refused;      // refused before any statement (else: stored, read back under it)
  };
  std::vector<Case> cases;
  if (GetParam().name == "postgres") {
    // Longer than PostgreSQL's 63 bytes: the server shortens it everywhere alike.
    cases = {{long_name("secret_", 64, "c"), false}, {long_name("secret_", 40, "\xc3\xa9"), false}};
  } else if (GetParam().name == "mariadb") {
    // MariaDB counts characters: 64 two-byte characters pass, 65 one-byte ones do not.
    cases = {{long_name("secret_", 64, "\xc3\xa9"), false}, {long_name("secret_", 65, "c"), true}};
  } else {
    cases = {{long_name("secret_", 200, "c"), false}};  // SQLite has no limit
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string t = table + "_" + std::to_string(i);
    auto encryptor = std::make_shared<RecordingEncryptor>();
    auto store = make_store(encryptor, {t + "." + c.name});
    if (c.refused) {
      // No table is made: a statement sent would fail on the server instead.
      auto model = TableModel::create(t, {"id", c.name});
      const std::vector<std::function<void()>> calls{
          [&] { store->create(ModelRow(model, {{"id", 1}, {c.name, "plain"}})); },
          [&] { store->read(model); },
          [&] { store->update(model, {{c.name, "plain"}}, {.filters = where({{"id", 1}})}); },
          [&] { store->delete_(model, {.filters = where({{"id", 1}})}); }};
      for (const auto& call : calls) {
        const auto error = raised<DatastoreValueError>(call);
        EXPECT_EQ(error.message, "Column name '" + c.name + "' of table '" + t +
                                     "' is longer than the 64 characters that MySQL and MariaDB allow. Correct the "
                                     "value and retry.");
      }
      EXPECT_EQ(encryptor->encrypt_calls(), 0);
      continue;
    }
    auto model = make_table(store, t, {c.name});
    store->create(ModelRow(model, {{"id", 1}, {c.name, "plain one"}}));
    store->create(ModelRow(model, {{"id", 2}, {c.name, "plain two"}}));
    store->update(model, {{c.name, "plain three"}}, {.filters = where({{"id", 2}})});
    // Read back under the model's name and decrypted, also when chosen or ordered by.
    const RowTable all = store->read(model, {.options = QueryOptions({.order_by = "id"})});
    EXPECT_EQ(all.columns, (std::vector<std::string>{"id", c.name}));
    EXPECT_EQ(column(all, c.name), (std::vector<json::value>{"plain one", "plain three"}));
    const RowTable chosen = store->read(
        model, {.filters = where({{"id", 1}}),
                .options = QueryOptions({.columns = std::vector<std::string>{c.name}, .order_by = c.name})});
    EXPECT_EQ(chosen.columns, (std::vector<std::string>{c.name}));
    EXPECT_EQ(column(chosen, c.name), (std::vector<json::value>{"plain one"}));
    // The models' query property labels by the model's names as well (it decrypts nothing).
    auto query = store->db()->query(model);
    EXPECT_EQ(syncify(query.all()).columns, (std::vector<std::string>{"id", c.name}));
    syncify(query.session()->close());
    // Stored encrypted (the raw query answers as the server labels it).
    const RowTable stored = raw(store, model);
    ASSERT_EQ(stored.columns.size(), 2u);
    ASSERT_EQ(stored.rows.size(), 2u);
    EXPECT_TRUE(is_encryption_of(stored.rows[0][1].as_string(), "plain one")) << stored.rows[0][1];
    EXPECT_TRUE(is_encryption_of(stored.rows[1][1].as_string(), "plain three")) << stored.rows[1][1];
    store->delete_(model, {.filters = where({{"id", 1}})});
    EXPECT_EQ(ids(store->read(model)), (std::vector<std::int64_t>{2}));
  }
}

// ---- hostile names -------------------------------------------------------------------------------------------

TEST_P(SqlDataStoreIt, HostileNamesAndValuesStayInTheirRows) {
  auto store = make_store();
  auto bystander = make_table(store, tavlo_sql_test::unique_table("bystander"), {"note"});
  store->create(ModelRow(bystander, {{"id", 1}, {"note", "keep"}}));
  const std::string b = bystander->tablename();
  const std::vector<std::string> names{"we\"ird", "back`tick", "semi; DROP TABLE " + b + "; --", "it's"};
  auto odd = make_table(store, tavlo_sql_test::unique_table("odd\"tab`le"), names);
  json::object values{{"id", 1}};
  for (const auto& n : names) values[n] = n + " '); DELETE FROM " + b + "; --";
  store->create(ModelRow(odd, values));
  store->create(ModelRow(odd, {{"id", 2}}));
  store->update(odd, {{names[0], "changed"}}, {.filters = where({{names[1], values[names[1]]}})});
  const RowTable one = store->read(odd, {.filters = where({{names[2], values[names[2]]}, {names[3], values[names[3]]}})});
  ASSERT_EQ(ids(one), (std::vector<std::int64_t>{1}));
  EXPECT_EQ(column(one, names[0]), (std::vector<json::value>{"changed"}));
  // A condition key the model lacks changes nothing.
  EXPECT_THROW(store->delete_(odd, {.filters = where({{"id\" = 1 OR 1=1; --", 1}})}), DatastoreRuntimeError);
  store->delete_(odd, {.filters = where({{names[2], values[names[2]]}})});
  EXPECT_EQ(ids(raw(store, odd)), (std::vector<std::int64_t>{2}));
  EXPECT_EQ(column(raw(store, bystander), "note"), (std::vector<json::value>{"keep"}));
}

// ---- the adapter across stores -------------------------------------------------------------------------------

TEST_P(SqlDataStoreIt, EachStoreKeepsItsOwnDatabase) {
  auto first = make_store();
  const std::string table = tavlo_sql_test::unique_table("own");
  auto model = make_table(first, table, {"note"});
  const auto first_db = adapter::SQLAlchemyAdapter::db();
  // A second store on a second database (a SQLite file of its own).
  auto second_url = tavlo_sql_test::url_of(Database{"sqlite_file", nullptr});
  auto second = SQLAlchemySQLDataStore::create({.engine_or_url = *second_url});
  std::vector<std::string> ddl{"CREATE TABLE " + quote_identifier(table, Dialect::SQLITE) + " (id INTEGER PRIMARY KEY, note TEXT)"};
  syncify(second->engine()->run_in_transaction(std::move(ddl)));
  EXPECT_EQ(first->db(), first_db);
  EXPECT_EQ(adapter::SQLAlchemyAdapter::db(), second->db());

  first->create(ModelRow(model, {{"id", 1}, {"note", "first"}}));
  second->create(ModelRow(model, {{"id", 1}, {"note", "second"}}));
  EXPECT_EQ(column(first->read(model), "note"), (std::vector<json::value>{"first"}));
  EXPECT_EQ(column(second->read(model), "note"), (std::vector<json::value>{"second"}));
  // The models' query property serves the latest set-up; what kept the first one still
  // works on the first database.
  EXPECT_EQ(column(syncify(adapter::SQLAlchemyAdapter::query(model).all()), "note"),
            (std::vector<json::value>{"second"}));
  auto kept = first_db->query(model);
  EXPECT_EQ(column(syncify(kept.all()), "note"), (std::vector<json::value>{"first"}));
  syncify(kept.session()->close());
}

INSTANTIATE_TEST_SUITE_P(Databases, SqlDataStoreIt, testing::ValuesIn(tavlo_sql_test::databases()),
                         tavlo_sql_test::database_name);

// ---- row encryption in batches (the database does not matter: SQLite in memory) ------------------------------

class SqlDataStoreBatches : public testing::Test {
 protected:
  std::shared_ptr<SQLAlchemySQLDataStore> store_with(std::shared_ptr<RecordingEncryptor> encryptor,
                                                     std::vector<std::string> entries = {"users.email"}) {
    auto store = SQLAlchemySQLDataStore::create(
        {.engine_or_url = "sqlite:///:memory:", .encryptor = encryptor, .encrypted_table_fields = entries});
    std::vector<std::string> ddl{"CREATE TABLE users (id INTEGER PRIMARY KEY, email TEXT, role TEXT)"};
    syncify(store->engine()->run_in_transaction(std::move(ddl)));
    return store;
  }
  static std::vector<ModelRow> rows(const ModelClass& model, int n) {
    std::vector<ModelRow> out;
    for (int i = 0; i < n; ++i) out.emplace_back(model, json::object{{"id", i}, {"email", "v" + std::to_string(i)}});
    return out;
  }
  static std::set<std::string> values(int begin, int end) {
    std::set<std::string> out;
    for (int i = begin; i < end; ++i) out.insert("v" + std::to_string(i));
    return out;
  }
  static std::size_t count(const std::shared_ptr<SQLAlchemySQLDataStore>& store) {
    return syncify(store->query("SELECT id FROM users")).rows.size();
  }
  ModelClass users_ = TableModel::create("users", {"id", "email", "role"});
};

TEST_F(SqlDataStoreBatches, AFailureStopsTheBatchesThatFollow) {
  struct Case {
    int rows;
    int failing;
    int at_least;  // rows asked before the failure was seen: up to the failing one
    int at_most;   // and never past the failing row's batch
  };
  for (const Case& c : std::vector<Case>{{10, 5, 6, 6}, {1000, 150, 151, 200}, {5, 2, 3, 3}}) {
    SCOPED_TRACE(c.rows);
    auto encryptor = std::make_shared<RecordingEncryptor>("v" + std::to_string(c.failing));
    auto store = store_with(encryptor);
    tavlo_test::LogCapture logs;
    const auto error = raised<DatastoreRuntimeError>([&] { store->create(rows(users_, c.rows)); });
    EXPECT_EQ(error.message, std::string(UNEXPECTED_ERROR_MSG) + SUFFIX);
    EXPECT_EQ(error.cause, "encryption refused");
    EXPECT_EQ(logs.texts(spdlog::level::err),
              (std::vector<std::string>{std::string(UNEXPECTED_ERROR_MSG) + ": encryption refused"}));
    const auto asked = encryptor->encrypted();
    const auto surely = values(0, c.at_least);
    const auto possibly = values(0, c.at_most);
    EXPECT_TRUE(std::includes(asked.begin(), asked.end(), surely.begin(), surely.end()));
    EXPECT_TRUE(std::includes(possibly.begin(), possibly.end(), asked.begin(), asked.end()));
    EXPECT_LE(encryptor->max_in_flight(), 4);
    EXPECT_EQ(count(store), 0u);
  }
}

TEST_F(SqlDataStoreBatches, EveryRowOnceWithAtMostFourAtATime) {
  auto encryptor = std::make_shared<RecordingEncryptor>();
  auto store = store_with(encryptor, {"users.email", "users.email", "users.missing"});
  // More rows than one INSERT statement takes.
  store->create(rows(users_, 2500));
  EXPECT_EQ(encryptor->encrypt_calls(), 2500);
  EXPECT_LE(encryptor->max_in_flight(), 4);
  const RowTable stored = syncify(store->query("SELECT id, email FROM users ORDER BY id"));
  ASSERT_EQ(stored.rows.size(), 2500u);
  for (std::size_t i = 0; i < stored.rows.size(); ++i) {
    EXPECT_TRUE(is_encryption_of(stored.rows[i][1].as_string(), "v" + std::to_string(i))) << stored.rows[i][1];
  }
}

TEST_F(SqlDataStoreBatches, RowsOfOneClassOnlyAndTextOnly) {
  auto encryptor = std::make_shared<RecordingEncryptor>();
  auto store = store_with(encryptor);
  auto twin = TableModel::create("users", {"id", "email", "role"});  // the same table, another class
  auto error = raised<DatastoreRuntimeError>([&] {
    store->create(std::vector<ModelRow>{ModelRow(users_, {{"id", 1}, {"email", "a"}}),
                                        ModelRow(twin, {{"id", 2}, {"email", "b"}})});
  });
  EXPECT_EQ(error.message, std::string(UNEXPECTED_ERROR_MSG) + SUFFIX);
  EXPECT_TRUE(holds<DatastoreValueError>(error.cause_ptr));
  EXPECT_EQ(error.cause, "All rows must be instances of the same model class. Correct the value and retry.");
  EXPECT_EQ(encryptor->encrypt_calls(), 0);

  error = raised<DatastoreRuntimeError>([&] { store->create(ModelRow(users_, {{"id", 1}, {"email", 5}})); });
  EXPECT_EQ(error.message, std::string(UNEXPECTED_ERROR_MSG) + SUFFIX);
  EXPECT_TRUE(holds<tavlo_core::TypeError>(error.cause_ptr));
  EXPECT_EQ(error.cause, "encrypt() argument 'plaintext' must be str, not int");
  EXPECT_EQ(count(store), 0u);

  // With encryption off (entries without an encryptor), rows of several classes are
  // taken and stored as given.
  auto plain = SQLAlchemySQLDataStore::create(
      {.engine_or_url = store->engine(), .encrypted_table_fields = std::vector<std::string>{"users.email"}});
  plain->create(std::vector<ModelRow>{ModelRow(users_, {{"id", 1}, {"email", "a"}}),
                                      ModelRow(twin, {{"id", 2}, {"email", "b"}})});
  EXPECT_EQ(column(plain->read(users_, {.options = QueryOptions({.order_by = "id"})}), "email"),
            (std::vector<json::value>{"a", "b"}));
}

}  // namespace
