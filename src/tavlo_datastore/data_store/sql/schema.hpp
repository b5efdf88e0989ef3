#pragma once
// The chunk table and the model rows of the SQL data store.
//
// The chunk table has three columns: "id" (variable-length text, the primary key;
// VARCHAR(255) on MySQL, which needs a length), "content" (text of unlimited length,
// may be null) and "metadata" (the database's JSON type, may be null), nothing else.
// On MySQL/MariaDB the table compares text byte by byte (utf8mb4_bin), so that ids
// "A" and "a" are two chunks, as elsewhere.
//
// On PostgreSQL "metadata" is jsonb (not json), with a GIN index (jsonb_path_ops):
// filters read its elements without converting the document on every row, and an
// equality on a path is answered by the index (see SQLQueryTranslator::translate_where).
// jsonb keeps a map's keys in its own order (shorter keys first), not in the order
// written, and a -0.0 as 0.0; values and kinds are kept. Tables with a json column
// (made before) are read and filtered all the same, converting per row.

#include <cstddef>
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

// The length of the id column of the chunk table on MySQL/MariaDB (VARCHAR), in characters.
inline constexpr std::size_t MYSQL_ID_LENGTH = 255;

// CREATE TABLE IF NOT EXISTS for the chunk table named `table_name` in the dialect.
std::string chunk_table_ddl(std::string_view table_name, net::sql::Dialect dialect);
// The statement that makes the chunk table's index of its metadata (PostgreSQL: CREATE
// INDEX IF NOT EXISTS "<table>_metadata_idx", the name shortened with a hash of the
// table's name beyond PostgreSQL's 63 bytes), or nullopt for a dialect without one.
// Made with the table only: never built on a table that exists.
std::optional<std::string> chunk_table_index_ddl(std::string_view table_name, net::sql::Dialect dialect);

}  // namespace tavlo_datastore::data_store::sql
