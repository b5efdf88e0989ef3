#pragma once
// Helpers of the PostgreSQL vector capability: the pgvector text form of a vector and
// the check of the names it writes into its column statement.

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "tavlo_inference/em_invoker.hpp"

namespace tavlo_datastore::data_store::postgresql {

// The names validate_sql_identifier accepts: an ASCII letter or underscore, then
// ASCII letters, digits and underscores.
inline constexpr std::string_view VALID_SQL_IDENTIFIER = "^[a-zA-Z_][a-zA-Z0-9_]*$";

// "[1.0,2.5,-3.0]": the components as Python writes floats (shortest round trip,
// "1e-05", "1e+16", "inf", "nan"), joined by "," without blanks; "[]" for none.
std::string vector_to_pg_text(const tavlo_inference::Vector& vector);
// The same for a JSON list of numbers (booleans count as 1 and 0). Another value
// raises tavlo_core::TypeError.
std::string vector_to_pg_text(const boost::json::value& vector);

// Raises DatastoreValueError "Invalid <kind>: must be a non-empty alphanumeric
// identifier (letters, digits, underscores). Check the input and retry." unless
// `name` matches VALID_SQL_IDENTIFIER.
void validate_sql_identifier(std::string_view name, std::string_view kind);

}  // namespace tavlo_datastore::data_store::postgresql
