/*
 * Translates a filter tree into Chroma's three selection parts: an ids list, a where map over
 * metadata and a where_document map over content. It walks the tree with
 * core::filters::walk_filters and the Walk visitor. Each leaf becomes a Part holding one kind of
 * condition, or a constant ALL/NONE scope when the clause alone decides the outcome. combine folds
 * the children bottom-up: constants absorb or drop out, AND intersects ids and joins conditions,
 * and OR requires every child to share one kind. NOT is pushed onto a single clause through the
 * operator inverses, because a where map has no NOT. finish maps the root Part to a FilterWalk
 * that means everything, nothing, or the translated components.
 */
#include "tavlo_datastore/data_store/chroma/translator.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/enum.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::chroma {

namespace {

namespace json = boost::json;
using core::filters::FilterClause;
using core::filters::FilterCondition;
using core::filters::FilterInput;
using core::filters::FilterOperator;
using core::filters::FilterWalk;
using core::filters::QueryFilter;

// Appended to the refusals that point the caller to another store or option.
constexpr std::string_view SUPPORT_HINT = " Use a datastore or option that supports it.";

// "<FilterOperator.NE: '!='>"
template <class E>
std::string enum_repr(E member) {
  return "<" + std::string(internal::EnumTraits<E>::name) + "." + std::string(internal::enum_member_name(member)) +
         ": '" + std::string(internal::enum_to_string(member)) + "'>";
}

std::string op_text(FilterOperator op) { return std::string(to_string(op)); }

// ---- values ----

bool is_integer(const json::value& v) { return v.is_int64() || v.is_uint64() || v.is_bool(); }

// str() of an identifier value: texts as they are, integers in decimal, booleans as
// Python spells them.
std::string id_text(const json::value& v) {
  if (v.is_string()) return std::string(v.get_string());
  // Non-text values go through py_str, so an identifier 7 becomes "7".
  return internal::py_str(v);
}

// The where field of a metadata key: without one leading "metadata.". Keys Chroma
// reads as operators ("$and") or reserved fields ("#document") cannot name stored
// metadata (Chroma refuses them in metadata), and inside a where map they would
// change what the map means: they are refused.
std::string metadata_field(const std::string& key) {
  std::string_view field = key;
  // Only one leading prefix is removed: "metadata.metadata.x" becomes the field "metadata.x".
  if (field.starts_with(ChromaCollectionKeys::METADATA_PREFIX)) field.remove_prefix(ChromaCollectionKeys::METADATA_PREFIX.size());
  // An empty field passes through; only a leading '$' or '#' is refused.
  if (!field.empty() && (field.front() == '$' || field.front() == '#')) {
    throw DatastoreValueError("Metadata key " + internal::py_repr(field) +
                              " cannot be used in a ChromaDB filter: keys starting with '$' or '#' are reserved by "
                              "ChromaDB and never name stored metadata. Correct the value and retry.");
  }
  return std::string(field);
}

json::object field_condition(const std::string& field, json::value condition) {
  json::object out;
  out.emplace(field, std::move(condition));
  return out;
}

// For example operator_condition("year", "$gt", 2020) gives {"year": {"$gt": 2020}}.
json::object operator_condition(const std::string& field, std::string_view op, json::value value) {
  json::object inner;
  inner.emplace(op, std::move(value));
  return field_condition(field, std::move(inner));
}

// EQ has no operator name and falls to the empty default; metadata_part writes EQ as the short
// form and calls this only for the other comparisons and IN/NIN.
std::string_view chroma_operator(FilterOperator op) {
  switch (op) {
    case FilterOperator::NE: return ChromaOperators::NE;
    case FilterOperator::GT: return ChromaOperators::GT;
    case FilterOperator::LT: return ChromaOperators::LT;
    case FilterOperator::GTE: return ChromaOperators::GTE;
    case FilterOperator::LTE: return ChromaOperators::LTE;
    case FilterOperator::IN: return ChromaOperators::IN;
    case FilterOperator::NIN: return ChromaOperators::NIN;
    default: return {};
  }
}

bool is_comparison(FilterOperator op) { return core::filters::COMPARISON_FILTER_OPERATORS.contains(op); }
// The operators whose values are checked as scalars and whose date-time texts are converted to
// epoch seconds.
bool is_ordering(FilterOperator op) {
  return op == FilterOperator::GT || op == FilterOperator::LT || op == FilterOperator::GTE || op == FilterOperator::LTE;
}

// ---- the walk's translation of one subtree ----

struct Part {
  // ALL: the subtree matches every record; NONE: it matches no record; SOME: the optional members
  // hold the conditions.
  enum class Scope { ALL, NONE, SOME };
  Scope scope = Scope::SOME;
  // Set parts; ids never empty.
  std::optional<std::vector<std::string>> ids{};
  // Always JSON objects (field_condition, operator_condition, the content conditions or joined),
  // which lets finish call as_object.
  std::optional<json::value> where{};
  std::optional<json::value> where_document{};
  // The one clause this part translates (a lone clause, possibly inside one-member
  // groups), which a NOT above it may negate.
  const FilterClause* clause = nullptr;
  // Content clauses below, and whether this part is a negated content clause.
  std::size_t content_clauses = 0;
  // Set only when negate turns a content clause into $not_contains, so a second NOT over it gets
  // its own message.
  bool negated_content = false;

