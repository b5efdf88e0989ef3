/*
 * A dense-vector store over one Elasticsearch index. The constructor picks the similarity (cosine
 * by default), takes or builds the client from the es_* arguments, and makes an ElasticLikeCore
 * with no translator. add_documents embeds the texts and hands them to add_embeddings.
 * add_embeddings assigns ids, creates the mapping once on the first non-empty write, and sends one
 * bulk request. delete_ids sends delete actions in one bulk request. knn_hits embeds the query
 * when no vector is given, builds a kNN body that custom_query may rewrite, and returns the hits.
 */
#include "tavlo_datastore/data_store/_elastic_core/dense_vector_store_internal.hpp"

#include <exception>
#include <utility>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/constants.hpp"
#include "tavlo_datastore/data_store/_elastic_core/constants.hpp"
#include "tavlo_datastore/data_store/_elastic_core/elastic_like_core.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/net/elastic_client_internal.hpp"

namespace tavlo_datastore::data_store::elastic_core {

namespace json = boost::json;
using constants::METADATA_KEYS;
using core::capabilities::Kwargs;
using tavlo_core::Task;

namespace {

// A supplied client is returned unchanged. Otherwise only request_timeout and the three retry
// names of es_params are used, and any other key is ignored here.
std::shared_ptr<net::ElasticClient> client_of(const ElasticsearchDenseVectorStoreArgs& args) {
  if (args.client) return args.client;
  ClientArgs client_args{.url = args.es_url,
                         .cloud_id = args.es_cloud_id,
                         .api_key = args.es_api_key,
                         .username = args.es_user,
                         .password = args.es_password};
  // A non-numeric request_timeout is ignored and the default applies.
  if (const json::value* timeout = args.es_params.if_contains("request_timeout"); timeout && timeout->is_number()) {
    client_args.request_timeout = timeout->to_number<double>();
  }
  // The client's retry settings, checked as connection parameters.
  json::object retries;
  // Forwarding the retry names as connection parameters lets create_client check them, so
  // max_retries -1 raises TypeError.
  for (const std::string_view name : {"max_retries", "retry_on_status", "retry_on_timeout"}) {
    if (const json::value* given = args.es_params.if_contains(name)) retries[name] = *given;
  }
  if (!retries.empty()) client_args.connection_params = std::move(retries);
  return create_client(EngineType::ELASTICSEARCH, std::move(client_args));
}

// The bulk parameters: "refresh" true unless given, then the named arguments.
net::ElasticParams bulk_params(const Kwargs& kwargs) {
  // The bulk body is built here, so a caller's "body" would collide with it.
  if (kwargs.contains("body")) throw tavlo_core::TypeError("bulk() got multiple values for keyword argument 'body'");
  net::ElasticParams params;
  // refresh defaults to "true"; a caller's own refresh comes through to_params instead.
  if (!kwargs.contains("refresh")) params.emplace_back("refresh", "true");
  for (auto& p : to_params(kwargs)) params.push_back(std::move(p));
  return params;
}

// Only ElasticBulkIndexError is captured and passed to raise_bulk_failure after the handler ends;
// other errors propagate unchanged.
Task<void> send_bulk(std::shared_ptr<net::ElasticClient> client, json::array entries, net::ElasticParams params) {
  std::exception_ptr failure;
  try {
    co_await client->bulk(std::move(entries), std::move(params));
  } catch (const net::ElasticBulkIndexError&) {
    failure = std::current_exception();
  }
  if (failure) raise_bulk_failure(failure);
}

}  // namespace

// The later initializers read args_, because the argument args has already been moved into it.
ElasticsearchDenseVectorStore::ElasticsearchDenseVectorStore(ElasticsearchDenseVectorStoreArgs args)
    : args_(std::move(args)),
      similarity_(args_.distance_strategy ? similarity_of(*args_.distance_strategy) : "cosine"),
      client_(client_of(args_)),
      core_(std::make_shared<ElasticLikeCore>(args_.index_name, client_, nullptr, "ElasticsearchDenseVectorStore")) {}

ElasticsearchDenseVectorStore::~ElasticsearchDenseVectorStore() = default;

const std::shared_ptr<tavlo_inference::Embeddings>& ElasticsearchDenseVectorStore::embedder(
    std::string_view operation) const {
  // The model is required only when a text must be embedded. add_embeddings, and knn_hits given a
  // vector, never call this.
  if (!args_.embedding) {
    throw DatastoreValueError("The Elasticsearch vector store needs an embedding model to " + std::string(operation) +
                              ": initialize the store with an `embedding` parameter. Provide the missing value and "
                              "retry.");
  }
  return args_.embedding;
}

// index_known_ is set only after creation succeeds, so a failed attempt runs again on the next
// write. The dimension matters only on the first successful call.
Task<void> ElasticsearchDenseVectorStore::ensure_index(std::int64_t dimension) {
  if (index_known_) co_return;
  json::object keyword{{"type", "keyword"}, {"ignore_above", METADATA_KEYWORD_IGNORE_ABOVE}};
  json::object key_text{{"type", "text"}, {"fields", json::object{{"keyword", std::move(keyword)}}}};
  json::object metadata{
      {"type", "object"},
      {"properties", json::object{{METADATA_KEYS::ORIGINAL_KEY, std::move(key_text)},
                                  {METADATA_KEYS::CACHE_VALUE, json::object{{"type", "object"}, {"enabled", false}}}}}};
  json::object properties;
  properties[args_.query_field] = json::object{{"type", "text"}};
  // Full-precision HNSW: the engine's default quantises vectors to 8 bits, which moves
  // the scores that min_similarity thresholds compare.
  properties[args_.vector_query_field] = json::object{{"type", "dense_vector"},
                                                      {"dims", dimension},
                                                      {"index", true},
                                                      {"similarity", similarity_},
                                                      {"index_options", json::object{{"type", "hnsw"}}}};
  properties[METADATA_KEYS::METADATA] = std::move(metadata);
  co_await core_->create_index_if_missing(std::move(properties));
  index_known_ = true;
}

Task<std::vector<std::string>> ElasticsearchDenseVectorStore::add_documents(std::vector<utils::Document> documents,
                                                                           Kwargs kwargs) {
  // Returning here, before the embedder check, means an empty list needs no embedding model.
  if (documents.empty()) co_return std::vector<std::string>{};
  const auto& embeddings = embedder("embed documents");
  std::vector<std::string> texts;
  std::vector<json::object> metadatas;
  std::vector<std::string> ids;
  texts.reserve(documents.size());
  metadatas.reserve(documents.size());
  ids.reserve(documents.size());
  for (utils::Document& d : documents) {
    texts.push_back(std::move(d.page_content));
    metadatas.push_back(std::move(d.metadata));
    // A missing id becomes "", which add_embeddings replaces with a new UUID.
    ids.push_back(d.id.value_or(""));
  }
  std::vector<tavlo_inference::Vector> vectors = co_await embeddings->embed_documents(texts);
  // A model that returns the wrong number of vectors would misalign texts and vectors, so the
  // mismatch is refused.
  if (vectors.size() != texts.size()) {
    throw DatastoreValueError("The embeddings gave " + std::to_string(vectors.size()) + " vectors for " +
                              std::to_string(texts.size()) + " texts. Check the embedding model, then retry.");
  }
  std::vector<std::pair<std::string, tavlo_inference::Vector>> pairs;
  pairs.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) pairs.emplace_back(std::move(texts[i]), std::move(vectors[i]));
  co_return co_await add_embeddings(std::move(pairs), std::move(metadatas), std::move(ids), std::move(kwargs));
}

