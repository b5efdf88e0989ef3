// The file-system hybrid cache on real folders: layout and format (read and written by
// Python too), expiry and broken entries, hostile keys and versions, what construction
// and clear may remove, and stores that fail half-way.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/other_program_lock.hpp"
#include "support/python_runner.hpp"
#include "support/read_only_tree.hpp"
#include "support/two_programs.hpp"
#include "support/two_programs_cache.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache/hybrid_cache/file_system_hybrid_cache.hpp"
#include "tavlo_datastore/cache/hybrid_cache/key_matcher.hpp"
#include "tavlo_datastore/data_store/file_system/codec.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace hc = tavlo_datastore::cache::hybrid_cache;
namespace km = tavlo_datastore::cache::hybrid_cache::key_matcher;
using tavlo_datastore::DatastoreValueError;

template <class T>
T run(tavlo_core::Task<T> task) {
  // Drives the task to its end on the calling thread and hands back its result, so each step reads
  // in order; an error raised inside the task reaches the caller here, which is what the
  // EXPECT_THROW(run(...)) checks rely on.
  return tavlo_core::syncify(std::move(task));
}

// Paths come back relative to root, folders included, in a sorted set, so comparisons ignore
// directory order; a root that does not exist gives an empty set instead of an iterator error.
std::set<std::string> entries_below(const fs::path& root) {
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
  return out;
}

// Replaces the cache's clock with a settable number, so expiry times are exact: at the starting
// 1000.0, a Ttl(60) store records expire_time 1060.0.
class ClockedCache : public hc::FileSystemHybridCache {
 public:
  ClockedCache(std::string dir, Args args) : FileSystemHybridCache(std::move(dir), std::move(args)) {}
  double now() const override { return clock; }
  // Tests move time forward by adding seconds to this field, as the listing part of
  // ExpiredAndBrokenEntries does.
  double clock = 1000.0;
};

class FileSystemHybridCacheTest : public ::testing::Test {
 protected:
  // Each call builds a new cache over the same folder; construction itself makes the version
  // folder and, as ConstructionAndClearRemoveVersionFoldersOnly shows, may remove folders of other
  // versions.
  std::shared_ptr<ClockedCache> make(std::string version = "1.0.0", std::string format = "json") {
    hc::FileSystemHybridCacheArgs args{.cache_version = std::move(version), .serialization_format = std::move(format)};
    return std::make_shared<ClockedCache>(dir(), std::move(args));
  }
  std::string dir() const { return (tmp.path() / "cache").string(); }
  fs::path version_dir(const std::string& v = "1.0.0") const { return tmp.path() / "cache" / v; }

  TempDir tmp;
};

TEST_F(FileSystemHybridCacheTest, LayoutAndRoundTrip) {
  auto cache = make();
  // Construction alone makes only _metadata; _temp first appears once something has been stored
  // (compare the listing in the construction test).
  EXPECT_TRUE(fs::is_directory(version_dir() / "_metadata"));
  EXPECT_EQ(cache->compression_extension(), "json.gz");
  run(cache->store("abc", json::object{{"a", json::array{1, 2.5, "x"}}}));
  run(cache->store("timed", "v", hc::Ttl(60)));
  // Each key owns a data file named key plus compression_extension and a document key.json in
  // _metadata; nothing else is left behind after a store.
  EXPECT_EQ(entries_below(version_dir()), std::set<std::string>({"_metadata", "_metadata/abc.json", "_metadata/timed.json",
                                                                 "_temp", "abc.json.gz", "timed.json.gz"}));
  // The document text is compared byte for byte, spacing included, so Python's json module and
  // this code read and write the same bytes.
  EXPECT_EQ(read_file(version_dir() / "_metadata" / "abc.json"), R"({"expire_time": null})");
  EXPECT_EQ(read_file(version_dir() / "_metadata" / "timed.json"), R"({"expire_time": 1060.0})");
  auto value = run(cache->retrieve("abc"));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, (json::object{{"a", json::array{1, 2.5, "x"}}}));
  // Another object over the same folder and version finds the entries.
  auto again = make();
  // A second object over the same version folder lists both keys, so nothing about the entries
  // lives only in memory.
  EXPECT_EQ(run(again->retrieve_all_keys()), km::KeySet({"abc", "timed"}));
}

