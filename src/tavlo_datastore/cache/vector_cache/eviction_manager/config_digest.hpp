#pragma once
// The digest that names what the eviction workers share for one configuration (the
// lock key): every process derives equal text, and so an equal digest, from equal
// configurations.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

namespace tavlo_datastore::cache::vector_cache::eviction_manager {

// Hexadecimal digits of a digest that a key keeps.
inline constexpr std::size_t TASK_ID_HASH_LENGTH = 16;

// JSON text of a configuration map with the keys sorted at every level, ", " and ": "
// as separators and every non-ASCII character as a \u escape (Python's
// json.dumps(config, sort_keys=True)).
std::string config_json_text(const boost::json::object& config);
// The first `length` (at most 64) lower-case hexadecimal digits of the SHA-256 digest
// of the text's bytes.
std::string config_digest(std::string_view text, std::size_t length = TASK_ID_HASH_LENGTH);

}  // namespace tavlo_datastore::cache::vector_cache::eviction_manager
