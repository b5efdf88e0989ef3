/*
 * Runs the agentic graph searches against Neo4j through the stored retrieve function, and converts
 * the returned rows into Node and Triplet values. Each search builds its statement as indented
 * Line entries, and render normalises them. User values travel as $parameters, while labels and
 * relationship types are spliced in through quote_name. search_autocomplete also splices a
 * caller's MATCH pattern, which PatternCheck first limits to nodes, relationships, labels, ranges
 * and literal maps. Rows go through row_to_node and row_to_triplet, and both read the maps through
 * as_map.
 */
#include "tavlo_datastore/data_store/neo4j/agentic_graph.hpp"

#include <cctype>
#include <optional>
#include <utility>

#include "tavlo_datastore/core/filters/cypher.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/internal/unicode.hpp"

namespace tavlo_datastore::data_store::neo4j {

namespace json = boost::json;
using core::filters::cypher::quote_name;

namespace {

// ---- statement text -------------------------------------------------------------------

struct Line {
  // The number of spaces put before the text. Only differences between lines survive render.
  int indent;
  std::string text;
};

// The statement as its template reads: each line at its indentation, then the common
// margin of the lines that are not blank removed, blank lines emptied and the whole
// trimmed.
std::string render(const std::vector<Line>& lines) {
  std::vector<std::string> out;
  for (const Line& line : lines) {
    // A line whose text holds line breaks is split, so that each piece takes part in the margin.
    std::string text = std::string(static_cast<std::size_t>(line.indent), ' ') + line.text;
    std::size_t start = 0;
    for (;;) {  // a value may span lines: each line takes part in the margin
      const std::size_t end = text.find('\n', start);
      out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  std::optional<std::string> margin;
  for (std::string& line : out) {
    const std::size_t content = line.find_first_not_of(" \t");
    // Blank lines are emptied and left out of the margin, so they never shorten it to nothing.
    if (content == std::string::npos) {
      line.clear();
      continue;
    }
    const std::string lead = line.substr(0, content);
    if (!margin) {
      margin = lead;
    } else {
      // The margin becomes the common prefix of the leading whitespace. For example, lines at 12
      // and 22 spaces leave a 12-space margin, and the deeper line keeps 10.
      std::size_t n = 0;
      while (n < margin->size() && n < lead.size() && (*margin)[n] == lead[n]) ++n;
      margin->resize(n);
    }
  }
  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += '\n';
    // Only emptied blank lines can fail this test; they are joined as they stand.
    if (margin && out[i].starts_with(*margin)) {
      joined.append(out[i], margin->size());
    } else {
      joined += out[i];
    }
  }
  return internal::py_strip(joined);
}

std::string text_test(std::string_view var) {
  // This is the one-line form of add_text_test, used where a statement is built on one line. It
  // matches when any of the four properties, lowercased as text, contains the lowercased $query.
  return "any(prop IN ['id', 'name', 'title', 'description'] WHERE toLower(toString(" + std::string(var) +
         "[prop])) CONTAINS toLower($query))";
}

void add_text_test(std::vector<Line>& lines, std::string_view var) {
  // The first line opens the any( call, and the second closes it ten columns deeper. The WHERE
  // must directly follow a MATCH line.
  lines.push_back({12, "WHERE any(prop IN ['id', 'name', 'title', 'description']"});
  lines.push_back({22, "WHERE toLower(toString(" + std::string(var) + "[prop])) CONTAINS toLower($query))"});
}

// The relationship comes back as a map with "type" and "props", and row_to_triplet reads "type"
// from it.
constexpr std::string_view TRIPLET_RETURN = "RETURN src, {type: type(r), props: properties(r)} AS r, tgt";
// Undirected matches see each relationship from both ends: keep one row per
// relationship and report it from its stored start node to its stored end node.
constexpr std::string_view DISTINCT_RELATIONSHIP = "WITH DISTINCT r";
constexpr std::string_view STORED_DIRECTION_RETURN =
    "RETURN startNode(r) AS src, {type: type(r), props: properties(r)} AS r, endNode(r) AS tgt";

std::string label_part(const std::optional<std::string>& label) {
  // No label, or an empty one, leaves the node unlabelled. Other labels are checked and quoted by
  // quote_name.
  if (!label || label->empty()) return "";
  return ":" + quote_name(*label, "label");
}

// ---- conversions ----------------------------------------------------------------------

json::object as_map(const json::value& raw) {
  // A null value counts as an empty map. Any other value that is not a map raises TypeError with
  // its Python type name.
  if (raw.is_null()) return {};
  if (const json::object* o = raw.if_object()) return *o;
  throw tavlo_core::TypeError("cannot convert a value of type '" + std::string(internal::py_type_name(raw)) +
                              "' to a map of node properties");
}

// The key is erased so it does not reach the metadata. A missing key gives the fallback, and
// either value is turned into text.
std::string take_text(json::object& props, std::string_view key, const json::value& fallback) {
  json::value v = fallback;
  if (auto it = props.find(key); it != props.end()) {
    v = it->value();
    props.stable_erase(it);
  }
  return internal::py_str(v);
}

std::vector<Node> node_results(const std::vector<GraphRow>& rows, std::string_view column) {
  std::vector<Node> out;
  for (const GraphRow& row : rows) {
    const json::value* v = row.if_contains(column);
    // Rows that lack the column, or hold null in it, are skipped, so fewer nodes than rows can
    // come back.
    if (v == nullptr || v->is_null()) continue;
    out.push_back(Neo4jAgenticGraphCapability::row_to_node(*v));
  }
  return out;
}

std::vector<Triplet> triplet_results(const std::vector<GraphRow>& rows) {
  std::vector<Triplet> out;
  out.reserve(rows.size());
  // Each row gives exactly one triplet, even one whose parts are missing, which then have empty
  // fields.
  for (const GraphRow& row : rows) out.push_back(Neo4jAgenticGraphCapability::row_to_triplet(row));
  return out;
}

// ---- the pattern check ----------------------------------------------------------------

class PatternCheck {
 public:
  // A recursive-descent check over the pattern text. p_ is the read position, and it is reported
  // one-based when the check fails.
  explicit PatternCheck(std::string_view text) : s_(text) {}

  void run() {
    // The pattern is one or more comma-separated parts and must use the whole text. For example,
    // "(a) RETURN a" stops at "R" and fails at character 5.
    part();
    while (accept(',')) part();
    skip();
    if (p_ != s_.size()) fail();
  }

 private:
  [[noreturn]] void fail() const {
    throw DatastoreValueError(
        "Invalid query_pattern: only a Cypher pattern of node and relationship elements with labels, types, "
        "variables, ranges and maps of literals is accepted (rejected at character " +
        std::to_string(p_ + 1) + "). Correct the value and retry.");
  }

  void skip() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\n' || s_[p_] == '\r')) ++p_;
  }
  bool peek(char c) {
    skip();
    return p_ < s_.size() && s_[p_] == c;
  }
  bool accept(char c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }
  void expect(char c) {
    if (!accept(c)) fail();
  }
  bool peek_name() {
    skip();
    if (p_ >= s_.size()) return false;
    const auto c = static_cast<unsigned char>(s_[p_]);
    // Names may start only with a backtick, "_" or an ASCII letter; any non-ASCII byte ends a
    // plain name.
    return c == '`' || c == '_' || (c < 0x80 && std::isalpha(c) != 0);
  }
  // A plain or backticked name; gives the plain form for keyword checks.
  std::string name() {
    if (!peek_name()) fail();
    // In a backticked name a doubled backtick is an escaped backtick, and an unclosed name fails.
    // The empty return means a backticked word can never pass the true/false/null check.
    if (s_[p_] == '`') {
      ++p_;
      for (;;) {
        if (p_ >= s_.size()) fail();
        if (s_[p_] == '`') {
          if (p_ + 1 < s_.size() && s_[p_ + 1] == '`') {
            p_ += 2;
            continue;
          }
          ++p_;
          return {};
        }
        ++p_;
      }
    }
    const std::size_t start = p_;
    while (p_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[p_]);
      if (c >= 0x80 || !(std::isalnum(c) != 0 || c == '_')) break;
      ++p_;
    }
    return std::string(s_.substr(start, p_ - start));
  }
  bool digits() {
    const std::size_t start = p_;
    while (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_])) != 0) ++p_;
    return p_ > start;
  }
  void number() {
    skip();
    if (!digits()) fail();
    // A fraction needs a digit after the dot, so "1." leaves the dot unread. An exponent needs
    // digits, so "1.5e-3" passes and "1e" fails.
    if (p_ + 1 < s_.size() && s_[p_] == '.' && std::isdigit(static_cast<unsigned char>(s_[p_ + 1])) != 0) {
      ++p_;
      digits();
    }
    if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
      ++p_;
      if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
      if (!digits()) fail();
    }
  }
  void text() {
    // The read position must be on the opening quote. A backslash skips the next character, so \'
    // stays inside the text, and an unclosed text fails.
    const char quote = s_[p_++];
    while (p_ < s_.size() && s_[p_] != quote) {
      if (s_[p_] == '\\') ++p_;
      ++p_;
    }
    if (p_ >= s_.size()) fail();
    ++p_;
  }
  void literal(int depth) {
    // List nesting is limited to 32 levels, which bounds the recursion.
    if (depth > 32) fail();
    skip();
    if (p_ >= s_.size()) fail();
    const char c = s_[p_];
    if (c == '\'' || c == '"') return text();
    if (c == '-') {
      ++p_;
      // number() skips whitespace first, so "- 5" is accepted as a negative number.
      return number();
    }
    if (std::isdigit(static_cast<unsigned char>(c)) != 0) return number();
    if (c == '[') {
      ++p_;
      if (accept(']')) return;
      literal(depth + 1);
      while (accept(',')) literal(depth + 1);
      expect(']');
      return;
    }
    std::string word = name();
    for (char& ch : word) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // Besides texts, numbers and lists, only the words true, false and null are accepted, in any
    // letter case. Parameters, function calls and expressions fail here.
    if (word != "true" && word != "false" && word != "null") fail();
  }
  void properties() {
    // Map keys are names and values are literals; an empty map "{}" is accepted.
    expect('{');
    if (accept('}')) return;
    do {
      name();
      expect(':');
      literal(0);
    } while (accept(','));
    expect('}');
  }
  void node() {
    expect('(');
    if (peek_name()) name();
    if (accept(':')) {
      // Node labels may be joined by "|", "&" or ":", while relationship types below accept only
      // "|".
      name();
      while (accept('|') || accept('&') || accept(':')) name();
    }
    if (peek('{')) properties();
    expect(')');
  }
  void relationship_body() {
    if (peek_name()) name();
    if (accept(':')) {
      name();
      while (accept('|')) name();
    }
    // Accepted ranges include "*", "*2", "*1..3" and "*..3"; the numbers are not checked against
    // each other.
    if (accept('*')) {
      skip();
      if (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_])) != 0) digits();
      skip();
      if (s_.substr(p_).starts_with("..")) {
        p_ += 2;
        skip();
        if (p_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[p_])) != 0) digits();
      }
    }
    if (peek('{')) properties();
  }
  bool relationship() {
    const bool left = accept('<');
    if (!accept('-')) {
      // A "<" without a "-" fails. A missing "-" alone ends the chain and returns false, so part()
      // stops after the last node.
      if (left) fail();
      return false;
    }
    if (accept('[')) {
      relationship_body();
      expect(']');
    }
    expect('-');
    accept('>');
    return true;
  }
  void part() {
    // An optional path variable: "p = (a)-->(b)".
    if (peek_name()) {
      name();
      expect('=');
    }
    node();
    while (relationship()) node();
  }

  std::string_view s_;
  std::size_t p_ = 0;
};

}  // namespace

