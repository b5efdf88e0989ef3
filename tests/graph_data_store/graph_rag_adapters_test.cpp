// The Graphiti and LlamaIndex invoker adapters and the no-op reranker, on fake
// invokers (no framework involved).

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "support/fake_em_invoker.hpp"
#include "support/fake_lm_invoker.hpp"
#include "support/log_capture.hpp"
#include "tavlo_core/exceptions.hpp"
#include "tavlo_datastore/exceptions.hpp"
#include "tavlo_datastore/graph_data_store/utils/graphiti_em_invoker_adapter.hpp"
#include "tavlo_datastore/graph_data_store/utils/graphiti_lm_invoker_adapter.hpp"
#include "tavlo_datastore/graph_data_store/utils/graphiti_rerankers/no_op_graphiti_reranker.hpp"
#include "tavlo_datastore/graph_data_store/utils/llama_index_em_invoker_adapter.hpp"
#include "tavlo_datastore/graph_data_store/utils/llama_index_lm_invoker_adapter.hpp"

namespace {

namespace json = boost::json;
namespace gu = tavlo_datastore::graph_data_store::utils;
using tavlo_core::syncify;
using tavlo_datastore::DatastoreNotImplementedError;
using tavlo_datastore::DatastoreRuntimeError;
using tavlo_datastore::DatastoreValueError;
using tavlo_inference::LMOutput;
using tavlo_inference::Message;
using tavlo_inference::MessageRole;
using tavlo_test::FakeEMInvoker;
using tavlo_test::FakeLMInvoker;

// Builds the exact refusal message the embedder adapters raise for a rejected input type, so each
// test compares what() against one template and any change in the adapter's wording shows up in
// every refusal case.
std::string unsupported(const std::string& type) {
  return "Unsupported input type: " + type + ". Only str and list[str] are supported. Pass a str or list[str] and retry.";
}

// ---- reranker ---------------------------------------------------------------------------

TEST(NoOpGraphitiReranker, KeepsEveryPassageInOrderWithScoreZero) {
  gu::NoOpGraphitiReranker reranker;
  // The query is ignored here: duplicates such as the two "b" passages are both kept, input order
  // is preserved and each gets score 0.0, while an empty passage list gives an empty ranking.
  auto ranked = syncify(reranker.rank("", {"b", "a", "b"}));
  std::vector<std::pair<std::string, double>> expected{{"b", 0.0}, {"a", 0.0}, {"b", 0.0}};
  EXPECT_EQ(ranked, expected);
  EXPECT_TRUE(syncify(reranker.rank("query", {})).empty());
}

// ---- Graphiti embedder -----------------------------------------------------------------

TEST(GraphitiEMInvokerAdapter, NormalisesInputsIntoOneTextEach) {
  // Each row gives an input and an optional type name; a set `text` is the expected joined string,
  // otherwise `refused` is the type the error must name. Traced from the rows: {"a","b"} joins
  // with one space to "a b", a one-element list named "list" gives "only", an empty array gives
  // "", a list holding a number or a nested array is refused as "list", a type name of "tuple" is
  // refused even for valid strings, 42 is "int" and null is "NoneType".
  struct Case {
    json::value input;
    std::string type_name;
    std::optional<std::string> text;  // none: refused, naming `refused`
    std::string refused;
  };
  std::vector<Case> cases{
      {"abc", "", "abc", ""},
      {json::array{"a", "b"}, "", "a b", ""},
      {json::array{"only"}, "list", "only", ""},
      {json::array{}, "", "", ""},
      {json::array{"a", 1}, "", std::nullopt, "list"},
      {json::array{"a", json::array{"b"}}, "", std::nullopt, "list"},
      {json::array{"a", "b"}, "tuple", std::nullopt, "tuple"},
      {42, "", std::nullopt, "int"},
      {nullptr, "", std::nullopt, "NoneType"},
  };
  for (const auto& c : cases) {
    // Cases share one set of assertions inside the loop, so the serialised input and type name
    // label whichever row fails.
    SCOPED_TRACE(json::serialize(c.input) + " " + c.type_name);
    if (c.text) {
      EXPECT_EQ(gu::GraphitiEMInvokerAdapter::_normalize_input(c.input, c.type_name), *c.text);
    } else {
      // ADD_FAILURE is reached only when no exception was thrown; only DatastoreValueError is
      // caught, so any other exception type escapes and fails the test.
      try {
        gu::GraphitiEMInvokerAdapter::_normalize_input(c.input, c.type_name);
        ADD_FAILURE();
      } catch (const DatastoreValueError& e) {
        EXPECT_EQ(std::string(e.what()), unsupported(c.refused));
      }
    }
  }
}

// create normalises its input to one text, sends it as a one-element batch and answers the first
// vector: with a two-vector answer queued, only {1.0} comes back.
TEST(GraphitiEMInvokerAdapter, CreateEmbedsOneTextAndTakesTheFirstVector) {
  auto em = std::make_shared<FakeEMInvoker>();
  gu::GraphitiEMInvokerAdapter adapter(em);
  EXPECT_EQ(syncify(adapter.create(json::array{"a", "b"})), FakeEMInvoker::embed("a b"));
  em->batch_answer = std::vector<tavlo_inference::Vector>{{1.0}, {2.0}};
  EXPECT_EQ(syncify(adapter.create("x")), (tavlo_inference::Vector{1.0}));
  std::vector<std::vector<std::string>> expected{{"a b"}, {"x"}};
  EXPECT_EQ(em->calls(), expected);

  // An empty answer list is turned into DatastoreRuntimeError, yet the invoker was still called,
  // so calls so far are "a b", "x" and this "x", three in total.
  em->batch_answer = std::vector<tavlo_inference::Vector>{};
  try {
    syncify(adapter.create("x"));
    ADD_FAILURE();
  } catch (const DatastoreRuntimeError& e) {
    EXPECT_EQ(std::string(e.what()),
              "EM invoker returned empty embeddings list for input. Check the embedding model invoker and retry.");
  }
  // A refused input never reaches the invoker; an invoker error passes unchanged.
  EXPECT_THROW(syncify(adapter.create(json::array{"a", 1})), DatastoreValueError);
  // Still three after the mixed list, since normalisation refuses it before the invoker is
  // reached.
  EXPECT_EQ(em->call_count(), 3u);
  // The invoker's own TimeoutError reaches the caller as TimeoutError rather than being wrapped in
  // a datastore error.
  em->always_fail = std::make_exception_ptr(tavlo_core::TimeoutError("slow"));
  EXPECT_THROW(syncify(adapter.create("x")), tavlo_core::TimeoutError);
}

// create_batch normalises each element on its own, so "t" and ["u","v"] become "t" and "u v", and
// sends them all in a single invoker call whose answer is returned as given.
TEST(GraphitiEMInvokerAdapter, BatchesMakeOneCallAndReturnTheAnswerUnchanged) {
  auto em = std::make_shared<FakeEMInvoker>();
  gu::GraphitiEMInvokerAdapter adapter(em);
  auto vectors = syncify(adapter.create_batch(json::array{"t", json::array{"u", "v"}}));
  EXPECT_EQ(vectors, (std::vector<tavlo_inference::Vector>{FakeEMInvoker::embed("t"), FakeEMInvoker::embed("u v")}));
  // An empty batch still makes one call, recorded as an empty list in `expected` below.
  EXPECT_TRUE(syncify(adapter.create_batch(json::array{})).empty());
  em->batch_answer = std::vector<tavlo_inference::Vector>{};
  // create_embeddings passes the strings through directly, and an empty answer here is returned as
  // empty instead of raising as create does.
  EXPECT_TRUE(syncify(adapter.create_embeddings({"p", "q"})).empty());
  std::vector<std::vector<std::string>> expected{{"t", "u v"}, {}, {"p", "q"}};
  EXPECT_EQ(em->calls(), expected);

  // The second element is refused before the invoker is called for the first.
  try {
    // Every element is normalised before any call, so the 7 in second place is refused and the
    // call count stays at three.
    syncify(adapter.create_batch(json::array{"ok", 7}));
    ADD_FAILURE();
  } catch (const DatastoreValueError& e) {
    EXPECT_EQ(std::string(e.what()), unsupported("int"));
  }
  EXPECT_EQ(em->call_count(), 3u);
}

// ---- Graphiti model client ---------------------------------------------------------------

gu::GraphitiResponseModelPtr model(std::string name, bool constructible = true) {
  // Test response model: its schema title is the name, and validate demands an "items" key,
  // returning the fields unchanged when present.
  auto m = std::make_shared<gu::GraphitiResponseModel>();
  m->name = std::move(name);
  m->json_schema = {{"title", m->name}};
  // With constructible false no construct_empty is set, which is what drives the adapter's
  // fallback path in the missing-output test.
  if (constructible) m->construct_empty = [] { return json::object{{"items", json::array()}}; };
  m->validate = [](const json::object& fields) {
    if (!fields.contains("items")) throw tavlo_core::ValidationError("model", {{"items", "Field required"}});
    return fields;
  };
  return m;
}

// The fake answers with the schema name it received, so seeing "ExtractedEntities" in the result
// proves the request reached a copy configured with that model's schema.
TEST(GraphitiLMInvokerAdapter, PoolsOneConfiguredCopyPerResponseModel) {
  auto lm = std::make_shared<FakeLMInvoker>();
  lm->structured = [](const tavlo_inference::ResponseSchema& s, const std::vector<Message>&) {
    return std::optional<json::value>(json::object{{"items", json::array{s.name}}});
  };
  gu::GraphitiLMInvokerAdapter adapter(lm);
  auto entities = model("ExtractedEntities");
  std::vector<gu::GraphitiMessage> messages{{"system", "S"}, {"user", "U"}, {"assistant", "A"}};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(syncify(adapter._generate_response(messages, entities)),
              (json::object{{"items", json::array{"ExtractedEntities"}}}));
  }
  // Two requests for one model made one copy and one pool entry, so copies are made once per
  // response model and then reused.
  EXPECT_EQ(lm->copies->load(), 1);
  EXPECT_EQ(adapter.pool_size(), 1u);
  // Only the copy carries a response schema; the invoker given to the adapter keeps none.
  EXPECT_FALSE(lm->response_schema());  // the caller's invoker is never configured

