/*
 * Implements the SQL data store over the process-wide adapter. Construction initializes the
 * adapter and keeps its scoped session and engine. Each public operation checks its arguments
 * synchronously, then hands guarded a lambda that opens a session and one that does the work;
 * guarded always closes the session and turns any escaping error into DatastoreRuntimeError
 * carrying the operation's constant. create, read, update and delete block through syncify on the
 * calling thread's scoped session and commit in their *_in coroutine, while query is awaited and
 * opens a fresh session from the factory. When an encryptor and "table.column" fields are
 * configured, create encrypts rows in parallel batches, update encrypts values, read decrypts
 * results, and filters on encrypted columns are refused.
 */
#include "tavlo_datastore/sql_data_store/sqlalchemy_sql_data_store.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <boost/json/array.hpp>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::sql_data_store {

namespace json = boost::json;
using adapter::ModelQuery;
using adapter::SqlSession;
using net::sql::SqlExpr;
using SessionPtr = std::shared_ptr<SqlSession>;

namespace {

// Appended to every constant, giving for example "SQL database read failed. Check the datastore
// connection and configuration, then retry.".
constexpr std::string_view MESSAGE_SUFFIX = ". Check the datastore connection and configuration, then retry.";

// Logs and raises the failure of an operation's guarded part: the operation's
// constant for an error of the SQL layer (its time-outs included), UNEXPECTED_ERROR_MSG
// for any other.
[[noreturn]] void fail(tavlo_core::Logger& logger, std::string_view constant, const std::exception_ptr& error) {
  // A cancellation is rethrown as it is and never wrapped.
  tavlo_core::rethrow_if_cancelled(error);
  std::string_view used = UNEXPECTED_ERROR_MSG;
  try {
    // Rethrown only to classify it; the original exception_ptr stays the cause of the raised
    // error.
    std::rethrow_exception(error);
  } catch (const net::sql::SqlError&) {
    used = constant;
  } catch (const net::sql::SqlTimeoutError&) {
    used = constant;
  } catch (...) {
  }
  logger.error("{}: {}", used, tavlo_core::exception_message(error));
  throw DatastoreRuntimeError(tavlo_core::ErrorInit{.message = std::string(used) + std::string(MESSAGE_SUFFIX),
                                                    .cause = error});
}

// The guarded part of an operation: opens the session (`open`), runs `work(session)`
// in it, closes the session on success and on error, and turns an escaping error into
// the operation's failure (see fail). A cancellation passes unchanged.
template <class T, class Open, class Work>
Task<T> guarded(std::shared_ptr<tavlo_core::Logger> logger, std::string constant, Open open, Work work) {
  std::exception_ptr error;
  SessionPtr session;
  // For void T a dummy bool stands in so the variable always exists; otherwise the optional stays
  // empty until the work succeeds and is read only when no error was recorded.
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result{};
  try {
    // Opening is inside the try, so a failure to make the session is reported through fail as
    // well.
    session = open();
    if constexpr (std::is_void_v<T>) {
      co_await work(session);
    } else {
      result.emplace(co_await work(session));
    }
  } catch (...) {
    error = std::current_exception();
  }
  // After a cancellation the coroutine's cancellation state is reset, so the awaited close below
  // still runs instead of being cancelled too.
  if (tavlo_core::is_cancellation(error)) co_await boost::asio::this_coro::reset_cancellation_state();
  // The session is closed on success and on failure. A close error is reported only when the work
  // itself succeeded, so the first error wins.
  if (session) {
    std::exception_ptr close_error;
    try {
      co_await session->close();
    } catch (...) {
      close_error = std::current_exception();
    }
    if (!error) error = close_error;
  }
  if (error) fail(*logger, constant, error);
  // Reached only without an error, so result holds a value.
  if constexpr (!std::is_void_v<T>) co_return std::move(*result);
}

[[noreturn]] void not_text(std::string_view operation, std::string_view argument, const json::value& value) {
  throw tavlo_core::TypeError(std::string(operation) + "() argument '" + std::string(argument) + "' must be str, not " +
                              std::string(internal::py_type_name(value)));
}

using EncryptedValues = std::vector<std::pair<std::string, std::string>>;

// The encryptions of one row's configured non-null columns (the row is only read).
EncryptedValues encrypt_row(const ModelRow& row, const std::vector<std::string>& fields,
                            encryptor::BaseEncryptor& encryptor) {
  EncryptedValues out;
  for (const std::string& field : fields) {
    const json::value* value = row.values().if_contains(field);
    // Unset and null columns are left as they are; nothing is encrypted for them.
    if (value == nullptr || value->is_null()) continue;
    // A non-string value raises TypeError "encrypt() argument 'plaintext' must be str, not
    // <type>".
    if (!value->is_string()) not_text("encrypt", "plaintext", *value);
    out.emplace_back(field, encryptor.encrypt(value->get_string()));
  }
  return out;
}

// The rows [begin, end) of one batch, taken in order by the batch's workers.
struct Batch {
  const std::vector<ModelRow>* rows = nullptr;
  const std::vector<std::string>* fields = nullptr;
  std::shared_ptr<encryptor::BaseEncryptor> encryptor;
  std::size_t begin = 0;
  std::size_t end = 0;
  // A shared cursor that starts at begin: each worker claims a distinct row index with fetch_add,
  // so no row is encrypted twice.
  std::atomic<std::size_t> next{0};
  // Set by the first failing row. The other workers stop before claiming another row, though a row
  // already in progress finishes.
  std::atomic<bool> failed{false};
  std::vector<EncryptedValues> results;  // by row - begin
  // The error of a failed row, at the same offset as its result; null where the row succeeded or
  // was never taken.
  std::vector<std::exception_ptr> errors;

