// The bulk calls of the Elasticsearch-family client (both stores write through it)
// against the recording stand-in: bodies cut into parts by action count and by bytes
// without separating an action from its document, item failures read across every
// part, 429 refusals of a part or of single items sent again after a back-off, and
// the default bounds on a store's create with and without a batch size.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "support/recording_server.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/elasticsearch/data_store.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/net/elastic_client_internal.hpp"

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::net::ElasticApiError;
using tavlo_datastore::net::ElasticBulkIndexError;
using tavlo_datastore::net::ElasticClient;
using tavlo_datastore::net::ElasticClientOptions;
using tavlo_test::CannedResponse;
using tavlo_test::RecordedRequest;
using tavlo_test::RecordingServer;

using Ids = std::vector<std::string>;

// The action and document lines of one "index" action whose text is `size` bytes long.
void add_index(json::array& entries, const std::string& id, std::size_t size = 1) {
  entries.emplace_back(json::object{{"index", json::object{{"_index", "docs"}, {"_id", id}}}});
  entries.emplace_back(json::object{{"text", std::string(size, 'x')}});
}

void add_delete(json::array& entries, const std::string& id) {
  entries.emplace_back(json::object{{"delete", json::object{{"_index", "docs"}, {"_id", id}}}});
}

json::array index_entries(int count, std::size_t size = 1) {
  json::array entries;
  for (int i = 0; i < count; ++i) add_index(entries, std::to_string(i), size);
  return entries;
}

// The action name and id of each action of a bulk body, in order; a document line
// that does not follow an action that takes one fails the test.
std::vector<std::pair<std::string, std::string>> actions_of(const std::string& body) {
  std::vector<std::pair<std::string, std::string>> out;
  bool document_due = false;
  std::size_t start = 0;
  while (start < body.size()) {
    const std::size_t end = body.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "a body line without its newline";
    if (end == std::string::npos) break;
    const json::value line = json::parse(body.substr(start, end - start));
    start = end + 1;
    if (document_due) {
      document_due = false;
      continue;
    }
    const json::object& action = line.as_object();
    const std::string name(action.begin()->key());
    out.emplace_back(name, std::string(action.begin()->value().at("_id").as_string()));
    document_due = name != "delete";
  }
  EXPECT_FALSE(document_due) << "an action whose document went to another part";
  return out;
}

Ids ids_of(const std::string& body) {
  Ids out;
  for (auto& [name, id] : actions_of(body)) out.push_back(id);
  return out;
}

// A bulk answer with one item per action: 201, or `status` with an error for the
// ids `refuse` names.
std::string bulk_answer(const std::string& body, const std::function<int(const std::string&)>& refuse = {}) {
  json::array items;
  bool errors = false;
  for (auto& [name, id] : actions_of(body)) {
    const int status = refuse ? refuse(id) : 0;
    json::object result{{"_id", id}, {"status", status ? status : 201}};
    if (status) {
      errors = true;
      result["error"] = json::object{{"type", status == 429 ? "es_rejected_execution_exception" : "mapper_exception"},
                                     {"reason", "refused " + id}};
    }
    items.emplace_back(json::object{{name, std::move(result)}});
  }
  return json::serialize(json::object{{"took", 3}, {"errors", errors}, {"items", std::move(items)}});
}

std::vector<RecordedRequest> bulks(const RecordingServer& server) {
  std::vector<RecordedRequest> out;
  for (auto& r : server.requests()) {
    if (r.target.find("/_bulk") != std::string::npos) out.push_back(r);
  }
  return out;
}

std::shared_ptr<ElasticClient> client_on(const RecordingServer& server, std::size_t max_actions,
                                         std::size_t max_bytes, std::chrono::milliseconds delay = std::chrono::milliseconds(1)) {
  ElasticClientOptions options;
  options.hosts = {server.url()};
  options.bulk_max_actions = max_actions;
  options.bulk_max_bytes = max_bytes;
  options.bulk_retry_delay = delay;
  options.retry.base_delay = std::chrono::milliseconds(1);
  options.retry.max_delay = std::chrono::milliseconds(4);
  return std::make_shared<ElasticClient>(std::move(options));
}

