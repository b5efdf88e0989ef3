#pragma once
// The PostgreSQL data store package: the store over one chunk table of a PostgreSQL
// database with pgvector, its fulltext capability (JSONB-aware filters) and its vector
// capability (exact cosine search). The store is made through its own create (it is
// not one of the factory's types).

#include "tavlo_datastore/data_store/postgres/data_store.hpp"
#include "tavlo_datastore/data_store/postgres/fulltext.hpp"
#include "tavlo_datastore/data_store/postgres/vector.hpp"

namespace tavlo_datastore::data_store::postgresql {
// The published names: PostgreSQLDataStore, PostgreSQLFulltextCapability,
// PostgreSQLVectorCapability (declared in the headers above).
}  // namespace tavlo_datastore::data_store::postgresql
