#pragma once
// Reading JSON text into boost::json values, exactly.
//
// boost::json::parse rounds some doubles to a neighbouring value; parse_json converts
// every floating-point number from its own text with std::from_chars, so a double
// written in shortest round-trip form reads back bit for bit.

#include <cstddef>
#include <string_view>

#include <boost/json/value.hpp>

namespace tavlo_core {

struct JsonParseOptions {
  // Deepest nesting of arrays and objects accepted.
  std::size_t max_depth{32};
};

// Parses one JSON document (surrounding whitespace allowed).
// - Numbers with a fraction or exponent become doubles, converted exactly from their text;
//   numbers too large in magnitude for a double become +-infinity, too small ones +-0.0.
// - Integers become int64, or uint64 above the int64 range; integers beyond the uint64
//   (or below the int64) range become doubles.
// - Duplicate object keys: the last value wins.
// - Refused (ValueError "Invalid JSON: ..."): NaN and Infinity literals, comments, trailing
//   commas, invalid UTF-8, lone UTF-16 surrogates in escapes, nesting deeper than
//   `options.max_depth`, and anything after the document.
boost::json::value parse_json(std::string_view text, JsonParseOptions options = {});

}  // namespace tavlo_core
