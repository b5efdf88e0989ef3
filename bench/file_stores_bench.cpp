// The file stores against raw code doing the same work, in one run:
// - file system: create (gzip 9, write, fsync, rename, folder fsync, for the payload and
//   the document) and retrieve (read and parse the document, read and gunzip the
//   payload) of 1 KiB and 1 MiB values, against the same steps written out by hand;
// - object storage (when TAVLO_TEST_S3_URL is set): create and retrieve against bare
//   signed libcurl requests (one reused handle) to the same S3 server.
// Compare BM_Library* with BM_Raw* of the same size: the target is at most 10% more.

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>

#include <boost/json.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/file_system/codec.hpp"
#include "tavlo_datastore/data_store/file_system/file.hpp"
#include "tavlo_datastore/data_store/object_storage/file.hpp"
#include "tavlo_datastore/internal/python_text.hpp"
#include "tavlo_datastore/net/s3/signer.hpp"

namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace caps = tavlo_datastore::core::capabilities;
namespace codec = tavlo_datastore::data_store::file_system;
using caps::FileValue;

// Returns the same text for the same size on every call, because the generator always starts from
// seed 7, so library and raw benchmarks of one size compress identical bytes.
std::string payload_of(std::size_t size) {
  std::mt19937 rng(7);
  std::string text;
  text.reserve(size);
  // Text that compresses like ordinary documents do.
  const char* words[] = {"alpha ", "beta ", "gamma ", "delta ", "epsilon ", "zeta "};
  while (text.size() < size) text += words[rng() % 6];
  // The loop can overshoot by up to seven characters, since the longest word, "epsilon ", is
  // eight. For size 10, "alpha " (6) followed by "epsilon " (14) is cut back to 10.
  text.resize(size);
  return text;
}

// Runs a benchmark's loop or set-up; a failure (a server gone, a full disk) ends the
// benchmark with its message instead of the program. False after a failure.
template <class T>
bool run_guarded(benchmark::State& state, tavlo_core::Task<T> task) {
  // syncify drives the task to completion on this thread, so an exception thrown inside the
  // coroutine surfaces here.
  try {
    tavlo_core::syncify(std::move(task));
    return true;
  } catch (const std::exception& e) {
    // Marks the run as failed with this message; Google Benchmark then ends the state loop and
    // reports the error instead of timings.
    state.SkipWithError(e.what());
    return false;
  }
}

// Keys never repeat, also across the runs Google Benchmark makes of one function.
std::string next_key() {
  // One counter is shared by every benchmark in the process, so library and raw runs of any size
  // never reuse a key in the same store.
  static std::atomic<std::size_t> counter{0};
  return "key" + std::to_string(counter++);
}

