#pragma once
// What the tests against the real Elasticsearch node share: its URL
// (TAVLO_TEST_ELASTICSEARCH_URL; the tests skip without it), fresh index names, and a
// client for setting up and removing indexes (the family's helpers bound to this node).

#include <memory>
#include <optional>
#include <string>

#include "integration/elastic_family_support.hpp"
#include "tavlo_datastore/data_store/elasticsearch/data_store.hpp"

namespace tavlo_es_test {

inline std::optional<std::string> server_url() { return tavlo_elastic_test::server_url("TAVLO_TEST_ELASTICSEARCH_URL"); }

inline std::string fresh_index(const std::string& prefix = "tavlo-test") {
  return tavlo_elastic_test::fresh_index(prefix);
}

inline std::shared_ptr<tavlo_datastore::net::ElasticClient> admin_client() {
  return tavlo_elastic_test::admin_client(*server_url(), "elasticsearch");
}

inline void delete_index(const std::string& index) { tavlo_elastic_test::delete_index(admin_client(), index); }

}  // namespace tavlo_es_test
