// The retries of the Elasticsearch-family client, which every request of both stores
// goes through, against the recording stand-in: which answers are sent again and how
// often on each engine and as the connection parameters set it, the host of each
// attempt, connection failures before and after the request left, time-outs, the bound
// of the request's time-out, cancellation during a wait, and whether an answer may
// follow an earlier attempt the server carried out.

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "capabilities/capability_test_util.hpp"
#include "support/recording_server.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/_elastic_core/client_factory.hpp"
#include "tavlo_datastore/net/elastic_client_internal.hpp"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using tavlo_core::syncify;
using tavlo_datastore::data_store::elastic_core::ClientArgs;
using tavlo_datastore::data_store::elastic_core::create_client;
using tavlo_datastore::data_store::elastic_core::EngineType;
using tavlo_datastore::net::ElasticApiError;
using tavlo_datastore::net::ElasticClient;
using tavlo_datastore::net::ElasticClientOptions;
using tavlo_datastore::net::HttpConnectionError;
using tavlo_datastore::net::HttpTimeoutError;
using tavlo_test::CannedResponse;
using tavlo_test::RecordedRequest;
using tavlo_test::RecordingServer;

// What the stand-in answers when it does not refuse: HEAD /<index> 200, a count.
CannedResponse found(const RecordedRequest& r) {
  if (r.method == "HEAD") return {.body = ""};
  return {.body = R"({"count":7})"};
}

CannedResponse refusal(int status) {
  const std::string reason = status == 429   ? "Too Many Requests"
                             : status == 409 ? "Conflict"
                             : status == 500 ? "Internal Server Error"
                             : status == 502 ? "Bad Gateway"
                             : status == 503 ? "Service Unavailable"
                                             : "Gateway Timeout";
  return {.status = status, .reason = reason, .body = std::to_string(status) + " " + reason};
}

// A stand-in that refuses its first `refused` requests with `status` (every one when
// negative) and answers the rest.
struct Refusing {
  Refusing(int status, int refused)
      : server([this, status, refused](const RecordedRequest& r) {
          return refused < 0 || count++ < refused ? refusal(status) : found(r);
        }) {}
  std::atomic<int> count{0};
  RecordingServer server;
};

// A client of `engine` on `hosts` whose waits between attempts are a few milliseconds.
std::shared_ptr<ElasticClient> quick_client(const std::string& engine, std::vector<std::string> hosts,
                                            const std::function<void(ElasticClientOptions&)>& adjust = {}) {
  ElasticClientOptions options;
  options.engine = engine;
  options.hosts = std::move(hosts);
  options.retry.base_delay = 1ms;
  options.retry.max_delay = 4ms;
  if (adjust) adjust(options);
  return std::make_shared<ElasticClient>(std::move(options));
}

// The status the call failed with (0: it succeeded; -1: another error), and the
// error's text.
struct Outcome {
  long status = 0;
  std::string message{};
};

Outcome outcome_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const ElasticApiError& e) {
    return {e.status(), e.what()};
  } catch (const std::exception& e) {
    return {-1, e.what()};
  }
  return {};
}

long status_of(const std::function<void()>& call) { return outcome_of(call).status; }

// An address where nothing listens: a connection to it is refused before anything is sent.
std::string closed_url() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

tavlo_core::Task<void> check_exists(std::shared_ptr<ElasticClient> client) {
  co_await client->index_exists("docs");
}