  // A worker: takes the next row until none is left or a row has failed.
  void work() {
    while (!failed.load()) {
      const std::size_t i = next.fetch_add(1);
      // Each worker claims one index past end once before it returns, which is harmless.
      if (i >= end) return;
      try {
        // Each worker writes only the slot of the row it claimed, so results and errors need no
        // lock.
        results[i - begin] = encrypt_row((*rows)[i], *fields, *encryptor);
      } catch (...) {
        errors[i - begin] = std::current_exception();
        failed.store(true);
      }
    }
  }
};

// A worker of a batch on the calling coroutine's own thread.
Task<void> work_here(std::shared_ptr<Batch> batch) {
  // Runs synchronously inside the coroutine, so the awaiting thread encrypts rows alongside the
  // asyncify workers.
  batch->work();
  co_return;
}

// INSERTs of consecutive rows with the same model and the same columns set, as
// multi-row statements of at most this many rows and parameters.
constexpr std::size_t INSERT_MAX_ROWS = 1000;
// For example, 3 set columns give min(30000/3, 1000) = 1000 rows per statement, and 50 columns
// give 600 rows (30000 parameters); with more than 30000 set columns the clamp still allows one
// row per statement.
constexpr std::size_t INSERT_MAX_PARAMS = 30000;

// The columns set in a row, in the model's order.
std::vector<std::string> set_columns(const ModelRow& row) {
  std::vector<std::string> columns;
  for (const std::string& column : row.model_class()->columns()) {
    // Walking the model's columns fixes the order, so rows that set the same columns in a
    // different order give the same list.
    if (row.values().contains(column)) columns.push_back(column);
  }
  return columns;
}

// True when `row` is of `model` and sets exactly `columns` (a row sets only columns
// of its model).
bool sets_exactly(const ModelRow& row, const ModelClass& model, const std::vector<std::string>& columns) {
  // Equal size plus every listed column present means the two column sets are equal, since a row
  // holds only its model's columns.
  if (row.model_class() != model || row.values().size() != columns.size()) return false;
  return std::all_of(columns.begin(), columns.end(), [&](const std::string& c) { return row.values().contains(c); });
}

// Inserts the rows in order; their values are moved into the statements.
Task<void> insert_rows(SessionPtr session, std::vector<ModelRow> rows) {
  const net::sql::Dialect dialect = session->dialect();
  std::size_t i = 0;
  while (i < rows.size()) {
    const ModelClass model = rows[i].model_class();
    // A run starts at row i and takes that row's model and set columns as its template.
    net::sql::Insert insert{model->tablename(), set_columns(rows[i])};
    if (insert.columns.empty()) {
      // Nothing set: the row takes every default.
      const std::string table = net::sql::quote_identifier(model->tablename(), dialect);
      // MySQL has no DEFAULT VALUES form, so an empty column list and an empty value list are used
      // there.
      net::sql::SqlText statement{dialect == net::sql::Dialect::MYSQL ? "INSERT INTO " + table + " () VALUES ()"
                                                                       : "INSERT INTO " + table + " DEFAULT VALUES"};
      co_await session->execute(std::move(statement));
      ++i;
      continue;
    }
    const std::size_t width = insert.columns.size();
    // Rows per statement: the parameter cap divided by the width, bounded to [1, INSERT_MAX_ROWS].
    const std::size_t most = std::clamp<std::size_t>(INSERT_MAX_PARAMS / width, 1, INSERT_MAX_ROWS);
    std::size_t end = i;
    while (end < rows.size() && end - i < most && sets_exactly(rows[end], model, insert.columns)) ++end;
    net::sql::SqlText statement{net::sql::insert_sql(insert, end - i, dialect)};
    statement.params.reserve((end - i) * width);
    for (; i < end; ++i) {
      // The row is moved from, so each value is moved into the parameters rather than copied;
      // sets_exactly guarantees every column is present.
      boost::json::object values = std::move(rows[i]).take_values();
      // Parameters are laid out row by row, each row in insert.columns order.
      for (const std::string& column : insert.columns) statement.params.push_back(std::move(*values.if_contains(column)));
    }
    co_await session->execute(std::move(statement));
  }
}

}  // namespace

