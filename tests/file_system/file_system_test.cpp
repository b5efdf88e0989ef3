// The file-system store and its file capability, on real folders in a temporary tree.

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/json.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/other_program_lock.hpp"
#include "support/python_runner.hpp"
#include "support/read_only_tree.hpp"
#include "support/two_programs.hpp"
#include "support/two_programs_create.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store.hpp"
#include "tavlo_datastore/data_store/exceptions.hpp"
#include "tavlo_datastore/data_store/file_system/codec.hpp"
#include "tavlo_datastore/data_store/file_system/data_store.hpp"
#include "tavlo_datastore/data_store/file_system/file.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
namespace caps = tavlo_datastore::core::capabilities;
using namespace tavlo_datastore::data_store::file_system;
using caps::FileValue;
using tavlo_datastore::DatastoreRuntimeError;
using tavlo_datastore::DatastoreValueError;

template <class T>
T run(tavlo_core::Task<T> task) {
  return tavlo_core::syncify(std::move(task));
}

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

// Every file below `root`, relative, sorted.
std::set<std::string> files_below(const fs::path& root) {
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

class FileSystemTest : public ::testing::Test {
 protected:
  std::shared_ptr<FileSystemFileCapability> make(std::string format = "json", bool strict = true,
                                                 std::string ns = "v1") {
    FileSystemFileCapability::Args args{.root_dir = root().string(), .namespace_ = std::move(ns),
                                        .serialization_format = std::move(format), .strict_key_validation = strict};
    return FileSystemFileCapability::create(std::move(args));
  }
  fs::path root() const { return dir_.path() / "root"; }
  void create(FileSystemFileCapability& cap, std::string key, FileValue value, caps::CreateFileArgs args = {}) {
    run(cap.create(std::move(key), std::move(value), std::move(args)));
  }
  std::optional<FileValue> retrieve(FileSystemFileCapability& cap, std::string key) {
    return run(cap.retrieve(std::move(key)));
  }
  std::optional<caps::FileMetadata> metadata(FileSystemFileCapability& cap, std::string key) {
    return run(cap.retrieve_metadata(std::move(key)));
  }
  TempDir dir_;
};

TEST_F(FileSystemTest, ConstructionMakesTheTwoFoldersAndRefusesBadSettings) {
  auto cap = make();
  EXPECT_TRUE(fs::is_directory(root() / "v1"));
  EXPECT_TRUE(fs::is_directory(root() / "v1_metadata"));
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 2);
  make();  // a second one over the same tree is fine

  EXPECT_EQ(message_of([&] { make("JSON", true, "other"); }),
            "Invalid serialization format: 'JSON'. Expected 'json' or 'pickle'. Correct the value and retry.");
  EXPECT_FALSE(fs::exists(root() / "other"));
  for (const std::string& ns : std::vector<std::string>{"", "/abs", "..", "../up", "a/../b", "./x", "a/.", std::string("a\0b", 3), "a\\..\\b"}) {
    std::string shown = ns.find('\0') == std::string::npos ? ns : "a\\x00b";
    EXPECT_EQ(message_of([&] { make("json", true, ns); }),
              "Invalid namespace: '" + shown + "'. It must be a relative path inside root_dir. Correct the value and retry.")
        << ns;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 2);
  auto nested = make("json", true, "a/b");
  EXPECT_TRUE(fs::is_directory(root() / "a/b_metadata"));

  LogCapture logs;
  make("pickle");
  EXPECT_EQ(logs.texts(spdlog::level::warn).size(), 1u);
}

TEST_F(FileSystemTest, KeysAreValidatedAndConfinedInBothModes) {
  auto strict = make();
  auto loose = make("json", false);
  const std::string empty = "File key cannot be empty. Check the input and retry.";
  const std::string escape = "File key cannot escape the configured namespace. Correct the value and retry.";
  struct Case {
    std::string key;
    std::string strict_error;
    std::string loose_error;
  };
  const std::vector<Case> cases = {
      {"", empty, empty},
      {"reports/q1", "", ""},
      {"a/../b", escape, ""},
      {"../x", escape, ""},          // beside the two folders, still inside root_dir
      {"a\\..\\b", escape, ""},      // a plain file name on this platform
      {"/tmp/x", escape, escape},    // absolute: never
      {"../../x", escape, escape},   // above root_dir: never
      {"a/../../../x", escape, escape},
      {std::string("a\0/../../x", 10), escape, escape},  // the OS would cut the name at the NUL
      {"a/..b", "", ""},
      {"...", "", ""},
      {"a//b", "", ""},
      {"a/./b/", "", ""},
      // Never into the folder of the keys' locks, where a key's folder could stand in a
      // lock file's way; beside it is fine.
      {"../v1_locks/x", escape, escape},
      {"../v1_metadata/../v1_locks/a/b", escape, escape},
      {"../v1_locks", escape, ""},
  };
  for (const auto& c : cases) {
    auto strict_error = message_of([&] { strict->validate_key(c.key); });
    auto loose_error = message_of([&] { loose->validate_key(c.key); });
    EXPECT_EQ(strict_error, c.strict_error.empty() ? "<no error>" : c.strict_error) << c.key;
    EXPECT_EQ(loose_error, c.loose_error.empty() ? "<no error>" : c.loose_error) << c.key;
  }
  // a//b, a/./b and a/b/ name one entry.
  create(*strict, "a//b", FileValue("one"));
  EXPECT_EQ(retrieve(*strict, "a/./b/"), FileValue("one"));
  EXPECT_TRUE(fs::exists(root() / "v1/a/b.gz"));
  EXPECT_TRUE(fs::exists(root() / "v1_metadata/a/b.json"));
  // A lookup or a delete of a nested key that was never stored makes no folder.
  EXPECT_FALSE(run(strict->exists("x/y/z")));
  run(strict->delete_(std::string("x/y/z")));
  EXPECT_FALSE(fs::exists(root() / "v1_metadata/x"));
  EXPECT_FALSE(fs::exists(root() / "v1/x"));
  // A non-strict "../x" lands beside the namespace folders.
  create(*loose, "../x", FileValue("beside"));
  EXPECT_TRUE(fs::exists(root() / "x.gz"));
}

