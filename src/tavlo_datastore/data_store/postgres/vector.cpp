/*
 * Stores chunks with their pgvector embeddings in one SQL table and serves exact cosine search,
 * updates, deletes and clears over it. Creating, searching, updating and option-based deleting
 * first call ensure_index. Under index_lock_, it creates the vector extension and adds the
 * embedding column when the table lacks one. index_ensured_ becomes true only once the column is
 * known, so a failure is retried on the next call. Under mutex_, get_table caches the reflected
 * table and get_translator caches a translator over it. forget_table drops the cache after the
 * column is added, so both are rebuilt. Each operation runs its body through sql::in_session,
 * which may run it again after a rollback.
 */
#include "tavlo_datastore/data_store/postgres/vector.hpp"

#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/packages.hpp"
#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/data_store/postgres/query_translator.hpp"
#include "tavlo_datastore/data_store/postgres/utils.hpp"
#include "tavlo_datastore/data_store/sql/constants.hpp"
#include "tavlo_datastore/data_store/sql/session_internal.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/unicode.hpp"
#include "tavlo_datastore/utils/converter.hpp"

namespace tavlo_datastore::data_store::postgresql {

namespace json = boost::json;
using net::sql::Dialect;
using net::sql::quote_identifier;
using net::sql::SqlError;
using net::sql::SqlText;
using net::sql::SqlValue;
using sql::SessionPtr;
using sql::SQL_COLUMNS;
using sql::SqlExpr;
using sql::SqlResult;
using sql::TablePtr;
using sql::TranslatorPtr;

namespace {

// Vector search accepts the same filter operators and query options as the SQL fulltext
// capability.
constexpr caps::QueryFeatureSupport PG_VECTOR_FEATURES{caps::QueryFeatureSupport::Fields{
    .filter_operators = sql::SQL_FULLTEXT_FILTER_OPERATORS, .query_options = sql::SQL_FULLTEXT_QUERY_OPTIONS}};

constexpr const char* UPDATE_MESSAGE =
    "Failed to update records. Check the datastore connection and configuration, then retry.";
constexpr const char* DELETE_MESSAGE =
    "Failed to delete records. Check the datastore connection and configuration, then retry.";

// Called in the base-class initializer, so a missing pgvector package fails before the capability
// is built.
std::shared_ptr<tavlo_inference::BaseEMInvoker> checked(std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker) {
  tavlo_core::check_optional_packages({"pgvector"}, "postgres");
  return em_invoker;
}

// The metadata map as its JSON text; a value JSON cannot hold fails as the SQL layer's
// error (the create's error).
SqlValue metadata_value(const json::object& metadata) {
  try {
    return SqlValue(net::sql::json_text(json::value(metadata), Dialect::POSTGRESQL));
  } catch (const tavlo_core::ValueError& e) {
    throw SqlError(std::string("The value is not JSON serializable: ") + e.what());
  }
}

// PostgreSQL's SQLSTATEs for a name taken in the catalogue and an object that exists.
constexpr std::string_view PG_UNIQUE_VIOLATION_CODE = "23505";
constexpr std::string_view PG_DUPLICATE_OBJECT_CODE = "42710";

// Fills sqlstate and returns non-null only for an SqlError. Callers use the pointer only as that
// test.
const SqlError* as_sql_error(const std::exception_ptr& error, std::string& sqlstate) {
  try {
    std::rethrow_exception(error);
  } catch (const SqlError& e) {
    sqlstate = e.sqlstate();
    return &e;
  } catch (...) {
    return nullptr;
  }
}

// Lowercases byte by byte in ASCII, so the 'already exists' match below ignores case.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// ---- construction ------------------------------------------------------------------------

std::shared_ptr<PostgreSQLVectorCapability> PostgreSQLVectorCapability::create(
    std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker, PostgreSQLVectorCapabilityArgs args) {
  return make<PostgreSQLVectorCapability>(std::move(em_invoker), std::move(args));
}

PostgreSQLVectorCapability::PostgreSQLVectorCapability(ConstructionKey key,
                                                       std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker,
                                                       PostgreSQLVectorCapabilityArgs args)
    : caps::BaseVectorCapability(key, checked(std::move(em_invoker)),
                                 caps::CapabilityOptions{.encryption = std::move(args.encryption),
                                                         .default_batch_size = args.default_batch_size}),
      engine_(std::move(args.engine)),
      table_name_(std::move(args.table_name)),
      embedding_column_(std::move(args.embedding_column)),
      embedding_dimension_(args.embedding_dimension),
      logger_(tavlo_core::LoggerManager().get_logger("PostgreSQLVectorCapability")) {
  // A null engine is refused at construction, so later uses of engine_ need no check.
  if (!engine_) throw DatastoreValueError("engine is required. Provide the missing value and retry.");
}

const caps::QueryFeatureSupport& PostgreSQLVectorCapability::query_features() const { return PG_VECTOR_FEATURES; }

bool PostgreSQLVectorCapability::is_existing_id_refusal(const std::exception_ptr& error) const {
  return sql::is_duplicate_key_refusal(error);
}

// Each call asks the engine for a new session, and in_session takes one per operation.
std::shared_ptr<net::sql::SqlSession> PostgreSQLVectorCapability::session_factory() const {
  return engine_->session();
}

// ---- set-up ----------------------------------------------------------------------------------

Task<void> PostgreSQLVectorCapability::ensure_index(caps::Kwargs) {
  // Checked without the lock for the common case, then again under it, so callers that waited on
  // the lock return once the first caller has finished.
  if (index_ensured()) co_return;
  // self keeps the capability alive across the suspensions below, as it does in every coroutine
  // here that takes it.
  auto self = shared_from_this();
  tavlo_core::AsyncMutex::Guard guard = co_await index_lock_.lock();
  if (index_ensured()) co_return;
  // The extension comes first because the column's vector type depends on it.
  co_await ensure_vector_extension();
  co_await ensure_embedding_column();
}

Task<void> PostgreSQLVectorCapability::ensure_vector_extension() {
  std::exception_ptr error;
  // Sessions (of other stores or processes) that find the extension missing at the same
  // time all go on to create it; all but the first then fail on the catalogue's unique
  // names (23505, or 42710 for an object made meanwhile). Run again, IF NOT EXISTS sees
  // the extension.
  for (int attempt = 0; attempt < 2; ++attempt) {
    error = nullptr;
    try {
      std::vector<std::string> statements{"CREATE EXTENSION IF NOT EXISTS vector"};
      co_await engine_->run_in_transaction(std::move(statements));
    } catch (...) {
      error = std::current_exception();
    }
    std::string sqlstate;
    // Retries only for an SqlError with SQLSTATE 23505 or 42710, and at most once. Success, any
    // other exception or any other SQLSTATE ends the loop with error left as it is.
    if (!error || as_sql_error(error, sqlstate) == nullptr) break;
    if (sqlstate != PG_UNIQUE_VIOLATION_CODE && sqlstate != PG_DUPLICATE_OBJECT_CODE) break;
  }
  if (error) {
    // Cancellation propagates as it is, and so do exceptions from outside the SQL layer. Only
    // SQL-layer errors are logged and wrapped as DatastoreRuntimeError, with the original as the
    // cause.
    tavlo_core::rethrow_if_cancelled(error);
    if (!sql::is_sql_layer_error(error)) std::rethrow_exception(error);
    logger().error("Failed to create pgvector extension: {}", tavlo_core::exception_message(error));
    throw DatastoreRuntimeError(tavlo_core::ErrorInit{
        .message = "Failed to create pgvector extension. Check the datastore connection and configuration, then retry.",
        .cause = error});
  }
  logger().info("pgvector extension is available.");
}

void PostgreSQLVectorCapability::forget_table() {
  std::lock_guard lock(mutex_);
  table_.reset();
}

Task<void> PostgreSQLVectorCapability::ensure_embedding_column() {
  TablePtr table = co_await get_table();
  // An existing column is accepted whatever its type or dimension. The names and the dimension are
  // checked only when the column has to be added.
  if (table->find(embedding_column_) != nullptr) {
    index_ensured_.store(true, std::memory_order_release);
    co_return;
  }
  validate_sql_identifier(table_name_, "table_name");
  validate_sql_identifier(embedding_column_, "embedding_column");
  // Zero and negative dimensions are refused before any statement runs. With 384, the column type
  // is 'vector(384)'.
  if (embedding_dimension_ < 1) {
    throw DatastoreValueError("embedding_dimension must be a positive integer. Correct the value and retry.");
  }
  // The checked names are quoted all the same, so that their case is kept ("Chunks_2").
  const std::string type = "vector(" + std::to_string(embedding_dimension_) + ")";
  std::exception_ptr error;
  try {
    std::vector<std::string> statements{"ALTER TABLE " + quote_identifier(table_name_, Dialect::POSTGRESQL) +
                                        " ADD COLUMN " + quote_identifier(embedding_column_, Dialect::POSTGRESQL) +
                                        " " + type};
    co_await engine_->run_in_transaction(std::move(statements));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    tavlo_core::rethrow_if_cancelled(error);
    std::string sqlstate;
    // Errors that are not SqlError propagate unchanged.
    if (as_sql_error(error, sqlstate) == nullptr) std::rethrow_exception(error);
    const std::string text = tavlo_core::exception_message(error);
    // A column added meanwhile by another session counts as success; it shows up as the
    // duplicate-column SQLSTATE or as 'already exists' in the message, in any case. Every other
    // SQL error is wrapped.
    if (sqlstate != PG_DUPLICATE_COLUMN_CODE && lower(text).find("already exists") == std::string::npos) {
      logger().error("Failed to add embedding column: {}", text);
      throw DatastoreRuntimeError(tavlo_core::ErrorInit{
          .message = "Failed to add embedding column. Check the datastore connection and table permissions, then retry.",
          .cause = error});
    }
    logger().info("Embedding column '{}' was already created concurrently.", embedding_column_);
  } else {
    logger().info("Added column '{}' ({}) to table '{}'.", embedding_column_, type, table_name_);
  }
  // The cached table lacks the new column. Dropping it makes the next get_table reflect again, and
  // get_translator then sees a new pointer and rebuilds.
  forget_table();
  // Set last, only after the column is known to exist.
  index_ensured_.store(true, std::memory_order_release);
}

// ---- table and translator ----------------------------------------------------------------------

Task<TablePtr> PostgreSQLVectorCapability::get_table() {
  {
    std::lock_guard lock(mutex_);
    // A cached table is returned at once. Otherwise reflection runs outside the lock, so two
    // callers may both reflect.
    if (table_) co_return table_;
  }
  auto self = shared_from_this();
  std::exception_ptr error;
  std::optional<sql::TableDesc> table;
  try {
    table = co_await engine_->reflect_table(table_name_);
  } catch (...) {
    error = std::current_exception();
  }
  sql::TableDesc reflected = sql::reflected_table(std::move(table), error, table_name_, logger());
  auto described = std::make_shared<const sql::TableDesc>(std::move(reflected));
  std::lock_guard lock(mutex_);
  // The first description stored wins and later ones are dropped, so all callers share one table
  // pointer until forget_table.
  if (!table_) table_ = std::move(described);
  co_return table_;
}

Task<TranslatorPtr> PostgreSQLVectorCapability::get_translator() {
  TablePtr table = co_await get_table();
  std::lock_guard lock(mutex_);
  // Made again over a table read again (after the embedding column was added).
  if (!translator_ || translator_->table_ptr() != table) translator_ = make_postgresql_query_translator(table);
  co_return translator_;
}

Task<SqlResult> PostgreSQLVectorCapability::execute_select_query(SessionPtr session,
                                                                 std::optional<sql::QueryFilter> filters,
                                                                 caps::Options options,
                                                                 std::vector<std::string> select_cols) {
  TranslatorPtr translator = co_await get_translator();
  const TablePtr& table = translator->table_ptr();
  // In this file this serves the option-based delete. The translator's filters and options, such
  // as a limit, shape a plain SELECT of select_cols.
  net::sql::Select select{table->name};
  select.columns = std::move(select_cols);
  select = translator->apply_filters(std::move(select), filters);
  select = translator->apply_options(std::move(select), options);
  SqlExpr statement = net::sql::to_expr(select, Dialect::POSTGRESQL);
  co_return co_await session->read(net::sql::render(statement, Dialect::POSTGRESQL));
}

// ---- create ------------------------------------------------------------------------------------

Task<void> PostgreSQLVectorCapability::insert_chunk_vectors(std::vector<caps::ChunkVector> chunk_vectors,
                                                             bool refusal_expected) {
  auto self = shared_from_this();
  // Counted before the vectors move into the body, for the log line after it.
  const std::size_t count = chunk_vectors.size();
  auto body = [this, pairs = std::move(chunk_vectors)](SessionPtr session) -> Task<void> {
    TablePtr table = co_await get_table();
    // Each row is made as it is sent (vector texts are long): the rows sent already run
    // on the server meanwhile.
    net::sql::SqlSession::RowSource rows = [&pairs](std::size_t i) {
      // A row that fails conversion throws inside execute_many, so the commit below is skipped and
      // in_session sees the error.
      const auto& [chunk, vector] = pairs[i];
      return std::vector<SqlValue>{SqlValue(chunk.id), SqlValue(chunk.content), metadata_value(chunk.metadata),
                                   SqlValue(vector_to_pg_text(vector))};
    };
    net::sql::Insert insert{table->name,
                            {std::string(SQL_COLUMNS::ID), std::string(SQL_COLUMNS::CONTENT),
                             std::string(SQL_COLUMNS::METADATA), embedding_column_}};
    co_await session->execute_many(net::sql::insert_sql(insert, Dialect::POSTGRESQL), pairs.size(), std::move(rows));
    co_await session->commit();
  };
  co_await sql::in_session(session_factory(), logger(), std::string("Failed to create records: "),
                           "Failed to create records. Check the datastore connection and configuration, then retry.",
                           std::move(body), refusal_expected);
  logger().info("Created {} records in table '{}'.", count, table_name_);
}

Task<void> PostgreSQLVectorCapability::do_create_from_vector(std::vector<caps::ChunkVector> chunk_vectors,
                                                             caps::Kwargs kwargs) {
  // An empty batch returns before ensure_index, so nothing is sent to the database.
  if (chunk_vectors.empty()) co_return;
  for (const auto& pair : chunk_vectors) {
    // All contents are checked before any database work. One chunk that is empty or only
    // whitespace after py_strip rejects the whole batch.
    if (internal::py_strip(pair.first.content).empty()) {
      throw DatastoreValueError("Chunk content cannot be empty. Check the input and retry.");
    }
  }
  auto self = shared_from_this();
  co_await ensure_index();
  // Only the presence of EXPECTED_KWARG, not its value, is passed on.
  co_await insert_chunk_vectors(std::move(chunk_vectors), kwargs.contains(EXPECTED_KWARG));
}

// ---- search ------------------------------------------------------------------------------------

Task<std::vector<caps::Chunk>> PostgreSQLVectorCapability::do_retrieve_by_vector(tavlo_inference::Vector vector,
                                                                                 caps::Filters filters,
                                                                                 caps::Options options, caps::Kwargs) {
  auto self = shared_from_this();
  co_await ensure_index();
  std::optional<sql::QueryFilter> tree = normalize_filters(filters);
  std::int64_t limit = DEFAULT_VECTOR_TOP_K;
  // A limit of 0, or none, means DEFAULT_VECTOR_TOP_K; a negative limit is kept so the check below
  // refuses it. For example, limit 5 with offset 10 gives 'LIMIT 5 OFFSET 10', and offset 0 adds
  // no OFFSET.
  if (options && options->limit() && *options->limit() != 0) limit = *options->limit();
  const std::int64_t offset = options && options->offset() ? *options->offset() : 0;
  if (limit < 0) throw DatastoreValueError("Limit must be non-negative. Correct the value and retry.");
  if (offset < 0) throw DatastoreValueError("Offset must be non-negative. Correct the value and retry.");
  std::vector<caps::Chunk> chunks;
  auto body = [&](SessionPtr session) -> Task<void> {
    chunks.clear();  // the body runs again after a rollback
    TablePtr table = co_await get_table();
    TranslatorPtr translator = co_await get_translator();
    std::optional<SqlExpr> condition = translator->translate_where(tree);
    // Columns are qualified with the reflected table's name.
    auto column = [&](std::string_view name) { return net::sql::column_ref(table->name, name, Dialect::POSTGRESQL); };
    SqlExpr statement = SqlExpr::raw("SELECT ");
    statement.append(column(SQL_COLUMNS::ID)).append(", ").append(column(SQL_COLUMNS::CONTENT)).append(", ");
    // pgvector's <=> gives the cosine distance. The query vector is bound as its text literal, and
    // the result is aliased "_distance" so rows sort nearest first.
    statement.append(column(SQL_COLUMNS::METADATA)).append(", (").append(column(embedding_column_)).append(" <=> ");
    statement.append_value(SqlValue(vector_to_pg_text(vector))).append(") AS \"_distance\" FROM ");
    statement.append(quote_identifier(table->name, Dialect::POSTGRESQL));
    if (condition) statement.append(" WHERE ").append(*condition);
    statement.append(" ORDER BY \"_distance\" ASC LIMIT " + std::to_string(limit));
    if (offset != 0) statement.append(" OFFSET " + std::to_string(offset));
    SqlResult rows = co_await session->read(net::sql::render(statement, Dialect::POSTGRESQL));
    chunks.reserve(rows.rows.size());
    // _distance is the last selected column, so its index is the column count minus one.
    const std::size_t distance_at = rows.columns.size() - 1;
    for (const auto& row : rows.rows) {
      caps::Chunk chunk = sql::row_to_chunk(rows.columns, row);
      const SqlValue& distance = row.at(distance_at);
      // A distance that is not a number leaves the score as row_to_chunk set it.
      if (distance.is_number()) {
        const double d = distance.to_number<double>();
        // pgvector gives a zero vector no distance (NaN) and sorts it after every
        // other: it scores lowest.
        chunk.score = std::isnan(d) ? 0.0 : utils::cosine_distance_to_similarity_score(d);
      }
      chunks.push_back(std::move(chunk));
    }
  };
  co_await sql::in_session(session_factory(), logger(), std::string("Failed to retrieve by vector: "),
                           "Failed to retrieve by vector. Check the datastore connection and configuration, then retry.",
                           std::move(body));
  co_return std::move(chunks);
}

// ---- update, delete, clear -----------------------------------------------------------------------

Task<void> PostgreSQLVectorCapability::do_update(json::object update_values, caps::Filters filters, caps::BatchSize,
                                                 caps::Kwargs) {
  auto self = shared_from_this();
  std::optional<sql::QueryFilter> tree = normalize_filters(filters);
  // An update without filters is skipped before ensure_index, so it touches no database.
  if (skip_unfiltered_update(tree, logger(), "No filters provided for update operation. Skipping update.")) co_return;
  co_await ensure_index();
  auto body = [this, &update_values, &tree](SessionPtr session) -> Task<void> {
    TablePtr table = co_await get_table();
    TranslatorPtr translator = co_await get_translator();
    // Copied on each run, because the body may run again after a rollback and update_values is
    // shared by reference across runs.
    json::object values = update_values;
    // A 'vector' value is moved to the embedding column as pgvector text, with [0.5, 1] becoming
    // '[0.5,1.0]', but only when the table has that column. Otherwise it stays under its own key
    // for execute_update_with_filters.
    if (const json::value* vector = values.if_contains(tavlo_datastore::constants::CHUNK_KEYS::VECTOR);
        vector != nullptr && table->find(embedding_column_) != nullptr) {
      std::string text = vector_to_pg_text(*vector);
      values.erase(tavlo_datastore::constants::CHUNK_KEYS::VECTOR);
      values[embedding_column_] = std::move(text);
    }
    co_await sql::execute_update_with_filters(session, table, std::move(values), tree, translator);
    co_await session->commit();
  };
  co_await sql::in_session(session_factory(), logger(), std::string("Failed to update records: "), UPDATE_MESSAGE,
                           std::move(body));
  logger().info("Updated records in table '{}'.", table_name_);
}

Task<json::value> PostgreSQLVectorCapability::do_delete(caps::Filters filters, caps::Options options, caps::Kwargs) {
  auto self = shared_from_this();
  std::optional<sql::QueryFilter> tree = normalize_filters(filters);
  // Filters that constrain nothing skip as absent ones do, whatever the options.
  if (caps::has_empty_filters(tree)) {
    logger().info("No filters provided for delete operation. No records will be deleted.");
    // The result is JSON null both here and after a real delete.
    co_return json::value(nullptr);
  }
  // When the options call for it, ids are first selected with the filters and options, then those
  // rows are deleted; otherwise a single filtered DELETE runs.
  const bool select_first = caps::requires_options_based_delete(options);
  co_await ensure_index();
  auto body = [this, &tree, &options, select_first](SessionPtr session) -> Task<void> {
    TablePtr table = co_await get_table();
    TranslatorPtr translator = co_await get_translator();
    if (select_first) {
      // The selection and the delete in one transaction.
      co_await session->begin(true);
      std::vector<std::string> id_only{std::string(SQL_COLUMNS::ID)};
      SqlResult rows = co_await execute_select_query(session, tree, options, std::move(id_only));
      co_await sql::execute_delete(session, table, std::move(rows));
    } else {
      co_await sql::execute_delete_with_filters(session, table, tree, translator);
    }
    co_await session->commit();
  };
  co_await sql::in_session(session_factory(), logger(), std::string("Failed to delete records: "), DELETE_MESSAGE,
                           std::move(body));
  logger().info("Deleted records from table '{}'.", table_name_);
  co_return json::value(nullptr);
}

Task<void> PostgreSQLVectorCapability::do_clear(caps::Kwargs) {
  auto self = shared_from_this();
  auto body = [this](SessionPtr session) -> Task<void> {
    // Clear neither calls ensure_index nor takes filters: a DELETE with no WHERE removes every row
    // of the table.
    TablePtr table = co_await get_table();
    net::sql::Delete all{table->name};
    SqlExpr statement = net::sql::to_expr(all, Dialect::POSTGRESQL);
    co_await session->execute(statement);
    co_await session->commit();
  };
  co_await sql::in_session(session_factory(), logger(), std::string("Failed to clear table: "),
                           "Failed to clear table. Check the datastore connection and configuration, then retry.",
                           std::move(body));
  logger().info("Cleared all records from table '{}'.", table_name_);
}

}  // namespace tavlo_datastore::data_store::postgresql
