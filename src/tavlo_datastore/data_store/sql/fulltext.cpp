#include "tavlo_datastore/data_store/sql/fulltext.hpp"

#include <exception>
#include <string>
#include <utility>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/core/filters/walker.hpp"
#include "tavlo_datastore/data_store/sql/session_internal.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::sql {

namespace json = boost::json;
using core::filters::QueryFeatureSupport;
using net::sql::SqlError;
using net::sql::SqlText;

namespace {

constexpr QueryFeatureSupport SQL_FULLTEXT_FEATURES{QueryFeatureSupport::Fields{
    .filter_operators = SQL_FULLTEXT_FILTER_OPERATORS, .query_options = SQL_FULLTEXT_QUERY_OPTIONS}};

std::string error_text(const std::exception_ptr& error) { return tavlo_core::exception_message(error); }

// A value as a column receives it: objects and arrays as their JSON text (a value that
// JSON cannot hold fails as the SQL layer's error).
SqlValue column_value(const json::value& v, net::sql::Dialect dialect) {
  if (!v.is_object() && !v.is_array()) return v;
  try {
    return SqlValue(net::sql::json_text(v, dialect));
  } catch (const tavlo_core::ValueError& e) {
    throw SqlError(std::string("The value is not JSON serializable: ") + e.what());
  }
}

// A chunk's metadata as the JSON column receives it (what column_value gives for the
// object, without copying it into a value first).
std::string metadata_text(const json::object& metadata, net::sql::Dialect dialect) {
  internal::JsonDumpsOptions options;
  options.allow_nan = false;
  options.exponent_floats = dialect != net::sql::Dialect::POSTGRESQL;  // as json_text(value, dialect)
  std::string text;
  try {
    internal::py_json_dumps_to(text, metadata, options);
  } catch (const tavlo_core::ValueError& e) {
    throw SqlError(std::string("The value is not JSON serializable: ") + e.what());
  }
  return text;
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
  if (!engine_) throw DatastoreValueError("engine is required. Provide the missing value and retry.");
}

const caps::QueryFeatureSupport& SQLFulltextCapability::query_features() const { return SQL_FULLTEXT_FEATURES; }

bool SQLFulltextCapability::is_existing_id_refusal(const std::exception_ptr& error) const {
  return sql::is_duplicate_key_refusal(error);
}

std::shared_ptr<SqlSession> SQLFulltextCapability::session_factory() const { return engine_->session(); }

tavlo_core::Logger& SQLFulltextCapability::logger() const {
  std::lock_guard lock(mutex_);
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
    if (table_) co_return table_;
  }
  auto self = shared_from_this();
  std::exception_ptr error;
  std::optional<TableDesc> table;
  try {
    table = co_await engine_->reflect_table(table_name_);
  } catch (...) {
    error = std::current_exception();
  }
  TableDesc reflected = reflected_table(std::move(table), error, table_name_, logger());
  auto described = std::make_shared<const TableDesc>(std::move(reflected));
  std::lock_guard lock(mutex_);
  if (!table_) table_ = std::move(described);
  co_return table_;
}

