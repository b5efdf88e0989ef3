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
  for (const char* bad : {"developer", "SYSTEM", "", "User"}) {
    try {
      tavlo_inference::parse_message_role(bad);
      ADD_FAILURE() << bad;
    } catch (const tavlo_core::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), "'" + std::string(bad) + "' is not a valid MessageRole");
    }
  }
}

TEST(Message, FactoriesMakeOneContentOfTheirRole) {
  EXPECT_EQ(Message::system("S"), Message({.role = MessageRole::SYSTEM, .contents = {"S"}}));
  EXPECT_EQ(Message::user("U"), Message({.role = MessageRole::USER, .contents = {"U"}}));
  EXPECT_EQ(Message::assistant("A"), Message({.role = MessageRole::ASSISTANT, .contents = {"A"}}));
  EXPECT_NE(Message::user("x"), Message::assistant("x"));
}

TEST(LMResult, TextOfEitherForm) {
  EXPECT_EQ(tavlo_inference::text_of(LMResult(std::string("x"))), "x");
  LMOutput output;
  output.text = "y";
  EXPECT_EQ(tavlo_inference::text_of(LMResult(output)), "y");
}

}  // namespace
