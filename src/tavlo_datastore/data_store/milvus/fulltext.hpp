#pragma once
// The fulltext capability of the Milvus store: chunks as rows of one collection
// ("id", the content field, "sparse_vector" (Milvus wants a vector field; nothing
// reads or searches it), "metadata"), selected by filter expressions; ordering, offset and fuzzy
// matching run in memory over the rows Milvus returns (every matching row, paged by
// primary key, when the answer needs all of them).
//
// Updates read the matching rows and write them back whole (every field, as read or
// changed), batch after batch; deletes go by expression, or by id after ordering
// and limiting in memory; clears delete ids batch by batch. The collection is made
// on the first create that finds it missing (or by ensure_index), under a lock of
// the capability object.
//
// The sparse vector of every row is empty where the server takes an empty one
// (milvus-lite 2.5). A server that wants at least one nonzero weight (milvus-lite 3,
// which refuses the empty vector) gets SPARSE_PLACEHOLDER instead: the smallest
// positive float32 at the last index Milvus allows, which only a query vector with a
// weight at that very index can meet (and then with a score of at most 5e-7). The
// capability learns which on its first write: a write whose empty vectors the server
// refuses is sent again with the placeholder, and every later write carries it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tavlo_core/logging_fwd.hpp"
#include "tavlo_datastore/core/capabilities/fulltext_capability.hpp"
#include "tavlo_datastore/data_store/milvus/client.hpp"
#include "tavlo_datastore/data_store/milvus/options.hpp"

namespace tavlo_datastore::data_store::milvus {

namespace caps = core::capabilities;

struct MilvusFulltextArgs {
  std::string collection_name{};
  std::shared_ptr<MilvusClient> client{};
  std::string uri{};
  std::string query_field = "content";
  std::int64_t id_max_length = DEFAULT_ID_MAX_LENGTH;
  std::int64_t content_max_length = DEFAULT_CONTENT_MAX_LENGTH;
  std::shared_ptr<caps::EncryptionCapability> encryption{};
  caps::BatchSize default_batch_size{};
};

class MilvusFulltextCapability : public caps::BaseFulltextCapability {
 public:
  // No client call. Refuses a default batch size that is given and not above 0.
  static std::shared_ptr<MilvusFulltextCapability> create(MilvusFulltextArgs args);
  using caps::BaseFulltextCapability::create;
  MilvusFulltextCapability(ConstructionKey key, MilvusFulltextArgs args);

  // EQ, NE, GT, LT, GTE, LTE, IN, NIN, ANY, ARRAY_CONTAINS, TEXT_CONTAINS; limit,
  // offset, order_by, order, order_desc.
  const caps::QueryFeatureSupport& query_features() const override;

  // Makes sure the collection exists with its schema and index and is loaded.
  tavlo_core::Task<void> ensure_index();

  // The four fields of the collection, in order.
  CollectionSchema create_fulltext_schema() const;

  // The sparse vector of rows on a server that refuses an empty one.
  static boost::json::object sparse_placeholder();

  const std::string& collection_name() const noexcept { return collection_name_; }
  const std::string& query_field() const noexcept { return query_field_; }
  const std::shared_ptr<MilvusClient>& client() const noexcept { return client_; }

 protected:
  tavlo_core::Task<void> do_create(std::vector<caps::Chunk> chunks, caps::Kwargs kwargs) override;
  tavlo_core::Task<std::vector<caps::Chunk>> do_retrieve(caps::Filters filters, caps::Options options,
                                                         caps::Kwargs kwargs) override;
  // "max_candidates" among the options (default 1000) bounds the rows read.
  tavlo_core::Task<std::vector<caps::Chunk>> do_retrieve_fuzzy(std::string query, std::int64_t max_distance,
                                                               caps::Filters filters, caps::Options options,
                                                               caps::Kwargs kwargs) override;
  tavlo_core::Task<void> do_update(boost::json::object update_values, caps::Filters filters,
                                   caps::BatchSize batch_size, caps::Kwargs kwargs) override;
  tavlo_core::Task<boost::json::value> do_delete(caps::Filters filters, caps::Options options,
                                                 caps::Kwargs kwargs) override;
  // "max_iterations" among the options bounds the clearing iterations.
  tavlo_core::Task<void> do_clear(caps::Kwargs kwargs) override;

 private:
  // How the server takes this capability's sparse vectors.
  enum class SparseForm : int { UNKNOWN, EMPTY, PLACEHOLDER };

  // Upserts whole rows, each with the sparse vector the server takes (see above).
  tavlo_core::Task<void> write_rows(std::vector<Row> rows, caps::Kwargs kwargs);

  std::string collection_name_;
  std::shared_ptr<MilvusClient> client_;
  std::string uri_;
  std::string query_field_;
  std::int64_t id_max_length_;
  std::int64_t content_max_length_;
  std::shared_ptr<tavlo_core::Logger> logger_;
  tavlo_core::AsyncMutex collection_lock_;
  std::atomic<SparseForm> sparse_form_{SparseForm::UNKNOWN};
};

}  // namespace tavlo_datastore::data_store::milvus
