#pragma once
// milvus-lite 2.5.1 does not read its own writes at once: a row just upserted can be
// left out of a query or search that asks for more than its id, by the writing client
// and by others, for some tenths of a second (measured with pymilvus on an 8-core
// machine: of 200 new rows each read right after its upsert, 4 missing with id, text and
// metadata, 47 with every field; all there 0.5 s later; docs/stores/milvus.md). Its
// collections' "Strong" consistency does not cover it. milvus-lite 3.2.2 misses none.
//
// The tests on 2.5.1 read right after they write, as the tests on 3.2.2 do; what they
// check there is the engine's answers (its filter dialect, its refusals, its scores),
// not how soon a write is seen. So their stores talk to 2.5.1 through this client: it
// forwards every call to the real one and returns from an upsert once each row it
// wrote comes back with the fields it wrote, and is counted (10 s at most). The tests
// on 3.2.2 use the plain client.

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/milvus/client.hpp"
#include "tavlo_datastore/data_store/milvus/query_translator.hpp"

namespace tavlo_test {

class WrittenRowsClient final : public tavlo_datastore::data_store::milvus::MilvusClient {
 public:
  using MilvusClient = tavlo_datastore::data_store::milvus::MilvusClient;

  explicit WrittenRowsClient(std::shared_ptr<MilvusClient> inner) : inner_(std::move(inner)) {}

  tavlo_core::Task<bool> has_collection(std::string name) override { return inner_->has_collection(std::move(name)); }
  tavlo_core::Task<boost::json::object> describe_collection(std::string name) override {
    return inner_->describe_collection(std::move(name));
  }
  tavlo_core::Task<boost::json::object> get_collection_stats(std::string name) override {
    return inner_->get_collection_stats(std::move(name));
  }
  tavlo_core::Task<void> create_collection(tavlo_datastore::data_store::milvus::CreateCollectionRequest r) override {
    return inner_->create_collection(std::move(r));
  }
  tavlo_core::Task<void> create_index(std::string name, tavlo_datastore::data_store::milvus::IndexParams p) override {
    return inner_->create_index(std::move(name), std::move(p));
  }
  tavlo_core::Task<void> load_collection(std::string name) override { return inner_->load_collection(std::move(name)); }
  tavlo_core::Task<std::vector<boost::json::object>> list_indexes(std::string name) override {
    return inner_->list_indexes(std::move(name));
  }
  tavlo_core::Task<void> drop_collection(std::string name) override { return inner_->drop_collection(std::move(name)); }
  tavlo_core::Task<std::vector<tavlo_datastore::data_store::milvus::Row>> query(
      tavlo_datastore::data_store::milvus::QueryRequest r) override {
    return inner_->query(std::move(r));
  }
  tavlo_core::Task<tavlo_datastore::data_store::milvus::SearchResult> search(
      tavlo_datastore::data_store::milvus::SearchRequest r) override {
    return inner_->search(std::move(r));
  }
  tavlo_core::Task<tavlo_datastore::data_store::milvus::SearchResult> hybrid_search(
      tavlo_datastore::data_store::milvus::HybridSearchRequest r) override {
    return inner_->hybrid_search(std::move(r));
  }
  tavlo_core::Task<std::int64_t> delete_(tavlo_datastore::data_store::milvus::DeleteRequest r) override {
    return inner_->delete_(std::move(r));
  }

  tavlo_core::Task<void> upsert(tavlo_datastore::data_store::milvus::UpsertRequest request) override {
    namespace m = tavlo_datastore::data_store::milvus;
    std::set<std::string> ids;
    std::set<std::string> fields;
    for (const m::Row& row : request.data) {
      const boost::json::value* id = row.if_contains("id");
      if (id != nullptr && id->is_string()) ids.insert(std::string(id->get_string()));
      for (const auto& [key, value] : row) fields.insert(std::string(key));
    }
    const std::string collection = request.collection_name;
    const std::string partition = partition_of(request.options);
    co_await inner_->upsert(std::move(request));
    if (ids.empty()) co_return;
    co_await rows_readable(collection, partition, std::move(ids), std::vector<std::string>(fields.begin(), fields.end()));
  }

 private:
  static std::string partition_of(const boost::json::object& options) {
    const boost::json::value* p = options.if_contains("partition_name");
    return p != nullptr && p->is_string() ? std::string(p->get_string()) : std::string();
  }

  // Waits until a query by the ids gives back every row with `fields`, and a count by
  // the ids counts every row.
  tavlo_core::Task<void> rows_readable(std::string collection, std::string partition, std::set<std::string> ids,
                                       std::vector<std::string> fields) {
    namespace m = tavlo_datastore::data_store::milvus;
    std::string filter = "id in [";
    for (const std::string& id : ids) {
      if (filter.size() > 7) filter += ", ";
      filter += m::MilvusQueryTranslator::escape_string_value(id, true);
    }
    filter += "]";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      m::QueryRequest rows{.collection_name = collection, .filter = filter, .output_fields = fields};
      m::QueryRequest count{.collection_name = collection, .filter = filter, .output_fields = {"count(*)"}};
      if (!partition.empty()) {
        rows.options["partition_names"] = boost::json::array{boost::json::value(partition)};
        count.options["partition_names"] = rows.options["partition_names"];
      }
      std::size_t found = 0;
      std::int64_t counted = 0;
      bool asked = true;
      try {
        found = (co_await inner_->query(std::move(rows))).size();
        const std::vector<m::Row> counts = co_await inner_->query(std::move(count));
        const boost::json::value* n = counts.empty() ? nullptr : counts.front().if_contains("count(*)");
        counted = n != nullptr && n->is_number() ? n->to_number<std::int64_t>() : 0;
      } catch (const std::exception&) {
        asked = false;  // ids the server's expressions cannot name: wait the lag out
      }
      if (!asked) {
        co_await tavlo_core::sleep_for(std::chrono::seconds(1));
        co_return;
      }
      if (found >= ids.size() && counted >= static_cast<std::int64_t>(ids.size())) co_return;
      co_await tavlo_core::sleep_for(std::chrono::milliseconds(50));
    }
  }

  std::shared_ptr<MilvusClient> inner_;
};

}  // namespace tavlo_test
