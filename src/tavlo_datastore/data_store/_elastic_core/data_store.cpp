/*
 * Checks index names and holds what the Elasticsearch and OpenSearch stores share. The constructor
 * validates the index name, passes the connection arguments to create_client, and builds one
 * ElasticLikeCore over the index and client. get_size translates the filters and counts through
 * that core, and close releases the client only when this store built it.
 */
#include "tavlo_datastore/data_store/_elastic_core/data_store.hpp"

#include <utility>

#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/net/elastic_client_internal.hpp"

namespace tavlo_datastore::data_store::elastic_core {

namespace json = boost::json;

// The name is scanned byte by byte, so a UTF-8 name is measured and checked by its bytes.
void validate_index_name(const std::string& index_name) {
  // refuse always throws, so the first failing rule ends the check.
  const auto refuse = [&](std::string_view why) {
    throw DatastoreValueError("Invalid index name " + internal::py_repr(index_name) + ": " + std::string(why) +
                              ". Use one index name of lowercase letters, digits, '-', '_' and '.'.");
  };
  if (index_name.empty()) refuse("it is empty");
  if (index_name == "." || index_name == "..") refuse("it names a path");
  if (index_name == "_all") refuse("it targets every index");
  if (index_name.size() > 255) refuse("it is longer than 255 bytes");
  // front() is safe because an empty name was refused above.
  const char first = index_name.front();
  if (first == '-' || first == '_' || first == '+') refuse("it starts with '-', '_' or '+'");
  for (unsigned char c : index_name) {
    if (c < 0x20 || c == 0x7f || c == ' ') refuse("it holds a blank or control character");
    if (std::string_view("\\/*?\"<>|,#:").find(static_cast<char>(c)) != std::string_view::npos) {
      refuse("it holds one of \\ / * ? \" < > | , # :");
    }
  }
}

// owns_client_ is computed in the initializer list before the body moves args.client away, so the
// null test sees the caller's client.
ElasticLikeDataStore::ElasticLikeDataStore(ConstructionKey key, EngineType engine, ElasticLikeDataStoreArgs args,
                                           std::shared_ptr<const ElasticLikeQueryTranslator> translator)
    : BaseDataStore(std::move(key)), engine_(engine), owns_client_(args.client == nullptr) {
  // Validation comes before create_client, so a bad name raises without a client being built.
  validate_index_name(args.index_name);
  ClientArgs client_args{.client = std::move(args.client),
                         .url = std::move(args.url),
                         .cloud_id = std::move(args.cloud_id),
                         .api_key = std::move(args.api_key),
                         .username = std::move(args.username),
                         .password = std::move(args.password),
                         .request_timeout = args.request_timeout,
                         .connection_params = std::move(args.connection_params)};
  client_ = create_client(engine, std::move(client_args));
  index_name_ = std::move(args.index_name);
  core_ = std::make_shared<ElasticLikeCore>(index_name_, client_, std::move(translator));
}

// nullopt and "" both fall back to the store's index; any other name is validated before use.
std::string ElasticLikeDataStore::index_or(const std::optional<std::string>& index) const {
  if (!index || index->empty()) return index_name_;
  validate_index_name(*index);
  return *index;
}

Task<std::int64_t> ElasticLikeDataStore::get_size(std::optional<core::filters::FilterInput> filters) {
  // Holding self keeps the store alive across the suspension below.
  auto self = shared_from_this();
  std::exception_ptr failure;
  try {
    std::optional<json::object> query;
    // Without filters no query is sent, so the count covers the whole index.
    if (filters) query = core_->query_translator()->translate(core::capabilities::Filters(filters));
    std::int64_t count = co_await core_->get_index_count_with_filters(std::move(query));
    co_return count;
  } catch (const net::ElasticApiError& e) {
    // An index that does not exist yet holds nothing.
    if (is_missing_index(e)) co_return 0;
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  // A cancellation is rethrown as it is; any other failure is wrapped by handle_get_size_error.
  tavlo_core::rethrow_if_cancelled(failure);
  handle_get_size_error(failure, "index '" + index_name_ + "'");
}

Task<void> ElasticLikeDataStore::close() {
  auto self = shared_from_this();
  // Nothing is reset after closing, so each call closes an owned client again.
  if (owns_client_ && client_) co_await client_->close();
}

}  // namespace tavlo_datastore::data_store::elastic_core
