// The conformance suite of the chunk stores (see conformance.hpp).
//
// Random cases are generated with fixed seeds as JSON, answered by the Python oracle
// (reference_query.py) and by the store under test through its public capabilities,
// and compared: ids and their order (or their tie groups), counts, scores, the chunks
// given back, the stored state after every write, and error kinds.

#include "conformance/conformance.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "support/fake_em_invoker.hpp"
#include "support/python_runner.hpp"
#include "support/translation_golden.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/json.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/exceptions.hpp"
#include "tavlo_datastore/encryptor/aes_gcm_encryptor.hpp"
#include "tavlo_datastore/encryptor/key_ring/in_memory_key_ring.hpp"
#include "tavlo_datastore/encryptor/key_rotating_encryptor.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_conformance {

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::core::filters;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::internal::py_equal;
using tavlo_datastore::internal::py_json_dumps;

// Generated cases are dealt to shards by index modulo SHARDS: with 3 shards, shard 0 runs cases 0,
// 3, 6 and so on. Each shard still generates every case, so a case's content never depends on the
// shard that runs it.
constexpr int SHARDS = 3;

// ---- random numbers ---------------------------------------------------------------------------

class Rng {
 public:
  // The same seed always yields the same sequence, so every run of the suite generates the same
  // cases.
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  // Each call advances the state by a fixed odd increment and mixes the result with xor-shifts and
  // multiplications. The state alone decides the output, so no draw depends on anything outside
  // the generator.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // The caller must pass n above zero: below(0) divides by zero. The result lies in [0, n).
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
  // The top 53 bits over 2**53 give a double in [0, 1), and every value is exactly representable.
  double unit() { return static_cast<double>(next() >> 11) / 9007199254740992.0; }
  // Because unit() is below 1, chance(1.0) is always true and chance(0.0) is never true.
  bool chance(double p) { return unit() < p; }
  template <class T>
  const T& pick(const std::vector<T>& items) {
    // items must not be empty, since below(0) divides by zero.
    return items[below(items.size())];
  }

 private:
  std::uint64_t state_;
};

// The texts include the empty one, case pairs, texts outside ASCII and a prefix of another text.
// Filters and sorts on them therefore depend on how each back end compares text.
const std::vector<std::string> TEXTS = {"", "a", "b", "ab", "Alpha", "alp", "Alp", "colour", "COLOR", "x", "1", "über",
                                        "sun flower", "ΑΣ", "ας", "İ", "i̇", "ẞ", "ß", "😀", "😀x", "ｚ"};
// Contents repeat near variants such as "car", "Car" and "card", so fuzzy matches and
// text_contains find several chunks.
const std::vector<std::string> CONTENTS = {"car", "cat", "cab", "card", "Car", "Alpha", "alpha beta", "colour",
                                           "über", "uber", "sunflower", "x", "ΑΣ", "ας"};
const std::vector<std::string> ASCII_WORDS = {"car", "cat", "cab", "alpha", "Alpha", "beta", "colour", "uber",
                                              "sun", "x", "ab"};
// Zero and negative values are included, so comparisons and sorts cross the sign.
const std::vector<double> FLOATS = {0.5, 1.0, 2.5, -1.5, 3.0, 0.0};

// Integers and floats around 2**53 and the ends of the 64-bit ranges: equal only when
// exactly equal.
const std::vector<json::value> BIG_INTEGERS = {json::value(9007199254740993LL), json::value(18446744073709551615ULL),
                                               json::value(-9223372036854775807LL - 1)};
// Each float sits next to an integer of BIG_INTEGERS it differs from by one or less, so a store
// that converts integers to doubles would equate values that must differ.
const std::vector<json::value> BIG_FLOATS = {json::value(9007199254740992.0), json::value(18446744073709551616.0),
                                             json::value(-9223372036854775808.0)};

// ---- generation ---------------------------------------------------------------------------------

// The kinds a metadata field holds when each field holds one kind.
enum class Kind { BOOL, INT, FLOAT, TEXT, TEXT_LIST, INT_LIST, BOOL_LIST };

// Only these three kinds are lists, and element_kind maps each one to the kind of its members.
bool is_list(Kind k) { return k == Kind::TEXT_LIST || k == Kind::INT_LIST || k == Kind::BOOL_LIST; }
Kind element_kind(Kind k) {
  switch (k) {
    case Kind::TEXT_LIST: return Kind::TEXT;
    case Kind::INT_LIST: return Kind::INT;
    case Kind::BOOL_LIST: return Kind::BOOL;
    default: return k;
  }
}

// Builds cases as JSON objects {hints, ops} that both the oracle and the Runner read. start_case
// resets the per-case state (dimension_, metadata_vectors_, kinds_, hints_) and must run before
// any chunk, filter or vector is made. Every choice is narrowed by dev_, so only what the back end
// keeps is generated. Each case draws from one shared rng_, so cases depend on those generated
// before them.
class Generator {
 public:
  // dev_ is held by reference: the Deviations must outlive the generator.
  Generator(const Deviations& dev, std::uint64_t seed) : rng_(seed), dev_(dev) {}

  json::object make_case() {
    // Dimension 3. Vectors live in metadata only when the back end has a vector capability and
    // keeps vectors in metadata, and then in half of the cases.
    start_case(3, dev_.vector_capability && dev_.vector_in_metadata && rng_.chance(0.5));
    json::array ops;
    // Up to 10 initial chunks, capped by window_chunks: with max_result_window 12, at most 4.
    const std::size_t n = std::min<std::size_t>(rng_.below(11), window_chunks(10));
    json::array chunks;
    // The initial chunks get ids c0 to c(n-1) in order, which append_creates keeps as insertion
    // order.
    for (std::size_t i = 0; i < n; ++i) chunks.push_back(make_chunk(i));
    append_creates(ops, std::move(chunks));
    for (int i = 0; i < 5; ++i) ops.push_back(retrieve_op());
    ops.push_back(json::object{{"op", "size"}, {"filters", make_filters(dev_.fulltext_features)}});
    if (dev_.vector_capability) {
      for (int i = 0; i < 2; ++i) ops.push_back(vector_op());
    }
    // Writes come after the reads, so the reads see only the initial chunks. The rare clear (3%)
    // empties the store before the final reads.
    if (dev_.fuzzy != FuzzySemantics::SKIP) ops.push_back(fuzzy_op());
    if (dev_.writes_by_query) {
      // ops.size() is passed so the touched value differs with the update's position in the case.
      ops.push_back(update_op(ops.size()));
      ops.push_back(delete_op());
      if (rng_.chance(0.03)) ops.push_back(json::object{{"op", "clear"}, {"via", via()}});
    }
    json::array created;
    // k is drawn once, giving up to 3 chunks. Their ids c0 to c11, or n0 to n2 half the time, may
    // name chunks that already exist, so creates over existing ids are exercised.
    for (std::size_t i = 0, k = rng_.below(4); i < k; ++i) {
      json::object chunk = make_chunk(rng_.below(12));
      if (rng_.chance(0.5)) chunk["id"] = "n" + std::to_string(rng_.below(3));
      created.push_back(std::move(chunk));
    }
    if (!created.empty()) {
      // With vectors in metadata the chunks already carry their vector, so they go through the
      // fulltext path.
      std::string path = metadata_vectors_ ? "fulltext" : rng_.pick(create_paths());
      // A store of one dimension meets vectors of another.
      const std::size_t dim = dev_.mixed_dimensions && rng_.chance(0.15) ? 2 : dimension_;
      ops.push_back(create_op(path, std::move(created), dim));
    }
    // The final reads check what the writes left.
    ops.push_back(retrieve_op());
    ops.push_back(json::object{{"op", "size"}, {"filters", make_filters(dev_.fulltext_features)}});
    if (dev_.vector_capability) ops.push_back(vector_op());
    return finish_case(std::move(ops));
  }

  // Many chunks with vectors of one dimension: retrieval by vector takes the in-memory
  // store's fast path (a bounded selection after a float pass), and deleting most
  // chunks compacts its map.
  // Chunks and one vector per chunk, for tests outside the suite (generate_chunks).
  std::pair<json::array, json::array> chunks_and_vectors(std::size_t count, std::size_t dimension, bool continuous) {
    // Vectors are returned beside the chunks rather than in them, so the chunks never carry a
    // metadata vector.
    start_case(dimension, false);
    json::array chunks;
    json::array vectors;
    for (std::size_t i = 0; i < count; ++i) {
      chunks.push_back(make_chunk(i));
      json::array v;
      if (continuous) {
        // Continuous vectors are uniform in [-0.5, 0.5).
        for (std::size_t d = 0; d < dimension; ++d) v.emplace_back(rng_.unit() - 0.5);
      } else {
        v = random_vector(dimension);
      }
      const auto zero = [](const json::value& x) { return x.to_number<double>() == 0.0; };
      // An all-zero vector has its first component set to 1, so every returned vector has a
      // direction whatever dev_.zero_vectors says.
      if (dimension > 0 && std::all_of(v.begin(), v.end(), zero)) v[0] = 1.0;
      vectors.push_back(std::move(v));
    }
    return {std::move(chunks), std::move(vectors)};
  }

  // Dimension 8 and 80 to 159 chunks, enough to reach the in-memory store's fast path for
  // retrieval by vector.
  json::object make_bulk_case() {
    start_case(8, false);
    const bool on_grid = rng_.chance(0.5);  // else arbitrary doubles
    auto random_vector = [this, on_grid] {
      json::array v;
      for (std::size_t d = 0; d < dimension_; ++d) {
        // On the grid a component is k/8 for k in -8..8. For example below(17) = 3 gives (3 - 8)/8
        // = -0.625. Off the grid it is any double in [-0.5, 0.5).
        v.emplace_back(on_grid ? static_cast<double>(static_cast<int>(rng_.below(17)) - 8) / 8.0 : rng_.unit() - 0.5);
      }
      // Only grid vectors are checked, and only the first component, so off-grid vectors may
      // include a zero component.
      if (!dev_.zero_vectors && on_grid && v[0] == 0.0) v[0] = 1.0;  // never all zeros
      return v;
    };
    // n is also capped so that the final state still fits max_result_window (see window_chunks).
    const std::size_t n = std::min<std::size_t>(80 + rng_.below(80), window_chunks(160));
    json::array chunks;
    for (std::size_t i = 0; i < n; ++i) {
      json::object chunk = make_chunk(i);
      if (!chunks.empty() && rng_.chance(0.1)) {
        // About 10% of chunks copy an earlier chunk's vector, so vector searches meet exact score
        // ties.
        chunk["vector"] = chunks[rng_.below(chunks.size())].as_object().at("vector");
      } else {
        chunk["vector"] = random_vector();
      }
      chunks.push_back(std::move(chunk));
    }
    json::array ops;
    ops.push_back(json::object{{"op", "create"}, {"via", "vector"}, {"chunks", std::move(chunks)}});
    // Each search draws a fresh vector, a limit from 1 to 12 (80% of the time), an offset from 0
    // to 5 when offsets are declared, and sometimes a "!=" filter on metadata.s.
    auto search = [&] {
      json::object options;
      if (supports(dev_.vector_features, QueryOptionFeature::LIMIT) && rng_.chance(0.8)) {
        options["limit"] = static_cast<std::int64_t>(1 + rng_.below(12));
        if (supports(dev_.vector_features, QueryOptionFeature::OFFSET) && rng_.chance(0.5)) {
          options["offset"] = static_cast<std::int64_t>(rng_.below(6));
        }
      }
      json::value filters = nullptr;
      if (supports(dev_.vector_features, FilterOperator::NE) && rng_.chance(0.4)) {
        filters = json::object{{"key", "metadata.s"}, {"value", text()}, {"operator", "!="}};
      }
      return json::object{{"op", "vector"},
                          {"vector", random_vector()},
                          {"filters", filters},
                          {"options", paged(json::value(std::move(options)), dev_.vector_features)}};
    };
    for (int i = 0; i < 4; ++i) ops.push_back(search());
    // Back ends that cannot write by query get no delete.
    if (!dev_.writes_by_query) {
      // no delete
    } else if (dev_.delete_by_options && supports(dev_.fulltext_features, QueryOptionFeature::LIMIT)) {
      ops.push_back(json::object{{"op", "delete"},
                                 {"via", via()},
                                 {"filters", nullptr},
                                 {"options", json::object{{"limit", static_cast<std::int64_t>(n * 3 / 4)}}}});
    } else {
      // Otherwise most chunks are deleted by a "!=" on metadata.s against one drawn text.
      ops.push_back(json::object{{"op", "delete"}, {"via", via()},
                                 {"filters", json::object{{"key", "metadata.s"}, {"value", text()}, {"operator", "!="}}},
                                 {"options", nullptr}});
    }
    for (int i = 0; i < 3; ++i) ops.push_back(search());
    json::array created;
    for (std::size_t i = 0; i < 5; ++i) {
      // Ids drawn from c0 to c(n-1) may name chunks still stored or just deleted, so these creates
      // mix replacements and re-insertions.
      json::object chunk = make_chunk(rng_.below(n));
      chunk["vector"] = random_vector();
      created.push_back(std::move(chunk));
    }
    ops.push_back(json::object{{"op", "create"}, {"via", "vector"}, {"chunks", std::move(created)}});
    for (int i = 0; i < 2; ++i) ops.push_back(search());
    if (supports(dev_.fulltext_features, QueryOptionFeature::ORDER)) {
      // Text fields sort only where the back end ranges and sorts text; elsewhere the numeric
      // metadata.n is used.
      json::object by_text{{"field", dev_.text_ranges_and_sorts ? "metadata.s" : "metadata.n"}, {"direction", "desc"}};
      ops.push_back(json::object{{"op", "retrieve"},
                                 {"filters", make_filters(dev_.fulltext_features)},
                                 {"options", paged(json::object{{"order", json::array{by_text}}},
                                                   dev_.fulltext_features)}});
    }
    return finish_case(std::move(ops));
  }

