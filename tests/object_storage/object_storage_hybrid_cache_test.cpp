// The object-storage hybrid cache over an in-memory S3 stand-in: construction, object
// names and documents (read and written by Python too), the one-time bucket
// initialisation, listings that meet expired and damaged entries, and failed writes.

#include <set>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "hybrid_cache/support.hpp"
#include "object_storage/fake_s3.hpp"
#include "support/error_text.hpp"
#include "support/log_capture.hpp"
#include "support/python_runner.hpp"
#include "tavlo_datastore/cache/hybrid_cache/key_matcher.hpp"
#include "tavlo_datastore/cache/hybrid_cache/object_storage_hybrid_cache.hpp"
#include "tavlo_datastore/data_store/file_system/codec.hpp"
#include "tavlo_datastore/net/s3/client.hpp"

namespace tavlo_test {
namespace {

namespace json = boost::json;
namespace fsys = tavlo_datastore::data_store::file_system;
using tavlo_datastore::DatastoreRuntimeError;
using tavlo_datastore::DatastoreValueError;

class StandInCache : public hc::ObjectStorageHybridCache {
 public:
  StandInCache(Args args, FakeS3& fake) : ObjectStorageHybridCache(std::move(args)), fake_(fake) {}
  double now() const override { return clock; }
  double clock = 1000.0;
  int clients_made = 0;

 protected:
  std::shared_ptr<s3::Client> create_storage_client() override {
    ++clients_made;
    // Retried as by default, without the waits.
    s3::ClientOptions options{.endpoint = endpoint_url(), .max_retries = max_retries(),
                              .retry_base_delay = std::chrono::milliseconds(1)};
    return std::make_shared<s3::Client>(std::move(options), fake_.transport());
  }

