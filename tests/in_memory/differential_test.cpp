// Differential test of the in-memory store's query semantics against a plain Python
// oracle (reference_query.py, beside this file).
//
// Random stores (chunks with metadata of every value kind, scores, vectors) and random
// operations (filtered and ordered retrieval, counts, retrieval by vector, fuzzy
// retrieval, update and delete by filter) are generated with a fixed seed, written as
// JSON, answered by the oracle through python3 and by a store built through the
// factory through its public capabilities; ids, their order, counts, scores and error
// kinds must agree. Fixed regression rows come first.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>


#include "support/python_runner.hpp"
#include "support/fake_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/json.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/factory/build_data_store.hpp"
#include "tavlo_datastore/data_store/in_memory.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::core::filters;
using namespace tavlo_datastore::data_store;
using namespace tavlo_datastore::data_store::in_memory;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::core::capabilities::DeleteArgs;
using tavlo_datastore::core::capabilities::RetrieveArgs;
using tavlo_datastore::core::capabilities::RetrieveFuzzyArgs;
using tavlo_datastore::core::capabilities::UpdateArgs;
using tavlo_datastore::internal::py_json_dumps;

// ---- regression rows ------------------------------------------------------------------------
// Each row is one case of the oracle's input: a store and the operations run on it.

const char* const REGRESSION_ROWS[] = {
    // Booleans and numbers are one key in the index, as they are equal to the evaluator.
    R"({"indexed_fields": ["metadata.a"],
        "chunks": [{"id": "1", "content": "x", "score": null, "metadata": {"a": true}},
                   {"id": "2", "content": "y", "score": null, "metadata": {"a": 1.0}},
                   {"id": "3", "content": "z", "score": null, "metadata": {"a": 0}}],
        "ops": [{"op": "retrieve", "filters": {"key": "metadata.a", "value": 1, "operator": "=="}},
                {"op": "retrieve", "filters": {"key": "metadata.a", "value": false, "operator": "=="}},
                {"op": "size", "filters": {"key": "metadata.a", "value": true, "operator": "=="}}]})",
    // A delete without filters whose options set only the legacy order_by (beside an
    // empty order, which wins) is not an empty request: it deletes every chunk.
    R"({"indexed_fields": null,
        "chunks": [{"id": "1", "content": "x", "score": null, "metadata": {"tags": ["a"]}},
                   {"id": "2", "content": "y", "score": null, "metadata": {}}],
        "ops": [{"op": "delete", "via": "vector", "filters": null, "options": {"order": [], "order_by": "metadata.tags"}},
                {"op": "size", "filters": null}]})",
    // Hashed membership (long lists) equals the scan: 1.0 == True, lists are members of
    // nothing scalar, and a stored list is compared as a whole.
    R"({"indexed_fields": ["metadata.v"],
        "chunks": [{"id": "1", "content": "x", "score": null, "metadata": {"v": 1.0}},
                   {"id": "2", "content": "y", "score": null, "metadata": {"v": [1, 2]}},
                   {"id": "3", "content": "z", "score": 0.0, "metadata": {"v": {"1": 1}}}],
        "ops": [{"op": "retrieve", "filters": {"key": "metadata.v", "value": [true, false, false, false, false, false, false, false], "operator": "in"}},
                {"op": "retrieve", "filters": {"key": "metadata.v", "value": [5, 6, 7, 8, 9, 10, 11, 1], "operator": "nin"}},
                {"op": "retrieve", "filters": {"key": "metadata.v", "value": [3, 4, 5, 6, 7, 8, 9, 2], "operator": "any"}},
                {"op": "retrieve", "filters": {"key": "score", "value": false, "operator": "=="}},
                {"op": "retrieve", "filters": {"key": "metadata.v", "value": [1, 2.0], "operator": "=="}}]})",
};

// ---- generation -----------------------------------------------------------------------------

class Rng {
 public:
  // The generator is fully determined by its seed, so every run builds the same cases and a
  // mismatch reproduces exactly.
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  // Each call advances the state by a fixed increment and scrambles the result with xor-shifts and
  // multiplications; the constants are part of the reproducibility and changing any of them
  // changes every generated case.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // Reduces modulo n, so n must be nonzero; pick therefore must never be given an empty vector.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // Keeps the top 53 bits and divides by 2^53, giving a double in [0, 1) whose every value is
  // exactly representable.
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
  // True with probability p; chance(0) is never true and chance(1) always is.
  bool chance(double p) { return unit() < p; }
  template <class T>
  const T& pick(const std::vector<T>& items) {
    return items[below(items.size())];
  }

 private:
  std::uint64_t state_;
};

