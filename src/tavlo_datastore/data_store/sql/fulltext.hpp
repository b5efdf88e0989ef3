#pragma once
// SQLFulltextCapability: chunks as rows of one table, found by filters and options
// translated to SQL (there is no text index and no fuzzy search).
//
//   auto cap = SQLFulltextCapability::create(SQLCapabilityArgs{.engine = engine, .table_name = "chunks"});
//   co_await cap->create(chunks);
//   RetrieveArgs args{.filters = eq("metadata.kind", "note"), .options = QueryOptions({.limit = 10})};
//   auto found = co_await cap->retrieve(std::move(args));
//
// Every operation opens its own session on the engine and closes it before it
// returns; writes commit once. The table's description is read from the database on
// first use and kept, with the translator made over it; both are published under a
// lock, so concurrent first uses may each read the table, harmlessly.
//
// A derived capability brings its own translator by passing a TranslatorFactory to the
// protected constructor.
//
// Reached by id (ChunkIdAccess): one SELECT by id; one UPDATE of the metadata by id; a
// conditional UPDATE whose WHERE compares the stored metadata with the metadata read,
// as JSON values (PostgreSQL: jsonb equality; MariaDB: JSON_EQUALS; MySQL: equality
// of JSON values; SQLite: the two texts after json(), exact for the texts this library
// writes), its affected-row count telling whether it wrote; one DELETE per batch of
// ids, with or without a comparison of a top-level metadata text.

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/core/capabilities/chunk_id_access.hpp"
#include "tavlo_datastore/core/capabilities/fulltext_capability.hpp"
#include "tavlo_datastore/data_store/sql/query.hpp"
#include "tavlo_datastore/data_store/sql/schema.hpp"