Task<TranslatorPtr> SQLFulltextCapability::get_translator() {
  {
    std::lock_guard lock(mutex_);
    if (translator_) co_return translator_;
  }
  TablePtr table = co_await get_table();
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

Task<void> SQLFulltextCapability::create(SqlModel data, caps::CreateArgs args) {
  std::vector<SqlCreateItem> items;
  items.emplace_back(std::move(data));
  return create(std::move(items), std::move(args));
}

Task<void> SQLFulltextCapability::create(std::vector<SqlCreateItem> data, caps::CreateArgs args) {
  if (data.empty()) co_return;
  auto self = shared_from_this();
  std::vector<Chunk> chunks;
  std::vector<SqlModel> models;
  for (auto& item : data) {
    if (auto* chunk = std::get_if<Chunk>(&item)) {
      chunks.push_back(std::move(*chunk));
    } else {
      models.push_back(std::move(std::get<SqlModel>(item)));
    }
  }
  for (const SqlModel& model : models) {
    if (model.table_name && *model.table_name != table_name_) {
      throw DatastoreValueError("SqlModel.table_name=" + internal::py_repr(*model.table_name) +
                                " but this capability operates on table " + internal::py_repr(table_name_) +
                                ". Pass only models that map to this capability's table.");
    }
  }
  if (!chunks.empty()) co_await caps::BaseFulltextCapability::create(std::move(chunks), std::move(args));
  if (!models.empty()) co_await create_models(std::move(models));
}

Task<void> SQLFulltextCapability::create_models(std::vector<SqlModel> models) {
  auto self = shared_from_this();
  const std::size_t count = models.size();
  const net::sql::Dialect dialect = engine_->dialect();
  auto body = [this, models = std::move(models), count, dialect](SessionPtr session) -> Task<void> {
    for (const SqlModel& model : models) {
      net::sql::Insert insert{model.table_name.value_or(table_name_)};
      std::vector<SqlValue> values;
      for (const auto& entry : model.values) {
        insert.columns.emplace_back(entry.key());
        values.push_back(column_value(entry.value(), dialect));
      }
      SqlText statement{net::sql::insert_sql(insert, dialect), std::move(values)};
      co_await session->execute(std::move(statement));
    }
    co_await session->commit();
    logger().info("Created {} SqlModel records in table '{}'.", count, table_name_);
  };
  co_await in_session(session_factory(), logger(), std::string("Failed to create records: "),
                      "Failed to create records. Check the datastore connection and configuration, then retry.",
                      std::move(body));
}

Task<void> SQLFulltextCapability::do_create(std::vector<Chunk> chunks, caps::Kwargs) {
  if (chunks.empty()) co_return;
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
    SqlSession::RowSource rows = [&source, &metadata](std::size_t i) {
      std::vector<SqlValue> row;
      row.reserve(3);
      row.emplace_back(std::string_view(source[i].id));
      row.emplace_back(std::string_view(source[i].content));
      row.emplace_back(std::string_view(metadata[i]));
      return row;
    };
    net::sql::Insert insert{table_name_,
                            {std::string(SQL_COLUMNS::ID), std::string(SQL_COLUMNS::CONTENT),
                             std::string(SQL_COLUMNS::METADATA)}};
    co_await session->execute_many(net::sql::insert_sql(insert, engine_->dialect()), chunks.size(), std::move(rows));
    co_await session->commit();
  };
  co_await in_session(session_factory(), logger(), std::string("Failed to create records: "),
                      "Failed to create records. Check the datastore connection and configuration, then retry.",
                      std::move(body));
  logger().info("Created {} records in table '{}'.", count, table_name_);
}

// ---- retrieve ---------------------------------------------------------------------------------

Task<std::vector<Chunk>> SQLFulltextCapability::do_retrieve(caps::Filters filters, caps::Options options,
                                                             caps::Kwargs) {
  auto self = shared_from_this();
  std::vector<Chunk> chunks;
  auto body = [&](SessionPtr session) -> Task<void> {
    SqlResult rows = co_await execute_select_query(session, process_filters(filters), options);
    chunks = rows_to_chunks(rows);
  };
  std::exception_ptr error;
  try {
    co_await in_session(session_factory(), logger(), std::nullopt,
                        "Failed to retrieve records. Check the datastore connection and configuration, then retry.",
                        std::move(body));
  } catch (const DatastoreRuntimeError& e) {
    // The log line of a failed retrieval ends with a full stop.
    if (e.cause() && e.message().rfind("Failed to retrieve records.", 0) == 0) {
      logger().error("Failed to retrieve records: {}.", error_text(e.cause()));
    }
    error = std::current_exception();
  } catch (...) {
    error = std::current_exception();
  }
  if (error) std::rethrow_exception(error);
  co_return std::move(chunks);
}

Task<std::vector<Chunk>> SQLFulltextCapability::do_retrieve_fuzzy(std::string, std::int64_t, caps::Filters,
                                                                   caps::Options, caps::Kwargs) {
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
  if (core::filters::constrains_nothing(tree)) {
    logger().warn("No filters provided for update operation. Skipping update.");
    co_return;
  }
  auto body = [this, &update_values, &tree](SessionPtr session) -> Task<void> {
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

Task<json::value> SQLFulltextCapability::do_delete(caps::Filters filters, caps::Options options, caps::Kwargs) {
  auto self = shared_from_this();
  // Absent filters, or a tree that constrains nothing, skip whatever the options: a
  // delete reaches rows only through filters that name them (clear() empties the table).
  std::optional<QueryFilter> tree = process_filters(filters);
  if (core::filters::constrains_nothing(tree)) {
    logger().info("No filters provided for delete operation. No records will be deleted.");
    co_return json::value(nullptr);
  }
  auto body = [this, &tree, &options](SessionPtr session) -> Task<void> {
    TranslatorPtr translator = co_await get_translator();
    TablePtr table = co_await get_table();
    if (caps::requires_options_based_delete(options)) {
      // The selection and the delete in one transaction, which holds the write lock
      // from its start on SQLite.
      co_await session->begin(true);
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

}  // namespace tavlo_datastore::data_store::sql
