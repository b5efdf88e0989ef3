// Cache keys of the hybrid caches: the key text of a call and its digest, pinned and
// cross-checked with Python's hashlib and repr; digests of texts and files.

#include <filesystem>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/python_runner.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/cache/hybrid_cache/utils.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace tavlo_test {
namespace {

namespace json = boost::json;
namespace hc = tavlo_datastore::cache::hybrid_cache;

struct KeyCase {
  std::string name;
  std::string args;    // JSON array
  std::string kwargs;  // JSON object
  std::string text;    // the text that is hashed
  std::string digest;
};

const std::vector<KeyCase>& key_cases() {
  static const std::vector<KeyCase> cases = {
      {"get_user", R"([1, "a"])", R"({"b": 2})", R"(get_user:['1', 'a'][('b', '2')])",
       "2158bee9f25cf259f4d4b6bf3cc5e4ac2e384c3f12c417a5dc15802014d478cb"},
      // The integer 1 and the text "1" have one text form.
      {"f", "[1]", "{}", "f:['1'][]", "22806ba7d61ff21d8b007117cd5e6a007271c0e376642ab9c1f33950d20e48df"},
      {"f", R"(["1"])", "{}", "f:['1'][]", "22806ba7d61ff21d8b007117cd5e6a007271c0e376642ab9c1f33950d20e48df"},
      // By name, not by position: another key.
      {"f", "[]", R"({"a": 1})", "f:[][('a', '1')]", "cd4a7ded143902518b9c710f44581609da185ad9ca90cd690202e38fad779922"},
      // Named arguments in any order: sorted.
      {"f", "[]", R"({"b": 2, "a": 1})", "f:[][('a', '1'), ('b', '2')]",
       "65d684704f0f7fd9e177ee43cbe8df00fbdc58fd25f801bd175822bc13959cef"},
      {"f", R"(["it's"])", "{}", R"(f:["it's"][])", "e25e0ba7f1c645f29afdb286e630362da091c52d8531049ec8ecc8a44ab5da30"},
      {"", "[]", "{}", ":[][]", "a3a8f8c29b8bf1c6295d2fa1db231e9b5131a3fec578c43a179cc4ab874fbf7b"},
      // Escapes and the quote choice of repr; printable non-ASCII stands as itself.
      {"g", R"(["tab\there", "\u00e9\n", "\u0001\u007f", "back\\slash", "both ' and \"", "\ud83d\ude00", "\u200b"])",
       "{}",
       "g:['tab\\there', '\u00e9\\n', '\\x01\\x7f', 'back\\\\slash', 'both \\' and \"', '\U0001F600', '\\u200b'][]",
       "4f5d5f70c80cc8e34215daf4715632b11679112db7dcd33400332589157f59b8"},
      // str() of floats, booleans, None, lists and dicts; names sorted by code point.
      {"h", R"([1.5, 1e16, 1e-05, true, null, [1, "a"], {"k": 1}])", R"({"\u00e9": 1, "z": 2, "A": 3, "_": "x'y"})",
       "h:['1.5', '1e+16', '1e-05', 'True', 'None', \"[1, 'a']\", \"{'k': 1}\"]"
       "[('A', '3'), ('_', \"x'y\"), ('z', '2'), ('\u00e9', '1')]",
       "5e94a531214d102c3786e2d0b08b8769cc4b87d58e72b122b711b8b5106789f6"},
  };
  return cases;
}

json::array args_of(const KeyCase& c) { return tavlo_datastore::internal::py_json_loads(c.args).as_array(); }
json::object kwargs_of(const KeyCase& c) { return tavlo_datastore::internal::py_json_loads(c.kwargs).as_object(); }

TEST(GenerateKeyFromFunc, GoldenTextsAndDigests) {
  for (const auto& c : key_cases()) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> args;
    for (const auto& a : args_of(c)) args.push_back(tavlo_datastore::internal::py_str(a));
    std::vector<std::pair<std::string, std::string>> kwargs;
    for (const auto& kv : kwargs_of(c)) kwargs.emplace_back(kv.key(), tavlo_datastore::internal::py_str(kv.value()));
    EXPECT_EQ(hc::key_text_of_call(c.name, args, kwargs), c.text);
    EXPECT_EQ(hc::generate_key_from_func(c.name, args_of(c), kwargs_of(c)), c.digest);
  }
}

TEST(GenerateKeyFromFunc, AgreesWithPython) {
  if (!python3_available()) GTEST_SKIP() << "python3 is not installed";
  std::string input;
  for (const auto& c : key_cases()) {
    json::array line{json::value(c.name), args_of(c), kwargs_of(c)};
    input += tavlo_datastore::internal::py_json_dumps(line) + "\n";
  }
  const std::string script = R"(
import hashlib, json, sys
with open(sys.argv[1]) as src, open(sys.argv[2], "w") as out:
    for line in src:
        name, args, kwargs = json.loads(line)
        text = f"{name}:{[str(a) for a in args]}{sorted((k, str(v)) for k, v in kwargs.items())}"
        out.write(hashlib.sha256(text.encode()).hexdigest() + "\n")
)";
  const std::string output = run_python_on_input(script, input);
  std::string expected;
  for (const auto& c : key_cases()) expected += hc::generate_key_from_func(c.name, args_of(c), kwargs_of(c)) + "\n";
  EXPECT_EQ(output, expected);
}

TEST(GenerateCacheKey, TextFileAndPrefix) {
  TempDir dir;
  const auto file = dir.path() / "a.txt";
  const auto twin = dir.path() / "b.txt";
  // More than one 4,096-byte block, not a multiple of it.
  std::string content(10000, 'x');
  content += "tail";
  write_file(file, content);
  write_file(twin, content);

  const std::string sha_empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const std::string sha_abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(hc::generate_cache_key(""), sha_empty);
  EXPECT_EQ(hc::generate_cache_key("abc"), sha_abc);
  // Prefix and input are one text.
  EXPECT_EQ(hc::generate_cache_key("c", "ab"), sha_abc);
  EXPECT_EQ(hc::generate_cache_key("bc", "a"), sha_abc);
  EXPECT_EQ(hc::generate_cache_key("", "abc"), sha_abc);
  // A path hashes the content, wherever the file lies; the text of the content, naming
  // no file, gives the same key.
  EXPECT_EQ(hc::generate_cache_key(file.string()), hc::generate_cache_key(twin.string()));
  EXPECT_EQ(hc::generate_cache_key(file.string()), hc::generate_cache_key(content));
  EXPECT_EQ(hc::generate_cache_key(file.string(), "p:"), hc::generate_cache_key(content, "p:"));
  EXPECT_NE(hc::generate_cache_key(file.string()), hc::generate_cache_key(file.string(), "p:"));
}

TEST(GenerateCacheKey, RelativePathNamesAFileOfTheWorkingDirectory) {
  TempDir dir;
  write_file(dir.path() / "notes", "abc");
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const std::string key = hc::generate_cache_key("notes");
  std::filesystem::current_path(old);
  EXPECT_EQ(key, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(GenerateCacheKey, AFolderIsLoggedAndRaised) {
  TempDir dir;
  LogCapture logs;
  const std::string path = dir.path().string();
  try {
    hc::generate_cache_key(path);
    FAIL() << "no error";
  } catch (const tavlo_core::OSError& e) {
    EXPECT_EQ(std::string(e.what()), "[Errno 21] Is a directory: '" + path + "'");
  }
  auto errors = logs.texts(spdlog::level::err);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "Error hashing file " + path + ": [Errno 21] Is a directory: '" + path + "'");
}

}  // namespace
}  // namespace tavlo_test