// Strings that stress comparison and case handling: the empty string, prefixes, pairs differing
// only in case or in non-ASCII case forms, multi-byte and astral characters, and a string with a
// space.
const std::vector<std::string> TEXTS = {"", "a", "b", "ab", "Alpha", "alp", "Alp", "colour", "COLOR", "x", "1", "über",
                                        "sun flower", "ΑΣ", "ας", "İ", "i̇", "ẞ", "ß", "😀", "😀x", "ｚ"};
// Contents for fuzzy retrieval: near neighbours within a small edit distance ("car", "cat", "cab",
// "card") and case and accent variants.
const std::vector<std::string> CONTENTS = {"car", "cat", "cab", "card", "Car", "Alpha", "alpha beta", "colour",
                                           "über", "uber", "sunflower", "x", "ΑΣ", "ας"};

// Integers and floats around 2**53 and the ends of the 64-bit ranges: equal only when
// exactly equal.
const std::vector<json::value> BIG_NUMBERS = {json::value(9007199254740993LL), json::value(9007199254740992.0),
                                              json::value(18446744073709551615ULL), json::value(18446744073709551616.0),
                                              json::value(-9223372036854775807LL - 1), json::value(-9223372036854775808.0)};

// One scalar filter or metadata value: 3% big numbers, otherwise a boolean, an integer, a float or
// a string in about equal measure.
json::value scalar(Rng& rng) {
  if (rng.chance(0.03)) return rng.pick(BIG_NUMBERS);
  switch (rng.below(5)) {
    case 0: return json::value(rng.chance(0.5));
    // below(6) gives 0..5, so the integers are -2..3, overlapping the floats 1.0, 3.0 and 0.0 to
    // exercise integer/float equality.
    case 1: return json::value(static_cast<std::int64_t>(rng.below(6)) - 2);
    case 2: return json::value(rng.pick(std::vector<double>{0.5, 1.0, 2.5, -1.5, 3.0, 0.0}));
    default: return json::value(rng.pick(TEXTS));
  }
}

// A list of scalars of one kind (a filter value), sometimes long enough for a hashed lookup.
json::array scalar_list(Rng& rng) {
  json::array out;
  // With chance 0.15 the list has 8 to 11 elements, otherwise 0 to 3, so empty lists are also
  // produced.
  const std::size_t n = rng.chance(0.15) ? 8 + rng.below(4) : rng.below(4);
  // The kind is chosen once per list: 0 strings, 1 numbers, 2 booleans.
  const std::size_t kind = rng.below(3);
  for (std::size_t i = 0; i < n; ++i) {
    if (kind == 0) {
      out.emplace_back(rng.pick(TEXTS));
    } else if (kind == 1) {
      // Number lists mix integers and floats, which the records turn into floats before both sides
      // see them.
      out.emplace_back(rng.chance(0.3) ? json::value(rng.pick(std::vector<double>{0.5, 1.0, 2.5}))
                                       : json::value(static_cast<std::int64_t>(rng.below(6)) - 2));
    } else {
      out.emplace_back(rng.chance(0.5));
    }
  }
  return out;
}

// A stored metadata value of any kind.
json::value any_value(Rng& rng, int depth = 0) {
  // At depth 0 all nine cases are possible; below the top only cases 0 to 5 are drawn, so nested
  // lists and maps never contain further lists of lists or maps, bounding nesting to two levels.
  switch (rng.below(depth > 0 ? 6 : 9)) {
    case 0: return nullptr;
    case 1:
    case 2:
    case 3: return scalar(rng);
    // A homogeneous list, as a filter value would be.
    case 4: return scalar_list(rng);
    case 5: {
      json::array mixed;
      // One to three scalars chosen independently, so the list may mix kinds.
      for (std::size_t i = 0, n = rng.below(3) + 1; i < n; ++i) mixed.push_back(scalar(rng));
      return mixed;
    }
    case 6: {
      json::array nested;
      for (std::size_t i = 0, n = rng.below(3); i < n; ++i) nested.push_back(any_value(rng, depth + 1));
      return nested;
    }
    default: {
      json::object map;
      for (std::size_t i = 0, n = rng.below(3); i < n; ++i) {
        // Keys come from five names, so a repeated draw overwrites and the map can end up with
        // fewer entries than n.
        map[rng.pick(std::vector<std::string>{"k", "a", "name", "x", "1"})] = any_value(rng, depth + 1);
      }
      return map;
    }
  }
}

