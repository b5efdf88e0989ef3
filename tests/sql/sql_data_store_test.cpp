// The relational SQL data store without a database server: its records, its
// contract, the adapter's set-up rules, the column-encryption rules, the refusals made
// before any session is opened, and the failure of every operation when the database
// cannot be reached.

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <gtest/gtest.h>

#include "sql/sql_data_store_support.hpp"
#include "support/log_capture.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters/schema.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/sql_data_store.hpp"
#include "tavlo_datastore/sql_data_store/adapter/sqlalchemy_adapter.hpp"
#include "tavlo_datastore/sql_data_store/constants.hpp"
#include "tavlo_datastore/sql_data_store/sql_data_store.hpp"
#include "tavlo_datastore/utils/types.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::sql_data_store;
using tavlo_core::syncify;
using tavlo_core::Task;
using tavlo_core::ValidationError;
using tavlo_datastore::DatastoreNotImplementedError;
using tavlo_datastore::DatastoreRuntimeError;
using tavlo_datastore::DatastoreValueError;
using tavlo_datastore::net::sql::SqlEngine;
using tavlo_datastore::net::sql::SqlError;
using tavlo_sql_data_store_test::raised;
using tavlo_sql_data_store_test::RecordingEncryptor;
using adapter::SQLAlchemyAdapter;

constexpr const char* SUFFIX = ". Check the datastore connection and configuration, then retry.";

// ---- records ----------------------------------------------------------------------------------

TEST(SqlDataStoreRecords, FieldsDefaultsAndWhatIsIgnored) {
  const QueryOptions none;
  EXPECT_FALSE(none.columns());
  EXPECT_FALSE(none.order_by());
  EXPECT_FALSE(none.order_desc());
  EXPECT_FALSE(none.limit());
  // Keywords that are not fields are neither kept nor refused; no bound on limit.
  const auto options =
      QueryOptions::from_json(json::parse(R"({"fields": ["a"], "offset": 5, "limit": -3, "order_desc": true})"));
  EXPECT_FALSE(options.columns());
  EXPECT_EQ(options.limit(), -3);
  EXPECT_TRUE(options.order_desc());
  EXPECT_EQ(QueryOptions({.limit = 0}).limit(), 0);
  // Kinds are checked, and the failure names the field.
  try {
    QueryOptions::from_json(json::parse(R"({"columns": "role", "limit": "x"})"));
    ADD_FAILURE() << "no error";
  } catch (const ValidationError& e) {
    ASSERT_EQ(e.errors().size(), 2u);
    EXPECT_EQ(e.errors()[0].loc, "columns");
    EXPECT_EQ(e.errors()[1].loc, "limit");
  }

  EXPECT_TRUE(QueryFilter({.conditions = json::object{}}).conditions().empty());
  EXPECT_EQ(QueryFilter::from_json(json::parse(R"({"conditions": {"id": 1}, "x": 2})")).conditions(),
            (json::object{{"id", 1}}));
  for (const char* input : {R"({})", R"({"conditions": [1]})", R"("x")"}) {
    EXPECT_THROW(QueryFilter::from_json(json::parse(input)), ValidationError) << input;
  }
  EXPECT_THROW(QueryFilter(QueryFilter::Fields{}), ValidationError);
  static_assert(!std::is_same_v<QueryFilter, tavlo_datastore::utils::QueryFilter>);
  static_assert(!std::is_same_v<QueryOptions, tavlo_datastore::core::filters::QueryOptions>);
}

// ---- contract ---------------------------------------------------------------------------------

// A store that calls up to the base for everything; one without delete_ stays abstract.
class CallsUp : public BaseSQLDataStore {
 public:
  using BaseSQLDataStore::create;
  Task<RowTable> query(std::string q, std::optional<json::object> p) override { return BaseSQLDataStore::query(q, p); }
  void create(std::vector<ModelRow> rows) override { BaseSQLDataStore::create(std::move(rows)); }
  RowTable read(ModelClass m, ReadArgs a) override { return BaseSQLDataStore::read(m, std::move(a)); }
  void update(ModelClass m, json::object v, UpdateArgs a) override { BaseSQLDataStore::update(m, v, std::move(a)); }
  void delete_(ModelClass m, DeleteArgs a) override { BaseSQLDataStore::delete_(m, std::move(a)); }
};
class FourOfFive : public BaseSQLDataStore {
 public:
  Task<RowTable> query(std::string, std::optional<json::object>) override { co_return RowTable{}; }
  void create(std::vector<ModelRow>) override {}
  RowTable read(ModelClass, ReadArgs) override { return {}; }
  void update(ModelClass, json::object, UpdateArgs) override {}
};