fs::path bench_dir(const char* name) {
  // The process id in the name keeps concurrent benchmark processes apart. remove_all then clears
  // anything left under the same name, so each run starts from an empty folder.
  auto dir = fs::temp_directory_path() / (std::string("tavlo_bench_") + name + "_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Writes with a single call and aborts on a short write rather than retrying. fsync comes before
// close so the data is on disk before the caller's rename publishes the name.
void write_synced(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
  ::fsync(fd);
  ::close(fd);
}
// fsync on the folder itself makes a preceding rename in it durable.
void sync_folder(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  ::fsync(fd);
  ::close(fd);
}
// Appends 64 KiB chunks until read returns 0 at end of file; a negative return also stops the
// loop, keeping whatever was read so far.
std::string read_all(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::string out;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// ---- file system ---------------------------------------------------------------------

void BM_LibraryFileSystemCreate(benchmark::State& state) {
  auto dir = bench_dir("lib_create");
  codec::FileSystemFileCapability::Args args{.root_dir = dir.string()};
  auto cap = codec::FileSystemFileCapability::create(args);
  // state.range(0) is the Arg given at registration, either 1024 or 1 << 20.
  std::string text = payload_of(static_cast<std::size_t>(state.range(0)));
  // The whole timed loop runs inside one coroutine, so syncify is entered once per run rather than
  // once per iteration and its cost stays out of the per-operation time.
  auto loop = [&]() -> tavlo_core::Task<void> {
    for (auto _ : state) co_await cap->create(next_key(), FileValue(text));
  };
  run_guarded(state, loop());
  // Throughput counts uncompressed bytes, so library and raw figures compare directly.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  // Runs even after a skipped loop, removing everything the store wrote.
  fs::remove_all(dir);
}

void BM_RawFileSystemCreate(benchmark::State& state) {
  auto dir = bench_dir("raw_create");
  // Same folders and file names as the library's store: BM_RawFileSystemRetrieve reads v1/<key>.gz
  // and v1_metadata/<key>.json from files the library wrote.
  fs::create_directories(dir / "v1");
  fs::create_directories(dir / "v1_metadata");
  std::string text = payload_of(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string key = next_key();
    std::string payload = (dir / "v1" / (key + ".gz")).string();
    std::string document = (dir / "v1_metadata" / (key + ".json")).string();
    // Compression stays inside the loop because the library must compress each value it creates,
    // too.
    std::string packed = codec::gzip_compress(text);
    // Write to a .tmp name, then rename, so the final name only ever appears with complete, synced
    // content.
    write_synced(payload + ".tmp", packed);
    ::rename((payload + ".tmp").c_str(), payload.c_str());
    sync_folder((dir / "v1").string());
    json::object doc{{"expire_time", nullptr}, {"serialization_format", "str"}, {"content_type", nullptr}};
    // The document is serialised with the library's own JSON writer, so both sides pay the same
    // formatting cost.
    write_synced(document + ".tmp", tavlo_datastore::internal::py_json_dumps(doc));
    ::rename((document + ".tmp").c_str(), document.c_str());
    sync_folder((dir / "v1_metadata").string());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  fs::remove_all(dir);
}

void BM_LibraryFileSystemRetrieve(benchmark::State& state) {
  auto dir = bench_dir("lib_retrieve");
  codec::FileSystemFileCapability::Args args{.root_dir = dir.string()};
  auto cap = codec::FileSystemFileCapability::create(args);
  // The value is created once, outside the timed loop; every iteration then retrieves the same
  // key.
  if (!run_guarded(state, cap->create("key", FileValue(payload_of(static_cast<std::size_t>(state.range(0))))))) return;
  auto loop = [&]() -> tavlo_core::Task<void> {
    for (auto _ : state) benchmark::DoNotOptimize(co_await cap->retrieve("key"));
  };
  run_guarded(state, loop());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  fs::remove_all(dir);
}

void BM_RawFileSystemRetrieve(benchmark::State& state) {
  auto dir = bench_dir("raw_retrieve");
  codec::FileSystemFileCapability::Args args{.root_dir = dir.string()};
  // The library writes the files, so the raw loop reads exactly the bytes the library would read.
  auto cap = codec::FileSystemFileCapability::create(args);
  if (!run_guarded(state, cap->create("key", FileValue(payload_of(static_cast<std::size_t>(state.range(0))))))) return;
  std::string payload = (dir / "v1/key.gz").string();
  std::string document = (dir / "v1_metadata/key.json").string();
  for (auto _ : state) {
    // The parsed document is only fed to DoNotOptimize, which keeps the parse from being optimised
    // away.
    auto doc = codec::parse_document(read_all(document));
    benchmark::DoNotOptimize(doc);
    benchmark::DoNotOptimize(codec::gzip_decompress(read_all(payload)));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  fs::remove_all(dir);
}

// ---- object storage ------------------------------------------------------------------

std::string env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable gives an empty string, which the object-storage benchmarks treat as not
  // configured.
  return v == nullptr ? "" : v;
}

// Bare signed requests on one reused libcurl handle.
class RawS3 {
 public:
  RawS3() : handle_(curl_easy_init()) {
    base_ = env("TAVLO_TEST_S3_URL");
    host_ = base_.substr(base_.find("://") + 3);
    credentials_ = {.access_key = env("TAVLO_TEST_S3_ACCESS_KEY"), .secret_key = env("TAVLO_TEST_S3_SECRET_KEY")};
  }
  ~RawS3() { curl_easy_cleanup(handle_); }
  // Returns the HTTP status, or 0 if no response arrived. A null body sends none and is hashed as
  // the empty string. A null out discards the response into a local sink.
  long request(const std::string& method, const std::string& path, const std::string* body, std::string* out) {
    char date[32];
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&t, &tm);
    // Compact UTC timestamp (YYYYMMDDTHHMMSSZ), used both as the x-amz-date header and as the
    // signing time.
    std::strftime(date, sizeof date, "%Y%m%dT%H%M%SZ", &tm);
    std::string hash = tavlo_datastore::net::sha256_hex(body ? *body : std::string());
    // These three signed headers must be sent unchanged below, or the server's recomputed
    // signature will not match.
    tavlo_datastore::net::SigV4Request to_sign{
        .method = method, .canonical_uri = path,
        .headers = {{"host", host_}, {"x-amz-date", date}, {"x-amz-content-sha256", hash}}, .payload_hash = hash};
    std::string auth = tavlo_datastore::net::sigv4_authorization(to_sign, credentials_, date);
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("x-amz-date: " + std::string(date)).c_str());
    headers = curl_slist_append(headers, ("x-amz-content-sha256: " + hash).c_str());
    headers = curl_slist_append(headers, ("Authorization: " + auth).c_str());
    // A header with nothing after the colon removes libcurl's default Content-Type, and an empty
    // Expect stops libcurl from waiting for 100-continue before large bodies.
    headers = curl_slist_append(headers, "Content-Type:");
    headers = curl_slist_append(headers, "Expect:");
    // Reset clears options such as a PUT's custom verb and body left by the previous request.
    // libcurl keeps the handle's open connections across a reset, so connections are reused.
    curl_easy_reset(handle_);
    std::string url = base_ + path;
    curl_easy_setopt(handle_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers);
    // Unary plus turns the captureless lambda into a plain function pointer, which libcurl's C
    // variadic option needs.
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, +[](char* d, std::size_t s, std::size_t n, void* o) {
      static_cast<std::string*>(o)->append(d, s * n);
      return s * n;
    });
    std::string sink;
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, out ? out : &sink);
    // After a reset the method defaults to GET, so only other methods set a custom verb. A PUT
    // with a body is sent as that verb with the body as its fields.
    if (method != "GET") curl_easy_setopt(handle_, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (body) {
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    // The perform result is not checked; a transport failure shows up as status 0.
    curl_easy_perform(handle_);
    long status = 0;
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &status);
    // Freed only after perform, because libcurl reads the header list during the transfer.
    curl_slist_free_all(headers);
    return status;
  }

 private:
  CURL* handle_;
  std::string base_;
  std::string host_;
  tavlo_datastore::net::SigV4Credentials credentials_;
};

std::shared_ptr<tavlo_datastore::data_store::object_storage::ObjectStorageFileCapability> s3_capability(
    const std::string& prefix) {
  tavlo_datastore::data_store::object_storage::ObjectStorageFileCapability::Args args{
      .endpoint_url = env("TAVLO_TEST_S3_URL"), .access_key = env("TAVLO_TEST_S3_ACCESS_KEY"),
      .secret_key = env("TAVLO_TEST_S3_SECRET_KEY"), .bucket_name = "tavlo-bench", .object_prefix = prefix,
      .create_bucket = true};
  // Every capability writes to the tavlo-bench bucket, creating it if needed; the prefix keeps
  // each benchmark's objects apart.
  return tavlo_datastore::data_store::object_storage::ObjectStorageFileCapability::create(args);
}

void BM_LibraryObjectStorageCreate(benchmark::State& state) {
  if (env("TAVLO_TEST_S3_URL").empty()) return state.SkipWithError("TAVLO_TEST_S3_URL is not set");
  auto cap = s3_capability("lib-" + std::to_string(::getpid()));
  std::string text = payload_of(static_cast<std::size_t>(state.range(0)));
  auto loop = [&]() -> tavlo_core::Task<void> {
    for (auto _ : state) co_await cap->create(next_key(), FileValue(text));
  };
  run_guarded(state, loop());
  // Runs even if the loop failed, deleting the objects made under this prefix.
  run_guarded(state, cap->clear());
}

void BM_RawObjectStorageCreate(benchmark::State& state) {
  if (env("TAVLO_TEST_S3_URL").empty()) return state.SkipWithError("TAVLO_TEST_S3_URL is not set");
  // RawS3 never creates buckets, so a library call is made first, letting its create_bucket
  // setting make the bucket exist before any raw request.
  if (!run_guarded(state, s3_capability("x")->exists("x"))) return;  // the bucket
  RawS3 s3;
  std::string text = payload_of(static_cast<std::size_t>(state.range(0)));
  // Path-style addressing: the bucket name is the first path segment.
  std::string prefix = "/tavlo-bench/raw-" + std::to_string(::getpid());
  for (auto _ : state) {
    std::string key = next_key();
    std::string out;
    // Keys never repeat, so a 404 is the only expected answer; any other status ends the run with
    // the status and the response body.
    long status = s3.request("GET", prefix + "/1.0.0/_metadata/" + key + ".json", nullptr, &out);
    if (status != 404) return state.SkipWithError(("existence check answered " + std::to_string(status) + ": " + out).c_str());
    std::string packed = codec::gzip_compress(text);
    // The payload is stored before the document that names it through payload_object_name.
    s3.request("PUT", prefix + "/1.0.0/" + key + "_1.json.gz", &packed, nullptr);
    json::object doc{{"expire_time", nullptr}, {"serialization_format", "str"}, {"content_type", nullptr},
                     {"payload_object_name", key}};
    std::string document = tavlo_datastore::internal::py_json_dumps(doc);
    s3.request("PUT", prefix + "/1.0.0/_metadata/" + key + ".json", &document, nullptr);
  }
}

void BM_LibraryObjectStorageRetrieve(benchmark::State& state) {
  if (env("TAVLO_TEST_S3_URL").empty()) return state.SkipWithError("TAVLO_TEST_S3_URL is not set");
  auto cap = s3_capability("libr-" + std::to_string(::getpid()));
  if (!run_guarded(state, cap->create("key", FileValue(payload_of(static_cast<std::size_t>(state.range(0))))))) return;
  auto loop = [&]() -> tavlo_core::Task<void> {
    for (auto _ : state) benchmark::DoNotOptimize(co_await cap->retrieve("key"));
  };
  run_guarded(state, loop());
  run_guarded(state, cap->clear());
}

void BM_RawObjectStorageRetrieve(benchmark::State& state) {
  if (env("TAVLO_TEST_S3_URL").empty()) return state.SkipWithError("TAVLO_TEST_S3_URL is not set");
  auto cap = s3_capability("rawr-" + std::to_string(::getpid()));
  if (!run_guarded(state, cap->create("key", FileValue(payload_of(static_cast<std::size_t>(state.range(0))))))) return;
  // The dereference relies on the document existing, since create succeeded just above.
  auto document = *tavlo_core::syncify(cap->retrieve_metadata("key"));  // just created
  std::string payload_path = "/tavlo-bench/" + std::string(document.at("payload_object_name").as_string());
  // Both object names come from the library, so the raw GETs fetch exactly the objects the
  // library's retrieve reads.
  std::string metadata_path = "/tavlo-bench/" + cap->metadata_object_name("key");
  RawS3 s3;
  for (auto _ : state) {
    std::string doc;
    // Statuses are not checked here; the timing covers the two GETs, the parse and the
    // decompression.
    s3.request("GET", metadata_path, nullptr, &doc);
    benchmark::DoNotOptimize(codec::parse_document(doc));
    std::string packed;
    s3.request("GET", payload_path, nullptr, &packed);
    benchmark::DoNotOptimize(codec::gzip_decompress(packed));
  }
  run_guarded(state, cap->clear());
}

// Each benchmark runs once with a 1 KiB value and once with a 1 MiB value, reported in
// microseconds.
BENCHMARK(BM_LibraryFileSystemCreate)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawFileSystemCreate)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibraryFileSystemRetrieve)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawFileSystemRetrieve)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibraryObjectStorageCreate)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawObjectStorageCreate)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LibraryObjectStorageRetrieve)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawObjectStorageRetrieve)->Arg(1024)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
