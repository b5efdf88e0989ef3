// The cache suite on the Milvus store: fulltext alone (exact and fuzzy lookups) and
// fulltext with vector (semantic lookups too, through the deterministic test invoker:
// COSINE over a FLAT index), each against both servers of scripts/servers/milvus.sh.
// Every store gets a collection of its own, which nothing makes before the cache's
// first call; a second program is a second store (and client) over the same
// collection. The held-write test skips: the relay cannot read gRPC frames to hold a
// hit's write. On milvus-lite 2.5.1 each write returns once it can be read
// (written_rows_client.hpp): the suite reads right after it writes, and that server
// reads its writes late.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cache/cache_suite.hpp"
#include "integration/milvus/milvus_fixture.hpp"
#include "support/fake_em_invoker.hpp"
#include "tavlo_datastore/data_store/milvus/data_store.hpp"
#include "tavlo_datastore/data_store/milvus/client_internal.hpp"

namespace {

namespace m = tavlo_datastore::data_store::milvus;
using tavlo_cache_suite::StorePtr;

// The collections the tests made, dropped when the next test makes its first store
// (a test may still use all of its own) and when the program ends.
class Collections : public ::testing::Environment {
 public:
  static Collections& instance() {
    static Collections* collections = [] {
      auto* c = new Collections();
      ::testing::AddGlobalTestEnvironment(c);
      return c;
    }();
    return *collections;
  }

  void add(const std::string& uri, const std::string& name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string test = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "";
    std::vector<std::pair<std::string, std::string>> stale;
    {
      std::lock_guard lock(mutex_);
      if (test != test_) {
        stale.swap(made_);
        test_ = test;
      }
      made_.emplace_back(uri, name);
    }
    drop(stale);
  }

  void TearDown() override {
    std::vector<std::pair<std::string, std::string>> all;
    {
      std::lock_guard lock(mutex_);
      all.swap(made_);
    }
    drop(all);
  }

 private:
  static void drop(const std::vector<std::pair<std::string, std::string>>& collections) {
    for (const auto& [uri, name] : collections) {
      try {
        auto client = m::make_milvus_client({.uri = uri});
        if (tavlo_core::syncify(client->has_collection(name))) tavlo_core::syncify(client->drop_collection(name));
      } catch (const std::exception&) {
      }
    }
  }

  std::mutex mutex_;
  std::string test_;
  std::vector<std::pair<std::string, std::string>> made_;
};

// Registered before the tests run, so that its TearDown runs after the last.
[[maybe_unused]] const Collections* const registered = &Collections::instance();

// The ids of the cache's entries hold its keys: the suite's keys go up to 10 kB, which
// the store's default id field (100 bytes) would refuse (id_access_test.cpp).
constexpr std::int64_t ID_MAX_LENGTH = 65535;

// The store's capabilities, as every store of one backend registers them.
void register_capabilities(m::MilvusDataStore& store, bool vector) {
  store.with_fulltext();
  if (vector) {
    store.with_vector(std::make_shared<tavlo_test::FakeEMInvoker>(),
                      {{"dimension", 3}, {"distance_metric", "COSINE"}, {"index_type", "FLAT"}});
  }
}

tavlo_cache_suite::CacheBackend milvus(const tavlo_test::MilvusServerKind& server, bool vector) {
  const std::string variable = server.url_variable;
  const bool lite25 = !server.lite3;
  tavlo_cache_suite::CacheBackend backend;
  backend.name = std::string(server.name) + (vector ? "_fulltext_vector" : "_fulltext");
  backend.skip_reason = [variable]() -> std::optional<std::string> {
    if (!tavlo_test::env_text(variable.c_str()).empty()) return std::nullopt;
    return variable + " is not set";
  };
  backend.make = [variable, vector, lite25]() -> tavlo_core::Task<StorePtr> {
    const std::string uri = tavlo_test::env_text(variable.c_str());
    m::MilvusDataStoreArgs args{
        .uri = uri, .collection_name = tavlo_test::unique_collection("cache"), .id_max_length = ID_MAX_LENGTH};
    Collections::instance().add(uri, args.collection_name);
    auto store = tavlo_test::make_test_store(std::move(args), lite25);
    register_capabilities(*store, vector);
    co_return StorePtr(store);
  };
  backend.fuzzy = true;
  backend.semantic = vector;
  backend.open_same = [variable, vector, lite25](StorePtr first,
                                                std::optional<int> port) -> tavlo_core::Task<StorePtr> {
    const std::string uri = port ? "http://127.0.0.1:" + std::to_string(*port) : tavlo_test::env_text(variable.c_str());
    auto same = std::static_pointer_cast<m::MilvusDataStore>(first);
    m::MilvusDataStoreArgs args{.uri = uri, .collection_name = same->collection_name(), .id_max_length = ID_MAX_LENGTH};
    auto store = tavlo_test::make_test_store(std::move(args), lite25);
    register_capabilities(*store, vector);
    co_return StorePtr(store);
  };
  backend.server_port = [variable] {
    const m::MilvusTarget target = m::parse_milvus_uri(tavlo_test::env_text(variable.c_str()));
    return std::stoi(target.target.substr(target.target.rfind(':') + 1));
  };
  // Empty: a relay cannot tell a hit's write among gRPC frames.
  backend.hit_write_needle = "";
  // milvus-lite 2.5 fails every write of a record whose id holds a single quote.
  if (!server.lite3) backend.refused_keys = {"'"};
  return backend;
}

}  // namespace

TAVLO_CACHE_SUITE(MilvusFulltext, milvus(tavlo_test::milvus_servers()[0], false))
TAVLO_CACHE_SUITE(MilvusFulltextVector, milvus(tavlo_test::milvus_servers()[0], true))
TAVLO_CACHE_SUITE(MilvusLite3Fulltext, milvus(tavlo_test::milvus_servers()[1], false))
TAVLO_CACHE_SUITE(MilvusLite3FulltextVector, milvus(tavlo_test::milvus_servers()[1], true))
