#pragma once
// The Milvus client the store and its capabilities talk to: an interface of the calls
// they make, and the plain data those calls carry (schemas, index parameters, search
// requests, the weighted ranker, hits). Schemas and index parameters are built
// locally; only the calls reach the server. make_milvus_client gives the gRPC client
// (client_internal.hpp); tests may supply their own implementation.
//
// Rows travel as maps from field name to value: texts, metadata maps (JSON fields),
// lists of numbers (float vectors) and maps from index text to weight (sparse vectors).
// Extra options (`options`) are the Milvus options a caller hands on: "timeout"
// (seconds, the call's deadline), "partition_name" (writes and deletes),
// "partition_names" (queries and searches), "consistency_level" ("Strong",
// "Session", "Bounded", "Eventually" or its number), and for searches
// "round_decimal" and "ignore_growing". Any other option is refused with
// tavlo_core::TypeError "<call>() got an unexpected keyword argument '<name>'",
// before anything is sent.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_inference/em_invoker.hpp"

namespace tavlo_datastore::data_store::milvus {

using tavlo_core::Task;
using Kwargs = boost::json::object;
using Row = boost::json::object;

// An error the Milvus server reported in a reply (the call itself went through):
// `code` is Milvus's error code, `reason` its text. A library error of its own class
// ("MilvusError"), of the runtime kind.
class MilvusError : public tavlo_core::Error<MilvusError, BaseDatastoreError, tavlo_core::RuntimeError> {
 public:
  static constexpr std::string_view CLASS_NAME = "MilvusError";
  static constexpr std::string_view CODE = "TAVLO-DS-MILVUS";
  static constexpr std::string_view DEFAULT_MESSAGE =
      "The Milvus server refused the call. Check the request and the server state, then retry.";

  MilvusError(int code, std::string reason, const std::string& call)
      : Error(ErrorInit{.message = "Milvus " + call + " failed (code=" + std::to_string(code) + "): " + reason}),
        code_(code),
        reason_(std::move(reason)) {}
  int code() const noexcept { return code_; }
  const std::string& reason() const noexcept { return reason_; }

 private:
  int code_;
  std::string reason_;
};

// The Milvus data types the store's collections use (Milvus's own numbers).
enum class DataType : int {
  BOOL = 1,
  INT64 = 5,
  DOUBLE = 11,
  VARCHAR = 21,
  JSON = 23,
  FLOAT_VECTOR = 101,
  SPARSE_FLOAT_VECTOR = 104,
};

enum class FunctionType : int { BM25 = 1 };

// One field of a collection schema.
struct FieldSchema {
  std::string name{};
  DataType datatype = DataType::VARCHAR;
  bool is_primary = false;
  bool auto_id = false;
  std::optional<std::int64_t> max_length{};
  std::optional<bool> enable_analyzer{};
  std::optional<std::int64_t> dim{};

  bool operator==(const FieldSchema&) const = default;
};

// A function of a collection schema (BM25: a text field to a sparse field).
struct FunctionSchema {
  std::string name{};
  FunctionType function_type = FunctionType::BM25;
  std::vector<std::string> input_field_names{};
  std::vector<std::string> output_field_names{};

  bool operator==(const FunctionSchema&) const = default;
};

// A collection schema, built locally: fields and functions in the order added.
// Automatic identifiers and dynamic fields are off.
struct CollectionSchema {
  std::vector<FieldSchema> fields{};
  std::vector<FunctionSchema> functions{};

  CollectionSchema& add_field(FieldSchema field) {
    fields.push_back(std::move(field));
    return *this;
  }
  CollectionSchema& add_function(FunctionSchema function) {
    functions.push_back(std::move(function));
    return *this;
  }
  bool operator==(const CollectionSchema&) const = default;
};

// One index of an index-parameter set.
struct IndexParam {
  std::string field_name{};
  std::string index_type{};
  std::string metric_type{};
  // None: no "params" entry at all.
  std::optional<boost::json::object> params{};

  bool operator==(const IndexParam&) const = default;
};

// The index parameters of a collection, built locally.
struct IndexParams {
  std::vector<IndexParam> indexes{};