  // A constant carries no conditions and no clause, so a NOT above it simply flips the scope.
  static Part constant(bool value) { return Part{.scope = value ? Scope::ALL : Scope::NONE}; }
  // Counts the set parts; any_of and negate accept a combined part only when this is 1.
  std::size_t kinds() const {
    return static_cast<std::size_t>(ids.has_value()) + where.has_value() + where_document.has_value();
  }
};

// The where condition of a metadata clause under `op` (the clause's own operator, or
// its inverse under a NOT). IN over an empty list admits nothing and NIN over one
// everything: Chroma refuses both lists.
Part metadata_part(const FilterClause& clause, FilterOperator op) {
  const json::value& value = clause.value();
  Part part{.clause = &clause};
  if (is_comparison(op)) {
    // Ordering needs a scalar; lists and maps are refused, while booleans and texts pass.
    if (is_ordering(op) && !(value.is_number() || value.is_bool() || value.is_string())) {
      throw DatastoreTypeError("Operator " + op_text(op) + " requires numeric or string value. Provide the missing "
                               "value and retry.");
    }
    const std::string field = metadata_field(clause.key());
    if (op == FilterOperator::EQ) {
      part.where = field_condition(field, value);
    } else {
      // Only ordering operators convert date-time texts, so "2025-11-18T12:23:58" under GT becomes
      // epoch seconds, while EQ and NE compare the text as given.
      part.where = operator_condition(field, chroma_operator(op), is_ordering(op) ? convert_datetime_value_for_chromadb(value) : value);
    }
    return part;
  }
  if (op == FilterOperator::IN || op == FilterOperator::NIN) {
    if (!value.is_array()) {
      throw DatastoreTypeError(std::string("Operator ") + (op == FilterOperator::IN ? "IN" : "NIN") +
                               " requires list value. Provide the missing value and retry.");
    }
    // The field is checked before the empty-list case, so a reserved key is refused even with an
    // empty list.
    const std::string field = metadata_field(clause.key());
    // An empty list decides the clause alone: IN [] becomes NONE and NIN [] becomes ALL, and
    // nothing is sent to Chroma.
    if (value.get_array().empty()) return Part::constant(op == FilterOperator::NIN);
    part.where = operator_condition(field, chroma_operator(op), value);
    return part;
  }
  if (op == FilterOperator::ARRAY_CONTAINS) {
    throw DatastoreNotImplementedError(enum_repr(op) +
                                       " (array membership) is not supported by ChromaDB. ChromaDB does not support "
                                       "array metadata fields." + std::string(SUPPORT_HINT));
  }
  throw DatastoreValueError("Unexpected operator in comparison: " + op_text(op) + ". Correct the value and retry.");
}

Part metadata_leaf(const FilterClause& clause) {
  const FilterOperator op = clause.op();
  // Checked before the null test, so EXISTS with a null value still gets the exists message.
  if (op == FilterOperator::EXISTS) {
    throw DatastoreNotImplementedError(
        "Operator 'exists' is not supported by this ChromaDB version. The installed ChromaDB client rejects "
        "'$exists' in where filters." + std::string(SUPPORT_HINT));
  }
  // A null value is refused for every other operator, before the operator is dispatched.
  if (clause.value().is_null()) {
    throw DatastoreValueError("Filter value cannot be None for operator " + op_text(op) +
                              ". Correct the value and retry.");
  }
  if (is_comparison(op) || op == FilterOperator::IN || op == FilterOperator::NIN || op == FilterOperator::ARRAY_CONTAINS) {
    return metadata_part(clause, op);
  }
  if (op == FilterOperator::ANY || op == FilterOperator::ALL) {
    throw DatastoreNotImplementedError("Operator " + enum_repr(op) +
                                       " is not directly supported by ChromaDB. Consider using alternative filter "
                                       "combinations." + std::string(SUPPORT_HINT));
  }
  if (op == FilterOperator::FUZZY) {
    throw DatastoreNotImplementedError(
        "Operator 'fuzzy' is not supported by ChromaDB. Consider using TEXT_CONTAINS for substring matching or "
        "implement fuzzy logic at the application layer." + std::string(SUPPORT_HINT));
  }
  throw DatastoreNotImplementedError("Operator " + enum_repr(op) + " not implemented." + std::string(SUPPORT_HINT));
}

// [[noreturn]], so callers can end a branch with it.
[[noreturn]] void refuse_id_operator(FilterOperator op) {
  throw DatastoreNotImplementedError("ChromaDB does not support id operator " + enum_repr(op) +
                                     "; only EQ and IN are allowed." + std::string(SUPPORT_HINT));
}

Part id_leaf(const FilterClause& clause) {
  const json::value& value = clause.value();
  std::vector<std::string> ids;
  // EQ takes one text or integer; booleans pass the integer test.
  if (clause.op() == FilterOperator::EQ) {
    if (!value.is_string() && !is_integer(value)) {
      throw DatastoreValueError("ID value must be str or int. ChromaDB requires string IDs. Provide the missing value "
                                "and retry.");
    }
    ids.push_back(id_text(value));
  } else if (clause.op() == FilterOperator::IN) {
    if (!value.is_array()) {
      throw DatastoreTypeError("Operator IN requires list value. Provide the missing value and retry.");
    }
    // Every item is checked before any is converted, so one bad item refuses the whole clause.
    for (const json::value& item : value.get_array()) {
      if (!item.is_string() && !is_integer(item)) {
        throw DatastoreValueError("All ID values must be str or int. ChromaDB requires string IDs. Provide the missing "
                                  "value and retry.");
      }
    }
    for (const json::value& item : value.get_array()) ids.push_back(id_text(item));
  } else {
    refuse_id_operator(clause.op());
  }
  // Chroma refuses an empty id, so none is stored: it selects nothing.
  std::erase(ids, std::string());
  // For example id IN ["", ""] leaves no identifiers and becomes the constant NONE.
  if (ids.empty()) return Part::constant(false);
  // Duplicates stay here; unique removes them only when an AND or OR merges id parts.
  return Part{.ids = std::move(ids), .clause = &clause};
}

std::string content_text(const FilterClause& clause) {
  // A list is refused and null is refused; other values become text through id_text, so 42
  // searches for "42".
  if (clause.value().is_array()) {
    throw DatastoreTypeError("Content filter operator " + enum_repr(clause.op()) +
                             " requires a single string value, not a list. For content substring matching, use "
                             "TEXT_CONTAINS with a single string.");
  }
  if (clause.value().is_null()) {
    throw DatastoreValueError("Filter value cannot be None for operator " + op_text(clause.op()) +
                              ". Correct the value and retry.");
  }
  return id_text(clause.value());
}

Part content_leaf(const FilterClause& clause) {
  if (!ChromaOperatorMapper::to_chroma(clause.op())) {
    throw DatastoreNotImplementedError("Unsupported content filter operator: " + enum_repr(clause.op()) +
                                       ". Only TEXT_CONTAINS (substring match) is supported for content filters in "
                                       "ChromaDB. Use not_(text_contains()) for substring exclusion.");
  }
  json::object condition;
  condition.emplace(*ChromaOperatorMapper::to_chroma(clause.op()), content_text(clause));
  // content_clauses starts at 1 so a refused NOT over several content clauses can report how many
  // there were.
  return Part{.where_document = json::value(std::move(condition)), .clause = &clause, .content_clauses = 1};
}

// Identifiers once each, in the order first named.
std::vector<std::string> unique(std::vector<std::string> ids) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (std::string& id : ids) {
    // Keeps the first occurrence of each identifier: [b, a, b] becomes [b, a].
    if (seen.insert(id).second) out.push_back(std::move(id));
  }
  return out;
}

