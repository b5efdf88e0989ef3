/*
 * Turns a map of named arguments into a TTL, LRU or LFU strategy. Both overloads of
 * build_eviction_strategy end in build, which lowercases the type text, picks the strategy and
 * reads only the arguments that strategy needs. _extract_capacity and python_int read the capacity
 * the way Python's int() does, with the same error texts.
 */
#include "tavlo_datastore/cache/vector_cache/eviction_strategy/build_eviction_strategy.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include "tavlo_datastore/cache/vector_cache/eviction_strategy/lfu_eviction_strategy.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy/lru_eviction_strategy.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_strategy/ttl_eviction_strategy.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/internal/unicode.hpp"

namespace tavlo_datastore::cache::vector_cache::eviction_strategy {

namespace json = boost::json;

namespace {

constexpr std::int64_t INT_MAX64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t INT_MIN64 = std::numeric_limits<std::int64_t>::min();

// A named argument that is given and not null.
const json::value* given(const Kwargs& kwargs, std::string_view name) {
  const json::value* v = kwargs.if_contains(name);
  // A key whose value is JSON null counts as absent, so {"strategy_type": null} falls through to
  // "type".
  return v != nullptr && !v->is_null() ? v : nullptr;
}

// Python's int(value).
std::int64_t python_int(const json::value& value) {
  switch (value.kind()) {
    case json::kind::bool_: return value.get_bool() ? 1 : 0;
    case json::kind::int64: return value.get_int64();
    // Unsigned values above the signed maximum are clamped, not wrapped.
    case json::kind::uint64: return value.get_uint64() > static_cast<std::uint64_t>(INT_MAX64) ? INT_MAX64
                                                                                         : static_cast<std::int64_t>(value.get_uint64());
    case json::kind::double_: {
      const double d = value.get_double();
      if (std::isnan(d)) throw tavlo_core::ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw tavlo_core::ValueError("cannot convert float infinity to integer");
      // Truncates toward zero as int() does, so 10.7 gives 10 and -2.5 gives -2; values at or
      // beyond plus or minus 2^63 clamp to the 64-bit limits.
      const double t = std::trunc(d);
      if (t >= 9223372036854775808.0) return INT_MAX64;
      if (t < -9223372036854775808.0) return INT_MIN64;
      return static_cast<std::int64_t>(t);
    }
    case json::kind::string: {
      const json::string& text = value.get_string();
      const std::optional<internal::PyInt> parsed = internal::py_parse_int(std::string_view(text));
      if (!parsed) throw tavlo_core::ValueError("invalid literal for int() with base 10: " + internal::py_repr(value));
      // An overflowing literal clamps by sign: any '-' in the text sends it to the minimum,
      // otherwise to the maximum.
      if (parsed->overflow) return text.find('-') != json::string::npos ? INT_MIN64 : INT_MAX64;
      return parsed->value;
    }
    default:
      throw tavlo_core::TypeError("int() argument must be a string, a bytes-like object or a real number, not '" +
                                  std::string(internal::py_type_name(value)) + "'");
  }
}

std::shared_ptr<BaseEvictionStrategy> build(const json::value& resolved_type, const Kwargs& kwargs) {
  // A non-text type takes its Python str() text before lowering; a number such as 5 becomes "5"
  // and is refused as unsupported.
  const std::string raw_type = resolved_type.is_string() ? std::string(resolved_type.get_string())
                                                         : internal::py_str(resolved_type);
  // Lowercasing lets "TTL" or "Lru" match the enum texts, while raw_type keeps the original
  // spelling for the error message.
  const std::string st_type = internal::py_lower(raw_type);
  if (st_type == to_string(EvictionStrategyType::TTL)) {
    const json::value* ttl = given(kwargs, "ttl");
    if (ttl == nullptr) {
      throw DatastoreValueError("TTL eviction strategy requires a 'ttl' parameter. Provide the missing value and retry.");
    }
    // The ttl is passed on as given; TTLEvictionStrategy does its own checking.
    return std::make_shared<TTLEvictionStrategy>(*ttl);
  }
  const bool lru = st_type == to_string(EvictionStrategyType::LRU);
  if (lru || st_type == to_string(EvictionStrategyType::LFU)) {
    // The capacity is read only once the type is LRU or LFU, so an unreadable capacity beside type
    // "ttl" is never read.
    const std::optional<std::int64_t> max_entries = _extract_capacity(kwargs);
    if (!max_entries) {
      throw DatastoreValueError(std::string(lru ? "LRU" : "LFU") +
                                " eviction strategy requires 'max_entries' or 'max_capacity' or 'capacity'. Provide "
                                "the missing value and retry.");
    }
    if (lru) return std::make_shared<LRUEvictionStrategy>(*max_entries);
    return std::make_shared<LFUEvictionStrategy>(*max_entries);
  }
  throw DatastoreValueError("Unsupported eviction strategy type: '" + raw_type +
                            "'. Use a supported eviction strategy type and retry.");
}

}  // namespace

std::optional<std::int64_t> _extract_capacity(const Kwargs& kwargs) {
  // The first name that is given and not null wins over later ones, so max_entries 5 with capacity
  // 9 gives 5.
  for (std::string_view name : {"max_entries", "max_capacity", "capacity"}) {
    if (const json::value* v = given(kwargs, name)) return python_int(*v);
  }
  return std::nullopt;
}

std::shared_ptr<BaseEvictionStrategy> build_eviction_strategy(Kwargs kwargs) {
  const json::value* resolved = given(kwargs, "strategy_type");
  if (resolved == nullptr) resolved = given(kwargs, "type");
  if (resolved == nullptr) {
    throw DatastoreValueError(
        "Eviction strategy requires a 'strategy_type' or 'type' parameter. Provide the missing value and retry.");
  }
  return build(*resolved, kwargs);
}

std::shared_ptr<BaseEvictionStrategy> build_eviction_strategy(EvictionStrategyType strategy_type, Kwargs kwargs) {
  // The member's text takes the same path as a given string, so a strategy_type in kwargs is never
  // read here.
  return build(json::string(to_string(strategy_type)), kwargs);
}

}  // namespace tavlo_datastore::cache::vector_cache::eviction_strategy
