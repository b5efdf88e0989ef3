// A task-queue eviction worker built against the installed package: it registers the
// eviction task (evict_loop_task(), which rebuilds the store through build_data_store)
// and runs an EvictionWorker on the broker given as its argument until its standard
// input ends. Without an argument, scripts/check-install.sh runs it against a port
// where no broker listens: the worker's start must fail with the RESP client's
// connection error.
#include <exception>
#include <iostream>
#include <string>

#include "tavlo_datastore/cache/vector_cache/eviction_manager/celery_tasks.hpp"
#include "tavlo_datastore/cache/vector_cache/eviction_manager/celery_worker.hpp"
#include "tavlo_datastore/net/redis.hpp"

namespace em = tavlo_datastore::cache::vector_cache::eviction_manager;

int main(int argc, char** argv) {
  const bool no_broker = argc < 2;
  try {
    auto app = em::CeleryApp::create(no_broker ? "redis://127.0.0.1:1/0" : argv[1]);
    app->register_task(em::evict_loop_task());
    if (!app->task(em::EVICT_LOOP_TASK_NAME)) {
      std::cerr << "worker: the eviction task is not registered\n";
      return 1;
    }
    em::EvictionWorkerOptions options;
    options.queues = {std::string(em::DEFAULT_EVICTION_QUEUE)};
    auto worker = em::EvictionWorker::create(app, options);
    try {
      worker->start();
    } catch (const tavlo_datastore::net::RedisConnectionError& e) {
      if (!no_broker) throw;
      std::cout << "worker: linked; no broker, as expected (" << e.what() << ")\n";
      return 0;
    }
    if (no_broker) {
      std::cerr << "worker: started without a broker\n";
      return 1;
    }
    std::cout << "worker: " << worker->hostname() << " consumes " << em::DEFAULT_EVICTION_QUEUE << "\n";
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    worker->stop();
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "worker failed: " << e.what() << "\n";
    return 1;
  }
}
