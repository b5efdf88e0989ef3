// The LightRAG invoker adapters on fake invokers: the embedding adapter's dimension
// probe, calls and copies; the language-model adapter's message lists and errors.

#include <gtest/gtest.h>

#include "support/fake_em_invoker.hpp"
#include "support/fake_lm_invoker.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_core/json.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/graph_data_store/utils/light_rag_em_invoker_adapter.hpp"
#include "tavlo_datastore/graph_data_store/utils/light_rag_lm_invoker_adapter.hpp"

namespace {

namespace json = boost::json;
using tavlo_datastore::graph_data_store::utils::EmbeddingRows;
using tavlo_datastore::graph_data_store::utils::LightRAGEMInvokerAdapter;
using tavlo_datastore::graph_data_store::utils::LightRAGLMInvokerAdapter;
using tavlo_inference::Message;
using tavlo_inference::MessageRole;
using tavlo_test::FakeEMInvoker;
using tavlo_test::FakeLMInvoker;

// The one message every probe failure uses, whether the answer had the wrong shape or the invoker
// itself failed.
constexpr const char* kDimensionFailure =
    "Failed to initialize embedding dimension. The embedding invoker returned empty or invalid embeddings during "
    "initialization. Check the embedding model invoker and retry.";

// The probe embeds "Hello, world!" once: the nested list [[0.5,1,2]] gives dimension 3 from its
// first row, a flat list of five numbers gives 5, and [], [[]] and null fail.
TEST(LightRAGEMInvokerAdapter, ProbeLearnsTheDimensionFromTheAnswersShape) {
  struct Case {
    const char* answer;
    std::int64_t dim;  // 0: the probe fails without a cause
  };
  for (auto c : std::vector<Case>{{"[[0.5,1,2]]", 3}, {"[1,2,3,4,5]", 5}, {"[]", 0}, {"[[]]", 0}, {"null", 0}}) {
    auto invoker = std::make_shared<FakeEMInvoker>();
    // raw_answer replaces the fake's computed embeddings with the parsed JSON.
    invoker->raw_answer = tavlo_core::parse_json(c.answer);
    auto adapter = LightRAGEMInvokerAdapter::create(invoker);
    if (c.dim) {
      tavlo_core::syncify(adapter->ensure_initialized());
      EXPECT_EQ(adapter->embedding_dim(), c.dim) << c.answer;
    } else {
      try {
        tavlo_core::syncify(adapter->ensure_initialized());
        ADD_FAILURE() << c.answer;
      } catch (const tavlo_datastore::DatastoreRuntimeError& e) {
        EXPECT_STREQ(e.what(), kDimensionFailure);
        // Shape failures carry no cause, unlike the invoker errors in the next test.
        EXPECT_FALSE(e.cause()) << c.answer;
      }
      // A failed probe leaves the dimension at 0, the value tests read as unknown.
      EXPECT_EQ(adapter->embedding_dim(), 0) << c.answer;
    }
    // The probe is attempted exactly once even when it fails.
    ASSERT_EQ(invoker->calls().size(), 1u);
    EXPECT_EQ(invoker->calls()[0], std::vector<std::string>{"Hello, world!"});
  }
}

// A throwing invoker, an invoker that answers a string and a null invoker each become the
// dimension failure, with a cause attached.
TEST(LightRAGEMInvokerAdapter, ProbeErrorsBecomeRuntimeErrorsWithTheirCause) {
  auto failing = std::make_shared<FakeEMInvoker>();
  failing->always_fail = std::make_exception_ptr(tavlo_core::ConnectionError("down"));
  auto not_a_list = std::make_shared<FakeEMInvoker>();
  not_a_list->raw_answer = json::value("text");
  // A default-constructed shared_ptr stands for having no invoker at all.
  for (auto invoker : {failing, not_a_list, std::shared_ptr<FakeEMInvoker>()}) {
    auto adapter = LightRAGEMInvokerAdapter::create(invoker);
    try {
      tavlo_core::syncify(adapter->ensure_initialized());
      ADD_FAILURE() << "no error";
    } catch (const tavlo_datastore::DatastoreRuntimeError& e) {
      EXPECT_STREQ(e.what(), kDimensionFailure);
      EXPECT_TRUE(e.cause());
    }
    // The call operation fails the same way, and the dimension stays unknown.
    std::vector<std::string> texts{"a"};
    // Because the dimension is still unknown, the call operator probes first and fails the same
    // way.
    EXPECT_THROW(tavlo_core::syncify((*adapter)(texts)), tavlo_datastore::DatastoreRuntimeError);
    EXPECT_EQ(adapter->embedding_dim(), 0);
  }
  // Checks that the kept cause is the invoker's original ConnectionError, not a wrapped copy.
  try {
    tavlo_core::syncify(LightRAGEMInvokerAdapter::create(failing)->ensure_initialized());
  } catch (const tavlo_datastore::DatastoreRuntimeError& e) {
    EXPECT_THROW(std::rethrow_exception(e.cause()), tavlo_core::ConnectionError);
  }
}

TEST(LightRAGEMInvokerAdapter, CallsProbeOnlyWhileTheDimensionIsUnknown) {
  auto invoker = std::make_shared<FakeEMInvoker>();
  LightRAGEMInvokerAdapter::Args known;
  known.em_invoker = invoker;
  known.embedding_dim = 1024;
  auto given = LightRAGEMInvokerAdapter::create(known);
  tavlo_core::syncify(given->ensure_initialized());
  // With a dimension of 1024 given, ensure_initialized makes no probe call.
  EXPECT_TRUE(invoker->calls().empty());
  // A single string is embedded as a one-row batch, in one invoker call.
  EmbeddingRows rows = tavlo_core::syncify((*given)(std::string("one")));
  EXPECT_EQ(rows, EmbeddingRows{FakeEMInvoker::embed("one")});
  EXPECT_EQ(invoker->calls().size(), 1u);

  auto learner_invoker = std::make_shared<FakeEMInvoker>();
  auto learner = LightRAGEMInvokerAdapter::create(learner_invoker);
  std::vector<std::string> three{"a", "bb", "ccc"};
  // Without a preset dimension the first call probes, learns 3 from the fake's vectors, then
  // embeds the batch; the extra context argument is accepted.
  rows = tavlo_core::syncify((*learner)(three, json::object{{"context", "document"}}));
  EXPECT_EQ(rows, (EmbeddingRows{FakeEMInvoker::embed("a"), FakeEMInvoker::embed("bb"), FakeEMInvoker::embed("ccc")}));
  EXPECT_EQ(learner->embedding_dim(), 3);
  tavlo_core::syncify((*learner)(std::string("d")));
  auto calls = learner_invoker->calls();
  ASSERT_EQ(calls.size(), 3u);  // probe, the three texts, then "d" alone
  EXPECT_EQ(calls[0], std::vector<std::string>{"Hello, world!"});
  EXPECT_EQ(calls[1], three);
  EXPECT_EQ(calls[2], std::vector<std::string>{"d"});
}

// The model name: the given one, else the invoker's (the framework suffixes its vector
// tables with it); a copy never carries one.
TEST(LightRAGEMInvokerAdapter, ModelNameFallsBackToTheInvokersModelName) {
  struct Case {
    const char* invoker_name;
    std::optional<std::string> given;
    std::optional<std::string> expected;
  };
  // An empty invoker name counts as no name, so the model name stays absent unless one is given.
  for (const auto& c : std::vector<Case>{{"text-embedding-3-small", std::nullopt, "text-embedding-3-small"},
                                         {"text-embedding-3-small", "mine", "mine"},
                                         {"", std::nullopt, std::nullopt},
                                         {"", "mine", "mine"}}) {
    auto invoker = std::make_shared<FakeEMInvoker>();
    invoker->name = c.invoker_name;
    LightRAGEMInvokerAdapter::Args args;
    args.em_invoker = invoker;
    args.model_name = c.given;
    auto adapter = LightRAGEMInvokerAdapter::create(args);
    EXPECT_EQ(adapter->model_name(), c.expected) << c.invoker_name << " / " << c.given.value_or("(none)");
    // deep_copy drops the model name in every case.
    EXPECT_FALSE(adapter->deep_copy()->model_name()) << c.invoker_name;
  }
  auto named = std::make_shared<FakeEMInvoker>();
  named->name = "from-invoker";
  EXPECT_EQ(LightRAGEMInvokerAdapter::create(named)->model_name(), std::optional<std::string>("from-invoker"));
  // With neither an invoker nor a given name, the model name is absent.
  EXPECT_FALSE(LightRAGEMInvokerAdapter::create(LightRAGEMInvokerAdapter::Args{})->model_name());
}

TEST(LightRAGEMInvokerAdapter, FieldsFuncAndDeepCopy) {
  auto first = std::make_shared<FakeEMInvoker>();
  auto second = std::make_shared<FakeEMInvoker>();
  LightRAGEMInvokerAdapter::Args args;
  args.em_invoker = first;
  args._em_invoker = second;  // the record's own field wins
  args.embedding_dim = 3;
  args.model_name = "m";
  args.max_token_size = 512;
  int func_calls = 0;
  // Counts its calls and answers constant rows three wide, so a result through func is easy to
  // tell from the invoker's.
  args.func = [&func_calls](std::vector<std::string> texts) -> tavlo_core::Task<EmbeddingRows> {
    ++func_calls;
    co_return EmbeddingRows(texts.size(), tavlo_inference::Vector{9, 9, 9});
  };
  auto adapter = LightRAGEMInvokerAdapter::create(args);
  EXPECT_EQ(adapter->_em_invoker(), second);

  std::vector<std::string> texts{"x"};
  // call_func goes through func when it is set, while the call operator ignores func and uses the
  // invoker.
  EXPECT_EQ(tavlo_core::syncify(adapter->call_func(texts)), (EmbeddingRows{{9, 9, 9}}));  // through func
  EXPECT_EQ(tavlo_core::syncify((*adapter)(texts)), EmbeddingRows{FakeEMInvoker::embed("x")});  // the invoker
  EXPECT_EQ(func_calls, 1);
  // The em_invoker argument is never called, because _em_invoker took its place.
  EXPECT_TRUE(first->calls().empty());

  // The copy keeps the invoker and the dimension but drops the model name, the max token size and
  // func.
  auto copy = adapter->deep_copy();
  EXPECT_EQ(copy->_em_invoker(), second);
  EXPECT_EQ(copy->embedding_dim(), 3);
  EXPECT_FALSE(copy->model_name());
  EXPECT_FALSE(copy->max_token_size());
  EXPECT_FALSE(copy->func());  // its own call operation
  // Without func, call_func on the copy falls back to the invoker.
  EXPECT_EQ(tavlo_core::syncify(copy->call_func(texts)), EmbeddingRows{FakeEMInvoker::embed("x")});
  // The copy's dimension is its own: changing it leaves the original at 3.
  copy->set_embedding_dim(7);
  EXPECT_EQ(adapter->embedding_dim(), 3);
}

// ---- language-model adapter -------------------------------------------------------------

Message of(MessageRole role, std::vector<std::string> contents) {
  // Builds a message with several content parts, which the Message::system and Message::user calls
  // in these cases do not produce.
  return Message({.role = role, .contents = std::move(contents)});
}

TEST(LightRAGLMInvokerAdapter, MessageListsInOrder) {
  struct Case {
    std::optional<std::string> system_prompt;
    const char* history;  // JSON, or nullptr for none
    std::vector<Message> expected;
    const char* history_after;  // the caller's maps after the call
  };
  // The cases cover no prompt and no history, a prompt only, an empty prompt counted as absent, a
  // "developer" role mapped to the system role with its extra key dropped, and list content turned
  // into several parts.
  std::vector<Case> cases{
      {std::nullopt, nullptr, {Message::user("Q")}, nullptr},
      {"S", nullptr, {Message::system("S"), Message::user("Q")}, nullptr},
      {"", "[]", {Message::user("Q")}, "[]"},
      {"S",
       R"([{"role":"developer","content":"D"},{"role":"assistant","content":"A","extra":1}])",
       {Message::system("S"), of(MessageRole::SYSTEM, {"D"}), of(MessageRole::ASSISTANT, {"A"}), Message::user("Q")},
       R"([{"role":"system","content":"D"},{"role":"assistant","content":"A","extra":1}])"},
      {std::nullopt,
       R"([{"role":"system","content":["a","b"]},{"role":"user","content":"u"}])",
       {of(MessageRole::SYSTEM, {"a", "b"}), Message::user("u"), Message::user("Q")},
       R"([{"role":"system","content":["a","b"]},{"role":"user","content":"u"}])"},
  };
  auto invoker = std::make_shared<FakeLMInvoker>();
  LightRAGLMInvokerAdapter adapter(invoker);
  for (const auto& c : cases) {
    std::optional<json::array> history;
    if (c.history) history = tavlo_core::parse_json(c.history).as_array();
    // History is passed by pointer, null when absent; the call rewrites the caller's maps in
    // place, turning "developer" into "system", which history_after checks.
    auto messages = adapter._format_lm_invoker_prompt("Q", c.system_prompt, history ? &*history : nullptr);
    EXPECT_EQ(messages, c.expected) << (c.history ? c.history : "none");
    if (c.history_after) {
      EXPECT_EQ(json::value(*history), tavlo_core::parse_json(c.history_after));
    }
  }
  // The call sends that list once, with no hyperparameters, and answers the text.
  json::array history = tavlo_core::parse_json(cases[3].history).as_array();
  // The hashing_kv argument is accepted; the invoker receives the formatted list in a single call
  // with no hyperparameters.
  std::string answer =
      tavlo_core::syncify(adapter("Q", std::string("S"), history, json::object{{"hashing_kv", nullptr}}));
  EXPECT_EQ(answer, "ok");
  auto calls = invoker->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].messages, cases[3].expected);
  EXPECT_FALSE(calls[0].hyperparameters);
  // An LMOutput answers its text; a copy shares the invoker.
  invoker->as_output = true;
  EXPECT_EQ(tavlo_core::syncify(adapter.deep_copy()("Q")), "ok");
  // A deep copy shares the same invoker object, compared by pointer.
  EXPECT_EQ(adapter.deep_copy()._lm_invoker(), invoker);
}

