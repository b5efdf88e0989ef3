// The Chroma store against a real server: the three client kinds (MEMORY and
// PERSISTENT on a private server started from the `chroma` executable), registration
// on the store's or another collection, counting, encryption, the factory row, and
// the refusals of the constructor.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chroma_test_util.hpp"
#include "tavlo_datastore/data_store/chroma/client_internal.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/core/filters.hpp"
#include "tavlo_datastore/data_store/exceptions.hpp"
#include "tavlo_datastore/data_store/factory/build_data_store.hpp"
#include "tavlo_datastore/encryptor/aes_gcm_encryptor.hpp"
#include "tavlo_datastore/exceptions.hpp"

// The process's environment, copied in full into the child's environment by
// ThePrivateServerDiesWithItsProcess, so the re-executed program sees the same PATH and settings
// plus its own flag.
extern char** environ;

namespace {

namespace json = boost::json;
namespace caps = tavlo_datastore::core::capabilities;
namespace fs = std::filesystem;
using namespace tavlo_datastore::core::filters;
using chroma_test::ChromaClientType;
using chroma_test::ChromaOnPath;
using chroma_test::temporary_directory;
using chroma_test::ChromaDataStore;
using chroma_test::ids_of;
using chroma_test::sorted;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_datastore::DatastoreRuntimeError;
using tavlo_datastore::DatastoreValueError;

using Ids = std::vector<std::string>;

// The first store gives no client_type and takes the default, while the second names "memory" as a
// string; both use the collection name "memory-kind".
TEST(ChromaClientKinds, MemoryRunsAPrivateServerThatGoesWithTheStore) {
  CHROMA_EXECUTABLE_OR_SKIP();
  ChromaOnPath path;
  std::string url;
  {
    auto store = ChromaDataStore::create(ChromaDataStore::Args{.collection_name = "memory-kind"});
    store->with_fulltext();
    // The metadata value is a JSON array; the retrieve below checks that the array comes back
    // unchanged from the server.
    syncify(store->fulltext()->create(Chunk{.id = "a", .content = "x", .metadata = {{"k", json::array{1}}}}));
    EXPECT_EQ(syncify(store->get_size()), 1);
    EXPECT_EQ(syncify(store->fulltext()->retrieve()).front().metadata.at("k"), (json::array{1}));
    auto full = store->fulltext();
    // Once the store is dropped, `full` still points at the capability; the retrieve that follows
    // succeeds only if the server started for this store is still answering.
    store.reset();
    // The capability still holds the client: the server keeps serving.
    EXPECT_EQ(syncify(full->retrieve()).size(), 1u);
  }
  // A second MEMORY store starts empty.
  auto again = ChromaDataStore::create(ChromaDataStore::Args{.collection_name = "memory-kind", .client_type = "memory"});
  // The collection name is the one used above, so the zero shows that the first store's record did
  // not carry over to this new store.
  EXPECT_EQ(syncify(again->get_size()), 0);
}

TEST(ChromaClientKinds, PersistentKeepsItsDirectory) {
  CHROMA_EXECUTABLE_OR_SKIP();
  ChromaOnPath path;
  const fs::path dir = temporary_directory();
  // A fresh temporary path plus "db", shared by both stores below, so the second opens what the
  // first wrote.
  ChromaDataStore::Args args{.collection_name = "persistent-kind", .client_type = ChromaClientType::PERSISTENT,
                             .persist_directory = (dir / "db").string()};
  {
    auto store = ChromaDataStore::create(args);
    store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
    syncify(store->vector()->create(Chunk{.id = "p", .content = "kept"}));
  }
  // Checked after the first store's block has ended, so the file is on disk once that store is
  // destroyed.
  EXPECT_TRUE(fs::exists(dir / "db" / "chroma.sqlite3"));
  {
    auto store = ChromaDataStore::create(args);
    store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>());
    // A second store on the same directory finds "p" by a text search, which needs the record
    // written before.
    EXPECT_EQ(ids_of(syncify(store->vector()->retrieve("kept"))), Ids{"p"});
  }
  // The temporary directory is removed by hand at the end.
  fs::remove_all(dir);
}

