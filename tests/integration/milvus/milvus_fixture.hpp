#pragma once
// What the Milvus integration tests share: the server's address (skipping when its
// variable is unset), a collection name of their own per test, and the stores made on
// it, whose collections are dropped when the test ends.
//
// Most tests run against both servers of scripts/servers/milvus.sh: milvus-lite 2.5.1
// (TAVLO_TEST_MILVUS_URL, the Milvus engine itself) and milvus-lite 3.2.2
// (TAVLO_TEST_MILVUS_LITE3_URL, a re-implementation behind the same protocol). Such a
// suite derives from MilvusServer, uses TEST_P, and is instantiated once with
// TAVLO_MILVUS_SERVERS(Suite); where the servers answer differently, the test asks
// lite3() and says why. Stores on milvus-lite 2.5.1 wait for their own writes
// (written_rows_client.hpp: that server reads them late).

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "integration/milvus/written_rows_client.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/milvus/data_store.hpp"

namespace tavlo_test {

// The value of an environment variable, or empty.
inline std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// A collection name no other test uses (letters, digits and underscores).
inline std::string unique_collection(std::string_view stem) {
  static std::mt19937_64 rng{std::random_device{}()};
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = "t_" + std::string(stem) + "_" + std::string(info != nullptr ? info->name() : "x") + "_" +
                     std::to_string(rng() % 1000000000);
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') c = '_';
  }
  return name;
}

// A store of the tests on the server of `args.uri`: on milvus-lite 2.5.1 (`lite25`)
// over a client that waits until its writes can be read (written_rows_client.hpp).
inline std::shared_ptr<tavlo_datastore::data_store::milvus::MilvusDataStore> make_test_store(
    tavlo_datastore::data_store::milvus::MilvusDataStoreArgs args, bool lite25) {
  namespace m = tavlo_datastore::data_store::milvus;
  if (!lite25) return m::MilvusDataStore::create(std::move(args));
  m::MilvusClientOptions options{.uri = args.uri, .token = args.token, .timeout = args.timeout};
  auto client = std::make_shared<WrittenRowsClient>(m::make_milvus_client(std::move(options)));
  return m::MilvusDataStore::create(std::move(args), std::move(client));
}

// One of the servers the tests run against.
struct MilvusServerKind {
  const char* name;
  const char* url_variable;
  // milvus-lite 3.x rather than the Milvus engine of milvus-lite 2.5.
  bool lite3;
};

inline void PrintTo(const MilvusServerKind& kind, std::ostream* os) { *os << kind.name; }

inline const std::vector<MilvusServerKind>& milvus_servers() {
  static const std::vector<MilvusServerKind> servers{{"lite25", "TAVLO_TEST_MILVUS_URL", false},
                                                     {"lite3", "TAVLO_TEST_MILVUS_LITE3_URL", true}};
  return servers;
}

class MilvusServerBase : public ::testing::Test {
 protected:
  // The variable naming the server ("TAVLO_TEST_MILVUS_URL" by default).
  virtual const char* url_variable() const { return "TAVLO_TEST_MILVUS_URL"; }

  void SetUp() override {
    uri_ = env_text(url_variable());
    if (uri_.empty()) GTEST_SKIP() << url_variable() << " is not set";
    collection_ = unique_collection("milvus");
  }

  void TearDown() override {
    if (uri_.empty()) return;
    auto client = tavlo_datastore::data_store::milvus::make_milvus_client({.uri = uri_});
    for (const std::string& name : collections_) {
      try {
        const bool exists = tavlo_core::syncify(client->has_collection(name));
        if (exists) tavlo_core::syncify(client->drop_collection(name));
      } catch (const std::exception& e) {
        ADD_FAILURE() << "dropping " << name << ": " << e.what();
      }
    }
  }

  // A store on `collection` (default: the test's own), dropped at the end.
  std::shared_ptr<tavlo_datastore::data_store::milvus::MilvusDataStore> store(std::string collection = "") {
    if (collection.empty()) collection = collection_;
    collections_.push_back(collection);
    tavlo_datastore::data_store::milvus::MilvusDataStoreArgs args{.uri = uri_, .collection_name = collection};
    return make_test_store(std::move(args), std::string_view(url_variable()) == "TAVLO_TEST_MILVUS_URL");
  }
  // Drops `collection` at the end too.
  void forget(std::string collection) { collections_.push_back(std::move(collection)); }

  std::string uri_;
  std::string collection_;
  std::vector<std::string> collections_;
};

// A suite run against each server of milvus_servers().
class MilvusServer : public MilvusServerBase, public ::testing::WithParamInterface<MilvusServerKind> {
 protected:
  const char* url_variable() const override { return GetParam().url_variable; }
  bool lite3() const { return GetParam().lite3; }
};

#define TAVLO_MILVUS_SERVERS(Suite)                                                            \
  INSTANTIATE_TEST_SUITE_P(Servers, Suite, ::testing::ValuesIn(::tavlo_test::milvus_servers()), \
                           [](const ::testing::TestParamInfo<::tavlo_test::MilvusServerKind>& info) { \
                             return std::string(info.param.name);                              \
                           })

}  // namespace tavlo_test