  // Without a response model: the base invoker, {"content": text}; the pool stays.
  EXPECT_EQ(syncify(adapter._generate_response(messages, nullptr, 1, "small")), (json::object{{"content", "ok"}}));
  EXPECT_EQ(adapter.pool_size(), 1u);
  auto calls = lm->calls();
  ASSERT_EQ(calls.size(), 3u);
  // Roles map one to one: "system", "user" and "assistant" become the matching Message factories,
  // in order.
  EXPECT_EQ(calls[0].messages, (std::vector<Message>{Message::system("S"), Message::user("U"), Message::assistant("A")}));
  EXPECT_EQ(calls[0].schema->name, "ExtractedEntities");
  EXPECT_FALSE(calls[2].schema);
  EXPECT_FALSE(calls[2].hyperparameters);
}

// A role outside the three known ones raises KeyError whose message is the quoted role name, and
// it happens before any call or pool insertion, so role conversion runs ahead of invoker lookup.
TEST(GraphitiLMInvokerAdapter, UnknownRoleFailsBeforeAnyInvokerIsTaken) {
  auto lm = std::make_shared<FakeLMInvoker>();
  gu::GraphitiLMInvokerAdapter adapter(lm);
  std::vector<gu::GraphitiMessage> messages{{"user", "U"}, {"tool", "T"}};
  try {
    syncify(adapter._generate_response(messages, model("M")));
    ADD_FAILURE();
  } catch (const tavlo_core::KeyError& e) {
    EXPECT_EQ(std::string(e.what()), "'tool'");
  }
  EXPECT_TRUE(lm->calls().empty());
  EXPECT_EQ(adapter.pool_size(), 0u);
}

