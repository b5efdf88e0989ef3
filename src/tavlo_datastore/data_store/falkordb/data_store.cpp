/*
 * Implements the FalkorDB store over a Redis connection pool, a FalkorDB client on that pool and
 * one graph handle chosen at construction. The graph capability is built over that same handle, so
 * the store and its capability send statements through one pool. get_size translates an optional
 * filter with the Cypher translator and chooses between counting everything, counting nothing
 * without a statement, or a filtered count. It runs the chosen statement and reduces the first row
 * of the reply to an integer by Python int() rules. close() shuts the pool and leaves the store
 * and its capability in place.
 */
#include "tavlo_datastore/data_store/falkordb/data_store.hpp"

#include <cmath>
#include <utility>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/packages.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/net/falkordb.hpp"

namespace tavlo_datastore::data_store::falkordb {

namespace json = boost::json;
using Outcome = core::filters::cypher::Translation::Outcome;

namespace {

// The clients this store needs are built into the library with it.
[[maybe_unused]] const bool clients_registered =
    (tavlo_core::register_component("falkordb"), tavlo_core::register_component("redis"), true);

// int() of a count cell.
std::int64_t int_of(const json::value& cell) {
  // Follows Python int() on one reply cell. int64 is returned as is, uint64 is cast, and a bool
  // gives 1 or 0. A double is truncated toward zero, so 3.7 gives 3 and -3.7 gives -3. A string
  // must parse as base-10 text that fits in 64 bits. Null, arrays and objects raise TypeError.
  switch (cell.kind()) {
    case json::kind::int64: return cell.get_int64();
    case json::kind::uint64: return static_cast<std::int64_t>(cell.get_uint64());
    case json::kind::bool_: return cell.get_bool() ? 1 : 0;
    case json::kind::double_: {
      const double d = cell.get_double();
      // NaN and infinity are refused before the cast, because casting them to an integer is
      // undefined.
      if (std::isnan(d)) throw tavlo_core::ValueError("cannot convert float NaN to integer");
      if (std::isinf(d)) throw tavlo_core::RuntimeError("cannot convert float infinity to integer");
      return static_cast<std::int64_t>(std::trunc(d));
    }
    case json::kind::string: {
      std::optional<internal::PyInt> parsed = internal::py_parse_int(cell.get_string());
      // A string too large for int64 gets the same message as text that is not a number.
      if (!parsed || parsed->overflow) {
        throw tavlo_core::ValueError("invalid literal for int() with base 10: " + internal::py_repr(cell));
      }
      return parsed->value;
    }
    default:
      throw tavlo_core::TypeError("int() argument must be a string, a bytes-like object or a real number, not '" +
                                  std::string(internal::py_type_name(cell)) + "'");
  }
}

}  // namespace

std::shared_ptr<FalkorDBDataStore> FalkorDBDataStore::create(Args args) {
  // Construction goes through make(), so the store is always held by a shared_ptr; get_size and
  // close depend on this because they call shared_from_this().
  return make<FalkorDBDataStore>(std::move(args));
}

FalkorDBDataStore::FalkorDBDataStore(ConstructionKey key, Args args) : BaseDataStore(key) {
  // The client checks run before anything is built, so a library without these clients raises
  // before a pool exists.
  tavlo_core::check_optional_packages({"falkordb"}, "kg");
  tavlo_core::check_optional_packages({"redis"}, "kg");
  pool_ = net::RedisClient::create(pool_options_for(args));
  db_ = net::FalkorDBClient::create(pool_);
  // select_graph reads args.graph_name before it is moved into graph_name_; moving it first would
  // select a graph with an empty name.
  graph_ = db_->select_graph(args.graph_name);
  graph_name_ = std::move(args.graph_name);
}

std::vector<CapabilityType> FalkorDBDataStore::supported_capabilities() const { return {CapabilityType::GRAPH}; }

std::shared_ptr<FalkorDBGraphCapability> FalkorDBDataStore::graph() const {
  // The unchecked cast holds because initialize_graph_capabilities below only ever makes a
  // FalkorDBGraphCapability.
  return std::static_pointer_cast<FalkorDBGraphCapability>(BaseDataStore::graph());
}

FalkorDBDataStore& FalkorDBDataStore::with_graph(Kwargs kwargs) {
  // The refusal comes before the base call, so a refused call registers nothing.
  for (const char* own : {"graph", "graph_name"}) {
    if (kwargs.contains(own)) {
      throw tavlo_core::TypeError(std::string("BaseDataStore.with_graph() got multiple values for keyword argument '") +
                                  own + "'");
    }
  }
  BaseDataStore::with_graph(std::move(kwargs));
  return *this;
}

std::shared_ptr<core::capabilities::BaseGraphCapability> FalkorDBDataStore::initialize_graph_capabilities(Kwargs) {
  return FalkorDBGraphCapability::create(graph_, graph_name_);
}

std::int64_t FalkorDBDataStore::size_from_rows(const json::array& rows) {
  // For example, [{"size": 5}] gives 5, [[2.0]] gives 2, [[]] and [{"count": 1}] give 0, and
  // [[null]] gives 0.
  if (rows.empty()) return 0;
  const json::value& row = rows.front();
  const json::value* cell = nullptr;
  if (row.is_object()) {
    cell = row.get_object().if_contains("size");
  } else if (row.is_array() && !row.get_array().empty()) {
    cell = &row.get_array().front();
  }
  if (cell == nullptr || cell->is_null()) return 0;
  return int_of(*cell);
}

Task<std::int64_t> FalkorDBDataStore::get_size(std::optional<core::filters::FilterInput> filters) {
  // self keeps the store alive while the coroutine is suspended on the query.
  auto self = std::static_pointer_cast<FalkorDBDataStore>(shared_from_this());
  // Translation errors and the refusal below come before the count and outside its
  // error handling.
  core::filters::cypher::Translation t = QueryTranslator("n").translate_outcome(filters);
  std::string statement;
  json::object params;
  switch (t.outcome) {
    case Outcome::EVERYTHING: statement = std::string(COUNT_ALL_QUERY); break;
    // A filter the translator proves matches nothing needs no round trip.
    case Outcome::NOTHING: co_return 0;
    case Outcome::TRANSLATED:
      statement = std::string(COUNT_FILTERED_PREFIX) + t.where_clause + std::string(COUNT_FILTERED_SUFFIX);
      params = std::move(t.params);
      break;
  }
  // A local copy of the handle keeps it alive across the await even if graph_ is reassigned.
  std::shared_ptr<net::FalkorDBGraph> graph = graph_;
  std::exception_ptr error;
  try {
    net::FalkorDBResult result = co_await graph->query(std::move(statement), std::move(params));
    co_return size_from_rows(result.rows);
  } catch (const tavlo_core::ValueError&) {
    throw;
  } catch (...) {
    error = std::current_exception();
  }
  // A cancellation is rethrown as it is, before the error is turned into the store's error.
  tavlo_core::rethrow_if_cancelled(error);
  handle_get_size_error(error, "graph '" + graph_name_ + "'");
}

Task<void> FalkorDBDataStore::close() {
  auto self = std::static_pointer_cast<FalkorDBDataStore>(shared_from_this());
  co_await pool_->close();
}

FalkorDBQueryComponents FalkorDBDataStore::translate_query_filter(
    const std::optional<core::filters::FilterInput>& query_filter, Kwargs kwargs) {
  std::string alias = "n";
  // Any alias that is not a string is refused. The string itself is not checked here; it goes to
  // the translator as given.
  if (const json::value* given = kwargs.if_contains("alias")) {
    if (!given->is_string()) throw tavlo_core::TypeError("alias must be str");
    alias = std::string(given->get_string());
  }
  return QueryTranslator(std::move(alias)).translate(query_filter);
}

}  // namespace tavlo_datastore::data_store::falkordb
