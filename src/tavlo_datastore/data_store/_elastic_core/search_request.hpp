#pragma once
// One search request of the engines of the Elasticsearch family, built step by step
// and rendered as the JSON body both engines read. Nothing is sent here; the core
// runs a request through its client (ElasticLikeCore::safe_execute).
//
//   SearchRequest search("articles");
//   search.query(translated_filter).slice(20, 30).sort({...});
//   boost::json::object body = search.to_body();
//
// Rules that the callers rely on:
// - query(q) on a request that has a query joins both with logical AND: a "bool" query
//   gains q in its "must" list (unless it holds "should" without "minimum_should_match",
//   whose meaning a "must" would change: then both are wrapped), any other query
//   becomes {"bool": {"must": [old, q]}};
// - filter(f) adds a non-scoring clause: a "bool" query gains f in its "filter" list,
//   any other query q becomes {"bool": {"must": [q], "filter": [f]}}, and a request
//   without a query gets {"bool": {"filter": [f]}};
// - slice(start, stop) sets "from" and "size"; a later slice keeps "from" and takes
//   the smaller size.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>


namespace tavlo_datastore::net {
class ElasticClient;
// Request parameters (the query string), in order (also declared by the client).
using ElasticParams = std::vector<std::pair<std::string, std::string>>;
}  // namespace tavlo_datastore::net

namespace tavlo_datastore::data_store::elastic_core {

class SearchRequest {
 public:
  SearchRequest() = default;
  explicit SearchRequest(std::string index) : index_(std::move(index)) {}

  const std::string& index() const noexcept { return index_; }

  SearchRequest& query(boost::json::object query);
  SearchRequest& filter(boost::json::object filter);
  SearchRequest& slice(std::int64_t start, std::int64_t stop);
  SearchRequest& size(std::int64_t size);
  SearchRequest& source_includes(std::vector<std::string> fields);
  SearchRequest& source_excludes(std::vector<std::string> fields);
  SearchRequest& sort(std::vector<boost::json::object> entries);
  // A top-level body key (extras, "knn", ...), replacing one set before.
  SearchRequest& extra(std::string_view key, boost::json::value value);
  SearchRequest& params(net::ElasticParams params);
  // A named completion suggestion: {"<name>": {<text_key>: <text>, "completion": <completion>}}
  // (Elasticsearch completes a "prefix", OpenSearch a "text").
  SearchRequest& suggest(std::string name, std::string text, boost::json::object completion,
                         std::string_view text_key = "prefix");
  // A named terms aggregation on `field`.
  SearchRequest& terms_aggregation(std::string name, std::string field, std::int64_t size);
  // Highlighting of one field with the given tags.
  SearchRequest& highlight(std::string field, std::vector<std::string> pre_tags, std::vector<std::string> post_tags);

  bool has_query() const noexcept { return query_.has_value(); }
  const std::optional<boost::json::object>& current_query() const noexcept { return query_; }
  const net::ElasticParams& request_params() const noexcept { return params_; }

  // The body: "query", then the other keys in the order they were first set.
  boost::json::object to_body() const;

 private:
  std::string index_;
  std::optional<boost::json::object> query_;
  boost::json::object rest_;  // every other top-level key
  net::ElasticParams params_;
};

}  // namespace tavlo_datastore::data_store::elastic_core
