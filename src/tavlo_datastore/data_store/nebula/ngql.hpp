#pragma once
// nGQL text: the one place where names and values of the Nebula store enter a
// statement. nGQL statements take no parameters here, so every value is written in
// as a literal and every name is checked:
//
//   names     bare when they match ^[A-Za-z_][A-Za-z0-9_]*$; any other name is refused
//             (DatastoreValueError) before a statement is built
//   texts     "..." with the backslash doubled, the double quote escaped (\") and the
//             control characters escaped (\n \t \r \b \f, others as \ooo octal), so
//             that no text can end its literal
//   values    NULL, true, false, integers, floating-point numbers with a point or an
//             exponent (1.0, 0.1, 1.0e-05), texts, [lists]; other values as the quoted
//             text of their Python form. Non-finite numbers have no literal and are
//             refused.
//
// Also the read check: the statements of a text (split at ';' and '|' outside string
// literals and quoted names) and the first keyword of each.

#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

namespace tavlo_datastore::data_store::nebula::ngql {

inline constexpr std::string_view NAME_PATTERN = "^[A-Za-z_][A-Za-z0-9_]*$";

// True when `name` matches NAME_PATTERN.
bool is_plain_name(std::string_view name);

// `name` itself when it is a plain name; otherwise DatastoreValueError "Invalid nGQL
// <what>: <name as Python writes it>. Names must match ^[A-Za-z_][A-Za-z0-9_]*$.
// Correct the value and retry."
const std::string& checked_name(const std::string& name, std::string_view what);

// The text as an nGQL string literal.
std::string quote(std::string_view text);
void append_quoted(std::string& out, std::string_view text);

// The value as an nGQL literal (see above). DatastoreValueError for a non-finite number.
std::string literal(const boost::json::value& value);
void append_literal(std::string& out, const boost::json::value& value);

// A property value as written by the store's writes: booleans and numbers as
// literals, NULL for none, a text quoted, and lists, maps and other values as the
// quoted text of their Python form (their properties are strings).
std::string property_value(const boost::json::value& value);

// The statements of a text: the pieces between ';' and '|' outside string literals
// ("...", '...', with backslash escapes) and quoted names (`...`, without). A
// separator inside a comment (# ..., // ..., -- ..., /* ... */) still splits, and a
// quote inside one opens nothing: a piece too many is only checked once more, a
// separator hidden from the check could run a second statement. Empty pieces are
// kept.
std::vector<std::string> statements(std::string_view text);

// The first keyword of a statement, upper-cased: the first run of letters and
// underscores after blanks, opening brackets and comments (# ..., // ..., -- ...,
// /* ... */), looking through an assignment ("$v = ") and through EXPLAIN and
// PROFILE (with their FORMAT="..." and "{").
// Empty when the statement holds none.
std::string first_keyword(std::string_view statement);

}  // namespace tavlo_datastore::data_store::nebula::ngql
