#pragma once
// The strategy factory: a new eviction strategy from a plain configuration, as a
// worker that receives its strategy as a configuration map rebuilds it.
//
//   auto ttl = build_eviction_strategy({{"strategy_type", "ttl"}, {"ttl", "1h"}});
//   auto lru = build_eviction_strategy({{"type", "lru"}, {"capacity", "100"}});
//   auto lfu = build_eviction_strategy(EvictionStrategyType::LFU, {{"max_capacity", 50}});
//
// The named arguments it reads (every other name is ignored, also a name that belongs
// to another type):
//   strategy_type              the type: a text ("ttl", "lru", "lfu", in any case) or a
//                              member's text; none or absent: `type` is read instead
//   type                       the type under its earlier name
//   ttl                        for "ttl": handed to TTLEvictionStrategy unchanged
//   max_entries, max_capacity, for "lru" and "lfu": the first one given and not null,
//   capacity                   read as Python's int() reads it (10.7 gives 10, " 100 "
//                              gives 100)
// Refusals, raised before any strategy is built (nothing is logged):
//   no type                    DatastoreValueError "Eviction strategy requires a
//                              'strategy_type' or 'type' parameter. Provide the missing
//                              value and retry."
//   "ttl" without ttl          DatastoreValueError "TTL eviction strategy requires a
//                              'ttl' parameter. Provide the missing value and retry."
//   "lru"/"lfu" without one    DatastoreValueError "LRU eviction strategy requires
//                              'max_entries' or 'max_capacity' or 'capacity'. Provide
//                              the missing value and retry." (LFU alike)
//   any other type             DatastoreValueError "Unsupported eviction strategy type:
//                              '<type as given>'. Use a supported eviction strategy type
//                              and retry." (nothing is trimmed: " ttl" is unsupported)
//   a capacity int() refuses   tavlo_core::ValueError "invalid literal for int() with
//                              base 10: 'abc'" or tavlo_core::TypeError "int() argument
//                              must be a string, a bytes-like object or a real number,
//                              not 'list'"
// and the strategies' own refusals (a bad ttl, a capacity of 0 or less).

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/json/object.hpp>

#include "tavlo_datastore/cache/vector_cache/eviction_strategy/eviction_strategy.hpp"
#include "tavlo_datastore/enum.hpp"

namespace tavlo_datastore::cache::vector_cache::eviction_strategy {

enum class EvictionStrategyType { TTL, LRU, LFU };

TAVLO_ENUM_TEXT(EvictionStrategyType)

// A new strategy from the named arguments above.
std::shared_ptr<BaseEvictionStrategy> build_eviction_strategy(Kwargs kwargs);
// The same with the type given as a member (a strategy_type among the arguments is
// then ignored).
std::shared_ptr<BaseEvictionStrategy> build_eviction_strategy(EvictionStrategyType strategy_type,
                                                              Kwargs kwargs = {});

// The capacity the arguments give (max_entries, max_capacity, capacity, in that order;
// a null counts as not given), read as Python's int(); none when none is given. A
// value beyond the 64-bit range counts as the nearest representable one.
std::optional<std::int64_t> _extract_capacity(const Kwargs& kwargs);

}  // namespace tavlo_datastore::cache::vector_cache::eviction_strategy

template <>
struct tavlo_datastore::internal::EnumTraits<tavlo_datastore::cache::vector_cache::eviction_strategy::EvictionStrategyType> {
  using E = tavlo_datastore::cache::vector_cache::eviction_strategy::EvictionStrategyType;
  static constexpr std::string_view name = "EvictionStrategyType";
  static constexpr std::array<std::pair<E, std::string_view>, 3> items{
      {{E::TTL, "ttl"}, {E::LRU, "lru"}, {E::LFU, "lfu"}}};
  static constexpr std::array<std::string_view, 3> member_names{"TTL", "LRU", "LFU"};
};
