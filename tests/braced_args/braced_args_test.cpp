// The calls as an application first writes them: arguments structs and chunks given
// as braced lists right inside the co_await expression. g++ 12 destroys such
// temporaries twice (see the README's compiler notes), so this test is built only
// by compilers that handle them, and it exists to keep that true.

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store.hpp"

namespace {

namespace F = tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::Task;

std::vector<std::string> ids(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.id);
  return out;
}

Task<void> natural_calls(std::shared_ptr<tavlo_datastore::data_store::BaseDataStore> store) {
  co_await store->vector()->create(
      {{.id = "1", .content = "Banana bread with walnuts", .metadata = {{"category", "baking"}, {"year", 2021}}},
       {.id = "2", .content = "Apple pie with cinnamon", .metadata = {{"category", "baking"}, {"year", 2019}}},
       {.id = "3", .content = "Tomato soup with basil", .metadata = {{"category", "soup"}, {"year", 2022}}}},
      {.batch_size = 2, .kwargs = {{"unused", "named option"}}});

  auto baking = co_await store->fulltext()->retrieve(
      {.filters = F::and_(F::eq("metadata.category", "baking"), F::gte("metadata.year", 2019)),
       .options = F::QueryOptions({.order = {{"metadata.year", "desc"}}, .limit = 5})});
  EXPECT_EQ(ids(baking), (std::vector<std::string>{"1", "2"}));

  auto fuzzy = co_await store->fulltext()->retrieve_fuzzy("Banana bred with walnut", {.max_distance = 3});
  EXPECT_EQ(ids(fuzzy), std::vector<std::string>{"1"});

  auto nearest = co_await store->vector()->retrieve(
      "Tomato soup with basil", {.filters = F::ne("id", "2"), .options = F::QueryOptions({.limit = 1})});
  EXPECT_EQ(ids(nearest), std::vector<std::string>{"3"});

  co_await store->fulltext()->update({{"metadata", {{"year", 2024}}}}, {.filters = F::eq("id", "2")});
  co_await store->fulltext()->delete_({.filters = F::eq("metadata.category", "soup")});
  auto left = co_await store->fulltext()->retrieve({.options = F::QueryOptions({.order = {{"metadata.year", "asc"}}})});
  EXPECT_EQ(ids(left), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(left.at(1).metadata.at("year"), 2024);
}

TEST(BracedArguments, WorkRightInsideCoAwait) {
  auto store = tavlo_datastore::data_store::build_data_store("in-memory/braced");
  store->with_fulltext().with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
  tavlo_core::syncify(natural_calls(store));
}

}  // namespace
