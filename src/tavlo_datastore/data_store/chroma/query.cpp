/*
 * Turns translated filters into the JSON arguments of Chroma's collection get and delete calls. It
 * also maps filter operators to Chroma names and their negations, converts ISO date-time texts to
 * epoch seconds for ordering comparisons, and encodes metadata so values Chroma cannot hold
 * survive a round trip. The get and delete builders share selection_kwargs: it runs the
 * translator, gives nullopt when the filter can match nothing so no request is sent, and otherwise
 * overlays the translated parts on the caller's arguments. The codec is symmetric: serialize tags
 * every value that is not a text, number or boolean, and deserialize unwraps only texts that parse
 * back to a tagged object.
 */
#include "tavlo_datastore/data_store/chroma/query.hpp"

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/data_store/chroma/translator.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::chroma {

namespace json = boost::json;
using core::filters::FilterOperator;
using core::filters::QueryFilter;

// ---- operators ----

std::optional<std::string_view> ChromaOperatorMapper::to_chroma(FilterOperator op) {
  // Any other operator gives nullopt, which content_leaf in the translator treats as an
  // unsupported content operator.
  if (op == FilterOperator::TEXT_CONTAINS) return ChromaOperators::TEXT_CONTAINS;
  return std::nullopt;
}

std::optional<FilterOperator> ChromaOperatorMapper::get_inverse_operator(FilterOperator op) {
  // Each pair is an exact complement, so NOT(x > 5) becomes x <= 5 and NOT(x IN [...]) becomes x
  // NIN [...]; operators such as ARRAY_CONTAINS or EXISTS have no pair and give nullopt.
  switch (op) {
    case FilterOperator::EQ: return FilterOperator::NE;
    case FilterOperator::NE: return FilterOperator::EQ;
    case FilterOperator::GT: return FilterOperator::LTE;
    case FilterOperator::LT: return FilterOperator::GTE;
    case FilterOperator::GTE: return FilterOperator::LT;
    case FilterOperator::LTE: return FilterOperator::GT;
    case FilterOperator::IN: return FilterOperator::NIN;
    case FilterOperator::NIN: return FilterOperator::IN;
    default: return std::nullopt;
  }
}

bool ChromaOperatorMapper::has_inverse(FilterOperator op) { return get_inverse_operator(op).has_value(); }

// ---- request arguments ----

std::optional<json::object> ChromaQueryComponents::to_dict() const {
  json::object out;
  if (where_condition) out[ChromaCollectionKeys::WHERE] = *where_condition;
  if (where_document) out[ChromaCollectionKeys::WHERE_DOCUMENT] = *where_document;
  // An empty identifier list is left out rather than sent as "ids": [].
  if (id_values && !id_values->empty()) {
    json::array ids;
    for (const std::string& id : *id_values) ids.emplace_back(id);
    out[ChromaCollectionKeys::IDS] = std::move(ids);
  }
  // nullopt here lets selection_kwargs leave the caller's arguments untouched.
  if (out.empty()) return std::nullopt;
  return out;
}

namespace {

// The caller's arguments overlaid with the translated parts; nullopt when the filter
// matches no record.
std::optional<json::object> selection_kwargs(const std::optional<QueryFilter>& filters,
                                             const ChromaQueryTranslator& translator, json::object kwargs) {
  core::filters::FilterWalk<ChromaQueryComponents> walk = translator.translate(filters);
  // A filter that can match nothing yields no arguments at all; the callers skip the request and
  // treat its answer as empty.
  if (walk.matches_nothing()) return std::nullopt;
  // An absent filter, or one that matches everything, leaves the caller's arguments as they are.
  if (walk.constrains()) {
    if (std::optional<json::object> parts = walk.translation()->to_dict()) {
      // insert_or_assign, so a caller's own "where", "where_document" or "ids" is replaced by the
      // translated one.
      for (auto& [key, value] : *parts) kwargs.insert_or_assign(key, std::move(value));
    }
  }
  return kwargs;
}

}  // namespace

std::optional<json::object> build_chroma_get_kwargs(const std::optional<QueryFilter>& filters,
                                                    const ChromaQueryTranslator& query_translator,
                                                    ChromaGetKwargsArgs args) {
  std::optional<json::object> kwargs = selection_kwargs(filters, query_translator, std::move(args.additional_kwargs));
  if (!kwargs) return std::nullopt;
  // Only presence is tested, so an empty include list is still sent as "include": [].
  if (args.include) {
    json::array include;
    for (const std::string& field : *args.include) include.emplace_back(field);
    kwargs->insert_or_assign(ChromaCollectionKeys::INCLUDE, std::move(include));
  }
  // Likewise a limit or offset of 0 is inserted, since the optional is tested and not its value.
  if (args.limit) kwargs->insert_or_assign(ChromaCollectionKeys::LIMIT, *args.limit);
  if (args.offset) kwargs->insert_or_assign(ChromaCollectionKeys::OFFSET, *args.offset);
  return kwargs;
}

std::optional<json::object> build_chroma_delete_kwargs(const std::optional<QueryFilter>& filters,
                                                       const ChromaQueryTranslator& query_translator,
                                                       json::object additional_kwargs) {
  return selection_kwargs(filters, query_translator, std::move(additional_kwargs));
}

// ---- date-times ----

namespace {

// Reads exactly `count` decimal digits starting at `from`; false if the text is too short or any
// character is not a digit. For example digits("2025-11", 0, 4, y) sets y to 2025.
bool digits(std::string_view text, std::size_t from, std::size_t count, int& out) {
  if (from + count > text.size()) return false;
  out = 0;
  for (std::size_t i = from; i < from + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// The Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Indexes the table without checking `month`; its one caller tests 1 <= month <= 12 first, and
  // the || chain there short-circuits before this call.
  return month == 2 && leap_year(year) ? 29 : days[month - 1];
}

}  // namespace

json::value convert_datetime_value_for_chromadb(const json::value& value) {
  if (!value.is_string()) return value;
  const std::string_view text = value.get_string();
  // YYYY-MM-DDTHH:MM:SS, then an optional fraction, and nothing else.
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // Fixed positions: "2025-11-18T12:23:58" has its separators at indexes 4, 7, 10, 13 and 16, and
  // 19 characters in all.
  if (text.size() < 19 || !digits(text, 0, 4, year) || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) ||
      text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return value;
  }
  int microseconds = 0;
  if (text.size() > 19) {
    // Anything after the seconds other than a dot followed by digits, such as "Z", "+01:00" or a
    // bare trailing ".", leaves the value unchanged.
    if (text[19] != '.' || text.size() == 20) return value;
    // Each fraction digit is weighted by the current scale: ".5" gives 500000 µs and ".123456"
    // gives 123456. From the seventh digit on, the integer scale is 0, so further digits add
    // nothing.
    int scale = 100000;
    for (std::size_t i = 20; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return value;
      microseconds += (text[i] - '0') * scale;
      scale /= 10;
    }
  }
  // Rejects calendar-invalid texts such as "2023-02-29T00:00:00" or a second of 60; negatives
  // cannot occur because only digits were read.
  if (year < 1 || month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return value;
  }
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  // -1 lets mktime decide whether daylight saving applies, so the result depends on the machine's
  // local time zone.
  local.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&local);
  // For example, a text ending ":58.25" gives mktime's seconds plus 0.25.
  return json::value(static_cast<double>(seconds) + microseconds / 1e6);
}