// Builds chunk i with id "c<i>"; each metadata field is optional, so filters meet missing keys as
// well as present ones.
json::object make_chunk(Rng& rng, std::size_t i) {
  json::object metadata;
  if (rng.chance(0.8)) metadata["a"] = any_value(rng);
  if (rng.chance(0.8)) {
    // metadata.n is null 10% of the time, otherwise an integer 0..4 or a float, so ordering by it
    // meets nulls and mixed numeric kinds.
    metadata["n"] = rng.chance(0.1)   ? json::value(nullptr)
                    : rng.chance(0.5) ? json::value(static_cast<std::int64_t>(rng.below(5)))
                                      : json::value(rng.pick(std::vector<double>{0.5, 1.0, 2.0, -1.0}));
  }
  if (rng.chance(0.8)) metadata["s"] = rng.pick(TEXTS);
  // tags are usually a scalar list but sometimes any value, so list operators also meet scalars,
  // maps and nulls.
  if (rng.chance(0.6)) metadata["tags"] = rng.chance(0.8) ? json::value(scalar_list(rng)) : any_value(rng);
  if (rng.chance(0.4)) {
    json::object user;
    if (rng.chance(0.8)) user["name"] = rng.chance(0.7) ? json::value(rng.pick(TEXTS)) : any_value(rng);
    // user is mostly a map (possibly empty or with a non-string name) and sometimes a plain
    // string, so the path metadata.user.name sometimes runs through a non-map.
    metadata["user"] = rng.chance(0.9) ? json::value(std::move(user)) : json::value(rng.pick(TEXTS));
  }
  // A literal key containing a dot, which must not be confused with the path metadata.a.b.
  if (rng.chance(0.2)) metadata["a.b"] = scalar(rng);
  // An empty key, reachable only by the odd path "metadata.".
  if (rng.chance(0.1)) metadata[""] = scalar(rng);
  if (rng.chance(0.75)) {
    json::array v;
    // One vector in about a hundred has dimension 2, so retrieval by a 3-dimensional query meets a
    // dimension mismatch.
    const std::size_t dim = rng.chance(0.01) ? 2 : 3;
    // Components are integers -2..2; the overrides below add a float at position 0 and an
    // arbitrary double in [-2, 2) at position 1.
    for (std::size_t d = 0; d < dim; ++d) v.emplace_back(static_cast<std::int64_t>(rng.below(5)) - 2);
    if (rng.chance(0.1)) v[0] = 0.5;
    if (rng.chance(0.1)) v[1] = rng.unit() * 4 - 2;
    metadata["vector"] = std::move(v);
  } else if (rng.chance(0.3)) {
    // When no numeric vector is stored, some chunks get a malformed one (null, string, map,
    // booleans, empty, or a list containing false) instead of none.
    switch (rng.below(5)) {
      case 0: metadata["vector"] = nullptr; break;
      case 1: metadata["vector"] = "1,2,3"; break;
      case 2: metadata["vector"] = json::object{{"x", 1}}; break;
      case 3: metadata["vector"] = json::array{true, false, true}; break;
      default: metadata["vector"] = rng.chance(0.2) ? json::array{} : json::array{1, 0.5, false}; break;
    }
  }
  json::value score = nullptr;
  // Half the chunks carry a stored score, which scores, ordering by score and filters on score
  // must handle beside null.
  if (rng.chance(0.5)) score = rng.pick(std::vector<double>{0.0, 0.5, 1.0, -1.0, 0.25});
  return {{"id", "c" + std::to_string(i)},
          {"content", rng.pick(CONTENTS)},
          {"score", score},
          {"metadata", rng.below(8) == 0 ? json::object{} : std::move(metadata)}};
}

// Duplicated entries raise the weight of the common fields; the rest are unprefixed, wrongly
// cased, trailing-dot, missing or dotted keys, and metadata.touched is the field an update writes,
// so later filters can select updated chunks.
const std::vector<std::string> KEYS = {
    "id",         "content",     "score",  "metadata.a", "metadata.a", "metadata.n",     "metadata.n",
    "metadata.s", "metadata.s",  "metadata.tags", "metadata.tags", "metadata.user.name", "metadata.user",
    "metadata.user.",
    "metadata.missing", "a", "tags", "a.b", "metadata.a.b", "vector", "metadata.", "ID", "metadata.id", "metadata.touched"};
const std::vector<std::string> OPERATORS = {"==", "!=", ">", "<", ">=", "<=", "in", "nin", "any", "all",
                                            "array_contains", "text_contains", "exists", "fuzzy"};

