// The hybrid caches against the same work done raw, pair by pair in one run (the
// "ratio" counter: library time over raw time, median of the pairs):
//   KeyDerivation     generate_key_from_func against SHA-256 of the key text
//   FuzzyLookup       the fuzzy matcher over 10,000 keys against the bare distance loop
//   File*             the file-system cache's store/retrieve of 1 KiB and 1 MiB against
//                     the same encoding and durable writes (reads) done directly
//   Redis*            retrieve (TTL then GET) against a raw GET, store against a raw SET
//                     (TAVLO_TEST_REDIS_URL)
//   S3*               store/retrieve against the same puts (gets) and encoding through
//                     the S3 client (TAVLO_TEST_S3_URL and its keys)

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <openssl/evp.h>

#include "paired_support.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache/hybrid_cache/file_system_hybrid_cache.hpp"
#include "tavlo_datastore/cache/hybrid_cache/key_matcher.hpp"
#include "tavlo_datastore/cache/hybrid_cache/object_storage_hybrid_cache.hpp"
#include "tavlo_datastore/cache/hybrid_cache/redis_hybrid_cache.hpp"
#include "tavlo_datastore/cache/hybrid_cache/utils.hpp"
#include "tavlo_datastore/data_store/file_system/codec.hpp"
#include "tavlo_datastore/data_store/file_system/durable.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/net/redis.hpp"
#include "tavlo_datastore/net/s3/client.hpp"
#include "tavlo_datastore/utils/fuzzy.hpp"

namespace {

namespace json = boost::json;
namespace hc = tavlo_datastore::cache::hybrid_cache;
namespace km = tavlo_datastore::cache::hybrid_cache::key_matcher;
namespace fsys = tavlo_datastore::data_store::file_system;
using tavlo_bench::paired;
using tavlo_bench::numbered;
using tavlo_core::syncify;

// Hashes the text in one EVP_Digest call and writes each digest byte as two lowercase hex digits,
// high nibble first, so SHA-256's 32 bytes give 64 characters; for byte 0xA7, 0xA7 >> 4 = 10 gives
// 'a' and 0xA7 & 0xF = 7 gives '7'.
std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < size; ++i) {
    out.push_back(HEX[digest[i] >> 4]);
    out.push_back(HEX[digest[i] & 0xF]);
  }
  return out;
}

// The library side derives the key from the call name and the JSON arguments on every pair. The
// raw side only hashes key text built once here, from the same arguments written as strings, so
// building that text is not in the raw timing.
void BM_KeyDerivation(benchmark::State& state) {
  const json::array args{1, "a", 2.5};
  const json::object kwargs{{"b", 2}, {"lang", "en"}};
  const std::string text = hc::key_text_of_call("get_user", {"1", "a", "2.5"}, {{"b", "2"}, {"lang", "en"}});
  paired(
      state, [&] { benchmark::DoNotOptimize(hc::generate_key_from_func("get_user", args, kwargs)); },
      [&] { benchmark::DoNotOptimize(sha256_hex(text)); });
}

void BM_FuzzyLookup10k(benchmark::State& state) {
  // A fixed seed of 7 gives the same 10,000 keys on every run; each key is the common prefix plus
  // 12 random letters.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> letter('a', 'z');
  km::KeySet keys;
  // The loop runs until the set holds 10,000 keys, so a draw that adds nothing to the set is
  // followed by another draw.
  while (keys.size() < 10000) {
    std::string k = "what is the weather in ";
    for (int i = 0; i < 12; ++i) k.push_back(static_cast<char>(letter(rng)));
    keys.insert(std::move(k));
  }
  const std::string query = "what is the weather in paris tonight";
  auto matcher = std::make_shared<km::FuzzyKeyMatcher>();
  // The matcher takes its key set by move, which leaves copy moved-from after each library call;
  // the third callable given to paired assigns keys to it again.
  km::KeySet copy;
  paired(
      state, [&] { benchmark::DoNotOptimize(syncify(matcher->retrieve(query, std::move(copy)))); },
      [&] {
        // The bare peer computes the distance to every key and keeps the smallest. SIZE_MAX as the
        // start means the first key always sets best.
        std::size_t best = SIZE_MAX;
        for (const auto& k : keys) best = std::min(best, tavlo_datastore::utils::levenshtein_distance(query, k));
        benchmark::DoNotOptimize(best);
      },
      [&] { copy = keys; });
}

// A JSON string of the given number of 'x' characters; the benchmarks use 1024 and 1 << 20 =
// 1,048,576.
json::value payload_of(std::size_t bytes) { return json::value(std::string(bytes, 'x')); }

// ---- file system --------------------------------------------------------------------------