TEST(ElasticRetry, TryAgainAnswersAreSentAgainUpToMaxRetriesOnEachEngine) {
  struct Case {
    const char* name;
    std::string engine;
    int status;
    int refused;  // the first this many requests; -1: all
    int max_retries;
    int requests;  // sent in all
    long fails;    // the status the call fails with; 0: it succeeds
  };
  const std::vector<Case> cases{
      {"503 twice", "elasticsearch", 503, 2, 3, 3, 0},
      {"502 once", "elasticsearch", 502, 1, 3, 2, 0},
      {"504 once", "opensearch", 504, 1, 3, 2, 0},
      {"503 three times: the last retry gets through", "opensearch", 503, 3, 3, 4, 0},
      {"429 on Elasticsearch", "elasticsearch", 429, 1, 3, 2, 0},
      {"429 on OpenSearch: not retried", "opensearch", 429, 1, 3, 1, 429},
      {"500: not retried", "elasticsearch", 500, 1, 3, 1, 500},
      {"a conflict: not retried", "opensearch", 409, 1, 3, 1, 409},
      {"503 always: the last answer stands", "elasticsearch", 503, -1, 3, 4, 503},
      {"502 always", "opensearch", 502, -1, 3, 4, 502},
      {"max_retries 0", "elasticsearch", 503, 1, 0, 1, 503},
      {"max_retries 1, 503 always", "opensearch", 503, -1, 1, 2, 503},
  };
  for (const Case& c : cases) {
    for (const bool head : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (head ? " (HEAD)" : " (count)"));
      Refusing stand_in(c.status, c.refused);
      auto client = quick_client(c.engine, {stand_in.server.url()},
                                 [&](ElasticClientOptions& o) { o.retry.max_retries = c.max_retries; });
      const Outcome outcome = outcome_of([&] {
        if (head) {
          EXPECT_TRUE(syncify(client->index_exists("docs")));
        } else {
          EXPECT_EQ(syncify(client->count("docs")).at("count"), 7);
        }
      });
      EXPECT_EQ(outcome.status, c.fails) << outcome.message;
      EXPECT_EQ(stand_in.server.requests().size(), static_cast<std::size_t>(c.requests));
      // The error names the last status.
      if (c.fails) {
        EXPECT_NE(outcome.message.find("Error(" + std::to_string(c.fails) + ", "), std::string::npos)
            << outcome.message;
      }
    }
  }
}

TEST(ElasticRetry, ConnectionParametersSetTheRetriesOfBothEngines) {
  struct Case {
    const char* name;
    EngineType engine;
    json::object params;
    int status;
    int refused;
    int requests;
    long fails;
  };
  const std::vector<Case> cases{
      {"Elasticsearch's defaults retry 429", EngineType::ELASTICSEARCH, {}, 429, 1, 2, 0},
      {"OpenSearch's do not", EngineType::OPENSEARCH, {}, 429, 1, 1, 429},
      {"max_retries 0: the first 503 fails", EngineType::ELASTICSEARCH, {{"max_retries", 0}}, 503, 1, 1, 503},
      {"max_retries 0 on OpenSearch", EngineType::OPENSEARCH, {{"max_retries", 0}}, 502, 1, 1, 502},
      {"max_retries 1", EngineType::OPENSEARCH, {{"max_retries", 1}}, 503, -1, 2, 503},
      {"retry_on_status adds 500", EngineType::ELASTICSEARCH, {{"retry_on_status", json::array{500}}}, 500, 1, 2,
       0},
      {"retry_on_status replaces the list", EngineType::OPENSEARCH, {{"retry_on_status", json::array{500}}}, 503, 1,
       1, 503},
      {"retry_on_status empty", EngineType::ELASTICSEARCH, {{"retry_on_status", json::array{}}}, 503, 1, 1, 503},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Refusing stand_in(c.status, c.refused);
    ClientArgs args{.url = stand_in.server.url(), .connection_params = c.params};
    auto client = create_client(c.engine, std::move(args));
    EXPECT_EQ(status_of([&] { syncify(client->index_exists("docs")); }), c.fails);
    EXPECT_EQ(stand_in.server.requests().size(), static_cast<std::size_t>(c.requests));
  }

  // Values of the wrong kind are refused when the client is made.
  const std::vector<std::pair<json::object, std::string>> refused{
      {{{"max_retries", -1}}, "argument 'max_retries' must be a non-negative int"},
      {{{"max_retries", "3"}}, "argument 'max_retries' must be a non-negative int"},
      {{{"max_retries", true}}, "argument 'max_retries' must be a non-negative int"},
      {{{"max_retries", 1.5}}, "argument 'max_retries' must be a non-negative int"},
      {{{"retry_on_status", 503}}, "argument 'retry_on_status' must be a list of int"},
      {{{"retry_on_status", json::array{"503"}}}, "argument 'retry_on_status' must be a list of int"},
      {{{"retry_on_timeout", 1}}, "argument 'retry_on_timeout' must be bool"},
  };
  for (const auto& [params, message] : refused) {
    for (const EngineType engine : {EngineType::ELASTICSEARCH, EngineType::OPENSEARCH}) {
      SCOPED_TRACE(json::serialize(params));
      const std::string type = engine == EngineType::ELASTICSEARCH ? "ElasticsearchClient" : "OpenSearchClient";
      try {
        ClientArgs args{.url = "http://127.0.0.1:9200", .connection_params = params};
        create_client(engine, std::move(args));
        ADD_FAILURE() << "accepted";
      } catch (const tavlo_core::TypeError& e) {
        EXPECT_EQ(std::string(e.what()), type + ".__init__() " + message);
      }
    }
  }
  ClientArgs accepted{.url = "http://127.0.0.1:9200",
                      .connection_params = json::object{{"max_retries", 5},
                                                        {"retry_on_status", json::array{502, 503}},
                                                        {"retry_on_timeout", true}}};
  EXPECT_NO_THROW(create_client(EngineType::OPENSEARCH, std::move(accepted)));
}

