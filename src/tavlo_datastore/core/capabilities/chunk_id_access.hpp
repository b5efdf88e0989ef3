#pragma once
// What a capability offers when it reaches one chunk by its identifier directly (a
// key-value layout), byte for byte, without a search: a filtered search on such a
// store may only narrow the candidates (word or tag matching), while the identifier
// names exactly one record. The caches over data stores use it where a capability
// has it (look for it with std::dynamic_pointer_cast); every operation it offers can
// also be had through the filtered contract operations, only slower or less exactly.
//
// The operations apply the capability's encryption as the contract operations do.

#include <optional>
#include <string>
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

  // Removes the chunks whose identifiers are exactly these; unknown ones are ignored.
  virtual tavlo_core::Task<void> delete_by_ids(std::vector<std::string> ids) = 0;

 protected:
  ChunkIdAccess() = default;
  ChunkIdAccess(const ChunkIdAccess&) = default;
  ChunkIdAccess& operator=(const ChunkIdAccess&) = default;
};

}  // namespace tavlo_datastore::core::capabilities