Neo4jAgenticGraphCapability::Neo4jAgenticGraphCapability(RetrieveFunction retrieve) : retrieve_(std::move(retrieve)) {}

void Neo4jAgenticGraphCapability::check_pattern(std::string_view pattern) { PatternCheck(pattern).run(); }

// ---- the searches (each copies the read function into its frame first) ---------------

Task<std::vector<Triplet>> Neo4jAgenticGraphCapability::get_neighborhood(GetNeighborhoodArgs args) {
  RetrieveFunction retrieve = retrieve_;
  // At least one of the three constraints is needed; otherwise the statement would have an empty
  // WHERE. The node and target ids match either the id or the name property.
  if (!args.node_id && !args.relationship_type && !args.target_node_id) {
    throw DatastoreValueError(std::string(NEIGHBORHOOD_CONSTRAINT_MESSAGE));
  }
  json::object params{{"limit", args.limit}};
  std::string conditions;
  auto add = [&conditions](std::string_view condition) {
    if (!conditions.empty()) conditions += " AND ";
    conditions += condition;
  };
  if (args.node_id) {
    add("(src.id = $node_id OR src.name = $node_id)");
    params["node_id"] = *args.node_id;
  }
  if (args.relationship_type) {
    add("type(r) = $relationship_type");
    params["relationship_type"] = *args.relationship_type;
  }
  if (args.target_node_id) {
    add("(tgt.id = $target_node_id OR tgt.name = $target_node_id)");
    params["target_node_id"] = *args.target_node_id;
  }
  // All lines sit at the same indent, so render removes it completely. DISTINCT r comes before
  // LIMIT, so the limit counts relationships rather than rows seen from both ends.
  const std::string statement = render({{12, "MATCH (src)-[r]-(tgt)"},
                                        {12, "WHERE " + conditions},
                                        {12, std::string(DISTINCT_RELATIONSHIP)},
                                        {12, std::string(STORED_DIRECTION_RETURN)},
                                        {12, "LIMIT $limit"}});
  std::vector<GraphRow> rows = co_await retrieve(statement, std::move(params));
  co_return triplet_results(rows);
}

