/*
 * Stores chunks as rows of one SQL table (id, content, JSON metadata) and serves the fulltext
 * capability over it. Reads go through a translator that turns filters and options into a SELECT;
 * writes, updates, deletes and clears each run inside in_session, which opens a session from the
 * engine and reports failures with the messages passed in. The table's description and the
 * translator are built on first use and cached under mutex_, and the first one stored is the one
 * every caller gets. The by-id methods build dialect-specific id and metadata comparisons so that
 * a conditional write or delete matches stored text byte for byte. id_refusal names the ids a
 * dialect's id column would store or compare differently.
 */
#include "tavlo_datastore/data_store/sql/fulltext.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/core/filters/walker.hpp"
#include "tavlo_datastore/data_store/sql/session_internal.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/internal/unicode.hpp"

namespace tavlo_datastore::data_store::sql {

namespace json = boost::json;
using core::filters::QueryFeatureSupport;
using net::sql::Dialect;
using net::sql::quote_identifier;
using net::sql::SqlError;
using net::sql::SqlText;

namespace {

// The operators and query options query_features reports, from the SQL_FULLTEXT_* lists.
constexpr QueryFeatureSupport SQL_FULLTEXT_FEATURES{QueryFeatureSupport::Fields{
    .filter_operators = SQL_FULLTEXT_FILTER_OPERATORS, .query_options = SQL_FULLTEXT_QUERY_OPTIONS}};

// The message of a captured exception, used in the retrieval log line.
std::string error_text(const std::exception_ptr& error) { return tavlo_core::exception_message(error); }

// A value as a column receives it: objects and arrays as their JSON text (a value that
// JSON cannot hold fails as the SQL layer's error).
SqlValue column_value(const json::value& v, net::sql::Dialect dialect) {
  // Null, booleans, numbers and strings go to the column as the JSON value itself; only objects
  // and arrays become text.
  if (!v.is_object() && !v.is_array()) return v;
  try {
    return SqlValue(net::sql::json_text(v, dialect));
  } catch (const tavlo_core::ValueError& e) {
    // Rethrown as the SQL layer's error type, with the serializer's message appended.
    throw SqlError(std::string("The value is not JSON serializable: ") + e.what());
  }
}

// A chunk's metadata as the JSON column receives it (what column_value gives for the
// object, without copying it into a value first).
std::string metadata_text(const json::object& metadata, net::sql::Dialect dialect) {
  // Options chosen to give the same text json_text gives for the dialect, so texts written here
  // and texts compared by metadata_equals agree.
  internal::JsonDumpsOptions options;
  // NaN or infinity fails instead of producing text that is not JSON.
  options.allow_nan = false;
  options.exponent_floats = dialect != net::sql::Dialect::POSTGRESQL;  // as json_text(value, dialect)
  std::string text;
  try {
    // Serialises straight into `text`; a value JSON cannot hold raises ValueError, turned into
    // SqlError below as in column_value.
    internal::py_json_dumps_to(text, metadata, options);
  } catch (const tavlo_core::ValueError& e) {
    throw SqlError(std::string("The value is not JSON serializable: ") + e.what());
  }
  return text;
}

// Ids compared per statement of delete_by_ids and delete_by_ids_if_metadata.
constexpr std::size_t ID_BATCH = 500;

// The length a column type declares ("varchar(255)", "character varying(64)"), or none.
std::optional<std::size_t> declared_length(std::string type) {
  // Lower-cased first, so "VARCHAR(36)" and "varchar(36)" parse alike.
  for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Only character types declare a length here; "text", "uuid" or "integer" give none. The
  // "character" prefix also covers "character varying(64)".
  if (type.rfind("varchar", 0) != 0 && type.rfind("character", 0) != 0 && type.rfind("char", 0) != 0) {
    return std::nullopt;
  }
  const std::size_t open = type.find('(');
  const std::size_t close = type.find(')', open);
  // No parentheses, or empty ones as in "varchar()", give none.
  if (open == std::string::npos || close == std::string::npos || close == open + 1) return std::nullopt;
  std::size_t length = 0;
  // Digits only: "varchar(36)" gives 36, while "varchar(max)" gives none.
  for (std::size_t i = open + 1; i < close; ++i) {
    if (type[i] < '0' || type[i] > '9') return std::nullopt;
    length = length * 10 + static_cast<std::size_t>(type[i] - '0');
  }
  return length;
}

// Counts characters (code points) rather than bytes, the unit id_refusal compares with a column's
// declared length.
std::size_t code_points(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    bool valid = true;
    const std::size_t step = internal::decode_utf8(text, i, cp, valid);
    // A step of zero still moves on one byte, so the loop always ends, and that byte counts as one
    // character.
    i += step == 0 ? 1 : step;
    ++n;
  }
  return n;
}

// A top-level metadata key the translator's JSON paths name as it is.
bool plain_key(std::string_view key) {
  // ASCII letters, digits and underscore only: "user_id" is plain, "user-id" and "naïve" are not,
  // and an empty key never is.
  return !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x80 && std::isalnum(u) != 0) || c == '_';
  });
}

}  // namespace