TEST(GraphitiLMInvokerAdapter, FailedCopyStoresNothingAndIsTriedAgain) {
  // Overrides only do_invoke, so asking it for a configured copy throws NotImplementedError.
  class Uncopyable : public tavlo_inference::BaseLMInvoker {
   protected:
    tavlo_core::Task<tavlo_inference::LMResult> do_invoke(std::vector<Message>,
                                                          std::optional<json::object>) override {
      co_return tavlo_inference::LMResult(std::string("x"));
    }
  };
  gu::GraphitiLMInvokerAdapter adapter(std::make_shared<Uncopyable>());
  auto m = model("M");
  // Both attempts throw and the pool stays empty, so a failed copy is not cached and each request
  // tries to copy again.
  EXPECT_THROW(adapter._get_or_create_invoker(m), tavlo_core::NotImplementedError);
  EXPECT_THROW(adapter._get_or_create_invoker(m), tavlo_core::NotImplementedError);
  EXPECT_EQ(adapter.pool_size(), 0u);
}

TEST(GraphitiLMInvokerAdapter, MissingStructuredOutputWarnsAndAnswersTheEmptyInstance) {
  auto lm = std::make_shared<FakeLMInvoker>();
  lm->as_output = true;
  // The structured callback returns no value, simulating a model that produced no structured
  // output.
  lm->structured = [](const tavlo_inference::ResponseSchema&, const std::vector<Message>&) {
    return std::optional<json::value>();
  };
  gu::GraphitiLMInvokerAdapter adapter(lm);
  std::vector<gu::GraphitiMessage> messages{{"user", "U"}};
  {
    tavlo_test::LogCapture logs;
    // The missing output is logged as a warning naming the model, and the answer is the model's
    // construct_empty result.
    EXPECT_EQ(syncify(adapter._generate_response(messages, model("Edges"))), (json::object{{"items", json::array()}}));
    EXPECT_EQ(logs.texts(spdlog::level::warn), std::vector<std::string>{"No structured output for Edges"});
  }
  {
    tavlo_test::LogCapture logs;
    // With no empty constructor a second warning is logged and the answer falls back to an empty
    // object.
    EXPECT_EQ(syncify(adapter._generate_response(messages, model("Raw", false))), json::object());
    EXPECT_EQ(logs.texts(spdlog::level::warn),
              (std::vector<std::string>{"No structured output for Raw", "Failed to construct empty dict for Raw"}));
  }
  {
    // generate: the validated empty instance, or the validation error.
    tavlo_test::LogCapture logs;
    // generate logs a differently worded warning and returns the validated empty instance.
    EXPECT_EQ(syncify(adapter.generate("p", model("Gen"))), (json::object{{"items", json::array()}}));
    EXPECT_EQ(logs.texts(spdlog::level::warn), std::vector<std::string>{"No structured output received for Gen"});
    // For "Strict" the fallback {} lacks "items", so validation throws ValidationError to the
    // caller.
    EXPECT_THROW(syncify(adapter.generate("p", model("Strict", false))), tavlo_core::ValidationError);
  }
  // generate sends its prompt as a single user message.
  EXPECT_EQ(lm->calls().back().messages, std::vector<Message>{Message::user("p")});
}

