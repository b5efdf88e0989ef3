#pragma once
// What the programs of the pages' code share, kept apart from the code a page shows:
// the test servers' addresses, a toy embedding invoker and the check of an answer.
//
// A page's program starts with the lines the page shows once (its headers, aliases and
// `using` lines), so that a block pasted with them compiles. This header therefore
// brings no name of the library: the invoker is only declared here, and what awaits
// the page's coroutine is included at the end of each program, after the page's code.

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace tavlo_core {
struct Chunk;
}
namespace tavlo_inference {
class BaseEMInvoker;
}

namespace tavlo_pages {

// The test server's variable TAVLO_TEST_<name> (for example "REDIS_URL"), or nothing
// when it is unset or empty.
inline std::optional<std::string> server(std::string_view name) {
  std::string variable = "TAVLO_TEST_" + std::string(name);
  const char* value = std::getenv(variable.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

// The host and port of an "http://host:port" address, or nothing for another form.
inline std::optional<std::pair<std::string, std::int64_t>> host_and_port(const std::string& url) {
  std::smatch parts;
  static const std::regex form(R"(https?://([^/:]+):([0-9]+)/?)");
  if (!std::regex_match(url, parts, form)) return std::nullopt;
  return std::pair{parts[1].str(), std::int64_t{std::stoll(parts[2].str())}};
}

// A deterministic embedding of 32 dimensions (the words of a text hashed into buckets,
// then normalised), so the pages' code runs offline with the same vectors everywhere.
std::shared_ptr<tavlo_inference::BaseEMInvoker> toy_embedder();

// Five recipes the pages store before they retrieve: ids "1" to "5", each with a
// "category" ("baking" or "soup") and a "year":
//   1 Banana bread (baking, 2021)   2 Apple pie (baking, 2019)   3 Tomato soup (soup, 2022)
//   4 Cherry tart (baking, 2023)    5 Carrot and ginger soup (soup, 2020)
std::vector<tavlo_core::Chunk> recipes();

// Deletes an index of a server of the Elasticsearch family (what an earlier run left);
// a missing one is fine.
void delete_elastic_index(const std::string& url, const std::string& index);

// "3,5": the ids of the chunks (or of anything with an `id`), in order.
template <class Items>
std::string ids(const Items& items) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += ",";
    out += item.id;
  }
  return out;
}

// A value read from a cache as text: a text as it is, other JSON as JSON, a miss as "(miss)".
inline std::string text_of(const std::optional<boost::json::value>& value) {
  if (!value) return "(miss)";
  if (const auto* text = value->if_string()) return std::string(*text);
  return boost::json::serialize(*value);
}

// Throws when a step answered other than the page says.
inline void expect(std::string_view what, const std::string& got, const std::string& wanted) {
  if (got != wanted) {
    throw std::runtime_error(std::string(what) + ": expected " + wanted + ", got " + got);
  }
}

}  // namespace tavlo_pages