// ---- construction ------------------------------------------------------------------------------

std::shared_ptr<SQLAlchemySQLDataStore> SQLAlchemySQLDataStore::create(Args args) {
  // Made through make_shared, because query later calls shared_from_this.
  return std::make_shared<SQLAlchemySQLDataStore>(ConstructionKey{}, std::move(args));
}

SQLAlchemySQLDataStore::SQLAlchemySQLDataStore(ConstructionKey key, Args args)
    : SQLAlchemySQLDataStore(key, std::move(args), "SQLAlchemySQLDataStore") {}

// Every construction re-initializes the process-wide adapter, replacing the engine and scoped
// session of any earlier set-up; this store keeps the objects it reads right after.
SQLAlchemySQLDataStore::SQLAlchemySQLDataStore(ConstructionKey, Args args, const std::string& logger_name) {
  adapter::InitializeArgs setup;
  setup.pool_size = args.pool_size;
  setup.max_overflow = args.max_overflow;
  setup.autoflush = args.autoflush;
  for (const auto& entry : args.kwargs) {
    // autocommit is taken out of kwargs and must be a JSON bool. Every other key is passed on as
    // an engine option, where the adapter rejects "pool_size" and, outside SQLite, "max_overflow".
    if (entry.key() == "autocommit") {
      if (!entry.value().is_bool()) {
        throw tavlo_core::TypeError("autocommit must be a bool, not " +
                                    std::string(internal::py_type_name(entry.value())));
      }
      setup.autocommit = entry.value().get_bool();
    } else {
      setup.kwargs.insert_or_assign(entry.key(), entry.value());
    }
  }
  adapter::SQLAlchemyAdapter::initialize(std::move(args.engine_or_url), std::move(setup));
  std::shared_ptr<ScopedSession> db = adapter::SQLAlchemyAdapter::db();
  // Failures of the set-up itself propagate from initialize; this catches a null scoped session
  // afterwards.
  if (!db) throw DatastoreValueError("SQL database adapter is not initialized. Initialize the adapter and retry.");
  db_ = std::move(db);
  // The engine the factory was built with; it is null when a null engine was passed, and
  // refuse_long_column_names then skips its check.
  engine_ = db_->session_factory().engine();
  logger_ = tavlo_core::LoggerManager().get_logger(logger_name);
  encryptor_ = std::move(args.encryptor);
  std::vector<std::string> fields;
  // An absent list and an empty list both mean no encrypted fields, so _should_encrypt stays
  // false.
  if (args.encrypted_table_fields && !args.encrypted_table_fields->empty()) {
    fields = std::move(*args.encrypted_table_fields);
  }
  _validate_encrypted_table_fields(fields);
  encrypted_table_fields_ = std::move(fields);
}

