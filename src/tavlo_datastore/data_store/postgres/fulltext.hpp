#pragma once
// PostgreSQLFulltextCapability: the SQL fulltext capability with the JSONB-aware
// PostgreSQLQueryTranslator; everything else is the SQL capability's.

#include <memory>
#include <utility>

#include "tavlo_datastore/data_store/postgres/query_translator.hpp"
#include "tavlo_datastore/data_store/sql/fulltext.hpp"

namespace tavlo_datastore::data_store::postgresql {

class PostgreSQLFulltextCapability : public sql::SQLFulltextCapability {
 public:
  static std::shared_ptr<PostgreSQLFulltextCapability> create(sql::SQLCapabilityArgs args) {
    return make<PostgreSQLFulltextCapability>(std::move(args));
  }
  // The SQL capability's create operations, which the factory above would hide.
  using sql::SQLFulltextCapability::create;

  PostgreSQLFulltextCapability(ConstructionKey key, sql::SQLCapabilityArgs args)
      : sql::SQLFulltextCapability(key, std::move(args), make_postgresql_query_translator) {}
};

}  // namespace tavlo_datastore::data_store::postgresql
