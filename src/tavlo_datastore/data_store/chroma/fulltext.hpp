#pragma once
// The fulltext capability of the Chroma store: chunks as records of one collection
// (record id = chunk id, document = content, metadata through the codec of query.hpp),
// retrieved by identifier and metadata filters with ordering and paging, and by edit
// distance over a bounded set of candidates.
//
// Chroma wants an embedding with every record; this capability has none to give (it
// has no embedding model), so the records it adds carry a zero vector of the
// collection's dimension (as known: from the server, else from a vector capability
// on that collection, else 1). Such records take part in vector searches over the
// collection like any other.
//
// Creating a chunk whose id is stored already replaces that record (content, metadata,
// and its embedding by the zero vector), as every store does; Chroma's own `add` would
// ignore it. Updates rewrite the matching records through Chroma's `update`, which
// keeps their embeddings.
//
// A chunk is also reached by its id alone (ChunkIdAccess): one `get` of that id; a
// metadata write sends Chroma's `update` with the changed keys alone, which Chroma
// merges into the stored metadata (a key given as null is removed), keeping the
// document, the embedding and every other key; a conditional delete is one `delete`
// of the ids with a `where` on the key, compared and removed at once by the server.
// Chroma cannot compare and write metadata at once (writes_if_unchanged() is false),
// and its range filters compare numbers only (filters_order_texts() is false). A
// collection removed from the server since the capability was made holds nothing:
// reads by id find nothing and deletes by id remove nothing, quietly.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/core/capabilities/chunk_id_access.hpp"
#include "tavlo_datastore/core/capabilities/fulltext_capability.hpp"
#include "tavlo_datastore/data_store/chroma/translator.hpp"

namespace tavlo_datastore::data_store::chroma {

namespace caps = core::capabilities;

// The Chroma client of a store (see ChromaDataStore::client) and a collection of it.
class ChromaClient;
class ChromaCollection;

// Construction arguments of the Chroma capabilities.
struct ChromaCapabilityArgs {
  // The collection's name; the capability gets or creates it when it is made.
  std::string collection_name{};
  // The client (never closed by the capability).
  std::shared_ptr<ChromaClient> client{};
  std::int64_t num_candidates = DEFAULT_NUM_CANDIDATES;
  std::shared_ptr<caps::EncryptionCapability> encryption{};
  caps::BatchSize default_batch_size{};
};

class ChromaFulltextCapability : public caps::BaseFulltextCapability, public caps::ChunkIdAccess {
 public:
  // A new capability; capabilities are made only this way (see DataStoreCapability).
  static std::shared_ptr<ChromaFulltextCapability> create(ChromaCapabilityArgs args);
  // The contract's create operations, which the factory above would hide.
  using caps::BaseFulltextCapability::create;

  ChromaFulltextCapability(ConstructionKey key, ChromaCapabilityArgs args);

  // EQ, NE, GT, LT, GTE, LTE, IN, NIN, ARRAY_CONTAINS; limit, offset, order_by,
  // order, order_desc.
  const caps::QueryFeatureSupport& query_features() const override;

  const std::string& collection_name() const noexcept { return collection_name_; }
  const std::shared_ptr<ChromaClient>& client() const noexcept { return client_; }
  std::int64_t num_candidates() const noexcept { return num_candidates_; }

  // The number of records in the whole collection (blocking, on the caller's thread).
  std::int64_t get_size() const;

  // ChunkIdAccess (see above). set_metadata_fields asks first whether the record is
  // there (a `get` of its id alone), as Chroma's `update` ignores an unknown id without
  // saying so. delete_by_ids_if_metadata sends one `delete` per distinct expected text
  // and answers the counts the server gives; a key the capability encrypts is read and
  // compared here instead.
  tavlo_core::Task<std::optional<caps::Chunk>> get_by_id(std::string id) override;
  tavlo_core::Task<bool> set_metadata_fields(std::string id, boost::json::object metadata,
                                             std::vector<std::string> changed) override;
  tavlo_core::Task<void> delete_by_ids(std::vector<std::string> ids) override;
  tavlo_core::Task<std::int64_t> delete_by_ids_if_metadata(std::vector<std::pair<std::string, std::string>> expected,
                                                           std::string metadata_key) override;
  bool writes_if_unchanged() const noexcept override { return false; }
  bool filters_order_texts() const noexcept override { return false; }
  // Chroma refuses an empty id; every other text is held and found byte for byte.
  std::optional<std::string> id_refusal(const std::string& id) const override;

  // The chunks sorted by the options' sort keys (stable; each value placed by a null
  // bucket, then booleans, numbers, texts and other values), then cut by offset and
  // limit (an offset without a limit is not applied).
  static std::vector<caps::Chunk> apply_options(std::vector<caps::Chunk> chunks, const caps::QueryOptions& options);

 protected:
  tavlo_core::Task<void> do_create(std::vector<caps::Chunk> chunks, caps::Kwargs kwargs) override;
  tavlo_core::Task<std::vector<caps::Chunk>> do_retrieve(caps::Filters filters, caps::Options options,
                                                         caps::Kwargs kwargs) override;
  // The first num_candidates matching records in Chroma's order whose whole content is
  // within `max_distance` edits of `query`, nearest first (stable); options order and
  // page them.
  tavlo_core::Task<std::vector<caps::Chunk>> do_retrieve_fuzzy(std::string query, std::int64_t max_distance,
                                                               caps::Filters filters, caps::Options options,
                                                               caps::Kwargs kwargs) override;
  tavlo_core::Task<void> do_update(boost::json::object update_values, caps::Filters filters,
                                   caps::BatchSize batch_size, caps::Kwargs kwargs) override;
  tavlo_core::Task<boost::json::value> do_delete(caps::Filters filters, caps::Options options,
                                                 caps::Kwargs kwargs) override;
  tavlo_core::Task<void> do_clear(caps::Kwargs kwargs) override;

 private:
  std::shared_ptr<ChromaFulltextCapability> self();

  friend struct FulltextOperations;

  std::string collection_name_;
  std::shared_ptr<ChromaClient> client_;
  std::shared_ptr<ChromaCollection> collection_;
  std::int64_t num_candidates_;
  std::shared_ptr<tavlo_core::Logger> logger_;
  ChromaQueryTranslator query_translator_;
};

}  // namespace tavlo_datastore::data_store::chroma
