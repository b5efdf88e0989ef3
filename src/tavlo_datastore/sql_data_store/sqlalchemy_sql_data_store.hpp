#pragma once
// SQLAlchemySQLDataStore: the relational SQL data store over the library's SQL layer
// (SQLite, PostgreSQL, MariaDB/MySQL). It runs raw SQL into tables of rows, inserts
// rows of the application's table models, reads rows by equality conditions with a
// choice of columns, one sort key and a limit, and updates and deletes rows by
// equality conditions. Chosen columns ("table_name.column_name") can be kept
// encrypted: create and update encrypt them, read decrypts them, and conditions on
// them are refused; a raw query sees them as stored.
//
//   auto store = SQLAlchemySQLDataStore::create({.engine_or_url = "sqlite:///app.db"});
//   auto users = TableModel::create("users", {"id", "email", "role"});
//   store->create(ModelRow(users, {{"id", 1}, {"email", "a@example.org"}, {"role", "admin"}}));
//   ReadArgs args{.filters = QueryFilter({.conditions = json::object{{"role", "admin"}}})};
//   RowTable admins = store->read(users, std::move(args));
//   RowTable n = co_await store->query("SELECT count(*) AS n FROM users WHERE role = :r", params);
//
// create, read, update and delete block the calling thread (they run the layer's
// calls through tavlo_core::syncify, so a thread running an io_context or a worker of
// the library's pool is refused with tavlo_core::RuntimeError, before any session is
// opened); query is awaited and blocks no thread. Each operation works in one session
// (create, read, update, delete: the calling thread's session of the store's scoped
// session; query: a session of its own), which it closes at its end; create, update
// and delete commit before they return, read and query never do.
//
// Failures of the database work are logged at error level ("<constant>: <error>")
// and raised as DatastoreRuntimeError "<constant>. Check the datastore connection and
// configuration, then retry." with the error as the cause: the operation's constant
// (constants.hpp) for an error of the SQL layer (net::sql::SqlError, and its time-outs,
// net::sql::SqlTimeoutError), UNEXPECTED_ERROR_MSG for any other (a name the model
// lacks, an encryptor's failure, its time-outs included). Refusals of arguments are
// DatastoreValueError, raised before any session is opened, neither logged nor wrapped;
// among them, on MariaDB/MySQL, a model with a column name longer than the 64
// characters those servers allow (DatastoreValueError "Column name '<name>' of table
// '<table>' is longer than the 64 characters that MySQL and MariaDB allow. Correct the
// value and retry.") in create, read, update and delete.
//
// Construction runs the adapter's set-up (adapter/sqlalchemy_adapter.hpp) first, so
// it replaces the adapter's engine, scoped session and query property even when a
// later check refuses the arguments; the store keeps the engine and scoped session of
// its own construction. Stores must not be constructed concurrently with each other.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_core/logging_fwd.hpp"
#include "tavlo_datastore/encryptor/encryptor.hpp"
#include "tavlo_datastore/sql_data_store/adapter/sqlalchemy_adapter.hpp"
#include "tavlo_datastore/sql_data_store/constants.hpp"
#include "tavlo_datastore/sql_data_store/sql_data_store.hpp"

namespace tavlo_datastore::sql_data_store {

using adapter::EngineOrUrl;
using adapter::ScopedSession;
using adapter::SqlEngine;

// Defaults of construction: the connections the pool keeps and may open beyond them.
inline constexpr int DEFAULT_POOL_SIZE = 10;
inline constexpr int DEFAULT_MAX_OVERFLOW = 10;
// The most encryptions of one create running at once, and the most rows in flight.
inline constexpr std::size_t DEFAULT_MAX_WORKERS = 4;
inline constexpr std::size_t DEFAULT_BATCH_SIZE = 100;

struct SQLAlchemySQLDataStoreArgs {
  EngineOrUrl engine_or_url{};
  int pool_size = DEFAULT_POOL_SIZE;
  int max_overflow = DEFAULT_MAX_OVERFLOW;  // not used for SQLite
  bool autoflush = true;
  std::shared_ptr<encryptor::BaseEncryptor> encryptor{};
  // "table_name.column_name" entries of the encrypted columns (kept as a copy: later
  // changes to the caller's list are not seen).
  std::optional<std::vector<std::string>> encrypted_table_fields{};
  // Handed to the adapter's set-up: "autocommit" (a bool) reaches the session
  // factory; with a URL every other one is an engine option (net::sql::EngineOptions).
  boost::json::object kwargs{};
};

class SQLAlchemySQLDataStore : public BaseSQLDataStore, public std::enable_shared_from_this<SQLAlchemySQLDataStore> {
 protected:
  struct ConstructionKey {};