 private:
  // Typed means each field keeps one kind per case, as kinds_ declares.
  bool typed() const { return !dev_.values.mixed_kinds_per_field; }
  // A text of TEXTS (never the empty one when the back end cannot keep it).
  std::string text() {
    std::string t = rng_.pick(TEXTS);
    while (!dev_.empty_texts && t.empty()) t = rng_.pick(TEXTS);
    return t;
  }
  bool analysed(const std::string& key) const {
    // Analysed keys are left out of every filter and sort the generator makes (see mixed_keys,
    // typed_clause, sort_fields).
    return std::find(dev_.analysed_keys.begin(), dev_.analysed_keys.end(), key) != dev_.analysed_keys.end();
  }
  static bool supports(const QueryFeatureSupport& f, FilterOperator op) { return f.filter_operators().contains(op); }
  static bool supports(const QueryFeatureSupport& f, QueryOptionFeature o) { return f.query_options().contains(o); }
  // Without a vector capability every write is fulltext. Without fulltext writes every write goes
  // through the vector capability. Otherwise each is chosen with even odds.
  std::string via() {
    if (!dev_.vector_capability) return "fulltext";
    return !dev_.fulltext_writes || rng_.chance(0.5) ? "vector" : "fulltext";
  }
  // "embed" creates through the vector capability from text, and "vector" with given vectors. Both
  // exist only where there is a vector capability.
  std::vector<std::string> create_paths() const {
    if (!dev_.vector_capability) return {"fulltext"};
    if (!dev_.fulltext_writes) return {"vector", "embed"};
    return {"fulltext", "vector", "embed"};
  }
  // Leaves 8 slots under max_result_window, with at least 1: a window of 20 gives 12, and a window
  // of 5 gives 1.
  std::size_t window_chunks(std::size_t n) const {
    if (!dev_.max_result_window) return n;
    return std::min(n, *dev_.max_result_window > 8 ? *dev_.max_result_window - 8 : std::size_t{1});
  }

  // Sets everything the case's chunks, filters and hints depend on. It also draws from rng_, so it
  // must come first in a case.
  void start_case(std::size_t dimension, bool metadata_vectors) {
    dimension_ = dimension;
    metadata_vectors_ = metadata_vectors;
    kinds_.clear();
    if (typed()) {
      // Each field's kind is drawn once per typed case. Every chunk and typed clause of the case
      // then uses it, and hints_ reports it to the store's factory.
      kinds_["a"] = rng_.pick(std::vector<Kind>{Kind::BOOL, Kind::INT, Kind::FLOAT, Kind::TEXT, Kind::TEXT_LIST,
                                                Kind::INT_LIST});
      kinds_["n"] = rng_.chance(0.5) ? Kind::INT : Kind::FLOAT;
      kinds_["s"] = Kind::TEXT;
      kinds_["tags"] = rng_.pick(std::vector<Kind>{Kind::TEXT_LIST, Kind::INT_LIST, Kind::BOOL_LIST});
      kinds_["user.name"] = Kind::TEXT;
      kinds_["a.b"] = rng_.pick(std::vector<Kind>{Kind::INT, Kind::TEXT});
      kinds_["touched"] = Kind::INT;
    }
    // The dimension hint always goes out. Kinds are added only in typed cases.
    hints_ = json::object{{"dimension", static_cast<std::int64_t>(dimension)}};
    if (typed()) {
      // names is indexed by the enum's value, so its order must match the order of Kind.
      static const char* const names[] = {"bool", "int", "float", "text", "text_list", "int_list", "bool_list"};
      json::object kinds;
      for (const auto& [key, kind] : kinds_) kinds[key] = names[static_cast<int>(kind)];
      hints_["kinds"] = std::move(kinds);
    }
    // Half the cases hint indexed fields, each listed field with 40% odds. The list includes
    // unprefixed and oddly dotted names, so a store must cope with hints naming nothing it keeps.
    if (rng_.chance(0.5)) {
      json::array fields;
      for (const char* f : {"metadata.a", "metadata.s", "metadata.n", "metadata.tags", "id", "score", "content", "a",
                            "metadata.user.name", "metadata.", "metadata.user", "metadata.touched"}) {
        if (rng_.chance(0.4)) fields.emplace_back(f);
      }
      hints_["indexed_fields"] = std::move(fields);
    } else {
      hints_["indexed_fields"] = nullptr;
    }
  }

  // The hints are copied, not moved, because start_case sets them anew for the next case.
  json::object finish_case(json::array ops) { return json::object{{"hints", hints_}, {"ops", std::move(ops)}}; }

  // Consecutive runs of the initial chunks, each created through one path, so that
  // the order of first insertion is the order of the list.
  void append_creates(json::array& ops, json::array chunks) {
    // No chunks, no create op.
    if (chunks.empty()) return;
    // With metadata vectors every chunk goes in one fulltext create, since the vector already
    // rides in its metadata.
    if (metadata_vectors_) {
      ops.push_back(json::object{{"op", "create"}, {"via", "fulltext"}, {"chunks", std::move(chunks)}});
      return;
    }
    std::size_t i = 0;
    while (i < chunks.size()) {
      // Runs of 1 to 4 chunks, each through one drawn path. For example, 7 chunks may go as runs
      // of 3 and 4.
      const std::size_t run = std::min(chunks.size() - i, 1 + rng_.below(4));
      json::array part(chunks.begin() + static_cast<std::ptrdiff_t>(i),
                       chunks.begin() + static_cast<std::ptrdiff_t>(i + run));
      ops.push_back(create_op(rng_.pick(create_paths()), std::move(part), dimension_));
      i += run;
    }
  }

  // Only the "vector" path gets a fresh vector of dim per chunk. "embed" and "fulltext" chunks
  // carry none, and the store embeds or skips them.
  json::object create_op(const std::string& path, json::array chunks, std::size_t dim) {
    if (path == "vector") {
      for (json::value& c : chunks) c.as_object()["vector"] = random_vector(dim);
    }
    return json::object{{"op", "create"}, {"via", path}, {"chunks", std::move(chunks)}};
  }

  json::array random_vector(std::size_t dim) {
    json::array v;
    // Components are integers from -2 to 2, so distinct chunks often score the same.
    for (std::size_t d = 0; d < dim; ++d) v.emplace_back(static_cast<std::int64_t>(rng_.below(5)) - 2);
    // Sometimes the first component is 0.5, or the second a float in [-2, 2), so scores are not
    // all from a small set.
    if (rng_.chance(0.1)) v[0] = 0.5;
    if (dim > 1 && rng_.chance(0.1)) v[1] = rng_.unit() * 4 - 2;
    // Only the first component is checked: when zero vectors are not allowed it becomes 1, which
    // keeps the whole vector off zero.
    if (!dev_.zero_vectors && dim > 0 && v[0].to_number<double>() == 0.0) v[0] = 1;  // never all zeros
    return v;
  }

  // ---- values ----

  json::value big(Kind kind) { return kind == Kind::FLOAT ? rng_.pick(BIG_FLOATS) : rng_.pick(BIG_INTEGERS); }

  json::value value_of(Kind kind) {
    switch (kind) {
      case Kind::BOOL: return json::value(rng_.chance(0.5));
      case Kind::INT:
        // Big values come only where the back end keeps big integers, 3% of the time. Otherwise
        // integers run from -2 to 3.
        if (dev_.values.big_integers && rng_.chance(0.03)) return big(kind);
        return json::value(static_cast<std::int64_t>(rng_.below(6)) - 2);
      case Kind::FLOAT:
        if (dev_.values.big_integers && rng_.chance(0.03)) return big(kind);
        return json::value(rng_.pick(FLOATS));
      case Kind::TEXT: return json::value(text());
      default: {
        json::array out;
        // Lists are usually 0 to 3 long, but 15% are 8 to 11 long, enough for the hashed
        // membership lookups.
        const std::size_t n = rng_.chance(0.15) ? 8 + rng_.below(4) : rng_.below(4);
        for (std::size_t i = 0; i < n; ++i) out.push_back(value_of(element_kind(kind)));
        return out;
      }
    }
  }

  // Cases 3 and 4 both give text, so text is as likely as the three other kinds together.
  json::value scalar() {
    if (dev_.values.big_integers && rng_.chance(0.03)) return big(rng_.chance(0.5) ? Kind::INT : Kind::FLOAT);
    switch (rng_.below(5)) {
      case 0: return json::value(rng_.chance(0.5));
      case 1: return json::value(static_cast<std::int64_t>(rng_.below(6)) - 2);
      case 2: return json::value(rng_.pick(FLOATS));
      default: return json::value(text());
    }
  }

  // A list of scalars of one kind (a filter value), sometimes long enough for a hashed
  // lookup. Integers and floats may mix: both are numbers.
  json::array scalar_list() {
    json::array out;
    // The same length rule as value_of's lists: mostly 0 to 3, sometimes 8 to 11.
    const std::size_t n = rng_.chance(0.15) ? 8 + rng_.below(4) : rng_.below(4);
    const std::size_t kind = rng_.below(3);
    for (std::size_t i = 0; i < n; ++i) {
      if (kind == 0) {
        out.emplace_back(text());
      } else if (kind == 1) {
        out.emplace_back(rng_.chance(0.3) ? json::value(rng_.pick(std::vector<double>{0.5, 1.0, 2.5}))
                                          : json::value(static_cast<std::int64_t>(rng_.below(6)) - 2));
      } else {
        out.emplace_back(rng_.chance(0.5));
      }
    }
    return out;
  }

  // A stored metadata value of any kind the back end keeps.
  json::value any_value(int depth = 0) {
    // Choices 1 to 3 all give a scalar, so a scalar is three times as likely as null or a list.
    // Mixed lists, nested lists and maps come only where the back end keeps them.
    std::vector<int> choices = {0, 1, 2, 3, 4};
    if (dev_.values.mixed_type_lists) choices.push_back(5);
    // Nesting is allowed only at depth 0, so values are at most one level deep.
    if (depth == 0 && dev_.values.nested_lists) choices.push_back(6);
    if (depth == 0 && dev_.values.nested_maps) choices.insert(choices.end(), {7, 8});
    switch (rng_.pick(choices)) {
      case 0: return nullptr;
      case 1:
      case 2:
      case 3: return scalar();
      case 4: return scalar_list();
      case 5: {
        json::array mixed;
        for (std::size_t i = 0, n = rng_.below(3) + 1; i < n; ++i) mixed.push_back(scalar());
        return mixed;
      }
      case 6: {
        json::array nested;
        for (std::size_t i = 0, n = rng_.below(3); i < n; ++i) nested.push_back(any_value(depth + 1));
        return nested;
      }
      default: {
        json::object map;
        for (std::size_t i = 0, n = rng_.below(3); i < n; ++i) {
          // Map keys are drawn from a short list, so repeats overwrite an earlier entry and a map
          // may hold fewer members than drawn.
          map[rng_.pick(std::vector<std::string>{"k", "a", "name", "x", "1"})] = any_value(depth + 1);
        }
        return map;
      }
    }
  }

  json::value field_value(const std::string& key) {
    // Typed fields are null 10% of the time, and only where the back end keeps typed nulls.
    // chance(0.1) is drawn even when typed nulls are off.
    if (typed()) return rng_.chance(0.1) && dev_.typed_nulls ? json::value(nullptr) : value_of(kinds_.at(key));
    // Untyped tags are usually a scalar list so array operators find lists. Any other field can be
    // any value.
    return key == "tags" && rng_.chance(0.8) ? json::value(scalar_list()) : any_value();
  }

  json::value number_n() {
    // Untyped n is an integer from 0 to 4 or one of four floats, so sorts on metadata.n mix both.
    if (typed()) return value_of(kinds_.at("n"));
    return rng_.chance(0.5) ? json::value(static_cast<std::int64_t>(rng_.below(5)))
                            : json::value(rng_.pick(std::vector<double>{0.5, 1.0, 2.0, -1.0}));
  }

  json::object make_chunk(std::size_t i) {
    // With sparse sort fields, n and s may be missing or n null, so sorts meet absent values.
    const bool sparse = dev_.sparse_sort_fields;
    json::object metadata;
    if (rng_.chance(0.8)) metadata["a"] = field_value("a");
    if (!sparse || rng_.chance(0.8)) metadata["n"] = sparse && rng_.chance(0.1) ? json::value(nullptr) : number_n();
    if (!sparse || rng_.chance(0.8)) metadata["s"] = text();
    if (rng_.chance(0.6)) metadata["tags"] = field_value("tags");
    if (dev_.values.nested_maps && rng_.chance(0.4)) {
      json::object user;
      if (rng_.chance(0.8)) {
        user["name"] = typed() || rng_.chance(0.7) ? json::value(text()) : any_value(1);
      }
      metadata["user"] = typed() || rng_.chance(0.9) ? json::value(std::move(user)) : json::value(text());
    }
    if (dev_.values.dotted_keys) {
      if (rng_.chance(0.2)) metadata["a.b"] = typed() ? value_of(kinds_.at("a.b")) : scalar();
      // The empty key gives a filter on "metadata." a stored field to reach.
      if (rng_.chance(0.1)) metadata[""] = typed() ? value_of(Kind::TEXT) : scalar();
    }
    // The metadata vector is added after the other fields and before the score is drawn.
    if (metadata_vectors_) add_metadata_vector(metadata);
    json::value score = nullptr;
    if (dev_.stored_scores && rng_.chance(0.5)) score = rng_.pick(std::vector<double>{0.0, 0.5, 1.0, -1.0, 0.25});
    // One chunk in eight gets empty metadata under sparse sort fields. This also drops any
    // metadata vector added above.
    if (sparse && rng_.below(8) == 0) metadata = json::object{};
    return {{"id", "c" + std::to_string(i)}, {"content", rng_.pick(CONTENTS)}, {"score", score}, {"metadata", metadata}};
  }

