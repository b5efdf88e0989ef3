// The deprecated in-memory vector store over its InMemoryDataStore: adding with the
// caller's vectors or through the invoker, the scored queries, the metadata
// parameters, look-ups and deletions by id, deletion by parameters, and what works
// without an invoker.

// The class is deprecated; its tests use it on purpose.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

#include "tavlo_datastore/vector_data_store/in_memory_vector_data_store.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/parse.hpp>

#include "support/fake_em_invoker.hpp"
#include "support/error_text.hpp"
#include "support/log_capture.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace {

namespace json = boost::json;
namespace vds = tavlo_datastore::vector_data_store;
namespace F = tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_test::error_text;
using tavlo_datastore::DatastoreValueError;
using tavlo_inference::Vector;
using tavlo_test::FakeEMInvoker;
using vds::InMemoryVectorDataStore;
using Ids = std::vector<std::string>;

// Parses `metadata_json` and keeps it as the chunk's metadata object, so the text must be a JSON
// object; callers pass one or rely on the empty-object default.
Chunk chunk(std::string id, std::string content, std::string metadata_json = "{}") {
  return Chunk{.id = std::move(id), .content = std::move(content), .metadata = json::parse(metadata_json).as_object()};
}

// Keeps the chunks' order and any repeated ids, so comparing against an `Ids` literal checks order
// as well as membership.
Ids ids_of(const std::vector<Chunk>& chunks) {
  Ids out;
  for (const auto& c : chunks) out.push_back(c.id);
  return out;
}

// The stored metadata "vector" of each chunk, in the order of `ids`.
std::vector<json::value> stored_vectors(InMemoryVectorDataStore& store, const Ids& ids) {
  // Ids the store does not hold are dropped by query_by_id (see IdsAndDeletions), so an empty
  // result means none of `ids` was stored.
  std::vector<json::value> out;
  for (const Chunk& c : syncify(store.query_by_id(ids))) {
    const json::value* v = c.metadata.if_contains("vector");
    // A chunk without a "vector" entry yields the string "missing", so the mismatch shows up in
    // the comparison rather than shortening the list.
    out.push_back(v != nullptr ? *v : json::value("missing"));
  }
  return out;
}


// Exact messages the failing cases below must produce; error_text's captured text is compared with
// them word for word.
constexpr const char* COUNT_ERROR = "The number of chunks and vectors must be the same. Correct the value and retry.";
constexpr const char* LENGTH_ERROR = "All vectors must have the same length. Correct the value and retry.";