 public:
  using Args = SQLAlchemySQLDataStoreArgs;

  // Errors of the adapter's set-up pass unchanged; an entry of encrypted_table_fields
  // without a dot raises DatastoreValueError "Invalid encrypted table field format:
  // <entry>. Expected format: table_name.column_name. Correct the value and retry."
  // (the first such entry).
  static std::shared_ptr<SQLAlchemySQLDataStore> create(Args args);
  SQLAlchemySQLDataStore(ConstructionKey key, Args args);

  // Runs the text as one statement with `params` bound to its ":name" placeholders
  // (none: an empty map; a placeholder without a value fails), read-only as the server
  // enforces it (net::sql::SqlSession::execute_read_only), and gives its rows: nothing
  // it does is ever committed, and a statement that writes fails like any failed
  // statement (DDL included). Encrypted columns come back as stored. Nothing it does
  // to its connection's session reaches the store's later calls: the connection is
  // reset before its next use, and the caller does not wait for the reset
  // (MariaDB/MySQL: session variables such as sql_mode and autocommit, user variables,
  // GET_LOCK locks, the current database; PostgreSQL, sent with the query and its
  // answers read before the connection's next use: settings go with the rolled-back
  // transaction, session advisory locks and prepared statements are ended), and SQLite
  // refuses a PRAGMA that assigns a value, ATTACH, DETACH and the statements that begin
  // or end a transaction ("not authorized"). What read-only mode cannot stop are
  // effects outside the database's transaction: PostgreSQL functions such as
  // pg_terminate_backend, pg_cancel_backend or dblink calls, and on MariaDB/MySQL a
  // stored procedure (CALL) that makes its session read-write and commits. Give the
  // store a role without such rights where SQL comes from a language model.
  Task<RowTable> query(std::string query, std::optional<boost::json::object> params = std::nullopt) override;
  // Inserts the rows in one transaction. The rows are taken by value: the caller's
  // rows keep their values. With encryption on, all rows must be of one model class
  // (the same-class DatastoreValueError, reported as the unexpected-error failure).
  using BaseSQLDataStore::create;
  void create(std::vector<ModelRow> rows) override;
  // SELECT of the options' columns (none or empty: every column of the model in
  // declaration order) WHERE each condition's column equals its value (ANDed) ORDER
  // BY the options' order_by (DESC with order_desc) LIMIT the options' limit (zero:
  // none), its columns labelled by the model's names (PostgreSQL shortens a name longer
  // than 63 bytes, in the table as in the statement, and would answer under the
  // shortened one). A condition on an encrypted column of the table while encryption
  // is on is refused (DatastoreValueError "Cannot read by filters with encrypted
  // fields: [...] ...", its text kept as callers may match it, "filtering.Use" without
  // a blank).
  RowTable read(ModelClass model_class, ReadArgs args = {}) override;
  // UPDATE SET each key's column WHERE each condition holds. Without filters, or with
  // empty conditions, every row of the table is updated. The caller's map is not
  // changed. Conditions on encrypted columns are refused as in read.
  void update(ModelClass model_class, boost::json::object update_values, UpdateArgs args = {}) override;
  // DELETE WHERE each condition holds. Without conditions refused (DatastoreValueError
  // "Delete operation requires filters to prevent accidental deletion of all records.
  // Provide the missing value and retry.") unless allow_delete_all; conditions on
  // encrypted columns are refused even then.
  void delete_(ModelClass model_class, DeleteArgs args = {}) override;

