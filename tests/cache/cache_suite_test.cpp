// The cache suite on the in-memory store (fulltext with fuzzy search, vector through
// the deterministic test invoker).

#include "cache/cache_suite.hpp"
#include "support/fake_em_invoker.hpp"
#include "tavlo_datastore/data_store/in_memory/data_store.hpp"

namespace {

tavlo_core::Task<tavlo_cache_suite::StorePtr> in_memory_store() {
  auto store = tavlo_datastore::data_store::in_memory::InMemoryDataStore::create();
  store->with_fulltext().with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
  co_return store;
}

}  // namespace

TAVLO_CACHE_SUITE(InMemory, (tavlo_cache_suite::CacheBackend{
                                .name = "in_memory", .make = in_memory_store, .fuzzy = true, .semantic = true}))