TEST(SqlDataStoreContract, BaseOperationsAreNotImplemented) {
  static_assert(std::is_abstract_v<BaseSQLDataStore>);
  static_assert(std::is_abstract_v<FourOfFive>);
  static_assert(!std::is_abstract_v<CallsUp>);
  CallsUp calls_up;
  BaseSQLDataStore& store = calls_up;
  auto model = TableModel::create("t", {"id"});
  const std::string message = "This datastore operation is not implemented. Use a datastore that supports it.";
  auto pending = store.query("SELECT 1", std::nullopt);  // not awaited: nothing raised yet
  EXPECT_EQ(raised<DatastoreNotImplementedError>([&] { syncify(std::move(pending)); }).message, message);
  EXPECT_EQ(raised<DatastoreNotImplementedError>([&] { store.create(ModelRow(model)); }).message, message);
  EXPECT_EQ(raised<DatastoreNotImplementedError>([&] { store.read(model); }).message, message);
  EXPECT_EQ(raised<DatastoreNotImplementedError>([&] { store.update(model, {}); }).message, message);
  EXPECT_EQ(raised<DatastoreNotImplementedError>([&] { store.delete_(model); }).message, message);
  EXPECT_EQ(DatastoreNotImplementedError().code(), "TAVLO-DS-NOT-IMPLEMENTED");
}

TEST(SqlDataStoreContract, ModelsAndRows) {
  auto users = TableModel::create("users", {"id", "email"});
  ModelRow row(users, {{"id", 1}});
  EXPECT_TRUE(row.get("email").is_null());
  row.set("email", "a@example.org");
  EXPECT_EQ(row.values(), (json::object{{"id", 1}, {"email", "a@example.org"}}));
  EXPECT_THROW(row.get("role"), tavlo_core::KeyError);
  EXPECT_THROW(row.set("role", 1), tavlo_core::KeyError);
  EXPECT_THROW(ModelRow(users, {{"role", 1}}), tavlo_core::TypeError);
  EXPECT_THROW(TableModel::create("", {"id"}), tavlo_core::ValueError);
  EXPECT_THROW(TableModel::create("t", {"id", "id"}), tavlo_core::ValueError);
  EXPECT_THROW(TableModel::create("t", {""}), tavlo_core::ValueError);
}

TEST(SqlLayerInsert, SeveralRowsInOneStatement) {
  using tavlo_datastore::net::sql::Dialect;
  const tavlo_datastore::net::sql::Insert insert{"t\"x", {"a", "b"}};
  EXPECT_EQ(tavlo_datastore::net::sql::insert_sql(insert, 3, Dialect::POSTGRESQL),
            R"(INSERT INTO "t""x" ("a", "b") VALUES ($1, $2), ($3, $4), ($5, $6))");
  EXPECT_EQ(tavlo_datastore::net::sql::insert_sql(insert, 2, Dialect::MYSQL),
            "INSERT INTO `t\"x` (`a`, `b`) VALUES (?, ?), (?, ?)");
  EXPECT_EQ(tavlo_datastore::net::sql::insert_sql(insert, 1, Dialect::SQLITE),
            tavlo_datastore::net::sql::insert_sql(insert, Dialect::SQLITE));
}

// ---- adapter -------------------------------------------------------------------------------------

TEST(SqlAlchemyAdapter, NothingBeforeTheFirstSetUp) {
  // Each test runs in a process of its own: here nothing has set the adapter up yet.
  EXPECT_EQ(SQLAlchemyAdapter::engine(), nullptr);
  EXPECT_EQ(SQLAlchemyAdapter::db(), nullptr);
  auto model = TableModel::create("users", {"id"});
  try {
    SQLAlchemyAdapter::query(model);
    ADD_FAILURE() << "no error";
  } catch (const tavlo_core::KeyError& e) {
    EXPECT_STREQ(e.what(), "type object 'users' has no attribute 'query'");
  }
}

