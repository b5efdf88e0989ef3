/*
 * Filters, selects, orders and vector-ranks the chunks of an in-memory map. A QueryFilter is
 * compiled once into a tree of Node values: each clause gets its field kind resolved, its metadata
 * path split and, for long membership lists or fuzzy text, a hashed set or pattern prepared, and
 * evaluation compares with Python's rules through py_equal and py_compare. select_slots narrows
 * candidates with the index's answers to top-level equality clauses and lets the compiled filter
 * confirm every one. similarity_search ranks the selected rows by cosine, screening them in float
 * first when only the top few are wanted.
 */
#include "tavlo_datastore/data_store/in_memory/query.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <functional>
#include <limits>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/math.hpp"
#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/internal/unicode.hpp"
#include "tavlo_datastore/utils/fuzzy.hpp"

namespace tavlo_datastore::data_store::in_memory {

namespace json = boost::json;
using constants::CHUNK_KEYS;
using core::filters::FilterCondition;
using core::filters::FilterOperator;
using tavlo_core::Chunk;

namespace {

constexpr std::string_view METADATA_PREFIX = "metadata.";
// Lists of 8 or more values for IN, NIN and ANY are hashed once into a ValueSet, whose PyHash and
// PyEqual follow Python's equality so that 1 and 1.0 find the same entry; shorter lists are
// scanned element by element.
constexpr std::size_t MEMBERSHIP_SET_THRESHOLD = 8;

using ValueSet = std::unordered_set<json::value, internal::PyHash, internal::PyEqual>;

bool is_multi_valued(const json::value& v) { return v.is_array() || v.is_object(); }

std::string type_name(const json::value& v) { return std::string(internal::py_type_name(v)); }

// `item in collection` for a list (equality with an element) or a map (a key).
bool is_member(const json::value& item, const json::value& collection) {
  // A list matches by py_equal with any element.
  if (const json::array* list = collection.if_array()) {
    for (const json::value& element : *list) {
      if (internal::py_equal(item, element)) return true;
    }
    return false;
  }
  // The collection must be a list or a map; callers test is_multi_valued first.
  const json::object& map = collection.get_object();
  // As in Python, a list or map item cannot be looked up as a key and raises TypeError; any other
  // item that is not a text is simply not a key, since the keys of a map are texts.
  if (is_multi_valued(item)) {
    throw tavlo_core::TypeError("unhashable type: '" + type_name(item) + "'");
  }
  const json::string* key = item.if_string();
  return key != nullptr && map.contains(*key);
}

// Calls f(element) for each element of a list, or each key of a map, until f is true.
template <class F>
bool any_element(const json::value& collection, F&& f) {
  if (const json::array* list = collection.if_array()) {
    for (const json::value& element : *list) {
      if (f(element)) return true;
    }
    return false;
  }
  for (const auto& entry : collection.get_object()) {
    // Each key is wrapped as a text value, so f sees the same kind of value as for a list element.
    if (f(json::value(entry.key()))) return true;
  }
  return false;
}

}  // namespace

// ---- compiled filters ------------------------------------------------------------------

struct CompiledFilter::Node {
  // ID, CONTENT and SCORE read the chunk's own fields, PATH walks nested metadata maps by
  // segments, and KEY reads one top-level metadata key named by the whole filter key.
  enum class FieldKind { ID, CONTENT, SCORE, PATH, KEY };

  // One struct serves both trees and clauses; is_tree picks which group of fields below is used.
  bool is_tree = false;
  // Set on ARRAY_CONTAINS and TEXT_CONTAINS clauses, whose evaluation can throw on a chunk's
  // values, and on every tree that holds one; evaluate never skips such members when it
  // short-circuits.
  bool may_raise = false;

  // tree
  FilterCondition condition = FilterCondition::AND;
  std::vector<Node> children;
  // An index into children, chosen by compile_tree.
  std::size_t negated = 0;  // NOT: the member whose result is negated

  // clause
  FieldKind field = FieldKind::KEY;
  std::vector<std::string> segments;  // PATH: the keys after "metadata."; KEY: the key
  FilterOperator op = FilterOperator::EQ;
  json::value value;
  // Built only from a list value of at least MEMBERSHIP_SET_THRESHOLD elements; null otherwise,
  // and a map value is never hashed.
  std::unique_ptr<ValueSet> value_set;  // IN/NIN/ANY over a long list
  // Null when the FUZZY value is not a text, and then fuzzy_matches is always false.
  std::unique_ptr<utils::LevenshteinPattern> pattern;  // FUZZY
  std::size_t fuzzy_max = 0;

