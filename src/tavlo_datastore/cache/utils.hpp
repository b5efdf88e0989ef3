#pragma once
// The cache entries' identifiers, the readable default key of the caches over data
// stores, and the value encoding of cached results.

#include <string>
#include <string_view>
#include <typeinfo>

#include <boost/json/value.hpp>

#include "tavlo_datastore/cache/decorator.hpp"

namespace tavlo_datastore::cache {

// The identifier of the entry of `key`: "cache_" followed by the key.
std::string generate_cache_id(std::string_view key);

// The readable key of a call of the function named `func_name`: the name, "_", the
// positional arguments' texts joined by "_", "_", and the named arguments as
// name ":" text joined by "_", in call order ("f_1_2_x:3", "f__"). Inside argument
// texts and names, "\", "_" and ":" are escaped with "\", so ("a_b") and ("a", "b")
// give different keys ("f_a\_b_" and "f_a_b_"); the keys of arguments without those
// characters are unchanged.
std::string generate_key_from_func(std::string_view func_name, const CallArguments& call);
template <class... A>
std::string generate_key_from_func(std::string_view func_name, const A&... args) {
  return generate_key_from_func(func_name, capture_call(args...));
}

// The JSON form of a value JSON cannot write itself: a record's to_json(). A value of
// any other type raises DatastoreTypeError "Object of type <T> is not JSON
// serializable. Pass a value of the supported type and retry." (the bare type name).
template <class T>
boost::json::value encode_model(const T& value);

namespace detail {
[[noreturn]] void throw_not_serializable(const std::type_info& type);
}  // namespace detail

template <class T>
boost::json::value encode_model(const T& value) {
  if constexpr (detail::has_to_json<T>) {
    return boost::json::value(value.to_json());
  } else {
    detail::throw_not_serializable(typeid(T));
  }
}

// The stored text of a result: a JSON string as its text, anything else as Python's
// json.dumps of it (", " and ": ", non-ASCII escaped).
std::string encode_value(const boost::json::value& result);

// The value of a stored text: its JSON reading (NaN and Infinity accepted), or the
// text itself when it is not valid JSON.
boost::json::value decode_value(std::string_view text);

}  // namespace tavlo_datastore::cache