TEST_F(FileSystemTest, CreateRetrieveAndTheDocument) {
  auto cap = make();
  caps::CreateFileArgs args{.metadata = json::object{{"author", "ann"}, {"content_type", "x"}},
                            .ttl = caps::FileTtl{std::string("60")},
                            .content_type = std::string("text/plain")};
  double before = now_seconds();
  create(*cap, "doc", FileValue("h\xc3\xa9llo"), args);
  EXPECT_TRUE(run(cap->exists("doc")));
  EXPECT_EQ(retrieve(*cap, "doc"), FileValue("h\xc3\xa9llo"));
  auto document = *metadata(*cap, "doc");
  std::vector<std::string> keys;
  for (const auto& f : document) keys.emplace_back(f.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"author", "content_type", "expire_time", "serialization_format"}));
  EXPECT_EQ(document.at("content_type"), "text/plain");
  EXPECT_EQ(document.at("serialization_format"), "str");
  EXPECT_NEAR(document.at("expire_time").as_double(), before + 60, 5);
  // ASCII JSON on disk.
  EXPECT_EQ(read_file(root() / "v1_metadata/doc.json").find("\xc3"), std::string::npos);

  EXPECT_EQ(message_of([&] { create(*cap, "doc", FileValue("again")); }),
            "File key 'doc' already exists in datastore. Use update() to modify existing files.");
  EXPECT_EQ(retrieve(*cap, "doc"), FileValue("h\xc3\xa9llo"));

  // Bytes, none under json, and a map.
  create(*cap, "b", FileValue::bytes(std::string("\0\1", 2)));
  create(*cap, "n", FileValue(nullptr));
  create(*cap, "m", FileValue(json::object{{"k", json::array{1, 2.5}}}));
  EXPECT_EQ(retrieve(*cap, "b"), FileValue::bytes(std::string("\0\1", 2)));
  EXPECT_EQ(retrieve(*cap, "n"), FileValue(nullptr));
  EXPECT_TRUE(run(cap->exists("n")));
  EXPECT_EQ(retrieve(*cap, "m"), FileValue(json::object{{"k", json::array{1, 2.5}}}));
  EXPECT_EQ((*metadata(*cap, "m")).at("expire_time"), nullptr);

  // A bad ttl text fails before anything is written.
  caps::CreateFileArgs bad{.ttl = caps::FileTtl{std::string("1h")}};
  EXPECT_EQ(message_of([&] { create(*cap, "t", FileValue("v"), bad); }), "could not convert string to float: '1h'");
  EXPECT_FALSE(fs::exists(root() / "v1/t.gz"));
  EXPECT_EQ(files_below(root()).size(), 8u);  // four entries, no temporary file
}

TEST_F(FileSystemTest, ExpiryIsLazyAndRemovesBothFiles) {
  auto cap = make();
  for (std::int64_t ttl : {0, -5}) {
    caps::CreateFileArgs args{.ttl = caps::FileTtl{ttl}};
    create(*cap, "gone", FileValue("v"), args);
    EXPECT_TRUE(fs::exists(root() / "v1/gone.gz"));
    EXPECT_FALSE(run(cap->exists("gone")));
    EXPECT_FALSE(fs::exists(root() / "v1/gone.gz"));
    EXPECT_FALSE(fs::exists(root() / "v1_metadata/gone.json"));
  }
  // create over an expired entry succeeds.
  caps::CreateFileArgs expired{.ttl = caps::FileTtl{std::int64_t{0}}};
  create(*cap, "k", FileValue("old"), expired);
  create(*cap, "k", FileValue("new"));
  EXPECT_EQ(retrieve(*cap, "k"), FileValue("new"));
  // An expiry that cannot be compared is raised, as Python's comparison does.
  write_file(root() / "v1_metadata/odd.json", R"({"expire_time": "soon"})");
  EXPECT_THROW(run(cap->exists("odd")), tavlo_core::TypeError);
}

TEST_F(FileSystemTest, UnreadableDocumentsAndPayloads) {
  auto cap = make();
  LogCapture logs;
  // A malformed document: absent, files kept, a create overwrites both.
  create(*cap, "bad", FileValue("v"));
  write_file(root() / "v1_metadata/bad.json", "{not json");
  EXPECT_FALSE(run(cap->exists("bad")));
  EXPECT_TRUE(fs::exists(root() / "v1/bad.gz"));
  create(*cap, "bad", FileValue("fresh"));
  EXPECT_EQ(retrieve(*cap, "bad"), FileValue("fresh"));
  // A valid document that is not an object counts as unreadable.
  write_file(root() / "v1_metadata/list.json", "[1, 2]");
  EXPECT_FALSE(metadata(*cap, "list"));
  // The payload missing: exists, no value, no log line.
  create(*cap, "nopayload", FileValue("v"));
  fs::remove(root() / "v1/nopayload.gz");
  EXPECT_TRUE(run(cap->exists("nopayload")));
  EXPECT_FALSE(retrieve(*cap, "nopayload"));
  EXPECT_TRUE(logs.records().empty());
  // Not gzip: a warning and none; the entry stays.
  create(*cap, "notgz", FileValue("v"));
  write_file(root() / "v1/notgz.gz", "plain");
  EXPECT_FALSE(retrieve(*cap, "notgz"));
  ASSERT_EQ(logs.texts(spdlog::level::warn).size(), 1u);
  EXPECT_TRUE(logs.texts(spdlog::level::warn)[0].starts_with("Corrupt or missing payload file for key 'notgz': "));
  EXPECT_TRUE(run(cap->exists("notgz")));
  // Cut short: an error line and DatastoreRuntimeError with the cause.
  create(*cap, "cut", FileValue(std::string(1000, 'x')));
  auto packed = read_file(root() / "v1/cut.gz");
  write_file(root() / "v1/cut.gz", packed.substr(0, packed.size() / 2));
  try {
    retrieve(*cap, "cut");
    ADD_FAILURE();
  } catch (const DatastoreRuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Failed to retrieve file content for key 'cut'. Check the datastore connection and configuration, then "
              "retry.");
    EXPECT_THROW(std::rethrow_exception(e.cause()), PayloadDecodeError);
  }
  EXPECT_EQ(logs.texts(spdlog::level::err).size(), 1u);
  // A marker nobody knows is read by the configured format.
  create(*cap, "xml", FileValue(json::array{1}));
  write_file(root() / "v1_metadata/xml.json", R"({"expire_time": null, "serialization_format": "xml"})");
  EXPECT_EQ(retrieve(*cap, "xml"), FileValue(json::array{1}));
}

