/*
 * Builds the nGQL text that the Nebula graph code sends, and makes sure a tag or edge type exists.
 * The statement builders are pure string work. They check names with ngql::checked_name and quote
 * texts with ngql::quote. Keys that go into yield_list and ensure_schema are not checked here, so
 * callers run check_property_names first. ensure_schema runs USE, a wait and DESCRIBE, and only if
 * needed CREATE, in one pooled session. It reads the CREATE reply after with_session has given the
 * session back, then waits again.
 */
#include "tavlo_datastore/data_store/nebula/statements_internal.hpp"

#include "tavlo_datastore/data_store/nebula/ngql.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_datastore::data_store::nebula {

namespace json = boost::json;

// Unsigned integers also map to "int64". Null, strings, arrays and objects all fall to "string".
std::string property_type(const json::value& value) {
  switch (value.kind()) {
    case json::kind::bool_: return "bool";
    case json::kind::int64:
    case json::kind::uint64: return "int64";
    case json::kind::double_: return "double";
    default: return "string";
  }
}

void check_property_names(const json::object& properties) {
  // The checked name that is returned is thrown away; only the error for the first bad key
  // matters.
  for (const auto& entry : properties) ngql::checked_name(std::string(entry.key()), "property name");
}

// For schema "T" and keys a, b the result is "T.a AS a, T.b AS b". An empty object gives "". Keys
// are used as they stand, unchecked.
std::string yield_list(const std::string& schema, const json::object& properties) {
  std::string out;
  for (const auto& entry : properties) {
    if (!out.empty()) out += ", ";
    out += schema + "." + std::string(entry.key()) + " AS " + std::string(entry.key());
  }
  return out;
}

// The vertex variable is always v0, so the start statement must bind it. An empty object gives an
// empty string, which the caller must not put after WHERE.
std::string start_conditions(const json::object& node_properties, std::string (*write)(const json::value& value)) {
  std::string where;
  for (const auto& entry : node_properties) {
    if (!where.empty()) where += " AND ";
    where += "properties(v0).";
    where += ngql::checked_name(std::string(entry.key()), "property name");
    where += " == ";
    where += write(entry.value());
  }
  return where;
}

std::string nodes_statement(const std::optional<std::string>& label) {
  // An empty label is treated like no label, because "MATCH (v:)" would not be valid.
  if (label && !label->empty()) return "MATCH (v:" + ngql::checked_name(*label, "tag name") + ") RETURN v";
  return "MATCH (v) RETURN v";
}

std::string relationships_statement(const std::optional<std::string>& source_value,
                                    const std::optional<std::string>& relation) {
  const bool by_source = source_value && !source_value->empty();
  const bool by_type = relation && !relation->empty();
  std::string statement = "MATCH (v1)-[e]->(v2)";
  if (by_source) statement += " WHERE id(v1) == " + ngql::quote(*source_value);
  // The type test joins with AND only when the source test already opened the WHERE. For example,
  // source "a" and relation "knows" give a WHERE on id(v1), then AND type(e), with both values
  // quoted.
  if (by_type) statement += std::string(by_source ? " AND" : " WHERE") + " type(e) == " + ngql::quote(*relation);
  return statement + " RETURN v1, e, v2";
}

namespace {

// USE, the wait, DESCRIBE; when the schema is missing, the CREATE's reply in *created.
Task<void> describe_or_create(std::shared_ptr<PooledSession> session, std::string space, std::int64_t wait,
                              std::string describe, std::string create,
                              std::optional<net::nebula::ResultSet>* created) {
  net::nebula::ResultSet used = co_await session->execute("USE " + space);
  (void)used;
  co_await wait_seconds(wait);
  net::nebula::ResultSet described = co_await session->execute(std::move(describe));
  // A DESCRIBE that succeeds means the schema exists, so `created` stays empty and nothing is
  // created.
  if (described.is_succeeded()) co_return;
  created->emplace(co_await session->execute(std::move(create)));
}

}  // namespace

Task<void> ensure_schema(std::shared_ptr<net::nebula::ConnectionPool> pool, std::string user, std::string password,
                         std::string space, std::int64_t wait, std::string schema_name, json::object properties,
                         std::string schema_type) {
  std::string definitions;
  for (const auto& entry : properties) {
    if (!definitions.empty()) definitions += ", ";
    // The definitions use the raw keys and the kind of each sample value. For example, {"age": 3}
    // gives "age int64".
    definitions += std::string(entry.key()) + " " + property_type(entry.value());
  }
  // IF NOT EXISTS keeps the CREATE from failing when the schema appears between the DESCRIBE and
  // the CREATE.
  const std::string create = "CREATE " + schema_type + " IF NOT EXISTS " + schema_name + "(" + definitions + ")";
  std::shared_ptr<PooledSession> session = co_await PooledSession::take(std::move(pool), std::move(user),
                                                                        std::move(password));
  // The CREATE reply is handed out through this optional, so it is judged after the session has
  // been given back.
  std::optional<net::nebula::ResultSet> created;
  Task<void> step = describe_or_create(session, std::move(space), wait, "DESCRIBE " + schema_type + " " + schema_name,
                                       create, &created);
  co_await with_session(std::move(session), std::move(step));
  // An empty optional means DESCRIBE found the schema; no error check and no second wait are
  // needed.
  if (!created) co_return;
  if (!created->is_succeeded()) {
    throw DatastoreRuntimeError("Failed to create schema " + create + " because " + created->error_msg +
                                ". Check the datastore connection and configuration, then retry.");
  }
  // This second wait happens only after a successful creation, and outside the session.
  co_await wait_seconds(wait);
}

}  // namespace tavlo_datastore::data_store::nebula
