/*
 * Implements the Neo4j store. The constructor builds the driver from the arguments and falls back
 * to defaults for a missing database name or retry policy. The graph capability made at
 * registration shares the driver, database name and retry policy. get_size turns the filter over
 * alias "n" into one of three outcomes, builds a count statement from it, and runs count_once
 * under the retry policy. close and the graph accessor pass through to the driver and the base
 * store.
 */
#include "tavlo_datastore/data_store/neo4j/data_store.hpp"

#include <utility>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/net/bolt.hpp"

namespace tavlo_datastore::data_store::neo4j {

namespace json = boost::json;
using Outcome = core::filters::cypher::Translation::Outcome;

namespace {

// Reads the "size" entry of the first row. No row, no such entry, or an entry that is not a number
// all count as 0.
Task<std::int64_t> count_once(std::shared_ptr<Neo4jDriver> driver, net::BoltStatement statement) {
  net::BoltResult result = co_await driver->run(std::move(statement));
  if (result.rows.empty()) co_return 0;
  const json::value* size = result.rows.front().if_contains("size");
  if (size == nullptr || !size->is_number()) co_return 0;
  co_return size->to_number<std::int64_t>();
}

}  // namespace

std::shared_ptr<Neo4jDataStore> Neo4jDataStore::create(Args args) { return make<Neo4jDataStore>(std::move(args)); }

// Members initialize in declaration order, so driver_ reads the args before the database name and
// retry policy are moved out of them.
Neo4jDataStore::Neo4jDataStore(ConstructionKey key, Args args)
    : BaseDataStore(key),
      driver_(std::make_shared<Neo4jDriver>(driver_options_for(args))),
      database_(args.database ? std::move(*args.database) : std::string(DEFAULT_DATABASE)),
      retry_config_(args.retry_config ? std::move(*args.retry_config) : default_retry_config()) {}

std::vector<CapabilityType> Neo4jDataStore::supported_capabilities() const { return {CapabilityType::GRAPH}; }

std::shared_ptr<Neo4jGraphCapability> Neo4jDataStore::graph() const {
  return std::static_pointer_cast<Neo4jGraphCapability>(BaseDataStore::graph());
}

Neo4jDataStore& Neo4jDataStore::with_graph(Kwargs kwargs) {
  // The check runs before the base registration, so a colliding keyword leaves nothing registered.
  for (const char* own : {"driver", "database", "retry_config"}) {
    if (kwargs.contains(own)) {
      throw tavlo_core::TypeError(std::string("BaseDataStore.with_graph() got multiple values for keyword argument '") +
                                  own + "'");
    }
  }
  BaseDataStore::with_graph(std::move(kwargs));
  return *this;
}

std::shared_ptr<core::capabilities::BaseGraphCapability> Neo4jDataStore::initialize_graph_capabilities(Kwargs) {
  return Neo4jGraphCapability::create({.driver = driver_, .database = database_, .retry_config = retry_config_});
}

Task<std::int64_t> Neo4jDataStore::get_size(std::optional<core::filters::FilterInput> filters) {
  // Keeps the store alive across the suspensions below.
  auto self = std::static_pointer_cast<Neo4jDataStore>(shared_from_this());
  net::BoltStatement statement;
  statement.database = database_;
  statement.transaction = false;
  // Translation errors and the refusal below come before the retried count.
  core::filters::cypher::Translation t = Neo4jQueryTranslator("n").translate_outcome(filters);
  // NOTHING answers 0 without contacting the server. TRANSLATED puts the WHERE clause between
  // prefix and suffix, so a relationship counts only when both its ends are among the matched node
  // ids.
  switch (t.outcome) {
    case Outcome::EVERYTHING: statement.query = std::string(COUNT_ALL_QUERY); break;
    case Outcome::NOTHING: co_return 0;
    case Outcome::TRANSLATED:
      statement.query = std::string(COUNT_FILTERED_PREFIX) + t.where_clause + std::string(COUNT_FILTERED_SUFFIX);
      statement.parameters = std::move(t.params);
      break;
  }
  std::shared_ptr<Neo4jDriver> driver = driver_;
  // The driver pointer and the statement are captured by value, so each retry attempt sends its
  // own copy.
  auto attempt = [driver, statement]() { return count_once(driver, statement); };
  std::exception_ptr error;
  try {
    co_return co_await tavlo_core::retry(std::move(attempt), retry_config_);
  } catch (...) {
    error = std::current_exception();
  }
  // Cancellation propagates as it is. Any other error is handed on with "default database" when
  // the name is empty, else for example "database 'movies'".
  tavlo_core::rethrow_if_cancelled(error);
  handle_get_size_error(error, database_.empty() ? std::string("default database") : "database '" + database_ + "'");
}

Task<void> Neo4jDataStore::close() {
  auto self = std::static_pointer_cast<Neo4jDataStore>(shared_from_this());
  co_await driver_->close();
}

Neo4jQueryComponents Neo4jDataStore::translate_query_filter(const std::optional<core::filters::FilterInput>& query_filter,
                                                            Kwargs kwargs) {
  // A given alias must be a JSON string, or TypeError is raised; without one, "n" is used.
  std::string alias = "n";
  if (const json::value* given = kwargs.if_contains("alias")) {
    if (!given->is_string()) throw tavlo_core::TypeError("alias must be str");
    alias = std::string(given->get_string());
  }
  return Neo4jQueryTranslator(std::move(alias)).translate(query_filter);
}

}  // namespace tavlo_datastore::data_store::neo4j