  bool evaluate(const Chunk& chunk) const;
  bool evaluate_clause(const Chunk& chunk) const;
  std::optional<bool> evaluate_text_field(std::string_view text) const;
  bool text_contains(std::string_view text) const;
  bool fuzzy_matches(std::string_view text) const;
  const json::value* resolve(const Chunk& chunk, json::value& scratch) const;
  bool member_of_filter(const json::value& item) const;
};

namespace {

using Node = CompiledFilter::Node;

Node compile_clause(const FilterClause& clause) {
  Node node;
  node.op = clause.op();
  node.value = clause.value();
  const std::string& key = clause.key();
  if (key == CHUNK_KEYS::ID) {
    node.field = Node::FieldKind::ID;
  } else if (key == CHUNK_KEYS::CONTENT) {
    node.field = Node::FieldKind::CONTENT;
  } else if (key == CHUNK_KEYS::SCORE) {
    node.field = Node::FieldKind::SCORE;
  } else if (key.starts_with(METADATA_PREFIX)) {
    // Every key that starts with "metadata." is a path, split at each '.' with empty segments
    // kept: "metadata.a..b" gives ["a", "", "b"] and "metadata." alone gives [""].
    node.field = Node::FieldKind::PATH;
    std::string_view rest = std::string_view(key).substr(METADATA_PREFIX.size());
    std::size_t start = 0;
    // Trace for rest "a.b": the dot at 1 gives segment "a" and start 2; the next find gives npos,
    // so segment "b" is taken and the loop stops.
    while (true) {
      const std::size_t dot = rest.find('.', start);
      node.segments.emplace_back(rest.substr(start, dot == std::string_view::npos ? std::string_view::npos
                                                                                   : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  } else {
    // Any other key names one top-level metadata key, dots and all.
    node.field = Node::FieldKind::KEY;
    node.segments.push_back(key);
  }
  switch (node.op) {
    case FilterOperator::IN:
    case FilterOperator::NIN:
    case FilterOperator::ANY:
      if (const json::array* list = node.value.if_array(); list && list->size() >= MEMBERSHIP_SET_THRESHOLD) {
        node.value_set = std::make_unique<ValueSet>(list->begin(), list->end());
      }
      break;
    case FilterOperator::FUZZY:
      if (const json::string* text = node.value.if_string()) {
        const std::string_view raw(text->data(), text->size());
        // The allowed edit distance is a quarter of the value's code points, at least 1: "apple"
        // (5) allows 1, "category" (8) allows 2, a text of 12 code points allows 3. The pattern is
        // lowercased with py_lower, as each text is in fuzzy_matches, so matching ignores case.
        node.fuzzy_max = std::max<std::size_t>(1, internal::code_point_count(raw) / 4);
        node.pattern = std::make_unique<utils::LevenshteinPattern>(internal::utf8_to_u32(internal::py_lower(raw)));
      }
      break;
    case FilterOperator::ARRAY_CONTAINS:
    case FilterOperator::TEXT_CONTAINS:
      // Only these operators mark a clause; trees inherit the mark from their children.
      node.may_raise = true;
      break;
    default:
      break;
  }
  return node;
}

// A tree that holds no clause at any depth: it constrains nothing.
bool is_empty_tree(const QueryFilter& filter) {
  // True for a tree with no members; false as soon as a clause appears at any depth.
  for (const FilterInput& member : filter.filters()) {
    const auto* tree = std::get_if<QueryFilter>(&member);
    if (tree == nullptr || !is_empty_tree(*tree)) return false;
  }
  return true;
}

Node compile_tree(const QueryFilter& filter) {
  Node node;
  node.is_tree = true;
  node.condition = filter.condition();
  const auto& members = filter.filters();
  // Examples: members [empty tree, clause] negate the clause (negated 1); [empty tree, empty tree]
  // count no operand and negate member 0; two clauses raise DatastoreValueError.
  if (node.condition == FilterCondition::NOT) {
    // A negation has one operand. Members that constrain nothing (empty nested trees)
    // do not count, as in the other back ends' filter translation; the negation
    // applies to the one member that does. A NOT over empty trees alone negates the
    // first of them.
    std::size_t operands = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      const auto* tree = std::get_if<QueryFilter>(&members[i]);
      if (tree != nullptr && is_empty_tree(*tree)) continue;
      // operands++ == 0 records only the first member that counts.
      if (operands++ == 0) node.negated = i;
    }
    if (operands > 1) {
      throw DatastoreValueError("NOT condition must have exactly one filter, got " + std::to_string(operands) +
                                ". Correct the value and retry.");
    }
  }
  // Every member is compiled, empty trees included; only the NOT case above skips them when
  // counting.
  node.children.reserve(members.size());
  for (const FilterInput& member : members) {
    if (const auto* clause = std::get_if<FilterClause>(&member)) {
      node.children.push_back(compile_clause(*clause));
    } else {
      node.children.push_back(compile_tree(std::get<QueryFilter>(member)));
    }
    // A tree may raise when any of its children may.
    node.may_raise = node.may_raise || node.children.back().may_raise;
  }
  return node;
}

}  // namespace

const json::value* Node::resolve(const Chunk& chunk, json::value& scratch) const {
  switch (field) {
    case FieldKind::ID:
      scratch = json::string(chunk.id);
      return &scratch;
    case FieldKind::CONTENT:
      scratch = json::string(chunk.content);
      return &scratch;
    case FieldKind::SCORE:
      // An absent score gives null, which evaluate_clause treats as none.
      if (!chunk.score) return nullptr;
      scratch = *chunk.score;
      return &scratch;
    // Example: metadata {"a": {"b": 1}} with segments ["a", "b"] gives 1; ["a", "b", "c"] gives
    // null, because 1 is not a map and current becomes null before the third step.
    case FieldKind::PATH: {
      const json::object* current = &chunk.metadata;
      const json::value* v = nullptr;
      for (const std::string& segment : segments) {
        if (current == nullptr) return nullptr;
        v = current->if_contains(segment);
        if (v == nullptr) return nullptr;
        current = v->if_object();
      }
      return v;
    }
    case FieldKind::KEY:
      // segments holds exactly one key for KEY.
      return chunk.metadata.if_contains(segments.front());
  }
  return nullptr;
}

bool Node::member_of_filter(const json::value& item) const {
  // The set only ever holds a list's elements; map values go through is_member and match by key.
  if (value_set) return value_set->contains(item);
  return is_member(item, value);
}

bool Node::text_contains(std::string_view text) const {
  const json::string* needle = value.if_string();
  // The filter value must be a text. The search is a case-sensitive byte search, so an empty
  // needle matches every text.
  if (needle == nullptr) {
    throw DatastoreTypeError(
        "TEXT_CONTAINS operator requires a string filter value. Provide the missing value and retry.");
  }
  return text.find(std::string_view(*needle)) != std::string_view::npos;
}

bool Node::fuzzy_matches(std::string_view text) const {
  // Both the text and the pattern are lowercased before the distance test.
  if (!pattern) return false;
  const std::u32string lowered = internal::utf8_to_u32(internal::py_lower(text));
  return pattern->distance_within(lowered, fuzzy_max).has_value();
}

// The id and the content are texts, never none: the operators that need only the
// text answer here without copying it into a value; nullopt for the others.
std::optional<bool> Node::evaluate_text_field(std::string_view text) const {
  // The id and the content always exist, so EXISTS is true and a none value satisfies only NE.
  if (op == FilterOperator::EXISTS) return true;
  if (value.is_null()) return op == FilterOperator::NE;
  switch (op) {
    case FilterOperator::EQ:
    case FilterOperator::NE: {
      const json::string* other = value.if_string();
      // Only a text value can equal the field: 5 never equals "5".
      const bool equal = other != nullptr && std::string_view(*other) == text;
      return op == FilterOperator::EQ ? equal : !equal;
    }
    case FilterOperator::IN:
    case FilterOperator::NIN: {
      // A hashed set answers through the generic path, which builds a value from the text.
      if (value_set) return std::nullopt;  // the hashed lookup takes a value
      bool member = false;
      if (const json::array* list = value.if_array()) {
        member = std::any_of(list->begin(), list->end(), [text](const json::value& element) {
          const json::string* s = element.if_string();
          return s != nullptr && std::string_view(*s) == text;
        });
      } else if (const json::object* map = value.if_object()) {
        member = map->contains(text);
      }
      // A value that is neither list nor map makes membership false, so IN is false and NIN true.
      return op == FilterOperator::IN ? member : !member;
    }
    case FilterOperator::TEXT_CONTAINS: return text_contains(text);
    case FilterOperator::FUZZY: return fuzzy_matches(text);
    // Comparisons and the collection operators fall back to the generic path.
    default: return std::nullopt;
  }
}

bool Node::evaluate_clause(const Chunk& chunk) const {
  if (field == FieldKind::ID || field == FieldKind::CONTENT) {
    // nullopt from the text shortcut falls through to the generic path below.
    if (std::optional<bool> result = evaluate_text_field(field == FieldKind::ID ? chunk.id : chunk.content)) {
      return *result;
    }
  }
  json::value scratch;
  const json::value* field_value = resolve(chunk, scratch);
  // An absent field and a null field both count as none.
  const bool field_none = field_value == nullptr || field_value->is_null();
  if (op == FilterOperator::EXISTS) return !field_none;
  const bool value_none = value.is_null();
  // With both sides none only EQ holds, with one side none only NE: every other operator, NIN
  // included, is false. Example: field absent, NIN [1, 2] gives false.
  if (field_none && value_none) return op == FilterOperator::EQ;
  if (field_none || value_none) return op == FilterOperator::NE;
  const json::value& fv = *field_value;

  switch (op) {
    case FilterOperator::EQ: return internal::py_equal(fv, value);
    case FilterOperator::NE: return !internal::py_equal(fv, value);
    case FilterOperator::GT:
    case FilterOperator::LT:
    case FilterOperator::GTE:
    case FilterOperator::LTE: {
      const std::optional<std::partial_ordering> order = internal::py_compare(fv, value);
      // Values that py_compare cannot order make every comparison false here, where sorting raises
      // instead.
      if (!order) return false;
      switch (op) {
        case FilterOperator::GT: return *order == std::partial_ordering::greater;
        case FilterOperator::LT: return *order == std::partial_ordering::less;
        case FilterOperator::GTE:
          return *order == std::partial_ordering::greater || *order == std::partial_ordering::equivalent;
        default: return *order == std::partial_ordering::less || *order == std::partial_ordering::equivalent;
      }
    }
    // A filter value that is not a list or map makes IN false and NIN true for every present
    // field.
    case FilterOperator::IN: return is_multi_valued(value) && member_of_filter(fv);
    case FilterOperator::NIN: return !(is_multi_valued(value) && member_of_filter(fv));
    case FilterOperator::ANY:
      // True when any element or key of the field is a member of the filter value; both sides must
      // be collections.
      return is_multi_valued(fv) && is_multi_valued(value) &&
             any_element(fv, [this](const json::value& e) { return member_of_filter(e); });
    case FilterOperator::ALL:
      // True when every element or key of the filter value is a member of the field, so an empty
      // filter list matches any collection field.
      return is_multi_valued(fv) && is_multi_valued(value) &&
             !any_element(value, [&fv](const json::value& e) { return !is_member(e, fv); });
    case FilterOperator::ARRAY_CONTAINS:
      // A text field raises here; a list field matches by equality with an element, a map field by
      // its keys.
      if (!is_multi_valued(fv)) {
        throw DatastoreTypeError(
            "ARRAY_CONTAINS operator requires an array field value. Use TEXT_CONTAINS for string fields.");
      }
      return is_member(value, fv);
    case FilterOperator::TEXT_CONTAINS: {
      const json::string* text = fv.if_string();
      if (text == nullptr) {
        throw DatastoreTypeError(
            "TEXT_CONTAINS operator requires a string field value. Use ARRAY_CONTAINS for array fields.");
      }
      return text_contains(std::string_view(*text));
    }
    case FilterOperator::FUZZY: {
      const json::string* text = fv.if_string();
      // FUZZY never raises: a field that is not a text just fails.
      return text != nullptr && fuzzy_matches(std::string_view(*text));
    }
    // EXISTS returned earlier; this case is not reached.
    case FilterOperator::EXISTS: break;
  }
  return false;
}

bool Node::evaluate(const Chunk& chunk) const {
  if (!is_tree) return evaluate_clause(chunk);
  // A tree with no members matches every chunk, a NOT without members included.
  if (children.empty()) return true;
  switch (condition) {
    case FilterCondition::AND: {
      bool result = true;
      for (const Node& child : children) {
        // Once decided, only members that can fail still need to run.
        if (!result && !child.may_raise) continue;
        // The child is evaluated before result is read, so a member that may raise always runs and
        // can throw even after the result is already false.
        result = child.evaluate(chunk) && result;
      }
      return result;
    }
    case FilterCondition::OR: {
      bool result = false;
      for (const Node& child : children) {
        // OR skips in the same way once a member is true.
        if (result && !child.may_raise) continue;
        result = child.evaluate(chunk) || result;
      }
      return result;
    }
    // Only the negated member runs; the empty trees beside it are never evaluated.
    case FilterCondition::NOT: return !children[negated].evaluate(chunk);
  }
  return false;
}

// Compiling raises DatastoreValueError for a NOT with more than one counting member, before any
// chunk is read.
CompiledFilter::CompiledFilter(const QueryFilter& filter) : root_(std::make_unique<Node>(compile_tree(filter))) {}
CompiledFilter::~CompiledFilter() = default;
CompiledFilter::CompiledFilter(CompiledFilter&&) noexcept = default;
CompiledFilter& CompiledFilter::operator=(CompiledFilter&&) noexcept = default;

bool CompiledFilter::matches(const Chunk& chunk) const { return root_->evaluate(chunk); }

bool evaluate_filter(const Chunk& chunk, const QueryFilter& filters) {
  // Compiles the filter anew on every call; select_slots and apply_filters compile once and reuse
  // it for every chunk.
  return CompiledFilter(filters).matches(chunk);
}

// ---- candidate selection ----------------------------------------------------------------

namespace {

// Only EQ clauses directly in the top tree are taken: all of them under AND, and under OR only a
// lone member. An OR of several members gives none, because a chunk can match it without meeting
// every clause, and intersecting their answers would drop it. Nested trees are never looked into.
std::vector<const FilterClause*> collect_eq_clauses(const QueryFilter& filters) {
  std::vector<const FilterClause*> out;
  const auto& members = filters.filters();
  if (filters.condition() == FilterCondition::AND) {
    for (const FilterInput& member : members) {
      const auto* clause = std::get_if<FilterClause>(&member);
      if (clause != nullptr && clause->op() == FilterOperator::EQ) out.push_back(clause);
    }
  } else if (filters.condition() == FilterCondition::OR && members.size() == 1) {
    const auto* clause = std::get_if<FilterClause>(&members.front());
    if (clause != nullptr && clause->op() == FilterOperator::EQ) out.push_back(clause);
  }
  return out;
}

// The candidate slots in store order when the index can narrow the tree, else
// nullopt.
std::optional<std::vector<std::size_t>> indexed_slots(const ChunkMap& store, const InMemoryIndex& index,
                                                      const QueryFilter& filters) {
  // Clauses the index cannot answer give null and are left out; the evaluator still checks them
  // later.
  const std::vector<const FilterClause*> clauses = collect_eq_clauses(filters);
  std::vector<const IdSet*> answers;
  for (const FilterClause* clause : clauses) {
    // Every clause is asked, even once an answer is empty.
    if (const IdSet* ids = index.get_candidate_ids_for_eq(clause->key(), clause->value())) answers.push_back(ids);
  }
  // With no answer at all, the caller scans the whole map.
  if (answers.empty()) return std::nullopt;
  // Walk the smallest answer and keep the ids every other answer holds.
  std::sort(answers.begin(), answers.end(), [](const IdSet* a, const IdSet* b) { return a->size() < b->size(); });
  std::vector<std::size_t> slots;
  slots.reserve(answers.front()->size());
  for (const std::string& id : *answers.front()) {
    bool everywhere = true;
    for (std::size_t i = 1; i < answers.size() && everywhere; ++i) everywhere = answers[i]->contains(id);
    if (!everywhere) continue;
    // An id the map no longer holds is dropped.
    if (std::optional<std::size_t> slot = store.slot_of(id)) slots.push_back(*slot);
  }
  // Sorting the slots puts the candidates back into store order, whatever the hash order of the
  // sets.
  std::sort(slots.begin(), slots.end());
  return slots;
}

}  // namespace

std::vector<std::size_t> select_slots(const ChunkMap& store, const std::optional<QueryFilter>& filters,
                                      const InMemoryIndex* index) {
  std::optional<CompiledFilter> compiled;
  if (filters) compiled.emplace(*filters);
  // Without filters every slot of the map is kept, in for_each order; with filters, a given index
  // may narrow the scan first.
  std::optional<std::vector<std::size_t>> narrowed;
  if (index != nullptr && filters) narrowed = indexed_slots(store, *index, *filters);
  std::vector<std::size_t> slots;
  if (narrowed) {
    slots = std::move(*narrowed);
  } else {
    slots.reserve(store.size());
    store.for_each([&slots](std::size_t slot, const Chunk&) { slots.push_back(slot); });
  }
  // The index only narrows: the evaluator decides every candidate, also those the
  // index chose (an index left behind by direct changes to the map proposes chunks
  // that no longer match).
  if (compiled) {
    std::erase_if(slots, [&](std::size_t slot) { return !compiled->matches(*store.at_slot(slot)); });
  }
  return slots;
}

std::vector<ChunkPtr> get_chunks_from_store(const ChunkMap& store, const std::optional<QueryFilter>& filters,
                                            const std::optional<QueryOptions>& options, const InMemoryIndex* index) {
  // Options are applied after filtering, so offset and limit count only matching chunks.
  std::vector<std::size_t> slots = select_slots(store, filters, index);
  std::vector<ChunkPtr> chunks;
  chunks.reserve(slots.size());
  for (std::size_t slot : slots) chunks.push_back(store.at_slot(slot));
  if (options) return apply_query_options(std::move(chunks), *options);
  return chunks;
}

std::vector<ChunkPtr> apply_filters(std::vector<ChunkPtr> chunks, const QueryFilter& filters) {
  const CompiledFilter compiled(filters);
  std::vector<ChunkPtr> out;
  for (ChunkPtr& chunk : chunks) {
    // Pointers of chunks that do not match are left behind; the order of the rest is kept.
    if (compiled.matches(*chunk)) out.push_back(std::move(chunk));
  }
  return out;
}

std::vector<ChunkPtr> apply_filters_and_options(std::vector<ChunkPtr> chunks, const std::optional<QueryFilter>& filters,
                                                const std::optional<QueryOptions>& options) {
  // Filters run first, so the window is taken over the matches only.
  if (filters) chunks = apply_filters(std::move(chunks), *filters);
  if (options) chunks = apply_query_options(std::move(chunks), *options);
  return chunks;
}

// ---- ordering ---------------------------------------------------------------------------

json::value get_sort_value(const Chunk& chunk, const std::string& order_by) {
  if (order_by == CHUNK_KEYS::ID) return json::string(chunk.id);
  if (order_by == CHUNK_KEYS::CONTENT) return json::string(chunk.content);
  if (order_by == CHUNK_KEYS::SCORE) {
    // A missing or zero score, negative zero included, gives the integer 0, so they sort as
    // equals.
    if (!chunk.score || *chunk.score == 0.0) return json::value(0);
    return json::value(*chunk.score);
  }
  if (order_by.starts_with(METADATA_PREFIX) && order_by.size() > METADATA_PREFIX.size()) {
    // Empty metadata, or a path that ends nowhere or at null, gives the empty text; "metadata."
    // alone and every other field fall through to null.
    if (chunk.metadata.empty()) return json::string();
    const json::value* v = find_nested_value(chunk.metadata, std::string_view(order_by).substr(METADATA_PREFIX.size()));
    if (v == nullptr || v->is_null()) return json::string();
    return *v;
  }
  return nullptr;
}

namespace {

// a < b as a sort compares keys; keys without an order between them raise TypeError.
bool sort_less(const json::value& a, const json::value& b) {
  // Only a strict less is true; keys py_compare cannot order raise a TypeError worded as Python's.
  const std::optional<std::partial_ordering> order = internal::py_compare(a, b);
  if (!order) {
    throw tavlo_core::TypeError("'<' not supported between instances of '" + type_name(a) + "' and '" +
                                type_name(b) + "'");
  }
  return *order == std::partial_ordering::less;
}

// Stable bottom-up merge sort of indices by keys. Written out (rather than
// std::stable_sort) so that keys that order inconsistently, such as NaN, can never
// make it read outside the range.
void stable_sort_indices(std::vector<std::size_t>& order, const std::vector<json::value>& keys, bool descending) {
  // Passes of doubling width merge neighbouring runs into buffer, taking from the right run only
  // when strictly before, so equal keys keep their input order; every buffer entry is written
  // before each swap.
  const std::size_t n = order.size();
  std::vector<std::size_t> buffer(n);
  auto before = [&](std::size_t right, std::size_t left) {
    // True when `right` must come before `left` (strictly).
    return descending ? sort_less(keys[left], keys[right]) : sort_less(keys[right], keys[left]);
  };
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) {
        if (before(order[j], order[i])) {
          buffer[k++] = order[j++];
        } else {
          buffer[k++] = order[i++];
        }
      }
      while (i < mid) buffer[k++] = order[i++];
      while (j < hi) buffer[k++] = order[j++];
    }
    order.swap(buffer);
  }
}

}  // namespace