Task<std::vector<Node>> Neo4jAgenticGraphCapability::search_node(SearchNodeArgs args) {
  RetrieveFunction retrieve = retrieve_;
  // The label, when given, is quoted into the pattern. The text is compared without regard to case
  // through $query.
  std::vector<Line> lines{{12, "MATCH (n" + label_part(args.node_label) + ")"}};
  add_text_test(lines, "n");
  lines.push_back({12, "RETURN n"});
  lines.push_back({12, "LIMIT $limit"});
  json::object params{{"query", args.query}, {"limit", args.limit}};
  std::vector<GraphRow> rows = co_await retrieve(render(lines), std::move(params));
  co_return node_results(rows, "n");
}

Task<std::vector<Triplet>> Neo4jAgenticGraphCapability::search_relationship(SearchRelationshipArgs args) {
  RetrieveFunction retrieve = retrieve_;
  const std::string labels = label_part(args.node_label);
  // The first statement finds up to $limit distinct relationship types whose name contains the
  // query. Each type then gets one LIMIT 1 statement, so at most `limit` triplets come back.
  const std::string types_statement = render({{12, "MATCH ()-[r]-()"},
                                              {12, "WHERE toLower(type(r)) CONTAINS toLower($query)"},
                                              {12, "RETURN DISTINCT type(r) AS rel_type"},
                                              {12, "LIMIT $limit"}});
  json::object params{{"query", args.query}, {"limit", args.limit}};
  std::vector<GraphRow> types = co_await retrieve(types_statement, std::move(params));
  std::vector<Triplet> out;
  for (const GraphRow& row : types) {
    const json::value* rel_type = row.if_contains("rel_type");
    // Missing or falsy type cells are skipped. A type whose single statement finds no match, for
    // example because of the source label, adds nothing.
    if (rel_type == nullptr || !internal::py_truthy(*rel_type)) continue;
    const std::string type = quote_name(internal::py_str(*rel_type), "relationship type");
    const std::string statement = render({{16, "MATCH (src" + labels + ")-[r:" + type + "]->(tgt)"},
                                          {16, std::string(TRIPLET_RETURN)},
                                          {16, "LIMIT 1"}});
    json::object no_params;
    std::vector<GraphRow> rows = co_await retrieve(statement, std::move(no_params));
    if (!rows.empty()) out.push_back(row_to_triplet(rows.front()));
  }
  co_return out;
}