namespace tavlo_datastore::data_store::sql {

namespace caps = core::capabilities;
using net::sql::SqlEngine;

struct SQLCapabilityArgs {
  std::shared_ptr<SqlEngine> engine{};
  std::string table_name{CHUNK_TABLE_NAME};
  std::shared_ptr<caps::EncryptionCapability> encryption{};
  caps::BatchSize default_batch_size{};
};

// An item of create: a chunk (traced, batched, encrypted) or a model row (stored as is).
using SqlCreateItem = std::variant<Chunk, SqlModel>;

class SQLFulltextCapability : public caps::BaseFulltextCapability,
                              public caps::ExistingIdRefusal,
                              public caps::ChunkIdAccess {
 public:
  // Refuses a default batch size that is given and not above 0 (DatastoreValueError).
  static std::shared_ptr<SQLFulltextCapability> create(SQLCapabilityArgs args);
  SQLFulltextCapability(ConstructionKey key, SQLCapabilityArgs args,
                        TranslatorFactory translator_factory = make_sql_query_translator);

  // Chunks take the contract's road (span, batches, encryption, do_create); model rows
  // are checked first (a row naming another table refuses the whole call with
  // DatastoreValueError, before anything is written) and written after the chunks in
  // one transaction of their own. An empty list does nothing.
  Task<void> create(std::vector<SqlCreateItem> data, caps::CreateArgs args = {});
  Task<void> create(SqlModel data, caps::CreateArgs args = {});
  Task<void> create(std::vector<Chunk> data, caps::CreateArgs args = {});
  Task<void> create(Chunk data, caps::CreateArgs args = {});

  // EQ, NE, GT, LT, GTE, LTE, IN, NIN, EXISTS, TEXT_CONTAINS; LIMIT, OFFSET,
  // ORDER_BY, ORDER, ORDER_DESC.
  const caps::QueryFeatureSupport& query_features() const override;

  // ExistingIdRefusal: a create of an id the table holds breaks its key, and the
  // create's DatastoreRuntimeError keeps that SqlError as its cause.
  bool is_existing_id_refusal(const std::exception_ptr& error) const override;

  // ChunkIdAccess. get_by_id reads the id, content and metadata columns of the row
  // whose id is exactly `id` (decrypted). set_metadata_fields writes the whole
  // metadata (SQL has no portable merge of keys). set_metadata_fields_if_unchanged writes the whole metadata in one UPDATE
  // that matches only while the stored metadata equals `read`; when a value of `read`
  // is encrypted (its stored text differs on each write), the row is read first and
  // the write compares with the stored metadata whose decryption is `read`.
  Task<std::optional<Chunk>> get_by_id(std::string id) override;
  Task<bool> set_metadata_fields(std::string id, boost::json::object metadata,
                                 std::vector<std::string> changed) override;
  Task<bool> set_metadata_fields_if_unchanged(std::string id, boost::json::object read, boost::json::object metadata,
                                              std::vector<std::string> changed) override;
  bool writes_if_unchanged() const noexcept override { return true; }
  Task<void> delete_by_ids(std::vector<std::string> ids) override;
  // One DELETE per batch whose WHERE compares each id and the text under the key
  // (PostgreSQL; MariaDB/MySQL for a key of letters, digits and "_"); on SQLite one
  // transaction that holds the write lock from its start, reads the rows and deletes
  // those that match. A value the capability encrypts, or another key on MariaDB/MySQL,
  // is compared here after a read (the default).
  Task<std::int64_t> delete_by_ids_if_metadata(std::vector<std::pair<std::string, std::string>> expected,
                                               std::string metadata_key) override;
  // Refuses an id the id column cannot hold and be reached by exactly: on PostgreSQL one
  // holding NUL (its text refuses it); on MariaDB/MySQL one ending with a blank (the
  // column's collation pads, so "k " and "k" are one key) or longer than the column
  // (VARCHAR(255) for the table this store makes; the reflected length once the table
  // has been read); anywhere, one longer than a length the reflected column declares.
  std::optional<std::string> id_refusal(const std::string& id) const override;

  const std::shared_ptr<SqlEngine>& engine() const noexcept { return engine_; }
  const std::string& table_name() const noexcept { return table_name_; }
  // A new session on the engine.
  std::shared_ptr<SqlSession> session_factory() const;

  // The table's description, read on first use and kept. DatastoreRuntimeError
  // "Table '<name>' not found in database. ..." when the database has no such table,
  // "Failed to reflect table '<name>'. ..." (after an error log) when it cannot be read.
  Task<TablePtr> get_table();
  // The translator over that table, made on first use and kept.
  Task<TranslatorPtr> get_translator();

  // A clause becomes its one-clause tree; a tree or none stays.
  static std::optional<QueryFilter> process_filters(const caps::Filters& filters);

 protected:
  Task<void> do_create(std::vector<Chunk> chunks, caps::Kwargs kwargs) override;
  Task<std::vector<Chunk>> do_retrieve(caps::Filters filters, caps::Options options, caps::Kwargs kwargs) override;
  Task<std::vector<Chunk>> do_retrieve_fuzzy(std::string query, std::int64_t max_distance, caps::Filters filters,
                                             caps::Options options, caps::Kwargs kwargs) override;
  Task<void> do_update(boost::json::object update_values, caps::Filters filters, caps::BatchSize batch_size,
                       caps::Kwargs kwargs) override;
  Task<boost::json::value> do_delete(caps::Filters filters, caps::Options options, caps::Kwargs kwargs) override;
  Task<void> do_clear(caps::Kwargs kwargs) override;

  // SELECT of every column with the filter, then ORDER BY, LIMIT and OFFSET.
  Task<SqlResult> execute_select_query(SessionPtr session, std::optional<QueryFilter> filters, caps::Options options);

  // The logger named after the capability's class.
  tavlo_core::Logger& logger() const;

 private:
  Task<void> create_models(std::vector<SqlModel> models);
  // The condition "the row's id is exactly one of these" (an IN list; on MySQL also
  // compared as bytes, which no padding collation makes equal to another).
  SqlExpr id_condition(const TableDesc& table, const std::vector<std::string>& ids) const;
  // MySQL family: reads once which server it is (MariaDB, and whether it has
  // JSON_EQUALS); nothing on the other dialects.
  Task<void> learn_server();
  // The condition "the stored metadata equals the JSON text `text`" in the table's
  // dialect (learn_server first on MySQL).
  SqlExpr metadata_equals(const TableDesc& table, std::string text) const;
  // The condition "the metadata holds the string `text` under the top-level `key`"
  // (PostgreSQL, MySQL family).
  SqlExpr metadata_text_equals(const TableDesc& table, const std::string& key, std::string text) const;
  // The metadata column of the row `id` as stored (encrypted values as they are), or
  // none when the row is gone.
  Task<std::optional<SqlValue>> stored_metadata(std::string id);
  // One UPDATE of the metadata column of the row `id` to `text`, only while the stored
  // metadata equals `expected` when that is given, committed; answers whether it
  // matched the row.
  Task<bool> update_metadata(std::string id, std::string text, std::optional<std::string> expected);

  std::shared_ptr<SqlEngine> engine_;
  std::string table_name_;
  TranslatorFactory translator_factory_;
  mutable std::mutex mutex_;  // guards table_, translator_ and logger_
  TablePtr table_;
  TranslatorPtr translator_;
  mutable std::shared_ptr<tavlo_core::Logger> logger_;
  // MySQL family: whether the server is MariaDB (JSON_EQUALS) and has JSON_EQUALS
  // (10.7 on); read once.
  std::optional<std::pair<bool, bool>> mariadb_;
};

}  // namespace tavlo_datastore::data_store::sql