std::shared_ptr<SQLFulltextCapability> SQLFulltextCapability::create(SQLCapabilityArgs args) {
  return make<SQLFulltextCapability>(std::move(args));
}

SQLFulltextCapability::SQLFulltextCapability(ConstructionKey key, SQLCapabilityArgs args,
                                             TranslatorFactory translator_factory)
    : caps::BaseFulltextCapability(key, caps::CapabilityOptions{.encryption = std::move(args.encryption),
                                                                .default_batch_size = args.default_batch_size}),
      engine_(std::move(args.engine)),
      table_name_(std::move(args.table_name)),
      translator_factory_(std::move(translator_factory)) {
  // Refused at construction, so every later method can use engine_ without checking it.
  if (!engine_) throw DatastoreValueError("engine is required. Provide the missing value and retry.");
}

const caps::QueryFeatureSupport& SQLFulltextCapability::query_features() const { return SQL_FULLTEXT_FEATURES; }

bool SQLFulltextCapability::is_existing_id_refusal(const std::exception_ptr& error) const {
  // Lets the base create tell an insert refused for an existing id from other failures.
  return sql::is_duplicate_key_refusal(error);
}

// Each operation asks the engine for its session through here.
std::shared_ptr<SqlSession> SQLFulltextCapability::session_factory() const { return engine_->session(); }

tavlo_core::Logger& SQLFulltextCapability::logger() const {
  std::lock_guard lock(mutex_);
  // Looked up once, under the mutex, and named after backend_name().
  if (!logger_) logger_ = tavlo_core::LoggerManager().get_logger(backend_name());
  return *logger_;
}

std::optional<QueryFilter> SQLFulltextCapability::process_filters(const caps::Filters& filters) {
  return caps::DataStoreCapability::normalize_filters(filters);
}

// ---- table and translator ------------------------------------------------------------------

Task<TablePtr> SQLFulltextCapability::get_table() {
  {
    std::lock_guard lock(mutex_);
    // Fast path under the lock; reflection itself awaits, so it runs without holding the mutex.
    if (table_) co_return table_;
  }
  // Keeps the capability alive while the coroutine is suspended.
  auto self = shared_from_this();
  std::exception_ptr error;
  std::optional<TableDesc> table;
  try {
    // A reflection failure is captured rather than thrown; reflected_table decides, with the
    // logger, what description results.
    table = co_await engine_->reflect_table(table_name_);
  } catch (...) {
    error = std::current_exception();
  }
  TableDesc reflected = reflected_table(std::move(table), error, table_name_, logger());
  auto described = std::make_shared<const TableDesc>(std::move(reflected));
  std::lock_guard lock(mutex_);
  // Two concurrent first calls may both reflect; the first result stored wins and both return it.
  if (!table_) table_ = std::move(described);
  co_return table_;
}

Task<TranslatorPtr> SQLFulltextCapability::get_translator() {
  {
    std::lock_guard lock(mutex_);
    if (translator_) co_return translator_;
  }
  TablePtr table = co_await get_table();
  // Built over the cached table; as in get_table, the first translator stored is the one kept.
  TranslatorPtr made = translator_factory_(table);
  std::lock_guard lock(mutex_);
  if (!translator_) translator_ = std::move(made);
  co_return translator_;
}

Task<SqlResult> SQLFulltextCapability::execute_select_query(SessionPtr session, std::optional<QueryFilter> filters,
                                                            caps::Options options) {
  TranslatorPtr translator = co_await get_translator();
  TablePtr table = co_await get_table();
  Select select{table->name};
  // Filters go on first and options after, each applied to the statement the previous step
  // returned.
  select = translator->apply_filters(std::move(select), filters);
  select = translator->apply_options(std::move(select), options);
  SqlExpr statement = net::sql::to_expr(select, table->dialect);
  // A read of its own, or inside the transaction the session has begun.
  co_return co_await session->read(net::sql::render(statement, table->dialect));
}

// ---- create ---------------------------------------------------------------------------------

Task<void> SQLFulltextCapability::create(Chunk data, caps::CreateArgs args) {
  return caps::BaseFulltextCapability::create(std::move(data), std::move(args));
}

Task<void> SQLFulltextCapability::create(std::vector<Chunk> data, caps::CreateArgs args) {
  return caps::BaseFulltextCapability::create(std::move(data), std::move(args));
}

// A single model is wrapped so it takes the same path as a list.
Task<void> SQLFulltextCapability::create(SqlModel data, caps::CreateArgs args) {
  std::vector<SqlCreateItem> items;
  items.emplace_back(std::move(data));
  return create(std::move(items), std::move(args));
}