// Builds one filter clause; its value is usually of the kind the operator expects, but each branch
// also draws mismatching kinds so that error paths are reached.
json::object make_clause(Rng& rng) {
  const std::string op = rng.pick(OPERATORS);
  json::value value;
  if (op == "exists") {
    value = nullptr;
  } else if (rng.chance(0.08)) {
    value = nullptr;
  } else if (op == "in" || op == "nin" || op == "any" || op == "all") {
    value = rng.chance(0.85) ? json::value(scalar_list(rng)) : scalar(rng);
  } else if (op == "text_contains" || op == "fuzzy") {
    value = rng.chance(0.85) ? json::value(rng.pick(TEXTS)) : scalar(rng);
  } else {
    // Comparison operators get a list 20% of the time, covering list equality and errors on
    // ordering lists.
    value = rng.chance(0.8) ? scalar(rng) : json::value(scalar_list(rng));
  }
  return {{"key", rng.pick(KEYS)}, {"value", value}, {"operator", op}};
}

json::object make_tree(Rng& rng, int depth) {
  json::array members;
  // and and or are each twice as likely as not.
  const std::string condition = rng.pick(std::vector<std::string>{"and", "and", "or", "or", "not"});
  // The root holds 0 to 3 members and subtrees 0 to 2, so empty groups occur naturally.
  std::size_t n = rng.below(depth == 0 ? 4 : 3);
  // A not usually has exactly one member but keeps the drawn count in a quarter of cases, so
  // not-groups with zero or several members also occur.
  if (condition == "not" && rng.chance(0.75)) n = 1;
  for (std::size_t i = 0; i < n; ++i) {
    // Subtrees are only created below depth 2, so a tree has at most three levels of groups.
    if (depth < 2 && rng.chance(0.3)) {
      members.push_back(make_tree(rng, depth + 1));
    } else if (rng.chance(0.05)) {
      // An explicitly empty and-group as a member.
      members.push_back(json::object{{"filters", json::array{}}, {"condition", "and"}});
    } else {
      members.push_back(make_clause(rng));
    }
  }
  return {{"filters", std::move(members)}, {"condition", condition}};
}

// No filter one time in six, a single clause two in six, a tree three in six.
json::value make_filters(Rng& rng) {
  switch (rng.below(6)) {
    case 0: return nullptr;
    case 1:
    case 2: return make_clause(rng);
    default: return make_tree(rng, 0);
  }
}

const std::vector<std::string> SORT_FIELDS = {"id", "content", "score", "metadata.s", "metadata.s", "metadata.n",
                                              "metadata.n", "metadata.user.name", "metadata.a", "metadata.tags",
                                              "text", "metadata."};

// ordered decides whether sort keys may appear; unordered operations only ever get limit and
// offset.
json::value make_options(Rng& rng, bool ordered) {
  if (rng.chance(0.35)) return nullptr;
  json::object options;
  if (ordered && rng.chance(0.6)) {
    json::array order;
    // The order list holds 0 to 2 keys; an empty list is still present and, beside order_by, is
    // the one that wins.
    for (std::size_t i = 0, n = rng.below(3); i < n; ++i) {
      json::object sort_key{{"field", rng.pick(SORT_FIELDS)}, {"direction", rng.chance(0.5) ? "asc" : "desc"}};
      if (rng.chance(0.3)) sort_key["nulls"] = rng.chance(0.5) ? json::value("first") : json::value("last");
      order.push_back(std::move(sort_key));
    }
    options["order"] = std::move(order);
  }
  // The legacy form, alone or beside `order` (which then wins).
  if (ordered && rng.chance(0.15)) options["order_by"] = rng.pick(SORT_FIELDS);
  if (ordered && rng.chance(0.1)) options["order_desc"] = true;
  if (rng.chance(0.7)) {
    options["limit"] = static_cast<std::int64_t>(rng.below(7));
    // offset only appears together with limit; both may be zero.
    if (rng.chance(0.5)) options["offset"] = static_cast<std::int64_t>(rng.below(5));
  }
  return options;
}

// Query components are integers -2..2 of dimension dim, so an all-zero query vector is possible.
json::object vector_op(Rng& rng, std::size_t dim) {
  json::array v;
  for (std::size_t d = 0; d < dim; ++d) v.emplace_back(static_cast<std::int64_t>(rng.below(5)) - 2);
  return json::object{{"op", "vector"},
                      {"vector", std::move(v)},
                      {"filters", make_filters(rng)},
                      {"options", make_options(rng, rng.chance(0.1))}};
}