struct FileFixture {
  // The directory name is made by numbered from a fixed prefix and the process id. The cache and
  // the raw peer get separate subdirectories, cache and raw.
  std::filesystem::path root = std::filesystem::temp_directory_path() / numbered("tavlo_hybrid_bench_", ::getpid());
  std::shared_ptr<hc::FileSystemHybridCache> cache = hc::FileSystemHybridCache::create((root / "cache").string());
  std::string raw_dir = (root / "raw").string();
  // replace_durably writes into _temp and _metadata under the raw directory, so both must exist
  // before the first raw_store.
  FileFixture() {
    fsys::make_dirs(raw_dir + "/_metadata");
    fsys::make_dirs(raw_dir + "/_temp");
  }
  // remove_all with an error_code reports a failure through ec, so the destructor does not throw.
  ~FileFixture() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  // The raw store does two durable replacements. First the gzip of the JSON text goes to
  // <key>.json.gz, then a metadata document with a null expire_time goes to _metadata/<key>.json.
  // Each is staged under _temp with a unique suffix.
  void raw_store(const std::string& key, const json::value& value) {
    fsys::replace_durably(raw_dir + "/_temp/" + fsys::unique_suffix(), raw_dir + "/" + key + ".json.gz",
                          fsys::gzip_compress(tavlo_datastore::internal::py_json_dumps(value)));
    fsys::replace_durably(raw_dir + "/_temp/" + fsys::unique_suffix(), raw_dir + "/_metadata/" + key + ".json",
                          R"({"expire_time": null})");
  }
  json::value raw_retrieve(const std::string& key) {
    // The metadata is read and parsed first, as a retrieve must. DoNotOptimize keeps that parse
    // even though its result is unused.
    auto document = tavlo_datastore::internal::py_json_loads(fsys::read_whole(raw_dir + "/_metadata/" + key + ".json"));
    benchmark::DoNotOptimize(document);
    return tavlo_datastore::internal::py_json_loads(
        fsys::gzip_decompress(fsys::read_whole(raw_dir + "/" + key + ".json.gz")));
  }
};

// Both sides overwrite the same key "k" on every pair, so a store never grows the directory.
void BM_FileStore(benchmark::State& state) {
  FileFixture f;
  const auto value = payload_of(static_cast<std::size_t>(state.range(0)));
  paired(
      state, [&] { syncify(f.cache->store("k", value)); }, [&] { f.raw_store("k", value); });
}

void BM_FileRetrieve(benchmark::State& state) {
  FileFixture f;
  const auto value = payload_of(static_cast<std::size_t>(state.range(0)));
  // Both copies are written before the pairs, so every retrieve in them finds its value.
  syncify(f.cache->store("k", value));
  f.raw_store("k", value);
  paired(
      state, [&] { benchmark::DoNotOptimize(syncify(f.cache->retrieve("k"))); },
      [&] { benchmark::DoNotOptimize(f.raw_retrieve("k")); });
}

// ---- Redis ----------------------------------------------------------------------------

std::shared_ptr<hc::RedisHybridCache> redis_cache(benchmark::State& state,
                                                  std::shared_ptr<tavlo_datastore::net::RedisClient>& raw) {
  // Without the URL the state is marked skipped and null is returned. Callers return at once on a
  // null cache.
  const char* url = std::getenv("TAVLO_TEST_REDIS_URL");
  if (url == nullptr) {
    state.SkipWithError("TAVLO_TEST_REDIS_URL is not set");
    return nullptr;
  }
  auto options = tavlo_datastore::net::RedisClientOptions::from_url(url);
  // Both clients select database 14: the raw one through options.db and the cache through args.db.
  // The raw GET therefore reads the key the cache wrote.
  options.db = 14;
  raw = tavlo_datastore::net::RedisClient::create(options);
  hc::RedisHybridCacheArgs args{.db = 14};
  // An absent password is passed as an empty string.
  return hc::RedisHybridCache::create(options.host, options.port, options.password.value_or(""), std::move(args));
}

void BM_RedisRetrieve(benchmark::State& state) {
  std::shared_ptr<tavlo_datastore::net::RedisClient> raw;
  auto cache = redis_cache(state, raw);
  if (!cache) return;
  // The value is stored once, before the pairs, so both sides read an existing key.
  syncify(cache->store("tavlo_hybrid_bench:k", "value"));
  paired(
      state, [&] { benchmark::DoNotOptimize(syncify(cache->retrieve("tavlo_hybrid_bench:k"))); },
      [&] {
        tavlo_datastore::net::RedisCommand get{"GET", "tavlo_hybrid_bench:k"};
        benchmark::DoNotOptimize(syncify(raw->command(std::move(get))));
      });
}

void BM_RedisStore(benchmark::State& state) {
  std::shared_ptr<tavlo_datastore::net::RedisClient> raw;
  auto cache = redis_cache(state, raw);
  if (!cache) return;
  paired(
      state, [&] { syncify(cache->store("tavlo_hybrid_bench:s", "value")); },
      [&] {
        // The stores use key "s", apart from "k", which the retrieve benchmark reads.
        tavlo_datastore::net::RedisCommand set{"SET", "tavlo_hybrid_bench:s", "value"};
        syncify(raw->command(std::move(set)));
      });
}

// ---- S3 -------------------------------------------------------------------------------

