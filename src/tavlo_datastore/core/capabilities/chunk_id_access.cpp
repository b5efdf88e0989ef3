/*
 * Default compare-then-delete: each expected chunk is read by id, its metadata compared here, and
 * every match removed in one delete_by_ids call, so the answer counts matches rather than
 * confirmed removals.
 */
#include "tavlo_datastore/core/capabilities/chunk_id_access.hpp"

#include <utility>

namespace tavlo_datastore::core::capabilities {

tavlo_core::Task<std::int64_t> ChunkIdAccess::delete_by_ids_if_metadata(
    std::vector<std::pair<std::string, std::string>> expected, std::string metadata_key) {
  std::vector<std::string> matching;
  for (auto& [id, text] : expected) {
    std::optional<tavlo_core::Chunk> chunk = co_await get_by_id(id);
    if (!chunk) continue;
    const boost::json::value* stored = chunk->metadata.if_contains(metadata_key);
    // Only a string equal byte for byte matches; a number or other JSON value under the key never
    // does.
    if (stored != nullptr && stored->is_string() && std::string_view(stored->get_string()) == text) {
      matching.push_back(std::move(id));
    }
  }
  const auto count = static_cast<std::int64_t>(matching.size());
  if (!matching.empty()) co_await delete_by_ids(std::move(matching));
  co_return count;
}

}  // namespace tavlo_datastore::core::capabilities