// One random case: a store configuration, 0 to 10 chunks, and a fixed sequence of 15 operations.
json::object make_case(Rng& rng) {
  json::object c;
  // Half the cases index a random subset of fields (possibly empty, and including odd ones such as
  // "a" and "metadata."), so index lookups are checked against plain scans.
  if (rng.chance(0.5)) {
    json::array fields;
    for (const char* f : {"metadata.a", "metadata.s", "metadata.n", "metadata.tags", "id", "score", "content", "a",
                          "metadata.user.name", "metadata.", "metadata.user", "metadata.touched"}) {
      if (rng.chance(0.4)) fields.emplace_back(f);
    }
    c["indexed_fields"] = std::move(fields);
  } else {
    c["indexed_fields"] = nullptr;
  }
  json::array chunks;
  // Chunk ids are c0 to c9 in creation order.
  for (std::size_t i = 0, n = rng.below(11); i < n; ++i) chunks.push_back(make_chunk(rng, i));
  c["chunks"] = std::move(chunks);
  json::array ops;
  for (int i = 0; i < 5; ++i) {
    ops.push_back(
        json::object{{"op", "retrieve"}, {"filters", make_filters(rng)}, {"options", make_options(rng, true)}});
  }
  ops.push_back(json::object{{"op", "size"}, {"filters", make_filters(rng)}});
  // Dimension 3 matches most stored vectors.
  for (int i = 0; i < 2; ++i) ops.push_back(vector_op(rng, 3));
  ops.push_back(json::object{{"op", "fuzzy"},
                             {"query", rng.pick(CONTENTS)},
                             {"max_distance", static_cast<std::int64_t>(rng.below(4))},
                             {"filters", make_filters(rng)},
                             {"options", make_options(rng, false)}});
  // Updates and deletes go through either capability.
  ops.push_back(json::object{{"op", "update"}, {"via", rng.chance(0.5) ? "vector" : "fulltext"},
                             {"filters", make_filters(rng)}});
  ops.push_back(json::object{{"op", "delete"},
                             {"via", rng.chance(0.5) ? "vector" : "fulltext"},
                             {"filters", make_filters(rng)},
                             {"options", make_options(rng, true)}});
  json::array created;
  for (std::size_t i = 0, n = rng.below(4); i < n; ++i) {
    // Ids are drawn from c0..c11 or n0..n2, so creation meets ids already stored, deleted, or
    // repeated within the batch.
    json::object chunk = make_chunk(rng, rng.below(12));
    if (rng.chance(0.5)) chunk["id"] = "n" + std::to_string(rng.below(3));
    created.push_back(std::move(chunk));
  }
  ops.push_back(json::object{{"op", "create"}, {"chunks", std::move(created)}});
  // Read operations repeated after the writes, so the index's state after update, delete and
  // create is checked too.
  ops.push_back(json::object{{"op", "retrieve"}, {"filters", make_filters(rng)}, {"options", make_options(rng, true)}});
  ops.push_back(json::object{{"op", "size"}, {"filters", make_filters(rng)}});
  ops.push_back(vector_op(rng, 3));
  c["ops"] = std::move(ops);
  return c;
}

