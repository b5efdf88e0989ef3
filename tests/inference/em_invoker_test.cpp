/*
 * Exercises BaseEMInvoker through two test subclasses. LengthInvoker embeds a text as {length,
 * first character code} and embeds a batch one text at a time; FlatInvoker replaces invoke_raw so
 * a one-text list comes back as a single flat array. The tests compare single, batch and raw
 * results, and expect build_em_invoker to refuse a model id with NotImplementedError naming it.
 */
#include "tavlo_inference/em_invoker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavlo_core/async.hpp"
#include "tavlo_core/exceptions.hpp"

using tavlo_core::Task;
using tavlo_inference::BaseEMInvoker;
using tavlo_inference::Vector;

namespace {

// Embeds a text as {length, first byte}.
class LengthInvoker : public BaseEMInvoker {
 public:
  Task<Vector> invoke(std::string text) override {
    co_await tavlo_core::sleep_for(std::chrono::milliseconds(0));
    // An empty text gives 0.0 instead of reading text[0]. Worked case: "abc" gives {3, 97}.
    co_return Vector{static_cast<double>(text.size()), text.empty() ? 0.0 : double(text[0])};
  }
  Task<std::vector<Vector>> invoke(std::vector<std::string> texts) override {
    std::vector<Vector> out;
    // Each text is awaited in turn, so the batch answer keeps input order.
    for (auto& t : texts) out.push_back(co_await invoke(std::move(t)));
    co_return out;
  }
};

// Answers a list of one text with one flat vector.
class FlatInvoker : public LengthInvoker {
 public:
  using LengthInvoker::invoke;
  Task<boost::json::value> invoke_raw(std::vector<std::string> texts) override {
    // at(0) throws on an empty list; the only caller passes one text.
    auto v = co_await invoke(std::move(texts.at(0)));
    co_return boost::json::value(boost::json::array(v.begin(), v.end()));
  }
};

}  // namespace

TEST(EMInvoker, SingleBatchAndRawShapes) {
  auto invoker = std::make_shared<LengthInvoker>();
  auto body = [invoker]() -> Task<void> {
    auto one = co_await invoker->invoke(std::string("abc"));
    EXPECT_EQ(one, (Vector{3.0, 97.0}));
    std::vector<std::string> texts{"a", "", "xyzw"};
    auto many = co_await invoker->invoke(texts);
    EXPECT_EQ(many.size(), 3u);
    // Stops before many[2] is indexed when the batch size is wrong.
    if (many.size() != 3u) co_return;
    EXPECT_EQ(many[2], (Vector{4.0, 120.0}));
    auto raw = co_await invoker->invoke_raw(texts);
    // The inherited invoke_raw answers one array per text: "a" gives [1, 97] and "" gives [0, 0].
    EXPECT_EQ(raw, boost::json::parse("[[1.0, 97.0], [0.0, 0.0], [4.0, 120.0]]"));

    std::shared_ptr<BaseEMInvoker> flat = std::make_shared<FlatInvoker>();
    std::vector<std::string> single{"hi"};
    auto flat_raw = co_await flat->invoke_raw(single);
    // With the override, the same call shape returns one flat array for "hi": [2, 104].
    EXPECT_EQ(flat_raw, boost::json::parse("[2.0, 104.0]"));
  };
  tavlo_core::syncify(body());
}

TEST(EMInvoker, NoBuiltInInvoker) {
  try {
    tavlo_inference::build_em_invoker("openai/text-embedding-3-small", boost::json::value("key"), {});
    ADD_FAILURE() << "no error";
  } catch (const tavlo_core::NotImplementedError& e) {
    // Only checks that the message names the model id in single quotes, not its full wording.
    EXPECT_NE(std::string(e.what()).find("'openai/text-embedding-3-small'"), std::string::npos);
  }
}