TEST(ElasticRetry, EachAttemptGoesToTheNextHost) {
  Refusing refusing(503, -1);
  Refusing answering(503, 0);
  auto client = quick_client("elasticsearch", {refusing.server.url(), answering.server.url()});
  for (int call = 1; call <= 2; ++call) {
    EXPECT_TRUE(syncify(client->index_exists("docs")));
    EXPECT_EQ(refusing.server.requests().size(), static_cast<std::size_t>(call));
    EXPECT_EQ(answering.server.requests().size(), static_cast<std::size_t>(call));
  }
}

TEST(ElasticRetry, ConnectionFailuresAreRetriedOnlyWhenNothingWasSent) {
  Refusing live(503, 0);
  // A refused connection: the next host answers.
  auto client = quick_client("opensearch", {closed_url(), live.server.url()});
  EXPECT_EQ(syncify(client->count("docs")).at("count"), 7);
  EXPECT_EQ(live.server.requests().size(), 1u);
  // Refused every time: the failure stands, saying nothing was sent.
  auto nowhere = quick_client("opensearch", {closed_url()});
  try {
    syncify(nowhere->count("docs"));
    ADD_FAILURE() << "no error";
  } catch (const HttpConnectionError& e) {
    EXPECT_TRUE(e.unsent());
  }
  // No retries: the refused host's failure stands.
  auto once = quick_client("elasticsearch", {closed_url(), live.server.url()},
                           [](ElasticClientOptions& o) { o.retry.max_retries = 0; });
  EXPECT_THROW(syncify(once->count("docs")), HttpConnectionError);

  // A connection closed after the request left: the server may have acted on it, so it
  // is not sent again.
  std::atomic<int> seen{0};
  RecordingServer dropping([&](const RecordedRequest& r) {
    if (seen++ == 0) return CannedResponse{.drop = true};
    return found(r);
  });
  auto dropped = quick_client("elasticsearch", {dropping.url()});
  try {
    syncify(dropped->count("docs"));
    ADD_FAILURE() << "no error";
  } catch (const HttpConnectionError& e) {
    EXPECT_FALSE(e.unsent());
  }
  EXPECT_EQ(dropping.requests().size(), 1u);
}

