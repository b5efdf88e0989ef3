#pragma once
// The chunk table and the model rows of the SQL data store.
//
// The chunk table has three columns: "id" (variable-length text, the primary key;
// VARCHAR(255) on MySQL, which needs a length), "content" (text of unlimited length,
// may be null) and "metadata" (the database's JSON type, may be null), nothing else.
// On MySQL/MariaDB the table compares text byte by byte (utf8mb4_bin), so that ids
// "A" and "a" are two chunks, as elsewhere.

#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "tavlo_datastore/net/sql/sql.hpp"

namespace tavlo_datastore::data_store::sql {

// The default table name of the SQL data store and of its chunk schema.
inline constexpr std::string_view CHUNK_TABLE_NAME = "chunks";

// One row to insert as it is: the table it belongs to (none: the table of the
// capability that stores it) and its column values by name. Objects and arrays are
// stored as JSON text.
struct SqlModel {
  std::optional<std::string> table_name{};
  boost::json::object values{};
};

// CREATE TABLE IF NOT EXISTS for the chunk table named `table_name` in the dialect.
std::string chunk_table_ddl(std::string_view table_name, net::sql::Dialect dialect);

}  // namespace tavlo_datastore::data_store::sql