std::vector<ChunkPtr> apply_query_options(std::vector<ChunkPtr> chunks, const QueryOptions& options) {
  const auto& order = options.order();
  // Stable passes from the last field to the first make the first field decide, with later fields
  // breaking its ties.
  if (order && !order->empty() && chunks.size() > 1) {
    std::vector<std::size_t> positions(chunks.size());
    for (std::size_t i = 0; i < positions.size(); ++i) positions[i] = i;
    std::vector<json::value> keys(chunks.size());
    for (auto spec = order->rbegin(); spec != order->rend(); ++spec) {
      for (std::size_t i = 0; i < chunks.size(); ++i) keys[i] = get_sort_value(*chunks[i], spec->field());
      stable_sort_indices(positions, keys, spec->direction() == "desc");
    }
    std::vector<ChunkPtr> sorted;
    sorted.reserve(chunks.size());
    // The list is rebuilt by moving each pointer in sorted position order.
    for (std::size_t p : positions) sorted.push_back(std::move(chunks[p]));
    chunks = std::move(sorted);
  }
  // The offset counts only with a limit, and both are clamped to the size: 4 chunks, offset 3,
  // limit 5 give the last chunk alone.
  if (options.limit()) {
    const auto size = static_cast<std::int64_t>(chunks.size());
    const std::int64_t start = std::min(options.offset().value_or(0), size);
    const std::int64_t end = start + std::min(*options.limit(), size - start);
    return std::vector<ChunkPtr>(std::make_move_iterator(chunks.begin() + start),
                                 std::make_move_iterator(chunks.begin() + end));
  }
  return chunks;
}