json::value joined(std::string_view op, std::vector<json::value> conditions) {
  // A single condition is returned bare: one {"a": 1} stays {"a": 1}, while two give {"$and":
  // [..., ...]} or the same under "$or".
  if (conditions.size() == 1) return std::move(conditions.front());
  json::array list;
  for (json::value& c : conditions) list.push_back(std::move(c));
  json::object out;
  out.emplace(op, std::move(list));
  return out;
}

// The visitor walk_filters calls: constant for decided subtrees, leaf for each clause, and combine
// for each group after its children.
struct Walk {
  Part constant(bool value) { return Part::constant(value); }

  Part leaf(const FilterClause& clause) {
    // Dispatch is on the key alone: the id key, the content key, and every other key as metadata.
    if (clause.key() == constants::CHUNK_KEYS::ID) return id_leaf(clause);
    if (clause.key() == constants::CHUNK_KEYS::CONTENT) return content_leaf(clause);
    return metadata_leaf(clause);
  }

  Part combine(FilterCondition condition, std::vector<Part> parts) {
    // NOT negates its first child only.
    if (condition == FilterCondition::NOT) return negate(std::move(parts.front()));
    const bool is_and = condition == FilterCondition::AND;
    // A NONE child decides an AND and an ALL child decides an OR. The other constant is neutral
    // and dropped, so AND(id IN [], x = 1) gives NONE and OR(x NIN [], y = 1) gives ALL.
    const Part::Scope absorbing = is_and ? Part::Scope::NONE : Part::Scope::ALL;
    std::vector<Part> kept;
    for (Part& part : parts) {
      if (part.scope == absorbing) return Part::constant(!is_and);
      if (part.scope == Part::Scope::SOME) kept.push_back(std::move(part));
    }
    // With every child neutral, AND gives ALL and OR gives NONE, as an empty conjunction or
    // disjunction would.
    if (kept.empty()) return Part::constant(is_and);
    // A lone survivor is returned as is, keeping its clause pointer, so a NOT above a one-member
    // group can still negate that clause.
    if (kept.size() == 1) return std::move(kept.front());
    return is_and ? all_of(std::move(kept)) : any_of(std::move(kept));
  }

