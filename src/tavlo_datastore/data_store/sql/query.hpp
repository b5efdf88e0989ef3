#pragma once
// The statement functions the SQL capabilities share (each runs at most one statement
// on the session it is given, and never commits, rolls back or closes it), the
// conversion of a row into a chunk, and read-only raw SQL queries with their guard.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/data_store/sql/constants.hpp"
#include "tavlo_datastore/data_store/sql/query_translator.hpp"
#include "tavlo_datastore/net/sql/sql.hpp"

namespace tavlo_datastore::data_store::sql {

using net::sql::SqlResult;
using net::sql::SqlSession;
using net::sql::SqlValue;
using tavlo_core::Chunk;
using tavlo_core::Task;

using SessionPtr = std::shared_ptr<SqlSession>;
using TablePtr = std::shared_ptr<const TableDesc>;
using TranslatorPtr = std::shared_ptr<const SQLQueryTranslator>;

// ---- rows and chunks ----------------------------------------------------------------------

// The chunk of one result row, read by column name: "id" and "content" (empty text
// when the row has no such column; a null stays null... as empty text, since a chunk's
// id and content are text), "metadata" parsed when it is JSON text (an object; null,
// a missing column and text that is not a JSON object give an empty map). No score.
Chunk row_to_chunk(const std::vector<std::string>& columns, const std::vector<SqlValue>& row);
std::vector<Chunk> rows_to_chunks(const SqlResult& result);

// ---- statements ---------------------------------------------------------------------------

// SELECT of every column of the table with the filter's condition (every row without
// one); no ordering or paging. A translator is made over the table when none is given.
Task<SqlResult> execute_select(SessionPtr session, TablePtr table, std::optional<QueryFilter> filters,
                               TranslatorPtr translator = nullptr);
// UPDATE (SET each column of `update_values`) / DELETE of the rows whose first key
// column holds one of the rows' key values, in one statement; nothing for no rows or
// no key values. A table without a primary key: DatastoreValueError.
Task<void> execute_update(SessionPtr session, TablePtr table, boost::json::object update_values, SqlResult rows);
Task<void> execute_delete(SessionPtr session, TablePtr table, SqlResult rows);
// UPDATE / DELETE of the rows the filter's condition matches, in one statement. A
// filter that gives no condition (none, a tree without clauses, a tree that admits
// every row) has no WHERE clause and reaches every row; a filter that admits no row
// (not_(and_())) has a false condition and reaches none. Callers that must not touch
// every row decide before (the capability skips filters that constrain nothing).
Task<void> execute_update_with_filters(SessionPtr session, TablePtr table, boost::json::object update_values,
                                       std::optional<QueryFilter> filters, TranslatorPtr translator = nullptr);
Task<void> execute_delete_with_filters(SessionPtr session, TablePtr table, std::optional<QueryFilter> filters,
                                       TranslatorPtr translator = nullptr);

// The first primary-key column; DatastoreValueError "Table '<name>' has no primary
// key. Use a table with a primary key and retry." when there is none.
std::string get_primary_key_name(const TableDesc& table);
// The rows' values in column `key` (rows without one, or with null there, left out).
std::vector<SqlValue> extract_primary_key_values(const SqlResult& rows, std::string_view key);

// ---- raw queries ----------------------------------------------------------------------------

// A table of rows: the result's column names in order and its rows in fetch order.
struct RowTable {
  std::vector<std::string> columns{};
  std::vector<std::vector<SqlValue>> rows{};
  friend bool operator==(const RowTable&, const RowTable&) = default;
};

// Runs one read-only statement: the guard first, then the row cap check (both before
// the database is touched), then the text with `params` bound to its ":name"
// placeholders, read-only as the server enforces it (see SqlSession::
// execute_read_only), never committed. At most `max_rows` + 1 rows are read from the
// result; more than `max_rows` fails. `max_rows` nullopt: no cap.
// Errors: DatastoreValueError (guard, cap) unchanged; SqlError becomes
// DatastoreRuntimeError "SQL database query failed. ..." and any other error
// "Unexpected error when interacting with SQL database. ...", each with its cause.
// What read-only mode cannot stop: functions with effects outside the transaction,
// such as PostgreSQL's pg_terminate_backend or pg_cancel_backend (allowed to a role
// with the rights for them), and, on MariaDB inside an open set-session transaction,
// anything but the lexical guard and a rolled-back savepoint (MariaDB cannot make an
// open transaction read-only). Give raw queries a role without such rights.
Task<RowTable> execute_raw_query(SessionPtr session, std::string query,
                                 std::optional<boost::json::object> params = std::nullopt,
                                 std::optional<std::int64_t> max_rows = DEFAULT_RAW_QUERY_MAX_ROWS);

// The read-only guard: DatastoreValueError "Raw SQL query must be a non-empty string.
// ..." for a text of whitespace only; "Raw SQL query only supports read-only
// statements. ..." when the first keyword is not SELECT, WITH or EXPLAIN, when a
// second statement follows a ";", or when a non-read-only keyword or INTO stands
// outside comments and quoted text (read as `dialect` reads them; the common forms
// when none is given).
void validate_raw_sql_query(std::string_view query, std::optional<net::sql::Dialect> dialect = std::nullopt);
// The first keyword after leading blanks and comments, in upper case ("" when the text
// goes on with anything but a letter).
std::string get_first_sql_keyword(std::string_view query);
// The text with every comment and quoted stretch replaced by one blank.
std::string remove_sql_comments_and_strings(std::string_view query,
                                            std::optional<net::sql::Dialect> dialect = std::nullopt);
bool has_multiple_sql_statements(std::string_view query, std::optional<net::sql::Dialect> dialect = std::nullopt);
bool has_non_read_only_sql_keyword(std::string_view query, std::optional<net::sql::Dialect> dialect = std::nullopt);
// The size of the next fetch: 1000 without a cap, else min(1000, max_rows + 1 - current_rows).
std::int64_t get_raw_query_fetch_size(std::optional<std::int64_t> max_rows, std::int64_t current_rows);

}  // namespace tavlo_datastore::data_store::sql