// ---- column encryption ---------------------------------------------------------------------------

void SQLAlchemySQLDataStore::_validate_encrypted_table_fields(const std::vector<std::string>& encrypted_table_fields) {
  for (const std::string& entry : encrypted_table_fields) {
    // Only the presence of a dot is checked: "users.email" passes, while "email" raises
    // DatastoreValueError.
    if (entry.find('.') == std::string::npos) {
      throw DatastoreValueError("Invalid encrypted table field format: " + entry +
                                ". Expected format: table_name.column_name. Correct the value and retry.");
    }
  }
}

bool SQLAlchemySQLDataStore::_should_encrypt() const noexcept {
  // Both an encryptor and at least one configured field are needed; without either, values are
  // stored and read unchanged.
  return encryptor_ != nullptr && !encrypted_table_fields_.empty();
}

std::vector<std::string> SQLAlchemySQLDataStore::_get_encrypted_fields_for_table(std::string_view table_name) const {
  std::vector<std::string> fields;
  for (const std::string& entry : encrypted_table_fields_) {
    // The entry must start with the table name followed by a dot. For table "users", "users.email"
    // gives "email", while "users_log.email" and "user.email" are skipped.
    if (entry.size() > table_name.size() && entry.compare(0, table_name.size(), table_name) == 0 &&
        entry[table_name.size()] == '.') {
      fields.push_back(entry.substr(table_name.size() + 1));
    }
  }
  return fields;
}

bool SQLAlchemySQLDataStore::_is_field_encrypted_for_table(std::string_view table_name,
                                                           std::string_view field_name) const {
  return std::any_of(encrypted_table_fields_.begin(), encrypted_table_fields_.end(), [&](const std::string& entry) {
    // The whole entry must match: the length check rules out "users.email2" when the field is
    // "email".
    return entry.size() == table_name.size() + 1 + field_name.size() &&
           entry.compare(0, table_name.size(), table_name) == 0 && entry[table_name.size()] == '.' &&
           entry.compare(table_name.size() + 1, std::string::npos, field_name) == 0;
  });
}

SQLAlchemySQLDataStore::EncryptionPlan SQLAlchemySQLDataStore::encryption_plan(std::size_t rows) noexcept {
  // Zero rows need no workers; a batch size of 1 keeps any loop step positive.
  if (rows == 0) return {0, 1};
  const std::size_t workers = std::min(DEFAULT_MAX_WORKERS, rows);
  // The batch size is rows/workers, at least 1 and at most DEFAULT_BATCH_SIZE. For example, if
  // both caps exceed 10, then 10 rows give 10 workers and batches of 1.
  return {workers, std::min(DEFAULT_BATCH_SIZE, std::max<std::size_t>(1, rows / workers))};
}

