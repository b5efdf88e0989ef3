#pragma once
// The records shared by tavlo libraries: chunks, graph nodes and graph edges.

#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace tavlo_core {

// A new random identifier (UUID version 4 text, lower case).
std::string new_uuid();

// The stored unit: identifier, text content, metadata map and an optional score.
// Built with designated initializers; a missing id becomes a new UUID:
//   Chunk{.content = "text", .metadata = {{"k", 1}}}
// A copy with replaced fields is a copy with those members assigned.
struct Chunk {
  std::string id = new_uuid();
  std::string content{};
  boost::json::object metadata{};
  std::optional<double> score{};

  bool operator==(const Chunk&) const = default;

  // {"id": ..., "content": ..., "metadata": {...}, "score": ... or null}
  boost::json::object to_json() const;
  // Reads the form above; a missing or null id becomes a new UUID, a missing or null
  // metadata an empty map. Throws ValueError on a wrong kind.
  static Chunk from_json(const boost::json::value& value);
};

// A graph node.
struct Node {
  std::string id{};
  std::string type{};
  boost::json::object metadata{};

  bool operator==(const Node&) const = default;
  boost::json::object to_json() const;
};

// A graph relationship between two nodes.
struct Edge {
  std::string type{};
  std::string source_id{};
  std::string target_id{};
  boost::json::object metadata{};

  bool operator==(const Edge&) const = default;
  boost::json::object to_json() const;
};

}  // namespace tavlo_core
