#pragma once
// What the tests against the real OpenSearch node share: its URL
// (TAVLO_TEST_OPENSEARCH_URL; the tests skip without it), fresh index names, and a
// client for setting up, refreshing and removing indexes.

#include <atomic>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <unistd.h>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/opensearch/data_store.hpp"
#include "tavlo_datastore/net/elastic_client_internal.hpp"

namespace tavlo_os_test {

inline std::optional<std::string> server_url() {
  const char* url = std::getenv("TAVLO_TEST_OPENSEARCH_URL");
  if (!url || !*url) return std::nullopt;
  return std::string(url);
}

// A name no other test (or run) uses.
inline std::string fresh_index(const std::string& prefix = "tavlo-os") {
  static std::atomic<int> counter{0};
  return prefix + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
         tavlo_core::new_uuid().substr(0, 8);
}

inline std::shared_ptr<tavlo_datastore::net::ElasticClient> admin_client() {
  tavlo_datastore::net::ElasticClientOptions options;
  options.engine = "opensearch";
  options.hosts = {*server_url()};
  return std::make_shared<tavlo_datastore::net::ElasticClient>(std::move(options));
}

inline void delete_index(const std::string& index) {
  auto client = admin_client();
  try {
    tavlo_core::syncify(client->delete_index(index));
  } catch (const std::exception&) {
  }
}

inline void refresh(const std::string& index) { tavlo_core::syncify(admin_client()->refresh(index)); }

// Deletes the index when the scope ends, also when an assertion ended the test early.
class IndexGuard {
 public:
  explicit IndexGuard(std::string index) : index_(std::move(index)) {}
  ~IndexGuard() { delete_index(index_); }
  IndexGuard(const IndexGuard&) = delete;
  IndexGuard& operator=(const IndexGuard&) = delete;

 private:
  std::string index_;
};

}  // namespace tavlo_os_test