TEST_F(FileSystemHybridCacheTest, PythonReadsOurEntriesAndWeReadPythons) {
  if (!python3_available()) GTEST_SKIP() << "python3 is not installed";
  auto cache = make();
  // The pickle format stores its data files under the .pkl.gz extension, which the script below
  // opens.
  auto pickled = make("1.0.0", "pickle");
  run(cache->store("ours", json::object{{"text", "\u00e9t\u00e9"}, {"n", json::array{1, nullptr, true}}}, hc::Ttl(60)));
  run(pickled->store("ours_pickled", json::array{1, "two", 3.5}));
  const std::string script = R"(
import gzip, json, pickle, sys, os
root = sys.argv[1]
meta = json.load(open(os.path.join(root, "_metadata", "ours.json")))
value = json.loads(gzip.open(os.path.join(root, "ours.json.gz")).read().decode("utf-8"))
pickled = pickle.loads(gzip.open(os.path.join(root, "ours_pickled.pkl.gz")).read())
print(json.dumps([meta, value, pickled], sort_keys=True))
with gzip.open(os.path.join(root, "theirs.json.gz"), "wt", encoding="utf-8", compresslevel=9) as f:
    json.dump({"from": "python", "list": [1, 2]}, f)
json.dump({"expire_time": None}, open(os.path.join(root, "_metadata", "theirs.json"), "w"))
with gzip.open(os.path.join(root, "theirs_pickled.pkl.gz"), "wb") as f:
    pickle.dump({"t": (1, 2), "f": 0.5}, f)
json.dump({"expire_time": 4102444800.0}, open(os.path.join(root, "_metadata", "theirs_pickled.json"), "w"))
)";
  // The version folder is passed as argv[1]; the script reads our files, prints them with sorted
  // keys, then writes its own entries beside them.
  auto result = run_python(script, {version_dir().string()});
  ASSERT_EQ(result.exit_code, 0) << result.out;
  EXPECT_EQ(result.out,
            R"([{"expire_time": 1060.0}, {"n": [1, null, true], "text": "\u00e9t\u00e9"}, [1, "two", 3.5]])");
  EXPECT_EQ(*run(cache->retrieve("theirs")), (json::object{{"from", "python"}, {"list", json::array{1, 2}}}));
  // The tuple Python pickled reads back as a JSON array.
  EXPECT_EQ(*run(pickled->retrieve("theirs_pickled")), (json::object{{"t", json::array{1, 2}}, {"f", 0.5}}));
}

TEST_F(FileSystemHybridCacheTest, PicklesHoldingMoreThanPlainValuesAreAMiss) {
  if (!python3_available()) GTEST_SKIP() << "python3 is not installed";
  auto cache = make("1.0.0", "pickle");
  run(cache->store("k", "placeholder"));
  const std::string script = R"(
import gzip, pickle, sys, os
class Boom:
    def __reduce__(self):
        return (os.system, ("touch " + sys.argv[2],))
with gzip.open(os.path.join(sys.argv[1], "k.pkl.gz"), "wb") as f:
    pickle.dump(Boom(), f)
)";
  const auto marker = tmp.path() / "ran";
  // The script replaces k's data file with a pickle whose reduce step names os.system with a
  // command that would create the marker file.
  ASSERT_EQ(run_python(script, {version_dir().string(), marker.string()}).exit_code, 0);
  LogCapture logs(spdlog::level::debug);
  // Loading that pickle gives a miss, and the marker is absent afterwards, so the named call was
  // never made.
  EXPECT_EQ(run(cache->retrieve("k")), std::nullopt);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(fs::exists(version_dir() / "k.pkl.gz"));  // a damaged data file stays
  ASSERT_EQ(logs.texts(spdlog::level::info).size(), 1u);
  // Exactly one info line is logged for the failed load, and nothing is thrown to the caller.
  EXPECT_TRUE(logs.texts(spdlog::level::info)[0].starts_with("Failed to load cache data for key 'k' due to "));
}

