#pragma once
// The stores of the Elasticsearch family against their real node through an HTTP relay
// that answers in the node's place (support/http_fault_relay.hpp), as a proxy in front
// of a restarting node does: the first attempts of each request answered 503, 502 or
// 504 and then passed on; a write the node made whose answer was lost to a 502 or 504,
// or to its kept connection closing without one; a relay that answers 503 to every
// attempt; and the retry settings of the connection parameters. Each test of a store
// folder calls these with its engine's store maker.
//
//   TEST(..., ...) {
//     tavlo_elastic_test::retry::first_attempts_refused_then_passed(server_url, make_store, admin_client());
//   }

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "integration/elastic_family_support.hpp"
#include "support/error_text.hpp"
#include "support/http_fault_relay.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/core/capabilities/data_store_capability.hpp"
#include "tavlo_datastore/core/filters/filter.hpp"

namespace tavlo_elastic_test::retry {

namespace json = boost::json;
using Relay = tavlo_test::HttpFaultRelay;

// A store of the engine on `url` over `index`, with the fulltext and the vector
// capability (a FakeEMInvoker), made with `connection_params` when given.
template <class Store>
using MakeStore = std::function<std::shared_ptr<Store>(const std::string& url, const std::string& index,
                                                       std::optional<json::object> connection_params)>;

using Admin = std::shared_ptr<tavlo_datastore::net::ElasticClient>;

// The port of an "http://host:port" URL.
inline int port_of(const std::string& url) {
  const std::string rest = url.substr(url.rfind(':') + 1);
  return std::stoi(rest.substr(0, rest.find('/')));
}

// Answers the first `n` attempts of each request (the same method, target and body)
// with `answer` and passes the rest on.
inline Relay::Rule first_attempts(int n, Relay::Answer answer) {
  auto seen = std::make_shared<std::map<std::string, int>>();
  return [seen, n, answer = std::move(answer)](const Relay::Request& r, int) {
    int& count = (*seen)[r.method + " " + r.target + "\n" + r.body];
    if (count++ < n) return Relay::Decision{.action = Relay::Action::ANSWER, .answer = answer};
    return Relay::Decision{};
  };
}

// Passes the first request whose target holds `needle` on to the node and answers the
// client with `answer` in its place: the node acted, its answer was lost.
inline Relay::Rule answer_lost(const std::string& needle, Relay::Answer answer) {
  return Relay::first(
      1, std::move(answer), [needle](const Relay::Request& r) { return r.target.find(needle) != std::string::npos; },
      Relay::Action::PASS_THEN_ANSWER);
}

// Passes the first request whose target holds `needle` on to the node, then closes the
// connection without an answer: the node acted, and the HTTP layer sends the request
// again on a new connection.
inline Relay::Rule closed_after_passing(const std::string& needle) {
  return Relay::first(
      1, {}, [needle](const Relay::Request& r) { return r.target.find(needle) != std::string::npos; },
      Relay::Action::PASS_THEN_CLOSE);
}

// The documents of `index` as the node counts them (refreshed first).
inline std::int64_t document_count(const Admin& admin, const std::string& index) {
  tavlo_core::syncify(admin->refresh(index));
  return tavlo_core::syncify(admin->count(index)).at("count").to_number<std::int64_t>();
}

// How many of the relay's answers were its own (not the node's).
inline int answered_by_relay(const Relay& relay) {
  int n = 0;
  for (const Relay::Seen& s : relay.seen()) n += s.action != Relay::Action::PASS;
  return n;
}

// The first attempts of every request refused with a try-again status, then passed:
// ensure_index, create and retrieve succeed, and each chunk is one document.
template <class Store>
void first_attempts_refused_then_passed(const std::string& url, const MakeStore<Store>& make_store,
                                        const Admin& admin) {
  struct Case {
    const char* name;
    Relay::Answer answer;
    int refused;
  };
  const std::vector<Case> cases{{"503 Slow Down twice", Relay::plain(503, "Slow Down"), 2},
                                {"502 Bad Gateway once", Relay::plain(502, "Bad Gateway"), 1},
                                {"504 Gateway Timeout once", Relay::plain(504, "Gateway Timeout"), 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string index = fresh_index("tavlo-retry");
    IndexGuard guard(admin, index);
    Relay relay(port_of(url));
    relay.set_rule(first_attempts(c.refused, c.answer));
    std::shared_ptr<Store> store = make_store(relay.url(), index, std::nullopt);
    const std::string failure = tavlo_test::error_text([&] {
      tavlo_core::syncify(store->vector()->ensure_index());
      tavlo_core::syncify(store->vector()->create(articles()));
      tavlo_datastore::core::capabilities::RetrieveArgs args{
          .options = tavlo_datastore::core::filters::QueryOptions({.limit = 10})};
      const std::vector<Chunk> found = tavlo_core::syncify(store->vector()->retrieve("solar", std::move(args)));
      EXPECT_EQ(found.size(), 4u);
    });
    EXPECT_EQ(failure, "(no error)");
    EXPECT_EQ(document_count(admin, index), 4);
    // Every request went through the relay, the index check first.
    EXPECT_GE(relay.count("HEAD", "/" + index), c.refused + 1);
    EXPECT_GT(answered_by_relay(relay), 0);
    tavlo_core::syncify(store->close());
  }
}

// Writes the node made although the client got a 502 or 504 in place of the answer, or
// none on a kept connection: sent again, each happens once. A bulk write under the
// chunks' ids leaves one document each; a conditional metadata write and a conditional
// delete, which meet their own earlier attempt as a version conflict, count as made.
template <class Store>
void writes_whose_answer_was_lost_happen_once(const std::string& url, const MakeStore<Store>& make_store,
                                              const Admin& admin) {
  const std::string index = fresh_index("tavlo-retry-lost");
  IndexGuard guard(admin, index);
  Relay relay(port_of(url));
  std::shared_ptr<Store> store = make_store(relay.url(), index, std::nullopt);
  tavlo_core::syncify(store->vector()->ensure_index());

  relay.set_rule(answer_lost("/_bulk", Relay::plain(502, "Bad Gateway")));
  tavlo_core::syncify(store->vector()->create(articles()));
  EXPECT_EQ(answered_by_relay(relay), 1);
  EXPECT_EQ(relay.count("POST", "/_bulk"), 2);
  EXPECT_EQ(document_count(admin, index), 4);

  auto fulltext = store->fulltext();
  const json::object read{{"topic", "energy"}, {"year", 2021}};
  const json::object changed{{"topic", "power"}, {"year", 2021}};
  relay.set_rule(answer_lost("/_update/", Relay::plain(502, "Bad Gateway")));
  EXPECT_TRUE(tavlo_core::syncify(fulltext->set_metadata_fields_if_unchanged("a1", read, changed, {"topic"})));
  EXPECT_EQ(answered_by_relay(relay), 1);
  const std::optional<Chunk> a1 = tavlo_core::syncify(fulltext->get_by_id("a1"));
  ASSERT_TRUE(a1.has_value());
  EXPECT_EQ(a1->metadata, changed);
  // Another writer's change is still a conflict: the metadata read is no longer stored.
  EXPECT_FALSE(tavlo_core::syncify(fulltext->set_metadata_fields_if_unchanged("a1", read, changed, {"topic"})));
  // The kept connection closed once the node made the write: sent again on a new one,
  // it meets the node's own write, which counts as made.
  relay.set_rule(closed_after_passing("/_update/"));
  EXPECT_TRUE(tavlo_core::syncify(fulltext->set_metadata_fields_if_unchanged("a1", changed, read, {"topic"})));
  EXPECT_EQ(relay.count("POST", "/_update/"), 2);
  const std::optional<Chunk> back = tavlo_core::syncify(fulltext->get_by_id("a1"));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->metadata, read);

  relay.set_rule(answer_lost("/_bulk", Relay::plain(504, "Gateway Timeout")));
  std::vector<std::pair<std::string, std::string>> expected{{"a2", "energy"}};
  EXPECT_EQ(tavlo_core::syncify(fulltext->delete_by_ids_if_metadata(std::move(expected), "topic")), 1);
  EXPECT_EQ(answered_by_relay(relay), 1);
  EXPECT_FALSE(tavlo_core::syncify(fulltext->get_by_id("a2")).has_value());
  EXPECT_EQ(document_count(admin, index), 3);
  tavlo_core::syncify(store->close());
}

// A relay that answers 503 to every attempt: the call fails after 1 + 3 attempts,
// naming the status.
template <class Store>
void always_refused_fails_naming_the_status(const std::string& url, const MakeStore<Store>& make_store,
                                            const Admin& admin) {
  const std::string index = fresh_index("tavlo-retry-refused");
  IndexGuard guard(admin, index);
  Relay relay(port_of(url));
  relay.set_rule(Relay::always(Relay::plain(503, "Slow Down")));
  std::shared_ptr<Store> store = make_store(relay.url(), index, std::nullopt);
  const std::string failure = tavlo_test::error_text([&] { tavlo_core::syncify(store->vector()->ensure_index()); });
  EXPECT_NE(failure.find("503"), std::string::npos) << failure;
  EXPECT_EQ(relay.count("HEAD", "/" + index), 4);
  EXPECT_EQ(relay.count(), 4);  // nothing after the failed check
}

// The connection parameters' retry settings, on the store's connection and (OpenSearch)
// its k-NN connection: max_retries 0 lets the first 503 fail, retry_on_status replaces
// the statuses retried.
template <class Store>
void connection_params_set_the_retries(const std::string& url, const MakeStore<Store>& make_store,
                                       const Admin& admin) {
  const std::string index = fresh_index("tavlo-retry-params");
  IndexGuard guard(admin, index);
  Relay relay(port_of(url));
  {
    SCOPED_TRACE("max_retries 0");
    std::shared_ptr<Store> store = make_store(relay.url(), index, json::object{{"max_retries", 0}});
    relay.set_rule(Relay::always(Relay::plain(503, "Slow Down")));
    const std::string failure = tavlo_test::error_text([&] { tavlo_core::syncify(store->vector()->ensure_index()); });
    EXPECT_NE(failure.find("503"), std::string::npos) << failure;
    EXPECT_EQ(relay.count("HEAD"), 1);
    relay.set_rule(Relay::always(Relay::plain(503, "Slow Down")));
    tavlo_test::error_text([&] { tavlo_core::syncify(store->vector()->retrieve("solar")); });
    EXPECT_EQ(relay.count("", "/_search"), 1);
    tavlo_core::syncify(store->close());
  }
  {
    SCOPED_TRACE("retry_on_status [500]");
    std::shared_ptr<Store> store =
        make_store(relay.url(), index, json::object{{"retry_on_status", json::array{500}}});
    relay.set_rule(Relay::first(1, Relay::plain(503, "Slow Down")));
    const std::string failure = tavlo_test::error_text([&] { tavlo_core::syncify(store->vector()->ensure_index()); });
    EXPECT_NE(failure.find("503"), std::string::npos) << failure;
    EXPECT_EQ(relay.count("HEAD"), 1);
    relay.set_rule(Relay::first(1, Relay::plain(500, "Internal Server Error")));
    EXPECT_EQ(tavlo_test::error_text([&] { tavlo_core::syncify(store->vector()->ensure_index()); }), "(no error)");
    EXPECT_EQ(relay.count("HEAD"), 2);
    tavlo_core::syncify(store->close());
  }
}

}  // namespace tavlo_elastic_test::retry