TEST_F(FileSystemTest, UpdateMergesAndReplaces) {
  auto cap = make("pickle");
  caps::CreateFileArgs args{.metadata = json::object{{"a", 1}, {"b", 2}}};
  create(*cap, "k", FileValue("text"), args);
  auto payload_before = read_file(root() / "v1/k.gz");

  caps::UpdateFileArgs only_metadata{.metadata = json::object{{"b", 3}, {"c", 4}}};
  run(cap->update("k", only_metadata));
  EXPECT_EQ(read_file(root() / "v1/k.gz"), payload_before);
  auto document = *metadata(*cap, "k");
  EXPECT_EQ(document.at("a"), 1);
  EXPECT_EQ(document.at("b"), 3);
  EXPECT_EQ(document.at("c"), 4);
  EXPECT_EQ(document.at("serialization_format"), "str");

  caps::UpdateFileArgs to_map{.value = FileValue(json::object{{"x", 1}}),
                              .metadata = json::object{{"content_type", "from-metadata"}},
                              .content_type = std::string("wins")};
  run(cap->update("k", to_map));
  EXPECT_EQ(retrieve(*cap, "k"), FileValue(json::object{{"x", 1}}));
  document = *metadata(*cap, "k");
  EXPECT_EQ(document.at("serialization_format"), "pickle");
  EXPECT_EQ(document.at("content_type"), "wins");

  // Empty values are values.
  caps::UpdateFileArgs empty{.value = FileValue("")};
  run(cap->update("k", empty));
  EXPECT_EQ(retrieve(*cap, "k"), FileValue(""));

  // A bad ttl fails before anything changes (payload and document alike).
  auto payload = read_file(root() / "v1/k.gz");
  auto doc_text = read_file(root() / "v1_metadata/k.json");
  caps::UpdateFileArgs bad{.value = FileValue("new"), .ttl = caps::FileTtl{std::string("1h")}};
  EXPECT_THROW(run(cap->update("k", bad)), tavlo_core::ValueError);
  EXPECT_EQ(read_file(root() / "v1/k.gz"), payload);
  EXPECT_EQ(read_file(root() / "v1_metadata/k.json"), doc_text);

  caps::UpdateFileArgs expire{.ttl = caps::FileTtl{std::int64_t{0}}};
  run(cap->update("k", expire));
  EXPECT_FALSE(run(cap->exists("k")));
  EXPECT_EQ(message_of([&] { run(cap->update("k")); }),
            "Cannot update non-existent file key 'k'. Use create() to store new files.");
  EXPECT_EQ(message_of([&] { run(cap->update("never")); }),
            "Cannot update non-existent file key 'never'. Use create() to store new files.");
  EXPECT_EQ(cap->locked_keys(), 0u);  // locks go with their last user

  // A document without its payload: the update writes one, without a backup.
  create(*cap, "p", FileValue("v"));
  fs::remove(root() / "v1/p.gz");
  caps::UpdateFileArgs value{.value = FileValue("back")};
  run(cap->update("p", value));
  EXPECT_EQ(retrieve(*cap, "p"), FileValue("back"));
  EXPECT_EQ(files_below(root()), (std::set<std::string>{"v1/p.gz", "v1_metadata/p.json"}));
}

TEST_F(FileSystemTest, DeleteAndClear) {
  auto cap = make();
  for (const std::string key : {"docs/a", "docs/b/c", "docs/bc", "misc/d", "e"}) create(*cap, key, FileValue(key));
  run(cap->delete_(std::vector<std::string>{}));
  run(cap->delete_("never"));
  EXPECT_EQ(message_of([&] { run(cap->delete_(std::vector<std::string>{"e", "", "misc/d"})); }),
            "File key cannot be empty. Check the input and retry.");
  EXPECT_FALSE(run(cap->exists("e")));
  EXPECT_TRUE(run(cap->exists("misc/d")));

  run(cap->clear(std::string("docs\\b")));  // backslashes are separators in prefixes
  EXPECT_FALSE(run(cap->exists("docs/b/c")));
  EXPECT_FALSE(run(cap->exists("docs/bc")));  // same depth: the last segment begins with b
  EXPECT_TRUE(run(cap->exists("docs/a")));

  // A prefix clear keeps orphan payloads and temporary files; a whole clear does not.
  write_file(root() / "v1/orphan.gz", "x");
  write_file(root() / "v1_metadata/docs/left.json.123_abcdef01.tmp", "x");
  run(cap->clear(std::string("docs")));
  EXPECT_FALSE(run(cap->exists("docs/a")));
  EXPECT_TRUE(fs::exists(root() / "v1/orphan.gz"));
  EXPECT_TRUE(fs::exists(root() / "v1_metadata/docs/left.json.123_abcdef01.tmp"));

  auto other = make("json", true, "v2");
  create(*other, "kept", FileValue("v"));
  run(cap->clear(std::string("")));
  EXPECT_TRUE(files_below(root() / "v1").empty());
  EXPECT_TRUE(files_below(root() / "v1_metadata").empty());
  EXPECT_TRUE(fs::is_directory(root() / "v1_metadata"));
  EXPECT_TRUE(run(other->exists("kept")));
}

