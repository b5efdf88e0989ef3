/*
 * Generates random UUID strings and converts Chunk, Node and Edge to JSON objects, and a Chunk
 * back from one.
 */
#include "tavlo_core/schema.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "tavlo_core/exceptions.hpp"

namespace tavlo_core {

std::string new_uuid() {
  // The generator is not thread-safe: one per thread.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

boost::json::object Chunk::to_json() const {
  boost::json::object out;
  out["id"] = id;
  out["content"] = content;
  out["metadata"] = metadata;
  // score is always written, as null when unset, so readers see a fixed set of keys.
  if (score) {
    out["score"] = *score;
  } else {
    out["score"] = nullptr;
  }
  return out;
}

// Missing or null fields keep a default-constructed Chunk's values and unknown keys are ignored,
// so to_json output reads back with a null score as no score; a present field of the wrong type
// throws ValueError.
Chunk Chunk::from_json(const boost::json::value& value) {
  const auto* obj = value.if_object();
  if (!obj) throw ValueError("A chunk must be a JSON object.");
  Chunk chunk;
  if (const auto* id = obj->if_contains("id"); id && !id->is_null()) {
    if (!id->is_string()) throw ValueError("Chunk id must be a string.");
    chunk.id = std::string(id->get_string());
  }
  if (const auto* content = obj->if_contains("content"); content && !content->is_null()) {
    if (!content->is_string()) throw ValueError("Chunk content must be a string.");
    chunk.content = std::string(content->get_string());
  }
  if (const auto* metadata = obj->if_contains("metadata"); metadata && !metadata->is_null()) {
    if (!metadata->is_object()) throw ValueError("Chunk metadata must be an object.");
    chunk.metadata = metadata->get_object();
  }
  if (const auto* score = obj->if_contains("score"); score && !score->is_null()) {
    if (!score->is_number() ) throw ValueError("Chunk score must be a number.");
    // Any number kind is accepted and stored as a double.
    chunk.score = score->to_number<double>();
  }
  return chunk;
}

boost::json::object Node::to_json() const {
  return {{"id", id}, {"type", type}, {"metadata", metadata}};
}

boost::json::object Edge::to_json() const {
  return {{"type", type}, {"source_id", source_id}, {"target_id", target_id}, {"metadata", metadata}};
}

}  // namespace tavlo_core