// ThePrivateServerDiesWithItsProcess runs this program again with
// TAVLO_CHROMA_TEST_CHILD set: it then only holds a MEMORY store, prints its private
// server's port, and waits to be killed (before any test runs).
const bool child_mode = [] {
  // Only a process started with the variable set goes on; the normal test run gets false here and
  // proceeds to its tests.
  if (std::getenv("TAVLO_CHROMA_TEST_CHILD") == nullptr) return false;
  auto store = ChromaDataStore::create(ChromaDataStore::Args{.collection_name = "child-kind"});
  const std::string url = store->client()->base_url();
  std::cout << "PORT " << url.substr(url.rfind(':') + 1) << std::endl;
  while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
  return true;
}();

bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

TEST(ChromaClientKinds, ThePrivateServerDiesWithItsProcess) {
  CHROMA_EXECUTABLE_OR_SKIP();
  ChromaOnPath path;
  // The child is this test program again, running the test above.
  std::vector<std::string> env_text;
  // Every inherited variable comes first, then the child flag, so the child finds the same PATH,
  // and with it the same chroma executable, as this process.
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  env_text.emplace_back("TAVLO_CHROMA_TEST_CHILD=1");
  std::vector<char*> env;
  // The pointers are taken only after env_text has stopped growing: adding a string could move the
  // others and leave pointers into short strings dangling.
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  // /proc/self/exe is the running binary on Linux, so the child is this same test program; argv
  // holds only its name.
  std::string exe = "/proc/self/exe";
  std::vector<char*> argv = {exe.data(), nullptr};
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  // The child sends its stdout into the pipe. If execve returns, _exit(127) ends the child without
  // running this process's exit handlers.
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::execve(exe.c_str(), argv.data(), env.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The parent has closed its write end, so a read of 0 bytes means the child's end is gone, and
  // the loop stops.
  std::string text;
  int port = 0;
  // Up to 120 seconds for the child to start its server and print the port. Each poll waits at
  // most one second, and a timeout or poll error just rechecks the deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (port == 0 && std::chrono::steady_clock::now() < deadline) {
    pollfd p{.fd = out[0], .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buffer[512];
    const ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    // Output may arrive in pieces, so the port is parsed only once a newline follows "PORT ". For
    // example, "PORT 412" and then "34\n" give 41234 on the second read; stoi stops at the
    // newline.
    if (auto at = text.find("PORT "); at != std::string::npos && text.find('\n', at) != std::string::npos) {
      port = std::stoi(text.substr(at + 5));
    }
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(out[0]);
  // Asserted after the child is killed and reaped, so a missing port still leaves no process
  // behind; the collected output is printed to show what the child wrote.
  ASSERT_NE(port, 0) << text;
  // The kernel ends the server with the process that started it.
  bool gone = false;
  // Up to 150 tries 100 ms apart, about 15 seconds, for the server's port to stop accepting
  // connections.
  for (int i = 0; i < 150 && !gone; ++i) {
    gone = !accepts_connections(port);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(gone) << "the private server on port " << port << " outlived its process";
}

// PATH is pointed at an empty directory, so no chroma executable can be found for the default
// client type.
TEST(ChromaClientKinds, WithoutTheExecutableTheInProcessKindsFail) {
  const char* path = std::getenv("PATH");
  const std::string saved = path != nullptr ? path : "";
  const fs::path empty = temporary_directory();
  setenv("PATH", empty.c_str(), 1);
  try {
    ChromaDataStore::create(ChromaDataStore::Args{.collection_name = "no-executable"});
    // ADD_FAILURE does not return, so PATH is restored and the directory removed whether or not
    // the constructor raised.
    ADD_FAILURE() << "nothing raised";
  } catch (const DatastoreRuntimeError& e) {
    // Only part of the message is checked: it must name the missing executable.
    EXPECT_NE(std::string(e.what()).find("`chroma` executable"), std::string::npos) << e.what();
  }
  setenv("PATH", saved.c_str(), 1);
  fs::remove_all(empty);
}

TEST(ChromaClientKinds, ConstructorRefusals) {
  struct Row {
    ChromaDataStore::Args args;
    std::string message;
  };
  const std::string persistent =
      "The `persist_directory` param is required for `PERSISTENT` client type. Provide the missing value and retry.";
  const std::string http =
      "The `host` and `port` params are required for `HTTP` client type. Provide the missing value and retry.";
  // Each row pairs arguments with the exact message expected. A missing and an empty
  // persist_directory fail alike, as do a missing port, port 0 and an empty host. "persistent" is
  // accepted as a name, but "PERSISTENT" is an unknown type. An unlisted setting, ssl_verify set
  // to false and the basic auth provider are each refused by name.
  const std::vector<Row> rows = {
      {{.collection_name = "c", .client_type = ChromaClientType::PERSISTENT}, persistent},
      {{.collection_name = "c", .client_type = "persistent", .persist_directory = ""}, persistent},
      {{.collection_name = "c", .client_type = ChromaClientType::HTTP, .host = "localhost"}, http},
      {{.collection_name = "c", .client_type = ChromaClientType::HTTP, .host = "localhost", .port = 0}, http},
      {{.collection_name = "c", .client_type = ChromaClientType::HTTP, .host = "", .port = 8000}, http},
      {{.collection_name = "c", .client_type = "PERSISTENT"},
       "Unknown client type: PERSISTENT. Check the name or id and retry."},
      {{.collection_name = "c", .client_type = ChromaClientType::HTTP, .host = "h", .port = 1,
        .client_settings = json::object{{"chroma_api_impl", "x"}}},
       "Unsupported ChromaDB setting 'chroma_api_impl'. Supported: anonymized_telemetry, "
       "chroma_auth_token_transport_header, chroma_client_auth_credentials, chroma_client_auth_provider, "
       "chroma_server_ssl_enabled, chroma_server_ssl_verify. Use a datastore or option that supports it."},
      {{.collection_name = "c", .client_type = ChromaClientType::HTTP, .host = "h", .port = 1,
        .client_settings = json::object{{"chroma_server_ssl_verify", false}}},
       "The ChromaDB setting 'chroma_server_ssl_verify' cannot switch certificate checks off: the connection is always "
       "verified. Give true or the path of the certificate bundle to trust. Correct the value and retry."},
      {{.collection_name = "c", .client_type = ChromaClientType::HTTP, .host = "h", .port = 1,
        .client_settings = json::object{{"chroma_client_auth_provider", "chromadb.auth.basic_authn.BasicAuthClientProvider"},
                                        {"chroma_client_auth_credentials", "u:p"}}},
       "Unsupported ChromaDB auth provider 'chromadb.auth.basic_authn.BasicAuthClientProvider'. Supported: "
       "chromadb.auth.token_authn.TokenAuthClientProvider. Use a datastore or option that supports it."},
  };
  // Every row must raise DatastoreValueError with exactly its message; any other exception type
  // escapes the catch and fails the test.
  for (const Row& row : rows) {
    try {
      ChromaDataStore::create(row.args);
      ADD_FAILURE() << row.message << ": nothing raised";
    } catch (const DatastoreValueError& e) {
      EXPECT_EQ(std::string(e.what()), row.message);
    }
  }
  // HTTP makes no request when the store is built; telemetry settings are ignored.
  auto store = ChromaDataStore::create(ChromaDataStore::Args{.collection_name = "c", .client_type = ChromaClientType::HTTP,
                                                             .host = "127.0.0.1", .port = 1,
                                                             .client_settings = json::object{{"anonymized_telemetry", true}}});
  // Port 1 has no server, yet creation succeeds. Both capability kinds are reported, in this
  // order, before either is registered.
  EXPECT_EQ(store->supported_capabilities(), (std::vector<tavlo_datastore::data_store::CapabilityType>{
                                                 tavlo_datastore::data_store::CapabilityType::FULLTEXT,
                                                 tavlo_datastore::data_store::CapabilityType::VECTOR}));
  // vector() raises until with_vector has registered the capability.
  EXPECT_THROW(store->vector(), tavlo_datastore::data_store::NotRegisteredException);
}

class ChromaStore : public ::testing::Test {
 protected:
  // Runs before each test of this fixture, so every test in it starts with the server check.
  void SetUp() override { CHROMA_SERVER_OR_SKIP(); }
};

TEST_F(ChromaStore, CapabilitiesWorkOnTheStoresOrTheirOwnCollection) {
  const std::string name = chroma_test::unique_name("store");
  auto store = ChromaDataStore::create(chroma_test::http_args(name));
  // An empty collection_name keeps the store's own collection, as the check below shows;
  // num_candidates is carried as given.
  store->with_fulltext(json::object{{"collection_name", ""}, {"num_candidates", 7}});
  EXPECT_EQ(store->fulltext()->collection_name(), name);
  EXPECT_EQ(store->fulltext()->num_candidates(), 7);
  // The vector capability is registered on a second collection, named after the store's with
  // "-other" appended.
  store->with_vector(std::make_shared<tavlo_test::FakeEMInvoker>(), json::object{{"collection_name", name + "-other"}});
  EXPECT_EQ(store->vector()->collection_name(), name + "-other");
  syncify(store->vector()->create(Chunk{.id = "v", .content = "elsewhere"}));
  syncify(store->fulltext()->create(Chunk{.id = "f", .content = "here"}));
  // get_size counts the store's own collection.
  EXPECT_EQ(syncify(store->get_size()), 1);
  // The capability's own get_size returns its count directly, without syncify.
  EXPECT_EQ(store->fulltext()->get_size(), 1);
  // An option the full-text capability does not know, here "index", raises TypeError.
  EXPECT_THROW(store->with_fulltext(json::object{{"index", "x"}}), tavlo_core::TypeError);
}

TEST_F(ChromaStore, GetSizeFailuresAreRuntimeErrorsWithTheirCause) {
  auto store = chroma_test::http_store();
  try {
    // A fuzzy filter cannot be translated for Chroma. get_size reports this under its own message
    // and keeps the original error as the cause.
    syncify(store->get_size(FilterInput(fuzzy("metadata.a", "x"))));
    ADD_FAILURE() << "nothing raised";
  } catch (const DatastoreRuntimeError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to get size. Check the datastore connection and configuration, then retry.");
    // cause() holds the original exception, rethrown here to check its type.
    EXPECT_THROW(std::rethrow_exception(e.cause()), tavlo_datastore::DatastoreNotImplementedError);
  }
  // An empty tree counts every record; NOT of two is the walker's refusal, as the cause.
  syncify(store->fulltext()->create(Chunk{.id = "a", .content = "x"}));
  // An AND with no children counts the one record, just as no filter would.
  EXPECT_EQ(syncify(store->get_size(FilterInput(and_()))), 1);
  try {
    syncify(store->get_size(FilterInput(QueryFilter({eq("id", "a"), eq("id", "b")}, FilterCondition::NOT))));
    ADD_FAILURE() << "nothing raised";
  } catch (const DatastoreRuntimeError& e) {
    EXPECT_THROW(std::rethrow_exception(e.cause()), DatastoreValueError);
  }
  // A store on a name Chroma refuses: the registration fails clearly.
  auto bad = ChromaDataStore::create(chroma_test::http_args("x"));
  try {
    bad->with_fulltext();
    ADD_FAILURE() << "nothing raised";
  } catch (const DatastoreValueError& e) {
    EXPECT_EQ(std::string(e.what()),
              "Invalid ChromaDB collection name 'x': expected 3 to 512 characters from [a-zA-Z0-9._-], starting and "
              "ending with a letter or digit. Correct the value and retry.");
  }
  // The failed registration leaves nothing registered, so the list is empty and at(0) throws.
  EXPECT_THROW(bad->registered_capabilities().at(0), std::out_of_range);
}

TEST_F(ChromaStore, TranslateQueryFilter) {
  // An empty AND translates to no filter at all (nullopt). The "metadata." prefix is stripped into
  // a where clause, and an id condition becomes an ids list. An AND of two different ids becomes
  // an empty ids list, which matches nothing rather than everything.
  EXPECT_EQ(ChromaDataStore::translate_query_filter(FilterInput(and_())), std::nullopt);
  EXPECT_EQ(ChromaDataStore::translate_query_filter(FilterInput(eq("metadata.status", "active"))),
            (json::object{{"where", json::object{{"status", "active"}}}}));
  EXPECT_EQ(ChromaDataStore::translate_query_filter(FilterInput(in_("id", std::vector<std::string>{"a"}))),
            (json::object{{"ids", json::array{"a"}}}));
  EXPECT_EQ(ChromaDataStore::translate_query_filter(FilterInput(and_(eq("id", "a"), eq("id", "b")))),
            (json::object{{"ids", json::array{}}}));
}

TEST_F(ChromaStore, EncryptionCoversContentMetadataAndTopLevelUpdateKeys) {
  auto store = chroma_test::http_store();
  // A 32-byte key. Only "content" and "metadata.owner" are encrypted; other metadata stays plain.
  std::vector<std::uint8_t> key(32, 7);
  store->with_encryption(std::make_shared<tavlo_datastore::encryptor::AESGCMEncryptor>(key),
                         {"content", "metadata.owner"});
  auto full = store->fulltext();
  syncify(full->create(Chunk{.id = "a", .content = "secret", .metadata = {{"owner", "ann"}, {"g", 1}}}));
  // A top-level update key joins the metadata: encrypted like a "metadata" entry.
  syncify(full->update(json::object{{"owner", "bob"}}, {.filters = eq("metadata.g", 1)}));
  // Reading through the encrypting capability decrypts, giving back "bob".
  EXPECT_EQ(syncify(full->retrieve()).front().metadata.at("owner"), "bob");
  // Stored as ciphertext: a filter on the plaintext finds nothing.
  EXPECT_EQ(syncify(store->get_size(FilterInput(eq("metadata.owner", "bob")))), 0);
  // A second store on the same collection, without encryption, reads the stored values as they
  // are. The content and owner differ from the plaintext, while "g" is still 1.
  auto plain = ChromaDataStore::create(chroma_test::http_args(store->collection_name()));
  plain->with_fulltext();
  const Chunk stored = syncify(plain->fulltext()->retrieve()).front();
  EXPECT_NE(stored.content, "secret");
  EXPECT_NE(stored.metadata.at("owner"), "bob");
  EXPECT_EQ(stored.metadata.at("g"), 1);
}

TEST_F(ChromaStore, FactoryRow) {
  // Dereferenced without a check; the fixture's SetUp runs first.
  const chroma_test::ServerAddress address = *chroma_test::server();
  const std::string name = chroma_test::unique_name("factory");
  tavlo_datastore::data_store::BuildDataStoreArgs args;
  // The connection settings go under "connection" in the config, and the headers go under the
  // credentials.
  args.config = json::value(json::object{{"connection", json::object{{"client_type", "http"},
                                                                     {"host", address.host},
                                                                     {"port", address.port}}}});
  args.credentials = json::object{{"headers", json::object{{"X-Test", "1"}}}};
  // The part of the name after "chroma/" becomes the collection name, as the check below shows.
  auto store = tavlo_datastore::data_store::build_data_store("chroma/" + name, std::move(args));
  // build_data_store returns the base type; the cast checks that the factory built a
  // ChromaDataStore.
  auto chroma = std::dynamic_pointer_cast<ChromaDataStore>(store);
  ASSERT_NE(chroma, nullptr);
  EXPECT_EQ(chroma->collection_name(), name);
  store->with_fulltext();
  // The unique name gives a new collection, so its size is 0.
  EXPECT_EQ(syncify(store->get_size()), 0);
}

TEST_F(ChromaStore, HostileIdsKeysAndValuesStayInsideTheirJson) {
  auto store = chroma_test::http_store();
  auto full = store->fulltext();
  // Ids with a quote, a path, a where operator, a newline and non-ASCII characters. Each is stored
  // as its own content, and every record gets a metadata value shaped like a not-equal clause.
  const std::vector<std::string> ids = {"a\"b", "x/../y", "$and", "line\nbreak", "ü😀"};
  std::vector<Chunk> chunks;
  for (const std::string& id : ids) chunks.push_back(Chunk{.id = id, .content = id, .metadata = {{"v", R"({"$ne": 1})"}}});
  syncify(full->create(chunks));
  EXPECT_EQ(sorted(ids_of(syncify(full->retrieve()))), sorted(ids));
  // An id filter on "$and" matches that one record, so the id is sent as a value, not as an
  // operator.
  EXPECT_EQ(ids_of(syncify(full->retrieve({.filters = eq("id", "$and")}))), Ids{"$and"});
  // The operator-shaped metadata value matches as plain text on all five records, and a different
  // value matches none.
  EXPECT_EQ(syncify(full->retrieve({.filters = eq("metadata.v", R"({"$ne": 1})")})).size(), ids.size());
  EXPECT_EQ(syncify(full->retrieve({.filters = eq("metadata.v", "other")})).size(), 0u);
  // A metadata key starting with '$' is refused.
  EXPECT_THROW(syncify(full->retrieve({.filters = eq("metadata.$or", "x")})), DatastoreValueError);
  syncify(full->delete_({.filters = eq("id", "x/../y")}));
  // Deleting by the path-like id removes just that one record: five less one.
  EXPECT_EQ(syncify(store->get_size()), static_cast<std::int64_t>(ids.size() - 1));
}

}  // namespace
