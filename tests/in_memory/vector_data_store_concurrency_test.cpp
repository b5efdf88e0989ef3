// Several threads adding, looking up, deleting by id and ranking through one
// in-memory vector store at once: its own reads and removals of the shared chunk map
// take the map's lock like the capabilities do, and every chunk found carries the
// vector it was added with.

// The class is deprecated; its tests use it on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "support/fake_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/vector_data_store/in_memory_vector_data_store.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace vds = tavlo_datastore::vector_data_store;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_core::Task;
using tavlo_inference::Vector;

// Chunk "c<n>" always has the vector {n, 1} and the metadata {"n": n}.
Vector vector_of(int n) { return {static_cast<double>(n), 1.0}; }

Task<void> worker(std::shared_ptr<vds::InMemoryVectorDataStore> store, int w) {
  for (int i = 0; i < 80; ++i) {
    const int n = (w * 13 + i) % 30;
    const std::string id = "c" + std::to_string(n);
    switch (i % 4) {
      case 0: {
        auto t = store->add_chunks(Chunk{.id = id, .content = "text " + id, .metadata = {{"n", n}}}, vector_of(n));
        co_await std::move(t);
        break;
      }
      case 1: {
        std::vector<std::string> ids{id, "c" + std::to_string((n + 1) % 30), id};
        auto t = store->query_by_id(std::move(ids));
        for (const Chunk& c : co_await std::move(t)) {
          const int k = std::stoi(c.id.substr(1));
          EXPECT_EQ(c.metadata.at("vector"), (json::array{static_cast<double>(k), 1.0})) << c.id;
        }
        break;
      }
      case 2: {
        vds::QueryByVectorArgs args{.top_k = 5};
        auto t = store->query_by_vector(vector_of(n), std::move(args));
        for (const Chunk& c : co_await std::move(t)) EXPECT_TRUE(c.score.has_value());
        break;
      }
      default: {
        auto t = store->delete_chunks_by_ids("c" + std::to_string((n + 7) % 30));
        co_await std::move(t);
        break;
      }
    }
  }
}

TEST(InMemoryVectorDataStoreConcurrency, SharedMapUnderLoad) {
  auto store = vds::InMemoryVectorDataStore::create(std::make_shared<tavlo_test::FakeEMInvoker>());
  {
    asio::thread_pool pool(4);
    std::vector<std::future<void>> done;
    for (int w = 0; w < 6; ++w) done.push_back(asio::co_spawn(pool, worker(store, w), asio::use_future));
    for (auto& f : done) f.get();
    pool.join();
  }
  // Whatever is left is whole: each id once, with its own vector and metadata.
  const std::int64_t size = syncify(store->get_size());
  vds::QueryByFieldArgs all{};
  const std::vector<Chunk> left = syncify(store->query_by_field(json::object{}, all));
  EXPECT_EQ(static_cast<std::int64_t>(left.size()), size);
  for (const Chunk& c : left) {
    const int n = std::stoi(c.id.substr(1));
    EXPECT_EQ(c.metadata, (json::object{{"n", n}, {"vector", json::array{static_cast<double>(n), 1.0}}})) << c.id;
  }
}

}  // namespace