std::string env_or_empty(const char* name) {
  // An unset variable gives an empty string. The fixture takes an empty URL to mean that S3 is not
  // configured.
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// ready is set only after both clients exist. Each benchmark returns when it is false, and the
// destructor clears only then, because cache is null otherwise.
struct S3Fixture {
  std::shared_ptr<hc::ObjectStorageHybridCache> cache;
  std::shared_ptr<tavlo_datastore::net::s3::Client> raw;
  std::string bucket = "tavlo-tests";
  // The process id in the prefix keeps the objects of concurrent runs apart. The raw peer writes
  // under <prefix>/raw/.
  std::string prefix = numbered("hybrid-bench-", ::getpid());
  bool ready = false;
  explicit S3Fixture(benchmark::State& state) {
    if (env_or_empty("TAVLO_TEST_S3_URL").empty()) {
      state.SkipWithError("TAVLO_TEST_S3_URL is not set");
      return;
    }
    hc::ObjectStorageHybridCacheArgs args{.endpoint_url = env_or_empty("TAVLO_TEST_S3_URL"),
                                          .access_key = env_or_empty("TAVLO_TEST_S3_ACCESS_KEY"),
                                          .secret_key = env_or_empty("TAVLO_TEST_S3_SECRET_KEY"),
                                          .bucket_name = bucket,
                                          .object_prefix = prefix,
                                          .create_bucket = true};
    cache = hc::ObjectStorageHybridCache::create(std::move(args));
    raw = std::make_shared<tavlo_datastore::net::s3::Client>(
        tavlo_datastore::net::s3::ClientOptions{.endpoint = env_or_empty("TAVLO_TEST_S3_URL"),
                                                .access_key = env_or_empty("TAVLO_TEST_S3_ACCESS_KEY"),
                                                .secret_key = env_or_empty("TAVLO_TEST_S3_SECRET_KEY")});
    ready = true;
  }
  ~S3Fixture() {
    if (ready) syncify(cache->clear());
  }
  // The raw store makes two puts: the gzipped JSON text as an octet stream, then a metadata
  // document that also names the serialization format.
  void raw_store(const json::value& value) {
    syncify(raw->put_object(bucket, prefix + "/raw/k.json.gz",
                            fsys::gzip_compress(tavlo_datastore::internal::py_json_dumps(value)),
                            "application/octet-stream"));
    syncify(raw->put_object(bucket, prefix + "/raw/_metadata/k.json",
                            R"({"expire_time": null, "serialization_format": "json"})", "application/json"));
  }
  json::value raw_retrieve() {
    // Two gets, metadata first and then data, the same order as the file peer.
    auto document = tavlo_datastore::internal::py_json_loads(syncify(raw->get_object(bucket, prefix + "/raw/_metadata/k.json")));
    benchmark::DoNotOptimize(document);
    return tavlo_datastore::internal::py_json_loads(
        fsys::gzip_decompress(syncify(raw->get_object(bucket, prefix + "/raw/k.json.gz"))));
  }
};

void BM_S3Store(benchmark::State& state) {
  S3Fixture f(state);
  if (!f.ready) return;
  const auto value = payload_of(static_cast<std::size_t>(state.range(0)));
  // One cache store is made outside the pairs, so the first paired store is not the cache's first
  // request.
  syncify(f.cache->store("warm", 1));
  paired(
      state, [&] { syncify(f.cache->store("k", value)); }, [&] { f.raw_store(value); });
  // The raw objects are deleted here. The cache's own objects go when the fixture's destructor
  // clears the cache.
  syncify(f.raw->delete_object(f.bucket, f.prefix + "/raw/k.json.gz"));
  syncify(f.raw->delete_object(f.bucket, f.prefix + "/raw/_metadata/k.json"));
}

void BM_S3Retrieve(benchmark::State& state) {
  S3Fixture f(state);
  if (!f.ready) return;
  const auto value = payload_of(static_cast<std::size_t>(state.range(0)));
  syncify(f.cache->store("k", value));
  f.raw_store(value);
  paired(
      state, [&] { benchmark::DoNotOptimize(syncify(f.cache->retrieve("k"))); },
      [&] { benchmark::DoNotOptimize(f.raw_retrieve()); });
  syncify(f.raw->delete_object(f.bucket, f.prefix + "/raw/k.json.gz"));
  syncify(f.raw->delete_object(f.bucket, f.prefix + "/raw/_metadata/k.json"));
}

}  // namespace

// Every benchmark has a fixed iteration count, so each runs a known number of pairs and reports
// wall-clock time. The S3 benchmarks use 40 iterations per size and report milliseconds.
BENCHMARK(BM_KeyDerivation)->Iterations(20000)->UseRealTime();
BENCHMARK(BM_FuzzyLookup10k)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();
// 1 << 20 is 1,048,576 bytes, the 1 MiB case beside 1 KiB.
BENCHMARK(BM_FileStore)->Arg(1024)->Arg(1 << 20)->Iterations(60)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FileRetrieve)->Arg(1024)->Arg(1 << 20)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RedisRetrieve)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_RedisStore)->Iterations(1000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_S3Store)->Arg(1024)->Arg(1 << 20)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_S3Retrieve)->Arg(1024)->Arg(1 << 20)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
