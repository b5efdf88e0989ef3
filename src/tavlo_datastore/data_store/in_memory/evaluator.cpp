/*
 * Compiles a query filter tree into a tree of Nodes once, then evaluates it against chunks.
 * compile_clause turns each clause into a leaf that knows which chunk field it reads, its split
 * metadata path and any hash set or fuzzy pattern prepared for its operator. Compiler is driven by
 * the filter walker: it combines leaves into AND, OR and NOT nodes and folds members whose truth
 * is known in advance. CompiledFilter keeps either the folded root or a flag for a constant
 * result. bind may then store per-map key numbers in the leaves, so first_entry skips text lookups
 * while that map's key epoch is unchanged.
 */
#include "tavlo_datastore/data_store/in_memory/evaluator.hpp"

#include <algorithm>
#include <compare>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/core/filters/walker.hpp"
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
// IN, NIN and ANY lists with at least this many elements are hashed into a ValueSet when compiled;
// shorter lists are scanned with py_equal on each evaluation.
constexpr std::size_t MEMBERSHIP_SET_THRESHOLD = 8;

using ValueSet = std::unordered_set<json::value, internal::PyHash, internal::PyEqual>;

// Arrays and objects are the collections for the membership operators; any other filter value,
// strings included, makes IN, ANY and ALL false.
bool is_multi_valued(const json::value& v) { return v.is_array() || v.is_object(); }

std::string type_name(const json::value& v) { return std::string(internal::py_type_name(v)); }

// `item in collection` for a list (equality with an element) or a map (a key).
bool is_member(const json::value& item, const json::value& collection) {
  if (const json::array* list = collection.if_array()) {
    for (const json::value& element : *list) {
      if (internal::py_equal(item, element)) return true;
    }
    return false;
  }
  // Anything that is not an array is read as an object here; every caller checks is_multi_valued
  // on the collection first.
  const json::object& map = collection.get_object();
  if (is_multi_valued(item)) {
    throw tavlo_core::TypeError("unhashable type: '" + type_name(item) + "'");
  }
  // Object keys are strings, so a number or boolean item is never a member of a map: 1 in {"1": x}
  // is false.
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
  // Map keys are wrapped as string values so f sees the same kind of argument as it does for list
  // elements.
  for (const auto& entry : collection.get_object()) {
    if (f(json::value(entry.key()))) return true;
  }
  return false;
}

}  // namespace

// ---- compiled filters ------------------------------------------------------------------

struct CompiledFilter::Node {
  enum class FieldKind { ID, CONTENT, SCORE, PATH, KEY };

  // True for AND, OR and NOT nodes and for folded constants; false for clause leaves.
  bool is_tree = false;
  // Set on ARRAY_CONTAINS and TEXT_CONTAINS leaves and raised on any tree that has such a child;
  // evaluate never skips a member with this flag.
  bool may_raise = false;
  // A tree decided without looking at the chunk (an empty tree is true).
  std::optional<bool> constant;

  // tree
  FilterCondition condition = FilterCondition::AND;
  std::vector<Node> children;  // at least one; exactly one under NOT

  // clause
  FieldKind field = FieldKind::KEY;
  std::vector<std::string> segments;  // PATH: the keys after "metadata."; KEY: the key
  // PATH and KEY: the number of the first segment in the map bound last (see bind).
  const ChunkMap* key_map = nullptr;
  // key_epoch and key_id are used only while key_map is the chunk's own map and that map's key
  // epoch still equals key_epoch.
  std::uint64_t key_epoch = 0;
  std::uint32_t key_id = ChunkMap::NO_KEY;
  FilterOperator op = FilterOperator::EQ;
  json::value value;
  std::unique_ptr<ValueSet> value_set;  // IN/NIN/ANY over a long list
  std::unique_ptr<utils::LevenshteinPattern> pattern;  // FUZZY
  // Largest edit distance that FUZZY accepts, derived from the length of the filter text.
  std::size_t fuzzy_max = 0;

  bool evaluate(ChunkRef chunk) const;
  bool evaluate_clause(ChunkRef chunk) const;
  std::optional<bool> evaluate_text_field(std::string_view text) const;
  bool text_contains(std::string_view text) const;
  bool fuzzy_matches(std::string_view text) const;
  const json::value* resolve(ChunkRef chunk, Scratch& scratch) const;
  const json::value* first_entry(ChunkRef chunk, Scratch& scratch) const;
  void bind(const ChunkMap& map);
  bool member_of_filter(const json::value& item) const;
};