TEST(PrefixTest, SegmentRules) {
  struct Case {
    std::string prefix, key;
    bool match;
  };
  const std::vector<Case> cases = {
      {"a/b", "a/b", true},   {"a/b", "a/bc", true},    {"a/b", "a/b/c", true},  {"a/b", "a/bc/d", false},
      {"a/b", "a", false},    {"a/b", "x/b", false},    {"a/b/", "a/b/c", true}, {"a/b/", "a/b/c/d", false},
      {"a/b/", "a/b", false}, {"a", "ab", true},        {"a", "ab/c", false},    {"", "x", true},
      {"", "x/y", false},     {"A/b", "a/b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(matches_prefix(c.key, c.prefix), c.match) << c.prefix << " " << c.key;
  EXPECT_EQ(normalize_path("a//b/./c/"), "a/b/c");
  EXPECT_EQ(normalize_path("../a/../../b"), "../../b");
  EXPECT_EQ(normalize_path("a/.."), ".");
  EXPECT_EQ(normalize_path("/../x"), "/x");
}

TEST_F(FileSystemTest, ListingWalksDocumentsOnly) {
  auto cap = make();
  for (const std::string key : {"a/b", "a/bc", "a/b/c", "a/bc/d", "x/b", "A/b"}) create(*cap, key, FileValue(key));
  caps::CreateFileArgs expired{.metadata = json::object{{"m", 1}}, .ttl = caps::FileTtl{std::int64_t{-1}}};
  create(*cap, "a/old", FileValue("v"), expired);
  write_file(root() / "v1_metadata/a/broken.json", "nope");
  write_file(root() / "v1_metadata/a/b.json.1_deadbeef.tmp", "{}");

  auto keys_of = [](const std::vector<std::pair<std::string, caps::FileMetadata>>& listed) {
    std::set<std::string> keys;
    for (const auto& [k, v] : listed) keys.insert(k);
    return keys;
  };
  caps::ListFilesArgs with_expired{.prefix = std::string("a\\"), .include_expired = true};
  auto all = run(cap->list(with_expired));
  EXPECT_EQ(keys_of(all), (std::set<std::string>{"a/b", "a/bc", "a/old"}));
  EXPECT_TRUE(fs::exists(root() / "v1/a/old.gz"));
  for (const auto& [k, v] : all) {
    if (k == "a/old") {
      EXPECT_EQ(v.at("m"), 1);
    }
  }

  caps::ListFilesArgs by_prefix{.prefix = std::string("a/b")};
  EXPECT_EQ(keys_of(run(cap->list(by_prefix))), (std::set<std::string>{"a/b", "a/bc", "a/b/c"}));
  EXPECT_EQ(keys_of(run(cap->list())), (std::set<std::string>{"a/b", "a/bc", "a/b/c", "a/bc/d", "x/b", "A/b"}));
  EXPECT_FALSE(fs::exists(root() / "v1/a/old.gz"));  // the default listing removed it
  EXPECT_TRUE(fs::exists(root() / "v1_metadata/a/broken.json"));

  // The whole document is listed.
  caps::ListFilesArgs one{.prefix = std::string("x/")};
  auto listed = run(cap->list(one));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].second.at("serialization_format"), "str");
  EXPECT_TRUE(listed[0].second.contains("expire_time"));
}

TEST_F(FileSystemTest, DataStore) {
  FileSystemDataStore::Args args{.root_dir = (dir_.path() / "store").string()};
  auto store = FileSystemDataStore::create(args);
  EXPECT_FALSE(fs::exists(dir_.path() / "store"));
  EXPECT_EQ(store->supported_capabilities(), std::vector<tavlo_datastore::data_store::CapabilityType>{
                                                 tavlo_datastore::data_store::CapabilityType::FILE});
  EXPECT_THROW((void)store->file(), tavlo_datastore::data_store::NotRegisteredException);
  {
    LogCapture logs;
    try {
      run(store->get_size());
      ADD_FAILURE();
    } catch (const DatastoreRuntimeError& e) {
      EXPECT_EQ(std::string(e.what()),
                "Failed to get size. Check the datastore connection and configuration, then retry.");
      EXPECT_THROW(std::rethrow_exception(e.cause()), tavlo_datastore::data_store::NotRegisteredException);
    }
    ASSERT_EQ(logs.texts(spdlog::level::err).size(), 1u);
    EXPECT_TRUE(logs.texts(spdlog::level::err)[0].starts_with("Failed to get size from datastore: "));
  }
  json::object ignored{{"namespace", "ignored"}, {"root_dir", "/elsewhere"}};
  store->with_file(ignored);
  EXPECT_TRUE(fs::is_directory(dir_.path() / "store/1.0.0"));
  EXPECT_TRUE(fs::is_directory(dir_.path() / "store/1.0.0_metadata"));
  EXPECT_EQ(run(store->get_size()), 0);
  auto files = store->file();
  run(files->create("live", FileValue("v")));
  caps::CreateFileArgs expired{.ttl = caps::FileTtl{std::int64_t{0}}};
  run(files->create("dead", FileValue("v"), expired));
  EXPECT_EQ(run(store->get_size()), 1);
  EXPECT_FALSE(fs::exists(dir_.path() / "store/1.0.0/dead.gz"));
  tavlo_datastore::core::filters::QueryFilter empty_filter(std::vector<tavlo_datastore::core::filters::FilterInput>{});
  EXPECT_EQ(message_of([&] { run(store->get_size(empty_filter)); }),
            "FileSystemDataStore.get_size does not support filters. Use a datastore or option that supports it.");

  store->set_namespace("2.0");
  store->with_file();
  EXPECT_NE(store->file(), files);
  EXPECT_TRUE(fs::is_directory(dir_.path() / "store/2.0_metadata"));
  store->set_namespace("../out");
  EXPECT_THROW(store->with_file(), DatastoreValueError);
  EXPECT_EQ(std::static_pointer_cast<FileSystemFileCapability>(store->file())->namespace_(), "2.0");

  FileSystemDataStore::Args bad{.root_dir = "x", .serialization_format = "Pickle"};
  EXPECT_EQ(message_of([&] { FileSystemDataStore::create(bad); }),
            "Invalid serialization format: 'Pickle'. Expected 'json' or 'pickle'. Correct the value and retry.");
  EXPECT_THROW(store->with_fulltext(), tavlo_datastore::DatastoreNotImplementedError);
  EXPECT_THROW((void)store->vector(), tavlo_datastore::data_store::NotSupportedException);

  // Through the factory: the root directory from the name.
  std::string root = (dir_.path() / "built").string();
  tavlo_datastore::data_store::BuildDataStoreArgs options{
      .config = json::object{{"capabilities", json::array{"file"}},
                             {"connection", json::object{{"namespace", "v9"}, {"serialization_format", "pickle"}}}}};
  auto built = tavlo_datastore::data_store::build_data_store("file-system/" + root, options);
  auto typed = std::dynamic_pointer_cast<FileSystemDataStore>(built);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->root_dir(), root);
  EXPECT_EQ(typed->serialization_format(), "pickle");
  EXPECT_TRUE(fs::is_directory(dir_.path() / "built/v9_metadata"));
  EXPECT_EQ(FileSystemDataStoreArgs::from_kwargs(json::object{{"root_dir", "r"}}).namespace_, "1.0.0");
  EXPECT_THROW(FileSystemDataStoreArgs::from_kwargs(json::object{{"namespace", "n"}}), tavlo_core::TypeError);
  EXPECT_THROW(FileSystemDataStoreArgs::from_kwargs(json::object{{"root_dir", 1}}), tavlo_core::TypeError);
}