TEST(ElasticRetry, TimeOutsAreRetriedOnlyWhenAsked) {
  for (const bool retry_on_timeout : {false, true}) {
    SCOPED_TRACE(retry_on_timeout ? "retry_on_timeout" : "default");
    std::atomic<int> seen{0};
    RecordingServer slow_first([&](const RecordedRequest& r) {
      CannedResponse answer = found(r);
      if (seen++ == 0) answer.delay = 1500ms;
      return answer;
    });
    auto client = quick_client("elasticsearch", {slow_first.url()}, [&](ElasticClientOptions& o) {
      o.request_timeout = 300ms;
      o.retry_on_timeout = retry_on_timeout;
    });
    if (retry_on_timeout) {
      EXPECT_EQ(syncify(client->count("docs")).at("count"), 7);
      EXPECT_EQ(slow_first.requests().size(), 2u);
    } else {
      EXPECT_THROW(syncify(client->count("docs")), HttpTimeoutError);
      EXPECT_EQ(slow_first.requests().size(), 1u);
    }
  }
}

// All attempts of a request share its time-out: with waits from 200 ms, 10 retries do
// not fit in one second (the fifth wait alone is at least 800 ms after 700 ms of waits).
TEST(ElasticRetry, TheRetriesOfARequestEndWithItsTimeOut) {
  Refusing stand_in(503, -1);
  auto client = quick_client("elasticsearch", {stand_in.server.url()}, [](ElasticClientOptions& o) {
    o.request_timeout = 1000ms;
    o.retry.max_retries = 10;
    o.retry.base_delay = 200ms;
    o.retry.max_delay = 5000ms;
  });
  EXPECT_EQ(status_of([&] { syncify(client->index_exists("docs")); }), 503);
  const std::size_t sent = stand_in.server.requests().size();
  EXPECT_GE(sent, 2u);
  EXPECT_LE(sent, 4u);
}

TEST(ElasticRetry, CancellingTheCallStopsItsRetries) {
  Refusing stand_in(503, -1);
  auto client = quick_client("opensearch", {stand_in.server.url()}, [](ElasticClientOptions& o) {
    o.retry.base_delay = 10s;
    o.retry.max_delay = 10s;
  });
  const std::exception_ptr error =
      tavlo_test::run_and_cancel(check_exists(client), [&] { return !stand_in.server.requests().empty(); });
  EXPECT_TRUE(tavlo_core::is_cancellation(error));
  EXPECT_EQ(stand_in.server.requests().size(), 1u);
}

// The stores tell a conflict that their own earlier attempt caused from another
// writer's by whether the request was sent again after an attempt the server may have
// carried out: an answer in the retry list other than 429, or a time-out.
TEST(ElasticRetry, AnAnswerSaysWhetherAnEarlierAttemptMayHaveActed) {
  struct Case {
    const char* name;
    std::vector<int> before;  // the statuses of the attempts before the 409 (0: dropped before sending)
    bool resent;
  };
  const std::vector<Case> cases{{"the first attempt", {}, false},
                                {"after a 502", {502}, true},
                                {"after a 504", {504}, true},
                                {"after a 429", {429}, false},
                                {"after a 429 and a 503", {429, 503}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<std::size_t> n{0};
    RecordingServer server([&](const RecordedRequest&) {
      const std::size_t k = n++;
      return refusal(k < c.before.size() ? c.before[k] : 409);
    });
    auto client = quick_client("elasticsearch", {server.url()});
    try {
      syncify(client->request("POST", "/docs/_update/1", {{"if_seq_no", "1"}}, json::object{{"doc", 1}}));
      ADD_FAILURE() << "no error";
    } catch (const tavlo_datastore::net::ElasticConflictError& e) {
      EXPECT_EQ(e.resent(), c.resent);
    }
    EXPECT_EQ(server.requests().size(), c.before.size() + 1);
  }
  // A connection refused before sending acted on nothing.
  std::atomic<int> conflicts{0};
  RecordingServer conflicting([&](const RecordedRequest&) {
    ++conflicts;
    return refusal(409);
  });
  auto client = quick_client("elasticsearch", {closed_url(), conflicting.url()});
  try {
    syncify(client->request("PUT", "/docs/_doc/1", {}, json::object{{"a", 1}}));
    ADD_FAILURE() << "no error";
  } catch (const tavlo_datastore::net::ElasticConflictError& e) {
    EXPECT_FALSE(e.resent());
  }
  EXPECT_EQ(conflicts, 1);
}

}  // namespace
