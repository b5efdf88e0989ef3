#pragma once
// What the benchmarks of the Elasticsearch and OpenSearch stores share: a raw request
// through the store's own HTTP client, the paired timing of a library call against its
// raw request, random vectors, and the bulk-create pair both stores run.
//
// Each iteration of `paired` runs the library call and the raw request one after the
// other, so a shared machine's load falls on both alike; `overhead_pct` is the median
// over the iterations of (library time / raw time - 1) * 100.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include "paired_support.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_core/json.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/net/elastic_client_internal.hpp"
#include "tavlo_inference/em_invoker.hpp"

namespace tavlo_elastic_bench {

namespace json = boost::json;
using tavlo_core::Chunk;
using tavlo_core::syncify;

// One raw request through the store's own HTTP client: send, check, parse.
template <class Store>
json::value raw(Store& store, const std::string& path, const std::string& body,
                const char* content_type = "application/json", tavlo_datastore::net::ElasticParams params = {}) {
  auto request = store.client()->make_request("POST", path, params, body, content_type);
  tavlo_datastore::net::HttpResponse response = syncify(store.client()->http().send(std::move(request)));
  if (response.status_code >= 300) throw std::runtime_error(response.text);
  return tavlo_core::parse_json(response.text, {.max_depth = 512});
}

using tavlo_bench::median;

template <class Library, class Raw>
void paired(benchmark::State& state, Library library, Raw raw_call) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> ratios;
  double library_us = 0;
  double raw_us = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    library();
    const auto t1 = Clock::now();
    raw_call();
    const auto t2 = Clock::now();
    const double a = std::chrono::duration<double, std::micro>(t1 - t0).count();
    const double b = std::chrono::duration<double, std::micro>(t2 - t1).count();
    library_us += a;
    raw_us += b;
    ratios.push_back(a / b);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["library_us"] = library_us / n;
  state.counters["raw_us"] = raw_us / n;
  state.counters["overhead_pct"] = (median(ratios) - 1.0) * 100.0;
}

// Removes the store's index; a missing one is fine.
template <class Store>
void delete_index(Store& store) {
  try {
    syncify(store.client()->delete_index(store.index_name()));
  } catch (const std::exception&) {
  }
}

inline tavlo_inference::Vector random_vector(std::mt19937& rng, std::size_t dimension) {
  std::normal_distribution<double> normal;
  tavlo_inference::Vector v(dimension);
  for (double& x : v) x = normal(rng);
  return v;
}

inline json::array vector_json(const tavlo_inference::Vector& v) {
  json::array out;
  for (double x : v) out.emplace_back(x);
  return out;
}

using tavlo_bench::numbered;

// The bodies the client sends for a bulk call of these actions (each its action and
// document lines): DEFAULT_BULK_MAX_ACTIONS actions a part, as the bodies here stay far
// under the byte bound.
inline std::vector<std::string> bulk_parts(const std::vector<std::string>& actions) {
  std::vector<std::string> parts;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (i % tavlo_datastore::net::DEFAULT_BULK_MAX_ACTIONS == 0) parts.emplace_back();
    parts.back() += actions[i];
  }
  return parts;
}

// The raw peer of a bulk call: the same parts, one request each.
template <class Store>
void raw_bulk(Store& store, const std::vector<std::string>& parts, tavlo_datastore::net::ElasticParams params = {}) {
  for (const std::string& part : parts) {
    json::value answer = raw(store, "/_bulk", part, "application/x-ndjson", params);
    if (answer.at("errors").as_bool()) throw std::runtime_error("bulk errors");
  }
}

// Fulltext create of 1,000 chunks vs the same _bulk bodies sent raw, on a fresh index.
template <class Store>
void bulk_create(benchmark::State& state, Store& store) {
  delete_index(store);
  std::vector<Chunk> chunks;
  std::vector<std::string> actions;
  for (int i = 0; i < 1000; ++i) {
    Chunk c{.id = numbered("b", i),
            .content = numbered("bulk chunk ", i),
            .metadata = {{"n", i}, {"group", numbered("g", i % 7)}}};
    std::string action = json::serialize(json::object{{"index", {{"_index", store.index_name()}, {"_id", c.id}}}});
    action += "\n";
    action += json::serialize(json::object{{"text", c.content}, {"metadata", c.metadata}});
    action += "\n";
    actions.push_back(std::move(action));
    chunks.push_back(std::move(c));
  }
  const std::vector<std::string> parts = bulk_parts(actions);
  syncify(store.fulltext()->create(chunks));  // the index and its mapping exist
  paired(
      state, [&] { syncify(store.fulltext()->create(chunks)); },
      [&] { raw_bulk(store, parts, {{"refresh", "true"}}); });
  delete_index(store);
}

}  // namespace tavlo_elastic_bench
