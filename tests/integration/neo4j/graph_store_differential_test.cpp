// The older Neo4j and FalkorDB graph stores walk the same random graphs alike: the same
// nodes and relationships up to internal ids, except that FalkorDB lists a start node
// only when a path returns to it. Both are also held to a walk computed here: paths of
// 1 to depth relationships, each relationship at most once per path, in either
// direction.

#include "tavlo_datastore/build_config.hpp"

#if TAVLO_WITH_FALKORDB

#include <unistd.h>

#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "integration/neo4j/neo4j_support.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/graph_data_store.hpp"
#include "tavlo_datastore/net/falkordb.hpp"
#include "tavlo_datastore/net/redis.hpp"

namespace {

namespace json = boost::json;
using namespace tavlo_datastore::graph_data_store;
using tavlo_core::syncify;

// An edge of the generated graph, naming its ends by index into Graph::nodes. w is written as the
// property "w".
struct Rel {
  std::string type;
  int from;
  int to;
  int w;
};

struct Graph {
  std::vector<Node> nodes;
  std::vector<Rel> rels;
};

// Draws 6 to 14 nodes, labelled A or B, each with grp 0..2 and one of three tags. It then makes
// between n/2 and n+6 attempts at relationships.
Graph random_graph(std::mt19937& rng) {
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Graph g;
  const int n = pick(6, 14);
  const std::vector<std::string> tags = {"red", "green", "blue"};
  for (int i = 0; i < n; ++i) {
    g.nodes.push_back(Node{.id = "n" + std::to_string(i),
                           .type = pick(0, 1) == 0 ? "A" : "B",
                           .metadata = {{"grp", pick(0, 2)}, {"tag", tags[static_cast<std::size_t>(pick(0, 2))]}}});
  }
  std::set<std::tuple<std::string, int, int>> seen;
  const int m = pick(n / 2, n + 6);
  for (int k = 0; k < m; ++k) {
    // 'R' plus 0..2 gives the types R, S or T.
    Rel r{.type = std::string(1, static_cast<char>('R' + pick(0, 2))), .from = pick(0, n - 1), .to = pick(0, n - 1),
          .w = pick(0, 9)};
    // A drawn self-loop survives only when pick(0, 5) is 0, about one time in six.
    if (pick(0, 5) != 0 && r.from == r.to) continue;  // a few self-loops
    // The stores merge a repeated (type, from, to) into one relationship, so the model keeps only
    // the first.
    if (seen.insert({r.type, r.from, r.to}).second) g.rels.push_back(r);
  }
  return g;
}

// What a walk reaches: the ends of the paths (start nodes only when a path returns to
// them) and the relationships on them.
struct Walked {
  std::set<int> ends;
  std::set<std::size_t> rels;
};

// Depth-first enumeration of every path of 1 to depth relationships from each start. Every prefix
// counts as a path. Example: starts {0}, depth 2, rels 0->1 and 1->2 give ends {1, 2}; 0 is an end
// only if a path returns to it.
Walked walk(const Graph& g, const std::set<int>& starts, int depth) {
  Walked out;
  std::vector<bool> used(g.rels.size(), false);
  std::vector<std::size_t> path;
  std::function<void(int, int)> step = [&](int at, int left) {
    if (left == 0) return;
    for (std::size_t i = 0; i < g.rels.size(); ++i) {
      // used marks the relationships on the current path. A path may revisit a node but never
      // reuse a relationship.
      if (used[i]) continue;
      const Rel& r = g.rels[i];
      int next = -1;
      // For a self-loop from equals at, so next is the same node, which makes it an end.
      if (r.from == at) {
        next = r.to;
      } else if (r.to == at) {
        next = r.from;
      } else {
        continue;
      }
      used[i] = true;
      path.push_back(i);
      out.ends.insert(next);
      out.rels.insert(path.begin(), path.end());
      step(next, left - 1);
      path.pop_back();
      // Unmarked on the way back so other paths may cross this relationship.
      used[i] = false;
    }
  };
  for (int s : starts) step(s, depth);
  return out;
}

// A traversal's result with internal ids replaced by the nodes' "id" properties:
// node id -> {"labels", "properties"}; "type|from|to" -> properties.
struct Canonical {
  std::map<std::string, json::object> nodes;
  std::map<std::string, json::object> rels;
};

// Internal ids are translated through names; an unknown id becomes "?". A repeated node id or
// relationship key fails the emplace check, so each must be listed once.
Canonical canonical(const TraversalResult& result, const std::map<std::string, std::string>& names) {
  Canonical out;
  const auto name = [&](const json::value& internal) {
    auto it = names.find(json::serialize(internal));
    return it == names.end() ? std::string("?") : it->second;
  };
  for (const json::object& n : result.first) {
    EXPECT_TRUE(out.nodes.emplace(name(n.at("id")), json::object{{"labels", n.at("labels")}, {"properties", n.at("properties")}}).second);
  }
  for (const json::object& r : result.second) {
    const std::string key =
        std::string(r.at("type").as_string()) + "|" + name(r.at("start_node")) + "|" + name(r.at("end_node"));
    EXPECT_TRUE(out.rels.emplace(key, r.at("properties").as_object()).second);
  }
  return out;
}

// Keys are serialized JSON, since json::value has no ordering to key a map by.
std::map<std::string, std::string> internal_ids(BaseGraphDataStore& store) {
  std::map<std::string, std::string> out;
  for (const json::object& row : syncify(store.query("MATCH (n) RETURN id(n) AS i, n.id AS k"))) {
    out[json::serialize(row.at("i"))] = std::string(row.at("k").as_string());
  }
  return out;
}

class GraphStoresDifferential : public neo4j_test::Neo4jServerTest {};

TEST_F(GraphStoresDifferential, BothStoresWalkRandomGraphsAlike) {
  const char* falkordb_url = std::getenv("TAVLO_TEST_FALKORDB_URL");
  if (falkordb_url == nullptr || *falkordb_url == '\0') GTEST_SKIP() << "TAVLO_TEST_FALKORDB_URL is not set";
  const auto o = tavlo_datastore::net::RedisClientOptions::from_url(falkordb_url);
  // The pid in the graph name keeps separate test processes apart.
  const std::string graph_name = "t_graph_store_differential_" + std::to_string(::getpid());
  auto neo4j = Neo4jGraphDataStore::create({.uri = *url_, .user = "neo4j", .password = "not-checked"});
  auto falkordb = FalkorDBGraphDataStore::create({.host = o.host, .port = o.port, .graph_name = graph_name});

  // The fixed seed makes the rounds repeatable.
  std::mt19937 rng(20261214);
  const auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  int compared = 0;
  int with_relationships = 0;
  for (int round = 0; round < 4; ++round) {
    // clear() empties only the Neo4j database, so FalkorDB is emptied on its own.
    clear();
    (void)syncify(falkordb->query("MATCH (n) DETACH DELETE n"));
    const Graph g = random_graph(rng);
    for (BaseGraphDataStore* store : {static_cast<BaseGraphDataStore*>(neo4j.get()),
                                      static_cast<BaseGraphDataStore*>(falkordb.get())}) {
      for (const Node& n : g.nodes) ASSERT_TRUE(syncify(store->upsert_node(n)));
      for (const Rel& r : g.rels) {
        Edge e{.type = r.type, .source_id = g.nodes[r.from].id, .target_id = g.nodes[r.to].id, .metadata = {{"w", r.w}}};
        ASSERT_TRUE(syncify(store->upsert_relationship(e)));
      }
    }
    // Internal ids exist only once the stores have written, so they are read after the writes.
    const auto neo4j_names = internal_ids(*neo4j);
    const auto falkordb_names = internal_ids(*falkordb);
    for (int t = 0; t < 12; ++t) {
      TraverseGraphArgs args;
      // Starts are chosen by one id, by grp, or by grp and tag, and the last may match no node.
      switch (pick(0, 2)) {
        case 0: args.node_properties = {{"id", "n" + std::to_string(pick(0, static_cast<int>(g.nodes.size()) - 1))}}; break;
        case 1: args.node_properties = {{"grp", pick(0, 2)}}; break;
        default: args.node_properties = {{"grp", pick(0, 2)}, {"tag", std::vector<std::string>{"red", "green", "blue"}[static_cast<std::size_t>(pick(0, 2))]}};
      }
      args.depth = pick(1, 3);
      if (pick(0, 1) == 0) args.extracted_node_properties = std::vector<std::string>{"tag", "id"};
      if (pick(0, 1) == 0) args.extracted_relationship_properties = std::vector<std::string>{"w"};
      SCOPED_TRACE("round " + std::to_string(round) + ", walk " + std::to_string(t) + ": " +
                   json::serialize(args.node_properties) + " depth " + std::to_string(args.depth));
      const Canonical from_neo4j = canonical(syncify(neo4j->traverse_graph(args)), neo4j_names);
      const Canonical from_falkordb = canonical(syncify(falkordb->traverse_graph(args)), falkordb_names);

      std::set<int> starts;
      for (std::size_t i = 0; i < g.nodes.size(); ++i) {
        bool match = true;
        for (const auto& entry : args.node_properties) {
          // "id" lives in Node::id, not in the metadata, so it is compared there; every other key
          // is compared against the metadata.
          const json::value* v = entry.key() == "id" ? nullptr : g.nodes[i].metadata.if_contains(entry.key());
          const bool equal = entry.key() == "id" ? entry.value() == json::value(g.nodes[i].id) : v && *v == entry.value();
          match = match && equal;
        }
        if (match) starts.insert(static_cast<int>(i));
      }
      const Walked expected = walk(g, starts, static_cast<int>(args.depth));
      std::set<std::string> neo4j_nodes;
      std::set<std::string> falkordb_nodes;
      for (const auto& [id, _] : from_neo4j.nodes) neo4j_nodes.insert(id);
      for (const auto& [id, _] : from_falkordb.nodes) falkordb_nodes.insert(id);
      std::set<std::string> ends;
      for (int i : expected.ends) ends.insert(g.nodes[static_cast<std::size_t>(i)].id);
      // Neo4j lists every start node, whether or not a path returns to it.
      std::set<std::string> neo4j_expected = ends;  // and every start node
      for (int i : starts) neo4j_expected.insert(g.nodes[static_cast<std::size_t>(i)].id);
      EXPECT_EQ(falkordb_nodes, ends);
      EXPECT_EQ(neo4j_nodes, neo4j_expected);
      std::set<std::string> rels;
      for (std::size_t i : expected.rels) {
        const Rel& r = g.rels[i];
        rels.insert(r.type + "|" + g.nodes[static_cast<std::size_t>(r.from)].id + "|" +
                    g.nodes[static_cast<std::size_t>(r.to)].id);
      }
      std::set<std::string> neo4j_rels;
      for (const auto& [key, _] : from_neo4j.rels) neo4j_rels.insert(key);
      // Only Neo4j's relationships are held to the model; FalkorDB's are tied to them on the next
      // check.
      EXPECT_EQ(neo4j_rels, rels);
      // Up to internal ids the two answers are the same maps.
      EXPECT_EQ(from_neo4j.rels, from_falkordb.rels);
      // Neo4j may hold extra start nodes, so the check runs from FalkorDB's side only.
      for (const auto& [id, node] : from_falkordb.nodes) {
        auto it = from_neo4j.nodes.find(id);
        ASSERT_NE(it, from_neo4j.nodes.end()) << id;
        EXPECT_EQ(it->second, node) << id;
      }
      ++compared;
      if (!rels.empty()) ++with_relationships;
    }
  }
  // Four rounds of twelve walks each.
  EXPECT_EQ(compared, 48);
  EXPECT_GT(with_relationships, 20);  // the walks reach something
  (void)syncify(falkordb->graph()->delete_graph());
  syncify(falkordb->close());
  syncify(neo4j->close());
}

}  // namespace

#endif
