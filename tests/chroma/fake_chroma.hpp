#pragma once
// A stand-in for a Chroma server behind tests/support/recording_server.hpp: a batch
// size of 2, one collection, `get` answering with the stored records an id list names.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "support/recording_server.hpp"
#include "tavlo_datastore/internal/python_text.hpp"

namespace chroma_fake {

namespace json = boost::json;
using tavlo_test::CannedResponse;
using tavlo_test::RecordedRequest;

inline constexpr const char* COLLECTIONS = "/api/v2/tenants/default_tenant/databases/default_database/collections";
inline constexpr const char* ID = "3f1b0c52-0000-4000-8000-000000000001";

// A stand-in that answers like Chroma: a batch size of 2, one collection (of
// `dimension`), `get` answers with the records of `stored` that the request names by
// id, or that meet its where of one equality.
struct FakeChroma {
  std::mutex mutex;
  std::optional<std::int64_t> dimension;
  std::map<std::string, json::object> stored;  // id -> metadata
  std::optional<CannedResponse> failure;        // answers every record call
  std::optional<CannedResponse> collections_failure;  // answers the collection calls
  bool base64 = true;                           // the server takes base64 embeddings

  CannedResponse answer(const RecordedRequest& r) {
    std::lock_guard lock(mutex);
    const std::string path = r.target;
    if (path == "/api/v2/pre-flight-checks") {
      return {.body = std::string(R"({"max_batch_size": 2, "supports_base64_encoding": )") + (base64 ? "true}" : "false}")};
    }
    if (path == COLLECTIONS && collections_failure) return *collections_failure;
    if (path == COLLECTIONS) {
      json::object c{{"id", ID}, {"name", "chunks"}, {"dimension", dimension ? json::value(*dimension) : json::value()}};
      return {.body = json::serialize(c)};
    }
    if (failure) return *failure;
    if (path.ends_with("/get")) {
      json::object body = tavlo_datastore::internal::py_json_loads(r.body).as_object();
      json::array ids, metadatas;
      if (const json::value* wanted = body.if_contains("ids")) {
        for (const json::value& id : wanted->as_array()) {
          if (auto it = stored.find(std::string(id.as_string())); it != stored.end()) {
            ids.emplace_back(it->first);
            metadatas.emplace_back(it->second);
          }
        }
      } else if (const json::value* where = body.if_contains("where"); where && where->as_object().size() == 1) {
        // One equality: the stored records whose metadata holds that value.
        const auto& [key, value] = *where->as_object().begin();
        for (const auto& [id, metadata] : stored) {
          if (const json::value* held = metadata.if_contains(key); held && *held == value) {
            ids.emplace_back(id);
            metadatas.emplace_back(metadata);
          }
        }
      }
      json::object out{{"ids", ids}, {"metadatas", metadatas}, {"documents", nullptr}, {"include", json::array{}}};
      return {.body = json::serialize(out)};
    }
    if (path.ends_with("/query")) return {.body = R"({"ids": [[]], "distances": [[]], "include": []})"};
    if (path.ends_with("/count")) return {.body = std::to_string(stored.size())};
    return {.body = "{}"};
  }
};

// The record calls a stand-in received (method and path after the collection, and
// the body), without the collection and pre-flight requests.
inline std::vector<std::pair<std::string, json::value>> record_calls(const tavlo_test::RecordingServer& server) {
  std::vector<std::pair<std::string, json::value>> out;
  const std::string prefix = std::string(COLLECTIONS) + "/" + ID + "/";
  for (const RecordedRequest& r : server.requests()) {
    if (!r.target.starts_with(prefix)) continue;
    out.emplace_back(r.method + " " + r.target.substr(prefix.size()),
                     r.body.empty() ? json::value() : tavlo_datastore::internal::py_json_loads(r.body));
  }
  return out;
}

}  // namespace chroma_fake