namespace {

using Node = CompiledFilter::Node;

// Builds a leaf from one clause: picks the field kind from the key, splits metadata paths on dots,
// and prepares data for the operator.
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
    node.field = Node::FieldKind::PATH;
    std::string_view rest = std::string_view(key).substr(METADATA_PREFIX.size());
    std::size_t start = 0;
    // Splits on every dot and keeps empty pieces: "metadata.a.b" gives ["a", "b"] and
    // "metadata.a..b" gives ["a", "", "b"].
    while (true) {
      const std::size_t dot = rest.find('.', start);
      node.segments.emplace_back(rest.substr(start, dot == std::string_view::npos ? std::string_view::npos
                                                                                   : dot - start));
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
  } else {
    // Any other key is one top-level metadata key with its dots kept, so "a.b" reads the entry
    // named "a.b", not a nested path.
    node.field = Node::FieldKind::KEY;
    node.segments.push_back(key);
  }
  switch (node.op) {
    case FilterOperator::IN:
    case FilterOperator::NIN:
    case FilterOperator::ANY:
      // Only array values are hashed; an object filter value keeps the key lookup done in
      // is_member.
      if (const json::array* list = node.value.if_array(); list && list->size() >= MEMBERSHIP_SET_THRESHOLD) {
        node.value_set = std::make_unique<ValueSet>(list->begin(), list->end());
      }
      break;
    case FilterOperator::FUZZY:
      if (const json::string* text = node.value.if_string()) {
        const std::string_view raw(text->data(), text->size());
        // Allows one edit per four code points, with a minimum of one: "kitten" (6) gives 1 and a
        // 12-code-point text gives 3. The pattern is lowercased, and fuzzy_matches lowercases each
        // field text, so matching ignores case.
        node.fuzzy_max = std::max<std::size_t>(1, internal::code_point_count(raw) / 4);
        node.pattern = std::make_unique<utils::LevenshteinPattern>(internal::utf8_to_u32(internal::py_lower(raw)));
      }
      break;
    case FilterOperator::ARRAY_CONTAINS:
    case FilterOperator::TEXT_CONTAINS:
      // These operators throw on a wrong value type, so a tree must evaluate them even after its
      // result is decided.
      node.may_raise = true;
      break;
    default:
      break;
  }
  return node;
}

// Compiles clauses into nodes and trees into tree nodes; the walker applies the
// structural rules (empty members, NOT over one member).
// Keeps every member (a clause whose evaluation can fail must be evaluated whatever
// the others give) and folds the constants that need no evaluation.
struct Compiler {
  Node leaf(const FilterClause& clause) { return compile_clause(clause); }
  // A folded tree node whose result needs no chunk.
  Node constant(bool value) {
    Node node;
    node.is_tree = true;
    node.constant = value;
    return node;
  }
  // Folds the members of one tree node. Constant members are removed or decide the result, and
  // members that may raise are kept so that their errors still surface.
  Node combine(FilterCondition condition, std::vector<Node> parts) {
    if (condition == FilterCondition::NOT) {
      // NOT over a folded member folds as well; NOT over anything else keeps its single child.
      if (parts.front().constant) return constant(!*parts.front().constant);
    } else {
      // AND: true members change nothing and a false one decides; OR the reverse.
      const bool neutral = condition == FilterCondition::AND;
      bool decided = false;
      // Removes every constant member and notes whether one of them decides the result: a false
      // under AND, or a true under OR.
      std::erase_if(parts, [&](const Node& part) {
        if (!part.constant) return false;
        decided = decided || *part.constant != neutral;
        return true;
      });
      const bool raising = std::any_of(parts.begin(), parts.end(), [](const Node& p) { return p.may_raise; });
      // For example, AND(false, EQ clause) becomes the constant false.
      if (decided && !raising) return constant(!neutral);
      // Every member was a neutral constant: AND(true, true) folds to true, and an OR of only
      // false members folds to false.
      if (parts.empty()) return constant(neutral);
      // The deciding constant stays beside the raising members: AND(false, TEXT_CONTAINS clause)
      // still evaluates the clause, so its error can surface, and then yields false.
      if (decided) parts.push_back(constant(!neutral));
    }
    Node node;
    node.is_tree = true;
    node.condition = condition;
    node.children = std::move(parts);
    for (const Node& child : node.children) node.may_raise = node.may_raise || child.may_raise;
    return node;
  }
};

}  // namespace

