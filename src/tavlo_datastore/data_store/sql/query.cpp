/*
 * Builds the SQL the chunk table needs: the CREATE statements per dialect, the mapping of result
 * rows to chunks, and SELECT, UPDATE and DELETE statements. Those statements take their rows
 * either from a filter translator or from the primary keys a prior SELECT returned. Statement
 * helpers take a session and a table description, build a default translator when none is passed,
 * and never commit. The raw-query path checks the text first: it must be non-blank, start with a
 * read-only keyword, hold one statement, and have no write keyword or INTO. It then runs the query
 * with a row cap and maps failures to datastore errors.
 */
#include "tavlo_datastore/data_store/sql/query.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "tavlo_datastore/data_store/sql/schema.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/internal/unicode.hpp"

namespace tavlo_datastore::data_store::sql {

namespace json = boost::json;
using net::sql::Delete;
using net::sql::Dialect;
using net::sql::quote_identifier;
using net::sql::SqlError;
using net::sql::SqlText;
using net::sql::Update;

// ---- schema -----------------------------------------------------------------------------

std::string chunk_table_ddl(std::string_view table_name, Dialect dialect) {
  // Every identifier is quoted for the dialect, so table names that are reserved words or hold
  // spaces still give valid DDL.
  const std::string table = quote_identifier(table_name, dialect);
  const std::string id = quote_identifier(SQL_COLUMNS::ID, dialect);
  const std::string content = quote_identifier(SQL_COLUMNS::CONTENT, dialect);
  const std::string metadata = quote_identifier(SQL_COLUMNS::METADATA, dialect);
  switch (dialect) {
    // MySQL gets a bounded VARCHAR id, because VARCHAR needs a length there, and a binary utf8mb4
    // collation.
    case Dialect::MYSQL:
      return "CREATE TABLE IF NOT EXISTS " + table + " (" + id + " VARCHAR(" + std::to_string(MYSQL_ID_LENGTH) + ") NOT NULL, " + content + " LONGTEXT, " +
             metadata + " JSON, PRIMARY KEY (" + id + ")) DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin";
    // PostgreSQL and SQLite share one shape: an unbounded VARCHAR id and TEXT content, with JSONB
    // metadata on PostgreSQL (the GIN jsonb_path_ops index below requires jsonb) or JSON on
    // SQLite.
    case Dialect::POSTGRESQL:
    case Dialect::SQLITE:
      return "CREATE TABLE IF NOT EXISTS " + table + " (" + id + " VARCHAR NOT NULL, " + content + " TEXT, " + metadata +
             (dialect == Dialect::POSTGRESQL ? " JSONB" : " JSON") + ", PRIMARY KEY (" + id + "))";
  }
  // Unreached for the three dialects the switch covers; it keeps every path returning.
  return {};
}

std::optional<std::string> chunk_table_index_ddl(std::string_view table_name, Dialect dialect) {
  // Only PostgreSQL gets a metadata index; every other dialect answers none.
  if (dialect != Dialect::POSTGRESQL) return std::nullopt;
  constexpr std::string_view SUFFIX = "_metadata_idx";
  constexpr std::size_t MAX_NAME = 63;  // bytes of a PostgreSQL name
  std::string name = std::string(table_name) + std::string(SUFFIX);
  // PostgreSQL truncates names beyond 63 bytes, so two long table names could end up with one
  // index name. For example, a 60-byte table name gives 73 bytes here and takes the hashed form.
  if (name.size() > MAX_NAME) {
    // A prefix of whole characters, then a hash of the whole name: two long names
    // with one prefix still get two indexes.
    std::uint64_t hash = 14695981039346656037ULL;  // FNV-1a
    for (const char c : table_name) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    // Room for the prefix: 63 − 13 (suffix) − 17 (underscore plus 16 hex digits) = 33 bytes, so
    // the final name is exactly 63 bytes at most.
    std::size_t keep = MAX_NAME - SUFFIX.size() - 17;
    while (keep > 0 && (static_cast<unsigned char>(table_name[keep]) & 0xC0) == 0x80) --keep;
    name = std::string(table_name.substr(0, keep)) + "_" + hex + std::string(SUFFIX);
  }
  // jsonb_path_ops builds a smaller GIN index that serves containment (@>) lookups on the
  // metadata.
  return "CREATE INDEX IF NOT EXISTS " + quote_identifier(name, dialect) + " ON " +
         quote_identifier(table_name, dialect) + " USING gin (" + quote_identifier(SQL_COLUMNS::METADATA, dialect) +
         " jsonb_path_ops)";
}

// ---- rows and chunks ----------------------------------------------------------------------

namespace {

// A NULL column reads as empty text; any other non-string value becomes the text internal::py_str
// renders for it.
std::string text_or_empty(const SqlValue& v) {
  if (v.is_string()) return std::string(v.get_string());
  if (v.is_null()) return {};
  return internal::py_str(v);
}

}  // namespace

// Columns are matched by name, so their order and any extra columns do not matter, and pairs
// beyond the shorter list are ignored. The id is cleared first, so a row without an id column
// yields an empty id; missing content or metadata keep their defaults.
Chunk row_to_chunk(const std::vector<std::string>& columns, const std::vector<SqlValue>& row) {
  Chunk chunk;
  chunk.id.clear();
  for (std::size_t i = 0; i < columns.size() && i < row.size(); ++i) {
    const std::string& name = columns[i];
    if (name == SQL_COLUMNS::ID) {
      chunk.id = text_or_empty(row[i]);
    } else if (name == SQL_COLUMNS::CONTENT) {
      chunk.content = text_or_empty(row[i]);
    } else if (name == SQL_COLUMNS::METADATA) {
      const SqlValue& v = row[i];
      // Metadata can arrive as an object or as JSON text. Parsed text that is an array or a
      // scalar, a NULL column, and text that is not JSON all leave the map empty.
      if (v.is_object()) {
        chunk.metadata = v.get_object();
      } else if (v.is_string()) {
        try {
          json::value parsed = internal::py_json_loads(v.get_string());
          if (parsed.is_object()) chunk.metadata = std::move(parsed.get_object());
        } catch (const tavlo_core::ValueError&) {
          // Text that is not JSON: an empty map.
        }
      }
    }
  }
  return chunk;
}

std::vector<Chunk> rows_to_chunks(const SqlResult& result) {
  std::vector<Chunk> chunks;
  chunks.reserve(result.rows.size());
  for (const auto& row : result.rows) chunks.push_back(row_to_chunk(result.columns, row));
  return chunks;
}

// ---- statements ---------------------------------------------------------------------------

namespace {
// Helpers accept a null translator and then build the default one over the table, so a
// capability's own translator is used only when it is passed.
TranslatorPtr translator_or_new(TranslatorPtr translator, const TablePtr& table) {
  if (translator) return translator;
  return make_sql_query_translator(table);
}

// A value as a column of the dialect receives it: objects and arrays as their JSON text.
SqlValue column_value(const json::value& v, Dialect dialect) {
  // For example, {"a":1} is sent as its JSON text for the dialect, while strings, numbers,
  // booleans and null pass unchanged.
  if (v.is_object() || v.is_array()) return SqlValue(net::sql::json_text(v, dialect));
  return v;
}

// An empty list would render "IN ()", so both callers return before reaching this with no values.
SqlExpr key_in(const TableDesc& table, const std::string& key, const std::vector<SqlValue>& values) {
  SqlExpr out = net::sql::column_ref(table.name, key, table.dialect);
  out.append(" IN (");
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.append(", ");
    out.append_value(values[i]);
  }
  out.append(")");
  return out;
}
}  // namespace

