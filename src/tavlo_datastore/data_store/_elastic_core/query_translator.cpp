/*
 * Translates filter trees into the query DSL of the Elasticsearch family and applies query options
 * to a SearchRequest. The library's walker calls leaf for each clause and combine for each
 * condition node. leaf sends each clause by operator to comparison, array_query or id_query, and
 * these build their JSON through the virtual create_* builders, which DslQueryTranslator routes to
 * the dsl:: functions. walk catches any failure and turns it into one logged DatastoreValueError.
 * translate, apply_options and apply_filters_and_options build on walk for the stores' requests.
 */
#include "tavlo_datastore/data_store/_elastic_core/query_translator.hpp"

#include <exception>
#include <utility>

#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::data_store::elastic_core {

namespace json = boost::json;
using core::filters::FilterOperator;
using core::filters::to_string;

// match_none_query answers a filter that admits nothing and EQ on an empty id; match_all_query
// answers NE on an empty id.
json::object match_none_query() { return json::object{{"match_none", json::object()}}; }
json::object match_all_query() { return json::object{{"match_all", json::object()}}; }

namespace dsl {

json::object term(std::string_view field, const json::value& value) {
  return json::object{{"term", json::object{{field, value}}}};
}

json::object terms(std::string_view field, const json::value& values) {
  return json::object{{"terms", json::object{{field, values}}}};
}

// Only the bounds that are given are written; gt=5 alone on "price" gives
// {"range":{"price":{"gt":5}}}.
json::object range(std::string_view field, const std::optional<json::value>& gt, const std::optional<json::value>& gte,
                   const std::optional<json::value>& lt, const std::optional<json::value>& lte) {
  json::object bounds;
  if (gt) bounds["gt"] = *gt;
  if (gte) bounds["gte"] = *gte;
  if (lt) bounds["lt"] = *lt;
  if (lte) bounds["lte"] = *lte;
  return json::object{{"range", json::object{{field, std::move(bounds)}}}};
}

// With "operator":"and" the engine requires every analyzed term of the text to be present, not
// just one of them.
json::object match(std::string_view field, const json::value& value, std::string_view op) {
  return json::object{{"match", json::object{{field, json::object{{"query", value}, {"operator", op}}}}}};
}

// "AUTO" lets the engine pick the allowed edit distance from each term's length.
json::object fuzzy_match(std::string_view field, const json::value& value) {
  return json::object{{"match", json::object{{field, json::object{{"query", value}, {"fuzziness", "AUTO"}}}}}};
}

json::object exists(std::string_view field) { return json::object{{"exists", json::object{{"field", field}}}}; }

// Arrays that are empty are left out, so a call with nothing in it gives {"bool":{}}, which the
// engine treats as matching every document.
json::object bool_query(json::array must, json::array should, json::array must_not, json::array filter,
                        std::optional<std::int64_t> minimum_should_match) {
  json::object b;
  if (!must.empty()) b["must"] = std::move(must);
  if (!should.empty()) b["should"] = std::move(should);
  if (!must_not.empty()) b["must_not"] = std::move(must_not);
  if (!filter.empty()) b["filter"] = std::move(filter);
  if (minimum_should_match) b["minimum_should_match"] = *minimum_should_match;
  return json::object{{"bool", std::move(b)}};
}

}  // namespace dsl

namespace {

// Booleans count as numbers here, so a range operator with true passes the type check in
// comparison.
bool is_number(const json::value& v) { return v.is_int64() || v.is_uint64() || v.is_double() || v.is_bool(); }

// The operator names written in capitals by the list-operator messages.
std::string_view capital_name(FilterOperator op) {
  // Operators other than these four fall back to their to_string form.
  switch (op) {
    case FilterOperator::IN: return "IN";
    case FilterOperator::NIN: return "NIN";
    case FilterOperator::ANY: return "ANY";
    case FilterOperator::ALL: return "ALL";
    default: return to_string(op);
  }
}

// Wraps one query in a one-element array, the form that must and must_not take.
json::array one(json::object q) {
  json::array a;
  a.emplace_back(std::move(q));
  return a;
}

}  // namespace

ElasticLikeQueryTranslator::ElasticLikeQueryTranslator(std::string logger_name)
    : logger_(tavlo_core::LoggerManager().get_logger(logger_name)) {}

// "color" with "red" gives "color.keyword", and "color" with 3 stays "color". Only a string value
// adds the suffix, so callers pass one element for a list.
std::string ElasticLikeQueryTranslator::get_field_name(std::string_view key, const json::value& value) {
  std::string name(key);
  if (value.is_string()) name += ".keyword";
  return name;
}