// Returns the field's value for this chunk, or nullptr when it is absent. Values for id, content
// and score are built into scratch, so scratch must outlive the returned pointer.
const json::value* Node::resolve(ChunkRef chunk, Scratch& scratch) const {
  switch (field) {
    case FieldKind::ID:
      return &scratch.emplace(json::string(chunk.id()));
    case FieldKind::CONTENT:
      return &scratch.emplace(json::string(chunk.content()));
    case FieldKind::SCORE:
      // A chunk without a score reads as none.
      if (!chunk.score()) return nullptr;
      return &scratch.emplace(*chunk.score());
    case FieldKind::PATH: {
      const json::value* v = first_entry(chunk, scratch);
      // Follows the remaining segments through nested objects. A missing key or a non-object along
      // the way gives nullptr, as metadata.a.b does on {"a": 5}.
      for (std::size_t i = 1; i < segments.size() && v != nullptr; ++i) {
        const json::object* current = v->if_object();
        v = current == nullptr ? nullptr : current->if_contains(segments[i]);
      }
      return v;
    }
    case FieldKind::KEY:
      return first_entry(chunk, scratch);
  }
  return nullptr;
}

// The top-level entry the clause reads: by the key's number in a bound map (no text
// lookup per chunk), by the key otherwise.
const json::value* Node::first_entry(ChunkRef chunk, Scratch& scratch) const {
  const ChunkMap* map = chunk.map();
  // The cached key number is used only for the bound map at the epoch seen by bind; any other map,
  // or a change to the key set, falls back to a lookup by key text.
  if (map != nullptr && map == key_map && map->key_epoch() == key_epoch) {
    // NO_KEY means the bound map had no such key at that epoch, so the entry is absent without any
    // lookup.
    return key_id == ChunkMap::NO_KEY ? nullptr : chunk.metadata_entry(key_id, scratch);
  }
  return chunk.metadata_entry(segments.front(), scratch);
}

// Stores, in each PATH and KEY leaf, the number of its first segment in map and the map's current
// key epoch. Leaves for id, content and score need neither.
void Node::bind(const ChunkMap& map) {
  if (is_tree) {
    for (Node& child : children) child.bind(map);
  } else if (field == FieldKind::PATH || field == FieldKind::KEY) {
    key_map = &map;
    key_epoch = map.key_epoch();
    key_id = map.key_id(segments.front());
  }
}

bool Node::member_of_filter(const json::value& item) const {
  if (value_set) return value_set->contains(item);
  return is_member(item, value);
}

// Plain byte substring search with case kept; an empty needle matches every text. A non-string
// filter value throws DatastoreTypeError for each chunk that reaches this check.
bool Node::text_contains(std::string_view text) const {
  const json::string* needle = value.if_string();
  if (needle == nullptr) {
    throw DatastoreTypeError(
        "TEXT_CONTAINS operator requires a string filter value. Provide the missing value and retry.");
  }
  return text.find(std::string_view(*needle)) != std::string_view::npos;
}

bool Node::fuzzy_matches(std::string_view text) const {
  // No pattern means the filter value was not a string, so no text matches.
  if (!pattern) return false;
  const std::u32string lowered = internal::utf8_to_u32(internal::py_lower(text));
  return pattern->distance_within(lowered, fuzzy_max).has_value();
}

// The id and the content are texts, never none: the operators that need only the
// text answer here without copying it into a value; nullopt for the others.
std::optional<bool> Node::evaluate_text_field(std::string_view text) const {
  // Id and content are never none, so EXISTS holds.
  if (op == FilterOperator::EXISTS) return true;
  // A none filter value equals no text, so only NE holds, as in evaluate_clause.
  if (value.is_null()) return op == FilterOperator::NE;
  switch (op) {
    case FilterOperator::EQ:
    case FilterOperator::NE: {
      const json::string* other = value.if_string();
      // A non-string filter value never equals the text, which makes EQ false and NE true.
      const bool equal = other != nullptr && std::string_view(*other) == text;
      return op == FilterOperator::EQ ? equal : !equal;
    }
    case FilterOperator::IN:
    case FilterOperator::NIN: {
      if (value_set) return std::nullopt;  // the hashed lookup takes a value
      bool member = false;
      // Only string elements or object keys can equal the text. A filter value that is neither an
      // array nor an object makes IN false and NIN true, as in the general path.
      if (const json::array* list = value.if_array()) {
        member = std::any_of(list->begin(), list->end(), [text](const json::value& element) {
          const json::string* s = element.if_string();
          return s != nullptr && std::string_view(*s) == text;
        });
      } else if (const json::object* map = value.if_object()) {
        member = map->contains(text);
      }
      return op == FilterOperator::IN ? member : !member;
    }
    case FilterOperator::TEXT_CONTAINS: return text_contains(text);
    case FilterOperator::FUZZY: return fuzzy_matches(text);
    // Ordering, ANY, ALL and ARRAY_CONTAINS go through the general path, which copies the text
    // into a value.
    default: return std::nullopt;
  }
}

