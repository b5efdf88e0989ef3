#pragma once
// The statements the Nebula graph capability and the older NebulaGraph graph store
// both send: the schema step, the lookups and the pieces of the read-backs. Names are
// checked (ngql::checked_name) and texts quoted (ngql::quote) here.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/nebula/client_internal.hpp"

namespace tavlo_datastore::data_store::nebula {

// The property type of a value by its own kind: "bool", "int64", "double", else
// "string".
std::string property_type(const boost::json::value& value);

// DatastoreValueError for the first key of `properties` that is not a plain name.
void check_property_names(const boost::json::object& properties);

// "T.a AS a, T.b AS b" over the keys of `properties`.
std::string yield_list(const std::string& schema, const boost::json::object& properties);

// The start conditions of a traversal: "properties(v0).<name> == <value>" per entry,
// joined by " AND ", each value written by `write`. DatastoreValueError for a name that
// is not plain.
std::string start_conditions(const boost::json::object& node_properties,
                             std::string (*write)(const boost::json::value& value));

// "MATCH (v:<label>) RETURN v"; "MATCH (v) RETURN v" for none or an empty label.
std::string nodes_statement(const std::optional<std::string>& label);
// "MATCH (v1)-[e]->(v2)[ WHERE id(v1) == "<source>"][ AND|WHERE type(e) == "<relation>"]
// RETURN v1, e, v2"; none or an empty text filters nothing.
std::string relationships_statement(const std::optional<std::string>& source_value,
                                    const std::optional<std::string>& relation);

// Makes sure a tag or edge type exists, in a session of its own switched to `space`
// after the wait (as run_in_space): DESCRIBE <schema_type> <schema_name>; when that
// fails, CREATE <schema_type> IF NOT EXISTS <schema_name>(<key> <type>, ...), and once
// it succeeded (the session given back) a wait of `wait` seconds. An existing schema is
// neither compared nor altered. DatastoreRuntimeError "Failed to create schema
// <statement> because <server message>. Check the datastore connection and
// configuration, then retry." when the creation fails. The names must have been checked.
Task<void> ensure_schema(std::shared_ptr<net::nebula::ConnectionPool> pool, std::string user, std::string password,
                         std::string space, std::int64_t wait, std::string schema_name,
                         boost::json::object properties, std::string schema_type);

}  // namespace tavlo_datastore::data_store::nebula
