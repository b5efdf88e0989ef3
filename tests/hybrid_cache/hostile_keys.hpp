#pragma once
// Keys a caller may pass that storage layers tend to read as something else (globs,
// query syntax, paths, URL escapes, control and NUL characters, bytes that are not
// UTF-8, very long and empty keys), and the walk every hybrid cache must pass with
// them: each key round-trips exactly or is refused with DatastoreValueError at store;
// a delete removes only its key; a clear removes every entry.

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "hybrid_cache/support.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_test {

struct HostileKey {
  std::string name;  // shown on failure, and named in a cache's list of refusals
  std::string key;
};

inline std::vector<HostileKey> hostile_keys() {
  using namespace std::string_literals;
  return {
      {"plain", "plain-key"},
      {"glob star", "plain*"},
      {"braces", "{a,b}"},
      {"brackets", "[ab]"},
      {"slash", "a/b"},
      {"pipe", "a|b"},
      {"colon", "a:b"},
      {"dot-dot inside", "a/../b"},
      {"blank tab newline", "a b\tc\nd"},
      {"only slash", "/"},
      {"empty", ""},
      {"dot", "."},
      {"dot-dot", ".."},
      {"star", "*"},
      {"question mark", "?"},
      {"10 kB", std::string(10 * 1024, 'k')},
      {"blanks only", "   "},
      {"whitespace only", " \t\n\r"},
      {"NUL inside", "nul\0inside"s},
      {"NUL alone", "\0"s},
      {"NUL-cut prefix", "nul"},
      {"control characters", "ctl\x01\x02\x1b[31m\x1f\x7f"},
      {"not UTF-8", "\xff\xfe bad"},
      {"replacement characters", "\xef\xbf\xbd\xef\xbf\xbd bad"},
      {"cut UTF-8", "caf\xc3"},
      {"escaped slash", "a%2Fb"},
      {"plus", "a+b"},
      {"blank", "a b"},
      {"query", "a?x=1&y=2#frag"},
      {"search syntax", "@key:{x} -(y|z) ~w"},
      {"trailing slash", "a/"},
      {"double slash", "a//b"},
      {"leading slash", "/a"},
      {"backslash", "a\\b"},
      {"composed e-acute", "caf\xc3\xa9"},
      {"decomposed e-acute", "cafe\xcc\x81"},
  };
}

// Walks the table through `cache`; `refused` names the keys the cache must refuse.
// With `exact_listing`, retrieve_all_keys must answer exactly the stored keys (a cache
// alone in its storage).
inline void check_hostile_keys(const std::shared_ptr<hc::BaseHybridCache>& cache, const std::set<std::string>& refused,
                               bool exact_listing = true) {
  namespace json = boost::json;
  const std::vector<HostileKey> keys = hostile_keys();
  auto value_of = [](std::size_t i) { return json::value("value #" + std::to_string(i)); };
  std::vector<std::size_t> stored;
  std::set<std::string> refused_seen;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    SCOPED_TRACE("store " + keys[i].name);
    try {
      run(cache->store(keys[i].key, value_of(i)));
      stored.push_back(i);
    } catch (const tavlo_datastore::DatastoreValueError& e) {
      refused_seen.insert(keys[i].name);
      EXPECT_NE(std::string(e.what()), "");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "neither stored nor refused clearly: " << e.what();
    }
  }
  EXPECT_EQ(refused_seen, refused);

  // Every stored key answers its own value; a refused key answers none.
  auto check_all = [&](const std::set<std::size_t>& gone) {
    for (std::size_t i : stored) {
      SCOPED_TRACE("retrieve " + keys[i].name);
      std::optional<json::value> got = run(cache->retrieve(keys[i].key));
      if (gone.contains(i)) {
        EXPECT_EQ(got, std::nullopt);
      } else {
        EXPECT_EQ(got, std::optional<json::value>(value_of(i)));
      }
    }
  };
  check_all({});
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (!refused_seen.contains(keys[i].name)) continue;
    SCOPED_TRACE("retrieve refused " + keys[i].name);
    try {
      EXPECT_EQ(run(cache->retrieve(keys[i].key)), std::nullopt);
    } catch (const tavlo_datastore::DatastoreValueError&) {
    }
  }
  if (exact_listing) {
    km::KeySet expected;
    for (std::size_t i : stored) expected.insert(keys[i].key);
    EXPECT_EQ(run(cache->retrieve_all_keys()), expected);
  }

  // Deleting the first half one key at a time removes that key alone.
  std::set<std::size_t> gone;
  for (std::size_t n = 0; n < stored.size() / 2; ++n) {
    const std::size_t i = stored[n];
    SCOPED_TRACE("delete " + keys[i].name);
    run(cache->delete_(keys[i].key));
    gone.insert(i);
    check_all(gone);
  }

  // A clear removes every entry left.
  run(cache->clear());
  for (std::size_t i : stored) gone.insert(i);
  check_all(gone);
  if (exact_listing) {
    EXPECT_TRUE(run(cache->retrieve_all_keys()).empty());
  }
}

}  // namespace tavlo_test