  IndexParams& add_index(IndexParam index) {
    indexes.push_back(std::move(index));
    return *this;
  }
  bool operator==(const IndexParams&) const = default;
};

// What a search looks for: dense query vectors, or query texts (a BM25 field's
// function turns them into sparse vectors on the server).
using SearchData = std::variant<std::vector<tavlo_inference::Vector>, std::vector<std::string>>;

struct QueryRequest {
  std::string collection_name{};
  // The empty text selects every row (the server then wants a limit).
  std::string filter{};
  std::vector<std::string> output_fields{};
  std::optional<std::int64_t> limit{};
  Kwargs options{};
};

struct SearchRequest {
  std::string collection_name{};
  SearchData data{};
  std::string anns_field{};
  boost::json::object search_params{};
  std::int64_t limit = 10;
  std::vector<std::string> output_fields{};
  std::optional<std::string> filter{};
  Kwargs options{};
};

// One component of a hybrid search.
struct AnnSearchRequest {
  SearchData data{};
  std::string anns_field{};
  boost::json::object param{};
  std::int64_t limit = 10;
  std::optional<std::string> expr{};
};

// Fuses the components' scores with these weights (in request order).
struct WeightedRanker {
  std::vector<double> weights{};
};

struct HybridSearchRequest {
  std::string collection_name{};
  std::vector<AnnSearchRequest> reqs{};
  WeightedRanker ranker{};
  std::int64_t limit = 10;
  std::vector<std::string> output_fields{};
  Kwargs options{};
};

struct UpsertRequest {
  std::string collection_name{};
  std::vector<Row> data{};
  bool partial_update = false;
  Kwargs options{};
};

struct DeleteRequest {
  std::string collection_name{};
  // Exactly one of the two.
  std::optional<std::vector<std::string>> ids{};
  std::optional<std::string> filter{};
  Kwargs options{};
};

struct CreateCollectionRequest {
  std::string collection_name{};
  CollectionSchema schema{};
  // Indexes created right after the collection.
  std::optional<IndexParams> index_params{};
};

// One search hit: the primary key, the distance (or score) the server reports, and
// the output fields.
struct SearchHit {
  boost::json::value id{};
  std::optional<double> distance{};
  Row entity{};
};

// One list of hits per query vector or text, in the server's ranking order.
using SearchResult = std::vector<std::vector<SearchHit>>;

class MilvusClient {
 public:
  virtual ~MilvusClient() = default;

  virtual Task<bool> has_collection(std::string collection_name) = 0;
  // {"collection_name": ..., "fields": [{"name", "type" (the DataType number),
  //  "params": {"max_length": 100, "dim": 4, "enable_analyzer": true, ...},
  //  "is_primary", "auto_id", "is_function_output"}...],
  //  "functions": [{"name", "type", "input_field_names", "output_field_names"}...],
  //  "created_utc_timestamp": <milliseconds since the epoch; 0 when the server gives none>}
  virtual Task<boost::json::object> describe_collection(std::string collection_name) = 0;
  // {"row_count": <integer>} (statistics: deleted rows may count until compaction).
  virtual Task<boost::json::object> get_collection_stats(std::string collection_name) = 0;
  // Creates the collection (strong consistency), then its indexes when given; does
  // not load it.
  virtual Task<void> create_collection(CreateCollectionRequest request) = 0;
  virtual Task<void> create_index(std::string collection_name, IndexParams index_params) = 0;
  // Loads the collection and waits until the server reports it loaded.
  virtual Task<void> load_collection(std::string collection_name) = 0;
  // One description per index: {"field_name", "index_name", "index_type",
  // "metric_type", "params"}.
  virtual Task<std::vector<boost::json::object>> list_indexes(std::string collection_name) = 0;
  virtual Task<void> drop_collection(std::string collection_name) = 0;

  // Rows holding the output fields (the empty filter wants a limit; a limit is at
  // most 16384 rows).
  virtual Task<std::vector<Row>> query(QueryRequest request) = 0;
  virtual Task<SearchResult> search(SearchRequest request) = 0;
  virtual Task<SearchResult> hybrid_search(HybridSearchRequest request) = 0;
  // Inserts each row, or replaces the stored row with the same "id".
  virtual Task<void> upsert(UpsertRequest request) = 0;
  // Answers the number of rows the server reports deleted: the primary keys it names
  // (milvus-lite 3 names every id given for a delete by ids, found or not), else its
  // count.
  virtual Task<std::int64_t> delete_(DeleteRequest request) = 0;
};

struct MilvusClientOptions {
  // "http://host:port" (plain), "https://host:port" (TLS), "host:port", or
  // "unix:/path"; a path after the port names the database ("http://h:19530/db").
  std::string uri{};
  // Sent as the "authorization" metadata of every call; never logged.
  std::optional<std::string> token{};
  // The deadline of every call, in seconds (an option "timeout" overrides it).
  double timeout = 30.0;
  // PEM bundle of the authorities to trust instead of the system's (TLS only).
  std::optional<std::string> ca_file{};
};

// The gRPC client. Nothing is sent until the first call; the connection is made then.
// A malformed URI raises DatastoreValueError.
std::shared_ptr<MilvusClient> make_milvus_client(MilvusClientOptions options);

}  // namespace tavlo_datastore::data_store::milvus
