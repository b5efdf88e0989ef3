// Uses the installed headers and libraries only: builds an in-memory store through
// the factory, stores a chunk with the fulltext capability and reads it back, caches a
// value through the store's as_cache, then catches every back end's error kinds by
// type (error_kinds.cpp).
#include <exception>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "tavlo_core/async.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore.hpp"
#include "tavlo_datastore/build_config.hpp"
#include "tavlo_datastore/cache.hpp"

using tavlo_core::Chunk;
using tavlo_core::Task;

int check_error_kinds();

Task<int> run() {
  auto store = tavlo_datastore::build_data_store("in-memory/x");
  store->with_fulltext();

  Chunk chunk{.id = "c1", .content = "installed and linked", .metadata = {{"kind", "check"}}};
  auto create = store->fulltext()->create(std::move(chunk));
  co_await std::move(create);

  auto retrieve = store->fulltext()->retrieve();
  std::vector<Chunk> found = co_await std::move(retrieve);
  if (found.size() != 1 || found[0].id != "c1" || found[0].content != "installed and linked") {
    std::cerr << "consumer: unexpected retrieval result (" << found.size() << " chunks)\n";
    co_return 1;
  }
  std::cout << "consumer: tavlo_datastore " << TAVLO_DATASTORE_VERSION << " stored and retrieved chunk "
            << found[0].id << "\n";

  auto cache = store->as_cache();
  auto cached_store = cache->store("answer", boost::json::value("42"));
  co_await std::move(cached_store);
  auto lookup = cache->retrieve("answer");
  std::optional<boost::json::value> cached = co_await std::move(lookup);
  if (!cached || *cached != boost::json::value(42)) {
    std::cerr << "consumer: the cache over the store did not answer its value\n";
    co_return 1;
  }
  std::cout << "consumer: cached and retrieved a value through as_cache\n";
  co_return 0;
}

int main() {
  try {
    const int status = tavlo_core::syncify(run());
    if (status != 0) return status;
    if (const int failed = check_error_kinds(); failed != 0) {
      std::cerr << "consumer: " << failed << " error kind(s) not caught by type\n";
      return 1;
    }
    std::cout << "consumer: every error kind caught by type\n";
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "consumer failed: " << e.what() << "\n";
    return 1;
  }
}
