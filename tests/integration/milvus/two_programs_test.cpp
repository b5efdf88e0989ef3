// Two programs starting at once on one new collection, for each capability, with the
// window made wide on purpose: another program has made the collection and makes its
// indexes half a second later; a program that finds the collection in between (its
// ensure_index), and one that found none and then finds it (its first create), both
// use the collection (the hybrid capability waits for the indexes), and every chunk is
// there. For the hybrid capability, also two real programs (processes) released at the
// same moment, round after round.

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "integration/milvus/stepped_client.hpp"
#include "support/fake_em_invoker.hpp"
#include "support/two_programs.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters.hpp"

namespace {

namespace caps = tavlo_datastore::core::capabilities;
namespace m = tavlo_datastore::data_store::milvus;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_test::FakeEMInvoker;

class TwoPrograms : public tavlo_test::SteppedMilvusServer {
 protected:
  using Store = std::shared_ptr<m::MilvusDataStore>;

  // `prepare` registers the capability, `ensure` makes the collection, `write` stores
  // the chunks, `count` counts what a store reads back.
  void run(const std::function<void(const Store&)>& prepare, const std::function<void(const Store&)>& ensure,
           const std::function<void(const Store&, std::vector<Chunk>)>& write,
           const std::function<std::set<std::string>(const Store&)>& read) {
    auto [maker, maker_client] = stepped_store();
    auto [finder, finder_client] = stepped_store();
    auto [writer, writer_client] = stepped_store();
    for (const Store& s : {maker, finder, writer}) prepare(s);
    std::promise<void> made_promise;
    std::shared_future<void> made = made_promise.get_future().share();
    std::promise<void> looked_promise;
    maker_client->index_delay = std::chrono::milliseconds(500);
    maker_client->collection_made = [&] { made_promise.set_value(); };
    writer_client->first_look = [&, made] {
      looked_promise.set_value();
      made.wait();
    };
    std::exception_ptr maker_failed, finder_failed, writer_failed;
    std::set<std::string> finder_read;
    std::thread writer_thread([&] {
      try {
        std::vector<Chunk> chunks{Chunk{.id = "w1", .content = "written by the writer"},
                                  Chunk{.id = "w2", .content = "also by the writer"}};
        write(writer, std::move(chunks));
      } catch (...) {
        writer_failed = std::current_exception();
      }
    });
    looked_promise.get_future().wait();
    std::thread maker_thread([&] {
      try {
        ensure(maker);
      } catch (...) {
        maker_failed = std::current_exception();
      }
    });
    made.wait();
    std::thread finder_thread([&] {
      try {
        ensure(finder);
        std::vector<Chunk> chunks{Chunk{.id = "f1", .content = "written by the finder"}};
        write(finder, std::move(chunks));
        // Read at once, before the other program's index.
        finder_read = read(finder);
      } catch (...) {
        finder_failed = std::current_exception();
      }
    });
    for (std::thread* t : {&writer_thread, &maker_thread, &finder_thread}) t->join();
    for (const auto& [who, failure] : {std::pair{"maker", maker_failed}, std::pair{"finder", finder_failed},
                                       std::pair{"writer", writer_failed}}) {
      if (!failure) continue;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        ADD_FAILURE() << who << ": " << e.what();
      }
    }
    EXPECT_TRUE(finder_read.contains("f1"));
    EXPECT_EQ(read(finder), (std::set<std::string>{"f1", "w1", "w2"}));
    EXPECT_EQ(read(writer), (std::set<std::string>{"f1", "w1", "w2"}));
  }
};
TAVLO_MILVUS_SERVERS(TwoPrograms);

std::set<std::string> ids(const std::vector<Chunk>& chunks) {
  std::set<std::string> out;
  for (const Chunk& c : chunks) out.insert(c.id);
  return out;
}

TEST_P(TwoPrograms, FulltextProgramsFindingTheCollectionBeforeItsIndexUseIt) {
  run([](const Store& s) { s->with_fulltext(); }, [](const Store& s) { syncify(s->fulltext()->ensure_index()); },
      [](const Store& s, std::vector<Chunk> chunks) { syncify(s->fulltext()->create(std::move(chunks))); },
      [](const Store& s) { return ids(syncify(s->fulltext()->retrieve())); });
}