// Each case runs on a fresh store and invoker, so no stored chunk or invoker call leaks from one
// case into the next.
TEST(InMemoryVectorDataStore, AddWithTheCallersVectors) {
  using Vectors = std::variant<Vector, std::vector<Vector>>;
  // One row of the table: the chunks, the vectors as either one flat Vector or a list of them, and
  // the expected outcome.
  struct Case {
    std::string name;
    std::vector<Chunk> chunks;
    Vectors vectors;
    std::string error;                // empty: stored
    std::vector<json::value> stored;  // the stored "vector" of each chunk
  };
  // A flat Vector counts as one vector, so it fits exactly one chunk: two chunks with {1,2}, or
  // zero chunks with {}, both give COUNT_ERROR. {1,2} with {3} gives LENGTH_ERROR. Successful
  // cases store doubles, so Vector{1,2} is expected back as [1.0, 2.0].
  const std::vector<Case> cases = {
      {"one flat vector", {chunk("a", "x")}, Vector{1, 2}, "", {json::array{1.0, 2.0}}},
      {"two vectors in order", {chunk("a", "x"), chunk("b", "y")}, std::vector<Vector>{{1, 0}, {0, 1}}, "",
       {json::array{1.0, 0.0}, json::array{0.0, 1.0}}},
      {"an empty vector", {chunk("a", "x")}, Vector{}, "", {json::array{}}},
      {"an old vector replaced, empty content accepted", {chunk("a", "", R"({"vector": [9, 9, 9], "k": 1})")},
       Vector{1, 2}, "", {json::array{1.0, 2.0}}},
      {"two chunks, one flat vector", {chunk("a", "x"), chunk("b", "y")}, Vector{1, 2}, COUNT_ERROR, {}},
      {"one chunk, two vectors", {chunk("a", "x")}, std::vector<Vector>{{1, 2}, {3, 4}}, COUNT_ERROR, {}},
      {"no chunks, one empty vector", {}, Vector{}, COUNT_ERROR, {}},
      {"vectors of two lengths", {chunk("a", "x"), chunk("b", "y")}, std::vector<Vector>{{1, 2}, {3}}, LENGTH_ERROR, {}},
  };
  // The invoker is passed in only to prove, at the end of the case, that giving vectors never
  // triggers an embedding call.
  for (const Case& c : cases) {
    auto invoker = std::make_shared<FakeEMInvoker>();
    auto store = InMemoryVectorDataStore::create(invoker);
    const std::string error = error_text([&] {
      // The variant's active member picks the overload: the flat-Vector one for a single vector,
      // the list one otherwise.
      const Ids ids = std::holds_alternative<Vector>(c.vectors)
                          ? syncify(store->add_chunks(c.chunks, std::get<Vector>(c.vectors)))
                          : syncify(store->add_chunks(c.chunks, std::get<std::vector<Vector>>(c.vectors)));
      // This check is reached only when add_chunks returns; the returned ids must equal the input
      // ids in order.
      EXPECT_EQ(ids, ids_of(c.chunks)) << c.name;
    });
    // error_text reports "(no error)" when nothing throws, which is what a case with an empty
    // `error` expects.
    EXPECT_EQ(error, c.error.empty() ? "(no error)" : c.error) << c.name;
    // Failing cases expect an empty list, so a refused batch must leave no chunk behind, not even
    // the first one.
    EXPECT_EQ(stored_vectors(*store, ids_of(c.chunks)), c.stored) << c.name;
    EXPECT_EQ(invoker->call_count(), 0u) << c.name;  // never embeds when vectors are given
  }

  // The metadata keeps its other entries and its order; "vector" keeps its place.
  auto store = InMemoryVectorDataStore::create();
  // The chunk arrives with an old "vector" of [0] and a "k" entry; adding with Vector{5} must
  // overwrite the one and keep the other.
  syncify(store->add_chunks(chunk("a", "x", R"({"vector": [0], "k": 1})"), Vector{5}));
  // The expected value writes 5.0 because the Vector overload stores doubles.
  EXPECT_EQ(syncify(store->query_by_id("a"))[0].metadata, json::parse(R"({"vector": [5.0], "k": 1})").as_object());
}

// Through the base contract, add_chunks takes the vector as the named argument "vector". Its value
// is a list of lists, one per chunk, or one flat list for a single chunk.
TEST(InMemoryVectorDataStore, NamedVectorArgument) {
  auto store = InMemoryVectorDataStore::create();
  // Only the BaseVectorDataStore pointer reaches the Kwargs overload; the concrete store is still
  // used to read back what was stored.
  std::shared_ptr<vds::BaseVectorDataStore> base = store;
  std::vector<Chunk> two{chunk("a", "x"), chunk("b", "y")};
  // Values given through Kwargs are stored as given, so the integer arrays are expected back as
  // integers (117), unlike the doubles of the Vector overload.
  vds::Kwargs list{{"vector", json::array{json::array{1, 2}, json::array{3, 4}}}};
  EXPECT_EQ(syncify(base->add_chunks(two, list)), (Ids{"a", "b"}));
  vds::Kwargs flat{{"vector", json::array{7, 8}}};
  syncify(base->add_chunks(chunk("c", "z"), flat));
  EXPECT_EQ(stored_vectors(*store, {"a", "b", "c"}),
            (std::vector<json::value>{json::array{1, 2}, json::array{3, 4}, json::array{7, 8}}));

  // A string is refused by type, even though it looks like a list of numbers.
  vds::Kwargs text{{"vector", "1,2"}};
  EXPECT_EQ(error_text([&] { syncify(base->add_chunks(chunk("d", "w"), text)); }),
            "InMemoryVectorDataStore.add_chunks() argument 'vector' must be list or None, not str");
  // A misspelled key is refused by name rather than ignored.
  vds::Kwargs unknown{{"vectors", json::array{1}}};
  EXPECT_EQ(error_text([&] { syncify(base->add_chunks(chunk("d", "w"), unknown)); }),
            "InMemoryVectorDataStore.add_chunks() got an unexpected keyword argument 'vectors'");
  // Neither refused call stored "d", so the size is still the three chunks a, b and c.
  EXPECT_EQ(syncify(base->get_size()), 3);
}

