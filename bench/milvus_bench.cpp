// The Milvus store against its peer, the same request sent raw (a blocking call on a
// gRPC stub of the same protocol, its message built once before the loop), in the
// same run and against the same server (TAVLO_TEST_MILVUS_URL, e.g. from
// scripts/servers/milvus.sh):
//
//   BM_VectorSearchPaired   top 10 of 20,000 chunks of dimension 384 (FLAT, COSINE):
//                           retrieve_by_vector against a raw Search
//   BM_HybridSearchPaired   a BM25 and a dense component over the same chunks, fused
//                           by the server: retrieve_by_vector against a raw HybridSearch
//   BM_CreatePaired         create_from_vector of 1,000 chunks against a raw Upsert of
//                           the same rows
//
// Each iteration runs the raw call and the library's call one after the other, so the
// load of a shared machine falls on both alike; the median of the per-pair ratios is
// reported as overhead_pct (the library's time over the raw time, minus 1).

#include "paired_support.hpp"
#include "tavlo_datastore/build_config.hpp"

#if TAVLO_WITH_MILVUS

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>

#include "milvus.grpc.pb.h"
#include "milvus.pb.h"
#include "support/fake_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_datastore/data_store/milvus/client_internal.hpp"
#include "tavlo_datastore/data_store/milvus/data_store.hpp"

namespace {

namespace pb = ::milvus::proto::milvus;
namespace m = tavlo_datastore::data_store::milvus;
namespace caps = tavlo_datastore::core::capabilities;
namespace json = boost::json;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_inference::Vector;

// Both sides use this dimension: the library store's with_vector settings and the raw Upsert's
// dim, each row carrying 384 floats.
constexpr int kDimension = 384;
constexpr int kChunks = 20000;
constexpr int kCreate = 1000;

// Gives an empty string when the variable is unset; each benchmark checks for that and skips
// before touching Fixture::get, so the fixture is never built without a server.
std::string server() {
  const char* v = std::getenv("TAVLO_TEST_MILVUS_URL");
  return v != nullptr ? v : "";
}

// Each component is drawn from a standard normal distribution, so with a fixed seed the vectors
// repeat from run to run.
Vector random_vector(std::mt19937_64& rng) {
  std::normal_distribution<double> normal;
  Vector v(kDimension);
  for (double& x : v) x = normal(rng);
  return v;
}

const std::vector<std::string> WORDS = {"alpha", "beta", "gamma", "delta", "river", "stone", "cloud", "forest",
                                        "ember", "quartz", "harbor", "meadow", "signal", "vector", "orbit", "lantern"};

// Builds eight words from WORDS joined by single spaces. The hybrid benchmark's query text uses
// words from this list, so BM25 finds matches.
std::string random_text(std::mt19937_64& rng) {
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i > 0) text += ' ';
    text += WORDS[rng() % WORDS.size()];
  }
  return text;
}

// One store with a vector collection and a hybrid collection of kChunks chunks each,
// made once per run and dropped at the end.
struct Fixture {
  // The library side: one store whose vector and hybrid capabilities both point at this server.
  std::shared_ptr<m::MilvusDataStore> store;
  // The raw side: a stub on its own channel to the same target, so the raw calls skip the library
  // entirely.
  std::unique_ptr<pb::MilvusService::Stub> stub;
  std::string vectors = "bench_vectors";
  std::string hybrid = "bench_hybrid";
  // Used only by BM_CreatePaired, through a second store; it is listed here so the constructor and
  // destructor drop it along with the others.
  std::string creates = "bench_creates";
  std::string db_name;
  // The one query vector that both sides send in every search iteration.
  Vector query;

  // A function-local static, built by the first benchmark that calls get and shared by all three.
  // Its setup runs before that benchmark's timed loop, and it is destroyed at program exit.
  static Fixture& get() {
    static Fixture fixture;
    return fixture;
  }