 private:
  FakeS3& fake_;
};

hc::ObjectStorageHybridCacheArgs base_args() {
  return {.endpoint_url = "http://s3.example:9000", .access_key = "ak", .secret_key = "sk", .bucket_name = "bucket"};
}

class ObjectStorageHybridCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<StandInCache> make(hc::ObjectStorageHybridCacheArgs args = base_args()) {
    return std::make_shared<StandInCache>(std::move(args), fake_);
  }
  std::set<std::string> names() {
    std::set<std::string> out;
    for (const auto& [name, data] : fake_.objects()) out.insert(name);
    return out;
  }
  FakeS3 fake_;
};

TEST_F(ObjectStorageHybridCacheTest, ConstructionChecks) {
  struct Case {
    std::string format, endpoint, version, prefix, message;
  };
  const std::vector<Case> cases = {
      {"yaml", "", "1.0.0", "", "Invalid serialization format: yaml. Correct the value and retry."},
      {"json", "", "1.0.0", "", "Invalid endpoint_url: endpoint_url cannot be empty. Check the input and retry."},
      {"json", "localhost:9000", "1.0.0", "", "Invalid endpoint_url: localhost:9000. Correct the value and retry."},
      {"json", "ftp://h", "1.0.0", "", "Invalid endpoint_url: ftp://h. Correct the value and retry."},
      {"json", "HTTPS://h", "..", "",
       "Invalid cache version: '..'. Path segments '.' and '..' are not allowed. Correct the value and retry."},
      {"json", "http://h", "1.0.0", "team/../../x",
       "Invalid object prefix: 'team/../../x'. Path segments '.' and '..' are not allowed. Correct the value and "
       "retry."},
      {"pickle", "HTTPS://h", "1.0.0", "", "(no error)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto args = base_args();
    args.serialization_format = c.format;
    args.endpoint_url = c.endpoint;
    args.cache_version = c.version;
    args.object_prefix = c.prefix;
    EXPECT_EQ(error_text([&] { make(args); }), c.message);
  }
  auto args = base_args();
  args.max_retries = -1;
  EXPECT_EQ(error_text([&] { make(args); }), "max_retries must be a non-negative integer. Correct the value and retry.");
  EXPECT_TRUE(fake_.seen().empty());  // construction sends nothing
}

TEST_F(ObjectStorageHybridCacheTest, ObjectNamesAndDocuments) {
  fake_.add_bucket("bucket");
  auto cache = make();
  run(cache->store("team/a", json::object{{"v", 1}}));
  run(cache->store("a.json", "x", hc::Ttl(60)));
  run(cache->store("", "empty key"));
  EXPECT_EQ(names(), std::set<std::string>({"1.0.0/team/a.json.gz", "1.0.0/_metadata/team/a.json", "1.0.0/a.json.json.gz",
                                            "1.0.0/_metadata/a.json.json", "1.0.0/.json.gz", "1.0.0/_metadata/.json"}));
  auto objects = fake_.objects();
  EXPECT_EQ(objects["1.0.0/_metadata/team/a.json"], R"({"expire_time": null, "serialization_format": "json"})");
  EXPECT_EQ(objects["1.0.0/_metadata/a.json.json"], R"({"expire_time": 1060.0, "serialization_format": "json"})");
  EXPECT_EQ(fsys::gzip_decompress(objects["1.0.0/team/a.json.gz"]), R"({"v": 1})");
  EXPECT_EQ(run(cache->retrieve_all_keys()), km::KeySet({"team/a", "a.json", ""}));
  EXPECT_EQ(*run(cache->retrieve("team/a")), (json::object{{"v", 1}}));

  auto prefixed = hc::ObjectStorageHybridCacheArgs(base_args());
  prefixed.object_prefix = "/team/cache/";
  prefixed.serialization_format = "pickle";
  auto other = make(prefixed);
  EXPECT_EQ(other->object_prefix(), "team/cache");
  EXPECT_EQ(other->payload_object_name("abc"), "team/cache/1.0.0/abc.pkl.gz");
  EXPECT_EQ(other->metadata_object_name("abc"), "team/cache/1.0.0/_metadata/abc.json");
  prefixed.object_prefix = "///";
  EXPECT_EQ(make(prefixed)->payload_object_name("abc"), "1.0.0/abc.pkl.gz");
}

TEST_F(ObjectStorageHybridCacheTest, PythonReadsOurObjectsAndWeReadPythons) {
  if (!python3_available()) GTEST_SKIP() << "python3 is not installed";
  fake_.add_bucket("bucket");
  auto cache = make();
  run(cache->store("ours", json::object{{"t", "\u00e9"}, {"n", json::array{1, nullptr}}}, hc::Ttl(10)));
  TempDir dir;
  auto objects = fake_.objects();
  write_file(dir.path() / "meta", objects["1.0.0/_metadata/ours.json"]);
  write_file(dir.path() / "payload", objects["1.0.0/ours.json.gz"]);
  const std::string script = R"(
import gzip, json, pickle, sys, os
d = sys.argv[1]
meta = json.loads(open(os.path.join(d, "meta"), "rb").read().decode("utf-8"))
value = json.loads(gzip.decompress(open(os.path.join(d, "payload"), "rb").read()).decode("utf-8"))
print(json.dumps([meta, value], sort_keys=True))
open(os.path.join(d, "their_meta"), "wb").write(json.dumps({"expire_time": None, "serialization_format": "pickle"}).encode())
open(os.path.join(d, "their_payload"), "wb").write(gzip.compress(pickle.dumps({"from": "python", "t": (1, 2)})))
)";
  auto result = run_python(script, {dir.path().string()});
  ASSERT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, R"([{"expire_time": 1010.0, "serialization_format": "json"}, {"n": [1, null], "t": "\u00e9"}])");
  // A "pickle" document beside this json cache's own name: read by the document's format.
  fake_.put("1.0.0/_metadata/theirs.json", read_file(dir.path() / "their_meta"));
  fake_.put("1.0.0/theirs.json.gz", read_file(dir.path() / "their_payload"));
  EXPECT_EQ(*run(cache->retrieve("theirs")), (json::object{{"from", "python"}, {"t", json::array{1, 2}}}));
}

