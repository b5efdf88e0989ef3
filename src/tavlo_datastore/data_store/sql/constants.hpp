#pragma once
// Fixed values of the SQL data store: the chunk table's column names, the settings and
// keyword lists of the read-only check of raw SQL, and the filter operators and query
// options that the SQL fulltext capability declares.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tavlo_datastore/core/filters/schema.hpp"

namespace tavlo_datastore::data_store::sql {

// The column names of the chunk table.
struct SQL_COLUMNS {
  SQL_COLUMNS() = delete;
  static constexpr std::string_view ID = "id";
  static constexpr std::string_view CONTENT = "content";
  static constexpr std::string_view METADATA = "metadata";
};

// The first keywords a raw query may begin with.
inline constexpr std::array<std::string_view, 3> READ_ONLY_SQL_KEYWORDS{"SELECT", "WITH", "EXPLAIN"};

// The default row cap of a raw query, and the most rows taken from a result at once.
inline constexpr std::int64_t DEFAULT_RAW_QUERY_MAX_ROWS = 10000;
inline constexpr std::int64_t RAW_QUERY_FETCH_CHUNK_SIZE = 1000;

inline constexpr std::string_view SQL_STATEMENT_SEPARATOR = ";";

// Keywords whose appearance outside comments and quoted text makes a raw query
// non-read-only (alphabetical).
inline constexpr std::array<std::string_view, 39> NON_READ_ONLY_SQL_KEYWORDS{
    "ALTER",  "ANALYZE", "ATTACH",  "BEGIN",   "CALL",     "CLUSTER",  "COMMENT", "COMMIT",  "COPY",  "CREATE",
    "DELETE", "DETACH",  "DO",      "DROP",    "EXEC",     "EXECUTE",  "EXPORT",  "GRANT",   "IMPORT", "INSERT",
    "KILL",   "LOAD",    "LOCK",    "MERGE",   "NOTIFY",   "OPTIMIZE", "PRAGMA",  "REFRESH", "REINDEX", "REPLACE",
    "RESET",  "REVOKE",  "ROLLBACK", "SET",    "TRUNCATE", "UNLOAD",   "UPDATE",  "UPSERT",  "VACUUM"};

// Besides those keywords, INTO is refused outside comments and quoted text: a SELECT
// ... INTO creates a table (PostgreSQL) or writes a file or variables (MySQL).
inline constexpr std::string_view SQL_INTO_KEYWORD = "INTO";

// The filter operators and query options of the SQL fulltext capability.
inline constexpr core::filters::EnumSet<core::filters::FilterOperator> SQL_FULLTEXT_FILTER_OPERATORS{
    core::filters::FilterOperator::EQ,  core::filters::FilterOperator::NE,
    core::filters::FilterOperator::GT,  core::filters::FilterOperator::LT,
    core::filters::FilterOperator::GTE, core::filters::FilterOperator::LTE,
    core::filters::FilterOperator::IN,  core::filters::FilterOperator::NIN,
    core::filters::FilterOperator::EXISTS, core::filters::FilterOperator::TEXT_CONTAINS};
inline constexpr core::filters::EnumSet<core::filters::QueryOptionFeature> SQL_FULLTEXT_QUERY_OPTIONS{
    core::filters::QueryOptionFeature::LIMIT, core::filters::QueryOptionFeature::OFFSET,
    core::filters::QueryOptionFeature::ORDER_BY, core::filters::QueryOptionFeature::ORDER,
    core::filters::QueryOptionFeature::ORDER_DESC};

}  // namespace tavlo_datastore::data_store::sql