// Many chunks with vectors of one dimension: retrieval by vector takes its fast path
// (a bounded selection after a float pass), and deleting most chunks compacts the map.
json::object make_big_case(Rng& rng) {
  // Every vector in this case is replaced by one of dimension 8, so all stored vectors share a
  // dimension.
  constexpr std::size_t dim = 8;
  const bool on_grid = rng.chance(0.5);  // else arbitrary doubles
  auto random_vector = [&rng, on_grid] {
    json::array v;
    for (std::size_t d = 0; d < dim; ++d) {
      // On the grid, components are k/8 for k in -8..8 and sums of products stay exact; off the
      // grid they are doubles in [-0.5, 0.5).
      v.emplace_back(on_grid ? static_cast<double>(static_cast<int>(rng.below(17)) - 8) / 8.0 : rng.unit() - 0.5);
    }
    return v;
  };
  json::object c;
  c["indexed_fields"] = rng.chance(0.5) ? json::value(json::array{"metadata.s", "metadata.n"}) : json::value(nullptr);
  json::array chunks;
  // 80 to 159 chunks.
  const std::size_t n = 80 + rng.below(80);
  for (std::size_t i = 0; i < n; ++i) {
    json::object chunk = make_chunk(rng, i);
    // make_chunk always produces an object for metadata, empty or filled, so as_object cannot fail
    // here.
    json::object& metadata = chunk["metadata"].as_object();
    if (!chunks.empty() && rng.chance(0.1)) {
      // About one chunk in ten copies an earlier vector, producing exact score ties whose order
      // must agree with the oracle.
      metadata["vector"] = chunks[rng.below(chunks.size())].as_object().at("metadata").as_object().at("vector");
    } else {
      metadata["vector"] = random_vector();
    }
    chunks.push_back(std::move(chunk));
  }
  c["chunks"] = std::move(chunks);
  auto search = [&] {
    json::object options;
    if (rng.chance(0.8)) {
      options["limit"] = static_cast<std::int64_t>(1 + rng.below(12));
      if (rng.chance(0.5)) options["offset"] = static_cast<std::int64_t>(rng.below(6));
    }
    json::value filters = nullptr;
    // The filter sometimes excludes chunks by metadata.s, so the bounded selection must skip
    // filtered-out chunks.
    if (rng.chance(0.4)) filters = json::object{{"key", "metadata.s"}, {"value", rng.pick(TEXTS)}, {"operator", "!="}};
    return json::object{{"op", "vector"}, {"vector", random_vector()}, {"filters", filters}, {"options", options}};
  };
  json::array ops;
  for (int i = 0; i < 4; ++i) ops.push_back(search());
  // This delete has no via, so run_op sends it through the fulltext capability; with n = 100 the
  // limit is 75 and 25 chunks remain.
  ops.push_back(json::object{{"op", "delete"},
                             {"filters", nullptr},
                             {"options", json::object{{"limit", static_cast<std::int64_t>(n * 3 / 4)}}}});
  for (int i = 0; i < 3; ++i) ops.push_back(search());
  json::array created;
  for (std::size_t i = 0; i < 5; ++i) {
    // Ids are drawn from c0..c<n-1>, so new chunks may reuse the ids of deleted or surviving
    // chunks.
    json::object chunk = make_chunk(rng, rng.below(n));
    chunk["metadata"].as_object()["vector"] = random_vector();
    created.push_back(std::move(chunk));
  }
  ops.push_back(json::object{{"op", "create"}, {"chunks", std::move(created)}});
  for (int i = 0; i < 2; ++i) ops.push_back(search());
  json::object by_text{{"field", "metadata.s"}, {"direction", "desc"}};
  // A final ordered retrieval over the compacted and refilled store, sorted by metadata.s
  // descending.
  ops.push_back(json::object{{"op", "retrieve"},
                             {"filters", make_filters(rng)},
                             {"options", json::object{{"order", json::array{by_text}}}}});
  c["ops"] = std::move(ops);
  return c;
}

// ---- running the store --------------------------------------------------------------------------

std::optional<FilterInput> filters_of(const json::value& v) {
  // A JSON null means no filter; a value with an operator key is a single clause and any other
  // object is a filter tree.
  if (v.is_null()) return std::nullopt;
  if (v.as_object().contains("operator")) return FilterInput(FilterClause::from_json(v));
  return FilterInput(QueryFilter::from_json(v));
}

// Inverse of filters_of; a round trip through both normalises a filter to the form the records
// hold.
json::value filters_json(const std::optional<FilterInput>& f) {
  if (!f) return nullptr;
  if (const auto* clause = std::get_if<FilterClause>(&*f)) return clause->to_json();
  return std::get<QueryFilter>(*f).to_json();
}

// A JSON null means the operation is given no options at all, which is distinct from an empty
// options object.
std::optional<QueryOptions> options_of(const json::value& v) {
  if (v.is_null()) return std::nullopt;
  return QueryOptions::from_json(v);
}

// Keeps only the ids, in the store's order, since id order is part of what must agree.
json::array ids_json(const std::vector<Chunk>& chunks) {
  json::array out;
  for (const Chunk& c : chunks) out.emplace_back(c.id);
  return out;
}

// The error kind as the oracle names it.
std::string error_kind(std::exception_ptr error) {
  // Maps the thrown exception to the name the oracle writes for its error, so error results
  // compare as plain strings.
  try {
    std::rethrow_exception(error);
  } catch (const tavlo_datastore::DatastoreRuntimeError& e) {
    // A runtime error that wraps a cause is reported as the cause's kind, unwrapping recursively.
    return e.cause() ? error_kind(e.cause()) : "DatastoreRuntimeError";
  } catch (const tavlo_datastore::DatastoreTypeError&) {
    return "DatastoreTypeError";
  } catch (const tavlo_datastore::DatastoreValueError&) {
    return "DatastoreValueError";
  } catch (const tavlo_core::TypeError&) {
    return "TypeError";
  } catch (const tavlo_core::ValueError&) {
    return "ValueError";
  } catch (const std::exception& e) {
    // Any other standard exception is reported with its message, which makes the mismatch readable
    // in the failure output.
    return std::string("other: ") + e.what();
  }
}