TEST(GraphitiLMInvokerAdapter, GenerateAnswersTheStructuredOutputItself) {
  auto lm = std::make_shared<FakeLMInvoker>();
  lm->structured = [](const tavlo_inference::ResponseSchema&, const std::vector<Message>&) {
    // generate returns the structured output as is: {"anything":1} has no "items" yet passes,
    // because it is not validated again.
    return std::optional<json::value>(json::object{{"anything", 1}});  // not validated again
  };
  gu::GraphitiLMInvokerAdapter adapter(lm);
  EXPECT_EQ(syncify(adapter.generate("p", model("M"))), (json::object{{"anything", 1}}));
}

// ---- LlamaIndex embedding ------------------------------------------------------------------

TEST(LlamaIndexEMInvokerAdapter, CopiesTheModelNameAndRefusesRepeatedKeywords) {
  auto em = std::make_shared<FakeEMInvoker>();
  em->name = "embedder-1";
  gu::LlamaIndexEMInvokerAdapter adapter(em);
  em->name = "changed";
  // The model name is copied at construction, so renaming the invoker afterwards is not reflected.
  EXPECT_EQ(adapter.model_name(), "embedder-1");
  EXPECT_EQ(adapter.embed_batch_size(), gu::DEFAULT_EMBED_BATCH_SIZE);
  EXPECT_EQ(adapter.em_invoker(), em);
  EXPECT_EQ(gu::LlamaIndexEMInvokerAdapter::class_name(), "LlamaIndexEMInvokerAdapter");
  // Each reserved name given again through kwargs makes construction throw TypeError.
  for (const char* taken : {"em_invoker", "model_name", "embed_batch_size"}) {
    gu::LlamaIndexEMInvokerAdapter::Args args{.em_invoker = em, .kwargs = {{taken, 1}}};
    EXPECT_THROW(gu::LlamaIndexEMInvokerAdapter{args}, tavlo_core::TypeError) << taken;
  }
}

