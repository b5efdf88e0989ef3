#pragma once
// The options of the Chroma store, each a struct with defaults and one binder from
// named options (the factory's constructor options, the named options of a
// registration). An unknown option or a value of the wrong kind is the call's
// tavlo_core::TypeError.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_datastore/data_store/chroma/query.hpp"
#include "tavlo_datastore/enum.hpp"

namespace tavlo_datastore::data_store::chroma {

// The kinds of Chroma client. MEMORY and PERSISTENT run a private Chroma server on
// this machine (the `chroma` executable of the PyPI package chromadb, found on the
// PATH): MEMORY on a temporary directory removed when the client goes, PERSISTENT on
// `persist_directory`. HTTP talks to a running server.
enum class ChromaClientType { MEMORY, PERSISTENT, HTTP };
TAVLO_ENUM_TEXT(ChromaClientType)

}  // namespace tavlo_datastore::data_store::chroma

template <>
struct tavlo_datastore::internal::EnumTraits<tavlo_datastore::data_store::chroma::ChromaClientType> {
  using E = tavlo_datastore::data_store::chroma::ChromaClientType;
  static constexpr std::string_view name = "ChromaClientType";
  static constexpr std::array<std::pair<E, std::string_view>, 3> items{
      {{E::MEMORY, "memory"}, {E::PERSISTENT, "persistent"}, {E::HTTP, "http"}}};
  static constexpr std::array<std::string_view, 3> member_names{"MEMORY", "PERSISTENT", "HTTP"};
};

namespace tavlo_datastore::data_store::chroma {

// A client kind as a caller gives it: a member, or its text ("memory", "persistent",
// "http"; member names such as "MEMORY" are not texts of the kind). Any other text is
// kept and refused when the client is made.
class ChromaClientKind {
 public:
  ChromaClientKind(ChromaClientType type) : text_(to_string(type)) {}
  ChromaClientKind(std::string text) : text_(std::move(text)) {}
  ChromaClientKind(const char* text) : text_(text) {}

  // The member this kind names, or nullopt.
  std::optional<ChromaClientType> type() const;
  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

// Construction options of ChromaDataStore.
struct ChromaDataStoreArgs {
  // The store's collection: the default collection of its capabilities and the one
  // get_size counts. Chroma takes 3 to 512 characters of [a-zA-Z0-9._-].
  std::string collection_name{};
  ChromaClientKind client_type{ChromaClientType::MEMORY};
  // Required by PERSISTENT; ignored by the other kinds.
  std::optional<std::string> persist_directory{};
  // Both required by HTTP; ignored by the other kinds.
  std::optional<std::string> host{};
  std::optional<std::int64_t> port{};
  // Headers the HTTP client sends with every request (authentication, say); ignored
  // by the other kinds.
  std::optional<std::vector<std::pair<std::string, std::string>>> headers{};
  // Chroma client settings. Honoured: "chroma_server_ssl_enabled" (HTTPS),
  // "chroma_server_ssl_verify" (true, or the path of a PEM bundle to trust),
  // "chroma_client_auth_provider" (Chroma's token provider),
  // "chroma_client_auth_credentials" (the token) and
  // "chroma_auth_token_transport_header" ("Authorization" or "X-Chroma-Token"); the
  // TLS and token settings apply to the HTTP kind. Ignored: "anonymized_telemetry".
  // Any other setting is refused by name (DatastoreValueError).
  std::optional<boost::json::object> client_settings{};

  // "collection_name" (required), "client_type", "persist_directory", "host",
  // "port", "headers" (a map of texts) and "client_settings"; errors name
  // ChromaDataStore.__init__.
  static ChromaDataStoreArgs from_kwargs(boost::json::object kwargs);
};

// The named options of the store's with_fulltext and with_vector.
struct ChromaRegistrationOptions {
  // The capability's collection; none or empty: the store's.
  std::optional<std::string> collection_name{};
  // The candidates of a fuzzy retrieval (a vector search asks for its page alone).
  std::int64_t num_candidates = DEFAULT_NUM_CANDIDATES;

  // "collection_name" and "num_candidates"; `registration` ("with_fulltext",
  // "with_vector") names the call in errors.
  static ChromaRegistrationOptions from_kwargs(std::string_view registration, boost::json::object kwargs);
};

}  // namespace tavlo_datastore::data_store::chroma