  // The in-memory store takes any list under "vector" for a vector, whatever created it.
  void add_metadata_vector(json::object& metadata) {
    // 75% of chunks get a vector, rarely of dimension 2. Of the rest, 30% hold a non-vector under
    // "vector", and the others have no vector key. Cases 3 to 5 come only where mixed dimensions
    // are allowed.
    if (rng_.chance(0.75)) {
      metadata["vector"] = random_vector(dev_.mixed_dimensions && rng_.chance(0.01) ? 2 : dimension_);
    } else if (rng_.chance(0.3)) {
      switch (rng_.below(dev_.mixed_dimensions ? 6 : 3)) {
        case 0: metadata["vector"] = nullptr; break;
        case 1: metadata["vector"] = "1,2,3"; break;
        case 2: metadata["vector"] = json::object{{"x", 1}}; break;
        case 3: metadata["vector"] = json::array{true, false, true}; break;
        case 4: metadata["vector"] = json::array{"a", "b", "c"}; break;
        default: metadata["vector"] = rng_.chance(0.2) ? json::array{} : json::array{1, 0.5, false}; break;
      }
    }
  }

  // ---- filters ----

  std::vector<std::string> mixed_keys() const {
    // Keys listed twice are drawn twice as often. metadata.missing and metadata.id name fields no
    // chunk stores.
    std::vector<std::string> keys = {"id",         "content",       "metadata.a",         "metadata.a",
                                     "metadata.n", "metadata.n",    "metadata.s",         "metadata.s",
                                     "metadata.tags", "metadata.tags", "metadata.missing", "metadata.a.b",
                                     "metadata.id", "metadata.touched"};
    if (dev_.stored_scores) keys.push_back("score");
    if (dev_.values.nested_maps) keys.insert(keys.end(), {"metadata.user.name", "metadata.user"});
    if (dev_.values.dotted_keys) keys.insert(keys.end(), {"metadata.", "metadata.user."});
    if (dev_.unprefixed_keys) keys.insert(keys.end(), {"a", "tags", "a.b", "vector", "ID"});
    // Analysed keys are removed because exact comparisons on them differ between back ends.
    std::erase_if(keys, [this](const std::string& k) { return analysed(k); });
    return keys;
  }

  std::vector<FilterOperator> operators_for(const QueryFeatureSupport& features,
                                            const std::vector<FilterOperator>& wanted) const {
    std::vector<FilterOperator> out;
    for (FilterOperator op : wanted) {
      if (!supports(features, op)) continue;
      // An operator is kept only if the features declare it. FUZZY also needs exact fuzzy
      // semantics, TEXT_CONTAINS needs text_contains_on_exact_fields, and any operator the back
      // end cannot translate is dropped.
      if (op == FilterOperator::FUZZY && dev_.fuzzy != FuzzySemantics::EXACT) continue;
      if (op == FilterOperator::TEXT_CONTAINS && !dev_.text_contains_on_exact_fields) continue;
      if (dev_.untranslated_operators.contains(op)) continue;
      out.push_back(op);
    }
    return out;
  }

  // In untyped cases any kept operator meets any key with loosely matched values, so comparisons
  // across kinds reach the evaluator.
  json::object mixed_clause(const QueryFeatureSupport& features) {
    using O = FilterOperator;
    const std::vector<O> ops = operators_for(features, {O::EQ, O::NE, O::GT, O::LT, O::GTE, O::LTE, O::IN, O::NIN,
                                                        O::ANY, O::ALL, O::ARRAY_CONTAINS, O::TEXT_CONTAINS,
                                                        O::EXISTS, O::FUZZY});
    // With no operator left, the clause falls back to "==".
    const O op = ops.empty() ? O::EQ : rng_.pick(ops);
    json::value value;
    if (op == O::EXISTS) {
      value = nullptr;
    } else if (dev_.null_filter_values && rng_.chance(0.08)) {
      value = nullptr;
    } else if (op == O::IN || op == O::NIN || op == O::ANY || op == O::ALL) {
      // Membership operators usually get a list but sometimes a scalar, which the store must
      // answer or refuse as the oracle does.
      value = rng_.chance(0.85) ? json::value(scalar_list()) : scalar();
    } else if (op == O::TEXT_CONTAINS || op == O::FUZZY) {
      value = rng_.chance(0.85) ? json::value(text()) : scalar();
    } else {
      value = rng_.chance(0.8) ? scalar() : json::value(scalar_list());
    }
    return {{"key", rng_.pick(mixed_keys())}, {"value", value}, {"operator", to_string(op)}};
  }

  // A clause on a field of known kind, with an operator and a value that suit it.
  json::object typed_clause(const QueryFeatureSupport& features) {
    using O = FilterOperator;
    // Keys with no fixed kind (nullopt) get a kind drawn per attempt at 728.
    std::vector<std::pair<std::string, std::optional<Kind>>> keys = {
        {"id", Kind::TEXT},           {"content", Kind::TEXT},       {"metadata.a", kinds_.at("a")},
        {"metadata.n", kinds_.at("n")}, {"metadata.s", Kind::TEXT},  {"metadata.tags", kinds_.at("tags")},
        {"metadata.missing", std::nullopt}, {"metadata.touched", Kind::INT}};
    if (dev_.stored_scores) keys.emplace_back("score", Kind::FLOAT);
    if (dev_.values.nested_maps) keys.emplace_back("metadata.user.name", Kind::TEXT);
    if (dev_.values.dotted_keys) keys.emplace_back("metadata.a.b", std::nullopt);
    if (dev_.unprefixed_keys) keys.emplace_back("a", kinds_.at("a"));
    std::erase_if(keys, [this](const auto& k) { return analysed(k.first); });
    // Up to 8 draws look for a key and operator that fit. If none is found, the clause falls back
    // to id == "c0".
    for (int attempt = 0; attempt < 8; ++attempt) {
      const auto& [key, known] = rng_.pick(keys);
      const Kind kind = known ? *known : rng_.pick(std::vector<Kind>{Kind::INT, Kind::TEXT, Kind::TEXT_LIST});
      std::vector<O> wanted;
      // Lists take array operators only. Booleans, ids without id ranges, and text without text
      // ranges take equality and membership. Other scalars also get range comparisons, and text
      // gets text_contains and fuzzy.
      if (is_list(kind)) {
        wanted = {O::ANY, O::ALL, O::ARRAY_CONTAINS, O::EXISTS};
      } else if (kind == Kind::BOOL) {
        wanted = {O::EQ, O::NE, O::IN, O::NIN, O::EXISTS};
      } else if (key == "id" && !dev_.id_range_filters) {
        wanted = {O::EQ, O::NE, O::IN, O::NIN, O::EXISTS};
      } else if (kind == Kind::TEXT && !dev_.text_ranges_and_sorts) {
        wanted = {O::EQ, O::NE, O::IN, O::NIN, O::EXISTS, O::TEXT_CONTAINS, O::FUZZY};
      } else {
        wanted = {O::EQ, O::NE, O::GT, O::LT, O::GTE, O::LTE, O::IN, O::NIN, O::EXISTS};
        if (kind == Kind::TEXT) wanted.insert(wanted.end(), {O::TEXT_CONTAINS, O::FUZZY});
      }
      const std::vector<O> ops = operators_for(features, wanted);
      if (ops.empty()) continue;
      const O op = rng_.pick(ops);
      // Without negations on missing fields, "!=" and "nin" are kept to keys every generated chunk
      // writes. EXISTS and ALL are dropped on lists.
      if (!dev_.negations_on_missing_fields) {
        const bool always_held = key == "id" || key == "content" || key == "metadata.s" || key == "metadata.n";
        if ((op == O::NE || op == O::NIN) && !always_held) continue;
        if ((op == O::EXISTS || op == O::ALL) && is_list(kind)) continue;
      }
      // Without unicode text matching, text_contains and fuzzy get an ASCII word, whatever the
      // key's kind.
      if (!dev_.unicode_text_matching && (op == O::TEXT_CONTAINS || op == O::FUZZY)) {
        return {{"key", key}, {"value", rng_.pick(ASCII_WORDS)}, {"operator", to_string(op)}};
      }
      json::value value;
      if (op == O::EXISTS) {
        value = nullptr;
      } else if (dev_.null_filter_values && rng_.chance(0.05)) {
        value = nullptr;
      } else if (op == O::IN || op == O::NIN) {
        // The membership list matches the field's kind. A float field gets an integer list, since
        // both are numbers.
        value = value_of(kind == Kind::TEXT ? Kind::TEXT_LIST : kind == Kind::BOOL ? Kind::BOOL_LIST : Kind::INT_LIST);
        if (kind == Kind::FLOAT) value = value_of(Kind::INT_LIST);  // numbers all the same
      } else if (op == O::ANY || op == O::ALL) {
        value = value_of(kind);
      } else if (op == O::ARRAY_CONTAINS) {
        // ARRAY_CONTAINS takes one element of the list's element kind.
        value = value_of(element_kind(kind));
      } else {
        value = value_of(kind);
      }
      return {{"key", key}, {"value", value}, {"operator", to_string(op)}};
    }
    return {{"key", "id"}, {"value", "c0"}, {"operator", "=="}};
  }

  json::object make_clause(const QueryFeatureSupport& features) {
    return typed() ? typed_clause(features) : mixed_clause(features);
  }

  // The condition is "and" or "or" (and "not" where allowed). There are 0 to 3 members at the root
  // and 0 to 2 deeper, nested to depth 2 at most. A "not" usually has one member, and 5% of
  // members are empty "and" groups.
  json::object make_tree(const QueryFeatureSupport& features, int depth) {
    json::array members;
    const std::string condition = dev_.not_condition
                                      ? rng_.pick(std::vector<std::string>{"and", "and", "or", "or", "not"})
                                      : rng_.pick(std::vector<std::string>{"and", "and", "or", "or"});
    std::size_t n = rng_.below(depth == 0 ? 4 : 3);
    if (condition == "not" && rng_.chance(0.75)) n = 1;
    for (std::size_t i = 0; i < n; ++i) {
      if (depth < 2 && rng_.chance(0.3)) {
        members.push_back(make_tree(features, depth + 1));
      } else if (rng_.chance(0.05)) {
        members.push_back(json::object{{"filters", json::array{}}, {"condition", "and"}});
      } else {
        members.push_back(make_clause(features));
      }
    }
    return {{"filters", std::move(members)}, {"condition", condition}};
  }

  json::value make_filters(const QueryFeatureSupport& features) {
    // 1 in 6 draws is no filter, 2 in 6 a single clause, 3 in 6 a tree. A filter the back end's
    // expressible check refuses is redrawn, up to 50 times, before falling back to none.
    for (int attempt = 0; attempt < 50; ++attempt) {
      json::value filters;
      switch (rng_.below(6)) {
        case 0: return nullptr;
        case 1:
        case 2: filters = make_clause(features); break;
        default: filters = make_tree(features, 0); break;
      }
      if (!dev_.expressible || dev_.expressible(expressible_input(filters))) return filters;
    }
    return nullptr;
  }

  static FilterInput expressible_input(const json::value& v) {
    // An object with "operator" is a single clause; anything else is read as a filter tree.
    if (v.as_object().contains("operator")) return FilterInput(FilterClause::from_json(v));
    return FilterInput(QueryFilter::from_json(v));
  }

  // ---- options ----

  std::vector<std::string> sort_fields() const {
    // Where text cannot be sorted, only metadata.n is used. Duplicated fields are drawn twice as
    // often.
    if (!dev_.text_ranges_and_sorts) return {"metadata.n"};
    std::vector<std::string> fields = {"id", "content", "metadata.s", "metadata.s", "metadata.n", "metadata.n"};
    if (dev_.sparse_sort_fields) {
      fields.insert(fields.end(), {"metadata.a", "metadata.tags"});
      if (dev_.stored_scores) fields.push_back("score");
      if (dev_.values.nested_maps) fields.push_back("metadata.user.name");
    }
    if (dev_.unprefixed_keys) fields.insert(fields.end(), {"text", "metadata."});
    std::erase_if(fields, [this](const std::string& k) { return analysed(k); });
    return fields;
  }

  // With a default page size, every retrieval carries a limit that cuts nothing.
  json::value paged(json::value options, const QueryFeatureSupport& features) const {
    if (!dev_.default_page_size || !supports(features, QueryOptionFeature::LIMIT)) return options;
    if (options.is_null()) options = json::object();
    json::object& o = options.as_object();
    if (!o.contains("limit")) o["limit"] = static_cast<std::int64_t>(dev_.max_result_window.value_or(1000));
    return options;
  }

  json::value make_options(const QueryFeatureSupport& features, bool ordered, bool limited = true) {
    return paged(make_unpaged_options(features, ordered, limited), features);
  }