TEST(LlamaIndexEMInvokerAdapter, EachHookMakesOneInvokerCallWithTheBareTexts) {
  auto em = std::make_shared<FakeEMInvoker>();
  // embed_batch_size 1 is set, yet the three-text request below still goes out as one call with
  // all three texts.
  gu::LlamaIndexEMInvokerAdapter adapter(gu::LlamaIndexEMInvokerAdapter::Args{.em_invoker = em, .embed_batch_size = 1});
  // Query and text hooks both send the bare text, so "q" is recorded twice with no prefix.
  EXPECT_EQ(syncify(adapter._aget_query_embedding("q")), FakeEMInvoker::embed("q"));
  EXPECT_EQ(syncify(adapter._aget_text_embedding("q")), FakeEMInvoker::embed("q"));
  EXPECT_EQ(syncify(adapter._aget_text_embeddings({"a", "b", "c"})).size(), 3u);  // one call beyond the batch size
  EXPECT_EQ(adapter._get_query_embedding("s"), FakeEMInvoker::embed("s"));
  // An empty text list still makes one call with an empty list, the final entry of `expected`.
  EXPECT_EQ(adapter._get_text_embeddings({}).size(), 0u);
  std::vector<std::vector<std::string>> expected{{"q"}, {"q"}, {"a", "b", "c"}, {"s"}, {}};
  EXPECT_EQ(em->calls(), expected);
}

// The synchronous hooks from plain code and from inside a running event loop: the call
// runs once either way, and a runtime-kind failure of the invoker is not run again.
TEST(LlamaIndexEMInvokerAdapter, SynchronousHooksRunOnceWithOrWithoutARunningLoop) {
  auto em = std::make_shared<FakeEMInvoker>();
  gu::LlamaIndexEMInvokerAdapter adapter(em);
  EXPECT_EQ(adapter._get_text_embedding("plain"), FakeEMInvoker::embed("plain"));

  boost::asio::io_context loop;
  // Calls the synchronous hook from inside a coroutine so it runs while the io_context loop is
  // active.
  auto inside = [&adapter]() -> tavlo_core::Task<tavlo_inference::Vector> {
    co_return adapter._get_text_embedding("nested");
  };
  // use_future makes future.get rethrow any exception the coroutine ends with.
  auto future = boost::asio::co_spawn(loop, inside(), boost::asio::use_future);
  loop.run();
  EXPECT_EQ(future.get(), FakeEMInvoker::embed("nested"));
  // One call outside the loop and one inside it: each synchronous call reached the invoker exactly
  // once.
  EXPECT_EQ(em->call_count(), 2u);

  for (auto error : {std::make_exception_ptr(tavlo_core::RuntimeError("billed")),
                     std::make_exception_ptr(tavlo_core::ValueError("bad"))}) {
    // Queues one failure, first a RuntimeError, then a ValueError; each raises in the nested call
    // and adds exactly one call, so neither is retried.
    em->failures.push_back(error);
    std::size_t before = em->call_count();
    boost::asio::io_context again;
    auto failing = boost::asio::co_spawn(again, inside(), boost::asio::use_future);
    again.run();
    EXPECT_ANY_THROW(failing.get());
    EXPECT_EQ(em->call_count(), before + 1);
  }
  em->failures.push_back(std::make_exception_ptr(tavlo_core::RuntimeError("billed")));
  EXPECT_THROW(adapter._get_text_embedding("plain"), tavlo_core::RuntimeError);
  // Counting 2 successes, 2 nested failures and this plain failure gives 5.
  EXPECT_EQ(em->call_count(), 5u);
}