  // What construction kept.
  const std::shared_ptr<ScopedSession>& db() const noexcept { return db_; }
  const std::shared_ptr<SqlEngine>& engine() const noexcept { return engine_; }
  const std::shared_ptr<tavlo_core::Logger>& logger() const noexcept { return logger_; }
  const std::shared_ptr<encryptor::BaseEncryptor>& encryptor() const noexcept { return encryptor_; }
  const std::vector<std::string>& encrypted_table_fields() const noexcept { return encrypted_table_fields_; }

  // ---- the column encryption the operations use ----

  // Refuses the first entry without a dot (see create).
  static void _validate_encrypted_table_fields(const std::vector<std::string>& encrypted_table_fields);
  // Encryption is on: an encryptor and at least one entry.
  bool _should_encrypt() const noexcept;
  // The encrypted columns of table T: the text after "T." of every entry that starts
  // with "T.", in entry order (a dotted table name "app.users" included).
  std::vector<std::string> _get_encrypted_fields_for_table(std::string_view table_name) const;
  // "T.F" is one of the entries.
  bool _is_field_encrypted_for_table(std::string_view table_name, std::string_view field_name) const;
  // The rows with their configured non-null columns encrypted (columns the model lacks
  // skipped, a column listed twice encrypted once): `batch_size` rows at a time (a
  // batch ends before the next begins), each batch on the awaiting thread and the
  // library's worker pool, at most `max_workers` encryptions at once; no row starts
  // once one has failed, and the first failed row's error passes unchanged (as does
  // the same-class DatastoreValueError). A value that is not text fails as the
  // encryptor's TypeError ("encrypt() argument 'plaintext' must be str, not int").
  // Blocks the awaiting thread for its share: create awaits it through syncify.
  Task<std::vector<ModelRow>> _encrypt_model_fields(std::vector<ModelRow> rows) const;
  // A new map: the values of encrypted columns of the table encrypted, null and the
  // others as given.
  boost::json::object _encrypt_update_values(const boost::json::object& update_values,
                                             std::string_view table_name) const;
  // The table with the cells of its encrypted columns decrypted (missing cells kept).
  RowTable _decrypt_dataframe(RowTable df, std::string_view table_name) const;

  // The worker count and batch size of one create of `rows` rows: min(4, rows) and
  // min(100, max(1, rows / workers)).
  struct EncryptionPlan {
    std::size_t max_workers;
    std::size_t batch_size;
    friend bool operator==(const EncryptionPlan&, const EncryptionPlan&) = default;
  };
  static EncryptionPlan encryption_plan(std::size_t rows) noexcept;

 protected:
  // For derived stores: the name their logger takes.
  SQLAlchemySQLDataStore(ConstructionKey key, Args args, const std::string& logger_name);

 private:
  // The refusal of conditions on encrypted columns ("Cannot <verb> by filters with
  // encrypted fields: ..."), when encryption is on.
  void refuse_encrypted_filters(std::string_view table_name, const std::optional<QueryFilter>& filters,
                                std::string_view verb, std::string_view noun) const;
  Task<void> create_in(std::shared_ptr<adapter::SqlSession> session, std::vector<ModelRow> rows);
  Task<RowTable> read_in(std::shared_ptr<adapter::SqlSession> session, ModelClass model_class, ReadArgs args);
  Task<void> update_in(std::shared_ptr<adapter::SqlSession> session, ModelClass model_class,
                       boost::json::object update_values, UpdateArgs args);
  Task<void> delete_in(std::shared_ptr<adapter::SqlSession> session, ModelClass model_class, DeleteArgs args);
  Task<RowTable> query_in(std::shared_ptr<adapter::SqlSession> session, std::string query,
                          std::optional<boost::json::object> params);

  std::shared_ptr<ScopedSession> db_;
  std::shared_ptr<SqlEngine> engine_;
  std::shared_ptr<tavlo_core::Logger> logger_;
  std::shared_ptr<encryptor::BaseEncryptor> encryptor_;
  std::vector<std::string> encrypted_table_fields_;
};

}  // namespace tavlo_datastore::sql_data_store
