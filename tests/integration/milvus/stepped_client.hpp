#pragma once
// A Milvus client for the tests of two programs making one collection at once, with
// the steps of the other program made late on purpose.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "integration/milvus/milvus_fixture.hpp"
#include "integration/milvus/written_rows_client.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/milvus/client.hpp"
#include "tavlo_datastore/data_store/milvus/data_store.hpp"

namespace tavlo_test {

namespace stepped_detail {
namespace json = boost::json;
namespace m = tavlo_datastore::data_store::milvus;

// Forwards every call to the real client, with two steps another program could make
// late: the first has_collection, once answered, calls `first_look` before it returns
// (which can wait: the look of a program that found no collection, before another made
// it), and indexes are made `index_delay` after the collection (the other program, slow
// between its steps), or never (`make_indexes` false).
class SteppedClient final : public m::MilvusClient {
 public:
  explicit SteppedClient(std::shared_ptr<m::MilvusClient> inner) : inner_(std::move(inner)) {}

  std::function<void()> first_look{};
  std::function<void()> collection_made{};
  std::chrono::milliseconds index_delay{0};
  bool make_indexes = true;

  tavlo_core::Task<bool> has_collection(std::string name) override {
    const bool exists = co_await inner_->has_collection(std::move(name));
    if (first_look && !looked_.exchange(true)) first_look();
    co_return exists;
  }
  tavlo_core::Task<json::object> describe_collection(std::string name) override {
    return inner_->describe_collection(std::move(name));
  }
  tavlo_core::Task<json::object> get_collection_stats(std::string name) override {
    return inner_->get_collection_stats(std::move(name));
  }
  tavlo_core::Task<void> create_collection(m::CreateCollectionRequest request) override {
    std::optional<m::IndexParams> indexes = std::move(request.index_params);
    request.index_params.reset();
    const std::string name = request.collection_name;
    co_await inner_->create_collection(std::move(request));
    if (collection_made) collection_made();
    co_await tavlo_core::sleep_for(index_delay);
    if (indexes && make_indexes) co_await inner_->create_index(name, std::move(*indexes));
  }
  tavlo_core::Task<void> create_index(std::string name, m::IndexParams params) override {
    co_await tavlo_core::sleep_for(index_delay);
    if (make_indexes) co_await inner_->create_index(std::move(name), std::move(params));
  }
  tavlo_core::Task<void> load_collection(std::string name) override { return inner_->load_collection(std::move(name)); }
  tavlo_core::Task<std::vector<json::object>> list_indexes(std::string name) override {
    return inner_->list_indexes(std::move(name));
  }
  tavlo_core::Task<void> drop_collection(std::string name) override { return inner_->drop_collection(std::move(name)); }
  tavlo_core::Task<std::vector<m::Row>> query(m::QueryRequest r) override { return inner_->query(std::move(r)); }
  tavlo_core::Task<m::SearchResult> search(m::SearchRequest r) override { return inner_->search(std::move(r)); }
  tavlo_core::Task<m::SearchResult> hybrid_search(m::HybridSearchRequest r) override {
    return inner_->hybrid_search(std::move(r));
  }
  tavlo_core::Task<void> upsert(m::UpsertRequest r) override { return inner_->upsert(std::move(r)); }
  tavlo_core::Task<std::int64_t> delete_(m::DeleteRequest r) override { return inner_->delete_(std::move(r)); }

 private:
  std::shared_ptr<m::MilvusClient> inner_;
  std::atomic<bool> looked_{false};
};

}  // namespace stepped_detail

using stepped_detail::SteppedClient;

// A suite run against each server whose tests can make stores over a SteppedClient.
class SteppedMilvusServer : public MilvusServer {
 protected:
  // A store on the test's collection over a SteppedClient (itself over the client the
  // fixture's stores use); the collection is dropped at the end.
  std::pair<std::shared_ptr<tavlo_datastore::data_store::milvus::MilvusDataStore>, std::shared_ptr<SteppedClient>>
  stepped_store() {
    namespace m = tavlo_datastore::data_store::milvus;
    forget(collection_);
    std::shared_ptr<m::MilvusClient> inner = m::make_milvus_client({.uri = uri_});
    if (!lite3()) inner = std::make_shared<WrittenRowsClient>(std::move(inner));
    auto client = std::make_shared<SteppedClient>(std::move(inner));
    m::MilvusDataStoreArgs args{.uri = uri_, .collection_name = collection_};
    return {m::MilvusDataStore::create(std::move(args), client), client};
  }
};

}  // namespace tavlo_test