Task<std::vector<ModelRow>> SQLAlchemySQLDataStore::_encrypt_model_fields(std::vector<ModelRow> rows) const {
  if (rows.empty()) co_return rows;
  const ModelClass model = rows.front().model_class();
  for (const ModelRow& row : rows) {
    // Fields are looked up by the first row's table, so mixed models are refused before any
    // encryption.
    if (row.model_class() != model) {
      throw DatastoreValueError("All rows must be instances of the same model class. Correct the value and retry.");
    }
  }
  std::vector<std::string> fields;
  for (std::string& field : _get_encrypted_fields_for_table(model->tablename())) {
    // Configured fields the model lacks are ignored, and a field listed twice is encrypted once.
    if (model->has_attribute(field) && std::find(fields.begin(), fields.end(), field) == fields.end()) {
      fields.push_back(std::move(field));
    }
  }
  if (fields.empty()) co_return rows;
  const EncryptionPlan plan = encryption_plan(rows.size());
  // Batches run one after another; within a batch, up to max_workers workers share its rows.
  for (std::size_t begin = 0; begin < rows.size(); begin += plan.batch_size) {
    auto batch = std::make_shared<Batch>();
    // These raw pointers into the coroutine's locals stay valid because every worker of the batch
    // is awaited before the iteration ends.
    batch->rows = &rows;
    batch->fields = &fields;
    batch->encryptor = encryptor_;
    batch->begin = begin;
    batch->end = std::min(rows.size(), begin + plan.batch_size);
    // next starts at begin, so workers index the rows absolutely.
    batch->next = begin;
    batch->results.resize(batch->end - begin);
    batch->errors.resize(batch->end - begin);
    // The calling thread is one of the workers: it would only wait otherwise.
    auto job = [batch] { batch->work(); };
    std::vector<Task<void>> workers;
    // Starts min(max_workers, batch size) - 1 background workers; with one row or one allowed
    // worker, none is started.
    for (std::size_t w = 1; w < std::min(plan.max_workers, batch->end - begin); ++w) {
      workers.push_back(tavlo_core::asyncify(job));
    }
    workers.push_back(work_here(batch));
    co_await tavlo_core::gather(std::move(workers));
    // Applied in row order; the first failed row stops the call with its error.
    for (std::size_t i = begin; i < batch->end; ++i) {
      if (batch->errors[i - begin]) std::rethrow_exception(batch->errors[i - begin]);
      // Rows before the first error get their ciphertexts; the error then abandons this whole
      // copy, so nothing from the call is inserted.
      for (auto& [field, encrypted] : batch->results[i - begin]) rows[i].set(field, json::value(std::move(encrypted)));
    }
  }
  co_return rows;
}

json::object SQLAlchemySQLDataStore::_encrypt_update_values(const json::object& update_values,
                                                            std::string_view table_name) const {
  json::object out;
  out.reserve(update_values.size());
  for (const auto& entry : update_values) {
    const json::value& value = entry.value();
    // Null values and keys not configured for this table are copied unchanged; a configured key
    // must hold a string.
    if (!value.is_null() && _is_field_encrypted_for_table(table_name, entry.key())) {
      if (!value.is_string()) not_text("encrypt", "plaintext", value);
      out.insert_or_assign(entry.key(), encryptor_->encrypt(value.get_string()));
    } else {
      out.insert_or_assign(entry.key(), value);
    }
  }
  return out;
}

RowTable SQLAlchemySQLDataStore::_decrypt_dataframe(RowTable df, std::string_view table_name) const {
  const std::vector<std::string> fields = _get_encrypted_fields_for_table(table_name);
  for (std::size_t c = 0; c < df.columns.size(); ++c) {
    // Only result columns whose label matches a configured field of the table are decrypted; read
    // relabels its result, so these labels are the model's names.
    if (std::find(fields.begin(), fields.end(), df.columns[c]) == fields.end()) continue;
    for (auto& row : df.rows) {
      // Short rows and missing cells (null or NaN) are skipped.
      if (c >= row.size() || is_missing_cell(row[c])) continue;
      if (!row[c].is_string()) not_text("decrypt", "ciphertext", row[c]);
      row[c] = encryptor_->decrypt(row[c].get_string());
    }
  }
  return df;
}

