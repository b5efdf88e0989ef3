#pragma once
// The SQL data store package: the store over one table of a relational database
// (SQLite, PostgreSQL, MariaDB/MySQL) and its fulltext capability. The store is made
// through its own create (it is not one of the factory's types).

#include "tavlo_datastore/data_store/sql/data_store.hpp"
#include "tavlo_datastore/data_store/sql/fulltext.hpp"

namespace tavlo_datastore::data_store::sql {
// The published names: SQLDataStore, SQLFulltextCapability (declared in the headers
// above).
}  // namespace tavlo_datastore::data_store::sql