// ---- deletion ---------------------------------------------------------------------------

namespace {

QueryFilter as_tree(const FilterInput& filters) {
  // A lone clause is wrapped into a tree so both deletion paths work on a QueryFilter.
  if (const auto* clause = std::get_if<FilterClause>(&filters)) return clause->to_query_filter();
  return std::get<QueryFilter>(filters);
}

}  // namespace

std::size_t delete_chunks_by_filters(ChunkMap& store, const std::optional<FilterInput>& filters,
                                     InMemoryIndex* index) {
  // Without filters nothing is deleted.
  if (!filters) return 0;
  const QueryFilter tree = as_tree(*filters);
  // The matches are gathered in full before the first erase changes the map.
  std::vector<ChunkPtr> matches = get_chunks_from_store(store, tree, std::nullopt, index);
  std::size_t deleted = 0;
  for (const ChunkPtr& chunk : matches) {
    if (store.erase(chunk->id)) {
      // Any index given is told of each removal the map reports.
      if (index != nullptr) index->remove_chunk(chunk->id);
      ++deleted;
    }
  }
  return deleted;
}

std::vector<std::string> find_matching_chunk_ids(const ChunkMap& store, const FilterInput& filters) {
  // Scans every chunk of the map; no index is used.
  const CompiledFilter compiled(as_tree(filters));
  std::vector<std::string> ids;
  store.for_each([&](std::size_t, const Chunk& chunk) {
    if (compiled.matches(chunk)) ids.push_back(chunk.id);
  });
  return ids;
}

