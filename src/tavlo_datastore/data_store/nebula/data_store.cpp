/*
 * Implements a data store over one Nebula graph space. Construction checks the space name and the
 * wait time, then initialises the pool with the single url and port. The graph capability is built
 * from the store's own pool, space, credentials and wait time. get_size translates the filter
 * under the aliases n, a and b and sums a vertex count and an edge count. Each count runs in its
 * own session, and count_of reads the result cell the way Python's int() does, with the same error
 * types and messages.
 */
#include "tavlo_datastore/data_store/nebula/data_store.hpp"

#include <cmath>
#include <utility>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/data_store/nebula/client_internal.hpp"
#include "tavlo_datastore/data_store/nebula/ngql.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_datastore::data_store::nebula {

namespace json = boost::json;
using Outcome = NebulaQueryTranslator::Translation::Outcome;

namespace {

// int() of a count cell, as Python reads it.
std::int64_t count_of(const json::value& value) {
  // Follows int(): booleans give 0 or 1, floats truncate toward zero (e.g. -2.7 gives -2), and
  // strings parse as base-10 literals. Null counts as 0.
  switch (value.kind()) {
    case json::kind::null: return 0;
    case json::kind::bool_: return value.get_bool() ? 1 : 0;
    case json::kind::int64: return value.get_int64();
    case json::kind::uint64: return static_cast<std::int64_t>(value.get_uint64());
    case json::kind::double_: {
      const double d = value.get_double();
      if (std::isnan(d)) throw tavlo_core::ValueError("cannot convert float NaN to integer");
      // NaN and infinities are refused with Python's error types before the cast, which cannot
      // represent them.
      if (!std::isfinite(d)) throw tavlo_core::RuntimeError("cannot convert float infinity to integer");
      return static_cast<std::int64_t>(std::trunc(d));
    }
    case json::kind::string: {
      const std::optional<internal::PyInt> parsed = internal::py_parse_int(value.get_string());
      // A string that parses but does not fit in int64 is refused with the same message as an
      // unparseable one.
      if (!parsed || parsed->overflow) {
        throw tavlo_core::ValueError("invalid literal for int() with base 10: " +
                                     internal::py_repr(std::string_view(value.get_string())));
      }
      return parsed->value;
    }
    default:
      throw tavlo_core::TypeError("int() argument must be a string, a bytes-like object or a real number, not '" +
                                  std::string(internal::py_type_name(value)) + "'");
  }
}

// Classifies a captured exception by rethrowing it. get_size uses it to let the translator's value
// errors pass unchanged.
bool is_value_error(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const tavlo_core::ValueError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

std::shared_ptr<NebulaDataStore> NebulaDataStore::create(Args args) {
  // The name is checked before the Thrift pool is created, so a bad name never creates a pool. The
  // constructor checks it again for the other overload.
  ngql::checked_name(args.space, "space name");
  return make<NebulaDataStore>(std::move(args), net::nebula::make_thrift_connection_pool());
}

std::shared_ptr<NebulaDataStore> NebulaDataStore::create(Args args, std::shared_ptr<net::nebula::ConnectionPool> pool) {
  return make<NebulaDataStore>(std::move(args), std::move(pool));
}

// required_pool runs first in the initialiser list, so a null pool throws before any member uses
// it.
NebulaDataStore::NebulaDataStore(ConstructionKey key, Args args, std::shared_ptr<net::nebula::ConnectionPool> pool)
    : BaseDataStore(key),
      pool_(required_pool(std::move(pool))),
      space_(ngql::checked_name(args.space, "space name")),
      user_(std::move(args.user)),
      password_(std::move(args.password)),
      operation_wait_time_(args.operation_wait_time) {
  // Checked before init, so a negative wait never initialises the pool.
  if (operation_wait_time_ < 0) {
    throw DatastoreValueError("operation_wait_time must not be negative. Correct the value and retry.");
  }
  net::nebula::PoolConfig config;
  config.max_connection_pool_size = args.max_connection_pool_size;
  const std::vector<net::nebula::HostAddress> addresses = {net::nebula::HostAddress{args.url, args.port}};
  // init reports an unusable pool by returning false. Exceptions it throws pass unchanged.
  if (!pool_->init(addresses, config)) {
    throw DatastoreRuntimeError("Failed to initialise the Nebula connection pool for " + args.url + ":" +
                                std::to_string(args.port) +
                                ". Check the datastore connection and configuration, then retry.");
  }
}

std::vector<CapabilityType> NebulaDataStore::supported_capabilities() const { return {CapabilityType::GRAPH}; }

std::shared_ptr<NebulaGraphCapability> NebulaDataStore::graph() const {
  return std::static_pointer_cast<NebulaGraphCapability>(BaseDataStore::graph());
}

NebulaDataStore& NebulaDataStore::with_graph(Kwargs kwargs) {
  // These names are filled from the store itself in initialize_graph_capabilities. The check runs
  // before BaseDataStore::with_graph, so nothing is registered when it refuses.
  for (const char* own : {"connection_pool", "space", "user", "password", "operation_wait_time"}) {
    if (kwargs.contains(own)) {
      throw tavlo_core::TypeError(std::string("BaseDataStore.with_graph() got multiple values for keyword argument '") +
                                  own + "'");
    }
  }
  BaseDataStore::with_graph(std::move(kwargs));
  return *this;
}

// The options are ignored: every argument comes from the store's members.
std::shared_ptr<core::capabilities::BaseGraphCapability> NebulaDataStore::initialize_graph_capabilities(Kwargs) {
  NebulaGraphCapabilityArgs args;
  args.connection_pool = pool_;
  args.space = space_;
  args.user = user_;
  args.password = password_;
  args.operation_wait_time = operation_wait_time_;
  return NebulaGraphCapability::create(std::move(args));
}

Task<std::int64_t> NebulaDataStore::count(std::string query) {
  // self keeps the store alive across each suspension, since members are read after them.
  auto self = std::static_pointer_cast<NebulaDataStore>(shared_from_this());
  std::shared_ptr<PooledSession> session = co_await PooledSession::take(pool_, user_, password_);
  net::nebula::ResultSet used = co_await session->execute("USE " + space_);
  (void)used;
  net::nebula::ResultSet result = co_await session->execute(std::move(query));
  // Released before the result is inspected. If an execute throws, this line is skipped and the
  // PooledSession destructor signs out synchronously.
  co_await session->release();
  if (!result.is_succeeded()) throw DatastoreRuntimeError(query_failed_message(result));
  // Example: a result with columns but no records, or a first record with no cells, counts 0.
  if (result.column_names.empty() || result.rows.empty() || result.rows.front().empty()) co_return 0;
  co_return count_of(result.rows.front().front());
}

Task<std::int64_t> NebulaDataStore::get_size(std::optional<core::filters::FilterInput> filters) {
  auto self = std::static_pointer_cast<NebulaDataStore>(shared_from_this());
  std::exception_ptr error;
  try {
    // The translation under n alone decides the outcome. The a and b translations are only needed
    // to build the filtered edge count.
    const NebulaQueryTranslator::Translation n = NebulaQueryTranslator("n").translate_outcome(filters);
    if (n.outcome == Outcome::NOTHING) co_return 0;
    if (n.outcome == Outcome::UNTRANSLATED) throw DatastoreValueError(std::string(UNTRANSLATED_FILTER_MESSAGE));
    std::string vertices(COUNT_VERTICES_QUERY);
    std::string edges(COUNT_EDGES_QUERY);
    if (n.outcome == Outcome::TRANSLATED) {
      const NebulaQueryTranslator::Translation a = NebulaQueryTranslator("a").translate_outcome(filters);
      const NebulaQueryTranslator::Translation b = NebulaQueryTranslator("b").translate_outcome(filters);
      vertices = "MATCH (n) WHERE " + n.where_clause + " RETURN count(n) AS c";
      // Example: a filter on one property gives conditions on both a and b, so an edge counts only
      // when both of its ends match.
      edges = "MATCH (a)-[r]->(b) WHERE " + a.where_clause + " AND " + b.where_clause + " RETURN count(r) AS c";
    }
    // The two counts run one after the other, each taking its own permit and session.
    const std::int64_t vertex_count = co_await count(std::move(vertices));
    const std::int64_t edge_count = co_await count(std::move(edges));
    co_return vertex_count + edge_count;
  } catch (...) {
    error = std::current_exception();
  }
  // A cancellation is rethrown first and value errors pass unchanged. Every other failure is
  // handed to handle_get_size_error with the space as context.
  tavlo_core::rethrow_if_cancelled(error);
  if (is_value_error(error)) std::rethrow_exception(error);
  handle_get_size_error(error, "space '" + space_ + "'");
}

Task<void> NebulaDataStore::close() {
  auto self = std::static_pointer_cast<NebulaDataStore>(shared_from_this());
  std::shared_ptr<net::nebula::ConnectionPool> pool = pool_;
  // The pool's close blocks, so it runs on the worker pool. The job holds its own copy of the pool
  // pointer.
  auto job = [pool] { pool->close(); };
  co_await tavlo_core::asyncify(std::move(job));
}

NebulaQueryComponents NebulaDataStore::translate_query_filter(
    const std::optional<core::filters::FilterInput>& query_filter, Kwargs kwargs) {
  std::string alias = "n";
  // Only a string alias is accepted. Any other JSON kind raises TypeError naming that value's
  // type.
  if (const json::value* given = kwargs.if_contains("alias")) {
    if (!given->is_string()) {
      throw tavlo_core::TypeError("alias must be str, not " + std::string(internal::py_type_name(*given)));
    }
    alias = std::string(given->get_string());
  }
  return NebulaQueryTranslator(std::move(alias)).translate(query_filter);
}

}  // namespace tavlo_datastore::data_store::nebula