Task<void> SQLFulltextCapability::create(std::vector<SqlCreateItem> data, caps::CreateArgs args) {
  // Empty input returns at once, so no session is opened.
  if (data.empty()) co_return;
  auto self = shared_from_this();
  std::vector<Chunk> chunks;
  std::vector<SqlModel> models;
  // Splits mixed input into chunks and models, keeping the order within each.
  for (auto& item : data) {
    if (auto* chunk = std::get_if<Chunk>(&item)) {
      chunks.push_back(std::move(*chunk));
    } else {
      models.push_back(std::move(std::get<SqlModel>(item)));
    }
  }
  // Every model's table is checked before anything is written, so a mismatch fails with nothing
  // created.
  for (const SqlModel& model : models) {
    if (model.table_name && *model.table_name != table_name_) {
      throw DatastoreValueError("SqlModel.table_name=" + internal::py_repr(*model.table_name) +
                                " but this capability operates on table " + internal::py_repr(table_name_) +
                                ". Pass only models that map to this capability's table.");
    }
  }
  // Chunks are written first; models follow through create_models and its own in_session.
  if (!chunks.empty()) co_await caps::BaseFulltextCapability::create(std::move(chunks), std::move(args));
  if (!models.empty()) co_await create_models(std::move(models));
}

Task<void> SQLFulltextCapability::create_models(std::vector<SqlModel> models) {
  auto self = shared_from_this();
  // Counted before the models are moved into the body, for the log line.
  const std::size_t count = models.size();
  const net::sql::Dialect dialect = engine_->dialect();
  auto body = [this, models = std::move(models), count, dialect](SessionPtr session) -> Task<void> {
    for (const SqlModel& model : models) {
      // A model without table_name goes to this capability's table.
      net::sql::Insert insert{model.table_name.value_or(table_name_)};
      std::vector<SqlValue> values;
      // Columns follow the model's own keys, values matched by index; each model gets its own
      // INSERT, so models with different keys can be mixed.
      for (const auto& entry : model.values) {
        insert.columns.emplace_back(entry.key());
        values.push_back(column_value(entry.value(), dialect));
      }
      SqlText statement{net::sql::insert_sql(insert, dialect), std::move(values)};
      co_await session->execute(std::move(statement));
    }
    // One commit after the last insert, so the models are committed together.
    co_await session->commit();
    logger().info("Created {} SqlModel records in table '{}'.", count, table_name_);
  };
  co_await in_session(session_factory(), logger(), std::string("Failed to create records: "),
                      "Failed to create records. Check the datastore connection and configuration, then retry.",
                      std::move(body));
}

Task<void> SQLFulltextCapability::do_create(std::vector<Chunk> chunks, caps::Kwargs kwargs) {
  if (chunks.empty()) co_return;
  // Only the key's presence matters; it is passed to in_session to mark an existing-id refusal as
  // expected.
  const bool refusal_expected = kwargs.contains(EXPECTED_KWARG);
  auto self = shared_from_this();
  const std::size_t count = chunks.size();
  auto body = [this, chunks = std::move(chunks)](SessionPtr session) -> Task<void> {
    // Every metadata text first: a value JSON cannot hold fails before the database is
    // touched.
    std::vector<std::string> metadata;
    metadata.reserve(chunks.size());
    for (const Chunk& chunk : chunks) metadata.push_back(metadata_text(chunk.metadata, engine_->dialect()));
    // The parameter sets are made as they are sent (and dropped right after).
    const std::vector<Chunk>& source = chunks;
    // Builds one parameter row on demand by index; the views point into `chunks` and `metadata`,
    // which live in the body until execute_many has finished.
    SqlSession::RowSource rows = [&source, &metadata](std::size_t i) {
      std::vector<SqlValue> row;
      row.reserve(3);
      row.emplace_back(std::string_view(source[i].id));
      row.emplace_back(std::string_view(source[i].content));
      row.emplace_back(std::string_view(metadata[i]));
      return row;
    };
    // Column order id, content, metadata must match the order of the row values above.
    net::sql::Insert insert{table_name_,
                            {std::string(SQL_COLUMNS::ID), std::string(SQL_COLUMNS::CONTENT),
                             std::string(SQL_COLUMNS::METADATA)}};
    // One statement sent with one parameter set per chunk.
    co_await session->execute_many(net::sql::insert_sql(insert, engine_->dialect()), chunks.size(), std::move(rows));
    co_await session->commit();
  };
  co_await in_session(session_factory(), logger(), std::string("Failed to create records: "),
                      "Failed to create records. Check the datastore connection and configuration, then retry.",
                      std::move(body), refusal_expected);
  // Logged only once in_session has returned without throwing.
  logger().info("Created {} records in table '{}'.", count, table_name_);
}

// ---- retrieve ---------------------------------------------------------------------------------

Task<std::vector<Chunk>> SQLFulltextCapability::do_retrieve(caps::Filters filters, caps::Options options,
                                                             caps::Kwargs) {
  auto self = shared_from_this();
  std::vector<Chunk> chunks;
  // `chunks` is assigned, not appended to, so if the body runs more than once only the last result
  // is kept.
  auto body = [&](SessionPtr session) -> Task<void> {
    SqlResult rows = co_await execute_select_query(session, process_filters(filters), options);
    chunks = rows_to_chunks(rows);
  };
  std::exception_ptr error;
  try {
    // No log prefix is passed; the catch below writes the retrieval's log line itself.
    co_await in_session(session_factory(), logger(), std::nullopt,
                        "Failed to retrieve records. Check the datastore connection and configuration, then retry.",
                        std::move(body));
  } catch (const DatastoreRuntimeError& e) {
    // The log line of a failed retrieval ends with a full stop.
    if (e.cause() && e.message().rfind("Failed to retrieve records.", 0) == 0) {
      logger().error("Failed to retrieve records: {}.", error_text(e.cause()));
    }
    // Every failure is rethrown unchanged once the log line is written.
    error = std::current_exception();
  } catch (...) {
    error = std::current_exception();
  }
  if (error) std::rethrow_exception(error);
  co_return std::move(chunks);
}

