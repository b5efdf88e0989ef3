// The asynchronous HTTP client against a real server: the OpenBao dev server of
// scripts/servers/openbao.sh. Skipped when TAVLO_TEST_OPENBAO_URL is unset.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "net/net_test_util.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/key_value_store.hpp"
#include "tavlo_datastore/net/http.hpp"
#include "tavlo_datastore/net/http_client_internal.hpp"

namespace {

using namespace tavlo_datastore::net;

class OpenBaoHttp : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* url = std::getenv("TAVLO_TEST_OPENBAO_URL");
    if (url == nullptr || *url == '\0') GTEST_SKIP() << "TAVLO_TEST_OPENBAO_URL is not set";
    url_ = url;
    const char* token = std::getenv("TAVLO_TEST_OPENBAO_TOKEN");
    token_ = token != nullptr && *token != '\0' ? token : "tavlo-root-token";
    const char* mount = std::getenv("TAVLO_TEST_OPENBAO_KV_MOUNT");
    mount_ = mount != nullptr && *mount != '\0' ? mount : "secret";
    prefix_ = "tavlo-net-" + std::to_string(std::random_device{}());
  }

  std::string url_;
  std::string token_;
  std::string mount_;
  std::string prefix_;
};

TEST_F(OpenBaoHttp, StatusAndAuthentication) {
  HttpClient anonymous;
  const HttpResponse health = tavlo_test::send_sync(anonymous, HttpRequest{.url = url_ + "/v1/sys/health"});
  EXPECT_EQ(health.status_code, 200);
  EXPECT_TRUE(health.json().at("initialized").as_bool());

  const HttpResponse refused =
      tavlo_test::send_sync(anonymous, HttpRequest{.url = url_ + "/v1/auth/token/lookup-self"});
  EXPECT_EQ(refused.status_code, 403);
  EXPECT_THROW(refused.raise_for_status(), HttpStatusError);

  HttpClientOptions options;
  options.default_headers = {{"X-Vault-Token", token_}};
  HttpClient client(options);
  const HttpResponse self = tavlo_test::send_sync(client, HttpRequest{.url = url_ + "/v1/auth/token/lookup-self"});
  EXPECT_EQ(self.status_code, 200);
  EXPECT_EQ(self.text.find(token_) == std::string::npos, false);  // the server's own answer names it
}

// Sixty-four writes at once through the asynchronous client, read back through
// the blocking key-value client.
TEST_F(OpenBaoHttp, ConcurrentWritesReadBackByTheBlockingClient) {
  HttpClientOptions options;
  options.default_headers = {{"X-Vault-Token", token_}};
  HttpClient client(options);
  auto write_all = [&]() -> tavlo_core::Task<std::vector<long>> {
    std::vector<tavlo_core::Task<HttpResponse>> tasks;
    for (int i = 0; i < 64; ++i) {
      boost::json::object data{{"n", i}};
      boost::json::object body{{"data", std::move(data)}};
      HttpRequest request{.method = "POST",
                          .url = url_ + "/v1/" + mount_ + "/data/" + prefix_ + "/" + std::to_string(i),
                          .json = boost::json::value(std::move(body))};
      tasks.push_back(client.send(std::move(request)));
    }
    std::vector<long> statuses;
    for (auto& outcome : co_await tavlo_core::gather(std::move(tasks))) statuses.push_back(outcome.value().status_code);
    co_return statuses;
  };
  EXPECT_EQ(tavlo_core::syncify(write_all()), std::vector<long>(64, 200));

  tavlo_datastore::key_value_store::OpenBaoKeyValueStore store(url_, token_, mount_);
  for (int i = 0; i < 64; ++i) {
    const auto secret = store.read(prefix_ + "/" + std::to_string(i));
    EXPECT_EQ(secret.data().at("n"), i);
  }
  EXPECT_EQ(store.list(prefix_).size(), 64u);
}

}  // namespace