TEST_F(ObjectStorageHybridCacheTest, BucketInitialisationOnceAndAgainAfterAFailure) {
  auto cache = make();
  const std::string message =
      "Failed to initialize object storage cache bucket 'bucket'. Check the datastore connection and configuration, "
      "then retry.";
  try {
    run(cache->retrieve("k"));
    FAIL() << "no error";
  } catch (const DatastoreRuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), message);
    ASSERT_TRUE(e.cause());
    EXPECT_EQ(tavlo_core::exception_message(e.cause()), message);
  }
  EXPECT_FALSE(cache->initialized());
  fake_.add_bucket("bucket");
  EXPECT_EQ(run(cache->retrieve("k")), std::nullopt);
  EXPECT_TRUE(cache->initialized());
  EXPECT_EQ(cache->clients_made, 1);  // the client made by the failed attempt is reused

  // Several operations at once on a fresh cache: one existence test.
  auto fresh = make();
  std::vector<tavlo_core::Task<std::optional<json::value>>> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(fresh->retrieve("k" + std::to_string(i)));
  auto before = fake_.seen().size();
  run(tavlo_core::gather(std::move(tasks)));
  int heads = 0;
  auto seen = fake_.seen();
  for (auto i = before; i < seen.size(); ++i) heads += seen[i].method == "HEAD";
  EXPECT_EQ(heads, 1);

  // create_bucket: the first operation makes it.
  auto args = base_args();
  args.bucket_name = "made";
  args.create_bucket = true;
  run(make(args)->store("k", 1));
  EXPECT_EQ(fake_.objects("made").size(), 2u);

  // Another program makes the bucket between the test and the creation: it is used. A
  // refused creation with the bucket still missing is the initialisation error.
  args.bucket_name = "meanwhile";
  bool tested = false;
  fake_.set_fault([&](const FakeS3::Seen& s) -> std::optional<s3::Reply> {
    if (s.method == "HEAD" && !tested) {
      tested = true;
      return s3::Reply{404, {}, ""};
    }
    if (s.method == "PUT" && s.name.empty()) return FakeS3::error(409, "BucketAlreadyOwnedByYou");
    return std::nullopt;
  });
  auto late = make(args);
  EXPECT_THROW(run(late->store("k", 1)), DatastoreRuntimeError);
  fake_.add_bucket("meanwhile");
  tested = false;
  run(make(args)->store("k", 2));
  fake_.set_fault(nullptr);
  EXPECT_EQ(run(make(args)->retrieve("k")), json::value(2));
}

TEST_F(ObjectStorageHybridCacheTest, ListingSkipsExpiredAndDamagedEntriesAndGoesOn) {
  fake_.add_bucket("bucket");
  auto cache = make();
  for (const auto& key : {"a", "b", "c", "d", "e"}) run(cache->store(key, key));
  run(cache->store("old", 1, hc::Ttl(5)));
  fake_.put("1.0.0/_metadata/b.json", "[1]");
  fake_.put("1.0.0/_metadata/c.json", "{");
  fake_.put("1.0.0/_metadata/d.json", R"({"expire_time": "soon"})");  // not a time
  fake_.put("1.0.0/_metadata/notes.txt", "x");
  cache->clock += 5;
  LogCapture logs;
  EXPECT_EQ(run(cache->retrieve_all_keys()), km::KeySet({"a", "e"}));
  EXPECT_TRUE(logs.texts(spdlog::level::err).empty());
  // Damaged documents go, their payloads stay; the expired entry goes whole; other
  // objects under the metadata prefix stay.
  EXPECT_EQ(names(), std::set<std::string>({"1.0.0/a.json.gz", "1.0.0/_metadata/a.json", "1.0.0/b.json.gz",
                                            "1.0.0/c.json.gz", "1.0.0/d.json.gz", "1.0.0/e.json.gz",
                                            "1.0.0/_metadata/e.json", "1.0.0/_metadata/notes.txt"}));

  // A listing that fails: logged, the keys so far (none).
  fake_.set_fault([](const FakeS3::Seen& s) -> std::optional<s3::Reply> {
    if (s.name.empty() && !s.query.empty()) return FakeS3::error(500, "InternalError");
    return std::nullopt;
  });
  EXPECT_TRUE(run(cache->retrieve_all_keys()).empty());
  ASSERT_EQ(logs.texts(spdlog::level::err).size(), 1u);
  EXPECT_TRUE(logs.texts(spdlog::level::err)[0].starts_with("Failed to list metadata objects: "));
}

