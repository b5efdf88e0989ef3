#pragma once
// PostgreSQLVectorCapability: one embedding per chunk in a pgvector column of the
// store's chunk table, found by exact cosine distance ("<=>").
//
//   auto cap = store->vector();
//   co_await cap->create_from_vector({{chunk, {0.1, 0.2, ...}}});
//   auto near = co_await cap->retrieve_by_vector(query, {.filters = eq("metadata.kind", "note")});
//
// The extension ("CREATE EXTENSION IF NOT EXISTS vector") and the column
// ("ALTER TABLE "t" ADD COLUMN "c" vector(N)", the names checked and quoted) are made
// by ensure_index the first time an operation needs them, each statement on its own
// connection and transaction; concurrent first uses of one capability run them once
// (an asynchronous lock, with a readiness flag tested before and after taking it), and
// a column another party added first counts as made. No index is built: searches are
// exact.
//
// A search returns at most `limit` chunks (10 when no limit or 0 is given) nearest
// first, from `offset`; ordering options are accepted and not used. Chunks stored
// without an embedding take part, after every chunk with one, without a score. The
// score is (2 - d) / 2 for the cosine distance d; a zero vector (stored or queried)
// has no direction, pgvector gives it no distance (NaN), and its chunks come after
// every other chunk with an embedding, with the score 0.
//
// Updates and deletes whose filters constrain nothing (none, and_(), or_(and_()))
// change nothing, with the absent-filter log line.

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tavlo_core/async.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/core/capabilities/chunk_id_access.hpp"
#include "tavlo_datastore/core/capabilities/vector_capability.hpp"
#include "tavlo_datastore/data_store/sql/query.hpp"

namespace tavlo_datastore::data_store::postgresql {

namespace caps = core::capabilities;
using net::sql::SqlEngine;
using tavlo_core::Task;

// PostgreSQL's SQLSTATE for a column that already exists.
inline constexpr std::string_view PG_DUPLICATE_COLUMN_CODE = "42701";
// The result count of a search whose options give no limit (or 0).
inline constexpr std::int64_t DEFAULT_VECTOR_TOP_K = 10;

struct PostgreSQLVectorCapabilityArgs {
  std::shared_ptr<SqlEngine> engine{};
  std::string table_name{};
  std::string embedding_column{};
  std::int64_t embedding_dimension = 0;
  std::shared_ptr<caps::EncryptionCapability> encryption{};
  caps::BatchSize default_batch_size{};
};

class PostgreSQLVectorCapability : public caps::BaseVectorCapability, public caps::ExistingIdRefusal {
 public:
  // Refuses a null engine or invoker and a default batch size that is given and not
  // above 0 (DatastoreValueError). Touches no database: names and dimension are checked
  // when the column has to be added.
  static std::shared_ptr<PostgreSQLVectorCapability> create(std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker,
                                                            PostgreSQLVectorCapabilityArgs args);
  using caps::BaseVectorCapability::create;

  PostgreSQLVectorCapability(ConstructionKey key, std::shared_ptr<tavlo_inference::BaseEMInvoker> em_invoker,
                             PostgreSQLVectorCapabilityArgs args);

  // EQ, NE, GT, LT, GTE, LTE, IN, NIN, EXISTS, TEXT_CONTAINS; LIMIT, OFFSET, ORDER_BY,
  // ORDER, ORDER_DESC.
  const caps::QueryFeatureSupport& query_features() const override;

  // ExistingIdRefusal: a create of an id the table holds breaks its key, and the
  // create's DatastoreRuntimeError keeps that SqlError as its cause.
  bool is_existing_id_refusal(const std::exception_ptr& error) const override;

  // Makes sure the extension and the embedding column exist (see above). Once they do,
  // a call is one flag test. Errors: DatastoreRuntimeError "Failed to create pgvector
  // extension. ...", "Failed to add embedding column. ...", the table errors of
  // get_table; DatastoreValueError for names outside VALID_SQL_IDENTIFIER or a
  // dimension below 1 (only when the column is missing).
  Task<void> ensure_index(caps::Kwargs kwargs = {}) override;
  bool index_ensured() const noexcept { return index_ensured_.load(std::memory_order_acquire); }

  const std::shared_ptr<SqlEngine>& engine() const noexcept { return engine_; }
  const std::string& table_name() const noexcept { return table_name_; }
  const std::string& embedding_column() const noexcept { return embedding_column_; }
  std::int64_t embedding_dimension() const noexcept { return embedding_dimension_; }
  std::shared_ptr<net::sql::SqlSession> session_factory() const;

  // The table as the database describes it, read on first use and kept (read again
  // after the embedding column was added). DatastoreRuntimeError "Table '<name>' not
  // found in database. ..." or "Failed to reflect table '<name>'. ..." (logged).
  Task<sql::TablePtr> get_table();
  // The translator over that table.
  Task<sql::TranslatorPtr> get_translator();

 protected:
  Task<void> do_create_from_vector(std::vector<caps::ChunkVector> chunk_vectors, caps::Kwargs kwargs) override;
  Task<std::vector<caps::Chunk>> do_retrieve_by_vector(tavlo_inference::Vector vector, caps::Filters filters,
                                                       caps::Options options, caps::Kwargs kwargs) override;
  Task<void> do_update(boost::json::object update_values, caps::Filters filters, caps::BatchSize batch_size,
                       caps::Kwargs kwargs) override;
  Task<boost::json::value> do_delete(caps::Filters filters, caps::Options options, caps::Kwargs kwargs) override;
  Task<void> do_clear(caps::Kwargs kwargs) override;

  Task<void> ensure_vector_extension();
  Task<void> ensure_embedding_column();
  // One INSERT for all pairs (one pipeline), one commit; "Created <n> records in table
  // '<name>'." afterwards. A refusal of a known id is logged at debug level only when
  // `refusal_expected` (ExistingIdRefusal::EXPECTED_KWARG).
  Task<void> insert_chunk_vectors(std::vector<caps::ChunkVector> chunk_vectors, bool refusal_expected);
  // SELECT of `select_cols` (every column when empty) with the filters' condition and
  // the options' ordering and paging, in the caller's session.
  Task<sql::SqlResult> execute_select_query(sql::SessionPtr session, std::optional<sql::QueryFilter> filters,
                                            caps::Options options, std::vector<std::string> select_cols = {});

  tavlo_core::Logger& logger() const { return *logger_; }

 private:
  void forget_table();

  std::shared_ptr<SqlEngine> engine_;
  std::string table_name_;
  std::string embedding_column_;
  std::int64_t embedding_dimension_;
  std::shared_ptr<tavlo_core::Logger> logger_;
  mutable std::mutex mutex_;  // guards table_ and translator_
  sql::TablePtr table_;
  sql::TranslatorPtr translator_;
  tavlo_core::AsyncMutex index_lock_;
  std::atomic<bool> index_ensured_{false};
};

}  // namespace tavlo_datastore::data_store::postgresql
