#pragma once
// Shared pieces of the tests against a real Chroma server (scripts/servers/chroma.sh):
// the server's address from TAVLO_TEST_CHROMA_URL, a store on a fresh collection per
// test, small readers of chunk lists, and the `chroma` executable on the PATH for the
// in-process client kinds.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdlib.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/chroma/data_store.hpp"

namespace chroma_test {

using tavlo_datastore::data_store::chroma::ChromaClientType;
using tavlo_datastore::data_store::chroma::ChromaDataStore;

struct ServerAddress {
  std::string host;
  std::int64_t port = 0;
};

// The test server, or nullopt when TAVLO_TEST_CHROMA_URL is unset.
inline std::optional<ServerAddress> server() {
  const char* url = std::getenv("TAVLO_TEST_CHROMA_URL");
  if (url == nullptr || *url == '\0') return std::nullopt;
  std::string text(url);
  const std::size_t scheme = text.find("://");
  if (scheme != std::string::npos) text = text.substr(scheme + 3);
  const std::size_t colon = text.rfind(':');
  return ServerAddress{text.substr(0, colon), std::stoll(text.substr(colon + 1))};
}

// A collection name of its own for each test.
inline std::string unique_name(const std::string& stem = "t") {
  static std::mt19937_64 rng(std::random_device{}());
  return stem + "-" + std::to_string(rng() % 1000000000000ULL);
}

inline ChromaDataStore::Args http_args(const std::string& collection) {
  const ServerAddress address = *server();
  return ChromaDataStore::Args{.collection_name = collection,
                               .client_type = ChromaClientType::HTTP,
                               .host = address.host,
                               .port = address.port};
}

// A store over the test server on a new collection, with both capabilities.
inline std::shared_ptr<ChromaDataStore> http_store(std::shared_ptr<tavlo_inference::BaseEMInvoker> invoker = nullptr,
                                                   const std::string& collection = unique_name()) {
  auto store = ChromaDataStore::create(http_args(collection));
  store->with_fulltext();
  store->with_vector(invoker ? std::move(invoker) : std::make_shared<tavlo_test::FakeEMInvoker>());
  return store;
}

inline std::vector<std::string> ids_of(const std::vector<tavlo_core::Chunk>& chunks) {
  std::vector<std::string> ids;
  for (const auto& c : chunks) ids.push_back(c.id);
  return ids;
}

inline std::vector<std::string> sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// PATH with the folder of the test server's `chroma` executable in front, for the
// life of the object.
class ChromaOnPath {
 public:
  ChromaOnPath() {
    const char* bin = std::getenv("TAVLO_TEST_CHROMA_BIN");
    const char* path = std::getenv("PATH");
    saved_ = path != nullptr ? path : "";
    if (bin != nullptr && *bin != '\0') setenv("PATH", (std::string(bin) + ":" + saved_).c_str(), 1);
  }
  ~ChromaOnPath() { setenv("PATH", saved_.c_str(), 1); }
  ChromaOnPath(const ChromaOnPath&) = delete;
  ChromaOnPath& operator=(const ChromaOnPath&) = delete;

 private:
  std::string saved_;
};

inline std::filesystem::path temporary_directory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavlo-chroma-test-XXXXXX").string();
  return std::filesystem::path(mkdtemp(pattern.data()));
}

}  // namespace chroma_test

#define CHROMA_SERVER_OR_SKIP()                                                          \
  do {                                                                                   \
    if (!::chroma_test::server()) GTEST_SKIP() << "TAVLO_TEST_CHROMA_URL is not set";    \
  } while (false)

// Skips unless both the server and the folder of its `chroma` executable are given
// (the in-process client kinds run that executable).
#define CHROMA_EXECUTABLE_OR_SKIP()                                                          \
  do {                                                                                     \
    CHROMA_SERVER_OR_SKIP();                                                               \
    const char* bin = std::getenv("TAVLO_TEST_CHROMA_BIN");                                \
    if (bin == nullptr || *bin == '\0') GTEST_SKIP() << "TAVLO_TEST_CHROMA_BIN is not set"; \
  } while (false)
