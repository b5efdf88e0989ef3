#pragma once
// Fixtures of the hybrid-cache tests: a matcher that records its calls and answers
// what it is told, a cache whose hooks record their calls, and a settable clock.

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/json.hpp>

#include "tavlo_core/async.hpp"
#include "tavlo_datastore/cache/hybrid_cache/hybrid_cache.hpp"
#include "tavlo_datastore/exceptions.hpp"

namespace tavlo_test {

namespace hc = tavlo_datastore::cache::hybrid_cache;
namespace km = tavlo_datastore::cache::hybrid_cache::key_matcher;

template <class T>
T run(tavlo_core::Task<T> task) {
  return tavlo_core::syncify(std::move(task));
}

inline std::string describe(const km::KeyOrKeys& key) {
  if (const auto* one = std::get_if<std::string>(&key)) return *one;
  std::string out = "[";
  for (const auto& k : std::get<std::vector<std::string>>(key)) out += (out.size() > 1 ? "," : "") + k;
  return out + "]";
}

// Records "store k", "retrieve k", "delete k" / "delete [a,b]" and "clear" in `log`.
class RecordingMatcher : public km::BaseKeyMatcher {
 public:
  RecordingMatcher(std::shared_ptr<std::vector<std::string>> log, bool all_keys)
      : log_(std::move(log)), all_keys_(all_keys) {}

  bool requires_all_keys() const noexcept override { return all_keys_; }
  tavlo_core::Task<void> store(std::string key) override {
    log_->push_back("matcher.store " + key);
    if (fail_store) throw tavlo_datastore::DatastoreRuntimeError("matcher store failed");
    co_return;
  }
  tavlo_core::Task<std::optional<std::string>> retrieve(std::string key, km::KeySet cached_keys) override {
    log_->push_back("matcher.retrieve " + key);
    last_cached_keys = std::move(cached_keys);
    co_return answer;
  }
  tavlo_core::Task<void> delete_(km::KeyOrKeys key) override {
    log_->push_back("matcher.delete " + describe(key));
    co_return;
  }
  tavlo_core::Task<void> clear() override {
    log_->push_back("matcher.clear");
    co_return;
  }

  std::optional<std::string> answer{};
  km::KeySet last_cached_keys{};
  bool fail_store = false;

 private:
  std::shared_ptr<std::vector<std::string>> log_;
  bool all_keys_;
};

}  // namespace tavlo_test
