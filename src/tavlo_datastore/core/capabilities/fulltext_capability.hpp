#pragma once
// The fulltext capability contract: store chunks, find them by filters and options,
// and find them by approximate text match within an edit distance.
//
// Back ends fill do_create, do_retrieve and do_retrieve_fuzzy besides the template's
// do_update, do_delete and do_clear (see data_store_capability.hpp for the hook
// convention).

#include <cstdint>
#include <vector>

#include "tavlo_core/async.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/core/capabilities/data_store_capability.hpp"

namespace tavlo_datastore::core::capabilities {

struct RetrieveFuzzyArgs {
  std::int64_t max_distance = constants::DEFAULT_FUZZY_MATCH_MAX_DISTANCE;
  Filters filters{};
  Options options{};
  Kwargs kwargs{};
};

class BaseFulltextCapability : public DataStoreCapability {
 public:
  // (ConstructionKey, CapabilityOptions): see DataStoreCapability.
  using DataStoreCapability::DataStoreCapability;

  // Stores chunks in batches (the request's batch size, else the capability's default,
  // else one batch), each encrypted then handed to do_create; stops at the first
  // failing batch. An empty list returns at once, without a span or any check.
  Task<void> create(std::vector<Chunk> data, CreateArgs args = {});
  Task<void> create(Chunk data, CreateArgs args = {});
  // Validates filters and options ("retrieve"), calls do_retrieve and decrypts.
  Task<std::vector<Chunk>> retrieve(RetrieveArgs args = {});
  // The same for approximate matches of `query` ("retrieve_fuzzy"); neither the query
  // nor the distance is checked here.
  Task<std::vector<Chunk>> retrieve_fuzzy(std::string query, RetrieveFuzzyArgs args = {});

 protected:
  SpanCapability observability_capability() const override { return SpanCapability::FULLTEXT; }

  // Persists chunks that are already encrypted when encryption is enabled.
  virtual Task<void> do_create(std::vector<Chunk> chunks, Kwargs kwargs) = 0;
  // The chunks matching filters and options, as stored (not decrypted). `filters`
  // arrives as the caller gave it; normalize_filters makes a tree of it.
  virtual Task<std::vector<Chunk>> do_retrieve(Filters filters, Options options, Kwargs kwargs) = 0;
  // The chunks whose text matches `query` within `max_distance` edits, as stored.
  virtual Task<std::vector<Chunk>> do_retrieve_fuzzy(std::string query, std::int64_t max_distance, Filters filters,
                                                     Options options, Kwargs kwargs) = 0;

  // One batch of create: encrypt, then do_create.
  Task<void> create_with_encryption(std::vector<Chunk> chunks, Kwargs kwargs);
};

}  // namespace tavlo_datastore::core::capabilities