  Fixture() {
    const std::string uri = server();
    const m::MilvusTarget target = m::parse_milvus_uri(uri);
    db_name = target.db_name;
    stub = pb::MilvusService::NewStub(::grpc::CreateChannel(target.target, ::grpc::InsecureChannelCredentials()));
    m::MilvusDataStoreArgs args{.uri = uri, .collection_name = vectors, .timeout = 300};
    store = m::MilvusDataStore::create(std::move(args));
    // Drops collections left over from earlier runs, so each collection holds exactly the rows
    // written below and the searches can demand exactly 10 hits.
    for (const std::string& name : {vectors, hybrid, creates}) {
      if (syncify(store->client()->has_collection(name))) syncify(store->client()->drop_collection(name));
    }
    auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
    store->with_vector(invoker, {{"dimension", kDimension}, {"distance_metric", "COSINE"}, {"index_type", "FLAT"}});
    // With seed 7, the chunks, vectors and query come out the same in every run.
    std::mt19937_64 rng(7);
    std::vector<caps::ChunkVector> pairs;
    std::vector<Chunk> chunks;
    for (int i = 0; i < kChunks; ++i) {
      Chunk chunk{.id = tavlo_bench::numbered("c", i), .content = random_text(rng), .metadata = {{"i", i}}};
      pairs.emplace_back(chunk, random_vector(rng));
    }
    // A batch size of 2,000 writes the 20,000 chunks in 10 batches.
    syncify(store->vector()->create_from_vector(pairs, {.batch_size = 2000}));

    // The hybrid collection: the same texts and vectors, the vectors given.
    std::vector<caps::SearchConfig> config{
        caps::SearchConfig({.search_type = caps::HybridSearchType::FULLTEXT, .field = "content"}),
        caps::SearchConfig({.search_type = caps::HybridSearchType::VECTOR, .field = "dense", .em_invoker = invoker})};
    // The dense component gets precomputed vectors through dense_vectors below, so the invoker
    // does not have to produce the stored vectors.
    store->with_hybrid(config, {{"collection_name", hybrid}, {"index_type", "FLAT"}, {"distance_metric", "COSINE"}});
    std::vector<Chunk> plain;
    // Copies the chunks out, because pairs is still needed for the dense vectors.
    for (const auto& [chunk, vector] : pairs) plain.push_back(chunk);
    caps::FieldChunkVectors dense{{"dense", pairs}};
    caps::HybridCreateFromVectorArgs hybrid_args{.dense_vectors = std::move(dense), .batch_size = 2000};
    syncify(store->hybrid()->create_from_vector(std::move(plain), std::move(hybrid_args)));
    // Drawn after every chunk vector, so the query is the next value of the same seeded stream and
    // stays fixed from run to run.
    query = random_vector(rng);
  }

  // Runs during static destruction, where an exception escaping the destructor would call
  // std::terminate, so drop errors are swallowed.
  ~Fixture() {
    try {
      for (const std::string& name : {vectors, hybrid, creates}) syncify(store->client()->drop_collection(name));
    } catch (...) {
    }
  }
};

std::string float_bytes(const Vector& v) { return m::float_vector_bytes(v); }

void add_kv(google::protobuf::RepeatedPtrField<pb::KeyValuePair>* out, std::string key, std::string value) {
  pb::KeyValuePair* kv = out->Add();
  kv->set_key(std::move(key));
  kv->set_value(std::move(value));
}

// A search request as a raw client sends it.
void fill_search(pb::SearchRequest& request, const std::string& collection, const std::string& field,
                 const std::string& metric, int limit, pb::PlaceholderType type, const std::string& value) {
  // Fills in the fields the request needs: a one-query placeholder group tagged "$0" holding the
  // serialized value, nq of 1, and the search parameters as key/value pairs.
  request.set_collection_name(collection);
  pb::PlaceholderGroup group;
  auto* placeholder = group.add_placeholders();
  placeholder->set_tag("$0");
  placeholder->set_type(type);
  placeholder->add_values(value);
  request.set_placeholder_group(group.SerializeAsString());
  request.set_nq(1);
  request.set_dsl_type(pb::BoolExprV1);
  add_kv(request.mutable_search_params(), "anns_field", field);
  add_kv(request.mutable_search_params(), "topk", std::to_string(limit));
  add_kv(request.mutable_search_params(), "metric_type", metric);
  // For the metric "COSINE", this gives the string {"metric_type":"COSINE"}.
  add_kv(request.mutable_search_params(), "params", "{\"metric_type\":\"" + metric + "\"}");
  add_kv(request.mutable_search_params(), "round_decimal", "-1");
  request.set_use_default_consistency(true);
}