// With no vectors given, add_chunks embeds the contents through the invoker passed to create.
TEST(InMemoryVectorDataStore, AddThroughTheInvoker) {
  // Captures info-level log lines so the messages below can be checked with `has`.
  tavlo_test::LogCapture logs(spdlog::level::info);
  auto invoker = std::make_shared<FakeEMInvoker>();
  auto store = InMemoryVectorDataStore::create(invoker);
  // embedding() exposes the very invoker given to create.
  EXPECT_EQ(store->embedding().em_invoker(), invoker);

  // An empty batch returns no ids, makes no invoker call, and still logs a count of 0.
  EXPECT_EQ(syncify(store->add_chunks(std::vector<Chunk>{})), Ids{});
  EXPECT_EQ(invoker->call_count(), 0u);
  EXPECT_TRUE(logs.has("info Added 0 chunks to the store."));

  // Three contents go to the invoker in one batch call, in input order (142). The second "a"
  // replaces the first in the map, so the size is 2 (143) and "a" reads back as "again" (146).
  const Ids ids = syncify(store->add_chunks(std::vector<Chunk>{chunk("a", "alpha"), chunk("b", "beta"),
                                                               chunk("a", "again")}));
  EXPECT_EQ(ids, (Ids{"a", "b", "a"}));  // the result repeats the id; the map holds the later chunk once
  EXPECT_EQ(invoker->calls(), (std::vector<Ids>{{"alpha", "beta", "again"}}));
  EXPECT_EQ(syncify(store->get_size()), 2);
  const std::vector<Chunk> a = syncify(store->query_by_id("a"));
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].content, "again");
  // The stored vector is the invoker's embedding of the content, here
  // FakeEMInvoker::embed("beta").
  EXPECT_EQ(stored_vectors(*store, {"b"})[0], json::value_from(FakeEMInvoker::embed("beta")));
  // The logged count is the number of chunks given (3), not the number held afterwards (2).
  EXPECT_TRUE(logs.has("info Added 3 chunks to the store."));

  // A blank content is refused before anything is stored.
  EXPECT_EQ(error_text([&] { syncify(store->add_chunks(std::vector<Chunk>{chunk("c", "ok"), chunk("d", "  ")})); }),
            "Chunk content cannot be empty. Check the input and retry.");
  // The size stays 2, so "c" was not stored either: the whitespace-only content of "d" fails the
  // whole batch before anything is kept.
  EXPECT_EQ(syncify(store->get_size()), 2);
}

// A store created without an invoker has no embedding; anything that needs one fails, and the rest
// still works.
TEST(InMemoryVectorDataStore, WithoutAnInvoker) {
  auto store = InMemoryVectorDataStore::create();
  // embedding() is empty when create received no invoker.
  EXPECT_FALSE(store->embedding().has_value());
  EXPECT_EQ(error_text([&] { syncify(store->add_chunks(chunk("a", "x"))); }),
            "Either embedding model or vector must be provided. Please initialize the store with an `embedding` "
            "parameter, or provide a `vector` when adding chunks.");
  EXPECT_EQ(error_text([&] { syncify(store->query("x")); }),
            "Embedding model is required for query operations. Provide the missing value and retry.");
  // Even with a query vector supplied, query_by_vector on a store without an invoker throws
  // NotRegisteredException.
  EXPECT_THROW(syncify(store->query_by_vector({1.0, 0.0})), tavlo_datastore::data_store::NotRegisteredException);

  // Everything that needs no embedding works.
  syncify(store->add_chunks(std::vector<Chunk>{chunk("a", "x", R"({"t": 1})"), chunk("b", "y", R"({"t": 2})")},
                            std::vector<Vector>{{1, 0}, {0, 1}}));
  EXPECT_EQ(syncify(store->get_size()), 2);
  EXPECT_EQ(ids_of(syncify(store->query_by_field(json::object{{"t", 2}}))), Ids{"b"});
  // query_by_id answers in the order the ids were requested, not in store order.
  EXPECT_EQ(ids_of(syncify(store->query_by_id(Ids{"b", "a"}))), (Ids{"b", "a"}));
  // Deleting by metadata t=1 removes "a"; deleting by id removes "b", which empties the store
  // (174).
  syncify(store->delete_chunks(json::object{{"t", 1}}));
  syncify(store->delete_chunks_by_ids("b"));
  EXPECT_EQ(syncify(store->get_size()), 0);
  // clear on an already empty store does not throw.
  syncify(store->clear());
}

