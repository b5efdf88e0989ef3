#pragma once
// The relational SQL data store package (component `sql`): SQLAlchemySQLDataStore,
// QueryFilter and QueryOptions, in the namespace tavlo_datastore::sql_data_store.
// The contract (BaseSQLDataStore) is reached through sql_data_store/sql_data_store.hpp,
// the error-message constants through sql_data_store/constants.hpp and the engine and
// session adapter through sql_data_store/adapter/sqlalchemy_adapter.hpp.

#include "tavlo_datastore/build_config.hpp"

#if TAVLO_WITH_SQL
#include "tavlo_datastore/sql_data_store/sqlalchemy_sql_data_store.hpp"
#include "tavlo_datastore/sql_data_store/types.hpp"
#endif
