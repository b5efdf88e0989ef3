#pragma once
// The cache package (tavlo_datastore::cache). Published names: MatchingStrategy, Cache.
// BaseCache and the decorator's machinery are reached through cache/base.hpp and
// cache/decorator.hpp, the cache over an older vector store through its own header.

#include "tavlo_datastore/cache/base.hpp"
#include "tavlo_datastore/cache/cache.hpp"
