/*
 * Supplies the out-of-line parts of the caching decorator: the key text forms of floats and JSON
 * values, the check that refuses decoration settings a cache does not take, and the warning and
 * error that the wrapper templates raise.
 */
#include "tavlo_datastore/cache/decorator.hpp"

#include <array>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/observability/trace.hpp"

namespace tavlo_datastore::cache {

// Floats follow Python's repr rather than std::to_string, so 1.0 is keyed as "1.0", not
// "1.000000".
std::string to_key_text(double value) { return internal::py_float_repr(value); }
std::string to_key_text(const boost::json::value& value) { return internal::py_str(value); }
// Objects and arrays are wrapped in a json::value so that they share the value's repr.
std::string to_key_text(const boost::json::object& value) { return internal::py_repr(boost::json::value(value)); }
std::string to_key_text(const boost::json::array& value) { return internal::py_repr(boost::json::value(value)); }
// A JSON string's key text is its characters without quotes, as str() writes a Python string.
std::string to_key_text(const boost::json::string& value) { return std::string(value); }

void refuse_unexpected(const CacheArgs& args, std::string_view function, unsigned accepted) {
  // Pairs each optional member with whether it is set. Index i of this array and of `names` must
  // name the same member.
  const std::array<std::pair<CacheArg, bool>, 5> given{{
      {CacheArg::matching_strategy, args.matching_strategy.has_value()},
      {CacheArg::matching_config, args.matching_config.has_value()},
      {CacheArg::eviction_config, args.eviction_config.has_value()},
      {CacheArg::saving_config, args.saving_config.has_value()},
      {CacheArg::ttl, args.ttl.has_value()},
  }};
  const std::array<std::string_view, 5> names{"matching_strategy", "matching_config", "eviction_config",
                                              "saving_config", "ttl"};
  for (std::size_t i = 0; i < given.size(); ++i) {
    // A member is refused only when it is set and its bit is absent from `accepted`. For example,
    // accepted = matching_strategy | ttl is 17; with saving_config set, 17 & 8 is 0, so the error
    // names 'saving_config'.
    if (given[i].second && (accepted & static_cast<unsigned>(given[i].first)) == 0) {
      // Only the first offending member in array order is reported.
      throw tavlo_core::TypeError(std::string(function) + "() got an unexpected keyword argument '" +
                                  std::string(names[i]) + "'");
    }
  }
}

namespace detail {

void log_unconvertible(const std::string& key, const std::type_info& type, const std::exception_ptr& error) {
  // The logger is fetched once, on first use, and shared by every later warning.
  static const auto logger = tavlo_core::LoggerManager().get_logger("tavlo_datastore.cache.decorator");
  logger->warn("Cached value of key {} does not convert to {}; calling the function: {}", internal::py_repr(key),
               observability::trace::bare_class_name(type), tavlo_core::exception_message(error));
}

void throw_name_or_key_func() { throw DatastoreValueError(std::string(NAME_OR_KEY_FUNC_MESSAGE)); }

}  // namespace detail
}  // namespace tavlo_datastore::cache
