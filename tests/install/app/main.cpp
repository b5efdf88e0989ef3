// An application built against an installation of the in_memory and redis components
// (tests/install/route.sh): it stores two chunks in an in-memory store and finds one by
// a filter, then does the same on Redis when REDIS_URL names a server with the search
// module (its index "tavlo_app_<pid>" is emptied at the end; the index stays).
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include "tavlo_core/async.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store.hpp"

namespace F = tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::Task;
using tavlo_datastore::core::capabilities::RetrieveArgs;
using tavlo_datastore::data_store::BaseDataStore;

// Stores two chunks and answers the ids of those in the category "baking".
Task<std::string> store_and_find(std::shared_ptr<BaseDataStore> store) {
  std::vector<Chunk> chunks = {
      {.id = "1", .content = "Banana bread", .metadata = {{"category", "baking"}}},
      {.id = "2", .content = "Tomato soup", .metadata = {{"category", "soup"}}}};
  auto create = store->fulltext()->create(std::move(chunks));
  co_await std::move(create);
  RetrieveArgs args{.filters = F::eq("metadata.category", "baking")};
  auto retrieve = store->fulltext()->retrieve(std::move(args));
  std::string ids;
  for (const auto& chunk : co_await std::move(retrieve)) ids += (ids.empty() ? "" : ",") + chunk.id;
  co_return ids;
}

Task<int> run(std::string redis_url) {
  auto memory = tavlo_datastore::data_store::build_data_store("in-memory/app");
  memory->with_fulltext();
  auto in_memory = store_and_find(memory);
  const std::string found = co_await std::move(in_memory);
  std::cout << "app: in memory, baking: " << found << "\n";
  if (found != "1") co_return 1;

  if (redis_url.empty()) {
    std::cout << "app: REDIS_URL is not set; the Redis store is not tried\n";
    co_return 0;
  }
  using tavlo_datastore::data_store::RedisDataStore;
  auto redis = RedisDataStore::create({.index_name = "tavlo_app_" + std::to_string(getpid()), .url = redis_url});
  redis->with_fulltext();
  auto on_redis = store_and_find(redis);
  const std::string found_on_redis = co_await std::move(on_redis);
  std::cout << "app: on Redis, baking: " << found_on_redis << "\n";
  co_await redis->fulltext()->clear();
  co_await redis->close();
  co_return found_on_redis == "1" ? 0 : 1;
}

int main() {
  const char* url = std::getenv("REDIS_URL");
  try {
    return tavlo_core::syncify(run(url != nullptr ? url : ""));
  } catch (const std::exception& e) {
    std::cerr << "app failed: " << e.what() << "\n";
    return 1;
  }
}