// ---- metadata codec ----

namespace {

// The scalar kinds Chroma holds directly; null, arrays and objects need tagging.
bool stored_as_is(const json::value& v) { return v.is_string() || v.is_number() || v.is_bool(); }

// Wraps the value as {"__tag__": true, "data": v}, dumps it in Python's json.dumps spelling and
// puts SERIALIZED_PREFIX in front.
json::value tagged_text(const json::value& v) {
  json::object tagged;
  tagged.emplace(TAGGED_MARKER, true);
  tagged.emplace("data", v);
  std::string text(SERIALIZED_PREFIX);
  internal::py_json_dumps_to(text, tagged);
  return json::value(std::move(text));
}

}  // namespace

json::object serialize_metadata(const std::optional<json::object>& metadata) {
  json::object out;
  if (!metadata) return out;
  out.reserve(metadata->size());
  // Keys keep their order; only the values are replaced.
  for (const auto& [key, value] : *metadata) out.emplace(key, stored_as_is(value) ? value : tagged_text(value));
  return out;
}

// The capabilities' write path is exactly serialize_metadata.
json::object sanitize_metadata(const std::optional<json::object>& metadata) { return serialize_metadata(metadata); }

json::value deserialize_metadata_value(const json::value& value) {
  if (!value.is_string()) return value;
  const std::string_view text = value.get_string();
  // Ordinary texts without the prefix, which is most stored texts, are returned untouched.
  if (!text.starts_with(SERIALIZED_PREFIX)) return value;
  json::value parsed;
  try {
    parsed = internal::py_json_loads(text.substr(SERIALIZED_PREFIX.size()));
  } catch (const tavlo_core::ValueError&) {  // not JSON, or nested too deep
    return value;
  }
  const json::object* tagged = parsed.if_object();
  if (tagged == nullptr) return value;
  const json::value* marker = tagged->if_contains(TAGGED_MARKER);
  const json::value* data = tagged->if_contains("data");
  // The marker must be present and truthy under Python's rules, and "data" must be present. A user
  // text such as the prefix followed by {"data": 1} therefore stays a text.
  if (marker == nullptr || !internal::py_truthy(*marker) || data == nullptr) return value;
  return *data;
}

json::object deserialize_metadata(const std::optional<json::object>& metadata) {
  json::object out;
  if (!metadata) return out;
  out.reserve(metadata->size());
  for (const auto& [key, value] : *metadata) out.emplace(key, deserialize_metadata_value(value));
  return out;
}

}  // namespace tavlo_datastore::data_store::chroma