// Runs one operation on the store and returns its observable result as JSON, in the same shape as
// the oracle's answer: ids, counts, scores, updated ids, or an error kind; tag is the value an
// update writes.
json::value run_op(InMemoryDataStore& store, const json::object& op, std::int64_t tag) {
  const std::string kind(op.at("op").as_string());
  // Filters and options are parsed outside the try, so a parse failure is not converted into an
  // error result but escapes run_op.
  const std::optional<FilterInput> filters = filters_of(op.if_contains("filters") ? op.at("filters") : json::value());
  const std::optional<QueryOptions> options = options_of(op.if_contains("options") ? op.at("options") : json::value());
  auto fulltext = store.fulltext();
  try {
    if (kind == "retrieve") {
      RetrieveArgs args{.filters = filters, .options = options};
      return json::object{{"ids", ids_json(syncify(fulltext->retrieve(std::move(args))))}};
    }
    // Counts go through the store itself rather than a capability.
    if (kind == "size") return json::object{{"count", syncify(store.get_size(filters))}};
    if (kind == "vector") {
      std::vector<double> query;
      // Integer components are converted to doubles.
      for (const json::value& x : op.at("vector").as_array()) query.push_back(x.to_number<double>());
      RetrieveArgs args{.filters = filters, .options = options};
      const std::vector<Chunk> found = syncify(store.vector()->retrieve_by_vector(std::move(query), std::move(args)));
      json::array scores;
      // Relies on every chunk returned by vector retrieval carrying a score.
      for (const Chunk& c : found) scores.emplace_back(*c.score);
      return json::object{{"ids", ids_json(found)}, {"scores", std::move(scores)}};
    }
    if (kind == "fuzzy") {
      RetrieveFuzzyArgs args{.max_distance = op.at("max_distance").as_int64(), .filters = filters, .options = options};
      std::string query(op.at("query").as_string());
      return json::object{{"ids", ids_json(syncify(fulltext->retrieve_fuzzy(std::move(query), std::move(args))))}};
    }
    if (kind == "update") {
      UpdateArgs args{.filters = filters};
      // The update sets metadata.touched to tag; in make_case the update is operation 9, so it
      // writes 9 % 4 = 1.
      json::object values{{"metadata", json::object{{"touched", tag}}}};
      if (op.at("via") == "vector") {
        syncify(store.vector()->update(std::move(values), std::move(args)));
      } else {
        syncify(fulltext->update(std::move(values), std::move(args)));
      }
      // After either path, every chunk is read back: the full id list checks that nothing was
      // added or lost, and touched lists the chunks holding exactly the integer tag.
      const std::vector<Chunk> all = syncify(fulltext->retrieve());
      json::array touched;
      for (const Chunk& c : all) {
        const json::value* t = c.metadata.if_contains("touched");
        // A chunk whose stored touched already equals tag also counts, which is why the oracle
        // must see the same stored values.
        if (t != nullptr && t->is_int64() && t->get_int64() == tag) touched.emplace_back(c.id);
      }
      return json::object{{"ids", ids_json(all)}, {"touched", std::move(touched)}};
    }
    if (kind == "create") {
      std::vector<Chunk> chunks;
      for (const json::value& c : op.at("chunks").as_array()) chunks.push_back(Chunk::from_json(c));
      syncify(fulltext->create(std::move(chunks)));
      // Returns all ids after the insert, in store order.
      return json::object{{"ids", ids_json(syncify(fulltext->retrieve()))}};
    }
    if (kind == "delete") {
      DeleteArgs args{.filters = filters, .options = options};
      // A delete without a via goes through fulltext.
      if (op.if_contains("via") && op.at("via") == "vector") {
        syncify(store.vector()->delete_(std::move(args)));
      } else {
        syncify(fulltext->delete_(std::move(args)));
      }
      return json::object{{"ids", ids_json(syncify(fulltext->retrieve()))}};
    }
  } catch (...) {
    return json::object{{"error", error_kind(std::current_exception())}};
  }
  // Reached only for an op name none of the branches handles, and then reported as an error that
  // carries the name.
  return json::object{{"error", "unknown op " + kind}};
}

// Builds a fresh store for one case, with an equality index on the case's indexed_fields when they
// are given, and with both capabilities attached, then inserts the case's chunks.
std::shared_ptr<InMemoryDataStore> build_store(const json::object& c) {
  BuildDataStoreArgs args;
  if (const json::value* fields = c.if_contains("indexed_fields"); fields && !fields->is_null()) {
    json::object connection{{"indexed", true}, {"indexed_fields", *fields}};
    args.config = json::value(json::object{{"connection", std::move(connection)}});
  }
  auto store =
      std::dynamic_pointer_cast<InMemoryDataStore>(build_data_store("in-memory/differential", std::move(args)));
  // The embedding invoker is a test fake; vector operations here pass raw query vectors.
  store->with_fulltext().with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
  std::vector<Chunk> chunks;
  for (const json::value& c : c.at("chunks").as_array()) chunks.push_back(Chunk::from_json(c));
  // Creation is skipped for a case without chunks.
  if (!chunks.empty()) syncify(store->fulltext()->create(std::move(chunks)));
  return store;
}