Task<std::vector<Chunk>> SQLFulltextCapability::do_retrieve_fuzzy(std::string, std::int64_t, caps::Filters,
                                                                   caps::Options, caps::Kwargs) {
  // Fuzzy retrieval is always refused here.
  throw DatastoreNotImplementedError(
      "Fuzzy search is not supported in SQL fulltext capability. Use a datastore or option that supports it.");
  co_return std::vector<Chunk>{};
}

// ---- update, delete, clear ----------------------------------------------------------------------

Task<void> SQLFulltextCapability::do_update(json::object update_values, caps::Filters filters, caps::BatchSize,
                                            caps::Kwargs) {
  auto self = shared_from_this();
  // A tree that constrains nothing (and_(), or_(and_())) skips as absent filters do:
  // an update reaches every row only through filters that name them.
  std::optional<QueryFilter> tree = process_filters(filters);
  // Example: absent filters or and_() log a warning and return without opening a session, so an
  // update never reaches every row by default.
  if (core::filters::constrains_nothing(tree)) {
    logger().warn("No filters provided for update operation. Skipping update.");
    co_return;
  }
  auto body = [this, &update_values, &tree](SessionPtr session) -> Task<void> {
    // Translator and table come from the caches; only the first call reflects the table.
    TranslatorPtr translator = co_await get_translator();
    TablePtr table = co_await get_table();
    // A copy: the body runs again after a rollback.
    co_await execute_update_with_filters(session, table, update_values, tree, translator);
    co_await session->commit();
  };
  co_await in_session(session_factory(), logger(), std::string("Failed to update records: "),
                      "Failed to update records. Check the datastore connection and configuration, then retry.",
                      std::move(body));
  logger().info("Updated records in table '{}'.", table_name_);
}

// Returns JSON null, whether rows were deleted or the call was skipped.
Task<json::value> SQLFulltextCapability::do_delete(caps::Filters filters, caps::Options options, caps::Kwargs) {
  auto self = shared_from_this();
  // Absent filters, or a tree that constrains nothing, skip whatever the options: a
  // delete reaches rows only through filters that name them (clear() empties the table).
  std::optional<QueryFilter> tree = process_filters(filters);
  // Same rule as update: and_() or absent filters delete nothing; clear() is the way to empty the
  // table.
  if (core::filters::constrains_nothing(tree)) {
    logger().info("No filters provided for delete operation. No records will be deleted.");
    co_return json::value(nullptr);
  }
  auto body = [this, &tree, &options](SessionPtr session) -> Task<void> {
    TranslatorPtr translator = co_await get_translator();
    TablePtr table = co_await get_table();
    // Options that need the selected rows (as requires_options_based_delete decides) delete
    // exactly what the SELECT returns; otherwise one DELETE carries the filter's condition.
    if (caps::requires_options_based_delete(options)) {
      // The selection and the delete in one transaction, which holds the write lock
      // from its start on SQLite.
      co_await session->begin(true);
      // Runs on the same session, so the selection and the delete see the same transaction.
      SqlResult rows = co_await execute_select_query(session, tree, options);
      co_await execute_delete(session, table, std::move(rows));
    } else {
      co_await execute_delete_with_filters(session, table, tree, translator);
    }
    co_await session->commit();
  };
  co_await in_session(session_factory(), logger(), std::nullopt,
                      "Failed to delete records. Check the datastore connection and configuration, then retry.",
                      std::move(body));
  logger().info("Deleted records from table '{}'.", table_name_);
  co_return json::value(nullptr);
}

Task<void> SQLFulltextCapability::do_clear(caps::Kwargs) {
  auto self = shared_from_this();
  auto body = [this](SessionPtr session) -> Task<void> {
    TablePtr table = co_await get_table();
    // A DELETE without a condition: every row goes and the table stays.
    net::sql::Delete del{table->name};
    SqlExpr statement = net::sql::to_expr(del, table->dialect);
    co_await session->execute(statement);
    co_await session->commit();
  };
  co_await in_session(session_factory(), logger(), std::string("Failed to clear table: "),
                      "Failed to clear table. Check the datastore connection and configuration, then retry.",
                      std::move(body));
  logger().info("Cleared all records from table '{}'.", table_name_);
}

// ---- by id ---------------------------------------------------------------------------------------

