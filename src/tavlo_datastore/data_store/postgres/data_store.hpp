#pragma once
// PostgreSQLDataStore: the SQL data store for PostgreSQL with the pgvector extension.
// One table holds the chunks (the SQL store's chunk table, to which the vector
// capability adds one embedding column); filters reach into the metadata through
// JSONB (PostgreSQLQueryTranslator).
//
//   auto store = PostgreSQLDataStore::create({.engine_or_url = "postgresql://u:pw@host/db",
//                                             .embedding_dimension = 384});
//   co_await store->initialize();                 // the chunk table, when missing
//   store->with_fulltext().with_vector(invoker);
//   co_await store->vector()->create(chunks);     // the extension and column on first use
//   auto near = co_await store->vector()->retrieve("query text");
//
// Engines, sessions, counts, raw read-only queries and closing are the SQL store's.
// Only PostgreSQL URLs and engines are accepted. The store is made through its own
// create (it is not one of the factory's types).

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavlo_datastore/data_store/postgres/fulltext.hpp"
#include "tavlo_datastore/data_store/postgres/options.hpp"
#include "tavlo_datastore/data_store/postgres/query_translator.hpp"
#include "tavlo_datastore/data_store/postgres/vector.hpp"
#include "tavlo_datastore/data_store/sql/data_store.hpp"

namespace tavlo_datastore::data_store::postgresql {

class PostgreSQLDataStore : public sql::SQLDataStore {
 public:
  using Args = PostgreSQLDataStoreArgs;

  // Sends nothing to the database. Raises DatastoreValueError for a URL or engine of
  // another database, and the SQL store's errors (pool options in engine_kwargs, URL
  // and engine errors).
  static std::shared_ptr<PostgreSQLDataStore> create(Args args);
  PostgreSQLDataStore(ConstructionKey key, Args args);

  // FULLTEXT, then VECTOR.
  std::vector<CapabilityType> supported_capabilities() const override;

  const std::string& embedding_column() const noexcept { return embedding_column_; }
  std::int64_t embedding_dimension() const noexcept { return embedding_dimension_; }

  // The registered capabilities (NotRegisteredException before registration).
  std::shared_ptr<PostgreSQLFulltextCapability> fulltext() const;
  std::shared_ptr<PostgreSQLVectorCapability> vector() const;

  PostgreSQLDataStore& with_fulltext(Kwargs kwargs = {}) override;
  // Registers the vector capability over the store's engine, table and embedding
  // column. The one named option: "default_batch_size"; a name the store supplies
  // itself ("embedding_dimension", ...) is refused as a duplicate argument
  // (TypeError), as is an unknown one. Touches no database.
  PostgreSQLDataStore& with_vector(EMInvokerPtr em_invoker, Kwargs kwargs = {}) override;
  PostgreSQLDataStore& with_encryption(EncryptorPtr encryptor, std::vector<std::string> fields) override;

  // The condition a filter stands for on `table_name`, through PostgreSQLQueryTranslator
  // (see SQLDataStore::translate_query_filter); only PostgreSQL URLs and engines.
  static std::optional<std::string> translate_query_filter(
      std::optional<core::filters::FilterInput> query_filter = std::nullopt,
      std::string table_name = std::string(sql::CHUNK_TABLE_NAME),
      std::optional<sql::EngineOrUrl> engine_or_url = std::nullopt);

 protected:
  std::shared_ptr<core::capabilities::BaseFulltextCapability> initialize_fulltext_capabilities(
      Kwargs kwargs) override;
  std::shared_ptr<core::capabilities::BaseVectorCapability> initialize_vector_capabilities(EMInvokerPtr em_invoker,
                                                                                           Kwargs kwargs) override;

 private:
  std::string embedding_column_;
  std::int64_t embedding_dimension_;
};

}  // namespace tavlo_datastore::data_store::postgresql