// ---- similarity search ---------------------------------------------------------------------

namespace {

// One scored candidate: its similarity and its position among the scored candidates.
struct Scored {
  double similarity;
  // position is the index in the candidate list, so ties keep the candidates' order; slot is where
  // the chunk is read back from.
  std::size_t position;
  std::size_t slot;
};

// The ranking: larger similarity first, then the earlier position. A similarity that
// is not a number ranks after every number.
bool ranks_before(const Scored& a, const Scored& b) {
  const bool a_nan = std::isnan(a.similarity);
  const bool b_nan = std::isnan(b.similarity);
  // With exactly one NaN, the number ranks first. Examples: (0.9, position 2) before (0.8,
  // position 0); (0.5, position 1) before (0.5, position 3); two NaN rank by position.
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.similarity != b.similarity) return a.similarity > b.similarity;
  return a.position < b.position;
}

// The exact cosine of a DENSE row: identical to tavlo_core::cosine, which sums the
// products in element order and divides by the product of the two norms.
double exact_similarity(const double* query, double qnorm, const ChunkMap& store, std::size_t slot) {
  const double* row = store.row(slot);
  double dot = 0.0;
  for (std::size_t i = 0, n = store.dimension(); i < n; ++i) dot += query[i] * row[i];
  const double denom = qnorm * store.norm(slot);
  // A zero norm on either side gives similarity 0 instead of a division by zero.
  return denom == 0.0 ? 0.0 : dot / denom;
}