TEST_F(FileSystemHybridCacheTest, HostileKeysAndVersionsTouchNothingOutside) {
  auto cache = make();
  const std::vector<std::string> keys = {"", ".", "..", "../../x", "a/b", "/etc/passwd", std::string("a\0b", 3),
                                         std::string(248, 'k')};
  for (const auto& key : keys) {
    SCOPED_TRACE(key);
    // Store, retrieve and delete must each refuse every key with DatastoreValueError; ADD_FAILURE
    // is reached only if a call went through.
    for (int op = 0; op < 3; ++op) {
      try {
        if (op == 0) run(cache->store(key, 1));
        if (op == 1) run(cache->retrieve(key));
        // The valid key "fine" comes first, yet the whole batch is refused because of the bad key.
        if (op == 2) run(cache->delete_(std::vector<std::string>{"fine", key}));
        ADD_FAILURE() << "accepted";
      } catch (const DatastoreValueError& e) {
        std::string shown = key;
        // A NUL byte appears in the message escaped as \x00, so the expected text is built the
        // same way.
        if (key.find('\0') != std::string::npos) shown = "a\\x00b";
        EXPECT_EQ(std::string(e.what()),
                  "Invalid cache key: '" + shown + "'. It must be a valid single file name. Correct the value and retry.");
      }
    }
  }
  // The longest key: its data file name is 255 bytes.
  run(cache->store(std::string(247, 'k'), 1));
  // 247 bytes plus ".json.gz" gives a 255-byte name, which must be stored and read back.
  EXPECT_TRUE(run(cache->retrieve(std::string(247, 'k'))));
  // The tree under tmp counts the "cache" folder itself plus everything below it; the +1 means
  // nothing was created outside cache.
  EXPECT_EQ(entries_below(tmp.path()).size(), entries_below(tmp.path() / "cache").size() + 1);

  // Versions are checked on construction with the same single-file-name rule as keys.
  for (const std::string version : {"", ".", "..", "../out", "a/b"}) {
    SCOPED_TRACE(version);
    try {
      make(version);
      ADD_FAILURE() << "accepted";
    } catch (const DatastoreValueError& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid cache version: '" + version +
                                           "'. It must be a valid single file name. Correct the value and retry.");
    }
  }
  // The "../out" version must not have made a folder beside cache.
  EXPECT_FALSE(fs::exists(tmp.path() / "out"));
}

TEST_F(FileSystemHybridCacheTest, ConstructionAndClearRemoveVersionFoldersOnly) {
  auto old = make("0.9");
  run(old->store("k", 1));
  fs::create_directories(tmp.path() / "cache" / "photos");
  write_file(tmp.path() / "cache" / "photos" / "cat.jpg", "meow");
  write_file(tmp.path() / "cache" / "notes.txt", "keep");

  // Here the old 0.9 folder, which holds _metadata, is removed, while "photos" and "notes.txt"
  // stay.
  auto cache = make();  // another version: the old one goes, foreign files stay
  EXPECT_EQ(entries_below(tmp.path() / "cache"),
            std::set<std::string>({"1.0.0", "1.0.0/_metadata", "notes.txt", "photos", "photos/cat.jpg"}));

  // A valid 2.0 cache is made first, so that the failed construction below has a version folder it
  // may remove.
  make("2.0");  // a format error comes after the folders are made
  EXPECT_THROW(make("1.0.0", "yaml"), DatastoreValueError);
  // The construction is repeated only to read the error text; the EXPECT_THROW above discards the
  // exception.
  try {
    make("1.0.0", "yaml");
  } catch (const DatastoreValueError& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid serialization format: yaml. Correct the value and retry.");
  }
  // The yaml construction had already removed the 2.0 folder before it failed, since the format is
  // checked after the folder work.
  EXPECT_FALSE(fs::exists(version_dir("2.0")));

  run(cache->store("k", 1));
  auto other = make("3.0");
  // A bare 1.0.0/_metadata is enough for clear to treat 1.0.0 as another version and remove it.
  fs::create_directories(version_dir("1.0.0") / "_metadata");  // a second version beside this one
  run(other->store("x", 1));
  // clear empties its own version down to _metadata (no _temp is left) and removes the other
  // version's folder, but not foreign files.
  run(other->clear());
  EXPECT_EQ(entries_below(tmp.path() / "cache"),
            std::set<std::string>({"3.0", "3.0/_metadata", "notes.txt", "photos", "photos/cat.jpg"}));
  EXPECT_TRUE(run(other->retrieve_all_keys()).empty());

  fs::remove_all(tmp.path() / "cache");
  // With the whole cache folder gone, clear fails with OSError and does not make the folder again.
  EXPECT_THROW(run(other->clear()), tavlo_core::OSError);
  EXPECT_FALSE(fs::exists(tmp.path() / "cache"));
}