// apply_filters adds the filter (and whatever else the translator applies) to a plain SELECT of
// the table. The SELECT is rendered for the table's dialect and run on the caller's session.
Task<SqlResult> execute_select(SessionPtr session, TablePtr table, std::optional<QueryFilter> filters,
                               TranslatorPtr translator) {
  translator = translator_or_new(std::move(translator), table);
  Select select{table->name};
  select = translator->apply_filters(std::move(select), filters);
  SqlExpr statement = net::sql::to_expr(select, table->dialect);
  co_return co_await session->execute(statement);
}

std::string get_primary_key_name(const TableDesc& table) {
  // With a composite key only its first column is returned; a table without a key is refused here,
  // before any statement is built.
  if (table.primary_key.empty()) {
    throw DatastoreValueError("Table '" + table.name + "' has no primary key. Use a table with a primary key and retry.");
  }
  return table.primary_key.front();
}

// Answers an empty list when the result lacks the key column, and skips NULL keys and short rows.
// For example, columns [id, content] with rows [["a","x"], [null,"y"]] give ["a"].
std::vector<SqlValue> extract_primary_key_values(const SqlResult& rows, std::string_view key) {
  std::vector<SqlValue> values;
  const auto it = std::find(rows.columns.begin(), rows.columns.end(), key);
  if (it == rows.columns.end()) return values;
  const auto index = static_cast<std::size_t>(it - rows.columns.begin());
  for (const auto& row : rows.rows) {
    if (index < row.size() && !row[index].is_null()) values.push_back(row[index]);
  }
  return values;
}