void SQLAlchemySQLDataStore::refuse_encrypted_filters(std::string_view table_name,
                                                      const std::optional<QueryFilter>& filters, std::string_view verb,
                                                      std::string_view noun) const {
  // There is nothing to check without encryption or without conditions.
  if (!_should_encrypt() || !filters || filters->conditions().empty()) return;
  json::array keys;
  for (const auto& entry : filters->conditions()) {
    if (_is_field_encrypted_for_table(table_name, entry.key())) keys.emplace_back(entry.key());
  }
  if (keys.empty()) return;
  // Raised before any session opens; the offending keys appear as a list repr, such as ['email'].
  throw DatastoreValueError("Cannot " + std::string(verb) + " by filters with encrypted fields: " +
                            internal::py_repr(json::value(std::move(keys))) +
                            ". Encrypted fields might use non-deterministic encryption and cannot be used for "
                            "filtering.Use non-encrypted fields (like 'id') for " +
                            std::string(noun) + " conditions.");
}

// ---- operations ------------------------------------------------------------------------------------

namespace {
const ModelClass& required(const ModelClass& model_class) {
  // Raised before any session is opened.
  if (!model_class) throw tavlo_core::ValueError("A table model is required");
  return model_class;
}

// MySQL and MariaDB allow column names of at most 64 characters and refuse a longer one
// in every statement: such a model is refused before any statement. (PostgreSQL
// shortens a name longer than 63 bytes alike in the table and in every statement, and
// read labels its result by the model's names; SQLite has no limit.)
constexpr std::size_t MYSQL_MAX_COLUMN_NAME_CHARS = 64;

void refuse_long_column_names(const TableModel& model, const std::shared_ptr<SqlEngine>& engine) {
  // (A store without an engine fails when its session opens.)
  if (!engine || engine->dialect() != net::sql::Dialect::MYSQL) return;
  for (const std::string& column : model.columns()) {
    std::size_t chars = 0;
    for (const char byte : column) {
      // Counts code points, not bytes: "é" is two bytes but one character, so a name longer than
      // 64 bytes can still pass.
      if ((static_cast<unsigned char>(byte) & 0xC0) != 0x80) ++chars;  // not a UTF-8 continuation byte
    }
    // A name of 65 characters is refused; one of 64 is allowed.
    if (chars > MYSQL_MAX_COLUMN_NAME_CHARS) {
      throw DatastoreValueError("Column name " + internal::py_repr(std::string_view(column)) + " of table " +
                                internal::py_repr(std::string_view(model.tablename())) + " is longer than the " +
                                std::to_string(MYSQL_MAX_COLUMN_NAME_CHARS) +
                                " characters that MySQL and MariaDB allow. Correct the value and retry.");
    }
  }
}
}  // namespace

Task<RowTable> SQLAlchemySQLDataStore::query(std::string query, std::optional<json::object> params) {
  // The lambdas hold a shared_ptr to the store, so it outlives the awaited task even if the caller
  // drops its reference.
  auto self = shared_from_this();
  // A fresh session from the factory rather than the thread's scoped session, which serves one
  // call at a time and so cannot be shared by concurrent awaited queries on one thread.
  auto open = [self] { return self->db_->session_factory()(); };
  auto work = [self, query = std::move(query), params = std::move(params)](SessionPtr session) mutable {
    return self->query_in(std::move(session), std::move(query), std::move(params));
  };
  auto task = guarded<RowTable>(logger_, std::string(QUERY_ERROR_MSG), std::move(open), std::move(work));
  // The task is built first so that guarded's arguments are moved into it; awaiting it passes on
  // the rows or the DatastoreRuntimeError.
  co_return co_await std::move(task);
}

