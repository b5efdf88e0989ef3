#pragma once
// Conversions between chunks and the retrieval framework's documents, and from the
// raw distances of vector back ends to similarity scores.

#include <optional>

#include "tavlo_core/schema.hpp"
#include "tavlo_datastore/utils/document.hpp"

namespace tavlo_datastore::utils {

// A chunk from a document. The id is the first set one of the metadata's "chunk_id",
// the document's id and the metadata's "id" (a metadata id must be text, else
// ValidationError), or a new UUID. The score is `score` when given (0 included), else
// the metadata's "score" entry when present, else none; the metadata is kept whole.
tavlo_core::Chunk from_langchain(Document doc, std::optional<double> score = std::nullopt);

// A document from a chunk: its id (a new UUID when empty), content and metadata; the
// chunk's score is not carried over.
Document to_langchain(tavlo_core::Chunk chunk);

// 1 / ((1 + d) + 1e-05).
double l2_distance_to_similarity_score(double distance);
// max((2 - d) / 2, 0); NaN stays NaN.
double cosine_distance_to_similarity_score(double distance);
// max(2 - 2 * s, 0); NaN stays NaN.
double similarity_score_to_cosine_distance(double similarity);

}  // namespace tavlo_datastore::utils