// Exact similarities of many rows, four at a time: four independent sums, each still
// in element order.
void exact_similarities(const std::vector<double>& query, double qnorm, const ChunkMap& store,
                        const std::vector<std::size_t>& slots, std::vector<double>& out) {
  const std::size_t n = store.dimension();
  const double* q = query.data();
  std::size_t j = 0;
  // Four rows share each pass over the query, but each dot product still adds its terms in element
  // order, so the results equal exact_similarity's; leftover rows go through exact_similarity. out
  // must already hold one entry per slot.
  for (; j + 4 <= slots.size(); j += 4) {
    const double* r0 = store.row(slots[j]);
    const double* r1 = store.row(slots[j + 1]);
    const double* r2 = store.row(slots[j + 2]);
    const double* r3 = store.row(slots[j + 3]);
    double d0 = 0.0, d1 = 0.0, d2 = 0.0, d3 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      d0 += q[i] * r0[i];
      d1 += q[i] * r1[i];
      d2 += q[i] * r2[i];
      d3 += q[i] * r3[i];
    }
    const double dots[4] = {d0, d1, d2, d3};
    for (std::size_t l = 0; l < 4; ++l) {
      const double denom = qnorm * store.norm(slots[j + l]);
      out[j + l] = denom == 0.0 ? 0.0 : dots[l] / denom;
    }
  }
  for (; j < slots.size(); ++j) out[j] = exact_similarity(q, qnorm, store, slots[j]);
}

