#pragma once
// The Chroma client of a store and the collection handles its capabilities share.
//
// A ChromaClient is the REST client (net/chroma_client_internal.hpp) of one of three
// kinds. HTTP talks to the server at host:port. MEMORY and PERSISTENT run a private
// server: `chroma run --path <dir> --host 127.0.0.1 --port <free port>`, the `chroma`
// executable of the PyPI package chromadb found on the PATH, started when the client
// is made and stopped (SIGINT, then SIGKILL after 10 s) when the last holder lets it
// go; it never outlives this process (the kernel signals it when the thread that
// started it ends, and that thread lives exactly as long as the server). MEMORY keeps
// its data in a temporary directory removed afterwards, PERSISTENT under
// `persist_directory`.
//
// A ChromaCollection is one collection of a client by name: its server id (refreshed
// by ensure_index, so guarded), what is known of the dimension of its embeddings, and
// the embedding invoker of a vector capability on it (which tells that dimension when
// nothing else does). The capabilities of a client that work on one collection share
// its handle.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tavlo_datastore/data_store/chroma/options.hpp"
#include "tavlo_datastore/net/chroma_client_internal.hpp"

namespace tavlo_inference {
class BaseEMInvoker;
}

namespace tavlo_datastore::data_store::chroma {

class PrivateChromaServer;

class ChromaCollection {
 public:
  ChromaCollection(std::string name, net::ChromaCollectionRef ref);

  const std::string& name() const noexcept { return name_; }
  std::string id() const;
  // Takes a fresh answer of the server (ensure_index): its id, and its dimension when
  // it gives one.
  void refresh(const net::ChromaCollectionRef& ref);

  // The dimension of the collection's embeddings as far as known: the server's,
  // else one a vector capability on it learnt (from a query vector), else nullopt.
  std::optional<std::int64_t> dimension() const;
  void remember_dimension(std::int64_t dimension);

  // The embedding invoker of a vector capability on the collection (the latest one
  // made, while it lives), or null.
  std::shared_ptr<tavlo_inference::BaseEMInvoker> embedder() const;
  void remember_embedder(const std::shared_ptr<tavlo_inference::BaseEMInvoker>& invoker);

 private:
  std::string name_;
  mutable std::mutex mutex_;
  std::string id_;
  std::optional<std::int64_t> dimension_;
  std::weak_ptr<tavlo_inference::BaseEMInvoker> embedder_;
};

class ChromaClient {
 public:
  // The client of `args`' kind, checked as the store's constructor checks it
  // (DatastoreValueError for a missing persist_directory, host or port, an unknown
  // kind or a refused setting; DatastoreRuntimeError when the private server cannot
  // be started).
  static std::shared_ptr<ChromaClient> create(const ChromaDataStoreArgs& args);
  // A client of the HTTP kind over ready options (tests, benchmarks).
  static std::shared_ptr<ChromaClient> over(net::ChromaRestOptions options);
  ~ChromaClient();
  ChromaClient(const ChromaClient&) = delete;
  ChromaClient& operator=(const ChromaClient&) = delete;

  ChromaClientType type() const noexcept { return type_; }
  net::ChromaRestClient& rest() const noexcept { return *rest_; }
  // The server's base URL ("http://127.0.0.1:<port>" for a private server).
  const std::string& base_url() const noexcept { return rest_->options().base_url; }

  // The handle of the named collection, got or created on the server now (a blocking
  // request on the caller's thread); the same handle for every caller while one holds it.
  std::shared_ptr<ChromaCollection> collection(const std::string& name);

 private:
  ChromaClient(ChromaClientType type, std::unique_ptr<PrivateChromaServer> server,
               std::unique_ptr<net::ChromaRestClient> rest);

  ChromaClientType type_;
  // Declared first: destroyed after the REST client.
  std::unique_ptr<PrivateChromaServer> server_;
  std::unique_ptr<net::ChromaRestClient> rest_;
  std::mutex collections_mutex_;
  std::map<std::string, std::weak_ptr<ChromaCollection>> collections_;
};

}  // namespace tavlo_datastore::data_store::chroma