  json::value make_unpaged_options(const QueryFeatureSupport& features, bool ordered, bool limited) {
    // 35% of the time there are no options at all.
    if (rng_.chance(0.35)) return nullptr;
    json::object options;
    if (ordered && supports(features, QueryOptionFeature::ORDER) && rng_.chance(0.6)) {
      json::array order;
      // The order holds 0 to 2 sort keys, so an empty order list is generated too.
      for (std::size_t i = 0, n = rng_.below(3); i < n; ++i) {
        json::object sort_key{{"field", rng_.pick(sort_fields())}, {"direction", rng_.chance(0.5) ? "asc" : "desc"}};
        if (rng_.chance(0.3)) sort_key["nulls"] = rng_.chance(0.5) ? json::value("first") : json::value("last");
        order.push_back(std::move(sort_key));
      }
      options["order"] = std::move(order);
    }
    // The legacy form, alone or beside `order` (which then wins).
    if (ordered && supports(features, QueryOptionFeature::ORDER_BY) && rng_.chance(0.15)) {
      // With order_by next to an order, order decides the sort.
      options["order_by"] = rng_.pick(sort_fields());
    }
    if (ordered && supports(features, QueryOptionFeature::ORDER_DESC) && rng_.chance(0.1)) options["order_desc"] = true;
    if (limited && supports(features, QueryOptionFeature::LIMIT) && rng_.chance(0.7)) {
      std::int64_t limit = static_cast<std::int64_t>(rng_.below(7));
      // -1 stands for no offset here and is never written out.
      std::int64_t offset = -1;
      if (supports(features, QueryOptionFeature::OFFSET) && rng_.chance(0.5)) {
        offset = static_cast<std::int64_t>(rng_.below(5));
      }
      // Limit and offset are clamped into the window: with a window of 5, offset 4 and limit 6
      // become offset 4 and limit 1.
      if (dev_.max_result_window) {
        const auto window = static_cast<std::int64_t>(*dev_.max_result_window);
        offset = std::min(offset, window);
        limit = std::min(limit, window - std::max<std::int64_t>(offset, 0));
      }
      options["limit"] = limit;
      if (offset >= 0) options["offset"] = offset;
    }
    return options;
  }

  // A retrieval asking for something outside the declared support, now and then: the
  // template must refuse it (DatastoreValueError) before the back end is asked.
  void maybe_outside(json::object& op, const QueryFeatureSupport& features) {
    if (!rng_.chance(0.04)) return;
    std::vector<FilterOperator> operators;
    for (FilterOperator o : EnumSet<FilterOperator>::all().members()) {
      if (!supports(features, o)) operators.push_back(o);
    }
    std::vector<QueryOptionFeature> options;
    for (QueryOptionFeature o : EnumSet<QueryOptionFeature>::all().members()) {
      if (!supports(features, o)) options.push_back(o);
    }
    if (!operators.empty() && (options.empty() || rng_.chance(0.5))) {
      const FilterOperator o = rng_.pick(operators);
      json::object clause{{"key", "metadata.s"}, {"value", o == FilterOperator::EXISTS ? json::value(nullptr) : json::value("x")},
                          {"operator", to_string(o)}};
      if (o == FilterOperator::IN || o == FilterOperator::NIN || o == FilterOperator::ANY || o == FilterOperator::ALL) {
        clause["value"] = json::array{"x"};
      }
      json::array members{clause};
      // Any existing filter is ANDed beside the undeclared clause, so the check must look inside
      // trees.
      if (!op.at("filters").is_null()) members.push_back(op.at("filters"));
      op["filters"] = json::object{{"filters", std::move(members)}, {"condition", "and"}};
    } else if (!options.empty()) {
      json::object o = op.at("options").is_null() ? json::object{} : op.at("options").as_object();
      switch (rng_.pick(options)) {
        case QueryOptionFeature::INCLUDE_FIELDS: o["include_fields"] = json::array{"content"}; break;
        case QueryOptionFeature::SEARCH_FIELDS: o["search_fields"] = json::array{"content"}; break;
        case QueryOptionFeature::ORDER_BY: o["order_by"] = "id"; break;
        case QueryOptionFeature::ORDER_DESC: o["order_desc"] = true; break;
        case QueryOptionFeature::ORDER: o["order"] = json::array{json::object{{"field", "id"}, {"direction", "asc"}}}; break;
        case QueryOptionFeature::LIMIT: o["limit"] = 3; break;
        case QueryOptionFeature::OFFSET:
          o["offset"] = 1;
          // An offset alone would be refused as invalid options, not as an undeclared feature, so
          // a limit is added.
          if (!o.contains("limit")) o["limit"] = 3;
          break;
      }
      op["options"] = std::move(o);
    }
  }

  // ---- operations ----

  json::object retrieve_op() {
    json::object op{{"op", "retrieve"},
                    {"filters", make_filters(dev_.fulltext_features)},
                    {"options", make_options(dev_.fulltext_features, true)}};
    maybe_outside(op, dev_.fulltext_features);
    return op;
  }

  json::object vector_op() {
    json::object op;
    // 30% of vector ops search by a text that is embedded. Otherwise a vector is given, in 5% of
    // cases of dimension 2 where mixed dimensions are allowed.
    if (rng_.chance(0.3)) {
      op = {{"op", "vector_text"}, {"query", rng_.pick(CONTENTS)}};
    } else {
      const std::size_t dim = dev_.mixed_dimensions && rng_.chance(0.05) ? 2 : dimension_;
      op = {{"op", "vector"}, {"vector", random_vector(dim)}};
    }
    op["filters"] = make_filters(dev_.vector_features);
    // Vector searches get no order option; ordering is by score.
    op["options"] = make_options(dev_.vector_features, false);
    maybe_outside(op, dev_.vector_features);
    return op;
  }

  json::object fuzzy_op() {
    return {{"op", "fuzzy"},
            {"query", dev_.unicode_text_matching ? rng_.pick(CONTENTS) : rng_.pick(ASCII_WORDS)},
            {"max_distance", static_cast<std::int64_t>(rng_.below(static_cast<std::size_t>(
                                 std::min<std::int64_t>(dev_.max_fuzzy_distance, 3) + 1)))},
            {"filters", make_filters(dev_.fulltext_features)},
            {"options", make_options(dev_.fulltext_features, false, dev_.fuzzy == FuzzySemantics::EXACT)}};
  }

  json::object update_op(std::size_t position) {
    const std::string path = via();
    // touched is the op's position modulo 4, so the update writes a value the chunks may not have
    // had.
    json::object metadata{{"touched", static_cast<std::int64_t>(position % 4)}};
    if (rng_.chance(0.2)) metadata["s"] = text();
    // Only where sort fields are sparse does an update set n to null.
    if (dev_.sparse_sort_fields && rng_.chance(0.1)) metadata["n"] = nullptr;
    json::object values{{"metadata", std::move(metadata)}};
    if (rng_.chance(0.3)) values["content"] = rng_.pick(CONTENTS);
    return {{"op", "update"},
            {"via", path},
            {"filters", make_filters(path == "vector" ? dev_.vector_features : dev_.fulltext_features)},
            {"values", std::move(values)}};
  }

  json::object delete_op() {
    const std::string path = via();
    json::value filters = make_filters(path == "vector" ? dev_.vector_features : dev_.fulltext_features);
    // Options are drawn from the fulltext features even for a delete through the vector
    // capability.
    json::value options = dev_.delete_by_options ? make_options(dev_.fulltext_features, true) : json::value(nullptr);
    return {{"op", "delete"}, {"via", path}, {"filters", filters}, {"options", options}};
  }

  Rng rng_;
  const Deviations& dev_;
  std::map<std::string, Kind> kinds_;
  json::object hints_;
  std::size_t dimension_ = 3;
  bool metadata_vectors_ = false;
};

// ---- running the store ---------------------------------------------------------------------------

std::optional<FilterInput> filters_of(const json::value& v) {
  // A null filter means none. An object with "operator" becomes a single clause and any other
  // object a tree.
  if (v.is_null()) return std::nullopt;
  if (v.as_object().contains("operator")) return FilterInput(FilterClause::from_json(v));
  return FilterInput(QueryFilter::from_json(v));
}

json::value filters_json(const std::optional<FilterInput>& f) {
  if (!f) return nullptr;
  if (const auto* clause = std::get_if<FilterClause>(&*f)) return clause->to_json();
  return std::get<QueryFilter>(*f).to_json();
}

std::optional<QueryOptions> options_of(const json::value* v) {
  // An absent key and a JSON null both mean no options.
  if (v == nullptr || v->is_null()) return std::nullopt;
  return QueryOptions::from_json(*v);
}

const json::value& member(const json::object& o, std::string_view key) {
  // An absent key gives a reference to one static null, so the result outlives the call.
  static const json::value null_value;
  const json::value* v = o.if_contains(key);
  return v != nullptr ? *v : null_value;
}

Chunk chunk_of(const json::value& v) {
  const json::object& o = v.as_object();
  // A missing score is passed as null.
  return Chunk::from_json(json::object{
      {"id", o.at("id")}, {"content", o.at("content")}, {"score", member(o, "score")}, {"metadata", o.at("metadata")}});
}

std::vector<double> vector_of(const json::value& v) {
  std::vector<double> out;
  // Each element must be a number; to_number throws otherwise.
  for (const json::value& x : v.as_array()) out.push_back(x.to_number<double>());
  return out;
}

json::array chunks_json(const std::vector<Chunk>& chunks) {
  json::array out;
  for (const Chunk& c : chunks) out.push_back(c.to_json());
  return out;
}

