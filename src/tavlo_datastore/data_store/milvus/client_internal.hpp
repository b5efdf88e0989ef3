#pragma once
// What the gRPC Milvus client (client_internal.cpp) exposes for tests: the reading of
// a Milvus URI, the binary forms of vectors on the wire, the rewriting of filter
// expressions for servers whose parsers read string literals their own way, and how
// often a call is sent again. No gRPC header here.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "tavlo_datastore/data_store/milvus/client.hpp"
#include "tavlo_datastore/net/retry_internal.hpp"
#include "tavlo_inference/em_invoker.hpp"

namespace tavlo_datastore::data_store::milvus {

// A call answered "try again" is sent again: the transport's UNAVAILABLE (no
// connection could be made or it broke; a proxy before the server that cannot reach
// it) and the server's refusal for its request rate (Milvus code 8, RateLimit in the
// legacy codes), up to 6 more times, waiting from 0.1 s doubling up to 3 s (each wait
// drawn between half of that and the whole), all within the call's time-out and
// cancellable like any await. Other failures stand at once; a call still answered
// "try again" when the retries or the time-out are spent fails with that last answer.
// UNAVAILABLE does not say whether the server had acted: every call of this client
// can be sent twice without repeating an effect. Reads; upserts of whole rows (the
// client never inserts, which would store a row twice); deletes (one sent again after
// its answer was lost counts only what the repetition removed); collection and index
// calls, whose repetition meets "already exists" at worst.
inline constexpr net::RetryPolicy MILVUS_RETRY{
    .max_retries = 6, .base_delay = std::chrono::milliseconds(100), .max_delay = std::chrono::seconds(3)};

// The gRPC client with another retry policy (make_milvus_client uses MILVUS_RETRY).
std::shared_ptr<MilvusClient> make_milvus_client(MilvusClientOptions options, net::RetryPolicy retry);

struct MilvusTarget {
  std::string target{};   // "host:port" or "unix:/path", as gRPC takes it
  bool tls = false;
  std::string db_name{};  // empty: the server's default database
};

// "http://h:p", "https://h:p" (TLS), "tcp://h:p", "h:p", "h" (port 19530),
// "unix:/path" or "unix:///path"; a path after the authority names the database
// ("http://h:19530/db"). Anything else (another scheme, an empty host, a port that
// is not a number from 1 to 65535, user information) raises DatastoreValueError.
MilvusTarget parse_milvus_uri(std::string_view uri);

// A float vector as Milvus reads it in a search: float32 values, little-endian.
std::string float_vector_bytes(const tavlo_inference::Vector& vector);
// A sparse vector ({"<index>": weight, ...}) as Milvus stores it: (uint32 index,
// float32 weight) pairs ascending by index, little-endian. A key that is not an
// index from 0 to 2^32 - 2, or a weight that is not a finite number, raises
// DatastoreValueError. `dim` grows to the largest index + 1.
std::string sparse_vector_bytes(const boost::json::object& vector, std::int64_t& dim);
// The inverse: {"<index>": weight, ...}.
boost::json::object sparse_vector_from_bytes(std::string_view bytes);

// How a server's expression parser reads the string literals the translator writes
// (query_translator.hpp), where it differs from Milvus's grammar. Checked on both
// milvus-lite servers: backslash and double quote escapes in every literal, tab and
// other control characters written as they are in values, and \n and \r in keys are
// read alike.
struct ExpressionDialect {
  // The server, as messages name it.
  std::string server{};
  // milvus-lite 2.5 (the Milvus engine): in values, the escapes \n and \r are read as
  // the letters n and r, and a backslash before a raw line feed as that line feed: a
  // line feed is written so, and a carriage return cannot be written at all. Keys of
  // JSON paths are read as JSON text instead (its escapes, no raw control character):
  // control characters go as \b, \t, \f or \u00XX there.
  bool line_continuation = false;
  // milvus-lite 3: LIKE reads no escape on a JSON path (a backslash is itself, % and
  // _ always wildcards), and on a field can misread an escaped backslash (when the
  // pattern has no other wildcard): a pattern with an escape on a JSON path, or with
  // an escaped backslash anywhere, would match other text there.
  bool like_escapes_partial = false;
};

// The dialect of a server by its answer to GetVersion; nullopt for a server without
// that call (milvus-lite 2.5). "milvus_lite-<version>" is milvus-lite 3 (and later);
// any other answer is the Milvus server's own, which reads the grammar as written.
ExpressionDialect expression_dialect(const std::optional<std::string>& version);

// The expression as the dialect must read it. An expression holding what the
// dialect cannot express raises DatastoreValueError naming the server.
std::string adapt_expression(std::string_view expression, const ExpressionDialect& dialect);

}  // namespace tavlo_datastore::data_store::milvus