using tavlo_bench::median;

// Runs `raw` and `library` alternately; reports the median overhead of the library.
template <class Raw, class Library>
void paired(benchmark::State& state, Raw raw, Library library) {
  // Each iteration stores library time over raw time; the raw call always goes first. For example,
  // raw 2.0 ms and library 2.2 ms give a ratio of 1.1, and a median of 1.1 reports overhead_pct
  // 10.
  std::vector<double> ratios;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    raw();
    const auto t1 = std::chrono::steady_clock::now();
    library();
    const auto t2 = std::chrono::steady_clock::now();
    ratios.push_back(std::chrono::duration<double>(t2 - t1).count() / std::chrono::duration<double>(t1 - t0).count());
  }
  state.counters["overhead_pct"] = (median(ratios) - 1) * 100;
}

void BM_VectorSearchPaired(benchmark::State& state) {
  if (server().empty()) {
    state.SkipWithError("TAVLO_TEST_MILVUS_URL is not set");
    return;
  }
  Fixture& f = Fixture::get();
  pb::SearchRequest request;
  // "dense_vector" is the vector field searched in the vector collection; the top k of 10 matches
  // the library's limit of 10 below.
  fill_search(request, f.vectors, "dense_vector", "COSINE", 10, pb::PlaceholderFloatVector, float_bytes(f.query));
  // Asks for the same columns the library returns chunks from, so both replies carry comparable
  // payloads.
  for (const char* field : {"id", "content", "metadata"}) request.add_output_fields(field);
  auto raw = [&] {
    ::grpc::ClientContext context;
    pb::SearchResults reply;
    const ::grpc::Status status = f.stub->Search(&context, request, &reply);
    // Aborts on an error or a short result, so a failed call can never be timed as a fast one.
    if (!status.ok() || reply.results().ids().str_id().data_size() != 10) std::abort();
  };
  auto library = [&] {
    caps::RetrieveArgs args{.options = tavlo_datastore::core::filters::QueryOptions({.limit = 10})};
    auto chunks = syncify(f.store->vector()->retrieve_by_vector(f.query, std::move(args)));
    if (chunks.size() != 10) std::abort();
  };
  paired(state, raw, library);
}

void BM_HybridSearchPaired(benchmark::State& state) {
  if (server().empty()) {
    state.SkipWithError("TAVLO_TEST_MILVUS_URL is not set");
    return;
  }
  Fixture& f = Fixture::get();
  const std::string text = "river stone lantern";
  pb::HybridSearchRequest request;
  request.set_collection_name(f.hybrid);
  // The BM25 component sends the text itself as a VarChar placeholder against the sparse field;
  // the dense component sends the query vector against "dense".
  fill_search(*request.add_requests(), f.hybrid, "content_sparse_vector", "BM25", 10, pb::PlaceholderVarChar, text);
  fill_search(*request.add_requests(), f.hybrid, "dense", "COSINE", 10, pb::PlaceholderFloatVector,
              float_bytes(f.query));
  add_kv(request.mutable_rank_params(), "strategy", "weighted");
  // Equal weights with normalized scores, fused by the server; the limit below caps the fused list
  // at 10.
  add_kv(request.mutable_rank_params(), "params", "{\"weights\":[0.5,0.5],\"norm_score\":true}");
  add_kv(request.mutable_rank_params(), "limit", "10");
  add_kv(request.mutable_rank_params(), "round_decimal", "-1");
  add_kv(request.mutable_rank_params(), "offset", "0");
  for (const char* field : {"id", "content", "metadata"}) request.add_output_fields(field);
  request.set_use_default_consistency(true);
  auto raw = [&] {
    ::grpc::ClientContext context;
    pb::SearchResults reply;
    const ::grpc::Status status = f.stub->HybridSearch(&context, request, &reply);
    if (!status.ok() || reply.results().ids().str_id().data_size() != 10) std::abort();
  };
  auto library = [&] {
    // The same text and the same vector under field "dense", so the library builds the same two
    // components.
    caps::HybridRetrieveByVectorArgs args{.query = text,
                                          .dense_vectors = caps::FieldVectors{{"dense", f.query}},
                                          .options = tavlo_datastore::core::filters::QueryOptions({.limit = 10})};
    auto chunks = syncify(f.store->hybrid()->retrieve_by_vector(std::move(args)));
    if (chunks.size() != 10) std::abort();
  };
  paired(state, raw, library);
}

