#pragma once
// What the tests against the real OpenSearch node share: its URL
// (TAVLO_TEST_OPENSEARCH_URL; the tests skip without it), fresh index names, and a
// client for setting up, refreshing and removing indexes (the family's helpers bound to
// this node).

#include <memory>
#include <optional>
#include <string>

#include "integration/elastic_family_support.hpp"
#include "tavlo_datastore/data_store/opensearch/data_store.hpp"

namespace tavlo_os_test {

inline std::optional<std::string> server_url() { return tavlo_elastic_test::server_url("TAVLO_TEST_OPENSEARCH_URL"); }

inline std::string fresh_index(const std::string& prefix = "tavlo-os") {
  return tavlo_elastic_test::fresh_index(prefix);
}

inline std::shared_ptr<tavlo_datastore::net::ElasticClient> admin_client() {
  return tavlo_elastic_test::admin_client(*server_url(), "opensearch");
}

inline void delete_index(const std::string& index) { tavlo_elastic_test::delete_index(admin_client(), index); }

inline void refresh(const std::string& index) { tavlo_core::syncify(admin_client()->refresh(index)); }

// Deletes the index when the scope ends, also when an assertion ended the test early.
class IndexGuard : public tavlo_elastic_test::IndexGuard {
 public:
  explicit IndexGuard(std::string index) : tavlo_elastic_test::IndexGuard(admin_client(), std::move(index)) {}
};

}  // namespace tavlo_os_test