Task<RowTable> SQLAlchemySQLDataStore::query_in(SessionPtr session, std::string query,
                                                std::optional<json::object> params) {
  // Absent params bind as an empty object.
  net::sql::SqlText statement = net::sql::text_statement(query, params.value_or(json::object()), session->dialect());
  // Runs read-only, and nothing is committed for a raw query.
  net::sql::SqlResult result = co_await session->execute_read_only(std::move(statement));
  co_return RowTable{std::move(result.columns), std::move(result.rows)};
}

void SQLAlchemySQLDataStore::create(std::vector<ModelRow> rows) {
  const TableModel* checked = nullptr;
  for (const ModelRow& row : rows) {
    // Each run of rows with the same model is checked once; a model that reappears after another
    // is checked again.
    if (row.model_class().get() == checked) continue;
    checked = row.model_class().get();
    refuse_long_column_names(*checked, engine_);
  }
  // The calling thread's scoped session; syncify blocks until guarded finishes, so the session
  // serves one call at a time.
  auto open = [this] { return (*db_)(); };
  auto work = [this, rows = std::move(rows)](SessionPtr session) mutable {
    return create_in(std::move(session), std::move(rows));
  };
  tavlo_core::syncify(guarded<void>(logger_, std::string(CREATE_ERROR_MSG), std::move(open), std::move(work)));
}

Task<void> SQLAlchemySQLDataStore::create_in(SessionPtr session, std::vector<ModelRow> rows) {
  // Encryption runs inside the guarded part, so an encryptor error is logged and raised as
  // DatastoreRuntimeError with UNEXPECTED_ERROR_MSG.
  if (_should_encrypt()) rows = co_await _encrypt_model_fields(std::move(rows));
  co_await insert_rows(session, std::move(rows));
  // The commit is reached only when every insert succeeded.
  co_await session->commit();
}

RowTable SQLAlchemySQLDataStore::read(ModelClass model_class, ReadArgs args) {
  // Checks that need no database run first and raise their own errors directly, not through
  // guarded.
  const std::string& table = required(model_class)->tablename();
  refuse_long_column_names(*model_class, engine_);
  refuse_encrypted_filters(table, args.filters, "read", "read");
  auto open = [this] { return (*db_)(); };
  auto work = [this, model_class, args = std::move(args)](SessionPtr session) mutable {
    return read_in(std::move(session), model_class, std::move(args));
  };
  return tavlo_core::syncify(
      guarded<RowTable>(logger_, std::string(READ_ERROR_MSG), std::move(open), std::move(work)));
}

Task<RowTable> SQLAlchemySQLDataStore::read_in(SessionPtr session, ModelClass model_class, ReadArgs args) {
  const net::sql::Dialect dialect = session->dialect();
  const std::string& table = model_class->tablename();
  // A missing options object behaves like a default QueryOptions.
  const QueryOptions options = args.options.value_or(QueryOptions());
  net::sql::Select select{table};
  if (options.columns() && !options.columns()->empty()) {
    // Requested columns go through attribute(), so an unknown name raises KeyError inside guarded
    // and is reported with UNEXPECTED_ERROR_MSG.
    for (const std::string& name : *options.columns()) select.columns.push_back(model_class->attribute(name));
  } else {
    for (const std::string& name : model_class->columns()) select.columns.push_back(model_class->attribute(name));
  }
  if (args.filters) {
    // filter_by checks each condition name against the model; the query is not run, and only its
    // conditions are reused.
    const ModelQuery query = ModelQuery(model_class, session).filter_by(args.filters->conditions());
    // An empty filter gives nullopt, so the SELECT has no WHERE.
    select.where = adapter::equalities(table, query.conditions(), dialect);
  }
  if (options.order_by() && !options.order_by()->empty()) {
    net::sql::OrderTerm term;
    // order_by must name a model attribute; order_desc chooses descending order.
    term.expr = net::sql::column_ref(table, model_class->attribute(*options.order_by()), dialect);
    term.descending = options.order_desc();
    select.order_by.push_back(std::move(term));
  }
  // A limit of 0 is treated as no limit.
  if (options.limit() && *options.limit() != 0) select.limit = *options.limit();
  net::sql::SqlResult result = co_await session->read(net::sql::render(net::sql::to_expr(select, dialect), dialect));
  // The result is labelled by the model's names, not the server's: PostgreSQL shortens
  // a name longer than 63 bytes (in the statement as in the table), and answers under
  // the shortened name, which no encrypted column would match.
  if (result.columns.size() == select.columns.size()) result.columns = std::move(select.columns);
  RowTable rows{std::move(result.columns), std::move(result.rows)};
  // Decryption runs after the relabelling, so encrypted columns are found by the model's names.
  if (_should_encrypt()) rows = _decrypt_dataframe(std::move(rows), model_class->tablename());
  co_return rows;
}