TEST(SqlAlchemyAdapter, SqliteDialect) {
  struct Case {
    const char* url;
    bool sqlite;
  };
  for (const Case& c : std::vector<Case>{{"sqlite:///:memory:", true},
                                         {"sqlite+pysqlite:///tmp/a.db", true},
                                         {"sqlite+aiosqlite:///a.db", true},
                                         {"postgresql://u:p@h:5432/db", false},
                                         {"postgresql+psycopg2://u:p@h/db", false},
                                         {"mysql+pymysql://u:p@h/db", false}}) {
    EXPECT_EQ(SQLAlchemyAdapter::_is_sqlite_dialect(c.url), c.sqlite) << c.url;
  }
  EXPECT_THROW(SQLAlchemyAdapter::_is_sqlite_dialect("not a url"), SqlError);
  EXPECT_THROW(SQLAlchemyAdapter::_is_sqlite_dialect("oracle://u:p@h/db"), SqlError);
}

TEST(SqlAlchemyAdapter, PoolArgumentsByDialect) {
  const std::string pg = "postgresql://u:p@127.0.0.1:5432/db";
  SQLAlchemyAdapter::initialize(pg);
  EXPECT_EQ(SQLAlchemyAdapter::engine()->max_connections(), 20);  // 10 + 10
  adapter::InitializeArgs small{.pool_size = 3, .max_overflow = 4};
  SQLAlchemyAdapter::initialize(pg, small);
  EXPECT_EQ(SQLAlchemyAdapter::engine()->max_connections(), 7);

  // SQLite takes no overflow from here: 50 changes nothing; as an engine option it does.
  const std::string file = "sqlite:///" + testing::TempDir() + "adapter_pool.db";
  auto connections = [&](adapter::InitializeArgs args) {
    SQLAlchemyAdapter::initialize(file, std::move(args));
    return SQLAlchemyAdapter::engine()->max_connections();
  };
  EXPECT_EQ(connections({.pool_size = 3, .max_overflow = 50}), connections({.pool_size = 3}));
  EXPECT_EQ(connections({.pool_size = 3, .kwargs = {{"max_overflow", 5}}}) -
                connections({.pool_size = 3, .kwargs = {{"max_overflow", 0}}}),
            5);
}