SqlExpr SQLFulltextCapability::id_condition(const TableDesc& table, const std::vector<std::string>& ids) const {
  // The id column qualified by the table name, quoted for the dialect.
  const SqlExpr column = net::sql::column_ref(table.name, SQL_COLUMNS::ID, table.dialect);
  auto matches = [&ids](SqlExpr left, bool as_bytes) {
    SqlExpr out = SqlExpr::raw("(");
    // One id gives "(id = v)", several give "(id IN (v1, v2))"; every caller in this file passes
    // at least one id.
    out.append(left).append(ids.size() == 1 ? " = " : " IN (");
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i > 0) out.append(", ");
      if (as_bytes) out.append("CAST(");
      out.append_value(SqlValue(ids[i]));
      if (as_bytes) out.append(" AS BINARY)");
    }
    out.append(ids.size() == 1 ? ")" : "))");
    return out;
  };
  // On MySQL the result is "(id = v) AND (CAST(id AS BINARY) = CAST(v AS BINARY))": the first part
  // can use the index, the second compares bytes.
  if (table.dialect != Dialect::MYSQL) return matches(column, false);
  // The index finds the rows; the bytes keep out a row whose id only a padding
  // collation makes equal ("k " for "k").
  SqlExpr bytes = SqlExpr::raw("CAST(");
  bytes.append(column).append(" AS BINARY)");
  return net::sql::sql_and({matches(column, false), matches(std::move(bytes), true)});
}

Task<void> SQLFulltextCapability::learn_server() {
  // Only the MySQL dialect needs to know which server answers; mariadb_ caches the answer.
  if (engine_->dialect() != Dialect::MYSQL) co_return;
  {
    std::lock_guard lock(mutex_);
    if (mariadb_) co_return;
  }
  auto self = shared_from_this();
  // first: the server is MariaDB; second: MariaDB 10.7 or later, which metadata_equals uses for
  // JSON_EQUALS.
  std::pair<bool, bool> kind{false, false};
  auto body = [&kind](SessionPtr session) -> Task<void> {
    SqlText statement{"SELECT VERSION()"};
    SqlResult rows = co_await session->read(std::move(statement));
    std::string version;
    if (!rows.rows.empty() && !rows.rows.front().empty() && rows.rows.front().front().is_string()) {
      version = std::string(rows.rows.front().front().get_string());
    }
    // "10.11.19-MariaDB-0+deb12u1"
    kind.first = version.find("MariaDB") != std::string::npos;
    int major = 0;
    int minor = 0;
    // Example: "10.11.19-MariaDB" gives 10 and 11, so both flags are true; "10.6.12-MariaDB" gives
    // first only; "8.0.36" gives neither. Text that does not parse leaves 0.0.
    std::sscanf(version.c_str(), "%d.%d", &major, &minor);
    kind.second = kind.first && (major > 10 || (major == 10 && minor >= 7));
  };
  co_await in_session(session_factory(), logger(), std::string("Failed to read the server's version: "),
                      "Failed to update records. Check the datastore connection and configuration, then retry.",
                      std::move(body));
  std::lock_guard lock(mutex_);
  // Set only once in_session returns; later calls then return at the cache check above.
  mariadb_ = kind;
}

// The condition "the stored metadata equals `text` as JSON", for the expected text of a
// conditional write. A NULL column compares as an empty object.
SqlExpr SQLFulltextCapability::metadata_equals(const TableDesc& table, std::string text) const {
  const Dialect d = table.dialect;
  const SqlExpr column = net::sql::column_ref(table.name, SQL_COLUMNS::METADATA, d);
  SqlExpr out = SqlExpr::raw("(");
  switch (d) {
    case Dialect::POSTGRESQL:
      // jsonb equality: keys in any order, numbers by value.
      out.append("COALESCE(CAST(").append(column).append(" AS jsonb), CAST('{}' AS jsonb)) = CAST(");
      out.append_value(SqlValue(std::move(text))).append(" AS jsonb)");
      break;
    case Dialect::MYSQL: {
      std::pair<bool, bool> kind{false, false};
      {
        std::lock_guard lock(mutex_);
        // Until learn_server has run, both flags stay false and the MySQL comparison is used;
        // update_metadata runs learn_server before any comparison.
        if (mariadb_) kind = *mariadb_;
      }
      if (kind.second) {
        // Keys in any order, numbers by value, texts byte by byte.
        out.append("JSON_EQUALS(COALESCE(").append(column).append(", '{}'), ");
        out.append_value(SqlValue(std::move(text))).append(")");
      } else if (kind.first) {
        // MariaDB before 10.7: the texts without their blanks, byte by byte (exact for
        // the texts this library writes).
        out.append("CAST(JSON_COMPACT(COALESCE(").append(column).append(", '{}')) AS BINARY) = ");
        out.append("CAST(JSON_COMPACT(").append_value(SqlValue(std::move(text))).append(") AS BINARY)");
      } else {
        // MySQL compares JSON values as values.
        out.append("COALESCE(").append(column).append(", CAST('{}' AS JSON)) = CAST(");
        out.append_value(SqlValue(std::move(text))).append(" AS JSON)");
      }
      break;
    }
    case Dialect::SQLITE:
      // The texts without their blanks (json() keeps key order, number forms and
      // escapes as written: exact for the texts this library writes); text that is not
      // JSON equals nothing.
      out.append("CASE WHEN json_valid(COALESCE(").append(column).append(", '{}')) THEN json(COALESCE(");
      out.append(column).append(", '{}')) = json(").append_value(SqlValue(std::move(text))).append(") ELSE 0 END");
      break;
  }
  out.append(")");
  return out;
}