// ---- LlamaIndex language model ---------------------------------------------------------------

TEST(LlamaIndexLMInvokerAdapter, ConvertsRolesAndContents) {
  // Roles map as traced in the table: "system" and "developer" to system; "user", "tool",
  // "function" and the unknown "narrator" to user; "assistant", "chatbot" and "model" to
  // assistant; missing content becomes "".
  struct Case {
    std::string role;
    std::optional<std::string> content;
    Message expected;
  };
  std::vector<Case> cases{
      {"system", "s", Message::system("s")},       {"developer", "d", Message::system("d")},
      {"user", "u", Message::user("u")},           {"assistant", "a", Message::assistant("a")},
      {"tool", "t", Message::user("t")},           {"function", "f", Message::user("f")},
      {"chatbot", "c", Message::assistant("c")},   {"model", "m", Message::assistant("m")},
      {"narrator", "n", Message::user("n")},       {"user", std::nullopt, Message::user("")},
      {"assistant", "", Message::assistant("")},
  };
  std::vector<gu::LlamaIndexChatMessage> input;
  std::vector<Message> expected;
  for (const auto& c : cases) {
    input.push_back({c.role, c.content});
    expected.push_back(c.expected);
  }
  EXPECT_EQ(gu::LlamaIndexLMInvokerAdapter::_convert_llama_index_messages_to_tavlo_messages(input), expected);
  EXPECT_TRUE(gu::LlamaIndexLMInvokerAdapter::_convert_llama_index_messages_to_tavlo_messages({}).empty());
}

TEST(LlamaIndexLMInvokerAdapter, ConvertsAnswersIntoChatResponses) {
  // A bare LMResult string becomes an assistant message with no delta and a null raw payload.
  auto text = gu::LlamaIndexLMInvokerAdapter::_convert_tavlo_output_to_chat_response(tavlo_inference::LMResult("hi"));
  EXPECT_EQ(text.message, (gu::LlamaIndexChatMessage{"assistant", "hi"}));
  EXPECT_FALSE(text.delta);
  EXPECT_TRUE(text.raw.is_null());

  LMOutput plain;
  plain.text = "t";
  auto bare = gu::LlamaIndexLMInvokerAdapter::_convert_tavlo_output_to_chat_response(plain, "d");
  // An LMOutput fills raw with the response text, and token usage and finish details stay null
  // when unset.
  EXPECT_EQ(bare.raw, (json::object{{"response", "t"}, {"token_usage", nullptr}, {"finish_details", nullptr}}));
  // The delta argument is passed through to the response unchanged.
  EXPECT_EQ(bare.delta, "d");

  LMOutput full;
  full.text = "t";
  full.token_usage = json::object{{"input_tokens", 3}};
  full.finish_details = json::object{{"reason", "stop"}};
  auto rich = gu::LlamaIndexLMInvokerAdapter::_convert_tavlo_output_to_chat_response(full);
  // When set, token usage and finish details are copied into raw as given.
  EXPECT_EQ(rich.raw, (json::object{{"response", "t"},
                                   {"token_usage", {{"input_tokens", 3}}},
                                   {"finish_details", {{"reason", "stop"}}}}));
  EXPECT_EQ(rich.message.content, "t");
}

