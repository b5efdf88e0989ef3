/*
 * Implements the vector capability's separate k-NN connection. make_client builds its own client
 * from the URL and settings. add_embeddings ensures the index exists and then writes all documents
 * in one bulk request. similarity_search_with_score_by_vector runs one knn query and maps its hits
 * to (document, score) pairs. index_known_ is the only state that changes: once the index is found
 * or created, later writes skip the existence check.
 */
#include "tavlo_datastore/data_store/opensearch/knn_store_internal.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <string_view>

#include "tavlo_datastore/data_store/_elastic_core/client_factory.hpp"
#include "tavlo_datastore/data_store/_elastic_core/elastic_like_core.hpp"
#include "tavlo_datastore/net/elastic_client_internal.hpp"

namespace tavlo_datastore::data_store::opensearch {

using elastic_core::member;
using elastic_core::vector_json;

namespace json = boost::json;
using tavlo_core::Task;

namespace {

// The k-NN search's own settings, which no connection setting may repeat.
constexpr std::array<std::string_view, 7> OWN_SETTINGS{"opensearch_url", "index_name", "embedding_function",
                                                       "vector_field",   "text_field", "space_type",
                                                       "engine"};

// Each setting name is compared exactly against OWN_SETTINGS, and values are ignored. A collision
// raises TypeError before any client is built. For example, a setting named "engine" is refused
// even though the engine field is a separate argument.
std::shared_ptr<net::ElasticClient> make_client(const KnnVectorStoreArgs& args) {
  for (const auto& [name, value] : args.connection_settings) {
    (void)value;
    if (std::find(OWN_SETTINGS.begin(), OWN_SETTINGS.end(), std::string_view(name)) != OWN_SETTINGS.end()) {
      throw tavlo_core::TypeError("KnnVectorStore.__init__() got multiple values for keyword argument '" +
                                  std::string(name) + "'");
    }
  }
  elastic_core::ClientArgs client_args;
  client_args.url = args.opensearch_url;
  // The timeout is converted from milliseconds to seconds as a double, so the default 60000 ms
  // becomes 60.0.
  client_args.request_timeout = std::chrono::duration<double>(args.request_timeout).count();
  // Empty settings leave connection_params unset rather than passing an empty object.
  if (!args.connection_settings.empty()) client_args.connection_params = args.connection_settings;
  return elastic_core::create_client(elastic_core::EngineType::OPENSEARCH, std::move(client_args));
}

}  // namespace

// space_type and engine go into the HNSW method exactly as given, with no check here. Metadata is
// an enabled object, so its subfields are indexed.
json::object default_knn_properties(const std::string& query_field, const std::string& vector_field,
                                    std::int64_t dimension, const std::string& space_type,
                                    const std::string& engine) {
  json::object properties;
  properties[query_field] = json::object{{"type", "text"}};
  properties[vector_field] = json::object{
      {"type", "knn_vector"},
      {"dimension", dimension},
      {"method", json::object{{"name", "hnsw"}, {"space_type", space_type}, {"engine", engine}}}};
  properties["metadata"] = json::object{{"type", "object"}, {"enabled", true}};
  return properties;
}

// client_ is built from args_, not args. args has already been moved into args_, and args_ is
// declared, and so initialised, before client_.
KnnVectorStore::KnnVectorStore(KnnVectorStoreArgs args) : args_(std::move(args)), client_(make_client(args_)) {}

KnnVectorStore::~KnnVectorStore() = default;

Task<void> KnnVectorStore::create_index_if_missing(std::int64_t dimension) {
  // Once index_known_ is set, no request is made, so an index deleted later is not created again.
  if (index_known_) co_return;
  const bool exists = co_await client_->index_exists(args_.index_name);
  if (!exists) {
    json::object body{
        {"settings", json::object{{"index", json::object{{"knn", true}}}}},
        {"mappings", json::object{{"properties", default_knn_properties(args_.text_field, args_.vector_field,
                                                                        dimension, args_.space_type, args_.engine)},
                                  {"dynamic_templates", elastic_core::metadata_dynamic_templates()}}}};
    // Losing a creation race counts as success: only an ElasticApiError recognised by
    // is_existing_index is ignored. Other API errors are kept and rethrown after the handler, and
    // errors of other types pass straight through.
    std::exception_ptr failure;
    try {
      co_await client_->create_index(args_.index_name, std::move(body));
    } catch (const net::ElasticApiError& e) {
      // Made meanwhile by another writer: fine.
      if (!elastic_core::is_existing_index(e)) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
  }
  // Reached only when the index existed, was just created, or was made by another writer. A thrown
  // error leaves the flag false, so the next write checks again.
  index_known_ = true;
}

Task<void> KnnVectorStore::add_embeddings(std::vector<std::pair<std::string, tavlo_inference::Vector>> text_embeddings,
                                          std::vector<json::object> metadatas, std::vector<std::string> ids,
                                          core::capabilities::Kwargs kwargs) {
  // "body" is refused because the bulk body is always built here from the embeddings.
  if (kwargs.contains("body")) throw tavlo_core::TypeError("bulk() got multiple values for keyword argument 'body'");
  // Empty input returns before any request, so it creates no index either.
  if (text_embeddings.empty()) co_return;
  // The first vector's length sets the mapping dimension; later vectors are not compared with it.
  co_await create_index_if_missing(static_cast<std::int64_t>(text_embeddings.front().second.size()));
  json::array entries;
  entries.reserve(text_embeddings.size() * 2);
  // Each item adds two bulk lines: the index action carrying its id, then the document. ids.at(i)
  // throws std::out_of_range when there are fewer ids than texts. Missing metadatas default to an
  // empty object, and surplus ids or metadatas are ignored.
  for (std::size_t i = 0; i < text_embeddings.size(); ++i) {
    entries.emplace_back(json::object{{"index", json::object{{"_index", args_.index_name}, {"_id", ids.at(i)}}}});
    json::object document;
    document[args_.text_field] = std::move(text_embeddings[i].first);
    document[args_.vector_field] = vector_json(text_embeddings[i].second);
    document["metadata"] = i < metadatas.size() ? std::move(metadatas[i]) : json::object();
    entries.emplace_back(std::move(document));
  }
  // Refreshed unless the caller says otherwise, so that a search right after the
  // write sees it.
  net::ElasticParams params;
  // The default refresh is added only when kwargs lack "refresh". For example, a caller's refresh
  // "false" is the only refresh sent, and the remaining kwargs follow as parameters.
  if (!kwargs.contains("refresh")) params.emplace_back("refresh", "true");
  for (auto& p : elastic_core::to_params(kwargs)) params.push_back(std::move(p));
  std::exception_ptr failure;
  try {
    co_await client_->bulk(std::move(entries), std::move(params));
  } catch (const net::ElasticBulkIndexError&) {
    failure = std::current_exception();
  }
  if (failure) elastic_core::raise_bulk_failure(failure);
}

json::object KnnVectorStore::search_body(const tavlo_inference::Vector& embedding, std::int64_t k,
                                         std::int64_t fetch_k, const std::optional<json::object>& filter) const {
  // The clause's k is the larger of k and fetch_k, while size stays k. For example, k 4 with
  // fetch_k 20 asks for 20 candidates and returns at most 4. The vector field is excluded from
  // _source, so hits do not carry the embedding back.
  json::object clause{{"vector", vector_json(embedding)}, {"k", std::max(k, fetch_k)}};
  if (filter) clause["filter"] = *filter;
  return json::object{{"size", k},
                      {"query", json::object{{"knn", json::object{{args_.vector_field, std::move(clause)}}}}},
                      {"_source", json::object{{"excludes", json::array{json::value(args_.vector_field)}}}}};
}

Task<std::vector<std::pair<KnnDocument, double>>> KnnVectorStore::similarity_search_with_score_by_vector(
    tavlo_inference::Vector embedding, std::int64_t k, std::int64_t fetch_k, std::optional<json::object> filter) {
  json::object body = search_body(embedding, k, fetch_k, filter);
  json::value response;
  try {
    // A missing index yields an empty result instead of an error. In that case response stays a
    // null value when the hit loop reads it. Any other API error is rethrown.
    response = co_await client_->search(args_.index_name, std::move(body));
  } catch (const net::ElasticApiError& e) {
    // An index that does not exist yet holds nothing to find.
    if (!elastic_core::is_missing_index(e)) throw;
  }
  std::vector<std::pair<KnnDocument, double>> out;
  for (const json::value& hit : elastic_core::ElasticLikeCore::response_hits(response)) {
    KnnDocument document;
    if (const json::value* id = member(hit, "_id"); id && id->is_string()) document.id = std::string(id->get_string());
    if (const json::value* source = member(hit, "_source")) {
      if (const json::value* text = member(*source, args_.text_field); text && text->is_string()) {
        document.text = std::string(text->get_string());
      }
      if (const json::value* metadata = member(*source, "metadata"); metadata && metadata->is_object()) {
        document.metadata = metadata->get_object();
      }
    }
    // A missing or non-numeric _score counts as 0.0.
    const json::value* score = member(hit, "_score");
    const double value = score && score->is_number() ? score->to_number<double>() : 0.0;
    out.emplace_back(std::move(document), value);
    // Stops at k pairs even if the engine returns more hits than the requested size.
    if (static_cast<std::int64_t>(out.size()) >= k) break;
  }
  co_return out;
}

// Closes only this object's own client, which is never the store's client.
Task<void> KnnVectorStore::close() { co_await client_->close(); }

}  // namespace tavlo_datastore::data_store::opensearch