Task<std::vector<Triplet>> Neo4jAgenticGraphCapability::search_rel_of_node(SearchRelOfNodeArgs args) {
  RetrieveFunction retrieve = retrieve_;
  std::string pattern = "(src)-[r]->(tgt)";
  std::string condition;
  // Every direction other than OUTGOING or INCOMING is treated as both ways.
  const bool both = args.direction != RelationshipDirection::OUTGOING && args.direction != RelationshipDirection::INCOMING;
  if (args.direction == RelationshipDirection::OUTGOING) {
    condition = "(src.id = $node_id OR src.name = $node_id)";
  } else if (args.direction == RelationshipDirection::INCOMING) {
    condition = "(tgt.id = $node_id OR tgt.name = $node_id)";
  } else {
    pattern = "(src)-[r]-(tgt)";
    condition = "(src.id = $node_id OR src.name = $node_id OR tgt.id = $node_id OR tgt.name = $node_id)";
  }
  std::vector<Line> lines{{12, "MATCH " + pattern},
                          {12, "WHERE (" + condition + ") AND toLower(type(r)) CONTAINS toLower($query)"}};
  // Only the undirected match sees each relationship twice, so only it needs the DISTINCT step and
  // the stored direction.
  if (both) {
    lines.push_back({12, std::string(DISTINCT_RELATIONSHIP)});
    lines.push_back({12, std::string(STORED_DIRECTION_RETURN)});
  } else {
    lines.push_back({12, std::string(TRIPLET_RETURN)});
  }
  lines.push_back({12, "LIMIT $limit"});
  json::object params{{"node_id", args.node_id}, {"query", args.query}, {"limit", args.limit}};
  std::vector<GraphRow> rows = co_await retrieve(render(lines), std::move(params));
  co_return triplet_results(rows);
}