Task<std::optional<Chunk>> SQLFulltextCapability::get_by_id(std::string id) {
  auto self = shared_from_this();
  std::optional<Chunk> found;
  auto body = [this, &id, &found](SessionPtr session) -> Task<void> {
    TablePtr table = co_await get_table();
    Select select{table->name};
    // Only columns the reflected table has are selected.
    for (std::string_view column : {SQL_COLUMNS::ID, SQL_COLUMNS::CONTENT, SQL_COLUMNS::METADATA}) {
      if (table->find(column) != nullptr) select.columns.emplace_back(column);
    }
    std::vector<std::string> ids{id};
    select.where = id_condition(*table, ids);
    SqlResult rows = co_await session->read(net::sql::render(net::sql::to_expr(select, table->dialect), table->dialect));
    // Ids are compared again here so only an exact match is returned.
    for (Chunk& chunk : rows_to_chunks(rows)) {
      if (chunk.id == id) {
        found = std::move(chunk);
        break;
      }
    }
  };
  co_await in_session(session_factory(), logger(), std::string("Failed to retrieve records: "),
                      "Failed to retrieve records. Check the datastore connection and configuration, then retry.",
                      std::move(body));
  if (!found) co_return std::nullopt;
  std::vector<Chunk> one;
  one.push_back(std::move(*found));
  // The found chunk is decrypted before it is returned; no row gives none.
  one = decrypt_chunks(std::move(one));
  co_return std::move(one.front());
}

Task<bool> SQLFulltextCapability::update_metadata(std::string id, std::string text, std::optional<std::string> expected) {
  auto self = shared_from_this();
  // The server kind is only needed when the write compares the stored metadata.
  if (expected) co_await learn_server();
  bool wrote = false;
  auto body = [this, &id, &text, &expected, &wrote](SessionPtr session) -> Task<void> {
    TablePtr table = co_await get_table();
    const Dialect d = table->dialect;
    // UPDATE table SET metadata = text WHERE the id matches and, when `expected` is given, the
    // stored metadata equals it.
    SqlExpr statement = SqlExpr::raw("UPDATE " + quote_identifier(table->name, d) + " SET " +
                                     quote_identifier(SQL_COLUMNS::METADATA, d) + " = ");
    statement.append_value(SqlValue(text));
    std::vector<std::string> ids{id};
    std::vector<SqlExpr> conditions;
    conditions.push_back(id_condition(*table, ids));
    if (expected) conditions.push_back(metadata_equals(*table, *expected));
    statement.append(" WHERE ").append(net::sql::sql_and(std::move(conditions)));
    SqlResult result = co_await session->execute(statement);
    co_await session->commit();
    // MariaDB/MySQL count the rows matched (the connection asks for found rows), as the
    // other servers do.
    wrote = result.affected > 0;
  };
  co_await in_session(session_factory(), logger(), std::string("Failed to update records: "),
                      "Failed to update records. Check the datastore connection and configuration, then retry.",
                      std::move(body));
  co_return wrote;
}

Task<bool> SQLFulltextCapability::set_metadata_fields(std::string id, json::object metadata, std::vector<std::string>) {
  auto self = shared_from_this();
  std::vector<Chunk> one;
  // Wrapped as a chunk so encrypt_chunks can encrypt the metadata fields its configuration names.
  one.push_back(Chunk{.id = id, .content = std::string(), .metadata = std::move(metadata)});
  one = encrypt_chunks(std::move(one));
  std::string text = metadata_text(one.front().metadata, engine_->dialect());
  // No expected text: an unconditional write, true when the id's row exists.
  co_return co_await update_metadata(std::move(id), std::move(text), std::nullopt);
}

Task<std::optional<SqlValue>> SQLFulltextCapability::stored_metadata(std::string id) {
  auto self = shared_from_this();
  std::optional<SqlValue> stored;
  auto body = [this, &id, &stored](SessionPtr session) -> Task<void> {
    TablePtr table = co_await get_table();
    // Returns the metadata column as the driver gives it, text or JSON, without decrypting it.
    Select select{table->name, {std::string(SQL_COLUMNS::ID), std::string(SQL_COLUMNS::METADATA)}};
    std::vector<std::string> ids{id};
    select.where = id_condition(*table, ids);
    SqlResult rows = co_await session->read(net::sql::render(net::sql::to_expr(select, table->dialect), table->dialect));
    for (auto& row : rows.rows) {
      // Exact id match here too, as in get_by_id.
      if (row.size() == 2 && row[0].is_string() && row[0].get_string() == id) {
        stored = std::move(row[1]);
        break;
      }
    }
  };
  co_await in_session(session_factory(), logger(), std::string("Failed to retrieve records: "),
                      "Failed to retrieve records. Check the datastore connection and configuration, then retry.",
                      std::move(body));
  co_return stored;
}