TEST_F(FileSystemHybridCacheTest, ExpiredAndBrokenEntries) {
  auto cache = make();
  const fs::path meta = version_dir() / "_metadata";
  struct Case {
    std::string label;
    std::string document;  // written over the metadata document; "<none>": removed
    bool live;
    bool logged;  // "Failed to load metadata ..."
  };
  // "equal" shows that an expiry equal to the clock (1000) already counts as expired; only a
  // strictly later one, such as 1000.5, is live.
  const std::vector<Case> cases = {
      {"no expiry", R"({"expire_time": null})", true, false},
      {"no member", R"({})", true, false},
      {"later", R"({"expire_time": 1000.5})", true, false},
      {"equal", R"({"expire_time": 1000})", false, false},
      {"earlier", R"({"expire_time": 999.0})", false, false},
      {"missing document", "<none>", false, true},
      {"not JSON", "{", false, true},
      {"an array", "[1]", false, true},
      {"text expiry", R"({"expire_time": "soon"})", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case begins from a fresh entry, because expired and broken cases remove both files.
    run(cache->store("k", "v"));
    if (c.document == "<none>") {
      fs::remove(meta / "k.json");
    } else {
      write_file(meta / "k.json", c.document);
    }
    LogCapture logs(spdlog::level::debug);
    auto value = run(cache->retrieve("k"));
    EXPECT_EQ(value.has_value(), c.live);
    // A read of an expired or broken entry deletes the data file and the document; a live one
    // keeps both.
    EXPECT_EQ(fs::exists(version_dir() / "k.json.gz"), c.live);
    EXPECT_EQ(fs::exists(meta / "k.json"), c.live);
    auto infos = logs.texts(spdlog::level::info);
    // Only unreadable or missing documents are logged; plain expiry is silent.
    EXPECT_EQ(!infos.empty() && infos[0].starts_with("Failed to load metadata for key 'k' due to "), c.logged);
  }

  // A listing drops the expired and the broken, and passes over what is not a document.
  run(cache->store("live", 1));
  // Ttl(10) at clock 1000 gives expire_time 1010; after the clock moves to 1010 the entry equals
  // its expiry and is expired.
  run(cache->store("old", 1, hc::Ttl(10)));
  run(cache->store("bad", 1));
  write_file(meta / "bad.json", "[]");
  // A folder named like a document and a non-.json file are only skipped by the listing, with a
  // debug line each.
  fs::create_directories(meta / "folder.json");
  write_file(meta / "stray.txt", "x");
  cache->clock += 10;
  LogCapture logs(spdlog::level::debug);
  EXPECT_EQ(run(cache->retrieve_all_keys()), km::KeySet({"live"}));
  // The listing deletes what it drops: the expired key's document and the broken key's data file
  // are gone.
  EXPECT_FALSE(fs::exists(meta / "old.json"));
  EXPECT_FALSE(fs::exists(version_dir() / "bad.json.gz"));
  auto debug = logs.texts(spdlog::level::debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Skipping non-file entry 'folder.json'"), debug.end());
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Skipping non-json file entry 'stray.txt'"), debug.end());
}

TEST_F(FileSystemHybridCacheTest, MissingOrDamagedDataFiles) {
  auto cache = make();
  LogCapture logs(spdlog::level::debug);
  // A document without its data file: a miss that removes nothing.
  write_file(version_dir() / "_metadata" / "orphan.json", R"({"expire_time": null})");
  EXPECT_EQ(run(cache->retrieve("orphan")), std::nullopt);
  // That miss leaves the document in place, unlike an expired or broken document, which a read
  // removes.
  EXPECT_TRUE(fs::exists(version_dir() / "_metadata" / "orphan.json"));
  auto debug = logs.texts(spdlog::level::debug);
  EXPECT_NE(std::find(debug.begin(), debug.end(), "Cache data for key 'orphan' does not exist, returning None"),
            debug.end());
  // Not gzip: a miss, the file stays.
  run(cache->store("k", 1));
  // Content that is not gzip gives a miss, and the damaged file is kept.
  write_file(version_dir() / "k.json.gz", "plain");
  EXPECT_EQ(run(cache->retrieve("k")), std::nullopt);
  EXPECT_TRUE(fs::exists(version_dir() / "k.json.gz"));
  // A stored null reads as a miss.
  run(cache->store("n", nullptr));
  // A stored null cannot be told apart from an absent key.
  EXPECT_EQ(run(cache->retrieve("n")), std::nullopt);
}

TEST_F(FileSystemHybridCacheTest, DeleteReportsWhatItCouldNotRemove) {
  auto cache = make();
  LogCapture logs(spdlog::level::debug);
  run(cache->delete_("never"));
  // An absent key gives two warnings, the second in lower case, and no error.
  EXPECT_EQ(logs.texts(spdlog::level::warn),
            std::vector<std::string>({"Cache data for key 'never' does not exist, skipping deletion",
                                      "cache data for key 'never' does not exist, skipping deletion"}));
  run(cache->store("a", 1));
  run(cache->store("b", 1));
  // A folder where the data file should be makes removing it fail.
  fs::create_directories(version_dir() / "stuck.json.gz");  // unlink fails on a folder
  write_file(version_dir() / "_metadata" / "stuck.json", "{}");
  try {
    // The delete goes on past the failing key, removes a and b, and only then raises one error
    // that lists the failures.
    run(cache->delete_(std::vector<std::string>{"a", "stuck", "b"}));
    ADD_FAILURE() << "no error";
  } catch (const tavlo_core::RuntimeError& e) {
    const std::string path = (version_dir() / "stuck.json.gz").string();
    // The message lists each failure as key, file path and error text.
    EXPECT_EQ(std::string(e.what()), "Failed to delete cache data for: [{'key': 'stuck', 'file_path': '" + path +
                                         "', 'error': \"[Errno 21] Is a directory: '" + path +
                                         "'\"}]. Check the datastore connection and configuration, then retry.");
  }
  // Every other file went.
  EXPECT_EQ(entries_below(version_dir()), std::set<std::string>({"_metadata", "_temp", "stuck.json.gz"}));
}

TEST_F(FileSystemHybridCacheTest, AFailedStoreLeavesNoTemporaryFile) {
  auto cache = make();
  run(cache->store("k", "old"));
  // The document cannot be replaced: the new data file goes, the error passes on.
  fs::remove(version_dir() / "_metadata" / "k.json");
  // A folder where k's document goes makes the store's final step fail after the new data file was
  // written.
  fs::create_directories(version_dir() / "_metadata" / "k.json");
  LogCapture logs(spdlog::level::debug);
  EXPECT_THROW(run(cache->store("k", "new")), tavlo_core::OSError);
  // After the failure k has no data file at all, neither old nor new, and _temp holds no temporary
  // file.
  EXPECT_FALSE(fs::exists(version_dir() / "k.json.gz"));
  EXPECT_TRUE(fs::is_empty(version_dir() / "_temp"));
  auto infos = logs.texts(spdlog::level::info);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_TRUE(infos[0].starts_with("Failed to save cache metadata for key 'k' due to "));
  // A key named like an old temporary file is a key like any other.
  run(cache->store("temp_k", "t"));
  fs::remove(version_dir() / "_metadata" / "k.json");
  // With the folder gone, the key stores normally again.
  run(cache->store("k", "fresh"));
  EXPECT_EQ(*run(cache->retrieve("temp_k")), json::value("t"));
  EXPECT_EQ(*run(cache->retrieve("k")), json::value("fresh"));
  EXPECT_EQ(run(cache->retrieve_all_keys()), km::KeySet({"temp_k", "k"}));
}

TEST_F(FileSystemHybridCacheTest, ConcurrentStoresAndReadsOfOneKeySeeWholeValues) {
  auto cache = make();
  run(cache->store("k", "old"));
  std::vector<tavlo_core::Task<std::optional<json::value>>> work;
  // Twenty stores with distinct values alternate with twenty reads of the same key, all started
  // together.
  for (int i = 0; i < 40; ++i) {
    if (i % 2 == 0) {
      // The store coroutine yields nullopt, so stores and reads share one task type and one
      // vector.
      work.push_back([](std::shared_ptr<ClockedCache> c, int n) -> tavlo_core::Task<std::optional<json::value>> {
        co_await c->store("k", json::value("value " + std::to_string(n)));
        co_return std::nullopt;
      }(cache, i));
    } else {
      work.push_back(cache->retrieve("k"));
    }
  }
  // Each result is one task's outcome; has_value() means the task ended without an error.
  auto results = run(tavlo_core::gather(std::move(work)));
  for (auto& r : results) {
    ASSERT_TRUE(r.has_value());
    auto value = r.value();
    if (!value) continue;
    const std::string text(value->as_string());
    // Every read sees "old" or one whole stored value, never a mixture or a partial one.
    EXPECT_TRUE(text == "old" || text.starts_with("value ")) << text;
  }
  EXPECT_TRUE(fs::is_empty(version_dir() / "_temp"));
  EXPECT_EQ(run(cache->retrieve_all_keys()), km::KeySet({"k"}));
}

// Stores and deletes of keys whose lock another program holds wait without holding a
// worker thread and end as cancelled when their caller cancels them, having changed
// nothing; a store goes on once the lock is let go.
TEST_F(FileSystemHybridCacheTest, CallsWaitingForAnotherProgramsLockHoldNoWorkerAndEndWhenCancelled) {
  auto cache = make();
  run(cache->store("kept", "old"));
  std::vector<std::unique_ptr<OtherProgramLock>> held;
  std::vector<tavlo_core::Task<void>> waiting;
  for (int i = 0; i < 40; ++i) {
    const std::string key = "k" + std::to_string(i);
    // The lock is held on the key's file in _temp, as another program would hold it.
    held.push_back(std::make_unique<OtherProgramLock>(version_dir() / "_temp" / (key + ".lock")));
    waiting.push_back(cache->store(key, "v"));
  }
  held.push_back(std::make_unique<OtherProgramLock>(version_dir() / "_temp" / "kept.lock"));
  waiting.push_back(cache->delete_("kept"));
  // Release happens after 30 seconds, so a wait that ignored cancellation would still end, and its
  // result would fail the checks below.
  for (auto& lock : held) lock->release_after(std::chrono::seconds(30));

  const std::vector<std::exception_ptr> errors = cancel_when_done(std::move(waiting), cache->store("free", "f"));
  // 40 stores, one delete and the store of the free key: 42 outcomes, of which only the last must
  // end without error.
  ASSERT_EQ(errors.size(), 42U);
  EXPECT_FALSE(errors.back()) << tavlo_core::exception_message(errors.back());
  for (std::size_t i = 0; i + 1 < errors.size(); ++i) {
    EXPECT_TRUE(tavlo_core::is_cancellation(errors[i]))
        << i << ": " << (errors[i] ? tavlo_core::exception_message(errors[i]) : "ended as done");
  }
  // No cancelled call left anything: "kept" survives, and no k key exists.
  EXPECT_EQ(run(cache->retrieve_all_keys()), km::KeySet({"free", "kept"}));

  std::thread let_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The k0 lock is let go 100 ms later on another thread, while the store below waits for it.
    held.front()->release();
  });
  run(cache->store("k0", "v"));
  let_go.join();
  auto value = run(cache->retrieve("k0"));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, json::value("v"));
}