Task<std::vector<Node>> Neo4jAgenticGraphCapability::search_target_of_rel(SearchTargetOfRelArgs args) {
  RetrieveFunction retrieve = retrieve_;
  json::object params{{"query", args.query}, {"limit", args.limit}};
  std::string source_line;
  if (args.source_node_id) {
    // The source is matched by id only. When it is absent, the line stays empty, and render keeps
    // it as a blank line between WHERE and RETURN.
    source_line = "AND src.id = $source_node_id";
    params["source_node_id"] = *args.source_node_id;
  }
  std::vector<Line> lines{{12, "MATCH (src)-[r:" + quote_name(args.relationship_type, "relationship type") + "]->(tgt)"}};
  add_text_test(lines, "tgt");
  lines.push_back({12, source_line});
  lines.push_back({12, "RETURN tgt"});
  lines.push_back({12, "LIMIT $limit"});
  std::vector<GraphRow> rows = co_await retrieve(render(lines), std::move(params));
  co_return node_results(rows, "tgt");
}

Task<std::vector<Node>> Neo4jAgenticGraphCapability::search_autocomplete(SearchAutocompleteArgs args) {
  RetrieveFunction retrieve = retrieve_;
  const std::string& var = args.search_var;
  // The variable must be an ASCII identifier, the same rule as the regex in the error message,
  // because it is spliced into WHERE and RETURN.
  bool plain = !var.empty() && (std::isalpha(static_cast<unsigned char>(var.front())) != 0 || var.front() == '_');
  for (const char ch : var) {
    const auto c = static_cast<unsigned char>(ch);
    plain = plain && c < 0x80 && (std::isalnum(c) != 0 || c == '_');
  }
  if (!plain) {
    throw DatastoreValueError("Invalid search_var: " + internal::py_repr(var) +
                              ". It must be a Cypher variable matching ^[A-Za-z_][A-Za-z0-9_]*$. Correct the value "
                              "and retry.");
  }
  // The pattern is checked before it is spliced into MATCH; an invalid one fails before anything
  // is sent.
  check_pattern(args.query_pattern);
  std::vector<Line> lines{{12, "MATCH " + args.query_pattern}};
  add_text_test(lines, var);
  lines.push_back({12, "RETURN " + var + " AS n"});
  lines.push_back({12, "LIMIT $limit"});
  json::object params{{"query", args.query}, {"limit", args.limit}};
  std::vector<GraphRow> rows = co_await retrieve(render(lines), std::move(params));
  co_return node_results(rows, "n");
}

