#pragma once
// The fulltext capability of the Milvus store: chunks as rows of one collection
// ("id", the content field, "sparse_vector" (Milvus wants a vector field; nothing
// reads or searches it), "metadata"), selected by filter expressions; ordering, offset and fuzzy
// matching run in memory over the rows Milvus returns (every matching row, paged by
// primary key, when the answer needs all of them).
//
// Updates read the matching rows with every field they have (the vectors of a
// collection that keeps them, such as the vector capability's, among them) and write
// them back whole, changed where the update says and as read elsewhere, batch after
// batch; deletes go by expression, or by id after ordering and limiting in memory;
// clears delete ids batch by batch. The collection is made on the first create that
// finds it missing (or by ensure_index), under a lock of the capability object. A
// collection that does not exist yet holds nothing: reads find nothing in it, and
// updates, deletes and clears change nothing.
//
// A chunk is also reached by its id alone (ChunkIdAccess), through expressions on the
// primary key: a query, a delete, and a metadata write that reads the row with every
// field and upserts it with the changed keys put into the metadata it read (Milvus
// can neither merge keys into a stored JSON field nor compare and write at once).
// The caches over the store use it for their entries.
//
// The sparse vector of every row is empty where the server takes an empty one
// (milvus-lite 2.5). A server that wants at least one nonzero weight (milvus-lite 3,
// which refuses the empty vector) gets SPARSE_PLACEHOLDER instead: the smallest
// positive float32 at the last index Milvus allows, which only a query vector with a
// weight at that very index can meet (and then with a score of at most 5e-7). The
// capability learns which on its first create: a create whose empty vectors the
// server refuses is sent again with the placeholder, and every later create carries
// it (updates and metadata writes write back the vector they read).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavlo_core/logging_fwd.hpp"
#include "tavlo_datastore/core/capabilities/chunk_id_access.hpp"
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

class MilvusFulltextCapability : public caps::BaseFulltextCapability, public caps::ChunkIdAccess {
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

  // ChunkIdAccess. get_by_id: one query by primary key (none in a collection that
  // does not exist). set_metadata_fields: one query of the row with every field, then
  // one upsert of it with the `changed` keys of `metadata` (encrypted where the
  // encryption says) put into the metadata read, right away: a write another program
  // makes between that read and the upsert is lost, the rest of what it wrote before
  // stays. delete_by_ids: deletes by primary-key expressions, 500 ids each.
  tavlo_core::Task<std::optional<caps::Chunk>> get_by_id(std::string id) override;
  tavlo_core::Task<bool> set_metadata_fields(std::string id, boost::json::object metadata,
                                             std::vector<std::string> changed) override;
  tavlo_core::Task<void> delete_by_ids(std::vector<std::string> ids) override;
  // Compared on the server: one delete per 200 pairs, by an expression that names
  // each id with its metadata text; a batch the server cannot be asked so (milvus-lite
  // 2.5 and a carriage return in a text) is read and compared here.
  tavlo_core::Task<std::int64_t> delete_by_ids_if_metadata(std::vector<std::pair<std::string, std::string>> expected,
                                                           std::string metadata_key) override;
  // No compare-and-write on Milvus.
  bool writes_if_unchanged() const noexcept override { return false; }
  // Milvus compares JSON texts as texts (by their bytes, which orders them by code
  // point), on both milvus-lite servers.
  bool filters_order_texts() const noexcept override { return true; }
  // Refuses an id longer than the id field of the collections the store makes holds
  // (`id_max_length` bytes of UTF-8; servers that count characters hold it too), an
  // id holding a NUL (milvus-lite 2.5 fails the write) and one holding a carriage
  // return (no expression can name it on milvus-lite 2.5). The capability cannot tell
  // the server before its first call: both are refused on every server.
  std::optional<std::string> id_refusal(const std::string& id) const override;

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

  // Upserts the rows of a create, each with the sparse vector the server takes (see
  // above).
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
