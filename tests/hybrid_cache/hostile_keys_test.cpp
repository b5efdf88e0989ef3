// Hostile keys through the in-memory and the file-system hybrid caches (the table of
// hostile_keys.hpp): every key round-trips exactly or is refused at store, a delete
// removes its key alone and a clear removes everything.

#include <unistd.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "hybrid_cache/hostile_keys.hpp"
#include "tavlo_datastore/cache/hybrid_cache/file_system_hybrid_cache.hpp"
#include "tavlo_datastore/cache/hybrid_cache/in_memory_hybrid_cache.hpp"

namespace tavlo_test {
namespace {

TEST(HostileKeys, InMemoryHybridCacheKeepsEveryKeyApart) {
  check_hostile_keys(hc::InMemoryHybridCache::create(), {});
}

TEST(HostileKeys, FileSystemHybridCacheTakesSingleFileNamesOnly) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tavlo-hostile-" + std::to_string(::getpid()) + "-" + std::to_string(std::random_device{}()));
  {
    auto cache = hc::FileSystemHybridCache::create(dir.string());
    check_hostile_keys(cache, {"slash", "dot-dot inside", "only slash", "empty", "dot", "dot-dot", "10 kB",
                               "NUL inside", "NUL alone", "trailing slash", "double slash", "leading slash"});
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavlo_test