bool Node::evaluate_clause(ChunkRef chunk) const {
  if (field == FieldKind::ID || field == FieldKind::CONTENT) {
    // The text shortcut answers most operators on id and content; nullopt falls through to
    // resolve, which copies the field.
    if (std::optional<bool> result = evaluate_text_field(field == FieldKind::ID ? chunk.id() : chunk.content())) {
      return *result;
    }
  }
  Scratch scratch;
  const json::value* field_value = resolve(chunk, scratch);
  // A missing field and a null field are treated alike as none.
  const bool field_none = field_value == nullptr || field_value->is_null();
  if (op == FilterOperator::EXISTS) return !field_none;
  const bool value_none = value.is_null();
  // none against none: only EQ holds.
  if (field_none && value_none) return op == FilterOperator::EQ;
  // Exactly one side is none: only NE holds. Ordering, IN, NIN, ARRAY_CONTAINS and the others give
  // false and raise nothing.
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
      // Values that py_compare cannot order give false for all four operators, as does an
      // unordered result.
      if (!order) return false;
      switch (op) {
        case FilterOperator::GT: return *order == std::partial_ordering::greater;
        case FilterOperator::LT: return *order == std::partial_ordering::less;
        case FilterOperator::GTE:
          return *order == std::partial_ordering::greater || *order == std::partial_ordering::equivalent;
        default: return *order == std::partial_ordering::less || *order == std::partial_ordering::equivalent;
      }
    }
    case FilterOperator::IN: return is_multi_valued(value) && member_of_filter(fv);
    case FilterOperator::NIN: return !(is_multi_valued(value) && member_of_filter(fv));
    // ANY: some element or key of the field is a member of the filter value.
    case FilterOperator::ANY:
      return is_multi_valued(fv) && is_multi_valued(value) &&
             any_element(fv, [this](const json::value& e) { return member_of_filter(e); });
    // ALL: every element or key of the filter value is a member of the field, so an empty filter
    // list matches any list or map field.
    case FilterOperator::ALL:
      return is_multi_valued(fv) && is_multi_valued(value) &&
             !any_element(value, [&fv](const json::value& e) { return !is_member(e, fv); });
    case FilterOperator::ARRAY_CONTAINS:
      // Any field that is neither a list nor a map, such as a string, number or boolean, throws.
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
    // A field that is not a string does not match; nothing is thrown.
    case FilterOperator::FUZZY: {
      const json::string* text = fv.if_string();
      return text != nullptr && fuzzy_matches(std::string_view(*text));
    }
    case FilterOperator::EXISTS: break;
  }
  return false;
}

bool Node::evaluate(ChunkRef chunk) const {
  if (!is_tree) return evaluate_clause(chunk);
  if (constant) return *constant;
  switch (condition) {
    case FilterCondition::AND: {
      bool result = true;
      for (const Node& child : children) {
        // Once decided, only members that can fail still need to run.
        if (!result && !child.may_raise) continue;
        // The child runs before result is read, so a raising child is evaluated even when the
        // result is already false. OR below works the same way with true.
        result = child.evaluate(chunk) && result;
      }
      return result;
    }
    case FilterCondition::OR: {
      bool result = false;
      for (const Node& child : children) {
        if (result && !child.may_raise) continue;
        result = child.evaluate(chunk) || result;
      }
      return result;
    }
    case FilterCondition::NOT: return !children.front().evaluate(chunk);
  }
  return false;
}

// A constant root is not stored: false sets matches_nothing_, while true leaves root_ empty so
// that matches accepts every chunk.
CompiledFilter::CompiledFilter(const QueryFilter& filter) {
  Node root = std::move(*core::filters::walk_filters(filter, Compiler{}).translation());
  if (root.constant) {
    matches_nothing_ = !*root.constant;
  } else {
    root_ = std::make_unique<Node>(std::move(root));
  }
}
CompiledFilter::~CompiledFilter() = default;
CompiledFilter::CompiledFilter(CompiledFilter&&) noexcept = default;
CompiledFilter& CompiledFilter::operator=(CompiledFilter&&) noexcept = default;

bool CompiledFilter::matches(ChunkRef chunk) const {
  if (matches_nothing_) return false;
  return !root_ || root_->evaluate(chunk);
}

// Has no effect on a filter folded to a constant.
void CompiledFilter::bind(const ChunkMap& map) {
  if (root_) root_->bind(map);
}

// Compiles the filter on every call, so fuzzy patterns and hash sets are rebuilt for each chunk
// tested.
bool evaluate_filter(ChunkRef chunk, const QueryFilter& filters) {
  return CompiledFilter(filters).matches(chunk);
}
}  // namespace tavlo_datastore::data_store::in_memory
