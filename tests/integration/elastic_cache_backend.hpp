#pragma once
// The cache suite's back end on a store of the Elasticsearch family (Elasticsearch,
// OpenSearch) against its real node: each store gets a fresh index that nothing has
// made yet (the cache's first write makes it), with the fulltext capability and, when
// asked, the vector capability through a deterministic invoker (NonZeroEMInvoker). A
// second program's store opens the same index by URL, through a relay when the suite
// gives a port. The index of the store made before is removed when the next one is
// made, the last one when the tests end.

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "cache/cache_suite.hpp"
#include "integration/elastic_family_support.hpp"
#include "support/fake_em_invoker.hpp"
#include "tavlo_datastore/data_store/_elastic_core/data_store.hpp"

namespace tavlo_elastic_cache {

// The indexes the back ends of this program made and have not removed yet.
class MadeIndexes : public ::testing::Environment {
 public:
  static MadeIndexes& instance() {
    static MadeIndexes* made = [] {
      auto* environment = new MadeIndexes;
      ::testing::AddGlobalTestEnvironment(environment);  // gtest owns it
      return environment;
    }();
    return *made;
  }
  // Registers `index` (of the node at `url`) and gives the one made before it there.
  std::optional<std::pair<std::string, std::string>> replace(const std::string& url, const std::string& engine,
                                                             const std::string& index) {
    std::lock_guard lock(mutex_);
    std::optional<std::pair<std::string, std::string>> previous;
    for (auto it = made_.begin(); it != made_.end(); ++it) {
      if (it->url == url) {
        previous.emplace(it->engine, it->index);
        made_.erase(it);
        break;
      }
    }
    made_.push_back(Made{url, engine, index});
    return previous;
  }
  void TearDown() override {
    std::lock_guard lock(mutex_);
    for (const Made& m : made_) tavlo_elastic_test::delete_index(tavlo_elastic_test::admin_client(m.url, m.engine), m.index);
    made_.clear();
  }

 private:
  struct Made {
    std::string url;
    std::string engine;
    std::string index;
  };
  std::mutex mutex_;
  std::vector<Made> made_;
};

// The test invoker's vectors with 1 added to the first number: the empty key embeds to
// no zero vector, which a cosine index refuses (as real embedders give none).
class NonZeroEMInvoker : public tavlo_inference::BaseEMInvoker {
 public:
  static tavlo_inference::Vector embed(std::string_view text) {
    tavlo_inference::Vector v = tavlo_test::FakeEMInvoker::embed(text);
    v[0] += 1;
    return v;
  }
  tavlo_core::Task<tavlo_inference::Vector> invoke(std::string text) override { co_return embed(text); }
  tavlo_core::Task<std::vector<tavlo_inference::Vector>> invoke(std::vector<std::string> texts) override {
    std::vector<tavlo_inference::Vector> out;
    for (const auto& t : texts) out.push_back(embed(t));
    co_return out;
  }
};

inline int port_of(const std::string& url) {
  const auto colon = url.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
}

// `Store` is ElasticsearchDataStore or OpenSearchDataStore; `variable` names the
// node's URL; `name` the instantiation.
template <class Store>
tavlo_cache_suite::CacheBackend backend(std::string name, const char* variable, std::string engine,
                                        bool with_vector) {
  auto open = [with_vector](std::string index, std::string url) {
    typename Store::Args args{.index_name = std::move(index), .url = std::move(url)};
    auto store = Store::create(std::move(args));
    store->with_fulltext();
    if (with_vector) store->with_vector(std::make_shared<NonZeroEMInvoker>());
    return tavlo_cache_suite::StorePtr(store);
  };
  tavlo_cache_suite::CacheBackend b;
  b.name = std::move(name);
  b.skip_reason = [variable]() -> std::optional<std::string> {
    if (tavlo_elastic_test::server_url(variable)) return std::nullopt;
    return std::string(variable) + " is not set";
  };
  b.make = [open, variable, engine]() -> tavlo_core::Task<tavlo_cache_suite::StorePtr> {
    const std::string url = *tavlo_elastic_test::server_url(variable);
    const std::string index = tavlo_elastic_test::fresh_index("tavlo-cache");
    if (auto previous = MadeIndexes::instance().replace(url, engine, index)) {
      auto admin = tavlo_elastic_test::admin_client(url, engine);
      try {
        co_await admin->delete_index(previous->second);
      } catch (const std::exception&) {
      }
    }
    co_return open(index, url);
  };
  b.open_same = [open, variable](tavlo_cache_suite::StorePtr first,
                                 std::optional<int> port) -> tavlo_core::Task<tavlo_cache_suite::StorePtr> {
    auto same = std::dynamic_pointer_cast<tavlo_datastore::data_store::elastic_core::ElasticLikeDataStore>(first);
    const std::string url =
        port ? "http://127.0.0.1:" + std::to_string(*port) : *tavlo_elastic_test::server_url(variable);
    co_return open(same->index_name(), url);
  };
  b.server_port = [variable] { return port_of(*tavlo_elastic_test::server_url(variable)); };
  // Only a hit's bookkeeping write is conditional on the version it read; its reads
  // (a GET by id, a search) never name one.
  b.hit_write_needle = "if_seq_no";
  b.fuzzy = true;
  b.semantic = with_vector;
  return b;
}

}  // namespace tavlo_elastic_cache
