#pragma once
// InMemoryVectorDataStore: the older vector-store contract over an InMemoryDataStore
// of its own (fulltext capability always, vector capability when an invoker is
// given). Deprecated in favour of InMemoryDataStore, and fully working.
//
//   auto store = InMemoryVectorDataStore::create(invoker);
//   co_await store->add_chunks(std::move(chunks));                  // embedded by the invoker
//   co_await store->add_chunks(std::move(more), std::move(vectors)); // with vectors of the caller's
//   QueryArgs args{.top_k = 3, .retrieval_params = json::object{{"topic", "AI"}}};
//   std::vector<Chunk> found = co_await store->query("question", std::move(args));
//
// Chunks are values: the store keeps copies, and every chunk it stores carries its
// vector in its metadata under "vector" (the caller's objects are not changed). The
// chunk map is that of the data store (store()), shared with its capabilities.
//
// retrieval_params of query, query_by_vector, query_by_field and delete_chunks: each
// entry but "filter" becomes one equality clause on "metadata.<key>" (see
// _build_metadata_filters). min_similarity of query_by_vector is accepted and not
// applied: the ranking is the vector capability's cosine similarity.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters/schema.hpp"
#include "tavlo_datastore/data_store/in_memory/data_store.hpp"
#include "tavlo_datastore/vector_data_store/vector_data_store.hpp"

namespace tavlo_datastore::vector_data_store {

using tavlo_inference::Vector;

class [[deprecated("Use InMemoryDataStore instead.")]] InMemoryVectorDataStore : public BaseVectorDataStore {
 public:
  // A new store over a new InMemoryDataStore (no index); the vector capability only
  // with an invoker.
  static std::shared_ptr<InMemoryVectorDataStore> create(
      std::shared_ptr<tavlo_inference::BaseEMInvoker> embedding = nullptr);
  InMemoryVectorDataStore(ConstructionKey key, std::shared_ptr<tavlo_inference::BaseEMInvoker> embedding);

  // The data store and its chunk map (lock the map's mutex to reach it).
  const std::shared_ptr<data_store::in_memory::InMemoryDataStore>& datastore() const noexcept { return datastore_; }
  const std::shared_ptr<data_store::in_memory::ChunkMap>& store() const noexcept { return store_; }

  // add_chunks without vectors (the invoker embeds the contents; without one:
  // DatastoreValueError). The named arguments take only "vector" (a list of numbers,
  // a list of such lists, or None).
  using BaseVectorDataStore::add_chunks;
  // add_chunks with the caller's vectors, never embedding: one vector per chunk, in
  // order, all of one length (DatastoreValueError otherwise, before anything changes).
  Task<std::vector<std::string>> add_chunks(Chunk chunk, Vector vector);
  Task<std::vector<std::string>> add_chunks(Chunk chunk, std::vector<Vector> vectors);
  Task<std::vector<std::string>> add_chunks(std::vector<Chunk> chunks, Vector vector);
  Task<std::vector<std::string>> add_chunks(std::vector<Chunk> chunks, std::vector<Vector> vectors);

  // Deletes the chunks whose metadata matches retrieval_params; none or an empty map
  // deletes nothing. (Through BaseVectorDataStore, delete_chunks takes the named
  // argument "retrieval_params".)
  Task<void> delete_chunks(std::optional<boost::json::object> retrieval_params = std::nullopt);

  // The filter of retrieval_params: one EQ clause on "metadata.<key>" per entry but
  // "filter", in order, under one AND; none when there is no such entry.
  static std::optional<core::filters::QueryFilter> _build_metadata_filters(
      const std::optional<boost::json::object>& retrieval_params);

 protected:
  Task<std::int64_t> do_get_size() override;
  Task<std::vector<Chunk>> do_query(std::string query, QueryArgs args) override;
  // One look-up per id: the stored chunks in the order of the ids (a repeated id
  // repeats its chunk, a missing one adds nothing).
  Task<std::vector<Chunk>> do_query_by_id(std::vector<std::string> ids) override;
  Task<std::vector<std::string>> do_add_chunks(std::vector<Chunk> chunks, Kwargs kwargs) override;
  Task<void> do_delete_chunks(Kwargs kwargs) override;
  // One removal per id; further named arguments are ignored.
  Task<void> do_delete_chunks_by_ids(std::vector<std::string> ids, Kwargs kwargs) override;
  Task<void> do_clear() override;
  Task<std::vector<Chunk>> do_query_by_field(boost::json::object retrieval_params, QueryByFieldArgs args) override;
  Task<std::vector<Chunk>> do_query_by_vector(Vector vector, QueryByVectorArgs args) override;

 private:
  // Stores the chunks with the vectors given (one JSON list each), or embeds them
  // when there are none.
  Task<std::vector<std::string>> add(std::vector<Chunk> chunks, std::optional<std::vector<boost::json::value>> vectors);

  std::shared_ptr<data_store::in_memory::InMemoryDataStore> datastore_;
  std::shared_ptr<data_store::in_memory::ChunkMap> store_;
};

}  // namespace tavlo_datastore::vector_data_store