Task<ConstrainedSearchResult> Neo4jAgenticGraphCapability::search_constrained(SearchConstrainedArgs args) {
  RetrieveFunction retrieve = retrieve_;
  // An empty relationship type counts as none and matches any type.
  const std::string rel = args.relationship_type && !args.relationship_type->empty()
                              ? "[r:" + quote_name(*args.relationship_type, "relationship type") + "]"
                              : std::string("[r]");
  json::object params{{"query", args.query}, {"limit", args.limit}};
  std::vector<std::string> conditions;
  if (args.source_node_id) {
    conditions.emplace_back("src.id = $source_node_id");
    params["source_node_id"] = *args.source_node_id;
  }
  if (args.target_node_id) {
    conditions.emplace_back("tgt.id = $target_node_id");
    params["target_node_id"] = *args.target_node_id;
  }
  // Each condition list ends with a text test, so the WHERE built below is never empty.
  std::string ending;
  // A null column marks the triplet branch, taken for any position other than SOURCE or TARGET.
  const char* column = nullptr;
  if (args.position == SearchPosition::SOURCE) {
    conditions.push_back(text_test("src"));
    ending = " RETURN src AS n LIMIT $limit";
    column = "n";
  } else if (args.position == SearchPosition::TARGET) {
    conditions.push_back(text_test("tgt"));
    ending = " RETURN tgt AS n LIMIT $limit";
    column = "n";
  } else {
    conditions.emplace_back("toLower(type(r)) CONTAINS toLower($query)");
    ending = " " + std::string(TRIPLET_RETURN) + " LIMIT $limit";
  }
  // For TARGET with no ids and no type this gives "MATCH (src)-[r]->(tgt) WHERE any(...) RETURN
  // tgt AS n LIMIT $limit" on one line, without render.
  std::string statement = "MATCH (src)-" + rel + "->(tgt) WHERE ";
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    if (i > 0) statement += " AND ";
    statement += conditions[i];
  }
  statement += ending;
  std::vector<GraphRow> rows = co_await retrieve(statement, std::move(params));
  if (column != nullptr) co_return ConstrainedSearchResult(node_results(rows, column));
  co_return ConstrainedSearchResult(triplet_results(rows));
}

// ---- conversions ----------------------------------------------------------------------

Node Neo4jAgenticGraphCapability::row_to_node(const json::value& raw) {
  json::object props = as_map(raw);
  json::value id = nullptr;
  if (auto it = props.find("id"); it != props.end()) {
    id = it->value();
    props.stable_erase(it);
  }
  // A falsy id, such as "" or 0, is dropped and replaced by "name". That key is then also removed,
  // and "" is used when both are falsy. For example, {"id": "", "name": "Ann", "label": "Person"}
  // gives id "Ann", type "Person" and empty metadata.
  if (!internal::py_truthy(id)) {
    id = nullptr;
    if (auto it = props.find("name"); it != props.end()) {
      id = it->value();
      props.stable_erase(it);
    }
    if (!internal::py_truthy(id)) id = "";
  }
  const std::string label = take_text(props, "label", json::string());
  // The type falls back to the label, and both keys are removed from the metadata.
  std::string type = take_text(props, "type", json::string(label));
  Node node;
  node.id = internal::py_str(id);
  node.type = std::move(type);
  node.metadata = std::move(props);
  return node;
}

Triplet Neo4jAgenticGraphCapability::row_to_triplet(const GraphRow& row) {
  auto part = [&row](std::string_view key) -> json::object {
    const json::value* v = row.if_contains(key);
    // Missing or falsy parts become empty maps. A truthy part that is not a map makes as_map
    // throw.
    if (v == nullptr || !internal::py_truthy(*v)) return {};
    return as_map(*v);
  };
  const json::object src = part("src");
  const json::object tgt = part("tgt");
  const json::object rel = part("r");
  auto identifier = [](const json::object& node) -> std::string {
    // Unlike row_to_node, a present "id" wins even when falsy, and no key is removed; the whole
    // map becomes the metadata.
    if (const json::value* id = node.if_contains("id")) return internal::py_str(*id);
    if (const json::value* name = node.if_contains("name")) return internal::py_str(*name);
    return "";
  };
  auto type_of = [](const json::object& o) -> std::string {
    const json::value* t = o.if_contains("type");
    return t == nullptr ? std::string() : internal::py_str(*t);
  };
  Node source;
  source.id = identifier(src);
  source.type = type_of(src);
  source.metadata = src;
  Node target;
  target.id = identifier(tgt);
  target.type = type_of(tgt);
  target.metadata = tgt;
  Edge edge;
  // The type comes from the "type" entry that TRIPLET_RETURN and STORED_DIRECTION_RETURN put into
  // r.
  edge.type = type_of(rel);
  edge.source_id = source.id;
  edge.target_id = target.id;
  return Triplet{.source = std::move(source), .relationship = std::move(edge), .target = std::move(target)};
}

}  // namespace tavlo_datastore::data_store::neo4j
