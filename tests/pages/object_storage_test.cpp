// The code of docs/stores/object_storage.md, run as the page shows it, in a bucket of
// its own on the S3 test server.

// docs:begin setup
#include "tavlo_datastore/data_store/object_storage.hpp"

using namespace tavlo_datastore::data_store::object_storage;
using tavlo_datastore::core::capabilities::FileValue;
// docs:end setup

#include <boost/json/serialize.hpp>

#include "pages/page_support.hpp"

namespace {

// Empties the page's bucket (made when missing), of an earlier run or of this one.
tavlo_core::Task<void> empty_bucket(std::string url, std::string key, std::string secret) {
  tavlo_datastore::data_store::object_storage::ObjectStorageDataStore::Args args{
      .endpoint_url = url, .bucket_name = "docs-page-object-storage", .access_key = key, .secret_key = secret,
      .create_bucket = true};
  auto store = tavlo_datastore::data_store::object_storage::ObjectStorageDataStore::create(std::move(args));
  store->with_file();
  co_await store->file()->clear();
}

tavlo_core::Task<void> page(std::string url, std::string key, std::string secret) {
  co_await empty_bucket(url, key, secret);

  // docs:begin making
  auto store = ObjectStorageDataStore::create({.endpoint_url = url, .bucket_name = "docs-page-object-storage",
                                               .access_key = key, .secret_key = secret, .create_bucket = true});
  store->with_file();
  co_await store->file()->create("reports/q1", FileValue("text"));
  // docs:end making

  auto value = co_await store->file()->retrieve("reports/q1");
  tavlo_pages::expect("the value", value ? boost::json::serialize(value->as_json()) : "none", "\"text\"");
  auto listed = co_await store->file()->list();
  std::string keys;
  for (const auto& [name, metadata] : listed) keys += (keys.empty() ? "" : ",") + name;
  tavlo_pages::expect("the keys", keys, "reports/q1");

  co_await empty_bucket(url, key, secret);
}

}  // namespace

#include "tavlo_core/async.hpp"

TEST(Pages, ObjectStorage) {
  auto url = tavlo_pages::server("S3_URL");
  if (!url) GTEST_SKIP() << "TAVLO_TEST_S3_URL is not set";
  tavlo_core::syncify(page(*url, tavlo_pages::server("S3_ACCESS_KEY").value_or(""),
                           tavlo_pages::server("S3_SECRET_KEY").value_or("")));
}
