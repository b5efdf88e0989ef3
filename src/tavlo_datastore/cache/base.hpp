#pragma once
// What every cache of the library shares: the ways a requested key is matched against
// the stored keys, and the cache contract.
//
// BaseCache has five operations, all abstract: `cache` (here the slot `cached_calls`,
// the cache's side of every call of a decorated function; each cache's own `cache`
// builds its decorator on it, see decorator.hpp), `retrieve`, `store`, `delete_` and
// `clear`. Each has a body of its own that raises DatastoreNotImplementedError with its
// default message; it runs only when an override calls up to it. A cache adds its own
// parameters through overloads that only the concrete type offers.

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/enum.hpp"

namespace tavlo_datastore::cache {

using tavlo_core::Task;

// How a cache matches a requested key. A member equals its text ("exact", "fuzzy",
// "semantic"), which is what spans record and messages print.
enum class MatchingStrategy { EXACT, FUZZY, SEMANTIC };

TAVLO_ENUM_TEXT(MatchingStrategy)

struct CacheArgs;
class CachedCalls;

class BaseCache {
 public:
  virtual ~BaseCache() = default;

  // The cache's side of the calls of functions decorated with `args` (the slot of the
  // contract's `cache`; see decorator.hpp).
  virtual std::shared_ptr<CachedCalls> cached_calls(CacheArgs args) = 0;
  // The cached value of `key`, or nullopt when nothing is found.
  virtual Task<std::optional<boost::json::value>> retrieve(std::string key) = 0;
  // Stores `value` under `key`.
  virtual Task<void> store(std::string key, boost::json::value value) = 0;
  // Removes the entries of one key, or of each key of a list.
  virtual Task<void> delete_(std::string key) = 0;
  virtual Task<void> delete_(std::vector<std::string> keys) = 0;
  // Removes every cached entry.
  virtual Task<void> clear() = 0;

 protected:
  BaseCache() = default;
  BaseCache(const BaseCache&) = default;
  BaseCache& operator=(const BaseCache&) = default;
};

}  // namespace tavlo_datastore::cache

template <>
struct tavlo_datastore::internal::EnumTraits<tavlo_datastore::cache::MatchingStrategy> {
  using E = tavlo_datastore::cache::MatchingStrategy;
  static constexpr std::string_view name = "MatchingStrategy";
  static constexpr std::array<std::pair<E, std::string_view>, 3> items{
      {{E::EXACT, "exact"}, {E::FUZZY, "fuzzy"}, {E::SEMANTIC, "semantic"}}};
  static constexpr std::array<std::string_view, 3> member_names{"EXACT", "FUZZY", "SEMANTIC"};
};
