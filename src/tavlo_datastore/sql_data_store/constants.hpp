#pragma once
// The error-message constants of the relational SQL data store. Each failure of its
// database work is reported as DatastoreRuntimeError whose message is one of these
// followed by ". Check the datastore connection and configuration, then retry.".

#include <string_view>

namespace tavlo_datastore::sql_data_store {

inline constexpr std::string_view QUERY_ERROR_MSG = "SQL database query failed";
inline constexpr std::string_view CREATE_ERROR_MSG = "SQL database creation failed";
inline constexpr std::string_view READ_ERROR_MSG = "SQL database read failed";
inline constexpr std::string_view DELETE_ERROR_MSG = "SQL database deletion failed";
inline constexpr std::string_view UPDATE_ERROR_MSG = "SQL database update failed";
// An error that does not come from the SQL layer.
inline constexpr std::string_view UNEXPECTED_ERROR_MSG = "Unexpected error when interacting with SQL database";

}  // namespace tavlo_datastore::sql_data_store