// The order of the checks matters: "id" is tested first, so EXISTS on "id" falls through to a
// generic exists query on "_id".
json::object ElasticLikeQueryTranslator::leaf(const FilterClause& clause) const {
  const std::string& key = clause.key();
  const json::value& value = clause.value();
  const FilterOperator op = clause.op();
  if (key == "id" && op != FilterOperator::EXISTS) {
    if (value.is_null()) {
      throw DatastoreValueError("Filter value cannot be None for operator " + std::string(to_string(op)) +
                                ". Correct the value and retry.");
    }
    return id_query(value, op);
  }
  // EXISTS is decided before the null check, so its value is never looked at and may be null.
  if (op == FilterOperator::EXISTS) return create_exists_query(key == "id" ? "_id" : key);
  // Every operator except EXISTS refuses a null value.
  if (value.is_null()) {
    throw DatastoreValueError("Filter value cannot be None for operator " + std::string(to_string(op)) +
                              ". Correct the value and retry.");
  }
  switch (op) {
    case FilterOperator::EQ:
    case FilterOperator::NE:
    case FilterOperator::GT:
    case FilterOperator::LT:
    case FilterOperator::GTE:
    case FilterOperator::LTE: return comparison(key, value, op);
    case FilterOperator::IN:
    case FilterOperator::NIN:
    case FilterOperator::ARRAY_CONTAINS:
    case FilterOperator::ANY:
    case FilterOperator::ALL: return array_query(key, value, op);
    case FilterOperator::TEXT_CONTAINS:
      if (!value.is_string()) {
        throw DatastoreTypeError("TEXT_CONTAINS operator requires string value. Provide the missing value and retry.");
      }
      // TEXT_CONTAINS matches against the plain key, the analyzed field, not the .keyword
      // sub-field.
      return create_match_query(key, value, "and");
    case FilterOperator::FUZZY:
      if (!value.is_string()) {
        throw DatastoreTypeError("FUZZY operator requires string value. Provide the missing value and retry.");
      }
      return create_fuzzy_query(key, value);
    default: break;
  }
  // Any operator not handled by the switch ends here.
  throw DatastoreNotImplementedError("Operator " + std::string(to_string(op)) +
                                     " not implemented. Use a datastore or option that supports it.");
}

json::object ElasticLikeQueryTranslator::comparison(const std::string& key, const json::value& value,
                                                    FilterOperator op) const {
  // EQ and NE accept a value of any JSON kind; GT, LT, GTE and LTE need a number, a boolean or a
  // string.
  if (op != FilterOperator::EQ && op != FilterOperator::NE && !is_number(value) && !value.is_string()) {
    throw DatastoreTypeError("Operator " + std::string(to_string(op)) +
                             " requires numeric or string value. Provide the missing value and retry.");
  }
  const std::string field = get_field_name(key, value);
  RangeBounds bounds;
  switch (op) {
    case FilterOperator::EQ: return create_term_query(field, value);
    // The engine treats a must_not term as true for documents that lack the field, so NE also
    // matches those documents.
    case FilterOperator::NE: {
      BoolClauses clauses;
      clauses.must_not = one(create_term_query(field, value));
      return create_bool_query(std::move(clauses));
    }
    case FilterOperator::GT: bounds.gt = value; break;
    case FilterOperator::LT: bounds.lt = value; break;
    case FilterOperator::GTE: bounds.gte = value; break;
    case FilterOperator::LTE: bounds.lte = value; break;
    // leaf passes only the six comparison operators, so this branch is reached only by a direct
    // call with another operator.
    default:
      throw DatastoreValueError("Unexpected operator in comparison: " + std::string(to_string(op)) +
                                ". Correct the value and retry.");
  }
  // The range query names the plain key, not the field chosen above: GT "b" on "name" gives
  // {"range":{"name":{"gt":"b"}}}.
  return create_range_query(key, std::move(bounds));
}

