/*
 * Converts between the retrieval framework's documents and chunks, and turns vector distances into
 * similarity scores. from_langchain picks an id by precedence, checking metadata ids through
 * chunk_id_from, and takes its score from the argument or the stored metadata entry through
 * chunk_score_from. to_langchain goes the other way and drops the score. The three score functions
 * are plain formulas.
 */
#include "tavlo_datastore/utils/converter.hpp"

#include <string>
#include <utility>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::utils {

namespace {

// The chunk's id field takes text only.
std::string chunk_id_from(const boost::json::value& value) {
  // A number or null id raises ValidationError instead of being turned into text.
  if (!value.is_string()) {
    throw tavlo_core::ValidationError("Chunk", {{"id", "Input should be a valid string", "string_type"}});
  }
  return std::string(value.get_string());
}

std::optional<double> chunk_score_from(const boost::json::value& value) {
  // A stored null means no score, the same as an absent key.
  if (value.is_null()) return std::nullopt;
  if (!value.is_number()) {
    throw tavlo_core::ValidationError("Chunk", {{"score", "Input should be a valid number", "float_type"}});
  }
  // Integers are accepted too: a stored 1 becomes 1.0.
  return value.to_number<double>();
}

}  // namespace

tavlo_core::Chunk from_langchain(Document doc, std::optional<double> score) {
  boost::json::object metadata = std::move(doc.metadata);

  std::string id;
  const boost::json::object& meta = metadata;
  const auto* chunk_id = meta.if_contains("chunk_id");
  const auto* meta_id = meta.if_contains("id");
  // Only a value that py_truthy accepts is used; otherwise the next source is tried, and an
  // accepted value that is not text raises in chunk_id_from.
  if (chunk_id && internal::py_truthy(*chunk_id)) {
    id = chunk_id_from(*chunk_id);
  } else if (doc.id && !doc.id->empty()) {
    id = std::move(*doc.id);
  } else if (meta_id && internal::py_truthy(*meta_id)) {
    id = chunk_id_from(*meta_id);
  } else {
    // Reached only when no source supplies an id, so two conversions of the same id-less document
    // get different ids.
    id = tavlo_core::new_uuid();
  }

  // A given score is used whenever present, 0 included.
  if (!score) {
    if (const auto* stored = meta.if_contains(constants::SIMILARITY_SCORE)) score = chunk_score_from(*stored);
  }

  return tavlo_core::Chunk{
      .id = std::move(id), .content = std::move(doc.page_content), .metadata = std::move(metadata), .score = score};
}

Document to_langchain(tavlo_core::Chunk chunk) {
  // For example, an empty id becomes a fresh UUID, while "c1" is kept.
  std::string id = chunk.id.empty() ? tavlo_core::new_uuid() : std::move(chunk.id);
  return Document{.id = std::move(id), .page_content = std::move(chunk.content), .metadata = std::move(chunk.metadata)};
}

// For example, d = 0 gives 1 / 1.00001 ≈ 0.99999, and d = 1 gives about 0.499998.
double l2_distance_to_similarity_score(double distance) {
  // No double makes the divisor exactly zero: 1 + d is exact near -1, and -1e-05
  // (the double) has bits below the spacing of doubles there.
  return 1.0 / ((1.0 + distance) + 1e-05);
}

double cosine_distance_to_similarity_score(double distance) {
  // For example, d = 0 gives 1, d = 2 gives 0, and d = 3 gives -0.5, which is clamped to 0.
  const double value = (2.0 - distance) / 2.0;
  return 0.0 > value ? 0.0 : value;
}

double similarity_score_to_cosine_distance(double similarity) {
  // For example, s = 1 gives 0, s = 0 gives 2, and s = 1.5 gives -1, which is clamped to 0.
  const double value = 2.0 - 2.0 * similarity;
  return 0.0 > value ? 0.0 : value;
}

}  // namespace tavlo_datastore::utils
