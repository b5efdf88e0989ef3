// The vector store contract: which hooks make a store abstract, what the contract's
// own hooks do (the named not-implemented error from the store's own class name, the
// do-nothing clear), how the one-or-list overloads and the defaults reach the hooks,
// the embedding a store is given, and the loggers.
#include "tavlo_datastore/vector_data_store/vector_data_store.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "support/fake_em_invoker.hpp"
#include "tavlo_core/async.hpp"
#include "tavlo_core/logging.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_inference/embeddings.hpp"

namespace {

namespace json = boost::json;
namespace vds = tavlo_datastore::vector_data_store;
using tavlo_core::Chunk;
using tavlo_core::syncify;
using tavlo_core::Task;
using tavlo_datastore::DatastoreNotImplementedError;
using vds::BaseVectorDataStore;
using vds::Kwargs;
using Ids = std::vector<std::string>;

// What the hooks received, in call order.
struct Calls {
  // names gives the order of all calls; each other vector holds the arguments of the hooks that
  // take that kind of argument, in their own call order.
  std::vector<std::string> names;
  std::vector<Ids> ids;
  std::vector<std::size_t> chunk_counts;
  std::vector<Kwargs> kwargs;
  std::vector<vds::QueryArgs> query_args;
  std::vector<vds::QueryByVectorArgs> vector_args;
};

// Provides the five operations the contract requires, and nothing else.
class FiveOperations : public BaseVectorDataStore {
 public:
  // Defaults to no embedding and the contract's logger; instances are built through make, which
  // supplies the ConstructionKey.
  static std::shared_ptr<FiveOperations> create(vds::StoreEmbedding embedding = {},
                                                LoggerChoice logger = LoggerChoice::CONTRACT) {
    return make<FiveOperations>(std::move(embedding), logger);
  }
  FiveOperations(ConstructionKey key, vds::StoreEmbedding embedding, LoggerChoice logger)
      : BaseVectorDataStore(key, std::move(embedding), logger) {}

  // Every override appends here, so the tests can check the order and arguments of what the public
  // methods forwarded.
  Calls calls;
  using BaseVectorDataStore::LoggerChoice;
  using BaseVectorDataStore::logger;

  // The contract's own bodies, reached explicitly.
  Task<std::vector<Chunk>> contract_query() { return BaseVectorDataStore::do_query("q", {}); }
  // A qualified call reaches the contract's body of a pure virtual hook, which the override would
  // otherwise hide.
  Task<void> contract_delete_chunks() { return BaseVectorDataStore::do_delete_chunks({}); }