json::object ElasticLikeQueryTranslator::array_query(const std::string& key, const json::value& value,
                                                     FilterOperator op) const {
  if (op == FilterOperator::IN || op == FilterOperator::NIN || op == FilterOperator::ANY) {
    if (!value.is_array()) {
      throw DatastoreTypeError("Operator " + std::string(capital_name(op)) +
                               " requires list value. Provide the missing value and retry.");
    }
    const json::array& list = value.get_array();
    // The first element decides the field for the whole list: ["a", 1] uses "tag.keyword" and [1,
    // "a"] uses "tag". An empty list is treated as text, so it still builds a terms query on the
    // .keyword field.
    const std::string field = get_field_name(key, list.empty() ? json::value("") : list.front());
    json::object terms = create_terms_query(field, value);
    if (op != FilterOperator::NIN) return terms;
    BoolClauses clauses;
    clauses.must_not = one(std::move(terms));
    return create_bool_query(std::move(clauses));
  }
  // One term query; the engine matches it against any element of an array field. The value's kind
  // is not checked.
  if (op == FilterOperator::ARRAY_CONTAINS) return create_term_query(get_field_name(key, value), value);
  // Each item gets its own term clause in must and its own field choice, so ["a", 1] gives terms
  // on "tag.keyword" and on "tag". An empty list gives {"bool":{}}.
  if (op == FilterOperator::ALL) {
    if (!value.is_array()) {
      throw DatastoreTypeError("Operator ALL requires list value. Provide the missing value and retry.");
    }
    BoolClauses clauses;
    for (const json::value& item : value.get_array()) {
      clauses.must.emplace_back(create_term_query(get_field_name(key, item), item));
    }
    return create_bool_query(std::move(clauses));
  }
  throw DatastoreValueError("Unexpected operator in array query: " + std::string(to_string(op)) +
                            ". Correct the value and retry.");
}

// The query uses "_id" itself, with no keyword suffix. Empty-string ids are removed from a list,
// so IN ["", "x"] becomes terms _id ["x"], and a list of only empty strings gives terms _id [].
json::object ElasticLikeQueryTranslator::id_query(const json::value& raw, FilterOperator op) const {
  // No document has an empty id, and the engines refuse one in a query.
  const auto empty_id = [](const json::value& v) { return v.is_string() && v.get_string().empty(); };
  json::value value = raw;
  if (value.is_array()) {
    json::array kept;
    for (const json::value& v : value.get_array()) {
      if (!empty_id(v)) kept.push_back(v);
    }
    value = std::move(kept);
  } else if (empty_id(value) && op == FilterOperator::EQ) {
    return match_none_query();
  } else if (empty_id(value) && op == FilterOperator::NE) {
    return match_all_query();
  }
  switch (op) {
    case FilterOperator::EQ: return create_term_query("_id", value);
    case FilterOperator::NE: {
      BoolClauses clauses;
      clauses.must_not = one(create_term_query("_id", value));
      return create_bool_query(std::move(clauses));
    }
    case FilterOperator::IN:
    case FilterOperator::ANY:
    case FilterOperator::NIN: {
      if (!value.is_array()) {
        throw DatastoreTypeError("Operator " + std::string(capital_name(op)) +
                                 " requires list value. Provide the missing value and retry.");
      }
      json::object terms = create_terms_query("_id", value);
      if (op != FilterOperator::NIN) return terms;
      BoolClauses clauses;
      clauses.must_not = one(std::move(terms));
      return create_bool_query(std::move(clauses));
    }
    default: break;
  }
  throw DatastoreValueError("Operator " + std::string(to_string(op)) +
                            " is not supported on the key 'id' (the document id); use ==, !=, in, nin or any. "
                            "Use a datastore or option that supports it.");
}

// NOT places only the first part under must_not. A single part is returned as it is, without a
// bool wrapper.
json::object ElasticLikeQueryTranslator::combine(FilterCondition condition, std::vector<json::object> parts) const {
  if (condition == FilterCondition::NOT) {
    BoolClauses clauses;
    clauses.must_not = one(std::move(parts.front()));
    return create_bool_query(std::move(clauses));
  }
  if (parts.size() == 1) return std::move(parts.front());
  BoolClauses clauses;
  json::array list;
  for (auto& p : parts) list.emplace_back(std::move(p));
  if (condition == FilterCondition::AND) {
    clauses.must = std::move(list);
  } else {
    clauses.should = std::move(list);
    // Setting minimum_should_match to 1 explicitly requires at least one branch to match, in
    // whatever context the bool is later placed.
    clauses.minimum_should_match = 1;
  }
  return create_bool_query(std::move(clauses));
}

// Cancellation is rethrown first, unchanged and not logged. An error that as_base_error recognizes
// keeps its message after the prefix; any other error gets the generic message. Both carry the
// original error as their cause.
void ElasticLikeQueryTranslator::rethrow_translation_error(std::exception_ptr error) const {
  tavlo_core::rethrow_if_cancelled(error);
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    logger_->error("Failed to translate filter: {}", e.what());
    if (tavlo_core::as_base_error(e) != nullptr) {
      throw DatastoreValueError(
          tavlo_core::ErrorInit{.message = "Invalid filter structure. " + std::string(e.what()), .cause = error});
    }
    throw DatastoreValueError(
        tavlo_core::ErrorInit{.message = "Invalid filter structure. Correct the value and retry.", .cause = error});
  }
}