  // The result's clause stays null, so a NOT over a real conjunction falls to negate's refusals.
  static Part all_of(std::vector<Part> parts) {
    Part out;
    std::vector<json::value> wheres, documents;
    for (Part& part : parts) {
      if (part.ids) {
        if (!out.ids) {
          out.ids = unique(std::move(*part.ids));
        } else {
          // Intersects with the previous ids in their order: [a, b, c] AND [c, a] gives [a, c].
          std::unordered_set<std::string> other(part.ids->begin(), part.ids->end());
          std::vector<std::string> both;
          for (std::string& id : *out.ids) {
            if (other.contains(id)) both.push_back(std::move(id));
          }
          out.ids = std::move(both);
        }
      }
      if (part.where) wheres.push_back(std::move(*part.where));
      if (part.where_document) documents.push_back(std::move(*part.where_document));
      out.content_clauses += part.content_clauses;
    }
    // Disjoint id sets select nothing, so the whole AND becomes NONE.
    if (out.ids && out.ids->empty()) return Part::constant(false);
    // Metadata and content conditions are joined under $and separately; ids, where and
    // where_document are passed to Chroma together, so the three kinds combine without further
    // operators.
    if (!wheres.empty()) out.where = joined(ChromaOperators::AND, std::move(wheres));
    if (!documents.empty()) out.where_document = joined(ChromaOperators::AND, std::move(documents));
    return out;
  }

  static Part any_of(std::vector<Part> parts) {
    const bool ids = parts.front().ids.has_value();
    const bool where = parts.front().where.has_value();
    for (const Part& part : parts) {
      // Every child must hold exactly one kind, the same for all. For example OR(id = a, x = 1) is
      // refused, since ids and where cannot be ORed.
      if (part.kinds() != 1 || part.ids.has_value() != ids || part.where.has_value() != where) {
        throw DatastoreNotImplementedError(
            "ChromaDB cannot express OR across id, content and metadata filters: its ids, where and where_document "
            "arguments always apply together." + std::string(SUPPORT_HINT));
      }
    }
    Part out;
    std::vector<json::value> conditions;
    for (Part& part : parts) {
      if (part.ids) {
        if (!out.ids) out.ids.emplace();
        out.ids->insert(out.ids->end(), part.ids->begin(), part.ids->end());
      } else if (part.where) {
        conditions.push_back(std::move(*part.where));
      } else {
        conditions.push_back(std::move(*part.where_document));
      }
      out.content_clauses += part.content_clauses;
    }
    if (out.ids) {
      // The ids are concatenated and then deduplicated: OR(id IN [a, b], id = b) gives [a, b].
      out.ids = unique(std::move(*out.ids));
    } else if (where) {
      out.where = joined(ChromaOperators::OR, std::move(conditions));
    } else {
      out.where_document = joined(ChromaOperators::OR, std::move(conditions));
    }
    return out;
  }