void BM_CreatePaired(benchmark::State& state) {
  if (server().empty()) {
    state.SkipWithError("TAVLO_TEST_MILVUS_URL is not set");
    return;
  }
  Fixture& f = Fixture::get();
  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  // A second store bound to the creates collection, separate from the fixture's store.
  auto store = m::MilvusDataStore::create(m::MilvusDataStoreArgs{.uri = server(), .collection_name = f.creates});
  store->with_vector(invoker, {{"dimension", kDimension}, {"distance_metric", "COSINE"}, {"index_type", "FLAT"}});
  // Creates the collection before the loop, so the first raw Upsert has a collection to write
  // into.
  syncify(store->vector()->ensure_index());
  // A different seed from the fixture's, so these rows are new content.
  std::mt19937_64 rng(11);
  std::vector<caps::ChunkVector> pairs;
  for (int i = 0; i < kCreate; ++i) {
    pairs.emplace_back(Chunk{.id = tavlo_bench::numbered("n", i), .content = random_text(rng), .metadata = {{"i", i}}},
                       random_vector(rng));
  }
  // The raw rows: the same chunks as columns.
  pb::UpsertRequest request;
  request.set_collection_name(f.creates);
  request.set_num_rows(kCreate);
  auto* ids = request.add_fields_data();
  ids->set_type(pb::VarChar);
  ids->set_field_name("id");
  auto* contents = request.add_fields_data();
  contents->set_type(pb::VarChar);
  contents->set_field_name("content");
  auto* metadata = request.add_fields_data();
  metadata->set_type(pb::JSON);
  metadata->set_field_name("metadata");
  auto* vectors = request.add_fields_data();
  vectors->set_type(pb::FloatVector);
  vectors->set_field_name("dense_vector");
  vectors->mutable_vectors()->set_dim(kDimension);
  for (const auto& [chunk, vector] : pairs) {
    ids->mutable_scalars()->mutable_string_data()->add_data(chunk.id);
    contents->mutable_scalars()->mutable_string_data()->add_data(chunk.content);
    metadata->mutable_scalars()->mutable_json_data()->add_data(json::serialize(chunk.metadata));
    // Narrows each double to float for the float-vector column.
    for (double x : vector) vectors->mutable_vectors()->mutable_float_vector()->add_data(static_cast<float>(x));
  }
  auto raw = [&] {
    ::grpc::ClientContext context;
    pb::MutationResult reply;
    const ::grpc::Status status = f.stub->Upsert(&context, request, &reply);
    // Checks both the gRPC status and the status code inside the reply, which can report a failure
    // even when the call itself succeeds.
    if (!status.ok() || reply.status().code() != 0) std::abort();
  };
  // Writes the same ids as the raw side, so both sides upsert the same 1,000 rows in every
  // iteration.
  auto library = [&] { syncify(store->vector()->create_from_vector(pairs)); };
  paired(state, raw, library);
  // Counts one side's 1,000 rows per iteration.
  state.SetItemsProcessed(state.iterations() * kCreate);
}

// Real time, because most of the work happens on the server and off the calling thread.
BENCHMARK(BM_VectorSearchPaired)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_HybridSearchPaired)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_CreatePaired)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

}  // namespace

BENCHMARK_MAIN();

#else

#include <iostream>

// Built when the Milvus back end is off, so the target still links and exits with 0.
int main() {
  std::cout << "bench_milvus: the Milvus back end is not built (TAVLO_WITH_MILVUS=OFF)\n";
  return 0;
}

#endif