TEST(LightRAGLMInvokerAdapter, HistoryErrors) {
  auto invoker = std::make_shared<FakeLMInvoker>();
  LightRAGLMInvokerAdapter adapter(invoker);
  struct Case {
    const char* history;
    const char* message;
    const char* after;  // the maps after the failure: "developer" rewritten up to it
  };
  // Maps are rewritten one by one in order, so a missing key leaves earlier developer entries
  // rewritten and later ones untouched; the KeyError text is the quoted missing key.
  std::vector<Case> cases{
      {R"([{"role":"developer","content":"x"},{"content":"y"},{"role":"developer","content":"z"}])", "'role'",
       R"([{"role":"system","content":"x"},{"content":"y"},{"role":"developer","content":"z"}])"},
      {R"([{"role":"user"},{"role":"developer","content":"z"}])", "'content'",
       R"([{"role":"user"},{"role":"system","content":"z"}])"},
  };
  for (const auto& c : cases) {
    json::array history = tavlo_core::parse_json(c.history).as_array();
    try {
      adapter._format_lm_invoker_history_messages(&history);
      ADD_FAILURE() << c.history;
    } catch (const tavlo_core::KeyError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(json::value(history), tavlo_core::parse_json(c.after));
  }
  // An unknown role raises ValueError rather than KeyError.
  json::array robot = tavlo_core::parse_json(R"([{"role":"robot","content":"r"}])").as_array();
  EXPECT_THROW(adapter._format_lm_invoker_history_messages(&robot), tavlo_core::ValueError);
  // Invoker errors propagate from the call unwrapped, keeping their own type.
  invoker->failure = std::make_exception_ptr(tavlo_core::TimeoutError("slow"));
  EXPECT_THROW(tavlo_core::syncify(adapter("Q")), tavlo_core::TimeoutError);
}

}  // namespace