// The error kind as the oracle names it.
std::string error_kind(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const tavlo_datastore::DatastoreRuntimeError& e) {
    // A DatastoreRuntimeError with a cause reports the cause's kind. For example, one wrapping a
    // ValueError reports "ValueError". If the cause is not one of the library's errors, the
    // wrapper's name is kept.
    if (!e.cause()) return "DatastoreRuntimeError";
    // The library's error it wraps, or the wrapper when the cause is the back end's.
    std::string kind = error_kind(e.cause());
    return kind.rfind("other: ", 0) == 0 ? "DatastoreRuntimeError" : kind;
  } catch (const tavlo_datastore::DatastoreTypeError&) {
    return "DatastoreTypeError";
  } catch (const tavlo_datastore::DatastoreValueError&) {
    return "DatastoreValueError";
  } catch (const tavlo_core::TypeError&) {
    return "TypeError";
  } catch (const tavlo_core::ValueError&) {
    return "ValueError";
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

class Runner {
 public:
  Runner(const Backend& backend, StorePtr store) : backend_(backend), store_(std::move(store)) {}

  // Runs one op and gives back its answer as {"count"}, {"chunks"} or {"error"}. After a write it
  // adds the full stored state, or a state_error when reading it fails.
  json::object run(const json::object& op) {
    const std::string kind(op.at("op").as_string());
    const bool write = kind == "create" || kind == "update" || kind == "delete" || kind == "clear";
    json::object out;
    try {
      // Any exception becomes the error kind, so one failing op does not end the case.
      out = write ? run_write(kind, op) : run_query(kind, op);
    } catch (...) {
      out = json::object{{"error", error_kind(std::current_exception())}};
    }
    // The state is read after every write, failed ones included, so a refused write is also
    // checked to have changed nothing.
    if (write) {
      try {
        refresh();
        tavlo_datastore::core::capabilities::RetrieveArgs all;
        // Reading everything is capped at max_result_window where one is declared; window_chunks
        // keeps cases below it.
        if (backend_.deviations.max_result_window) {
          all.options = QueryOptions({.limit = static_cast<std::int64_t>(*backend_.deviations.max_result_window)});
        }
        out["state"] = chunks_json(syncify(store_->fulltext()->retrieve(std::move(all))));
      } catch (...) {
        out["state_error"] = error_kind(std::current_exception());
      }
    }
    return out;
  }

  void refresh() {
    // The back end's refresh hook, if any, runs before the state is read.
    if (backend_.deviations.refresh) syncify(backend_.deviations.refresh(store_));
  }

 private:
  json::object run_query(const std::string& kind, const json::object& op) {
    std::optional<FilterInput> filters = filters_of(member(op, "filters"));
    std::optional<QueryOptions> options = options_of(op.if_contains("options"));
    // size takes only the filters; any options are ignored.
    if (kind == "size") return json::object{{"count", syncify(store_->get_size(std::move(filters)))}};
    caps::RetrieveArgs args{.filters = std::move(filters), .options = std::move(options)};
    std::vector<Chunk> found;
    if (kind == "retrieve") {
      found = syncify(store_->fulltext()->retrieve(std::move(args)));
    } else if (kind == "vector") {
      found = syncify(store_->vector()->retrieve_by_vector(vector_of(op.at("vector")), std::move(args)));
    } else if (kind == "vector_text") {
      found = syncify(store_->vector()->retrieve(std::string(op.at("query").as_string()), std::move(args)));
    } else if (kind == "fuzzy") {
      caps::RetrieveFuzzyArgs fuzzy{.max_distance = op.at("max_distance").as_int64(),
                                    .filters = std::move(args.filters),
                                    .options = std::move(args.options)};
      found = syncify(store_->fulltext()->retrieve_fuzzy(std::string(op.at("query").as_string()), std::move(fuzzy)));
    } else {
      // An unknown op becomes an "other: " error, which mismatches every oracle answer.
      throw std::logic_error("unknown op " + kind);
    }
    return json::object{{"chunks", chunks_json(found)}};
  }

  json::object run_write(const std::string& kind, const json::object& op) {
    // A write without "via" goes through the fulltext capability. "embed" also selects the
    // fulltext capability for update, delete and clear, while create handles it separately below.
    const std::string via(member(op, "via").is_string() ? std::string_view(op.at("via").as_string()) : "fulltext");
    std::shared_ptr<caps::DataStoreCapability> capability;
    if (via == "vector") {
      capability = store_->vector();
    } else {
      capability = store_->fulltext();
    }
    if (kind == "create") {
      std::vector<Chunk> chunks;
      std::vector<caps::ChunkVector> pairs;
      for (const json::value& c : op.at("chunks").as_array()) {
        if (via == "vector") {
          // Only the vector path reads "vector" from each chunk; the other paths take the chunks
          // as they are.
          pairs.emplace_back(chunk_of(c), vector_of(c.as_object().at("vector")));
        } else {
          chunks.push_back(chunk_of(c));
        }
      }
      if (via == "vector") {
        syncify(store_->vector()->create_from_vector(std::move(pairs)));
      } else if (via == "embed") {
        syncify(store_->vector()->create(std::move(chunks)));
      } else {
        syncify(store_->fulltext()->create(std::move(chunks)));
      }
    } else if (kind == "update") {
      caps::UpdateArgs args{.filters = filters_of(member(op, "filters"))};
      syncify(capability->update(op.at("values").as_object(), std::move(args)));
    } else if (kind == "delete") {
      caps::DeleteArgs args{.filters = filters_of(member(op, "filters")), .options = options_of(op.if_contains("options"))};
      syncify(capability->delete_(std::move(args)));
    } else {
      syncify(capability->clear());
    }
    return {};
  }

  const Backend& backend_;
  StorePtr store_;
};

StorePtr make_store(const Backend& backend, json::object hints) {
  // Each store gets a fresh FakeEMInvoker, the same embedder the oracle's expected scores assume
  // (see run_encryption_round_trips).
  StoreRequest request{.em_invoker = std::make_shared<tavlo_test::FakeEMInvoker>(), .hints = std::move(hints)};
  return syncify(backend.factory(std::move(request)));
}

// ---- the oracle -----------------------------------------------------------------------------------

json::array features_json(const QueryFeatureSupport& f, bool operators) {
  json::array out;
  if (operators) {
    for (FilterOperator o : f.filter_operators().members()) out.emplace_back(to_string(o));
  } else {
    for (QueryOptionFeature o : f.query_options().members()) out.emplace_back(to_string(o));
  }
  return out;
}

// Serialises the Deviations the oracle needs into JSON: declared operators and options by name,
// enums as lowercase names, and a missing vector_default_limit as null.
json::object oracle_deviations(const Backend& backend) {
  const Deviations& d = backend.deviations;
  auto features = [](const QueryFeatureSupport& f) {
    return json::object{{"operators", features_json(f, true)}, {"options", features_json(f, false)}};
  };
  return {{"fulltext_features", features(d.fulltext_features)},
          {"vector_features", features(d.vector_features)},
          {"text_contains", d.text_contains == TextMatch::TOKENS                     ? "tokens"
                            : d.text_contains == TextMatch::SUBSTRING_ASCII_CASELESS ? "substring_ascii_caseless"
                                                                                     : "substring"},
          {"filter_logic", d.filter_logic == FilterLogic::SQL ? "sql" : "python"},
          {"nulls_first_ascending", d.nulls_first_ascending},
          {"update_replaces_metadata", d.update_replaces_metadata},
          {"delete_needs_filters", d.delete_needs_filters},
          {"fulltext_updates_without_filters_reach_all", d.fulltext_updates_without_filters_reach_all},
          {"vector_default_limit", d.vector_default_limit ? json::value(static_cast<std::uint64_t>(*d.vector_default_limit))
                                                          : json::value(nullptr)},
          {"vector_zero_limit_means_default", d.vector_zero_limit_means_default},
          {"unconstrained_deletes_ignore_options", d.unconstrained_deletes_ignore_options},
          {"vector_search_keeps_unembedded", d.vector_search_keeps_unembedded},
          {"zero_vectors_rank_last", d.zero_vectors_rank_last},
          {"empty_vector_search_checks_filters", d.empty_vector_search_checks_filters},
          {"create_replaces_existing", d.create_replaces_existing},
          {"evaluation_type_errors", d.evaluation_type_errors},
          {"vector_in_metadata", d.vector_in_metadata},
          {"index_hint", d.index_hint},
          {"vector_metric", d.vector_metric == VectorMetric::L2_SQUARED ? "l2_squared" : "cosine"},
          {"placeholder_vectors", d.placeholder_vectors},
          {"nin_matches_missing", d.nin_matches_missing},
          {"negation_by_inverse", d.negation_by_inverse}};
}

// Puts every filter through the records first, so that the oracle sees the values the
// store sees (a list mixing integers and floats holds floats).
void normalise_filters(json::array& cases) {
  for (json::value& c : cases) {
    for (json::value& op : c.as_object().at("ops").as_array()) {
      json::object& o = op.as_object();
      if (const json::value* f = o.if_contains("filters")) o["filters"] = filters_json(filters_of(*f));
    }
  }
}

json::array ask_oracle(const Backend& backend, const json::array& cases) {
  const std::filesystem::path script =
      std::filesystem::path(TAVLO_SOURCE_DIR) / "tests" / "conformance" / "reference_query.py";
  const json::object input{{"deviations", oracle_deviations(backend)}, {"cases", cases}};
  // The script reads its input as JSON from py_json_dumps. max_depth 256 lets deeply nested
  // answers parse.
  const std::string output = tavlo_test::run_python_on_input(tavlo_test::read_file(script), py_json_dumps(input));
  return tavlo_core::parse_json(output, {.max_depth = 256}).as_object().at("results").as_array();
}

// ---- comparison -----------------------------------------------------------------------------------

// Values equal as a round trip through the store must keep them.
bool same_value(const json::value& a, const json::value& b, const ValueKinds& kinds) {
  if (a.is_number() && b.is_number()) {
    if (kinds.exact_number_kinds && a.is_double() != b.is_double()) return false;
    return py_equal(a, b);
  }
  if (a.kind() != b.kind()) return false;
  if (const json::array* x = a.if_array()) {
    // get_array cannot fail here, because the kinds were already found equal.
    const json::array& y = b.get_array();
    if (x->size() != y.size()) return false;
    for (std::size_t i = 0; i < x->size(); ++i) {
      if (!same_value((*x)[i], y[i], kinds)) return false;
    }
    return true;
  }
  if (const json::object* x = a.if_object()) {
    const json::object& y = b.get_object();
    auto present = [&kinds](const json::object& o) {
      std::size_t n = 0;
      for (const auto& e : o) n += !(kinds.nulls == NullValues::DROPPED && e.value().is_null());
      return n;
    };
    if (present(*x) != present(y)) return false;
    for (const auto& e : *x) {
      if (kinds.nulls == NullValues::DROPPED && e.value().is_null()) continue;
      const json::value* other = y.if_contains(e.key());
      if (other == nullptr || !same_value(e.value(), *other, kinds)) return false;
    }
    return true;
  }
  return a == b;
}

// Holds the oracle's expected stored chunks by id and compares each op's answer against them.
// state moves on only when the oracle's answer carries one.
struct Comparison {
  const Deviations& dev;
  std::map<std::string, json::object> state;  // expected chunks by id

  bool scores_are_tolerant(const std::string& kind) const {
    return (kind == "vector" || kind == "vector_text") && dev.score_tolerance > 0;
  }
  double scaled(double cosine) const { return dev.score_scale ? dev.score_scale(cosine) : cosine; }
  // With tolerance 0, scores must be equal. Otherwise the bound is relative with a floor of 1:
  // with tolerance 1e-6, expected 0.5 allows 1e-6 and expected 40 allows 4e-5.
  bool close(double ours, double expected) const {
    if (dev.score_tolerance == 0) return ours == expected;
    return std::abs(ours - expected) <= dev.score_tolerance * std::max(1.0, std::abs(expected));
  }

  // A chunk given back against the expected stored chunk of that id.
  std::optional<std::string> check_chunk(const json::object& ours, const std::string& kind) const {
    const std::string id(ours.at("id").as_string());
    auto found = state.find(id);
    if (found == state.end()) return "unknown id " + id;
    const json::object& expected = found->second;
    if (ours.at("content") != expected.at("content")) return "content of " + id;
    if (!same_value(ours.at("metadata"), expected.at("metadata"), dev.values)) return "metadata of " + id;
    // Stored scores are compared only for reads that give chunks back as stored. A vector search's
    // score is its similarity, checked by check_scores.
    if (dev.stored_scores && (kind == "retrieve" || kind == "fuzzy" || kind == "state") &&
        !py_equal(ours.at("score"), expected.at("score"))) {
      return "score of " + id;
    }
    return std::nullopt;
  }

  // The ids given back against the expected page of a ranking, exactly or by tie groups.
  std::optional<std::string> check_ids(const std::vector<std::string>& ours, const json::object& expected,
                                       const std::string& kind) const {
    const json::array& page = expected.at("ids").as_array();
    // With recall-only fuzzy matching, every id the oracle ranks must appear. Extra ids and order
    // are not checked.
    if (kind == "fuzzy" && dev.fuzzy == FuzzySemantics::RECALL_ONLY) {
      std::set<std::string> found(ours.begin(), ours.end());
      for (const json::value& id : expected.at("ranked").as_array()) {
        if (!found.contains(std::string(id.as_string()))) return "fuzzy match " + std::string(id.as_string()) + " missing";
      }
      return std::nullopt;
    }
    if (ours.size() != page.size()) return "count";
    const bool tolerant = scores_are_tolerant(kind);
    // With store order for ties and exact scores, the ids must match the page position by
    // position.
    if (dev.tie_order == TieOrder::STORE_ORDER && !tolerant) {
      for (std::size_t i = 0; i < ours.size(); ++i) {
        if (ours[i] != page[i].as_string()) return "order";
      }
      return std::nullopt;
    }
    const json::array& ranked = expected.at("ranked").as_array();
    const json::array& keys = expected.at("keys").as_array();
    // Consecutive ranked ids with tied keys share a group: keys [0.9, 0.9, 0.5] give groups [0, 0,
    // 1]. The page starting at "start" must give at each position an id of the same group as the
    // oracle's id there.
    std::vector<std::size_t> group(ranked.size(), 0);
    for (std::size_t i = 1; i < ranked.size(); ++i) {
      bool tie;
      if (keys[i - 1].is_null() || keys[i].is_null()) {
        // Unscored results (chunks without a vector) tie among themselves only.
        tie = keys[i - 1].is_null() && keys[i].is_null();
      } else if (tolerant) {
        const double a = keys[i - 1].to_number<double>(), b = keys[i].to_number<double>();
        // Two tolerances are allowed, since each score may be off by one. With unspecified ties,
        // exact equality also ties.
        tie = std::abs(a - b) <= 2 * dev.score_tolerance * std::max({1.0, std::abs(a), std::abs(b)}) ||
              (dev.tie_order == TieOrder::UNSPECIFIED && a == b);
      } else {
        tie = py_equal(keys[i - 1], keys[i]);
      }
      group[i] = group[i - 1] + (tie ? 0 : 1);
    }
    std::map<std::string, std::size_t> group_of;
    for (std::size_t i = 0; i < ranked.size(); ++i) group_of[std::string(ranked[i].as_string())] = group[i];
    const auto start = static_cast<std::size_t>(expected.at("start").as_int64());
    std::set<std::string> seen;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      auto g = group_of.find(ours[i]);
      // An unknown id, an id from another group, or an id given back twice fails the order check.
      if (g == group_of.end() || g->second != group[start + i] || !seen.insert(ours[i]).second) {
        return "order (position " + std::to_string(i) + ")";
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> check_scores(const json::array& ours, const json::object& expected) const {
    const json::array& ranked = expected.at("ranked").as_array();
    const json::array& keys = expected.at("keys").as_array();
    std::map<std::string, std::optional<double>> score_of;
    for (std::size_t i = 0; i < ranked.size(); ++i) {
      score_of[std::string(ranked[i].as_string())] =
          keys[i].is_null() ? std::nullopt : std::optional<double>(keys[i].to_number<double>());
    }
    for (const json::value& c : ours) {
      const json::object& chunk = c.as_object();
      const std::string id(chunk.at("id").as_string());
      // at throws for an id the oracle did not rank; check_ids has already put every given id in
      // its groups.
      const std::optional<double> expected = score_of.at(id);
      if (!expected) {
        if (!chunk.at("score").is_null()) return "a score for unscored " + id;
        continue;
      }
      if (chunk.at("score").is_null()) return "no score for " + id;
      // The oracle's cosine is passed through the back end's score scale before comparing.
      if (!close(chunk.at("score").to_number<double>(), scaled(*expected))) return "score of " + id;
    }
    return std::nullopt;
  }

  std::optional<std::string> check_state(const json::array& ours, const json::array& expected) const {
    std::vector<std::string> ids, expected_ids;
    for (const json::value& c : ours) ids.emplace_back(c.as_object().at("id").as_string());
    for (const json::value& c : expected) expected_ids.emplace_back(c.as_object().at("id").as_string());
    // Where ties have no order, the stored ids are compared as sets by sorting both lists.
    // Otherwise the store must list them in the oracle's order.
    if (dev.tie_order == TieOrder::UNSPECIFIED) {
      std::sort(ids.begin(), ids.end());
      std::sort(expected_ids.begin(), expected_ids.end());
    }
    if (ids != expected_ids) return "stored ids";
    for (const json::value& c : ours) {
      if (auto problem = check_chunk(c.as_object(), "state")) return "stored " + *problem;
    }
    return std::nullopt;
  }

  void take_state(const json::array& expected) {
    state.clear();
    for (const json::value& c : expected) state[std::string(c.as_object().at("id").as_string())] = c.as_object();
  }

  // Compares one op's answers; the expected state moves on after a write.
  std::optional<std::string> check(const std::string& kind, const json::object& ours, const json::object& theirs) {
    // An oracle answer with a state marks a write.
    const bool write = theirs.contains("state");
    std::optional<std::string> problem;
    // When the oracle expects an error the store must raise the same kind. When it expects none,
    // any store error is a mismatch.
    if (const json::value* e = theirs.if_contains("error")) {
      const json::value* o = ours.if_contains("error");
      if (o == nullptr) {
        problem = "expected error " + std::string(e->as_string());
      } else if (*o != *e) {
        problem = "error kind";
      }
    } else if (ours.contains("error")) {
      problem = "unexpected error";
    } else if (kind == "size") {
      if (!py_equal(ours.at("count"), theirs.at("count"))) problem = "count";
    } else if (!write) {
      const json::array& chunks = ours.at("chunks").as_array();
      std::vector<std::string> ids;
      for (const json::value& c : chunks) ids.emplace_back(c.as_object().at("id").as_string());
      problem = check_ids(ids, theirs, kind);
      for (std::size_t i = 0; !problem && i < chunks.size(); ++i) problem = check_chunk(chunks[i].as_object(), kind);
      if (!problem && (kind == "vector" || kind == "vector_text")) problem = check_scores(chunks, theirs);
    }
    if (write) {
      // The oracle's state is taken even when this op mismatched, so later ops are judged against
      // the oracle's view, not the store's.
      take_state(theirs.at("state").as_array());
      if (!problem) {
        if (const json::value* e = ours.if_contains("state_error")) {
          problem = "retrieving the stored chunks failed: " + std::string(e->as_string());
        } else {
          problem = check_state(ours.at("state").as_array(), theirs.at("state").as_array());
        }
      }
    }
    return problem;
  }
};

// Texts over n characters are cut and marked with "...", keeping failure messages readable.
std::string excerpt(const json::value& v, std::size_t n = 2000) {
  std::string text = py_json_dumps(v);
  if (text.size() > n) text = text.substr(0, n) + "...";
  return text;
}

// answered and errors count the oracle's answers and refusals. cut_short counts cases stopped at
// an ambiguous delete.
struct Tally {
  std::size_t answered = 0;
  std::size_t errors = 0;
  std::size_t mismatches = 0;
  std::size_t cut_short = 0;
};

// Runs the cases on the store and compares each op with the oracle's answer.
void run_cases(const Backend& backend, json::array cases, Tally& tally) {
  // Normalising must come before the oracle is asked, so that it answers the filters the Runner
  // will run.
  normalise_filters(cases);
  const json::array expected = ask_oracle(backend, cases);
  ASSERT_EQ(expected.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const json::object& c = cases[i].as_object();
    // Each case gets a new store built from its own hints, and a Comparison with no expected
    // state.
    Runner runner(backend, make_store(backend, c.at("hints").as_object()));
    Comparison comparison{backend.deviations, {}};
    const json::array& ops = c.at("ops").as_array();
    for (std::size_t k = 0; k < ops.size(); ++k) {
      const json::object& op = ops[k].as_object();
      const std::string kind(op.at("op").as_string());
      const json::object ours = runner.run(op);
      const json::object& theirs = expected[i].as_array()[k].as_object();
      (theirs.contains("error") ? tally.errors : tally.answered)++;
      // A delete whose window cut through equal keys leaves a state the oracle cannot
      // know when ties have no order: the case ends there.
      if (backend.deviations.tie_order == TieOrder::UNSPECIFIED && member(theirs, "ambiguous") == json::value(true)) {
        ++tally.cut_short;
        break;
      }
      const std::optional<std::string> problem = comparison.check(kind, ours, theirs);
      if (!problem) continue;
      // Every mismatch is counted, but only the first ten are reported in full.
      if (++tally.mismatches <= 10) {
        ADD_FAILURE() << "case " << i << " op " << k << ": " << *problem << "\n  op:       " << excerpt(op)
                      << "\n  store:    " << excerpt(ours) << "\n  expected: " << excerpt(theirs)
                      << "\n  case:     " << excerpt(c, 6000);
      }
    }
  }
}

bool skipped(const Backend& backend) {
  // Backends without a skip_reason always run. Otherwise a reason given means skip, and it is
  // printed.
  if (!backend.skip_reason) return false;
  if (std::optional<std::string> reason = backend.skip_reason()) {
    std::cout << "[  SKIPPED ] " << *reason << "\n";
    return true;
  }
  return false;
}

// The operations log every no-op and refusal; none of it is of interest here.
class QuietLogs {
 public:
  // Logging is off for the object's lifetime. Destruction sets warn, not the level found at
  // construction.
  QuietLogs() { tavlo_core::LoggerManager::set_level(spdlog::level::off); }
  ~QuietLogs() { tavlo_core::LoggerManager::set_level(spdlog::level::warn); }
  QuietLogs(const QuietLogs&) = delete;
  QuietLogs& operator=(const QuietLogs&) = delete;
};

// ---- regression rows ---------------------------------------------------------------------------
// Each row is one case of the oracle's input, with what a back end must keep to run it.

struct RegressionRow {
  // Each need is a name that satisfies maps to a Deviations flag; an unknown name fails the test.
  std::vector<std::string> needs;
  const char* json;
};

bool satisfies(const Deviations& d, const std::string& need) {
  if (need == "mixed_kinds_per_field") return d.values.mixed_kinds_per_field;
  if (need == "nested_maps") return d.values.nested_maps;
  if (need == "stored_scores") return d.stored_scores;
  if (need == "delete_by_options") return d.delete_by_options;
  if (need == "sparse_sort_fields") return d.sparse_sort_fields;
  if (need == "vector_capability") return d.vector_capability;
  ADD_FAILURE() << "unknown need " << need;
  return false;
}

// Rows run only on back ends that meet all their needs. Their ops then go through run_cases like
// random cases.
const std::vector<RegressionRow>& regression_rows() {
  static const std::vector<RegressionRow> rows = {
      // Booleans and numbers are one key in the index, as they are equal to the evaluator.
      {{"mixed_kinds_per_field"},
       R"({"hints": {"indexed_fields": ["metadata.a"], "dimension": 3},
           "chunks": [{"id": "1", "content": "x", "score": null, "metadata": {"a": true}},
                      {"id": "2", "content": "y", "score": null, "metadata": {"a": 1.0}},
                      {"id": "3", "content": "z", "score": null, "metadata": {"a": 0}}],
           "ops": [{"op": "retrieve", "filters": {"key": "metadata.a", "value": 1, "operator": "=="}},
                   {"op": "retrieve", "filters": {"key": "metadata.a", "value": false, "operator": "=="}},
                   {"op": "size", "filters": {"key": "metadata.a", "value": true, "operator": "=="}}]})"},
      // A delete without filters whose options set only the legacy order_by (beside an
      // empty order, which wins) is not an empty request: it deletes every chunk.
      {{"delete_by_options", "sparse_sort_fields", "vector_capability"},
       R"({"hints": {"indexed_fields": null, "dimension": 3},
           "chunks": [{"id": "1", "content": "x", "score": null, "metadata": {"tags": ["a"]}},
                      {"id": "2", "content": "y", "score": null, "metadata": {}}],
           "ops": [{"op": "delete", "via": "vector", "filters": null, "options": {"order": [], "order_by": "metadata.tags"}},
                   {"op": "size", "filters": null}]})"},
      // Hashed membership (long lists) equals the scan: 1.0 == True, lists are members of
      // nothing scalar, and a stored list is compared as a whole.
      {{"mixed_kinds_per_field", "nested_maps", "stored_scores"},
       R"({"hints": {"indexed_fields": ["metadata.v"], "dimension": 3},
           "chunks": [{"id": "1", "content": "x", "score": null, "metadata": {"v": 1.0}},
                      {"id": "2", "content": "y", "score": null, "metadata": {"v": [1, 2]}},
                      {"id": "3", "content": "z", "score": 0.0, "metadata": {"v": {"1": 1}}}],
           "ops": [{"op": "retrieve", "filters": {"key": "metadata.v", "value": [true, false, false, false, false, false, false, false], "operator": "in"}},
                   {"op": "retrieve", "filters": {"key": "metadata.v", "value": [5, 6, 7, 8, 9, 10, 11, 1], "operator": "nin"}},
                   {"op": "retrieve", "filters": {"key": "metadata.v", "value": [3, 4, 5, 6, 7, 8, 9, 2], "operator": "any"}},
                   {"op": "retrieve", "filters": {"key": "score", "value": false, "operator": "=="}},
                   {"op": "retrieve", "filters": {"key": "metadata.v", "value": [1, 2.0], "operator": "=="}}]})"},
  };
  return rows;
}