TEST_P(TwoPrograms, VectorProgramsFindingTheCollectionBeforeItsIndexUseIt) {
  auto invoker = std::make_shared<FakeEMInvoker>();
  run(
      [invoker](const Store& s) {
        s->with_vector(invoker, {{"dimension", 3}, {"distance_metric", "COSINE"}, {"index_type", "FLAT"}});
      },
      [](const Store& s) { syncify(s->vector()->ensure_index()); },
      [](const Store& s, std::vector<Chunk> chunks) { syncify(s->vector()->create(std::move(chunks))); },
      [](const Store& s) {
        caps::RetrieveArgs args{
            .options = tavlo_datastore::core::filters::QueryOptions({.limit = 10})};
        return ids(syncify(s->vector()->retrieve("written", std::move(args))));
      });
}

TEST_P(TwoPrograms, HybridProgramsFindingTheCollectionBeforeItsIndexesWaitForThem) {
  auto invoker = std::make_shared<FakeEMInvoker>();
  run(
      [invoker](const Store& s) {
        std::vector<caps::SearchConfig> components{
            caps::SearchConfig({.search_type = caps::HybridSearchType::FULLTEXT, .field = "content"}),
            caps::SearchConfig(
                {.search_type = caps::HybridSearchType::VECTOR, .field = "dense", .em_invoker = invoker})};
        s->with_hybrid(components);
      },
      [](const Store& s) { syncify(s->hybrid()->ensure_index()); },
      [](const Store& s, std::vector<Chunk> chunks) { syncify(s->hybrid()->create(std::move(chunks))); },
      [](const Store& s) {
        caps::RetrieveArgs args{.options = tavlo_datastore::core::filters::QueryOptions({.limit = 10})};
        return ids(syncify(s->hybrid()->retrieve("written", std::move(args))));
      });
}

// Each program makes its own store with the hybrid capability (BM25 on the content and
// a dense field, FLAT, COSINE) and, released with the other, writes 50 chunks in five
// creates, after an ensure_index in every other round. Neither call may fail, and the
// collection holds both programs' chunks.
TEST_P(TwoPrograms, HybridProgramsStartingAtOnceBothWriteEverything) {
  constexpr int ROUNDS = 4;
  constexpr int CALLS = 5;
  constexpr int PER_CALL = 10;
  const std::vector<std::string> programs{"first", "second"};
  auto collection_of = [&](int round) {
    return "t_two_programs_hybrid_" + std::string(GetParam().name) + "_" +
           std::to_string(tavlo_test::test_process_id()) + "_r" + std::to_string(round);
  };
  auto make_store = [&](const std::string& collection) {
    auto s = store(collection);
    std::vector<caps::SearchConfig> components{
        caps::SearchConfig(
            {.search_type = caps::HybridSearchType::FULLTEXT, .field = "content"}),
        caps::SearchConfig(
            {.search_type = caps::HybridSearchType::VECTOR,
             .field = "dense",
             .em_invoker = std::make_shared<FakeEMInvoker>()})};
    s->with_hybrid(components, {{"index_type", "FLAT"}, {"distance_metric", "COSINE"}});
    return s;
  };
  if (const std::optional<std::string> program = tavlo_test::program_role()) {
    for (int round = 0; round < ROUNDS; ++round) {
      auto s = make_store(collection_of(round));
      collections_.clear();  // the test drops them
      tavlo_test::wait_for_start();
      try {
        if (round % 2 == 0) syncify(s->hybrid()->ensure_index());
        for (int call = 0; call < CALLS; ++call) {
          std::vector<Chunk> chunks;
          for (int i = 0; i < PER_CALL; ++i) {
            const int n = call * PER_CALL + i;
            chunks.push_back(Chunk{.id = *program + "-" + std::to_string(n),
                                   .content = *program + " wrote chunk " + std::to_string(n)});
          }
          syncify(s->hybrid()->create(std::move(chunks)));
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << "round " << round << ": " << e.what();
      }
    }
    return;
  }
  for (int round = 0; round < ROUNDS; ++round) forget(collection_of(round));
  for (const auto& run : tavlo_test::run_programs(programs, ROUNDS)) EXPECT_TRUE(run.passed());
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto s = make_store(collection_of(round));
    // milvus-lite 2.5.1 reads its writes late: the count is asked again for a while.
    std::int64_t size = 0;
    for (int attempt = 0; attempt < 50 && size < 2 * CALLS * PER_CALL; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      size = syncify(s->get_size());
    }
    EXPECT_EQ(size, 2 * CALLS * PER_CALL);
  }
}

}  // namespace