void SQLAlchemySQLDataStore::update(ModelClass model_class, json::object update_values, UpdateArgs args) {
  const std::string& table = required(model_class)->tablename();
  refuse_long_column_names(*model_class, engine_);
  refuse_encrypted_filters(table, args.filters, "update", "update");
  auto open = [this] { return (*db_)(); };
  auto work = [this, model_class, update_values = std::move(update_values),
               args = std::move(args)](SessionPtr session) mutable {
    return update_in(std::move(session), model_class, std::move(update_values), std::move(args));
  };
  tavlo_core::syncify(guarded<void>(logger_, std::string(UPDATE_ERROR_MSG), std::move(open), std::move(work)));
}

Task<void> SQLAlchemySQLDataStore::update_in(SessionPtr session, ModelClass model_class, json::object update_values,
                                             UpdateArgs args) {
  ModelQuery query(model_class, session);
  // Without filters, every row of the table is updated.
  if (args.filters) query = query.filter_by(args.filters->conditions());
  // Values are encrypted just before the statement; update has already refused filters on
  // encrypted fields.
  if (_should_encrypt()) update_values = _encrypt_update_values(update_values, model_class->tablename());
  co_await query.update(std::move(update_values), std::move(args.kwargs));
  // Committed only after the UPDATE succeeded; guarded then closes the session.
  co_await session->commit();
}

void SQLAlchemySQLDataStore::delete_(ModelClass model_class, DeleteArgs args) {
  required(model_class);
  refuse_long_column_names(*model_class, engine_);
  // Refused when filters are absent or have no conditions, unless allow_delete_all is set; the
  // check runs before any session opens.
  if (!args.allow_delete_all && (!args.filters || args.filters->conditions().empty())) {
    throw DatastoreValueError(
        "Delete operation requires filters to prevent accidental deletion of all records. Provide the missing value "
        "and retry.");
  }
  refuse_encrypted_filters(model_class->tablename(), args.filters, "delete", "deletion");
  auto open = [this] { return (*db_)(); };
  auto work = [this, model_class, args = std::move(args)](SessionPtr session) mutable {
    return delete_in(std::move(session), model_class, std::move(args));
  };
  tavlo_core::syncify(guarded<void>(logger_, std::string(DELETE_ERROR_MSG), std::move(open), std::move(work)));
}

Task<void> SQLAlchemySQLDataStore::delete_in(SessionPtr session, ModelClass model_class, DeleteArgs args) {
  ModelQuery query(model_class, session);
  // With allow_delete_all and no conditions the query stays unfiltered, so the DELETE reaches
  // every row.
  if (args.filters && !args.filters->conditions().empty()) query = query.filter_by(args.filters->conditions());
  co_await query.delete_(std::move(args.kwargs));
  // Committed only after the DELETE succeeded; guarded then closes the session.
  co_await session->commit();
}

}  // namespace tavlo_datastore::sql_data_store