TEST(InMemoryVectorDataStore, ScoredQueries) {
  auto invoker = std::make_shared<FakeEMInvoker>();
  auto store = InMemoryVectorDataStore::create(invoker);
  // On an empty store, both queries return nothing and the text is never embedded (183).
  EXPECT_TRUE(syncify(store->query("anything")).empty());
  EXPECT_TRUE(syncify(store->query_by_vector({1, 0, 0})).empty());
  EXPECT_EQ(invoker->call_count(), 0u);  // an empty store does not embed the query

  // Directions around the axis x; "d" is the same direction as "a" (a tie kept in store order).
  syncify(store->add_chunks(
      std::vector<Chunk>{chunk("a", "x", R"({"g": 1})"), chunk("b", "y", R"({"g": 2})"),
                         chunk("c", "z", R"({"g": 1})"), chunk("d", "w", R"({"g": 1})")},
      std::vector<Vector>{{1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {2, 0, 0}}));
  // Missing scores map to -9, a value no score here can take, so an unscored chunk stands out.
  const auto scores = [](const std::vector<Chunk>& chunks) {
    std::vector<double> out;
    for (const Chunk& c : chunks) out.push_back(c.score.value_or(-9));
    return out;
  };
  // With top_k empty, every stored chunk is ranked and returned.
  vds::QueryByVectorArgs all{.top_k = std::nullopt};
  // The scores follow cosine similarity to {1,0,0}: a=1, d=1 (same direction, twice as long),
  // c=1/√2≈0.707, b=0. That gives a, d, c, b, with the tie between a and d kept in store order.
  const std::vector<Chunk> ranked = syncify(store->query_by_vector({1, 0, 0}, all));
  EXPECT_EQ(ids_of(ranked), (Ids{"a", "d", "c", "b"}));
  EXPECT_EQ(scores(ranked)[0], 1.0);
  EXPECT_EQ(scores(ranked)[3], 0.0);
  // min_similarity is accepted and not applied.
  vds::QueryByVectorArgs strict{.top_k = 3, .min_similarity = 0.99};
  // c scores about 0.707, far below 0.99, yet it is returned; only top_k=3 cuts b.
  EXPECT_EQ(ids_of(syncify(store->query_by_vector({1, 0, 0}, strict))), (Ids{"a", "d", "c"}));
  // top_k 0 returns an empty result rather than being treated as "no limit".
  vds::QueryByVectorArgs none{.top_k = 0};
  EXPECT_TRUE(syncify(store->query_by_vector({1, 0, 0}, none)).empty());
  // retrieval_params g=1 keeps a, c and d; the "filter" key is dropped, as
  // MetadataParametersBecomeOneAndOfEqualities shows.
  vds::QueryByVectorArgs filtered{.retrieval_params = json::object{{"g", 1}, {"filter", "ignored"}}};
  // Against {0,1,0}, c scores about 0.707 while a and d score 0, so c comes first and a, d follow
  // in store order.
  EXPECT_EQ(ids_of(syncify(store->query_by_vector({0, 1, 0}, filtered))), (Ids{"c", "a", "d"}));
  // A negative top_k is refused with ValidationError instead of returning nothing.
  vds::QueryByVectorArgs negative{.top_k = -1};
  EXPECT_THROW(syncify(store->query_by_vector({1, 0, 0}, negative)), tavlo_core::ValidationError);

  // By text: the invoker embeds the query once; scores go on copies, the stored chunks keep theirs.
  vds::QueryArgs two{.top_k = 2};
  // The text query is embedded in one invoker call with ["q"] (214), and top_k 2 keeps two of the
  // four chunks.
  const std::vector<Chunk> by_text = syncify(store->query("q", two));
  EXPECT_EQ(by_text.size(), 2u);
  EXPECT_EQ(invoker->calls(), (std::vector<Ids>{{"q"}}));
  for (const Chunk& c : by_text) EXPECT_TRUE(c.score.has_value());
  // Re-reading all four stored chunks shows none gained a score from the queries above.
  for (const Chunk& c : syncify(store->query_by_id(Ids{"a", "b", "c", "d"}))) EXPECT_FALSE(c.score.has_value());
}

// _build_metadata_filters turns retrieval parameters into one and_ of equalities on
// "metadata.<key>", even for a single key. It returns no filter when the parameters are absent,
// empty, or hold only "filter", and it drops any "filter" key.
TEST(InMemoryVectorDataStore, MetadataParametersBecomeOneAndOfEqualities) {
  struct Case {
    std::optional<json::object> params;
    std::optional<std::string> filter;  // the QueryFilter's JSON, or none
  };
  const auto eq = [](const std::string& key, json::value value) { return F::eq("metadata." + key, std::move(value)); };
  // The comparison uses serialized text, so the order of the equalities (parameter order, e.g.
  // topic before year) is part of the check.
  const auto text = [](const F::QueryFilter& f) { return json::serialize(f.to_json()); };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {json::object{}, std::nullopt},
      {json::object{{"topic", "AI"}}, text(F::and_(eq("topic", "AI")))},
      {json::object{{"topic", "AI"}, {"year", 2025}}, text(F::and_(eq("topic", "AI"), eq("year", 2025)))},
      {json::object{{"filter", {{"x", 1}}}}, std::nullopt},
      {json::object{{"filter", 1}, {"topic", "AI"}}, text(F::and_(eq("topic", "AI")))},
      {json::object{{"tags", json::array{"a", "b"}}}, text(F::and_(eq("tags", json::array{"a", "b"})))},
      {json::object{{"user.name", "Ann"}}, text(F::and_(eq("user.name", "Ann")))},
  };
  for (const Case& c : cases) {
    // The static builder is called directly; no store is needed.
    const std::optional<F::QueryFilter> filter = InMemoryVectorDataStore::_build_metadata_filters(c.params);
    // An expected std::nullopt requires that no filter be built, not an empty and_.
    EXPECT_EQ(filter ? std::optional<std::string>(text(*filter)) : std::nullopt, c.filter)
        << (c.params ? json::serialize(*c.params) : "none");
  }

  // What the filters select: whole values, dotted paths into nested maps, None for a missing key.
  auto store = InMemoryVectorDataStore::create();
  // Each chunk gets the one-element vector {1}, so no invoker is needed.
  syncify(store->add_chunks(
      std::vector<Chunk>{chunk("a", "x", R"({"tags": ["a", "b"], "user": {"name": "Ann"}})"),
                         chunk("b", "y", R"({"tags": ["a"], "user": {"name": "Bob"}, "k": null})"),
                         chunk("c", "z", R"({"tags": ["b", "a"], "k": 1})")},
      std::vector<Vector>{{1}, {1}, {1}}));
  struct Selection {
    json::object params;
    Ids ids;
  };
  // Arrays match as whole ordered values, so ["a","b"] selects "a" but not "c" with ["b","a"].
  // "user.name" follows the nested map. k=null selects "a" (no k) and "b" (k null) but not "c"
  // (k=1). Parameters that are only "filter", or empty, select everything.
  const std::vector<Selection> selections = {
      {{{"tags", json::array{"a", "b"}}}, {"a"}},
      {{{"user.name", "Ann"}}, {"a"}},
      {{{"k", nullptr}}, {"a", "b"}},
      {{{"filter", "anything"}}, {"a", "b", "c"}},
      {{}, {"a", "b", "c"}},
  };
  for (const Selection& s : selections) {
    EXPECT_EQ(ids_of(syncify(store->query_by_field(s.params))), s.ids) << json::serialize(s.params);
  }
  // With no parameters, limit 1 keeps the first chunk in store order, "a".
  vds::QueryByFieldArgs first{.limit = 1};
  EXPECT_EQ(ids_of(syncify(store->query_by_field(json::object{}, first))), Ids{"a"});
  // limit 0 returns nothing, as top_k 0 does in ScoredQueries.
  vds::QueryByFieldArgs zero{.limit = 0};
  EXPECT_TRUE(syncify(store->query_by_field(json::object{}, zero)).empty());
}

