#pragma once
// What a capability offers when it reaches one chunk by its identifier directly (a
// key-value layout), byte for byte, without a search: a filtered search on such a
// store may only narrow the candidates (word or tag matching), while the identifier
// names exactly one record. The caches over data stores use it where a capability
// has it (look for it with std::dynamic_pointer_cast); every operation it offers can
// also be had through the filtered contract operations, only slower or less exactly.
//
// The operations apply the capability's encryption as the contract operations do.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/schema.hpp"

namespace tavlo_datastore::core::capabilities {

class ChunkIdAccess {
 public:
  virtual ~ChunkIdAccess() = default;

  // The chunk whose identifier is exactly `id` (its content and metadata, no vector),
  // or none.
  virtual tavlo_core::Task<std::optional<tavlo_core::Chunk>> get_by_id(std::string id) = 0;

  // Writes the top-level metadata keys `changed` of the chunk `id`, whose whole
  // metadata after the change is `metadata`, leaving its content, vector and other
  // fields as they are. Nothing is written when the chunk is gone; answers whether it
  // was there.
  virtual tavlo_core::Task<bool> set_metadata_fields(std::string id, boost::json::object metadata,
                                                     std::vector<std::string> changed) = 0;

  // set_metadata_fields, made only while the chunk's stored metadata is still exactly
  // `read` (the metadata an earlier read of it gave, before the change): compared and
  // written at once, so no change made since that read is lost. Answers whether it
  // wrote; false when the chunk is gone or its metadata is no longer `read`. Offered
  // only where writes_if_unchanged() says so; this one never writes.
  virtual tavlo_core::Task<bool> set_metadata_fields_if_unchanged(std::string /*id*/, boost::json::object /*read*/,
                                                                  boost::json::object /*metadata*/,
                                                                  std::vector<std::string> /*changed*/) {
    co_return false;
  }

  // Whether set_metadata_fields_if_unchanged compares and writes at once on this
  // capability's server. Where it cannot, a caller reads the chunk again right before
  // it writes with set_metadata_fields, which should then write the `changed` keys
  // alone where the server can merge them into the stored metadata, so that what
  // another writer stored under the other keys meanwhile stays.
  virtual bool writes_if_unchanged() const noexcept { return false; }

  // Whether the capability's range filters (LT, LTE, GT, GTE) order two texts as
  // texts (code point by code point, as the ISO time texts of a cache's entries sort).
  // Where they cannot (an index that keeps texts as words, a server that compares
  // numbers only), a caller that must compare such texts reads the chunks and
  // compares here.
  virtual bool filters_order_texts() const noexcept { return true; }

  // Removes the chunks whose identifiers are exactly these; unknown ones are ignored.
  virtual tavlo_core::Task<void> delete_by_ids(std::vector<std::string> ids) = 0;

  // Removes each chunk of `expected` (id, text) only while its stored metadata holds
  // that text under the top-level key `metadata_key`: a chunk that is gone, holds
  // another value or none, or was written again with another value since the caller
  // read it, stays. Answers how many were removed. A capability that compares and
  // removes at once on its server overrides this; this one reads each chunk, compares
  // here and removes the matching ones by id (a write made between that read and the
  // removal is not seen).
  virtual tavlo_core::Task<std::int64_t> delete_by_ids_if_metadata(
      std::vector<std::pair<std::string, std::string>> expected, std::string metadata_key);

  // Why a chunk cannot be kept under exactly `id` and reached again by it through every
  // operation of the capability (the ones above and its filtered searches), or none
  // when it can. A capability whose ids are held byte for byte keeps this one.
  virtual std::optional<std::string> id_refusal(const std::string& /*id*/) const { return std::nullopt; }

 protected:
  ChunkIdAccess() = default;
  ChunkIdAccess(const ChunkIdAccess&) = default;
  ChunkIdAccess& operator=(const ChunkIdAccess&) = default;
};

// What a capability offers when its create refuses a chunk whose id it holds already
// (a table whose key is the id) instead of replacing the record: the means to tell
// that refusal from every other failure of a create. A capability whose create
// replaces has nothing to tell, and does not offer this.
class ExistingIdRefusal {
 public:
  virtual ~ExistingIdRefusal() = default;

  // True when `error`, raised by this capability's create, says that a record with
  // the id of a chunk given exists already (and the create wrote nothing).
  virtual bool is_existing_id_refusal(const std::exception_ptr& error) const = 0;

  // The create option (a key of the create's kwargs, true) of a caller that expects
  // that refusal and handles it, such as a cache whose entry another program stored
  // between its read of the id and its create: the refusal is raised as always but
  // logged at debug level only, not as a failed create. Every other failure of the
  // create keeps its error line.
  static constexpr std::string_view EXPECTED_KWARG = "existing_id_refusal_expected";

 protected:
  ExistingIdRefusal() = default;
  ExistingIdRefusal(const ExistingIdRefusal&) = default;
  ExistingIdRefusal& operator=(const ExistingIdRefusal&) = default;
};

// What a capability offers when only the fields its search index holds can be
// filtered or sorted on, and that index may exist before the capability's first call
// (made by another program, or by records of another kind): its fields as the server
// has them now, so that a user of the store can refuse at once an index that cannot
// serve it.
class SearchIndexFields {
 public:
  virtual ~SearchIndexFields() = default;

  // The filterable fields of the index ("metadata.<key>" and "numeric", "tag" or
  // "text"), or none when the server has no such index yet. Blocking: asks the server
  // over a short connection of its own; a failure to ask is raised.
  virtual std::optional<std::vector<std::pair<std::string, std::string>>> current_index_fields() const = 0;

 protected:
  SearchIndexFields() = default;
  SearchIndexFields(const SearchIndexFields&) = default;
  SearchIndexFields& operator=(const SearchIndexFields&) = default;
};

}  // namespace tavlo_datastore::core::capabilities
