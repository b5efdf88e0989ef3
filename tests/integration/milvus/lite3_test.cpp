// What the engine of milvus-lite 2.5.1 lacks, against milvus-lite 3.2.2
// (TAVLO_TEST_MILVUS_LITE3_URL, started by scripts/servers/milvus.sh): negation in
// filter expressions, and the HNSW index.

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "integration/milvus/milvus_fixture.hpp"
#include "support/fake_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/filters.hpp"

namespace {

namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_inference::Vector;

// Reads its server from TAVLO_TEST_MILVUS_LITE3_URL; because store() adds the waiting client only
// for TAVLO_TEST_MILVUS_URL, stores here talk to the server directly.
class Lite3 : public tavlo_test::MilvusServerBase {
 protected:
  const char* url_variable() const override { return "TAVLO_TEST_MILVUS_LITE3_URL"; }
};

// Sorted so the comparisons hold whatever order the server returns rows in.
std::vector<std::string> sorted_ids(const std::vector<Chunk>& chunks) {
  std::vector<std::string> out;
  for (const Chunk& c : chunks) out.push_back(c.id);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Lite3, NegatedFiltersSelectTheComplement) {
  auto s = store();
  s->with_fulltext();
  auto cap = s->fulltext();
  syncify(cap->create(std::vector<Chunk>{Chunk{.id = "a", .content = "x", .metadata = {{"n", 1}}},
                                         Chunk{.id = "b", .content = "y", .metadata = {{"n", 2}}},
                                         Chunk{.id = "c", .content = "z", .metadata = {{"n", 3}}}}));
  // Over n = 1, 2, 3, excluding n == 1 leaves b and c.
  EXPECT_EQ(sorted_ids(syncify(cap->retrieve({.filters = not_(eq("metadata.n", 1))}))),
            (std::vector<std::string>{"b", "c"}));
  // The disjunction matches a (by id) and c (n = 3 > 2); its negation leaves only b.
  EXPECT_EQ(sorted_ids(syncify(cap->retrieve({.filters = not_(or_(eq("id", "a"), gt("metadata.n", 2)))}))),
            (std::vector<std::string>{"b"}));
  // Not c and n < 3 keeps a (n = 1) and b (n = 2), so the count is 2.
  EXPECT_EQ(syncify(s->get_size(and_(not_(eq("id", "c")), lt("metadata.n", 3)))), 2);
  // A negated delete filter removes every row except b, which the unfiltered retrieve then
  // confirms.
  syncify(cap->delete_({.filters = not_(eq("id", "b"))}));
  EXPECT_EQ(sorted_ids(syncify(cap->retrieve())), (std::vector<std::string>{"b"}));
}

TEST_F(Lite3, HnswIndexesServeSearches) {
  auto s = store();
  s->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>(),
                 {{"dimension", 3}, {"distance_metric", "COSINE"}, {"index_type", "HNSW"}});
  auto cap = s->vector();
  syncify(cap->create_from_vector(std::vector<caps::ChunkVector>{{Chunk{.id = "x", .content = "x"}, Vector{1, 0, 0}},
                                                                 {Chunk{.id = "y", .content = "y"}, Vector{0, 1, 0}}}));
  // A single index is expected, the one the vector store built from the HNSW option.
  auto indexes = syncify(s->client()->list_indexes(s->collection_name()));
  ASSERT_EQ(indexes.size(), 1u);
  EXPECT_EQ(indexes[0].at("index_type"), "HNSW");
  // The query equals y's own vector, so y must rank first.
  auto hits = syncify(cap->retrieve_by_vector(Vector{0, 1, 0}));
  ASSERT_FALSE(hits.empty());
  EXPECT_EQ(hits.front().id, "y");
  // Cosine similarity of identical vectors is 1.0; a missing score becomes NAN, which fails the
  // check.
  EXPECT_NEAR(hits.front().score.value_or(NAN), 1.0, 1e-6);
}

}  // namespace
