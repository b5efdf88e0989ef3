/*
 * Manages one chunk table through an SQL engine that is either shared from the caller or built
 * here from a URL, with an async driver filled in and pool settings applied except for SQLite.
 * initialize() creates the table, plus the metadata index where the dialect has one, and retries
 * once when a concurrent session created it first. get_size() and query() use the session set with
 * set_session() if there is one, otherwise they open a session and close it afterwards, even on
 * failure. The fulltext capability shares the engine and table name. Static helpers reflect a
 * table through a driver-less URL on a separate thread and render filters as inline SQL text.
 */
#include "tavlo_datastore/data_store/sql/data_store.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <string>
#include <thread>
#include <utility>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/data_store/sql/session_internal.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::data_store::sql {

namespace json = boost::json;
using net::sql::EngineOptions;
using net::sql::SqlError;

namespace {

// Saturates instead of wrapping: 5000000000 becomes 2147483647, and anything below INT_MIN becomes
// INT_MIN.
int clamp_to_int(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

// A string is returned as given; a SqlUrl is rendered, so both forms can be prefix-tested the same
// way.
std::string url_text(const UrlInput& url) {
  if (const auto* text = std::get_if<std::string>(&url)) return *text;
  return std::get<SqlUrl>(url).render();
}

}  // namespace

// ---- construction ------------------------------------------------------------------------

std::shared_ptr<SQLDataStore> SQLDataStore::create(Args args) { return make<SQLDataStore>(std::move(args)); }

// Delegates with the default translator factory and the logger name "SQLDataStore"; the second
// constructor lets other translators and logger names be used.
SQLDataStore::SQLDataStore(ConstructionKey key, Args args)
    : SQLDataStore(key, std::move(args), make_sql_query_translator, "SQLDataStore") {}

SQLDataStore::SQLDataStore(ConstructionKey key, Args args, TranslatorFactory translator_factory,
                           std::string logger_name)
    : BaseDataStore(key), translator_factory_(std::move(translator_factory)) {
  // A supplied engine is shared, not owned, so close() leaves it alone; a null pointer is refused
  // before anything is stored.
  if (auto* engine = std::get_if<std::shared_ptr<SqlEngine>>(&args.engine_or_url)) {
    if (!*engine) throw DatastoreValueError("engine_or_url is required. Provide the missing value and retry.");
    engine_ = *engine;
    owns_engine_ = false;
  } else {
    // Every POOL_KWARGS name present in engine_kwargs is collected quoted, so names a and b are
    // reported as "{'a', 'b'}" and construction fails.
    std::vector<std::string> pool_options;
    for (const std::string& name : POOL_KWARGS) {
      if (args.engine_kwargs.contains(name)) pool_options.push_back("'" + name + "'");
    }
    if (!pool_options.empty()) {
      std::string names;
      for (std::size_t i = 0; i < pool_options.size(); ++i) names += (i ? ", " : "") + pool_options[i];
      throw DatastoreValueError(
          "engine_kwargs contains pool-related parameters that conflict with pool_size/max_overflow: {" + names +
          "}. Use pool_size and max_overflow parameters directly, or pass all pool settings via engine_kwargs.");
    }
    UrlInput url = std::holds_alternative<std::string>(args.engine_or_url)
                       ? UrlInput(std::get<std::string>(args.engine_or_url))
                       : UrlInput(std::get<SqlUrl>(args.engine_or_url));
    url = normalize_async_url(std::move(url));
    EngineOptions options;
    // rfind at position 0 is a prefix test: only non-SQLite URLs get pool_size and max_overflow,
    // so SQLite engines keep the engine's own defaults.
    if (url_text(url).rfind("sqlite", 0) != 0) {
      options.pool_size = clamp_to_int(args.pool_size);
      options.max_overflow = clamp_to_int(args.max_overflow);
    }
    options.kwargs = std::move(args.engine_kwargs);
    if (const auto* text = std::get_if<std::string>(&url)) {
      engine_ = SqlEngine::create(*text, std::move(options));
    } else {
      engine_ = SqlEngine::create(std::get<SqlUrl>(url), std::move(options));
    }
    // Owning the engine makes close() dispose it.
    owns_engine_ = true;
  }
  table_name_ = std::move(args.table_name);
  logger_ = tavlo_core::LoggerManager().get_logger(logger_name);
}

// A URL that already names a driver is returned untouched. Otherwise the first ASYNC_DRIVER_MAP
// entry whose dialect matches supplies the driver, and the result keeps the input's form (SqlUrl
// or rendered string). An unmapped dialect is returned unchanged.
UrlInput SQLDataStore::normalize_async_url(UrlInput url) {
  SqlUrl parsed = std::holds_alternative<SqlUrl>(url) ? std::get<SqlUrl>(url) : SqlUrl::parse(std::get<std::string>(url));
  if (parsed.driver) return url;
  for (const auto& [dialect, driver] : ASYNC_DRIVER_MAP) {
    if (parsed.dialect == dialect) {
      parsed.driver = driver;
      if (std::holds_alternative<SqlUrl>(url)) return parsed;
      return parsed.render();
    }
  }
  return url;
}

// ---- lifecycle -------------------------------------------------------------------------------

Task<void> SQLDataStore::initialize() { co_await ensure_table_exists(); }

Task<void> SQLDataStore::ensure_table_exists() {
  auto self = shared_from_this();
  // Sessions (of other stores or processes) that find the table missing at the same time
  // all go on to create it; on PostgreSQL all but the first then fail on the catalogue's
  // unique names (23505), or find the table or its row type made meanwhile (42P07,
  // 42710). Run again, IF NOT EXISTS sees the table. On SQLite and MariaDB/MySQL the
  // second waits (SQLite: its write transaction, and its connection's switch to WAL,
  // within the busy time-out) and then sees the table: nothing to run again.
  //
  // On PostgreSQL the metadata index is made with the table, and only then: building
  // it on a table that exists (the caller's, or one with a json column) could take
  // long, lock out writes, or fail.
  const net::sql::Dialect dialect = engine_->dialect();
  const std::optional<std::string> index = chunk_table_index_ddl(table_name_, dialect);
  // At most two passes: a created-meanwhile SQLSTATE on the first pass loops once more, and any
  // other error, or any error on the second pass, propagates.
  for (int attempt = 0;; ++attempt) {
    try {
      // Only when there is an index statement is an existing table detected and left as is, so the
      // index is never built on a table that already exists.
      if (index && (co_await engine_->reflect_table(table_name_))) co_return;
      std::vector<std::string> statements{chunk_table_ddl(table_name_, dialect)};
      if (index) statements.push_back(*index);
      // Table and index run in one transaction, so they appear together or not at all.
      co_await engine_->run_in_transaction(std::move(statements));
      co_return;
    } catch (const SqlError& e) {
      const bool created_meanwhile = e.sqlstate() == "23505" || e.sqlstate() == "42P07" || e.sqlstate() == "42710";
      if (!created_meanwhile || attempt > 0) throw;
    }
  }
}

// Only an engine this store created is disposed; a shared engine stays open for its owner.
Task<void> SQLDataStore::close() {
  auto self = shared_from_this();
  if (owns_engine_) co_await engine_->dispose();
}

std::vector<CapabilityType> SQLDataStore::supported_capabilities() const { return {CapabilityType::FULLTEXT}; }

// The mutex guards only the pointer; a null session means each operation opens and closes its own.
std::shared_ptr<SqlSession> SQLDataStore::session() const {
  std::lock_guard lock(session_mutex_);
  return session_;
}

// Passing null reverts later calls to per-call sessions.
void SQLDataStore::set_session(std::shared_ptr<SqlSession> session) {
  std::lock_guard lock(session_mutex_);
  session_ = std::move(session);
}

// ---- capabilities ----------------------------------------------------------------------------

std::shared_ptr<SQLFulltextCapability> SQLDataStore::fulltext() const {
  // The cast relies on the registered capability being the SQLFulltextCapability made by
  // initialize_fulltext_capabilities().
  return std::static_pointer_cast<SQLFulltextCapability>(BaseDataStore::fulltext());
}

SQLDataStore& SQLDataStore::with_fulltext(Kwargs kwargs) {
  BaseDataStore::with_fulltext(std::move(kwargs));
  return *this;
}

SQLDataStore& SQLDataStore::with_encryption(EncryptorPtr encryptor, std::vector<std::string> fields) {
  BaseDataStore::with_encryption(std::move(encryptor), std::move(fields));
  return *this;
}

// The capability shares this store's engine and table. default_batch_size is parsed from kwargs,
// with "SQLDataStore.with_fulltext" as the label for option errors.
std::shared_ptr<caps::BaseFulltextCapability> SQLDataStore::initialize_fulltext_capabilities(Kwargs kwargs) {
  SQLCapabilityArgs args{.engine = engine_,
                         .table_name = table_name_,
                         .encryption = initialize_encryption_capability(),
                         .default_batch_size =
                             SQLRegistrationOptions::from_kwargs("SQLDataStore.with_fulltext", std::move(kwargs))
                                 .default_batch_size};
  return SQLFulltextCapability::create(std::move(args));
}

// ---- count and raw queries ---------------------------------------------------------------------

namespace {

// Runs `statement` on `session` (closing it afterwards when `own`), giving the first
// value of the first row.
Task<SqlValue> run_scalar(std::shared_ptr<SqlSession> session, bool own, SqlExpr statement) {
  // The error is captured instead of propagated, so an owned session is still closed before it is
  // rethrown. An empty result or an empty first row leaves the default SqlValue.
  std::exception_ptr error;
  SqlValue value;
  try {
    SqlResult result = co_await session->read(net::sql::render(statement, session->dialect()));
    if (!result.rows.empty() && !result.rows.front().empty()) value = result.rows.front().front();
  } catch (...) {
    error = std::current_exception();
  }
  if (own) {
    // After cancellation the state is reset so the close can still be awaited; close_session
    // returns the error that is finally rethrown.
    if (tavlo_core::is_cancellation(error)) co_await boost::asio::this_coro::reset_cancellation_state();
    error = co_await close_session(session, std::move(error));
  }
  if (error) std::rethrow_exception(error);
  co_return std::move(value);
}

}  // namespace

// Counts matching rows with a COUNT select; a translator is made only when filters are present. An
// int64, uint64 or double result is converted (42.0 gives 42); any other value type leaves 0.
Task<std::int64_t> SQLDataStore::get_size(std::optional<core::filters::FilterInput> filters) {
  auto self = shared_from_this();
  std::exception_ptr error;
  std::int64_t count = 0;
  try {
    std::optional<QueryFilter> tree = caps::DataStoreCapability::normalize_filters(filters);
    std::shared_ptr<SQLFulltextCapability> capability = fulltext();
    TablePtr table = co_await capability->get_table();
    Select select{table->name};
    select.count = true;
    if (tree) {
      std::shared_ptr<SQLQueryTranslator> translator = translator_factory_(table);
      select = translator->apply_filters(std::move(select), tree);
    }
    SqlExpr statement = net::sql::to_expr(select, table->dialect);
    std::shared_ptr<SqlSession> set = session();
    // A set session is borrowed and left open; otherwise the capability's session factory supplies
    // one that run_scalar closes.
    const bool own = !set;
    std::shared_ptr<SqlSession> session = own ? capability->session_factory() : std::move(set);
    SqlValue value = co_await run_scalar(std::move(session), own, std::move(statement));
    if (value.is_int64()) {
      count = value.get_int64();
    } else if (value.is_uint64()) {
      count = static_cast<std::int64_t>(value.get_uint64());
    } else if (value.is_double()) {
      count = static_cast<std::int64_t>(value.get_double());
    }
  } catch (...) {
    error = std::current_exception();
  }
  // Cancellation is rethrown untouched. SQL-layer errors are logged and wrapped in
  // DatastoreRuntimeError with the original as cause; others go to handle_get_size_error with the
  // table as context.
  if (error) {
    tavlo_core::rethrow_if_cancelled(error);
    if (is_sql_layer_error(error)) {
      logger_->error("Failed to get size: {}", tavlo_core::exception_message(error));
      throw DatastoreRuntimeError(tavlo_core::ErrorInit{
          .message = "Failed to get size. Check the datastore connection and configuration, then retry.",
          .cause = error});
    }
    handle_get_size_error(error, "table '" + table_name_ + "'");
  }
  co_return count;
}

// With a set session the query runs on it directly and the session stays open; otherwise a fresh
// engine session is closed afterwards, on success or failure.
Task<RowTable> SQLDataStore::query(std::string query, std::optional<json::object> params,
                                   std::optional<std::int64_t> max_rows) {
  auto self = shared_from_this();
  std::shared_ptr<SqlSession> set = session();
  if (set) co_return co_await execute_raw_query(std::move(set), std::move(query), std::move(params), max_rows);
  std::shared_ptr<SqlSession> own = engine_->session();
  std::exception_ptr error;
  RowTable table;
  try {
    table = co_await execute_raw_query(own, std::move(query), std::move(params), max_rows);
  } catch (...) {
    error = std::current_exception();
  }
  if (tavlo_core::is_cancellation(error)) co_await boost::asio::this_coro::reset_cancellation_state();
  error = co_await close_session(own, std::move(error));
  if (error) std::rethrow_exception(error);
  co_return std::move(table);
}

// ---- filter translation to text -----------------------------------------------------------------

std::string SQLDataStore::convert_to_sync_url(const EngineOrUrl& engine_or_url) {
  std::string text;
  if (const auto* engine = std::get_if<std::shared_ptr<SqlEngine>>(&engine_or_url)) {
    text = (*engine)->url().render();
  } else if (const auto* url = std::get_if<SqlUrl>(&engine_or_url)) {
    text = url_text(normalize_async_url(UrlInput(*url)));
  } else {
    text = url_text(normalize_async_url(UrlInput(std::get<std::string>(engine_or_url))));
  }
  for (const auto& [dialect, driver] : ASYNC_DRIVER_MAP) {
    const std::string marker = "+" + driver;
    std::size_t pos;
    while ((pos = text.find(marker)) != std::string::npos) text.erase(pos, marker.size());
  }
  return text;
}

// Builds a temporary engine from the driver-less URL. Reflection and disposal run on another
// thread through syncify, and a reflection error takes precedence over a dispose error.
TableDesc SQLDataStore::reflect_table_from_engine(const EngineOrUrl& engine_or_url, const std::string& table_name) {
  // Errors of making the URL or the engine pass unchanged.
  std::shared_ptr<SqlEngine> engine = SqlEngine::create(convert_to_sync_url(engine_or_url));
  std::optional<TableDesc> table;
  std::exception_ptr error;
  // A thread of its own: the calling thread may be running an event loop.
  std::thread reader([&] {
    try {
      table = tavlo_core::syncify(engine->reflect_table(table_name));
    } catch (...) {
      error = std::current_exception();
    }
    try {
      tavlo_core::syncify(engine->dispose());
    } catch (...) {
      if (!error) error = std::current_exception();
    }
  });
  // The lambda captures table and error by reference, so they are read only after join().
  reader.join();
  auto logger = tavlo_core::LoggerManager().get_logger("SQLDataStore");
  return reflected_table(std::move(table), error, table_name, *logger);
}

// Filters are normalized before the engine check, so malformed filters fail first. The table is
// then reflected and translated, giving nullopt when there is no condition, such as absent
// filters, and otherwise the condition rendered with its values inlined in the table's dialect.
std::optional<std::string> SQLDataStore::translate_query_filter(std::optional<core::filters::FilterInput> query_filter,
                                                                std::string table_name,
                                                                std::optional<EngineOrUrl> engine_or_url,
                                                                TranslatorFactory translator_factory) {
  std::optional<QueryFilter> tree = caps::DataStoreCapability::normalize_filters(query_filter);
  if (!engine_or_url) {
    throw DatastoreValueError("engine_or_url is required for table reflection. Provide the missing value and retry.");
  }
  auto table = std::make_shared<const TableDesc>(reflect_table_from_engine(*engine_or_url, table_name));
  std::shared_ptr<SQLQueryTranslator> translator = translator_factory(table);
  std::optional<SqlExpr> condition = translator->translate(tree);
  if (!condition) return std::nullopt;
  return net::sql::render_inline(*condition, table->dialect);
}

}  // namespace tavlo_datastore::data_store::sql