 protected:
  Task<std::vector<Chunk>> do_query(std::string query, vds::QueryArgs args) override {
    calls.names.push_back("query:" + query);
    calls.query_args.push_back(std::move(args));
    co_return std::vector<Chunk>{};
  }
  Task<std::vector<Chunk>> do_query_by_id(Ids ids) override {
    calls.names.push_back("query_by_id");
    calls.ids.push_back(std::move(ids));
    co_return std::vector<Chunk>{};
  }
  // Returns the ids of the given chunks in order, so the test can see that add_chunks returns the
  // hook's result.
  Task<Ids> do_add_chunks(std::vector<Chunk> chunks, Kwargs kwargs) override {
    calls.names.push_back("add_chunks");
    calls.chunk_counts.push_back(chunks.size());
    calls.kwargs.push_back(std::move(kwargs));
    Ids out;
    for (const Chunk& c : chunks) out.push_back(c.id);
    co_return out;
  }
  Task<void> do_delete_chunks(Kwargs kwargs) override {
    calls.names.push_back("delete_chunks");
    calls.kwargs.push_back(std::move(kwargs));
    co_return;
  }
  Task<void> do_delete_chunks_by_ids(Ids ids, Kwargs kwargs) override {
    calls.names.push_back("delete_chunks_by_ids");
    calls.ids.push_back(std::move(ids));
    calls.kwargs.push_back(std::move(kwargs));
    co_return;
  }
};

// A subclass of a store: the messages name it, not its base.
class DerivedStore : public FiveOperations {
 public:
  using FiveOperations::FiveOperations;
  // Uses the inherited constructor and asks for the store's own logger.
  static std::shared_ptr<DerivedStore> create() { return make<DerivedStore>(vds::StoreEmbedding{}, LoggerChoice::OWN); }
};

// Each class misses one of the five.
class NoQuery : public BaseVectorDataStore {
 protected:
  // NoQuery lacks do_query and NoDeleteByIds lacks do_delete_chunks_by_ids; both stay abstract, as
  // asserted below.
  Task<std::vector<Chunk>> do_query_by_id(Ids) override { co_return std::vector<Chunk>{}; }
  Task<Ids> do_add_chunks(std::vector<Chunk>, Kwargs) override { co_return Ids{}; }
  Task<void> do_delete_chunks(Kwargs) override { co_return; }
  Task<void> do_delete_chunks_by_ids(Ids, Kwargs) override { co_return; }
};
class NoDeleteByIds : public BaseVectorDataStore {
 protected:
  Task<std::vector<Chunk>> do_query(std::string, vds::QueryArgs) override { co_return std::vector<Chunk>{}; }
  Task<std::vector<Chunk>> do_query_by_id(Ids) override { co_return std::vector<Chunk>{}; }
  Task<Ids> do_add_chunks(std::vector<Chunk>, Kwargs) override { co_return Ids{}; }
  Task<void> do_delete_chunks(Kwargs) override { co_return; }
};

static_assert(std::is_abstract_v<BaseVectorDataStore>);
static_assert(std::is_abstract_v<NoQuery>);
static_assert(std::is_abstract_v<NoDeleteByIds>);
static_assert(!std::is_abstract_v<FiveOperations>);

// Awaits the task and returns the message of a DatastoreNotImplementedError, or "(no error)" when
// the task completes; other exceptions propagate.
template <class T>
std::string message_of(Task<T> task) {
  try {
    syncify(std::move(task));
  } catch (const DatastoreNotImplementedError& e) {
    return e.what();
  }
  return "(no error)";
}

// Message for an operation the contract leaves unimplemented: named("FiveOperations", "get_size")
// gives "The method `FiveOperations.get_size` is not implemented. Subclasses should...".
std::string named(const std::string& class_name, const std::string& operation) {
  return "The method `" + class_name + "." + operation +
         "` is not implemented. Subclasses should override this method to provide the intended functionality.";
}

TEST(VectorDataStoreContract, OperationsLeftToTheContract) {
  std::shared_ptr<BaseVectorDataStore> store = FiveOperations::create();
  EXPECT_FALSE(store->embedding().has_value());
  // clear has a body in the contract, so a store that provides only the five operations can still
  // call it.
  syncify(store->clear());  // completes and does nothing
  EXPECT_EQ(message_of(store->get_size()), named("FiveOperations", "get_size"));
  json::object params{{"topic", "AI"}};
  EXPECT_EQ(message_of(store->query_by_field(params)), named("FiveOperations", "query_by_field"));
  EXPECT_EQ(message_of(store->query_by_vector({1.0, 2.0})), named("FiveOperations", "query_by_vector"));

  // Held through the contract's type, a subclass's error names the subclass.
  std::shared_ptr<BaseVectorDataStore> derived = DerivedStore::create();
  // The name comes from the dynamic object, not from the static type it is held through.
  EXPECT_EQ(message_of(derived->query_by_vector({1.0})), named("DerivedStore", "query_by_vector"));
  EXPECT_EQ(derived->class_name(), "DerivedStore");

  // Calling get_size only makes the task; the error comes when it is awaited.
  Task<std::int64_t> pending = store->get_size();
  EXPECT_THROW(syncify(std::move(pending)), DatastoreNotImplementedError);

  // The contract's bodies of the five required operations carry the default message.
  auto five = FiveOperations::create();
  // The bodies of the five required operations use DEFAULT_MESSAGE instead of the named message
  // that the optional operations build.
  EXPECT_EQ(message_of(five->contract_query()), DatastoreNotImplementedError::DEFAULT_MESSAGE);
  EXPECT_EQ(message_of(five->contract_delete_chunks()), DatastoreNotImplementedError::DEFAULT_MESSAGE);
  try {
    syncify(five->contract_query());
  } catch (const DatastoreNotImplementedError& e) {
    // The error also carries a fixed code besides its message.
    EXPECT_EQ(e.code(), "TAVLO-DS-NOT-IMPLEMENTED");
  }
}

TEST(VectorDataStoreContract, OverloadsAndDefaultsReachTheHooks) {
  auto store = FiveOperations::create();
  std::shared_ptr<BaseVectorDataStore> base = store;
  syncify(base->query("text"));
  syncify(base->query_by_id("a"));
  // Duplicate ids are passed through as given, and a single id becomes a one-element list.
  syncify(base->query_by_id(Ids{"a", "b", "a"}));
  const Ids one = syncify(base->add_chunks(Chunk{.id = "c1", .content = "x"}));
  std::vector<Chunk> two{Chunk{.id = "c2"}, Chunk{.id = "c3"}};
  Kwargs kwargs{{"flag", true}};
  const Ids both = syncify(base->add_chunks(two, kwargs));
  syncify(base->delete_chunks_by_ids("a"));
  // An empty id list still reaches the hook rather than being skipped.
  syncify(base->delete_chunks_by_ids(Ids{}));
  syncify(base->delete_chunks());

  EXPECT_EQ(one, Ids{"c1"});
  EXPECT_EQ(both, (Ids{"c2", "c3"}));
  EXPECT_EQ(store->calls.names, (std::vector<std::string>{"query:text", "query_by_id", "query_by_id", "add_chunks",
                                                          "add_chunks", "delete_chunks_by_ids",
                                                          "delete_chunks_by_ids", "delete_chunks"}));
  // query_by_id and delete_chunks_by_ids share this vector: {"a"}, the list with the duplicate,
  // {"a"} from the single-id delete, then the empty list.
  EXPECT_EQ(store->calls.ids, (std::vector<Ids>{{"a"}, {"a", "b", "a"}, {"a"}, {}}));
  EXPECT_EQ(store->calls.chunk_counts, (std::vector<std::size_t>{1, 2}));
  // Index 1 is the second add_chunks call; index 0 belongs to the first, which was given no
  // kwargs.
  EXPECT_EQ(store->calls.kwargs[1], kwargs);
  ASSERT_EQ(store->calls.query_args.size(), 1u);
  // query without arguments uses top_k 10 and no retrieval parameters.
  EXPECT_EQ(store->calls.query_args[0].top_k, 10);
  EXPECT_FALSE(store->calls.query_args[0].retrieval_params.has_value());

  // The defaults of the other two queries.
  const vds::QueryByVectorArgs by_vector;
  EXPECT_EQ(by_vector.top_k, 10);
  EXPECT_EQ(by_vector.min_similarity, 0.8);
  EXPECT_FALSE(by_vector.retrieval_params.has_value());
  EXPECT_FALSE(vds::QueryByFieldArgs{}.limit.has_value());
}

TEST(VectorDataStoreContract, EmbeddingKinds) {
  auto invoker = std::make_shared<tavlo_test::FakeEMInvoker>();
  // Built from an invoker, the embedding keeps it and holds no embeddings object; as_embeddings
  // wraps that same invoker in EMInvokerEmbeddings.
  const vds::StoreEmbedding of_invoker = invoker;
  EXPECT_EQ(of_invoker.em_invoker(), invoker);
  EXPECT_EQ(of_invoker.embeddings(), nullptr);
  auto wrapped = std::dynamic_pointer_cast<tavlo_inference::EMInvokerEmbeddings>(of_invoker.as_embeddings());
  ASSERT_NE(wrapped, nullptr);
  EXPECT_EQ(wrapped->em_invoker(), invoker);

  auto embeddings = std::make_shared<tavlo_inference::EMInvokerEmbeddings>(invoker);
  const vds::StoreEmbedding of_embeddings = embeddings;
  EXPECT_EQ(of_embeddings.em_invoker(), nullptr);
  // Built from an embeddings object, as_embeddings returns that object rather than a wrapper.
  EXPECT_EQ(of_embeddings.as_embeddings(), embeddings);  // the very object

  // A null invoker pointer gives an embedding with no value.
  const vds::StoreEmbedding none = std::shared_ptr<tavlo_test::FakeEMInvoker>();
  EXPECT_FALSE(none.has_value());
  EXPECT_EQ(none.as_embeddings(), nullptr);

  // The invoker converts to StoreEmbedding when passed to create.
  auto store = FiveOperations::create(invoker);
  EXPECT_EQ(store->embedding().em_invoker(), invoker);
}

TEST(VectorDataStoreContract, Loggers) {
  // The contract logger is named by module path, and the OWN choice names the logger after the
  // store's class.
  EXPECT_EQ(FiveOperations::create()->logger()->name(), "tavlo_datastore.vector_data_store.vector_data_store");
  EXPECT_EQ(FiveOperations::create(nullptr, FiveOperations::LoggerChoice::OWN)->logger()->name(), "FiveOperations");
}

}  // namespace