// Dot product of two float rows in eight independent partial sums.
float unit_dot(const float* a, const float* b, std::size_t n) {
  float acc[8] = {};
  std::size_t i = 0;
  // Eight lanes, with the tail added into lane 0, then summed; this order differs from the exact
  // sum, so the result serves only for screening.
  for (; i + 8 <= n; i += 8) {
    for (std::size_t l = 0; l < 8; ++l) acc[l] += a[i + l] * b[i + l];
  }
  for (; i < n; ++i) acc[0] += a[i] * b[i];
  float sum = 0.0f;
  for (float x : acc) sum += x;
  return sum;
}

// The k best (similarity, then earlier position) of the candidates, best first,
// with exact similarities.
//
// A first pass scores every screenable row in float from the normalised copies; its
// error against the exact (double) cosine is below `bound` (the rounding of the
// inputs and of at most n float additions, about (n/8 + 10) units of 2^-24, taken
// with a wide margin, plus the far smaller error of the double computation). If T is
// the k-th best float score, every row of the exact top k has a float score of at
// least T - 2 * bound; those rows, and every row that is not screenable, are then
// scored exactly and ranked. The result is that of scoring every row exactly.
std::vector<Scored> screened_top_k(const std::vector<double>& query, double qnorm, const ChunkMap& store,
                                   const std::vector<std::size_t>& slots, std::size_t k) {
  const std::size_t n = store.dimension();
  std::vector<float> unit_query(n);
  // The query is normalised in double and then rounded to float, to be dotted with the stored
  // float unit rows.
  for (std::size_t i = 0; i < n; ++i) unit_query[i] = static_cast<float>(query[i] / qnorm);
  // Example: n = 1024 gives bound = 1040 × 2^-24 + 1e-9, about 6.2e-5, so only rows whose float
  // score is more than about 1.24e-4 below the k-th float score are left unscored.
  const double bound = static_cast<double>(n + 16) * std::ldexp(1.0, -24) + 1e-9;

  std::vector<float> approx(slots.size());
  std::vector<float> screened;
  screened.reserve(slots.size());
  for (std::size_t p = 0; p < slots.size(); ++p) {
    if (store.screenable(slots[p])) {
      approx[p] = unit_dot(unit_query.data(), store.unit_row(slots[p]), n);
      screened.push_back(approx[p]);
    } else {
      approx[p] = std::numeric_limits<float>::infinity();  // always scored exactly
    }
  }
  double threshold = -std::numeric_limits<double>::infinity();
  // With k or fewer screenable rows the threshold stays at minus infinity and every row is scored
  // exactly.
  if (screened.size() > k) {
    // nth_element with greater puts the k-th largest float score at index k - 1; k is at least 1
    // here, since the caller handles k = 0 before screening.
    std::nth_element(screened.begin(), screened.begin() + static_cast<std::ptrdiff_t>(k - 1), screened.end(),
                     std::greater<>());
    threshold = static_cast<double>(screened[k - 1]) - 2 * bound;
  }

  std::vector<Scored> kept;
  for (std::size_t p = 0; p < slots.size(); ++p) {
    if (static_cast<double>(approx[p]) >= threshold) {
      kept.push_back({exact_similarity(query.data(), qnorm, store, slots[p]), p, slots[p]});
    }
  }
  const std::size_t take = std::min(k, kept.size());
  // Only the best take entries are fully ordered by ranks_before; the rest are discarded.
  std::partial_sort(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(take), kept.end(), ranks_before);
  kept.resize(take);
  return kept;
}

