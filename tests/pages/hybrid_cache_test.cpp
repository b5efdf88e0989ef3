// The code of docs/stores/hybrid_cache.md, run as the page shows it: the in-memory cache
// and the decorator here, the file-system cache in a folder of the test's own, the Redis
// cache against TAVLO_TEST_REDIS_URL and the object-storage cache against the S3 test
// server (TAVLO_TEST_S3_URL, _ACCESS_KEY, _SECRET_KEY).

// docs:begin setup
#include "tavlo_datastore/cache/hybrid_cache.hpp"

using namespace tavlo_datastore::cache::hybrid_cache;
// docs:end setup

#include "pages/page_support.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include <stdlib.h>

#include <boost/json/value.hpp>

namespace {

// docs:begin function
tavlo_core::Task<std::string> render(int id, std::string lang) {
  co_return "<p>page " + std::to_string(id) + " (" + lang + ")</p>";
}
// docs:end function

std::string present(const std::filesystem::path& path) { return std::filesystem::exists(path) ? "yes" : "no"; }

// The key the decorator derives for render(7, named("lang", "en")): the SHA-256 of
// "render:['7'][('lang', 'en')]".
constexpr const char* RENDER_7_EN_KEY = "feb615ef791206b74c7afb9845886bb9a6e1496220c9f813af2db9c0372d03e4";
// The page's Redis cache keeps its entries in database 3 of the shared server; the test
// writes this key alone there and never clears the database (a FLUSHDB drops every
// search index of the server).
constexpr const char* REDIS_KEY = "docs_page_hybrid_cache:visits";

tavlo_core::Task<void> page(std::string folder, std::string host, int port, std::string password, std::string s3_url,
                            std::string key, std::string secret) {
  // docs:begin operations
  auto cache = InMemoryHybridCache::create();   // the exact key matcher
  std::optional<Ttl> an_hour = Ttl(std::string("1h"));
  co_await cache->store("report", "ready", std::move(an_hour));
  std::optional<boost::json::value> value = co_await cache->retrieve("report");   // nullopt: a miss
  co_await cache->delete_("report");
  co_await cache->clear();
  // docs:end operations

  tavlo_pages::expect("the stored value", tavlo_pages::text_of(value), "ready");
  tavlo_pages::expect("after the delete", tavlo_pages::text_of(co_await cache->retrieve("report")), "(miss)");

  // docs:begin decorator
  tavlo_datastore::cache::CacheArgs args{.name = "render", .ttl = boost::json::value("1h")};
  auto cached = cache->cache(args)(render);
  std::string page = co_await cached(7, tavlo_datastore::cache::named("lang", "en"));
  // docs:end decorator

  // The result is kept under the key the page derives; a later call is answered from
  // that entry, not by the function.
  tavlo_pages::expect("the first call", page, "<p>page 7 (en)</p>");
  tavlo_pages::expect("the entry under the derived key",
                      tavlo_pages::text_of(co_await cache->retrieve(RENDER_7_EN_KEY)),
                      "<p>page 7 (en)</p>");
  co_await cache->store(RENDER_7_EN_KEY, "<p>from the cache</p>");
  std::string again = co_await cached(7, tavlo_datastore::cache::named("lang", "en"));
  tavlo_pages::expect("the second call", again, "<p>from the cache</p>");

  // Before the caches are made: a version folder of an earlier build and a file of the
  // application's in the file-system cache's folder; the Redis key and the bucket's
  // entries of an earlier run removed.
  const std::filesystem::path root(folder);
  std::filesystem::create_directories(root / "1.0.0" / "_metadata");
  std::ofstream(root / "notes.txt") << "the application's own file\n";
  auto earlier_redis = tavlo_datastore::cache::hybrid_cache::RedisHybridCache::create(host, port, password, {.db = 3});
  co_await earlier_redis->delete_(REDIS_KEY);

  // docs:begin caches
  auto files = FileSystemHybridCache::create(folder, {.cache_version = "2"});
  auto redis = RedisHybridCache::create(host, port, password, {.db = 3});
  ObjectStorageHybridCache::Args s3{.endpoint_url = s3_url, .access_key = key, .secret_key = secret,
                                    .bucket_name = "docs-page-hybrid-cache", .object_prefix = "app", .create_bucket = true};
  auto objects = ObjectStorageHybridCache::create(std::move(s3));
  // docs:end caches

  // The file-system cache: the other version went at construction, the application's
  // file stays, and an entry is a payload and a document below the version's folder.
  tavlo_pages::expect("the other version's folder", present(root / "1.0.0"), "no");
  tavlo_pages::expect("the application's file", present(root / "notes.txt"), "yes");
  std::optional<Ttl> half_an_hour = Ttl(std::string("30m"));
  co_await files->store("report", "ready", std::move(half_an_hour));
  tavlo_pages::expect("the file-system entry", tavlo_pages::text_of(co_await files->retrieve("report")), "ready");
  tavlo_pages::expect("its payload", present(root / "2" / "report.json.gz"), "yes");
  tavlo_pages::expect("its document", present(root / "2" / "_metadata" / "report.json"), "yes");
  co_await files->clear();
  tavlo_pages::expect("after the file-system clear",
                      tavlo_pages::text_of(co_await files->retrieve("report")), "(miss)");
  tavlo_pages::expect("the application's file after the clear", present(root / "notes.txt"), "yes");

  // The Redis cache: a number goes in, text comes back; null is not stored.
  co_await redis->store(REDIS_KEY, 42);
  tavlo_pages::expect("the Redis entry", tavlo_pages::text_of(co_await redis->retrieve(REDIS_KEY)), "42");
  co_await redis->store(REDIS_KEY, nullptr);
  tavlo_pages::expect("the Redis entry after a null", tavlo_pages::text_of(co_await redis->retrieve(REDIS_KEY)), "42");
  co_await redis->delete_(REDIS_KEY);
  tavlo_pages::expect("after the Redis delete", tavlo_pages::text_of(co_await redis->retrieve(REDIS_KEY)), "(miss)");

  // The object-storage cache: the bucket made by the first operation, the entry read
  // back under the prefix and version, removed by the clear.
  co_await objects->clear();
  std::optional<Ttl> a_minute = Ttl(std::int64_t{60});
  co_await objects->store("report", "ready", std::move(a_minute));
  tavlo_pages::expect("the object-storage entry", tavlo_pages::text_of(co_await objects->retrieve("report")), "ready");
  co_await objects->clear();
  tavlo_pages::expect("after the object-storage clear",
                      tavlo_pages::text_of(co_await objects->retrieve("report")), "(miss)");
}

// A folder of the test's own, removed with its contents at the end.
struct TempFolder {
  std::string path;
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "docs_page_hybrid_cache.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a temporary folder");
    path = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
};

