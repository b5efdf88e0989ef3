#pragma once
// An embedding invoker that answers the vectors of its table, for tests that want to
// place texts in a vector space: a text of the table gets its vector, any other text
// {1, length, sum of its bytes mod 13 + 1} (never the zero vector). Counts its calls.

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "tavlo_core/async.hpp"
#include "tavlo_inference/em_invoker.hpp"

namespace tavlo_test {

class TableEMInvoker : public tavlo_inference::BaseEMInvoker {
 public:
  explicit TableEMInvoker(std::map<std::string, tavlo_inference::Vector> table = {}) : table(std::move(table)) {}

  tavlo_inference::Vector embed(const std::string& text) const {
    if (auto it = table.find(text); it != table.end()) return it->second;
    unsigned sum = 0;
    for (unsigned char c : text) sum += c;
    return {1.0, static_cast<double>(text.size()), static_cast<double>(sum % 13 + 1)};
  }
  tavlo_core::Task<tavlo_inference::Vector> invoke(std::string text) override {
    ++calls;
    co_return embed(text);
  }
  tavlo_core::Task<std::vector<tavlo_inference::Vector>> invoke(std::vector<std::string> texts) override {
    ++calls;
    std::vector<tavlo_inference::Vector> out;
    for (const std::string& t : texts) out.push_back(embed(t));
    co_return out;
  }

  // Filled before the store is used.
  std::map<std::string, tavlo_inference::Vector> table;
  std::atomic<int> calls{0};
};

}  // namespace tavlo_test