TEST(InMemoryVectorDataStore, IdsAndDeletions) {
  tavlo_test::LogCapture logs(spdlog::level::info);
  auto store = InMemoryVectorDataStore::create();
  syncify(store->add_chunks(
      std::vector<Chunk>{chunk("a", "x", R"({"t": 1})"), chunk("b", "y", R"({"t": 2})"), chunk("c", "z", R"({"t": 1})")},
      std::vector<Vector>{{1}, {2}, {3}}));

  // A single id can be passed as a plain string.
  EXPECT_EQ(ids_of(syncify(store->query_by_id("b"))), Ids{"b"});
  // Unknown ids are skipped, and repeated ids are returned again in the order requested.
  EXPECT_EQ(ids_of(syncify(store->query_by_id(Ids{"c", "missing", "a", "c"}))), (Ids{"c", "a", "c"}));
  EXPECT_TRUE(syncify(store->query_by_id(Ids{})).empty());
  // The logged count is the number of chunks returned: 0 for the empty request and 3 for c, a, c
  // (the duplicate counts).
  EXPECT_TRUE(logs.has("info Retrieved 0 chunks from the store."));
  EXPECT_TRUE(logs.has("info Retrieved 3 chunks from the store."));

  // No parameters: nothing deleted, nothing logged. Only "filter": the capability skips
  // the delete, yet the store logs it.
  syncify(store->delete_chunks());
  syncify(store->delete_chunks(json::object{}));
  EXPECT_FALSE(logs.has("Deleted chunks from the store."));
  syncify(store->delete_chunks(json::object{{"filter", {{"t", 1}}}}));
  EXPECT_TRUE(logs.has("info Deleted chunks from the store."));
  // All three chunks remain, confirming that parameters holding only "filter" deleted nothing.
  EXPECT_EQ(syncify(store->get_size()), 3);
  // Deleting by t=1 removes "a" and "c", leaving only "b".
  syncify(store->delete_chunks(json::object{{"t", 1}}));
  EXPECT_EQ(ids_of(syncify(store->query_by_field(json::object{}))), Ids{"b"});

  syncify(store->delete_chunks_by_ids(Ids{"b", "missing"}));
  // Only "b" existed, yet the log reports 2: the count is of the ids given, not of the chunks
  // removed.
  EXPECT_TRUE(logs.has("info Deleted 2 chunks from the store."));
  EXPECT_EQ(syncify(store->get_size()), 0);

  // Through the contract, delete_chunks takes the named argument "retrieval_params".
  syncify(store->add_chunks(chunk("d", "w", R"({"t": 3})"), Vector{1}));
  // Through the base pointer, delete_chunks takes its parameters as Kwargs named
  // "retrieval_params".
  std::shared_ptr<vds::BaseVectorDataStore> base = store;
  vds::Kwargs named{{"retrieval_params", {{"t", 3}}}};
  syncify(base->delete_chunks(named));
  EXPECT_EQ(syncify(store->get_size()), 0);
  // Any other argument name is refused rather than treated as parameters.
  vds::Kwargs wrong{{"where", {{"t", 3}}}};
  EXPECT_EQ(error_text([&] { syncify(base->delete_chunks(wrong)); }),
            "InMemoryVectorDataStore.delete_chunks() got an unexpected keyword argument 'where'");

  // clear empties the very map the data store shares.
  syncify(store->add_chunks(chunk("e", "v"), Vector{1}));
  // clear empties the map in place: the handle taken before clear is still the store's, and the
  // datastore's, afterwards (312–313).
  const auto map = store->store();
  syncify(store->clear());
  EXPECT_EQ(syncify(store->get_size()), 0);
  EXPECT_EQ(store->store(), map);
  EXPECT_EQ(store->datastore()->store(), map);
  EXPECT_TRUE(logs.has("info Cleared all chunks from the store."));
}

}  // namespace