TEST_F(FileSystemTest, PicklePayloadsReadBothWaysWithPython) {
  if (!python3_available()) GTEST_SKIP() << "python3 is not installed";
  auto cap = make("pickle");
  json::object value{{"name", "\xc3\xa9t\xc3\xa9"}, {"list", json::array{1, 2.5, nullptr, true}}, {"big", 1ULL << 63}};
  create(*cap, "ours", FileValue(value));
  // Python reads our payload file: gzip, then pickle.
  const std::string read_ours = R"(
import gzip, json, pickle, sys
obj = pickle.loads(gzip.decompress(open(sys.argv[1], 'rb').read()))
open(sys.argv[2], 'w').write(json.dumps(obj, sort_keys=True))
)";
  EXPECT_EQ(run_python_on_input(read_ours, read_file(root() / "v1/ours.gz")),
            R"({"big": 9223372036854775808, "list": [1, 2.5, null, true], "name": "\u00e9t\u00e9"})");
  // We read Python's, at protocol 2 (bytes through _codecs) and 5.
  for (int protocol : {2, 5}) {
    const std::string write_theirs = R"(
import gzip, pickle, sys
obj = {'t': (1, 'two'), 'n': None, 'f': -0.5}
open(sys.argv[2], 'wb').write(gzip.compress(pickle.dumps(obj, protocol=)" + std::to_string(protocol) + R"()))
)";
    write_file(root() / "v1/theirs.gz", run_python_on_input(write_theirs, ""));
    write_file(root() / "v1_metadata/theirs.json", R"({"expire_time": null, "serialization_format": "pickle"})");
    EXPECT_EQ(retrieve(*cap, "theirs"),
              FileValue(json::object{{"t", json::array{1, "two"}}, {"n", nullptr}, {"f", -0.5}}));
    const std::string write_bytes = R"(
import gzip, pickle, sys
open(sys.argv[2], 'wb').write(gzip.compress(pickle.dumps(b'\x00\xffraw', protocol=)" + std::to_string(protocol) + R"()))
)";
    write_file(root() / "v1/theirs.gz", run_python_on_input(write_bytes, ""));
    EXPECT_EQ(retrieve(*cap, "theirs"), FileValue::bytes(std::string("\0\xffraw", 5)));
  }
}

// ---- crash safety ------------------------------------------------------------------

// A capability that fails at one named step of its writes, with an ordinary error or a
// cancellation.
class FailingCapability : public FileSystemFileCapability {
 public:
  FailingCapability(Args args, std::string step, bool cancel)
      : FileSystemFileCapability(std::move(args)), step_(std::move(step)), cancel_(cancel) {}

 protected:
  void before_step(std::string_view step) override {
    if (step != step_) return;
    if (cancel_) throw boost::system::system_error(boost::asio::error::operation_aborted);
    throw tavlo_core::OSError("injected failure at " + std::string(step));
  }

 private:
  std::string step_;
  bool cancel_;
};

TEST_F(FileSystemTest, EveryFailingStepLeavesAMatchingPairOrNothing) {
  const std::vector<std::string> steps = {"write_temp_payload", "backup_payload",      "place_payload",
                                          "sync_payload_dir",   "write_temp_metadata", "place_metadata"};
  for (bool cancel : {false, true}) {
    for (const auto& step : steps) {
      SCOPED_TRACE(step + (cancel ? " (cancelled)" : " (failed)"));
      fs::remove_all(root());
      FileSystemFileCapability::Args args{.root_dir = root().string()};
      auto plain = make();
      auto failing = std::make_shared<FailingCapability>(args, step, cancel);
      // Only creates and updates of keys without a payload skip the backup step.
      const bool passes = step == "backup_payload";
      // create of a new key: absent afterwards.
      bool created = true;
      try {
        run(failing->create("new", FileValue("n")));
      } catch (...) {
        created = false;
      }
      EXPECT_EQ(created, passes);
      EXPECT_EQ(run(plain->exists("new")), passes);
      // update with a value, metadata and ttl: the old pair afterwards.
      caps::CreateFileArgs created_args{.metadata = json::object{{"v", 1}}};
      run(plain->create("old", FileValue(json::object{{"old", true}}), created_args));
      caps::UpdateFileArgs change{.value = FileValue("changed"), .metadata = json::object{{"v", 2}},
                                  .ttl = caps::FileTtl{std::int64_t{100}}};
      EXPECT_ANY_THROW(run(failing->update("old", change)));
      auto document = *run(plain->retrieve_metadata("old"));
      EXPECT_EQ(document.at("v"), 1);
      EXPECT_EQ(document.at("serialization_format"), "json");
      EXPECT_EQ(run(plain->retrieve("old")), FileValue(json::object{{"old", true}}));
      // An update of a key whose payload was missing leaves it missing.
      run(plain->create("bare", FileValue("b")));
      fs::remove(root() / "v1/bare.gz");
      bool updated = true;
      try {
        run(failing->update("bare", change));
      } catch (...) {
        updated = false;
      }
      EXPECT_EQ(updated, passes);
      EXPECT_EQ(fs::exists(root() / "v1/bare.gz"), passes);
      // No temporary or backup file outlives a call; the lock table is empty again.
      std::set<std::string> expected{"v1/old.gz", "v1_metadata/old.json", "v1_metadata/bare.json"};
      if (passes) expected.insert({"v1/new.gz", "v1_metadata/new.json", "v1/bare.gz"});
      EXPECT_EQ(files_below(root()), expected);
      EXPECT_EQ(failing->locked_keys(), 0u);
    }
  }
}

// ---- two programs ------------------------------------------------------------------