// host, port and password of a redis:// URL ("redis://[[user]:password@]host[:port][/db]").
struct RedisAddress {
  std::string host;
  int port = 6379;
  std::string password;
};
RedisAddress redis_address(const std::string& url) {
  const std::string scheme = "redis://";
  if (url.rfind(scheme, 0) != 0) throw std::runtime_error("TAVLO_TEST_REDIS_URL is not a redis:// URL: " + url);
  std::string rest = url.substr(scheme.size());
  rest = rest.substr(0, rest.find('/'));
  RedisAddress out;
  if (const auto at = rest.rfind('@'); at != std::string::npos) {
    const std::string user_info = rest.substr(0, at);
    const auto colon = user_info.find(':');
    out.password = colon == std::string::npos ? user_info : user_info.substr(colon + 1);
    rest = rest.substr(at + 1);
  }
  if (const auto colon = rest.rfind(':'); colon != std::string::npos) {
    out.port = std::stoi(rest.substr(colon + 1));
    rest = rest.substr(0, colon);
  }
  out.host = rest;
  return out;
}

}  // namespace

#include "tavlo_core/async.hpp"

TEST(Pages, HybridCache) {
  auto redis_url = tavlo_pages::server("REDIS_URL");
  if (!redis_url) GTEST_SKIP() << "TAVLO_TEST_REDIS_URL is not set";
  auto s3_url = tavlo_pages::server("S3_URL");
  auto s3_key = tavlo_pages::server("S3_ACCESS_KEY");
  auto s3_secret = tavlo_pages::server("S3_SECRET_KEY");
  if (!s3_url || !s3_key || !s3_secret) GTEST_SKIP() << "TAVLO_TEST_S3_URL, _ACCESS_KEY or _SECRET_KEY is not set";
  const RedisAddress redis = redis_address(*redis_url);
  TempFolder folder;
  tavlo_core::syncify(page(folder.path, redis.host, redis.port, redis.password, *s3_url, *s3_key, *s3_secret));
}
