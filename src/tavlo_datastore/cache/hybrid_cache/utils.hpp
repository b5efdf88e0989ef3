#pragma once
// Cache keys of the hybrid caches: SHA-256 digests (64 lower-case hexadecimal
// characters) of a function call or of a text or file.
//
//   generate_key_from_func("get_user", {1, "a"}, {{"b", 2}})
//       // sha256("get_user:['1', 'a'][('b', '2')]")
//   generate_cache_key("/data/report.pdf")      // digest of the file's content
//   generate_cache_key("some text", "ns:")      // digest of "ns:some text"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace tavlo_datastore::cache::hybrid_cache {

// The key of one call: SHA-256 of `func_name` ":" then the list of the positional
// arguments' text forms (str(x)) and the list of (name, text form) pairs of the named
// arguments sorted by name, both written as Python writes a list of texts
// (['1', 'a'] and [('b', '2')]). The order of the named arguments never changes the
// key; a value given by position and by name give different keys.
std::string generate_key_from_func(std::string_view func_name, const boost::json::array& args = {},
                                   const boost::json::object& kwargs = {});

// The same from text forms already made (the caching decorator's arguments).
std::string generate_key_from_func(std::string_view func_name, const std::vector<std::string>& args,
                                   std::vector<std::pair<std::string, std::string>> kwargs);

// The text that generate_key_from_func hashes.
std::string key_text_of_call(std::string_view func_name, const std::vector<std::string>& args,
                             std::vector<std::pair<std::string, std::string>> kwargs);

// SHA-256 of `key_prefix` followed by the content of the file `input` names (read in
// blocks of 4,096 bytes) when `input` names an existing entry of the file system, else
// followed by `input` itself. An entry that cannot be read (a folder, no permission)
// logs "Error hashing file <input>: <error>" at error level and raises
// tavlo_core::OSError.
std::string generate_cache_key(const std::string& input, std::string_view key_prefix = "");

}  // namespace tavlo_datastore::cache::hybrid_cache