// Two programs over one root create the same new keys at the same moment: each key is
// created by one of them, holds its content and metadata, and the other is refused;
// neither leaves a file of its own behind.
TEST_F(FileSystemTest, TwoProgramsCreatingTheSameNewKeysAtOnce) {
  const char* shared_root = std::getenv("TAVLO_TEST_FS_SHARED_ROOT");
  FileSystemFileCapability::Args args{.root_dir = shared_root != nullptr ? shared_root : root().string()};
  auto cap = FileSystemFileCapability::create(args);
  if (program_role()) {
    create_race::play_second(*cap);
    return;
  }
  TestProgram second("second", {"TAVLO_TEST_FS_SHARED_ROOT=" + root().string()});
  const auto outcomes = create_race::play_first(second, *cap);
  EXPECT_TRUE(second.finish().passed());
  create_race::expect_one_creator_per_key(outcomes, *cap, [](const std::string& key) {
    return "File key '" + key + "' already exists in datastore. Use update() to modify existing files.";
  });
  std::set<std::string> expected;
  for (const auto& [key, lines] : outcomes) expected.insert({"v1/" + key + ".gz", "v1_metadata/" + key + ".json"});
  EXPECT_EQ(files_below(root()), expected);
}

// A lock file left by a program that ended while it held a key's lock (the kernel let go
// of the lock with the program) holds nothing: every call on the key goes on, and the
// file is gone after the first.
TEST_F(FileSystemTest, ALockFileLeftByAProgramThatEndedHoldsNothing) {
  auto cap = make();
  const fs::path lock = cap->lock_path("d/k");
  fs::create_directories(lock.parent_path());
  write_file(lock, "");
  create(*cap, "d/k", FileValue("v"));
  EXPECT_EQ(files_below(root()), (std::set<std::string>{"v1/d/k.gz", "v1_metadata/d/k.json"}));
  write_file(lock, "");
  caps::UpdateFileArgs change{.value = FileValue("w")};
  run(cap->update("d/k", change));
  EXPECT_EQ(retrieve(*cap, "d/k"), FileValue("w"));
  write_file(lock, "");
  run(cap->delete_("d/k"));
  EXPECT_EQ(files_below(root()), std::set<std::string>{});
}

// While another program holds keys' locks, the calls on them wait without holding a
// worker thread (more of them than the pool has threads, and a call on a free key still
// ends meanwhile); each ends as cancelled when its caller cancels it, having written
// nothing, and a call goes on once the lock is let go.
TEST_F(FileSystemTest, CallsWaitingForAnotherProgramsLockHoldNoWorkerAndEndWhenCancelled) {
  auto cap = make();
  create(*cap, "kept", FileValue("old"));
  create(*cap, "gone", FileValue("old"));
  std::vector<std::unique_ptr<OtherProgramLock>> held;
  std::vector<tavlo_core::Task<void>> waiting;
  for (int i = 0; i < 40; ++i) {
    const std::string key = "k" + std::to_string(i);
    held.push_back(std::make_unique<OtherProgramLock>(cap->lock_path(key)));
    waiting.push_back(cap->create(key, FileValue("v")));
  }
  held.push_back(std::make_unique<OtherProgramLock>(cap->lock_path("kept")));
  held.push_back(std::make_unique<OtherProgramLock>(cap->lock_path("gone")));
  caps::UpdateFileArgs change{.value = FileValue("new")};
  waiting.push_back(cap->update("kept", change));
  waiting.push_back(cap->delete_(std::string("gone")));
  // A wait that does not end when cancelled goes on once these let go, and fails below.
  for (auto& lock : held) lock->release_after(std::chrono::seconds(30));

  const std::vector<std::exception_ptr> errors =
      cancel_when_done(std::move(waiting), cap->create("free", FileValue("f")));
  ASSERT_EQ(errors.size(), 43U);
  EXPECT_FALSE(errors.back()) << tavlo_core::exception_message(errors.back());
  for (std::size_t i = 0; i + 1 < errors.size(); ++i) {
    EXPECT_TRUE(tavlo_core::is_cancellation(errors[i]))
        << i << ": " << (errors[i] ? tavlo_core::exception_message(errors[i]) : "ended as done");
  }
  EXPECT_EQ(retrieve(*cap, "free"), FileValue("f"));
  EXPECT_EQ(retrieve(*cap, "kept"), FileValue("old"));
  EXPECT_EQ(retrieve(*cap, "gone"), FileValue("old"));
  EXPECT_EQ(retrieve(*cap, "k0"), std::nullopt);

  std::thread let_go([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    held.front()->release();
  });
  create(*cap, "k0", FileValue("v"));
  let_go.join();
  EXPECT_EQ(retrieve(*cap, "k0"), FileValue("v"));
}

// ---- keys whose files meet --------------------------------------------------------

// Every path below `root`, folders included, relative, sorted.
std::set<std::string> paths_below(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(fs::relative(e.path(), root).string());
  return out;
}

std::set<std::string> listed_keys(const std::vector<std::pair<std::string, caps::FileMetadata>>& listed) {
  std::set<std::string> keys;
  for (const auto& [key, document] : listed) keys.insert(key);
  return keys;
}

std::string meeting_message(const std::string& key, const std::string& other) {
  return "File key '" + key + "' cannot be stored beside file key '" + other +
         "': one has a file where the other needs a folder. Use another key.";
}

// Key "a" has the files "a.gz" and "a.json"; "a.json/b" needs a folder "a.json" in the
// documents' tree, "a.gz/b" one "a.gz" in the payloads'. Of each such pair, in both
// orders, the second is refused before it writes anything, naming the first; every
// other pair (the name of a lock file or of a temporary file among them) both work.
TEST_F(FileSystemTest, KeysWhoseFilesMeetAFolderOfAnotherKey) {
  struct Pair {
    std::string first;
    std::string second;
    std::string in_the_way;  // empty: both work
  };
  const std::vector<Pair> pairs = {
      {"a", "a.json/b", "a"},
      {"a.json/b", "a", "a.json/b"},
      {"a", "a.gz/b", "a"},
      {"a.gz/b", "a", "a.gz/b"},
      {"d/a", "d/a.json/b/c", "d/a"},
      {"d/a.gz/b/c", "d/a", "d/a.gz/b/c"},
      {"a", "a.json.lock/b", ""},
      {"a.json.lock/b", "a", ""},
      {"a", "a.gz.bak/b", ""},
      {"a.json.tmp/b", "a", ""},
      {"a", "a/b", ""},
      {"a/b", "a", ""},
      {"a", "a.json", ""},
      {"a.gz", "a", ""},
  };
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const auto& [first, second, in_the_way] = pairs[i];
    SCOPED_TRACE(first + " then " + second);
    FileSystemFileCapability::Args args{.root_dir = (root() / std::to_string(i)).string()};
    auto cap = FileSystemFileCapability::create(std::move(args));
    create(*cap, first, FileValue("first"));
    const auto before = paths_below(cap->root_dir());
    if (!in_the_way.empty()) {
      std::string refused = "<no error>";
      try {
        create(*cap, second, FileValue("second"));
      } catch (const DatastoreValueError& e) {
        refused = e.what();
      }
      EXPECT_EQ(refused, meeting_message(second, in_the_way));
      EXPECT_EQ(paths_below(cap->root_dir()), before);
      EXPECT_FALSE(run(cap->exists(second)));
    } else {
      create(*cap, second, FileValue("second"));
      caps::UpdateFileArgs change{.value = FileValue("second, updated")};
      run(cap->update(second, change));
      EXPECT_EQ(retrieve(*cap, second), FileValue("second, updated"));
      EXPECT_EQ(listed_keys(run(cap->list())), (std::set<std::string>{first, second}));
    }
    // The first key is whole and goes on working.
    caps::UpdateFileArgs change{.value = FileValue("first, updated")};
    run(cap->update(first, change));
    EXPECT_EQ(retrieve(*cap, first), FileValue("first, updated"));
    std::vector<std::string> both{first, second};
    run(cap->delete_(both));
    EXPECT_EQ(files_below(cap->root_dir()), std::set<std::string>{});
  }
}

