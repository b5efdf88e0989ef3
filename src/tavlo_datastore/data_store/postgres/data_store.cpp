/*
 * Builds the PostgreSQL data store on top of the SQL store. A static registration records the
 * pgvector component. Construction checks the optional package before the SQL store is built and
 * checks the engine's dialect after. The two capability initializers hand the store's engine,
 * table name and encryption to the PostgreSQL fulltext and vector capabilities. The with_* methods
 * forward to their base versions and return the store itself, so chained calls keep the PostgreSQL
 * type, and fulltext() and vector() downcast whatever the base registered. The static
 * translate_query_filter checks the dialect of a given engine or URL, then delegates with the
 * PostgreSQL translator.
 */
#include "tavlo_datastore/data_store/postgres/data_store.hpp"

#include <string>
#include <utility>

#include "tavlo_core/packages.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::data_store::postgresql {

namespace {

// This build has the PostgreSQL store, and with it its pgvector support.
[[maybe_unused]] const bool pgvector_registered = (tavlo_core::register_component("pgvector"), true);

// Runs inside the base-class initializer, so a missing pgvector package is reported before the SQL
// store sees the arguments. It then hands on only the SQL store's part, without the embedding
// fields.
sql::SQLDataStoreArgs checked(const PostgreSQLDataStoreArgs& args) {
  tavlo_core::check_optional_packages({"pgvector"}, "postgres");
  return args.sql_args();
}

// Every dialect other than POSTGRESQL throws. `name` is only the text the message quotes, so a
// caller may pass any non-PostgreSQL dialect value to raise the error under its own name.
void require_postgresql(net::sql::Dialect dialect, std::string_view name) {
  if (dialect != net::sql::Dialect::POSTGRESQL) {
    throw DatastoreValueError("PostgreSQLDataStore works on PostgreSQL only, not " + std::string(name) +
                              ". Use a postgresql URL or engine and retry.");
  }
}

}  // namespace

std::shared_ptr<PostgreSQLDataStore> PostgreSQLDataStore::create(Args args) {
  return make<PostgreSQLDataStore>(std::move(args));
}

PostgreSQLDataStore::PostgreSQLDataStore(ConstructionKey key, Args args)
    : sql::SQLDataStore(key, checked(args), make_postgresql_query_translator, "PostgreSQLDataStore"),
      embedding_column_(std::move(args.embedding_column)),
      embedding_dimension_(args.embedding_dimension) {
  // Checked only after the base constructor has built the engine, because the dialect is read from
  // that engine.
  require_postgresql(engine()->dialect(), engine()->url().dialect);
}

std::vector<CapabilityType> PostgreSQLDataStore::supported_capabilities() const {
  return {CapabilityType::FULLTEXT, CapabilityType::VECTOR};
}

std::shared_ptr<PostgreSQLFulltextCapability> PostgreSQLDataStore::fulltext() const {
  // The static cast holds because initialize_fulltext_capabilities below makes the registered
  // capability, and it always makes a PostgreSQLFulltextCapability; vector() relies on
  // initialize_vector_capabilities in the same way.
  return std::static_pointer_cast<PostgreSQLFulltextCapability>(BaseDataStore::fulltext());
}

std::shared_ptr<PostgreSQLVectorCapability> PostgreSQLDataStore::vector() const {
  return std::static_pointer_cast<PostgreSQLVectorCapability>(BaseDataStore::vector());
}

PostgreSQLDataStore& PostgreSQLDataStore::with_fulltext(Kwargs kwargs) {
  sql::SQLDataStore::with_fulltext(std::move(kwargs));
  return *this;
}

PostgreSQLDataStore& PostgreSQLDataStore::with_vector(EMInvokerPtr em_invoker, Kwargs kwargs) {
  BaseDataStore::with_vector(std::move(em_invoker), std::move(kwargs));
  return *this;
}

PostgreSQLDataStore& PostgreSQLDataStore::with_encryption(EncryptorPtr encryptor, std::vector<std::string> fields) {
  sql::SQLDataStore::with_encryption(std::move(encryptor), std::move(fields));
  return *this;
}

std::shared_ptr<core::capabilities::BaseFulltextCapability> PostgreSQLDataStore::initialize_fulltext_capabilities(
    Kwargs kwargs) {
  // The named options are parsed inside this initializer, and their errors name
  // PostgreSQLDataStore.with_fulltext.
  sql::SQLCapabilityArgs args{
      .engine = engine(),
      .table_name = table_name(),
      .encryption = initialize_encryption_capability(),
      .default_batch_size =
          sql::SQLRegistrationOptions::from_kwargs("PostgreSQLDataStore.with_fulltext", std::move(kwargs))
              .default_batch_size};
  return PostgreSQLFulltextCapability::create(std::move(args));
}

std::shared_ptr<core::capabilities::BaseVectorCapability> PostgreSQLDataStore::initialize_vector_capabilities(
    EMInvokerPtr em_invoker, Kwargs kwargs) {
  // Parsing comes before the args are built, so a duplicate or unknown option fails before any
  // capability exists.
  PostgreSQLVectorRegistrationOptions options = PostgreSQLVectorRegistrationOptions::from_kwargs(std::move(kwargs));
  PostgreSQLVectorCapabilityArgs args{.engine = engine(),
                                      .table_name = table_name(),
                                      .embedding_column = embedding_column_,
                                      .embedding_dimension = embedding_dimension_,
                                      .encryption = initialize_encryption_capability(),
                                      .default_batch_size = options.default_batch_size};
  return PostgreSQLVectorCapability::create(std::move(em_invoker), std::move(args));
}

std::optional<std::string> PostgreSQLDataStore::translate_query_filter(
    std::optional<core::filters::FilterInput> query_filter, std::string table_name,
    std::optional<sql::EngineOrUrl> engine_or_url) {
  if (engine_or_url) {
    // An engine alternative is checked by its live dialect. One that holds a null pointer matches
    // neither branch and reaches the SQL store without a dialect check here.
    if (const auto* engine = std::get_if<std::shared_ptr<net::sql::SqlEngine>>(&*engine_or_url); engine && *engine) {
      require_postgresql((*engine)->dialect(), (*engine)->url().dialect);
    } else if (!engine) {
      const net::sql::SqlUrl url = std::holds_alternative<net::sql::SqlUrl>(*engine_or_url)
                                       ? std::get<net::sql::SqlUrl>(*engine_or_url)
                                       : net::sql::SqlUrl::parse(std::get<std::string>(*engine_or_url));
      // A URL, or URL text, is parsed and its dialect compared as text. Any other name, such as
      // 'sqlite', reaches require_postgresql with a non-PostgreSQL value, so it throws with a
      // message naming that dialect.
      if (url.dialect != "postgresql") require_postgresql(net::sql::Dialect::SQLITE, url.dialect);
    }
  }
  return sql::SQLDataStore::translate_query_filter(std::move(query_filter), std::move(table_name),
                                                   std::move(engine_or_url), make_postgresql_query_translator);
}

}  // namespace tavlo_datastore::data_store::postgresql
