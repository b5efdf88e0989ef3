// The FalkorDB client's two pure halves: the "CYPHER name=value ..." prefix that
// carries parameters in the statement text (the boundary between values and Cypher),
// and the reading of --compact replies with their numbered names.

#include <cmath>
#include <limits>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/net/falkordb.hpp"
#include "tavlo_datastore/net/resp_reader_internal.hpp"

namespace {

namespace json = boost::json;
using tavlo_datastore::net::cypher_parameters;
using tavlo_datastore::net::decode_compact_reply;
using tavlo_datastore::net::FalkorDBReplyError;
using tavlo_datastore::net::FalkorDBResult;
using tavlo_datastore::net::FalkorDBSchemaNames;
using tavlo_datastore::net::FalkorDBUnknownNames;
using tavlo_datastore::net::RedisReply;
using tavlo_datastore::net::RedisResponseError;
using tavlo_datastore::net::RespFlatReply;
using tavlo_datastore::net::RespReader;

// Each parameter is written as name=value followed by a space, after one leading CYPHER; an empty
// object gives an empty string. Whole doubles keep ".0", and other doubles take the shortest
// digits that read back the same (0.30000000000000004). Exponents are written as 1e-05 and 1e+16,
// and negative zero keeps its sign.
TEST(CypherParameters, WritesLiterals) {
  const std::vector<std::pair<json::object, std::string>> table = {
      {{}, ""},
      {{{"a", 1}}, "CYPHER a=1 "},
      {{{"n", nullptr}, {"t", true}, {"f", false}, {"neg", -7}}, "CYPHER n=null t=true f=false neg=-7 "},
      {{{"d", 1.0}, {"e", 1e-05}, {"g", 1e16}, {"h", 0.30000000000000004}, {"z", -0.0}},
       "CYPHER d=1.0 e=1e-05 g=1e+16 h=0.30000000000000004 z=-0.0 "},
      {{{"big", std::numeric_limits<std::int64_t>::min()}, {"u", std::uint64_t{9223372036854775807ULL}}},
       "CYPHER big=-9223372036854775808 u=9223372036854775807 "},
      // Only the backslash and the double quote are escaped; the server reads the
      // rest (line breaks, other control characters, any UTF-8) as written.
      {{{"s", "it's \"q\" \\ \\n\n\t\x01 \xC3\xA9"}}, "CYPHER s=\"it's \\\"q\\\" \\\\ \\\\n\n\t\x01 \xC3\xA9\" "},
      {{{"inject", "\" RETURN 1 //"}}, "CYPHER inject=\"\\\" RETURN 1 //\" "},
      {{{"l", json::array{1, "x", json::array{}, nullptr}}}, "CYPHER l=[1, \"x\", [], null] "},
      {{{"m", json::object{{"k", 1}, {"a b", "v"}, {"", 2}, {"\xC3\xA9", json::object{{"x", json::array{1.5}}}}}}},
       "CYPHER m={k: 1, `a b`: \"v\", ``: 2, `\xC3\xA9`: {x: [1.5]}} "},
      {{{"_p1", 1}, {"B2", 2}}, "CYPHER _p1=1 B2=2 "},
  };
  for (const auto& [params, expected] : table) EXPECT_EQ(cypher_parameters(params), expected) << json::serialize(params);
}

// A parameter that cannot be written exactly refuses the whole call. Names must be plain
// identifiers, and a name carrying Cypher is refused whole rather than escaped. Values are refused
// for NaN or infinity at any depth, an unsigned integer of 2^63 or more, NUL or invalid UTF-8 in
// text, and a map key with a backtick, NUL or invalid UTF-8, even inside nested lists.
TEST(CypherParameters, RefusesWhatItCannotWriteFaithfully) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<json::object, std::string>> table = {
      {{{"a-b", 1}}, "Invalid parameter name: 'a-b'. Correct the value and retry."},
      {{{"x=1 MATCH (n) DETACH DELETE n //", 1}},
       "Invalid parameter name: 'x=1 MATCH (n) DETACH DELETE n //'. Correct the value and retry."},
      {{{"", 1}}, "Invalid parameter name: ''. Correct the value and retry."},
      {{{"1a", 1}}, "Invalid parameter name: '1a'. Correct the value and retry."},
      {{{"\xC3\xA9", 1}}, "Invalid parameter name: '\xC3\xA9'. Correct the value and retry."},
      {{{"ok", 1}, {"a b", 2}}, "Invalid parameter name: 'a b'. Correct the value and retry."},
      {{{"x", nan}}, "Invalid value of parameter 'x': FalkorDB takes no NaN or infinite number. Correct the value and retry."},
      {{{"x", json::array{1, -inf}}},
       "Invalid value of parameter 'x': FalkorDB takes no NaN or infinite number. Correct the value and retry."},
      {{{"x", std::uint64_t{9223372036854775808ULL}}},
       "Invalid value of parameter 'x': an integer lies beyond the signed 64-bit range. Correct the value and retry."},
      {{{"x", std::string("a\0b", 3)}},
       "Invalid value of parameter 'x': a text holds a NUL character or bytes that are not UTF-8. Correct the value "
       "and retry."},
      {{{"x", "\xFF"}},
       "Invalid value of parameter 'x': a text holds a NUL character or bytes that are not UTF-8. Correct the value "
       "and retry."},
      {{{"x", json::object{{"a`b", 1}}}},
       "Invalid value of parameter 'x': a map key holds a backtick, a NUL character or bytes that are not UTF-8. "
       "Correct the value and retry."},
      {{{"x", json::array{json::object{{"k", json::object{{"\xC0", 1}}}}}}},
       "Invalid value of parameter 'x': a map key holds a backtick, a NUL character or bytes that are not UTF-8. "
       "Correct the value and retry."},
  };
  // Only DatastoreValueError is caught, and what() must equal the full message.
  for (const auto& [params, message] : table) {
    try {
      (void)cypher_parameters(params);
      ADD_FAILURE() << "accepted " << message;
    } catch (const tavlo_datastore::DatastoreValueError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

// ---- replies ----

RedisReply text(std::string s) {
  // Small builders for hand-made replies in tree form; nil() relies on a default-constructed
  // RedisReply standing for nil.
  RedisReply r;
  r.type = RedisReply::Type::STRING;
  r.str = std::move(s);
  return r;
}
RedisReply integer(std::int64_t v) {
  RedisReply r;
  r.type = RedisReply::Type::INTEGER;
  r.integer = v;
  return r;
}
RedisReply nil() { return RedisReply{}; }
RedisReply array(std::vector<RedisReply> items) {
  RedisReply r;
  r.type = RedisReply::Type::ARRAY;
  r.elements = std::move(items);
  return r;
}
RedisReply error(std::string s) {
  RedisReply r;
  r.type = RedisReply::Type::ERROR;
  r.str = std::move(s);
  return r;
}
// A compact value is a pair of a type code and its payload; the expectations below show which code
// decodes to which JSON kind.
RedisReply cell(std::int64_t type, RedisReply value) { return array({integer(type), std::move(value)}); }
RedisReply stats() { return array({text("Cached execution: 0"), text("Query internal execution time: 0.1 milliseconds")}); }
// Builds the three-part reply: a header of [1, name] per column, the rows, then two statistics
// lines.
RedisReply result(std::vector<std::string> columns, std::vector<std::vector<RedisReply>> rows) {
  std::vector<RedisReply> header;
  for (std::string& c : columns) header.push_back(array({integer(1), text(std::move(c))}));
  std::vector<RedisReply> body;
  for (auto& row : rows) body.push_back(array(std::move(row)));
  return array({array(std::move(header)), array(std::move(body)), stats()});
}

// A node [id, [label ids], [[key id, type, value]...]] and a relationship
// [id, type id, start, end, properties], as the server writes them.
RedisReply node_value() {
  // Traced with NAMES: id 4; label ids 0 and 1 give Person and Emp; key 0 with a text value gives
  // id "7"; key 2 with code 5 gives score 1.5.
  return array({integer(4), array({integer(0), integer(1)}),
                array({array({integer(0), integer(2), text("7")}), array({integer(2), integer(5), text("1.5")})})});
}
RedisReply edge_value() {
  // Id 9, type id 0 giving KNOWS, from node 4 to node 5, with key 1 (since) holding the integer 2.
  return array({integer(9), integer(0), integer(4), integer(5), array({array({integer(1), integer(3), integer(2)})})});
}

// The reply as the server sends it, read back flat: graphs decode that form.
RespFlatReply read_flat(const RedisReply& reply) {
  // Writes the reply as RESP bytes, then reads them back with RespReader into the flat form.
  std::string bytes;
  // The lambda takes itself as self because a lambda cannot name itself to recurse into array
  // elements.
  const auto encode = [&bytes](const auto& self, const RedisReply& r) -> void {
    switch (r.type) {
      case RedisReply::Type::STRING: bytes += "$" + std::to_string(r.str.size()) + "\r\n" + r.str + "\r\n"; break;
      case RedisReply::Type::STATUS: bytes += "+" + r.str + "\r\n"; break;
      case RedisReply::Type::ERROR: bytes += "-" + r.str + "\r\n"; break;
      case RedisReply::Type::INTEGER: bytes += ":" + std::to_string(r.integer) + "\r\n"; break;
      case RedisReply::Type::NIL: bytes += "$-1\r\n"; break;
      case RedisReply::Type::ARRAY:
        bytes += "*" + std::to_string(r.elements.size()) + "\r\n";
        for (const RedisReply& e : r.elements) self(self, e);
        break;
    }
  };
  encode(encode, reply);
  RespReader reader;
  reader.feed(bytes.data(), bytes.size());
  bool ok = true;
  RespFlatReply out;
  // next_flat must return true, meaning the fed bytes held one whole reply; the ok flag is not
  // checked.
  EXPECT_TRUE(reader.next_flat(out, ok)) << reply.debug_string();
  return out;
}

// Decodes the reply in both forms, which must agree.
FalkorDBResult decode_both(const RedisReply& reply, const FalkorDBSchemaNames& names, FalkorDBUnknownNames& unknown) {
  // The flat decoding gets its own unknown-name flags so they can be compared with the tree's.
  FalkorDBUnknownNames flat_unknown;
  const RespFlatReply flat = read_flat(reply);
  std::string tree_error;
  std::string flat_error;
  FalkorDBResult tree_result;
  FalkorDBResult flat_result;
  try {
    tree_result = decode_compact_reply(reply, names, unknown);
  } catch (const std::exception& e) {
    // Errors are compared by exception type name plus message, so both forms must throw the same
    // type with the same text.
    tree_error = std::string(typeid(e).name()) + ": " + e.what();
  }
  try {
    flat_result = decode_compact_reply(flat, names, flat_unknown);
  } catch (const std::exception& e) {
    flat_error = std::string(typeid(e).name()) + ": " + e.what();
  }
  EXPECT_EQ(flat_error, tree_error) << reply.debug_string();
  EXPECT_EQ(json::serialize(flat_result.header), json::serialize(tree_result.header));
  EXPECT_EQ(json::serialize(flat_result.rows), json::serialize(tree_result.rows));
  EXPECT_EQ(flat_result.statistics, tree_result.statistics);
  EXPECT_EQ(flat_unknown.labels, unknown.labels);
  EXPECT_EQ(flat_unknown.relationship_types, unknown.relationship_types);
  EXPECT_EQ(flat_unknown.property_keys, unknown.property_keys);
  // The tree form raises as it did.
  return decode_compact_reply(reply, names, unknown);
}

// A name's position in each list is the id the server sends: labels 0 Person and 1 Emp; type 0
// KNOWS; keys 0 id, 1 since and 2 score.
const FalkorDBSchemaNames NAMES{.labels = {"Person", "Emp"}, .relationship_types = {"KNOWS"}, .property_keys = {"id", "since", "score"}};

TEST(CompactReply, DecodesEveryValueType) {
  // One cell per row, so row i holds the i-th entry of expected.
  RedisReply reply = result(
      {"v"},
      {{cell(1, nil())},
       {cell(2, text("x\"y"))},
       {cell(3, integer(-7))},
       {cell(4, text("true"))},
       {cell(5, text("1e+20"))},
       {cell(5, text("-0"))},
       {cell(6, array({cell(3, integer(1)), cell(2, text("a"))}))},
       {cell(10, array({text("a"), cell(3, integer(1)), text("b"), cell(6, array({}))}))},
       {cell(11, array({text("1.5"), text("2")}))},
       {cell(12, array({text("1"), text("0.5")}))},
       {cell(13, integer(1704164645))},
       {cell(8, node_value())},
       {cell(7, edge_value())},
       {cell(9, array({cell(6, array({cell(8, node_value())})), cell(6, array({cell(7, edge_value())}))}))}});
  FalkorDBUnknownNames unknown;
  FalkorDBResult r = decode_both(reply, NAMES, unknown);
  EXPECT_FALSE(unknown.any());
  EXPECT_EQ(json::serialize(r.header), R"([[1,"v"]])");
  ASSERT_EQ(r.statistics.size(), 2U);
  EXPECT_EQ(r.statistics[0], "Cached execution: 0");
  std::vector<std::string> cells;
  for (const json::value& row : r.rows) cells.push_back(json::serialize(row.as_array().at(0)));
  const std::string node = R"({"id":4,"labels":["Person","Emp"],"properties":{"id":"7","score":1.5E0}})";
  const std::string edge = R"({"id":9,"type":"KNOWS","start_node":4,"end_node":5,"properties":{"since":2}})";
  // Doubles serialise in exponent form, so the text "1e+20" reads back as 1E20. Code 11 becomes a
  // latitude and longitude map, code 12 a list of doubles, code 13 stays an integer, and code 9 a
  // path of nodes and relationships.
  const std::vector<std::string> expected = {
      "null", R"("x\"y")", "-7", "true", "1E20", "-0E0", R"([1,"a"])", R"({"a":1,"b":[]})",
      R"({"latitude":1.5E0,"longitude":2E0})", "[1E0,5E-1]", "1704164645", node, edge,
      R"({"nodes":[)" + node + R"(],"relationships":[)" + edge + "]}"};
  EXPECT_EQ(cells, expected);
  // The sign of the -0 value is also checked on the double itself.
  EXPECT_TRUE(std::signbit(r.rows[5].as_array()[0].as_double()));
}

TEST(CompactReply, NotesNumbersBeyondTheNamesAtHand) {
  // Names missing from a set do not fail decoding; they only raise the flag of their kind.
  // Dropping Emp leaves label 1 unknown, an empty type list leaves type 0 unknown, and keeping
  // only id leaves keys 1 and 2 unknown.
  RedisReply reply = result({"n", "r"}, {{cell(8, node_value()), cell(7, edge_value())}});
  struct Case {
    FalkorDBSchemaNames names;
    bool labels, types, keys;
  };
  const std::vector<Case> cases = {
      {NAMES, false, false, false},
      {{.labels = {"Person"}, .relationship_types = {"KNOWS"}, .property_keys = {"id", "since", "score"}}, true, false, false},
      {{.labels = {"Person", "Emp"}, .relationship_types = {}, .property_keys = {"id", "since", "score"}}, false, true, false},
      {{.labels = {"Person", "Emp"}, .relationship_types = {"KNOWS"}, .property_keys = {"id"}}, false, false, true},
      {{}, true, true, true},
  };
  for (const Case& c : cases) {
    FalkorDBUnknownNames unknown;
    (void)decode_both(reply, c.names, unknown);
    EXPECT_EQ(unknown.labels, c.labels);
    EXPECT_EQ(unknown.relationship_types, c.types);
    EXPECT_EQ(unknown.property_keys, c.keys);
  }
}

TEST(CompactReply, ShapesAndFailures) {
  // unknown is shared across these calls because only results and exceptions are checked.
  FalkorDBUnknownNames unknown;
  // A write without RETURN: statistics only.
  FalkorDBResult w = decode_both(array({array({text("Nodes created: 1")})}), NAMES, unknown);
  EXPECT_TRUE(w.header.empty());
  EXPECT_TRUE(w.rows.empty());
  EXPECT_EQ(w.statistics, std::vector<std::string>{"Nodes created: 1"});
  // Errors of the server, as the reply or in the place of the statistics.
  EXPECT_THROW(decode_both(error("Division by zero"), NAMES, unknown), RedisResponseError);
  EXPECT_THROW(decode_both(array({array({}), array({}), error("Division by zero")}), NAMES, unknown),
               RedisResponseError);
  // Shapes the client does not know.
  for (const RedisReply& bad : {text("OK"), array({}), array({array({}), array({})}),
                                result({"v"}, {{cell(99, integer(1))}}), result({"v"}, {{cell(4, text("maybe"))}}),
                                result({"v"}, {{cell(5, text("x"))}}), result({"v"}, {{integer(3)}})}) {
    EXPECT_THROW(decode_both(bad, NAMES, unknown), FalkorDBReplyError) << bad.debug_string();
  }
}

}  // namespace