// Keys near the file system's limits: each key is either stored, and then updated
// (content and metadata), read and deleted like any other, or refused by create with a
// DatastoreValueError before anything is written. Before, a name a few bytes short of
// the limit was created but could not take new content (its backup's name was longer),
// and a longer one failed with the file system's error naming a temporary file.
TEST_F(FileSystemTest, KeysNearTheFileSystemsLimitsAreStoredWholeOrRefused) {
  auto cap = make();
  const auto name_max = static_cast<std::size_t>(::pathconf(cap->root_dir().c_str(), _PC_NAME_MAX));
  std::vector<std::string> keys;
  for (std::size_t n = name_max - 60; n <= name_max + 1; ++n) keys.push_back(std::string(n, 'k'));
  keys.push_back(std::string(name_max, 'f') + "/k");      // a folder of the longest name
  keys.push_back(std::string(name_max + 1, 'f') + "/k");  // one byte more
  std::string deep;
  for (int i = 0; i < 20; ++i) deep += std::string(200, 'd') + "/";
  keys.push_back(deep + "k");  // a path longer than the file system takes
  std::size_t stored = 0;
  std::size_t refused = 0;
  for (const auto& key : keys) {
    SCOPED_TRACE(std::to_string(key.size()) + " bytes, " + key.substr(key.size() - 3));
    std::string refusal;
    try {
      create(*cap, key, FileValue("first"));
    } catch (const DatastoreValueError& e) {
      refusal = e.what();
    }
    if (!refusal.empty()) {
      ++refused;
      EXPECT_TRUE(refusal.starts_with("File key '" + key + "' is too long for the file system: ")) << refusal;
      EXPECT_EQ(files_below(root()), std::set<std::string>{});
      EXPECT_FALSE(run(cap->exists(key)));
      continue;
    }
    ++stored;
    caps::UpdateFileArgs content{.value = FileValue("second")};
    run(cap->update(key, content));
    caps::UpdateFileArgs metadata{.metadata = json::object{{"tag", "x"}}};
    run(cap->update(key, metadata));
    EXPECT_EQ(retrieve(*cap, key), FileValue("second"));
    auto document = run(cap->retrieve_metadata(key));
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->at("tag"), json::value("x"));
    run(cap->delete_(std::vector<std::string>{key}));
    EXPECT_EQ(files_below(root()), std::set<std::string>{});
  }
  // Both kinds are met among the single names, and among the folders.
  EXPECT_GT(stored, 2u);
  EXPECT_GT(refused, 3u);
}

// Two calls creating keys that meet at the same moment, their writes on two worker
// threads: one key is created, the other refused, and nothing of it is left.
TEST_F(FileSystemTest, KeysThatMeetCreatedAtOnce) {
  const std::vector<std::pair<std::string, std::string>> pairs = {{"a", "a.json/b"}, {"a", "a.gz/b"},
                                                                  {"d/a", "d/a.json/b/c"}};
  for (int round = 0; round < 60; ++round) {
    const auto& [one, two] = pairs[static_cast<std::size_t>(round) % pairs.size()];
    FileSystemFileCapability::Args args{.root_dir = (root() / std::to_string(round)).string()};
    auto cap = FileSystemFileCapability::create(std::move(args));
    std::vector<tavlo_core::Task<void>> creates;
    creates.push_back(cap->create(one, FileValue("one")));
    creates.push_back(cap->create(two, FileValue("two")));
    const auto outcomes = run(tavlo_core::gather(std::move(creates)));
    ASSERT_EQ(outcomes.size(), 2U);
    const std::vector<std::exception_ptr> errors{outcomes[0].error(), outcomes[1].error()};
    ASSERT_NE(static_cast<bool>(errors[0]), static_cast<bool>(errors[1]))
        << round << ": " << (errors[0] ? tavlo_core::exception_message(errors[0]) : "created") << " / "
        << (errors[1] ? tavlo_core::exception_message(errors[1]) : "created");
    const std::string& created = errors[0] ? two : one;
    const std::string& refused = errors[0] ? one : two;
    // The other key is named, or, while its folder is still empty, the path in the way.
    const std::string message = tavlo_core::exception_message(errors[0] ? errors[0] : errors[1]);
    const std::string named_path = "File key '" + refused + "' cannot be stored beside '" + cap->root_dir() + "/";
    EXPECT_TRUE(message == meeting_message(refused, created) ||
                (message.starts_with(named_path) &&
                 message.ends_with("': one has a file where the other needs a folder. Use another key.")))
        << message;
    EXPECT_EQ(retrieve(*cap, created), FileValue(errors[0] ? "two" : "one"));
    std::vector<std::string> left;
    for (const auto& path : paths_below(cap->root_dir())) {
      if (path.starts_with("v1_locks")) continue;
      const fs::path full = fs::path(cap->root_dir()) / path;
      // What is there is the created key's: its two files and the folders above them.
      const std::string key_path = normalize_path(created);
      const bool its_own = path == "v1/" + key_path + ".gz" || path == "v1_metadata/" + key_path + ".json" ||
                           (fs::is_directory(full) && (("v1/" + key_path).starts_with(path + "/") ||
                                                       ("v1_metadata/" + key_path).starts_with(path + "/") ||
                                                       path == "v1" || path == "v1_metadata"));
      if (!its_own) left.push_back(path);
    }
    EXPECT_TRUE(left.empty()) << round << ": " << left.size() << " paths left, the first " << left.front();
  }
}