// A row's chunks become its first op: a create through the fulltext capability (or,
// where it does not write, with embeddings through the vector capability).
json::object row_case(const RegressionRow& row, const Deviations& dev) {
  // The row's JSON must parse and hold hints, chunks and ops.
  json::object c = tavlo_core::parse_json(row.json).as_object();
  json::array ops;
  ops.push_back(
      json::object{{"op", "create"}, {"via", dev.fulltext_writes ? "fulltext" : "embed"}, {"chunks", c.at("chunks")}});
  for (const json::value& op : c.at("ops").as_array()) ops.push_back(op);
  return {{"hints", c.at("hints")}, {"ops", std::move(ops)}};
}

// ---- helpers of the fixed tests -----------------------------------------------------------------

template <class Error, class F>
void expect_kind(F&& f, const std::string& what) {
  try {
    f();
    ADD_FAILURE() << what << ": nothing raised";
  } catch (const Error&) {
  } catch (const std::exception& e) {
    ADD_FAILURE() << what << ": " << error_kind(std::current_exception()) << ": " << e.what();
  }
}

std::vector<std::string> ids_of(const std::vector<Chunk>& chunks) {
  std::vector<std::string> ids;
  for (const Chunk& c : chunks) ids.push_back(c.id);
  return ids;
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

json::object without_vector(json::object metadata) {
  // erase leaves metadata without a "vector" unchanged.
  metadata.erase("vector");
  return metadata;
}

}  // namespace

// The chunks and vectors are the same for the same seed, count, dimension and deviations.
GeneratedChunks generate_chunks(std::uint64_t seed, std::size_t count, std::size_t dimension,
                                const Deviations& deviations, bool continuous_vectors) {
  Generator generator(deviations, seed);
  auto [chunks, vectors] = generator.chunks_and_vectors(count, dimension, continuous_vectors);
  GeneratedChunks out;
  for (const json::value& c : chunks) out.chunks.push_back(chunk_of(c));
  for (const json::value& v : vectors) out.vectors.push_back(vector_of(v));
  return out;
}

// ---- setup the instantiations share ------------------------------------------------------------

std::function<std::optional<std::string>()> skip_unless_set(std::string variable) {
  // The variable's name is copied into the closure and looked up each time the check runs. Unset
  // and empty both mean skip.
  return [variable = std::move(variable)]() -> std::optional<std::string> {
    const char* value = std::getenv(variable.c_str());
    if (value == nullptr || *value == '\0') return variable + " is not set";
    return std::nullopt;
  };
}

std::int64_t dimension_hint(const StoreRequest& request, std::int64_t fallback) {
  const json::value* hint = request.hints.if_contains("dimension");
  // The hint must be a number; to_number throws otherwise.
  return hint != nullptr ? hint->to_number<std::int64_t>() : fallback;
}

void declare_server_schema(Deviations& d) {
  // Switches off what a server back end with a fixed schema does not keep or promise: tie order,
  // big integers, dotted keys, stored scores, unprefixed keys, vectors in metadata, mixed
  // dimensions and index hints.
  d.tie_order = TieOrder::UNSPECIFIED;
  d.evaluation_type_errors = false;
  d.values.big_integers = false;
  d.values.dotted_keys = false;
  d.stored_scores = false;
  d.unprefixed_keys = false;
  d.vector_in_metadata = false;
  d.mixed_dimensions = false;
  d.index_hint = false;
}

// ---- the suite's tests ----------------------------------------------------------------------------

QueryFeatureSupport Deviations::in_memory_fulltext_features() {
  return QueryFeatureSupport(QueryFeatureSupport::Fields{
      .filter_operators = EnumSet<FilterOperator>::all(),
      .query_options = {QueryOptionFeature::LIMIT, QueryOptionFeature::OFFSET, QueryOptionFeature::ORDER_BY,
                        QueryOptionFeature::ORDER, QueryOptionFeature::ORDER_DESC}});
}

QueryFeatureSupport Deviations::in_memory_vector_features() {
  return QueryFeatureSupport(QueryFeatureSupport::Fields{
      .filter_operators = EnumSet<FilterOperator>::all(),
      .query_options = {QueryOptionFeature::LIMIT, QueryOptionFeature::OFFSET}});
}