// A two-step update: `rows` comes from an earlier SELECT, and the UPDATE targets the rows holding
// the keys that SELECT returned, so any limit or offset it applied carries over. With no rows or
// no usable keys, no statement is sent.
Task<void> execute_update(SessionPtr session, TablePtr table, json::object update_values, SqlResult rows) {
  if (rows.rows.empty()) co_return;
  const std::string key = get_primary_key_name(*table);
  std::vector<SqlValue> values = extract_primary_key_values(rows, key);
  if (values.empty()) co_return;
  Update update{table->name};
  // Each key of update_values names a column whose value is replaced whole; objects and arrays go
  // in as JSON text.
  for (const auto& entry : update_values) {
    update.values.emplace_back(std::string(entry.key()), column_value(entry.value(), table->dialect));
  }
  update.where = key_in(*table, key, values);
  SqlExpr statement = net::sql::to_expr(update, table->dialect);
  co_await session->execute(statement);
}

// The same key-driven pattern as execute_update: only rows whose primary key the earlier SELECT
// returned are deleted.
Task<void> execute_delete(SessionPtr session, TablePtr table, SqlResult rows) {
  if (rows.rows.empty()) co_return;
  const std::string key = get_primary_key_name(*table);
  std::vector<SqlValue> values = extract_primary_key_values(rows, key);
  if (values.empty()) co_return;
  Delete del{table->name};
  del.where = key_in(*table, key, values);
  SqlExpr statement = net::sql::to_expr(del, table->dialect);
  co_await session->execute(statement);
}

// Unlike execute_update, the filter goes straight into the UPDATE's WHERE, so no rows are read
// first and no limit or offset can apply.
Task<void> execute_update_with_filters(SessionPtr session, TablePtr table, json::object update_values,
                                       std::optional<QueryFilter> filters, TranslatorPtr translator) {
  translator = translator_or_new(std::move(translator), table);
  Update update{table->name};
  for (const auto& entry : update_values) {
    update.values.emplace_back(std::string(entry.key()), column_value(entry.value(), table->dialect));
  }
  update.where = translator->translate_where(filters);
  SqlExpr statement = net::sql::to_expr(update, table->dialect);
  co_await session->execute(statement);
}

Task<void> execute_delete_with_filters(SessionPtr session, TablePtr table, std::optional<QueryFilter> filters,
                                       TranslatorPtr translator) {
  translator = translator_or_new(std::move(translator), table);
  Delete del{table->name};
  del.where = translator->translate_where(filters);
  SqlExpr statement = net::sql::to_expr(del, table->dialect);
  co_await session->execute(statement);
}

// ---- the read-only guard ---------------------------------------------------------------------

namespace {

constexpr std::string_view NON_EMPTY_MESSAGE = "Raw SQL query must be a non-empty string. Check the input and retry.";
constexpr std::string_view READ_ONLY_MESSAGE =
    "Raw SQL query only supports read-only statements. Use a read-only statement and retry.";

// Decodes one code point at pos and sets next past it. A decode that consumes nothing still
// advances one byte, so the scanning loops always progress; invalid bytes never count as space.
bool is_space_at(std::string_view text, std::size_t pos, std::size_t& next) {
  char32_t cp = 0;
  bool valid = true;
  const std::size_t n = internal::decode_utf8(text, pos, cp, valid);
  next = pos + (n == 0 ? 1 : n);
  return valid && internal::is_space(cp);
}

// The position after leading whitespace, line comments and block comments.
std::size_t skip_leading_comments(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    if (is_space_at(text, i, next)) {
      i = next;
      continue;
    }
    if (text.compare(i, 2, "--") == 0) {
      // A line comment with no newline runs to the end of the text.
      const std::size_t end = text.find('\n', i);
      i = end == std::string_view::npos ? text.size() : end + 1;
      continue;
    }
    if (text.compare(i, 2, "/*") == 0) {
      const std::size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) break;  // not a comment: stays
      i = end + 2;
      continue;
    }
    break;
  }
  return i;
}

// True when the text holds a code point that is not white space (what a strip keeps).
bool has_non_space(std::string_view text) {
  // ASCII bytes are tested directly; other bytes are decoded as UTF-8, so multi-byte white space
  // also counts as blank, while an invalid sequence counts as non-space.
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if (!internal::is_space(byte)) return true;
      ++i;
      continue;
    }
    std::size_t next = i;
    if (!is_space_at(text, i, next)) return true;
    i = next;
  }
  return false;
}