  static Part negate(Part part) {
    // Constants flip: NOT of ALL is NONE and NOT of NONE is ALL.
    if (part.scope != Part::Scope::SOME) return Part::constant(part.scope == Part::Scope::NONE);
    if (const FilterClause* clause = part.clause) {
      if (clause->key() == constants::CHUNK_KEYS::ID) {
        // Identifiers cannot be negated; the refusal names the operator the NOT would need (NE for
        // EQ, NIN for IN).
        refuse_id_operator(clause->op() == FilterOperator::EQ ? FilterOperator::NE : FilterOperator::NIN);
      }
      if (clause->key() == constants::CHUNK_KEYS::CONTENT) {
        json::object condition;
        condition.emplace(ChromaOperators::NOT_CONTAINS, content_text(*clause));
        // The content clause becomes $not_contains. The clause pointer is not kept, so
        // NOT(NOT(contains)) reaches the negated_content refusal.
        return Part{.where_document = json::value(std::move(condition)), .content_clauses = 1, .negated_content = true};
      }
      // Only operators with an inverse translate as a leaf.
      Part negated = metadata_part(*clause, *ChromaOperatorMapper::get_inverse_operator(clause->op()));
      // Clearing the clause means a second NOT over this part is not inverted again; NOT(NOT(x =
      // 1)) reaches the nested-filter refusal.
      negated.clause = nullptr;
      return negated;
    }
    // Reached only for parts built by all_of or any_of, which carry no clause; a content-only part
    // gets the message that counts its content clauses.
    if (part.kinds() == 1 && part.where_document) {
      if (part.negated_content) {
        throw DatastoreNotImplementedError(
            "ChromaDB's where_document only supports NOT with a single TEXT_CONTAINS FilterClause. Found QueryFilter "
            "in NOT condition." + std::string(SUPPORT_HINT));
      }
      throw DatastoreNotImplementedError("ChromaDB's where_document only supports NOT with a single TEXT_CONTAINS "
                                         "filter. Found " + std::to_string(part.content_clauses) +
                                         " content filters in NOT condition." + std::string(SUPPORT_HINT));
    }
    // An ids-only combination would need NIN over identifiers, which is refused.
    if (part.kinds() == 1 && part.ids) refuse_id_operator(FilterOperator::NIN);
    throw DatastoreNotImplementedError(
        "ChromaDB does not support NOT conditions with nested filters. Consider using alternative filter "
        "combinations." + std::string(SUPPORT_HINT));
  }
};

FilterWalk<ChromaQueryComponents> finish(FilterWalk<Part> walk) {
  // No constraint: the walk already decided nothing or everything, and that is passed on.
  if (!walk.constrains()) return walk.matches_nothing() ? FilterWalk<ChromaQueryComponents>::nothing()
                                                       : FilterWalk<ChromaQueryComponents>::everything();
  Part part = *std::move(walk).translation();
  // A root that folded to a constant maps to the matching walk result, so callers never see a SOME
  // with no parts.
  switch (part.scope) {
    case Part::Scope::ALL: return FilterWalk<ChromaQueryComponents>::everything();
    case Part::Scope::NONE: return FilterWalk<ChromaQueryComponents>::nothing();
    case Part::Scope::SOME: break;
  }
  ChromaQueryComponents components;
  if (part.where) components.where_condition = std::move(part.where->as_object());
  if (part.where_document) components.where_document = std::move(part.where_document->as_object());
  // Moved as is; a lone id leaf may still hold duplicates here.
  components.id_values = std::move(part.ids);
  return FilterWalk<ChromaQueryComponents>::translated(std::move(components));
}

}  // namespace

FilterWalk<ChromaQueryComponents> ChromaQueryTranslator::translate(const std::optional<QueryFilter>& filters) const {
  return finish(core::filters::walk_filters(filters, Walk{}));
}

// The same visitor as the optional overload, over the raw filter input.
FilterWalk<ChromaQueryComponents> ChromaQueryTranslator::translate(const FilterInput& filters) const {
  return finish(core::filters::walk_filters(filters, Walk{}));
}

// Uses a default-constructed translator.
FilterWalk<ChromaQueryComponents> extract_chroma_query_components(const std::optional<QueryFilter>& filters) {
  return ChromaQueryTranslator().translate(filters);
}

}  // namespace tavlo_datastore::data_store::chroma