void run_random_operations(const Backend& backend, int shard) {
  // Backends skip first, then the suite needs python3 for the oracle.
  if (skipped(backend)) GTEST_SKIP();
  if (!tavlo_test::python3_available()) GTEST_SKIP() << "python3 is not installed";
  json::array cases;
  // Fixed seeds, one per generator, so each shard sees the same cases on every run.
  Generator generator(backend.deviations, 20261212);
  for (int i = 0; i < backend.random_cases; ++i) {
    json::object c = generator.make_case();
    // Every case is generated even when another shard runs it, so rng_ advances the same in every
    // shard.
    if (i % SHARDS == shard) cases.push_back(std::move(c));
  }
  Generator bulk(backend.deviations, 20261213);
  for (int i = 0; i < backend.bulk_cases; ++i) {
    json::object c = bulk.make_bulk_case();
    if (i % SHARDS == shard) cases.push_back(std::move(c));
  }
  QuietLogs quiet;
  Tally tally;
  run_cases(backend, std::move(cases), tally);
  EXPECT_EQ(tally.mismatches, 0u);
  // The generator must reach answers and refusals in quantity.
  EXPECT_GT(tally.answered, tally.errors);
  // Both must be nonzero, so a generator drifting into only refusals or only answers fails.
  EXPECT_GT(tally.errors, 0u);
  std::cout << "answered " << tally.answered << ", refused " << tally.errors << ", cases cut short "
            << tally.cut_short << "\n";
}

void run_regression_rows(const Backend& backend) {
  if (skipped(backend)) GTEST_SKIP();
  if (!tavlo_test::python3_available()) GTEST_SKIP() << "python3 is not installed";
  json::array cases;
  for (const RegressionRow& row : regression_rows()) {
    if (std::all_of(row.needs.begin(), row.needs.end(),
                    [&](const std::string& need) { return satisfies(backend.deviations, need); })) {
      cases.push_back(row_case(row, backend.deviations));
    }
  }
  QuietLogs quiet;
  Tally tally;
  run_cases(backend, std::move(cases), tally);
  EXPECT_EQ(tally.mismatches, 0u);
}

void run_declared_features(const Backend& backend) {
  if (skipped(backend)) GTEST_SKIP();
  // The declared features must not depend on hints, so a minimal store is enough.
  StorePtr store = make_store(backend, json::object{{"dimension", 3}, {"indexed_fields", nullptr}});
  EXPECT_EQ(store->fulltext()->query_features(), backend.deviations.fulltext_features)
      << py_json_dumps(store->fulltext()->query_features().to_json());
  if (backend.deviations.vector_capability) {
    EXPECT_EQ(store->vector()->query_features(), backend.deviations.vector_features)
        << py_json_dumps(store->vector()->query_features().to_json());
  }
}

// Stores `a` as the back end writes text (through its fulltext capability, or its vector
// one that embeds it) and `b` with the vector (1, 0, 0) where there is a vector capability.
void create_pair(const Deviations& dev, const std::shared_ptr<caps::BaseFulltextCapability>& full,
                 const std::shared_ptr<caps::BaseVectorCapability>& vec, const Chunk& a, const Chunk& b) {
  // a goes in as text, through the vector capability where the fulltext one cannot write. b gets
  // the vector (1, 0, 0) where there is a vector capability; otherwise it goes in through
  // fulltext.
  if (dev.fulltext_writes) {
    syncify(full->create(std::vector<Chunk>{a}));
  } else {
    syncify(vec->create(std::vector<Chunk>{a}));
  }
  if (vec) {
    syncify(vec->create_from_vector(std::vector<caps::ChunkVector>{{b, {1.0, 0.0, 0.0}}}));
  } else {
    syncify(full->create(std::vector<Chunk>{b}));
  }
}

void run_error_kinds(const Backend& backend) {
  if (skipped(backend)) GTEST_SKIP();
  using tavlo_datastore::DatastoreValueError;
  const Deviations& dev = backend.deviations;
  QuietLogs quiet;
  StorePtr store = make_store(backend, json::object{{"dimension", 3}, {"indexed_fields", nullptr}});
  Runner runner(backend, store);
  auto full = store->fulltext();
  // A store without a vector capability does everything through its fulltext one.
  auto vec = dev.vector_capability ? store->vector() : nullptr;
  Chunk a{.id = "a", .content = "car", .metadata = {{"s", "x"}}};
  Chunk b{.id = "b", .content = "cat", .metadata = {{"s", "y"}}};
  create_pair(dev, full, vec, a, b);
  runner.refresh();
  const std::vector<std::string> all = sorted(ids_of(syncify(full->retrieve())));
  // The starting state is checked first, so that later "nothing changed" checks mean something.
  ASSERT_EQ(all, (std::vector<std::string>{"a", "b"}));

  // Every operator and option outside the declared support is refused before the
  // back end is asked, by retrievals (filters and options) and by updates and deletes
  // (filters).
  std::vector<std::pair<std::string, QueryFeatureSupport>> capabilities{{"fulltext", dev.fulltext_features}};
  if (vec) capabilities.emplace_back("vector", dev.vector_features);
  for (const auto& [name, features] : capabilities) {
    std::shared_ptr<caps::DataStoreCapability> capability;
    if (name == "vector") {
      capability = vec;
    } else {
      capability = full;
    }
    // name is copied into the closure because it is a structured binding of the loop.
    auto retrieve = [&, name = name](caps::RetrieveArgs args) {
      if (name == "vector") {
        syncify(vec->retrieve_by_vector({1.0, 0.0, 0.0}, std::move(args)));
      } else {
        syncify(full->retrieve(std::move(args)));
      }
    };
    for (FilterOperator op : EnumSet<FilterOperator>::all().members()) {
      if (features.filter_operators().contains(op)) continue;
      // EXISTS takes null, membership operators a one-element list, and all others a text, so only
      // the undeclared operator can cause the refusal.
      const json::value value = op == FilterOperator::EXISTS ? json::value(nullptr)
                                : (op == FilterOperator::IN || op == FilterOperator::NIN || op == FilterOperator::ANY ||
                                   op == FilterOperator::ALL)
                                    ? json::value(json::array{"x"})
                                    : json::value("x");
      const FilterClause clause("metadata.s", value, op);
      const std::string what = name + " operator " + std::string(to_string(op));
      // The clause is tried nested in an and for retrieve, bare for update, and under a not for
      // delete, so the check must reach clauses at any depth.
      expect_kind<DatastoreValueError>([&] { retrieve(caps::RetrieveArgs{.filters = and_(clause)}); }, what);
      expect_kind<DatastoreValueError>(
          [&] { syncify(capability->update(json::object{{"metadata", {{"s", "z"}}}}, {.filters = clause})); },
          what + " in update");
      expect_kind<DatastoreValueError>([&] { syncify(capability->delete_({.filters = not_(clause)})); },
                                       what + " in delete");
    }
    for (QueryOptionFeature option : EnumSet<QueryOptionFeature>::all().members()) {
      if (features.query_options().contains(option)) continue;
      QueryOptions::Fields fields;
      switch (option) {
        case QueryOptionFeature::INCLUDE_FIELDS: fields.include_fields = std::vector<std::string>{"content"}; break;
        case QueryOptionFeature::SEARCH_FIELDS: fields.search_fields = std::vector<std::string>{"content"}; break;
        case QueryOptionFeature::ORDER_BY: fields.order_by = "id"; break;
        case QueryOptionFeature::ORDER_DESC: fields.order_desc = true; break;
        case QueryOptionFeature::ORDER: fields.order = {{"id", "asc"}}; break;
        case QueryOptionFeature::LIMIT: fields.limit = 1; break;
        case QueryOptionFeature::OFFSET:
          // An offset needs a limit, so both are set. Only the undeclared offset feature then
          // explains a refusal.
          fields.limit = 1;
          fields.offset = 1;
          break;
      }
      expect_kind<DatastoreValueError>(
          [&] { retrieve(caps::RetrieveArgs{.options = QueryOptions(fields)}); },
          name + " option " + std::string(to_string(option)));
    }
  }

  // Bad options are refused by the record: an offset without a limit, a negative
  // limit or offset, also set afterwards.
  expect_kind<tavlo_core::ValueError>([] { QueryOptions({.offset = 2}); }, "offset without limit");
  expect_kind<tavlo_core::ValueError>([] { QueryOptions({.limit = -1}); }, "negative limit");
  expect_kind<tavlo_core::ValueError>([] { QueryOptions({.limit = 1, .offset = -1}); }, "negative offset");
  expect_kind<tavlo_core::ValueError>([] { QueryOptions().set_limit(-1); }, "negative limit set");
  expect_kind<tavlo_core::ValueError>([] { QueryOptions({.limit = 1}).set_offset(-1); }, "negative offset set");

  // Invalid inputs: batch sizes that are not positive, a negation of two filters.
  expect_kind<DatastoreValueError>([&] { syncify(full->create(std::vector<Chunk>{a}, {.batch_size = 0})); },
                                   "create batch size 0");
  if (vec) {
    expect_kind<DatastoreValueError>(
        [&] { syncify(vec->create_from_vector(std::vector<caps::ChunkVector>{{b, {1.0, 0.0, 0.0}}}, {.batch_size = -1})); },
        "create_from_vector batch size -1");
  }
  expect_kind<DatastoreValueError>(
      [&] { syncify(full->update(json::object{{"metadata", {{"s", "z"}}}}, {.filters = eq("id", "a"), .batch_size = 0})); },
      "update batch size 0");
  const QueryFilter not_a = not_(eq("id", "a"));
  // NOT over two members is built directly; every operation must refuse it with
  // DatastoreValueError.
  const QueryFilter negation_of_two(std::vector<FilterInput>{eq("id", "a"), eq("id", "b")}, FilterCondition::NOT);
  expect_kind<DatastoreValueError>([&] { syncify(full->retrieve({.filters = negation_of_two})); }, "NOT of two in retrieve");
  if (vec) {
    expect_kind<DatastoreValueError>(
        [&] { syncify(vec->retrieve_by_vector({1.0, 0.0, 0.0}, {.filters = negation_of_two})); },
        "NOT of two in retrieve_by_vector");
  }
  expect_kind<DatastoreValueError>(
      [&] { syncify(full->update(json::object{{"metadata", {{"s", "z"}}}}, {.filters = negation_of_two})); },
      "NOT of two in update");
  std::shared_ptr<caps::DataStoreCapability> deleter;
  if (vec) {
    deleter = vec;
  } else {
    deleter = full;
  }
  expect_kind<DatastoreValueError>([&] { syncify(deleter->delete_({.filters = negation_of_two})); },
                                   "NOT of two in delete");
  try {
    // error_kind is compared rather than the type, so a DatastoreRuntimeError wrapping a
    // DatastoreValueError also counts, and other kinds show in the message.
    syncify(store->get_size(negation_of_two));
    ADD_FAILURE() << "NOT of two in get_size: nothing raised";
  } catch (const std::exception&) {
    EXPECT_EQ(error_kind(std::current_exception()), "DatastoreValueError") << "NOT of two in get_size";
  }
  // A single-member NOT is valid where "not" is supported and expressible, and selects b only.
  if (dev.not_condition && (!dev.expressible || dev.expressible(FilterInput(not_a)))) {
    EXPECT_EQ(ids_of(syncify(full->retrieve({.filters = not_a}))), std::vector<std::string>{"b"});
  }

  // Nothing refused changed anything.
  runner.refresh();
  // Neither a nor b lost or changed its "s", so no refused call wrote anything.
  const std::vector<Chunk> after = syncify(full->retrieve());
  EXPECT_EQ(sorted(ids_of(after)), all);
  for (const Chunk& c : after) {
    EXPECT_EQ(c.metadata.at("s"), json::value(c.id == "a" ? "x" : "y")) << c.id;
  }
}

// The filter operators of a filter, at any depth.
void collect_operators(const FilterInput& f, std::vector<FilterOperator>& out) {
  // A clause adds its operator; a tree adds the operators of each member at every depth.
  if (const auto* clause = std::get_if<FilterClause>(&f)) {
    out.push_back(clause->op());
    return;
  }
  for (const FilterInput& member : std::get<QueryFilter>(f).filters()) collect_operators(member, out);
}

bool declares_all(const QueryFeatureSupport& features, const FilterInput& f) {
  std::vector<FilterOperator> ops;
  collect_operators(f, ops);
  return std::all_of(ops.begin(), ops.end(),
                     [&](FilterOperator op) { return features.filter_operators().contains(op); });
}