// The longest keyword that can match: a longer word is skipped without being folded.
constexpr std::size_t LONGEST_KEYWORD = [] {
  // Computed at compile time from the keyword list, so the word buffer in has_keyword grows with
  // any longer keyword.
  std::size_t longest = SQL_INTO_KEYWORD.size();
  for (const std::string_view word : NON_READ_ONLY_SQL_KEYWORDS) longest = std::max(longest, word.size());
  return longest;
}();

// True when a word of the text (a run of Unicode word characters), folded to ASCII
// upper case where a letter folds to one (so "ſet" reads SET, as a case-insensitive
// match does), satisfies `is_keyword`. A word with any other non-ASCII character
// matches nothing. One pass, ASCII read byte by byte, without copies.
bool has_keyword(std::string_view text, bool (*is_keyword)(std::string_view)) {
  // Only the first LONGEST_KEYWORD letters are stored, but length keeps counting. If the longest
  // keyword had 8 letters, a 12-letter word would count to 12 and match nothing rather than match
  // its first 8 letters.
  char word[LONGEST_KEYWORD];
  std::size_t length = 0;  // letters of the current word (beyond LONGEST_KEYWORD: no match)
  bool in_word = false;
  bool ascii = true;
  auto end_word = [&] {
    const bool match = in_word && ascii && length <= LONGEST_KEYWORD && is_keyword(std::string_view(word, length));
    in_word = false;
    ascii = true;
    length = 0;
    return match;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    // An ASCII byte is its own code point; a higher byte starts a UTF-8 sequence, which is decoded
    // whole and skipped.
    char32_t c = static_cast<unsigned char>(text[i]);
    std::size_t next = i + 1;
    if (c >= 0x80) {
      bool valid = true;
      next = i + internal::decode_utf8(text, i, c, valid);
    }
    i = next;
    if (!internal::is_word_char(c)) {
      if (end_word()) return true;
      continue;
    }
    in_word = true;
    if (c == U'\u017F') c = U'S';  // long s
    if (c == U'\u212A') c = U'K';  // Kelvin sign
    if (c >= 0x80) {
      ascii = false;
      continue;
    }
    // ASCII letters are stored upper-cased, so "select" is stored as SELECT.
    if (length < LONGEST_KEYWORD) word[length] = static_cast<char>(std::toupper(static_cast<int>(c)));
    ++length;
  }
  // The text may end inside a word, so the last word is tested here.
  return end_word();
}

bool non_read_only_keyword(std::string_view word) {
  // binary_search requires NON_READ_ONLY_SQL_KEYWORDS to be sorted and written in upper case,
  // matching the folded words.
  return std::binary_search(NON_READ_ONLY_SQL_KEYWORDS.begin(), NON_READ_ONLY_SQL_KEYWORDS.end(), word);
}
// INTO is tested only by validate_raw_sql_query, since SELECT ... INTO can write;
// has_non_read_only_sql_keyword leaves it out.
bool into_keyword(std::string_view word) { return word == SQL_INTO_KEYWORD; }
bool non_read_only_or_into_keyword(std::string_view word) { return into_keyword(word) || non_read_only_keyword(word); }

// The same checks on a text whose comments and quoted stretches are blanked already.
bool scanned_has_multiple_statements(std::string_view scan) {
  // A second statement: anything but white space after the first separator (a later
  // separator is such a thing).
  const std::size_t pos = scan.find(SQL_STATEMENT_SEPARATOR);
  // A separator followed only by blanks still counts as one statement; any other code point after
  // the first separator makes a second one.
  return pos != std::string_view::npos && has_non_space(scan.substr(pos + 1));
}

}  // namespace

std::string get_first_sql_keyword(std::string_view query) {
  const std::size_t start = skip_leading_comments(query);
  std::size_t end = start;
  // In some locales std::isalpha can accept high bytes, so the byte must also be below 0x80.
  while (end < query.size() && std::isalpha(static_cast<unsigned char>(query[end])) != 0 &&
         static_cast<unsigned char>(query[end]) < 0x80) {
    ++end;
  }
  std::string keyword(query.substr(start, end - start));
  for (char& c : keyword) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return keyword;
}

// Comments and quoted text are blanked with the dialect's quoting rules, so a keyword inside a
// literal such as 'DROP' never trips the guard.
std::string remove_sql_comments_and_strings(std::string_view query, std::optional<Dialect> dialect) {
  return net::sql::sql_code_only(query, dialect);
}

