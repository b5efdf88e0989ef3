/*
 * Builds the JSON body of a search step by step without sending it. The query is kept apart in
 * query_ so that query and filter can merge clauses under one "bool"; every other top-level key
 * collects in rest_, and params_ collects the query-string pairs. Each builder changes the request
 * and returns it, so calls chain. The order of query and filter calls decides the nesting: the
 * first call sets the query, and later calls wrap or extend it. to_body joins the parts only when
 * the body is rendered.
 */
#include "tavlo_datastore/data_store/_elastic_core/search_request.hpp"

#include "tavlo_datastore/net/elastic_client_internal.hpp"
#include <algorithm>

namespace tavlo_datastore::data_store::elastic_core {

namespace json = boost::json;

namespace {

// The array under `key`, made as an empty array when the key is absent or holds a non-array. It is
// returned by reference so that callers append in place.
json::array& list_in(json::object& o, std::string_view key) {
  json::value& v = o[key];
  if (!v.is_array()) v = json::array();
  return v.get_array();
}

json::array strings(std::vector<std::string> values) {
  json::array out;
  for (auto& v : values) out.emplace_back(std::move(v));
  return out;
}

}  // namespace

SearchRequest& SearchRequest::query(json::object q) {
  // The first query is stored as given, with no "bool" wrapper.
  if (!query_) {
    query_ = std::move(q);
    return *this;
  }
  json::object& current = *query_;
  // Only a lone "bool" key is extended in place. {"match": {...}}, or a "bool" with a sibling key,
  // goes to the wrapping below.
  if (json::value* b = current.if_contains("bool"); b && b->is_object() && current.size() == 1) {
    json::object& bq = b->get_object();
    // Example: {"bool": {"should": [a, b]}} needs one of a or b to match. With a "must" added, the
    // should clauses become optional, so this case falls through to {"bool": {"must": [{"bool":
    // {"should": [a, b]}}, q]}}.
    const bool loose_should = bq.contains("should") && !bq.contains("minimum_should_match");
    if (!loose_should) {
      list_in(bq, "must").emplace_back(std::move(q));
      return *this;
    }
  }
  // The old query is moved out before query_ is reassigned; `current` refers into query_.
  json::array must;
  must.emplace_back(std::move(current));
  must.emplace_back(std::move(q));
  query_ = json::object{{"bool", json::object{{"must", std::move(must)}}}};
  return *this;
}

SearchRequest& SearchRequest::filter(json::object f) {
  if (!query_) {
    json::array filters;
    filters.emplace_back(std::move(f));
    query_ = json::object{{"bool", json::object{{"filter", std::move(filters)}}}};
    return *this;
  }
  json::object& current = *query_;
  if (json::value* b = current.if_contains("bool"); b && b->is_object() && current.size() == 1) {
    // A "bool" query with siblings or a loose "should" is not treated specially here. The filter
    // joins its "filter" list directly.
    list_in(b->get_object(), "filter").emplace_back(std::move(f));
    return *this;
  }
  json::array must;
  must.emplace_back(std::move(current));
  json::array filters;
  filters.emplace_back(std::move(f));
  query_ = json::object{{"bool", json::object{{"must", std::move(must)}, {"filter", std::move(filters)}}}};
  return *this;
}

SearchRequest& SearchRequest::slice(std::int64_t start, std::int64_t stop) {
  // Example: slice(20, 30) gives from 20 and size 10; slice(5, 3) gives size 0 instead of a
  // negative size.
  const std::int64_t wanted = std::max<std::int64_t>(0, stop - start);
  // Both keys must be present. After size() alone, a slice writes a fresh "from" and "size".
  if (const json::value* from = rest_.if_contains("from"); from && rest_.contains("size")) {
    // A later cut keeps "from" and takes the smaller size.
    const std::int64_t current = rest_.at("size").to_number<std::int64_t>();
    (void)from;
    // Example: slice(20, 30) then slice(0, 5) keeps from 20 and sets size min(10, 5) = 5.
    rest_["size"] = std::min(current, wanted);
    return *this;
  }
  rest_["from"] = start;
  rest_["size"] = wanted;
  return *this;
}

SearchRequest& SearchRequest::size(std::int64_t size) {
  // Overwrites any size, including one set by slice, and leaves "from" untouched.
  rest_["size"] = size;
  return *this;
}

SearchRequest& SearchRequest::source_includes(std::vector<std::string> fields) {
  json::value& source = rest_["_source"];
  // A non-object "_source" (for example one set through extra) is replaced. Only the "includes"
  // key of an existing object changes, so excludes survive.
  if (!source.is_object()) source = json::object();
  source.get_object()["includes"] = strings(std::move(fields));
  return *this;
}

SearchRequest& SearchRequest::source_excludes(std::vector<std::string> fields) {
  json::value& source = rest_["_source"];
  if (!source.is_object()) source = json::object();
  source.get_object()["excludes"] = strings(std::move(fields));
  return *this;
}

SearchRequest& SearchRequest::sort(std::vector<json::object> entries) {
  // Entries append to any earlier sort list, so successive calls add tie-breakers in call order.
  json::array& list = list_in(rest_, "sort");
  for (auto& e : entries) list.emplace_back(std::move(e));
  return *this;
}

SearchRequest& SearchRequest::extra(std::string_view key, json::value value) {
  // "query" is routed to query_ so that to_body never emits it twice. A non-object value is
  // ignored, and the earlier query stays.
  if (key == "query") {
    if (value.is_object()) query_ = std::move(value.get_object());
    return *this;
  }
  rest_[key] = std::move(value);
  return *this;
}

SearchRequest& SearchRequest::params(net::ElasticParams params) {
  for (auto& p : params) {
    // A name already present keeps its position and takes the new value; a new name is appended. A
    // name repeated within `params` ends with its last value.
    auto it = std::find_if(params_.begin(), params_.end(), [&](const auto& q) { return q.first == p.first; });
    if (it != params_.end()) {
      it->second = std::move(p.second);
    } else {
      params_.push_back(std::move(p));
    }
  }
  return *this;
}

SearchRequest& SearchRequest::suggest(std::string name, std::string text, json::object completion,
                                      std::string_view text_key) {
  json::value& suggest = rest_["suggest"];
  if (!suggest.is_object()) suggest = json::object();
  // The same suggestion name replaces the earlier one; other suggestions stay.
  suggest.get_object()[name] = json::object{{text_key, std::move(text)}, {"completion", std::move(completion)}};
  return *this;
}

SearchRequest& SearchRequest::terms_aggregation(std::string name, std::string field, std::int64_t size) {
  json::value& aggs = rest_["aggs"];
  if (!aggs.is_object()) aggs = json::object();
  // The same aggregation name replaces the earlier one.
  aggs.get_object()[name] = json::object{{"terms", json::object{{"field", std::move(field)}, {"size", size}}}};
  return *this;
}

SearchRequest& SearchRequest::highlight(std::string field, std::vector<std::string> pre_tags,
                                        std::vector<std::string> post_tags) {
  json::value& highlight = rest_["highlight"];
  if (!highlight.is_object()) highlight = json::object();
  json::value& fields = highlight.get_object()["fields"];
  if (!fields.is_object()) fields = json::object();
  // Other highlighted fields stay; the same field gets the new tags.
  fields.get_object()[field] =
      json::object{{"pre_tags", strings(std::move(pre_tags))}, {"post_tags", strings(std::move(post_tags))}};
  return *this;
}

json::object SearchRequest::to_body() const {
  json::object body;
  // The body is a copy, so the request can be rendered again or extended afterwards.
  if (query_) body["query"] = *query_;
  for (const auto& [k, v] : rest_) body[k] = v;
  return body;
}

}  // namespace tavlo_datastore::data_store::elastic_core