// ---- a read-only tree -------------------------------------------------------------

// A store over a tree it cannot write (a replica, a container serving a tree another
// program writes), holding live keys and expired ones: reads and listings answer as on
// any tree, the expired keys absent, without writing (no lock file, no folder); writes
// are refused with the file system's error.
TEST(FileSystemReadOnlyTree, ReadsAndListingsWriteNothing) {
  if (const char* tree = std::getenv("TAVLO_TEST_FS_READ_ONLY_TREE"); tree != nullptr && program_role()) {
    std::string how;
    const fs::path path = read_only_tree::view(tree, how);
    std::cout << "reading " << how << std::endl;
    FileSystemFileCapability::Args args{.root_dir = path.string()};
    auto cap = FileSystemFileCapability::create(std::move(args));
    for (const std::string key : {"old", "d/old", "zz/nope", "live/nope"}) {
      EXPECT_EQ(run(cap->retrieve(key)), std::nullopt) << key;
      EXPECT_FALSE(run(cap->exists(key))) << key;
      EXPECT_EQ(run(cap->retrieve_metadata(key)), std::nullopt) << key;
    }
    EXPECT_EQ(run(cap->retrieve("live")), FileValue("one"));
    EXPECT_EQ(run(cap->retrieve("d/live")), FileValue("two"));
    EXPECT_EQ(listed_keys(run(cap->list())), (std::set<std::string>{"live", "d/live"}));
    caps::ListFilesArgs in_d{.prefix = std::string("d/")};
    EXPECT_EQ(listed_keys(run(cap->list(in_d))), (std::set<std::string>{"d/live"}));
    caps::ListFilesArgs with_expired{.include_expired = true};
    EXPECT_EQ(listed_keys(run(cap->list(with_expired))), (std::set<std::string>{"live", "d/live", "old", "d/old"}));
    for (const auto& write : std::vector<std::function<void()>>{
             [&] { run(cap->create("new", FileValue("x"))); },
             [&] {
               caps::UpdateFileArgs change{.value = FileValue("x")};
               run(cap->update("live", change));
             },
             [&] { run(cap->delete_(std::string("live"))); }}) {
      const std::string error = message_of(write);
      EXPECT_TRUE(error.find("Read-only file system") != std::string::npos ||
                  error.find("Permission denied") != std::string::npos)
          << error;
    }
    EXPECT_EQ(run(cap->retrieve("live")), FileValue("one"));
    return;
  }
  TempDir dir;
  const fs::path tree = dir.path() / "tree";
  FileSystemFileCapability::Args args{.root_dir = tree.string()};
  auto cap = FileSystemFileCapability::create(std::move(args));
  run(cap->create("live", FileValue("one")));
  run(cap->create("d/live", FileValue("two")));
  for (const std::string key : {"old", "d/old"}) {
    caps::CreateFileArgs expired{.ttl = caps::FileTtl{std::int64_t{-5}}};
    run(cap->create(key, FileValue("gone"), expired));
  }
  const auto before = paths_below(tree);
  const ProgramRun ran = read_only_tree::read_by_program(tree, "reader", "TAVLO_TEST_FS_READ_ONLY_TREE");
  EXPECT_TRUE(ran.passed());
  if (const auto at = ran.output.find("reading "); at != std::string::npos) {
    std::cout << ran.output.substr(at, ran.output.find('\n', at) - at) << std::endl;
  }
  EXPECT_EQ(paths_below(tree), before);
}

// ---- confinement -------------------------------------------------------------------

TEST_F(FileSystemTest, FuzzedKeysNamespacesAndPrefixesStayInsideTheRoot) {
  // root_dir sits in a sandbox beside a sentinel; nothing outside root_dir may change.
  write_file(dir_.path() / "sentinel", "s");
  fs::create_directories(root());
  std::mt19937 rng(20240611);
  const std::vector<std::string> pieces = {"a", "b", "..", ".", "/", "//", "\\", "..\\", " ", "%2e", "\xc3\xa9",
                                           std::string("\0", 1), "x.json", "y.gz", ".tmp"};
  auto random_text = [&](int max_parts) {
    std::string out;
    int n = static_cast<int>(rng() % static_cast<unsigned>(max_parts)) + 1;
    for (int i = 0; i < n; ++i) out += pieces[rng() % pieces.size()];
    return out;
  };
  std::vector<std::shared_ptr<FileSystemFileCapability>> caps_made;
  for (int i = 0; i < 30; ++i) {
    try {
      caps_made.push_back(make("json", i % 2 == 0, random_text(3)));
    } catch (const DatastoreValueError&) {
    }
  }
  caps_made.push_back(make("json", false));
  for (int i = 0; i < 600; ++i) {
    auto& cap = *caps_made[rng() % caps_made.size()];
    std::string key = random_text(5);
    try {
      switch (rng() % 6) {
        case 0:
          run(cap.create(key, FileValue("v")));
          break;
        case 1: {
          caps::UpdateFileArgs args{.value = FileValue("w")};
          run(cap.update(key, args));
          break;
        }
        case 2:
          run(cap.delete_(key));
          break;
        case 3:
          (void)run(cap.retrieve(key));
          break;
        case 4: {
          caps::ListFilesArgs args{.prefix = key};
          (void)run(cap.list(args));
          break;
        }
        default:
          run(cap.clear(std::optional<std::string>(key)));
          break;
      }
    } catch (const DatastoreValueError&) {
    }
  }
  std::set<std::string> outside;
  for (const auto& e : fs::recursive_directory_iterator(dir_.path())) {
    auto rel = fs::relative(e.path(), dir_.path()).string();
    if (rel != "root" && !rel.starts_with("root/")) outside.insert(rel);
  }
  EXPECT_EQ(outside, std::set<std::string>{"sentinel"});
}

}  // namespace
}  // namespace tavlo_test