TEST_F(ObjectStorageHybridCacheTest, ReadsOfExpiredDamagedAndForeignEntries) {
  fake_.add_bucket("bucket");
  auto cache = make();
  LogCapture logs(spdlog::level::debug);
  run(cache->store("old", 1, hc::Ttl(5)));
  cache->clock += 5;  // equal: expired
  EXPECT_EQ(run(cache->retrieve("old")), std::nullopt);
  EXPECT_TRUE(names().empty());

  run(cache->store("arr", 1));
  fake_.put("1.0.0/_metadata/arr.json", "[]");
  EXPECT_EQ(run(cache->retrieve("arr")), std::nullopt);
  EXPECT_EQ(names().size(), 2u);  // a read never removes a damaged entry
  auto debug = logs.texts(spdlog::level::debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(),
                      "Failed to retrieve cache data for key 'arr': 'list' object has no attribute 'get'"),
            debug.end());

  run(cache->store("yaml", 1));
  fake_.put("1.0.0/_metadata/yaml.json", R"({"expire_time": null, "serialization_format": "yaml"})");
  EXPECT_EQ(run(cache->retrieve("yaml")), std::nullopt);
  EXPECT_EQ(logs.texts(spdlog::level::warn), std::vector<std::string>({"Unsupported serialization format: yaml"}));

  EXPECT_EQ(run(cache->retrieve("never")), std::nullopt);
}

TEST_F(ObjectStorageHybridCacheTest, AFailedWriteLeavesNoObjectOfTheKey) {
  fake_.add_bucket("bucket");
  auto cache = make();
  run(cache->store("k", "old"));
  fake_.set_fault([](const FakeS3::Seen& s) -> std::optional<s3::Reply> {
    if (s.method == "PUT" && s.name.find("_metadata") != std::string::npos) return FakeS3::error(500, "InternalError");
    return std::nullopt;
  });
  EXPECT_THROW(run(cache->store("k", "new")), s3::S3Error);
  EXPECT_TRUE(names().empty());
  fake_.set_fault(nullptr);
  EXPECT_EQ(run(cache->retrieve("k")), std::nullopt);
}

TEST_F(ObjectStorageHybridCacheTest, DeleteAndClearStayInTheirNamespace) {
  fake_.add_bucket("bucket");
  auto cache = make();
  auto neighbour_args = base_args();
  neighbour_args.cache_version = "1.0.01";
  auto neighbour = make(neighbour_args);
  auto prefixed_args = base_args();
  prefixed_args.object_prefix = "team";
  auto prefixed = make(prefixed_args);
  for (auto& c : {cache, neighbour, prefixed}) {
    run(c->store("a", 1));
    run(c->store("b", 2));
  }
  LogCapture logs(spdlog::level::debug);
  run(cache->delete_("a"));
  run(cache->delete_(std::vector<std::string>{}));
  auto debug = logs.texts(spdlog::level::debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Successfully deleted cache data for keys ['a']"), debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Successfully deleted cache data for keys []"), debug.end());
  fake_.put("1.0.0/stray", "x");
  run(cache->clear());
  debug = logs.texts(spdlog::level::debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Successfully cleared cache objects under '1.0.0/'"), debug.end());
  EXPECT_EQ(names(), std::set<std::string>({"1.0.01/a.json.gz", "1.0.01/_metadata/a.json", "1.0.01/b.json.gz",
                                            "1.0.01/_metadata/b.json", "team/1.0.0/a.json.gz",
                                            "team/1.0.0/_metadata/a.json", "team/1.0.0/b.json.gz",
                                            "team/1.0.0/_metadata/b.json"}));
  EXPECT_THROW(run(cache->store("../x", 1)), DatastoreValueError);
}

TEST_F(ObjectStorageHybridCacheTest, RefusedKeysSendNoRequest) {
  // No bucket: any request would fail the initialisation with DatastoreRuntimeError.
  auto cache = make();
  const std::vector<std::string> keys{"/",      "a//b", "/a", "a/",       "a/./b", std::string("a\0b", 3),
                                      "\xff b", "\xc3", ".",  std::string(1100, 'k'), "a\\b", std::string(256, 'k')};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key.substr(0, 20));
    EXPECT_THROW(run(cache->store(key, 1)), DatastoreValueError);
    EXPECT_THROW(run(cache->retrieve(key)), DatastoreValueError);
    EXPECT_THROW(run(cache->delete_(key)), DatastoreValueError);
  }
  EXPECT_TRUE(fake_.seen().empty());
  EXPECT_EQ(cache->clients_made, 0);
}

}  // namespace
}  // namespace tavlo_test