// Two programs over one cache folder store the same keys at once, and one reads the
// keys the other is storing: no store fails, both answer each key alike, no read costs
// the other an entry, and every key ends as its two files.
TEST_F(FileSystemHybridCacheTest, TwoProgramsStoringAndReadingTheSameKeys) {
  const char* shared = std::getenv("TAVLO_TEST_FS_SHARED_CACHE");
  // The second program receives the folder through the environment, so both programs open one
  // cache.
  auto cache = hc::FileSystemHybridCache::create(shared != nullptr ? shared : dir());
  if (program_role()) {
    cache_race::play_second(*cache);
    return;
  }
  // The second program is started with the shared folder in its environment.
  TestProgram second("second", {"TAVLO_TEST_FS_SHARED_CACHE=" + dir()});
  cache_race::play_first(second, *cache);
  EXPECT_TRUE(second.finish().passed());
  // An exact set: besides each key's two files, only the three folders remain, so no lock or
  // temporary file survives in _temp.
  std::set<std::string> expected{"1.0.0", "1.0.0/_metadata", "1.0.0/_temp"};
  for (const auto& key : cache_race::all_keys()) {
    expected.insert({"1.0.0/" + key + ".json.gz", "1.0.0/_metadata/" + key + ".json"});
  }
  EXPECT_EQ(entries_below(tmp.path() / "cache"), expected);
}