TEST(SqlAlchemyAdapter, RefusedSetUpsLeaveTheLastOneInPlace) {
  SQLAlchemyAdapter::initialize("sqlite:///:memory:");
  const auto engine = SQLAlchemyAdapter::engine();
  const auto db = SQLAlchemyAdapter::db();
  struct Case {
    std::string url;
    json::object kwargs;
    std::string names;  // a text the TypeError holds, "" for an SqlError
  };
  const std::vector<Case> cases = {
      {"postgresql://u:p@h/db", {{"pool_size", 5}}, "'pool_size'"},
      {"postgresql://u:p@h/db", {{"max_overflow", 5}}, "'max_overflow'"},
      {"sqlite:///x.db", {{"pool_size", 5}}, "'pool_size'"},
      {"sqlite:///x.db", {{"pool_recycle", 5}}, "'pool_recycle'"},
      {"mysql+nodriver://u:p@h/db", {}, ""},
      {"::", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + json::serialize(c.kwargs));
    adapter::InitializeArgs args{.kwargs = c.kwargs};
    if (c.names.empty()) {
      EXPECT_THROW(SQLAlchemyAdapter::initialize(c.url, std::move(args)), SqlError);
    } else {
      try {
        SQLAlchemyAdapter::initialize(c.url, std::move(args));
        ADD_FAILURE() << "no error";
      } catch (const tavlo_core::TypeError& e) {
        EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(SQLAlchemyAdapter::engine(), engine);
    EXPECT_EQ(SQLAlchemyAdapter::db(), db);
  }
}

TEST(SqlAlchemyAdapter, AnEngineIsTakenAsItIs) {
  auto engine = SqlEngine::create("sqlite:///:memory:");
  adapter::SQLAlchemyAdapter instance;
  // Through an instance, on the class; the pool options and engine options are unused.
  adapter::InitializeArgs args{.pool_size = -1, .autocommit = true, .autoflush = false, .kwargs = {{"bogus", 1}}};
  instance.initialize(engine, std::move(args));
  EXPECT_EQ(SQLAlchemyAdapter::engine(), engine);
  const auto& factory = SQLAlchemyAdapter::db()->session_factory();
  EXPECT_EQ(factory.engine(), engine);
  EXPECT_TRUE(factory.autocommit());
  EXPECT_FALSE(factory.autoflush());
  // One session per thread.
  auto mine = (*SQLAlchemyAdapter::db())();
  EXPECT_EQ((*SQLAlchemyAdapter::db())(), mine);
  std::shared_ptr<tavlo_datastore::net::sql::SqlSession> theirs;
  std::thread([&] { theirs = (*SQLAlchemyAdapter::db())(); }).join();
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(SQLAlchemyAdapter::query(TableModel::create("t", {"id"})).session(), mine);
}

// ---- construction and column-encryption rules --------------------------------------------------

std::shared_ptr<SQLAlchemySQLDataStore> store_with(std::vector<std::string> entries,
                                                   std::shared_ptr<tavlo_datastore::encryptor::BaseEncryptor> e =
                                                       std::make_shared<RecordingEncryptor>()) {
  return SQLAlchemySQLDataStore::create(
      {.engine_or_url = "sqlite:///:memory:", .encryptor = std::move(e), .encrypted_table_fields = std::move(entries)});
}

TEST(SqlDataStoreConstruction, DefaultsAndEntryValidation) {
  auto store = SQLAlchemySQLDataStore::create({.engine_or_url = "sqlite:///:memory:"});
  EXPECT_EQ(store->engine(), SQLAlchemyAdapter::engine());
  EXPECT_EQ(store->db(), SQLAlchemyAdapter::db());
  EXPECT_TRUE(store->db()->session_factory().autoflush());
  EXPECT_FALSE(store->db()->session_factory().autocommit());
  EXPECT_EQ(store->logger()->name(), "SQLAlchemySQLDataStore");
  EXPECT_EQ(store->encryptor(), nullptr);
  EXPECT_TRUE(store->encrypted_table_fields().empty());
  EXPECT_FALSE(store->_should_encrypt());

  // The first entry without a dot is named, after the adapter was set up anew.
  const auto before = SQLAlchemyAdapter::db();
  const auto refusal = raised<DatastoreValueError>([] { store_with({"users.email", "users", "messages"}); });
  EXPECT_EQ(refusal.message,
            "Invalid encrypted table field format: users. Expected format: table_name.column_name. Correct the value "
            "and retry.");
  EXPECT_NE(SQLAlchemyAdapter::db(), before);
  // A dot anywhere passes.
  EXPECT_NO_THROW(store_with({"users.", ".email", "a.b.c", "users.email", "users.email"}));
  // Encryption needs both an encryptor and an entry.
  EXPECT_TRUE(store_with({"users.email"})->_should_encrypt());
  EXPECT_FALSE(store_with({"users.email"}, nullptr)->_should_encrypt());
  EXPECT_FALSE(store_with({})->_should_encrypt());
  // "autocommit" reaches the session factory; it must be a bool.
  auto autocommit =
      SQLAlchemySQLDataStore::create({.engine_or_url = "sqlite:///:memory:", .kwargs = {{"autocommit", true}}});
  EXPECT_TRUE(autocommit->db()->session_factory().autocommit());
  EXPECT_THROW(SQLAlchemySQLDataStore::create({.engine_or_url = "sqlite:///:memory:", .kwargs = {{"autocommit", 1}}}),
               tavlo_core::TypeError);
}

TEST(SqlDataStoreEncryptionRules, ColumnsOfATableAndTheFieldTest) {
  auto store = store_with({"users.email", "messages.content", "users_archive.email", "users.a.b", "app.users.email",
                           "users.email", "users."});
  struct Case {
    std::string table;
    std::vector<std::string> fields;
  };
  for (const Case& c : std::vector<Case>{{"users", {"email", "a.b", "email", ""}},
                                         {"messages", {"content"}},
                                         {"user", {}},
                                         {"app", {"users.email"}},
                                         // A dotted table name: the column after its own prefix.
                                         {"app.users", {"email"}}}) {
    EXPECT_EQ(store->_get_encrypted_fields_for_table(c.table), c.fields) << c.table;
  }
  struct Test {
    std::string table;
    std::string field;
    bool encrypted;
  };
  for (const Test& t : std::vector<Test>{{"users", "email", true},
                                         {"users", "a.b", true},
                                         {"users", "a", false},
                                         {"users_archive", "email", true},
                                         {"app.users", "email", true},
                                         {"app", "users.email", true},
                                         {"messages", "email", false},
                                         {"users", "", true}}) {
    EXPECT_EQ(store->_is_field_encrypted_for_table(t.table, t.field), t.encrypted) << t.table << " " << t.field;
  }
}

TEST(SqlDataStoreEncryptionRules, WorkersAndBatchSizes) {
  struct Case {
    std::size_t rows, workers, batch;
  };
  for (const Case& c : std::vector<Case>{{1, 1, 1},
                                         {3, 3, 1},
                                         {7, 4, 1},
                                         {8, 4, 2},
                                         {10, 4, 2},
                                         {11, 4, 2},
                                         {20, 4, 5},
                                         {399, 4, 99},
                                         {400, 4, 100},
                                         {1000, 4, 100}}) {
    EXPECT_EQ(SQLAlchemySQLDataStore::encryption_plan(c.rows),
              (SQLAlchemySQLDataStore::EncryptionPlan{c.workers, c.batch}))
        << c.rows;
  }
}

TEST(SqlDataStoreEncryptionRules, UpdateValuesAndDecryption) {
  auto encryptor = std::make_shared<RecordingEncryptor>();
  auto store = store_with({"users.email", "users.name"}, encryptor);
  const json::object given{{"email", "a@x"}, {"name", nullptr}, {"role", "admin"}, {"bio", ""}};
  const json::object written = store->_encrypt_update_values(given, "users");
  EXPECT_EQ(given, (json::object{{"email", "a@x"}, {"name", nullptr}, {"role", "admin"}, {"bio", ""}}));
  EXPECT_TRUE(tavlo_sql_data_store_test::is_encryption_of(written.at("email").as_string(), "a@x"));
  EXPECT_TRUE(written.at("name").is_null());
  EXPECT_EQ(written.at("role"), "admin");
  EXPECT_EQ(written.at("bio"), "");  // not configured
  EXPECT_THROW(store->_encrypt_update_values({{"email", 5}}, "users"), tavlo_core::TypeError);

  RowTable table;
  table.columns = {"id", "email", "role"};
  table.rows.push_back({json::value(1), json::value(encryptor->encrypt("")), json::value("admin")});
  table.rows.push_back({json::value(2), json::value(nullptr), json::value("user")});
  table.rows.push_back({json::value(3), json::value(std::numeric_limits<double>::quiet_NaN()), json::value("enc(x)#1")});
  const RowTable plain = store->_decrypt_dataframe(table, "users");
  EXPECT_EQ(plain.rows[0][1], "");
  EXPECT_TRUE(plain.rows[1][1].is_null());
  EXPECT_TRUE(std::isnan(plain.rows[2][1].as_double()));
  EXPECT_EQ(plain.rows[2][2], "enc(x)#1");  // not configured: as stored
  // Columns not selected are skipped.
  RowTable ids;
  ids.columns = {"id"};
  ids.rows.push_back({json::value(1)});
  EXPECT_EQ(store->_decrypt_dataframe(ids, "users"), ids);
  RowTable plain_cell;
  plain_cell.columns = {"email"};
  plain_cell.rows.push_back({json::value("plain")});
  EXPECT_THROW(store->_decrypt_dataframe(plain_cell, "users"), tavlo_core::ValueError);
}

// ---- refusals and unreachable databases ------------------------------------------------------------

// A database nobody listens on: any session that runs a statement fails.
constexpr const char* NOWHERE = "postgresql://u:p@127.0.0.1:1/none";

TEST(SqlDataStoreRefusals, BeforeAnySessionNeitherLoggedNorWrapped) {
  tavlo_test::LogCapture logs;
  auto store = SQLAlchemySQLDataStore::create({.engine_or_url = NOWHERE,
                                               .encryptor = std::make_shared<RecordingEncryptor>(),
                                               .encrypted_table_fields = std::vector<std::string>{
                                                   "users.email", "users.it's", "users.name"}});
  auto users = TableModel::create("users", {"id", "email", "it's", "name"});
  const QueryFilter encrypted({.conditions = json::object{{"id", 1}, {"it's", "x"}, {"email", "e"}}});
  const std::string tail = ". Encrypted fields might use non-deterministic encryption and cannot be used for "
                           "filtering.Use non-encrypted fields (like 'id') for ";
  EXPECT_EQ(raised<DatastoreValueError>([&] { store->read(users, {.filters = encrypted}); }).message,
            "Cannot read by filters with encrypted fields: [\"it's\", 'email']" + tail + "read conditions.");
  EXPECT_EQ(raised<DatastoreValueError>([&] { store->update(users, {{"role", "x"}}, {.filters = encrypted}); }).message,
            "Cannot update by filters with encrypted fields: [\"it's\", 'email']" + tail + "update conditions.");
  EXPECT_EQ(raised<DatastoreValueError>([&] {
              store->delete_(users, {.filters = encrypted, .allow_delete_all = true});
            }).message,
            "Cannot delete by filters with encrypted fields: [\"it's\", 'email']" + tail + "deletion conditions.");
  const std::string no_filters =
      "Delete operation requires filters to prevent accidental deletion of all records. Provide the missing value "
      "and retry.";
  EXPECT_EQ(raised<DatastoreValueError>([&] { store->delete_(users); }).message, no_filters);
  EXPECT_EQ(raised<DatastoreValueError>([&] {
              store->delete_(users, {.filters = QueryFilter({.conditions = json::object{}})});
            }).message,
            no_filters);
  EXPECT_TRUE(logs.texts(spdlog::level::err).empty());
}

TEST(SqlDataStoreFailures, UnreachableDatabaseFailsEveryOperationOnce) {
  auto store = SQLAlchemySQLDataStore::create({.engine_or_url = NOWHERE, .kwargs = {{"connect_timeout", 5}}});
  auto users = TableModel::create("users", {"id", "email"});
  struct Case {
    std::string_view constant;
    std::function<void()> call;
  };
  const QueryFilter by_id({.conditions = json::object{{"id", 1}}});
  const std::vector<Case> cases = {
      {QUERY_ERROR_MSG, [&] { syncify(store->query("SELECT 1")); }},
      {CREATE_ERROR_MSG, [&] { store->create(ModelRow(users, {{"id", 1}})); }},
      {READ_ERROR_MSG, [&] { store->read(users); }},
      {UPDATE_ERROR_MSG, [&] { store->update(users, {{"email", "x"}}, {.filters = by_id}); }},
      {DELETE_ERROR_MSG, [&] { store->delete_(users, {.filters = by_id}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.constant);
    tavlo_test::LogCapture logs;
    const auto error = raised<DatastoreRuntimeError>(c.call);
    EXPECT_EQ(error.message, std::string(c.constant) + SUFFIX);
    EXPECT_TRUE(tavlo_sql_data_store_test::holds<SqlError>(error.cause_ptr));
    const auto lines = logs.texts(spdlog::level::err);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], std::string(c.constant) + ": " + error.cause);
    // The raised message never carries the error's own text.
    EXPECT_EQ(error.message.find(error.cause), std::string::npos);
  }
}

TEST(SqlDataStoreFailures, SynchronousOperationsAreRefusedOnAnEventLoopThread) {
  auto store = SQLAlchemySQLDataStore::create({.engine_or_url = NOWHERE});
  auto model = TableModel::create("t", {"id"});
  tavlo_test::LogCapture logs;
  boost::asio::io_context io;
  std::string refusal;
  auto on_loop = [&]() -> Task<void> {
    try {
      store->read(model);
    } catch (const tavlo_core::RuntimeError& e) {
      // The refusal itself, not a failure of the database work.
      if (tavlo_core::as_base_error(e) == nullptr) refusal = e.what();
    }
    co_return;
  };
  boost::asio::co_spawn(io, on_loop(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
  EXPECT_FALSE(refusal.empty());
  EXPECT_TRUE(logs.records().empty());
}

// A derived store logs under its own name.
class AuditStore : public SQLAlchemySQLDataStore {
 public:
  AuditStore(ConstructionKey key, Args args) : SQLAlchemySQLDataStore(key, std::move(args), "AuditStore") {}
  static std::shared_ptr<AuditStore> make(Args args) {
    return std::make_shared<AuditStore>(ConstructionKey{}, std::move(args));
  }
};

TEST(SqlDataStoreFailures, ADerivedStoreLogsUnderItsName) {
  auto store = AuditStore::make({.engine_or_url = NOWHERE});
  EXPECT_EQ(store->logger()->name(), "AuditStore");
  tavlo_test::LogCapture logs;
  EXPECT_THROW(store->read(TableModel::create("t", {"id"})), DatastoreRuntimeError);
  const auto records = logs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].logger, "AuditStore");
}

TEST(SqlDataStoreFailures, AnEngineOfNoneFailsAtFirstUse) {
  auto store = SQLAlchemySQLDataStore::create({.engine_or_url = std::shared_ptr<SqlEngine>()});
  EXPECT_EQ(store->engine(), nullptr);
  const auto error = raised<DatastoreRuntimeError>([&] { store->read(TableModel::create("t", {"id"})); });
  EXPECT_EQ(error.message, std::string(READ_ERROR_MSG) + SUFFIX);
  EXPECT_EQ(error.cause, "This session factory is not bound to an engine");
}

}  // namespace