Task<bool> SQLFulltextCapability::set_metadata_fields_if_unchanged(std::string id, json::object read,
                                                                  json::object metadata, std::vector<std::string>) {
  auto self = shared_from_this();
  const Dialect d = engine_->dialect();
  std::vector<Chunk> before;
  before.push_back(Chunk{.id = id, .content = std::string(), .metadata = std::move(read)});
  std::string expected;
  // If encrypting `read` changes it, some field is encrypted and its stored text cannot be
  // computed from `read`.
  if (encrypt_chunks(before).front().metadata != before.front().metadata) {
    // An encrypted value is stored differently on each write, so the text a write of
    // `read` stores cannot be foretold: the stored metadata is read, and the write
    // compares with it while its decryption is `read`.
    std::optional<SqlValue> stored = co_await stored_metadata(id);
    // No row for the id: nothing is written and the result is false.
    if (!stored) co_return false;
    std::vector<Chunk> current;
    // row_to_chunk turns the stored value into a chunk's metadata for decryption.
    current.push_back(row_to_chunk({std::string(SQL_COLUMNS::ID), std::string(SQL_COLUMNS::METADATA)},
                                   {SqlValue(id), *stored}));
    // A stored text is kept as it is, so the write compares with exactly what is stored; any other
    // value is serialised again.
    if (stored->is_string()) {
      expected = std::string(stored->get_string());
    } else {
      expected = metadata_text(current.front().metadata, d);
    }
    current = decrypt_chunks(std::move(current));
    // The stored metadata no longer decrypts to `read`: another writer changed it, so nothing is
    // written.
    if (current.front().metadata != before.front().metadata) co_return false;
  } else {
    // Without encryption the expected text is what writing `read` would store, made by the same
    // serializer do_create uses.
    expected = metadata_text(before.front().metadata, d);
  }
  std::vector<Chunk> after;
  after.push_back(Chunk{.id = id, .content = std::string(), .metadata = std::move(metadata)});
  after = encrypt_chunks(std::move(after));
  std::string text = metadata_text(after.front().metadata, d);
  // The write happens only where the stored metadata still equals `expected`; the result says
  // whether a row matched.
  co_return co_await update_metadata(std::move(id), std::move(text), std::move(expected));
}

Task<void> SQLFulltextCapability::delete_by_ids(std::vector<std::string> ids) {
  if (ids.empty()) co_return;
  auto self = shared_from_this();
  auto body = [this, &ids](SessionPtr session) -> Task<void> {
    TablePtr table = co_await get_table();
    // Example: 1200 ids give three DELETEs (500, 500 and 200 ids) and one commit after them.
    for (std::size_t begin = 0; begin < ids.size(); begin += ID_BATCH) {
      const std::vector<std::string> slice(ids.begin() + static_cast<std::ptrdiff_t>(begin),
                                           ids.begin() + static_cast<std::ptrdiff_t>(std::min(ids.size(), begin + ID_BATCH)));
      net::sql::Delete del{table->name, id_condition(*table, slice)};
      co_await session->execute(net::sql::to_expr(del, table->dialect));
    }
    co_await session->commit();
  };
  co_await in_session(session_factory(), logger(), std::string("Failed to delete records: "),
                      "Failed to delete records. Check the datastore connection and configuration, then retry.",
                      std::move(body));
}

SqlExpr SQLFulltextCapability::metadata_text_equals(const TableDesc& table, const std::string& key,
                                                    std::string text) const {
  const SqlExpr column = net::sql::column_ref(table.name, SQL_COLUMNS::METADATA, table.dialect);
  SqlExpr out = SqlExpr::raw("(");
  // On PostgreSQL, `->` yields the key's jsonb value, compared with the text as a jsonb string, so
  // a stored number 5 never matches "5".
  if (table.dialect == Dialect::POSTGRESQL) {
    // jsonb equality of two JSON strings: the same text, and a string.
    out.append("(CAST(").append(column).append(" AS jsonb) -> CAST(").append_value(SqlValue(key));
    out.append(" AS text)) = to_jsonb(CAST(").append_value(SqlValue(std::move(text))).append(" AS text))");
  } else {
    // A string, whose unquoted text equals the one given byte for byte (no padding).
    const std::string path = net::sql::sql_literal(SqlValue("$.\"" + key + "\""), Dialect::MYSQL);
    SqlExpr element = SqlExpr::raw("JSON_EXTRACT(");
    element.append(column).append(", " + path + ")");
    out.append("JSON_TYPE(").append(element).append(") = 'STRING' AND CAST(JSON_UNQUOTE(").append(element);
    out.append(") AS BINARY) = CAST(").append_value(SqlValue(std::move(text))).append(" AS BINARY)");
  }
  out.append(")");
  return out;
}

