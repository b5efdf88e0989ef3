/*
 * Tests the language-model types: MessageRole's round trip to text and its refusal of any other
 * spelling, the three Message factories, text_of over both forms of LMResult, and deep_copy on
 * BaseLMInvoker. The copy tests use one subclass that overrides do_deep_copy and one that does
 * not; the latter must raise NotImplementedError.
 */
#include <gtest/gtest.h>

#include "tavlo_core/exceptions.hpp"
#include "tavlo_inference/lm_invoker.hpp"

namespace {

using tavlo_inference::LMOutput;
using tavlo_inference::LMResult;
using tavlo_inference::Message;
using tavlo_inference::MessageRole;

TEST(MessageRole, TextValuesRoundTripAndOthersAreRefused) {
  for (auto [role, text] : {std::pair{MessageRole::SYSTEM, "system"}, std::pair{MessageRole::USER, "user"},
                            std::pair{MessageRole::ASSISTANT, "assistant"}}) {
    EXPECT_EQ(tavlo_inference::to_string(role), text);
    EXPECT_EQ(tavlo_inference::parse_message_role(text), role);
  }
  // Parsing is case-sensitive, so "SYSTEM" and "User" are refused along with an unknown role and
  // the empty text.
  for (const char* bad : {"developer", "SYSTEM", "", "User"}) {
    try {
      tavlo_inference::parse_message_role(bad);
      ADD_FAILURE() << bad;
    } catch (const tavlo_core::ValueError& e) {
      // The message quotes the refused text, including the empty one as ''.
      EXPECT_EQ(std::string(e.what()), "'" + std::string(bad) + "' is not a valid MessageRole");
    }
  }
}

TEST(Message, FactoriesMakeOneContentOfTheirRole) {
  // Each factory makes a Message of its role with exactly one content, the given text.
  EXPECT_EQ(Message::system("S"), Message({.role = MessageRole::SYSTEM, .contents = {"S"}}));
  EXPECT_EQ(Message::user("U"), Message({.role = MessageRole::USER, .contents = {"U"}}));
  EXPECT_EQ(Message::assistant("A"), Message({.role = MessageRole::ASSISTANT, .contents = {"A"}}));
  // Messages with the same text but different roles compare unequal.
  EXPECT_NE(Message::user("x"), Message::assistant("x"));
}

// An LMResult holds either a plain string or an LMOutput; text_of returns the text in both cases.
TEST(LMResult, TextOfEitherForm) {
  EXPECT_EQ(tavlo_inference::text_of(LMResult(std::string("x"))), "x");
  LMOutput output;
  output.text = "y";
  EXPECT_EQ(tavlo_inference::text_of(LMResult(output)), "y");
}

}  // namespace

namespace {

// Its copy constructor backs do_deep_copy. do_invoke answers with the current response schema's
// name, or "none", so invoke shows which schema each instance holds.
class CopyableInvoker : public tavlo_inference::BaseLMInvoker {
 public:
  CopyableInvoker() = default;
  CopyableInvoker(const CopyableInvoker&) = default;

 protected:
  std::shared_ptr<BaseLMInvoker> do_deep_copy() const override { return std::make_shared<CopyableInvoker>(*this); }
  tavlo_core::Task<LMResult> do_invoke(std::vector<Message>, std::optional<boost::json::object>) override {
    auto schema = response_schema();
    co_return LMResult(schema ? schema->name : std::string("none"));
  }
};

// Leaves do_deep_copy unoverridden, so deep_copy on it must throw.
class PlainInvoker : public tavlo_inference::BaseLMInvoker {
 protected:
  tavlo_core::Task<LMResult> do_invoke(std::vector<Message>, std::optional<boost::json::object>) override {
    co_return LMResult(std::string("x"));
  }
};

TEST(LMInvoker, DeepCopiesCarryTheSchemaAndAreConfiguredIndependently) {
  auto original = std::make_shared<CopyableInvoker>();
  original->set_response_schema({.name = "A", .json_schema = {{"type", "object"}}});
  // The copy is a distinct object (511) that starts with the original's schema "A".
  auto copy = original->deep_copy();
  ASSERT_NE(copy.get(), original.get());
  EXPECT_EQ(copy->response_schema()->name, "A");
  // Changing the copy's schema to "B" leaves the original on "A", and invoke on each confirms it
  // (515–516).
  copy->set_response_schema({.name = "B", .json_schema = {}});
  EXPECT_EQ(original->response_schema()->name, "A");
  EXPECT_EQ(tavlo_inference::text_of(tavlo_core::syncify(copy->invoke({}))), "B");
  EXPECT_EQ(tavlo_inference::text_of(tavlo_core::syncify(original->invoke({}))), "A");
  // No tools were set, so the tool list is empty.
  EXPECT_TRUE(original->tools().empty());

  auto plain = std::make_shared<PlainInvoker>();
  // A fresh invoker has no response schema.
  EXPECT_FALSE(plain->response_schema());
  EXPECT_THROW(plain->deep_copy(), tavlo_core::NotImplementedError);
}

}  // namespace
