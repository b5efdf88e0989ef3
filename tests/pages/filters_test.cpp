// The code of docs/packages/filters.md, run as the page shows it.

// docs:begin setup
#include "tavlo_datastore/core/filters.hpp"

namespace F = tavlo_datastore::core::filters;
// docs:end setup

#include <utility>

#include <boost/json/serialize.hpp>

#include "pages/page_support.hpp"

namespace {

// The page's filter and query options, as its block builds them.
std::pair<tavlo_datastore::core::filters::QueryFilter, tavlo_datastore::core::filters::QueryOptions> page() {
  // docs:begin building
  auto f = F::and_(F::eq("metadata.status", "active"), F::gte("metadata.age", 18));
  F::QueryOptions options({.order = {{"metadata.age", "desc"}}, .limit = 10});
  // docs:end building
  return {f, options};
}

}  // namespace

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store.hpp"

TEST(Pages, Filters) {
  auto [f, options] = page();

  // The tree: two clauses under AND, the values keeping their kinds (a text, an integer).
  tavlo_pages::expect("the filter", boost::json::serialize(f.to_json()),
                      R"({"filters":[{"key":"metadata.status","value":"active","operator":"=="},)"
                      R"({"key":"metadata.age","value":18,"operator":">="}],"condition":"and"})");
  tavlo_pages::expect("the sort keys", std::to_string(options.order() ? options.order()->size() : 0), "1");
  tavlo_pages::expect("the sort key", options.order()->at(0).field() + " " + options.order()->at(0).direction(),
                      "metadata.age desc");
  tavlo_pages::expect("the limit", std::to_string(options.limit().value_or(-1)), "10");

  // A store reads them: the active adults, oldest first.
  auto answered = [](tavlo_datastore::core::filters::QueryFilter filter,
                     tavlo_datastore::core::filters::QueryOptions query_options) -> tavlo_core::Task<std::string> {
    auto store = tavlo_datastore::data_store::in_memory::InMemoryDataStore::create({});
    store->with_fulltext();
    std::vector<tavlo_core::Chunk> people = {
        {.id = "ana", .content = "Ana", .metadata = {{"status", "active"}, {"age", 34}}},
        {.id = "bo", .content = "Bo", .metadata = {{"status", "active"}, {"age", 17}}},
        {.id = "cy", .content = "Cy", .metadata = {{"status", "inactive"}, {"age", 52}}},
        {.id = "di", .content = "Di", .metadata = {{"status", "active"}, {"age", 18}}},
        {.id = "ed", .content = "Ed", .metadata = {{"status", "active"}, {"age", 61}}}};
    auto create = store->fulltext()->create(std::move(people));
    co_await std::move(create);
    tavlo_datastore::core::capabilities::RetrieveArgs args{.filters = std::move(filter),
                                                           .options = std::move(query_options)};
    auto retrieve = store->fulltext()->retrieve(std::move(args));
    co_return tavlo_pages::ids(co_await std::move(retrieve));
  };
  tavlo_pages::expect("active, 18 or older, oldest first", tavlo_core::syncify(answered(f, options)), "ed,ana,di");
}