void run_invalid_text_filters(const Backend& backend) {
  if (skipped(backend)) GTEST_SKIP();
  const Deviations& dev = backend.deviations;
  QuietLogs quiet;
  StorePtr store = make_store(backend, json::object{{"dimension", 3}, {"indexed_fields", nullptr}});
  Runner runner(backend, store);
  auto full = store->fulltext();
  auto vec = dev.vector_capability ? store->vector() : nullptr;
  // Both hold "\xc2\xa9 " (the well-formed sign), whose last two bytes are the invalid
  // text of the rows: a byte-wise match would find them.
  Chunk a{.id = "a", .content = "\xc2\xa9 one", .metadata = {{"title", "\xc2\xa9 x"}}};
  Chunk b{.id = "b", .content = "\xc2\xa9 two", .metadata = {{"title", "\xc2\xa9 y"}}};
  create_pair(dev, full, vec, a, b);
  runner.refresh();
  const std::vector<Chunk> before = syncify(full->retrieve());
  ASSERT_EQ(sorted(ids_of(before)), (std::vector<std::string>{"a", "b"}));

  std::shared_ptr<caps::DataStoreCapability> writer;
  // Writes go through fulltext where it writes or where there is no vector capability, otherwise
  // through the vector capability.
  if (dev.fulltext_writes || !vec) {
    writer = full;
  } else {
    writer = vec;
  }
  // Each operation with the rows whose operators its capability declares (the others
  // are refused by the feature check first).
  const std::vector<tavlo_test::GoldenTranslation> rows = tavlo_test::invalid_utf8_rows("metadata.title");
  // A row whose operators are not all declared would be refused by the feature check first, so it
  // is left out of that capability's checks.
  const auto within = [&](const QueryFeatureSupport& features) {
    std::vector<tavlo_test::GoldenTranslation> out;
    for (const auto& row : rows) {
      if (declares_all(features, *row.filters)) out.push_back(row);
    }
    return out;
  };
  const std::vector<tavlo_test::GoldenTranslation> fulltext_rows = within(dev.fulltext_features);
  const std::size_t checked = fulltext_rows.size();
  tavlo_test::expect_refusals(fulltext_rows, "retrieve",
                              [&](const FilterInput& f) { syncify(full->retrieve({.filters = f})); });
  tavlo_test::expect_refusals(
      fulltext_rows, "get_size", [&](const FilterInput& f) { syncify(store->get_size(f)); }, true);
  if (vec) {
    tavlo_test::expect_refusals(within(dev.vector_features), "retrieve_by_vector", [&](const FilterInput& f) {
      syncify(vec->retrieve_by_vector({1.0, 0.0, 0.0}, {.filters = f}));
    });
  }
  const std::vector<tavlo_test::GoldenTranslation> write_rows =
      within(writer == full ? dev.fulltext_features : dev.vector_features);
  tavlo_test::expect_refusals(write_rows, "delete",
                              [&](const FilterInput& f) { syncify(writer->delete_({.filters = f})); });
  tavlo_test::expect_refusals(write_rows, "update", [&](const FilterInput& f) {
    syncify(writer->update(json::object{{"metadata", {{"title", "z"}}}}, {.filters = f}));
  });
  // At least one row must reach the fulltext checks, or the test proves nothing.
  EXPECT_GT(checked, 0u) << "no row within the declared operators";

  // Nothing refused changed anything.
  runner.refresh();
  const std::vector<Chunk> after = syncify(full->retrieve());
  ASSERT_EQ(sorted(ids_of(after)), (std::vector<std::string>{"a", "b"}));
  for (const Chunk& c : after) {
    EXPECT_EQ(c.metadata.at("title"), json::value(c.id == "a" ? "\xc2\xa9 x" : "\xc2\xa9 y")) << c.id;
  }
}

void run_encryption_round_trips(const Backend& backend) {
  if (skipped(backend)) GTEST_SKIP();
  namespace enc = tavlo_datastore::encryptor;
  const Deviations& dev = backend.deviations;
  QuietLogs quiet;
  StorePtr store = make_store(backend, json::object{{"dimension", 3}, {"indexed_fields", nullptr}});
  Runner runner(backend, store);

  auto key = [](std::uint8_t seed) {
    std::vector<std::uint8_t> bytes(32);
    // Each seed gives a different 32-byte key, and the same seed always the same one.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + 7 * i);
    return std::make_shared<enc::AESGCMEncryptor>(bytes);
  };
  auto ring = std::make_shared<enc::key_ring::InMemoryKeyRing>();
  ring->add("k1", key(1));
  auto encryptor = std::make_shared<enc::KeyRotatingEncryptor>(ring, "k1");
  // A nested path where the store keeps maps; a map beside the encrypted value stays plain.
  const bool nested = dev.values.nested_maps;
  const std::string path = nested ? "secret.owner" : "owner";
  // Where maps are kept, the encrypted owner sits in a map beside a plain note, which must stay
  // plain.
  auto with_owner = [&](json::value owner, std::string group) {
    json::object metadata{{"group", group}};
    if (nested) {
      metadata["secret"] = json::object{{"owner", std::move(owner)}, {"note", "plain"}};
    } else {
      metadata["owner"] = std::move(owner);
    }
    return metadata;
  };
  auto owner_of = [&](const Chunk& c) -> json::value {
    if (!nested) return c.metadata.at("owner");
    return c.metadata.at("secret").as_object().at("owner");
  };
  // Encryption covers the content and the owner path only; group and the note stay plain, so
  // filters on them still work.
  store->with_encryption(encryptor, {"content", "metadata." + path});
  auto full = store->fulltext();
  // A store without a vector capability does everything through its fulltext one.
  auto vec = dev.vector_capability ? store->vector() : nullptr;

  // A score is given only where the store keeps scores; the check below expects it gone after
  // encryption.
  std::optional<double> score = dev.stored_scores ? std::optional<double>(0.5) : std::nullopt;
  // The writes of the fulltext capability, or of the vector capability where the
  // fulltext capability does not write.
  std::shared_ptr<caps::DataStoreCapability> writer = full;
  if (!dev.fulltext_writes) writer = vec;
  auto create_plain = [&](Chunk chunk) {
    if (dev.fulltext_writes) {
      syncify(full->create(std::move(chunk)));
    } else {
      syncify(vec->create(std::move(chunk)));
    }
  };
  create_plain(Chunk{.id = "f", .content = "alpha secret", .metadata = with_owner("ann", "g1"), .score = score});
  // A value that is not text is encrypted as its text form and comes back as that text.
  if (vec) {
    // p's owner is the integer 5, which comes back as the text "5".
    syncify(vec->create(Chunk{.id = "v", .content = "beta hidden", .metadata = with_owner("bob", "g2")}));
    syncify(vec->create_from_vector(std::vector<caps::ChunkVector>{
        {Chunk{.id = "p", .content = "gamma", .metadata = with_owner(5, "g1")}, {1.0, 0.0, 0.0}}}));
  } else {
    syncify(full->create(Chunk{.id = "v", .content = "beta hidden", .metadata = with_owner("bob", "g2")}));
    syncify(full->create(Chunk{.id = "p", .content = "gamma", .metadata = with_owner(5, "g1")}));
  }
  runner.refresh();

  auto by_id = [&](caps::RetrieveArgs args = {}) {
    std::map<std::string, Chunk> out;
    for (Chunk& c : syncify(full->retrieve(std::move(args)))) out.emplace(c.id, std::move(c));
    return out;
  };
  {
    auto chunks = by_id();
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks.at("f").content, "alpha secret");
    EXPECT_EQ(chunks.at("v").content, "beta hidden");
    EXPECT_EQ(chunks.at("p").content, "gamma");
    EXPECT_EQ(owner_of(chunks.at("f")), json::value("ann"));
    EXPECT_EQ(owner_of(chunks.at("v")), json::value("bob"));
    EXPECT_EQ(owner_of(chunks.at("p")), json::value("5"));
    EXPECT_EQ(without_vector(chunks.at("f").metadata), with_owner("ann", "g1"));
    if (nested) {
      EXPECT_EQ(chunks.at("p").metadata.at("secret").as_object().at("note"), json::value("plain"));
    }
    // Encrypted copies are stored without the score they were given.
    EXPECT_FALSE(chunks.at("f").score.has_value());
    if (vec && dev.vector_in_metadata) {
      // Vectors are made from the plaintext and never encrypted.
      EXPECT_EQ(chunks.at("v").metadata.at("vector"),
                json::value_from(tavlo_test::FakeEMInvoker::embed("beta hidden")));
      // A given vector is kept as given.
      EXPECT_EQ(chunks.at("p").metadata.at("vector"), (json::array{1.0, 0.0, 0.0}));
    }
  }
  // The query's embedding equals the stored one: that chunk ranks first, decrypted.
  auto expect_first = [&](const std::string& query, const std::string& id, const std::string& content) {
    const std::vector<Chunk> found = syncify(vec->retrieve(query));
    ASSERT_FALSE(found.empty()) << query;
    EXPECT_EQ(found.front().id, id) << query;
    EXPECT_EQ(found.front().content, content) << query;
    ASSERT_TRUE(found.front().score.has_value());
    double expected = dev.score_scale ? dev.score_scale(1.0) : 1.0;
    // Under the L2 metric the top score expected for an exact match is 1/(1+1e-05), not the scaled
    // 1.0.
    if (dev.vector_metric == VectorMetric::L2_SQUARED) expected = 1.0 / (1.0 + 1e-05);
    EXPECT_NEAR(*found.front().score, expected, std::max(1e-12, dev.score_tolerance)) << query;
  };
  if (vec) {
    expect_first("beta hidden", "v", "beta hidden");
    // p alone holds the vector (1, 0, 0), so a limit of 1 gives it, with its owner decrypted.
    const std::vector<Chunk> found = syncify(vec->retrieve_by_vector({1.0, 0.0, 0.0}, {.options = QueryOptions({.limit = 1})}));
    ASSERT_EQ(ids_of(found), std::vector<std::string>{"p"});
    EXPECT_EQ(owner_of(found.front()), json::value("5"));
  }

  // The store holds ciphertext: filters on encrypted fields match no plaintext; filters
  // on other fields work as ever and give decrypted chunks.
  const std::string owner_key = "metadata." + path;
  if (dev.content_filters) {
    EXPECT_TRUE(by_id({.filters = eq("content", "alpha secret")}).empty());
  }
  // The stored owner is ciphertext, so equality with the plaintext matches nothing.
  EXPECT_TRUE(by_id({.filters = eq(owner_key, "ann")}).empty());
  const FilterClause owners = in_(owner_key, std::vector<std::string>{"ann", "bob", "5"});
  if (!dev.expressible || dev.expressible(FilterInput(owners))) {
    EXPECT_TRUE(by_id({.filters = owners}).empty());
  }
  if (dev.fulltext_features.filter_operators().contains(FilterOperator::TEXT_CONTAINS)) {
    EXPECT_TRUE(by_id({.filters = text_contains("content", "alpha")}).empty());
  }
  if (dev.fulltext_features.filter_operators().contains(FilterOperator::EXISTS)) {
    // EXISTS still finds all three chunks: each holds a value at the owner path, even though it is
    // ciphertext.
    EXPECT_EQ(by_id({.filters = exists(owner_key)}).size(), 3u);
  }
  {
    // group is plain, so the filter finds f and p, and gives them back decrypted.
    auto g1 = by_id({.filters = eq("metadata.group", "g1")});
    ASSERT_EQ(g1.size(), 2u);
    EXPECT_EQ(g1.at("f").content, "alpha secret");
    EXPECT_EQ(owner_of(g1.at("p")), json::value("5"));
  }
  if (nested) {
    EXPECT_EQ(by_id({.filters = eq("metadata.secret.note", "plain")}).size(), 3u);
  }
  if (dev.fuzzy != FuzzySemantics::SKIP) {
    // Fuzzy matching sees only ciphertext content, so even the exact text finds nothing.
    EXPECT_TRUE(syncify(full->retrieve_fuzzy("gamma", {.max_distance = 2})).empty());
  }

  // Back ends without writes by query stop after checking that a create under a new key decrypts
  // beside the old ones.
  if (!dev.writes_by_query) {
    // Creates after a key rotation still decrypt with the key each value names.
    ring->add("k2", key(2));
    encryptor->set_active_key_id("k2");
    syncify(full->create(Chunk{.id = "r", .content = "rotated", .metadata = with_owner("dora", "g3")}));
    runner.refresh();
    auto chunks = by_id();
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks.at("r").content, "rotated");
    EXPECT_EQ(owner_of(chunks.at("r")), json::value("dora"));
    EXPECT_EQ(chunks.at("f").content, "alpha secret");
    return;
  }

  // Updates encrypt the new values; a new content gives a new vector from its plaintext.
  syncify(writer->update(json::object{{"content", "delta new"}, {"metadata", with_owner("carl", "g1")}},
                         {.filters = eq("id", "f")}));
  std::shared_ptr<caps::DataStoreCapability> second;
  if (vec) {
    second = vec;
  } else {
    second = full;
  }
  // A content-only update must keep v's encrypted owner. Where there is a vector, it must also
  // embed the new plaintext, as expect_first then checks.
  syncify(second->update(json::object{{"content", "epsilon"}}, {.filters = eq("metadata.group", "g2")}));
  runner.refresh();
  {
    auto chunks = by_id();
    EXPECT_EQ(chunks.at("f").content, "delta new");
    EXPECT_EQ(owner_of(chunks.at("f")), json::value("carl"));
    EXPECT_EQ(chunks.at("v").content, "epsilon");
    EXPECT_EQ(owner_of(chunks.at("v")), json::value("bob"));
  }
  if (vec) expect_first("epsilon", "v", "epsilon");
  if (dev.content_filters) {
    EXPECT_TRUE(by_id({.filters = eq("content", "delta new")}).empty());
  }

  // After a key rotation old values still decrypt, with the key each one names.
  ring->add("k2", key(2));
  // Values written before this point stay under k1, which remains in the ring for decryption.
  encryptor->set_active_key_id("k2");
  create_plain(Chunk{.id = "r", .content = "rotated", .metadata = with_owner("dora", "g3")});
  runner.refresh();
  {
    auto chunks = by_id();
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks.at("r").content, "rotated");
    EXPECT_EQ(owner_of(chunks.at("r")), json::value("dora"));
    EXPECT_EQ(chunks.at("f").content, "delta new");
    EXPECT_EQ(owner_of(chunks.at("p")), json::value("5"));
  }

  // Deleting by an encrypted value removes nothing; by a plain one, what it names.
  if (dev.content_filters) {
    // The content is ciphertext, so a delete filtering on its plaintext removes nothing.
    syncify(writer->delete_({.filters = eq("content", "rotated")}));
    runner.refresh();
    EXPECT_EQ(by_id().size(), 4u);
  }
  // group is plain, so this delete removes r, the only chunk in g3.
  syncify(second->delete_({.filters = eq("metadata.group", "g3")}));
  runner.refresh();
  EXPECT_EQ(sorted(ids_of(syncify(full->retrieve()))), (std::vector<std::string>{"f", "p", "v"}));
}

}  // namespace tavlo_conformance