Task<std::int64_t> SQLFulltextCapability::delete_by_ids_if_metadata(
    std::vector<std::pair<std::string, std::string>> expected, std::string metadata_key) {
  auto self = shared_from_this();
  const Dialect d = engine_->dialect();
  const std::shared_ptr<caps::EncryptionCapability> encryption = this->encryption();
  // The key counts as encrypted when the encryption configuration names "metadata.<key>".
  const bool encrypted = encryption && encryption->is_enabled() &&
                         encryption->encryption_config().contains("metadata." + metadata_key);
  // An encrypted value is compared here, after its decryption; so is a key that a
  // MySQL JSON path would have to quote.
  if (encrypted || (d == Dialect::MYSQL && !plain_key(metadata_key))) {
    // These cases use the ChunkIdAccess implementation, which compares decrypted values.
    co_return co_await ChunkIdAccess::delete_by_ids_if_metadata(std::move(expected), std::move(metadata_key));
  }
  // An empty list deletes nothing and opens no session.
  if (expected.empty()) co_return 0;
  std::int64_t deleted = 0;
  auto body = [this, &expected, &metadata_key, &deleted, d](SessionPtr session) -> Task<void> {
    // Reset because the body may run again after a rollback; the count would otherwise add up
    // twice.
    deleted = 0;
    TablePtr table = co_await get_table();
    if (d == Dialect::SQLITE) {
      // SQLite's JSON functions end a text at an escaped NUL, so the rows are compared
      // here, inside a transaction that holds the database's write lock from its start:
      // nothing is written between the read and the delete.
      co_await session->begin(true);
    }
    // Ids are handled in batches of ID_BATCH, every batch in the same transaction.
    for (std::size_t begin = 0; begin < expected.size(); begin += ID_BATCH) {
      const std::size_t end = std::min(expected.size(), begin + ID_BATCH);
      std::vector<std::string> ids;
      for (std::size_t i = begin; i < end; ++i) ids.push_back(expected[i].first);
      if (d == Dialect::SQLITE) {
        Select select{table->name, {std::string(SQL_COLUMNS::ID), std::string(SQL_COLUMNS::METADATA)}};
        select.where = id_condition(*table, ids);
        SqlResult rows = co_await session->execute(net::sql::to_expr(select, table->dialect));
        std::vector<std::string> matching;
        for (const Chunk& row : rows_to_chunks(rows)) {
          const json::value* stored = row.metadata.if_contains(metadata_key);
          if (stored == nullptr || !stored->is_string()) continue;
          for (std::size_t i = begin; i < end; ++i) {
            // A row matches only when both its id and its key's string value equal one expected
            // pair.
            if (expected[i].first == row.id && expected[i].second == std::string_view(stored->get_string())) {
              matching.push_back(row.id);
              break;
            }
          }
        }
        // No match in this batch: no DELETE is sent for it.
        if (matching.empty()) continue;
        net::sql::Delete del{table->name, id_condition(*table, matching)};
        SqlResult result = co_await session->execute(net::sql::to_expr(del, table->dialect));
        deleted += result.affected;
        continue;
      }
      // Elsewhere one DELETE per batch: "id IN (a, b) AND ((id = a AND key is "x") OR (id = b AND
      // key is "y"))".
      std::vector<SqlExpr> conditions;
      conditions.push_back(id_condition(*table, ids));
      std::vector<SqlExpr> pairs;
      for (std::size_t i = begin; i < end; ++i) {
        std::vector<std::string> one{expected[i].first};
        pairs.push_back(net::sql::sql_and({id_condition(*table, one), metadata_text_equals(*table, metadata_key,
                                                                                             expected[i].second)}));
      }
      conditions.push_back(net::sql::sql_or(std::move(pairs)));
      net::sql::Delete del{table->name, net::sql::sql_and(std::move(conditions))};
      SqlResult result = co_await session->execute(net::sql::to_expr(del, table->dialect));
      // The counts the server reports for each batch are summed and returned.
      deleted += result.affected;
    }
    co_await session->commit();
  };
  co_await in_session(session_factory(), logger(), std::string("Failed to delete records: "),
                      "Failed to delete records. Check the datastore connection and configuration, then retry.",
                      std::move(body));
  co_return deleted;
}

// Gives the reason an id would be refused, or none when the dialect can store it as given.
std::optional<std::string> SQLFulltextCapability::id_refusal(const std::string& id) const {
  const Dialect d = engine_->dialect();
  if (d == Dialect::POSTGRESQL && id.find('\0') != std::string::npos) {
    return std::string("its id holds the NUL control character, which PostgreSQL text cannot hold");
  }
  if (d == Dialect::MYSQL && !id.empty() && id.back() == ' ') {
    return std::string(
        "its id ends with a blank, which the table's id column compares as if it were absent (a padding "
        "collation), so it would name the record of the id without it");
  }
  if (d == Dialect::SQLITE) return std::nullopt;  // SQLite keeps texts of any length
  std::optional<std::size_t> limit;
  {
    std::lock_guard lock(mutex_);
    // With the table reflected the limit comes from the id column's declared type; a PostgreSQL
    // "text" column gives none.
    if (table_) {
      if (const net::sql::ColumnDesc* column = table_->find(SQL_COLUMNS::ID)) limit = declared_length(column->type);
    } else if (d == Dialect::MYSQL) {
      // Before reflection, MySQL assumes the length of the table this store creates; PostgreSQL
      // checks no length then.
      limit = MYSQL_ID_LENGTH;  // the table this store makes
    }
  }
  if (limit) {
    // Example: with a limit of 36, a 40-character id is refused as "its id is 40 characters long
    // ... at most 36"; characters, not bytes, are counted.
    const std::size_t length = code_points(id);
    if (length > *limit) {
      return "its id is " + std::to_string(length) + " characters long and the table's id column holds at most " +
             std::to_string(*limit);
    }
  }
  return std::nullopt;
}

}  // namespace tavlo_datastore::data_store::sql