// Scores are compared exactly: both sides sum the same products in the same order.
bool same_result(const json::value& ours, const json::value& expected) {
  // Delegates to py_equal to compare the store's JSON result with the oracle's.
  return tavlo_datastore::internal::py_equal(ours, expected);
}

TEST(InMemoryDifferential, StoreAnswersAsThePythonOracle) {
  // Without python3 there is no oracle, so the test is skipped rather than failed.
  if (!tavlo_test::python3_available()) GTEST_SKIP() << "python3 is not installed";
  // The oracle is read from the source tree, not the build tree.
  const std::filesystem::path oracle = std::filesystem::path(TAVLO_SOURCE_DIR) / "tests/in_memory/reference_query.py";
  ASSERT_TRUE(std::filesystem::exists(oracle)) << oracle;

  // The cases, with every filter and option put through the records first, so that the
  // oracle sees the values the store sees (a list mixing integers and floats holds floats).
  json::array cases;
  for (const char* row : REGRESSION_ROWS) cases.push_back(tavlo_core::parse_json(row));
  // The three regression rows, then 300 random cases and 12 big cases from one generator; the big
  // cases depend on how many draws the small ones consumed, so changing the small generator
  // changes them too.
  Rng rng(20261212);
  for (int i = 0; i < 300; ++i) cases.push_back(make_case(rng));
  for (int i = 0; i < 12; ++i) cases.push_back(make_big_case(rng));
  for (json::value& c : cases) {
    for (json::value& op : c.as_object().at("ops").as_array()) {
      json::object& o = op.as_object();
      // Operations without a filters key are left alone; the rest are rewritten in place, so the
      // oracle and the store both start from the normalised filter.
      if (const json::value* f = o.if_contains("filters")) o["filters"] = filters_json(filters_of(*f));
    }
  }

  // Written with py_json_dumps so that the oracle reads the values as the store holds them.
  const std::string input = py_json_dumps(json::object{{"cases", cases}});
  std::string output;
  {
    tavlo_test::TempDir dir;
    tavlo_test::write_file(dir.path() / "input.json", input);
    // The oracle takes the input and output paths as arguments; a nonzero exit status fails the
    // test with the command shown.
    const std::string command = "python3 '" + oracle.string() + "' '" + (dir.path() / "input.json").string() + "' '" +
                                (dir.path() / "output.json").string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    // The output is read inside the block, while the temporary directory is still in scope.
    output = tavlo_test::read_file(dir.path() / "output.json");
  }
  // Results are indexed as expected[case][operation]; the depth limit is raised for deeply nested
  // answers.
  const json::array expected = tavlo_core::parse_json(output, {.max_depth = 256}).as_object().at("results").as_array();
  ASSERT_EQ(expected.size(), cases.size());

  // The operations log every no-op and failure; none of it is of interest here.
  tavlo_core::LoggerManager::set_level(spdlog::level::off);
  std::size_t mismatches = 0;
  std::size_t errors = 0;
  std::size_t answered = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json::object& c = cases[i].as_object();
    // Each case gets a new store, and its operations run in order on it, so updates, deletes and
    // creates affect the later operations as they do in the oracle.
    auto store = build_store(c);
    const json::array& ops = c.at("ops").as_array();
    for (std::size_t k = 0; k < ops.size(); ++k) {
      // The tag an update writes is small, so that later filters can meet it.
      const json::value ours = run_op(*store, ops[k].as_object(), static_cast<std::int64_t>(k % 4));
      const json::value& theirs = expected[i].as_array()[k];
      (theirs.as_object().contains("error") ? errors : answered)++;
      if (same_result(ours, theirs)) continue;
      // Every mismatch is counted but only the first ten are printed, each with its operation,
      // both answers and the whole case.
      if (++mismatches <= 10) {
        ADD_FAILURE() << "case " << i << " op " << k << "\n  op:       " << py_json_dumps(ops[k])
                      << "\n  store:    " << py_json_dumps(ours) << "\n  expected: " << py_json_dumps(theirs)
                      << "\n  case:     " << py_json_dumps(c);
      }
    }
  }
  // Logging is set to warn afterwards, not restored to any earlier level.
  tavlo_core::LoggerManager::set_level(spdlog::level::warn);
  EXPECT_EQ(mismatches, 0u);
  // The generator must reach both answers and errors in quantity.
  EXPECT_GT(answered, 1000u);
  EXPECT_GT(errors, 100u);
}

}  // namespace