TEST(ElasticBulk, BodiesAreCutByCountAndBytesKeepingDocumentsWithTheirActions) {
  // One "index" action of a 1-byte text is 61 bytes of NDJSON with its document.
  const std::size_t one = json::serialize(index_entries(1)[0]).size() + json::serialize(index_entries(1)[1]).size() + 2;
  struct Case {
    const char* name;
    std::size_t max_actions;
    std::size_t max_bytes;
    json::array entries;
    std::vector<Ids> parts;
  };
  json::array mixed_sizes;
  add_index(mixed_sizes, "small");
  add_index(mixed_sizes, "large", 500);
  add_index(mixed_sizes, "after");
  json::array deletes;
  add_delete(deletes, "d1");
  add_index(deletes, "i2");
  add_delete(deletes, "d3");
  add_delete(deletes, "d4");
  add_index(deletes, "i5");
  std::vector<Case> cases;
  cases.push_back({"by count", 3, 1 << 20, index_entries(7), {{"0", "1", "2"}, {"3", "4", "5"}, {"6"}}});
  cases.push_back({"by bytes", 100, 2 * one, index_entries(5), {{"0", "1"}, {"2", "3"}, {"4"}}});
  cases.push_back({"bytes exactly at the bound", 100, 3 * one, index_entries(3), {{"0", "1", "2"}}});
  cases.push_back({"a larger document goes alone", 100, 3 * one, std::move(mixed_sizes), {{"small"}, {"large"}, {"after"}}});
  cases.push_back({"deletes carry no document", 2, 1 << 20, std::move(deletes), {{"d1", "i2"}, {"d3", "d4"}, {"i5"}}});
  cases.push_back({"everything fits", 500, 1 << 20, index_entries(4), {{"0", "1", "2", "3"}}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer server([](const RecordedRequest& r) { return CannedResponse{.body = bulk_answer(r.body)}; });
    auto client = client_on(server, c.max_actions, c.max_bytes);
    const json::value response = syncify(client->bulk(c.entries, {{"refresh", "true"}}));
    const auto sent = bulks(server);
    std::vector<Ids> parts;
    for (const auto& r : sent) {
      parts.push_back(ids_of(r.body));
      EXPECT_EQ(r.target, "/_bulk?refresh=true");  // every part with the call's parameters
      if (parts.back().size() > 1) {
        EXPECT_LE(r.body.size(), c.max_bytes);
      }
    }
    EXPECT_EQ(parts, c.parts);
    std::size_t actions = 0;
    for (const auto& p : c.parts) actions += p.size();
    EXPECT_EQ(response.at("items").as_array().size(), actions);
    EXPECT_EQ(response.at("errors"), false);
  }
}

TEST(ElasticBulk, ItemFailuresOfEveryPartRaiseOnceAllPartsAreSent) {
  RecordingServer server([](const RecordedRequest& r) {
    return CannedResponse{.body = bulk_answer(r.body, [](const std::string& id) { return id == "1" || id == "4" ? 400 : 0; })};
  });
  auto client = client_on(server, 2, 1 << 20);
  try {
    syncify(client->bulk(index_entries(6)));
    FAIL() << "no error";
  } catch (const ElasticBulkIndexError& e) {
    EXPECT_STREQ(e.what(), "2 document(s) failed to index.");
    ASSERT_EQ(e.errors().size(), 2u);
    EXPECT_EQ(e.errors()[0].at("index").at("_id"), "1");
    EXPECT_EQ(e.errors()[1].at("index").at("_id"), "4");
    EXPECT_EQ(e.errors()[0].at("index").at("error").at("reason"), "refused 1");
  }
  EXPECT_EQ(bulks(server).size(), 3u);
}

TEST(ElasticBulk, RefusalsWith429AreSentAgainAfterABackOff) {
  struct Case {
    const char* name;
    // Answers the n-th bulk request (from 0) of the call.
    std::function<CannedResponse(int, const RecordedRequest&)> answer;
    std::vector<Ids> requests;  // the actions of each request sent
    int backoff_ms;             // the least time the back-offs take (10, 20, 40 ms)
    std::optional<long> api_status{};  // the call fails with this status
    std::optional<Ids> failed{};       // the call fails with these items
  };
  const auto refused = [] {
    return CannedResponse{.status = 429, .reason = "Too Many Requests",
                          .body = R"({"error":{"type":"es_rejected_execution_exception","reason":"rejected"}})"};
  };
  std::vector<Case> cases;
  cases.push_back({"the part twice, then accepted",
                   [&](int n, const RecordedRequest& r) { return n < 2 ? refused() : CannedResponse{.body = bulk_answer(r.body)}; },
                   {{"0", "1"}, {"0", "1"}, {"0", "1"}, {"2"}},
                   30});
  cases.push_back({"the part every time: the call fails and later parts are not sent",
                   [&](int, const RecordedRequest&) { return refused(); },
                   {{"0", "1"}, {"0", "1"}, {"0", "1"}, {"0", "1"}},
                   70,
                   429});
  cases.push_back({"one item once: only that item again",
                   [](int n, const RecordedRequest& r) {
                     return CannedResponse{.body = bulk_answer(r.body, [n](const std::string& id) { return n == 0 && id == "1" ? 429 : 0; })};
                   },
                   {{"0", "1"}, {"1"}, {"2"}},
                   10});
  cases.push_back({"one item every time: it fails with its 429",
                   [](int, const RecordedRequest& r) {
                     return CannedResponse{.body = bulk_answer(r.body, [](const std::string& id) { return id == "0" ? 429 : 0; })};
                   },
                   {{"0", "1"}, {"0"}, {"0"}, {"0"}, {"2"}},
                   70,
                   std::nullopt,
                   Ids{"0"}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> count{0};
    RecordingServer server([&](const RecordedRequest& r) { return c.answer(count++, r); });
    auto client = client_on(server, 2, 1 << 20, std::chrono::milliseconds(10));
    const auto started = std::chrono::steady_clock::now();
    std::exception_ptr failure;
    try {
      syncify(client->bulk(index_entries(3)));
    } catch (...) {
      failure = std::current_exception();
    }
    const auto elapsed = std::chrono::steady_clock::now() - started;
    std::vector<Ids> sent;
    for (const auto& r : bulks(server)) sent.push_back(ids_of(r.body));
    EXPECT_EQ(sent, c.requests);
    EXPECT_GE(elapsed, std::chrono::milliseconds(c.backoff_ms));
    if (c.api_status) {
      ASSERT_TRUE(failure);
      try {
        std::rethrow_exception(failure);
      } catch (const ElasticApiError& e) {
        EXPECT_EQ(e.status(), *c.api_status);
        EXPECT_EQ(e.error_type(), "es_rejected_execution_exception");
      }
    } else if (c.failed) {
      ASSERT_TRUE(failure);
      try {
        std::rethrow_exception(failure);
      } catch (const ElasticBulkIndexError& e) {
        Ids ids;
        for (const auto& item : e.errors()) ids.emplace_back(item.at("index").at("_id").as_string());
        EXPECT_EQ(ids, *c.failed);
        EXPECT_EQ(e.errors()[0].at("index").at("status"), 429);
      }
    } else {
      EXPECT_FALSE(failure);
    }
  }
}

// A part's other try-again answers (502, 503, 504) are retried as any request's, out of
// one allowance of max_retries (3) for the part, beside its own three retries of 429:
// a part is sent at most 1 + 3 + 3 times, never (1 + 3) * (1 + 3).
TEST(ElasticBulk, OtherTryAgainAnswersOfAPartShareOneAllowanceBesideThe429Rule) {
  struct Case {
    const char* name;
    std::function<CannedResponse(int, const RecordedRequest&)> answer;
    std::vector<Ids> requests;
    std::optional<long> api_status{};
  };
  const auto status = [](int code) {
    return CannedResponse{.status = code, .reason = "Try Again",
                          .body = R"({"error":{"type":"unavailable","reason":"try again"}})"};
  };
  std::vector<Case> cases;
  cases.push_back({"503 twice, then accepted",
                   [&](int n, const RecordedRequest& r) { return n < 2 ? status(503) : CannedResponse{.body = bulk_answer(r.body)}; },
                   {{"0", "1"}, {"0", "1"}, {"0", "1"}, {"2"}}});
  cases.push_back({"503 and 429 in turn: seven sends, the last answer stands",
                   [&](int n, const RecordedRequest&) { return status(n % 2 == 0 ? 503 : 429); },
                   {{"0", "1"}, {"0", "1"}, {"0", "1"}, {"0", "1"}, {"0", "1"}, {"0", "1"}, {"0", "1"}},
                   503});
  cases.push_back({"each part its own allowance",
                   [&](int n, const RecordedRequest& r) {
                     return n == 0 || n == 2 || n == 3 ? status(502) : CannedResponse{.body = bulk_answer(r.body)};
                   },
                   {{"0", "1"}, {"0", "1"}, {"2"}, {"2"}, {"2"}}});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> count{0};
    RecordingServer server([&](const RecordedRequest& r) { return c.answer(count++, r); });
    auto client = client_on(server, 2, 1 << 20);
    std::optional<long> failed;
    try {
      syncify(client->bulk(index_entries(3)));
    } catch (const ElasticApiError& e) {
      failed = e.status();
    }
    std::vector<Ids> sent;
    for (const auto& r : bulks(server)) sent.push_back(ids_of(r.body));
    EXPECT_EQ(sent, c.requests);
    EXPECT_EQ(failed, c.api_status);
  }
}

// The failed items of a part sent again after an answer that may have followed the
// server's work (a 502 here) say so; those of a part sent once, or again only after a
// 429, do not.
TEST(ElasticBulk, FailedItemsSayWhetherTheirPartWasSentAgainAfterTheServerMayHaveActed) {
  std::atomic<int> count{0};
  RecordingServer server([&](const RecordedRequest& r) {
    const int n = count++;
    if (n == 0) return CannedResponse{.status = 502, .reason = "Bad Gateway", .body = "bad gateway"};
    if (n == 2) return CannedResponse{.status = 429, .reason = "Too Many Requests", .body = "{}"};
    return CannedResponse{.body = bulk_answer(r.body, [](const std::string&) { return 409; })};
  });
  auto client = client_on(server, 2, 1 << 20);
  try {
    syncify(client->bulk(index_entries(5)));
    FAIL() << "no error";
  } catch (const ElasticBulkIndexError& e) {
    ASSERT_EQ(e.errors().size(), 5u);
    std::vector<bool> resent;
    for (std::size_t k = 0; k < e.errors().size(); ++k) resent.push_back(e.resent(k));
    EXPECT_EQ(resent, (std::vector<bool>{true, true, false, false, false}));
    EXPECT_FALSE(e.resent(5));
  }
}

// A store's create without a batch size sends parts of at most 500 actions; a batch
// size cuts the chunks first, and each batch's parts are cut again.
TEST(ElasticBulk, AStoreCreateIsCutAt500ActionsWithAndWithoutABatchSize) {
  RecordingServer server([](const RecordedRequest& r) {
    if (r.target.find("/_bulk") != std::string::npos) return CannedResponse{.body = bulk_answer(r.body)};
    return CannedResponse{.body = R"({"acknowledged":true})"};
  });
  tavlo_datastore::data_store::ElasticsearchDataStore::Args args{.index_name = "docs", .url = server.url()};
  auto store = tavlo_datastore::data_store::ElasticsearchDataStore::create(std::move(args));
  store->with_fulltext();
  std::vector<Chunk> chunks;
  for (int i = 0; i < 1201; ++i) chunks.push_back(Chunk{.id = std::to_string(i), .content = "c"});
  struct Case {
    const char* name;
    caps::BatchSize batch_size;
    std::vector<std::size_t> parts;
  };
  const std::vector<Case> cases{{"no batch size", std::nullopt, {500, 500, 201}},
                                {"a batch size under the bound", 300, {300, 300, 300, 300, 1}},
                                {"a batch size over the bound", 700, {500, 200, 500, 1}}};
  std::size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    caps::CreateArgs create{.batch_size = c.batch_size};
    syncify(store->fulltext()->create(chunks, std::move(create)));
    const auto sent = bulks(server);
    std::vector<std::size_t> parts;
    Ids all;
    for (std::size_t i = seen; i < sent.size(); ++i) {
      const Ids ids = ids_of(sent[i].body);
      parts.push_back(ids.size());
      all.insert(all.end(), ids.begin(), ids.end());
    }
    seen = sent.size();
    EXPECT_EQ(parts, c.parts);
    ASSERT_EQ(all.size(), chunks.size());
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], chunks[i].id);
  }
}

}  // namespace