TEST_F(FileSystemHybridCacheTest, FuzzyLookupThroughTheListing) {
  auto cache = std::make_shared<ClockedCache>(
      dir(), hc::FileSystemHybridCacheArgs{.key_matcher = std::make_shared<km::FuzzyKeyMatcher>(0.1)});
  run(cache->store("weather in Paris", "rain"));
  // A misspelled key still finds the stored value through the fuzzy key matcher.
  EXPECT_EQ(*run(cache->retrieve("weather in Parys")), json::value("rain"));
}

// A cache over a tree it cannot write (see the store's test of the same name): a read
// of an expired or broken entry answers a miss and a listing leaves it out, logged,
// without writing (no lock file); a store is refused with the file system's error.
TEST(FileSystemHybridCacheReadOnlyTree, ReadsAndListingsWriteNothing) {
  // Only the reader program, started below with the tree in its environment, takes this branch;
  // the test's own run builds the tree.
  if (const char* tree = std::getenv("TAVLO_TEST_FS_READ_ONLY_TREE"); tree != nullptr && program_role()) {
    std::string how;
    const fs::path path = read_only_tree::view(tree, how);
    auto cache = hc::FileSystemHybridCache::create(path.string());
    EXPECT_EQ(run(cache->retrieve("expired")), std::nullopt);
    EXPECT_EQ(run(cache->retrieve("broken")), std::nullopt);
    EXPECT_EQ(run(cache->retrieve("absent")), std::nullopt);
    auto live = run(cache->retrieve("live"));
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(*live, json::value("kept"));
    EXPECT_EQ(run(cache->retrieve_all_keys()), (hc::KeySet{"live"}));
    std::string error = "<no error>";
    try {
      run(cache->store("new", "x"));
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Either text is accepted, since a tree that cannot be written may fail with either error.
    EXPECT_TRUE(error.find("Read-only file system") != std::string::npos ||
                error.find("Permission denied") != std::string::npos)
        << error;
    return;
  }
  TempDir dir;
  const fs::path tree = dir.path() / "cache";
  auto cache = hc::FileSystemHybridCache::create(tree.string());
  for (const std::string key : {"live", "expired", "broken"}) run(cache->store(key, "kept"));
  // The expired entry gets a past expiry and the broken one a document that is not JSON.
  write_file(tree / "1.0.0" / "_metadata" / "expired.json", R"({"expire_time": 1.0})");
  write_file(tree / "1.0.0" / "_metadata" / "broken.json", "not a document");
  const auto before = entries_below(tree);
  const ProgramRun ran = read_only_tree::read_by_program(tree, "reader", "TAVLO_TEST_FS_READ_ONLY_TREE");
  EXPECT_TRUE(ran.passed());
  // After the reader program ends, the tree is path for path as it was.
  EXPECT_EQ(entries_below(tree), before);
}

}  // namespace
}  // namespace tavlo_test