Task<std::vector<std::string>> ElasticsearchDenseVectorStore::add_embeddings(
    std::vector<std::pair<std::string, tavlo_inference::Vector>> text_embeddings,
    std::optional<std::vector<json::object>> metadatas, std::optional<std::vector<std::string>> ids, Kwargs kwargs) {
  const std::size_t n = text_embeddings.size();
  // metadatas and ids are optional, but when given each must hold exactly n entries.
  if ((metadatas && metadatas->size() != n) || (ids && ids->size() != n)) {
    throw DatastoreValueError("add_embeddings takes one metadata map and one id per text. Check the input and retry.");
  }
  // The kwargs are checked before the n == 0 return, so "body" is refused even for empty input.
  net::ElasticParams params = bulk_params(kwargs);
  std::vector<std::string> written;
  written.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string id = ids ? std::move((*ids)[i]) : std::string();
    // Returned ids follow the input order, with each empty id replaced by a new UUID.
    written.push_back(id.empty() ? tavlo_core::new_uuid() : std::move(id));
  }
  // Empty input creates no index and sends no request.
  if (n == 0) co_return written;
  // The mapping's dims come from the first vector; the lengths of the other vectors are not
  // checked here.
  co_await ensure_index(static_cast<std::int64_t>(text_embeddings.front().second.size()));
  json::array entries;
  // Each document takes two entries: its index action, then its source.
  entries.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    entries.emplace_back(
        json::object{{"index", json::object{{ELASTIC_RESPONSE_KEYS::INDEX, args_.index_name}, {"_id", written[i]}}}});
    json::object document;
    document[args_.query_field] = std::move(text_embeddings[i].first);
    document[args_.vector_query_field] = vector_json(text_embeddings[i].second);
    // A text without metadata stores an empty object.
    document[METADATA_KEYS::METADATA] = metadatas ? std::move((*metadatas)[i]) : json::object();
    entries.emplace_back(std::move(document));
  }
  co_await send_bulk(client_, std::move(entries), std::move(params));
  co_return written;
}

Task<void> ElasticsearchDenseVectorStore::delete_ids(std::vector<std::string> ids, Kwargs kwargs) {
  // The kwargs are checked even when there are no ids to delete.
  net::ElasticParams params = bulk_params(kwargs);
  if (ids.empty()) co_return;
  json::array entries;
  entries.reserve(ids.size());
  for (std::string& id : ids) {
    entries.emplace_back(
        json::object{{"delete", json::object{{ELASTIC_RESPONSE_KEYS::INDEX, args_.index_name}, {"_id", std::move(id)}}}});
  }
  // A delete of a missing document is an item without an error ("not_found").
  co_await send_bulk(client_, std::move(entries), std::move(params));
}

Task<json::array> ElasticsearchDenseVectorStore::knn_hits(SimilaritySearchArgs args) {
  tavlo_inference::Vector vector;
  if (args.query_vector) {
    vector = std::move(*args.query_vector);
  } else {
    // Without a query vector the query text is embedded, and an absent text is embedded as "".
    vector = co_await embedder("embed a query text")->embed_query(args.query.value_or(""));
  }
  json::object body =
      knn_search_body(args_.vector_query_field, vector, args.k, args.num_candidates, std::move(args.filter));
  // custom_query receives the built body and the query text, and its result is sent as it is.
  if (args.custom_query) body = args.custom_query(std::move(body), std::move(args.query));
  json::value response = co_await client_->search(args_.index_name, std::move(body));
  co_return ElasticLikeCore::response_hits(response);
}

}  // namespace tavlo_datastore::data_store::elastic_core
