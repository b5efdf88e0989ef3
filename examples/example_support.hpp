#pragma once
// What the example programs share: a toy embedding invoker (so they run offline and
// give the same vectors everywhere), the two helpers that print and check what a store
// answered, and the main function of the programs that take a server on the command
// line.

#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tavlo_core/async.hpp"
#include "tavlo_core/schema.hpp"
#include "tavlo_inference/em_invoker.hpp"

namespace tavlo_example {

// A toy embedding: the words of a text hashed (FNV-1a) into 32 buckets, then
// normalised. Deterministic and dependency-free; a real application passes its
// model's invoker.
class HashingEmbedder : public tavlo_inference::BaseEMInvoker {
 public:
  static constexpr std::size_t DIMENSION = 32;

  static tavlo_inference::Vector embed(const std::string& text) {
    tavlo_inference::Vector v(DIMENSION, 0.0);
    std::string word;
    auto flush = [&] {
      if (word.empty()) return;
      std::size_t h = 1469598103934665603ULL;
      for (unsigned char c : word) h = (h ^ c) * 1099511628211ULL;
      v[h % DIMENSION] += 1.0;
      word.clear();
    };
    for (unsigned char c : text) {
      if (std::isalnum(c)) {
        word.push_back(static_cast<char>(std::tolower(c)));
      } else {
        flush();
      }
    }
    flush();
    double norm = 0.0;
    for (double x : v) norm += x * x;
    if (norm > 0) {
      for (double& x : v) x /= std::sqrt(norm);
    }
    return v;
  }

  tavlo_core::Task<tavlo_inference::Vector> invoke(std::string text) override { co_return embed(text); }
  tavlo_core::Task<std::vector<tavlo_inference::Vector>> invoke(std::vector<std::string> texts) override {
    std::vector<tavlo_inference::Vector> out;
    for (const auto& t : texts) out.push_back(embed(t));
    co_return out;
  }
};

// "3,5": the ids of the chunks, in order.
inline std::string ids(const std::vector<tavlo_core::Chunk>& chunks) {
  std::string out;
  for (const auto& chunk : chunks) {
    if (!out.empty()) out += ",";
    out += chunk.id;
  }
  return out;
}

// Prints one step's answer; throws when it is not the one wanted.
inline void expect(const std::string& what, const std::string& got, const std::string& wanted) {
  std::cout << what << ": " << got << "\n";
  if (got != wanted) throw std::runtime_error(what + ": expected " + wanted + ", got " + got);
}

// The main function of an example against a server: `run(server, name)` to the end,
// the server from the first argument or else the environment variable `variable`,
// the name (index, table, collection) from the second or else `default_name`. Exits
// with 0, with 1 when the run failed (the store answered other than expected), with 2
// when no server was given.
inline int run_example(int argc, char** argv, const char* variable, const std::string& default_name,
                       const std::string& usage,
                       const std::function<tavlo_core::Task<void>(std::string, std::string)>& run) {
  const char* env = std::getenv(variable);
  std::string server = argc > 1 ? argv[1] : env != nullptr ? env : "";
  std::string name = argc > 2 ? argv[2] : default_name;
  if (server.empty()) {
    std::cerr << "usage: " << argv[0] << " " << usage << "   (or set " << variable << ")\n";
    return 2;
  }
  try {
    tavlo_core::syncify(run(std::move(server), std::move(name)));
  } catch (const std::exception& e) {
    std::cerr << "example failed: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace tavlo_example