// Converts a list to doubles in the manner of Python's float: integers convert, bools give 1.0 and
// 0.0, and any other item raises TypeError naming it. The value must be a list.
std::vector<double> vector_of(const json::value& value) {
  std::vector<double> out;
  for (const json::value& item : value.get_array()) {
    switch (item.kind()) {
      case json::kind::int64: out.push_back(static_cast<double>(item.get_int64())); break;
      case json::kind::uint64: out.push_back(static_cast<double>(item.get_uint64())); break;
      case json::kind::double_: out.push_back(item.get_double()); break;
      case json::kind::bool_: out.push_back(item.get_bool() ? 1.0 : 0.0); break;
      default:
        throw tavlo_core::TypeError("could not convert " + type_name(item) + " to float: " + internal::py_repr(item));
    }
  }
  return out;
}

}  // namespace

std::vector<Chunk> similarity_search(const std::vector<double>& query_vector, const ChunkMap& store,
                                     const std::optional<QueryFilter>& filters,
                                     const std::optional<QueryOptions>& options, const InMemoryIndex* index) {
  // Filters and the index select first; chunks without a vector are then dropped.
  std::vector<std::size_t> slots = select_slots(store, filters, index);
  std::erase_if(slots, [&store](std::size_t s) { return store.vector_state(s) == ChunkMap::VectorState::NONE; });
  if (slots.empty()) return {};

  // The dense path needs the query length to equal the store's dimension and every candidate to
  // hold a DENSE row; otherwise every candidate's metadata "vector" is converted and handed to
  // tavlo_core::cosine.
  const bool dense = query_vector.size() == store.dimension() &&
                     std::all_of(slots.begin(), slots.end(), [&store](std::size_t s) {
                       return store.vector_state(s) == ChunkMap::VectorState::DENSE;
                     });
  std::vector<double> similarities;
  double qnorm = 0.0;
  if (dense) {
    double qq = 0.0;
    for (double x : query_vector) qq += x * x;
    qnorm = std::sqrt(qq);
  } else {
    // Vectors of other lengths or kinds: the core cosine decides (and raises).
    std::vector<std::vector<double>> vectors;
    vectors.reserve(slots.size());
    for (std::size_t s : slots) {
      vectors.push_back(vector_of(*store.at_slot(s)->metadata.if_contains(CHUNK_KEYS::VECTOR)));
    }
    similarities = tavlo_core::cosine(query_vector, vectors);
    // A result of another length raises ValueError in Python's zip wording.
    if (similarities.size() != slots.size()) {
      throw tavlo_core::ValueError("zip() argument 2 is shorter than argument 1");
    }
  }

  // The order check comes after the similarities of the non-dense path, so errors from converting
  // or comparing vectors are raised first.
  if (options && options->order() && !options->order()->empty()) {
    throw DatastoreValueError(
        "order is not supported for vector similarity retrieval. Use a datastore or option that supports it.");
  }
  const std::optional<std::int64_t> limit = options ? options->limit() : std::nullopt;
  const std::size_t offset = options ? static_cast<std::size_t>(options->offset().value_or(0)) : 0;
  // k is how many ranked rows the window needs. Example: offset 2, limit 3 give k = 5; the top 5
  // are ranked and the first 2 dropped, leaving ranks 3 to 5. Without a limit, k covers every
  // candidate and only the offset applies.
  const std::size_t k = limit ? offset + static_cast<std::size_t>(*limit) : slots.size();

  std::vector<Scored> ranked;
  // Screening needs a dense query with every value finite and a norm between 1e-100 and 1e100, and
  // it is used only when k leaves some candidates out.
  const bool query_screenable = dense && std::isfinite(qnorm) && qnorm >= 1e-100 && qnorm <= 1e100 &&
                                std::all_of(query_vector.begin(), query_vector.end(),
                                            [](double x) { return std::isfinite(x); });
  // k is 0 when offset plus limit is 0, for example limit 0 with no offset.
  if (k == 0) {
    // Nothing to return.
  } else if (query_screenable && k < slots.size()) {
    ranked = screened_top_k(query_vector, qnorm, store, slots, k);
  } else {
    if (dense) {
      // The dense path has no similarities yet; they are computed here for every candidate.
      similarities.resize(slots.size());
      exact_similarities(query_vector, qnorm, store, slots, similarities);
    }
    ranked.reserve(slots.size());
    for (std::size_t p = 0; p < slots.size(); ++p) ranked.push_back({similarities[p], p, slots[p]});
    const std::size_t take = std::min(k, ranked.size());
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(take), ranked.end(),
                      ranks_before);
    ranked.resize(take);
  }
  // An offset at or past the ranked rows leaves nothing.
  if (offset >= ranked.size()) {
    ranked.clear();
  } else {
    ranked.erase(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(offset));
  }

  std::vector<Chunk> out;
  out.reserve(ranked.size());
  for (const Scored& s : ranked) {
    // Each result is a copy of the stored chunk with its score set to the similarity.
    Chunk copy = *store.at_slot(s.slot);
    copy.score = s.similarity;
    out.push_back(std::move(copy));
  }
  return out;
}

}  // namespace tavlo_datastore::data_store::in_memory