bool has_multiple_sql_statements(std::string_view query, std::optional<Dialect> dialect) {
  return scanned_has_multiple_statements(remove_sql_comments_and_strings(query, dialect));
}

bool has_non_read_only_sql_keyword(std::string_view query, std::optional<Dialect> dialect) {
  return has_keyword(remove_sql_comments_and_strings(query, dialect), non_read_only_keyword);
}

// The checks run in order: the text is non-blank, its first keyword is in READ_ONLY_SQL_KEYWORDS,
// and, outside comments and literals, it holds one statement and no write keyword or INTO. Each
// failure is a DatastoreValueError.
void validate_raw_sql_query(std::string_view query, std::optional<Dialect> dialect) {
  if (!has_non_space(query)) throw DatastoreValueError(std::string(NON_EMPTY_MESSAGE));
  const std::string first = get_first_sql_keyword(query);
  if (std::find(READ_ONLY_SQL_KEYWORDS.begin(), READ_ONLY_SQL_KEYWORDS.end(), first) == READ_ONLY_SQL_KEYWORDS.end()) {
    throw DatastoreValueError(std::string(READ_ONLY_MESSAGE));
  }
  // The text is scanned once for the three checks.
  const std::string scan = remove_sql_comments_and_strings(query, dialect);
  if (scanned_has_multiple_statements(scan) || has_keyword(scan, non_read_only_or_into_keyword)) {
    throw DatastoreValueError(std::string(READ_ONLY_MESSAGE));
  }
}

// With a cap, the result asks for no more than one row past the cap, so an overflow can be seen.
// For example, max_rows 10 with 4 rows read gives min(chunk size, 7).
std::int64_t get_raw_query_fetch_size(std::optional<std::int64_t> max_rows, std::int64_t current_rows) {
  if (!max_rows) return RAW_QUERY_FETCH_CHUNK_SIZE;
  return std::min(RAW_QUERY_FETCH_CHUNK_SIZE, *max_rows + 1 - current_rows);
}

// ---- raw queries ------------------------------------------------------------------------------

Task<RowTable> execute_raw_query(SessionPtr session, std::string query, std::optional<json::object> params,
                                 std::optional<std::int64_t> max_rows) {
  // The dialect comes from the session, so the guard scans comments and literals with that
  // database's quoting.
  const Dialect dialect = session->dialect();
  validate_raw_sql_query(query, dialect);
  // A cap of zero or below is refused before anything is sent, but only after the text passes the
  // guard; none means no cap.
  if (max_rows && *max_rows < 1) {
    throw DatastoreValueError("max_rows must be a positive integer or None. Correct the value and retry.");
  }
  std::exception_ptr error;
  RowTable table;
  try {
    // Without params, one shared empty map is passed.
    static const json::object no_params;
    SqlText statement = net::sql::text_statement(query, params ? *params : no_params, dialect);
    // The reader stops one row past the cap: that row proves the cap exceeded.
    std::optional<std::size_t> limit;
    // For example, max_rows 100 reads at most 101 rows, and a 101st row means the cap was
    // exceeded.
    if (max_rows) limit = static_cast<std::size_t>(*max_rows) + 1;
    SqlResult result = co_await session->execute_read_only(std::move(statement), limit);
    if (max_rows && static_cast<std::int64_t>(result.rows.size()) > *max_rows) {
      throw DatastoreValueError("Raw SQL query returned more than the maximum allowed rows (" +
                                std::to_string(*max_rows) + "). Check the input and retry.");
    }
    // Every row is taken (the reader read at most the cap), as it was read.
    table.columns = std::move(result.columns);
    table.rows = std::move(result.rows);
  } catch (...) {
    // Every failure is captured here and classified below, including the cap refusal raised inside
    // the try.
    error = std::current_exception();
  }
  if (error) {
    // Cancellation is rethrown unchanged before any mapping, so a cancelled query is never
    // reported as a database failure.
    tavlo_core::rethrow_if_cancelled(error);
    try {
      std::rethrow_exception(error);
    } catch (const tavlo_core::ValueError&) {
      throw;
    } catch (const SqlError&) {
      throw DatastoreRuntimeError(tavlo_core::ErrorInit{
          .message = "SQL database query failed. Check the datastore connection and configuration, then retry.",
          .cause = error});
    } catch (...) {
      throw DatastoreRuntimeError(tavlo_core::ErrorInit{
          .message = "Unexpected error when interacting with SQL database. Check the datastore connection and "
                     "configuration, then retry.",
          .cause = error});
    }
  }
  co_return std::move(table);
}

}  // namespace tavlo_datastore::data_store::sql
