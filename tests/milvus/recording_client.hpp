/*
 * Implements every MilvusClient call without a server: each call records its name in calls and its
 * request, where it has one, in the vector for its kind, then answers from the public fields.
 * Tests set exists, description, indexes, the query replies, search_reply and upsert_hook before
 * running the code under test, then read calls and the vectors to check which requests were made
 * and in what order. create_collection sets exists, so a has_collection after it answers true.
 */
#pragma once
// A Milvus client stand-in that records every call and answers from scripted
// replies, for tests of the requests the store and its capabilities make.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_datastore/data_store/milvus/client.hpp"

namespace tavlo_test {

namespace milvus = tavlo_datastore::data_store::milvus;

class RecordingMilvusClient : public milvus::MilvusClient {
 public:
  // Calls in order, each as its name ("query", "upsert", ...).
  std::vector<std::string> calls;
  std::vector<milvus::QueryRequest> queries;
  std::vector<milvus::SearchRequest> searches;
  std::vector<milvus::HybridSearchRequest> hybrid_searches;
  std::vector<milvus::UpsertRequest> upserts;
  std::vector<milvus::DeleteRequest> deletes;
  std::vector<milvus::CreateCollectionRequest> creations;
  std::vector<milvus::IndexParams> index_creations;

  bool exists = true;
  boost::json::object description{};
  std::vector<boost::json::object> indexes{};
  // Replies of successive queries (an empty list when they run out), or a function
  // of the request.
  std::deque<std::vector<milvus::Row>> query_replies{};
  // When set, answer_query decides every query, and query_replies is neither read nor consumed.
  std::function<std::vector<milvus::Row>(const milvus::QueryRequest&)> answer_query{};
  // Shared by search and hybrid_search. Each call returns a copy of the member, so one reply
  // serves any number of searches.
  milvus::SearchResult search_reply{};
  // Thrown by the next call to upsert, when set.
  std::function<void(std::size_t upsert_index)> upsert_hook{};

  tavlo_core::Task<bool> has_collection(std::string) override {
    calls.push_back("has_collection");
    co_return exists;
  }
  tavlo_core::Task<boost::json::object> describe_collection(std::string) override {
    calls.push_back("describe_collection");
    co_return description;
  }
  tavlo_core::Task<boost::json::object> get_collection_stats(std::string) override {
    calls.push_back("get_collection_stats");
    // Statistics are always an empty object.
    co_return boost::json::object{};
  }
  tavlo_core::Task<void> create_collection(milvus::CreateCollectionRequest request) override {
    calls.push_back("create_collection");
    creations.push_back(std::move(request));
    exists = true;
    co_return;
  }
  tavlo_core::Task<void> create_index(std::string, milvus::IndexParams index_params) override {
    calls.push_back("create_index");
    index_creations.push_back(std::move(index_params));
    co_return;
  }
  tavlo_core::Task<void> load_collection(std::string) override {
    calls.push_back("load_collection");
    co_return;
  }
  tavlo_core::Task<std::vector<boost::json::object>> list_indexes(std::string) override {
    calls.push_back("list_indexes");
    co_return indexes;
  }
  tavlo_core::Task<void> drop_collection(std::string) override {
    calls.push_back("drop_collection");
    co_return;
  }
  tavlo_core::Task<std::vector<milvus::Row>> query(milvus::QueryRequest request) override {
    calls.push_back("query");
    // Copied rather than moved, because answer_query still needs the request after it is recorded.
    queries.push_back(request);
    if (answer_query) co_return answer_query(request);
    // Once the scripted replies run out, every further query answers an empty list.
    if (query_replies.empty()) co_return std::vector<milvus::Row>{};
    std::vector<milvus::Row> reply = std::move(query_replies.front());
    query_replies.pop_front();
    co_return reply;
  }
  tavlo_core::Task<milvus::SearchResult> search(milvus::SearchRequest request) override {
    calls.push_back("search");
    searches.push_back(std::move(request));
    co_return search_reply;
  }
  tavlo_core::Task<milvus::SearchResult> hybrid_search(milvus::HybridSearchRequest request) override {
    calls.push_back("hybrid_search");
    hybrid_searches.push_back(std::move(request));
    co_return search_reply;
  }
  tavlo_core::Task<void> upsert(milvus::UpsertRequest request) override {
    calls.push_back("upsert");
    // The index is taken before the push, so the first upsert passes 0 to the hook. The request
    // stays recorded even when the hook throws.
    const std::size_t index = upserts.size();
    upserts.push_back(std::move(request));
    if (upsert_hook) upsert_hook(index);
    co_return;
  }
  tavlo_core::Task<std::int64_t> delete_(milvus::DeleteRequest request) override {
    calls.push_back("delete");
    deletes.push_back(std::move(request));
    // Always reports zero deleted rows.
    co_return 0;
  }
};

}  // namespace tavlo_test
