#pragma once
// SQLDataStore: chunks as rows of one table of a relational database (PostgreSQL,
// MariaDB/MySQL or SQLite) reached through the library's asynchronous SQL layer.
//
//   auto store = SQLDataStore::create(SQLDataStore::Args{.engine_or_url = "sqlite:///chunks.db"});
//   co_await store->initialize();          // creates the table when it is missing
//   store->with_fulltext();
//   co_await store->fulltext()->create(chunks);
//   auto n = co_await store->get_size();
//   auto rows = co_await store->query("SELECT count(*) AS n FROM chunks WHERE id > :low", params);
//
// URLs are "dialect[+driver]://user:password@host:port/database?options". Python's
// asynchronous driver names (asyncpg, aiomysql, aiosqlite) and the other known driver
// names of a dialect select the library's client for it; "mariadb" is a MySQL dialect;
// any other dialect or driver fails when the engine is made. "sqlite:///:memory:" is
// one shared connection; SQLite files get WAL journaling and a busy time-out. The
// password never appears in a log line or message.
//
// One store works on one table (`table_name`); stores over several tables may share
// one engine (and its pool), and a store disposes only of an engine it made. The
// store supports the fulltext capability only.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_datastore/data_store/base.hpp"
#include "tavlo_datastore/data_store/sql/fulltext.hpp"
#include "tavlo_datastore/data_store/sql/options.hpp"
#include "tavlo_datastore/data_store/sql/query.hpp"

namespace tavlo_datastore::data_store::sql {

// A URL as text or parsed.
using UrlInput = std::variant<std::string, SqlUrl>;

// The asynchronous driver that URL normalisation names for each dialect.
inline const std::vector<std::pair<std::string, std::string>> ASYNC_DRIVER_MAP{
    {"postgresql", "asyncpg"}, {"mysql", "aiomysql"}, {"sqlite", "aiosqlite"}};
// Engine options that cannot be passed in engine_kwargs beside pool_size/max_overflow.
inline const std::vector<std::string> POOL_KWARGS{"pool_size", "max_overflow", "pool_recycle", "pool_pre_ping",
                                                  "pool_reset_on_return"};

class SQLDataStore : public BaseDataStore {
 public:
  using Args = SQLDataStoreArgs;

  // Sends nothing to the database. Raises DatastoreValueError for pool options in
  // engine_kwargs (with a URL); URL and engine errors (SqlError, TypeError) unchanged.
  static std::shared_ptr<SQLDataStore> create(Args args);
  SQLDataStore(ConstructionKey key, Args args);

  // Creates the store's table (CREATE TABLE IF NOT EXISTS: "id", "content",
  // "metadata"); an existing table is left as it is. Errors unchanged.
  Task<void> initialize();
  // Disposes of the engine when the store made it.
  Task<void> close();

  std::vector<CapabilityType> supported_capabilities() const override;
  // The rows of the table, or those the filter matches. The fulltext capability must
  // be registered. Every failure: DatastoreRuntimeError "Failed to get size. ..." with
  // the failure as its cause.
  Task<std::int64_t> get_size(std::optional<core::filters::FilterInput> filters = std::nullopt) override;
  // A read-only raw query (see execute_raw_query), on the set session or on a session
  // of its own that is closed afterwards; never committed.
  Task<RowTable> query(std::string query, std::optional<boost::json::object> params = std::nullopt,
                       std::optional<std::int64_t> max_rows = DEFAULT_RAW_QUERY_MAX_ROWS);

  // The session get_size and query use instead of their own (none: each call opens
  // one). The store never commits, rolls back or closes it; its calls run one at a time.
  std::shared_ptr<SqlSession> session() const;
  void set_session(std::shared_ptr<SqlSession> session);

  const std::shared_ptr<SqlEngine>& engine() const noexcept { return engine_; }
  const std::string& table_name() const noexcept { return table_name_; }
  bool owns_engine() const noexcept { return owns_engine_; }

  // The registered fulltext capability (NotRegisteredException before with_fulltext).
  std::shared_ptr<SQLFulltextCapability> fulltext() const;
  // Registers the fulltext capability over the store's engine and table. The one
  // named option: "default_batch_size".
  SQLDataStore& with_fulltext(Kwargs kwargs = {}) override;
  SQLDataStore& with_encryption(EncryptorPtr encryptor, std::vector<std::string> fields) override;

  // The condition a filter stands for on `table_name`, as SQL text of the database's
  // dialect with values written inline and columns qualified by the table name; none
  // when the filter gives no condition. Reads the table's definition over a short-lived
  // engine of its own (blocking the calling thread). DatastoreValueError without
  // `engine_or_url`; DatastoreRuntimeError when the table is missing or cannot be read.
  static std::optional<std::string> translate_query_filter(
      std::optional<core::filters::FilterInput> query_filter = std::nullopt,
      std::string table_name = std::string(CHUNK_TABLE_NAME), std::optional<EngineOrUrl> engine_or_url = std::nullopt,
      TranslatorFactory translator_factory = make_sql_query_translator);

  // The URL with the dialect's asynchronous driver named (ASYNC_DRIVER_MAP) when it
  // names none; returned unchanged otherwise, or when it cannot be parsed.
  static UrlInput normalize_async_url(UrlInput url);
  // The URL text without the asynchronous driver names of ASYNC_DRIVER_MAP.
  static std::string convert_to_sync_url(const EngineOrUrl& engine_or_url);
  // The table's description (with its dialect), read over a new engine.
  static TableDesc reflect_table_from_engine(const EngineOrUrl& engine_or_url, const std::string& table_name);

 protected:
  // For derived stores: their translator and the name their logger takes.
  SQLDataStore(ConstructionKey key, Args args, TranslatorFactory translator_factory, std::string logger_name);

  std::shared_ptr<core::capabilities::BaseFulltextCapability> initialize_fulltext_capabilities(
      Kwargs kwargs) override;
  std::string size_error_source() const override { return engine_->text(); }
  Task<void> ensure_table_exists();
  TranslatorFactory translator_factory_;

 private:
  bool owns_engine_ = false;
  std::shared_ptr<SqlEngine> engine_;
  std::string table_name_;
  mutable std::mutex session_mutex_;
  std::shared_ptr<SqlSession> session_;
};

}  // namespace tavlo_datastore::data_store::sql
