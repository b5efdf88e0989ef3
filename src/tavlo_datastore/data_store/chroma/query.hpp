#pragma once
// The vocabulary of the Chroma back end and its request arguments, and the metadata
// codec that lets Chroma's scalar-only metadata hold values of any shape.
//
// Request arguments are JSON objects keyed by the names of Chroma's collection calls
// ("where", "where_document", "ids", "include", "limit", "offset"); the REST client
// sends such an object as the body of the call, so the arguments a caller adds travel
// the same way.
//
//   ChromaQueryTranslator translator;
//   std::optional<json::object> kwargs = build_chroma_get_kwargs(filters, translator, {.limit = 10});
//   if (!kwargs) ...   // the filter matches no record: no request at all
//
// Metadata values Chroma cannot hold (null, lists, maps) are stored as one text:
// "__chroma_json:" followed by Python's json.dumps of {"__tag__": true, "data": value}.
//
//   serialize_metadata({"tags": ["a", "b"]})
//     -> {"tags": "__chroma_json:{\"__tag__\": true, \"data\": [\"a\", \"b\"]}"}

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_datastore/core/filters/schema.hpp"

namespace tavlo_datastore::data_store::chroma {

class ChromaQueryTranslator;

// The candidate count of the fuzzy retrieval unless a caller gives one.
inline constexpr std::int64_t DEFAULT_NUM_CANDIDATES = 50;

// Names of the arguments of Chroma's collection calls, and the metadata prefix of
// filter keys.
struct ChromaCollectionKeys {
  static constexpr std::string_view WHERE = "where";
  static constexpr std::string_view WHERE_DOCUMENT = "where_document";
  static constexpr std::string_view IDS = "ids";
  static constexpr std::string_view INCLUDE = "include";
  static constexpr std::string_view LIMIT = "limit";
  static constexpr std::string_view OFFSET = "offset";
  static constexpr std::string_view METADATA_PREFIX = "metadata.";
};

// Operator names of Chroma's where and where-document maps. Equality has no name: it
// is the short form {field: value}.
struct ChromaOperators {
  static constexpr std::string_view AND = "$and";
  static constexpr std::string_view OR = "$or";
  static constexpr std::string_view NE = "$ne";
  static constexpr std::string_view GT = "$gt";
  static constexpr std::string_view LT = "$lt";
  static constexpr std::string_view GTE = "$gte";
  static constexpr std::string_view LTE = "$lte";
  static constexpr std::string_view IN = "$in";
  static constexpr std::string_view NIN = "$nin";
  static constexpr std::string_view TEXT_CONTAINS = "$contains";
  static constexpr std::string_view NOT_CONTAINS = "$not_contains";
};

// The content operator Chroma knows, and the operator that expresses the negation of
// a clause (a where map has no NOT).
class ChromaOperatorMapper {
 public:
  // The where-document operator of a content clause's operator; only TEXT_CONTAINS
  // has one ("$contains").
  static std::optional<std::string_view> to_chroma(core::filters::FilterOperator op);
  // EQ<->NE, GT<->LTE, LT<->GTE, IN<->NIN; nullopt for the other operators.
  static std::optional<core::filters::FilterOperator> get_inverse_operator(core::filters::FilterOperator op);
  static bool has_inverse(core::filters::FilterOperator op);
};

// The three parts of a translated filter; each absent when the filter gave none.
struct ChromaQueryComponents {
  std::optional<boost::json::object> where_condition{};
  std::optional<boost::json::object> where_document{};
  // Identifiers the filter allows, in the order first named. Never empty: a filter
  // whose identifiers allow nothing matches no record and has no components.
  std::optional<std::vector<std::string>> id_values{};

  // The named arguments: "where", "where_document" and "ids", each when set (an empty
  // where map too; an empty identifier list never); nullopt when none is set.
  std::optional<boost::json::object> to_dict() const;
};

// Optional arguments of build_chroma_get_kwargs.
struct ChromaGetKwargsArgs {
  std::optional<std::vector<std::string>> include{};
  std::optional<std::int64_t> limit{};
  std::optional<std::int64_t> offset{};
  // The caller's further arguments; translated parts replace entries of their name.
  boost::json::object additional_kwargs{};
};

// The arguments of a collection `get`: the additional arguments, overlaid with the
// translated "where", "where_document" and "ids", then "include", "limit" and
// "offset" when given (zero and an empty list are values). nullopt when the filter
// matches no record: no `get` is needed, its answer is empty. Translation errors
// pass unchanged.
std::optional<boost::json::object> build_chroma_get_kwargs(const std::optional<core::filters::QueryFilter>& filters,
                                                           const ChromaQueryTranslator& query_translator,
                                                           ChromaGetKwargsArgs args = {});
// The arguments of a collection `delete`: as `get`, without include, limit and offset.
std::optional<boost::json::object> build_chroma_delete_kwargs(const std::optional<core::filters::QueryFilter>& filters,
                                                              const ChromaQueryTranslator& query_translator,
                                                              boost::json::object additional_kwargs = {});

// An ISO date-time text without time zone ("2025-11-18T12:23:58" with an optional
// fraction) as seconds since the epoch, read in the machine's local time zone (a
// double, microseconds as its fraction; further fraction digits dropped). Any other
// value, and a text naming no valid date and time, comes back unchanged.
boost::json::value convert_datetime_value_for_chromadb(const boost::json::value& value);

// ---- metadata codec ------------------------------------------------------------------

// The prefix of a tagged value and the marker member of its object.
inline constexpr std::string_view SERIALIZED_PREFIX = "__chroma_json:";
inline constexpr std::string_view TAGGED_MARKER = "__tag__";

// Texts, numbers and booleans as they are; every other value (null, lists, maps) as
// its tagged JSON text. Keys and their order are kept; none gives an empty map.
boost::json::object serialize_metadata(const std::optional<boost::json::object>& metadata);
// What the capabilities write: serialize_metadata.
boost::json::object sanitize_metadata(const std::optional<boost::json::object>& metadata);
// Tagged texts back to their values; anything else (a foreign or damaged text among
// them) unchanged. Never fails; none gives an empty map.
boost::json::object deserialize_metadata(const std::optional<boost::json::object>& metadata);
// The same for one value: a tagged text gives its value, anything else itself.
boost::json::value deserialize_metadata_value(const boost::json::value& value);

}  // namespace tavlo_datastore::data_store::chroma