// A null normalized filter gives everything() without walking. Otherwise walk_filters calls back
// into this object's leaf and combine.
FilterWalk<json::object> ElasticLikeQueryTranslator::walk(const NormalizedFilters& filters) const {
  if (!filters) return FilterWalk<json::object>::everything();
  try {
    return core::filters::walk_filters(*filters, *this);
  } catch (...) {
    rethrow_translation_error(std::current_exception());
  }
}

// Raw filters are normalized first, so both overloads walk the same form.
FilterWalk<json::object> ElasticLikeQueryTranslator::walk(const Filters& filters) const {
  return walk(core::capabilities::DataStoreCapability::normalize_filters(filters));
}

// There are three outcomes. An empty filter gives nullopt, so callers set no query; a filter that
// admits nothing gives match_none_query(); anything else gives the built query.
std::optional<json::object> ElasticLikeQueryTranslator::translate(const NormalizedFilters& filters) const {
  FilterWalk<json::object> w = walk(filters);
  if (w.constrains_nothing()) return std::nullopt;
  if (w.matches_nothing()) return match_none_query();
  return std::move(w).translation();
}

std::optional<json::object> ElasticLikeQueryTranslator::translate(const Filters& filters) const {
  return translate(core::capabilities::DataStoreCapability::normalize_filters(filters));
}

// A nulls value other than "first" or "last" leaves "missing" unset, so the engine's default
// applies. rfind('_', 0) tests for a leading underscore: "price" descending gives
// {"price":{"order":"desc","unmapped_type":"keyword"}}, while "_score" gets no unmapped_type.
std::vector<json::object> ElasticLikeQueryTranslator::sort_entries(const core::filters::QueryOptions& options) {
  std::vector<json::object> entries;
  if (!options.order()) return entries;
  for (const auto& spec : *options.order()) {
    json::object entry{{"order", spec.direction()}};
    if (spec.nulls() == "first") entry["missing"] = "_first";
    if (spec.nulls() == "last") entry["missing"] = "_last";
    // A field no document of the index has yet is not mapped; sorting on it would fail
    // the whole search (an empty answer, or a failed selection for a delete). With an
    // unmapped type every document just lacks the value. Mapped fields ignore it.
    if (spec.field().rfind('_', 0) != 0) entry["unmapped_type"] = "keyword";
    entries.push_back(json::object{{spec.field(), std::move(entry)}});
  }
  return entries;
}

// The window is set only when there is a limit: offset 20 with limit 10 gives slice(20, 30). An
// offset without a limit is ignored, and an empty include list leaves the source unfiltered.
SearchRequest& ElasticLikeQueryTranslator::apply_options(SearchRequest& search, const Options& options) const {
  if (!options) return search;
  if (options->limit()) {
    const std::int64_t start = options->offset().value_or(0);
    search.slice(start, start + *options->limit());
  }
  if (options->include_fields() && !options->include_fields()->empty()) {
    search.source_includes(*options->include_fields());
  }
  std::vector<json::object> sort = sort_entries(*options);
  if (!sort.empty()) search.sort(std::move(sort));
  return search;
}

SearchRequest& ElasticLikeQueryTranslator::apply_filters_and_options(SearchRequest& search,
                                                                     const NormalizedFilters& filters,
                                                                     const Options& options) const {
  if (filters) {
    // When the filter constrains nothing, translate gives nullopt, and search.query is not called.
    if (std::optional<json::object> query = translate(filters)) search.query(std::move(*query));
  }
  return apply_options(search, options);
}

// ---- the builders of both engines ---------------------------------------------------

json::object DslQueryTranslator::create_term_query(std::string_view field, const json::value& value) const {
  return dsl::term(field, value);
}

json::object DslQueryTranslator::create_terms_query(std::string_view field, const json::value& values) const {
  return dsl::terms(field, values);
}

json::object DslQueryTranslator::create_range_query(std::string_view field, RangeBounds bounds) const {
  return dsl::range(field, bounds.gt, bounds.gte, bounds.lt, bounds.lte);
}

json::object DslQueryTranslator::create_match_query(std::string_view field, const json::value& value,
                                                    std::string_view op) const {
  return dsl::match(field, value, op);
}

json::object DslQueryTranslator::create_fuzzy_query(std::string_view field, const json::value& value) const {
  return dsl::fuzzy_match(field, value);
}

json::object DslQueryTranslator::create_exists_query(std::string_view field) const { return dsl::exists(field); }

// The clause arrays are moved into the builder, so the BoolClauses passed in must not be reused
// afterwards.
json::object DslQueryTranslator::create_bool_query(BoolClauses clauses) const {
  return dsl::bool_query(std::move(clauses.must), std::move(clauses.should), std::move(clauses.must_not),
                         std::move(clauses.filter), clauses.minimum_should_match);
}

}  // namespace tavlo_datastore::data_store::elastic_core