TEST(LlamaIndexLMInvokerAdapter, ChatPassesOnlyHyperparametersAndCallsOnce) {
  auto lm = std::make_shared<FakeLMInvoker>([](const std::vector<Message>&) { return std::string("answer"); });
  gu::LlamaIndexLMInvokerAdapter adapter(lm);
  std::vector<gu::LlamaIndexChatMessage> messages{{"user", "q"}};
  // Only the "hyperparameters" entry is forwarded; the top-level max_tokens is dropped.
  auto response = syncify(adapter.achat(messages, {{"hyperparameters", {{"temperature", 0.5}}}, {"max_tokens", 9}}));
  EXPECT_EQ(response.message.content, "answer");
  EXPECT_FALSE(response.delta);
  // A top-level temperature is not forwarded either, so calls[1] has no hyperparameters, and an
  // empty message list is sent as it is.
  auto sync_response = adapter.chat({}, {{"temperature", 0.1}});
  EXPECT_EQ(sync_response.message.content, "answer");
  auto calls = lm->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].hyperparameters, (json::object{{"temperature", 0.5}}));
  EXPECT_EQ(calls[0].messages, std::vector<Message>{Message::user("q")});
  EXPECT_FALSE(calls[1].hyperparameters);
  EXPECT_TRUE(calls[1].messages.empty());

  // A runtime-kind failure reaches the caller after one call.
  lm->failure = std::make_exception_ptr(tavlo_core::RuntimeError("quota"));
  // The RuntimeError reaches the caller after exactly one more call, three in total.
  EXPECT_THROW(adapter.chat(messages), tavlo_core::RuntimeError);
  EXPECT_EQ(lm->calls().size(), 3u);
}

TEST(LlamaIndexLMInvokerAdapter, MetadataFollowsTheInvokerAndUnsupportedEndpointsFail) {
  auto lm = std::make_shared<FakeLMInvoker>();
  lm->name = "model-a";
  gu::LlamaIndexLMInvokerAdapter adapter(lm);
  // Metadata is read from the invoker on each access, so renaming it to "model-b" shows below.
  EXPECT_EQ(adapter.metadata().model_name, "model-a");
  EXPECT_TRUE(adapter.metadata().is_chat_model);
  EXPECT_FALSE(adapter.metadata().is_function_calling_model);
  lm->name = "model-b";
  lm->tool_list = {json::object{{"name", "search"}}};
  EXPECT_EQ(adapter.metadata().model_name, "model-b");
  // Function calling is reported once the invoker has a non-empty tool list.
  EXPECT_TRUE(adapter.metadata().is_function_calling_model);
  EXPECT_EQ(gu::LlamaIndexLMInvokerAdapter::class_name(), "LlamaIndexLMInvokerAdapter");

  // Returns the what() text of a DatastoreNotImplementedError, or "no error" when the call
  // succeeds; other exception types propagate.
  auto message = [](auto&& call) {
    try {
      call();
    } catch (const DatastoreNotImplementedError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  const std::string chat = "Streaming chat is not supported. Use a datastore or option that supports it.";
  const std::string completion = "Streaming completion is not supported. Use a datastore or option that supports it.";
  EXPECT_EQ(message([&] { adapter.complete("p"); }),
            "Completion is not supported. Use a datastore or option that supports it.");
  EXPECT_EQ(message([&] { adapter.stream_chat({}); }), chat);
  EXPECT_EQ(message([&] { adapter.astream_chat({}); }), chat);
  EXPECT_EQ(message([&] { adapter.stream_complete("p"); }), completion);
  EXPECT_EQ(message([&] { adapter.astream_complete("p"); }), completion);
  // acomplete returns a task without throwing, and the refusal appears only when syncify awaits
  // it.
  auto pending = adapter.acomplete("p");  // fails only when awaited
  EXPECT_EQ(message([&] { syncify(std::move(pending)); }),
            "Asynchronous completion is not supported. Use a datastore or option that supports it.");
  // None of the refused endpoints reached the invoker.
  EXPECT_TRUE(lm->calls().empty());
}

}  // namespace
