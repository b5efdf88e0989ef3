#pragma once
// Two programs (two processes) boot together over one new index of the real node: each
// makes its own store with the vector capability, and at the same moment calls
// vector()->ensure_index() and writes chunks of its own; round after round, a new index
// each. Both look, both find no index, both ask to create it: the node makes it for one
// and answers the other 400 resource_already_exists_exception. Neither call may fail,
// and the index must hold both programs' chunks.
//
//   TEST(..., ...) {
//     const std::function<std::shared_ptr<Store>(const std::string&)> make_store = ...;
//     tavlo_elastic_test::two_programs::ensure_index_and_write("prefix", make_store, admin_client());
//   }

#include <algorithm>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "integration/elastic_family_support.hpp"
#include "support/fake_em_invoker.hpp"
#include "support/two_programs.hpp"
#include "tavlo_core/async.hpp"

namespace tavlo_elastic_test::two_programs {

inline constexpr int ROUNDS = 6;
inline constexpr int CHUNKS = 50;  // per program and round
inline const std::vector<std::string> PROGRAMS{"first", "second"};

// The index of a round, shared by the test and its programs.
inline std::string index_of(const std::string& prefix, int round) {
  return prefix + "-programs-" + std::to_string(tavlo_test::test_process_id()) + "-r" + std::to_string(round);
}

inline std::string chunk_id(const std::string& program, int i) { return program + "-" + std::to_string(i); }

// Both programs' chunk ids, sorted.
inline std::vector<std::string> expected_ids() {
  std::vector<std::string> ids;
  for (const std::string& program : PROGRAMS) {
    for (int i = 0; i < CHUNKS; ++i) ids.push_back(chunk_id(program, i));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The ids of the documents of `index` (refreshed first).
inline std::vector<std::string> document_ids(const std::shared_ptr<tavlo_datastore::net::ElasticClient>& admin,
                                             const std::string& index) {
  tavlo_core::syncify(admin->refresh(index));
  json::object body{{"query", {{"match_all", json::object{}}}}, {"size", 1000}, {"_source", false}};
  const json::value response = tavlo_core::syncify(admin->search(index, std::move(body)));
  std::vector<std::string> ids;
  for (const json::value& hit : response.at("hits").at("hits").as_array()) {
    ids.emplace_back(hit.at("_id").as_string());
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The test (or, in a program, the program's part): `make_store(index)` gives a store of
// the engine over the index with a FakeEMInvoker's vector capability.
template <class Store>
void ensure_index_and_write(const std::string& prefix,
                            const std::function<std::shared_ptr<Store>(const std::string&)>& make_store,
                            const std::shared_ptr<tavlo_datastore::net::ElasticClient>& admin) {
  if (const std::optional<std::string> program = tavlo_test::program_role()) {
    for (int round = 0; round < ROUNDS; ++round) {
      std::shared_ptr<Store> store = make_store(index_of(prefix, round));
      tavlo_test::wait_for_start();
      try {
        tavlo_core::syncify(store->vector()->ensure_index());
      } catch (const std::exception& e) {
        ADD_FAILURE() << "round " << round << ": ensure_index: " << e.what();
      }
      std::vector<tavlo_core::Chunk> chunks;
      for (int i = 0; i < CHUNKS; ++i) {
        chunks.push_back(tavlo_core::Chunk{.id = chunk_id(*program, i),
                                           .content = *program + " wrote chunk " + std::to_string(i),
                                           .metadata = json::object{{"program", *program}}});
      }
      try {
        tavlo_core::syncify(store->vector()->create(std::move(chunks)));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "round " << round << ": create: " << e.what();
      }
      tavlo_core::syncify(store->close());
    }
    return;
  }
  std::vector<std::unique_ptr<IndexGuard>> guards;
  for (int round = 0; round < ROUNDS; ++round) {
    delete_index(admin, index_of(prefix, round));  // left by an earlier run of this process id
    guards.push_back(std::make_unique<IndexGuard>(admin, index_of(prefix, round)));
  }
  for (const auto& run : tavlo_test::run_programs(PROGRAMS, ROUNDS)) EXPECT_TRUE(run.passed());
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(document_ids(admin, index_of(prefix, round)), expected_ids());
  }
}

}  // namespace tavlo_elastic_test::two_programs
