// The deprecated in-memory vector store against the in-memory data store it wraps:
// the same generated chunks, vectors and parameters through the store's operations
// and through the data store's capabilities directly give the same ids, order and
// scores.

// The class is deprecated; its tests use it on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "conformance/conformance.hpp"
#include "support/fake_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/in_memory.hpp"
#include "tavlo_datastore/vector_data_store/in_memory_vector_data_store.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
namespace F = tavlo_datastore::core::filters;
namespace vds = tavlo_datastore::vector_data_store;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::data_store::in_memory::InMemoryDataStore;

// Results reduced to ids and scores in order; the defaulted equality compares both vectors element
// by element, so order, length and any absent score must all match.
struct Answer {
  std::vector<std::string> ids;
  std::vector<std::optional<double>> scores;
  bool operator==(const Answer&) const = default;
};

// Keeps only each chunk's id and score, in the order given, so vector and text answers are
// compared without their content or metadata.
Answer answer_of(const std::vector<Chunk>& chunks) {
  Answer a;
  for (const Chunk& c : chunks) {
    a.ids.push_back(c.id);
    a.scores.push_back(c.score);
  }
  return a;
}

// Renders each entry as "id(score)", with "-" for an absent score; it reads scores at the same
// index as ids, which holds because answer_of fills both together.
std::string describe(const Answer& a) {
  std::string out;
  for (std::size_t i = 0; i < a.ids.size(); ++i) {
    out += a.ids[i] + "(" + (a.scores[i] ? std::to_string(*a.scores[i]) : "-") + ") ";
  }
  return out;
}

TEST(InMemoryVectorDataStoreDifferential, SameAnswersAsTheDataStore) {
  constexpr std::size_t DIMENSION = 3;  // the fake invoker's
  // Each seed builds both stores afresh from the same 40 generated chunks and shares one invoker
  // between them, so text queries are embedded the same way on both sides.
  for (std::uint64_t seed = 1; seed <= 12; ++seed) {
    tavlo_conformance::GeneratedChunks generated = tavlo_conformance::generate_chunks(seed, 40, DIMENSION);
    auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();

    auto store = vds::InMemoryVectorDataStore::create(invoker);
    syncify(store->add_chunks(generated.chunks, generated.vectors));

    auto direct = InMemoryDataStore::create();
    // Both capabilities are enabled: the fulltext one answers the field and id lookups below, and
    // the vector one, given the invoker, answers the similarity queries.
    direct->with_fulltext().with_vector(invoker);
    std::vector<caps::ChunkVector> pairs;
    for (std::size_t i = 0; i < generated.chunks.size(); ++i) {
      pairs.emplace_back(generated.chunks[i], generated.vectors[i]);
    }
    syncify(direct->vector()->create_from_vector(std::move(pairs)));

    // Seeding with the same value as the generator makes each failing round reproducible from the
    // seed and round printed in the message.
    std::mt19937_64 rng(seed);
    // Returns a value in [0, n); n must be nonzero.
    const auto below = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    for (int round = 0; round < 25; ++round) {
      // Parameters drawn from a stored chunk's metadata (so that they select some),
      // sometimes with the ignored "filter" entry.
      json::object params;
      const json::object& metadata = generated.chunks[below(generated.chunks.size())].metadata;
      for (const auto& [key, value] : metadata) {
        // Each metadata key is kept only when the draw is 0, roughly one time in three.
        if (below(3) != 0) continue;
        // Only values a filter clause takes (both sides refuse the others alike).
        try {
          // Used only as a probe: the clause is discarded, and a value it refuses with
          // ValidationError is left out of the parameters.
          F::eq("metadata.k", value);
        } catch (const tavlo_core::ValidationError&) {
          continue;
        }
        params[key] = value;
      }
      // The "filter" entry reaches the store through params but is skipped when building clauses,
      // so equal answers show the store ignores it.
      if (below(4) == 0) params["filter"] = "ignored";
      std::vector<F::FilterInput> clauses;
      for (const auto& [key, value] : params) {
        if (key != "filter") clauses.emplace_back(F::eq("metadata." + std::string(key), value));
      }
      const std::optional<F::FilterInput> filters =
          clauses.empty() ? std::nullopt : std::optional<F::FilterInput>(F::and_(std::move(clauses)));
      const std::optional<std::int64_t> top_k =
          below(5) == 0 ? std::nullopt : std::optional<std::int64_t>(static_cast<std::int64_t>(below(15)));
      const std::optional<F::QueryOptions> options =
          top_k ? std::optional<F::QueryOptions>(F::QueryOptions({.limit = *top_k})) : std::nullopt;
      const std::string where = "seed " + std::to_string(seed) + " round " + std::to_string(round) + " params " +
                                json::serialize(params) + " top_k " + (top_k ? std::to_string(*top_k) : "none");

      // The query vector is one of the stored vectors.
      const std::vector<double> vector = generated.vectors[below(generated.vectors.size())];
      vds::QueryByVectorArgs by_vector{.top_k = top_k, .retrieval_params = params};
      caps::RetrieveArgs direct_by_vector{.filters = filters, .options = options};
      const Answer ours = answer_of(syncify(store->query_by_vector(vector, by_vector)));
      const Answer theirs = answer_of(syncify(direct->vector()->retrieve_by_vector(vector, direct_by_vector)));
      EXPECT_EQ(ours, theirs) << where << "\n  ours:   " << describe(ours) << "\n  theirs: " << describe(theirs);

      const std::string text = generated.chunks[below(generated.chunks.size())].content;
      vds::QueryArgs by_text{.top_k = top_k, .retrieval_params = params};
      caps::RetrieveArgs direct_by_text{.filters = filters, .options = options};
      EXPECT_EQ(answer_of(syncify(store->query(text, by_text))),
                answer_of(syncify(direct->vector()->retrieve(text, direct_by_text))))
          << where;

      vds::QueryByFieldArgs by_field{.limit = top_k};
      caps::RetrieveArgs direct_by_field{.filters = filters, .options = options};
      // Here the store takes the raw parameters while the data store takes the translated filters,
      // and whole chunks are compared, not just ids and scores.
      std::vector<Chunk> field_ours = syncify(store->query_by_field(params, by_field));
      std::vector<Chunk> field_theirs = syncify(direct->fulltext()->retrieve(direct_by_field));
      EXPECT_EQ(field_ours, field_theirs) << where;

      std::vector<std::string> ids;
      // Zero to four ids drawn from "c0" to "c49", possibly repeated; the expected answer is built
      // one id at a time, so the store must return matches in request order, once per occurrence,
      // with nothing for ids that match no chunk.
      for (std::size_t i = 0, n = below(5); i < n; ++i) ids.push_back("c" + std::to_string(below(50)));
      std::vector<Chunk> by_id_theirs;
      for (const std::string& id : ids) {
        caps::RetrieveArgs one{.filters = F::eq("id", json::value(id))};
        for (Chunk& c : syncify(direct->fulltext()->retrieve(one))) by_id_theirs.push_back(std::move(c));
      }
      EXPECT_EQ(syncify(store->query_by_id(ids)), by_id_theirs) << where;
    }
  }
}

}  // namespace
