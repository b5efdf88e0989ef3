#pragma once
// What the Cypher graph stores (Neo4j, FalkorDB: the data stores' graph capabilities
// and the older graph stores) make in their database before the first write of a name
// (Neo4j: a uniqueness constraint on the id of a label; FalkorDB: the label or the
// relationship type itself), once per store.

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "tavlo_core/async.hpp"

namespace tavlo_datastore::core::capabilities::cypher_schema {

// The property that identifies a node given as a record (Node::id), the one Neo4j's
// uniqueness constraint is made for.
inline constexpr std::string_view RECORD_ID_KEY = "id";

// The names something was made for. ensure(name, make) runs make() unless it ended
// for that name before; a caller that comes while a make() runs waits for it, so the
// concurrent first writes of a name share one. An error of make() reaches its caller
// and leaves the name to a later call. A make() may note what it found (note(fact)),
// which later writes read without asking the server again (noted(fact)).
class MadeOnce {
 public:
  tavlo_core::Task<void> ensure(std::string name, std::function<tavlo_core::Task<void>()> make) {
    if (made(name)) co_return;
    tavlo_core::AsyncMutex::Guard guard = co_await making_.lock();
    if (made(name)) co_return;
    co_await make();
    std::lock_guard lock(mutex_);
    made_.insert(std::move(name));
  }

  void note(std::string fact) {
    std::lock_guard lock(mutex_);
    noted_.insert(std::move(fact));
  }
  bool noted(const std::string& fact) {
    std::lock_guard lock(mutex_);
    return noted_.contains(fact);
  }

 private:
  bool made(const std::string& name) {
    std::lock_guard lock(mutex_);
    return made_.contains(name);
  }

  std::mutex mutex_;
  std::set<std::string> made_;
  std::set<std::string> noted_;
  tavlo_core::AsyncMutex making_;
};

}  // namespace tavlo_datastore::core::capabilities::cypher_schema
